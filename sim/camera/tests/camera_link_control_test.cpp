// The cameras' control channel on coax boards, driven through the link registers as a host drives them.
#include "camera_link_host.h"

#include "cxp_sim/board_core.h"

#include <gtest/gtest.h>

using namespace camlink_test;

namespace {

constexpr uint32_t fb = 0xFBFBFBFB, fd = 0xFDFDFDFD;

const char* four_link_camera = R"([{"links": [0, 1, 2, 3]}])";

// A board whose links 0-3 run at the speed and with the camera's connections in discovery state.
struct coax_board {
    std::unique_ptr<cxp_sim::board> b;
    explicit coax_board(const std::string& cameras = four_link_camera, uint32_t speed = 0x38, uint32_t mask = 0xF)
        : b(board_with(cameras))
    {
        reset_links(*b, mask, speed);
    }
    cxp_sim::board& operator*() { return *b; }
    cxp_sim::board* operator->() { return b.get(); }
    // One command on a bank, the acknowledges it brought at once on a link.
    std::vector<ack> exchange(unsigned bank, const command_words& c, int tag = -1, unsigned ack_link = 99)
    {
        send(*b, bank, c, tag);
        return parse_coax(drain_coax(*b, ack_link == 99 ? bank % 8 : ack_link));
    }
    uint32_t read_reg(unsigned link, uint32_t address)
    {
        auto acks = exchange(link, read_cmd(address, 4));
        EXPECT_EQ(acks.size(), 1u);
        EXPECT_TRUE(!acks.empty() && acks[0].code == 0) << "read of " << std::hex << address;
        return acks.empty() ? 0xDEADBEEF : acks[0].value();
    }
    uint8_t write_reg(unsigned link, uint32_t address, uint32_t value)
    {
        auto acks = exchange(link, write_reg_cmd(address, value));
        EXPECT_EQ(acks.size(), 1u);
        return acks.empty() ? 0xFF : acks[0].code;
    }
};

TEST(camera_link, DetectedOnlyAtTheDiscoverySpeed)
{
    for (uint32_t discovery : {0x28u, 0x38u, 0x48u}) {
        SCOPED_TRACE(discovery);
        auto b = board_with(R"([{"links": [1], "max_speed": "0x48", "discovery_speed": )" + std::to_string(discovery) +
                            "}]");
        // Before any link reset the receiver runs at no speed: the camera is there (idle counter 0) but not heard.
        EXPECT_EQ(b->read32(bank_reg(1, 0x20)), 0u);
        EXPECT_EQ(b->read32(bank_reg(1, 0x21)), 0u);
        EXPECT_EQ(b->read32(bank_reg(0, 0x21)), 0xFFFFu) << "no camera on link 0";
        for (uint32_t speed : {0x28u, 0x30u, 0x38u, 0x40u, 0x48u, 0x50u, 0x58u}) {
            reset_links(*b, 0x2, speed);
            const bool heard = speed == discovery;
            EXPECT_EQ(b->read32(bank_reg(1, 0x20)) != 0, heard) << std::hex << speed;
            send(*b, 1, read_cmd(0x4004, 4));
            EXPECT_EQ(b->read32(bank_reg(1, 0x34)), heard ? 1u : 0u) << std::hex << speed;
            drain_coax(*b, 1);
        }
    }
}

TEST(camera_link, UntaggedAndTaggedReadsAndWritesAreByteExact)
{
    coax_board b;
    // DeviceConnectionID of link 2: connection 2.
    send(*b, 2, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(2, 0x10)), 7u);
    EXPECT_EQ(b->read32(bank_reg(2, 0x34)), 1u);
    EXPECT_EQ(drain_coax(*b, 2), (std::vector<uint32_t>{fb, 0x03030303, 0, bswap(4), 0x02000000, 0, fd}));

    send(*b, 2, read_cmd(0x4004, 4), 0xA5);
    EXPECT_EQ(drain_coax(*b, 2),
              (std::vector<uint32_t>{fb, 0x06060606, 0xA5A5A5A5, 0, bswap(4), 0x02000000, 0, fd}));

