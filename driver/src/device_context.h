// The device context and the records every part of the driver shares. Each driver file declares its own
// functions in its own header.
//
// Lock order: the interrupt lock (ISR, DPC, the DMA wait list, client and user event pointers) is taken before
// any framework queue lock; no driver code takes another lock while it holds the interrupt lock.
#pragma once

#include "request_gate.h"

#include <cxp_driver/driver.h>
#include <cxp_driver/pcie_requests.h>
#include <kdf/kdf.h>
#include <fw_flash/spi_flash.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace cxp_driver {

using kdf::NTSTATUS;

struct DMA_CHANNEL;
struct ONE_WIRE_MASTER;   // board_health.cpp

// Hardware descriptor: four little-endian words, tables of them contiguous in a common buffer.
struct DMA_DESCRIPTOR {
    uint32_t word[4];
};
static_assert(sizeof(DMA_DESCRIPTOR) == 16);

struct DMA_BUFFER {
    DMA_CHANNEL* channel = nullptr;
    kdf::mdl* mdl = nullptr;
    uint64_t user_address = 0;
    void* system_address = nullptr;
    uint64_t length = 0;
    void* sg_memory = nullptr;
    kdf::sg_list* sg_list = nullptr;
    uint64_t element_count = 0;
    kdf::common_buffer* table = nullptr;
    uint64_t table_bus_address = 0;
    DMA_DESCRIPTOR* table_virtual = nullptr;
    uint64_t descriptors_used = 0;
    uint64_t descriptors_allocated = 0;
    kdf::kernel_event list_ready{true, false};
    DMA_BUFFER* next = nullptr;
};

// A DMA wait the driver holds until a completion, its timeout, or the channel's stop.
struct PENDING_WAIT {
    kdf::request* request;
    record_writer<PCIE_DMA_FPGA_INFO> output;
    bool has_deadline;
    std::chrono::nanoseconds deadline;
};

// A DMA start whose client memory is being locked away from the board's queue (dma.cpp).
struct PENDING_START;

struct DMA_CHANNEL {
    kdf::device* device = nullptr;
    volatile uint32_t* registers = nullptr;   // BAR0 + 0x40 x index; the channel's registers at +0x80 ... +0x9C
    uint32_t index = 0;
    kdf::dma_enabler* enabler = nullptr;
    kdf::dma_adapter* adapter = nullptr;
    std::atomic<kdf::file_object*> owner{nullptr};
    PCIE_DMA_PARAM parameters{};
    uint32_t buffer_count = 0;
    DMA_BUFFER* buffers = nullptr;
    uint32_t last_index = 0;
    std::atomic<uint32_t> completion_flag{0};
    // Waits held by the driver (in place of a waiting thread) and the timer of their timeouts; both under the
    // interrupt lock.
    std::vector<PENDING_WAIT> waits;
    kdf::timer* wait_timer = nullptr;
    kdf::event_reference client_event;   // under the interrupt lock
    // A stop the driver holds while the transfer in flight ends (see pcie_dma_stop): the request, the handle that
    // asked for it and the polls of the busy bit done so far, under the interrupt lock; the timer of the next poll.
    kdf::request* held_stop = nullptr;
    kdf::file_object* stopping = nullptr;
    int stop_polls = 0;
    kdf::timer* stop_timer = nullptr;
    std::atomic<std::shared_ptr<PENDING_START>> start;   // the start held while its memory is locked
};

inline constexpr uint32_t USER_EVENT_SLOTS = 32;   // one per bit of the user interrupt status

struct USER_EVENT_TABLE {
    uint32_t enabled_mask = 0;
    std::atomic<kdf::file_object*> owners[USER_EVENT_SLOTS] = {};
    kdf::event_reference events[USER_EVENT_SLOTS];   // under the interrupt lock
};

struct PORT_CLAIM {
    std::atomic<kdf::file_object*> owner{nullptr};
    uint32_t link_mask = 0;
};

inline constexpr uint32_t MAX_PORTS = 8;

// The board's configuration flash serves one request at a time: a long read or write runs in pieces over several
// turns of the control queue, and the handle whose request is in progress holds the flash until that request ends
// (or the handle closes), so that no other flash request's commands come between its pieces.
struct FLASH_ACCESS {
    std::atomic<kdf::file_object*> owner{nullptr};
};

