#include "cxp_sim/register_file.h"

#include <gtest/gtest.h>

#include <deque>

using cxp_sim::register_file;

TEST(RegisterFile, PlainRegistersStoreAndOutOfWindowAccessesAreHarmless)
{
    register_file rf(0x100);
    rf.write(0x10, 0x12345678);
    EXPECT_EQ(rf.read(0x10), 0x12345678u);
    EXPECT_EQ(rf.read(0x14), 0u);
    // Outside the window or unaligned: reads float high, writes vanish.
    EXPECT_EQ(rf.read(0x100), 0xFFFFFFFFu);
    EXPECT_EQ(rf.read(0x11), 0xFFFFFFFFu);
    rf.write(0x100, 1);
    rf.write(0x12, 0xAAAAAAAA);
    EXPECT_EQ(rf.read(0x10), 0x12345678u);
    EXPECT_EQ(rf.read(0xFFFFFFFC), 0xFFFFFFFFu);
}

TEST(RegisterFile, HooksGiveSideEffectsAndStrobes)
{
    register_file rf(0x100);
    std::deque<uint32_t> fifo{7, 8};
    std::vector<std::pair<uint32_t, uint32_t>> strobes;
    // A FIFO that a read pops, and a strobe register that keeps nothing.
    rf.set_hooks(0x20, 4, [&](uint32_t) {
        if (fifo.empty())
            return 0xFFFFFFFFu;
        uint32_t v = fifo.front();
        fifo.pop_front();
        return v;
    }, nullptr);
    rf.set_hooks(0x40, 8, [](uint32_t) { return 0u; }, [&](uint32_t off, uint32_t v) { strobes.push_back({off, v}); });

    EXPECT_EQ(rf.read(0x20), 7u);
    EXPECT_EQ(rf.read(0x20), 8u);
    EXPECT_EQ(rf.read(0x20), 0xFFFFFFFFu);
    rf.write(0x20, 5); // no write hook: stored, but the read hook still answers
    EXPECT_EQ(rf.peek(0x20), 5u);

    rf.write(0x44, 3);
    EXPECT_EQ(rf.read(0x44), 0u);
    ASSERT_EQ(strobes.size(), 1u);
    EXPECT_EQ(strobes[0], (std::pair<uint32_t, uint32_t>{0x44, 3}));

    // A later install replaces the earlier one where they overlap.
    rf.set_hooks(0x44, 4, nullptr, nullptr);
    rf.write(0x44, 9);
    EXPECT_EQ(rf.read(0x44), 9u);
    EXPECT_EQ(strobes.size(), 1u);

    EXPECT_THROW(rf.set_hooks(0xFC, 8, nullptr, nullptr), std::out_of_range);
}
