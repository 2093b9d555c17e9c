// The main window's feature panel: building and freeing it, re-reading its editors, the description
// line, node-change callbacks, and the stream and link handling around size, format and link writes.
// Main thread only, except cb_node_changed (see there).
#include "feature_panel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QMessageBox>
#include <QStatusBar>
#include <QTableWidget>

#include "but_menu.h"
#include "cti_functions.h"
#include "feature_cells.h"
#include "main_widget.h"
#include "text_table.h"
#include "vantio_api.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_uim");
const auto& jx = cti_function_table;

// The window that drew the last panel: the target of node-change callbacks from any thread.
std::atomic<CJXVantioViewerWidget*> s_panel_window{nullptr};

int scaled(int value, int scale) { return value * scale / 100; }

bool name_is(const char* name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (std::strcmp(name, candidate) == 0) {
            return true;
        }
    }
    return false;
}

// The producer's text of its last error, with the status of the call that failed.
QString last_error_text(int32_t status) {
    GC_ERROR code = 0;
    char text[256] = {};
    size_t size = sizeof text;
    if (jx.m_GCGetLastError == nullptr || jx.m_GCGetLastError(&code, text, &size) != GC_ERR_SUCCESS) {
        text[0] = '\0';
    }
    text[sizeof text - 1] = '\0';
    return QString("%1 (%2)").arg(QString::fromUtf8(text)).arg(status);
}

// A link setting of an interface: the link configuration of device slot `slot`, or (slot -1) the grouping of
// its links into devices (CxpMode).
const char* link_setting_name(int slot) { return slot >= 0 ? "CxpLinkConfiguration" : "CxpMode"; }

// How the setting's value reads in a message: "CXP6_X1", "CxpMode 1".
QString link_setting_text(int slot, const QByteArray& value) {
    return slot >= 0 ? QString::fromUtf8(value) : QString("CxpMode %1").arg(QString::fromUtf8(value));
}

// The interface's link setting, as text; empty when it cannot be read.
QByteArray read_link_setting(if_info_t* in, int slot) {
    if (slot < 0) {
        int64_t mode = 0;
        if (jx.m_jx_genapi_get_integer(in->handle, "CxpMode", &mode) != GC_ERR_SUCCESS) {
            return {};
        }
        return QByteArray::number(qlonglong(mode));
    }
    char text[64] = {};
    size_t size = sizeof text - 1;
    jx.m_jx_genapi_set_integer(in->handle, "DeviceSelector", slot);  // none: an interface of one slot
    if (jx.m_jx_genapi_get_string(in->handle, "CxpLinkConfiguration", text, &size) != GC_ERR_SUCCESS) {
        return {};
    }
    text[sizeof text - 1] = '\0';
    return QByteArray(text);
}

// Writes the interface's link setting (for a link configuration, its device slot selected first); the producer's
// status.
int32_t write_link_setting(if_info_t* in, int slot, const QByteArray& text) {
    if (slot < 0) {
        bool number = false;
        const qlonglong mode = text.toLongLong(&number);
        return number ? jx.m_jx_genapi_set_integer(in->handle, "CxpMode", mode) : GC_ERR_INVALID_PARAMETER;
    }
    jx.m_jx_genapi_set_integer(in->handle, "DeviceSelector", slot);  // none: an interface of one slot
    return jx.m_jx_genapi_set_string(in->handle, "CxpLinkConfiguration", text.constData());
}

// The serial number of an open camera, which follows it when a new grouping gives it another device slot; empty
// when the producer does not tell.
QByteArray camera_serial(device_info_t* device) {
    char text[64] = {};
    size_t size = sizeof text - 1;
    INFO_DATATYPE type = 0;
    if (jx.m_DevGetInfo == nullptr ||
        jx.m_DevGetInfo(device->handle, DEVICE_INFO_SERIAL_NUMBER, &type, text, &size) != GC_ERR_SUCCESS) {
        return {};
    }
    text[sizeof text - 1] = '\0';
    return QByteArray(text);
}

bool device_open(const device_info_t* device) {
    return device != nullptr && device->handle != nullptr && device->rmt.port != nullptr;
}

// Asks for a record list with a buffer of `capacity` records.  More records than that: asks again with
// room for all and keeps the first `capacity` (the panel shows up to its limit instead of nothing).
template <typename Record, typename Ask>
int32_t ask_list(std::vector<Record>& out, size_t capacity, size_t* count, Ask ask) {
    out.assign(capacity, Record{});
    size_t n = capacity;
    void* array = out.data();
    int32_t status = ask(&array, &n);
    if (status == GC_ERR_BUFFER_TOO_SMALL && n > capacity) {
        std::vector<Record> all(n, Record{});
        array = all.data();
        status = ask(&array, &n);
        if (status == GC_ERR_SUCCESS) {
            std::copy(all.begin(), all.begin() + std::min(n, capacity), out.begin());
            *count = std::min(n, capacity);
            return GC_ERR_SUCCESS;
        }
    }
    *count = status == GC_ERR_SUCCESS ? std::min(n, capacity) : 0;
    return status;
}