struct PORT_CLAIM_TABLE {
    uint32_t port_count = 0;   // the board's link count, at most MAX_PORTS
    uint32_t valid_link_mask = 0;
    uint32_t claimed_link_mask = 0;
    PORT_CLAIM ports[MAX_PORTS];
};

struct DEVICE_EXTENSION {
    kdf::device* device = nullptr;
    kdf::queue* control_queue = nullptr;
    kdf::queue* image_queue = nullptr;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;   // its board model: pcie_board_model (board_model.h)
    char fpga_name[16] = {};
    volatile uint32_t* registers = nullptr;
    uint32_t register_length = 0;
    kdf::interrupt* interrupt = nullptr;
    uint32_t interrupt_status = 0;
    char variant_name[68] = {};
    USER_EVENT_TABLE user_events;
    PORT_CLAIM_TABLE port_claims;
    FLASH_ACCESS flash;
    kdf::timer* health_timer = nullptr;
    std::atomic<bool> health_active{false};   // the health timer may read registers and re-arm
    THERMAL_STATE health{};
    ONE_WIRE_MASTER* one_wire = nullptr;
    DMA_CHANNEL channels[PCIE_DMA_CHANNELS];
    uint32_t capability_copy[11] = {};
    uint32_t capability_offset = 0;
    uint32_t capability_present = 0;
    kdf::spin_lock* port_lock = nullptr;
    kdf::wait_lock* image_lock = nullptr;
    std::atomic<bool> reset_busy{false};   // a port reset sequence runs
    uint32_t saved_control = 0;
    kdf::bus_interface bus_interface{};
    uint32_t fpga_version_copy = 0;
    uint32_t stage2_id_copy = 0;
    uint16_t port_version = 0;
    uint16_t zero = 0;
};

inline DEVICE_EXTENSION* pcie_get_extension(kdf::device* device) { return kdf::device_context<DEVICE_EXTENSION>(device); }

// Registers (byte offsets in BAR0).
inline constexpr uint32_t REG_INTERRUPT_STATUS = 0x000;
inline constexpr uint32_t REG_INTERRUPT_ENABLE = 0x008;
inline constexpr uint32_t INTERRUPTS_ON = 1, INTERRUPTS_OFF = 0;   // interrupt enable values
inline constexpr uint32_t REG_CONFIGURATION_STATE = 0x420;
inline constexpr uint32_t REG_FPGA_VERSION = 0x444;
inline constexpr uint32_t REG_STAGE2_ID = 0x448;
inline constexpr uint32_t REG_TOPOLOGY = 0x458;
inline constexpr uint32_t REG_USER_INTERRUPT_STATUS = 0x1C10;
inline constexpr uint32_t REG_USER_INTERRUPT_DISABLE = 0x1C14;
inline constexpr uint32_t REG_USER_INTERRUPT_ACK = 0x1C18;
inline constexpr uint32_t CONFIGURED_STATE = 0x1ACF9527;

// Channel registers, relative to the channel's register block + 0x80.
inline constexpr uint32_t CH_RUN = 0x00;
inline constexpr uint32_t CH_STATUS = 0x04;
inline constexpr uint32_t CH_TABLE_LOW = 0x08;
inline constexpr uint32_t CH_TABLE_HIGH = 0x0C;
inline constexpr uint32_t CH_ARM = 0x10;
inline constexpr uint32_t CH_LAST_INDEX = 0x14;
inline constexpr uint32_t CH_COMPLETION_STATUS = 0x18;
inline constexpr uint32_t CH_COMPLETED_BUFFER = 0x1C;

inline uint32_t pcie_read_reg(DEVICE_EXTENSION* ext, uint32_t offset) { return kdf::read_register(ext->registers + offset / 4); }
inline void pcie_write_reg(DEVICE_EXTENSION* ext, uint32_t offset, uint32_t value)
{
    kdf::write_register(ext->registers + offset / 4, value);
    kdf::memory_barrier();
}
inline uint32_t pcie_read_channel(DMA_CHANNEL* ch, uint32_t offset)
{
    return kdf::read_register(ch->registers + (0x80 + offset) / 4);
}
inline void pcie_write_channel(DMA_CHANNEL* ch, uint32_t offset, uint32_t value)
{
    kdf::write_register(ch->registers + (0x80 + offset) / 4, value);
    kdf::memory_barrier();
}

} // namespace cxp_driver
