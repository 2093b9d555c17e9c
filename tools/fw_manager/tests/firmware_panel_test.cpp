// The firmware panel in a headless ImGui context, against simulated boards served in process behind the driver
// client: Update All frame by frame, what it leaves in the flash, the next start-up, and the refusals.
#include "fw_test_support.h"

#include <fw_flash/spi_flash.h>
#include <fw_manager/firmware_manage.h>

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

using ezgui_testing::wait_for;

std::vector<uint8_t> erased(std::size_t n) { return std::vector<uint8_t>(n, 0xFF); }

// One panel on board 0 of an in-process host, drawn in a headless ImGui window.
class PanelOnBoard : public ::testing::Test {
public:
    void start(const std::vector<std::string>& profiles = {})
    {
        // Without profiles there is one board that keeps its flash in flash_file, so a later host
        // given the same file finds what an earlier one wrote.
        host = std::make_unique<inprocess_host>(profiles.empty() ? std::vector<std::string>{board_profile(flash_file)}
                                                                 : profiles,
                                                tree.folder.path());
        ASSERT_TRUE(pcie_open(&card, 0));
        panel = std::make_unique<firmware_manage>(&card, 0, true);
        // The first frame is drawn here so that tests find the lists and the description loaded
        // before their first click.
        ui.frame(body);
    }
    void TearDown() override
    {
        // The gates are opened first: deleting the panel waits for its worker, and a worker held
        // at a closed gate would never end. Then the card is closed, and the host that serves it
        // goes last. One test calls this between its cases, so it also has to work before any host
        // exists.
        if (host)
            for (auto* b : host->faulty)
                b->open_gate();
        panel.reset();
        pcie_close(&card);
        host.reset();
    }
    // Presses the button and draws frames until its boot job was joined.
    void run_boot_job()
    {
        ASSERT_TRUE(ui.click("Config Boot Firmware", body));
        // The worker is joined while a frame is drawn, so the wait has to draw as it polls; merely
        // sleeping would never see the job as ended.
        ASSERT_TRUE(wait_for([&] {
            ui.frame(body);
            return !panel->busy && !panel->worker;
        })) << "the boot job did not end";
    }
    // Draws frames until the flash job in progress has ended and was joined.
    void finish_job()
    {
        ASSERT_TRUE(wait_for([&] {
            ui.frame(body);
            return !panel->busy && !panel->worker;
        })) << "the job did not end";
    }
    boot_info_block flash_block()
    {
        boot_info_block b{};
        const auto bytes = host->flash_bytes(0, 0x03E00000, sizeof b);
        std::memcpy(&b, bytes.data(), sizeof b);
        return b;
    }

    firmware_tree tree;
    // Lies inside the temporary folder of tree, which must therefore be declared before it.
    std::filesystem::path flash_file = tree.folder.path() / "flash0.bin";
    console_log log;
    std::unique_ptr<inprocess_host> host;
    card_handle card;
    std::unique_ptr<firmware_manage> panel;
    ezgui_testing::headless_ui ui{1000, 900};
    // Looks the panel up at each call, so a test can replace the panel and go on drawing with the
    // same function. The window has a fixed place and covers the whole 1000 by 900 display.
    std::function<void()> body = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1000, 900));
        ImGui::Begin("panel");
        panel->draw();
        ImGui::End();
    };
};

