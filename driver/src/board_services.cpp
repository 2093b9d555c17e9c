// Services that the clients of one board share: port claims, user-event slots and the configuration-flash
// windows. Ownership is keyed by the file object of the calling handle and released when the handle closes.
#include "board_services.h"

#include "fpga_config.h"

#include <fw_flash/spi_flash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace cxp_driver {

using namespace kdf;

namespace {
constexpr uint32_t REG_LINK_COUNT = 0x454;
constexpr uint32_t REG_USER_INTERRUPT_ON = 0x1C04;
constexpr uint32_t REG_USER_INTERRUPT_MASK = 0x1C08;
constexpr uint32_t REG_USER_INTERRUPT_CLEAR = 0x1C0C;
constexpr uint32_t REG_USER_INTERRUPT_ENABLE = REG_USER_INTERRUPT_STATUS;

struct flash_window {
    uint32_t base;   // flash address word (bit 31: 4-byte addressing)
    uint32_t size;
};
constexpr flash_window INFORMATION_WINDOW{0x83D00000, 0x100000};
constexpr flash_window MAIN_WINDOW{0x80000000, 0x3C00000};

constexpr uint8_t FLASH_STATUS_AFTER_WRITE = 0x40;
constexpr uint8_t FLASH_CONFIG_AFTER_WRITE = 0x07;

std::atomic_ref<uint32_t> claimed_links(DEVICE_EXTENSION* ext)
{
    return std::atomic_ref<uint32_t>(ext->port_claims.claimed_link_mask);
}

// Progress of a flash erase or program: a trace line at every further tenth.
struct flash_progress {
    const char* what;
    DEVICE_EXTENSION* ext;
    uint32_t threshold = 10;
};

void pcie_flash_progress(void* user, uint32_t done, uint32_t total)
{
    auto* p = static_cast<flash_progress*>(user);
    if (uint64_t{done} >= uint64_t{total} * p->threshold / 100) {
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, flash %s %u %%\n", p->ext->fpga_name, p->what, p->threshold);
        p->threshold += 10;
    }
}

int pcie_flash_erase(DEVICE_EXTENSION* ext, uint32_t address, uint32_t length)
{
    flash_progress progress{"erase", ext};
    return flash_erase(SPI_FLASH_MASTER, address, length, pcie_flash_progress, &progress);
}

int pcie_flash_program(DEVICE_EXTENSION* ext, uint32_t address, const uint8_t* data, uint32_t length)
{
    flash_progress progress{"program", ext};
    return flash_program(SPI_FLASH_MASTER, address, data, length, pcie_flash_progress, &progress);
}

// Brings the master up and checks that a flash answers: a board without one reads all ones (or zeros).
bool flash_open(DEVICE_EXTENSION* ext)
{
    spi_init(SPI_FLASH_MASTER);
    const uint32_t id = flash_read_id(SPI_FLASH_MASTER) & 0xFFFFFF;
    if (id == 0xFFFFFF || id == 0) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, no configuration flash answers\n", ext->fpga_name);
        return false;
    }
    return true;
}

// Offset and length inside the window, without overflow.
bool inside_window(const flash_window& w, const PCIE_FLASH_RW& rw)
{
    return uint64_t{rw.offset} + rw.length <= w.size;
}
} // namespace

void pcie_port_reset(DEVICE_EXTENSION* ext)
{
    PORT_CLAIM_TABLE& t = ext->port_claims;
    uint32_t count = pcie_read_reg(ext, REG_LINK_COUNT);
    if (count > MAX_PORTS)
        count = MAX_PORTS;
    t.port_count = count;
    claimed_links(ext).store(0);
    t.valid_link_mask = (1u << count) - 1;
    for (PORT_CLAIM& p : t.ports) {
        p.owner.store(nullptr);
        p.link_mask = 0;
    }
}

