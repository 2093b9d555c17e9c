// The feature panel's editor cells against the fake producer's node fixture, on the offscreen platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include "app_config.h"
#include "consumer_fixture.h"
#include "cti_functions.h"
#include "fake_nodes_client.h"
#include "feature_cells.h"
#include "main_window_fixture.h"

namespace {


// Runs the panel's spin box, combo box, command button and text item against nodes of the fake
// producer and compares what a cell shows with what the node holds. CellTest connects a consumer,
// keeps the first device's remote port and adds nodes on it; a test gives a node its value before
// reset(), because reset() is what reads it into the cell. Edits are then made in two steps, first
// changing the widget and then calling the method that writes. Cells given recorder() report into
// the shared changes list, whose step is 0 before a write and 1 after it.
struct change_t {
    void* sender;
    std::string name;
    int step;
};

// A consumer connected to the fake producer, a two-column table and node records for the cells.
class CellTest : public ConsumerFixture {
protected:
    void SetUp() override {
        application();
        ConsumerFixture::SetUp();
        // Must come before set_language(): the language is kept in global.ini under this folder,
        // so in the other order the setting would land outside the test's own directory.
        vtvw_config::set_program_folder_for_tests(program_.path().string());  // global.ini of this test
        CJXAppConfig::set_language(0);
        make_api(0);
        api->set_update_list(true);
        // A fatal assertion here ends SetUp() and skips the test body, so the indexing below is
        // not reached when the lists could not be read.
        ASSERT_GE(api->updata(), 0);
        port = api->system()->interfaces[0]->devices[0]->rmt.port;
        ASSERT_NE(port, nullptr);
        table.setRowCount(8);
        table.setColumnCount(2);
        table.setColumnWidth(1, 462);
    }

    void TearDown() override {
        ConsumerFixture::TearDown();
        // The folder is a static setting that outlives the fixture, so it is replaced here to stop
        // the next test from using the path of program_.
        vtvw_config::set_program_folder_for_tests("");
    }

    FakeNodes& nodes() { return FakeNodes::get(); }

    // A node of the fixture and the record a cell points to.
    const jx_node_record* node(const char* name, int type, int access = JX_ACCESS_RW) {
        nodes().fake_nodes_add(port, "Cat", name, type, access);
        // The record holds only a pointer into names, and callers hold a pointer into records.
        // Both are deques because growing one at the end leaves its existing elements in place; a
        // vector could move them and leave earlier cells with dangling pointers.
        records.push_back(jx_node_record{names.emplace_back(name).c_str(), type, 0});
        return &records.back();
    }

    value_change_fn recorder() {
        // The lambda captures the fixture, so it must not be called after the test ends. The name
        // is copied into a std::string, which keeps the entry valid whatever happens to the
        // caller's text.
        return [this](void* sender, PORT_HANDLE p, const char* name, int step) {
            EXPECT_EQ(p, port);
            changes.push_back({sender, name, step});
        };
    }

