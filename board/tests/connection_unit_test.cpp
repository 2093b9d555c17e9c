// The camera connection without a camera: settings and their checks, what a new connection starts from, and the
// tests that must refuse before any bring-up.
#include <cxp_board/cof_device.h>
#include <cxp_board/cxp_device.h>

#include <gtest/gtest.h>

namespace {

TEST(ConnectionSettings, PacketSizeIsClampedAndAligned)
{
    card_handle card;
    cxp_device camera(&card, 4, 0xF);
    const struct {
        uint32_t given, stored;
    } cases[] = {{0, 512}, {100, 512}, {511, 512}, {512, 512}, {513, 512}, {4099, 4096},
                 {5000, 5000}, {5001, 5000}, {8192, 8192}, {8193, 8192}, {9000, 8192}, {0xFFFFFFFF, 8192}};
    for (const auto& c : cases) {
        tCxpArgv argv;
        argv.stream_packet_size_max = c.given;
        EXPECT_EQ(camera.set_argv(argv), 0) << c.given;
        EXPECT_EQ(camera.get_argv().stream_packet_size_max, c.stored) << c.given;
    }
}

TEST(ConnectionSettings, ManualLinkCountOutsideThePortIsRefusedButStored)
{
    card_handle card;
    // Board of four links, port of links 1 and 2.
    cxp_device camera(&card, 4, 0b0110);
    const struct {
        uint8_t auto_links;
        uint32_t link_count;
        int32_t result;
    } cases[] = {
        {0, 0, ERROR_SETTING_PARAMETER}, {0, 1, 0}, {0, 2, 0},
        {0, 3, ERROR_SETTING_PARAMETER},   // more than the port's links
        {0, 5, ERROR_SETTING_PARAMETER},   // more than the board's links
        {1, 0, 0}, {1, 9, 0},              // the camera decides
    };
    for (const auto& c : cases) {
        tCxpArgv argv;
        argv.auto_links = c.auto_links;
        argv.link_count = c.link_count;
        argv.speed_code = 0x48;
        EXPECT_EQ(camera.set_argv(argv), c.result) << int(c.auto_links) << " " << c.link_count;
        EXPECT_EQ(camera.get_argv().link_count, c.link_count);
        EXPECT_EQ(camera.get_argv().speed_code, 0x48u);
    }
}

TEST(ConnectionSettings, WrappersTakeTheConnectionPointer)
{
    card_handle card;
    cxp_device camera(&card, 2, 0b11);
    tCxpArgv argv;
    argv.auto_links = 0;
    argv.link_count = 3;
    EXPECT_EQ(cxp_set_argv(&camera, &argv), ERROR_SETTING_PARAMETER);
    tCxpArgv back;
    ASSERT_EQ(cxp_get_argv(&camera, &back), 0);
    EXPECT_EQ(back.link_count, 3u);
    tDiscoveryStatus status;
    status.master_found = 7;
    ASSERT_EQ(cxp_get_discovery_status(&camera, &status, true), 0);
    EXPECT_EQ(status.master_found, 0u);
    tVersionStatus version;
    ASSERT_EQ(cxp_get_version_status(&camera, &version), 0);
    EXPECT_EQ(cxp_get_state(&camera), 0u);

    EXPECT_EQ(cxp_set_argv(nullptr, &argv), -1);
    EXPECT_EQ(cxp_set_argv(&camera, nullptr), -1);
    EXPECT_EQ(cxp_get_argv(nullptr, &back), -1);
    EXPECT_EQ(cxp_get_discovery_status(nullptr, &status), -1);
    EXPECT_EQ(cxp_get_version_status(nullptr, &version), -1);
    EXPECT_EQ(cxp_connect(nullptr), -1);
    EXPECT_EQ(cxp_connect_downgrade(nullptr), -1);
    EXPECT_EQ(cxp_connection_config(nullptr), -1);
    EXPECT_EQ(cxp_get_state(nullptr), 0u);
}

TEST(ConnectionConstruction, StartsIdleWithTheDefaults)
{
    card_handle card;
    card.port_index = 3;
    // Mask bits at or above the board's link count are not links of the port.
    cxp_device camera(&card, 4, 0b11'0110);
    EXPECT_EQ(camera.host_connection_id(), 0xD03u);
    EXPECT_EQ(camera.enabled_link_count(), 2u);
    EXPECT_EQ(camera.first_enabled_link(), 1u);
    EXPECT_EQ(camera.last_enabled_link(), 2u);
    EXPECT_EQ(camera.get_state(), 0u);
    EXPECT_EQ(camera.interrupt(), nullptr);

    const tDiscoveryStatus status = camera.get_discovery_status();
    EXPECT_EQ(status.control_packet_size, 128u);
    EXPECT_EQ(status.control_payload_size, 104u);
    EXPECT_EQ(status.speed_code, 0x38u);
    EXPECT_EQ(status.master_found, 0u);
    EXPECT_EQ(status.connected_link_mask, 0u);
    EXPECT_EQ(camera.get_version_status().revision, 0u);

    const tCxpArgv argv = camera.get_argv();
    EXPECT_EQ(argv.stage, 3u);
    EXPECT_EQ(argv.speed_code, 0x38u);
    EXPECT_EQ(argv.link_count, 2u) << "the port's link count";
    EXPECT_EQ(argv.auto_speed, 1);
    EXPECT_EQ(argv.auto_links, 1);
    EXPECT_EQ(argv.stream_packet_size_max, 4096u);
    EXPECT_EQ(argv.hs_up, 0);
    EXPECT_EQ(argv.link_select, 1);
    EXPECT_EQ(argv.read_stream_ids, 1);
    EXPECT_EQ(argv.serdes_lock_time, 10u);

    EXPECT_EQ(camera.tx.card, &card);
    EXPECT_EQ(camera.rx.card, &card);
    EXPECT_NE(camera.rx.receive_mode, cxp_fibre_receive_mode);
    EXPECT_EQ(camera.tx.tagged, 0);

    cof_device fibre(&card, 4, 0xF);
    EXPECT_EQ(fibre.tx.receive_mode, cxp_fibre_receive_mode);
    EXPECT_EQ(fibre.rx.receive_mode, cxp_fibre_receive_mode);
    EXPECT_EQ(fibre.enabled_link_count(), 4u);
    EXPECT_EQ(fibre.rate(), 0u);
}

TEST(ConnectionConstruction, NothingIsReadyBeforeABringUp)
{
    card_handle card;   // never opened: every register reads 0
    cxp_device camera(&card, 4, 0xF);
    EXPECT_FALSE(camera.links_ready());
    cof_device fibre(&card, 4, 0xF);
    EXPECT_FALSE(fibre.links_ready());
    EXPECT_FALSE(fibre.phy_ready());
    uint32_t word = 0;
    EXPECT_EQ(fibre.remote_access(0, &word, 4, true, true), ERROR_VERSION_COMPATIBLE)
        << "refused before anything is sent";
    cxp_device without_card(nullptr, 4, 0xF);
    EXPECT_FALSE(without_card.links_ready());
    EXPECT_EQ(without_card.discovery(3), ERROR_NO_DEVICE_FOUND);
}

TEST(ConnectionSpeeds, OnlyTheCoaXPressSpeedCodesAreKnown)
{
    for (uint32_t code = 0; code < 0x100; ++code) {
        const bool known = code >= 0x28 && code <= 0x58 && code % 8 == 0;
        EXPECT_EQ(cxp_speed_code_known(code), known) << code;
    }
    EXPECT_FALSE(cxp_speed_code_known(0x10048));
}

} // namespace
