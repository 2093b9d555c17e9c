// Board health (temperature, fan), the 1-Wire serial, and the board-information and FPGA-status records.
#include "board_health.h"

#include "board_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace cxp_driver {

using namespace kdf;

// The 1-Wire master of a board: a bank of registers.
struct ONE_WIRE_MASTER {
    uint32_t bank;   // register word index
    DEVICE_EXTENSION* ext;
};

namespace {
// These are byte offsets, as the register access functions take them, while the bank of the 1-Wire
// master is a word index and has to be multiplied by 4 first.
constexpr uint32_t REG_TEMPERATURE = 0x1800;
constexpr uint32_t REG_FAN_PWM = 0x1408;
constexpr uint32_t REG_FAN_TACHOMETER = 0x140C;
constexpr uint32_t REG_LINK_COUNT = 0x454;
constexpr uint32_t REG_BOARD_BYTE = 0x2400;
constexpr uint32_t REG_BOARD_BITS = 0x2408;
constexpr uint32_t REG_BOARD_INDEX = 0x240C;

constexpr uint32_t OW_CONTROL = 0x4;
constexpr uint32_t OW_DATA = 0x8;
// Addresses the device on the bus without sending its ROM code, which works for reading only while
// a single device is attached.
constexpr uint32_t OW_SKIP_ROM = 0xCC;
constexpr uint32_t OW_READ_MEMORY = 0xF0;

// Each tick starts the timer again at its end, so the real interval is this period plus the time
// the tick takes.
constexpr auto HEALTH_PERIOD = std::chrono::seconds(1);
constexpr uint32_t BOARD_TYPE_BASE = 0x100;   // the board type of the information record: device id + base

// Fan modes of the health record, and duties in percent.
constexpr uint32_t FAN_MANUAL = 0;
constexpr uint32_t FAN_AUTOMATIC = 1;
// The lower end of the automatic curve and the initial duty. Manual requests are capped at the
// maximum only and may go below this value.
constexpr uint32_t MINIMUM_DUTY = 5;
constexpr uint32_t MAXIMUM_DUTY = 100;
constexpr double PWM_FULL_SCALE = 4000.0;   // the PWM register value of 100 %

// The timer and the request handlers touch the health record concurrently, so every access to it
// after initialisation goes through store and load. Relaxed order makes each field whole but
// orders nothing between fields: a reader may see the new temperature with the old duty.
template <class T>
void store(T& field, T value) { std::atomic_ref<T>(field).store(value, std::memory_order_relaxed); }
template <class T>
T load(T& field) { return std::atomic_ref<T>(field).load(std::memory_order_relaxed); }

// A bank of 0x100 starts at byte 0x400, so its data register is at 0x408.
void owire_write(ONE_WIRE_MASTER* m, uint32_t k, uint32_t value)
{
    pcie_write_reg(m->ext, m->bank * 4 + k, value);
}
uint32_t owire_read(ONE_WIRE_MASTER* m, uint32_t k) { return pcie_read_reg(m->ext, m->bank * 4 + k); }

} // namespace

// Linear conversion of a code with a full scale of 65536. Code 0xA000 is 40960 / 65536 = 0.625 of
// the scale: 314.3 - 273.8 gives about 40.5 degrees.
float pcie_temperature_celsius(uint32_t code)
{
    return static_cast<float>(code) * 502.9098f / 65536.0f - 273.8195f;
}

// Straight line from 5 % at 30 degrees to 100 % at 85 degrees, flat outside.
uint32_t pcie_fan_curve(float temperature)
{
    if (temperature <= 30.0f)
        return MINIMUM_DUTY;
    if (temperature >= 85.0f)
        return MAXIMUM_DUTY;
    // The quotient is negative, so subtracting it raises the duty. At 57.5 degrees it is -0.5 * 95
    // = -47.5, cut to -47, and 5 + 47 = 52. The cast must go to a signed type, since converting a
    // negative float to an unsigned integer is undefined.
    return static_cast<uint32_t>(MINIMUM_DUTY - static_cast<int32_t>((temperature - 30.0f) / -55.0f * 95.0f));
}