TEST_F(PanelOnBoard, ListsBootVersionsAndTheStage2FoldersOfTheChosenOneWithItsDescription)
{
    start();
    // The first frame has chosen row 0 in both lists by itself, which is why the description of
    // 1d1s is already loaded without a click.
    ASSERT_EQ(panel->boot_dir.count, 2u);
    EXPECT_EQ(panel->boot_dir.entries[0].name, "v1");
    EXPECT_EQ(panel->boot_dir.entries[1].name, "v2");
    ASSERT_EQ(panel->stage2_dir.count, 2u);
    EXPECT_EQ(panel->stage2_dir.entries[0].name, "1d1s");
    EXPECT_EQ(panel->stage2_dir.entries[1].name, "4d4s");
    ASSERT_TRUE(panel->pair.firmware_info);
    EXPECT_NE(std::string(panel->pair.firmware_info.get()).find("1d1s"), std::string::npos);

    // Another stage-2 row loads its description; another boot version relists and reloads at the same row.
    ASSERT_TRUE(ui.click("stage2 row 1", body));
    EXPECT_EQ(panel->stage2_applied, 1);
    EXPECT_NE(std::string(panel->pair.firmware_info.get()).find("4d4s"), std::string::npos);
    ASSERT_TRUE(ui.click("boot row 1", body));
    EXPECT_EQ(panel->boot_applied, 1);
    EXPECT_EQ(panel->stage2_dir.entries[0].folder, tree.kind_folder().string() + "/v2/");
    EXPECT_EQ(panel->stage2_applied, 1);
    EXPECT_EQ(panel->boot_image_path(), tree.boot_image(2).string());

    // A current name that matches no row leaves the highlight; a matching one moves it.
    panel->current_name = "9d9s";
    // The flag asks the next frame to look for the name. The click above left row 1 highlighted,
    // so the unknown name has to keep 1, and 1d1s then moves the highlight to 0.
    panel->select_by_name = true;
    ui.frame(body);
    EXPECT_EQ(panel->stage2_list_index, 1u);
    panel->current_name = "1d1s";
    panel->select_by_name = true;
    ui.frame(body);
    EXPECT_EQ(panel->stage2_list_index, 0u);
    EXPECT_FALSE(panel->select_by_name);

    // A running boot version past the list highlights its last row.
    panel->boot_list_index = 7;
    ui.frame(body);
    EXPECT_EQ(panel->boot_list_index, 1u);
}

