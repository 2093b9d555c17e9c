// The board tester's monitors, event recorder and connection test: revision and voltage decoding, event-FIFO
// interval lines over a stand-in FIFO, and the connection test against a simulated camera.
#include <cxp_probe/main_window.h>
#include <cxp_probe/monitors.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_sim/board_factory.h>
#include <ezgui_headless.h>
#include <kdf_host/inprocess.h>

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

namespace {

TEST(ProbeMonitors, RevisionAndVoltageDecoding)
{
    // The first argument selects the format. For 384 and 385 the value is in hundredths, padded to
    // two digits: 105 gives 1.05 and 7 gives 0.07. For 386 the parts are packed: 0x01, 0x02 and
    // 0x0B read as 1.2.11.
    EXPECT_EQ(fpga_revision_text(384, 105), "v1.05");
    EXPECT_EQ(fpga_revision_text(385, 7), "v0.07");
    EXPECT_EQ(fpga_revision_text(386, 0x0102000B), "v1.2.11");
    // The scale is 800 counts a volt: 19200 / 800 = 24. In the next line bit 16 is masked off and
    // the remaining 800 gives 1 V.
    EXPECT_DOUBLE_EQ(pocxp_volts(19200), 24.0);
    EXPECT_DOUBLE_EQ(pocxp_volts(0x10000 | 800), 1.0) << "only the low 16 bits count";
    EXPECT_STREQ(pocxp_state_text(3), "Power24V ");
    // A state without a text gives a null pointer, which a caller has to check before printing.
    EXPECT_EQ(pocxp_state_text(4), nullptr);
}

// A stand-in for the board's event FIFO registers.
struct fake_fifo {
    std::deque<std::pair<uint64_t, uint32_t>> events;   // timestamp (10 ns), kind
    uint32_t count_override = 0;                        // non-zero: what the count register reads
    // Counts reads of every register, so a test can bound the bus traffic of one refresh.
    uint32_t reads = 0;
    // The event popped last. It is kept so that the reads of its low half and its kind describe
    // the same event as the high half.
    std::pair<uint64_t, uint32_t> current{};
    // Reading 0x401 pops the next event and returns the high half of its timestamp; 0x400 and
    // 0x402 then return the low half and the kind. A reader that does not begin with 0x401 gets
    // the previous event's values. On an empty queue 0x401 pops nothing and the last event
    // repeats.
    uint32_t read(uint32_t reg)
    {
        ++reads;
        switch (reg) {
        case 0x403: return count_override ? count_override : static_cast<uint32_t>(events.size());
        case 0x401:
            if (!events.empty()) {
                current = events.front();
                events.pop_front();
            }
            return static_cast<uint32_t>(current.first >> 32);
        case 0x400: return static_cast<uint32_t>(current.first);
        case 0x402: return current.second;
        default: return 0;
        }
    }
};

TEST(ProbeEventRecorder, IntervalLinesFromTheFifo)
{
    const uint64_t base = 0x1'0000'0000ull;   // timestamps beyond 32 bits
    // Timestamps count 10 ns, so 1000000 of them are 10000 us. The first event shown has nothing
    // before it and reads 0. In the first case the unticked kind 0 event at base + 50 leaves the
    // frame_sof interval alone: it is still measured from base.
    const struct {
        const char* name;
        std::vector<std::pair<uint64_t, uint32_t>> events;
        std::vector<int> kinds;
        // In the second case the third event comes 1000000 x 10 ns = 10000 us after the second,
        // above the 5000 us limit, and is hidden. It still becomes the reference for the next one:
        // 1200000 - 1100000 = 100000, or 1000 us, printed as index 2.
        bool short_only;
        // In the third case the two dropped events use up no index, so the one that passes is
        // index 0 with interval 0.
        std::vector<std::string> lines;
    } cases[] = {
        {"frame_sof only: 0, then the frame period",
         {{base, 4}, {base + 50, 0}, {base + 1000000, 4}, {base + 2000000, 4}},
         {4},
         false,
         {"Index 0 frame_sof_etime       is 0.00 us", "Index 1 frame_sof_etime       is 10000.00 us",
          "Index 2 frame_sof_etime       is 10000.00 us"}},
        {"short intervals only hides long ones without advancing the index",
         {{base, 0}, {base + 100000, 0}, {base + 1100000, 0}, {base + 1200000, 0}},
         {0},
         true,
         {"Index 0 trigger_rising_etime  is 0.00 us", "Index 1 trigger_rising_etime  is 1000.00 us",
          "Index 2 trigger_rising_etime  is 1000.00 us"}},
        {"kinds past 7 and unticked kinds are dropped", {{base, 9}, {base + 10, 1}, {base + 20, 5}}, {5}, false,
         {"Index 0 frame_eof_etime       is 0.00 us"}},
    };
    for (const auto& c : cases) {
        fake_fifo fifo;
        fifo.events.assign(c.events.begin(), c.events.end());
        event_filter filter;
        for (int k : c.kinds)
            filter.kinds[k] = true;
        filter.short_only = c.short_only;
        // The limit is set for all cases but acts only with short_only: the first case prints
        // intervals of 10000 us.
        filter.min_interval_us = 5000.0f;
        // The state carries the index and the previous times from one drain to the next, so each
        // case needs a fresh one.
        event_state state;
        log_console log;
        drain_events([&](uint32_t r) { return fifo.read(r); }, filter, state, log);
        std::vector<std::string> got = log.lines();
        got.pop_back();   // the open line after the last line feed
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST(ProbeEventRecorder, ReadsAtMostTheFifosDepthPerRefresh)
{
    fake_fifo fifo;
    fifo.count_override = 0xFFFFFFFF;   // a board gone away reads all ones
    event_filter filter;
    event_state state;
    log_console log;
    // The result counts events read, not lines printed: no kind is ticked here, yet it equals the
    // full depth. The bogus count is cut to that depth, or the loop would run four billion times.
    EXPECT_EQ(drain_events([&](uint32_t r) { return fifo.read(r); }, filter, state, log), EVENT_FIFO_DEPTH);
    // One read of the count register, then three for each event.
    EXPECT_EQ(fifo.reads, 1 + 3 * EVENT_FIFO_DEPTH);
}

TEST(ProbeEventRecorder, RefreshOffKeepsTheFifoClearedAndRefreshPacesTheReads)
{
    card_handle card;   // not open: reads give 0
    ezgui_menu_cxp_event recorder(&card);
    // A value other than 0 makes the reset by the next poll visible.
    recorder.state.counter = 5;
    recorder.poll(1.0f);
    EXPECT_EQ(recorder.state.counter, 0u);
    recorder.refresh_on = true;
    // The poll at 1.0 with refresh off also recorded its time, so 50 ms have passed here and 200
    // ms at the poll at 1.2.
    recorder.poll(1.05f);
    EXPECT_EQ(recorder.last_refresh, 1.0f) << "a 100 ms refresh does not read after 50 ms";
    recorder.poll(1.2f);
    EXPECT_EQ(recorder.last_refresh, 1.2f);
}

std::string board_with_camera()
{
    // One camera on links 0 and 1 of a four-link board, which gives the connected mask 0x3 and
    // leaves link 2 without a report.
    return R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}, "frame_rate": 100,
"cameras": [{"links": [0, 1]}]})";
}

