// CoaXPress test packets between the board and a camera: the camera counts what it sends and receives while
// TestMode is on, the board counts what arrives on a link while its counting is on, and both see errors at the
// camera's error rate.
#include "camera_link_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace camlink_test;

namespace {

struct link0 {
    std::unique_ptr<cxp_sim::board> b = board_with(R"([{"links": [0]}])");
    link0() { reset_links(*b, 0x1, 0x38); }
    uint32_t read(uint32_t address)
    {
        send(*b, 0, read_cmd(address, 4));
        const auto acks = parse_coax(drain_coax(*b, 0));
        EXPECT_TRUE(acks.size() == 1 && acks[0].code == 0) << std::hex << address;
        return acks.size() == 1 ? acks[0].value() : 0;
    }
    uint64_t read64(uint32_t address) { return uint64_t{read(address)} << 32 | read(address + 4); }
    void write(uint32_t address, uint32_t value)
    {
        send(*b, 0, write_reg_cmd(address, value));
        const auto acks = parse_coax(drain_coax(*b, 0));
        EXPECT_TRUE(acks.size() == 1 && acks[0].code == 1) << std::hex << address;
    }
};

// Polls until done (bounded).
bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(camera_test_packets, BothSidesCountWhileOnWithErrorsAtTheSetRate)
{
    link0 l;
    auto cam = camera(*l.b);
    auto faults = cam->faults();
    faults.test_error_ppm = 10000;   // 1 %
    cam->set_faults(faults);
    const uint32_t counting = bank_reg(0, 0x05), received = bank_reg(0, 0x3C), errors = bank_reg(0, 0x3D);

    // Test mode off: nothing is sent, whatever the board counts.
    l.b->write32(counting, 1);
    EXPECT_EQ(l.b->read32(counting), 1u);
    EXPECT_EQ(l.read64(0x4028), 0u);
    EXPECT_EQ(l.b->read32(received), 0u);

    l.write(0x4020, 0);   // the connection whose counts the camera shows
    l.write(0x401C, 1);
    uint64_t board_packets = 0, board_errors = 0;
    ASSERT_TRUE(eventually([&] {
        board_packets += l.b->read32(received);   // a read takes the count out
        board_errors += l.b->read32(errors);
        return board_packets > 5000 && l.read64(0x4030) > 5;
    }));

    // Held: the board counts nothing more; every packet counted so far has been read out.
    l.b->write32(counting, 0);
    board_packets += l.b->read32(received);
    board_errors += l.b->read32(errors);
    EXPECT_EQ(board_errors, board_packets * 10000 / 1000000) << board_packets;
    const uint64_t sent = l.read64(0x4028);
    EXPECT_GE(sent, board_packets);
    EXPECT_TRUE(eventually([&] { return l.read64(0x4028) > sent; })) << "the camera goes on sending while the board holds";
    EXPECT_EQ(l.b->read32(received), 0u);

    // The camera's side: what it received from the host, and the errors among them.
    const uint64_t up = l.read64(0x4030);
    const uint32_t up_errors = l.read(0x4024);
    EXPECT_LE(up_errors, l.read64(0x4030) * 10000 / 1000000);
    EXPECT_GE(up_errors, up * 10000 / 1000000);

    // A write clears a counter of the selected connection; another selector shows nothing.
    l.write(0x4028, 0);
    l.write(0x402C, 0);
    EXPECT_LT(l.read64(0x4028), sent);
    l.write(0x4020, 3);
    EXPECT_EQ(l.read64(0x4028), 0u);
    EXPECT_EQ(l.read(0x4024), 0u);
    l.write(0x4020, 0);

    // Test mode off: the counts stand still.
    l.write(0x401C, 0);
    const uint64_t stopped = l.read64(0x4028);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(l.read64(0x4028), stopped);
    l.b->write32(counting, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(l.b->read32(received), 0u);
}

} // namespace
