// The grabber's capture path against a simulated board served in process: geometry, the board's pattern
// reaching the screen slot intact, a slow GUI dropping frames with at most three buffers out of the DMA queue,
// and stop freeing everything.
#include <cxp_probe/grabber.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_sim/board.h>
#include <cxp_sim/board_factory.h>
#include <kdf_host/inprocess.h>

#include <ezgui_headless.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(GrabberGeometry, SizesIn64BitsFromBoundedInputs)
{
    // The buffer size follows the stride and the DMA line follows the width. Mono10 with width 640
    // and stride 1024 needs 2 x 1024 x 480 = 983040 bytes, while its dma_line stays 640, a count
    // of samples and not of bytes. Three channels triple both: 3 x 640 = 1920 for the line.
    const struct {
        const char* name;
        capture_geometry in;
        int32_t stride;
        // The last case comes to 6 x 2^32 = 25769803776 bytes, which a 32-bit product would wrap
        // to 0.
        uint64_t bytes;
        int64_t dma_line;
    } cases[] = {
        {"stride below the width becomes the width", {640, 480, 100, 8, 1, 8}, 640, 640ull * 480, 640},
        {"Mono10: two bytes a pixel", {640, 480, 1024, 10, 1, 8}, 1024, 2ull * 1024 * 480, 640},
        {"Bayer2RGB triples line and stride", {640, 480, 640, 8, 3, 8}, 640, 3ull * 640 * 480, 1920},
        {"negative sizes clamp to 1", {-5, -7, -1, 8, 1, 8}, 1, 1, 1},
        {"odd bit depth reads as 8", {16, 2, 16, 9, 1, 8}, 16, 32, 16},
        {"largest sides in 64 bits", {65536, 65536, 65536, 16, 3, 8}, 65536, 2ull * 3 * 65536 * 65536, 3 * 65536},
    };
    for (const auto& c : cases) {
        // clamp() changes the geometry in place and the table is const, so each case works on a
        // copy.
        capture_geometry g = c.in;
        g.clamp();
        EXPECT_EQ(g.stride, c.stride) << c.name;
        EXPECT_EQ(g.buffer_bytes(), c.bytes) << c.name;
        EXPECT_EQ(g.dma_line_size(), c.dma_line) << c.name;
    }
    // These sides pass clamp() unchanged, as the last table case shows, so the total size needs
    // the separate check in fits().
    capture_geometry huge{65536, 65536, 65536, 16, 3, 8};
    huge.clamp();
    EXPECT_FALSE(huge.fits()) << "a buffer past the bound is refused before any allocation";
    // Too many buffers are cut to the limit by clamp(), unlike an oversized buffer, which it
    // leaves for fits() to report.
    capture_geometry many{16, 16, 16, 8, 1, 100000};
    many.clamp();
    EXPECT_EQ(many.buffer_count, capture_geometry::MAX_BUFFERS);
}

// Each test gets its own simulated board with the DMA already started. The tests produce frames
// with step_frames() and play the GUI by calling tick(), so they decide how far the GUI lags
// behind the board.
class GrabberCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::unique_ptr<cxp_sim::board>> list;
        list.push_back(cxp_sim::board_from_profile_text(
            R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}, "frame_rate": 100})"));
        // The fixture keeps its own pointer to the boards because board() steps frames through it,
        // past the driver interface the grabber uses.
        boards = std::make_shared<kdf_host::inprocess_boards>(std::move(list));
        // The backend has to be in place before pcie_open(), which finds board 0 through it.
        previous = cxp::devif::set_backend(boards);
        ASSERT_TRUE(pcie_open(&card, 0));
        grabber = std::make_unique<ezgui_ctrl_grabber>(&card, nullptr);
        // 64 x 16 at 8 bits gives 1024 bytes a buffer, with 8 buffers. dma_start() works from this
        // geometry, so it is set and clamped first.
        grabber->running_geometry = capture_geometry{64, 16, 64, 8, 1, 8};
        grabber->running_geometry.clamp();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(grabber->dma_start());
        grabber->capturing = true;   // the camera's own start is not part of these cases
    }
    void TearDown() override
    {
        // The grabber holds a pointer to the card, so it goes before the card is closed, and the
        // card is closed while the backend it was opened on is still installed.
        grabber.reset();
        pcie_close(&card);
        cxp::devif::set_backend(previous);
        testing::internal::GetCapturedStdout();
    }
    // Polls about once a millisecond for up to 60 seconds. The condition is tested before the
    // deadline, so one that already holds returns at once. It may have side effects: some tests
    // step a frame on each poll.
    bool wait_for(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    cxp_sim::board& board() { return boards->server(0).board(); }

    std::shared_ptr<kdf_host::inprocess_boards> boards;
    std::shared_ptr<cxp::devif::backend> previous;
    card_handle card;
    std::unique_ptr<ezgui_ctrl_grabber> grabber;
};

