// Feature profiles: the Save and Load buttons store the writable features of the module shown in the
// feature panel into a feature-set file and apply such a file to it.  The file format and the work of
// saving and applying are the producer's; the streams of the device are stopped around a load and the
// panel is redrawn after it.  Main thread only.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QFileDialog>
#include <QMessageBox>

#include "app_config.h"
#include "but_menu.h"
#include "cti_functions.h"
#include "feature_panel.h"
#include "main_widget.h"
#include "text_table.h"
#include "vantio_api.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_uim");
const auto& jx = cti_function_table;

// Entries of a load report named one by one; the rest are summed up by a line of dots.
constexpr int kReportedFailures = 3;
constexpr size_t kReportMax = 1024;

QString title_of(const char* key) {
    return QString::fromUtf16(lookup_text(key, CJXAppConfig::get_language()));
}

// A path as the producer takes it (wide characters).
std::wstring wide_path(const QString& path) { return path.toStdWString(); }

void information(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok);
    box.exec();
}

// What a camera locks while it streams. A profile holds only the features that can be written when it is saved,
// so a profile saved while a stream of the module runs lacks those of them the camera has locked.
constexpr const char* kLockedWhileStreaming[] = {"Width", "Height", "OffsetX", "OffsetY", "PixelFormat"};

// The features of kLockedWhileStreaming that the module has but cannot write now because one of its streams
// runs; empty when none of its streams runs.
QStringList locked_by_stream(system_info_t* system, PORT_HANDLE port) {
    bool streaming = false;
    for (ds_info_t* stream : panel_streams_of(system, port, false, true)) {
        streaming = streaming || (stream->menu != nullptr && stream->menu->started());
    }
    QStringList locked;
    for (const char* name : kLockedWhileStreaming) {
        int32_t access = JX_ACCESS_NI;
        if (streaming && jx.m_jx_get_access != nullptr && jx.m_jx_get_access(port, name, &access) == GC_ERR_SUCCESS &&
            access != JX_ACCESS_NI && access != JX_ACCESS_RW) {
            locked << QString::fromLatin1(name);
        }
    }
    return locked;
}


}  // namespace

void CJXVantioViewerWidget::slot_but_save_clicked() {
    if (xml_info_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::slot_but_save_clicked", "not have xml file");
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::slot_but_save_clicked", "save profile");
    const PORT_HANDLE port = xml_info_->port;
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setWindowTitle(title_of("CJXVantioViewerWidgettitle_save"));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    const std::wstring path = wide_path(dialog.selectedFiles().first());
    const int32_t status =
        jx.m_jx_genapi_save_ini != nullptr ? jx.m_jx_genapi_save_ini(port, path.c_str()) : GC_ERR_NOT_IMPLEMENTED;
    if (status != GC_ERR_SUCCESS) {
        char text[64];
        std::snprintf(text, sizeof(text), "error %d", status);
        information("save fail", text);
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::slot_but_save_clicked", "save profile get %s", text);
        return;
    }
    // Saved, but without what the running stream keeps locked: the user learns which features and why.
    const QStringList locked = locked_by_stream(sel_system_, port);
    if (!locked.isEmpty()) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::slot_but_save_clicked",
                 "saved while streaming, left out: %s", locked.join(", ").toUtf8().constData());
        information(title_of("CJXVantioViewerWidgettitle_save"),
                    QString::fromUtf16(lookup_text("CJXVantioViewerWidgetsave_left_out", CJXAppConfig::get_language()))
                        .arg(dialog.selectedFiles().first(), locked.join(", ")));
    }
}

void CJXVantioViewerWidget::slot_but_load_clicked() {
    if (xml_info_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::slot_but_load_clicked", "not have xml file");
        return;
    }
    const PORT_HANDLE port = xml_info_->port;
    QFileDialog dialog(this);
    dialog.setWindowTitle(title_of("CJXVantioViewerWidgettitle_load"));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::slot_but_load_clicked", "load profile");
    const std::wstring path = wide_path(dialog.selectedFiles().first());

    // The streams of the module's device, or the one stream shown, stop while the file is applied.
    const std::vector<ds_info_t*> concerned = panel_streams_of(sel_system_, port, false, true);
    restart_stream_menus(concerned, 0);
    jx_feature_entry* results = nullptr;
    uint32_t count = 0;
    const int32_t status = jx.m_jx_genapi_load_ini != nullptr
                               ? jx.m_jx_genapi_load_ini(port, path.c_str(), &results, &count)
                               : GC_ERR_NOT_IMPLEMENTED;
    restart_stream_menus(concerned, 1);

    if (status != GC_ERR_SUCCESS) {
        char text[64];
        std::snprintf(text, sizeof(text), "error %d", status);
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::slot_but_load_clicked", "load profile get %s", text);
        information("load fail", text);
        return;
    }
    // The producer keeps the result array; it is only read here.
    const jx_feature_entry* entries = results;
    if (entries == nullptr) {
        count = 0;
    }
    std::string report;
    uint32_t failed = 0;
    for (uint32_t n = 0; n < count; ++n) {
        const jx_feature_entry& entry = entries[n];
        const std::string key(entry.key, strnlen(entry.key, sizeof(entry.key)));
        if (entry.status != 0) {
            ++failed;
            if (failed <= kReportedFailures) {
                char line[320];
                std::snprintf(line, sizeof(line), "%s errno %d\r\n", key.c_str(), entry.status);
                if (report.size() + std::strlen(line) < kReportMax) {
                    report += line;
                }
            }
        } else {
            VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::slot_but_load_clicked", "%s reset success",
                     key.c_str());
        }
    }
    if (failed > 0) {
        if (failed > kReportedFailures && report.size() + 8 < kReportMax) {
            report += "......\r\n";
        }
        char title[64];
        std::snprintf(title, sizeof(title), "load success %u/%u", count - failed, count);
        information(title, QString::fromUtf8(report.c_str()));
    } else {
        information("success", "fress the info");
    }
    free_xml();
    draw_xml(port, 0);
}
