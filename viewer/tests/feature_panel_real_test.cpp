// The feature panel and profiles through the real producer and the driver host serving the default
// simulated boards (offscreen; stream windows are stubs).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QLabel>
#include <QTableWidget>

#include "cti_functions.h"
#include "feature_cells.h"
#include "feature_panel.h"
#include "main_window_fixture.h"
#include "panel_testing.h"
#include "real_host.h"

namespace {

namespace fs = std::filesystem;

// The window is not built in SetUp: each test creates it once the settings below are in force, and
// TearDown deletes it.
class RealPanel : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        host_.start();
        // A fatal failure inside start() only returns from start(), so SetUp has to stop itself.
        // TearDown still runs then and finds window_ null, which delete accepts.
        if (HasFatalFailure()) return;
        QDir::setCurrent(VTVW_BIN_DIR);
        load_app_icons();
        vtvw_config::set_program_folder_for_tests(program_.path().string());
        vtvw_config::set_dpi_source(dpi_answer);
        // The program folder already points at the temporary folder when the settings are loaded,
        // and language and polling mode are then set explicitly, so the test does not depend on
        // what loading gave.
        CJXAppConfig::load_file();
        CJXAppConfig::set_language(0);
        CJXAppConfig::set_polling_config(0);
        view_events().clear();
        CJXButMenu::set_popup_enabled(false);
        CJXButMenu::set_view_factory([](const QString& title) { return new StubView(title); });
    }
    void TearDown() override {
        // The window goes first, while the host is still running and the stub factory is in place;
        // settle() then lets its pending events finish before the settings are put back and the
        // host stops.
        delete window_;
        window_ = nullptr;
        settle();
        CJXButMenu::set_view_factory(nullptr);
        CJXButMenu::set_popup_enabled(true);
        vtvw_config::set_dpi_source(nullptr);
        vtvw_config::set_program_folder_for_tests("");
        host_.stop();
    }

    ui_node_t* entry(const char* name) { return panel_entry(window_->panel(), name); }
    // Needs port_ to be set by the test. The value starts at -1, so a read that leaves it alone
    // shows up as a mismatch and not as a plausible 0.
    int64_t producer_integer(const char* name) {
        int64_t value = -1;
        cti_function_table.m_jx_genapi_get_integer(port_, name, &value);
        return value;
    }
    // The size goes in as the buffer's capacity, 256, and the zeroed buffer yields an empty string
    // when nothing is written.
    std::string producer_text(const char* name) {
        char text[256] = {};
        size_t size = sizeof(text);
        cti_function_table.m_jx_genapi_get_string(port_, name, text, &size);
        return text;
    }

    RealHost host_;
    TempFolder program_;
    TempFolder files_;
    LogCapture log_;
    TestWindow* window_ = nullptr;
    PORT_HANDLE port_ = nullptr;
};

// The start-up selection shows the first board's panel: every node of the board's map gets its editor, and
// a profile of the board is saved and loaded back.
TEST_F(RealPanel, TheBoardPanelShowsTheBoardsFeaturesAndKeepsThemInAProfile) {
    // Created before the window, so that a message box raised during start-up is recorded too and
    // the check for no boxes below covers it.
    ModalAnswers answers;
    window_ = new TestWindow();
    window_->show();
    settle();
    window_->connect_process(1);
    settle();
    ASSERT_EQ(window_->select_level(), NODE_INTERFACE);
    port_ = window_->api()->system()->interfaces[0]->handle;
    ui_xml_info_t* panel = window_->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->port, port_);
    EXPECT_GE(panel->feature_count, 5);
    EXPECT_EQ(panel->failed_editors, 0);
    EXPECT_TRUE(answers.boxes.empty());
    ASSERT_NE(entry("SerialNumber"), nullptr);
    EXPECT_EQ(text_item_of(*entry("SerialNumber"))->text().toStdString(), producer_text("SerialNumber"));
    EXPECT_EQ(text_item_of(*entry("SerialNumber"))->text(), "CVQ4C06A2600017");
    ASSERT_NE(entry("CxpLinkConfiguration"), nullptr);
    EXPECT_GT(combo_of(*entry("CxpLinkConfiguration"))->count(), 0);
    EXPECT_EQ(combo_of(*entry("CxpLinkConfiguration"))->notify_mode(), COMBO_NOTIFY_ONLY);
    ASSERT_NE(entry("DeviceSelector"), nullptr);
    EXPECT_EQ(slider_of(*entry("DeviceSelector"))->value(), double(producer_integer("DeviceSelector")));

    // The description line of an integer node of the board.
    for (int c = 0; c < panel->feature_count; ++c) {
        for (int64_t r = 0; r < panel->features[c].node_count; ++r) {
            if (panel->features[c].nodes[r].name == "DeviceSelector") {
                // Selecting column 0, the name cell, is what fills the description line checked
                // after the loop.
                panel->features[c].table->setCurrentCell(int(r), 0);
            }
        }
    }
    EXPECT_TRUE(window_->form().lab_node->text().startsWith("Node type: integer, access: "))
        << window_->form().lab_node->text().toStdString();

    const QString file = QString::fromStdString((files_.path() / "board.ini").string());
    answers.file = file;
    window_->slot_but_save_clicked();
    EXPECT_TRUE(answers.boxes.empty()) << answers.boxes.front().text.toStdString();
    ASSERT_TRUE(fs::exists(file.toStdString()));
    EXPECT_GT(fs::file_size(file.toStdString()), 0u);

    window_->slot_but_load_clicked();
    // The same answers object served the save, which raised no box, so this single box belongs to
    // the load.
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].title, "success");
    EXPECT_EQ(answers.boxes[0].text, "fress the info");  // every saved entry applies again
    // The load replaces the panel, so the pointer taken at the start is not used from here on;
    // entry() asks the window for the current panel on each call.
    ASSERT_NE(window_->panel(), nullptr);  // redrawn
    EXPECT_EQ(window_->panel()->port, port_);
    EXPECT_EQ(text_item_of(*entry("SerialNumber"))->text(), "CVQ4C06A2600017");
}

}  // namespace