QString text_of(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

}  // namespace

CJXSlider* slider_of(const ui_node_t& node) {
    return node.node.type == JX_TYPE_INTEGER || node.node.type == JX_TYPE_FLOAT ? static_cast<CJXSlider*>(node.editor)
                                                                                : nullptr;
}
CJXComboBox* combo_of(const ui_node_t& node) {
    return node.node.type == JX_TYPE_BOOLEAN || node.node.type == JX_TYPE_ENUMERATION
               ? static_cast<CJXComboBox*>(node.editor)
               : nullptr;
}
CJXTableWidgetItem* text_item_of(const ui_node_t& node) {
    return node.node.type == JX_TYPE_STRING ? static_cast<CJXTableWidgetItem*>(node.editor) : nullptr;
}
CJXCmdButton* button_of(const ui_node_t& node) {
    return node.node.type == JX_TYPE_COMMAND ? static_cast<CJXCmdButton*>(node.editor) : nullptr;
}

std::vector<ds_info_t*> panel_streams_of(system_info_t* system, PORT_HANDLE port, bool first_device_only,
                                         bool with_stream_handles) {
    std::vector<ds_info_t*> streams;
    if (system == nullptr || port == nullptr) {
        return streams;
    }
    for (if_info_t* in : system->interfaces) {
        for (int j = 0; in != nullptr && j < kMaxDevices; ++j) {
            device_info_t* device = in->devices[j];
            if (device == nullptr) {
                continue;
            }
            const bool owner = device->rmt.port == port || device->handle == port;
            for (ds_info_t* stream : device->rmt.streams) {
                if (stream != nullptr && (owner || (with_stream_handles && stream->handle == port))) {
                    streams.push_back(stream);
                }
            }
            if (owner && first_device_only) {
                return streams;
            }
        }
    }
    return streams;
}

void cb_node_changed(void* node) {
    CJXVantioViewerWidget* window = s_panel_window.load();
    if (window != nullptr) {
        // Direct on the main thread; queued to it from any other thread (the connection is automatic).
        emit window->node_changed_signal(node);
    }
}