    // Writes: MasterHostConnectionID, acknowledged with code 1 and nothing after it.
    send(*b, 0, write_reg_cmd(0x4008, 0xD01));
    EXPECT_EQ(drain_coax(*b, 0), (std::vector<uint32_t>{fb, 0x03030303, 0x01010101, fd}));
    send(*b, 0, write_reg_cmd(0x4008, 0xD02), 0);
    EXPECT_EQ(drain_coax(*b, 0), (std::vector<uint32_t>{fb, 0x06060606, 0, 0x01010101, fd}));
    EXPECT_EQ(camera(*b)->master_host_id(), 0xD02u);
    EXPECT_EQ(b.read_reg(3, 0x4008), 0xD02u) << "camera-wide, seen from every connection";
    EXPECT_EQ(camera(*b)->commands(), 5u);

    // Tags are echoed whatever they are; the type of the command decides the type of the acknowledge.
    for (int tag : {0, 1, 0x7F, 0xFF}) {
        auto acks = b.exchange(1, read_cmd(0x4004, 4), tag);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].type, 6);
        EXPECT_EQ(acks[0].tag, tag);
        EXPECT_EQ(acks[0].value(), 1u);
    }
}

TEST(camera_link, ReadsOfTheDeviceSpaceCarryTheSizeAsked)
{
    coax_board b(R"([{"links": [0]}])", 0x38, 0x1);
    // The identity texts (0x2000 ... 0x20CF) are readable in any piece.
    for (uint32_t size : {1u, 3u, 4u, 6u, 10u, 64u, 208u}) {
        auto acks = b.exchange(0, read_cmd(0x2000, size));
        ASSERT_EQ(acks.size(), 1u) << size;
        EXPECT_EQ(acks[0].code, 0);
        EXPECT_EQ(acks[0].size, size);
        EXPECT_EQ(acks[0].data.size(), size);
        EXPECT_EQ(acks[0].crc_status, 0u);
    }
    // A write of 6 bytes sends two data words.
    auto acks = b.exchange(0, write_cmd(0x20C0, {1, 2, 3, 4, 5, 6}, 6));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].code, 0x46) << "two words fit six bytes";
}

TEST(camera_link, MalformedAndRefusedCommandsGetTheirCodes)
{
    struct row {
        const char* what;
        command_words cmd;
        int tag;
        uint8_t code;
    };
    const row rows[] = {
        {"opcode 2", {{bswap(2u << 24 | 4), bswap(0x4004)}}, -1, 0x42},
        {"read with data", {{bswap(4), bswap(0x4004), 0}}, -1, 0x46},
        {"write short of its size", {{bswap(1u << 24 | 8), bswap(0x4008), 0}}, -1, 0x46},
        {"write beyond its size", {{bswap(1u << 24 | 4), bswap(0x4008), 0, 0}}, -1, 0x46},
        {"size 0", read_cmd(0x4004, 0), -1, 0x46},
        {"no address", {{bswap(4)}}, -1, 0x46},
        {"empty packet", {{}}, -1, 0x46},
        {"untagged payload 1000 + 1", read_cmd(0x0, 1001), -1, 0x45},
        {"tagged payload 996 + 1", read_cmd(0x0, 997), 3, 0x45},
        {"unknown connection register", read_cmd(0x404C, 4), -1, 0x40},
        {"unaligned connection register", read_cmd(0x4002, 4), -1, 0x40},
        {"range into the connection registers", read_cmd(0x3FFC, 8), -1, 0x40},
        {"DeviceConnectionID is read-only", write_reg_cmd(0x4004, 1), -1, 0x43},
        {"ControlPacketSizeMax is read-only", write_reg_cmd(0x400C, 64), -1, 0x43},
        {"ConnectionConfigDefault is read-only", write_reg_cmd(0x4018, 0x10038), -1, 0x43},
        {"VersionsSupported is read-only", write_reg_cmd(0x4044, 0), -1, 0x43},
        {"VersionUsed not supported", write_reg_cmd(0x4048, 0x30000), -1, 0x41},
        {"ConnectionConfig without links", write_reg_cmd(0x4014, 0x48), -1, 0x41},
    };
    coax_board b;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto acks = b.exchange(0, r.cmd, r.tag);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].code, r.code);
        EXPECT_EQ(acks[0].type, r.tag < 0 ? 3 : 6);
    }
    // The largest payloads that fit pass on to the device.
    EXPECT_NE(b.exchange(0, read_cmd(0x0, 1000))[0].code, 0x45);
    EXPECT_NE(b.exchange(0, read_cmd(0x0, 996), 4)[0].code, 0x45);
    EXPECT_EQ(camera(*b)->connection_speed(0), 0x38u) << "nothing was configured";
}

