// The device-button tree of the main window: one button per module in five columns, the selection with
// its colours, and the producer's own selectors kept in step with it.
#include <QFont>
#include <QPushButton>
#include <QSignalMapper>

#include "app_config.h"
#include "cti_functions.h"
#include "but_menu.h"
#include "main_widget.h"
#include "vtvw_log.h"

namespace {

cti_function_table_t& cti = cti_function_table;
const uint32_t s_log = log_register_module("vtvw_uim");

constexpr int kRowHeight = 15;

}  // namespace

// Packs a tree position into one int: six bits each for stream, device, interface and system, with
// the type from bit 24 up. Nothing is masked here, so each index must be 0 to 63 or it spills into
// its neighbour. System 0, interface 2, device 1, stream 3 give 8192 + 64 + 3 = 8259 below the
// type.
int encode_button_id(int type, int system, int interface, int device, int stream) {
    return (type << 24) + (system << 18) + (interface << 12) + (device << 6) + stream;
}

// Reverses encode_button_id. The comparisons rely on the NODE_ values rising from system through
// interface, device and remote device to stream. Indexes below the button's own level come back as
// 0, so a device id yields stream 0 whatever its low bits hold.
button_id_parts decode_button_id(int id) {
    button_id_parts parts{};
    parts.type = (id >> 24) & 0x7;
    parts.system = (id >> 18) & 0x3f;
    parts.interface = parts.type > NODE_SYSTEM ? (id >> 12) & 0x3f : 0;
    parts.device = parts.type > NODE_INTERFACE ? (id >> 6) & 0x3f : 0;
    parts.stream = parts.type > NODE_RMT_DEVICE ? id & 0x3f : 0;
    return parts;
}

// Plain-function entry for callers that hold the widget as an untyped pointer. The cast cannot
// check its argument, so user must point to a CJXVantioViewerWidget; a null user yields a null
// button.
QWidget* cb_create_device_button(void* user, int type, int system, int interface, int device, int stream,
                                 const char* caption) {
    if (user == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "cb_create_device_button", "invalid param");
        return nullptr;
    }
    return static_cast<CJXVantioViewerWidget*>(user)->create_device_button(type, system, interface, device, stream,
                                                                            caption);
}

void cb_destroy_device_button(void* user, QWidget* button, CJXButMenu* menu) {
    if (user == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "cb_destroy_device_button", "invalid param");
        return;
    }
    static_cast<CJXVantioViewerWidget*>(user)->destroy_device_button(button, menu);
}

void cb_capture_status(void* user, PORT_HANDLE remote_port, int status) {
    if (user == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "cb_capture_status", "invalid param");
        return;
    }
    static_cast<CJXVantioViewerWidget*>(user)->capture_status(remote_port, status);
}

