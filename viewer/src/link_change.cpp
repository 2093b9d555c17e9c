#include "link_change.h"

#include <utility>

#include "but_menu.h"
#include "cti_functions.h"
#include "text_table.h"
#include "vantio_api.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_uim");
const auto& jx = cti_function_table;

QString text_of(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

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

if_info_t* interface_of(CJXVantioAPI* api, int interface) {
    return api != nullptr && api->system() != nullptr ? api->system()->interfaces[interface] : nullptr;
}

}  // namespace

bool link_change::begin(CJXVantioAPI* api, const request& change) {
    system_info_t* system = api != nullptr ? api->system() : nullptr;
    if (phase_ != phase::idle || system == nullptr) {
        return false;
    }
    phase_ = phase::writing;
    bool closed = false;
    if (change.kind == link_kind::firmware) {
        // The board lists its cameras anew in the new mode, also when none was open.
        for (if_info_t* in : system->interfaces) {
            for (int j = 0; in != nullptr && in->handle == change.port && j < kMaxDevices; ++j) {
                if (in->devices[j] != nullptr && in->devices[j]->handle != nullptr) {
                    api->close_device(in->devices[j]);
                }
            }
        }
        closed = true;
    }
    for (int i = 0; change.kind != link_kind::firmware && i < kMaxInterfaces; ++i) {
        if_info_t* in = system->interfaces[i];
        if (in == nullptr || in->handle == nullptr) {
            continue;
        }
        if (change.kind == link_kind::camera_link) {
            // The camera's link setting is made by the board: the chosen text goes to the interface, for the
            // camera's own slot.
            for (int j = 0; j < kMaxDevices; ++j) {
                if (device_open(in->devices[j]) && in->devices[j]->rmt.port == change.port) {
                    closed = write(api, i, j, change) || closed;
                }
            }
        } else if (in->handle == change.port) {
            // The interface's own cells: the link configuration of the slot its DeviceSelector names, or the
            // grouping of its links.
            int64_t slot = -1;
            if (change.kind == link_kind::slot_link &&
                (jx.m_jx_genapi_get_integer(in->handle, "DeviceSelector", &slot) != GC_ERR_SUCCESS || slot < 0 ||
                 slot >= kMaxDevices)) {
                slot = 0;
            }
            closed = write(api, i, int(slot), change) || closed;
        }
    }
    phase_ = closed ? phase::reconnect_due : phase::idle;
    return closed;
}

bool link_change::write(CJXVantioAPI* api, int interface, int slot, const request& change) {
    if_info_t* in = interface_of(api, interface);
    relink_t relink;
    relink.interface = interface;
    relink.slot = slot;
    relink.asked = change.chosen;
    relink.before = read_link_setting(in, slot);
    const int32_t status = write_link_setting(in, slot, change.chosen);
    if (status != GC_ERR_SUCCESS) {
        // The interface refuses the setting: the cameras stay as they are, and the user learns why.
        const QString why = last_error_text(status);
        VTVW_LOG(s_log, VTVW_LOG_ERR, "link_change::write", "%s: %s %s refused: %s", in->display_name,
                 link_setting_name(slot), change.chosen.constData(), why.toUtf8().constData());
        if (change.show_setting) {
            change.show_setting();
        }
        hooks_.refused(text_of("CJXVantioViewerWidgetlink_refused", change.language)
                           .arg(change.cell_name, QString::fromUtf8(change.chosen), why));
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
        api->close_device(device);
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "link_change::write", "%s: %s %s (was %s), reconnecting", in->display_name,
             link_setting_name(slot), change.chosen.constData(), relink.before.constData());
    relinks_.push_back(std::move(relink));
    return true;
}

bool link_change::opened(CJXVantioAPI* api, const relink_t& relink) {
    if_info_t* in = interface_of(api, relink.interface);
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

void link_change::finish(CJXVantioAPI* api, int language) {
    if (phase_ != phase::reconnect_due) {
        return;
    }
    phase_ = phase::reconnecting;
    QString notice;
    std::vector<relink_t> relinks = std::exchange(relinks_, {});
    // settle hands back only settings that had not fallen back yet, marked as fallen back: two rounds at most.
    do {
        hooks_.reconnect();
        relinks = settle(api, std::move(relinks), language, notice);
    } while (!relinks.empty());
    phase_ = phase::idle;
    if (!notice.isEmpty()) {
        hooks_.notice(notice);  // after the redraw, which clears the status bar
    }
}

std::vector<link_change::relink_t> link_change::settle(CJXVantioAPI* api, std::vector<relink_t> relinks, int language,
                                                       QString& notice) {
    std::vector<relink_t> again;
    for (relink_t& relink : relinks) {
        if_info_t* in = interface_of(api, relink.interface);
        const QString asked = link_setting_text(relink.slot, relink.asked);
        if (opened(api, relink)) {
            VTVW_LOG(s_log, VTVW_LOG_INF, "link_change::settle", "%s: open at %s %s", in->display_name,
                     relink.slot >= 0 ? "link configuration" : "link grouping", asked.toUtf8().constData());
            // A stream starts again on its camera, wherever the new grouping put it.
            for (const relink_t::stream_t& ran : relink.streams) {
                int slot = ran.serial.isEmpty() ? ran.slot : -1;
                for (int j = 0; slot < 0 && j < in->device_count && j < kMaxDevices; ++j) {
                    if (device_open(in->devices[j]) && camera_serial(in->devices[j]) == ran.serial) {
                        slot = j;
                    }
                }
                if (slot < 0) {
                    VTVW_LOG(s_log, VTVW_LOG_WRN, "link_change::settle",
                             "camera %s is not listed at %s: its stream stays stopped", ran.serial.constData(),
                             asked.toUtf8().constData());
                    continue;
                }
                hooks_.start_stream(api->stream_record(relink.interface, slot, ran.stream));
            }
            continue;
        }
        if (relink.fell_back || in == nullptr || in->handle == nullptr || relink.before.isEmpty()) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "link_change::settle", "interface %d: no connection at %s either",
                     relink.interface, asked.toUtf8().constData());
            continue;
        }
        // The producer's log says why the camera did not connect at the setting. The log line is English, the
        // status bar's line in the window's language.
        const QString who =
            relink.slot >= 0 ? QString("device%1").arg(relink.slot) : QString::fromUtf8(in->display_name);
        const QString before = link_setting_text(relink.slot, relink.before);
        VTVW_LOG(s_log, VTVW_LOG_WRN, "link_change::settle", "%s",
                 text_of("CJXVantioViewerWidgetlink_fallback", 0).arg(who, asked, before).toUtf8().constData());
        const QString text = text_of("CJXVantioViewerWidgetlink_fallback", language).arg(who, asked, before);
        const int32_t status = write_link_setting(in, relink.slot, relink.before);
        if (status != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "link_change::settle", "%s %s: %s", link_setting_name(relink.slot),
                     relink.before.constData(), last_error_text(status).toUtf8().constData());
            continue;
        }
        notice = text;
        std::swap(relink.asked, relink.before);
        relink.fell_back = true;
        again.push_back(std::move(relink));
    }
    return again;
}
