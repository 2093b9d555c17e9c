// DMA channels: parameters, start with descriptor chains over the locked user buffers, re-arm, completed-buffer
// collection, waits, stop; and the interrupt service routine and DPC.
#include "dma.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace cxp_driver {

using namespace kdf;

namespace {

alignas(8) char g_closing_marker;

constexpr uint32_t MAX_FRAME_DESCRIPTOR = 0x800000;
constexpr uint32_t LAST_DESCRIPTOR_BITS = 0x50000000;
constexpr uint32_t LINK_BIT = 0x80000000;
constexpr uint32_t CONTINUOUS_BIT = 0x20000000;
constexpr uint32_t DESCRIPTOR_NO_INDEX = 0xFFFFFFFF;   // third word of a data descriptor that ends no buffer
constexpr uint64_t MAX_TRANSFER_LENGTH = 0xFFFFFFFF;   // of one scatter/gather transfer

// Register values.
constexpr uint32_t RUN_ON = 1, RUN_OFF = 0;
constexpr uint32_t INTERRUPT_USER = 0x80000000;      // interrupt status: a user interrupt is pending
constexpr uint32_t STATUS_BUSY = 1u << 0;            // channel status: a transfer runs
constexpr uint32_t STATUS_FLUSH_ARMED = 1u << 1;     // channel status write: drop the armed buffers
constexpr uint32_t STATUS_CLEAR_COMPLETED = 1u << 2; // channel status write: empty the completion FIFO and counters
// Fields of the channel status (armed buffers, lost frames) and of the completion status (progress, completed
// buffers waiting in the FIFO).
constexpr uint32_t armed_field(uint32_t status) { return (status >> 8) & 0xFFF; }
constexpr uint32_t lost_field(uint32_t status) { return status >> 20; }
constexpr uint32_t progress_field(uint32_t completion) { return completion & 0xFFFF; }
constexpr uint32_t waiting_field(uint32_t completion) { return completion >> 16; }
constexpr uint32_t NO_BUFFER_INDEX = 0xFFFFFFFF;     // collection result: nothing completed

// The channel's completion flag: set by the DPC, taken by a wait.
constexpr uint32_t COMPLETION_NONE = 0, COMPLETION_SEEN = 1;
constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFF;         // a wait's timeout that never expires
constexpr uint64_t MAX_TABLE_BYTES = 64ull << 20;
constexpr int STOP_POLL_LIMIT = 1000;   // rounds of 1 ms
constexpr uint32_t CHANNEL_BLOCK_BYTES = 0x40;   // channel n's registers at BAR0 + 0x40 x n (+ 0x80)
constexpr uint32_t BUFFER_ALIGNMENT_MASK = 3;    // user buffers start on 4 bytes

// Descriptor emission into a table of a known size: never writes beyond its last data slot.
struct chain_writer {
    DMA_DESCRIPTOR* table;
    uint64_t limit;   // data descriptors that fit (the table less its ring link)
    uint64_t count = 0;
    bool overflow = false;
    bool emit(uint64_t address, uint32_t length)
    {
        if (count >= limit) {
            overflow = true;
            return false;
        }
        table[count++] = {
            {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32), DESCRIPTOR_NO_INDEX, length}};
        return true;
    }
};

struct sg_cursor {
    uint32_t element = 0;
    uint64_t offset = 0;   // inside the element
};

void pcie_sg_advance(const sg_list* list, sg_cursor& cursor, uint64_t bytes)
{
    while (bytes > 0 && cursor.element < list->count) {
        uint64_t rest = list->elements[cursor.element].length - cursor.offset;
        if (bytes < rest) {
            cursor.offset += bytes;
            return;
        }
        bytes -= rest;
        ++cursor.element;
        cursor.offset = 0;
    }
}

void pcie_sg_retreat(const sg_list* list, sg_cursor& cursor, uint64_t bytes)
{
    while (bytes > 0) {
        if (bytes <= cursor.offset) {
            cursor.offset -= bytes;
            break;
        }
        if (cursor.element == 0) {
            cursor.offset = 0;
            break;
        }
        bytes -= cursor.offset;
        --cursor.element;
        cursor.offset = list->elements[cursor.element].length;
    }
    if (cursor.element < list->count && cursor.offset == list->elements[cursor.element].length) {
        ++cursor.element;
        cursor.offset = 0;
    }
}

// Descriptors for `bytes` bytes from the cursor, one per piece inside one element.
bool pcie_sg_emit(const sg_list* list, sg_cursor cursor, uint64_t bytes, chain_writer& writer)
{
    while (bytes > 0) {
        if (cursor.element >= list->count)
            return false;
        const sg_element& e = list->elements[cursor.element];
        uint64_t piece = std::min<uint64_t>(bytes, e.length - cursor.offset);
        if (!writer.emit(e.address + cursor.offset, static_cast<uint32_t>(piece)))
            return false;
        bytes -= piece;
        pcie_sg_advance(list, cursor, piece);
    }
    return true;
}

void pcie_sg_list_ready(sg_list* list, void* context)
{
    auto* buffer = static_cast<DMA_BUFFER*>(context);
    buffer->sg_list = list;
    buffer->list_ready.set();
}

bool line_mode(const PCIE_DMA_PARAM& p)
{
    return p.tap_format == PCIE_TAP_FORMAT_TWO_SIDED || p.dma_line_size < p.dma_stride_size;
}

