// Driver entry and the board's life: device add, hardware preparation and release, power-up and power-down,
// and file close. Each driver file owns the steps of its own objects; this file calls them, the undo steps in
// the mirror order of the set-up steps:
//
//   device add         dma, request gate, fpga configuration, device interface, health (objects of the device,
//                      freed with it)
//   prepare hardware   register window, location, dma, fpga configuration, health
//   release hardware   health, fpga configuration, dma, register window (safe after a failed prepare or power-up)
//   power-up (D0)      fpga configuration (images, variant), health timer, port claims, user events
//   power-down         health timer
//   file close         dma channels, port claims, user events
#include <cxp_driver/driver.h>

#include "board_health.h"
#include "board_services.h"
#include "device_context.h"
#include "dma.h"
#include "fpga_config.h"
#include "request_gate.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cxp_driver {

using namespace kdf;

namespace {

constexpr uint32_t FIRST_HEALTH_TICK_MS = 1000;

// The hexadecimal id that follows `key` in a hardware id ("...DEV_0080&..."): the four characters after it.
bool parse_id(const std::string& hardware_id, const char* key, uint32_t* id)
{
    size_t at = hardware_id.find(key);
    if (at == std::string::npos)
        return false;
    std::string digits = hardware_id.substr(at + 4, 4);
    *id = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// The board's name (bus:device:function) and its vendor and device ids.
NTSTATUS pcie_read_location(DEVICE_EXTENSION* ext)
{
    ext->vendor_id = 0;
    ext->device_id = 0;
    ext->fpga_name[0] = 0;
    if (!device_has_physical_device(ext->device)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfDeviceWdmGetPhysicalDevice failed\n");
        return STATUS_NOT_FOUND;
    }
    uint32_t bus = 0, address = 0;
    NTSTATUS status = device_get_bus_number(ext->device, &bus);
    if (nt_success(status))
        status = device_get_address(ext->device, &address);
    std::string hardware_id;
    if (nt_success(status))
        status = device_get_hardware_id(ext->device, &hardware_id);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: IoGetDeviceProperty failed\n");
        return status;
    }
    std::snprintf(ext->fpga_name, sizeof ext->fpga_name, "%02x:%02x:%01x", bus & 0xFF, (address >> 16) & 0xFF,
                  address & 0xF);
    if (hardware_id.size() > 1024)
        hardware_id.resize(1024);
    if (!parse_id(hardware_id, "DEV_", &ext->device_id)) {
        debug_print(DEBUG_ERROR, "pcie_dma: bad DevicePropertyHardwareID, no device id in: %s\n", hardware_id.c_str());
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (!parse_id(hardware_id, "VEN_", &ext->vendor_id)) {
        debug_print(DEBUG_ERROR, "pcie_dma: bad DevicePropertyHardwareID, no vendor id in: %s\n", hardware_id.c_str());
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return STATUS_SUCCESS;
}

// The register window: BAR0 mapped (the first memory resource; later ones are not used).
NTSTATUS map_registers(DEVICE_EXTENSION* ext, const resource_list& translated)
{
    if (translated.memory.empty()) {
        debug_print(DEBUG_ERROR, "pcie_dma: missing BAR0\n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    const memory_resource& bar0 = translated.memory.front();
    ext->register_length = bar0.length;
    ext->registers = map_io_space(ext->device, bar0.start, bar0.length);
    if (!ext->registers) {
        debug_print(DEBUG_ERROR, "pcie_dma: unable to map BAR memory %08" PRIX64 ", length %d", bar0.start,
                    static_cast<int>(bar0.length));
        ext->register_length = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    debug_print(DEBUG_TRACE, "pcie_dma: BAR0 address: %p\n", const_cast<uint32_t*>(ext->registers));
    debug_print(DEBUG_TRACE, "pcie_dma: BAR0 length: %u\n", ext->register_length);
    return STATUS_SUCCESS;
}

void unmap_registers(DEVICE_EXTENSION* ext)
{
    if (!ext->registers)
        return;
    unmap_io_space(ext->registers, ext->register_length);
    ext->registers = nullptr;
}

NTSTATUS pcie_dma_prepare_hardware(device* dev, const resource_list& translated)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    NTSTATUS status = map_registers(ext, translated);
    if (!nt_success(status))
        return status;
    status = pcie_read_location(ext);
    if (!nt_success(status))
        return status;
    debug_print(DEBUG_TRACE, "pcie_dma: found FPGA with name: %s\n", ext->fpga_name);
    debug_print(DEBUG_TRACE, "pcie_dma: vendor id: 0x%04X\n", ext->vendor_id);
    debug_print(DEBUG_TRACE, "pcie_dma: device id: 0x%04X\n", ext->device_id);

    pcie_dma_prepare(ext);
    status = pcie_fpga_prepare(ext);
    if (!nt_success(status))
        return status;
    pcie_health_prepare(ext);
    return STATUS_SUCCESS;
}

// Also after a failed prepare or power-up: each step undoes only what was done.
NTSTATUS pcie_dma_release_hardware(device* dev)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    pcie_health_release(ext);   // first: no health tick may reach the register window once it is unmapped
    pcie_fpga_release_hardware(ext);
    pcie_dma_release(ext);
    unmap_registers(ext);
    return STATUS_SUCCESS;
}

NTSTATUS pcie_dma_d0_entry(device* dev, power_state)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    NTSTATUS status = pcie_fpga_power_up(ext);
    if (!nt_success(status)) {
        device_set_failed(dev, false);
        return status;
    }
    pcie_thermal_timer_start(ext, FIRST_HEALTH_TICK_MS);
    pcie_port_reset(ext);
    pcie_user_event_reset(ext);
    return status;
}

NTSTATUS pcie_dma_d0_exit(device* dev, power_state)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, D0 exit\n", ext->fpga_name);
    pcie_thermal_timer_stop(ext);
    return STATUS_SUCCESS;
}

void pcie_dma_file_close(file_object* file)
{
    device* dev = file_object_get_device(file);
    if (!dev)
        return;
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    pcie_dma_close_channels(ext, file);
    pcie_port_release_all(ext, file);
    pcie_user_event_release_all(ext, file);
    pcie_flash_release(ext, file);
}

NTSTATUS pcie_dma_device_add(driver*, device_init* init)
{
    // Direct I/O, the power callbacks, and the file-close callback only.
    init->direct_io = true;
    init->pnp.prepare_hardware = pcie_dma_prepare_hardware;
    init->pnp.release_hardware = pcie_dma_release_hardware;
    init->pnp.d0_entry = pcie_dma_d0_entry;
    init->pnp.d0_exit = pcie_dma_d0_exit;
    init->file_close = pcie_dma_file_close;

    device* dev = nullptr;
    NTSTATUS status = device_create<DEVICE_EXTENSION>(init, &dev);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceCreate failed\n");
        return status;
    }
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    ext->device = dev;

    status = pcie_dma_add(ext);
    if (nt_success(status))
        status = pcie_gate_add(ext);
    if (nt_success(status))
        status = pcie_fpga_boot_init(ext);
    if (!nt_success(status))
        return status;
    status = device_create_interface(dev, PCIE_DEVICE_INTERFACE_CLASS, {});
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceCreateDeviceInterface failed\n");
        return status;
    }
    return pcie_thermal_init(ext);
}

} // namespace

NTSTATUS DriverEntry(driver* drv)
{
    debug_print(DEBUG_TRACE, "pcie_dma: driver built %s %s\n", __DATE__, __TIME__);
    driver_config config;
    config.device_add = pcie_dma_device_add;
    NTSTATUS status = driver_create(drv, config);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: WdfDriverCreate failed\n");
    return status;
}

} // namespace cxp_driver