TEST(camera_link, PacketSizeBelowTheHeaderCountsAs128)
{
    coax_board b(R"([{"links": [0], "control_packet_size_max": 16}])", 0x38, 0x1);
    EXPECT_EQ(b.read_reg(0, 0x400C), 16u) << "reported as the camera says";
    EXPECT_NE(b.exchange(0, read_cmd(0x0, 104))[0].code, 0x45);
    EXPECT_EQ(b.exchange(0, read_cmd(0x0, 105))[0].code, 0x45);
    EXPECT_NE(b.exchange(0, read_cmd(0x0, 100), 1)[0].code, 0x45);
    EXPECT_EQ(b.exchange(0, read_cmd(0x0, 101), 1)[0].code, 0x45);
}

TEST(camera_link, ConnectionRegistersOfACoaXPress2Camera)
{
    coax_board b(R"([{"links": [0, 1], "control_packet_size_max": "0x1000", "connection_default": "0x20048"}])",
                 0x38, 0x3);
    EXPECT_EQ(b.read_reg(0, 0x4000), 0u);
    EXPECT_EQ(b.read_reg(1, 0x4004), 1u);
    EXPECT_EQ(b.read_reg(0, 0x400C), 0x1000u);
    EXPECT_EQ(b.read_reg(0, 0x4014), 0x20038u) << "both connections at the discovery speed";
    EXPECT_EQ(b.read_reg(0, 0x4018), 0x20048u);
    EXPECT_EQ(b.read_reg(0, 0x403C), 0u) << "no high-speed upconnection";
    EXPECT_EQ(b.read_reg(0, 0x4044), 6u);
    EXPECT_EQ(b.read_reg(0, 0x4048), 0x20000u);
    EXPECT_EQ(b.write_reg(0, 0x4048, 0x10001), 0x01);
    EXPECT_EQ(b.read_reg(1, 0x4048), 0x10001u);
    EXPECT_EQ(b.write_reg(0, 0x4010, 4096), 0x01);
    EXPECT_EQ(b.read_reg(0, 0x4010), 4096u);
    // TestMode, the selector and ElectricalComplianceTest store what is written (bit 0 of the mode stays off
    // here); the test counts read 0 while no test ran, whatever is written to them (a write clears).
    for (uint32_t test_reg = 0x401C; test_reg <= 0x4038; test_reg += 4) {
        const bool stored = test_reg == 0x401C || test_reg == 0x4020 || test_reg == 0x4038;
        EXPECT_EQ(b.write_reg(1, test_reg, test_reg), 0x01);
        EXPECT_EQ(b.read_reg(0, test_reg), stored ? test_reg : 0u) << std::hex << test_reg;
    }
    // Several registers in one read.
    auto acks = b.exchange(1, read_cmd(0x4000, 12));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(camera_link, VersionRegistersExistFromRevision2)
{
    coax_board b(R"([{"links": [0], "revision": "0x10001"}])", 0x38, 0x1);
    for (uint32_t reg : {0x403Cu, 0x4040u, 0x4044u, 0x4048u})
        EXPECT_EQ(b.exchange(0, read_cmd(reg, 4))[0].code, 0x40) << std::hex << reg;
    EXPECT_EQ(b.read_reg(0, 0x4004), 0u);
}

TEST(camera_link, ConnectionConfigIsAcknowledgedAtTheOldSpeedThenApplied)
{
    coax_board b;
    auto cam = camera(*b);
    EXPECT_EQ(b.write_reg(0, 0x4014, 0x20048), 0x01) << "heard at the discovery speed";
    EXPECT_EQ(cam->configured_links(), 2u);
    EXPECT_EQ(cam->connection_speed(0), 0x48u);
    EXPECT_EQ(cam->connection_speed(1), 0x48u);
    EXPECT_EQ(cam->connection_speed(2), 0u);
    EXPECT_EQ(cam->connection_speed(3), 0u);
    for (unsigned l = 0; l < 4; ++l)
        EXPECT_EQ(b->read32(bank_reg(l, 0x20)), 0u) << "links still at the old speed: " << l;
    send(*b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 0u) << "an answer at the new speed is not heard";

    reset_links(*b, 0xF, 0x48);
    for (unsigned l = 0; l < 4; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(b->read32(bank_reg(l, 0x20)) != 0, l < 2);
        EXPECT_EQ(b->read32(bank_reg(l, 0x21)), l < 2 ? 0u : 0xFFFFu) << "the extra links are dark";
    }
    drain_coax(*b, 0);
    EXPECT_EQ(b.read_reg(1, 0x4004), 1u);
    EXPECT_EQ(b.read_reg(0, 0x4014), 0x20048u);
    send(*b, 2, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(2, 0x34)), 0u) << "a dark connection does not answer";

    // More links than the camera has: all of them follow.
    EXPECT_EQ(b.write_reg(0, 0x4014, 0x80048), 0x01);
    for (unsigned c = 0; c < 4; ++c)
        EXPECT_EQ(cam->connection_speed(c), 0x48u);
    // A speed it cannot run: every connection goes dark.
    EXPECT_EQ(b.write_reg(0, 0x4014, 0x40058), 0x01);
    for (unsigned c = 0; c < 4; ++c)
        EXPECT_EQ(cam->connection_speed(c), 0u);
    // A ConnectionReset still reaches it (no answer) and brings back discovery.
    send(*b, 1, write_reg_cmd(0x4000, 1));
    EXPECT_EQ(b->read32(bank_reg(1, 0x34)), 0u);
    EXPECT_EQ(cam->connection_speed(3), 0x38u);
    reset_links(*b, 0xF, 0x38);
    EXPECT_EQ(b.read_reg(3, 0x4004), 3u);
}

