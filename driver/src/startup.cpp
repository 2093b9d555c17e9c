// Driver entry, device add, hardware preparation and release, power-up and power-down, and file close.
#include "device_context.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cxp_driver {

using namespace kdf;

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

NTSTATUS pcie_dma_device_add(driver*, device_init* init)
{
    // 1-2: direct I/O, power callbacks, and the file-close callback only.
    init->direct_io = true;
    init->pnp.prepare_hardware = pcie_dma_prepare_hardware;
    init->pnp.release_hardware = pcie_dma_release_hardware;
    init->pnp.d0_entry = pcie_dma_d0_entry;
    init->pnp.d0_exit = pcie_dma_d0_exit;
    init->file_close = pcie_dma_file_close;

    // 3: the device and its zeroed context.
    device* dev = nullptr;
    NTSTATUS status = device_create<DEVICE_EXTENSION>(init, &dev);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceCreate failed\n");
        return status;
    }
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    ext->device = dev;

    // 4: channel records.
    for (uint32_t n = 0; n < PCIE_DMA_CHANNELS; ++n) {
        DMA_CHANNEL* ch = &ext->channels[n];
        ch->device = dev;
        ch->index = n;
        status = timer_create(dev, [ext, ch] { pcie_dma_wait_timeout(ext, ch); }, &ch->wait_timer);
        if (!nt_success(status)) {
            debug_print(DEBUG_ERROR, "pcie_dma: WdfTimerCreate failed\n");
            return status;
        }
    }

    // 5: the control queue.
    queue_config control;
    control.dispatch = dispatch_type::sequential;
    control.io_device_control = pcie_dma_io_device_control;
    status = queue_create(dev, control, &ext->control_queue);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfIoQueueCreate failed\n");
        return status;
    }
    status = device_configure_request_dispatching(dev, ext->control_queue, request_type::device_control);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceConfigureRequestDispatching failed\n");
        return status;
    }

    // 6: interrupt with automatic serialization.
    interrupt_config irq;
    irq.isr = pcie_dma_isr;
    irq.dpc = pcie_dma_dpc;
    irq.automatic_serialization = true;
    status = interrupt_create(dev, irq, &ext->interrupt);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfInterruptCreate failed\n");
        return status;
    }

    // 7: buffer alignment 4 bytes.
    device_set_alignment_requirement(dev, 3);

    // 8: one scatter/gather enabler per channel.
    for (uint32_t n = 0; n < PCIE_DMA_CHANNELS; ++n) {
        DMA_CHANNEL* ch = &ext->channels[n];
        status = dma_enabler_create(dev, dma_profile::scatter_gather_64_duplex, 0xFFFFFFFFull, &ch->enabler);
        if (!nt_success(status)) {
            debug_print(DEBUG_ERROR, "pcie_dma: WdfDmaEnablerCreate failed\n");
            return status;
        }
        ch->adapter = dma_enabler_get_adapter(ch->enabler, dma_direction::from_device);
    }

    // 9: FPGA configuration objects.
    status = pcie_fpga_boot_init(ext);
    if (!nt_success(status))
        return status;

    // 10: the device interface.
    status = device_create_interface(dev, PCIE_DEVICE_INTERFACE_CLASS, {});
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceCreateDeviceInterface failed\n");
        return status;
    }

    // 11: health state and timer.
    return pcie_health_init(ext);
}

