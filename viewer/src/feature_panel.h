// The feature panel of the main window: for each top-level category of the shown module's node map a
// title and a two-column table (node name, editor cell).  One panel exists at a time; the main window
// owns it (CJXVantioViewerWidget::xml_info_) and builds and frees it on the main thread.
//
// The panel is one block with fixed tables, so no table grows while it is built.  It holds its own copies
// of the category and node names, as the editor cells do: the producer's lists they come from go when a
// module closes (a link change closes the cameras while their panel is shown).  free_xml deletes the
// editors before the block goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cxp_gentl/gentl.h>

#include <corvane_cxp/jx_extensions.h>

#include "link_change.h"

class QLabel;
class QTableWidget;
class QTableWidgetItem;
class CJXSlider;
class CJXComboBox;
class CJXCmdButton;
class CJXTableWidgetItem;
struct ds_info_t;
struct system_info_t;

inline constexpr int kPanelMaxCategories = 128;
inline constexpr int kPanelMaxNodes = 256;
// An automatically drawn remote-device panel stops after more failed editors than this.
inline constexpr int kPanelMaxFailedEditors = 3;
// Design sizes of the panel (scaled by the screen scale).
inline constexpr int kPanelTitleWidth = 926;
inline constexpr int kPanelTitleHeight = 20;
inline constexpr int kPanelTableWidth = 924;
inline constexpr int kPanelColumnWidth = 462;
inline constexpr int kPanelRowHeight = 25;
// Limit partners are remembered only when their maximum exceeds this.
inline constexpr int64_t kPanelPartnerMinimum = 32;

struct ui_node_t {
    QTableWidgetItem* name_item = nullptr;  // column 0, not editable
    void* node_handle = nullptr;            // the value the node's change callback passes back
    std::string name;                       // the node's
    int32_t type = 0;                       // jx_interface_type
    // Column 1, by node type: integer and float CJXSlider, boolean and enumeration CJXComboBox, string
    // CJXTableWidgetItem, command CJXCmdButton, any other a QLabel.  Use the accessors below.
    void* editor = nullptr;
};

struct ui_feature_t {
    std::string name;  // the category's
    QLabel* title;
    QTableWidget* table;  // null when the category has no nodes
    ui_node_t nodes[kPanelMaxNodes];
    int64_t node_count;
};

struct ui_xml_info_t {
    PORT_HANDLE port;
    jx_xml_info xml_info;
    ui_feature_t features[kPanelMaxCategories];
    int32_t feature_count;
    QLabel* filler;
    ui_node_t* width;
    ui_node_t* height;
    ui_node_t* offset_x;
    ui_node_t* offset_y;
    // The names of the limit partners found (those of the panel's own entries), null when none.
    const char* width_max;
    const char* height_max;
    const char* sensor_width;
    const char* sensor_height;
    int32_t failed_editors;  // editors whose first reading failed, over the whole panel
};

// What a node is to the panel beyond its editor (the panel's table of names, feature_panel.cpp).
enum class node_role : int32_t {
    width, height, offset_x, offset_y,                    // size editors: bounded by their limit partners
    width_max, height_max, sensor_width, sensor_height,   // limit partners: their names remembered
    stream_format,                                        // the streams stop around its write
    link,                                                 // a link change after its write (link_change.h)
};

struct node_rule {
    const char* name;  // matched exactly
    int32_t type;      // jx_interface_type
    node_role role;
    int32_t notify;    // the editor's notify mode (combo_notify; a spin box's 1 notifies around its write); -1: none
    link_kind link = link_kind::camera_link;  // for node_role::link
};

// The editor of a node as its class, or null when the node's type has another editor.
CJXSlider* slider_of(const ui_node_t& node);
CJXComboBox* combo_of(const ui_node_t& node);
CJXTableWidgetItem* text_item_of(const ui_node_t& node);
CJXCmdButton* button_of(const ui_node_t& node);

// The streams a write or a feature-set load on the port concerns, in tree order: those of the device
// whose remote port or device handle is the port (only the first such device when first_device_only),
// and with with_stream_handles also a stream whose data-stream handle is the port.
std::vector<ds_info_t*> panel_streams_of(system_info_t* system, PORT_HANDLE port, bool first_device_only,
                                         bool with_stream_handles);

// Phase 0 stops (restart_stop) and 1 restarts (restart_start) each of the streams that has a stream
// menu; the menus act only on started streams and keep their windows.
void restart_stream_menus(const std::vector<ds_info_t*>& streams, int phase);

// The C callback handed to jx_node_register: emits node_changed_signal on the window that drew the last
// panel (queued when it runs on another thread than the window's); nothing when there is none.
void cb_node_changed(void* node);
