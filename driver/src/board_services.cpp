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

constexpr uint32_t FLASH_SECTOR_4K = 0x1000;
constexpr uint32_t FLASH_SECTOR_64K = 0x10000;
constexpr uint32_t FLASH_PAGE = 256;

// A trace line for every tenth of `total` that an erase or program passed on its way from `before` to `after`.
void trace_tenths(DEVICE_EXTENSION* ext, const char* what, uint64_t before, uint64_t after, uint64_t total)
{
    for (uint32_t tenth = 10; tenth <= 100; tenth += 10)
        if (before * 100 < total * tenth && after * 100 >= total * tenth)
            debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, flash %s %u %%\n", ext->fpga_name, what, tenth);
}

// A flash request takes the board's flash at its first turn and holds it until it ends; false while another
// request holds it (the caller then waits its turn: it runs again with no progress after the others' turns).
bool flash_take(const request_call& call)
{
    if (call.progress != 0)
        return true;   // a request that made progress took the flash at its first turn
    file_object* expected = nullptr;
    return call.ext->flash.owner.compare_exchange_strong(expected, call.file);
}

// Gives the flash back; nothing when the handle does not hold it. Safe to run twice.
bool flash_give_back(DEVICE_EXTENSION* ext, file_object* file)
{
    file_object* expected = file;
    return ext->flash.owner.compare_exchange_strong(expected, nullptr);
}

// The end of a flash request that took the flash.
request_result flash_done(const request_call& call, NTSTATUS status)
{
    flash_give_back(call.ext, call.file);
    return completed(status);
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
    if (!flash_take(call))
        return continue_later(0);
    // A long read runs in pieces of FLASH_BYTES_PER_TURN, one per turn of the board's queue; the progress is the
    // count of bytes read.
    const uint32_t done = static_cast<uint32_t>(call.progress);
    const uint32_t piece = std::min(rw.length - done, FLASH_BYTES_PER_TURN);
    spi_hook_scope scope(pcie_flash_hooks(ext));
    if (!flash_open(ext))
        return flash_done(call, STATUS_NO_SUCH_DEVICE);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    flash_read(SPI_FLASH_MASTER, w.base + rw.offset + done, call.output.data() + done, piece);
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    return done + piece < rw.length ? continue_later(done + piece) : flash_done(call, STATUS_SUCCESS);
}

namespace {
// A write of [address, range_end) in pieces. The 4 KiB sectors the range touches, [span_start, span_end), are
// erased one unit at a time (a 64 KiB sector where a whole one lies among them, else a 4 KiB one, as flash_erase
// chooses), and the range's bytes in a unit are programmed before the next unit is erased. The bytes of a unit
// outside the range are read before its erase and programmed back in the same turn. So between two turns the
// range's bytes below the cursor hold the new data, the rest of the unit the cursor is in is erased, the units
// after it are untouched, and every byte outside the range holds what it held before: a write whose handle closes
// between two turns leaves nothing to undo.
struct flash_write_plan {
    uint64_t address;     // address word of the range's first byte
    uint64_t range_end;
    uint64_t span_start;
    uint64_t span_end;
    const uint8_t* data;

    flash_write_plan(uint32_t address_word, uint32_t length, const uint8_t* bytes)
        : address(address_word), range_end(uint64_t{address_word} + length),
          span_start(address & ~uint64_t{FLASH_SECTOR_4K - 1}),
          span_end((range_end + FLASH_SECTOR_4K - 1) & ~uint64_t{FLASH_SECTOR_4K - 1}), data(bytes)
    {
    }