// The sequence by frames: the press sets update_boot, the next frame starts the worker, the first
// frame after its end joins it and sets update_stage2, and one more frame starts the block write
// and returns to idle. Each step is checked by drawing single frames.
TEST_F(PanelOnBoard, UpdateAllWritesTheBootImageThenTheStage2BlockOnceFrameByFrame)
{
    start();
    ASSERT_TRUE(ui.click("stage2 row 1", body));   // 4d4s
    faulty_flash_board& board = *host->faulty[0];
    board.close_gate();   // the boot job stays in progress until the test lets it go on

    ASSERT_TRUE(ui.click("Update All", body));
    EXPECT_EQ(panel->update_all_state, firmware_manage::update_boot) << "the press frame only moves to state 1";
    EXPECT_FALSE(panel->busy);
    ui.frame(body);
    EXPECT_TRUE(panel->busy) << "the next frame starts the worker";
    EXPECT_EQ(panel->update_all_state, firmware_manage::update_boot);
    // Once the worker is known to wait at the gate it cannot finish, so the checks made while busy
    // do not depend on timing.
    ASSERT_TRUE(wait_for([&] { return board.someone_waits(); }));

    // While busy: Update All, the stage-2 buttons and the lists change nothing.
    ASSERT_TRUE(ui.click("Update All", body));
    ASSERT_TRUE(ui.click("Config Stage2 Firmware", body));
    ASSERT_TRUE(ui.click("Read Stage2 Firmware", body));
    ASSERT_TRUE(ui.click("boot row 1", body));
    ASSERT_TRUE(ui.click("stage2 row 0", body));
    // click succeeds on locked buttons too, so it is the unchanged state and the missing log lines
    // that prove the lock.
    EXPECT_EQ(panel->update_all_state, firmware_manage::update_boot);
    EXPECT_TRUE(panel->busy);
    EXPECT_EQ(panel->boot_applied, 0);
    EXPECT_EQ(panel->stage2_chosen, 1);
    EXPECT_FALSE(log.has("Firmware Boot Info Config"));
    EXPECT_FALSE(log.has("Query Stage2"));

    board.open_gate();
    // Polls without drawing, so that the frame after it is certain to be the first that sees the
    // worker ended.
    ASSERT_TRUE(wait_for([&] { return !panel->running.load(); }));
    ui.frame(body);
    EXPECT_FALSE(panel->busy) << "the first frame after the worker ended joins it";
    EXPECT_EQ(panel->update_all_state, firmware_manage::update_stage2);
    EXPECT_FALSE(log.has("Firmware Boot Info Config"));
    ui.frame(body);
    EXPECT_EQ(panel->update_all_state, firmware_manage::update_idle);
    EXPECT_TRUE(panel->busy) << "the stage-2 write runs on the worker too";
    finish_job();
    EXPECT_EQ(log.count("Firmware Boot Info Config Success!"), 1u);
    // More frames in the idle state, to show that nothing starts the stage-2 write a second time.
    for (int i = 0; i < 5; ++i)
        ui.frame(body);
    EXPECT_EQ(log.count("Firmware Boot Info Config Success!"), 1u) << "exactly one stage-2 write";
    EXPECT_EQ(log.count("Boot Firmware File Config Success!"), 1u);

    // The log tells the story in order.
    const std::string text = log.text();
    std::size_t at = 0;
    for (const char* line : {"* Start download Boot Firmware...\n", "Boot Firmware File is 70001 bytes\n",
                             "Boot Firmware File Config Success!\n", "Current Boot Version is v1. \n",
                             "* Need PowerOFF PC and Reboot.\n", "Firmware Boot Info Config Success!\n",
                             "Current Firmware Name is 4d4s.\n", "* Need PowerOFF PC and Reboot.\n"}) {
        // Each search begins behind the former match, which enforces the order. It also means the
        // power-off line must appear twice, once after the boot image and once after the block.
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << text;
        at = found + 1;
    }

    // The flash: the image at its start, the rest of its last sector erased, the block naming 4d4s, 3-byte mode.
    const auto& image = tree.images[1];
    EXPECT_EQ(host->flash_bytes(0, 0, image.size()), image);
    // Rounds up to the next 4 KiB boundary: 70001 bytes end in the sector that closes at 73728,
    // which leaves 3727 bytes that were erased but not programmed.
    const std::size_t sector_end = (image.size() + 0xFFF) & ~std::size_t{0xFFF};
    EXPECT_EQ(host->flash_bytes(0, static_cast<uint32_t>(image.size()), sector_end - image.size()),
              erased(sector_end - image.size()));
    // Read with the simulator's parser, so the block is judged by other code than the code that
    // wrote it.
    const cxp_sim::boot_info_fields block = cxp_sim::parse_boot_info(host->flash_bytes(0, 0x03E00000, 512).data());
    EXPECT_TRUE(block.valid);
    EXPECT_EQ(block.name, "4d4s");
    EXPECT_EQ(block.prefix, "cxp6_");
    host->with_flash(0, [](cxp_sim::nor_flash& f) { EXPECT_FALSE(f.four_byte_mode()); });

    // The next start-up of the board runs the variant the block names.
    panel.reset();
    // The panel is gone and the card closed before the host goes, as in TearDown. The new host
    // opens the same flash file, so only what was stored there can decide the variant.
    pcie_close(&card);
    host.reset();
    host = std::make_unique<inprocess_host>(std::vector<std::string>{board_profile(flash_file)}, tree.folder.path());
    ASSERT_TRUE(pcie_open(&card, 0));
    cxp_driver::PCIE_BOARD_INFO info{};
    ASSERT_TRUE(ioctl_get_board_info(&card, &info));
    EXPECT_STREQ(info.firmware_variant, "4d4s");
    cxp_driver::PCIE_FPGA_STATUS status{};
    ASSERT_TRUE(ioctl_get_fpga_status(&card, &status));
    EXPECT_EQ(status.topology, 4u);
}