NTSTATUS pcie_dma_build_frame_chain(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, DMA_BUFFER* buffer, chain_writer& writer)
{
    const sg_list* list = buffer->sg_list;
    for (uint32_t k = 0; k < list->count; ++k) {
        const sg_element& e = list->elements[k];
        if (e.length == 0 || e.length > MAX_FRAME_DESCRIPTOR)
            debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s dma:%u, scatter/gather element %u of %u bytes\n",
                        ext->fpga_name, ch->index, k, e.length);
        uint64_t done = 0;
        while (done < e.length) {
            uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(e.length - done, MAX_FRAME_DESCRIPTOR));
            if (!writer.emit(e.address + done, piece))
                return STATUS_INVALID_PARAMETER;
            done += piece;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS pcie_dma_build_line_chain(DMA_CHANNEL* ch, DMA_BUFFER* buffer, chain_writer& writer)
{
    const PCIE_DMA_PARAM& p = ch->parameters;
    const uint64_t lines = p.ysize, bytes = p.dma_line_size, pitch = p.dma_stride_size;
    if (lines * pitch != buffer->length || pitch < bytes || bytes < 1)
        return STATUS_INVALID_PARAMETER;
    const sg_list* list = buffer->sg_list;
    sg_cursor top;
    if (p.tap_format != PCIE_TAP_FORMAT_TWO_SIDED) {
        for (uint64_t line = 0; line < lines; ++line) {
            if (!pcie_sg_emit(list, top, bytes, writer))
                return STATUS_INVALID_PARAMETER;
            pcie_sg_advance(list, top, pitch);
        }
        return STATUS_SUCCESS;
    }
    // Two-sided order: rows 0, n-1, 1, n-2, ...
    sg_cursor bottom;
    pcie_sg_advance(list, bottom, (lines - 1) * pitch);
    for (uint64_t pair = 0; pair < lines / 2; ++pair) {
        if (!pcie_sg_emit(list, top, bytes, writer))
            return STATUS_INVALID_PARAMETER;
        pcie_sg_advance(list, top, pitch);
        if (!pcie_sg_emit(list, bottom, bytes, writer))
            return STATUS_INVALID_PARAMETER;
        pcie_sg_retreat(list, bottom, pitch);
    }
    return STATUS_SUCCESS;
}

void release_buffers(DMA_CHANNEL* ch, uint32_t count)
{
    if (ch->buffers) {
        for (uint32_t i = 0; i < count; ++i) {
            pcie_dma_unmap_buffer(&ch->buffers[i]);
            ch->buffers[i].~DMA_BUFFER();
        }
        pool_free(ch->buffers);
    }
    ch->buffers = nullptr;
    ch->buffer_count = 0;
}

// Answers a held DMA wait with the channel's last completed index (interrupt lock held).
void pcie_dma_wait_done(DMA_CHANNEL* ch, const PENDING_WAIT& wait)
{
    wait.output.put(PCIE_DMA_FPGA_INFO{ch->last_index});
    request_complete_with_information(wait.request, STATUS_SUCCESS, sizeof(PCIE_DMA_FPGA_INFO));
}

// Re-arms the channel's wait timer for the earliest deadline (interrupt lock held).
void rearm_wait_timer(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch)
{
    bool any = false;
    std::chrono::nanoseconds earliest{};
    for (const PENDING_WAIT& w : ch->waits) {
        if (w.has_deadline && (!any || w.deadline < earliest)) {
            earliest = w.deadline;
            any = true;
        }
    }
    if (!any)
        return;
    auto now = device_clock(ext->device).now();
    ch->wait_timer->start(earliest > now ? earliest - now : std::chrono::nanoseconds(0));
}

} // namespace

kdf::file_object* pcie_channel_closing() { return reinterpret_cast<kdf::file_object*>(&g_closing_marker); }

bool pcie_channel_claim(DMA_CHANNEL* ch, file_object* file)
{
    file_object* expected = nullptr;
    return ch->owner.compare_exchange_strong(expected, file);
}

bool pcie_channel_hold_for_stop(DMA_CHANNEL* ch, file_object* file)
{
    file_object* expected = file;
    return ch->owner.compare_exchange_strong(expected, pcie_channel_closing());
}

void pcie_channel_free(DMA_CHANNEL* ch) { ch->owner.store(nullptr); }