void CJXVantioViewerWidget::draw_xml(PORT_HANDLE port, int flag) {
    s_panel_window.store(this);
    if (xml_info_ != nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_xml", "drawing");
        return;
    }
    draw_pcie_waring(port);
    auto* panel = new (std::nothrow) ui_xml_info_t();  // zero-filled
    if (panel == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_xml", "malloc ui_xml_info_t fail");
        return;
    }
    current_item_ = nullptr;
    xml_info_ = panel;
    if (jx.m_jx_get_xml_info == nullptr || jx.m_jx_get_xml_info(port, &panel->xml_info) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::draw_xml", "jx_get_xml_info not support");
    }
    std::vector<jx_feature_record> categories;
    size_t category_count = 0;
    const int32_t listed = ask_list(categories, kPanelMaxCategories, &category_count, [&](void** array, size_t* n) {
        return jx.m_jx_get_features != nullptr ? jx.m_jx_get_features(port, array, n) : GC_ERR_NOT_IMPLEMENTED;
    });
    if (listed != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_xml", "jx_get_features fail");
        xml_info_ = nullptr;
        delete panel;
        return;
    }
    panel->port = port;
    panel->feature_count = int32_t(category_count);
    set_panel_port(port);
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::draw_xml", "feature num %d", panel->feature_count);

    // The content widget follows the layout (at least the visible area): the scroll area scrolls through
    // the tables instead of squeezing them into its first view. A panel shorter than the view keeps its
    // rows together at the top (spread over the view, titles stood far from their tables).
    ui.scr_xml->setWidgetResizable(true);
    xml_layout_->setAlignment(Qt::AlignTop);
    const int scale = scale_ > 0 ? scale_ : 100;
    int layout_row = 0;
    bool stopped = false;
    for (int c = 0; c < panel->feature_count && !stopped; ++c) {
        ui_feature_t& category = panel->features[c];
        category.feature = categories[size_t(c)];
        const char* category_name = category.feature.name != nullptr ? category.feature.name : "";
        category.title = new QLabel(QString::fromUtf8(category_name));
        xml_layout_->addWidget(category.title, layout_row++, 0);
        category.title->setFixedSize(scaled(kPanelTitleWidth, scale), scaled(kPanelTitleHeight, scale));
        category.title->setFont(QFont("Arial", 10));

        std::vector<jx_node_record> records;
        size_t node_count = 0;
        if (ask_list(records, kPanelMaxNodes, &node_count, [&](void** array, size_t* n) {
                return jx.m_jx_get_nodes(port, category_name, array, n);
            }) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::draw_xml", "m_jx_get_nodes %s  not support\n",
                     category_name);
            node_count = 0;
        }
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::draw_xml", "feature %s node num %d", category_name,
                 int(node_count));
        if (node_count == 0) {
            continue;
        }
        auto* table = new QTableWidget(int(node_count), 2);
        category.table = table;
        table->horizontalHeader()->hide();
        table->verticalHeader()->hide();
        table->setColumnWidth(0, scaled(kPanelColumnWidth, scale));
        table->setColumnWidth(1, scaled(kPanelColumnWidth, scale));
        table->setFixedSize(scaled(kPanelTableWidth, scale), int(node_count) * kPanelRowHeight * scale / 100);
        QFont font = table->font();
        font.setPointSize(8);
        table->setFont(font);
        table->setFrameShape(QFrame::NoFrame);
        table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table->verticalHeader()->setDefaultSectionSize(scaled(kPanelRowHeight, scale));

        for (int r = 0; r < int(node_count); ++r) {
            ui_node_t& entry = category.nodes[r];
            entry.node = records[size_t(r)];
            category.node_count = r + 1;
            const char* name = entry.node.name != nullptr ? entry.node.name : "";
            VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::draw_xml", "feature %s, node %s, type %d",
                     category_name, name, entry.node.type);
            entry.name_item = new QTableWidgetItem(QString::fromUtf8(name));
            entry.name_item->setFlags(entry.name_item->flags() & ~Qt::ItemIsEditable);
            table->setItem(r, 0, entry.name_item);
            if (jx.m_jx_node_register != nullptr) {
                jx.m_jx_node_register(port, name, cb_node_changed, &entry.node_handle);
            }
            bool answered = true;
            switch (entry.node.type) {
                case JX_TYPE_INTEGER:
                case JX_TYPE_FLOAT: {
                    auto* slider = new CJXSlider(r, 1, port, &entry.node, table);
                    entry.editor = slider;
                    answered = slider->reset();
                    break;
                }
                case JX_TYPE_BOOLEAN:
                case JX_TYPE_ENUMERATION: {
                    auto* combo = new CJXComboBox(r, 1, port, &entry.node, table);
                    entry.editor = combo;
                    answered = combo->reset();
                    break;
                }
                case JX_TYPE_STRING: {
                    auto* item = new CJXTableWidgetItem(r, 1, port, &entry.node, table);
                    entry.editor = item;
                    answered = item->reset();
                    break;
                }
                case JX_TYPE_COMMAND: {
                    auto* button = new CJXCmdButton(r, 1, port, &entry.node, table);
                    entry.editor = button;
                    answered = button->reset();
                    break;
                }
                default: {
                    auto* label = new QLabel(" Not Available");
                    label->setStyleSheet("color:rgb(255,128,0)");
                    label->setFont(table->font());
                    table->setCellWidget(r, 1, label);
                    entry.editor = label;
                    break;
                }
            }
            if (!answered) {
                ++panel->failed_editors;
            }
            if (select_level_ == NODE_RMT_DEVICE && flag == 1 && panel->failed_editors > kPanelMaxFailedEditors) {
                QMessageBox::critical(this, text_of("CJXVantioViewerWidgettitle_error", language_),
                                      text_of("CJXVantioViewerWidgetload_failed", language_), QMessageBox::Ok);
                stopped = true;
                break;
            }
            apply_notify_rules(entry);
        }
        QObject::connect(table, &QTableWidget::itemChanged, this,
                         [this](QTableWidgetItem* item) { table_item_changed(item); });
        QObject::connect(table, &QTableWidget::currentItemChanged, this,
                         [this](QTableWidgetItem* current, QTableWidgetItem* previous) {
                             current_table_item_changed(current, previous);
                         });
        xml_layout_->addWidget(table, layout_row++, 0);
    }

    // Size and offset editors are bounded by the sensor: the maximum features after a build.
    const char* width_limit = panel->width_max != nullptr ? panel->width_max : panel->sensor_width;
    const char* height_limit = panel->height_max != nullptr ? panel->height_max : panel->sensor_height;
    for (auto [entry, limit] : {std::pair{panel->offset_x, width_limit}, std::pair{panel->offset_y, height_limit},
                                std::pair{panel->width, width_limit}, std::pair{panel->height, height_limit}}) {
        if (entry != nullptr && slider_of(*entry) != nullptr) {
            slider_of(*entry)->set_change_max(limit, 1);
        }
    }
    if (panel->feature_count > 0) {
        panel->filler = new QLabel;
        panel->filler->setMaximumSize(1, 1);
        xml_layout_->addWidget(panel->filler, layout_row++, 0);
    }
    fit_panel_content();
}

