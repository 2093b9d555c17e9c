// The main window's feature panel: building and freeing it, re-reading its editors, the description
// line, node-change callbacks, and what the writes of the nodes in its table of names set off (the streams
// stopped around size and format writes, size limits, link changes through link_change.h).
// Main thread only, except cb_node_changed (see there).
#include "feature_panel.h"

#include <algorithm>
#include <atomic>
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
// Bound by reference, so function pointers filled into the table after this file's static
// initialisation are seen here. Entries may be null, which is why some of them are tested before a
// call.
const auto& jx = cti_function_table;

// The window that drew the last panel: the target of node-change callbacks from any thread.
std::atomic<CJXVantioViewerWidget*> s_panel_window{nullptr};

// Multiplies before dividing, since dividing first would lose the percentage: 25 at scale 150
// gives 3750 / 100 = 37, whereas 25 * (150 / 100) would stay 25. Fractions are cut off.
int scaled(int value, int scale) { return value * scale / 100; }

// Asks for a record list with a buffer of `capacity` records.  More records than that: asks again with
// room for all and keeps the first `capacity` (the panel shows up to its limit instead of nothing).
template <typename Record, typename Ask>
int32_t ask_list(std::vector<Record>& out, size_t capacity, size_t* count, Ask ask) {
    // The vector keeps `capacity` value-initialised slots whatever the producer returns, so
    // callers must bound their loops by *count and not by out.size().
    out.assign(capacity, Record{});
    size_t n = capacity;
    void* array = out.data();
    int32_t status = ask(&array, &n);
    // n goes in as the room offered and comes back as the room needed. With capacity 64 and 100
    // records the second ask gets 100 slots, the first 64 are kept and *count becomes 64. A
    // refusal that does not raise n is not asked again, as the same size would be refused once
    // more.
    if (status == GC_ERR_BUFFER_TOO_SMALL && n > capacity) {
        std::vector<Record> all(n, Record{});
        array = all.data();
        status = ask(&array, &n);
        if (status == GC_ERR_SUCCESS) {
            // Copies the records with their name pointers, not the texts behind them. The texts
            // stay the producer's, so a caller that keeps a name has to copy it into its own
            // string.
            std::copy(all.begin(), all.begin() + std::min(n, capacity), out.begin());
            *count = std::min(n, capacity);
            return GC_ERR_SUCCESS;
        }
    }
    *count = status == GC_ERR_SUCCESS ? std::min(n, capacity) : 0;
    // A failure of the first or the second ask ends here with *count at zero, so a caller that
    // only looks at the count reads no record.
    return status;
}

