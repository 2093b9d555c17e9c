// The board tester's panels: argument rule, trigger arithmetic, packet-size clamp, PoCXP values, and the CXP
// negotiation against simulated cameras served in process behind the driver client.
#include <cxp_probe/main_window.h>
#include <cxp_probe/panels.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_sim/board_factory.h>
#include <ezgui_headless.h>
#include <forwarding_backend.h>
#include <kdf_host/inprocess.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the request codes and the register writes of every connection it opens.
class recording_backend final : public host_testing::forwarding_backend {
public:
    using forwarding_backend::forwarding_backend;
    // Returns a copy made under the lock, so the caller can go through it while other threads go
    // on recording.
    std::vector<std::pair<uint32_t, uint32_t>> writes()
    {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<uint32_t> codes()
    {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    // Both lists are emptied under one lock, so no request can end up in one and be missing from
    // the other.
    void clear()
    {
        std::lock_guard lock(mutex_);
        writes_.clear();
        codes_.clear();
    }

private:
    // Every request code is recorded. A register write also has its payload taken apart: four
    // bytes of register number, then four of value. A shorter payload appears in codes() but not
    // in writes().
    void on_control(uint32_t code, std::span<const uint8_t> in) override
    {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
        if (code == cxp_driver::IOCTL_PCIE_PIO_WRITE && in.size() >= 8) {
            uint32_t reg = 0, value = 0;
            // The payload is a plain byte span with no promise of alignment, so the words are
            // copied out instead of read through a cast pointer.
            std::memcpy(&reg, in.data(), 4);
            std::memcpy(&value, in.data() + 4, 4);
            writes_.emplace_back(reg, value);
        }
    }

    std::mutex mutex_;
    std::vector<std::pair<uint32_t, uint32_t>> writes_;
    std::vector<uint32_t> codes_;
};

// The argument is the JSON text of the camera array; "[]" makes a board without cameras.
std::string board_with_cameras(const std::string& cameras)
{
    return R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}, "frame_rate": 100,
"cameras": )" + cameras + "}";
}

// Boards served in process while the object lives, with their register writes recorded.
class served_boards {
public:
    explicit served_boards(const std::vector<std::string>& profiles)
    {
        std::vector<std::unique_ptr<cxp_sim::board>> boards;
        for (const auto& p : profiles)
            boards.push_back(cxp_sim::board_from_profile_text(p));
        // The recorder wraps the in-process boards, so requests are noted on their way and still
        // reach the simulated board.
        recorder = std::make_shared<recording_backend>(std::make_shared<kdf_host::inprocess_boards>(std::move(boards)));
        previous_ = cxp::devif::set_backend(recorder);
    }
    // A test creates this object before its cards and panels, so they are destroyed first, while
    // their backend is still installed.
    ~served_boards() { cxp::devif::set_backend(previous_); }
    std::shared_ptr<recording_backend> recorder;

private:
    std::shared_ptr<cxp::devif::backend> previous_;
};

using ezgui_testing::wait_for;

