// Board services called by the start-up sequence and by file close: the FPGA configuration port, the health
// timer, the 1-Wire master, port claims and user events. The image loading, the health work and the claim and
// event requests themselves are added with those services; what is here is what start-up and close rely on.
#include "device_context.h"

#include <cstring>

namespace cxp_driver {

using namespace kdf;

namespace {
constexpr uint32_t CONFIG_PORT_OFFSET = 0x340;
constexpr uint32_t CONFIG_PORT_VERSION = 3;

struct ONE_WIRE_MASTER {
    DEVICE_EXTENSION* ext;
};

void pcie_health_timer_tick(DEVICE_EXTENSION*) {}
} // namespace

NTSTATUS pcie_fpga_boot_init(DEVICE_EXTENSION* ext)
{
    queue_config images;
    images.dispatch = dispatch_type::sequential;
    images.io_write = pcie_fpga_image_write;
    NTSTATUS status = queue_create(ext->device, images, &ext->image_queue);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfIoQueueCreate failed\n");
        return status;
    }
    status = device_configure_request_dispatching(ext->device, ext->image_queue, request_type::write);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceConfigureRequestDispatching failed\n");
        return status;
    }
    status = spin_lock_create(ext->device, &ext->port_lock);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfSpinLockCreate failed\n");
        return status;
    }
    status = wait_lock_create(ext->device, &ext->image_lock);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfWaitLockCreate failed\n");
        return status;
    }
    ext->reset_busy = 0;
    ext->saved_control = 0xDEADDEAD;
    status = device_query_bus_interface(ext->device, 1, &ext->bus_interface);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: query of the bus interface failed\n");
        return status;
    }
    ext->capability_present = 1;
    ext->capability_offset = CONFIG_PORT_OFFSET;
    ext->bus_interface.get_bus_data(CONFIG_PORT_OFFSET, ext->capability_copy, sizeof ext->capability_copy);
    for (uint32_t i = 0; i < 11; ++i)
        debug_print(DEBUG_TRACE, "pcie_dma: configuration port word %u: 0x%08X\n", i, ext->capability_copy[i]);
    return STATUS_SUCCESS;
}

uint16_t pcie_fpga_read_port_version(DEVICE_EXTENSION* ext)
{
    uint32_t value = 0;
    ext->port_lock->lock();
    ext->bus_interface.get_bus_data(ext->capability_offset + 4 * CONFIG_PORT_VERSION, &value, sizeof value);
    ext->port_lock->unlock();
    return static_cast<uint16_t>(value & 0xFFFF);
}

NTSTATUS pcie_fpga_load_stage2_file(DEVICE_EXTENSION* ext)
{
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, stage-2 image loading is not available\n", ext->fpga_name);
    return STATUS_NO_SUCH_FILE;
}

NTSTATUS pcie_fpga_load_partial_files(DEVICE_EXTENSION* ext)
{
    if (pcie_read_reg(ext, REG_STAGE2_ID) != 0)
        return STATUS_SUCCESS;   // the variant is already loaded
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, partial image loading is not available\n", ext->fpga_name);
    return STATUS_NO_SUCH_FILE;
}

void pcie_fpga_image_write(queue*, request* req, size_t) { request_complete(req, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS pcie_health_init(DEVICE_EXTENSION* ext)
{
    ext->health = THERMAL_STATE{};
    ext->health.mode = 1;
    NTSTATUS status = timer_create(ext->device, [ext] { pcie_health_timer_tick(ext); }, &ext->health_timer);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: WdfTimerCreate failed\n");
    return status;
}

void pcie_health_timer_start(DEVICE_EXTENSION* ext) { ext->health_timer->start(std::chrono::milliseconds(1000)); }

void* pcie_one_wire_create(DEVICE_EXTENSION* ext)
{
    auto* master = static_cast<ONE_WIRE_MASTER*>(pool_alloc(sizeof(ONE_WIRE_MASTER)));
    if (!master) {
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, no memory for the 1-Wire master\n", ext->fpga_name);
        return nullptr;
    }
    master->ext = ext;
    return master;
}

void pcie_one_wire_free(void* master) { pool_free(master); }

void pcie_port_claim_reset(DEVICE_EXTENSION* ext)
{
    PORT_CLAIM_TABLE& t = ext->port_claims;
    t.claimed_link_mask = 0;
    for (PORT_CLAIM& p : t.ports) {
        p.owner.store(nullptr);
        p.link_mask = 0;
    }
}

void pcie_user_event_reset(DEVICE_EXTENSION* ext)
{
    USER_EVENT_TABLE& t = ext->user_events;
    interrupt_acquire_lock(ext->interrupt);
    t.enabled_mask = 0;
    for (uint32_t slot = 0; slot < 32; ++slot) {
        t.owners[slot].store(nullptr);
        t.events[slot].release();
    }
    interrupt_release_lock(ext->interrupt);
}

void pcie_port_release_all(DEVICE_EXTENSION* ext, file_object* file)
{
    PORT_CLAIM_TABLE& t = ext->port_claims;
    for (PORT_CLAIM& p : t.ports) {
        if (p.owner.load() != file)
            continue;
        t.claimed_link_mask &= ~p.link_mask;
        p.link_mask = 0;
        p.owner.store(nullptr);
    }
}

void pcie_user_event_release_all(DEVICE_EXTENSION* ext, file_object* file)
{
    USER_EVENT_TABLE& t = ext->user_events;
    for (uint32_t slot = 0; slot < 32; ++slot) {
        if (t.owners[slot].load() != file)
            continue;
        pcie_write_reg(ext, REG_USER_INTERRUPT_DISABLE, 1u << slot);
        interrupt_acquire_lock(ext->interrupt);
        t.enabled_mask &= ~(1u << slot);
        event_reference event = std::move(t.events[slot]);
        interrupt_release_lock(ext->interrupt);
        event.release();
        t.owners[slot].store(nullptr);
    }
}

} // namespace cxp_driver
