// Board health (temperature, fan), the 1-Wire serial, and the board-information and FPGA-status records.
#include "device_context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace cxp_driver {

using namespace kdf;

namespace {
constexpr uint32_t REG_TEMPERATURE = 0x1800;
constexpr uint32_t REG_FAN_PWM = 0x1408;
constexpr uint32_t REG_FAN_TACHOMETER = 0x140C;
constexpr uint32_t REG_LINK_COUNT = 0x454;
constexpr uint32_t REG_BOARD_BYTE = 0x2400;
constexpr uint32_t REG_BOARD_BITS = 0x2408;
constexpr uint32_t REG_BOARD_INDEX = 0x240C;

constexpr uint32_t ONE_WIRE_BANK = 0x910;   // register word index of the 1-Wire master
constexpr uint32_t OW_CONTROL = 0x4;
constexpr uint32_t OW_DATA = 0x8;
constexpr uint32_t OW_SKIP_ROM = 0xCC;
constexpr uint32_t OW_READ_MEMORY = 0xF0;

constexpr auto HEALTH_PERIOD = std::chrono::seconds(1);

struct ONE_WIRE_MASTER {
    uint32_t bank;   // register word index
    DEVICE_EXTENSION* ext;
};

template <class T>
void store(T& field, T value) { std::atomic_ref<T>(field).store(value, std::memory_order_relaxed); }
template <class T>
T load(T& field) { return std::atomic_ref<T>(field).load(std::memory_order_relaxed); }

void owire_write(ONE_WIRE_MASTER* m, uint32_t k, uint32_t value)
{
    pcie_write_reg(m->ext, m->bank * 4 + k, value);
}
uint32_t owire_read(ONE_WIRE_MASTER* m, uint32_t k) { return pcie_read_reg(m->ext, m->bank * 4 + k); }

// Writes a text and its terminator into a record field.
void put_text(uint8_t* out, size_t offset, const char* text, size_t field)
{
    size_t n = strnlen(text, field - 1);
    std::memcpy(out + offset, text, n);
    out[offset + n] = 0;
}

const char* model_name(uint32_t device_id)
{
    switch (device_id) {
    case 0x80: return "Corvane Quad CXP6";
    case 0x81: return "Corvane Quad CXP12";
    case 0x82: return "Corvane Quad CXP6 Enhanced";
    case 0x83: return "Corvane Quad CXP12 Enhanced";
    case 0x84: return "Corvane Lumalink QSFP+";
    default: return "Corvane unknown";
    }
}

NTSTATUS retrieve_output(request* req, size_t minimum, void** out)
{
    size_t length = 0;
    NTSTATUS status = request_retrieve_output_buffer(req, 0, out, &length);
    if (nt_success(status) && length < minimum)
        status = STATUS_INVALID_PARAMETER;
    return status;
}
} // namespace

float pcie_temperature_celsius(uint32_t code)
{
    return static_cast<float>(code) * 502.9098f / 65536.0f - 273.8195f;
}

uint32_t pcie_fan_curve(float temperature)
{
    if (temperature <= 30.0f)
        return 5;
    if (temperature >= 85.0f)
        return 100;
    return static_cast<uint32_t>(5 - static_cast<int32_t>((temperature - 30.0f) / -55.0f * 95.0f));
}

void pcie_thermal_timer(DEVICE_EXTENSION* ext)
{
    if (!ext->health_active.load())
        return;
    THERMAL_STATE& h = ext->health;
    const float temperature = pcie_temperature_celsius(pcie_read_reg(ext, REG_TEMPERATURE));
    store(h.temperature, temperature);
    const uint32_t duty = load(h.mode) == 1 ? pcie_fan_curve(temperature) : load(h.manual_duty);
    store(h.current_duty, duty);
    pcie_write_reg(ext, REG_FAN_PWM, static_cast<uint32_t>(std::min(duty, 100u) * 4000.0 / 100.0));
    // A standing fan reports a period of 0: its speed is 0.
    const uint32_t period = pcie_read_reg(ext, REG_FAN_TACHOMETER) & 0x7FFFFFFF;
    store(h.fan_speed, period ? static_cast<float>(1e8 / period) : 0.0f);
    if (ext->health_active.load())
        ext->health_timer->start(HEALTH_PERIOD);
}

NTSTATUS pcie_health_init(DEVICE_EXTENSION* ext)
{
    ext->health = THERMAL_STATE{};
    ext->health.mode = 1;
    ext->health.manual_duty = 5;
    ext->health.current_duty = 5;
    NTSTATUS status = timer_create(ext->device, [ext] { pcie_thermal_timer(ext); }, &ext->health_timer);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: WdfTimerCreate failed\n");
    return status;
}

void pcie_health_timer_start(DEVICE_EXTENSION* ext)
{
    ext->health_active.store(true);
    ext->health_timer->start(std::chrono::milliseconds(1000));
}

void pcie_health_timer_stop(DEVICE_EXTENSION* ext)
{
    if (!ext->health_timer)
        return;
    ext->health_active.store(false);
    // A tick that was running re-arms before the first stop returns; the second takes that back.
    ext->health_timer->stop(true);
    ext->health_timer->stop(true);
}

void pcie_fan_set_duty(DEVICE_EXTENSION* ext, request* req)
{
    void* in = nullptr;
    size_t length = 0;
    if (!nt_success(request_retrieve_input_buffer(req, 0, &in, &length)) || length < 4) {
        request_complete(req, STATUS_INVALID_PARAMETER);
        return;
    }
    uint32_t duty = 0;
    std::memcpy(&duty, in, 4);
    duty = std::min(duty, 100u);
    if (load(ext->health.mode) != 0)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, fan in manual mode\n", ext->fpga_name);
    store(ext->health.manual_duty, duty);
    store(ext->health.mode, 0u);
    request_complete(req, STATUS_SUCCESS);
}