TEST_F(GrabberCapture, TheBoardsPatternReachesTheScreenSlotIntact)
{
    // A frame stepped before a buffer is armed would be lost, and this test steps just one, so it
    // waits for the arming first.
    ASSERT_TRUE(wait_for([&] { return grabber->armed.load(); }));
    board().step_frames(1);
    ASSERT_TRUE(wait_for([&] { return grabber->latest.valid.load(); }));
    // The low 24 bits give the frame number that the expected pattern is computed from. No further
    // frame is stepped, so the number still belongs to the frame in the slot.
    const uint32_t frame = read_card_reg(&card, 0x2020) & 0xFFFFFF;
    // The tick moves the frame from latest, where it arrived, to current, which the GUI shows.
    grabber->tick();
    ASSERT_TRUE(grabber->current.valid.load());
    // The stride equals the width here, so row 15, column 63 is byte 15 x 64 + 63 = 1023, the last
    // of the buffer.
    const uint8_t* data = grabber->current.buffer;
    for (uint32_t row = 0; row < 16; ++row)
        for (uint32_t col = 0; col < 64; ++col)
            ASSERT_EQ(data[row * 64 + col], cxp_sim::pattern_byte(frame, row, col)) << row << "," << col;
}

TEST_F(GrabberCapture, ASlowGuiDropsFramesWithAtMostThreeBuffersOut)
{
    // Stepping inside the wait covers the time before the buffers are armed: frames lost then are
    // simply followed by others.
    ASSERT_TRUE(wait_for([&] {
        board().step_frames(1);
        return grabber->latest.valid.load();
    }));
    grabber->tick();
    for (int round = 0; round < 5; ++round) {
        // No tick runs during these six steps, so once a frame fills the slot the later ones find
        // it taken.
        for (int i = 0; i < 6; ++i) {
            board().step_frames(1);
            // With 8 buffers, at most three out leaves at least five for the DMA. The check runs
            // while frames are still being delivered, not just after the round has settled.
            EXPECT_LE(grabber->buffers_out(), 3u);
        }
        // A tick on an empty slot would take nothing and leave the count below short of 6.
        ASSERT_TRUE(wait_for([&] { return grabber->latest.valid.load(); }));
        grabber->tick();   // one frame taken per round of six
        EXPECT_LE(grabber->buffers_out(), 3u);
    }
    // One frame taken before the loop and one in each of the five rounds make 6.
    EXPECT_EQ(grabber->taken.load(), 6u);
    // Frames that came while the slot was taken went back at once (how many depends on how far the event thread
    // kept up with the board; frames with no armed buffer are the board's own losses).
    EXPECT_GT(grabber->dropped.load(), 0u);
    // The DMA never ran dry: every buffer kept coming back.
    board().step_frames(1);
    ASSERT_TRUE(wait_for([&] { return grabber->latest.valid.load(); }));
}

TEST_F(GrabberCapture, StopJoinsTheThreadAndFreesEverything)
{
    // Frames until one arrives (the thread arms the buffers first).
    ASSERT_TRUE(wait_for([&] {
        board().step_frames(1);
        return grabber->latest.valid.load();
    }));
    // Taking a frame first means that a buffer is on screen when the stop comes, so the stop has
    // to account for that one too.
    grabber->tick();
    grabber->stop_clicked = true;
    grabber->tick();   // the DMA stops; the camera stop fails without a camera, so capturing stays
    EXPECT_FALSE(grabber->thread);
    EXPECT_TRUE(grabber->buffers.empty());
    EXPECT_EQ(grabber->buffers_out(), 0u);
    EXPECT_TRUE(grabber->capturing) << "a failed camera stop keeps capturing until a stop succeeds";
    grabber->tick();   // a second stop repeats, harmlessly
    EXPECT_TRUE(grabber->buffers.empty());
}

TEST(GrabberDraw, TheRegisterAccessWindowHoldsBothRegisterWindowsWhenOpen)
{
    card_handle card;
    ezgui_ctrl_grabber grabber(&card, nullptr);
    // Both tables name their register "mode", so the labels looked up below differ only in the
    // ending "card" or "camera".
    ASSERT_TRUE(grabber.card_registers.load(R"([{"name": "mode", "address": "0x2800"}])"));
    ASSERT_TRUE(grabber.camera_registers.load(R"([{"name": "mode", "address": "0x4014"}])"));
    ezgui_testing::headless_ui ui;
    auto body = [&] {
        ImGui::Begin("grabber");
        grabber.draw();
        ImGui::End();
    };
    // The flag is static and so shared by all grabbers. It is set explicitly before each frame and
    // put back at the end, or a later test would start with the window open.
    ezgui_ctrl_grabber::register_access_open = false;
    ui.frame(body);
    EXPECT_FALSE(ui.has("Write mode card"));
    ezgui_ctrl_grabber::register_access_open = true;
    ui.frame(body);
    EXPECT_TRUE(ui.has("Write mode card"));
    EXPECT_TRUE(ui.has("Write mode camera"));
    EXPECT_NE(ImGui::FindWindowByName("##RegisterAccess"), nullptr);
    ezgui_ctrl_grabber::register_access_open = false;
}

TEST(GrabberStart, WithoutACameraNothingStarts)
{
    std::vector<std::unique_ptr<cxp_sim::board>> list;
    list.push_back(cxp_sim::board_from_profile_text(
        R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}})"));
    auto previous = cxp::devif::set_backend(std::make_shared<kdf_host::inprocess_boards>(std::move(list)));
    {
        // The inner scope ends the card and the grabber before the previous backend is restored.
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        ezgui_ctrl_grabber grabber(&card, nullptr);
        grabber.start_clicked = true;
        testing::internal::CaptureStdout();
        grabber.tick();
        // The start gives up at the camera's frame size, so neither the capturing flag nor the
        // thread may be set afterwards.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Config Camera frame size failed!"), std::string::npos);
        EXPECT_FALSE(grabber.capturing);
        EXPECT_FALSE(grabber.thread);
        pcie_close(&card);
    }
    cxp::devif::set_backend(previous);
}

} // namespace