QString text_of(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

// The nodes the panel treats apart, one row a name; a node of the name but another type is an ordinary one.
constexpr node_rule kNodeRules[] = {
    {"Width", JX_TYPE_INTEGER, node_role::width, 1},
    {"width", JX_TYPE_INTEGER, node_role::width, 1},
    {"Height", JX_TYPE_INTEGER, node_role::height, 1},
    {"height", JX_TYPE_INTEGER, node_role::height, 1},
    {"OffsetX", JX_TYPE_INTEGER, node_role::offset_x, 1},
    {"offset_x", JX_TYPE_INTEGER, node_role::offset_x, 1},
    {"OffsetY", JX_TYPE_INTEGER, node_role::offset_y, 1},
    {"offset_y", JX_TYPE_INTEGER, node_role::offset_y, 1},
    {"WidthMax", JX_TYPE_INTEGER, node_role::width_max, -1},
    {"width_max", JX_TYPE_INTEGER, node_role::width_max, -1},
    {"HeightMax", JX_TYPE_INTEGER, node_role::height_max, -1},
    {"height_max", JX_TYPE_INTEGER, node_role::height_max, -1},
    {"SensorWidth", JX_TYPE_INTEGER, node_role::sensor_width, -1},
    {"sensor_width", JX_TYPE_INTEGER, node_role::sensor_width, -1},
    {"SensorHeight", JX_TYPE_INTEGER, node_role::sensor_height, -1},
    {"sensor_height", JX_TYPE_INTEGER, node_role::sensor_height, -1},
    {"PixelFormat", JX_TYPE_ENUMERATION, node_role::stream_format, COMBO_NOTIFY_WRITE},
    {"pixel_format", JX_TYPE_ENUMERATION, node_role::stream_format, COMBO_NOTIFY_WRITE},
    {"pixelformat", JX_TYPE_ENUMERATION, node_role::stream_format, COMBO_NOTIFY_WRITE},
    {"IspOutputFormat", JX_TYPE_ENUMERATION, node_role::stream_format, COMBO_NOTIFY_WRITE},
    {"IspBayerEnable", JX_TYPE_BOOLEAN, node_role::stream_format, COMBO_NOTIFY_WRITE},
    // Link settings are written by the link change, which reports a refusal and reconnects.
    {"ConnectionConfig", JX_TYPE_ENUMERATION, node_role::link, COMBO_NOTIFY_ONLY, link_kind::camera_link},
    {"CxpLinkConfiguration", JX_TYPE_ENUMERATION, node_role::link, COMBO_NOTIFY_ONLY, link_kind::slot_link},
    {"CxpMode", JX_TYPE_INTEGER, node_role::link, COMBO_NOTIFY_ONLY, link_kind::grouping},
    // The cell writes the firmware mode; the board's cameras are listed again in it.
    {"FirmwareMode", JX_TYPE_ENUMERATION, node_role::link, COMBO_NOTIFY_WRITE, link_kind::firmware},
};

// The rule of a node, or null for an ordinary one.
const node_rule* rule_of(const ui_node_t& entry) {
    // The comparison is exact and case-sensitive, hence the separate rows for spellings such as
    // "Width" and "width". A "Width" of type float matches no row and stays ordinary. The returned
    // pointer leads into the constant table, so listeners may keep it longer than the panel lives.
    for (const node_rule& rule : kNodeRules) {
        if (rule.type == entry.type && entry.name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace

// The node type is the only record of what the untyped editor pointer holds. draw_xml must
// therefore store exactly the class that these four functions cast back to for the same type; a
// new type needs both places changed together.
CJXSlider* slider_of(const ui_node_t& node) {
    return node.type == JX_TYPE_INTEGER || node.type == JX_TYPE_FLOAT ? static_cast<CJXSlider*>(node.editor)
                                                                                : nullptr;
}
CJXComboBox* combo_of(const ui_node_t& node) {
    return node.type == JX_TYPE_BOOLEAN || node.type == JX_TYPE_ENUMERATION
               ? static_cast<CJXComboBox*>(node.editor)
               : nullptr;
}
CJXTableWidgetItem* text_item_of(const ui_node_t& node) {
    return node.type == JX_TYPE_STRING ? static_cast<CJXTableWidgetItem*>(node.editor) : nullptr;
}
// The four functions accept disjoint types, so at most one of them answers non-null for a node. A
// node that none accepts carries the plain QLabel from the default case of draw_xml.
CJXCmdButton* button_of(const ui_node_t& node) {
    return node.type == JX_TYPE_COMMAND ? static_cast<CJXCmdButton*>(node.editor) : nullptr;
}

// Walks all interfaces and devices and collects the streams that belong to a port, in list order.
// The port may be the device's remote port, the device handle or, with with_stream_handles, a
// single stream's handle. An unknown port gives an empty list.
std::vector<ds_info_t*> panel_streams_of(system_info_t* system, PORT_HANDLE port, bool first_device_only,
                                         bool with_stream_handles) {
    std::vector<ds_info_t*> streams;
    // A null port has to stop here: it would compare equal to the null port or handle of a device
    // that is not open and so collect foreign streams.
    if (system == nullptr || port == nullptr) {
        return streams;
    }
    for (if_info_t* in : system->interfaces) {
        // The device slots may have gaps, so a null slot is skipped and the walk goes on to
        // kMaxDevices. A null interface ends its loop at once.
        for (int j = 0; in != nullptr && j < kMaxDevices; ++j) {
            device_info_t* device = in->devices[j];
            if (device == nullptr) {
                continue;
            }
            const bool owner = device->rmt.port == port || device->handle == port;
            for (ds_info_t* stream : device->rmt.streams) {
                // An owning device contributes all its streams. A match through the stream handle
                // contributes that stream alone, not its siblings on the same device.
                if (stream != nullptr && (owner || (with_stream_handles && stream->handle == port))) {
                    streams.push_back(stream);
                }
            }
            // Ends the search even when the owner has no streams. A match through a stream handle
            // alone does not end it.
            if (owner && first_device_only) {
                return streams;
            }
        }
    }
    return streams;
}

void cb_node_changed(void* node) {
    // Loaded once into a local, so the null test and the emit use the same pointer even if
    // free_xml clears the target in between on the main thread.
    CJXVantioViewerWidget* window = s_panel_window.load();
    if (window != nullptr) {
        // Direct on the main thread; queued to it from any other thread (the connection is automatic).
        emit window->node_changed_signal(node);
    }
}

// Builds the panel top down: the category list, then for each category a title and a table, and
// for each node a name item in column 0 and an editor in column 1. Each editor is read once
// through reset before its listener is attached. The size limits are armed and the layout is
// settled when all rows exist. Without a category list no panel is left behind.
void CJXVantioViewerWidget::draw_xml(PORT_HANDLE port, int flag) {
    // Stored before any node is registered, so a change reported straight after a registration
    // already finds its window.
    s_panel_window.store(this);
    // One panel at a time: free_xml has to run before the next build, otherwise the widgets of the
    // standing panel would lose the structure that owns them.
    if (xml_info_ != nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_xml", "drawing");
        return;
    }
    draw_pcie_waring(port);
    auto* panel = new (std::nothrow) ui_xml_info_t();  // value-initialised: pointers and counts zero
    if (panel == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_xml", "malloc ui_xml_info_t fail");
        return;
    }
    current_item_ = nullptr;
    // Set before the rows are built because apply_notify_rules files each node through xml_info_
    // while the loops below are still running.
    xml_info_ = panel;
    // The general information is optional: without it the build goes on with the value-initialised
    // record.
    if (jx.m_jx_get_xml_info == nullptr || jx.m_jx_get_xml_info(port, &panel->xml_info) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::draw_xml", "jx_get_xml_info not support");
    }
    std::vector<jx_feature_record> categories;
    size_t category_count = 0;
    const int32_t listed = ask_list(categories, kPanelMaxCategories, &category_count, [&](void** array, size_t* n) {
        return jx.m_jx_get_features != nullptr ? jx.m_jx_get_features(port, array, n) : GC_ERR_NOT_IMPLEMENTED;
    });
    // No widget exists yet, so deleting the structure is all the cleanup needed. xml_info_ must
    // return to null, or the next draw_xml would refuse to build.
    if (listed != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::draw_xml", "jx_get_features fail");
        xml_info_ = nullptr;
        delete panel;
        return;
    }
    panel->port = port;
    panel->feature_count = int32_t(category_count);
    // Announced only after the categories are listed, so the failure branch above has no port to
    // take back.
    set_panel_port(port);
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::draw_xml", "feature num %d", panel->feature_count);

    // The content widget follows the layout (at least the visible area): the scroll area scrolls through
    // the tables instead of squeezing them into its first view. A panel shorter than the view keeps its
    // rows together at the top (spread over the view, titles stood far from their tables).
    ui.scr_xml->setWidgetResizable(true);
    xml_layout_->setAlignment(Qt::AlignTop);
    const int scale = scale_ > 0 ? scale_ : 100;
    // Counts layout rows apart from categories, because a category without nodes takes a title row
    // but no table row. Three categories with 3, 0 and 2 nodes get titles in rows 0, 2 and 3 and
    // tables in rows 1 and 4.
    int layout_row = 0;
    bool stopped = false;
    for (int c = 0; c < panel->feature_count && !stopped; ++c) {
        ui_feature_t& category = panel->features[c];
        category.name = categories[size_t(c)].name != nullptr ? categories[size_t(c)].name : "";
        const char* category_name = category.name.c_str();
        category.title = new QLabel(QString::fromUtf8(category_name));
        xml_layout_->addWidget(category.title, layout_row++, 0);
        category.title->setFixedSize(scaled(kPanelTitleWidth, scale), scaled(kPanelTitleHeight, scale));
        category.title->setFont(QFont("Arial", 10));

        std::vector<jx_node_record> records;
        size_t node_count = 0;
        // A failed node list is treated like an empty category: the title stays, the table stays
        // null and node_count stays zero. Code that walks the categories therefore has to test the
        // table for null.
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
        // Tall enough for all rows, so the table needs no scrolling of its own. The product is
        // divided once at the end, which makes the height at least the sum of the separately
        // rounded rows: with a row height of 25 at scale 125, four rows get 125 pixels while each
        // row takes 31, together 124.
        table->setFixedSize(scaled(kPanelTableWidth, scale), int(node_count) * kPanelRowHeight * scale / 100);
        QFont font = table->font();
        font.setPointSize(8);
        table->setFont(font);
        table->setFrameShape(QFrame::NoFrame);
        table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table->verticalHeader()->setDefaultSectionSize(scaled(kPanelRowHeight, scale));

        for (int r = 0; r < int(node_count); ++r) {
            ui_node_t& entry = category.nodes[r];
            const jx_node_record& record = records[size_t(r)];
            // Copied because `records` goes at the end of this category and its texts are the
            // producer's. The string must not change afterwards: apply_notify_rules keeps its
            // c_str() as the name of a size limit.
            entry.name = record.name != nullptr ? record.name : "";
            entry.type = record.type;
            // Raised row by row, not set once for the table, so that a build stopped at r = 7
            // leaves a count of 8 and later walks touch only entries that were begun.
            category.node_count = r + 1;
            const char* name = entry.name.c_str();
            VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioViewerWidget::draw_xml", "feature %s, node %s, type %d",
                     category_name, name, entry.type);
            entry.name_item = new QTableWidgetItem(QString::fromUtf8(name));
            // The names must stay as written: current_table_item_changed finds the node again by
            // the text of this item.
            entry.name_item->setFlags(entry.name_item->flags() & ~Qt::ItemIsEditable);
            table->setItem(r, 0, entry.name_item);
            // The handle received here is what node_changed_process compares a reported node with.
            // Its address is handed out, and it stays fixed because the entries are part of the
            // panel structure. Without the function the handle stays null and the node is never
            // matched.
            if (jx.m_jx_node_register != nullptr) {
                jx.m_jx_node_register(port, name, cb_node_changed, &entry.node_handle);
            }
            bool answered = true;
            // The cells copy the name and type of this record of the panel's own strings.
            const jx_node_record own{name, entry.type, 0};
            switch (entry.type) {
                case JX_TYPE_INTEGER:
                case JX_TYPE_FLOAT: {
                    auto* slider = new CJXSlider(r, 1, port, &own, table);
                    entry.editor = slider;
                    answered = slider->reset();
                    break;
                }
                case JX_TYPE_BOOLEAN:
                case JX_TYPE_ENUMERATION: {
                    auto* combo = new CJXComboBox(r, 1, port, &own, table);
                    entry.editor = combo;
                    answered = combo->reset();
                    break;
                }
                case JX_TYPE_STRING: {
                    auto* item = new CJXTableWidgetItem(r, 1, port, &own, table);
                    entry.editor = item;
                    answered = item->reset();
                    break;
                }
                case JX_TYPE_COMMAND: {
                    auto* button = new CJXCmdButton(r, 1, port, &own, table);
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
            // Counts over the whole panel and not per category, so a few silent nodes in each of
            // several categories add up towards the limit.
            if (!answered) {
                ++panel->failed_editors;
            }
            // The limit itself is still accepted; one failure more stops the build. The break
            // leaves only the row loop, so the table begun here still gets its connections and its
            // place in the layout, while `stopped` keeps further categories out. Those keep null
            // titles and tables and a zero node_count although feature_count includes them.
            if (select_level_ == NODE_RMT_DEVICE && flag == 1 && panel->failed_editors > kPanelMaxFailedEditors) {
                QMessageBox::critical(this, text_of("CJXVantioViewerWidgettitle_error", language_),
                                      text_of("CJXVantioViewerWidgetload_failed", language_), QMessageBox::Ok);
                stopped = true;
                break;
            }
            apply_notify_rules(entry);
        }
        // Connected after the rows are filled, because setItem itself makes the table report
        // itemChanged. Connected earlier, the build would look like a series of user edits.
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
    // After a build the maximum feature is preferred and the sensor size is the fallback. The
    // re-arming after a write in panel_value_changed asks in the opposite order.
    const char* height_limit = panel->height_max != nullptr ? panel->height_max : panel->sensor_height;
    // Waits until all categories are built, because the node that gives the limit may stand in a
    // later category than the editor it bounds. An entry is null when the camera has no such node.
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
        // Either pointer can be null: a category without nodes has no table, and one after a
        // stopped build has no title either.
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
    // Sent, not posted: the scroll area handles the request before this call returns, which is
    // also why the event may live on the stack.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(ui.scr_xml, &request);
}


// Files a node that has a rule in the panel, either as a size or offset editor or as the name of a
// limit, and then attaches the listener that reacts to its writes. Nodes without a rule keep the
// cell's default of writing without notice.
void CJXVantioViewerWidget::apply_notify_rules(ui_node_t& entry) {
    const node_rule* rule = rule_of(entry);
    ui_xml_info_t* panel = xml_info_;
    if (rule == nullptr || panel == nullptr) {
        return;
    }
    // At most one of the two is set. Stream format and link nodes set neither, since nothing has
    // to find them again through the panel.
    ui_node_t** size_entry = nullptr;
    const char** partner = nullptr;
    switch (rule->role) {
        case node_role::width: size_entry = &panel->width; break;
        case node_role::height: size_entry = &panel->height; break;
        case node_role::offset_x: size_entry = &panel->offset_x; break;
        case node_role::offset_y: size_entry = &panel->offset_y; break;
        case node_role::width_max: partner = &panel->width_max; break;
        case node_role::height_max: partner = &panel->height_max; break;
        case node_role::sensor_width: partner = &panel->sensor_width; break;
        case node_role::sensor_height: partner = &panel->sensor_height; break;
        case node_role::stream_format:
        case node_role::link: break;
    }
    if (size_entry != nullptr) {
        *size_entry = &entry;
    }
    // A limit counts only when its maximum exceeds kPanelPartnerMinimum; a node at or below it is
    // left out and the other limit feature can take its place. The kept pointer leads into
    // entry.name and lives as long as the panel. All rules with these roles are integer rules, so
    // the slider exists.
    if (partner != nullptr && slider_of(entry)->get_max() > kPanelPartnerMinimum) {
        *partner = entry.name.c_str();
    }
    // A negative mode marks nodes that only supply a limit: they are filed above and get no
    // listener.
    if (rule->notify < 0) {
        return;
    }
    // Captures the pointer to the rule, not the entry, because the rule table outlives each panel.
    // The node name is dropped, as the rule already says how to react.
    auto listener = [this, rule](void* sender, PORT_HANDLE port, const char*, int step) {
        panel_value_changed(*rule, sender, port, step);
    };
    if (CJXSlider* slider = slider_of(entry)) {
        slider->set_notify(rule->notify);
        slider->set_value_change(listener);
    } else if (CJXComboBox* combo = combo_of(entry)) {
        combo->set_notify(rule->notify);
        combo->set_value_change(listener);
    }
}

// Called for writes of nodes with a listener, with step 0 before and step 1 after. Width, height
// and format writes stop the streams at step 0 and start them again at step 1. Link nodes act at
// step 1 alone. Sizes and offsets also re-arm each other's limit, because both share the sensor's
// extent and a new value of one moves the room left for the other.
void CJXVantioViewerWidget::panel_value_changed(const node_rule& rule, void* sender, PORT_HANDLE port, int step) {
    ui_xml_info_t* panel = xml_info_;
    if (sel_system_ == nullptr) {
        return;
    }
    // A size editor's partner gets its limit once the write is done.
    auto rearm = [&](ui_node_t* ui_xml_info_t::*editor, const char* ui_xml_info_t::*sensor,
                     const char* ui_xml_info_t::*maximum) {
        // Step 0 is passed over because the node does not hold the new value yet. The partner may
        // also be missing, when the camera has no such node.
        if (step != 1 || panel == nullptr || panel->*editor == nullptr || slider_of(*(panel->*editor)) == nullptr) {
            return;
        }
        slider_of(*(panel->*editor))->set_change_max(panel->*sensor != nullptr ? panel->*sensor : panel->*maximum, 1);
    };
    switch (rule.role) {
        case node_role::width:
            restart_streams(port, step);
            rearm(&ui_xml_info_t::offset_x, &ui_xml_info_t::sensor_width, &ui_xml_info_t::width_max);
            break;
        case node_role::height:
            restart_streams(port, step);
            rearm(&ui_xml_info_t::offset_y, &ui_xml_info_t::sensor_height, &ui_xml_info_t::height_max);
            break;
        // Offset writes leave the streams running and only re-arm the matching size editor.
        case node_role::offset_x:
            rearm(&ui_xml_info_t::width, &ui_xml_info_t::sensor_width, &ui_xml_info_t::width_max);
            break;
        case node_role::offset_y:
            rearm(&ui_xml_info_t::height, &ui_xml_info_t::sensor_height, &ui_xml_info_t::height_max);
            break;
        case node_role::stream_format: restart_streams(port, step); break;
        case node_role::link: {
            // Waits for step 1 because a firmware cell, which notifies and writes, has its value
            // in the node only then.
            if (step != 1) {
                break;
            }
            // The cell and the value the user chose in it; the link change writes it.
            ui_node_t* cell = nullptr;
            // The sender is the cell itself, so comparing editor addresses finds its node; each
            // editor belongs to one entry. If none matches, the request goes on with an empty
            // choice and without show_setting.
            for (int c = 0; panel != nullptr && c < panel->feature_count; ++c) {
                for (int64_t r = 0; r < panel->features[c].node_count; ++r) {
                    if (panel->features[c].nodes[r].editor == sender) {
                        cell = &panel->features[c].nodes[r];
                    }
                }
            }
            link_change::request change{rule.link, port, {}, QString::fromUtf8(rule.name), language_, nullptr};
            // The choice travels as text for both kinds of cell: a combo box gives the entry's
            // text, a spin box its number without decimals, so 2.0 becomes "2".
            if (cell != nullptr && combo_of(*cell) != nullptr) {
                change.chosen = combo_of(*cell)->currentText().toUtf8();
            } else if (cell != nullptr && slider_of(*cell) != nullptr) {
                change.chosen = QByteArray::number(qlonglong(slider_of(*cell)->value()));
            }
            // The closure keeps a pointer into the panel, so it may be called only while this
            // panel stands. It re-reads the node, which replaces the user's choice in the cell by
            // the setting in force.
            if (cell != nullptr) {
                change.show_setting = [this, cell] { reset_editor(*cell, false); };
            }
            link_.begin(api_, change);  // the panel stays until the reconnect, which waits for the next event
            break;
        }
        default: break;
    }
}

// The hooks capture this window, so whoever keeps them must not call them after the window is
// gone.
link_change::window_hooks CJXVantioViewerWidget::link_hooks() {
    link_change::window_hooks hooks;
    hooks.reconnect = [this] { connect_process(1); };
    hooks.start_stream = [this](ds_info_t* stream) { start_stream_record(stream); };
    hooks.refused = [this](const QString& text) {
        QMessageBox::warning(this, text_of("CJXVantioViewerWidgettitle_error", language_), text, QMessageBox::Ok);
    };
    hooks.notice = [this](const QString& text) { ui.statusbar->showMessage(text); };
    return hooks;
}

void CJXVantioViewerWidget::free_xml() {
    ui_xml_info_t* panel = xml_info_;
    if (panel == nullptr) {
        return;
    }
    // The capture threads compare with this copy of the port; it goes before the panel does.
    set_panel_port(nullptr);
    // A failed exchange writes the current target into its first argument, so a local stands in
    // for `this`. The target is cleared only while it is this window; another window that drew a
    // panel later keeps receiving its callbacks.
    CJXVantioViewerWidget* self = this;
    s_panel_window.compare_exchange_strong(self, nullptr);
    delete panel->filler;
    for (int c = 0; c < panel->feature_count && c < kPanelMaxCategories; ++c) {
        ui_feature_t& category = panel->features[c];
        delete category.title;
        if (category.table != nullptr) {
            category.table->blockSignals(true);  // no current-item or edit reports about cells going away
        }
        // The cells go before their table. Qt takes a deleted item or cell widget out of the table
        // by itself, whereas deleting the table first would free them and leave these pointers
        // dangling. The limit on the count covers a stopped build too, where only the begun rows
        // are visited.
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
                // Nodes of other types hold the plain label. A null editor also ends here, where
                // delete does nothing.
                delete static_cast<QLabel*>(entry.editor);
            }
            entry.editor = nullptr;
        }
        delete category.table;
    }
    delete panel;
    xml_info_ = nullptr;
    // The remembered item may have been one of those just deleted.
    current_item_ = nullptr;
}

// Re-reads the editors in place; rows, listeners and armed limits stay as they are. A node that
// does not answer does not end the walk.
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

// Picks the cell class by node type and lets the cell re-read its node. The entry must already
// have its editor, because the result of the cast is used without a test. `log` separates a
// reported node change from a refresh the window itself asked for.
void CJXVantioViewerWidget::reset_editor(ui_node_t& entry, bool log) {
    const char* name = entry.name.c_str();
    switch (entry.type) {
        case JX_TYPE_INTEGER:
        case JX_TYPE_FLOAT:
            if (log) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process",
                         entry.type == JX_TYPE_INTEGER ? "T_INTEGER node_changed %s" : "T_FLOAT node_changed %s",
                         name);
            }
            slider_of(entry)->reset();
            break;
        case JX_TYPE_ENUMERATION:
        case JX_TYPE_BOOLEAN:
            if (log) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process",
                         entry.type == JX_TYPE_ENUMERATION ? "T_ENUMERATION node_changed %s"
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

// Reached through the signal of cb_node_changed, possibly queued, so the panel may have been freed
// or rebuilt since. The handle is therefore only compared and not dereferenced, and one that
// matches no entry is ignored.
void CJXVantioViewerWidget::node_changed_process(void* p_node) {
    ui_xml_info_t* panel = xml_info_;
    // A null handle must not reach the search: entries that were never registered hold null too
    // and the first of them would match.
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
            // A row is counted and registered before its editor is created, so a report in that
            // interval finds an entry without one.
            if (entry.editor == nullptr) {
                VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::node_changed_process",
                         "node_changed %s,but have delete", entry.name.c_str());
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
        // text() returns a copy, so the item can replace its own text while the edit is being
        // written.
        text->set_value(text->text());
    }
}

// Composes the description line for a node selected by its name: type and access first, then
// limits or a range where the type has them. The values are asked from the producer at each
// selection, so the line shows the present limits and not those of the build.
void CJXVantioViewerWidget::current_table_item_changed(QTableWidgetItem* current, QTableWidgetItem*) {
    ui_xml_info_t* panel = xml_info_;
    if (panel == nullptr) {
        return;
    }
    // Remembered before the column test, so it also follows selections in the value column and
    // becomes null when nothing is selected.
    current_item_ = current;
    // A selection in the value column leaves the description of the last named node standing.
    if (current == nullptr || current->column() != 0) {
        return;
    }
    const QByteArray name = current->text().toUtf8();
    const int language = language_;
    // Puts the window's prefix before the key: "node_type" is looked up as
    // "CJXVantioViewerWidgetnode_type".
    auto text = [language](const char* key) {
        return text_of((std::string("CJXVantioViewerWidget") + key).c_str(), language);
    };
    for (int c = 0; c < panel->feature_count; ++c) {
        ui_feature_t& category = panel->features[c];
        // The table is matched before the name, since the same node may be listed in more than one
        // category.
        if (category.table == nullptr || category.table != current->tableWidget()) {
            continue;
        }
        for (int64_t r = 0; r < category.node_count; ++r) {
            ui_node_t& entry = category.nodes[r];
            if (name != entry.name.c_str()) {
                continue;
            }
            // Starts outside the valid range, so a call that fills in nothing leaves an empty
            // access text and not a wrong one.
            int32_t access = -1;
            const char* node_name = entry.name.c_str();
            jx.m_jx_get_access(panel->port, node_name, &access);
            static const char* const access_keys[] = {"node_access_ni", "node_access_na", "node_access_wo",
                                                      "node_access_ro", "node_access_rw"};
            // The access value is the index into the keys, so their order must follow the access
            // constants: 3 picks "node_access_ro". The range test keeps other values off the
            // array.
            const QString access_text = access >= 0 && access <= 4 ? text(access_keys[access]) : QString();
            // The form without limits, for types that have none and for numbers or enumerations
            // whose details the producer does not give.
            auto short_line = [&](const char* type_key) {
                return QString("%1: %2, %3: %4").arg(text("node_type"), text(type_key), text("node_access"), access_text);
            };
            QString line;
            switch (entry.type) {
                case JX_TYPE_INTEGER: {
                    int64_t value = 0, min = 0, max = 0, inc = 0;
                    if (jx.m_jx_get_integer_info(panel->port, node_name, &value, &min, &max, &inc) == 0) {
                        // One arg call takes at most nine texts, so the increment follows in a
                        // second one. Qt reads %10 as placeholder ten, not as %1 followed by a
                        // zero, so the first call leaves it in place.
                        line = QString("%1: %2, %3: %4, %5: %6, %7: %8, %9: %10")
                                   .arg(text("node_type"), text("node_integer"), text("node_access"), access_text,
                                        text("node_max"), QString::number(max), text("node_min"), QString::number(min),
                                        text("node_inc"))
                                   .arg(QString::number(inc));
                    } else {
                        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::current_table_item_changed",
                                 "%s m_jx_get_integer_info  not support\n", node_name);
                        line = short_line("node_integer");
                    }
                    break;
                }
                case JX_TYPE_FLOAT: {
                    double value = 0, min = 0, max = 0, inc = 0;
                    if (jx.m_jx_get_float_info(panel->port, node_name, &value, &min, &max, &inc) == 0) {
                        // Six significant digits keep the line short; a maximum of 1234567 appears
                        // as 1.23457e+06.
                        line = QString("%1: %2, %3: %4, %5: %6, %7: %8, %9: %10")
                                   .arg(text("node_type"), text("node_float"), text("node_access"), access_text,
                                        text("node_max"), QString::number(max, 'g', 6), text("node_min"),
                                        QString::number(min, 'g', 6), text("node_inc"))
                                   .arg(QString::number(inc, 'g', 6));
                    } else {
                        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::current_table_item_changed",
                                 "%s m_jx_get_float_info  not support\n", node_name);
                        line = short_line("node_float");
                    }
                    break;
                }
                case JX_TYPE_ENUMERATION: {
                    jx_text now;
                    jx_text_list entries;
                    if (jx.m_jx_get_enum_info(panel->port, node_name, &now, &entries) == 0) {
                        // An enumeration without entries has no first and last entry to show.
                        const QString range =
                            entries.empty() ? QStringLiteral("-")
                                            : QString("%1...%2").arg(QString::fromStdString(entries.front()),
                                                                     QString::fromStdString(entries.back()));
                        // The range shows the first and last entry in the order the producer lists
                        // them, not sorted. A single entry appears on both sides, as in
                        // "Off...Off".
                        line = QString("%1: %2, %3: %4, %5: %6")
                                   .arg(text("node_type"), text("node_enum"), text("node_access"), access_text,
                                        text("node_range"), range);
                    } else {
                        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::current_table_item_changed",
                                 "%s m_jx_get_enum_info  not support\n", node_name);
                        line = short_line("node_enum");
                    }
                    break;
                }
                case JX_TYPE_BOOLEAN: line = short_line("node_boolean"); break;
                case JX_TYPE_STRING: line = short_line("node_string"); break;
                case JX_TYPE_COMMAND: line = short_line("node_command"); break;
                // Goes on to the next row without reaching setText, so a node of another type
                // leaves the previous description in place.
                default: continue;
            }
            ui.lab_node->setText(line);
        }
        // The table belongs to this category alone, so the search ends here whether or not a row
        // matched.
        return;
    }
}

