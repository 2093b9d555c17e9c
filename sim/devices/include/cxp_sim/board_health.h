// Small devices of the simulated board: the 1-Wire master with the serial-number EEPROM, the FPGA system
// monitor's temperature code, and the fan's PWM and tachometer.
//
// Register maps (byte offsets in BAR0):
//
//   1-Wire master (bank at 0x2440)
//     0x2444  control: writing 0 sends a bus reset and starts a transaction; reads the last value written
//     0x2448  data: a write sends one byte on the bus; a read returns the next byte received in bits 0-7
//             (0xFF when no device answers). The EEPROM follows the usual memory protocol: skip ROM (0xCC),
//             read memory (0xF0), address low, address high, then one memory byte per data read, the address
//             incrementing; bytes past the end of the memory read 0xFF.
//
//   Temperature and fan
//     0x1800  temperature code of the system monitor (read only):
//             degrees Celsius = code x 502.9098 / 65536 - 273.8195
//     0x1408  fan PWM, 0 (off) to 4000 (full); reads back the value written
//     0x140C  tachometer period in 100 MHz clocks, bits 0-30 (0 = the fan stands); bit 31 is a status flag
//             that software masks off (always 0 here unless a test sets a raw value)
//
//
// Threading: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cxp_sim {

// 1-Wire memory image holding a board serial at address 0 (16 bytes: the text, NUL padded) and erased bytes
// (0xFF) after it, 128 bytes in all.
std::vector<uint8_t> eeprom_with_serial(std::string_view serial);

class one_wire_eeprom {
public:
    static constexpr uint32_t reg_control = 0x2444;
    static constexpr uint32_t reg_data = 0x2448;
    static constexpr uint32_t offsets[] = {reg_control, reg_data};

    // An empty memory means no device on the bus.
    explicit one_wire_eeprom(std::vector<uint8_t> memory);

    static bool handles(uint32_t off) { return off == reg_control || off == reg_data; }
    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t value);

    void set_memory(std::vector<uint8_t> memory);
    uint32_t transactions() const;  // bus resets seen

private:
    enum class phase { idle, rom_command, function_command, address_low, address_high, reading };
    mutable std::mutex mutex_;
    std::vector<uint8_t> memory_;
    phase phase_ = phase::idle;
    uint32_t control_ = 0;
    uint32_t address_ = 0;
    uint32_t transactions_ = 0;
};

struct thermal_settings {
    uint32_t temperature_code = 40000;  // about 33 degrees Celsius
    bool fan_fitted = true;
    double fan_full_speed_hz = 200.0;   // tachometer frequency at PWM 4000
};

class thermal_monitor {
public:
    static constexpr uint32_t reg_temperature = 0x1800;
    static constexpr uint32_t reg_fan_pwm = 0x1408;
    static constexpr uint32_t reg_fan_tach = 0x140C;
    static constexpr uint32_t offsets[] = {reg_temperature, reg_fan_pwm, reg_fan_tach};
    static constexpr uint32_t pwm_full = 4000;

    explicit thermal_monitor(const thermal_settings& settings = {});

    static bool handles(uint32_t off) { return off == reg_temperature || off == reg_fan_pwm || off == reg_fan_tach; }
    uint32_t read(uint32_t off);
    void write(uint32_t off, uint32_t value);

    static uint32_t code_for_celsius(double celsius);
    static double celsius_for_code(uint32_t code);

    void set_temperature_code(uint32_t code);
    void set_fan_fitted(bool fitted);
    void set_raw_tachometer(std::optional<uint32_t> raw);  // a fixed register value, or back to the model
    uint32_t pwm() const;
    uint32_t tachometer_period() const;

private:
    uint32_t period_locked() const;
    mutable std::mutex mutex_;
    thermal_settings settings_;
    uint32_t pwm_ = 0;
    std::optional<uint32_t> raw_tach_;
};

} // namespace cxp_sim
