// Discovery and ConnectionConfig on coax boards against simulated cameras: the speed probe, version agreement,
// packet sizes, link counts and speeds, the refusals and the downgrade.
#include "connection_sim.h"

#include <cxp_board/cxp_control.h>

#include <string>

namespace {

using namespace connection_sim;

constexpr uint32_t lk_connection_id = 0x00;

// Switches the bring-up's diagnostic lines on and collects standard output while it lives.
class diagnostics {
public:
    diagnostics()
    {
        set_cxp_diagnostics(true);
        ::testing::internal::CaptureStdout();
    }
    ~diagnostics()
    {
        if (!taken_)
            ::testing::internal::GetCapturedStdout();
        set_cxp_diagnostics(false);
    }
    const std::string& text()
    {
        if (!taken_)
            text_ = ::testing::internal::GetCapturedStdout();
        taken_ = true;
        return text_;
    }
    bool has(const std::string& line) { return text().find(line) != std::string::npos; }

private:
    bool taken_ = false;
    std::string text_;
};

struct found_case {
    const char* name;
    unsigned device_id;
    uint32_t port, mask;
    const char* links;        // the camera's links, master first
    const char* more;         // further camera keys
    uint32_t link_count, speed, master;
};

TEST(CoaxDiscovery, CamerasOfOneAndFourLinksAreFoundAndConfigured)
{
    const found_case cases[] = {
        {"one link, CXP-6 board", 0x80, 0, 0b0001, "[0]", "", 1, 0x48, 0},
        {"one link on port 2", 0x81, 2, 0b0100, "[2]", R"("max_speed": "0x58")", 1, 0x58, 2},
        {"four links", 0x80, 0, 0b1111, "[0, 1, 2, 3]", "", 4, 0x48, 0},
        {"four links at CXP-12", 0x83, 0, 0b1111, "[0, 1, 2, 3]", R"("max_speed": "0x58")", 4, 0x58, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_boards boards({board_json(c.device_id, 4, "[" + camera_json(c.links, c.more) + "]")});
        auto sim = boards.camera();
        ASSERT_TRUE(sim);
        port_under_test port(c.port, 4, c.mask);
        ASSERT_TRUE(port.ready());
        cxp_device& camera = port.camera();
        ASSERT_EQ(dynamic_cast<cof_device*>(&camera), nullptr) << "coax boards get the coax connection";

        ASSERT_EQ(camera.connect(false), 0);
        EXPECT_EQ(camera.get_state(), 2u);
        const tDiscoveryStatus s = camera.get_discovery_status();
        EXPECT_EQ(s.master_found, 1u);
        EXPECT_EQ(s.master_link, c.master);
        EXPECT_EQ(s.detected_link_count, c.link_count);
        EXPECT_EQ(s.connected_link_mask, c.mask);
        EXPECT_EQ(s.speed_code, c.speed);
        EXPECT_EQ(s.control_packet_size, 1024u);
        EXPECT_EQ(s.control_payload_size, 1024u - 28);
        EXPECT_EQ(camera.get_version_status().version_used, 0x20000u);
        EXPECT_EQ(camera.tx.tagged, 1);
        EXPECT_EQ(camera.tx.link, c.master);
        EXPECT_TRUE(camera.links_ready());

        // The board: the port's links, their connection ids, indicators and speeds.
        EXPECT_EQ(port.reg(0xA20 + c.port), c.mask);
        EXPECT_EQ(port.reg(0xA30 + c.port), 1u);
        EXPECT_EQ(port.reg(cxp_reg::port_enable), 1u);
        EXPECT_EQ(ioctl_read_reg(&port.card, 0x280A + 0x100 * c.port), 1u) << "the port's own window";
        uint32_t connection = 0;
        for (uint32_t link = 0; link < 4; ++link) {
            if (!(c.mask & (1u << link)))
                continue;
            EXPECT_EQ(read_link_reg(&port.card, link, lk_connection_id), s.links[link].DeviceConnectionID);
            EXPECT_EQ(read_link_reg(&port.card, link, 0x06), 10000u);
            EXPECT_EQ(read_link_reg(&port.card, link, 0x07), 1000u);
            EXPECT_EQ(boards.core().link(link).indicator, 3u) << "link " << link;
            EXPECT_EQ(boards.core().link(link).running_speed, c.speed) << "link " << link;
            EXPECT_EQ(s.links[link].DeviceConnectionID, connection++) << "link " << link;
        }
        // The camera: configured by this host at this speed.
        EXPECT_EQ(sim->configured_links(), c.link_count);
        EXPECT_EQ(sim->master_host_id(), 0xD00 + c.port);
        for (unsigned i = 0; i < c.link_count; ++i)
            EXPECT_EQ(sim->connection_speed(i), c.speed) << "connection " << i;

        // Stream ids as the camera names them, in the channel window of the port's channel.
        const uint32_t id = camera_register(*sim, camera_register(*sim, cxp_bootstrap::Image1StreamIDAddress));
        const uint32_t expected0 = id < 256 ? id : 0;
        EXPECT_EQ(camera.get_argv().stream0_id, expected0);
        EXPECT_EQ(camera.get_argv().stream1_id, (expected0 + 1) % 256);
        EXPECT_EQ(ioctl_read_reg(&port.card, 0x2010 + 0x100 * c.port), expected0);
        EXPECT_EQ(ioctl_read_reg(&port.card, 0x2014 + 0x100 * c.port), (expected0 + 1) % 256);

        // The acknowledge event of the master link's slot.
        ASSERT_NE(camera.interrupt(), nullptr);
        EXPECT_EQ(camera.interrupt()->slot(), c.master * 4);
        EXPECT_EQ(port.card.ack_event, camera.interrupt()->event());
    }
}

TEST(CoaxDiscovery, SpeedsAreProbedInTheirOrder)
{
    // Each link reset sequence is one probed speed: a camera found at the n-th speed of the order took n.
    const uint32_t order[] = {0x38, 0x28, 0x48, 0x58, 0x30, 0x50, 0x40};
    for (uint32_t n = 0; n < 7; ++n) {
        const uint32_t speed = order[n];
        SCOPED_TRACE(speed);
        char more[96];
        std::snprintf(more, sizeof more, R"("discovery_speed": "0x%X", "max_speed": "0x58")", speed);
        sim_boards boards({board_json(0x83, 4, "[" + camera_json("[1]", more) + "]")});
        port_under_test port(1, 4, 0b0010);
        ASSERT_TRUE(port.ready());
        ASSERT_EQ(port.camera().discovery(1), 0);
        EXPECT_EQ(port.camera().get_state(), 1u);
        EXPECT_EQ(port.camera().get_discovery_status().speed_code, speed);
        EXPECT_EQ(boards.core().link(1).resets, n + 1);
        EXPECT_EQ(boards.core().link(1).running_speed, speed);
        EXPECT_EQ(boards.camera()->configured_links(), 0u) << "Discovery alone leaves ConnectionConfig alone";
        ASSERT_NE(port.camera().interrupt(), nullptr) << "stage 1 ends with the interrupt registration";
    }
}

TEST(CoaxDiscovery, MasterOnTheThirdLinkStopsTheScanThere)
{
    // Connections 1 and 2 on links 0 and 1, the master on link 2, connection 3 on link 3.
    sim_boards boards({board_json(0x80, 4, "[" + camera_json("[2, 0, 1, 3]") + "]")});
    port_under_test port(0, 4, 0b1111);
    ASSERT_TRUE(port.ready());
    cxp_device& camera = port.camera();
    ASSERT_EQ(camera.discovery(1), 0);
    tDiscoveryStatus s = camera.get_discovery_status();
    EXPECT_EQ(s.master_link, 2u);
    EXPECT_EQ(s.detected_link_count, 3u);
    EXPECT_EQ(s.links[0].DeviceConnectionID, 1u);
    EXPECT_EQ(s.links[1].DeviceConnectionID, 2u);
    EXPECT_EQ(s.links[3].detected, 0u) << "not scanned after the master";
    EXPECT_EQ(camera.tx.link, 2u);
    EXPECT_EQ(camera.rx.link, 2u);

    ASSERT_EQ(camera.connect(false), 0);
    s = camera.get_discovery_status();
    EXPECT_EQ(s.master_link, 2u);
    EXPECT_EQ(s.detected_link_count, 4u);
    EXPECT_EQ(camera.tx.link, 2u) << "later traffic goes to the master link";
    EXPECT_EQ(camera.rx.link, 2u);
    EXPECT_EQ(camera.interrupt()->slot(), 8u);
    EXPECT_EQ(read_link_reg(&port.card, 0, lk_connection_id), 1u);
    EXPECT_EQ(read_link_reg(&port.card, 3, lk_connection_id), 3u);
    uint32_t revision = 0;
    EXPECT_EQ(remote_device_read_reg(&camera, cxp_bootstrap::Revision, &revision), 0);
    EXPECT_EQ(revision, 0x20000u);
}

TEST(CoaxDiscovery, VersionAgreement)
{
    const struct {
        uint32_t revision, supported;
        int32_t result;
        uint32_t used;
        uint32_t header;   // bytes of the control packet that are not payload
    } cases[] = {
        {0x20001, 6, 0, 0x20000, 28},
        {0x20001, 2, 0, 0x10001, 24},   // a later camera that speaks 1.1 only with us
        {0x20000, 6, 0, 0x20000, 28},
        {0x10001, 0, 0, 0x10001, 24},
        {0x10000, 0, 0, 0x10000, 24},
        {0x20001, 1, ERROR_VERSION_COMPATIBLE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        SCOPED_TRACE(c.supported);
        char more[128];
        std::snprintf(more, sizeof more, R"("revision": "0x%X", "versions_supported": %u)", c.revision,
                      c.supported);
        sim_boards boards({board_json(0x80, 4, "[" + camera_json("[0]", more) + "]")});
        port_under_test port(0, 4, 0b0001);
        ASSERT_TRUE(port.ready());
        cxp_device& camera = port.camera();
        ASSERT_EQ(camera.connect(false), c.result);
        if (c.result != 0) {
            EXPECT_EQ(boards.core().link(0).indicator, 4u) << "version mismatch shown on the link";
            continue;
        }
        const tVersionStatus v = camera.get_version_status();
        EXPECT_EQ(v.revision, c.revision);
        EXPECT_EQ(v.version_used, c.used);
        EXPECT_EQ(camera.tx.tagged, c.used >= 0x20000 ? 1 : 0);
        const tDiscoveryStatus s = camera.get_discovery_status();
        EXPECT_EQ(s.control_payload_size, s.control_packet_size - c.header);
        if (c.revision >= 0x20000) {
            uint32_t used = 0;
            EXPECT_EQ(remote_device_read_reg(&camera, cxp_bootstrap::VersionUsed, &used), 0);
            EXPECT_EQ(used, c.used);
        }
        if (c.revision < 0x10001) {
            EXPECT_EQ(camera.get_argv().stream0_id, 1u);
            EXPECT_EQ(camera.get_argv().stream1_id, 2u);
            EXPECT_EQ(port.reg(cxp_reg::ch_stream0_id), 1u);
            EXPECT_EQ(port.reg(cxp_reg::ch_stream1_id), 2u);
        }
    }
}

TEST(CoaxDiscovery, ControlPacketSizeIsBoundedBothWays)
{
    const struct {
        uint32_t reported, packet, payload;
    } cases[] = {
        {0x1000, 2048, 2020}, {1024, 1024, 996}, {1023, 1020, 992}, {130, 128, 100},
        // Too small for a packet header: held to the smallest control packet, never a wrapped payload.
        {20, 128, 100}, {27, 128, 100}, {0, 128, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        const std::string more = "\"control_packet_size_max\": " + std::to_string(c.reported);
        sim_boards boards({board_json(0x80, 4, "[" + camera_json("[0]", more) + "]")});
        port_under_test port(0, 4, 0b0001);
        ASSERT_TRUE(port.ready());
        cxp_device& camera = port.camera();
        ASSERT_EQ(camera.connect(false), 0);
        const tDiscoveryStatus s = camera.get_discovery_status();
        EXPECT_EQ(s.control_packet_size, c.packet);
        EXPECT_EQ(s.control_payload_size, c.payload);

        // A read of the whole payload goes through; one byte more is refused before anything is sent.
        const std::string url = boards.camera()->device().xml_url();
        const std::vector<uint8_t>& file = boards.camera()->device().xml_file();
        const auto first = url.find(';');
        ASSERT_NE(first, std::string::npos) << url;
        const uint32_t address = static_cast<uint32_t>(std::stoul(url.substr(first + 1), nullptr, 16));
        ASSERT_GE(file.size(), c.payload + 1);
        std::vector<uint8_t> piece(c.payload + 1);
        ASSERT_EQ(camera.read_mem(address, piece.data(), c.payload, false), 0);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + c.payload, piece.begin()));
        const uint64_t before = boards.camera()->commands();
        EXPECT_EQ(camera.read_mem(address, piece.data(), c.payload + 1, false), ERROR_OVER_MAX_CTRL_SIZE);
        EXPECT_EQ(boards.camera()->commands(), before);
    }
}

TEST(CoaxConnectionConfig, RecommendedLinkCountIsCappedAtThePort)
{
    sim_boards boards({board_json(0x80, 4, "[" + camera_json("[0, 1, 2, 3]", R"("connection_default": "0x40048")") +
                                               "]")});
    port_under_test port(0, 4, 0b0011);
    ASSERT_TRUE(port.ready());
    cxp_device& camera = port.camera();
    diagnostics out;
    ASSERT_EQ(camera.connect(false), 0);
    EXPECT_TRUE(out.has("CoaXPress ConnectionConfigDefault is 00040048\n")) << out.text();
    EXPECT_TRUE(out.has("CoaXPress device recommended connections is more than supported !\n"));
    EXPECT_TRUE(out.has("CoaXPress ConnectionConfig now is 00020048\n"));
    const tDiscoveryStatus s = camera.get_discovery_status();
    EXPECT_EQ(s.detected_link_count, 2u);
    EXPECT_EQ(s.connected_link_mask, 0b0011u);
    EXPECT_EQ(s.speed_code, 0x48u);
    EXPECT_EQ(boards.camera()->configured_links(), 2u);
    EXPECT_EQ(boards.camera()->connection_speed(1), 0x48u);
    EXPECT_EQ(boards.camera()->connection_speed(2), 0u) << "beyond the port: dark";
}

TEST(CoaxConnectionConfig, UnknownDefaultSpeedKeepsTheDiscoveredSpeed)
{
    // The camera recommends a speed code no CoaXPress speed has; it is found at CXP-6.
    sim_boards boards({board_json(0x80, 4, "[" + camera_json("[0, 1]", R"("connection_default": "0x20099",
        "discovery_speed": "0x48")") + "]")});
    port_under_test port(0, 4, 0b0011);
    ASSERT_TRUE(port.ready());
    cxp_device& camera = port.camera();
    diagnostics out;
    ASSERT_EQ(camera.connect(false), 0);
    EXPECT_TRUE(out.has("CoaXPress ConnectionConfig now is 00020048\n")) << out.text();
    EXPECT_EQ(camera.get_discovery_status().speed_code, 0x48u);
    EXPECT_EQ(boards.camera()->configured_links(), 2u);
    EXPECT_EQ(boards.camera()->connection_speed(1), 0x48u);
    for (uint32_t link = 0; link < 2; ++link) {
        EXPECT_EQ(boards.core().link(link).speed_code, 0x48u) << "link " << link;
        EXPECT_EQ(ioctl_read_reg(&port.card, 0xA00 + link), 0x48u) << "link " << link;
    }
}

TEST(CoaxConnectionConfig, CameraOwnedByAnotherHostIsRefused)
{
    sim_boards boards({board_json(0x80, 4,
                                  "[" + camera_json("[0]", R"("faults": {"foreign_master_host_id": "0xD07"})") + "]")});
    port_under_test port(0, 4, 0b0001);
    ASSERT_TRUE(port.ready());
    diagnostics out;
    EXPECT_EQ(port.camera().connect(true), ERROR_MULTI_DEVICE_FOUND);
    EXPECT_TRUE(out.has("CoaXPress Link 0 MasterHostConnectionID is 00000d07\n")) << out.text();
    EXPECT_TRUE(out.has("Cxp discovery error : multi devices found!\n"));
    EXPECT_NE(port.camera().get_state(), 2u);
    EXPECT_EQ(port.reg(cxp_reg::port_enable), 0u) << "the port stays disabled";
}

TEST(CoaxConnectionConfig, DowngradeToFewerLinksOrTheDiscoveredSpeed)
{
    const struct {
        const char* name;
        const char* more;
        uint32_t links, speed;
        uint32_t tried_links;        // connections found by the first, failed configuration
        int32_t without_downgrade;
    } cases[] = {
        // Connection 3 never answers: four links fail, two work.
        {"three of four connections", R"("faults": {"dead_connections": 8})", 2, 0x48, 3, ERROR_DISCOVERY_NEGOTIATE},
        // The recommended speed is beyond the camera: one link at the speed Discovery found.
        {"recommended speed out of reach", R"("connection_default": "0x40058", "max_speed": "0x48")", 1, 0x38, 0,
         ERROR_NO_DEVICE_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_boards boards({board_json(0x83, 4, "[" + camera_json("[0, 1, 2, 3]", c.more) + "]")});
        port_under_test port(0, 4, 0b1111);
        ASSERT_TRUE(port.ready());
        cxp_device& camera = port.camera();
        EXPECT_EQ(camera.connect(false), c.without_downgrade);

        ASSERT_EQ(camera.connect(true), WARNING_CXP_DOWNGRADE);
        EXPECT_EQ(camera.get_state(), 2u);
        const tDiscoveryStatus s = camera.get_discovery_status();
        EXPECT_EQ(s.detected_link_count, c.links);
        EXPECT_EQ(s.connected_link_mask, (1u << c.links) - 1);
        EXPECT_EQ(s.speed_code, c.speed);
        EXPECT_EQ(camera.get_discovery_status(true).detected_link_count, c.tried_links)
            << "the status of the failed attempt is kept";
        EXPECT_EQ(boards.camera()->configured_links(), c.links);
        EXPECT_EQ(boards.camera()->connection_speed(0), c.speed);
        EXPECT_EQ(camera.get_argv().auto_links, 1) << "the settings are restored";
        EXPECT_EQ(camera.get_argv().auto_speed, 1);
        for (uint32_t link = 0; link < 4; ++link)
            EXPECT_EQ(boards.core().link(link).indicator, link < c.links ? 3u : 1u) << "link " << link;
    }
}

TEST(CoaxDiscovery, NoCameraMeansNoDevice)
{
    sim_boards boards({board_json(0x80, 4, "[" + camera_json("[0]") + "]")});
    port_under_test port(1, 4, 0b0010);   // the camera is on another port's link
    ASSERT_TRUE(port.ready());
    diagnostics out;
    EXPECT_EQ(port.camera().connect(true), ERROR_NO_DEVICE_FOUND);
    EXPECT_EQ(port.camera().get_state(), 0u);
    EXPECT_FALSE(port.camera().links_ready());
    EXPECT_TRUE(out.has("Discovery detecting time : 3 \n"));
    EXPECT_TRUE(out.has("Cxp discovery error : no device detected!\n"));
    EXPECT_EQ(boards.core().link(1).indicator, 1u);
}

} // namespace
