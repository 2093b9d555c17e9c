// The link bring-up against a scripted camera behind the driver stand-in, for camera answers the simulated
// cameras never give: a ConnectionConfigDefault whose speed code is none the board knows.
#include "control_channel_fake_camera.h"
#include "fake_pcie.h"

#include <cxp_board/board_log.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

void quiet(int, int, const char*) {}

constexpr uint32_t link0_detected = 0x1000 + 0x20;
constexpr uint32_t link0_speed = 0xA00;

class ScriptedCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = set_board_log_sink(quiet);
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "SN1"));
        camera_ = std::make_unique<fake_camera>(0);
        // The camera's connection on link 0 shows at CXP-6 only.
        auto& board = fake_pcie::get().boards[0];
        auto inner = board.read_hook;
        board.read_hook = [&board, inner](uint32_t index, uint32_t& value) {
            if (index == link0_detected) {
                value = board.regs[link0_speed] == 0x48 ? 1 : 0;
                return true;
            }
            return inner(index, value);
        };
        put(0x0004, 0x10001);   // Revision 1.1
        put(0x400C, 1024);      // ControlPacketSizeMax
        ASSERT_TRUE(pcie_open(&card_, 0));
        ASSERT_EQ(open_cxp_device(&card_.camera, &card_, 4, 0b0001), 0);
    }
    void TearDown() override
    {
        close_card(&card_);
        camera_.reset();
        set_board_log_sink(previous_);
    }
    void put(uint32_t address, uint32_t value)
    {
        const auto bytes = fake_camera::big_endian(value);
        std::memcpy(camera_->memory.data() + address, bytes.data(), 4);
    }
    uint32_t get(uint32_t address)
    {
        const uint8_t* p = camera_->memory.data() + address;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

    std::unique_ptr<fake_camera> camera_;
    card_handle card_;
    board_log_sink previous_ = nullptr;
};

TEST_F(ScriptedCamera, UnknownDefaultSpeedKeepsTheDiscoveredSpeed)
{
    for (uint32_t unknown : {0x99u, 0x0u, 0x29u, 0xFFFFu}) {
        SCOPED_TRACE(unknown);
        put(0x4018, 1u << 16 | unknown);   // ConnectionConfigDefault
        fake_pcie::get().log.clear();
        ASSERT_EQ(card_.camera->connect(false), 0);
        const tDiscoveryStatus s = card_.camera->get_discovery_status();
        EXPECT_EQ(s.speed_code, 0x48u);
        EXPECT_EQ(get(0x4014), 0x10048u) << "ConnectionConfig written to the camera";
        for (const auto& r : fake_pcie::requests("write")) {
            if (r.a >= 0xA00 && r.a < 0xA08) {
                EXPECT_TRUE(cxp_speed_code_known(r.b)) << "speed register " << r.a << " = " << r.b;
            }
        }
    }
}

TEST_F(ScriptedCamera, KnownDefaultSpeedIsTaken)
{
    // The link still shows only at CXP-6: a default of CXP-3 is configured and then not found.
    put(0x4018, 0x10038);
    EXPECT_EQ(card_.camera->connect(false), ERROR_NO_DEVICE_FOUND);
    EXPECT_EQ(get(0x4014), 0x10038u);
    EXPECT_EQ(card_.camera->get_state(), 1u);
}

} // namespace
