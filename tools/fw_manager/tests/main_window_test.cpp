// The firmware manager's main window in a headless ImGui context against simulated boards served in process:
// enumeration, card picks, the running-firmware report, boards that do not open, texts shown as they stand.
#include "fw_test_support.h"

#include <fw_manager/main_window.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>
#include <ezgui_headless.h>

#include <imgui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace fw_testing;
using namespace std::chrono_literals;

// Runs the window frame by frame and checks its members, the console log and the drawn text. Each
// test calls start, which first serves the boards and then builds the window, whose constructor
// already enumerates them. The first frame opens the first listed board, if there is one, and logs
// its report; later changes come from picks and button clicks. The fixture owns the card handle
// and lends it to the window by pointer, so the handle has to outlive the window.
class MainWindow : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Ending the window waits for a running boot job, which needs its board, so the window
        // goes before the host. A gate closed by a test has to be open by now: the host's
        // destructor opens it too, but runs after this wait.
        window.reset();
        host.reset();
    }
    void start(const std::vector<std::string>& profiles)
    {
        host = std::make_unique<inprocess_host>(profiles, tree.folder.path());
        window = std::make_unique<ezgui_menu_main>(&device);
    }
    // Has to lie directly in the tree's folder: board_profile keeps just the file name, and start
    // passes that folder as the state folder.
    std::filesystem::path flash(int i) const { return tree.folder.path() / ("flash" + std::to_string(i) + ".bin"); }
    // Picks a row of the card-select pop-up.
    void pick_row(uint32_t row)
    {
        // The row is an index into the window's list, not a device number. The frame between the
        // two clicks draws the pop-up, so that its rows exist when the second click looks for one.
        ASSERT_TRUE(ui.click("Card Select..", body));
        ui.frame(body);
        ASSERT_TRUE(ui.click("card " + std::to_string(row), body));
    }

    firmware_tree tree;
    console_log log;
    std::unique_ptr<inprocess_host> host;
    card_handle device;
    std::unique_ptr<ezgui_menu_main> window;
    ezgui_testing::headless_ui ui{1000, 900};
    std::function<void()> body = [this] { window->draw_all(); };
};

