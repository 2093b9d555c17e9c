// Link, port and trigger registers of the board, and the hooks that devices install in the board core.
#include "cxp_sim/board_core.h"
#include "fake_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

using namespace cxp_sim_test;

namespace {

constexpr uint32_t speed_reg(unsigned link) { return 0x2800 + 4 * link; }   // index 0xA00 + link
constexpr uint32_t reset_step(unsigned step) { return 0x420 + 4 * (step - 1); } // index 0x108 ... 0x10B
constexpr uint32_t port_reg(unsigned port, uint32_t index) { return 4 * (index + 0x100 * port); }

cxp_sim::board_core& core(cxp_sim::board& b)
{
    auto* c = cxp_sim::core_of(b);
    if (!c)
        throw std::logic_error("no board core");
    return *c;
}

} // namespace

TEST(BoardLinks, ResetSequenceAppliesTheSpeedOfEachLinkInTheMask)
{
    auto b = make_board();
    auto& c = core(*b);
    for (unsigned l = 0; l < 4; ++l)
        b->write32(speed_reg(l), l < 2 ? 0x58 : 0x48);
    EXPECT_EQ(c.link(0).speed_code, 0x58u);
    EXPECT_EQ(c.link(0).running_speed, 0u) << "a speed register alone changes nothing";

    // The sequence for links 0 and 1: each step is a write-only strobe; 0x420 still reads the design state.
    for (unsigned step = 1; step <= 4; ++step) {
        b->write32(reset_step(step), 0x3);
        EXPECT_EQ(b->read32(reset_step(step)), step == 1 ? 0x1ACF9527u : 0u) << step;
    }
    for (unsigned l = 0; l < 4; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(c.link(l).running_speed, l < 2 ? 0x58u : 0u);
        EXPECT_EQ(c.link(l).resets, l < 2 ? 1u : 0u);
    }

    // Steps out of order, or a link missing from one step, reset nothing; steps 3 and 4 alone (the fibre
    // re-initialisation) neither.
    struct scase {
        const char* what;
        std::vector<std::pair<unsigned, uint32_t>> writes;
    };
    for (const auto& sc : std::vector<scase>{{"2 before 1", {{2, 4}, {1, 4}, {3, 4}, {4, 4}}},
                                             {"link missing from step 3", {{1, 4}, {2, 4}, {3, 8}, {4, 4}}},
                                             {"steps 3 and 4 only", {{3, 4}, {4, 4}}},
                                             {"step 1 repeated after 2", {{1, 4}, {2, 4}, {1, 4}, {3, 4}, {4, 4}}}}) {
        SCOPED_TRACE(sc.what);
        for (auto [step, mask] : sc.writes)
            b->write32(reset_step(step), mask);
        EXPECT_EQ(c.link(2).resets, 0u);
    }
    // A complete sequence later still works, and speed changes follow each reset.
    b->write32(speed_reg(0), 0x28);
    for (unsigned step = 1; step <= 4; ++step)
        b->write32(reset_step(step), 0x5);
    EXPECT_EQ(c.link(0).running_speed, 0x28u);
    EXPECT_EQ(c.link(0).resets, 2u);
    EXPECT_EQ(c.link(2).running_speed, 0x48u);
}

TEST(BoardLinks, IndicatorsOwnersAndPortRegistersArePlainAndVisible)
{
    auto b = make_board();
    auto& c = core(*b);
    for (unsigned l = 0; l < 8; ++l) {
        b->write32(0x2000 + 0x40 * l, 1 + l % 4); // index 0x800 + 0x10 link
        b->write32(0x2840 + 4 * l, l / 2);        // index 0xA10 + link
    }
    for (unsigned l = 0; l < 8; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(c.link(l).indicator, 1 + l % 4);
        EXPECT_EQ(b->read32(0x2000 + 0x40 * l), 1 + l % 4);
        EXPECT_EQ(c.link(l).owner_port, l / 2);
    }
    b->write32(0x2880 + 4 * 3, 0xF0); // index 0xA23: connected mask of port 3
    b->write32(0x28C0 + 4 * 3, 1);    // index 0xA33: configured
    b->write32(port_reg(3, 0x280A), 1);
    b->write32(0x4000 + 0x400 * 2 + 4 * 0x08, 1); // link 2's delay unit
    EXPECT_EQ(b->read32(0x2880 + 12), 0xF0u);
    EXPECT_EQ(b->read32(0x28C0 + 12), 1u);
    EXPECT_EQ(b->read32(port_reg(3, 0x280A)), 1u);
    EXPECT_EQ(b->read32(0x4000 + 0x800 + 0x20), 1u);
    EXPECT_THROW(c.link(8), std::out_of_range);
}