void CJXVantioViewerWidget::fit_panel_content() {
    // Left to Qt, the new rows settle only over several rounds of posted events: widgets added to a shown
    // window's layout are shown by a queued call (hidden ones take no room), the first layout pass places
    // the rows within the content's old size, shorter than the tables (each title then lies over the rows
    // of the table above it), and only a further request grows the content. The first paint could show any
    // of these states, so all of it happens here: the titles and tables are shown, the rows laid out, and
    // the scroll area sizes the content to at least the rows' height and places its scroll bars.
    ui_xml_info_t* panel = xml_info_;
    for (int c = 0; panel != nullptr && c < panel->feature_count; ++c) {
        for (QWidget* widget : {static_cast<QWidget*>(panel->features[c].title),
                                static_cast<QWidget*>(panel->features[c].table)}) {
            if (widget != nullptr) {
                widget->show();
            }
        }
    }
    if (panel != nullptr && panel->filler != nullptr) {
        panel->filler->show();
    }
    xml_layout_->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(ui.scr_xml, &request);
}


void CJXVantioViewerWidget::apply_notify_rules(ui_node_t& entry) {
    ui_xml_info_t* panel = xml_info_;
    const char* name = entry.node.name != nullptr ? entry.node.name : "";
    auto listen = [&](auto* editor) {
        editor->set_value_change(
            [this](void* sender, PORT_HANDLE p, const char* n, int step) { value_change_process(sender, p, n, step); });
    };
    if (entry.node.type == JX_TYPE_INTEGER) {
        CJXSlider* slider = slider_of(entry);
        ui_node_t** size_entry = name_is(name, {"Width", "width"})          ? &panel->width
                                 : name_is(name, {"Height", "height"})      ? &panel->height
                                 : name_is(name, {"OffsetX", "offset_x"})   ? &panel->offset_x
                                 : name_is(name, {"OffsetY", "offset_y"})   ? &panel->offset_y
                                                                            : nullptr;
        if (size_entry != nullptr) {
            slider->set_notify(1);
            listen(slider);
            *size_entry = &entry;
            return;
        }
        if (std::strcmp(name, "CxpMode") == 0) {
            // The grouping of the links is a link setting: the listener writes it, as for the link configuration.
            slider->set_notify(COMBO_NOTIFY_ONLY);
            listen(slider);
            return;
        }
        const char** partner = name_is(name, {"WidthMax", "width_max"})         ? &panel->width_max
                               : name_is(name, {"HeightMax", "height_max"})     ? &panel->height_max
                               : name_is(name, {"SensorWidth", "sensor_width"}) ? &panel->sensor_width
                               : name_is(name, {"SensorHeight", "sensor_height"}) ? &panel->sensor_height
                                                                                  : nullptr;
        if (partner != nullptr && slider->get_max() > kPanelPartnerMinimum) {
            *partner = name;
        }
        return;
    }
    int mode = -1;
    if (entry.node.type == JX_TYPE_ENUMERATION) {
        if (name_is(name, {"PixelFormat", "pixel_format", "pixelformat", "FirmwareMode", "IspOutputFormat"})) {
            mode = COMBO_NOTIFY_WRITE;
        } else if (name_is(name, {"ConnectionConfig", "CxpLinkConfiguration"})) {
            // Link settings are written by the listener, which reports a refusal and reconnects.
            mode = COMBO_NOTIFY_ONLY;
        }
    } else if (entry.node.type == JX_TYPE_BOOLEAN && std::strcmp(name, "IspBayerEnable") == 0) {
        mode = COMBO_NOTIFY_WRITE;
    }
    if (mode >= 0) {
        CJXComboBox* combo = combo_of(entry);
        combo->set_notify(mode);
        listen(combo);
    }
}

void CJXVantioViewerWidget::free_xml() {
    ui_xml_info_t* panel = xml_info_;
    if (panel == nullptr) {
        return;
    }
    // The capture threads compare with this copy of the port; it goes before the panel does.
    set_panel_port(nullptr);
    CJXVantioViewerWidget* self = this;
    s_panel_window.compare_exchange_strong(self, nullptr);
    delete panel->filler;
    for (int c = 0; c < panel->feature_count && c < kPanelMaxCategories; ++c) {
        ui_feature_t& category = panel->features[c];
        delete category.title;
        if (category.table != nullptr) {
            category.table->blockSignals(true);  // no current-item or edit reports about cells going away
        }
        for (int64_t r = 0; r < category.node_count && r < kPanelMaxNodes; ++r) {
            ui_node_t& entry = category.nodes[r];
            delete entry.name_item;
            if (CJXSlider* slider = slider_of(entry)) {
                delete slider;
            } else if (CJXComboBox* combo = combo_of(entry)) {
                delete combo;
            } else if (CJXTableWidgetItem* item = text_item_of(entry)) {
                delete item;
            } else if (CJXCmdButton* button = button_of(entry)) {
                delete button;
            } else {
                delete static_cast<QLabel*>(entry.editor);
            }
            entry.editor = nullptr;
        }
        delete category.table;
    }
    delete panel;
    xml_info_ = nullptr;
    current_item_ = nullptr;
}