using ezgui_testing::wait_for;

uint32_t camera_test_mode(ezgui_ctrl_cxp& cxp, card_handle& card)
{
    // The connection test's thread may be talking to the camera at the same moment, so the
    // register is read under the camera lock.
    cxp::os::ScopedLock lock(card.camera_lock);
    // The start value is neither 0 nor 1, so a read that fills in nothing cannot pass for a test
    // mode.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(cxp.device->remote_access(0x401C, &v, 4, true, true), 0);
    return v;
}

// Standard output goes into a file while the object lives; what was written so far can be read at any time, also
// while another thread writes.
class stdout_file {
public:
    stdout_file()
    {
        // Text still buffered from before belongs to the original output and has to leave before
        // the descriptor is switched.
        std::fflush(stdout);
        fd_ = ::open((folder_ / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(STDOUT_FILENO);
        // Output is redirected only when the original descriptor was saved too; otherwise it could
        // not be restored.
        if (fd_ >= 0 && saved_ >= 0)
            ::dup2(fd_, STDOUT_FILENO);
    }
    ~stdout_file()
    {
        // Flushing before the switch back puts the remaining buffered text into the file instead
        // of the original output.
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would restore standard output and close the same descriptors a second time.
    stdout_file(const stdout_file&) = delete;
    stdout_file& operator=(const stdout_file&) = delete;

    // Standard output is a duplicate of fd_ and shares its file offset. pread() does not move that
    // offset, so a read in the middle of the test leaves the writer's position alone. Text still
    // in the stdio buffer is not seen, and any failure gives an empty string.
    std::string text() const
    {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0)
            return {};
        std::string text(static_cast<size_t>(st.st_size), '\0');
        const ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
        // The text is cut to the bytes really read, which may be fewer than the size asked for.
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return text;
    }

private:
    // Declared first and so destroyed last: the folder goes after the destructor body has closed
    // the file in it.
    cxp::test::temp_folder folder_{"cxp_probe_stdout"};
    int fd_ = -1;
    int saved_ = -1;
};

// True once the text holds a whole report of the connection test: its last link's line and the closing line.
bool holds_a_report(const std::string& text, uint32_t last_link)
{
    // The closing line is searched from the last link's line onward, so the closing line of an
    // earlier section does not count.
    const size_t at = text.find("通道 " + std::to_string(last_link) + " 相机端下发数据包计数 ");
    return at != std::string::npos && text.find("\n**********************************\n", at) != std::string::npos;
}

TEST(ProbeConnectionTest, RunsWhileTheSwitchIsOnAndLeavesTheCameraOutOfTestMode)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board_from_profile_text(board_with_camera()));
    auto previous = cxp::devif::set_backend(std::make_shared<kdf_host::inprocess_boards>(std::move(boards)));
    {
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        ezgui_menu_probe_main main(&card);
        main.cxp->requested = true;
        // Each tick moves the negotiation on. It has ended when the request is taken and no
        // discovery is left; testing just one of the two could stop the wait too early.
        ASSERT_TRUE(wait_for([&] {
            main.tick_all();
            return !main.cxp->requested && !main.cxp->discovery;
        }));
        ASSERT_TRUE(main.cxp->device);
        ASSERT_EQ(main.cxp->device->get_discovery_status().connected_link_mask, 0x3u);

        // Failures found while standard output goes into the file are printed with what it caught.
        std::string out;
        // The starting values are chosen so that a step that is skipped fails its check: if the
        // test does not start, reported stays false.
        bool started = false, stopped = true, reported = false;
        uint32_t mode_during = 0, mode_after = 0;
        {
            stdout_file capture;
            // The switch belongs to the hd panel. on_tick() hands it to the connection test and
            // update() acts on it, so both calls are needed, in this order, for the start and for
            // the stop.
            main.hd->rxtx_self_test = true;
            main.on_tick();
            main.connection->update();
            started = main.connection->test != nullptr;
            if (started) {
                mode_during = camera_test_mode(*main.cxp, card);
                // The test's thread reports at once when it gets to run: the switch stays on until it has.
                reported = wait_for([&] { return holds_a_report(capture.text(), 1); });
            }
            main.hd->rxtx_self_test = false;
            main.on_tick();
            main.connection->update();
            stopped = main.connection->test == nullptr;
            // Read after the update that ends the test, so it shows the mode the camera was left
            // in.
            mode_after = camera_test_mode(*main.cxp, card);
            out = capture.text();
        }
        ASSERT_TRUE(started) << out;
        EXPECT_TRUE(reported) << "no report within the bound\n" << out;
        EXPECT_EQ(mode_during, 1u) << out;
        EXPECT_TRUE(stopped) << out;
        EXPECT_EQ(mode_after, 0u) << out;
        EXPECT_NE(out.find("* Connection Test Started!"), std::string::npos) << out;
        EXPECT_NE(out.find("通道 0 上传错误计数 0 上传数据包计数 "), std::string::npos) << out;
        EXPECT_NE(out.find("通道 1 相机端下发数据包计数 "), std::string::npos) << out;
        EXPECT_EQ(out.find("通道 2 "), std::string::npos) << "only connected links";
        EXPECT_NE(out.find("* Connection Test Stopped!"), std::string::npos) << out;

        // Without a device the switch starts nothing.
        ezgui_connection_test idle(&card);
        idle.run_switch = true;
        idle.update();
        EXPECT_FALSE(idle.test);
        pcie_close(&card);
    }
    cxp::devif::set_backend(previous);
}