QPushButton* CJXVantioViewerWidget::create_device_button(int type, int system, int interface, int device,
                                                         int stream, const char* caption) {
    const char* text = caption != nullptr ? caption : "";
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::create_device_button", "create %d-%d-%d-%d(%d) button \"%s\"\n",
             system, interface, device, stream, type, text);
    QWidget* column = nullptr;
    int row = 0;
    int id = 0;
    switch (type) {
        case NODE_SYSTEM:
            column = ui.scrwc_system;
            // Id 0 decodes to type 0 with every index 0, so the system index passed in is not
            // carried by this button.
            id = 0;
            break;
        case NODE_INTERFACE:
            column = ui.scrwc_interface;
            row = interface;
            id = encode_button_id(NODE_INTERFACE, system, interface, 0, 0);
            break;
        case NODE_DEVICE:
            column = ui.scrwc_device;
            row = device;
            id = encode_button_id(NODE_DEVICE, system, interface, device, 0);
            break;
        case NODE_RMT_DEVICE:
            column = ui.scrwc_rmt_device;
            id = encode_button_id(NODE_RMT_DEVICE, system, interface, device, 0);
            break;
        case NODE_STREAM:
            column = ui.scrwc_ds;
            row = stream;
            id = encode_button_id(NODE_STREAM, system, interface, device, stream);
            break;
        default:
            break;
    }
    // An unknown type leaves column null and ends here as well. Without the mapper a click could
    // not be traced to a tree position, so no button is made then either.
    if (column == nullptr || button_mapper_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::create_device_button", "new %d-%d-%d-%d(%d) button(%s) fail\n",
                 system, interface, device, stream, type, text);
        return nullptr;
    }
    auto* button = new QPushButton(column);
    button->setObjectName("pushButton");
    // Rows are 15 px at 100 %: the caption font must fit them (8 points are 11 px at 96 dpi, 16 px at 144).
    QFont font("Arial");
    font.setPointSize(8);
    button->setFont(font);
    // Multiplies before dividing so that integer division loses little: at scale_ 150, row 2
    // starts at 2 * 15 * 150 / 100 = 45 and a row is 22 pixels high, cut from 22.5.
    button->setGeometry(0, row * kRowHeight * scale_ / 100, column->width(), kRowHeight * scale_ / 100);
    button->setText(QString::fromUtf8(text));
    // A click carries no position of its own; the mapper supplies this id, from which
    // decode_button_id recovers it.
    button_mapper_->setMapping(button, id);
    connect(button, &QPushButton::clicked, button_mapper_, qOverload<>(&QSignalMapper::map));
    // Stays hidden until one of the draw_ methods shows it as part of the current selection.
    button->hide();
    return button;
}

void CJXVantioViewerWidget::destroy_device_button(QWidget* button, CJXButMenu* menu) {
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::destroy_device_button", "destory device button");
    if (menu != nullptr) {
        // Stops the stream window, then the capture, at once; the object itself goes later when it is in use
        // (a refresh started from its own pop-up).
        menu->dispose();
    }
    if (button != nullptr) {
        // Hidden at once because the deletion waits for the event loop. Removing the mapping and
        // disconnecting keep the button from reporting further clicks in the meantime.
        button->hide();
        if (button_mapper_ != nullptr) {
            button_mapper_->removeMappings(button);
        }
        button->disconnect();
        // The button may be the sender of the click that led here: it is deleted by the event loop.
        button->deleteLater();
    }
}

// Hides the buttons of the current selection and leaves their colours to the draw_ methods. Only
// the selected interface shows its devices and only the selected device shows its remote device
// and streams, so following the three sel_ pointers reaches them all. It reads the records behind
// those pointers, so it must run before they are freed or the pointers are moved.
void CJXVantioViewerWidget::reset_tree_style() {
    free_xml();
    if (sel_system_ != nullptr) {
        if (sel_system_->button != nullptr) {
            sel_system_->button->hide();
        }
        for (if_info_t* interface : sel_system_->interfaces) {
            if (interface != nullptr && interface->button != nullptr) {
                interface->button->hide();
            }
        }
    }
    if (sel_if_ != nullptr) {
        for (device_info_t* device : sel_if_->devices) {
            if (device != nullptr && device->button != nullptr) {
                device->button->hide();
            }
        }
    }
    if (sel_device_ != nullptr) {
        if (sel_device_->rmt.button != nullptr) {
            sel_device_->rmt.button->hide();
        }
        for (ds_info_t* stream : sel_device_->rmt.streams) {
            if (stream != nullptr && stream->button != nullptr) {
                stream->button->hide();
            }
        }
    }
}

void CJXVantioViewerWidget::draw_system() {
    if (sel_system_ == nullptr || sel_system_->button == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_system", "invalid param");
        return;
    }
    sel_system_->button->setStyleSheet(kTreeBlue);
    sel_system_->button->show();
}

// Shows the system's interface buttons, the one at index in blue and the others in black. An index
// outside the visited range marks none. Slots without a record or a button are skipped.
void CJXVantioViewerWidget::draw_if(system_info_t* system, int index) {
    if (system == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_if", "invalid param");
        return;
    }
    // Every slot is visited: the count the producer reported may be larger than the table.
    for (int n = 0; n < kMaxInterfaces && n < system->if_count; ++n) {
        if_info_t* interface = system->interfaces[n];
        if (interface != nullptr && interface->button != nullptr) {
            interface->button->setStyleSheet(n == index ? kTreeBlue : kTreeBlack);
            interface->button->show();
        }
    }
}