void CJXVantioViewerWidget::reset_all_editors() {
    ui_xml_info_t* panel = xml_info_;
    if (panel == nullptr) {
        return;
    }
    for (int c = 0; c < panel->feature_count; ++c) {
        ui_feature_t& category = panel->features[c];
        for (int64_t r = 0; r < category.node_count; ++r) {
            reset_editor(category.nodes[r], false);
        }
    }
}

void CJXVantioViewerWidget::reset_editor(ui_node_t& entry, bool log) {
    const char* name = entry.node.name;
    switch (entry.node.type) {
        case JX_TYPE_INTEGER:
        case JX_TYPE_FLOAT:
            if (log) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process",
                         entry.node.type == JX_TYPE_INTEGER ? "T_INTEGER node_changed %s" : "T_FLOAT node_changed %s",
                         name);
            }
            slider_of(entry)->reset();
            break;
        case JX_TYPE_ENUMERATION:
        case JX_TYPE_BOOLEAN:
            if (log) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process",
                         entry.node.type == JX_TYPE_ENUMERATION ? "T_ENUMERATION node_changed %s"
                                                                : "T_BOOLEAN node_changed %s",
                         name);
            }
            combo_of(entry)->reset();
            break;
        case JX_TYPE_STRING:
            if (log) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process", "T_STRING node_changed %s",
                         name);
            }
            text_item_of(entry)->reset();
            break;
        case JX_TYPE_COMMAND:
            if (log) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process", "T_COMMAND node_changed %s",
                         name);
            }
            button_of(entry)->reset();
            break;
        default:
            break;
    }
}

void CJXVantioViewerWidget::node_changed_process(void* p_node) {
    ui_xml_info_t* panel = xml_info_;
    if (panel == nullptr || p_node == nullptr) {
        return;
    }
    for (int c = 0; c < panel->feature_count; ++c) {
        ui_feature_t& category = panel->features[c];
        for (int64_t r = 0; r < category.node_count; ++r) {
            ui_node_t& entry = category.nodes[r];
            if (entry.node_handle != p_node) {
                continue;
            }
            if (entry.editor == nullptr) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process",
                         "node_changed %s,but have delete", entry.node.name);
                return;
            }
            reset_editor(entry, true);
            return;
        }
    }
}

void CJXVantioViewerWidget::table_item_changed(QTableWidgetItem* item) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::table_item_changed", "string change");
    // Only the text editors report changes, and only the user's edits (their own re-reads are silent).
    if (auto* text = dynamic_cast<CJXTableWidgetItem*>(item)) {
        text->set_value(text->text());
    }
}