// Device 0 has id 0x83 and is left out, so rows 0 and 1 stand for device numbers 1 and 2. selected
// and opened hold rows; boot_dir.kind is 0 for id 0x80 and 1 for id 0x81.
TEST_F(MainWindow, KeepsBoardsOfTheTwoKindsAndOpensTheFirstWithItsReport)
{
    start({board_profile(flash(0), 0x83), board_profile(flash(1), 0x80), board_profile(flash(2), 0x81)});
    ASSERT_EQ(window->boards.count, 2u);
    EXPECT_EQ(window->boards.device_numbers, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(window->title, "ZEV Adezedor Azirezi v1.1.0");

    ui.frame(body);
    EXPECT_EQ(window->opened, 0u);
    ASSERT_TRUE(window->firmware);
    EXPECT_EQ(window->firmware->boot_dir.kind, 0u);
    EXPECT_TRUE(window->firmware->boot_dir.generic);
    const std::string text = log.text();
    for (const char* line : {"Frame Grabber Model: Corvane Quad CXP6\n", "Frame Grabber S/N: CVQ4C06A2600017\n",
                             "Frame Grabber Running Firmware Info...\n", "Running FPGA boot      : v1\n",
                             "Current Firmware Info Empty and will use '1d1s'!\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The test wrote no boot information to the flash, so the report falls back to 1d1s.
    EXPECT_EQ(window->firmware->current_name, "1d1s");
    EXPECT_EQ(window->firmware->boot_list_index, 0u) << "the folder of the running boot version, v1";

    pick_row(1);
    EXPECT_EQ(window->selected, 1u);
    EXPECT_EQ(window->opened, 1u);
    ASSERT_TRUE(window->firmware);
    EXPECT_EQ(window->firmware->boot_dir.kind, 1u);
    EXPECT_TRUE(log.has("Frame Grabber Model: Corvane Quad CXP12\n"));
}

// The serial tells the two boards apart. The number of model lines in the log counts the reports:
// 1 after the first frame, 2 after picking the opened row again, 3 after picking the other row.
TEST_F(MainWindow, EqualModelsAreTwoRowsAndAPickOfTheOpenedBoardReportsAgainWithoutReopening)
{
    start({board_profile(flash(0)), board_profile(flash(1), 0x80, 1, "CVQ000000000002")});
    ui.frame(body);
    ASSERT_TRUE(window->firmware);
    const auto first_handle = device.dev_handle;
    EXPECT_EQ(log.count("Frame Grabber Model:"), 1u);

    pick_row(0);
    EXPECT_EQ(device.dev_handle, first_handle);
    EXPECT_EQ(log.count("Frame Grabber Model:"), 2u);

    pick_row(1);
    EXPECT_EQ(window->opened, 1u);
    EXPECT_TRUE(log.has("Frame Grabber S/N: CVQ000000000002\n"));
    EXPECT_EQ(log.count("Frame Grabber Model:"), 3u);
}

TEST_F(MainWindow, TheReportHighlightsTheRunningBootVersionsFolder)
{
    // Boot version 2 runs: its folder v2 is the second row. A tree whose folders are not named by version
    // gets the row at the version's index.
    start({board_profile(flash(0), 0x80, 2)});
    ui.frame(body);
    ASSERT_TRUE(window->firmware);
    EXPECT_TRUE(log.has("Running FPGA boot      : v2\n"));
    EXPECT_EQ(window->firmware->boot_list_index, 1u);
    window->firmware->boot_dir.entries[0].name = "first";
    window->firmware->boot_dir.entries[1].name = "second";
    // With neither folder named after a version, the argument itself decides the row: 0 gives row
    // 0 and 1 gives row 1.
    window->firmware->select_boot_version(0);
    EXPECT_EQ(window->firmware->boot_list_index, 0u);
    window->firmware->select_boot_version(1);
    EXPECT_EQ(window->firmware->boot_list_index, 1u);
}

TEST_F(MainWindow, TheReportSelectsTheStage2TheFlashNames)
{
    cxp_sim::flash_spec spec;
    spec.content = cxp_sim::flash_content::boot_info;
    spec.name = "4d4s";
    // Written before start, so that the content is there when the board is created. 4d4s is chosen
    // because 1d1s is also the fallback and would not show that the flash was read.
    cxp_sim::write_flash_file(flash(0), spec);
    start({board_profile(flash(0))});
    ui.frame(body);
    ui.frame(body);
    ASSERT_TRUE(window->firmware);
    EXPECT_TRUE(log.has("Current Firmware Name is 4d4s.\n")) << log.text();
    EXPECT_EQ(window->firmware->current_name, "4d4s");
    EXPECT_EQ(window->firmware->stage2_list_index, 1u);
}

TEST_F(MainWindow, ABoardThatDoesNotOpenIsReportedAndOffersNoFlashJob)
{
    start({board_profile(flash(0))});
    ASSERT_EQ(window->boards.count, 1u);
    // The board goes away between the enumeration and the first frame.
    host.reset();
    ui.frame(body);
    EXPECT_TRUE(window->open_failed);
    EXPECT_FALSE(window->firmware);
    EXPECT_TRUE(log.has("Open frame grabber 0 (Corvane Quad CXP6) failed!\n")) << log.text();
    EXPECT_FALSE(log.has("Frame Grabber Model:"));
    EXPECT_FALSE(ui.has("Config Boot Firmware"));

    // It comes back: picking it again opens it.
    host = std::make_unique<inprocess_host>(std::vector<std::string>{board_profile(flash(0))}, tree.folder.path());
    // The window still holds the list from its constructor, so row 0 can be picked although the
    // host is a new one. The row is already selected; the pick has to try the open again because
    // the last one failed.
    pick_row(0);
    EXPECT_FALSE(window->open_failed);
    ASSERT_TRUE(window->firmware);
    EXPECT_TRUE(log.has("Frame Grabber Model:"));
}

TEST_F(MainWindow, WithoutBoardsSaysSo)
{
    start({});
    ui.frame(body);
    EXPECT_EQ(window->boards.count, 0u);
    EXPECT_FALSE(window->firmware);
    // This text is drawn and not logged. ImGui captures what is drawn between LogToClipboard and
    // LogFinish, so both calls have to sit inside the frame, around draw_all.
    ui.frame([&] {
        ImGui::LogToClipboard();
        window->draw_all();
        ImGui::LogFinish();
    });
    EXPECT_NE(ui.clipboard.find("No CXP Card Found!"), std::string::npos) << ui.clipboard;
}

TEST_F(MainWindow, BoardTextsAreShownAsTheyStand)
{
    start({board_profile(flash(0))});
    // Texts that a format string would eat.
    std::strcpy(window->boards.boards[0].model, "%s%n%x");
    // Eight times "%d" fills all 16 bytes, so the drawing code has to stop at the field's length.
    std::memcpy(window->boards.boards[0].product_id, "%d%d%d%d%d%d%d%d", 16);   // no terminator
    ui.frame(body);
    ui.frame([&] {
        ImGui::LogToClipboard();
        window->draw_all();
        ImGui::LogFinish();
    });
    EXPECT_NE(ui.clipboard.find("%s%n%x"), std::string::npos) << ui.clipboard;
    EXPECT_NE(ui.clipboard.find("%d%d%d%d%d%d%d%d"), std::string::npos) << ui.clipboard;
}

TEST_F(MainWindow, PicksWaitForTheBootJobAndTheEndWaitsForIt)
{
    start({board_profile(flash(0)), board_profile(flash(1))});
    ui.frame(body);
    ASSERT_TRUE(window->firmware);
    // Closed only after the first frame, because the report reads the flash as well and would wait
    // at the gate.
    host->faulty[0]->close_gate();
    ASSERT_TRUE(ui.click("Config Boot Firmware", body));
    ui.frame(body);
    ASSERT_TRUE(window->firmware->busy);
    window->pick(1);
    ui.frame(body);
    EXPECT_EQ(window->selected, 0u) << "a pick while the boot image is written is ignored";
    // window.reset() blocks this thread until the job ends, and the job waits at the gate, so
    // another thread has to open it. The 50 ms give the reset time to begin waiting first.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        host->faulty[0]->open_gate();
    });
    window.reset();
    opener.join();
    EXPECT_TRUE(log.has("Current Boot Version is ")) << "the job ended before the window went";
    // The handle belongs to the fixture and is still valid here; the window has closed the card on
    // its way out.
    EXPECT_FALSE(card_is_open(&device));
}

} // namespace
