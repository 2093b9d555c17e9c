// The board's identity, configuration space and interrupt line, seen from the host.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace cxp_sim_test;

TEST(BoardRegisters, IdentityAndStateRegistersComeFromTheProfileAndAreReadOnly)
{
    auto b = make_board(R"(, "location": {"bus": 3, "device": 2, "function": 1}, "pcie_link_status": "0x89",
        "board_info": {"hardware": "0x5A", "revision": 3, "index": 9, "sub_index": 2})");
    EXPECT_EQ(b->identity().device_id, 0x80);
    EXPECT_EQ(b->identity().vendor_id, 0x1DED);
    EXPECT_EQ(b->identity().hardware_id, "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01");
    EXPECT_EQ(b->identity().bus, 3);
    EXPECT_EQ(b->identity().device, 2);
    EXPECT_EQ(b->identity().function, 1);
    EXPECT_EQ(b->identity().bar0_length, 0x10000u);

    const struct {
        uint32_t offset, value;
    } regs[] = {{0x420, 0x1ACF9527}, {0x444, 0x00030007}, {0x448, 5},    {0x454, 4},      {0x458, 4},
                {0x040, 0x89},       {0x2400, 0x5A},     {0x2408, 0x30000}, {0x240C, 0x92}};
    for (auto r : regs) {
        EXPECT_EQ(b->read32(r.offset), r.value) << std::hex << r.offset;
        b->write32(r.offset, 0xDEAD);
        EXPECT_EQ(b->read32(r.offset), r.value) << std::hex << r.offset;
    }
    // Plain registers keep what is written; the window ends at bar0_length.
    b->write32(0x2404, 0x5A);
    EXPECT_EQ(b->read32(0x2404), 0x5Au);
    EXPECT_EQ(b->read32(0xFFFC), 0u);
    EXPECT_EQ(b->read32(0x10000), 0xFFFFFFFFu);
}