void CJXVantioViewerWidget::draw_device(if_info_t* interface, int index) {
    if (interface == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_device", "invalid param");
        return;
    }
    for (int n = 0; n < kMaxDevices && n < interface->device_count; ++n) {
        device_info_t* device = interface->devices[n];
        if (device != nullptr && device->button != nullptr) {
            device->button->setStyleSheet(n == index ? kTreeBlue : kTreeBlack);
            device->button->show();
        }
    }
}

// Shows the remote device of the selected device together with its streams. The pop-up menus are
// created the first time a button is drawn and kept in the record, so later draws reuse them
// instead of stacking a second menu on the same button.
void CJXVantioViewerWidget::draw_rmt_device(device_info_t* device) {
    if (device == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_rmt_device", "invalid param");
        return;
    }
    rmt_device_info_t& rmt = device->rmt;
    if (rmt.button != nullptr) {
        rmt.button->setStyleSheet(kTreeBlue);
        rmt.button->show();
        if (rmt.menu == nullptr) {
            rmt.menu = new CJXButMenu(static_cast<QPushButton*>(rmt.button), &rmt, ui.scrwc_rmt_device);
        }
    }
    for (ds_info_t* stream : rmt.streams) {
        if (stream == nullptr || stream->button == nullptr) {
            continue;
        }
        // No stream is singled out here; slot_but_device repaints one in red afterwards if it was
        // the one clicked.
        stream->button->setStyleSheet(kTreeBlack);
        stream->button->show();
        if (stream->menu == nullptr) {
            stream->menu = new CJXButMenu(static_cast<QPushButton*>(stream->button), stream, ui.scrwc_ds);
        }
    }
}