TEST(ProbeArguments, FirstCharacterOfEachArgumentInItsRange)
{
    // Only the first character counts, so "12" is board 1. A board may be 0 to 9 and a channel 0
    // to 7: "9" is accepted as a board but gives channel 0, as "8" does. A letter, an empty string
    // or a missing argument gives 0 too.
    const struct {
        std::vector<const char*> argv;
        uint32_t board, channel;
    } cases[] = {
        {{"cxp_probe"}, 0, 0},          {{"cxp_probe", "12", "9"}, 1, 0}, {{"cxp_probe", "9", "7"}, 9, 7},
        {{"cxp_probe", "x", "3"}, 0, 3}, {{"cxp_probe", "", "8"}, 0, 0},  {{"cxp_probe", "5"}, 5, 0},
    };
    for (const auto& c : cases) {
        const probe_args a = parse_probe_args(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(a.board, c.board) << c.argv.size();
        EXPECT_EQ(a.channel, c.channel) << c.argv.size();
    }
}

TEST(ProbeArithmetic, TriggerRegistersPacketSizesAndPoCXPValues)
{
    // Times are in steps of 8 ns. A width of 1000 us is 1000 x 1000 / 8 = 125000 steps, and 187
    // frames a second is 125000000 / 187 = 668449, rounded down. A rate of 0 or less is treated as
    // 1.
    const struct {
        int32_t width, fps, number;
        trigger_values expected;
    } triggers[] = {
        {1000, 187, 5, {125000, 668449, 5}},
        {1000, 0, 0, {125000, 125000000, 0}},     // no division by zero
        {-5, -30, -1, {0, 125000000, 0}},         // negative inputs clamp
        {INT32_MAX, 1, 0, {(4294967u * 1000u) >> 3, 125000000, 0}},
    };
    for (const auto& t : triggers) {
        const trigger_values v = trigger_register_values(t.width, t.fps, t.number);
        EXPECT_EQ(v.width_8ns, t.expected.width_8ns) << t.width;
        EXPECT_EQ(v.period_8ns, t.expected.period_8ns) << t.fps;
        EXPECT_EQ(v.number, t.expected.number) << t.number;
    }
    // The result stays between 512 and 8192, and a size in between is rounded down: 4099 becomes
    // 4096.
    const std::pair<uint32_t, uint32_t> sizes[] = {{10000, 8192}, {100, 512}, {4099, 4096}, {512, 512}, {8192, 8192}};
    for (const auto& [in, out] : sizes)
        EXPECT_EQ(clamp_stream_packet_size(in), out) << in;
    // The panel's choice becomes a code first and the code a register value; the chain is checked
    // as a whole.
    EXPECT_EQ(pocxp_register_value(pocxp_code(0)), 0x00u);
    EXPECT_EQ(pocxp_register_value(pocxp_code(1)), 0xAAu);
    EXPECT_EQ(pocxp_register_value(pocxp_code(2)), 0xFFu);
    // At least one attempt is made whatever was typed, and the pause between attempts is held
    // between 0 and 60000 ms.
    EXPECT_EQ(clamp_retry_count(0), 1);
    EXPECT_EQ(clamp_retry_count(-4), 1);
    EXPECT_EQ(clamp_retry_interval_ms(-100), 0);
    EXPECT_EQ(clamp_retry_interval_ms(1 << 30), 60000);
}

TEST(ProbePanels, PoCXPAndTriggerWriteTheBoardOnlyOnChangeOrClick)
{
    served_boards boards({board_with_cameras("[]")});
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    auto& rec = *boards.recorder;
    // Collects the values written to one register in the order they were written, so back() is the
    // latest.
    auto writes_to = [&](uint32_t reg) {
        std::vector<uint32_t> values;
        for (const auto& [r, v] : rec.writes())
            if (r == reg)
                values.push_back(v);
        return values;
    };

    ezgui_ctrl_hd hd(&card);
    hd.update();
    EXPECT_TRUE(writes_to(0x300).empty()) << "the default writes nothing";
    // The order begins with 2 because 0 is the default and would write nothing at the start. The
    // second update with the same choice must not write again, which the total of 3 below
    // confirms.
    for (const auto& [choice, value] : {std::pair{2, 0xFFu}, {1, 0xAAu}, {0, 0x00u}}) {
        hd.pocxp_choice = choice;
        hd.update();
        hd.update();
        EXPECT_EQ(writes_to(0x300).back(), value) << choice;
    }
    EXPECT_EQ(writes_to(0x300).size(), 3u);
    // The fan request has a code of its own and is no register write, so it is looked for among
    // the codes.
    const auto codes = rec.codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), cxp_driver::IOCTL_PCIE_FAN_AUTO), codes.end());

    // Drops the hd panel's requests, so the checks below see the trigger panel's alone.
    rec.clear();
    ezgui_ctrl_trigger trigger(&card);
    trigger.tick();
    EXPECT_TRUE(rec.writes().empty());
    trigger.software_clicked = true;
    trigger.tick();
    // The same figures as in the arithmetic test for a width of 1000 and 187 frames a second, here
    // sent from the panel's defaults.
    EXPECT_EQ(writes_to(0x2802), std::vector<uint32_t>{125000});
    EXPECT_EQ(writes_to(0x2803), std::vector<uint32_t>{668449});
    EXPECT_EQ(writes_to(0x2805), std::vector<uint32_t>{1});
    trigger.software_clicked = false;
    trigger.mode = 2;
    trigger.input_index = 11;
    trigger.input_changed = true;
    trigger.falling_clicked = true;
    trigger.tick();
    EXPECT_EQ(writes_to(0x2800), std::vector<uint32_t>{2});
    // The input is written as a bit mask and not as an index: input 11 becomes 0x800.
    EXPECT_EQ(writes_to(0x2810), std::vector<uint32_t>{1u << 11});
    EXPECT_EQ(writes_to(0x280F), std::vector<uint32_t>{3});
    // The tick uses up the flag, so one change of input leads to one write.
    EXPECT_FALSE(trigger.input_changed);
    pcie_close(&card);
}