TEST_F(PanelOnBoard, BootImagesThatCannotBeWrittenWholeAreRefusedOrReportedAsFailed)
{
    // The oversized case is one byte too long: the limit of 65011712 bytes equals 0x03E00000, the
    // address where the boot information begins. The first three cases must be refused before the
    // flash is touched; the last fails while it is being written.
    const struct {
        const char* name;
        std::function<void(PanelOnBoard&)> arrange;
        const char* expected;   // log line
        bool flash_untouched;
    } cases[] = {
        {"missing image", [](PanelOnBoard& t) { std::filesystem::remove(t.tree.boot_image(1)); },
         "Boot Firmware was not found!", true},
        {"empty image", [](PanelOnBoard& t) { std::filesystem::resize_file(t.tree.boot_image(1), 0); },
         "Boot Firmware was not found!", true},
        {"image reaching into the boot information",
         [](PanelOnBoard& t) { std::filesystem::resize_file(t.tree.boot_image(1), BOOT_IMAGE_MAX_SIZE + 1); },
         "more than the 65011712 bytes below the boot information", true},
        {"a bit dropped while programming", [](PanelOnBoard& t) { t.host->faulty[0]->drop_next_programmed_bit(); },
         "Boot Firmware File Config Failed!", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new board. The log is cleared only after the old worker has ended, the
        // flash file is removed while no host uses it, and the image is restored because a former
        // case may have deleted or resized it.
        TearDown();
        log_console_instance().clear();
        std::filesystem::remove(flash_file);
        cxp_sim::write_file_bytes(tree.boot_image(1), tree.images[1]);
        start();
        // Runs after start(), so the panel has already listed v1, and the damage is met only by
        // the job itself.
        c.arrange(*this);
        run_boot_job();
        EXPECT_TRUE(log.has(c.expected)) << log.text();
        EXPECT_FALSE(log.has("Config Success")) << log.text();
        EXPECT_FALSE(log.has("Need PowerOFF")) << log.text();
        EXPECT_TRUE(log.has("Current Boot Version is v1. ")) << "the worker still closes its report";
        // An untouched flash still reads as erased at its start. For the last case the board has
        // to confirm that it really dropped a bit, or the failure could have another cause.
        if (c.flash_untouched)
            EXPECT_EQ(host->flash_bytes(0, 0, 4096), erased(4096));
        else
            EXPECT_TRUE(host->faulty[0]->bit_dropped());
        // Leaving 4-byte mode is required after a refused or failed job as well.
        host->with_flash(0, [](cxp_sim::nor_flash& f) { EXPECT_FALSE(f.four_byte_mode()); });
    }
}

TEST_F(PanelOnBoard, Stage2WriteNeedsADescriptionAndANameThatFitsTheBlock)
{
    // One character more than the 63 that fit in the 64-byte name field with the terminator.
    const std::string long_name(64, 'n');
    std::filesystem::create_directories(tree.stage2_folder(1, long_name));
    std::ofstream(tree.stage2_folder(1, long_name) / "firmware_info.dat") << R"({"version": 1})";
    std::filesystem::create_directories(tree.stage2_folder(1, "nodesc"));
    // Comes after the folders were created, because the lists are checked as they stand after the
    // first frame.
    start();
    ASSERT_EQ(panel->stage2_dir.count, 4u);   // 1d1s, 4d4s, nnn..., nodesc
    // The rows are sorted by name: "nn" comes before "no", so row 2 is the long name and row 3 the
    // folder without a description.
    const struct {
        const char* row;
        const char* expected;
    } cases[] = {
        {"stage2 row 3", "The firmware info file was not found!\n"},
        {"stage2 row 2", "is longer than 63 characters; nothing was written!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        log_console_instance().clear();
        ASSERT_TRUE(ui.click(c.row, body));
        ASSERT_TRUE(ui.click("Config Stage2 Firmware", body));
        // Checked without waiting for a job: both refusals are logged by the time the click
        // returns.
        EXPECT_TRUE(log.has(c.expected)) << log.text();
        EXPECT_FALSE(log.has("Boot Info Config")) << log.text();
        EXPECT_EQ(host->flash_bytes(0, 0x03E00000, 512), erased(512));
    }
    // The panel text tells why nothing can be written.
    ASSERT_TRUE(ui.click("stage2 row 3", body));
    EXPECT_FALSE(panel->pair.firmware_info);

    // With a description the block is written and reads back.
    ASSERT_TRUE(ui.click("stage2 row 0", body));
    ASSERT_TRUE(ui.click("Config Stage2 Firmware", body));
    finish_job();
    EXPECT_TRUE(log.has("Firmware Boot Info Config Success!"));
    // Cleared so that the name found below can come only from the read job, not from the write
    // before it.
    log_console_instance().clear();
    ASSERT_TRUE(ui.click("Read Stage2 Firmware", body));
    finish_job();
    EXPECT_TRUE(log.has("Current Stage2 Firmware Name is 1d1s.\n")) << log.text();
}

// Every flash job runs on the worker: the window keeps drawing with the job's progress, the buttons that could
// start another job are locked, and a failed stage-2 write says why.
TEST_F(PanelOnBoard, Stage2JobsRunOnTheWorkerWithProgressAndAFailureSaysWhy)
{
    start();
    ASSERT_TRUE(ui.click("stage2 row 1", body));   // 4d4s
    faulty_flash_board& board = *host->faulty[0];
    board.close_gate();
    ASSERT_TRUE(ui.click("Config Stage2 Firmware", body));
    EXPECT_TRUE(panel->busy);
    EXPECT_EQ(panel->job, firmware_manage::job_stage2_write);
    // The job is held in the flash from here on, so the three frames and the two clicks that
    // follow certainly fall within it.
    ASSERT_TRUE(wait_for([&] { return board.someone_waits(); }));
    for (int i = 0; i < 3; ++i)
        ui.frame(body);   // the GUI thread is not held by the flash
    EXPECT_TRUE(ui.has("job progress"));
    ASSERT_TRUE(ui.click("Config Boot Firmware", body));
    ASSERT_TRUE(ui.click("Read Stage2 Firmware", body));
    EXPECT_EQ(panel->job, firmware_manage::job_stage2_write) << "no second job while one runs";
    board.open_gate();
    finish_job();
    EXPECT_FALSE(ui.has("job progress"));
    EXPECT_EQ(log.count("Firmware Boot Info Config Success!"), 1u);
    EXPECT_FALSE(log.has("Start download"));
    EXPECT_STREQ(flash_block().stage2_name, "4d4s");

    // A flash that stays busy: the write fails within the poll limit and names the reason.
    const flash_poll_limits saved = flash_get_poll_limits();
    flash_set_poll_limits({50, 50});
    host->with_flash(0, [](cxp_sim::nor_flash& f) { f.set_stuck_busy(true); });
    ASSERT_TRUE(ui.click("Config Stage2 Firmware", body));
    finish_job();
    flash_set_poll_limits(saved);
    host->with_flash(0, [](cxp_sim::nor_flash& f) { f.set_stuck_busy(false); });
    EXPECT_TRUE(log.has("Firmware Boot Info Config Failed! Error No.: -3, the flash stayed busy past its time limit."))
        << log.text();
}

TEST_F(PanelOnBoard, JobsOnABoardThatIsNotOpenFailAtOnce)
{
    start();
    // Closes the card under a living panel, which keeps its pointer to it; each of the three jobs
    // then has to report its own failure.
    pcie_close(&card);
    const auto started = std::chrono::steady_clock::now();
    run_boot_job();
    ASSERT_TRUE(ui.click("Config Stage2 Firmware", body));
    ASSERT_TRUE(ui.click("Read Stage2 Firmware", body));
    finish_job();
    // A wide bound that only separates failing early from waiting on a board that will not answer.
    // It is measured with steady_clock, which changes to the system time do not affect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(log.has("The board is not open!"));
    EXPECT_TRUE(log.has("Boot Firmware File Config Failed!"));
    EXPECT_TRUE(log.has("Firmware Boot Info Config Failed!"));
    EXPECT_TRUE(log.has("Query Stage2 Firmware Info failed!"));
    EXPECT_FALSE(log.has("Success"));
}

TEST_F(PanelOnBoard, WithoutBootVersionsTheBootJobOnlyEndsAndUpdateAllStillWritesNothingWithoutAStage2)
{
    start();
    // The folder goes after the board started from it.
    std::filesystem::remove_all(tree.kind_folder());
    // The first panel had filled its lists in start(), so a second one is built to scan with the
    // folder gone.
    panel = std::make_unique<firmware_manage>(&card, 0, true);
    ui.frame(body);
    EXPECT_EQ(panel->boot_dir.count, 0u);
    ASSERT_TRUE(ui.click("Update All", body));
    // With no boot version the first stage has nothing to start and passes on, and the second
    // stops at the missing description; the frames are drawn until the state is idle again.
    ASSERT_TRUE(wait_for([&] {
        ui.frame(body);
        return panel->update_all_state == firmware_manage::update_idle;
    }));
    EXPECT_FALSE(log.has("Start download"));
    EXPECT_TRUE(log.has("The firmware info file was not found!\n"));
    EXPECT_EQ(host->flash_bytes(0, 0, 4096), erased(4096));
}

TEST_F(PanelOnBoard, DeletingThePanelWaitsForItsWorker)
{
    start();
    host->faulty[0]->close_gate();
    ASSERT_TRUE(ui.click("Config Boot Firmware", body));
    ui.frame(body);
    ASSERT_TRUE(panel->busy);
    ASSERT_TRUE(wait_for([&] { return host->faulty[0]->someone_waits(); }));
    // Has to be started before the reset, which blocks this thread until the worker ends and so
    // could not open the gate itself. The delay gives the reset time to begin waiting while the
    // gate is still closed.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        host->faulty[0]->open_gate();
    });
    panel.reset();
    opener.join();
    EXPECT_TRUE(log.has("Current Boot Version is v1. ")) << "the job ran to its end before the panel went";
}