void CJXVantioViewerWidget::current_table_item_changed(QTableWidgetItem* current, QTableWidgetItem*) {
    ui_xml_info_t* panel = xml_info_;
    if (panel == nullptr) {
        return;
    }
    current_item_ = current;
    if (current == nullptr || current->column() != 0) {
        return;
    }
    const QByteArray name = current->text().toUtf8();
    const int language = language_;
    auto text = [language](const char* key) {
        return text_of((std::string("CJXVantioViewerWidget") + key).c_str(), language);
    };
    for (int c = 0; c < panel->feature_count; ++c) {
        ui_feature_t& category = panel->features[c];
        if (category.table == nullptr || category.table != current->tableWidget()) {
            continue;
        }
        for (int64_t r = 0; r < category.node_count; ++r) {
            ui_node_t& entry = category.nodes[r];
            if (entry.node.name == nullptr || name != entry.node.name) {
                continue;
            }
            int32_t access = -1;
            jx.m_jx_get_access(panel->port, entry.node.name, &access);
            static const char* const access_keys[] = {"node_access_ni", "node_access_na", "node_access_wo",
                                                      "node_access_ro", "node_access_rw"};
            const QString access_text = access >= 0 && access <= 4 ? text(access_keys[access]) : QString();
            auto short_line = [&](const char* type_key) {
                return QString("%1: %2, %3: %4").arg(text("node_type"), text(type_key), text("node_access"), access_text);
            };
            QString line;
            switch (entry.node.type) {
                case JX_TYPE_INTEGER: {
                    int64_t value = 0, min = 0, max = 0, inc = 0;
                    if (jx.m_jx_get_integer_info(panel->port, entry.node.name, &value, &min, &max, &inc) == 0) {
                        line = QString("%1: %2, %3: %4, %5: %6, %7: %8, %9: %10")
                                   .arg(text("node_type"), text("node_integer"), text("node_access"), access_text,
                                        text("node_max"), QString::number(max), text("node_min"), QString::number(min),
                                        text("node_inc"))
                                   .arg(QString::number(inc));
                    } else {
                        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::current_table_item_changed",
                                 "%s m_jx_get_integer_info  not support\n", entry.node.name);
                        line = short_line("node_integer");
                    }
                    break;
                }
                case JX_TYPE_FLOAT: {
                    double value = 0, min = 0, max = 0, inc = 0;
                    if (jx.m_jx_get_float_info(panel->port, entry.node.name, &value, &min, &max, &inc) == 0) {
                        line = QString("%1: %2, %3: %4, %5: %6, %7: %8, %9: %10")
                                   .arg(text("node_type"), text("node_float"), text("node_access"), access_text,
                                        text("node_max"), QString::number(max, 'g', 6), text("node_min"),
                                        QString::number(min, 'g', 6), text("node_inc"))
                                   .arg(QString::number(inc, 'g', 6));
                    } else {
                        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::current_table_item_changed",
                                 "%s m_jx_get_float_info  not support\n", entry.node.name);
                        line = short_line("node_float");
                    }
                    break;
                }
                case JX_TYPE_ENUMERATION: {
                    jx_text now;
                    jx_text_list entries;
                    if (jx.m_jx_get_enum_info(panel->port, entry.node.name, &now, &entries) == 0) {
                        // An enumeration without entries has no first and last entry to show.
                        const QString range =
                            entries.empty() ? QStringLiteral("-")
                                            : QString("%1...%2").arg(QString::fromStdString(entries.front()),
                                                                     QString::fromStdString(entries.back()));
                        line = QString("%1: %2, %3: %4, %5: %6")
                                   .arg(text("node_type"), text("node_enum"), text("node_access"), access_text,
                                        text("node_range"), range);
                    } else {
                        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::current_table_item_changed",
                                 "%s m_jx_get_enum_info  not support\n", entry.node.name);
                        line = short_line("node_enum");
                    }
                    break;
                }
                case JX_TYPE_BOOLEAN: line = short_line("node_boolean"); break;
                case JX_TYPE_STRING: line = short_line("node_string"); break;
                case JX_TYPE_COMMAND: line = short_line("node_command"); break;
                default: continue;
            }
            ui.lab_node->setText(line);
        }
        return;
    }
}

void CJXVantioViewerWidget::value_change_process(void* sender, PORT_HANDLE h_port, const char* p_name,
                                                 int cahnge_step) {
    system_info_t* system = sel_system_;
    if (system == nullptr || p_name == nullptr) {
        return;
    }
    ui_xml_info_t* panel = xml_info_;
    const char* name = p_name;
    // Hands a size editor's partner limit over (armed only after the write, phase 1).
    auto rearm = [&](ui_node_t* editor, const char* sensor, const char* maximum) {
        if (panel != nullptr && editor != nullptr && slider_of(*editor) != nullptr) {
            slider_of(*editor)->set_change_max(sensor != nullptr ? sensor : maximum, cahnge_step);
        }
    };
    if (name_is(name, {"Width", "width"})) {
        restart_streams(h_port, cahnge_step);
        if (cahnge_step == 1 && panel != nullptr) {
            rearm(panel->offset_x, panel->sensor_width, panel->width_max);
        }
    } else if (name_is(name, {"Height", "height"})) {
        restart_streams(h_port, cahnge_step);
        if (cahnge_step == 1 && panel != nullptr) {
            rearm(panel->offset_y, panel->sensor_height, panel->height_max);
        }
    } else if (name_is(name, {"PixelFormat", "pixel_format", "pixelformat", "IspOutputFormat", "IspBayerEnable"})) {
        restart_streams(h_port, cahnge_step);
    } else if (name_is(name, {"OffsetX", "offset_x"})) {
        if (cahnge_step == 1 && panel != nullptr) {
            rearm(panel->width, panel->sensor_width, panel->width_max);
        }
    } else if (name_is(name, {"OffsetY", "offset_y"})) {
        if (cahnge_step == 1 && panel != nullptr) {
            rearm(panel->height, panel->sensor_height, panel->height_max);
        }
    } else if (cahnge_step == 1 && reconnect_pending_.load() == 0 &&
               name_is(name, {"ConnectionConfig", "CxpLinkConfiguration", "CxpMode", "FirmwareMode"})) {
        relink_devices(sender, h_port, name);
    }
}