NTSTATUS pcie_port_claim_slot(DEVICE_EXTENSION* ext, file_object* file, uint32_t port, uint32_t link_mask)
{
    PORT_CLAIM_TABLE& t = ext->port_claims;
    NTSTATUS status = STATUS_SUCCESS;
    if (port >= t.port_count || (link_mask | t.valid_link_mask) != t.valid_link_mask ||
        (claimed_links(ext).load() & link_mask) != 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        file_object* expected = nullptr;
        if (!t.ports[port].owner.compare_exchange_strong(expected, file)) {
            status = STATUS_INVALID_DEVICE_STATE;
        } else {
            claimed_links(ext).fetch_or(link_mask);
            t.ports[port].link_mask = link_mask;
        }
    }
    if (!nt_success(status))
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, claim of port %u links 0x%X refused, status 0x%08X\n",
                    ext->fpga_name, port, link_mask, status);
    return status;
}

request_result pcie_port_claim(const request_call& call, const PCIE_PORT_CLAIM& claim, record_writer<no_record>)
{
    return completed(pcie_port_claim_slot(call.ext, call.file, claim.port, claim.link_mask));
}

namespace {
// Holds a port slot while its release clears it: neither a claim (which needs the slot free) nor a second release
// of the same handle (which needs it owned by the handle) can take it in between.
file_object* port_releasing()
{
    static char marker;
    return reinterpret_cast<file_object*>(&marker);
}
} // namespace

// A file close runs on the closing connection's thread while the control queue serves other handles, so the
// slot is freed only once its links are out of the claimed mask: a claim landing earlier would have its own
// link mask overwritten and its links left claimed by nobody.
void pcie_port_release_all(DEVICE_EXTENSION* ext, file_object* file)
{
    for (PORT_CLAIM& p : ext->port_claims.ports) {
        file_object* expected = file;
        if (!p.owner.compare_exchange_strong(expected, port_releasing()))
            continue;
        claimed_links(ext).fetch_and(~p.link_mask);
        p.link_mask = 0;
        p.owner.store(nullptr);
    }
}

request_result pcie_port_release(const request_call& call, const no_record&, record_writer<no_record>)
{
    pcie_port_release_all(call.ext, call.file);
    return completed(STATUS_SUCCESS);
}

void pcie_user_event_reset(DEVICE_EXTENSION* ext)
{
    USER_EVENT_TABLE& t = ext->user_events;
    interrupt_acquire_lock(ext->interrupt);
    t.enabled_mask = 0;
    event_reference dropped[USER_EVENT_SLOTS];
    for (uint32_t slot = 0; slot < USER_EVENT_SLOTS; ++slot) {
        dropped[slot] = std::move(t.events[slot]);
        t.owners[slot].store(nullptr);
    }
    interrupt_release_lock(ext->interrupt);
    for (event_reference& e : dropped)
        e.release();
    pcie_write_reg(ext, REG_USER_INTERRUPT_ON, 0);
    pcie_write_reg(ext, REG_USER_INTERRUPT_MASK, 0xFFFFFFFF);
    pcie_write_reg(ext, REG_USER_INTERRUPT_CLEAR, 0);
}

request_result pcie_user_event_register(const request_call& call, const PCIE_USER_EVENT& reg,
                                        record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    if (reg.slot >= USER_EVENT_SLOTS)
        return completed(STATUS_INVALID_PARAMETER);
    USER_EVENT_TABLE& t = ext->user_events;
    file_object* expected = nullptr;
    if (!t.owners[reg.slot].compare_exchange_strong(expected, call.file))
        return completed(STATUS_INVALID_PARAMETER);
    std::shared_ptr<event_object> object;
    client_process* process = request_get_process(call.request);
    NTSTATUS status = process ? process->reference_event(reg.event, EVENT_MODIFY_STATE, object) : STATUS_INVALID_HANDLE;
    if (!nt_success(status)) {
        t.owners[reg.slot].store(nullptr);
        return completed(status);
    }
    const uint32_t bit = 1u << reg.slot;
    interrupt_acquire_lock(ext->interrupt);
    t.events[reg.slot] = event_reference(std::move(object));
    t.enabled_mask |= bit;
    interrupt_release_lock(ext->interrupt);
    pcie_write_reg(ext, REG_USER_INTERRUPT_ON, 1);
    pcie_write_reg(ext, REG_USER_INTERRUPT_ENABLE, bit);
    return completed(STATUS_SUCCESS);
}