class Negotiation : public ::testing::Test {
protected:
    // Ticks the panel (as the frame loop does) until it is idle again.
    void run_until_idle(ezgui_ctrl_cxp& cxp)
    {
        // Ticking is part of the wait, since the panel takes the request and collects the finished
        // discovery in tick(). A failed ASSERT here leaves this helper but not the calling test,
        // so a test that needs the device checks for it itself.
        ASSERT_TRUE(wait_for([&] {
            cxp.tick();
            return !cxp.requested && !cxp.discovery;
        })) << "the negotiation did not end";
    }
};

TEST_F(Negotiation, ACameraOnTheLinksConnects)
{
    served_boards boards({board_with_cameras(R"([{"links": [0]}])")});
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    {
        // The panel holds its links as long as its device lives. This scope ends it before the
        // second handle tries to claim them.
        ezgui_ctrl_cxp cxp(&card);
        EXPECT_STREQ(cxp.state_text(), "尚未建立连接.");
        cxp.requested = true;
        testing::internal::CaptureStdout();
        run_until_idle(cxp);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("CXP discovery Thread Start Working...\n"), std::string::npos);
        EXPECT_EQ(out.find("CXP Discovery Failed"), std::string::npos) << out;
        ASSERT_TRUE(cxp.device);
        EXPECT_EQ(cxp.negotiation_count, 1u);
        EXPECT_STREQ(cxp.state_text(), "协商结束.");
        EXPECT_TRUE(cxp.device->links_ready());
    }
    // The panel released its links: another handle can claim them.
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    // 0xF covers all four links, so the claim fails if even one is still held.
    EXPECT_TRUE(ioctl_claim_links(&other, 0xF));
    pcie_close(&other);
    pcie_close(&card);
}

// After a negotiation the status panel shows the link the camera answers on, the acknowledges it received and
// the ones whose CRC the camera spoiled (the line turns red); the links without a camera stay at 0.
TEST_F(Negotiation, TheStatusPanelShowsTheTrafficOfTheNegotiation)
{
    served_boards boards({board_with_cameras(R"([{"links": [0], "faults": {"corrupt_acks": 2}}])")});
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    ezgui_ctrl_cxp cxp(&card);
    cxp.requested = true;
    testing::internal::CaptureStdout();
    run_until_idle(cxp);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cxp.device);

    ezgui_ctrl_status status(&card);
    status.update();
    EXPECT_EQ(status.link_status, 0x1u);
    // The exact number depends on the steps of the negotiation, so only a lower bound is checked.
    EXPECT_GT(status.packets[0], 10u) << "the negotiation's acknowledges";
    // Both spoiled acknowledges are counted, yet the device exists: the negotiation got past them.
    // Link 0 counts as not clean from then on.
    EXPECT_EQ(status.crc_errors[0], 2u);
    EXPECT_EQ(status.size_errors[0], 0u);
    EXPECT_EQ(status.idle_errors[0], 0u);
    EXPECT_FALSE(status.link_clean(0));
    for (int link = 1; link < 4; ++link) {
        EXPECT_EQ(status.packets[link], 0u) << link;
        EXPECT_TRUE(status.link_clean(link)) << link;
    }
    EXPECT_EQ(status.camera_fps, 0u) << "nothing streams";
    pcie_close(&card);
}

