// The main window's feature panel and feature profiles against the fake producer's node fixture, on the
// offscreen platform.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>

#include "cti_functions.h"
#include "fake_nodes_client.h"
#include "feature_cells.h"
#include "feature_panel.h"
#include "main_window_fixture.h"
#include "panel_testing.h"

namespace {

// The window with the panel's protected parts reachable.
class PanelWindow : public TestWindow {
public:
    using CJXVantioViewerWidget::draw_xml;
    using CJXVantioViewerWidget::free_xml;
    using CJXVantioViewerWidget::reset_all_editors;
    // Sets the level alone, without touching the selection in the window. draw_xml behaves
    // differently by level, so tests call this before drawing.
    void set_level(int level) { select_level_ = level; }
    // Reduces the link state to 0 or 1: a phase other than reconnect_due reads as 0.
    int32_t reconnect_pending() const { return link_.current() == link_change::phase::reconnect_due ? 1 : 0; }
    // The port handed to the last successful draw_xml, and null once free_xml has run or when the
    // module has no category list.
    void* shown_port() const { return panel_port_.load(); }
    QLabel* node_line() { return ui.lab_node; }
    QStatusBar* status() { return ui.statusbar; }
    QTableWidgetItem* current_item() const { return current_item_; }
};

// The base fixture holds window_ as a plain TestWindow pointer; the helpers here cast it back to
// PanelWindow, which is valid only after open_panel_window() has created it.
class PanelTest : public MainWindowTest {
protected:
    FakeNodes& nodes() { return FakeNodes::get(); }

    // Showing comes before connecting, and each step is settled so that the device records are
    // filled on return. window_ is simply overwritten, so a test that opens a second window first
    // deletes the old one and sets the pointer to null.
    PanelWindow& open_panel_window() {
        window_ = new PanelWindow();
        window_->show();
        settle();
        window_->connect_process(1);
        settle();
        return *static_cast<PanelWindow*>(window_);
    }
    PanelWindow& window() { return *static_cast<PanelWindow*>(window_); }
    // Usable only after open_panel_window(), since the handle comes from the records of the
    // connected window; i counts boards and j the cameras of a board.
    PORT_HANDLE remote(int i = 0, int j = 0) { return window().api()->device_record(i, j)->rmt.port; }