// The health timer's context.
struct TIMER_CONTEXT {
    DEVICE_EXTENSION* ext;
};

namespace {
// One health tick: temperature, fan duty by the mode, fan speed; re-arms while the board is powered.
void pcie_thermal_timer(TIMER_CONTEXT context)
{
    DEVICE_EXTENSION* ext = context.ext;
    // A tick that fires after the stop flag was cleared leaves the registers alone and does not
    // re-arm.
    if (!ext->health_active.load())
        return;
    THERMAL_STATE& h = ext->health;
    const float temperature = pcie_temperature_celsius(pcie_read_reg(ext, REG_TEMPERATURE));
    store(h.temperature, temperature);
    // The mode is read once per tick, so a fan request takes effect at the next tick. In manual
    // mode the temperature is still measured and published but does not influence the duty.
    const uint32_t duty = load(h.mode) == FAN_AUTOMATIC ? pcie_fan_curve(temperature) : load(h.manual_duty);
    store(h.current_duty, duty);
    // The cap keeps the register within its full scale: 50 % writes 2000, 100 % writes 4000.
    const double pwm = std::min(duty, MAXIMUM_DUTY) * PWM_FULL_SCALE / MAXIMUM_DUTY;
    pcie_write_reg(ext, REG_FAN_PWM, static_cast<uint32_t>(pwm));
    // A standing fan reports a period of 0: its speed is 0.
    const uint32_t period = pcie_read_reg(ext, REG_FAN_TACHOMETER) & 0x7FFFFFFF;
    // A period of 100000 gives a speed of 1000. The test for 0 also avoids the division by zero.
    store(h.fan_speed, period ? static_cast<float>(1e8 / period) : 0.0f);
    // Checked again because a stop may have come while the registers were being accessed. A stop
    // that falls between this test and the start is handled in pcie_thermal_timer_stop.
    if (ext->health_active.load())
        ext->health_timer->start(HEALTH_PERIOD);
}

NTSTATUS pcie_thermal_timer_create(DEVICE_EXTENSION* ext)
{
    // The callback keeps its own copy of the context, so this local may go; the extension it
    // points to has to outlive the timer.
    const TIMER_CONTEXT context{ext};
    NTSTATUS status = timer_create(ext->device, [context] { pcie_thermal_timer(context); }, &ext->health_timer);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: WdfTimerCreate failed\n");
    return status;
}
} // namespace

NTSTATUS pcie_thermal_init(DEVICE_EXTENSION* ext)
{
    // Plain assignments are enough here, because no tick can run before the timer is created
    // below.
    ext->health = THERMAL_STATE{};
    ext->health.mode = FAN_AUTOMATIC;
    ext->health.manual_duty = MINIMUM_DUTY;
    ext->health.current_duty = MINIMUM_DUTY;
    return pcie_thermal_timer_create(ext);
}

void pcie_health_prepare(DEVICE_EXTENSION* ext)
{
    // A repeated call keeps the existing master instead of leaking it.
    if (ext->one_wire)
        return;
    auto* master = static_cast<ONE_WIRE_MASTER*>(pool_alloc(sizeof(ONE_WIRE_MASTER)));
    if (!master) {
        // Not fatal: one_wire stays null, and the board information then carries an empty serial.
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, no memory for the 1-Wire master\n", ext->fpga_name);
        return;
    }
    // The bank depends on the board model, so device_id must be set before this call.
    master->bank = pcie_board_model(ext->device_id).one_wire_bank;
    master->ext = ext;
    ext->one_wire = master;
}

void pcie_health_release(DEVICE_EXTENSION* ext)
{
    pcie_thermal_timer_stop(ext);   // a failed power-up may have started the timer
    pool_free(ext->one_wire);
    // The null pointer lets a later pcie_health_prepare allocate a new master.
    ext->one_wire = nullptr;
}