void CJXVantioViewerWidget::relink_devices(void* sender, PORT_HANDLE h_port, const char* name) {
    system_info_t* system = sel_system_;
    if (std::strcmp(name, "FirmwareMode") == 0) {
        for (if_info_t* in : system->interfaces) {
            for (int j = 0; in != nullptr && in->handle == h_port && j < kMaxDevices; ++j) {
                if (in->devices[j] != nullptr && in->devices[j]->handle != nullptr) {
                    api_->close_device(in->devices[j]);
                }
            }
        }
        reconnect_pending_.store(1);
        return;
    }
    // The cell and the value the user chose in it; the listener writes it.
    ui_node_t* cell = nullptr;
    ui_xml_info_t* panel = xml_info_;
    for (int c = 0; panel != nullptr && c < panel->feature_count; ++c) {
        for (int64_t r = 0; r < panel->features[c].node_count; ++r) {
            if (panel->features[c].nodes[r].editor == sender) {
                cell = &panel->features[c].nodes[r];
            }
        }
    }
    QByteArray chosen;
    if (cell != nullptr && combo_of(*cell) != nullptr) {
        chosen = combo_of(*cell)->currentText().toUtf8();
    } else if (cell != nullptr && slider_of(*cell) != nullptr) {
        chosen = QByteArray::number(qlonglong(slider_of(*cell)->value()));
    }
    bool relinked = false;
    for (int i = 0; i < kMaxInterfaces; ++i) {
        if_info_t* in = system->interfaces[i];
        if (in == nullptr || in->handle == nullptr) {
            continue;
        }
        if (std::strcmp(name, "ConnectionConfig") == 0) {
            // The camera's link setting is made by the board: the chosen text goes to the interface, for the
            // camera's own slot.
            for (int j = 0; j < kMaxDevices; ++j) {
                if (device_open(in->devices[j]) && in->devices[j]->rmt.port == h_port) {
                    relinked = change_link_setting(i, j, chosen, cell, name) || relinked;
                }
            }
        } else if (in->handle == h_port) {
            // The interface's own cells: the link configuration of the slot its DeviceSelector names, or the
            // grouping of its links.
            int64_t slot = -1;
            if (std::strcmp(name, "CxpLinkConfiguration") == 0 &&
                (jx.m_jx_genapi_get_integer(in->handle, "DeviceSelector", &slot) != GC_ERR_SUCCESS || slot < 0 ||
                 slot >= kMaxDevices)) {
                slot = 0;
            }
            relinked = change_link_setting(i, int(slot), chosen, cell, name) || relinked;
        }
    }
    if (relinked) {
        reconnect_pending_.store(1);
    }
}

bool CJXVantioViewerWidget::change_link_setting(int interface, int slot, const QByteArray& chosen, ui_node_t* cell,
                                                const char* cell_name) {
    if_info_t* in = sel_system_->interfaces[interface];
    relink_t relink;
    relink.interface = interface;
    relink.slot = slot;
    relink.asked = chosen;
    relink.before = read_link_setting(in, slot);
    const int32_t status = write_link_setting(in, slot, chosen);
    if (status != GC_ERR_SUCCESS) {
        // The interface refuses the setting: the cameras stay as they are, and the user learns why.
        const QString why = last_error_text(status);
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::change_link_setting", "%s: %s %s refused: %s",
                 in->display_name, link_setting_name(slot), chosen.constData(), why.toUtf8().constData());
        if (cell != nullptr) {
            reset_editor(*cell, false);
        }
        QMessageBox::warning(this, text_of("CJXVantioViewerWidgettitle_error", language_),
                             text_of("CJXVantioViewerWidgetlink_refused", language_)
                                 .arg(QString::fromUtf8(cell_name), QString::fromUtf8(chosen), why),
                             QMessageBox::Ok);
        return false;
    }
    // The cameras the setting concerns close; their running streams are remembered by camera.
    for (int j = 0; j < kMaxDevices; ++j) {
        device_info_t* device = in->devices[j];
        if ((slot >= 0 && j != slot) || device == nullptr || device->handle == nullptr) {
            continue;
        }
        for (int k = 0; device_open(device) && k < kMaxStreams; ++k) {
            ds_info_t* stream = device->rmt.streams[k];
            if (stream != nullptr && stream->menu != nullptr && stream->menu->started()) {
                relink.streams.push_back({j, camera_serial(device), k});
            }
        }
        api_->close_device(device);
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::change_link_setting", "%s: %s %s (was %s), reconnecting",
             in->display_name, link_setting_name(slot), chosen.constData(), relink.before.constData());
    relinks_.push_back(std::move(relink));
    return true;
}

