// Cameras on fibre boards: PHY bring-up, the fibre receive FIFO, crossed links and the high-speed upconnection.
#include "camera_link_host.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <unistd.h>

using namespace camlink_test;

namespace {

constexpr uint32_t phy_reset1 = 0x10C * 4, phy_reset2 = 0x10D * 4, phy_ready = 0xAF2 * 4;
constexpr uint32_t board_rate = 0xA40 * 4;
uint32_t link_rate(unsigned l) { return (0xA90 + l) * 4; }
uint32_t port_mask(unsigned l) { return (0xA80 + l) * 4; }

struct fibre_board {
    std::unique_ptr<cxp_sim::board> b;
    explicit fibre_board(const std::string& cameras, unsigned device = 0x84) : b(board_with(cameras, device)) {}
    cxp_sim::board& operator*() { return *b; }
    cxp_sim::board* operator->() { return b.get(); }
    void set_rate(uint32_t mask, uint32_t rate)
    {
        b->write32(board_rate, rate | 1u << 31);
        for (unsigned l = 0; l < 4; ++l)
            if (mask >> l & 1)
                b->write32(link_rate(l), rate | 1u << 31);
    }
    void reset_phy(uint32_t mask)
    {
        b->write32(phy_reset1, mask);
        b->write32(phy_reset2, mask);
    }
    ack exchange(unsigned bank, const command_words& c, unsigned ack_link, int tag = -1)
    {
        send(*b, bank, c, tag);
        EXPECT_EQ(b->read32(bank_reg(ack_link, 0x34)), 1u);
        return pop_fibre(*b, ack_link);
    }
};

TEST(camera_fibre, PhyComesUpAtTheRateOfTheConnection)
{
    for (unsigned device : {0x84u, 0x85u}) {
        fibre_board f(R"([{"links": [0, 1, 2, 3], "max_speed": "0x58"}])", device);
        EXPECT_EQ(f->read32(phy_ready), 0u) << "no PHY reset yet";
        f.set_rate(0xF, 2);
        f.reset_phy(0xF);
        EXPECT_EQ(f->read32(phy_ready), 0u) << "the camera sends below CXP-10";
        f.set_rate(0x3, 0);
        f.reset_phy(0xF);
        EXPECT_EQ(f->read32(phy_ready), 0x3u);
        EXPECT_NE(f->read32(bank_reg(0, 0x20)), 0u);
        EXPECT_EQ(f->read32(bank_reg(2, 0x20)), 0u);
        // A link without the valid bit in its rate does not come up; a step out of order does nothing.
        f->write32(link_rate(2), 0);
        f->write32(phy_reset2, 0x4);
        EXPECT_EQ(f->read32(phy_ready), 0x3u);
        f.reset_phy(0x4);
        EXPECT_EQ(f->read32(phy_ready), 0x3u);
        // While a PHY restarts it is down.
        f->write32(phy_reset1, 0x1);
        EXPECT_EQ(f->read32(phy_ready), 0x2u);
        f->write32(phy_reset2, 0x1);
        EXPECT_EQ(f->read32(phy_ready), 0x3u);
        EXPECT_EQ(f->read32(board_rate), 0x80000000u);
        EXPECT_EQ(f->read32(link_rate(1)), 0x80000000u);
    }
}

TEST(camera_fibre, FibreCamerasStartAtRate0)
{
    try {
        board_with(R"([{"links": [0], "max_speed": "0x58", "discovery_speed": "0x50"}])", 0x85);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cameras[0].discovery_speed"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(board_with(R"([{"links": [0], "max_speed": "0x58", "discovery_speed": "0x50"}])", 0x83));
}

TEST(camera_fibre, AcknowledgesKeepTheirCrcWordInTheFibreFifo)
{
    fibre_board f(R"([{"links": [0]}])");
    f.set_rate(0x1, 0);
    f.reset_phy(0x1);
    f->write32(bank_reg(0, 0x10), 5);
    send(*f, 0, read_cmd(0x4004, 4), 0x33);
    EXPECT_EQ(f->read32(bank_reg(0, 0x10)), 0u) << "the coax FIFO stays empty";
    EXPECT_EQ(f->read32(bank_reg(0, 0x11)), 0u);
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 1u);
    uint32_t status = 0;
    std::vector<uint32_t> w = fibre_packet(*f, 0, status);
    EXPECT_EQ(status, 1u << 16 | 7u);
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[0], 0x06060606u);
    EXPECT_EQ(w[1], 0x33333333u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], bswap(4));
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(w[6], 0xFDFDFDFDu);
    // The CRC covers the wire bytes from the tag to the data; zlib's CRC-32 is the same but inverted.
    const uint8_t covered[] = {0x33, 0x33, 0x33, 0x33, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    EXPECT_EQ(w[5], ~static_cast<uint32_t>(crc32(0, covered, sizeof covered)));
    // Read again from the start, then drop it.
    f->write32(bank_reg(0, 0x71), 0);
    EXPECT_EQ(f->read32(bank_reg(0, 0x73)), 0x06060606u);
    f->write32(bank_reg(0, 0x7F), 0);
    EXPECT_EQ(f->read32(bank_reg(0, 0x70)), 0u);
    EXPECT_EQ(f->read32(bank_reg(0, 0x73)), 0u);

    // A write acknowledge: type, code, end.
    send(*f, 0, write_reg_cmd(0x4008, 0xD00));
    w = fibre_packet(*f, 0, status);
    EXPECT_EQ(status, 1u << 16 | 3u);
    EXPECT_EQ(w, (std::vector<uint32_t>{0x03030303, 0x01010101, 0xFDFDFDFD}));
    f->write32(bank_reg(0, 0x7F), 0);

    // A corrupted one: bit 17.
    auto cam = camera(*f);
    auto faults = cam->faults();
    faults.corrupt_acks = 1;
    cam->set_faults(faults);
    ack a = f.exchange(0, read_cmd(0x4008, 4), 0);
    EXPECT_EQ(a.crc_status, 1u);
    a = f.exchange(0, read_cmd(0x4008, 4), 0);
    EXPECT_EQ(a.crc_status, 0u);
    EXPECT_EQ(a.value(), 0xD00u);
}