    // Members are initialised in declaration order, so this has to stay above table; Qt aborts
    // when a widget is built without an application object.
    QApplication& app = application();  // before any widget
    TempFolder program_;
    PORT_HANDLE port = nullptr;
    QTableWidget table;
    std::deque<std::string> names;
    std::deque<jx_node_record> records;
    std::vector<change_t> changes;
};

TEST_F(CellTest, SpinBoxesTakeRangeStepAndDecimalsFromTheNode) {
    // The values up to inc are given to the node; step and decimals are what the spin box must
    // derive from them.
    struct range_case {
        const char* name;
        int type;
        double value, min, max, inc;
        double step;
        int decimals;
    };
    // An increment of 0 means none was given: the step becomes 1 for an integer and 0.1 for a
    // float. An increment of 1e-7 is invisible with three decimals and also ends as 0.1, while 16
    // and 0.5 are taken as they are. Full32 has a maximum beyond a signed 32-bit integer.
    const range_case cases[] = {
        {"Full32", JX_TYPE_INTEGER, 7, 0, 4294967295.0, 16, 16, 0},
        {"NoInc", JX_TYPE_INTEGER, 3, -5, 10, 0, 1, 0},
        {"Gain", JX_TYPE_FLOAT, 1.5, 0, 24, 0, 0.1, 3},
        {"Tiny", JX_TYPE_FLOAT, 1.5, 0, 24, 1e-7, 0.1, 3},
        {"Exposure", JX_TYPE_FLOAT, 100.25, 10, 1e6, 0.5, 0.5, 3},
    };
    int row = 0;
    for (const range_case& c : cases) {
        const jx_node_record* record = node(c.name, c.type);
        if (c.type == JX_TYPE_INTEGER) {
            // The table stores doubles for both types; whole numbers of this size convert to
            // int64_t without loss.
            nodes().fake_nodes_set_integer(port, c.name, int64_t(c.value), int64_t(c.min), int64_t(c.max),
                                           int64_t(c.inc));
        } else {
            nodes().fake_nodes_set_float(port, c.name, c.value, c.min, c.max, c.inc);
        }
        CJXSlider slider(row++, 1, port, record, &table);
        EXPECT_TRUE(slider.reset()) << c.name;
        EXPECT_EQ(slider.maximum(), c.max) << c.name;
        EXPECT_EQ(slider.minimum(), c.min) << c.name;
        EXPECT_DOUBLE_EQ(slider.singleStep(), c.step) << c.name;
        EXPECT_EQ(slider.decimals(), c.decimals) << c.name;
        EXPECT_EQ(slider.value(), c.value) << c.name;
        EXPECT_EQ(slider.display_state(), CELL_SHOW_EDITOR);
        EXPECT_TRUE(slider.isEnabled());
        if (c.type == JX_TYPE_INTEGER) {
            EXPECT_EQ(slider.get_max(), int64_t(c.max));
        }
    }
    // The largest 32-bit maximum is shown digit for digit.
    const jx_node_record* full = node("Full32Again", JX_TYPE_INTEGER);
    nodes().fake_nodes_set_integer(port, "Full32Again", 4294967295LL, 0, 4294967295LL, 1);
    CJXSlider slider(7, 1, port, full, &table);
    slider.reset();
    // Compares the text, not the value, so an exponent form or a rounded digit would fail even
    // though value() is right.
    EXPECT_EQ(slider.text(), "4294967295");
}

TEST_F(CellTest, AccessDecidesBetweenEditorGreyEditorAndOrangeText) {
    // A null label means the editor itself must be showing; otherwise label is the exact text that
    // replaces it. answered is the expected result of reset().
    struct access_case {
        int access;
        bool fail_reads;
        bool answered;
        int32_t state;
        const char* label;
        bool enabled;
    };
    // Read-only still shows the editor, but greyed. Write-only has nothing to read and gets an
    // empty label, yet reset() succeeds. In the last row the access is fine but reading fails:
    // only there does reset() return false, with the same text as a node that is not implemented.
    const access_case cases[] = {
        {JX_ACCESS_RW, false, true, CELL_SHOW_EDITOR, nullptr, true},
        {JX_ACCESS_RO, false, true, CELL_SHOW_EDITOR, nullptr, false},
        {JX_ACCESS_NA, false, true, CELL_SHOW_LABEL, " Not Available", false},
        {JX_ACCESS_NI, false, true, CELL_SHOW_LABEL, " Not Implemented", false},
        {JX_ACCESS_WO, false, true, CELL_SHOW_LABEL, "", false},
        {JX_ACCESS_RW, true, false, CELL_SHOW_LABEL, " Not Implemented", false},
    };
    int row = 0;
    for (const access_case& c : cases) {
        const std::string name = "Node" + std::to_string(row);
        const jx_node_record* record = node(name.c_str(), JX_TYPE_INTEGER, c.access);
        nodes().fake_nodes_set_integer(port, name.c_str(), 5, 0, 10, 1);
        nodes().fake_nodes_fail_reads(port, name.c_str(), c.fail_reads);
        nodes().fake_nodes_set_enum(port, (name + "E").c_str(), "A|B", "B");
        const jx_node_record* en = node((name + "E").c_str(), JX_TYPE_ENUMERATION, c.access);
        nodes().fake_nodes_fail_reads(port, (name + "E").c_str(), c.fail_reads);
        CJXSlider slider(row, 0, port, record, &table);
        CJXComboBox combo(row, 1, port, en, &table);
        EXPECT_EQ(slider.reset(), c.answered) << name;
        EXPECT_EQ(combo.reset(), c.answered) << name;
        // Both editors are cast to QWidget* so the two tuples have one type and a single loop can
        // apply the same expectations to the slider and the combo box.
        for (auto [state, label, editor] : {std::tuple{slider.display_state(), slider.access_label(),
                                                       static_cast<QWidget*>(&slider)},
                                            std::tuple{combo.display_state(), combo.access_label(),
                                                       static_cast<QWidget*>(&combo)}}) {
            EXPECT_EQ(state, c.state) << name;
            if (c.label == nullptr) {
                // The enabled state counts only while the editor is showing, so the false in the
                // label rows is not compared.
                EXPECT_EQ(editor->isEnabled(), c.enabled) << name;
            }
            // isHidden() reports whether the widget itself was hidden. isVisible() would also
            // depend on the table, which is never shown here.
            EXPECT_EQ(editor->isHidden(), c.label != nullptr) << name;
            if (c.label != nullptr) {
                ASSERT_NE(label, nullptr) << name;
                EXPECT_EQ(label->text(), c.label) << name;
                EXPECT_FALSE(label->isHidden()) << name;
                EXPECT_EQ(label->styleSheet(), "color:rgb(255,128,0)");
            }
        }
        ++row;
    }
}

TEST_F(CellTest, SpinBoxWritesTruncatedValuesShowsTheReadBackAndNotifiesAroundTheWrite) {
    const jx_node_record* width = node("Width", JX_TYPE_INTEGER);
    nodes().fake_nodes_set_integer(port, "Width", 64, 16, 4096, 16);
    CJXSlider slider(0, 1, port, width, &table);
    slider.set_notify(1);
    slider.set_value_change(recorder());
    slider.reset();

    // reset() left an integer node with 0 decimals, so the spin box already rounds 64.005 to 64
    // and the difference from the last value is 0.
    slider.setValue(64.005);  // closer than 0.0099 to the last value: nothing written
    slider.spin_set_value();
    EXPECT_EQ(nodes().fake_nodes_writes(port, "Width"), 0);
    EXPECT_TRUE(changes.empty());

    // Without two decimals the spin box would round 100.7 to 101 before the write. With them it
    // holds 100.7, the write cuts it to 100, and the value read back replaces 100.7 in the editor.
    slider.setDecimals(2);
    slider.setValue(100.7);
    slider.spin_set_value();
    EXPECT_EQ(nodes().fake_nodes_writes(port, "Width"), 1);
    int64_t now = 0;
    cti_function_table.m_jx_genapi_get_integer(port, "Width", &now);
    // 100 is not on the grid of 16 plus multiples of 16, so this also shows that neither the cell
    // nor the fake node snaps a value to the increment.
    EXPECT_EQ(now, 100);
    EXPECT_EQ(slider.value(), 100);
    // One write gives two notices. The earlier spin_set_value() that wrote nothing gave none.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].step, 0);
    EXPECT_EQ(changes[1].step, 1);
    EXPECT_EQ(changes[0].name, "Width");
    EXPECT_EQ(changes[0].sender, &slider);

    // A value the node refuses: the spin box shows what the node kept.
    nodes().fake_nodes_set_integer(port, "Width", 100, 16, 200, 16);
    // The widget's own range has to admit 500. If setValue() clamped it to the node's new maximum
    // of 200, the node would never get a value to refuse.
    slider.setMaximum(1000);
    slider.setValue(500);
    slider.spin_set_value();
    EXPECT_EQ(slider.value(), 100);

    // Float nodes write doubles.
    const jx_node_record* gain = node("Gain", JX_TYPE_FLOAT);
    nodes().fake_nodes_set_float(port, "Gain", 1.0, 0, 24, 0);
    CJXSlider g(1, 1, port, gain, &table);
    g.reset();
    // 2.345 fits the three decimals of a float cell, so the spin box does not round it before the
    // write.
    g.setValue(2.345);
    g.spin_set_value();
    double gv = 0;
    cti_function_table.m_jx_genapi_get_float(port, "Gain", &gv);
    EXPECT_DOUBLE_EQ(gv, 2.345);
}

TEST_F(CellTest, TheSizeLimitLeavesRoomForThePartnerOnceItIsArmed) {
    struct limit_case {
        const char* editor;
        const char* partner;
        int64_t limit;
        int64_t partner_value;
        int partner_access;
        double expected_max;
    };
    // The expected maximum is the limit less the partner's value: 4096 - 1000 = 3096 and 3072 - 72
    // = 3000. A read-only partner counts as well, since it only has to be readable. The slider is
    // told just the name of the limit node, so it has to find the partner from the name of its own
    // node.
    const limit_case cases[] = {
        {"Width", "OffsetX", 4096, 1000, JX_ACCESS_RW, 3096},
        {"OffsetY", "Height", 3072, 72, JX_ACCESS_RO, 3000},
        {"Width", "OffsetX", 1, 0, JX_ACCESS_RW, 5000},          // limit of 1: the node's own maximum
        {"Width", "OffsetX", 4096, 4096, JX_ACCESS_RW, 5000},    // no room: unchanged
        {"Height", "OffsetY", 4096, 10, JX_ACCESS_NA, 5000},     // partner unreadable: unchanged
    };
    for (const limit_case& c : cases) {
        // The rows reuse names such as Width, so the nodes of the previous row must go first.
        // Clearing records and names is possible here because that row's slider has already been
        // destroyed.
        nodes().fake_nodes_clear();
        records.clear();
        names.clear();
        const jx_node_record* self = node(c.editor, JX_TYPE_INTEGER);
        nodes().fake_nodes_set_integer(port, c.editor, 16, 0, 5000, 1);
        node(c.partner, JX_TYPE_INTEGER, c.partner_access);
        nodes().fake_nodes_set_integer(port, c.partner, c.partner_value, 0, 5000, 1);
        node("SizeLimit", JX_TYPE_INTEGER, JX_ACCESS_RO);
        nodes().fake_nodes_set_integer(port, "SizeLimit", c.limit, 0, 1 << 20, 1);
        CJXSlider slider(0, 1, port, self, &table);
        slider.reset();
        // This only arms the limit; the maximum is worked out when the editor receives focus. The
        // event is sent directly, so no real keyboard focus is needed.
        slider.set_change_max("SizeLimit", 1);
        QFocusEvent focus(QEvent::FocusIn);
        QApplication::sendEvent(&slider, &focus);
        EXPECT_EQ(slider.maximum(), c.expected_max) << c.editor << " limit " << c.limit;
        // Applied once per arming.
        nodes().fake_nodes_set_integer(port, c.partner, 0, 0, 5000, 1);
        // The partner is now 0, so a second calculation would raise the first row from 3096 to
        // 4096. An unchanged maximum proves that the later focus event did not calculate again.
        QApplication::sendEvent(&slider, &focus);
        EXPECT_EQ(slider.maximum(), c.expected_max) << c.editor;
    }
}

TEST_F(CellTest, ComboBoxWritesEntriesAndSnapsBackToWhatTheCameraKeeps) {
    const jx_node_record* format = node("PixelFormat", JX_TYPE_ENUMERATION);
    nodes().fake_nodes_set_enum(port, "PixelFormat", "Mono8|Mono10|BayerRG8", "Mono8");
    nodes().fake_nodes_refuse(port, "PixelFormat", "Mono10");
    CJXComboBox combo(0, 1, port, format, &table);
    combo.set_notify(COMBO_NOTIFY_WRITE);
    combo.set_value_change(recorder());
    ASSERT_TRUE(combo.reset());
    ASSERT_EQ(combo.count(), 3);
    EXPECT_EQ(combo.currentText(), "Mono8");

    // Moving the index changes only what is displayed. select() does the write, the notices and
    // the reading back.
    combo.setCurrentIndex(1);
    combo.select(1);  // refused by the camera
    // The refused text is still remembered by the fake as the last one sent, which proves that the
    // combo box did try the write before it returned to Mono8.
    EXPECT_EQ(nodes().last_text(port, "PixelFormat"), "Mono10");
    EXPECT_EQ(combo.currentText(), "Mono8");
    combo.setCurrentIndex(2);
    combo.select(2);
    EXPECT_EQ(combo.currentText(), "BayerRG8");
    // Only accepted writes to this node are counted: Mono10 and BayerRG8 were both sent, but the
    // count is 1.
    EXPECT_EQ(nodes().fake_nodes_writes(port, "PixelFormat"), 1);
    combo.select(2);  // the same index again: nothing
    // Two notices for the refused entry and two for the accepted one; the repeated index adds
    // none. A listener is therefore also told after a write that failed.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[2].step, 0);
    EXPECT_EQ(changes[3].step, 1);

    // Notify only: the listener writes, the combo box does not.
    const jx_node_record* link = node("ConnectionConfig", JX_TYPE_ENUMERATION);
    nodes().fake_nodes_set_enum(port, "ConnectionConfig", "CXP6_X1|CXP6_X4", "CXP6_X1");
    CJXComboBox notify_only(1, 1, port, link, &table);
    notify_only.set_notify(COMBO_NOTIFY_ONLY);
    notify_only.set_value_change(recorder());
    notify_only.reset();
    changes.clear();
    notify_only.setCurrentIndex(1);
    notify_only.select(1);
    EXPECT_EQ(nodes().fake_nodes_writes(port, "ConnectionConfig"), 0);
    EXPECT_EQ(changes.size(), 2u);
    // Without a write of its own the combo box does not go back to the node's CXP6_X1; the chosen
    // entry stays for the listener to act on.
    EXPECT_EQ(notify_only.currentText(), "CXP6_X4");

    // An enumeration without entries is an empty list, not a crash.
    const jx_node_record* empty = node("Empty", JX_TYPE_ENUMERATION);
    nodes().fake_nodes_set_enum(port, "Empty", "", "");
    CJXComboBox none(2, 1, port, empty, &table);
    EXPECT_TRUE(none.reset());
    EXPECT_EQ(none.count(), 0);
}

TEST_F(CellTest, BooleanComboBoxWritesTheIndex) {
    const jx_node_record* flag = node("ReverseX", JX_TYPE_BOOLEAN);
    nodes().fake_nodes_set_integer(port, "ReverseX", 1, 0, 1, 1);
    CJXComboBox combo(0, 1, port, flag, &table);
    ASSERT_TRUE(combo.reset());
    EXPECT_EQ(combo.currentText(), "true");
    // The entries stand in the order false, true, so index 0 is also the integer to be written for
    // false. A changed order would invert the node.
    combo.setCurrentIndex(0);
    combo.select(0);
    // Starts at -1 so that a failed read cannot pass for the expected 0.
    int64_t value = -1;
    cti_function_table.m_jx_genapi_get_integer(port, "ReverseX", &value);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(changes.empty());  // silent mode by default
}

// The boolean entries and the command button's caption are fixed texts, never looked up in the text table:
// the same in English and in the default language (Chinese, no global.ini at all).
TEST_F(CellTest, BooleanEntriesAndCommandCaptionAreTheSameInEveryLanguage) {
    const jx_node_record* flag = node("ReverseY", JX_TYPE_BOOLEAN);
    nodes().fake_nodes_set_integer(port, "ReverseY", 0, 0, 1, 1);
    const jx_node_record* command = node("TriggerSoftware", JX_TYPE_COMMAND, JX_ACCESS_WO);
    const struct {
        const char* name;
        bool english;
    } languages[] = {{"default (no global.ini)", false}, {"English", true}};
    for (const auto& language : languages) {
        SCOPED_TRACE(language.name);
        // SetUp() has already stored language 0, so the file must be removed for the default
        // language, 1, to return. The English pass then stores 0 again.
        std::filesystem::remove(program_.path() / kGlobalIniName);
        if (language.english) {
            CJXAppConfig::set_language(0);
        }
        ASSERT_EQ(CJXAppConfig::get_language(), language.english ? 0 : 1);
        // The cells are built anew in each pass, so their texts are produced under the language
        // just checked and not carried over from the pass before.
        CJXComboBox combo(0, 1, port, flag, &table);
        ASSERT_TRUE(combo.reset());
        ASSERT_EQ(combo.count(), 2);
        EXPECT_EQ(combo.itemText(0), "false");
        EXPECT_EQ(combo.itemText(1), "true");
        CJXCmdButton button(1, 1, port, command, &table);
        EXPECT_TRUE(button.reset());
        EXPECT_EQ(button.text(), "command send");
    }
}

TEST_F(CellTest, CommandButtonShowsUnavailableNodesAndFailedCommands) {
    const jx_node_record* gone = node("TriggerSoftware", JX_TYPE_COMMAND, JX_ACCESS_NA);
    CJXCmdButton unavailable(0, 1, port, gone, &table);
    // True means that the node's state could be determined, not that the command can be sent.
    EXPECT_TRUE(unavailable.reset());
    ASSERT_NE(unavailable.access_label(), nullptr);
    EXPECT_EQ(unavailable.access_label()->text(), " Not Available");
    EXPECT_EQ(unavailable.access_label()->styleSheet(), "color:rgb(255,128,0)");
    EXPECT_TRUE(unavailable.isHidden());

    const jx_node_record* start = node("AcquisitionStart", JX_TYPE_COMMAND, JX_ACCESS_WO);
    // This status is what the node returns when the command is executed. It does not affect
    // reset(), so the button still appears normally.
    nodes().fake_nodes_set_status(port, "AcquisitionStart", -1011);
    CJXCmdButton button(1, 1, port, start, &table);
    EXPECT_TRUE(button.reset());
    EXPECT_FALSE(button.isHidden());
    EXPECT_EQ(button.text(), "command send");
    button.send_cmd();
    // A command that returns an error is still counted as a write here, so the count shows that it
    // was sent once and not repeated.
    EXPECT_EQ(nodes().fake_nodes_writes(port, "AcquisitionStart"), 1);
    ASSERT_NE(button.error_popup(), nullptr);
    EXPECT_EQ(button.error_popup()->text(), "send error -1011");
    EXPECT_TRUE(button.error_popup()->isVisible());
    // The popup stays up until the pointer leaves the button; the event is sent by hand because no
    // real pointer moves here.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_FALSE(button.error_popup()->isVisible());

    nodes().fake_nodes_set_status(port, "AcquisitionStart", 0);
    button.send_cmd();
    EXPECT_FALSE(button.error_popup()->isVisible());
}

TEST_F(CellTest, TextCellsReadAndWriteGbkAndAReReadWritesNothing) {
    // "相机" in GBK.
    const char gbk_camera[] = "\xcf\xe0\xbb\xfa";
    const jx_node_record* user = node("DeviceUserID", JX_TYPE_STRING);
    nodes().fake_nodes_set_text(port, "DeviceUserID", gbk_camera);
    int item_changes = 0;
    QObject::connect(&table, &QTableWidget::itemChanged, [&](QTableWidgetItem*) { ++item_changes; });
    // Allocated with new because the table takes ownership of its items and deletes them; an item
    // on the stack would be destroyed twice. The other cells are widgets and can live on the
    // stack, as they leave their parent when destroyed.
    auto* item = new CJXTableWidgetItem(0, 1, port, user, &table);
    item_changes = 0;  // entering the item into the table is a change of its own
    ASSERT_TRUE(item->reset());
    EXPECT_EQ(item->text(), QString::fromUtf8("相机"));
    EXPECT_TRUE(item->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(item->foreground().color(), QColor(0, 0, 0));

    // A re-read that changes the text does not reach the table's edit signal (nothing is written back).
    nodes().fake_nodes_set_text(port, "DeviceUserID", "cam-2");
    ASSERT_TRUE(item->reset());
    EXPECT_EQ(item->text(), "cam-2");
    // Covers both reset() calls since the counter was cleared. The panel treats this signal as an
    // edit by the user, so a reset() that let it through could send the text just read back to the
    // camera.
    EXPECT_EQ(item_changes, 0);
    EXPECT_EQ(nodes().fake_nodes_writes(port, "DeviceUserID"), 0);

    // The user's text goes out in the same encoding it came in.
    item->set_value(QString::fromUtf8("左侧相机"));
    EXPECT_EQ(nodes().last_text(port, "DeviceUserID"), "\xd7\xf3\xb2\xe0\xcf\xe0\xbb\xfa");
    EXPECT_EQ(nodes().fake_nodes_writes(port, "DeviceUserID"), 1);

    // Read-only text: grey, neither editable nor written.
    const jx_node_record* model = node("DeviceModelName", JX_TYPE_STRING, JX_ACCESS_RO);
    nodes().fake_nodes_set_text(port, "DeviceModelName", "Quad");
    auto* fixed = new CJXTableWidgetItem(1, 1, port, model, &table);
    fixed->reset();
    EXPECT_EQ(fixed->foreground().color(), QColor(150, 150, 150));
    EXPECT_FALSE(fixed->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(fixed->flags() & Qt::ItemIsEnabled);
    // Called directly, this bypasses the item flags that stop editing in the table, so the item
    // itself has to refuse the write.
    fixed->set_value("other");
    EXPECT_EQ(nodes().fake_nodes_writes(port, "DeviceModelName"), 0);

    // Not available.
    const jx_node_record* gone = node("Gone", JX_TYPE_STRING, JX_ACCESS_NA);
    auto* na = new CJXTableWidgetItem(2, 1, port, gone, &table);
    item_changes = 0;
    na->reset();
    // A text item has no separate label: the access text becomes the item's own text, and setting
    // it must stay silent too.
    EXPECT_EQ(na->text(), " Not Available");
    EXPECT_EQ(na->foreground().color(), QColor(255, 128, 0));
    EXPECT_EQ(item_changes, 0);
}


// Each cell keeps the name of its node (and the name of its size limit): the record it was made from may go
// first, as the producer's lists go when a link change closes the camera under its panel.
TEST_F(CellTest, CellsKeepTheirNodesNamesWhenTheRecordsTheyCameFromGo) {
    const struct {
        const char* name;
        int type;
        int access;
    } fixture[] = {{"Width", JX_TYPE_INTEGER, JX_ACCESS_RW},        {"OffsetX", JX_TYPE_INTEGER, JX_ACCESS_RW},
                   {"WidthMax", JX_TYPE_INTEGER, JX_ACCESS_RO},     {"PixelFormat", JX_TYPE_ENUMERATION, JX_ACCESS_RW},
                   {"DeviceUserID", JX_TYPE_STRING, JX_ACCESS_RW}, {"TriggerSoftware", JX_TYPE_COMMAND, JX_ACCESS_WO}};
    // The nodes are added directly and not through node(), which would keep the names alive in the
    // fixture. Here the records must point to strings the test can destroy.
    for (const auto& n : fixture) nodes().fake_nodes_add(port, "Cat", n.name, n.type, n.access);
    nodes().fake_nodes_set_integer(port, "Width", 64, 0, 4096, 1);
    nodes().fake_nodes_set_integer(port, "OffsetX", 0, 0, 4096, 1);
    nodes().fake_nodes_set_integer(port, "WidthMax", 2048, 0, 2048, 1);
    nodes().fake_nodes_set_enum(port, "PixelFormat", "Mono8|Mono10", "Mono8");
    nodes().fake_nodes_set_text(port, "DeviceUserID", "left");

    // The producer's names, and records that point into them.
    std::vector<std::string> names = {"Width", "PixelFormat", "DeviceUserID", "TriggerSoftware", "WidthMax"};
    // Built complete in one step, because the cells take the addresses of its elements and a later
    // push_back could move them.
    std::vector<jx_node_record> list = {{names[0].c_str(), JX_TYPE_INTEGER, 0},
                                        {names[1].c_str(), JX_TYPE_ENUMERATION, 0},
                                        {names[2].c_str(), JX_TYPE_STRING, 0},
                                        {names[3].c_str(), JX_TYPE_COMMAND, 0}};
    CJXSlider width(0, 1, port, &list[0], &table);
    CJXComboBox format(1, 1, port, &list[1], &table);
    auto* user = new CJXTableWidgetItem(2, 1, port, &list[2], &table);
    CJXCmdButton trigger(3, 1, port, &list[3], &table);
    ASSERT_TRUE(width.reset() && format.reset() && user->reset() && trigger.reset());
    width.set_notify(1);
    width.set_value_change(recorder());
    format.set_notify(COMBO_NOTIFY_WRITE);
    format.set_value_change(recorder());
    width.set_change_max(names[4].c_str(), 1);

    // The list goes: written over, then freed.
    for (std::string& name : names) std::fill(name.begin(), name.end(), '#');
    // The names were overwritten while their strings still existed, so a cell that kept a pointer
    // would now ask for a node called ##### and fail plainly, where merely freed memory might
    // still hold the right name.
    list.clear();

    width.setValue(128);
    width.spin_set_value();
    format.setCurrentIndex(1);
    format.select(1);
    user->set_value("right");
    trigger.send_cmd();
    EXPECT_EQ(nodes().fake_nodes_writes(port, "Width"), 1);
    EXPECT_EQ(nodes().fake_nodes_writes(port, "PixelFormat"), 1);
    EXPECT_EQ(nodes().last_text(port, "DeviceUserID"), "right");
    EXPECT_EQ(nodes().fake_nodes_writes(port, "TriggerSoftware"), 1);
    // Two notices each from the slider and the combo box. The text item and the button were given
    // no recorder, so their writes leave no entry.
    ASSERT_EQ(changes.size(), 4u);
    for (const change_t& change : changes) {
        EXPECT_EQ(change.name, change.sender == &width ? "Width" : "PixelFormat");
    }
    // The size limit: WidthMax less OffsetX.
    QFocusEvent focus(QEvent::FocusIn);
    QApplication::sendEvent(&width, &focus);
    // 2048 - 0 = 2048, where the node's own maximum is 4096. The lower value shows that the limit
    // was found by the name the slider kept.
    EXPECT_EQ(width.maximum(), 2048);
}

}  // namespace