TEST(camera_link, ConnectionResetIsAcknowledgedThenRestoresPowerUp)
{
    coax_board b(R"([{"links": [0, 1], "hs_up": true}])", 0x38, 0x3);
    auto cam = camera(*b);
    EXPECT_EQ(b.write_reg(0, 0x4008, 0xD00), 0x01);
    EXPECT_EQ(b.write_reg(0, 0x4048, 0x10001), 0x01);
    EXPECT_EQ(b.write_reg(0, 0x4040, 1), 0x01);
    EXPECT_TRUE(cam->hs_up_on());
    EXPECT_EQ(b.write_reg(0, 0x4014, 0x10048), 0x01);
    reset_links(*b, 0x3, 0x48);
    EXPECT_EQ(b.write_reg(0, 0x4000, 1), 0x01) << "acknowledged at the configured speed";
    EXPECT_EQ(cam->connection_speed(0), 0x38u);
    EXPECT_EQ(cam->connection_speed(1), 0x38u);
    EXPECT_EQ(cam->configured_links(), 0u);
    EXPECT_EQ(cam->master_host_id(), 0u);
    EXPECT_FALSE(cam->hs_up_on());
    reset_links(*b, 0x3, 0x38);
    EXPECT_EQ(b.read_reg(1, 0x4048), 0x20000u);
    EXPECT_EQ(b.read_reg(1, 0x4014), 0x20038u);
}

TEST(camera_link, DeviceConnectionIdFollowsTheConnectionOnEachLink)
{
    coax_board b(R"([{"links": [2, 0, 3, 1]}])");
    const uint32_t expected[] = {1, 3, 0, 2};
    for (unsigned l = 0; l < 4; ++l)
        EXPECT_EQ(b.read_reg(l, 0x4004), expected[l]) << "link " << l;
}

TEST(camera_link, CamerasOfABoardAreIndependent)
{
    coax_board b(R"([{"links": [0]}, {"links": [1], "discovery_speed": "0x28"}, {"links": [3]}])", 0x38, 0xF);
    ASSERT_EQ(cxp_sim::cameras_of(*cxp_sim::core_of(*b)).size(), 3u);
    EXPECT_EQ(b->read32(bank_reg(1, 0x20)), 0u) << "camera 1 discovers at CXP-1";
    EXPECT_EQ(b->read32(bank_reg(2, 0x21)), 0xFFFFu) << "nothing on link 2";
    EXPECT_EQ(b.write_reg(0, 0x4008, 0xD00), 0x01);
    EXPECT_EQ(b.read_reg(3, 0x4008), 0u);
    EXPECT_EQ(b.read_reg(3, 0x4004), 0u) << "a master on its own link";
    send(*b, 2, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(2, 0x34)), 0u);
}