TEST(camera_fibre, FifoDropAndEmptyAlongThePortMask)
{
    fibre_board f(R"([{"links": [0, 1, 2, 3]}])");
    f.set_rate(0xF, 0);
    f.reset_phy(0xF);
    for (unsigned l = 0; l < 4; ++l) {
        send(*f, l, read_cmd(0x4004, 4));
        send(*f, l, read_cmd(0x4004, 4));
        EXPECT_EQ(f->read32(bank_reg(l, 0x34)), 2u);
    }
    f->write32(bank_reg(0, 0x7F), 0);
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 1u);
    f->write32(port_mask(1), 0x6);
    f->write32(bank_reg(1, 0x7F), 1);
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 1u);
    EXPECT_EQ(f->read32(bank_reg(1, 0x34)), 0u);
    EXPECT_EQ(f->read32(bank_reg(2, 0x34)), 0u);
    EXPECT_EQ(f->read32(bank_reg(3, 0x34)), 2u);
    EXPECT_EQ(f->read32(port_mask(1)), 0x6u);
}

TEST(camera_fibre, ConnectionConfigMovesTheCameraToRate2)
{
    fibre_board f(R"([{"links": [0, 1, 2, 3], "max_speed": "0x58"}])");
    auto cam = camera(*f);
    f.set_rate(0xF, 0);
    f.reset_phy(0xF);
    ack a = f.exchange(0, write_reg_cmd(0x4014, 0x40058), 0);
    EXPECT_EQ(a.code, 0x01) << "acknowledged at the old rate";
    EXPECT_EQ(f->read32(phy_ready), 0u) << "the PHYs lost the camera";
    f.reset_phy(0xF);
    EXPECT_EQ(f->read32(phy_ready), 0u) << "still at rate 0";
    f.set_rate(0xF, 2);
    f.reset_phy(0xF);
    EXPECT_EQ(f->read32(phy_ready), 0xFu);
    EXPECT_EQ(f.exchange(3, read_cmd(0x4004, 4), 3).value(), 3u);
    // ConnectionReset: back to rate 0.
    EXPECT_EQ(f.exchange(0, write_reg_cmd(0x4000, 1), 0).code, 0x01);
    EXPECT_EQ(cam->connection_speed(0), 0x38u);
    EXPECT_EQ(f->read32(phy_ready), 0u);
}

