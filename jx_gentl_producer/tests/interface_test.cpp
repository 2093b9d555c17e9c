// The interface's link grouping and link configuration codes.
#include "interface.h"

#include <gtest/gtest.h>

#include <array>

using namespace cxp::producer;

// Modes 0 to 3 have their own grouping; 7 and 0xFFFFFFFF stand for unknown modes, which fall back
// to one device on four links. Mode 2 gives 0x3 (links 0 and 1), 0x4 and 0x8.
TEST(InterfaceTopology, EachCxpModeGroupsTheFourLinks) {
    struct Case {
        uint32_t mode;
        uint32_t devices;
        std::array<uint32_t, 4> masks;
    } cases[] = {
        {0, 1, {0xF, 0, 0, 0}},     {1, 2, {0x3, 0xC, 0, 0}}, {2, 3, {0x3, 0x4, 0x8, 0}},
        {3, 4, {0x1, 0x2, 0x4, 0x8}}, {7, 1, {0xF, 0, 0, 0}}, {0xFFFFFFFF, 1, {0xF, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const LinkGrouping g = link_grouping(c.mode);
        EXPECT_EQ(g.device_count, c.devices) << c.mode;
        EXPECT_EQ(g.link_masks, c.masks) << c.mode;
        // Every link belongs to exactly one device.
        uint32_t all = 0;
        // Overlap is tested before the mask is merged. For mode 2 the union grows 0x3, 0x7, 0xF.
        for (uint32_t i = 0; i < g.device_count; ++i) {
            EXPECT_EQ(all & g.link_masks[i], 0u) << c.mode;
            all |= g.link_masks[i];
        }
        EXPECT_EQ(all, 0xFu) << c.mode;
    }
}

// For a non-negative code the upper 16 bits are the link count and the lower 16 the speed:
// 0x00040048 gives 4 and 0x48.
TEST(InterfaceTopology, LinkConfigurationCodesSplitIntoCountAndSpeed) {
    struct Case {
        uint32_t code;
        uint32_t links;
        uint32_t speed;
    } cases[] = {
        {0x00040048, 4, 0x48},          // CXP6_X4
        {0x00010058, 1, 0x58},          // CXP12_X1
        {0, 0, 0},                      // Default
        {1, 0, 1},                      // Auto
        {0x80000048, 0, 0x80000048},    // negative: taken whole as the speed code
        {0xFFFFFFFF, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // No case expects 99, so an output left unwritten fails.
        uint32_t links = 99, speed = 99;
        split_link_configuration(c.code, &links, &speed);
        EXPECT_EQ(links, c.links) << std::hex << c.code;
        EXPECT_EQ(speed, c.speed) << std::hex << c.code;
    }
}