bool CJXVantioViewerWidget::relink_opened(const relink_t& relink) const {
    if_info_t* in = api_ != nullptr && api_->system() != nullptr ? api_->system()->interfaces[relink.interface]
                                                                 : nullptr;
    if (in == nullptr || in->handle == nullptr) {
        return false;
    }
    if (relink.slot >= 0) {
        // A slot the interface does not list has no camera to wait for.
        return relink.slot >= in->device_count || device_open(in->devices[relink.slot]);
    }
    // A grouping fits when every device it lists opens.
    for (int j = 0; j < in->device_count && j < kMaxDevices; ++j) {
        if (!device_open(in->devices[j])) {
            return false;
        }
    }
    return in->device_count > 0;
}

void CJXVantioViewerWidget::finish_relinks() {
    std::vector<relink_t> relinks;
    relinks.swap(relinks_);
    bool again = false;
    QString notice;
    for (relink_t& relink : relinks) {
        if_info_t* in = api_ != nullptr && api_->system() != nullptr ? api_->system()->interfaces[relink.interface]
                                                                     : nullptr;
        const QString asked = link_setting_text(relink.slot, relink.asked);
        if (relink_opened(relink)) {
            VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::finish_relinks", "%s: open at %s %s",
                     in->display_name, relink.slot >= 0 ? "link configuration" : "link grouping",
                     asked.toUtf8().constData());
            // A stream starts again on its camera, wherever the new grouping put it.
            for (const relink_t::stream_t& ran : relink.streams) {
                int slot = ran.serial.isEmpty() ? ran.slot : -1;
                for (int j = 0; slot < 0 && j < in->device_count && j < kMaxDevices; ++j) {
                    if (device_open(in->devices[j]) && camera_serial(in->devices[j]) == ran.serial) {
                        slot = j;
                    }
                }
                if (slot < 0) {
                    VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::finish_relinks",
                             "camera %s is not listed at %s: its stream stays stopped", ran.serial.constData(),
                             asked.toUtf8().constData());
                    continue;
                }
                start_stream_record(api_->stream_record(relink.interface, slot, ran.stream));
            }
            continue;
        }
        if (relink.fell_back || in == nullptr || in->handle == nullptr || relink.before.isEmpty()) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::finish_relinks",
                     "interface %d: no connection at %s either", relink.interface, asked.toUtf8().constData());
            continue;
        }
        // The producer's log says why the camera did not connect at the setting. The log line is English, the
        // status bar's line in the window's language.
        const QString who =
            relink.slot >= 0 ? QString("device%1").arg(relink.slot) : QString::fromUtf8(in->display_name);
        const QString before = link_setting_text(relink.slot, relink.before);
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::finish_relinks", "%s",
                 text_of("CJXVantioViewerWidgetlink_fallback", 0).arg(who, asked, before).toUtf8().constData());
        const QString text = text_of("CJXVantioViewerWidgetlink_fallback", language_).arg(who, asked, before);
        const int32_t status = write_link_setting(in, relink.slot, relink.before);
        if (status != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::finish_relinks", "%s %s: %s",
                     link_setting_name(relink.slot), relink.before.constData(),
                     last_error_text(status).toUtf8().constData());
            continue;
        }
        notice = text;
        std::swap(relink.asked, relink.before);
        relink.fell_back = true;
        relinks_.push_back(std::move(relink));
        again = true;
    }
    if (again) {
        connect_process(1);
        finish_relinks();
    }
    if (!notice.isEmpty()) {
        ui.statusbar->showMessage(notice);  // after the redraw, which clears the status bar
    }
}

void restart_stream_menus(const std::vector<ds_info_t*>& streams, int phase) {
    for (ds_info_t* stream : streams) {
        if (stream->menu == nullptr) {
            continue;
        }
        if (phase == 1) {
            stream->menu->restart_start();
        } else {
            stream->menu->restart_stop();
        }
    }
}

void CJXVantioViewerWidget::restart_streams(PORT_HANDLE port, int phase) {
    restart_stream_menus(panel_streams_of(sel_system_, port, true, false), phase);
}

void CJXVantioViewerWidget::draw_pcie_waring(PORT_HANDLE port) {
    if (select_level_ != NODE_INTERFACE) {
        ui.statusbar->clearMessage();
        return;
    }
    char text[256] = {};
    size_t size = 255;
    jx.m_jx_genapi_get_string(port, "PcieWaring", text, &size);
    text[255] = '\0';
    ui.statusbar->showMessage(QString::fromUtf8(text));
    if (text[0] != '\0') {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::draw_pcie_waring", "PcieWaring:%s", text);
    }
}