void pcie_thermal_timer_start(DEVICE_EXTENSION* ext, uint32_t ms)
{
    // Set before the timer starts; otherwise an early first tick could find the flag false, return
    // and never re-arm. The delay ms applies to the first tick only.
    ext->health_active.store(true);
    ext->health_timer->start(std::chrono::milliseconds(ms));
}

void pcie_thermal_timer_stop(DEVICE_EXTENSION* ext)
{
    // Lets the release path call this when no timer exists.
    if (!ext->health_timer)
        return;
    // Cleared before the timer is stopped, so that a tick beginning from now on does nothing.
    ext->health_active.store(false);
    // A tick that was running re-arms before the first stop returns; the second takes that back.
    ext->health_timer->stop(true);
    ext->health_timer->stop(true);
}

request_result pcie_fan_set_duty(const request_call& call, const uint32_t& requested, record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    // A request of 150 is stored as 100. No register is written here; the health timer applies the
    // duty.
    const uint32_t duty = std::min(requested, MAXIMUM_DUTY);
    if (load(ext->health.mode) != FAN_MANUAL)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, fan in manual mode\n", ext->fpga_name);
    store(ext->health.manual_duty, duty);
    store(ext->health.mode, FAN_MANUAL);
    return completed(STATUS_SUCCESS);
}

request_result pcie_fan_set_auto(const request_call& call, const no_record&, record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    if (load(ext->health.mode) != FAN_AUTOMATIC)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, fan in automatic mode\n", ext->fpga_name);
    // The manual duty stays stored and visible in the health record, but ticks no longer use it.
    store(ext->health.mode, FAN_AUTOMATIC);
    return completed(STATUS_SUCCESS);
}

request_result pcie_thermal_get_status(const request_call& call, const no_record&, record_writer<THERMAL_STATE> out)
{
    THERMAL_STATE& h = call.ext->health;
    // Starts zeroed, so the reserved bytes reach the client as 0. The values are those of the last
    // tick; no register is read for this request.
    THERMAL_STATE copy{};
    copy.mode = load(h.mode);
    copy.manual_duty = load(h.manual_duty);
    copy.current_duty = load(h.current_duty);
    copy.fan_speed = load(h.fan_speed);
    copy.temperature = load(h.temperature);
    out.put(copy);
    return completed(STATUS_SUCCESS);
}

void pcie_owire_read_memory(ONE_WIRE_MASTER* m, uint8_t* buffer, uint32_t address, uint32_t length)
{
    owire_write(m, OW_CONTROL, 0);
    owire_write(m, OW_DATA, OW_SKIP_ROM);
    // The command goes first, then the address with its low byte first: 0x0120 is sent as 0xF0,
    // 0x20, 0x01. The pause after each byte makes the call sleep for at least 3 ms, so it belongs
    // only where sleeping is allowed.
    for (uint32_t byte : {OW_READ_MEMORY, address & 0xFF, (address >> 8) & 0xFF}) {
        owire_write(m, OW_DATA, byte);
        delay_execution(std::chrono::milliseconds(1));
    }
    // The address is not sent again: each read of the data register fetches the next byte.
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = static_cast<uint8_t>(owire_read(m, OW_DATA) & 0xFF);
}

void pcie_owire_read_serial(ONE_WIRE_MASTER* master, char (&serial)[16])
{
    // Clearing first means that a missing master yields an empty string.
    std::memset(serial, 0, sizeof serial);
    if (!master)
        return;
    uint8_t raw[16];
    pcie_owire_read_memory(master, raw, 0, sizeof raw);
    // Anything but capital letters and digits becomes a space, so unexpected bytes cannot put
    // control characters into the text: "AB-7" turns into "AB 7". The sixteenth byte is read but
    // gives way to the terminating 0.
    for (int i = 0; i < 15; ++i) {
        const uint8_t c = raw[i];
        serial[i] = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : ' ';
    }
    serial[15] = 0;
}