    // A camera's node map in four categories, one of them empty and one whose nodes cannot be listed.
    void camera_map(PORT_HANDLE port) {
        // The image category gets 12 nodes: four sizes and offsets, four read-only limits, WIDTH,
        // PixelFormat and two Isp nodes. The device category gets 12 as well. Tests rely on these
        // counts, so a node added here changes the expected number of table rows.
        auto& n = nodes();
        const char* image = "ImageFormatControl";
        n.fake_nodes_add(port, image, "Width", JX_TYPE_INTEGER, JX_ACCESS_RW);
        // The numbers are value, minimum, maximum and increment: 64 in the range 0 to 4096 in
        // steps of 16. The description line test expects the last three for Width.
        n.fake_nodes_set_integer(port, "Width", 64, 0, 4096, 16);
        n.fake_nodes_add(port, image, "Height", JX_TYPE_INTEGER, JX_ACCESS_RW);
        n.fake_nodes_set_integer(port, "Height", 48, 0, 3072, 16);
        n.fake_nodes_add(port, image, "OffsetX", JX_TYPE_INTEGER, JX_ACCESS_RW);
        n.fake_nodes_set_integer(port, "OffsetX", 0, 0, 4080, 16);
        n.fake_nodes_add(port, image, "OffsetY", JX_TYPE_INTEGER, JX_ACCESS_RW);
        n.fake_nodes_set_integer(port, "OffsetY", 0, 0, 3056, 16);
        for (auto [name, value] : {std::pair{"WidthMax", 4096}, std::pair{"HeightMax", 3072},
                                   std::pair{"SensorWidth", 4096}, std::pair{"SensorHeight", 3072}}) {
            n.fake_nodes_add(port, image, name, JX_TYPE_INTEGER, JX_ACCESS_RO);
            // A limit node's value is also its own maximum, so WidthMax reads 4096 in a range of 0
            // to 4096.
            n.fake_nodes_set_integer(port, name, value, 0, value, 1);
        }
        // Differs from Width in letter case alone. It proves that names are matched exactly: this
        // node must neither notify nor be taken for the panel's width entry.
        n.fake_nodes_add(port, image, "WIDTH", JX_TYPE_INTEGER, JX_ACCESS_RW);
        n.fake_nodes_set_integer(port, "WIDTH", 10, 0, 100, 1);
        n.fake_nodes_add(port, image, "PixelFormat", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        n.fake_nodes_set_enum(port, "PixelFormat", "Mono8|Mono10|BayerRG8", "Mono8");
        n.fake_nodes_add(port, image, "IspOutputFormat", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        n.fake_nodes_set_enum(port, "IspOutputFormat", "BGR8|Mono8", "BGR8");
        n.fake_nodes_add(port, image, "IspBayerEnable", JX_TYPE_BOOLEAN, JX_ACCESS_RW);

        const char* device = "DeviceControl";
        n.fake_nodes_add(port, device, "DeviceUserID", JX_TYPE_STRING, JX_ACCESS_RW);
        n.fake_nodes_set_text(port, "DeviceUserID", "cam");
        n.fake_nodes_add(port, device, "DeviceModelName", JX_TYPE_STRING, JX_ACCESS_RO);
        n.fake_nodes_set_text(port, "DeviceModelName", "Quad");
        n.fake_nodes_add(port, device, "ConnectionConfig", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        n.fake_nodes_set_enum(port, "ConnectionConfig", "CXP6_X1|CXP6_X2|CXP6_X4", "CXP6_X4");
        n.fake_nodes_add(port, device, "CxpLinkConfiguration", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        n.fake_nodes_set_enum(port, "CxpLinkConfiguration", "CXP6_X1|CXP6_X4", "CXP6_X4");
        n.fake_nodes_add(port, device, "CxpMode", JX_TYPE_INTEGER, JX_ACCESS_RW);
        n.fake_nodes_set_integer(port, "CxpMode", 1, 0, 3, 1);
        n.fake_nodes_add(port, device, "FirmwareMode", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        n.fake_nodes_set_enum(port, "FirmwareMode", "Area|Line", "Area");
        n.fake_nodes_add(port, device, "AcquisitionStart", JX_TYPE_COMMAND, JX_ACCESS_WO);
        n.fake_nodes_add(port, device, "Gain", JX_TYPE_FLOAT, JX_ACCESS_RW);
        n.fake_nodes_set_float(port, "Gain", 1.5, 0, 24, 0.1);
        n.fake_nodes_add(port, device, "ReverseX", JX_TYPE_BOOLEAN, JX_ACCESS_RW);
        n.fake_nodes_add(port, device, "Lut", JX_TYPE_REGISTER, JX_ACCESS_RW);
        n.fake_nodes_add(port, device, "NoEntries", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        // An enumeration without entries: it still gets a row, and its description shows a dash
        // where the first and last entry would stand.
        n.fake_nodes_set_enum(port, "NoEntries", "", "");
        n.fake_nodes_add(port, device, "Broken", JX_TYPE_INTEGER, JX_ACCESS_RW);
        // Reading this node fails, so it gives one failing editor in an otherwise working panel.
        // That is harmless with flag 0, where failures do not stop the drawing.
        n.fake_nodes_fail_reads(port, "Broken", 1);
        // The last argument makes the listing of the category's nodes fail: 0 gives a category
        // that is listed but holds nothing, 1 one whose listing is refused. Both must end up as a
        // title without a table.
        n.fake_nodes_add_category(port, "Empty", 0);
        n.fake_nodes_add_category(port, "Unlisted", 1);
    }

    // The panel's entry of a node, or null.
    ui_node_t* entry(const char* name) { return panel_entry(window().panel(), name); }
    // The table and row of a node.
    std::pair<QTableWidget*, int> cell(const char* name) {
        // Goes through the categories in order and returns the first node with exactly this name.
        // With no panel or no match the result is a null table and row -1, so callers check the
        // table before using it.
        ui_xml_info_t* p = window().panel();
        for (int c = 0; p != nullptr && c < p->feature_count; ++c) {
            for (int64_t r = 0; r < p->features[c].node_count; ++r) {
                if (p->features[c].nodes[r].name == name) return {p->features[c].table, int(r)};
            }
        }
        return {nullptr, -1};
    }

    // A remote device's panel drawn as the Auto polling mode draws it.
    PanelWindow& camera_panel() {
        // The window has to be connected before remote() yields a port, and the nodes are added
        // after that. A panel drawn during start-up would not contain them, so it is freed and
        // drawn anew.
        PanelWindow& w = open_panel_window();
        camera_map(remote());
        w.free_xml();
        w.draw_xml(remote(), 0);
        return w;
    }
};

TEST_F(PanelTest, EachCategoryGetsATitleAndATableWithTheEditorOfEachNodeKind) {
    PanelWindow& w = camera_panel();
    ui_xml_info_t* p = w.panel();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w.shown_port(), remote());
    ASSERT_EQ(p->feature_count, 4);
    const char* titles[] = {"ImageFormatControl", "DeviceControl", "Empty", "Unlisted"};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(p->features[c].title->text(), titles[c]);
        EXPECT_EQ(p->features[c].title->size(), QSize(926, 20));
    }
    ASSERT_NE(p->features[0].table, nullptr);
    EXPECT_EQ(p->features[0].table->rowCount(), 12);
    // The height is one 25 pixel step per row, 12 x 25 = 300, so the table shows its rows in full
    // and the panel around it does the scrolling.
    EXPECT_EQ(p->features[0].table->size(), QSize(924, 12 * 25));
    EXPECT_EQ(p->features[2].table, nullptr);  // no nodes: title only
    EXPECT_EQ(p->features[3].table, nullptr);  // nodes not listed: title only
    EXPECT_TRUE(log_.has("m_jx_get_nodes Unlisted  not support"));
    EXPECT_NE(p->filler, nullptr);

    struct editor_case {
        const char* name;
        bool slider, combo, text, button;
    };
    // At most one editor kind is true per node. Integers and floats share the slider class,
    // enumerations and booleans the combo box, and a register has none of the four and falls back
    // to a label.
    const editor_case cases[] = {
        {"Width", true, false, false, false},        {"Gain", true, false, false, false},
        {"PixelFormat", false, true, false, false},  {"ReverseX", false, true, false, false},
        {"DeviceUserID", false, false, true, false}, {"AcquisitionStart", false, false, false, true},
        {"Lut", false, false, false, false},
    };
    for (const editor_case& c : cases) {
        ui_node_t* e = entry(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(slider_of(*e) != nullptr, c.slider) << c.name;
        EXPECT_EQ(combo_of(*e) != nullptr, c.combo) << c.name;
        EXPECT_EQ(text_item_of(*e) != nullptr, c.text) << c.name;
        EXPECT_EQ(button_of(*e) != nullptr, c.button) << c.name;
        // One change callback per row, also for the register row that has no value editor. A
        // second registration would mean that an earlier panel left its callback behind.
        EXPECT_EQ(nodes().fake_nodes_registrations(remote(), c.name), 1) << c.name;
        EXPECT_NE(e->node_handle, nullptr) << c.name;
        EXPECT_EQ(e->name_item->text(), c.name);
        EXPECT_FALSE(e->name_item->flags() & Qt::ItemIsEditable);
    }
    // The cast to a label holds because the loop above found that none of the four editor kinds
    // matches this node.
    auto* lut = static_cast<QLabel*>(entry("Lut")->editor);
    EXPECT_EQ(lut->text(), " Not Available");
    EXPECT_EQ(slider_of(*entry("Width"))->value(), 64);

    w.free_xml();
    EXPECT_EQ(w.panel(), nullptr);
    EXPECT_EQ(w.shown_port(), nullptr);
}

TEST_F(PanelTest, NotifyModesFollowTheExactNodeNameAndType) {
    PanelWindow& w = camera_panel();
    struct notify_case {
        const char* name;
        int mode;
    };
    // Sliders and combo boxes keep separate mode values, compared here as plain numbers. CxpMode
    // is an integer node, yet its slider carries COMBO_NOTIFY_ONLY, because its change has to be
    // handled by the window just like the link configuration. ReverseX is written without notice,
    // while the other boolean, IspBayerEnable, notifies: the name decides, not the type alone.
    const notify_case cases[] = {
        {"Width", 1},           {"Height", 1},           {"OffsetX", 1},
        {"OffsetY", 1},         {"WIDTH", 0},            {"WidthMax", 0},
        {"Gain", 0},            {"PixelFormat", COMBO_NOTIFY_WRITE},
        {"ConnectionConfig", COMBO_NOTIFY_ONLY},         {"CxpLinkConfiguration", COMBO_NOTIFY_ONLY},
        {"CxpMode", COMBO_NOTIFY_ONLY},
        {"FirmwareMode", COMBO_NOTIFY_WRITE},            {"IspOutputFormat", COMBO_NOTIFY_WRITE},
        {"IspBayerEnable", COMBO_NOTIFY_WRITE},          {"ReverseX", COMBO_WRITE_SILENT},
    };
    for (const notify_case& c : cases) {
        ui_node_t* e = entry(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        // Each case is a slider or a combo box, so when the first is null the second can be used
        // without a check.
        const int mode = slider_of(*e) != nullptr ? slider_of(*e)->notify() : combo_of(*e)->notify_mode();
        EXPECT_EQ(mode, c.mode) << c.name;
    }
    ui_xml_info_t* p = w.panel();
    // For sizes and offsets the panel keeps pointers to its own entries; for the limits it keeps
    // just the node names. An entry pointer is therefore valid only as long as this panel lives.
    EXPECT_EQ(p->width, entry("Width"));
    EXPECT_EQ(p->offset_y, entry("OffsetY"));
    EXPECT_STREQ(p->width_max, "WidthMax");
    EXPECT_STREQ(p->sensor_height, "SensorHeight");

    // A float "Width" of another module: a spin box without notice, and no size entry.
    PORT_HANDLE device = w.api()->device_record(0, 0)->handle;
    // Same name as the camera's size node but of float type and on the device's own port. Name and
    // type must both fit, so it becomes an ordinary spin box.
    nodes().fake_nodes_add(device, "Stream", "Width", JX_TYPE_FLOAT, JX_ACCESS_RW);
    nodes().fake_nodes_set_float(device, "Width", 1, 0, 10, 1);
    w.free_xml();
    w.draw_xml(device, 0);
    ASSERT_NE(entry("Width"), nullptr);
    EXPECT_EQ(slider_of(*entry("Width"))->notify(), 0);
    EXPECT_EQ(w.panel()->width, nullptr);
}

TEST_F(PanelTest, SizeEditorsAreBoundedByTheMaximumAfterABuildAndByTheSensorAfterAChange) {
    PanelWindow& w = camera_panel();
    // The sensor limit is set below WidthMax, 2048 against 4096, so the resulting maximum shows
    // which of the two was taken.
    nodes().fake_nodes_set_integer(remote(), "SensorWidth", 2048, 0, 2048, 1);
    // Changed in the producer without a change callback, so the offset's editor is not told. The
    // bound of 4096 - 1000 = 3096 checked below therefore uses the offset as the node holds it
    // when Width gets the focus.
    nodes().fake_nodes_set_integer(remote(), "OffsetX", 1000, 0, 4080, 16);
    QFocusEvent focus(QEvent::FocusIn);
    CJXSlider* width = slider_of(*entry("Width"));
    // The bound is worked out on focus-in. Sending the event directly runs the handler at once and
    // spares the test a real change of focus.
    QApplication::sendEvent(width, &focus);
    EXPECT_EQ(width->maximum(), 4096 - 1000);  // WidthMax first after a build

    CJXSlider* offset = slider_of(*entry("OffsetX"));
    offset->setValue(96);
    // setValue() only puts the number into the box; spin_set_value() is the confirmation that
    // writes it. After this change the maximum becomes 2048 - 96 = 1952.
    offset->spin_set_value();
    QApplication::sendEvent(width, &focus);
    EXPECT_EQ(width->maximum(), 2048 - 96);  // SensorWidth first after a change
    (void)w;
}

TEST_F(PanelTest, TheDescriptionLineDescribesTheSelectedName) {
    PanelWindow& w = camera_panel();
    struct line_case {
        const char* name;
        const char* line;
    };
    // The order matters at the end: Broken comes last, and its line is the one the checks after
    // the loop expect to find unchanged. Its range cannot be read, so the line stops after the
    // access part.
    const line_case cases[] = {
        {"Width", "Node type: integer, access: read and write, max: 4096, min: 0, inc: 16"},
        {"Gain", "Node type: float, access: read and write, max: 24, min: 0, inc: 0.1"},
        {"PixelFormat", "Node type: enum, access: read and write, range: Mono8...BayerRG8"},
        {"NoEntries", "Node type: enum, access: read and write, range: -"},
        {"ReverseX", "Node type: boolean, access: read and write"},
        {"DeviceModelName", "Node type: string, access: read only"},
        {"AcquisitionStart", "Node type: command, access: write only"},
        {"Broken", "Node type: integer, access: read and write"},
    };
    for (const line_case& c : cases) {
        auto [table, row] = cell(c.name);
        ASSERT_NE(table, nullptr) << c.name;
        // Column 0 holds the names. Each case moves to another cell, which is needed because the
        // table reports a selection only when the current cell really changes.
        table->setCurrentCell(row, 0);
        EXPECT_EQ(w.node_line()->text(), c.line) << c.name;
        EXPECT_EQ(w.current_item(), table->item(row, 0));
    }
    EXPECT_TRUE(log_.has("Broken m_jx_get_integer_info  not support"));

    // A value cell leaves the line as it is; a register node too.
    auto [table, row] = cell("DeviceUserID");
    // Column 1 is the value cell. The node is a string, so a line rebuilt for it would say so; the
    // integer line left by the previous case proves that nothing was rewritten.
    table->setCurrentCell(row, 1);
    EXPECT_EQ(w.node_line()->text(), "Node type: integer, access: read and write");
    auto [lut_table, lut_row] = cell("Lut");
    lut_table->setCurrentCell(lut_row, 0);
    EXPECT_EQ(w.node_line()->text(), "Node type: integer, access: read and write");

    // The language switch rebuilds the line of the remembered item.
    auto [width_table, width_row] = cell("Width");
    width_table->setCurrentCell(width_row, 0);
    // No cell is selected again here: the new text comes from the item the window remembered, with
    // its range read for Width.
    w.set_lang_chinese(true);
    EXPECT_EQ(w.node_line()->text(),
              QString::fromUtf8("节点类型: 整数, 访问权限: 可读写, 最大值: 4096, 最小值: 0, 步长: 16"));
}

TEST_F(PanelTest, AnAutomaticRemotePanelStopsAtTheFourthFailingEditorWithOneBox) {
    PanelWindow& w = open_panel_window();
    for (int n = 0; n < 6; ++n) {
        const std::string name = "Bad" + std::to_string(n);
        nodes().fake_nodes_add(remote(), "Bad", name.c_str(), JX_TYPE_INTEGER, JX_ACCESS_RW);
        nodes().fake_nodes_fail_reads(remote(), name.c_str(), 1);
    }
    // A second, working category, there to show whether drawing went on after the failures in the
    // first.
    nodes().fake_nodes_add(remote(), "Later", "Fine", JX_TYPE_INTEGER, JX_ACCESS_RW);
    struct stop_case {
        int level;
        int flag;
        int64_t rows_built;
        size_t boxes;
    };
    // All three cases draw the same six failing nodes on the same port; only the level and the
    // flag differ. Stopping needs the remote device level together with flag 1. Then the fourth
    // failure ends the drawing, with its row still counted, so 4 rows and one box result. In the
    // other cases all 6 rows are built and no box appears.
    const stop_case cases[] = {{NODE_RMT_DEVICE, 1, 4, 1}, {NODE_RMT_DEVICE, 0, 6, 0}, {NODE_DEVICE, 1, 6, 0}};
    for (const stop_case& c : cases) {
        // A new object per case, so the number of boxes starts at zero each time.
        ModalAnswers answers;
        w.free_xml();
        w.set_level(c.level);
        w.draw_xml(remote(), c.flag);
        ASSERT_NE(w.panel(), nullptr);
        EXPECT_EQ(w.panel()->features[0].node_count, c.rows_built) << c.level << "/" << c.flag;
        EXPECT_NE(w.panel()->features[0].table, nullptr);
        EXPECT_EQ(answers.boxes.size(), c.boxes);
        if (c.boxes > 0) {
            EXPECT_EQ(answers.boxes[0].title, "Error!");
            EXPECT_EQ(answers.boxes[0].text, "Load failed!");
            // The title of a category that was never reached stays null, so code that walks the
            // panel must keep to the categories that were built.
            EXPECT_EQ(w.panel()->features[1].title, nullptr);  // nothing after the stop
        } else {
            EXPECT_NE(w.panel()->features[1].title, nullptr);
        }
    }
}

TEST_F(PanelTest, ANodeChangeReReadsItsEditorOnTheMainThread) {
    PanelWindow& w = camera_panel();
    CJXSlider* width = slider_of(*entry("Width"));
    nodes().fake_nodes_set_integer(remote(), "Width", 128, 0, 4096, 16);
    // The callback arrives on a foreign thread, as a driver's may. Joining proves that it has
    // returned, and the editor still shows 64 because widgets are touched only when the main
    // thread gets to its events.
    std::thread other([&] { nodes().fake_nodes_changed(remote(), "Width"); });
    other.join();
    EXPECT_EQ(width->value(), 64);  // queued to the main thread
    settle();
    EXPECT_EQ(width->value(), 128);
    EXPECT_TRUE(log_.has("T_INTEGER node_changed Width"));

    nodes().fake_nodes_set_enum(remote(), "PixelFormat", "Mono8|Mono10|BayerRG8", "BayerRG8");
    // On the main thread the same callback re-reads the editor directly, so there is no settle()
    // before the check.
    nodes().fake_nodes_changed(remote(), "PixelFormat");  // on the main thread: at once
    EXPECT_EQ(combo_of(*entry("PixelFormat"))->currentText(), "BayerRG8");

    // A callback of a freed panel changes nothing.
    w.free_xml();
    // Both paths are tried after the panel is gone: the direct one here, then the queued one from
    // a thread. The queued call needs settle() to run at all, and must find out by then that its
    // panel no longer exists.
    nodes().fake_nodes_changed(remote(), "Width");
    std::thread late([&] { nodes().fake_nodes_changed(remote(), "Width"); });
    late.join();
    settle();
    EXPECT_EQ(w.panel(), nullptr);
}

TEST_F(PanelTest, AnEditedTextIsWrittenOnceAndReReadsWriteNothingBack) {
    PanelWindow& w = camera_panel();
    auto [table, row] = cell("DeviceUserID");
    // Setting the item's text raises the table's change signal, and the write to the node hangs on
    // that signal.
    table->item(row, 1)->setText("left");  // what the table's editor does when the user commits
    EXPECT_EQ(nodes().fake_nodes_writes(remote(), "DeviceUserID"), 1);
    EXPECT_EQ(nodes().last_text(remote(), "DeviceUserID"), "left");

    nodes().fake_nodes_set_text(remote(), "DeviceUserID", "right");
    // The re-read puts text into the same cell and so raises the same signal as a user's edit. It
    // must not be taken for one, or the value would be written straight back. The callback and
    // reset_all_editors() are two ways into that re-read, and the write count stays at 1 after
    // both.
    nodes().fake_nodes_changed(remote(), "DeviceUserID");
    w.reset_all_editors();
    EXPECT_EQ(table->item(row, 1)->text(), "right");
    EXPECT_EQ(nodes().fake_nodes_writes(remote(), "DeviceUserID"), 1);

    table->item(row, 0)->setText("DeviceUserID");  // a name cell is not an editor
    EXPECT_EQ(nodes().fake_nodes_writes(remote(), "DeviceUserID"), 1);
}

TEST_F(PanelTest, FreeingThePanelWritesNothingThatWasOnlyTyped) {
    PanelWindow& w = camera_panel();
    // A widget has the keyboard focus only in an active window, and the test needs the real focus:
    // deleting the focused editor is what could set off a last write.
    QApplication::setActiveWindow(&w);
    CJXSlider* width = slider_of(*entry("Width"));
    width->setFocus();
    settle();
    ASSERT_TRUE(width->hasFocus());
    width->setValue(128);  // typed, not yet confirmed
    // Freeing takes the focus from the editor. Leaving a box might count as confirming it, so the
    // typed 128 must be dropped here and the node never written.
    w.free_xml();
    EXPECT_EQ(nodes().fake_nodes_writes(remote(), "Width"), 0);
}

TEST_F(PanelTest, ConnectionConfigGoesToTheInterfaceAndTheDeviceReconnectsOnTheNextEvent) {
    PanelWindow& w = camera_panel();
    IF_HANDLE board = w.api()->system()->interfaces[0]->handle;
    // The board holds the link setting under another name than the camera. The camera's choice is
    // carried over as text, so a string node is enough to receive it.
    nodes().fake_nodes_add(board, "Link", "CxpLinkConfiguration", JX_TYPE_STRING, JX_ACCESS_RW);
    nodes().fake_nodes_set_text(board, "CxpLinkConfiguration", "CXP6_X4");
    // Connecting has already opened devices, so the later check compares with this count and not
    // with zero.
    const int64_t opens = fake().fake_cti_calls("IFOpenDevice");

    CJXComboBox* link = combo_of(*entry("ConnectionConfig"));
    link->setCurrentIndex(1);
    // setCurrentIndex() changes what is shown; select() acts as the user's choice. Index 1 of
    // CXP6_X1, CXP6_X2, CXP6_X4 is CXP6_X2, the text that must reach the board.
    link->select(1);
    EXPECT_EQ(nodes().last_text(board, "CxpLinkConfiguration"), "CXP6_X2");
    EXPECT_EQ(nodes().fake_nodes_writes(remote(), "ConnectionConfig"), 0);  // not the camera's own feature
    EXPECT_EQ(w.api()->device_record(0, 0)->handle, nullptr);               // closed
    EXPECT_NE(w.api()->device_record(1, 0)->handle, nullptr);               // the other board's camera stays
    // The camera is closed at once, but opening it again waits for the window's next user event.
    // Between the two its record has a null handle while its panel is still shown.
    EXPECT_EQ(w.reconnect_pending(), 1);

    // The event must be allocated with new, since the event queue takes ownership of it and
    // deletes it after delivery.
    QCoreApplication::postEvent(&w, new QEvent(QEvent::User));
    settle();
    EXPECT_EQ(w.reconnect_pending(), 0);
    EXPECT_GT(fake().fake_cti_calls("IFOpenDevice"), opens);
    EXPECT_NE(w.api()->device_record(0, 0)->handle, nullptr);
}

class BoardPanelTest : public PanelTest {
protected:
    // A board of two cameras whose panel holds its device selector (slot 1), link configuration, link grouping
    // and firmware mode.
    PanelWindow& board_panel() {
        // One board, two cameras, one stream each. The shape has to be set before the window
        // connects, because connecting lists the devices.
        shape_with_frames(1, 2, 1);
        PanelWindow& w = open_panel_window();
        board_ = w.api()->system()->interfaces[0]->handle;
        nodes().fake_nodes_add(board_, "Board", "DeviceSelector", JX_TYPE_INTEGER, JX_ACCESS_RW);
        // The selector stands at 1, so a link configuration written to the board concerns the
        // second camera and leaves the first one open.
        nodes().fake_nodes_set_integer(board_, "DeviceSelector", 1, 0, 7, 1);
        nodes().fake_nodes_add(board_, "Board", "CxpLinkConfiguration", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        nodes().fake_nodes_set_enum(board_, "CxpLinkConfiguration", "CXP6_X1|CXP6_X4", "CXP6_X4");
        nodes().fake_nodes_add(board_, "Board", "CxpMode", JX_TYPE_INTEGER, JX_ACCESS_RW);
        nodes().fake_nodes_set_integer(board_, "CxpMode", 1, 0, 3, 1);
        nodes().fake_nodes_add(board_, "Board", "FirmwareMode", JX_TYPE_ENUMERATION, JX_ACCESS_RW);
        nodes().fake_nodes_set_enum(board_, "FirmwareMode", "Area|Line", "Area");
        // The nodes were added after connecting, so the panel is drawn again to contain them.
        w.free_xml();
        w.draw_xml(board_, 0);
        return w;
    }
    // What a user's choice in the cell does: the entry `choice` of a list, the number of a spin box.
    void choose(const char* feature, int choice) {
        ui_node_t* cell = entry(feature);
        ASSERT_NE(cell, nullptr) << feature;
        // The meaning of choice depends on the editor found: CxpLinkConfiguration 0 is the first
        // entry, CXP6_X1, while CxpMode 3 is the number 3 itself.
        if (CJXComboBox* combo = combo_of(*cell)) {
            combo->setCurrentIndex(choice);
            combo->select(choice);
        } else {
            slider_of(*cell)->setValue(choice);
            slider_of(*cell)->spin_set_value();
        }
    }

    IF_HANDLE board_ = nullptr;
};

TEST_F(BoardPanelTest, LinkAndFirmwareChangesOnABoardCloseItsCameras) {
    PanelWindow& w = board_panel();
    struct relink_case {
        const char* feature;
        int choice;
        bool device0_closed, device1_closed;
    };
    // The link configuration acts on the camera at selector 1, so device 0 stays open. Link
    // grouping and firmware mode affect the board as a whole and close both cameras.
    for (const relink_case& c : {relink_case{"CxpLinkConfiguration", 0, false, true},
                                 relink_case{"CxpMode", 3, true, true}, relink_case{"FirmwareMode", 1, true, true}}) {
        // The reconnect at the end of the previous turn may have drawn another panel, so each turn
        // starts from a fresh board panel.
        w.free_xml();
        w.draw_xml(board_, 0);
        choose(c.feature, c.choice);
        // Exactly one write: the editor and the window's handler both take part in the change, and
        // just one of them may write the node.
        EXPECT_EQ(nodes().fake_nodes_writes(board_, c.feature), 1) << c.feature;
        EXPECT_EQ(w.api()->device_record(0, 0)->handle == nullptr, c.device0_closed) << c.feature;
        EXPECT_EQ(w.api()->device_record(0, 1)->handle == nullptr, c.device1_closed) << c.feature;
        EXPECT_EQ(w.reconnect_pending(), 1);
        // Carries out the pending reconnect, so the next case starts again with both cameras open.
        QCoreApplication::postEvent(&w, new QEvent(QEvent::User));
        settle();
        EXPECT_NE(w.api()->device_record(0, 0)->handle, nullptr) << c.feature;
        EXPECT_NE(w.api()->device_record(0, 1)->handle, nullptr) << c.feature;
    }
    // Checked after the last reconnect: the setting from the first case survived the later
    // closings and reopenings.
    EXPECT_EQ(nodes().last_text(board_, "CxpLinkConfiguration"), "CXP6_X1");
}

// A link setting the board refuses: the user sees the board's answer, the cell shows the setting as it is, and no
// camera closes.
TEST_F(BoardPanelTest, ALinkSettingTheBoardRefusesIsShownAndClosesNoCamera) {
    PanelWindow& w = board_panel();
    // Refuses this one value; the node keeps CXP6_X4, which the cell has to show again after the
    // attempt.
    nodes().fake_nodes_refuse(board_, "CxpLinkConfiguration", "CXP6_X1");
    ModalAnswers answers;
    choose("CxpLinkConfiguration", 0);
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_TRUE(answers.boxes[0].text.startsWith("CxpLinkConfiguration CXP6_X1 refused: ")) << answers.boxes[0].text.toStdString();
    EXPECT_EQ(combo_of(*entry("CxpLinkConfiguration"))->currentText(), "CXP6_X4");
    EXPECT_EQ(w.reconnect_pending(), 0);
    EXPECT_NE(w.api()->device_record(0, 0)->handle, nullptr);
    EXPECT_NE(w.api()->device_record(0, 1)->handle, nullptr);
}

// A grouping the cameras open at neither asked nor before: the change falls back once, the system is listed twice,
// and the next change is taken again.
TEST_F(BoardPanelTest, AGroupingTheCamerasOpenAtNeitherWayFallsBackOnceAndEnds) {
    PanelWindow& w = board_panel();
    // Only the first camera fails to open, and that already counts as no connection at the chosen
    // grouping.
    fake().fake_cti_set_device_open_fails(0, 0, 1);
    // Connecting has listed devices before, so the test counts from here. One listing for grouping
    // 3 and one for the fallback to 1 make the expected difference of 2.
    const int64_t lists = fake().fake_cti_calls("IFUpdateDeviceList");
    choose("CxpMode", 3);
    ASSERT_EQ(w.reconnect_pending(), 1);
    QCoreApplication::postEvent(&w, new QEvent(QEvent::User));
    settle();
    // The fallback is itself a link change and could ask for another reconnect. Nothing may be
    // pending here, or a camera that stays away would keep the window switching between the two
    // groupings.
    EXPECT_EQ(w.reconnect_pending(), 0);
    EXPECT_EQ(nodes().fake_nodes_writes(board_, "CxpMode"), 2);  // 3, then back to 1
    EXPECT_EQ(fake().fake_cti_calls("IFUpdateDeviceList") - lists, 2);
    EXPECT_TRUE(log_.has("no connection at CxpMode 3, back to CxpMode 1"));
    EXPECT_TRUE(log_.has("no connection at CxpMode 1 either"));
    EXPECT_TRUE(w.status()->currentMessage().contains("CxpMode 3")) << w.status()->currentMessage().toStdString();

    // The camera opens again from here on. The panel is redrawn, and grouping 2 differs from the
    // restored 1, so it is a real change: the third write in all, after 3 and 1.
    fake().fake_cti_set_device_open_fails(0, 0, 0);
    w.free_xml();
    w.draw_xml(board_, 0);
    choose("CxpMode", 2);
    EXPECT_EQ(nodes().fake_nodes_writes(board_, "CxpMode"), 3);
    EXPECT_EQ(w.reconnect_pending(), 1);
    QCoreApplication::postEvent(&w, new QEvent(QEvent::User));
    settle();
    EXPECT_TRUE(log_.has("open at link grouping CxpMode 2"));
    EXPECT_NE(w.api()->device_record(0, 0)->handle, nullptr);
}

// The panel keeps its own names: the producer's lists may go while it is shown (a link change closes the camera
// under its panel until the reconnect draws it again).
TEST_F(PanelTest, ThePanelKeepsItsNamesWhenTheProducersListsGo) {
    PanelWindow& w = camera_panel();
    ui_xml_info_t* p = w.panel();
    ASSERT_NE(p, nullptr);
    // Copies of the names, independent of the panel and of the producer, so the comparison after
    // the clearing does not read freed memory itself.
    std::vector<std::string> names;
    for (int c = 0; c < p->feature_count; ++c) {
        names.push_back(p->features[c].name);
        for (int64_t r = 0; r < p->features[c].node_count; ++r) names.push_back(p->features[c].nodes[r].name);
    }
    // The camera map gives 4 categories and 24 nodes, 28 names. The check keeps the test from
    // passing on a nearly empty panel.
    ASSERT_GT(names.size(), 20u);
    nodes().fake_nodes_clear();  // the producer's names written over and freed
    // Walks the panel in the same order as the collecting loop, category name first and then its
    // nodes, so one running index matches both.
    size_t n = 0;
    for (int c = 0; c < p->feature_count; ++c) {
        EXPECT_EQ(p->features[c].name, names[n++]);
        for (int64_t r = 0; r < p->features[c].node_count; ++r) {
            EXPECT_EQ(p->features[c].nodes[r].name, names[n++]);
        }
    }
    EXPECT_EQ(names.front(), "ImageFormatControl");
    EXPECT_STREQ(p->width_max, "WidthMax");
    EXPECT_STREQ(p->sensor_height, "SensorHeight");
}

TEST_F(PanelTest, MoreCategoriesAndNodesThanThePanelHoldsAreShownUpToItsLimit) {
    PanelWindow& w = open_panel_window();
    for (int n = 0; n < 300; ++n) {
        const std::string name = "Node" + std::to_string(n);
        // Command nodes need no value or range, so a name is enough to fill the list quickly.
        nodes().fake_nodes_add(remote(), "Big", name.c_str(), JX_TYPE_COMMAND, JX_ACCESS_WO);
    }
    // With Big in front this makes 130 categories, and CategoryN sits at index N, which is why
    // index 127 must be titled Category127.
    for (int c = 1; c < 130; ++c) {
        nodes().fake_nodes_add_category(remote(), ("Category" + std::to_string(c)).c_str(), 0);
    }
    w.free_xml();
    w.draw_xml(remote(), 0);
    ASSERT_NE(w.panel(), nullptr);
    EXPECT_EQ(w.panel()->feature_count, kPanelMaxCategories);
    EXPECT_EQ(w.panel()->features[0].node_count, kPanelMaxNodes);
    EXPECT_EQ(w.panel()->features[0].table->rowCount(), kPanelMaxNodes);
    EXPECT_EQ(w.panel()->features[127].title->text(), "Category127");
}

TEST_F(PanelTest, AModuleWithoutACategoryListShowsNoPanel) {
    PanelWindow& w = open_panel_window();
    camera_map(remote());
    // The nodes themselves are there; only the list of categories fails. Without it nothing is
    // drawn, and neither a panel nor its port may be left behind.
    nodes().fake_nodes_fail_features(remote(), 1);
    w.free_xml();
    w.draw_xml(remote(), 0);
    EXPECT_EQ(w.panel(), nullptr);
    EXPECT_EQ(w.shown_port(), nullptr);
    EXPECT_TRUE(log_.has("jx_get_features fail"));
}

TEST_F(PanelTest, ABoardPanelShowsTheBoardsWarningInTheStatusBar) {
    PanelWindow& w = open_panel_window();
    IF_HANDLE board = w.api()->system()->interfaces[0]->handle;
    // The node is found by exactly this spelling, which must stay the same here and in the
    // window's code.
    nodes().fake_nodes_add(board, "Board", "PcieWaring", JX_TYPE_STRING, JX_ACCESS_RO);
    nodes().fake_nodes_set_text(board, "PcieWaring", "PCIe x4 Gen2: the link is slower than the board");
    w.free_xml();
    // The level is set before drawing, as the window does on a selection, because draw_xml reads
    // it while building the panel.
    w.set_level(NODE_INTERFACE);
    w.draw_xml(board, 0);
    EXPECT_EQ(w.status()->currentMessage(), "PCIe x4 Gen2: the link is slower than the board");
    EXPECT_TRUE(log_.has("PcieWaring:PCIe x4 Gen2"));
    w.free_xml();
    w.set_level(NODE_RMT_DEVICE);
    w.draw_xml(remote(), 0);
    // Drawing a camera's panel clears the board's message, so the warning does not stay on under a
    // module it does not belong to.
    EXPECT_EQ(w.status()->currentMessage(), "");
}

// Which streams a write or a load on a port concerns.
TEST_F(PanelTest, StreamsConcernedByAPort) {
    shape_with_frames(1, 2, 2);
    PanelWindow& w = open_panel_window();
    auto stream = [&](int j, int k) { return w.api()->stream_record(0, j, k); };
    device_info_t* d0 = w.api()->device_record(0, 0);
    device_info_t* d1 = w.api()->device_record(0, 1);
    struct port_case {
        const char* what;
        PORT_HANDLE port;
        bool with_stream_handles;
        std::vector<ds_info_t*> streams;
    };
    // A remote port and a device handle both lead to the two streams of that device, and boards
    // and the system lead to none. A stream's own handle counts only when with_stream_handles is
    // true: a profile load touches that stream, while a single write on it does not stop it.
    const port_case cases[] = {
        {"interface", w.api()->system()->interfaces[0]->handle, true, {}},
        {"system", w.api()->system()->handle, true, {}},
        {"remote device 0", d0->rmt.port, false, {stream(0, 0), stream(0, 1)}},
        {"device 1", d1->handle, false, {stream(1, 0), stream(1, 1)}},
        {"stream 0/1 for a load", stream(0, 1)->handle, true, {stream(0, 1)}},
        {"stream 0/1 for a write", stream(0, 1)->handle, false, {}},
    };
    for (const port_case& c : cases) {
        EXPECT_EQ(panel_streams_of(w.api()->system(), c.port, false, c.with_stream_handles), c.streams) << c.what;
    }
}

TEST_F(PanelTest, SizeAndFormatWritesStopAndRestartTheStartedStreamsOfTheirDeviceOnly) {
    shape_with_frames(1, 2, 1);
    PanelWindow& w = open_panel_window();
    w.slot_start_stream_clicked();  // the system is selected: every stream starts
    settle();
    // One start per camera, the proof that both streams run before one of them is disturbed.
    ASSERT_EQ(std::count(view_events().begin(), view_events().end(), "start_display opengl"), 2);
    // The nodes go to the second camera, so the first camera's stream serves as the one that must
    // not be touched.
    camera_map(remote(0, 1));
    w.free_xml();
    w.draw_xml(remote(0, 1), 0);
    view_events().clear();

    CJXComboBox* format = combo_of(*entry("PixelFormat"));
    format->setCurrentIndex(2);
    format->select(2);
    // A single pair in this order: the stream is stopped for the write and started again
    // afterwards. Two streams are running, so a second pair would mean that the other camera was
    // restarted as well.
    EXPECT_EQ(view_events(), (std::vector<std::string>{"stop_display (capture running)", "start_display opengl"}));
    EXPECT_TRUE(w.api()->stream_record(0, 1, 0)->menu->started());
    EXPECT_TRUE(w.api()->stream_record(0, 0, 0)->menu->started());

    view_events().clear();
    CJXSlider* width = slider_of(*entry("Width"));
    width->setValue(128);
    // The confirmation, not setValue() before it, writes the size and causes the restart.
    width->spin_set_value();
    EXPECT_EQ(view_events(), (std::vector<std::string>{"stop_display (capture running)", "start_display opengl"}));
    view_events().clear();
    CJXSlider* offset = slider_of(*entry("OffsetX"));
    offset->setValue(16);
    offset->spin_set_value();
    EXPECT_TRUE(view_events().empty());  // offsets keep the size
}

TEST_F(PanelTest, ScreenshotsOfACameraPanelInEnglishAndChineseAt100And150Percent) {
    for (int dpi : {96, 144}) {
        for (int language : {0, 1}) {
            // Scale and language are set before the window is created, so it is built with them
            // from the start.
            dpi_value() = dpi;
            CJXAppConfig::set_language(language);
            ModalAnswers answers;
            // Drops the nodes of the previous round, so the camera map is not added on top of an
            // older one.
            nodes().fake_nodes_clear();
            PanelWindow& w = open_panel_window();
            camera_map(remote());
            // Set after camera_map(), which gives the node another text, and before the click,
            // since the panel reads its values while it is drawn.
            nodes().fake_nodes_set_text(remote(), "DeviceUserID", "\xd7\xf3\xb2\xe0\xcf\xe0\xbb\xfa");  // GBK
            click(w.api()->device_record(0, 0)->rmt.button);  // Auto polling draws the camera's panel
            ASSERT_NE(w.panel(), nullptr);
            EXPECT_EQ(w.shown_port(), remote());
            auto [table, row] = cell("Width");
            table->setCurrentCell(row, 0);
            const QString name = QString("viewer_feature_panel_%1_%2.png")
                                     .arg(language == 0 ? "en" : "zh")
                                     .arg(dpi == 96 ? "100" : "150");
            settle();
            QDir().mkpath(VTVW_SCREENSHOT_DIR);
            EXPECT_TRUE(w.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name));
            // A box answered silently would leave a picture of a half-built panel, so each one
            // recorded is turned into a failure with its text.
            for (const auto& box : answers.boxes) ADD_FAILURE() << box.title.toStdString() << ": " << box.text.toStdString();
            // open_panel_window() overwrites window_, so each round removes its own window before
            // the next scale or language is tried.
            delete window_;
            window_ = nullptr;
            settle();
        }
    }
}

// The panel's rows as they are on the first paint: each title right below the table before it and each
// table right below its title (a panel shorter than the view keeps its rows together at the top), each
// table's rows within its own height, and the content as tall as the rows (scrolling to the last one).
TEST_F(PanelTest, ThePanelIsLaidOutBeforeItsFirstPaintAtEveryScale) {
    struct map_case {
        const char* name;
        std::function<void(PORT_HANDLE)> fill;
        // Counts the categories that have a table. The camera map gives 3, since Empty and
        // Unlisted stay titles only; those two lie between the device and acquisition categories,
        // so the layout check also covers titles that follow each other directly.
        int tables;
    };
    const map_case maps[] = {
        // A camera's categories in the order and sizes a real one lists them: more rows than the view shows.
        {"taller than the view",
         [&](PORT_HANDLE port) {
             camera_map(port);
             for (int n = 0; n < 9; ++n) {
                 const std::string name = "TriggerSetting" + std::to_string(n);
                 nodes().fake_nodes_add(port, "AcquisitionControl", name.c_str(), JX_TYPE_INTEGER, JX_ACCESS_RW);
                 nodes().fake_nodes_set_integer(port, name.c_str(), n, 0, 100, 1);
             }
         },
         3},
        // A data stream's few nodes.
        {"shorter than the view",
         [&](PORT_HANDLE port) {
             nodes().fake_nodes_add(port, "StreamInformation", "StreamID", JX_TYPE_STRING, JX_ACCESS_RO);
             nodes().fake_nodes_add(port, "StreamInformation", "StreamType", JX_TYPE_ENUMERATION, JX_ACCESS_RO);
             nodes().fake_nodes_add(port, "BufferHandlingControl", "StreamAnnouncedBufferCount", JX_TYPE_INTEGER,
                                    JX_ACCESS_RO);
         },
         2},
    };
    for (int dpi : {96, 144}) {
        for (const map_case& map : maps) {
            SCOPED_TRACE(testing::Message() << dpi << " dpi, " << map.name);
            dpi_value() = dpi;
            nodes().fake_nodes_clear();
            PanelWindow& w = open_panel_window();
            map.fill(remote());
            Ui_CJXVantioViewerWidget& ui = w.form();
            QGridLayout* layout = static_cast<QGridLayout*>(ui.scrwc_xml->layout());
            // Qt can report a negative spacing when none is set, which would shift the expected
            // positions; it is taken as 0.
            const int spacing = std::max(layout->verticalSpacing(), 0);
            // The first drawing happens on a click in the freshly opened window, the second
            // replaces a panel already on show. Both must be complete without any event having
            // run.
            for (int drawing = 0; drawing < 2; ++drawing) {
                SCOPED_TRACE(drawing == 0 ? "drawn by the click" : "drawn again while shown");
                if (drawing == 0) {
                    click(w.api()->device_record(0, 0)->rmt.button);  // Auto polling draws the camera's panel
                } else {
                    w.free_xml();
                    w.draw_xml(remote(), 0);
                }
                // No event has run since the drawing: what is checked here is what the first paint shows.
                ui_xml_info_t* p = w.panel();
                ASSERT_NE(p, nullptr);
                // Set back by one spacing so that the first title fits the same rule as the
                // others. With a margin of 9 and a spacing of 6 it starts at 3, and the title is
                // expected at 3 + 6 = 9.
                int bottom = layout->contentsMargins().top() - spacing;  // of the widget above
                int tables = 0;
                for (int c = 0; c < p->feature_count; ++c) {
                    const ui_feature_t& category = p->features[c];
                    const std::string title = category.title->text().toStdString();
                    EXPECT_EQ(category.title->y(), bottom + spacing) << title;
                    // A Qt rectangle's bottom() is its last pixel row, so 1 is added: a title at y
                    // 9 with height 20 ends at 28, and the next free row is 29.
                    bottom = category.title->geometry().bottom() + 1;
                    if (category.table == nullptr) {
                        continue;
                    }
                    ++tables;
                    QTableWidget* table = category.table;
                    EXPECT_EQ(table->y(), bottom + spacing) << title;
                    const int rows = table->rowCount();
                    // Top of the last row plus its height must fit into the table. For 12 rows of
                    // 25 pixels that is 275 + 25 = 300.
                    EXPECT_LE(table->rowViewportPosition(rows - 1) + table->rowHeight(rows - 1), table->height())
                        << title;
                    bottom = table->geometry().bottom() + 1;
                }
                EXPECT_EQ(tables, map.tables);
                // The content may be taller than its rows, as in a panel shorter than the view,
                // but never shorter, or the last rows could not be scrolled to.
                EXPECT_GE(ui.scrwc_xml->height(), bottom);
                // The last row is reached by scrolling.
                EXPECT_EQ(ui.scr_xml->verticalScrollBar()->maximum(),
                          ui.scrwc_xml->height() - ui.scr_xml->viewport()->height());
            }
            delete window_;
            window_ = nullptr;
            settle();
        }
    }
}

// ---- profiles -----------------------------------------------------------------------------------------

class ProfileTest : public PanelTest {
protected:
    TempFolder files_;
};

TEST_F(ProfileTest, SaveWritesTheShownModuleToTheChosenFile) {
    PanelWindow& w = open_panel_window();
    // Connecting may have drawn a panel, and the first part needs none.
    w.free_xml();
    {
        ModalAnswers answers;
        w.slot_but_save_clicked();  // no panel: no dialog
        EXPECT_TRUE(answers.file_dialogs.empty());
        EXPECT_TRUE(log_.has("not have xml file"));
    }
    camera_map(remote());
    w.draw_xml(remote(), 0);
    {
        // No file is given to the answers, which stands for a cancelled dialog: the dialog was
        // opened, but the producer is never asked to save.
        ModalAnswers answers;  // cancelled
        log_.clear();
        w.slot_but_save_clicked();
        EXPECT_EQ(answers.file_dialogs, std::vector<QString>{"save config"});
        EXPECT_TRUE(log_.has("save profile"));
        // The second argument of last_path picks the direction: false for the path of the last
        // save, true for that of the last load.
        EXPECT_EQ(nodes().last_path(remote(), false), "");
    }
    // A name outside ASCII, to check that the path reaches the producer as UTF-8 and unchanged.
    const QString path = QString::fromStdString((files_.path() / "相机.ini").string());
    {
        ModalAnswers answers;
        answers.file = path;
        w.slot_but_save_clicked();
        EXPECT_EQ(nodes().last_path(remote(), false), path.toStdString());
        EXPECT_TRUE(answers.boxes.empty());
    }
    {
        // The producer is told to fail the save with this status; the same number must turn up in
        // both the box and the log.
        nodes().fake_nodes_set_save(remote(), -10009);
        ModalAnswers answers;
        answers.file = path;
        w.slot_but_save_clicked();
        ASSERT_EQ(answers.boxes.size(), 1u);
        EXPECT_EQ(answers.boxes[0].title, "save fail");
        EXPECT_EQ(answers.boxes[0].text, "error -10009");
        EXPECT_TRUE(log_.has("save profile get error -10009"));
    }
}

TEST_F(ProfileTest, LoadReportsAppliedAndFailedEntriesAndRedrawsThePanel) {
    PanelWindow& w = camera_panel();
    const std::string file = (files_.path() / "camera.ini").string();
    // The content plays no part: status, number of entries and number of failures come from
    // fake_nodes_set_load.
    std::ofstream(file) << "{}";
    struct load_case {
        int32_t status;
        int32_t entries, failing;
        const char* title;
        const char* text;
        bool redrawn;
    };
    // The failing entries are the last ones. Of 20 with 5 failing, 15 apply and numbers 15 to 19
    // fail; the box names the first three and closes with dots. Of 4 with 2 failing, both are
    // named and no dots follow. A negative status means that nothing was loaded, and the panel is
    // not redrawn.
    const load_case cases[] = {
        {0, 20, 5, "load success 15/20",
         "Feature15 errno -1005\r\nFeature16 errno -1005\r\nFeature17 errno -1005\r\n......\r\n", true},
        {0, 4, 2, "load success 2/4", "Feature2 errno -1005\r\nFeature3 errno -1005\r\n", true},
        {0, 10, 0, "success", "fress the info", true},
        {-10009, 0, 0, "load fail", "error -10009", false},
    };
    int64_t width = 64;
    for (const load_case& c : cases) {
        nodes().fake_nodes_set_load(remote(), c.status, c.entries, c.failing);
        // A new width per case: 80, 96, 112 and 128. Each differs from what the editor shows, so a
        // redraw is visible in its value. The failed load is the last case, where the editor must
        // still show 112 while the node holds 128.
        width += 16;
        nodes().fake_nodes_set_integer(remote(), "Width", width, 0, 4096, 16);  // what the file set
        ModalAnswers answers;
        answers.file = QString::fromStdString(file);
        w.slot_but_load_clicked();
        EXPECT_EQ(answers.file_dialogs, std::vector<QString>{"load config"});
        EXPECT_EQ(nodes().last_path(remote(), true), file);
        ASSERT_EQ(answers.boxes.size(), 1u) << c.title;
        EXPECT_EQ(answers.boxes[0].title, c.title);
        EXPECT_EQ(answers.boxes[0].text, c.text);
        ASSERT_NE(w.panel(), nullptr);
        EXPECT_EQ(slider_of(*entry("Width"))->value() == double(width), c.redrawn) << c.title;
    }
    // Cancelled: nothing.
    log_.clear();
    ModalAnswers cancel;
    w.slot_but_load_clicked();
    EXPECT_TRUE(cancel.boxes.empty());
    EXPECT_FALSE(log_.has("load profile"));
}

TEST_F(ProfileTest, ALoadStopsOnlyTheStreamsOfTheShownModule) {
    shape_with_frames(1, 2, 2);
    PanelWindow& w = open_panel_window();
    // Starts the four streams of the two cameras, so each case below could stop more than it
    // should.
    w.slot_start_stream_clicked();
    settle();
    const std::string file = (files_.path() / "any.ini").string();
    std::ofstream(file) << "{}";
    ds_info_t* s01 = w.api()->stream_record(0, 0, 1);
    struct load_case {
        const char* what;
        PORT_HANDLE port;
        long stops;
    };
    // A board's profile stops no stream, a stream's profile stops that one, and a profile of the
    // camera or of its device stops both streams of that camera.
    const load_case cases[] = {
        {"interface", w.api()->system()->interfaces[0]->handle, 0},
        {"data stream", s01->handle, 1},
        {"remote device", remote(0, 0), 2},
        {"device", w.api()->device_record(0, 1)->handle, 2},
    };
    for (const load_case& c : cases) {
        if (c.port == remote(0, 0)) {
            camera_map(c.port);  // the restarted capture reads the camera's size and format
        } else {
            // One empty category is enough for these modules to get a panel, and a profile is
            // loaded only for a module whose panel is shown.
            nodes().fake_nodes_add_category(c.port, "Any", 0);
        }
        w.free_xml();
        w.draw_xml(c.port, 0);
        ASSERT_NE(w.panel(), nullptr) << c.what;
        view_events().clear();
        ModalAnswers answers;
        answers.file = QString::fromStdString(file);
        w.slot_but_load_clicked();
        // Stops and starts are counted separately and must be equal, which also leaves the four
        // streams running for the next case.
        EXPECT_EQ(std::count(view_events().begin(), view_events().end(), "stop_display (capture running)"), c.stops)
            << c.what;
        EXPECT_EQ(std::count(view_events().begin(), view_events().end(), "start_display opengl"), c.stops) << c.what;
    }
}

}  // namespace