// ---------------------------------------------------------------------------------------------------------------
// Set parameters.
request_result pcie_dma_set_param(const request_call& call, const PCIE_DMA_PARAM& param, record_writer<no_record>)
{
    call.channel->parameters = param;
    return completed(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------------
// Start. Locking a client's buffers goes through its memory (its map, its pages made present) and may take long or
// wait on the client: where the client's memory has a queue for that, the start is held while its buffers are
// locked there and comes back to the board's queue for the rest, so that the board serves its other clients
// meanwhile. A stop or a close of the channel meanwhile answers the held start as cancelled; so does nothing within
// START_LOCK_BOUND, as a timeout.
namespace {
constexpr auto START_LOCK_BOUND = std::chrono::seconds(120);
constexpr uint64_t START_LOCKED = 1;   // the progress of a start whose buffers were locked

void trace_not_writable(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, uint64_t user_address)
{
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, buffer at 0x%llx is not writable memory of the caller\n",
                ext->fpga_name, ch->index, static_cast<unsigned long long>(user_address));
}

// The rest of a buffer's mapping once its list is locked: scatter/gather list and descriptor table.
NTSTATUS map_locked_buffer(DMA_CHANNEL* ch, DMA_BUFFER* buffer, uint64_t user_address, uint64_t length)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(ch->device);
    NTSTATUS status = STATUS_SUCCESS;
    buffer->system_address = mdl_system_address(buffer->mdl);
    if (!buffer->system_address) {
        pcie_dma_unmap_buffer(buffer);
        return STATUS_NO_MEMORY;
    }
    size_t list_bytes = 0;
    uint32_t map_registers = 0;
    status = dma_calculate_sg_list_size(ch->adapter, buffer->mdl, length, &list_bytes, &map_registers);
    if (!nt_success(status)) {
        pcie_dma_unmap_buffer(buffer);
        return status;
    }
    buffer->sg_memory = pool_alloc(list_bytes);
    if (!buffer->sg_memory) {
        pcie_dma_unmap_buffer(buffer);
        return STATUS_NO_MEMORY;
    }
    buffer->list_ready.reset();
    status = dma_build_sg_list(ch->adapter, buffer->mdl, length, buffer->sg_memory, list_bytes,
                               dma_direction::from_device, pcie_sg_list_ready, buffer);
    if (!nt_success(status)) {
        pcie_dma_unmap_buffer(buffer);
        return status;
    }
    if (buffer->list_ready.wait(std::chrono::seconds(10)) != STATUS_SUCCESS) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, scatter/gather list not built\n", ext->fpga_name, ch->index);
        pcie_dma_unmap_buffer(buffer);
        return STATUS_UNSUCCESSFUL;
    }
    buffer->element_count = buffer->sg_list->count;

    // Descriptor table size, matching what the chain builder can emit.
    const PCIE_DMA_PARAM& p = ch->parameters;
    uint64_t descriptors = 1;
    if (line_mode(p)) {
        uint64_t per_line = p.dma_line_size < 4096 ? 2 : (uint64_t{p.dma_line_size} + 4095) / 4096 + 1;
        descriptors = uint64_t{p.ysize} * per_line + 1;
    } else {
        for (uint32_t k = 0; k < buffer->sg_list->count; ++k)
            descriptors += (uint64_t{buffer->sg_list->elements[k].length} + MAX_FRAME_DESCRIPTOR - 1) / MAX_FRAME_DESCRIPTOR;
    }
    if (descriptors * sizeof(DMA_DESCRIPTOR) > MAX_TABLE_BYTES) {
        pcie_dma_unmap_buffer(buffer);
        return STATUS_NO_MEMORY;
    }
    buffer->descriptors_allocated = descriptors;
    status = common_buffer_create(ch->enabler, descriptors * sizeof(DMA_DESCRIPTOR), &buffer->table);
    if (!nt_success(status)) {
        pcie_dma_unmap_buffer(buffer);
        return status;
    }
    buffer->table_virtual = static_cast<DMA_DESCRIPTOR*>(common_buffer_virtual_address(buffer->table));
    buffer->table_bus_address = common_buffer_logical_address(buffer->table);
    buffer->user_address = user_address;
    buffer->length = length;
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS pcie_dma_map_buffer(DMA_CHANNEL* ch, DMA_BUFFER* buffer, uint64_t user_address, uint64_t length,
                             client_process& process)
{
    buffer->channel = ch;
    buffer->mdl = allocate_mdl(user_address, length);
    if (!buffer->mdl) {
        pcie_dma_unmap_buffer(buffer);
        return STATUS_NO_MEMORY;
    }
    const NTSTATUS status = probe_and_lock_pages(buffer->mdl, process, true);
    if (!nt_success(status)) {
        trace_not_writable(pcie_get_extension(ch->device), ch, user_address);
        pcie_dma_unmap_buffer(buffer);
        return status;
    }
    return map_locked_buffer(ch, buffer, user_address, length);
}

void pcie_dma_unmap_buffer(DMA_BUFFER* buffer)
{
    DMA_CHANNEL* ch = buffer->channel;
    if (buffer->sg_list && ch)
        dma_put_sg_list(ch->adapter, buffer->sg_list);
    buffer->sg_list = nullptr;
    buffer->element_count = 0;
    pool_free(buffer->sg_memory);
    buffer->sg_memory = nullptr;
    common_buffer_delete(buffer->table);
    buffer->table = nullptr;
    buffer->table_virtual = nullptr;
    buffer->table_bus_address = 0;
    buffer->descriptors_used = 0;
    buffer->descriptors_allocated = 0;
    if (buffer->mdl && pages_locked(buffer->mdl))
        unlock_pages(buffer->mdl);
    free_mdl(buffer->mdl);
    buffer->mdl = nullptr;
    buffer->system_address = nullptr;
}

NTSTATUS pcie_dma_build_chain(DMA_CHANNEL* ch, DMA_BUFFER* buffer, uint32_t buffer_index)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(ch->device);
    chain_writer writer{buffer->table_virtual, buffer->descriptors_allocated - 1};
    NTSTATUS status = line_mode(ch->parameters) ? pcie_dma_build_line_chain(ch, buffer, writer)
                                                : pcie_dma_build_frame_chain(ext, ch, buffer, writer);
    if (writer.overflow)
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, descriptor table of %llu entries too small\n",
                    ext->fpga_name, ch->index, static_cast<unsigned long long>(buffer->descriptors_allocated));
    if (nt_success(status) && writer.count == 0)
        status = STATUS_INVALID_PARAMETER;   // nothing to transfer: no last descriptor to mark
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, descriptor chain of buffer %u not built\n", ext->fpga_name,
                    ch->index, buffer_index);
        return status;
    }
    DMA_DESCRIPTOR& last = buffer->table_virtual[writer.count - 1];
    last.word[2] = buffer_index;
    last.word[3] |= LAST_DESCRIPTOR_BITS;
    buffer->descriptors_used = writer.count + 1;
    return STATUS_SUCCESS;
}