namespace {
// Disables and empties a slot the file owns; the event reference is dropped outside the interrupt lock, after
// which no DPC can still be signalling it.
void user_event_drop(DEVICE_EXTENSION* ext, uint32_t slot, file_object* file)
{
    USER_EVENT_TABLE& t = ext->user_events;
    if (t.owners[slot].load() != file)
        return;
    const uint32_t bit = 1u << slot;
    pcie_write_reg(ext, REG_USER_INTERRUPT_DISABLE, bit);
    interrupt_acquire_lock(ext->interrupt);
    t.enabled_mask &= ~bit;
    event_reference event = std::move(t.events[slot]);
    interrupt_release_lock(ext->interrupt);
    event.release();
    t.owners[slot].store(nullptr);
}
} // namespace

// A slot of another handle stays as it is.
request_result pcie_user_event_unregister(const request_call& call, const uint32_t& slot, record_writer<no_record>)
{
    if (slot >= USER_EVENT_SLOTS)
        return completed(STATUS_INVALID_PARAMETER);
    user_event_drop(call.ext, slot, call.file);
    return completed(STATUS_SUCCESS);
}

void pcie_user_event_release_all(DEVICE_EXTENSION* ext, file_object* file)
{
    for (uint32_t slot = 0; slot < USER_EVENT_SLOTS; ++slot)
        user_event_drop(ext, slot, file);
}

request_result pcie_flash_read(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record>,
                               bool information_window)
{
    DEVICE_EXTENSION* ext = call.ext;
    const flash_window& w = information_window ? INFORMATION_WINDOW : MAIN_WINDOW;
    // A read needs an output buffer, also for no bytes.
    if (call.output.empty() || !inside_window(w, rw) || call.output.size() < rw.length)
        return completed(STATUS_INVALID_PARAMETER);
    // A long read runs in pieces of FLASH_BYTES_PER_TURN, one per turn of the board's queue; the progress is the
    // count of bytes read.
    const uint32_t done = static_cast<uint32_t>(call.progress);
    const uint32_t piece = std::min(rw.length - done, FLASH_BYTES_PER_TURN);
    spi_hook_scope scope(pcie_flash_hooks(ext));
    if (!flash_open(ext))
        return completed(STATUS_NO_SUCH_DEVICE);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    flash_read(SPI_FLASH_MASTER, w.base + rw.offset + done, call.output.data() + done, piece);
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    return done + piece < rw.length ? continue_later(done + piece) : completed(STATUS_SUCCESS);
}

// The data follow the record in the input buffer.
request_result pcie_flash_write(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record>,
                                bool information_window)
{
    DEVICE_EXTENSION* ext = call.ext;
    const flash_window& w = information_window ? INFORMATION_WINDOW : MAIN_WINDOW;
    if (!inside_window(w, rw) || call.input_tail.size() < rw.length)
        return completed(STATUS_INVALID_PARAMETER);
    const uint32_t address = w.base + rw.offset;

    spi_hook_scope scope(pcie_flash_hooks(ext));
    if (!flash_open(ext))
        return completed(STATUS_NO_SUCH_DEVICE);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    // The erase wipes whole sectors: the bytes of the first and last sector outside the range are put back.
    flash_outside_bytes outside;
    int result = flash_save_outside(SPI_FLASH_MASTER, address, rw.length, outside);
    if (result == FLASH_OK)
        result = pcie_flash_erase(ext, address, rw.length);
    if (result == FLASH_OK)
        result = pcie_flash_program(ext, address, call.input_tail.data(), rw.length);
    if (result == FLASH_OK)
        result = flash_restore_outside(SPI_FLASH_MASTER, outside);
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    if (result != FLASH_OK) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, flash write at 0x%08X failed (%d)\n", ext->fpga_name, address,
                    result);
        return completed(STATUS_UNSUCCESSFUL);
    }
    flash_write_status_config(SPI_FLASH_MASTER, FLASH_STATUS_AFTER_WRITE, FLASH_CONFIG_AFTER_WRITE);
    // The flash refuses every other command until its status write ends: a request that follows at once
    // would otherwise find no flash.
    if (flash_wait_not_busy(SPI_FLASH_MASTER) != FLASH_OK) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, flash stays busy after its status write\n", ext->fpga_name);
        return completed(STATUS_UNSUCCESSFUL);
    }
    return completed(STATUS_SUCCESS);
}

} // namespace cxp_driver