void pcie_fan_set_auto(DEVICE_EXTENSION* ext, request* req)
{
    if (load(ext->health.mode) != 1)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, fan in automatic mode\n", ext->fpga_name);
    store(ext->health.mode, 1u);
    request_complete(req, STATUS_SUCCESS);
}

void pcie_thermal_get_status(DEVICE_EXTENSION* ext, request* req)
{
    void* out = nullptr;
    NTSTATUS status = retrieve_output(req, sizeof(THERMAL_STATE), &out);
    if (!nt_success(status)) {
        request_complete(req, status);
        return;
    }
    THERMAL_STATE copy{};
    copy.mode = load(ext->health.mode);
    copy.manual_duty = load(ext->health.manual_duty);
    copy.current_duty = load(ext->health.current_duty);
    copy.fan_speed = load(ext->health.fan_speed);
    copy.temperature = load(ext->health.temperature);
    std::memcpy(out, &copy, sizeof copy);
    request_complete(req, STATUS_SUCCESS);
}

void* pcie_one_wire_create(DEVICE_EXTENSION* ext)
{
    auto* master = static_cast<ONE_WIRE_MASTER*>(pool_alloc(sizeof(ONE_WIRE_MASTER)));
    if (!master) {
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, no memory for the 1-Wire master\n", ext->fpga_name);
        return nullptr;
    }
    master->bank = ONE_WIRE_BANK;
    master->ext = ext;
    return master;
}

void pcie_one_wire_free(void* master) { pool_free(master); }

void pcie_owire_read_memory(void* bank, uint8_t* buffer, uint32_t address, uint32_t length)
{
    auto* m = static_cast<ONE_WIRE_MASTER*>(bank);
    owire_write(m, OW_CONTROL, 0);
    owire_write(m, OW_DATA, OW_SKIP_ROM);
    for (uint32_t byte : {OW_READ_MEMORY, address & 0xFF, (address >> 8) & 0xFF}) {
        owire_write(m, OW_DATA, byte);
        delay_execution(std::chrono::milliseconds(1));
    }
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = static_cast<uint8_t>(owire_read(m, OW_DATA) & 0xFF);
}

void pcie_owire_read_serial(void* bank, char (&serial)[16])
{
    std::memset(serial, 0, sizeof serial);
    if (!bank)
        return;
    uint8_t raw[16];
    pcie_owire_read_memory(bank, raw, 0, sizeof raw);
    for (int i = 0; i < 15; ++i) {
        const uint8_t c = raw[i];
        serial[i] = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : ' ';
    }
    serial[15] = 0;
}

void pcie_get_board_info(DEVICE_EXTENSION* ext, request* req)
{
    void* buffer = nullptr;
    if (!nt_success(retrieve_output(req, sizeof(PCIE_BOARD_INFO), &buffer))) {
        request_complete(req, STATUS_INVALID_PARAMETER);
        return;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    auto put = [out](size_t offset, auto value) { std::memcpy(out + offset, &value, sizeof value); };
    put(offsetof(PCIE_BOARD_INFO, reserved0), uint16_t{0});
    put(offsetof(PCIE_BOARD_INFO, board_type), static_cast<uint16_t>(ext->device_id + 0x100));
    put(offsetof(PCIE_BOARD_INFO, hardware_byte), static_cast<uint8_t>(pcie_read_reg(ext, REG_BOARD_BYTE)));
    put(offsetof(PCIE_BOARD_INFO, hardware_bits), static_cast<uint8_t>(pcie_read_reg(ext, REG_BOARD_BITS) >> 16));
    put(offsetof(PCIE_BOARD_INFO, fpga_version), pcie_read_reg(ext, REG_FPGA_VERSION));
    put(offsetof(PCIE_BOARD_INFO, driver_version), PCIE_DRIVER_VERSION);
    put_text(out, offsetof(PCIE_BOARD_INFO, family), "Corvane Quad", 64);
    put_text(out, offsetof(PCIE_BOARD_INFO, model), model_name(ext->device_id), 64);
    put_text(out, offsetof(PCIE_BOARD_INFO, firmware_variant), ext->variant_name, 64);
    char serial[16];
    pcie_owire_read_serial(ext->one_wire, serial);
    put_text(out, offsetof(PCIE_BOARD_INFO, product_id), serial, 16);
    const uint32_t index = pcie_read_reg(ext, REG_BOARD_INDEX);
    put(offsetof(PCIE_BOARD_INFO, board_index), static_cast<uint8_t>((index >> 4) & 0xF));
    put(offsetof(PCIE_BOARD_INFO, board_low_bits), static_cast<uint8_t>(index & 0xF));
    request_complete(req, STATUS_SUCCESS);
}

void pcie_get_fpga_status(DEVICE_EXTENSION* ext, request* req)
{
    void* buffer = nullptr;
    if (!nt_success(retrieve_output(req, sizeof(PCIE_FPGA_STATUS), &buffer))) {
        request_complete(req, STATUS_INVALID_PARAMETER);
        return;
    }
    const uint32_t words[6] = {ext->port_version,
                               ext->device_id,
                               pcie_read_reg(ext, REG_LINK_COUNT),
                               pcie_read_reg(ext, REG_TOPOLOGY),
                               ext->device_id == 0x80 ? 0x48u : 0x58u,
                               pcie_read_reg(ext, REG_STAGE2_ID)};
    std::memcpy(buffer, words, sizeof words);
    request_complete(req, STATUS_SUCCESS);
}

} // namespace cxp_driver