void pcie_dma_link_chain(DMA_BUFFER* buffer, uint32_t flags)
{
    DMA_DESCRIPTOR& link = buffer->table_virtual[buffer->descriptors_used - 1];
    link.word[0] = static_cast<uint32_t>(buffer->next->table_bus_address);
    link.word[1] = static_cast<uint32_t>(buffer->next->table_bus_address >> 32);
    link.word[2] = 0;
    memory_barrier();
    link.word[3] = static_cast<uint32_t>(buffer->next->descriptors_used) | LINK_BIT | (flags ? CONTINUOUS_BIT : 0u);
    memory_barrier();
}

// A start held while its buffers are locked on the client memory's own queue. The start goes from locking to
// resumed (its buffers locked or one refused: back to the board's queue) or to given up (answered by a stop, a close
// or the bound): once only, under the mutex, and whoever moves it answers the request or hands it on.
struct PENDING_START {
    enum class phase { locking, resumed, given_up };
    request* held = nullptr;
    std::vector<uint64_t> addresses;
    std::vector<mdl*> lists;                   // one per buffer; locked by the work, taken by the rest of the start
    NTSTATUS status = STATUS_SUCCESS;          // of the first buffer that was refused
    size_t refused = 0;                        // its index
    std::atomic<bool> stopping{false};         // given up: the work stops at the next buffer
    std::mutex mutex;
    phase now = phase::locking;                // under the mutex
    clock_source* clock = nullptr;             // of the bound, under the mutex
    uint64_t bound = 0;

    ~PENDING_START()
    {
        for (mdl* list : lists)
            free_mdl(list);   // unlocked first when locked
    }
    // Moves the start out of locking; false when it had left already.
    bool leave(phase to)
    {
        uint64_t id = 0;
        clock_source* on = nullptr;
        {
            std::lock_guard lock(mutex);
            if (now != phase::locking)
                return false;
            now = to;
            stopping = true;
            std::swap(id, bound);
            std::swap(on, clock);
        }
        if (on && id)
            on->cancel(id);
        return true;
    }
};

namespace {
// On the client memory's queue: locks the buffers in turn up to the first it refuses, and gives the start back to the
// board's queue unless it was given up meanwhile.
void lock_start_buffers(const std::shared_ptr<PENDING_START>& start, const std::shared_ptr<user_memory>& memory)
{
    for (size_t i = 0; i < start->lists.size() && !start->stopping.load(); ++i) {
        const NTSTATUS status = probe_and_lock_pages(start->lists[i], memory, true);
        if (!nt_success(status)) {
            start->status = status;
            start->refused = i;
            break;
        }
    }
    if (start->leave(PENDING_START::phase::resumed))
        request_resume(start->held, START_LOCKED);
}

// The bound of a start's locking passed: the start is answered with a timeout and its channel freed.
void start_bound_passed(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, file_object* file,
                        const std::weak_ptr<PENDING_START>& held)
{
    const std::shared_ptr<PENDING_START> start = held.lock();
    if (!start || !start->leave(PENDING_START::phase::given_up))
        return;
    const serving_request client(start->held);   // the message is the starting client's
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, the client's buffers were not locked within %lld s\n",
                ext->fpga_name, ch->index, static_cast<long long>(START_LOCK_BOUND.count()));
    std::shared_ptr<PENDING_START> expected = start;
    ch->start.compare_exchange_strong(expected, nullptr);
    file_object* owner = file;
    ch->owner.compare_exchange_strong(owner, nullptr);   // a stop holding it as closing frees it itself
    request_complete(start->held, STATUS_TIMEOUT);
}

// A start held on the channel is answered as cancelled (or, back in the board's queue, finds itself given up).
void give_up_start(DMA_CHANNEL* ch)
{
    const std::shared_ptr<PENDING_START> start = ch->start.exchange(nullptr);
    if (start && start->leave(PENDING_START::phase::given_up))
        request_complete(start->held, STATUS_CANCELLED);
}