TEST_F(Negotiation, AFailingCameraIsRetriedThenTheLoopTestStops)
{
    served_boards boards({board_with_cameras(R"([{"links": [0], "faults": {"dead_connections": 1}}])")});
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    ezgui_ctrl_cxp cxp(&card);
    // The three attempts belong to one negotiation: three failure lines are printed while
    // negotiation_count goes up by 1.
    cxp.retry_count = 3;
    // The loop test would start one negotiation after another. A failure has to switch it off, or
    // run_until_idle() would not see the panel idle.
    cxp.loop_test = true;
    cxp.requested = true;
    testing::internal::CaptureStdout();
    run_until_idle(cxp);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t failures = 0;
    // The first match must name the missing device; the later searches accept any failure line.
    // Each begins one character past the last match, so a line is counted once.
    for (std::size_t p = out.find("CXP Discovery Failed, CXP ERROR_NO_DEVICE_FOUND"); p != std::string::npos;
         p = out.find("CXP Discovery Failed", p + 1))
        ++failures;
    EXPECT_EQ(failures, 3u) << out;
    EXPECT_FALSE(cxp.loop_test.load());
    EXPECT_EQ(cxp.negotiation_count, 1u);
    // The text is the same as after a successful negotiation, so it tells that the negotiation
    // ended but not how.
    EXPECT_STREQ(cxp.state_text(), "协商结束.");
}

TEST_F(Negotiation, AClaimWhoseDeviceCannotBeMadeIsReleased)
{
    served_boards boards({board_with_cameras("[]")});
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    ezgui_ctrl_cxp cxp(&card);
    // The panel makes its device through this replaceable function. A null result stands for a
    // failure after the links are claimed, the point where they could be left held.
    cxp.make_device = [](card_handle*, uint32_t, uint32_t, uint32_t) { return std::unique_ptr<cxp_device>(); };
    cxp.requested = true;
    // One tick is enough: without a device no discovery starts, and the request is cleared so that
    // it is not repeated on the next tick.
    cxp.tick();
    EXPECT_FALSE(cxp.device);
    EXPECT_FALSE(cxp.requested);
    EXPECT_STREQ(cxp.state_text(), "尚未建立连接.");
    const auto codes = boards.recorder->codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), cxp_driver::IOCTL_PCIE_PORT_RELEASE), codes.end());
    // The first handle and its panel are still there, so the links can be free only through the
    // explicit release, not through a close.
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    EXPECT_TRUE(ioctl_claim_links(&other, 0xF)) << "the links are free again";
    pcie_close(&other);
    pcie_close(&card);
}

TEST_F(Negotiation, WithoutAnOpenBoardNothingIsClaimed)
{
    // The card is not opened, so the request has to be dropped at once instead of waiting for a
    // board.
    card_handle card;
    ezgui_ctrl_cxp cxp(&card);
    cxp.requested = true;
    cxp.tick();
    EXPECT_FALSE(cxp.device);
    EXPECT_FALSE(cxp.requested);
    ezgui_ctrl_status status(&card);
    // The status panel must also cope with a closed card; its stream status then reads 0.
    status.update();
    EXPECT_EQ(status.stream_status, 0u);
}

} // namespace