TEST(camera_fibre, PhyNeverReadyKnob)
{
    fibre_board f(R"([{"links": [0], "faults": {"phy_never_ready": true}}])");
    f.set_rate(0x1, 0);
    f.reset_phy(0x1);
    EXPECT_EQ(f->read32(phy_ready), 0u);
    EXPECT_EQ(f->read32(bank_reg(0, 0x20)), 0u);
    send(*f, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 0u) << "nothing is received without a PHY";
    auto cam = camera(*f);
    cam->set_faults({});
    f.reset_phy(0x1);
    EXPECT_EQ(f->read32(phy_ready), 1u);
}

TEST(camera_fibre, CrossedAcknowledgeLinks)
{
    fibre_board f(R"([{"links": [0, 1], "ack_links": [1, 0]}])");
    f.set_rate(0x3, 0);
    f.reset_phy(0x3);
    f->write32(0x1C04, 1);
    f->write32(0x1C10, 0xFFFFFFFF);
    send(*f, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 0u);
    EXPECT_EQ(f->read32(0x1C10), 1u << 4) << "interrupt of the link it arrived on";
    EXPECT_EQ(pop_fibre(*f, 1).value(), 0u) << "connection 0 answered on link 1";
    EXPECT_EQ(f.exchange(1, read_cmd(0x4004, 4), 0).value(), 1u);
}

TEST(camera_fibre, HighSpeedUpconnection)
{
    fibre_board f(R"([{"links": [0, 1], "hs_up": true}, {"links": [2]}])");
    auto cam = camera(*f);
    f.set_rate(0x7, 0);
    f.reset_phy(0x7);
    EXPECT_EQ(f.exchange(0, read_cmd(0x403C, 4), 0).value(), 1u);
    // Before it is switched on, the upconnection bank reaches nothing.
    f.set_rate(0x3, 1);
    send(*f, 8, read_cmd(0x4004, 4));
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 0u);
    EXPECT_EQ(f.exchange(0, write_reg_cmd(0x4040, 1), 0).code, 0x01);
    EXPECT_TRUE(cam->hs_up_on());
    EXPECT_EQ(f->read32(phy_ready), 0x7u) << "the upconnection bit is not part of the PHY rate";
    EXPECT_EQ(f.exchange(8, read_cmd(0x4040, 4), 0).value(), 1u);
    EXPECT_EQ(f.exchange(9, read_cmd(0x4004, 4), 1).value(), 1u);
    EXPECT_EQ(f.exchange(1, read_cmd(0x4004, 4), 1).value(), 1u) << "the link's own bank still works";
    // Without bit 0 in the link's rate the upconnection bank is quiet.
    f.set_rate(0x1, 0);
    send(*f, 8, read_cmd(0x4004, 4));
    EXPECT_EQ(f->read32(bank_reg(0, 0x34)), 0u);
    // A camera without it keeps the feature bit clear.
    EXPECT_EQ(f.exchange(2, read_cmd(0x403C, 4), 2).value(), 0u);
    EXPECT_EQ(f.exchange(2, write_reg_cmd(0x4040, 1), 2).code, 0x01);
    EXPECT_EQ(f.exchange(2, read_cmd(0x4040, 4), 2).value(), 0u);
    f.set_rate(0x4, 1);
    send(*f, 10, read_cmd(0x4004, 4));
    EXPECT_EQ(f->read32(bank_reg(2, 0x34)), 0u);
}