// The part of a start on the board's queue: the buffers on the channel, their chains, the event and the run. The
// buffers' lists are those the held start locked, else each is locked here. A failure leaves the channel empty.
NTSTATUS run_start(const request_call& call, const PCIE_DMA_START& start, const std::vector<uint64_t>& addresses,
                   PENDING_START* locked)
{
    DEVICE_EXTENSION* ext = call.ext;
    DMA_CHANNEL* ch = call.channel;
    const uint64_t count = addresses.size();
    client_process& process = *request_get_process(call.request);

    ch->buffer_count = static_cast<uint32_t>(count);
    ch->completion_flag.store(COMPLETION_NONE);
    void* memory = pool_alloc(count * sizeof(DMA_BUFFER));
    if (!memory) {
        ch->buffer_count = 0;
        return STATUS_NO_MEMORY;
    }
    ch->buffers = static_cast<DMA_BUFFER*>(memory);
    for (uint64_t i = 0; i < count; ++i)
        new (&ch->buffers[i]) DMA_BUFFER{};

    auto fail = [&](NTSTATUS failure) {
        release_buffers(ch, static_cast<uint32_t>(count));
        return failure;
    };
    NTSTATUS status = STATUS_SUCCESS;
    for (uint64_t i = 0; i < count; ++i) {
        DMA_BUFFER* buffer = &ch->buffers[i];
        if (locked) {
            buffer->channel = ch;
            buffer->mdl = std::exchange(locked->lists[i], nullptr);
            status = map_locked_buffer(ch, buffer, addresses[i], start.buffer_size);
        } else {
            status = pcie_dma_map_buffer(ch, buffer, addresses[i], start.buffer_size, process);
        }
        if (!nt_success(status))
            return fail(status);
    }
    for (uint64_t i = 0; i < count; ++i)
        ch->buffers[i].next = &ch->buffers[(i + 1) % count];
    for (uint64_t i = 0; i < count; ++i) {
        status = pcie_dma_build_chain(ch, &ch->buffers[i], static_cast<uint32_t>(i));
        if (!nt_success(status))
            return fail(status);
    }
    for (uint64_t i = 0; i < count; ++i)
        pcie_dma_link_chain(&ch->buffers[i], start.flags);

    std::shared_ptr<event_object> event;
    status = process.reference_event(start.event, EVENT_MODIFY_STATE, event);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, event handle 0x%llx not usable\n", ext->fpga_name,
                    ch->index, static_cast<unsigned long long>(start.event));
        return fail(status);
    }
    event_reference reference(std::move(event));
    reference.reset();
    interrupt_acquire_lock(ext->interrupt);
    ch->client_event = std::move(reference);
    interrupt_release_lock(ext->interrupt);

    pcie_write_channel(ch, CH_RUN, RUN_ON);
    if (start.flags != 0) {
        const DMA_BUFFER& first = ch->buffers[0];
        pcie_write_channel(ch, CH_TABLE_LOW, static_cast<uint32_t>(first.table_bus_address));
        pcie_write_channel(ch, CH_TABLE_HIGH, static_cast<uint32_t>(first.table_bus_address >> 32));
        pcie_write_channel(ch, CH_ARM, static_cast<uint32_t>(first.descriptors_used) | LINK_BIT);
    }
    return STATUS_SUCCESS;
}

// Holds the start while its buffers are locked on the queue of the client's memory (see lock_start_buffers).
request_result hold_start(const request_call& call, std::vector<uint64_t> addresses, uint64_t length,
                          const std::shared_ptr<user_memory>& memory, work_queue& queue)
{
    DMA_CHANNEL* ch = call.channel;
    auto start = std::make_shared<PENDING_START>();
    start->held = call.request;
    start->lists.assign(addresses.size(), nullptr);
    for (size_t i = 0; i < addresses.size(); ++i)
        if (!(start->lists[i] = allocate_mdl(addresses[i], length)))
            return completed(STATUS_NO_MEMORY);
    start->addresses = std::move(addresses);
    ch->start.store(start);
    request_keep_pending(call.request);
    if (!queue.post([start, memory] { lock_start_buffers(start, memory); })) {
        // The client's queue is full or has no thread: its start is refused as the gate refuses a failed one.
        ch->start.store(nullptr);
        pcie_channel_free(ch);
        request_complete(call.request, STATUS_INSUFFICIENT_RESOURCES);
        return taken_over();
    }
    clock_source& clock = device_clock(ch->device);
    const uint64_t bound = clock.schedule(clock.now() + START_LOCK_BOUND,
                                          [ext = call.ext, ch, file = call.file, held = std::weak_ptr(start)] {
                                              start_bound_passed(ext, ch, file, held);
                                          });
    std::unique_lock lock(start->mutex);
    if (start->now == PENDING_START::phase::locking) {
        start->clock = &clock;
        start->bound = bound;
    } else {
        lock.unlock();
        clock.cancel(bound);
    }
    return taken_over();
}

// The start back from the client memory's queue: runs on with the buffers it locked, unless a stop or a close of the
// channel gave it up meanwhile (it was answered then, or is answered here; the channel is no longer its own).
request_result resume_start(const request_call& call, const PCIE_DMA_START& start)
{
    DMA_CHANNEL* ch = call.channel;
    std::shared_ptr<PENDING_START> locked = ch->start.load();
    if (!locked || locked->held != call.request || !ch->start.compare_exchange_strong(locked, nullptr)) {
        request_complete(call.request, STATUS_CANCELLED);
        return taken_over();
    }
    if (!nt_success(locked->status)) {
        trace_not_writable(call.ext, ch, locked->addresses[locked->refused]);
        return completed(locked->status);
    }
    return completed(run_start(call, start, locked->addresses, locked.get()));
}
} // namespace

