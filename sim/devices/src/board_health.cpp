/*
 * Models two small devices at register level: a 1-Wire memory holding the board serial, and a
 * temperature and fan monitor. The memory is a state machine: a write of 0 to the control register
 * starts a transaction, data writes feed it command and address bytes, and data reads then return
 * memory. The monitor stores the PWM value and works out the tachometer period at each read. Both
 * guard their state with a mutex, so register accesses and setters may come from different
 * threads.
 */
#include "cxp_sim/board_health.h"

#include <algorithm>
#include <cmath>

namespace cxp_sim {

namespace {

constexpr uint32_t eeprom_size = 128;
constexpr uint8_t skip_rom = 0xCC, read_memory = 0xF0;

} // namespace

// The serial fills the first 16 bytes, padded with zeros or cut; the rest stays 0xFF. "AB1" gives
// three characters, 13 zeros, then 0xFF from byte 16 on.
std::vector<uint8_t> eeprom_with_serial(std::string_view serial)
{
    std::vector<uint8_t> m(eeprom_size, 0xFF);
    for (size_t i = 0; i < 16; ++i)
        m[i] = i < serial.size() ? static_cast<uint8_t>(serial[i]) : 0;
    return m;
}

// ---- 1-Wire ----

one_wire_eeprom::one_wire_eeprom(std::vector<uint8_t> memory) : memory_(std::move(memory)) {}

void one_wire_eeprom::set_memory(std::vector<uint8_t> memory)
{
    std::lock_guard lock(mutex_);
    memory_ = std::move(memory);
    // Ends a running transaction, so a host must start again before it can read the new memory.
    phase_ = phase::idle;
}

uint32_t one_wire_eeprom::transactions() const
{
    std::lock_guard lock(mutex_);
    return transactions_;
}

uint32_t one_wire_eeprom::read(uint32_t off)
{
    std::lock_guard lock(mutex_);
    if (off == reg_control)
        return control_;
    // An undriven 1-Wire line reads as all ones.
    if (off != reg_data || phase_ != phase::reading)
        return 0xFF;
    // Past the end of the memory reads give 0xFF; the address does not wrap.
    const uint8_t b = address_ < memory_.size() ? memory_[address_] : 0xFF;
    ++address_;
    return b;
}

// A read needs this order: control 0, skip_rom, read_memory, low address byte, high address byte.
// Address bytes 0x10, 0x00 start at byte 16. A wrong command drops to idle until the next control
// write of 0.
void one_wire_eeprom::write(uint32_t off, uint32_t value)
{
    std::lock_guard lock(mutex_);
    if (off == reg_control) {
        control_ = value;
        if (value == 0) {
            ++transactions_;
            phase_ = memory_.empty() ? phase::idle : phase::rom_command;  // presence pulse only with a device
        }
        return;
    }
    if (off != reg_data)
        return;
    const auto b = static_cast<uint8_t>(value);
    switch (phase_) {
    case phase::rom_command:
        phase_ = b == skip_rom ? phase::function_command : phase::idle;
        break;
    case phase::function_command:
        phase_ = b == read_memory ? phase::address_low : phase::idle;
        break;
    case phase::address_low:
        address_ = b;
        phase_ = phase::address_high;
        break;
    case phase::address_high:
        address_ |= uint32_t{b} << 8;
        phase_ = phase::reading;
        break;
    case phase::reading:  // writes during a memory read end it
    case phase::idle:
        phase_ = phase::idle;
        break;
    }
}

// ---- temperature and fan ----

thermal_monitor::thermal_monitor(const thermal_settings& settings) : settings_(settings) {}

// Inverse of celsius_for_code: 25 gives 38940. Values below -273.8195 clamp to 0, since a negative
// double must not be cast to unsigned.
uint32_t thermal_monitor::code_for_celsius(double celsius)
{
    const double code = std::round((celsius + 273.8195) * 65536.0 / 502.9098);
    return static_cast<uint32_t>(std::clamp(code, 0.0, 4294967295.0));
}

double thermal_monitor::celsius_for_code(uint32_t code)
{
    return code * 502.9098 / 65536.0 - 273.8195;
}

// The caller must hold the mutex. A raw value overrides everything, even a missing fan; 0 stands
// for no rotation. Example: a 100 Hz fan at half of pwm_full runs at 50 Hz, giving 100000000 / 50
// = 2000000.
uint32_t thermal_monitor::period_locked() const
{
    if (raw_tach_)
        return *raw_tach_;
    const uint32_t pwm = std::min(pwm_, pwm_full);
    if (!settings_.fan_fitted || pwm == 0 || settings_.fan_full_speed_hz <= 0)
        return 0;
    // Multiplying first keeps this in double; pwm / pwm_full alone would be an integer division.
    const double hz = settings_.fan_full_speed_hz * pwm / pwm_full;
    return static_cast<uint32_t>(std::min(std::round(1e8 / hz), double{0x7FFFFFFF}));
}

uint32_t thermal_monitor::read(uint32_t off)
{
    std::lock_guard lock(mutex_);
    switch (off) {
    case reg_temperature: return settings_.temperature_code;
    case reg_fan_pwm: return pwm_;
    case reg_fan_tach: return period_locked();
    default: return 0;
    }
}

void thermal_monitor::write(uint32_t off, uint32_t value)
{
    std::lock_guard lock(mutex_);
    // Stored as written, so it reads back unchanged; the limit to pwm_full is applied in
    // period_locked.
    if (off == reg_fan_pwm)
        pwm_ = value;
}

void thermal_monitor::set_temperature_code(uint32_t code)
{
    std::lock_guard lock(mutex_);
    settings_.temperature_code = code;
}

void thermal_monitor::set_fan_fitted(bool fitted)
{
    std::lock_guard lock(mutex_);
    settings_.fan_fitted = fitted;
}

void thermal_monitor::set_raw_tachometer(std::optional<uint32_t> raw)
{
    std::lock_guard lock(mutex_);
    raw_tach_ = raw;
}

uint32_t thermal_monitor::pwm() const
{
    std::lock_guard lock(mutex_);
    return pwm_;
}

uint32_t thermal_monitor::tachometer_period() const
{
    std::lock_guard lock(mutex_);
    return period_locked();
}

} // namespace cxp_sim
