// CoaXPress-over-Fibre boards against simulated cameras: PHY bring-up, rates, the high-speed upconnection, the
// PHY-ready test and acknowledges that arrive on another link.
#include "connection_sim.h"

namespace {

using namespace connection_sim;

constexpr uint32_t phy_ready_reg = 0xAF2;
constexpr uint32_t rate_valid = 1u << 31;

TEST(FibreDiscovery, CamerasOfOneAndFourLinksComeUp)
{
    const struct {
        unsigned device_id;
        uint32_t port, mask;
        const char* links;
        uint32_t link_count;
    } cases[] = {
        {0x84, 0, 0b0001, "[0]", 1},
        {0x85, 1, 0b0010, "[1]", 1},
        {0x84, 0, 0b1111, "[0, 1, 2, 3]", 4},
        {0x85, 0, 0b1111, "[0, 1, 2, 3]", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_id);
        SCOPED_TRACE(c.links);
        sim_boards boards({board_json(c.device_id, 4, "[" + camera_json(c.links) + "]")});
        port_under_test port(c.port, 4, c.mask);
        ASSERT_TRUE(port.ready());
        cof_device* fibre = port.fibre();
        ASSERT_NE(fibre, nullptr) << "fibre boards get the fibre connection";

        ASSERT_EQ(fibre->connect(false), 0);
        EXPECT_EQ(fibre->get_state(), 3u);
        EXPECT_EQ(try_connect(&port.card, false), 0) << "a fibre link that is up is taken as connected";
        const tDiscoveryStatus s = fibre->get_discovery_status();
        EXPECT_EQ(s.master_found, 1u);
        EXPECT_EQ(s.master_link, static_cast<uint32_t>(std::countr_zero(c.mask)));
        EXPECT_EQ(s.detected_link_count, c.link_count);
        EXPECT_EQ(s.connected_link_mask, c.mask);
        EXPECT_EQ(s.speed_code, 0x48u);
        EXPECT_EQ(s.control_packet_size, 1024u);
        EXPECT_EQ(s.control_payload_size, 996u);
        EXPECT_EQ(s.hs_up_state, 0u);
        EXPECT_EQ(fibre->rate(), 0u) << "below CXP-10";
        EXPECT_EQ(fibre->phy_ready_mask(), c.mask);
        EXPECT_TRUE(fibre->links_ready());
        EXPECT_EQ(fibre->rx.receive_mode, cxp_fibre_receive_mode);
        EXPECT_EQ(fibre->rx.scan_links, 0u) << "the multi-link scan ends with the configuration";

        EXPECT_EQ(port.reg(0xA40), rate_valid);
        EXPECT_EQ(port.reg(0xA60), c.mask) << "link selection of the settings";
        EXPECT_EQ(port.reg(0xA20 + c.port), c.mask);
        EXPECT_EQ(port.reg(0xA30 + c.port), 1u);
        EXPECT_EQ(port.reg(cxp_reg::port_enable), 1u);
        for (uint32_t link = 0; link < 4; ++link) {
            if (!(c.mask & (1u << link)))
                continue;
            EXPECT_EQ(port.reg(0xA80 + link), c.mask);
            EXPECT_EQ(port.reg(0xA90 + link), rate_valid);
            EXPECT_EQ(port.reg(0xA10 + link), c.port);
        }
        auto sim = boards.camera();
        EXPECT_EQ(sim->configured_links(), c.link_count);
        EXPECT_EQ(sim->master_host_id(), 0xD00 + c.port);
        const uint32_t id = camera_register(*sim, camera_register(*sim, cxp_bootstrap::Image1StreamIDAddress));
        EXPECT_EQ(fibre->get_argv().stream0_id, id < 256 ? id : 0);
        EXPECT_EQ(ioctl_read_reg(&port.card, 0x2010 + 0x100 * c.port), id < 256 ? id : 0);

        uint32_t revision = 0;
        EXPECT_EQ(remote_device_read_reg(fibre, cxp_bootstrap::Revision, &revision), 0);
        EXPECT_EQ(revision, 0x20000u);
    }
}

TEST(FibreDiscovery, RateAndHighSpeedUpconnection)
{
    const struct {
        const char* name;
        const char* more;
        uint8_t hs_up_asked;
        uint32_t rate, hs_up_state;
        bool camera_hs_up;
    } cases[] = {
        {"CXP-12 without upconnection", R"("max_speed": "0x58")", 0, 2, 0, false},
        {"CXP-12 with upconnection", R"("max_speed": "0x58", "hs_up": true)", 1, 3, 1, true},
        {"upconnection asked, camera without it", R"("max_speed": "0x58")", 1, 2, 2, false},
        {"CXP-6 with upconnection", R"("hs_up": true)", 1, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_boards boards({board_json(0x85, 4, "[" + camera_json("[0, 1]", c.more) + "]")});
        port_under_test port(0, 4, 0b0011);
        ASSERT_TRUE(port.ready());
        cof_device* fibre = port.fibre();
        ASSERT_NE(fibre, nullptr);
        port.settings([&](tCxpArgv& a) { a.hs_up = c.hs_up_asked; });
        ASSERT_EQ(fibre->connect(false), 0);
        EXPECT_EQ(fibre->rate(), c.rate);
        EXPECT_EQ(fibre->get_discovery_status().hs_up_state, c.hs_up_state);
        EXPECT_EQ(port.reg(0xA40), c.rate | rate_valid);
        EXPECT_EQ(port.reg(0xA90), c.rate | rate_valid);
        EXPECT_EQ(port.reg(0xA91), c.rate | rate_valid);
        EXPECT_EQ(boards.camera()->hs_up_on(), c.camera_hs_up);
        EXPECT_EQ(fibre->tx.link, c.camera_hs_up ? 8u : 0u) << "commands go through the upconnection";
        uint32_t feature = 0;
        EXPECT_EQ(remote_device_read_reg(fibre, cxp_bootstrap::FeatureControlRegister, &feature), 0);
        EXPECT_EQ(feature & 1, c.camera_hs_up ? 1u : 0u);
    }
}

TEST(FibreConnectionConfig, UnknownDefaultSpeedNeverReachesTheLinks)
{
    sim_boards boards({board_json(0x85, 4, "[" + camera_json("[0]", R"("connection_default": "0x100FF")") + "]")});
    port_under_test port(0, 4, 0b0001);
    ASSERT_TRUE(port.ready());
    cof_device* fibre = port.fibre();
    ASSERT_EQ(fibre->connect(false), 0);
    EXPECT_EQ(fibre->get_discovery_status().speed_code, 0x38u) << "the speed the links run at";
    EXPECT_EQ(fibre->rate(), 0u);
    EXPECT_EQ(read_link_reg(&port.card, 0, 0x04), 0u);
    EXPECT_EQ(boards.camera()->configured_links(), 1u);
    EXPECT_EQ(boards.camera()->connection_speed(0), 0x38u);
}

TEST(FibreDiscovery, PhyThatNeverComesUpFindsNoDevice)
{
    sim_boards boards(
        {board_json(0x84, 4, "[" + camera_json("[0]", R"("faults": {"phy_never_ready": true})") + "]")});
    port_under_test port(0, 4, 0b0001);
    ASSERT_TRUE(port.ready());
    EXPECT_EQ(port.camera().connect(true), ERROR_NO_DEVICE_FOUND);
    EXPECT_EQ(port.camera().get_state(), 0u);
    EXPECT_EQ(port.fibre()->phy_ready_mask(), 0u);
    EXPECT_FALSE(port.camera().links_ready());
}

TEST(FibreDiscovery, PhyThatDropsRefusesEveryCameraAccess)
{
    sim_boards boards({board_json(0x84, 4, "[" + camera_json("[0, 1]") + "]")});
    port_under_test port(0, 4, 0b0011);
    ASSERT_TRUE(port.ready());
    cof_device* fibre = port.fibre();
    ASSERT_EQ(fibre->connect(false), 0);
    uint32_t word = 0;
    ASSERT_EQ(fibre->remote_access(cxp_bootstrap::Revision, &word, 4, true, true), 0);
    ASSERT_TRUE(is_camera_online(&port.card));

    auto faults = boards.camera()->faults();
    faults.phy_never_ready = true;
    boards.camera()->set_faults(faults);
    fibre->reset_phy();
    ASSERT_EQ(port.reg(phy_ready_reg) & 1u, 0u) << "the master link's PHY is down";
    const uint64_t before = boards.camera()->commands();
    EXPECT_EQ(fibre->remote_access(cxp_bootstrap::Revision, &word, 4, true, true), ERROR_VERSION_COMPATIBLE);
    EXPECT_EQ(boards.camera()->commands(), before) << "nothing is sent";
    EXPECT_FALSE(fibre->links_ready());
    EXPECT_FALSE(is_camera_online(&port.card));
    EXPECT_EQ(fibre->get_state(), 3u) << "until the next bring-up";
}

TEST(FibreConnectionConfig, AcknowledgeOnAnotherLinkRecordsTheConnectionThere)
{
    // Connections 1 and 2 on links 1 and 2 answer crossed: connection 1 on link 2, connection 2 on link 1.
    sim_boards boards({board_json(0x84, 4, "[" + camera_json("[0, 1, 2]", R"("ack_links": [0, 2, 1])") + "]")});
    port_under_test port(0, 4, 0b0111);
    ASSERT_TRUE(port.ready());
    cof_device* fibre = port.fibre();
    ASSERT_EQ(fibre->connect(false), 0);
    const tDiscoveryStatus s = fibre->get_discovery_status();
    EXPECT_EQ(s.detected_link_count, 3u);
    EXPECT_EQ(s.connected_link_mask, 0b0111u);
    EXPECT_EQ(s.master_link, 0u);
    // The DeviceConnectionID read addressed to link 1 was answered on link 2: connection 1 is recorded there.
    EXPECT_EQ(s.links[2].DeviceConnectionID, 1u);
    EXPECT_EQ(s.links[1].DeviceConnectionID, 2u);
    EXPECT_EQ(read_link_reg(&port.card, 2, 0x00), 1u);
    EXPECT_EQ(read_link_reg(&port.card, 1, 0x00), 2u);
    EXPECT_EQ(fibre->rx.scan_links, 0u);
    EXPECT_EQ(fibre->tx.link, 0u);
    EXPECT_EQ(fibre->rx.link, 0u);
    uint32_t revision = 0;
    EXPECT_EQ(remote_device_read_reg(fibre, cxp_bootstrap::Revision, &revision), 0);
}

} // namespace