TEST(camera_link, FifoCountsAndReset)
{
    coax_board b(R"([{"links": [0]}])", 0x38, 0x1);
    send(*b, 0, read_cmd(0x4004, 4));
    send(*b, 0, write_reg_cmd(0x4008, 1));
    EXPECT_EQ(b->read32(bank_reg(0, 0x10)), 11u);
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 2u);
    for (int k = 0; k < 6; ++k)
        b->read32(bank_reg(0, 0x11));
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 2u) << "the end word of the first is not read yet";
    EXPECT_EQ(b->read32(bank_reg(0, 0x11)), fd);
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 1u);
    EXPECT_EQ(b->read32(bank_reg(0, 0x10)), 4u);

    // Reset: empties and holds the FIFO empty until released.
    b->write32(bank_reg(0, 0x12), 1);
    EXPECT_EQ(b->read32(bank_reg(0, 0x10)), 0u);
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 0u);
    send(*b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(0, 0x10)), 0u);
    b->write32(bank_reg(0, 0x12), 0);
    EXPECT_EQ(b->read32(bank_reg(0, 0x11)), 0u) << "an empty FIFO reads 0";
    send(*b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(0, 0x10)), 7u);
}

TEST(camera_link, OverfullFifoDropsTheOldestPackets)
{
    coax_board b(R"([{"links": [0]}])", 0x38, 0x1);
    // Tagged reads of the 19 connection registers: 26 words each; the FIFO holds 16384 words, 630 of them.
    for (int k = 0; k < 700; ++k)
        send(*b, 0, read_cmd(0x4000, 76), k & 0xFF);
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 630u);
    EXPECT_EQ(b->read32(bank_reg(0, 0x10)), 630u * 26);
    auto acks = parse_coax(drain_coax(*b, 0));
    ASSERT_EQ(acks.size(), 630u);
    EXPECT_EQ(acks.front().tag, 70) << "the 70 oldest went";
    EXPECT_EQ(acks.back().tag, 699 & 0xFF);
}

TEST(camera_link, EveryAcknowledgeRaisesItsLinkInterruptBit)
{
    coax_board b(R"([{"links": [0]}, {"links": [1]}, {"links": [2]}, {"links": [3]}])");
    b->write32(0x1C04, 1);
    b->write32(0x1C10, 0xFFFFFFFF);
    for (unsigned l = 0; l < 4; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(b->read32(0x1C10), 0u);
        send(*b, l, read_cmd(0x4004, 4));
        EXPECT_EQ(b->read32(0x1C10), 1u << (4 * l));
        EXPECT_NE(b->read32(0x000) & 0x80000000u, 0u) << "user interrupt pending in the status";
        b->write32(0x1C08, 0xFFFFFFFF);
    }
}

TEST(camera_link, TransmitterLimitsAndOtherPacketTypes)
{
    coax_board b(R"([{"links": [0]}])", 0x38, 0x1);
    auto cam = camera(*b);
    // More than 1024 words: the packet is not sent.
    command_words big = write_cmd(0x2100, std::vector<uint8_t>(4 * 1023, 7), 4 * 1023);
    send(*b, 0, big);
    EXPECT_EQ(cam->commands(), 0u);
    // An unknown packet type: the camera ignores it.
    send(*b, 0, read_cmd(0x4004, 4), -1, 7);
    EXPECT_EQ(cam->commands(), 0u);
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 0u);
    // No camera behind a link: nothing happens.
    send(*b, 1, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(1, 0x34)), 0u);
    // The transmit registers read back what was written.
    b->write32(bank_reg(0, 0x16), 5);
    b->write32(bank_reg(0, 0x17), 0x42);
    EXPECT_EQ(b->read32(bank_reg(0, 0x16)), 5u);
    EXPECT_EQ(b->read32(bank_reg(0, 0x17)), 0x42u);
}

} // namespace