// Field by field: the bytes of the caller's buffer that no field covers stay as they were.
request_result pcie_get_board_info(const request_call& call, const no_record&, record_writer<PCIE_BOARD_INFO> out)
{
    DEVICE_EXTENSION* ext = call.ext;
    // The explicit type of each value matches the width of its field in the record.
    out.put_at(offsetof(PCIE_BOARD_INFO, reserved0), uint16_t{0});
    out.put_at(offsetof(PCIE_BOARD_INFO, board_type), static_cast<uint16_t>(ext->device_id + BOARD_TYPE_BASE));
    out.put_at(offsetof(PCIE_BOARD_INFO, hardware_byte), static_cast<uint8_t>(pcie_read_reg(ext, REG_BOARD_BYTE)));
    out.put_at(offsetof(PCIE_BOARD_INFO, hardware_bits),
               static_cast<uint8_t>(pcie_read_reg(ext, REG_BOARD_BITS) >> 16));
    out.put_at(offsetof(PCIE_BOARD_INFO, fpga_version), pcie_read_reg(ext, REG_FPGA_VERSION));
    out.put_at(offsetof(PCIE_BOARD_INFO, driver_version), PCIE_DRIVER_VERSION);
    out.put_text(offsetof(PCIE_BOARD_INFO, family), "Corvane Quad", sizeof(PCIE_BOARD_INFO::family));
    out.put_text(offsetof(PCIE_BOARD_INFO, model), pcie_board_model(ext->device_id).name,
                 sizeof(PCIE_BOARD_INFO::model));
    out.put_text(offsetof(PCIE_BOARD_INFO, firmware_variant), ext->variant_name,
                 sizeof(PCIE_BOARD_INFO::firmware_variant));
    char serial[16];
    // The serial is not cached: every information request reads it again over the 1-Wire bus and
    // takes the pauses of that read.
    pcie_owire_read_serial(ext->one_wire, serial);
    out.put_text(offsetof(PCIE_BOARD_INFO, product_id), serial, sizeof(PCIE_BOARD_INFO::product_id));
    // Read once, so that both halves come from the same register value.
    const uint32_t index = pcie_read_reg(ext, REG_BOARD_INDEX);
    out.put_at(offsetof(PCIE_BOARD_INFO, board_index), static_cast<uint8_t>((index >> 4) & 0xF));
    out.put_at(offsetof(PCIE_BOARD_INFO, board_low_bits), static_cast<uint8_t>(index & 0xF));
    return completed(STATUS_SUCCESS);
}

// The fields up to the stage-2 id; the reserved bytes stay the caller's.
request_result pcie_get_fpga_status(const request_call& call, const no_record&, record_writer<PCIE_FPGA_STATUS> out)
{
    DEVICE_EXTENSION* ext = call.ext;
    out.put_at(offsetof(PCIE_FPGA_STATUS, boot_version), uint32_t{ext->port_version});
    out.put_at(offsetof(PCIE_FPGA_STATUS, device_id), ext->device_id);
    // Link count, topology and stage-2 id are read from the board at each request, while the
    // maximum speed comes from the model table.
    out.put_at(offsetof(PCIE_FPGA_STATUS, link_count), pcie_read_reg(ext, REG_LINK_COUNT));
    out.put_at(offsetof(PCIE_FPGA_STATUS, topology), pcie_read_reg(ext, REG_TOPOLOGY));
    out.put_at(offsetof(PCIE_FPGA_STATUS, max_speed), pcie_board_model(ext->device_id).max_speed);
    out.put_at(offsetof(PCIE_FPGA_STATUS, stage2_id), pcie_read_reg(ext, REG_STAGE2_ID));
    return completed(STATUS_SUCCESS);
}

} // namespace cxp_driver