// Phase 1 starts the streams again and any other value stops them. A write calls this with 0 and
// then 1, so both calls must reach the same streams for each stop to get its start.
void restart_stream_menus(const std::vector<ds_info_t*>& streams, int phase) {
    for (ds_info_t* stream : streams) {
        // A stream without a menu has nothing to stop or start and is passed over.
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
    // Collected anew for each phase, so no stream pointer is kept across the write. Stream handles
    // are not matched: a write on a stream's own port gives an empty list and restarts nothing.
    restart_stream_menus(panel_streams_of(sel_system_, port, true, false), phase);
}

void CJXVantioViewerWidget::draw_pcie_waring(PORT_HANDLE port) {
    // On other levels the status bar is emptied, so a text shown for an interface does not stay
    // when a device is selected.
    if (select_level_ != NODE_INTERFACE) {
        ui.statusbar->clearMessage();
        return;
    }
    char text[256] = {};
    // One less than the buffer, which keeps the last byte for the terminator set below. The buffer
    // starts zeroed, so a call that writes nothing leaves an empty text, and showing that empties
    // the status bar.
    size_t size = 255;
    jx.m_jx_genapi_get_string(port, "PcieWaring", text, &size);
    text[255] = '\0';
    ui.statusbar->showMessage(QString::fromUtf8(text));
    if (text[0] != '\0') {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::draw_pcie_waring", "PcieWaring:%s", text);
    }
}
