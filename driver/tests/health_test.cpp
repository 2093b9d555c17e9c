// Board health (temperature, fan curve, fan speed, the fan requests), the 1-Wire serial and the board records.
#include "board_devices_fixture.h"

#include <cmath>

namespace driver_test {
namespace {
using namespace kdf;

// Checks the driver's fan and temperature handling and the board records it reports. health_board
// starts a configured board on a manual clock, so time moves when a test calls tick(). A typical
// health test sets a sensor value on the simulated devices, ticks so that the driver's timer
// samples it, then compares the record from the health request with the PWM value on the device.
// The BoardInfo tests set up the profile or the 1-Wire memory before sending the information
// requests.
struct health_board {
    explicit health_board(cxp_sim::board_profile profile = idle_profile(), cxp_sim::devices_settings settings = {})
        : b(profile, settings, options())
    {
        EXPECT_EQ(b.start(), STATUS_SUCCESS);
        h = b.host->open();
    }
    // Called while b is being constructed, so it may use just the members declared before b; it
    // takes the address of clock, which is one of them.
    kdf::host_options options()
    {
        kdf::host_options o;
        o.time_source = &clock;
        return o;
    }
    // Static because it is used as a default argument. quad_profile already has a nonzero stage-2
    // id, so with the configured state there is no image to load at start.
    static cxp_sim::board_profile idle_profile()
    {
        auto p = quad_profile();
        p.config_state = CONFIGURED_STATE;
        return p;
    }
    // One second is enough for one run of the health timer; TimerRunsOnlyWhilePowered counts
    // exactly one PWM write for it.
    void tick() { clock.advance(std::chrono::seconds(1)); }
    THERMAL_STATE health()
    {
        auto r = send(*h, IOCTL_PCIE_GET_HEALTH, {}, sizeof(THERMAL_STATE));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return record_from<THERMAL_STATE>(r.output);
    }
    NTSTATUS set_duty(uint32_t duty) { return send(*h, IOCTL_PCIE_FAN_SET_DUTY, bytes_of(duty), 0).status; }
    // Read from the simulated device, so it shows what the driver wrote to the hardware and not
    // what its record claims.
    uint32_t pwm() { return b.devices().thermal.pwm(); }

    // Order matters here: the host keeps a pointer to clock, so clock comes before b and is
    // destroyed after it. The handle h comes last and is released first.
    kdf::manual_clock clock;
    scratch_folder folder;
    device_board b;
    std::shared_ptr<kdf::open_handle> h;
};

// Values set at start, before a sample exists: automatic mode (1), a duty of 5 and a temperature
// of 0.
TEST(BoardHealth, InitialRecordBeforeTheFirstTick)
{
    health_board board;
    THERMAL_STATE s = board.health();
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.manual_duty, 5u);
    EXPECT_EQ(s.current_duty, 5u);
    EXPECT_EQ(s.temperature, 0.0f);
    const uint8_t zeros[12] = {};
    EXPECT_EQ(std::memcmp(s.reserved, zeros, sizeof zeros), 0);
}

TEST(BoardHealth, TemperatureCodesGiveTheCurveDuty)
{
    struct row {
        uint32_t code;
        float celsius;
        uint32_t duty;
    };
    // The duty is the curve's value cut to a whole percent. On a line from 5 at 30 degrees to 100
    // at 85, 33.13 gives 5 + 3.13 * 95 / 55 = 10.4, so 10, and 79.18 gives 89.9, so 89.
    const row rows[] = {{40000, 33.13f, 10}, {46000, 79.18f, 89}};
    health_board board;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        // Has to come before the tick, since the record changes when the timer samples the sensor.
        board.b.devices().thermal.set_temperature_code(r.code);
        board.tick();
        THERMAL_STATE s = board.health();
        EXPECT_NEAR(s.temperature, r.celsius, 0.01);
        EXPECT_EQ(s.current_duty, r.duty);
        // The device takes 40 PWM counts per percent: duty 10 is 400 and full duty is 4000.
        EXPECT_EQ(board.pwm(), r.duty * 40);
    }
}

TEST(BoardHealth, CurveBoundaries)
{
    // Flat below 30 degrees and above 85. The values near the ends show truncation, not rounding:
    // 31.0 works out at 6.7 and gives 6, and 84.9 works out at 99.8 and gives 99.
    const std::pair<float, uint32_t> rows[] = {{-40.0f, 5}, {30.0f, 5}, {30.5f, 5}, {31.0f, 6},
                                               {84.9f, 99}, {85.0f, 100}, {120.0f, 100}};
    for (auto [t, duty] : rows)
        EXPECT_EQ(pcie_fan_curve(t), duty) << t;
}