NTSTATUS pcie_dma_prepare_hardware(device* dev, const resource_list& translated)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    if (translated.memory.empty()) {
        debug_print(DEBUG_ERROR, "pcie_dma: missing BAR0\n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // The first memory resource is BAR0; later ones are not used.
    const memory_resource& bar0 = translated.memory.front();
    ext->register_length = bar0.length;
    ext->registers = map_io_space(dev, bar0.start, bar0.length);
    if (!ext->registers) {
        debug_print(DEBUG_ERROR, "pcie_dma: unable to map BAR memory %08" PRIX64 ", length %d", bar0.start,
                    static_cast<int>(bar0.length));
        ext->register_length = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    debug_print(DEBUG_TRACE, "pcie_dma: BAR0 address: %p\n", const_cast<uint32_t*>(ext->registers));
    debug_print(DEBUG_TRACE, "pcie_dma: BAR0 length: %u\n", ext->register_length);

    NTSTATUS status = pcie_read_location(ext);
    if (!nt_success(status))
        return status;
    debug_print(DEBUG_TRACE, "pcie_dma: found FPGA with name: %s\n", ext->fpga_name);
    debug_print(DEBUG_TRACE, "pcie_dma: vendor id: 0x%04X\n", ext->vendor_id);
    debug_print(DEBUG_TRACE, "pcie_dma: device id: 0x%04X\n", ext->device_id);

    for (uint32_t n = 0; n < PCIE_DMA_CHANNELS; ++n)
        ext->channels[n].registers = ext->registers + (0x40 * n) / 4;
    return STATUS_SUCCESS;
}

namespace {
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
} // namespace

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

NTSTATUS pcie_dma_release_hardware(device* dev)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    // No health tick may reach the register window once it is unmapped.
    pcie_health_timer_stop(ext);
    if (ext->registers) {
        unmap_io_space(ext->registers, ext->register_length);
        ext->registers = nullptr;
        for (auto& ch : ext->channels)
            ch.registers = nullptr;
    }
    ext->bus_interface.dereference();
    pcie_one_wire_free(ext->one_wire);
    ext->one_wire = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS pcie_dma_d0_entry(device* dev, power_state)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    ext->port_version = pcie_fpga_read_port_version(ext);
    if (ext->port_version > 15) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration port version %u is not supported\n",
                    ext->fpga_name, ext->port_version);
        device_set_failed(dev, false);
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (ext->device_id == 0x80 || ext->device_id == 0x81) {
        if (pcie_read_reg(ext, REG_CONFIGURATION_STATE) != CONFIGURED_STATE) {
            status = pcie_fpga_load_stage2_file(ext);
            if (!nt_success(status)) {
                device_set_failed(dev, false);
                return status;
            }
        }
        delay_execution(std::chrono::milliseconds(2));
        status = pcie_fpga_load_partial_files(ext);
        if (!nt_success(status)) {
            device_set_failed(dev, false);
            return status;
        }
        delay_execution(std::chrono::milliseconds(1));
        ext->fpga_version_copy = pcie_read_reg(ext, REG_FPGA_VERSION);
        ext->stage2_id_copy = pcie_read_reg(ext, REG_STAGE2_ID);
    } else {
        const char* name = "unknown";
        switch (pcie_read_reg(ext, REG_TOPOLOGY)) {
        case 1: name = "1d1s"; break;
        case 2: name = "2d2s"; break;
        case 4: name = "4d4s"; break;
        case 8: name = "8d8s"; break;
        default: break;
        }
        std::snprintf(ext->variant_name, sizeof ext->variant_name, "%s", name);
    }

    if (!ext->one_wire)
        ext->one_wire = pcie_one_wire_create(ext);
    pcie_health_timer_start(ext);
    pcie_port_reset(ext);
    pcie_user_event_reset(ext);
    return status;
}

NTSTATUS pcie_dma_d0_exit(device* dev, power_state)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, D0 exit\n", ext->fpga_name);
    // The health timer runs only while the board is powered.
    pcie_health_timer_stop(ext);
    return STATUS_SUCCESS;
}

void pcie_dma_file_close(file_object* file)
{
    device* dev = file_object_get_device(file);
    if (!dev)
        return;
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    for (DMA_CHANNEL& ch : ext->channels) {
        if (pcie_channel_hold_for_stop(&ch, file)) {
            pcie_dma_channel_stop(ext, &ch);
            pcie_channel_free(&ch);
        }
    }
    pcie_port_release_all(ext, file);
    pcie_user_event_release_all(ext, file);
}

} // namespace cxp_driver