TEST(camera_fibre, PartialAcknowledgeIsReadyOnlyWhenWhole)
{
    fibre_board f(R"([{"links": [0], "faults": {"partial_acks": 1, "late_ack_ms": 300}}])");
    f.set_rate(0x1, 0);
    f.reset_phy(0x1);
    send(*f, 0, read_cmd(0x4004, 4));
    ASSERT_TRUE(wait_packets(*f, 0, 1));
    EXPECT_EQ(f->read32(bank_reg(0, 0x70)) & 0x3FFFF, 1u << 16 | 6u);
    ack a = pop_fibre(*f, 0);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.crc_status, 0u);
}

} // namespace

namespace {

TEST(camera_fibre, FibreProfileBringUpAsAHostRunsIt)
{
    const cxp::test::temp_folder state_folder("camlink_fibre");
    const std::filesystem::path& state = state_folder.path();
    fibre_board f("[]");
    f.b = cxp_sim::load_board(std::string(CXP_SOURCE_DIR) + "/sim/profiles/fibre/board_qsfp_cxp12.json", {state});
    ASSERT_EQ(f->identity().device_id, 0x84);
    auto cam = camera(*f);
    ASSERT_NE(cam, nullptr);

    // Discovery: rate 0, ConnectionReset on every link, PHY reset, the master answers on link 0.
    f.set_rate(0xF, 0);
    for (unsigned l = 0; l < 4; ++l)
        send(*f, l, write_reg_cmd(0x4000, 1));
    f.reset_phy(0xF);
    EXPECT_EQ(f->read32(phy_ready), 0xFu);
    for (unsigned l = 0; l < 4; ++l)
        EXPECT_EQ(f->read32(bank_reg(l, 0x34)), 0u) << "the resets were not answered while the PHYs were down";
    EXPECT_EQ(f.exchange(0, read_cmd(0x4004, 4), 0).value(), 0u);
    EXPECT_EQ(f.exchange(0, read_cmd(0x0004, 4), 0).value(), 0x20000u) << "Revision from the device";
    EXPECT_EQ(f.exchange(0, read_cmd(0x400C, 4), 0).value(), 2048u);
    EXPECT_EQ(f.exchange(0, write_reg_cmd(0x4008, 0xD00), 0, 0).code, 0x01);

    // ConnectionConfig from the default, then rate 2 and a new PHY reset.
    const uint32_t config = f.exchange(0, read_cmd(0x4018, 4), 0, 1).value();
    EXPECT_EQ(config, 0x40058u);
    EXPECT_EQ(f.exchange(0, write_reg_cmd(0x4014, config), 0, 2).code, 0x01);
    f.set_rate(0xF, 2);
    f.reset_phy(0xF);
    EXPECT_EQ(f->read32(phy_ready), 0xFu);
    for (unsigned l = 0; l < 4; ++l) {
        EXPECT_EQ(f.exchange(l, read_cmd(0x4008, 4), l, 3).value(), 0xD00u);
        EXPECT_EQ(f.exchange(l, read_cmd(0x4004, 4), l, 4).value(), l);
    }

    // High-speed upconnection: confirmed through the upconnection bank of the master.
    EXPECT_EQ(f.exchange(0, read_cmd(0x403C, 4), 0, 5).value(), 1u);
    EXPECT_EQ(f.exchange(0, write_reg_cmd(0x4040, 1), 0, 6).code, 0x01);
    f.set_rate(0xF, 3);
    EXPECT_EQ(f.exchange(8, read_cmd(0x4040, 4), 0, 7).value(), 1u);
    EXPECT_EQ(f->read32(phy_ready), 0xFu);
}

} // namespace