TEST(BoardTrigger, StartStrobeRunsTheGeneratorOneTriggerPerFramePeriod)
{
    auto b = make_board();
    auto& c = core(*b);
    const unsigned port = 3;
    b->write32(port_reg(port, 0x2800), 1);
    b->write32(port_reg(port, 0x2802), 125000);
    b->write32(port_reg(port, 0x2803), 16666);
    b->step_frames(2);
    EXPECT_EQ(c.trigger(port).sent, 0u) << "not started";
    EXPECT_FALSE(c.trigger(port).running);

    b->write32(port_reg(port, 0x2805), 1);
    EXPECT_EQ(b->read32(port_reg(port, 0x2805)), 0u) << "the start register is a strobe";
    auto t = c.trigger(port);
    EXPECT_TRUE(t.running);
    EXPECT_EQ(t.starts, 1u);
    EXPECT_EQ(t.mode, 1u);
    EXPECT_EQ(t.width, 125000u);
    EXPECT_EQ(t.period, 16666u);
    b->step_frames(3);
    EXPECT_EQ(c.trigger(port).sent, 3u);
    EXPECT_EQ(b->read32(port_reg(port, 0x2830)), 3u);
    b->write32(port_reg(port, 0x2830), 0);
    EXPECT_EQ(b->read32(port_reg(port, 0x2830)), 3u) << "the trigger counter is read only";
    EXPECT_EQ(c.trigger(0).sent, 0u) << "other ports have their own generator";

    // Mode other than 1: the generator sends nothing.
    b->write32(port_reg(port, 0x2800), 0);
    b->step_frames(2);
    EXPECT_EQ(c.trigger(port).sent, 3u);

    // A count stops the generator after that many triggers; a new start clears the counter; writing 0 to the
    // start register is no start.
    b->write32(port_reg(port, 0x2800), 1);
    b->write32(port_reg(port, 0x2804), 2);
    b->write32(port_reg(port, 0x2805), 0);
    EXPECT_EQ(c.trigger(port).starts, 1u);
    b->write32(port_reg(port, 0x2805), 1);
    EXPECT_EQ(c.trigger(port).sent, 0u);
    b->step_frames(5);
    t = c.trigger(port);
    EXPECT_EQ(t.sent, 2u);
    EXPECT_FALSE(t.running);
    EXPECT_EQ(t.starts, 2u);
}

TEST(BoardCore, HooksReplaceOrKeepTheBoardsOwnBehaviour)
{
    auto b = make_board();
    auto& c = core(*b);
    std::vector<std::pair<uint32_t, uint32_t>> writes;

    // A read hook on 0x444 keeps the core's write behaviour (read only); a write hook on 0x420 keeps its read.
    c.set_register_handlers(0x444, 4, [](uint32_t) { return 0x00990001u; }, {});
    c.set_register_handlers(0x420, 4, {}, [&](uint32_t off, uint32_t v) { writes.emplace_back(off, v); });
    b->write32(0x444, 7);
    EXPECT_EQ(b->read32(0x444), 0x00990001u);
    b->write32(0x420, 0xF);
    EXPECT_EQ(b->read32(0x420), 0x1ACF9527u);
    EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0x420, 0xF}}));

    // A range over plain registers: both directions go to the hooks.
    c.set_register_handlers(0x3000, 0x10, [](uint32_t off) { return off * 2; },
                            [&](uint32_t off, uint32_t v) { writes.emplace_back(off, v); });
    EXPECT_EQ(b->read32(0x3008), 0x6010u);
    b->write32(0x300C, 5);
    EXPECT_EQ(writes.back(), std::make_pair(0x300Cu, 5u));
    EXPECT_EQ(b->read32(0x3010), 0u) << "just past the range: plain";
    EXPECT_THROW(c.set_register_handlers(0xFFFC, 8, {}, {}), std::out_of_range);

    // Configuration space: a hook over the port's words, the rest stays the core's.
    c.set_config_handlers(0x340, 44, [](uint32_t off) { return 0xC0000000u | off; }, {});
    EXPECT_EQ(b->config_read32(0x34C), 0xC000034Cu);
    EXPECT_EQ(b->config_read32(0x00), 0x00801DEDu);
    EXPECT_THROW(c.set_config_handlers(0xFFC, 8, {}, {}), std::out_of_range);

    // Kept objects live with the board.
    auto token = std::make_shared<int>(42);
    c.keep("token", token);
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_EQ(c.kept("token"), token);
    EXPECT_EQ(c.kept("other"), nullptr);
    b.reset();
    EXPECT_EQ(token.use_count(), 1);
}

TEST(BoardCore, ALineThatFallsAndRisesWhileItsRiseIsReportedIsHeardToFallAndRise)
{
    // A client acknowledges the pending interrupt while the line's rise is being reported on another thread (the
    // client's report waits for that one to end), and a new interrupt comes before it: the sink hears the line fall
    // and rise again. Folded into no change, an interrupt routine that ran while the line was low and found nothing
    // would never hear of the new interrupt.
    auto b = make_board();
    fake_sink sink;
    b->attach(nullptr, &sink);
    b->write32(0x1C04, 1);
    b->write32(0x1C10, 1u << 8);
    std::thread client;
    bool first = true;
    sink.on_assert = [&] {
        if (!std::exchange(first, false))
            return;
        client = std::thread([&] { b->write32(0x1C18, 1u << 8); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (b->read32(0x1C10) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        b->raise_user_interrupt(1u << 8);
    };
    b->raise_user_interrupt(1u << 8);
    client.join();
    EXPECT_TRUE(sink.level());
    EXPECT_EQ(sink.history(), (std::vector<bool>{true, false, true}));
}

TEST(BoardCore, HookMayRaiseAUserInterruptAndTheLineFollows)
{
    auto b = make_board();
    auto& c = core(*b);
    fake_sink sink;
    b->attach(nullptr, &sink);
    b->write32(0x1C04, 1);
    b->write32(0x1C10, 1u << 8);
    // A device that answers a write (a packet sent) with a user interrupt, and one that raises on a read.
    c.set_register_handlers(0x4064, 4, {}, [&](uint32_t, uint32_t) { b->raise_user_interrupt(1u << 8); });
    c.set_config_handlers(0x400, 4, [&](uint32_t) {
        b->raise_user_interrupt(1u << 8);
        return 0u;
    }, {});

    b->write32(0x4064, 1);
    EXPECT_TRUE(sink.level());
    EXPECT_EQ(b->read32(0x1C10), 1u << 8);
    b->write32(0x1C18, 1u << 8);
    EXPECT_FALSE(sink.level());
    b->config_read32(0x400);
    EXPECT_TRUE(sink.level());
    EXPECT_EQ(sink.history(), (std::vector<bool>{true, false, true}));
}