// Makes the clicked button the selection. It opens the device when the click lies at or below
// device level, hides the old buttons, walks down from system to interface to device while setting
// the sel_ pointers and drawing each level, and finally marks the clicked button and draws its
// node's features. Each level needs the one above it, so a missing record ends the walk and leaves
// the lower pointers null.
void CJXVantioViewerWidget::slot_but_device(int id) {
    const int polling = CJXAppConfig::get_polling_config();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::slot_but_device", "Refresh");
    button_id_parts p = decode_button_id(id);
    if (api_ == nullptr) {
        return;
    }
    bool refreshed = false;
    if (p.type == NODE_DEVICE || p.type == NODE_RMT_DEVICE || p.type == NODE_STREAM) {
        // A device that cannot be opened triggers a refresh of the whole tree. The clicked
        // position may no longer exist after that, so the selection falls back to the system
        // level.
        if (api_->open_device(p.interface, p.device) != 0) {
            // The refresh may free records of the shown selection: hide its buttons first, then forget it.
            reset_tree_style();
            forget_selection_records();
            api_->updata();
            p = button_id_parts{NODE_SYSTEM, 0, 0, 0, 0};
            refreshed = true;
        }
    }
    reset_tree_style();
    // Fetched again on each call because a refresh may have replaced the records.
    sel_system_ = api_->system();
    sel_if_ = nullptr;
    sel_device_ = nullptr;
    draw_system();
    if (sel_system_ != nullptr) {
        // A failed read or a missing handle counts as selector 0, so a click on interface 0 then
        // writes nothing.
        int64_t selector = 0;
        if (sel_system_->handle == nullptr ||
            cti.m_jx_genapi_get_integer(sel_system_->handle, "InterfaceSelector", &selector) != GC_ERR_SUCCESS) {
            selector = 0;
        }
        // The direction of the sync depends on the level clicked. A click on interface 2 while the
        // producer has 0 writes 2 to the producer; a click on the system while the producer has 1
        // takes over 1 and shows that interface's devices. For clicks further down, the interface
        // from the id is used and the producer's selector stays as it is.
        if (selector != p.interface) {
            if (p.type == NODE_INTERFACE) {
                if (sel_system_->handle != nullptr) {
                    cti.m_jx_genapi_set_integer(sel_system_->handle, "InterfaceSelector", p.interface);
                }
            } else if (p.type == NODE_SYSTEM) {
                p.interface = static_cast<int>(selector);
            }
        }
        draw_if(sel_system_, p.interface);
        // The index may come from the producer's selector, so it is checked at both ends before it
        // is used on the table.
        if (p.interface >= 0 && p.interface < kMaxInterfaces && p.interface < sel_system_->if_count &&
            sel_system_->interfaces[p.interface] != nullptr) {
            sel_if_ = sel_system_->interfaces[p.interface];
            selector = 0;
            if (sel_if_->handle == nullptr ||
                cti.m_jx_genapi_get_integer(sel_if_->handle, "DeviceSelector", &selector) != GC_ERR_SUCCESS) {
                selector = 0;
            }
            // Same rule one level down: a device click writes the selector, while a system or
            // interface click follows it. A remote device or stream click keeps the device from
            // its id.
            if (selector != p.device) {
                if (p.type == NODE_DEVICE) {
                    if (sel_if_->handle != nullptr) {
                        cti.m_jx_genapi_set_integer(sel_if_->handle, "DeviceSelector", p.device);
                    }
                } else if (p.type == NODE_SYSTEM || p.type == NODE_INTERFACE) {
                    p.device = static_cast<int>(selector);
                }
            }
            draw_device(sel_if_, p.device);
            if (p.device >= 0 && p.device < kMaxDevices && p.device < sel_if_->device_count &&
                sel_if_->devices[p.device] != nullptr) {
                sel_device_ = sel_if_->devices[p.device];
                draw_rmt_device(sel_device_);
            }
        }
    }
    QWidget* marked = nullptr;
    void* node = nullptr;
    switch (p.type) {
        case NODE_SYSTEM:
            if (sel_system_ != nullptr) {
                marked = sel_system_->button;
                node = sel_system_->handle;
            }
            break;
        case NODE_INTERFACE:
            if (sel_if_ != nullptr) {
                marked = sel_if_->button;
                node = sel_if_->handle;
            }
            break;
        case NODE_DEVICE:
            if (sel_device_ != nullptr) {
                marked = sel_device_->button;
                node = sel_device_->handle;
            }
            break;
        case NODE_RMT_DEVICE:
            if (sel_device_ != nullptr) {
                marked = sel_device_->rmt.button;
                node = sel_device_->rmt.port;
            }
            break;
        case NODE_STREAM:
            // The stream index comes from a six-bit field and cannot be negative, so only the
            // upper bound needs a check.
            if (sel_device_ != nullptr && p.stream < kMaxStreams && sel_device_->rmt.streams[p.stream] != nullptr) {
                marked = sel_device_->rmt.streams[p.stream]->button;
                node = sel_device_->rmt.streams[p.stream]->handle;
            }
            break;
        default:
            break;
    }
    // Comes after the draw_ calls, which would otherwise paint the red button blue or black again.
    if (marked != nullptr) {
        marked->setStyleSheet(kTreeRed);
    }
    select_level_ = p.type;
    select_system_ = p.system;
    // Levels below the clicked one are stored as -1, even where the walk above found an interface
    // or device to show: after a system click select_if_ is -1 while sel_if_ may be set.
    select_if_ = p.type >= NODE_INTERFACE ? p.interface : -1;
    select_device_ = p.type >= NODE_DEVICE ? p.device : -1;
    select_ds_ = p.type == NODE_STREAM ? p.stream : -1;
    if (node != nullptr) {
        // The features of a remote device are drawn only while the polling setting, read at the
        // start of this call, is 0; the other levels ignore that setting.
        if (p.type != NODE_RMT_DEVICE) {
            draw_xml(node, 0);
        } else if (polling == 0) {
            draw_xml(node, 1);
        }
    }
    // Written on every call that gets past the api_ check, so it describes the latest click only.
    tree_refreshed_ = refreshed;
}