TEST(BoardRegisters, ConfigurationSpaceHoldsIdsAndTheConfigurationPort)
{
    auto b = make_board();
    EXPECT_EQ(b->config_read32(0x00), 0x00801DEDu);
    // The extended capability list leads to the vendor-specific port capability at 0x340.
    const uint32_t first = b->config_read32(0x100);
    EXPECT_EQ(first >> 20, 0x340u);
    const uint32_t hdr = b->config_read32(0x340);
    EXPECT_EQ(hdr & 0xFFFF, 0x000Bu);     // vendor-specific extended capability
    EXPECT_EQ(hdr >> 20, 0u);             // last in the list
    EXPECT_EQ(b->config_read32(0x344) >> 20, 44u);
    EXPECT_EQ(b->config_read32(0x34C) & 0xFFFF, 2u); // port version, register 3
    b->config_write32(0x34C, 0);
    EXPECT_EQ(b->config_read32(0x34C) & 0xFFFF, 2u);
    // BAR0 sizing: the bits below the window size do not stick.
    b->config_write32(0x10, 0xFFFFFFFF);
    EXPECT_EQ(b->config_read32(0x10), 0xFFFF0000u);
    EXPECT_EQ(b->config_read32(0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(b->config_read32(0x342), 0xFFFFFFFFu);
}

TEST(BoardRegisters, PortVersionAboveFifteenIsReportedAsIs)
{
    auto b = cxp_sim::board::from_profile_text(
        R"({"device_id": 131, "vendor_id": 0, "links": 4, "topology": 3, "port_version": "0x10"})");
    EXPECT_EQ(b->config_read32(0x34C) & 0xFFFF, 16u);
    EXPECT_EQ(b->read32(0x458), 3u);
    EXPECT_EQ(b->read32(0x420), 0u);
}

// The interrupt line follows (enable && status != 0); writing the status back clears the channel bits; the
// user-interrupt bit 31 follows the pending, enabled slots.
TEST(BoardInterrupts, LineIsLevelTriggeredOnStatusAndEnable)
{
    auto b = make_board();
    fake_sink sink;
    b->attach(nullptr, &sink);
    EXPECT_EQ(b->read32(0x008), 1u) << "interrupts are enabled out of reset";
    EXPECT_FALSE(sink.level());

    b->inject_spurious_interrupt(0x4); // channel 2's bit, latched
    EXPECT_TRUE(sink.level());
    EXPECT_EQ(b->read32(0x000), 0x4u);
    b->write32(0x008, 0); // mask
    EXPECT_FALSE(sink.level());
    EXPECT_EQ(b->read32(0x000), 0x4u) << "masking hides nothing from the status";
    b->write32(0x008, 1);
    EXPECT_TRUE(sink.level());
    b->write32(0x000, 0x1); // acknowledging another bit leaves bit 2
    EXPECT_TRUE(sink.level());
    b->write32(0x000, 0x4);
    EXPECT_FALSE(sink.level());
    EXPECT_EQ(b->read32(0x000), 0u);
    EXPECT_EQ(sink.history(), (std::vector<bool>{true, false, true, false}));
}

TEST(BoardInterrupts, UserInterruptsLatchOnlyForEnabledSlotsAndClearOnAcknowledge)
{
    auto b = make_board();
    fake_sink sink;
    b->attach(nullptr, &sink);
    b->raise_user_interrupt(1u << 4); // not enabled yet: ignored
    EXPECT_EQ(b->read32(0x000), 0u);

    b->write32(0x1C04, 1);
    b->write32(0x1C10, 1u << 4);
    b->write32(0x1C10, 1u << 31);
    b->raise_user_interrupt(1u << 4 | 1u << 8);
    EXPECT_EQ(b->read32(0x000), 0x80000000u);
    EXPECT_TRUE(sink.level());
    EXPECT_EQ(b->read32(0x1C10), 1u << 4);
    b->write32(0x000, 0x80000000u); // writing the status back does not hide a pending slot
    EXPECT_TRUE(sink.level());
    b->write32(0x1C18, 1u << 4);
    EXPECT_EQ(b->read32(0x000), 0u);
    EXPECT_FALSE(sink.level());

    // Disabled slots stop latching; user interrupts off hides pending ones from the status.
    b->write32(0x1C14, 1u << 31);
    b->raise_user_interrupt(1u << 31);
    EXPECT_EQ(b->read32(0x1C10), 0u);
    b->raise_user_interrupt(1u << 4);
    b->write32(0x1C04, 0);
    EXPECT_EQ(b->read32(0x000), 0u);
    b->write32(0x1C08, 0xFFFFFFFF); // reset clears what is pending
    b->write32(0x1C04, 1);
    EXPECT_EQ(b->read32(0x000), 0u);
}

// An interrupt routine that runs inside the sink's callback, as a host does: it reads the status, masks,
// acknowledges and unmasks through the register window. The board must not hold its lock meanwhile, and the
// line must end low.
TEST(BoardInterrupts, SinkMayServiceTheBoardFromItsCallback)
{
    auto b = make_board();
    fake_sink sink;
    std::atomic<int> serviced{0};
    sink.on_assert = [&] {
        uint32_t s = b->read32(0x000);
        if (!s)
            return;
        b->write32(0x008, 0);
        b->write32(0x000, s);
        if (s & 0x80000000u)
            b->write32(0x1C18, b->read32(0x1C10));
        b->write32(0x008, 1);
        ++serviced;
    };
    b->attach(nullptr, &sink);
    b->write32(0x1C04, 1);
    b->write32(0x1C10, 1);
    b->inject_spurious_interrupt(0x81);
    b->raise_user_interrupt(1);
    EXPECT_EQ(serviced, 2);
    EXPECT_FALSE(sink.level());
    EXPECT_EQ(b->read32(0x000), 0u);
}

TEST(BoardInterrupts, SpuriousPulseAssertsWithNothingInTheStatus)
{
    auto b = make_board();
    fake_sink sink;
    uint32_t seen = 0xFFFF;
    sink.on_assert = [&] { seen = b->read32(0x000); };
    b->attach(nullptr, &sink);
    b->inject_spurious_interrupt(0);
    EXPECT_EQ(sink.history(), (std::vector<bool>{true, false}));
    EXPECT_EQ(seen, 0u);
    // Reattaching a sink while the line is up tells the new sink at once.
    b->inject_spurious_interrupt(0x2);
    fake_sink second;
    b->attach(nullptr, &second);
    EXPECT_TRUE(second.level());
    b->attach(nullptr, nullptr);
}

TEST(BoardInterrupts, LineChangesFromManyThreadsEndInTheTrueLevel)
{
    auto b = make_board();
    fake_sink sink;
    b->attach(nullptr, &sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                b->inject_spurious_interrupt(1u << t);
                b->write32(0x000, 1u << t);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(b->read32(0x000), 0u);
    EXPECT_FALSE(sink.level());
    auto h = sink.history();
    for (std::size_t i = 1; i < h.size(); ++i)
        ASSERT_NE(h[i], h[i - 1]) << "the sink saw the same level twice in a row at " << i;
}

// While the sink's callback runs on one thread (a host's interrupt routine, e.g. waking its deferred work),
// another thread's register writes that leave the line as it is (re-arming a buffer, a channel's table address)
// go through at once; a write that moves the line is reported after the callback, so the sink still sees every
// change in order.
TEST(BoardInterrupts, WritesThatLeaveTheLineAloneDoNotWaitForTheSinksCallback)
{
    auto b = make_board();
    fake_sink sink;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    sink.on_assert = [&] {
        std::unique_lock lk(m);
        inside = true;
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
    };
    b->attach(nullptr, &sink);
    std::thread asserting([&] { b->inject_spurious_interrupt(0x4); });
    auto let_go = [&] {
        std::lock_guard lk(m);
        release = true;
        cv.notify_all();
    };
    bool entered;
    {
        std::unique_lock lk(m);
        entered = cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; });
    }
    if (!entered) {
        let_go();
        asserting.join();
        FAIL() << "the sink was not called";
    }

    std::atomic<bool> written{false};
    std::thread writer([&] {
        b->write32(0x88, 0x1000);       // channel 0: table address
        b->write32(0x8C, 0);
        b->write32(0x008, 1);           // interrupts on, as they are
        b->config_write32(0x2C, 1);     // read-only word: no effect
        written = true;
        std::lock_guard lk(m);
        cv.notify_all();
    });
    bool done, still_inside;
    {
        std::unique_lock lk(m);
        done = cv.wait_for(lk, std::chrono::seconds(10), [&] { return written.load(); });
        still_inside = !release;
    }
    EXPECT_TRUE(done && still_inside) << "a write that does not move the line waited for the sink's callback";

    // A write that lowers the line meanwhile: the sink hears of it once its callback has returned.
    std::thread lowering([&] { b->write32(0x000, 0x4); });
    let_go();
    asserting.join();
    writer.join();
    lowering.join();
    EXPECT_EQ(b->read32(0x88), 0x1000u);
    EXPECT_EQ(b->read32(0x000), 0u);
    EXPECT_FALSE(sink.level());
    EXPECT_EQ(sink.history(), (std::vector<bool>{true, false}));
    b->attach(nullptr, nullptr);
}
