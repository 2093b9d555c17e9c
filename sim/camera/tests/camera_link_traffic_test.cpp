// The board counts what flows on each link: packets received, CRC, size and idle errors, which links are locked
// to a camera, and the frames a second each channel receives.
#include "camera_link_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace camlink_test;

namespace {

constexpr uint32_t kLinkStatus = 0xAF0 * 4;
constexpr uint32_t kIdleErrors = 0x30, kPackets = 0x31, kCrcErrors = 0x32, kSizeErrors = 0x33;

struct link_counts {
    uint32_t packets, crc, size, idle;
    bool operator==(const link_counts&) const = default;
};

link_counts counts(cxp_sim::board& b, unsigned link)
{
    return {b.read32(bank_reg(link, kPackets)), b.read32(bank_reg(link, kCrcErrors)),
            b.read32(bank_reg(link, kSizeErrors)), b.read32(bank_reg(link, kIdleErrors))};
}

std::ostream& operator<<(std::ostream& os, const link_counts& c)
{
    return os << "{packets " << c.packets << ", crc " << c.crc << ", size " << c.size << ", idle " << c.idle << "}";
}

TEST(board_traffic, LinkCountersFollowAcknowledgesFramesAndFaults)
{
    // Camera 0 on link 0 spoils the CRC of its next two acknowledges that carry one; camera 1 has two
    // connections, on links 2 and 3. Link 1 has no camera.
    auto b = board_with(R"([{"links": [0], "faults": {"corrupt_acks": 2}}, {"links": [2, 3]}])");
    bus_memory mem;
    b->attach(&mem, nullptr);
    EXPECT_EQ(b->read32(kLinkStatus), 0u) << "no link runs at its camera's speed yet";
    reset_links(*b, 0xF, 0x38);
    EXPECT_EQ(b->read32(kLinkStatus), 0xDu);

    // Four reads: four acknowledges, the first two with a wrong CRC.
    for (int i = 0; i < 4; ++i)
        send(*b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(parse_coax(drain_coax(*b, 0)).size(), 4u);
    EXPECT_EQ(counts(*b, 0), (link_counts{4, 2, 0, 0}));

    // Three frames of camera 0 (2048 x 1536 Mono8 in 8 KiB stream packets: 384 a frame) on channel 0, port 0
    // (links 0 and 1); two of camera 1 on channel 1, port 1 (links 2 and 3), its packets shared by its
    // connections.
    ASSERT_EQ(write_camera(*b, 0x6204, 1), 1);
    send(*b, 2, write_reg_cmd(0x6204, 1));
    ASSERT_EQ(parse_coax(drain_coax(*b, 2)).size(), 1u);
    for (unsigned l : {2u, 3u})
        b->write32(0x2840 + 4 * l, 1);
    run_channel(*b, mem, 3, 1, 0, 0);
    run_channel(*b, mem, 2, 1, 1, 1);
    b->step_frames(3);
    EXPECT_EQ(counts(*b, 0), (link_counts{4 + 1 + 3 * 384, 2, 0, 0}));
    EXPECT_EQ(counts(*b, 1), (link_counts{0, 0, 0, 0}));
    EXPECT_EQ(counts(*b, 2), (link_counts{1 + 3 * 192, 0, 0, 0}));
    EXPECT_EQ(counts(*b, 3), (link_counts{3 * 192, 0, 0, 0}));
    EXPECT_EQ(b->read32(0x8084), 30u) << "channel 0 receives 30 frames a second";
    EXPECT_EQ(b->read32(0x8484), 30u) << "channel 1 too";
    EXPECT_EQ(b->read32(0x8884), 0u) << "channel 2 runs no camera";

    // A receiver at another speed than the camera's connection takes nothing (as while a host looks for the
    // camera's speed), and that is no error.
    reset_links(*b, 0x1, 0x48);
    EXPECT_EQ(b->read32(kLinkStatus), 0xCu);
    send(*b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(counts(*b, 0), (link_counts{4 + 1 + 3 * 384, 2, 0, 0}));

    // A write clears a counter.
    for (uint32_t r : {kIdleErrors, kPackets, kCrcErrors, kSizeErrors})
        b->write32(bank_reg(0, r), 0);
    EXPECT_EQ(counts(*b, 0), (link_counts{0, 0, 0, 0}));

    // While the camera's test mode is on, its test packets arrive too.
    reset_links(*b, 0x1, 0x38);
    ASSERT_EQ(write_camera(*b, 0x401C, 1), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (b->read32(bank_reg(0, kPackets)) < 1000 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(b->read32(bank_reg(0, kPackets)), 1000u);
    EXPECT_EQ(counts(*b, 0).crc, 0u);
    b->attach(nullptr, nullptr);
}

} // namespace
