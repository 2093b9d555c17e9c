// 1-Wire serial EEPROM, temperature code and fan registers, driven as the host software does.
#include <gtest/gtest.h>

#include <cmath>

#include "cxp_sim/board_health.h"

using namespace cxp_sim;

namespace {

// Runs one whole 1-Wire read from the bus reset onwards. The ROM and function bytes can be
// replaced to provoke protocol errors. Address 126 goes out as 0x7E and then 0x00, low byte first.
std::vector<uint8_t> read_eeprom(one_wire_eeprom& ow, uint32_t address, size_t n, uint8_t rom = 0xCC, uint8_t fn = 0xF0)
{
    ow.write(0x2444, 0);
    ow.write(0x2448, rom);
    ow.write(0x2448, fn);
    ow.write(0x2448, address & 0xFF);
    ow.write(0x2448, address >> 8 & 0xFF);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<uint8_t>(ow.read(0x2448)));
    return out;
}

} // namespace

TEST(one_wire, SerialReadAndProtocolErrors)
{
    one_wire_eeprom ow(eeprom_with_serial("CVQ4C06A2600017"));
    const auto serial = read_eeprom(ow, 0, 16);
    EXPECT_EQ(std::string(serial.begin(), serial.begin() + 15), "CVQ4C06A2600017");
    EXPECT_EQ(serial[15], 0);
    // Starts in the middle of the serial: bytes 4 to 6 of CVQ4C06A2600017 are C, 0 and 6, so the
    // address bytes are honoured.
    EXPECT_EQ(read_eeprom(ow, 4, 3), (std::vector<uint8_t>{'C', '0', '6'}));
    EXPECT_EQ(read_eeprom(ow, 126, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF})) << "past the end";
    EXPECT_EQ(read_eeprom(ow, 0, 2, 0x55), (std::vector<uint8_t>{0xFF, 0xFF})) << "no skip ROM";
    EXPECT_EQ(read_eeprom(ow, 0, 2, 0xCC, 0xAA), (std::vector<uint8_t>{0xFF, 0xFF})) << "not a memory read";
    // Without a bus reset first the device stays silent.
    one_wire_eeprom fresh(eeprom_with_serial("AB-1c"));
    fresh.write(0x2448, 0xCC);
    EXPECT_EQ(fresh.read(0x2448), 0xFFu);
    EXPECT_EQ(read_eeprom(fresh, 0, 6), (std::vector<uint8_t>{'A', 'B', '-', '1', 'c', 0}));
    // The attempt without a reset is not counted; only the full read is.
    EXPECT_EQ(fresh.transactions(), 1u);
    // Empty content stands for a missing EEPROM, and the bus then reads 0xFF.
    one_wire_eeprom none({});
    EXPECT_EQ(read_eeprom(none, 0, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST(thermal, TemperatureCodes)
{
    thermal_monitor t;
    struct point {
        uint32_t code;
        double celsius;
    };
    for (const auto& p : std::vector<point>{{40000, 33.13}, {46000, 79.18}}) {
        t.set_temperature_code(p.code);
        EXPECT_EQ(t.read(0x1800), p.code);
        EXPECT_NEAR(thermal_monitor::celsius_for_code(t.read(0x1800)), p.celsius, 0.005);
    }
    // The two points above put one code step at about 0.0077 degrees, so half a step is below the
    // 0.005 tolerance and rounding to the nearest code passes.
    for (double c : {30.0, 85.0, -40.0, 125.0})
        EXPECT_NEAR(thermal_monitor::celsius_for_code(thermal_monitor::code_for_celsius(c)), c, 0.005);
}

TEST(thermal, FanPwmAndTachometer)
{
    thermal_monitor t;  // full speed 200 Hz at PWM 4000: period 1e8 / 200
    struct point {
        uint32_t pwm;
        uint32_t period;
    };
    // The speed follows the PWM value: 400 of 4000 gives 20 Hz, and 1e8 / 20 is 5000000. PWM 0
    // gives period 0, with no division by a zero speed. For 9000 the speed stops at the full 200
    // Hz, but the register still reads back 9000.
    for (const auto& p : std::vector<point>{{4000, 500000}, {400, 5000000}, {200, 10000000}, {0, 0}, {9000, 500000}}) {
        SCOPED_TRACE(p.pwm);
        t.write(0x1408, p.pwm);
        EXPECT_EQ(t.read(0x1408), p.pwm);
        EXPECT_EQ(t.read(0x140C), p.period);
    }
    // Full PWM would give 500000 with a fan, so the 0 below comes from the missing fan and not
    // from the last PWM value.
    t.write(0x1408, 4000);
    t.set_fan_fitted(false);
    EXPECT_EQ(t.read(0x140C), 0u) << "a missing fan gives no pulses";
    // A raw value replaces the computed one even with no fan fitted, and bit 31 passes through
    // unchanged.
    t.set_raw_tachometer(0x80000000u | 500000u);
    EXPECT_EQ(t.read(0x140C), 0x80000000u | 500000u);
    t.write(0x1800, 1);  // read only
    // 40000 is the code a new monitor starts with.
    EXPECT_EQ(t.read(0x1800), 40000u);
}