// The gate claimed the channel for the caller and frees it again when the start fails; a start held meanwhile
// keeps it.
request_result pcie_dma_start(const request_call& call, const PCIE_DMA_START& start, record_writer<no_record>)
{
    if (call.progress == START_LOCKED)
        return resume_start(call, start);
    DEVICE_EXTENSION* ext = call.ext;
    DMA_CHANNEL* ch = call.channel;
    const uint64_t count = start.buffer_count;
    const PCIE_DMA_PARAM& p = ch->parameters;
    if (p.dma_line_size > p.dma_stride_size) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, line bytes %u exceed the pitch %u\n", ext->fpga_name,
                    ch->index, p.dma_line_size, p.dma_stride_size);
        return completed(STATUS_INVALID_PARAMETER);
    }
    if (count < 1 || call.input_tail.size() != 8 * count || start.buffer_size == 0)
        return completed(STATUS_INVALID_PARAMETER);
    std::vector<uint64_t> addresses(count);
    std::memcpy(addresses.data(), call.input_tail.data(), 8 * count);
    const std::shared_ptr<user_memory> memory = request_get_process(call.request)->memory_ptr();
    if (work_queue* queue = memory->lock_queue())
        return hold_start(call, std::move(addresses), start.buffer_size, memory, *queue);
    return completed(run_start(call, start, addresses, nullptr));
}

// ---------------------------------------------------------------------------------------------------------------
// Re-arm and collection.
request_result pcie_add_buf(const request_call& call, const PCIE_DMA_ADD_BUF& add,
                            record_writer<PCIE_DMA_ADD_BUF_RESULT> out)
{
    DMA_CHANNEL* ch = call.channel;
    if (ch->buffer_count == 0 || add.index >= ch->buffer_count)
        return completed(STATUS_INVALID_PARAMETER);
    const DMA_BUFFER& buffer = ch->buffers[add.index];
    pcie_write_channel(ch, CH_TABLE_LOW, static_cast<uint32_t>(buffer.table_bus_address));
    pcie_write_channel(ch, CH_TABLE_HIGH, static_cast<uint32_t>(buffer.table_bus_address >> 32));
    pcie_write_channel(ch, CH_ARM, static_cast<uint32_t>(buffer.descriptors_used) | LINK_BIT);
    const uint32_t s = pcie_read_channel(ch, CH_STATUS);
    out.put(PCIE_DMA_ADD_BUF_RESULT{add.index, armed_field(s), lost_field(s)});
    return completed(STATUS_SUCCESS);
}

// With nothing completed the record still goes back, with no index.
request_result pcie_get_buf(const request_call& call, const PCIE_DMA_GET_BUF&,
                            record_writer<PCIE_DMA_GET_BUF_RESULT> out)
{
    DMA_CHANNEL* ch = call.channel;
    const uint32_t c = pcie_read_channel(ch, CH_COMPLETION_STATUS);
    PCIE_DMA_GET_BUF_RESULT result{NO_BUFFER_INDEX, progress_field(c), waiting_field(c)};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (waiting_field(c) > 0) {
        result.index = pcie_read_channel(ch, CH_COMPLETED_BUFFER);
        status = STATUS_SUCCESS;
    }
    out.put(result);
    return completed(status);
}

// ---------------------------------------------------------------------------------------------------------------
// Wait. The driver holds a wait that cannot be answered at once and lets its queue go on: the next completion,
// the wait's timeout or the channel's stop answers it, so a long wait never holds up the board's other requests.
request_result pcie_dma_wait(const request_call& call, const PCIE_DMA_WAIT_IN& wait,
                             record_writer<PCIE_DMA_FPGA_INFO> out)
{
    DEVICE_EXTENSION* ext = call.ext;
    DMA_CHANNEL* ch = call.channel;
    interrupt_acquire_lock(ext->interrupt);
    if (ch->completion_flag.exchange(COMPLETION_NONE) == COMPLETION_SEEN) {
        const PCIE_DMA_FPGA_INFO info{ch->last_index};
        interrupt_release_lock(ext->interrupt);
        out.put(info);
        return completed(STATUS_SUCCESS, sizeof info);
    }
    PENDING_WAIT pending{call.request, out, wait.timeout_ms != WAIT_FOREVER, {}};
    if (pending.has_deadline)
        pending.deadline = device_clock(ext->device).now() + std::chrono::milliseconds(wait.timeout_ms);
    ch->waits.push_back(pending);
    request_keep_pending(call.request);
    rearm_wait_timer(ext, ch);
    interrupt_release_lock(ext->interrupt);
    return taken_over();
}