    // The part of the range in the erase unit that holds the range's byte at `at`.
    struct piece {
        uint64_t unit_start, unit_end;
        uint64_t start, end;
    };
    piece piece_at(uint64_t at) const
    {
        const uint64_t block = at & ~uint64_t{FLASH_SECTOR_64K - 1};
        piece p{};
        if (block >= span_start && block + FLASH_SECTOR_64K <= span_end) {
            p.unit_start = block;
            p.unit_end = block + FLASH_SECTOR_64K;
        } else {
            p.unit_start = at & ~uint64_t{FLASH_SECTOR_4K - 1};
            p.unit_end = p.unit_start + FLASH_SECTOR_4K;
        }
        p.start = std::max(p.unit_start, address);
        p.end = std::min(p.unit_end, range_end);
        return p;
    }
};

// Erases a piece's unit, keeping the unit's bytes outside the range.
int erase_keeping_outside(const flash_write_plan::piece& p)
{
    const auto start = static_cast<uint32_t>(p.start);
    const auto length = static_cast<uint32_t>(p.end - p.start);
    flash_outside_bytes outside;
    int result = flash_save_outside(SPI_FLASH_MASTER, start, length, outside);
    if (result == FLASH_OK)
        result = flash_erase(SPI_FLASH_MASTER, start, length, nullptr, nullptr);
    if (result == FLASH_OK)
        result = flash_restore_outside(SPI_FLASH_MASTER, outside);
    return result;
}

// One turn of a write: erases and programs on from `done` bytes of the range until about FLASH_BYTES_PER_TURN bytes
// are programmed or the range ends. The first failure of the flash ends it.
int write_turn(DEVICE_EXTENSION* ext, const flash_write_plan& plan, uint64_t& done)
{
    const uint64_t length = plan.range_end - plan.address;
    const uint64_t done_before = done;
    uint64_t budget = FLASH_BYTES_PER_TURN;
    int result = FLASH_OK;
    while (done < length && budget > 0 && result == FLASH_OK) {
        const uint64_t at = plan.address + done;
        const flash_write_plan::piece p = plan.piece_at(at);
        if (at == p.start) {
            result = erase_keeping_outside(p);
            if (result != FLASH_OK)
                break;
            trace_tenths(ext, "erase", p.unit_start - plan.span_start, p.unit_end - plan.span_start,
                         plan.span_end - plan.span_start);
        }
        // Whole pages, at least one, and the piece's last bytes.
        uint64_t to = std::min(p.end, (at + budget) & ~uint64_t{FLASH_PAGE - 1});
        if (to <= at)
            to = std::min(p.end, (at | (FLASH_PAGE - 1)) + 1);
        result = flash_program(SPI_FLASH_MASTER, static_cast<uint32_t>(at), plan.data + done,
                               static_cast<uint32_t>(to - at), nullptr, nullptr);
        if (result == FLASH_OK) {
            done += to - at;
            budget -= std::min(budget, to - at);
        }
    }
    if (done != done_before)
        trace_tenths(ext, "program", done_before, done, length);
    return result;
}
} // namespace

// The data follow the record in the input buffer. A long write runs in pieces, one per turn of the board's queue
// (see flash_write_plan); the progress is the count of the range's bytes programmed, plus one once the write has
// taken the flash.
request_result pcie_flash_write(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record>,
                                bool information_window)
{
    DEVICE_EXTENSION* ext = call.ext;
    const flash_window& w = information_window ? INFORMATION_WINDOW : MAIN_WINDOW;
    if (!inside_window(w, rw) || call.input_tail.size() < rw.length)
        return completed(STATUS_INVALID_PARAMETER);
    if (!flash_take(call))
        return continue_later(0);
    const uint32_t address = w.base + rw.offset;
    const flash_write_plan plan(address, rw.length, call.input_tail.data());
    uint64_t done = call.progress == 0 ? 0 : call.progress - 1;

    spi_hook_scope scope(pcie_flash_hooks(ext));
    if (!flash_open(ext))
        return flash_done(call, STATUS_NO_SUCH_DEVICE);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    const int result = write_turn(ext, plan, done);
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    if (result != FLASH_OK) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, flash write at 0x%08X failed (%d)\n", ext->fpga_name, address,
                    result);
        return flash_done(call, STATUS_UNSUCCESSFUL);
    }
    if (done < rw.length)
        return continue_later(done + 1);
    flash_write_status_config(SPI_FLASH_MASTER, FLASH_STATUS_AFTER_WRITE, FLASH_CONFIG_AFTER_WRITE);
    // The flash refuses every other command until its status write ends: a request that follows at once
    // would otherwise find no flash.
    if (flash_wait_not_busy(SPI_FLASH_MASTER) != FLASH_OK) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, flash stays busy after its status write\n", ext->fpga_name);
        return flash_done(call, STATUS_UNSUCCESSFUL);
    }
    return flash_done(call, STATUS_SUCCESS);
}

// A request cut short by its handle's close leaves the flash as a piece boundary left it (see flash_write_plan):
// only the hold on the flash remains to be given back.
void pcie_flash_release(DEVICE_EXTENSION* ext, file_object* file)
{
    if (flash_give_back(ext, file))
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, a flash request ended unfinished: its handle closed\n",
                    ext->fpga_name);
}

} // namespace cxp_driver