TEST(FirmwareInfo, ShowsNumberAndStringMembersOnly)
{
    ezgui_testing::headless_ui ui;
    boot_info_pair pair;
    // The value holds printf conversions: if it were used as a format string, %s and %n would read
    // arguments that do not exist.
    const std::string json = R"({"version": 3, "date": "2023", "list": [1, 2], "name": "%s%n"})";
    // One byte more than the text for the terminator, because the description is used as a C
    // string.
    pair.firmware_info = std::make_unique<char[]>(json.size() + 1);
    std::memcpy(pair.firmware_info.get(), json.c_str(), json.size() + 1);
    ui.frame([&] {
        ImGui::Begin("info");
        // ImGui's text logging copies what is drawn to the clipboard, so the test can check the
        // visible text without looking at pixels. It has to be finished before the clipboard is
        // read.
        ImGui::LogToClipboard();
        draw_firmware_info(pair);
        ImGui::LogFinish();
        ImGui::End();
    });
    EXPECT_NE(ui.clipboard.find("version : 3"), std::string::npos) << ui.clipboard;
    EXPECT_NE(ui.clipboard.find("date : 2023"), std::string::npos);
    EXPECT_NE(ui.clipboard.find("name : %s%n"), std::string::npos) << "texts are shown as they stand";
    EXPECT_EQ(ui.clipboard.find("list"), std::string::npos);
}

} // namespace