TEST(BoardHealth, ManualDutyIsCappedAndAutomaticReturnsToTheCurve)
{
    health_board board;
    board.b.devices().thermal.set_temperature_code(40000);
    // A duty above 100 is accepted and capped, not refused: 250 ends as 100, which is 4000 counts.
    EXPECT_EQ(board.set_duty(250), STATUS_SUCCESS);
    // The mode changes with the request itself; the PWM value is checked after the next tick.
    EXPECT_EQ(board.health().mode, 0u);
    board.tick();
    EXPECT_EQ(board.pwm(), 4000u);
    EXPECT_EQ(board.health().current_duty, 100u);

    // Manual mode may stop the fan, while the curve does not go below 5.
    EXPECT_EQ(board.set_duty(0), STATUS_SUCCESS);
    board.tick();
    EXPECT_EQ(board.pwm(), 0u);

    // No tick between the two requests, so 42 does not have to reach the fan. It still stays in
    // manual_duty after the return to automatic, while current_duty follows the curve to 10.
    EXPECT_EQ(board.set_duty(42), STATUS_SUCCESS);
    EXPECT_EQ(send(*board.h, IOCTL_PCIE_FAN_AUTO, {}, 0).status, STATUS_SUCCESS);
    board.tick();
    THERMAL_STATE s = board.health();
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.manual_duty, 42u);
    EXPECT_EQ(s.current_duty, 10u);
    EXPECT_EQ(board.pwm(), 400u);
}