TEST(ProbeMonitors, MonitorWindowShowsTheBoardAndTheHealthRecord)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board_from_profile_text(board_with_camera()));
    auto previous = cxp::devif::set_backend(std::make_shared<kdf_host::inprocess_boards>(std::move(boards)));
    {
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        ezgui_menu_monitor monitor(&card);
        // No frame loop runs here, so each child is updated once by hand to read the board before
        // anything is drawn.
        for (auto& child : monitor.children)
            child.second->update();
        EXPECT_TRUE(monitor.info->read);
        ezgui_testing::headless_ui ui;
        ui.frame([&] {
            // ImGui copies the text drawn between these two calls to the clipboard, where the test
            // can search it. Both have to lie within the same frame.
            ImGui::LogToClipboard();
            monitor.draw_all();
            ImGui::LogFinish();
        });
        // Only the fixed part of each line is compared, so a measured value such as the
        // temperature may vary.
        for (const char* line : {"Corvane Quad CXP6", "Product ID  : CVQ000000000000", "PCIe x4, current speed 5.0 Gb/s",
                                 "FPGA temperature is", "Link 0 "})
            EXPECT_NE(ui.clipboard.find(line), std::string::npos) << line << "\n" << ui.clipboard;
        pcie_close(&card);
    }
    cxp::devif::set_backend(previous);
}

} // namespace
