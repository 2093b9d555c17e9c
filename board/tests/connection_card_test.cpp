// The card handle's connection sequence with a camera behind the port: assigned, automatic and default modes,
// the downgrade seen from the card handle, reconnects, and a connection through the driver host program.
#include "connection_sim.h"
#include "log_capture.h"

#include <cxp_board/card_manager.h>
#include <cxp_board/cxp_control.h>

#include <host_process.h>

#include <vector>

namespace {

using namespace connection_sim;

class CardConnection : public ::testing::Test {
protected:
    void SetUp() override { card_table = card_table_t{}; }
    void TearDown() override { close_card(&card); }

    // Fills the card table from the boards served now.
    void scan() { ASSERT_TRUE(enum_cards()); }

    log_capture log;
    card_handle card;
};

TEST_F(CardConnection, AssignedSpeedAndLinkCount)
{
    sim_boards boards({board_json(0x83, 4, "[" + camera_json("[0, 1, 2, 3]") + "]")});
    scan();
    link_assignment assign{0, 0, 0b1111, 0, 0, 0};
    link_request request{0x48, 2, 0};
    ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
    EXPECT_EQ(request.result, 0x20048u);
    EXPECT_TRUE(log.has(": Assigned Speed Mode\n"));
    EXPECT_TRUE(log.has(": Need 2 Link\n"));
    EXPECT_TRUE(log.has(": Connect to CXP6_X2\n"));
    EXPECT_EQ(boards.camera()->configured_links(), 2u);
    EXPECT_TRUE(is_camera_online(&card));
    EXPECT_EQ(get_cxp_revision(&card), 0x20000u);
}

TEST_F(CardConnection, CameraThatReachesFewerLinks)
{
    // Connection 3 never answers: four links cannot be configured.
    sim_boards boards(
        {board_json(0x80, 4, "[" + camera_json("[0, 1, 2, 3]", R"("faults": {"dead_connections": 8})") + "]")});
    scan();
    link_assignment assign{0, 0, 0b1111, 0, 0, 0};

    // Auto mode accepts the downgrade.
    link_request request{1, 0, 0};
    ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
    EXPECT_TRUE(log.has(": Demote Connection\n"));
    EXPECT_TRUE(log.has("Link d connect camera id CH-*:...  \n")) << "the link map of the attempt";
    EXPECT_EQ(request.result, 0x20048u);
    EXPECT_TRUE(card_is_open(&card));
    EXPECT_EQ(boards.camera()->configured_links(), 2u);

    // Default mode does not downgrade: the failure is returned and the handle closed.
    log.clear();
    request = {0, 0, 0};
    EXPECT_EQ(connect_card(&card, 0, &assign, &request, false), ERROR_DISCOVERY_NEGOTIATE);
    EXPECT_TRUE(log.has(": Try connect... 2, res(-6)\n"));
    EXPECT_FALSE(card_is_open(&card));
    EXPECT_EQ(card.camera, nullptr);
}

TEST_F(CardConnection, ReconnectFallsBackToOneLinkAtCxp3)
{
    sim_boards boards({board_json(0x80, 4, "[" + camera_json("[0, 1]") + "]")});
    scan();
    link_assignment assign{0, 0, 0b1111, 0, 0, 0};
    link_request request{0, 0, 0};
    ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
    EXPECT_EQ(request.result, 0x20048u);

    // Four links are more than this camera has.
    EXPECT_EQ(reconnect_card(&card, 0x40048), ERROR_DISCOVERY_NEGOTIATE);
    EXPECT_TRUE(log.has("[Reconnect] Assigned Speed Mode: CXP6_X4\n"));
    EXPECT_TRUE(log.has("[Reconnect] Assigned Speed Mode: CXP3_X1\n"));
    EXPECT_TRUE(log.has("[Reconnect] CXP speed: CXP3\n"));
    const tDiscoveryStatus s = card.camera->get_discovery_status();
    EXPECT_EQ(s.detected_link_count, 1u);
    EXPECT_EQ(s.speed_code, 0x38u);
    EXPECT_EQ(boards.camera()->configured_links(), 1u);
    EXPECT_EQ(boards.camera()->connection_speed(0), 0x38u);
    EXPECT_TRUE(is_camera_online(&card));

    EXPECT_EQ(reconnect_card(&card, 0x20048), 0);
    EXPECT_EQ(boards.camera()->configured_links(), 2u);
    EXPECT_EQ(boards.camera()->connection_speed(1), 0x48u);
    EXPECT_EQ(card.camera->get_state(), 2u);
}

// Whatever a reconnect asks, the camera is left configured and answering: at the code when it runs it, else at
// CXP-3 on one link, and a camera that cannot run CXP-3 on one link at the speed Discovery finds it at. A speed the
// camera cannot run leaves its links dark once ConnectionConfig went out, so the fallback's own ConnectionConfig is
// never heard there and the camera is brought back as Discovery does.
TEST_F(CardConnection, ReconnectThroughTheDriverHostLeavesTheCameraConfiguredWhateverWasAsked)
{
    struct step {
        const char* asked;
        uint32_t code;
        int32_t result;
        uint32_t reached;  // link count << 16 | speed code of the camera afterwards
        bool rediscovered;
        std::vector<const char*> logged;
    };
    struct camera_case {
        const char* camera;
        const char* options;  // of the one-link camera on link a of a quad CXP-6 board
        std::vector<step> steps;
    };
    const camera_case cases[] = {
        {"as the cameras of the quad CXP-6 board: up to CXP-6",
         R"("max_speed": "0x48")",
         {
             {"CXP12_X1, faster than the camera runs", 0x10058, ERROR_NO_DEVICE_FOUND, 0x10038, true, {}},
             {"CXP6_X1 back from the fallback", 0x10048, 0, 0x10048, false, {}},
             {"CXP6_X4, more links than the camera has", 0x40048, ERROR_DISCOVERY_NEGOTIATE, 0x10038, false, {}},
             {"CXP5_X1", 0x10040, 0, 0x10040, false, {}},
             {"CXP10_X1 from CXP5_X1", 0x10050, ERROR_NO_DEVICE_FOUND, 0x10038, true, {}},
             {"CXP6_X1 again", 0x10048, 0, 0x10048, false, {}},
         }},
        {"without CXP-3: CXP-5 and CXP-6, discovered at CXP-5",
         R"("speeds": ["0x40", "0x48"], "discovery_speed": "0x40")",
         {
             {"CXP12_X1", 0x10058, ERROR_NO_DEVICE_FOUND, 0x10040, true,
              {"[Reconnect] CXP12_X1 failed: res(-2), no camera answers on the port's links\n",
               "[Reconnect] Camera does not run CXP3_X1: one link at the speed it was discovered at\n",
               "[Reconnect] CXP speed: CXP5\n"}},
         }},
    };
    for (const camera_case& c : cases) {
        SCOPED_TRACE(c.camera);
        host_testing::host_process host({board_json(0x80, 4, "[" + camera_json("[0]", c.options) + "]")});
        ASSERT_TRUE(host.ready()) << host.log();
        card_table = card_table_t{};
        scan();
        link_assignment assign{0, 0, 0b0001, 0, 0, 0};
        link_request request{0, 0, 0};
        ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
        ASSERT_EQ(request.result, 0x10048u);
        for (const step& s : c.steps) {
            SCOPED_TRACE(s.asked);
            log.clear();
            EXPECT_EQ(reconnect_card(&card, s.code), s.result);
            EXPECT_EQ(log.has(": ConnectionReset and Discovery\n"), s.rediscovered);
            for (const char* line : s.logged) {
                EXPECT_TRUE(log.has(line)) << line;
            }
            EXPECT_TRUE(is_camera_online(&card));
            EXPECT_EQ(card.camera->get_state(), 2u);
            const tDiscoveryStatus status = card.camera->get_discovery_status();
            EXPECT_EQ(status.speed_code + (status.detected_link_count << 16), s.reached);
            uint32_t config = 0;
            ASSERT_EQ(remote_device_read_reg(card.camera, 0x4014, &config), 0) << "the camera answers";
            EXPECT_EQ(config, s.reached);
        }
        EXPECT_EQ(close_card(&card), 0);
    }
}

TEST_F(CardConnection, FibreCameraThroughTheDriverHost)
{
    host_testing::host_process host({board_json(0x84, 4, "[" + camera_json("[0, 1, 2, 3]") + "]")});
    ASSERT_TRUE(host.ready()) << host.log();
    scan();
    link_assignment assign{0, 0, 0b1111, 3, 0, 1};
    link_request request{0, 0, 0};
    ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
    EXPECT_EQ(request.result, 0x40048u);
    EXPECT_TRUE(log.has(": Connect to CXP6_X4\n"));
    EXPECT_TRUE(log.has("Link a connect camera id CH-A:detected  master link\n"));
    EXPECT_TRUE(is_camera_online(&card));
    EXPECT_EQ(card.camera->get_state(), 3u);
    EXPECT_EQ(close_card(&card), 0);
}

TEST_F(CardConnection, CoaxCameraThroughTheDriverHost)
{
    host_testing::host_process host({board_json(0x80, 4, "[" + camera_json("[0]") + "]")});
    ASSERT_TRUE(host.ready()) << host.log();
    scan();
    link_assignment assign{0, 0, 0b0001, 0, 0, 0};
    link_request request{0, 0, 0};
    // The interface module's probe: Discovery only.
    ASSERT_EQ(connect_card(&card, 0, &assign, &request, true), 0);
    EXPECT_EQ(card.camera->get_state(), 1u);
    EXPECT_TRUE(log.has(": in stage 1\n"));
    EXPECT_EQ(request.result, 0x10038u) << "the link found at the discovery speed";
    EXPECT_EQ(close_card(&card), 0);

    request = {0, 0, 0};
    ASSERT_EQ(connect_card(&card, 0, &assign, &request, false), 0);
    EXPECT_EQ(request.result, 0x10048u);
    EXPECT_TRUE(log.has(": CXP Version: CXP2.0\n"));
    EXPECT_TRUE(log.has(": CXP speed: CXP6\n"));
    EXPECT_TRUE(is_camera_online(&card));
}

} // namespace