TEST(BoardHealth, RequestErrors)
{
    health_board board;
    // Three bytes, one short of the 32-bit duty.
    EXPECT_EQ(send(*board.h, IOCTL_PCIE_FAN_SET_DUTY, {1, 0, 0}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(*board.h, IOCTL_PCIE_FAN_SET_DUTY, {}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(*board.h, IOCTL_PCIE_GET_HEALTH, {}, 31).status, STATUS_INVALID_PARAMETER);
    // Still automatic, so the refused requests did not switch the mode.
    EXPECT_EQ(board.health().mode, 1u);
}

TEST(BoardHealth, FanSpeedFromTheTachometerPeriod)
{
    // The top bit of the raw value is not part of the period: with or without it, 1000000 gives
    // 100. A zero period must report 0, not the infinity or NaN that a floating-point division
    // would produce.
    const std::pair<uint32_t, float> rows[] = {{1000000, 100.0f}, {0x80000000u | 1000000, 100.0f}, {0, 0.0f},
                                               {0x80000000u, 0.0f}};
    health_board board;
    for (auto [raw, speed] : rows) {
        SCOPED_TRACE(raw);
        board.b.devices().thermal.set_raw_tachometer(raw);
        board.tick();
        float s = board.health().fan_speed;
        EXPECT_TRUE(std::isfinite(s));
        EXPECT_FLOAT_EQ(s, speed);
    }
}

TEST(BoardHealth, TimerRunsOnlyWhilePowered)
{
    health_board board;
    board.tick();
    // Writes at offset 0x1408 serve as a count of timer runs, one per tick.
    const size_t writes = board.b.rec->bar_values(0x1408).size();
    EXPECT_EQ(writes, 1u);
    ASSERT_EQ(board.b.host->power_down(), STATUS_SUCCESS);
    // Five periods pass while powered down and the count must not move.
    board.clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(board.b.rec->bar_values(0x1408).size(), writes);
    ASSERT_EQ(board.b.host->power_up(), STATUS_SUCCESS);
    board.tick();
    EXPECT_EQ(board.b.rec->bar_values(0x1408).size(), writes + 1);
    // After removal the window is gone: the clock may run on without a tick reaching it.
    board.h.reset();
    board.b.host->remove();
    board.clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(board.b.rec->bar_values(0x1408).size(), writes + 1);
}

// Quad profile under another device id. The id is written into the hardware id string as well, so
// the two agree: 0x84 becomes DEV_0084.
cxp_sim::board_profile profile_for(uint16_t device_id)
{
    auto p = quad_profile();
    p.device_id = device_id;
    char id[64];
    std::snprintf(id, sizeof id, "PCI\\VEN_1DED&DEV_%04X&SUBSYS_00000000&REV_01", device_id);
    p.hardware_id = id;
    p.config_state = CONFIGURED_STATE;
    return p;
}

TEST(BoardInfo, SerialIsFilteredToCapitalsAndDigits)
{
    struct row {
        const char* name;
        std::optional<std::string> serial;   // none: no EEPROM answers
        const char* product_id;
    };
    // Expected strings are padded with blanks to 15 characters. In AB-1c the dash and the
    // lower-case c both become blanks, leaving AB 1.
    const row rows[] = {
        {"plain serial", std::string("CVQ4C06A2600017"), "CVQ4C06A2600017"},
        {"other characters become blanks", std::string("AB-1c"), "AB 1           "},
        {"sixteen characters keep fifteen", std::string("ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNO"},
        {"no EEPROM", std::nullopt, "               "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        cxp_sim::devices_settings settings;
        settings.serial = r.serial;
        health_board board(health_board::idle_profile(), settings);
        auto reply = send(*board.h, IOCTL_PCIE_GET_BOARD_INFO, {}, sizeof(PCIE_BOARD_INFO));
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        auto info = record_from<PCIE_BOARD_INFO>(reply.output);
        // Compares all 16 bytes by length, so the padding and the terminator in the last place are
        // both checked.
        EXPECT_EQ(std::string(info.product_id, 16), std::string(r.product_id) + '\0');
    }
    {
        // High bytes too.
        health_board board;
        std::vector<uint8_t> memory(128, 0xFF);
        // 0xC1 is a capital A with the top bit set, so a filter that dropped that bit would let it
        // through; both high bytes must become blanks. The 0 ends the serial, and the 0xFF bytes
        // behind it must not show.
        const uint8_t raw[] = {'A', 0x80, 0xC1, 'Z', '9', 0};
        std::memcpy(memory.data(), raw, sizeof raw);
        board.b.devices().one_wire.set_memory(memory);
        auto info = record_from<PCIE_BOARD_INFO>(send(*board.h, IOCTL_PCIE_GET_BOARD_INFO, {}, 228).output);
        EXPECT_STREQ(info.product_id, "A  Z9          ");
    }
}

TEST(BoardInfo, RecordsByDeviceId)
{
    struct row {
        uint16_t device_id;
        const char* model;
        uint32_t speed;
    };
    const row rows[] = {{0x80, "Corvane Quad CXP6", 0x48},       {0x81, "Corvane Quad CXP12", 0x58},
                        {0x82, "Corvane Quad CXP6 Enhanced", 0x58}, {0x83, "Corvane Quad CXP12 Enhanced", 0x58},
                        {0x84, "Corvane Lumalink QSFP+", 0x58},  {0x85, "Corvane unknown", 0x58}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.model);
        auto profile = profile_for(r.device_id);
        profile.stage2_id = 9;
        // Different values in the neighbouring fields, so that a swap between them would show.
        profile.info_hardware = 0x12;
        profile.info_revision = 0xA5;
        profile.board_index = 3;
        profile.board_sub_index = 0xC;
        health_board board(profile);
        auto reply = send(*board.h, IOCTL_PCIE_GET_BOARD_INFO, {}, sizeof(PCIE_BOARD_INFO));
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        // The record is filled in although the request reports 0 bytes of information.
        EXPECT_EQ(reply.information, 0u);
        auto info = record_from<PCIE_BOARD_INFO>(reply.output);
        // 0x80 is reported as 0x180.
        EXPECT_EQ(info.board_type, r.device_id + 0x100);
        EXPECT_EQ(info.fpga_version, board.b.board->read32(REG_FPGA_VERSION));
        EXPECT_EQ(info.driver_version, 0x01020001u);
        EXPECT_STREQ(info.family, "Corvane Quad");
        EXPECT_STREQ(info.model, r.model);
        EXPECT_EQ(info.hardware_byte, 0x12);
        EXPECT_EQ(info.hardware_bits, 0xA5);
        EXPECT_EQ(info.board_index, 3);
        EXPECT_EQ(info.board_low_bits, 0xC);
        // A quad board whose variant was already loaded at power-up has not read its name.
        EXPECT_STREQ(info.firmware_variant, r.device_id <= 0x81 ? "" : "4d4s");
        // The family name has 12 characters and its terminator is at index 12, so index 13 is the
        // first byte that must still hold send's fill.
        EXPECT_EQ(info.family[13], '\xCD');   // past the terminator the caller's bytes stay
        EXPECT_EQ(info.reserved1[0], 0xCD);
        EXPECT_EQ(info.reserved2[1], 0xCD);

        auto status = send(*board.h, IOCTL_PCIE_GET_FPGA_STATUS, {}, sizeof(PCIE_FPGA_STATUS));
        ASSERT_EQ(status.status, STATUS_SUCCESS);
        auto fpga = record_from<PCIE_FPGA_STATUS>(status.output);
        EXPECT_EQ(fpga.boot_version, 1u);
        EXPECT_EQ(fpga.device_id, r.device_id);
        EXPECT_EQ(fpga.link_count, 4u);
        EXPECT_EQ(fpga.topology, 4u);
        // Of the ids in the table, 0x80 alone reports 0x48.
        EXPECT_EQ(fpga.max_speed, r.speed);
        EXPECT_EQ(fpga.stage2_id, 9u);
        EXPECT_EQ(fpga.reserved[0], 0xCD);
    }
}

TEST(BoardInfo, ShortOutputsAreRefusedUntouched)
{
    health_board board;
    auto info = send(*board.h, IOCTL_PCIE_GET_BOARD_INFO, {}, 200);
    EXPECT_EQ(info.status, STATUS_INVALID_PARAMETER);
    // The output still holds its fill from end to end, so a short buffer gets no partial record.
    EXPECT_EQ(info.output, std::vector<uint8_t>(200, 0xCD));
    auto fpga = send(*board.h, IOCTL_PCIE_GET_FPGA_STATUS, {}, 31);
    EXPECT_EQ(fpga.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fpga.output, std::vector<uint8_t>(31, 0xCD));
}

} // namespace
} // namespace driver_test