namespace {
// The wait timer: answers the held waits whose deadline passed.
void wait_timeout(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch)
{
    std::vector<request*> expired;
    interrupt_acquire_lock(ext->interrupt);
    auto now = device_clock(ext->device).now();
    std::erase_if(ch->waits, [&](const PENDING_WAIT& w) {
        if (!w.has_deadline || w.deadline > now)
            return false;
        expired.push_back(w.request);
        return true;
    });
    rearm_wait_timer(ext, ch);
    interrupt_release_lock(ext->interrupt);
    for (request* req : expired) {
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, ioctl timeout\n", ext->fpga_name);
        request_complete(req, STATUS_TIMEOUT);
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Stop. The run goes off, then the channel is given a bounded time (STOP_POLL_LIMIT polls of its busy bit, 1 ms
// apart) to end the transfer in flight before its buffers are given back: a write that lands after that would land
// in memory the client may have freed. A channel that stays busy is released anyway.
namespace {
bool channel_busy(DMA_CHANNEL* ch) { return (pcie_read_channel(ch, CH_STATUS) & STATUS_BUSY) != 0; }

// Counts one more poll of a channel found busy; false (traced) once the bound has passed.
bool poll_again(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, int& polls)
{
    if (++polls > STOP_POLL_LIMIT) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s dma:%u, channel still busy after %d ms, released anyway\n",
                    ext->fpga_name, ch->index, STOP_POLL_LIMIT);
        return false;
    }
    if (polls % 500 == 0)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s dma:%u, waiting for the channel to go idle\n", ext->fpga_name,
                    ch->index);
    return true;
}

// Waits here for the channel to go idle, `polls` polls having been done already.
NTSTATUS wait_idle(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, int polls)
{
    while (channel_busy(ch)) {
        if (!poll_again(ext, ch, polls))
            return STATUS_UNSUCCESSFUL;
        delay_execution(std::chrono::milliseconds(1));
    }
    return STATUS_SUCCESS;
}

// The rest of a stop, once the channel is idle or its bound has passed: a start held on it answered as cancelled,
// buffers given back, interrupt bit and event dropped, held waits cancelled.
void release_stopped_channel(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch)
{
    give_up_start(ch);
    pcie_write_channel(ch, CH_STATUS, STATUS_FLUSH_ARMED | STATUS_CLEAR_COMPLETED);
    release_buffers(ch, ch->buffer_count);

    // A frame that ended during the stop may have raised the channel's interrupt and not yet been serviced (or its
    // DPC not yet run). Its completion is gone with the FIFO: drop the channel's bit from the board's status and
    // from the status a queued DPC will read, so that it never signals the event or answers a wait of the next run.
    // Both under the interrupt lock, which the ISR and the DPC hold.
    interrupt_acquire_lock(ext->interrupt);
    pcie_write_reg(ext, REG_INTERRUPT_STATUS, 1u << ch->index);
    ext->interrupt_status &= ~(1u << ch->index);
    ch->completion_flag.store(COMPLETION_NONE);
    event_reference event = std::move(ch->client_event);
    std::vector<PENDING_WAIT> waits;
    waits.swap(ch->waits);
    interrupt_release_lock(ext->interrupt);
    if (event) {
        event.signal();
        event.release();
    }
    for (const PENDING_WAIT& w : waits)
        request_complete(w.request, STATUS_CANCELLED);
}

// Ends a held stop: the channel's tear-down, the channel free again, then the answer.
void finish_held_stop(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, request* req, NTSTATUS result)
{
    release_stopped_channel(ext, ch);
    pcie_channel_free(ch);
    request_complete(req, result);
}

// Takes the channel's held stop away from its timer when it was asked by `file` (any handle's with nullptr).
request* take_held_stop(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, file_object* file, int& polls)
{
    interrupt_acquire_lock(ext->interrupt);
    request* req = ch->held_stop;
    if (req && (!file || ch->stopping == file)) {
        polls = ch->stop_polls;
        ch->held_stop = nullptr;
        ch->stopping = nullptr;
    } else {
        req = nullptr;
    }
    interrupt_release_lock(ext->interrupt);
    return req;
}

// Finishes a held stop taken from its timer, waiting here for what is left of its bound.
void finish_taken_stop(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch, request* req, int polls)
{
    const serving_request client(req);
    finish_held_stop(ext, ch, req, wait_idle(ext, ch, polls));
}

// The poll timer of a held stop: every millisecond until the channel is idle or the bound has passed. Its messages
// are the stopping client's.
void stop_poll(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch)
{
    interrupt_acquire_lock(ext->interrupt);
    request* req = ch->held_stop;
    if (!req) {   // finished by the handle's close meanwhile
        interrupt_release_lock(ext->interrupt);
        return;
    }
    const serving_request client(req);
    const bool busy = channel_busy(ch);
    if (busy && poll_again(ext, ch, ch->stop_polls)) {
        ch->stop_timer->start(std::chrono::milliseconds(1));
        interrupt_release_lock(ext->interrupt);
        return;
    }
    ch->held_stop = nullptr;
    ch->stopping = nullptr;
    interrupt_release_lock(ext->interrupt);
    finish_held_stop(ext, ch, req, busy ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
}
} // namespace

// The gate holds the caller's channel as closing meanwhile. A channel idle at once is torn down here and the gate
// frees it. Otherwise the driver holds the request and lets the board's queue go on: the stop's poll timer (or the
// caller's close, or the device's release) finishes it, frees the channel and answers.
request_result pcie_dma_stop(const request_call& call, const uint32_t&, record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    DMA_CHANNEL* ch = call.channel;
    pcie_write_channel(ch, CH_RUN, RUN_OFF);
    if (!channel_busy(ch)) {
        release_stopped_channel(ext, ch);
        return completed(STATUS_SUCCESS);
    }
    interrupt_acquire_lock(ext->interrupt);
    ch->held_stop = call.request;
    ch->stopping = call.file;
    ch->stop_polls = 0;
    request_keep_pending(call.request);
    ch->stop_timer->start(std::chrono::milliseconds(1));
    interrupt_release_lock(ext->interrupt);
    return taken_over();
}

NTSTATUS pcie_dma_channel_stop(DEVICE_EXTENSION* ext, DMA_CHANNEL* ch)
{
    pcie_write_channel(ch, CH_RUN, RUN_OFF);
    const NTSTATUS result = wait_idle(ext, ch, 0);
    release_stopped_channel(ext, ch);
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Interrupt.
namespace {
bool pcie_dma_isr(interrupt* irq, uint32_t)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(interrupt_get_device(irq));
    uint32_t status = pcie_read_reg(ext, REG_INTERRUPT_STATUS);
    if (status == 0)
        return false;
    pcie_write_reg(ext, REG_INTERRUPT_ENABLE, INTERRUPTS_OFF);
    pcie_write_reg(ext, REG_INTERRUPT_STATUS, status);
    ext->interrupt_status = status;
    interrupt_queue_dpc(irq);
    return true;
}

void pcie_dma_dpc(interrupt*, device* dev)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(dev);
    const uint32_t s = ext->interrupt_status;
    uint32_t user = 0;
    if (s & INTERRUPT_USER) {
        user = pcie_read_reg(ext, REG_USER_INTERRUPT_STATUS);
        pcie_write_reg(ext, REG_USER_INTERRUPT_ACK, user);
    }
    for (uint32_t n = 0; n < PCIE_DMA_CHANNELS; ++n)
        if (s & (1u << n))
            ext->channels[n].last_index = pcie_read_channel(&ext->channels[n], CH_LAST_INDEX);
    for (uint32_t n = 0; n < PCIE_DMA_CHANNELS; ++n) {
        if (!(s & (1u << n)))
            continue;
        DMA_CHANNEL* ch = &ext->channels[n];
        ch->completion_flag.exchange(COMPLETION_SEEN);
        if (!ch->waits.empty()) {
            const PENDING_WAIT wait = ch->waits.front();
            ch->waits.erase(ch->waits.begin());
            ch->completion_flag.exchange(COMPLETION_NONE);
            pcie_dma_wait_done(ch, wait);
        }
        ch->client_event.signal();
    }
    if (ext->user_events.enabled_mask != 0) {
        for (uint32_t slot = 0; slot < USER_EVENT_SLOTS; ++slot)
            if (user & (1u << slot))
                ext->user_events.events[slot].signal();
    }
    pcie_write_reg(ext, REG_INTERRUPT_ENABLE, INTERRUPTS_ON);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Set-up and file close.
NTSTATUS pcie_dma_add(DEVICE_EXTENSION* ext)
{
    device* dev = ext->device;
    for (uint32_t n = 0; n < PCIE_DMA_CHANNELS; ++n) {
        DMA_CHANNEL* ch = &ext->channels[n];
        ch->device = dev;
        ch->index = n;
        NTSTATUS status = timer_create(dev, [ext, ch] { wait_timeout(ext, ch); }, &ch->wait_timer);
        if (nt_success(status))
            status = timer_create(dev, [ext, ch] { stop_poll(ext, ch); }, &ch->stop_timer);
        if (!nt_success(status)) {
            debug_print(DEBUG_ERROR, "pcie_dma: WdfTimerCreate failed\n");
            return status;
        }
    }
    // The interrupt with automatic serialization: the DPC holds the interrupt lock.
    interrupt_config irq;
    irq.isr = pcie_dma_isr;
    irq.dpc = pcie_dma_dpc;
    irq.automatic_serialization = true;
    NTSTATUS status = interrupt_create(dev, irq, &ext->interrupt);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfInterruptCreate failed\n");
        return status;
    }
    device_set_alignment_requirement(dev, BUFFER_ALIGNMENT_MASK);
    for (DMA_CHANNEL& ch : ext->channels) {
        status = dma_enabler_create(dev, dma_profile::scatter_gather_64_duplex, MAX_TRANSFER_LENGTH, &ch.enabler);
        if (!nt_success(status)) {
            debug_print(DEBUG_ERROR, "pcie_dma: WdfDmaEnablerCreate failed\n");
            return status;
        }
        ch.adapter = dma_enabler_get_adapter(ch.enabler, dma_direction::from_device);
    }
    return STATUS_SUCCESS;
}

void pcie_dma_prepare(DEVICE_EXTENSION* ext)
{
    for (DMA_CHANNEL& ch : ext->channels)
        ch.registers = ext->registers + CHANNEL_BLOCK_BYTES * ch.index / 4;
}

// Every handle closed before the device's release, which finished their held stops; one still held (a stop that
// reached the board after its handle's close had run) is finished here, while the registers are still mapped.
void pcie_dma_release(DEVICE_EXTENSION* ext)
{
    for (DMA_CHANNEL& ch : ext->channels) {
        if (ch.stop_timer)
            ch.stop_timer->stop(true);
        int polls = 0;
        if (ext->interrupt && ch.registers)
            if (request* req = take_held_stop(ext, &ch, nullptr, polls))
                finish_taken_stop(ext, &ch, req, polls);
        ch.registers = nullptr;
    }
}

// On the closing handle's thread: the channels it runs are stopped, and a stop it asked for that the driver still
// holds is finished here (its request is one the close waits for).
void pcie_dma_close_channels(DEVICE_EXTENSION* ext, file_object* file)
{
    for (DMA_CHANNEL& ch : ext->channels) {
        if (pcie_channel_hold_for_stop(&ch, file)) {
            pcie_dma_channel_stop(ext, &ch);
            pcie_channel_free(&ch);
            continue;
        }
        int polls = 0;
        if (request* req = take_held_stop(ext, &ch, file, polls))
            finish_taken_stop(ext, &ch, req, polls);
    }
}

} // namespace cxp_driver
