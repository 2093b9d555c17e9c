// User memory, memory descriptor lists, the DMA bus translation, scatter/gather lists, common buffers and the
// register windows.
#include "internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>

namespace kdf {

// ---------------------------------------------------------------------------------------------------------------
// Memory maps.
NTSTATUS probe_mapped_range(std::istream& maps, uint64_t address, uint64_t length, bool write)
{
    // An empty range passes before its address is looked at, so address 0 with length 0 is
    // accepted.
    if (length == 0)
        return STATUS_SUCCESS;
    uint64_t end = 0;
    // The builtin stores the sum in end and reports a wrap. A range that ends exactly at 2^64
    // wraps to 0 and is refused as well.
    if (address == 0 || __builtin_add_overflow(address, length, &end))
        return STATUS_ACCESS_VIOLATION;
    std::string line;
    // The cursor is the first byte not yet shown to be accessible. Maps lists mappings in
    // ascending order, so one pass is enough: for 0x1800 with length 0x1000, end is 0x2800, the
    // mapping 1000-2000 moves the cursor to 0x2000, and 2000-3000 moves it to 0x3000, which covers
    // the range.
    uint64_t cursor = address;
    while (cursor < end && std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        char perms[8] = {};
        // The width of 7 leaves room for the terminator in perms. A line that does not parse is
        // skipped, not treated as a hole.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3)
            continue;
        if (hi <= cursor)
            continue;
        if (lo > cursor)
            break;   // a hole
        // Read permission is required for a write probe too; the write flag only adds a condition.
        if (perms[0] != 'r' || (write && perms[1] != 'w'))
            break;
        cursor = hi;
    }
    // The loop also ends at a hole, a missing permission or the end of the map, so only the cursor
    // tells whether the whole range was seen.
    return cursor >= end ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS probe_mapped_range(const std::string& maps_path, uint64_t address, uint64_t length, bool write)
{
    if (length == 0)
        return STATUS_SUCCESS;
    // A map that cannot be opened counts as an access violation: the range is refused when nothing
    // can be said about it.
    std::ifstream maps(maps_path);
    if (!maps)
        return STATUS_ACCESS_VIOLATION;
    return probe_mapped_range(maps, address, length, write);
}

// ---------------------------------------------------------------------------------------------------------------
// This process's memory.
namespace {
class local_memory final : public user_memory {
public:
    NTSTATUS probe(uint64_t address, uint64_t length, bool write) override
    {
        // The map is read afresh for each probe, so the answer describes that moment only. Nothing
        // here keeps the mapping in place afterwards.
        return probe_mapped_range("/proc/self/maps", address, length, write);
    }
    void* direct(uint64_t address, uint64_t) override { return reinterpret_cast<void*>(address); }
    bool write(uint64_t address, const void* data, size_t length) override
    {
        // There is no check before the copy: the range must have been probed for writing, because
        // a bad address faults here instead of returning false.
        std::memcpy(reinterpret_cast<void*>(address), data, length);
        return true;
    }
    bool read(uint64_t address, void* data, size_t length) override
    {
        std::memcpy(data, reinterpret_cast<const void*>(address), length);
        return true;
    }
};
} // namespace

std::shared_ptr<user_memory> local_user_memory()
{
    static auto instance = std::make_shared<local_memory>();
    return instance;
}

// ---------------------------------------------------------------------------------------------------------------
// Memory descriptor lists.
mdl* allocate_mdl(uint64_t user_address, uint64_t length)
{
    // Takes part in fault injection like a pool allocation. On success the list only records the
    // range; the address is not examined until probe_and_lock_pages.
    if (fault::next_allocation_fails())
        return nullptr;
    auto* list = new mdl;
    list->address = user_address;
    list->length = length;
    ++counters().mdls;
    return list;
}

void free_mdl(mdl* list)
{
    if (!list)
        return;
    // Unlocking first gives back the memory references and keeps the count of locked ranges
    // balanced.
    if (list->locked)
        unlock_pages(list);
    --counters().mdls;
    delete list;
}

namespace {
// Locked pages are present: their first touch (allocating a page of a fresh memory file, or a page the machine must
// first back) happens here, once, and not in the middle of the device's transfers into them, where on a virtual
// machine it costs tens of microseconds a page. The status of a page that cannot be made present (past the end of
// its file, or no memory for it) fails the lock.
NTSTATUS make_resident(uint8_t* at, uint64_t length, bool write)
{
    // madvise needs a page-aligned start, so the range grows outwards to whole pages. With
    // 4096-byte pages, at = 0x1064 and length = 0x3f000 give start 0x1000 and end 0x41000, which
    // is 64 pages for 63 pages' worth of bytes.
    const auto start = reinterpret_cast<uintptr_t>(at) / page_size * page_size;
    const auto end = (reinterpret_cast<uintptr_t>(at) + length + page_size - 1) / page_size * page_size;
    // Populating for write also resolves copy-on-write, so a later write finds a writable page;
    // populating for read would leave that fault to the first write.
    if (::madvise(reinterpret_cast<void*>(start), end - start, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0)
        return STATUS_SUCCESS;
    switch (errno) {
    case EINVAL:   // a system without the advice, or memory it does not apply to: touched on first use as before
    case EPERM:
        return STATUS_SUCCESS;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_ACCESS_VIOLATION;
    }
}
} // namespace

NTSTATUS probe_and_lock_pages(mdl* list, client_process& process, bool write_access)
{
    return probe_and_lock_pages(list, process.memory_ptr(), write_access);
}

NTSTATUS probe_and_lock_pages(mdl* list, const std::shared_ptr<user_memory>& memory, bool write_access)
{
    // A locked list is refused: locking it again would replace its hold and count the range twice.
    if (list->locked || !memory)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = memory->probe(list->address, list->length, write_access);
    if (!nt_success(status))
        return status;
    list->memory = memory;
    // A null result is not an error: the range is then reached through the memory interface and
    // there is nothing to populate. The hold is later shared with the bus regions made from this
    // list.
    list->direct = static_cast<uint8_t*>(list->memory->direct_held(list->address, list->length, list->hold));
    if (list->direct && list->length) {
        status = make_resident(list->direct, list->length, write_access);
        if (!nt_success(status)) {
            // Puts the list back as it was before the call. It was not yet marked locked or
            // counted, so free_mdl can simply delete it.
            list->direct = nullptr;
            list->hold.reset();
            list->memory.reset();
            return status;
        }
    }
    list->locked = true;
    ++counters().locked_ranges;
    return STATUS_SUCCESS;
}

void unlock_pages(mdl* list)
{
    // An unlocked list is left alone, so a second unlock does not lower the counter again.
    if (!list || !list->locked)
        return;
    list->locked = false;
    list->direct = nullptr;
    // This drops the list's own share only. Bus regions built from the list have their own copy of
    // the hold until they are unmapped.
    list->hold.reset();
    list->memory.reset();
    --counters().locked_ranges;
}

bool pages_locked(const mdl* list) { return list && list->locked; }

// Null means that the list is not locked. Any other result may be the token below, so callers must
// not assume that it points at the client's bytes.
void* mdl_system_address(mdl* list)
{
    if (!list || !list->locked)
        return nullptr;
    if (list->direct)
        return list->direct;
    return list;   // reached through the client's memory interface only: an opaque token
}

uint64_t mdl_byte_count(const mdl* list) { return list ? list->length : 0; }

// ---------------------------------------------------------------------------------------------------------------
// Bus translation.
unsigned sharded_rw_lock::lock_shared()
{
    // A thread draws its shard once, round robin. Threads may share a shard, which costs
    // contention but not correctness. The returned index must go back to unlock_shared so that the
    // same count is lowered.
    static std::atomic<unsigned> next_thread{0};
    thread_local const unsigned mine = next_thread.fetch_add(1) % shard_count;
    for (;;) {
        // The reader announces itself and then looks for a writer, while lock() sets the writer
        // flag and then looks for readers. With sequentially consistent order at least one of them
        // sees the other; a weaker order could let both go on.
        shards_[mine].readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst))
            return mine;
        // Backing out lets the waiting writer see zero. For the same reason a thread must not take
        // the shared lock twice: the inner call would wait for the writer, and the writer for the
        // outer hold.
        shards_[mine].readers.fetch_sub(1, std::memory_order_release);
        while (writer_.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
}

void sharded_rw_lock::lock()
{
    // Held until unlock(), so there is one writer at a time and the flag has a single owner.
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (shard& s : shards_)
        while (s.readers.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
}

void sharded_rw_lock::unlock()
{
    // The flag is cleared while writers_ is still held; cleared later, it could wipe out the flag
    // of the next writer.
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
}

namespace {
struct shared_guard {
    explicit shared_guard(sharded_rw_lock& l) : lock(l), shard(l.lock_shared()) {}
    ~shared_guard() { lock.unlock_shared(shard); }
    sharded_rw_lock& lock;
    unsigned shard;
};

// Process-wide, so that a cached region of a bus that is gone never matches a later bus at the same address.
uint64_t next_generation()
{
    static std::atomic<uint64_t> generation{0};
    // The first value handed out is 1, so a thread's initial cached generation of 0 matches none
    // of them.
    return ++generation;
}
} // namespace

// One page more than asked for is reserved, so a gap follows each allocation. With the next page
// at 10, a request for 3 returns page 10 and moves the counter to 14; page 13 stays unmapped and
// catches an overrun.
uint64_t dma_bus::allocate_pages(uint64_t count) { return next_page_.fetch_add(count + 1) * page_size; }

std::vector<uint32_t> dma_bus::shuffled_order(uint32_t count)
{
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::lock_guard lock(rng_mutex_);
    std::shuffle(order.begin(), order.end(), rng_);
    return order;
}

void dma_bus::map_direct(uint64_t bus, uint64_t length, uint8_t* host, std::shared_ptr<void> keep)
{
    std::lock_guard lock(lock_);
    regions_[bus] = region{length, host, nullptr, 0, std::move(keep)};
    // Makes the region cached by each thread in dma_write_kept stale. It has to change while the
    // lock still keeps readers out.
    generation_ = next_generation();
    ++counters().bus_mappings;
}

void dma_bus::map_user(uint64_t bus, uint64_t length, std::shared_ptr<user_memory> memory, uint64_t user_address)
{
    std::lock_guard lock(lock_);
    // The null host marks a region that is reached through the memory interface, at user_address
    // plus the offset.
    regions_[bus] = region{length, nullptr, std::move(memory), user_address, nullptr};
    generation_ = next_generation();
    ++counters().bus_mappings;
}

void dma_bus::unmap(uint64_t bus)
{
    // Locals are destroyed in reverse order, so declaring this before the guard is what delays the
    // release until the bus is unlocked.
    std::shared_ptr<void> keep;   // let go after the lock (it may unmap memory)
    std::lock_guard lock(lock_);
    if (auto it = regions_.find(bus); it != regions_.end()) {
        keep = std::move(it->second.keep);
        regions_.erase(it);
        --counters().bus_mappings;
    }
    // A thread may still have a pointer to the erased region. The new generation keeps it from
    // being followed, because writers compare generations before they touch the pointer.
    generation_ = next_generation();
}

template <class Fn>
bool dma_bus::walk(uint64_t bus, uint64_t length, Fn&& fn)
{
    // Splits the range at region borders; the caller must hold the lock. With regions of 0x1000
    // bytes at 0x1000 and 0x2000, walking 0x1000 bytes from 0x1800 calls fn with offset 0x800,
    // done 0, chunk 0x800, then with offset 0, done 0x800, chunk 0x800.
    uint64_t done = 0;
    while (done < length) {
        uint64_t at = bus + done;
        // This finds the first region that starts after the address, so the one before it is the
        // only one that can contain it. At begin() no region starts low enough.
        auto it = regions_.upper_bound(at);
        if (it == regions_.begin())
            return false;
        --it;
        uint64_t offset = at - it->first;
        if (offset >= it->second.length)
            return false;
        uint64_t chunk = std::min(length - done, it->second.length - offset);
        // Pieces before the failing one have already been handled. Callers that must not start on
        // a range with a gap call covered() first.
        if (!fn(it->second, offset, done, chunk))
            return false;
        done += chunk;
    }
    return true;
}

bool dma_bus::covered(uint64_t bus, uint64_t length) const
{
    return const_cast<dma_bus*>(this)->walk(bus, length, [](region&, uint64_t, uint64_t, uint64_t) { return true; });
}

namespace {
// The writes this thread posted since it last asked for their landing, per queue: the memory they go to (which
// keeps its queue) and whether one of them failed.
struct posted_batch {
    std::atomic<bool> failed{false};
};
struct posted_to {
    std::shared_ptr<user_memory> memory;
    work_queue* queue;
    std::shared_ptr<posted_batch> batch;
};
// Per thread, so after_writes must be called on the thread that made the writes; on another thread
// it would not see them.
thread_local std::vector<posted_to> t_posted;
} // namespace

// A write into memory with a queue of its own goes through it: the data it keeps (or a copy) lands later, on the
// queue's thread; once one write of a batch failed, the later ones of that batch are not tried.
bool dma_bus::write_region(const region& r, uint64_t offset, const void* data, size_t len,
                           const std::shared_ptr<const void>& keep)
{
    // Direct memory has the bytes on return. For memory with a queue, true means only that the
    // write was accepted, and its outcome comes through after_writes.
    if (r.host) {
        std::memcpy(r.host + offset, data, len);
        return true;
    }
    work_queue* queue = r.memory->write_queue();
    if (!queue)
        return r.memory->write(r.user_address + offset, data, len);
    auto it = std::find_if(t_posted.begin(), t_posted.end(), [&](const posted_to& p) { return p.queue == queue; });
    if (it == t_posted.end()) {
        t_posted.push_back({r.memory, queue, std::make_shared<posted_batch>()});
        it = std::prev(t_posted.end());
    }
    std::shared_ptr<const void> held = keep;
    const void* from = data;
    if (!held) {
        // Without a keeper the caller's buffer may be gone by the time the queue runs, so the
        // bytes are copied now.
        auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                           static_cast<const uint8_t*>(data) + len);
        from = copy->data();
        held = std::move(copy);
    }
    // The work owns the memory and the source data until it has run. Relaxed access to the flag is
    // enough: the writes of one queue run on one thread, and the queue's mutex orders what the
    // posting thread sets.
    const bool taken = queue->post([memory = r.memory, address = r.user_address + offset, from, len,
                                    held = std::move(held), batch = it->batch] {
        if (!batch->failed.load(std::memory_order_relaxed) && !memory->write(address, from, len))
            batch->failed.store(true, std::memory_order_relaxed);
    });
    // A refused write (the queue is at its bound or its thread could not be started) marks the
    // batch, so the landing reports failure even if the caller ignores this result.
    if (!taken)
        it->batch->failed = true;
    return taken;
}

bool dma_bus::dma_write(uint64_t bus_address, const void* data, std::size_t len)
{
    return dma_write_kept(bus_address, data, len, nullptr);
}

bool dma_bus::dma_write_kept(uint64_t bus_address, const void* data, std::size_t len,
                             const std::shared_ptr<const void>& keep)
{
    shared_guard lock(lock_);
    if (bus_address + len < bus_address)
        return false;
    // Fast path: the whole range inside one region (every descriptor of a chain is), most often the region of
    // the previous write on this thread.
    thread_local const dma_bus* last_bus = nullptr;
    thread_local uint64_t last_generation = 0, last_start = 0;
    thread_local const region* last = nullptr;
    // The generation is compared before last is followed. The length test subtracts instead of
    // adding, so it cannot wrap: in a region of 0x1000 bytes at 0x1000, a write at 0x1f00 fits
    // with 0x100 bytes and misses with 0x101.
    if (last_bus == this && last_generation == generation_ && bus_address >= last_start &&
        bus_address - last_start < last->length && len <= last->length - (bus_address - last_start))
        return write_region(*last, bus_address - last_start, data, len, keep);
    auto it = regions_.upper_bound(bus_address);
    if (it != regions_.begin()) {
        --it;
        uint64_t offset = bus_address - it->first;
        if (offset < it->second.length && len <= it->second.length - offset) {
            last_bus = this;
            last_generation = generation_;
            last_start = it->first;
            last = &it->second;
            return write_region(it->second, offset, data, len, keep);
        }
    }
    // The range crosses regions. Checking all of it first means that a gap further on is found
    // before a byte is written; a write that fails midway can still leave earlier pieces in place.
    if (!covered(bus_address, len))
        return false;
    auto* src = static_cast<const uint8_t*>(data);
    return walk(bus_address, len, [&](region& r, uint64_t offset, uint64_t done, uint64_t chunk) {
        return write_region(r, offset, src + done, chunk, keep);
    });
}

// The landing of this thread's posted writes: reported by the last queue to run its part, in order after the
// writes; at once when nothing was posted.
void dma_bus::after_writes(std::function<void(bool landed)> done)
{
    std::vector<posted_to> posted;
    // Taking the list starts fresh batches: writes posted from here on belong to the next landing.
    posted.swap(t_posted);
    // Here the callback runs on the calling thread, before the return. Otherwise it runs on a
    // queue's thread, so it must be fit for both.
    if (posted.empty())
        return done(true);
    struct landing {
        std::atomic<size_t> left;
        std::atomic<bool> failed{false};
        std::function<void(bool)> done;
    };
    auto shared = std::make_shared<landing>();
    // The full count is set before anything is posted; otherwise a fast queue could reach zero
    // while others are still to be added.
    shared->left = posted.size();
    shared->done = std::move(done);
    // Posted past the queue's bound, so a queue full of writes still takes the landing behind
    // them.
    for (posted_to& p : posted)
        p.queue->post_always([shared, batch = p.batch] {
            if (batch->failed.load(std::memory_order_relaxed))
                shared->failed = true;
            // Failure is recorded before the count is lowered, so whichever queue comes last sees
            // the failures of the others.
            if (--shared->left == 0)
                shared->done(!shared->failed.load());
        });
}

bool dma_bus::dma_read(uint64_t bus_address, void* data, std::size_t len)
{
    shared_guard lock(lock_);
    // Checked in full first, so data is not partly filled when the range has a gap. Nothing here
    // waits for writes this thread has posted.
    if (bus_address + len < bus_address || !covered(bus_address, len))
        return false;
    auto* dst = static_cast<uint8_t*>(data);
    return walk(bus_address, len, [&](region& r, uint64_t offset, uint64_t done, uint64_t chunk) {
        if (r.host) {
            std::memcpy(dst + done, r.host + offset, chunk);
            return true;
        }
        return r.memory->read(r.user_address + offset, dst + done, chunk);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Scatter/gather lists.
namespace {
uint64_t pages_spanned(uint64_t address, uint64_t length)
{
    if (length == 0)
        return 0;
    // Counts from the page of the first byte to the page of the last. With 4096-byte pages, 0x20
    // bytes at 0x1ff0 end at 0x200f, so they span pages 1 and 2.
    return ((address + length - 1) / page_size) - (address / page_size) + 1;
}

uint64_t element_count(const dma_bus& bus, uint64_t address, uint64_t length)
{
    if (length == 0)
        return 0;
    return bus.policy() == fragmentation::contiguous ? 1 : pages_spanned(address, length);
}

constexpr size_t list_bytes(uint64_t elements)
{
    return offsetof(sg_list, elements) + elements * sizeof(sg_element);
}
} // namespace

NTSTATUS dma_calculate_sg_list_size(dma_adapter* adapter, mdl* list, uint64_t length, size_t* bytes,
                                    uint32_t* map_registers)
{
    if (!adapter || !list || length > list->length)
        return STATUS_INVALID_PARAMETER;
    uint64_t elements = element_count(*adapter->bus, list->address, length);
    // Limits the size of a list made of pages. A contiguous list has one element at most and does
    // not reach the limit.
    if (elements > (1ull << 24))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (bytes)
        *bytes = list_bytes(elements);
    if (map_registers)
        *map_registers = static_cast<uint32_t>(pages_spanned(list->address, length));
    return STATUS_SUCCESS;
}

NTSTATUS dma_build_sg_list(dma_adapter* adapter, mdl* list, uint64_t length, void* memory, size_t bytes,
                           dma_direction, sg_list_ready ready, void* context)
{
    if (!adapter || !list || !list->locked || !memory || !ready || length > list->length)
        return STATUS_INVALID_PARAMETER;
    dma_bus& bus = *adapter->bus;
    // Counted again from the same inputs as dma_calculate_sg_list_size, so a buffer sized there
    // fits as long as the length is the same.
    uint64_t elements = element_count(bus, list->address, length);
    if (bytes < list_bytes(elements))
        return STATUS_INVALID_PARAMETER;
    // Fails before anything is mapped, so there is nothing to undo and ready is not called.
    if (fault::next_allocation_fails())
        return STATUS_INSUFFICIENT_RESOURCES;   // no map registers

    auto* sg = static_cast<sg_list*>(memory);
    sg->count = static_cast<uint32_t>(elements);
    sg->reserved = 0;
    uint8_t* host = list->direct;
    auto map = [&](uint64_t bus_address, uint64_t user_offset, uint64_t len) {
        if (host)
            bus.map_direct(bus_address, len, host + user_offset, list->hold);
        else
            bus.map_user(bus_address, len, list->memory, list->address + user_offset);
    };
    const uint64_t first_offset = list->address % page_size;
    if (bus.policy() == fragmentation::contiguous) {
        if (elements == 1) {
            // The bus address keeps the user address's offset within its page, so both have the
            // same alignment.
            uint64_t base = bus.allocate_pages(pages_spanned(list->address, length)) + first_offset;
            map(base, 0, length);
            sg->elements[0] = {base, static_cast<uint32_t>(length), 0};
        }
    } else {
        // Pages with a free page between any two, in order or shuffled.
        uint64_t base = bus.allocate_pages(2 * elements);
        std::vector<uint32_t> order;
        if (bus.policy() == fragmentation::shuffled_pages)
            order = bus.shuffled_order(static_cast<uint32_t>(elements));
        uint64_t user_offset = 0;
        for (uint64_t k = 0; k < elements; ++k) {
            uint64_t slot = order.empty() ? k : order[k];
            uint64_t in_page = k == 0 ? first_offset : 0;
            // The first piece ends at its page border and the last takes what is left. With
            // 4096-byte pages, offset 0x64 and length 0x2000 give pieces of 0xf9c, 0x1000 and 0x64
            // bytes.
            uint64_t len = std::min(length - user_offset, page_size - in_page);
            // Doubling the slot leaves the odd pages unmapped. Slots 2, 0, 1 land on pages 4, 0
            // and 2 from base, while the elements stay in the order of the user's bytes.
            uint64_t bus_address = base + 2 * slot * page_size + in_page;
            map(bus_address, user_offset, len);
            sg->elements[k] = {bus_address, static_cast<uint32_t>(len), 0};
            user_offset += len;
        }
    }
    ++counters().sg_lists;
    // Called before this function returns, with the bus unlocked. The list lives in the caller's
    // memory, which must last until dma_put_sg_list.
    ready(sg, context);
    return STATUS_SUCCESS;
}

void dma_put_sg_list(dma_adapter* adapter, sg_list* list)
{
    if (!adapter || !list)
        return;
    // An element's address is the exact start under which its region was mapped, so the addresses
    // must come back unchanged.
    for (uint32_t k = 0; k < list->count; ++k)
        adapter->bus->unmap(list->elements[k].address);
    list->count = 0;
    --counters().sg_lists;
}

// ---------------------------------------------------------------------------------------------------------------
// Common buffers.
NTSTATUS common_buffer_create(dma_enabler* enabler, size_t length, common_buffer** out)
{
    *out = nullptr;
    if (!enabler || length == 0)
        return STATUS_INVALID_PARAMETER;
    if (fault::next_allocation_fails())
        return STATUS_INSUFFICIENT_RESOURCES;
    // The memory holds the buffer's bytes in whole cache lines, not whole pages: a driver's small tables (a DMA
    // start makes one per buffer) then cost bytes, not a page and its first-touch fault each. The bus address
    // stays page-aligned; past the buffer's lines the bus maps nothing, so the device reaches only the buffer.
    constexpr size_t line = 64;
    // Rounds up to a multiple of the alignment: 1 and 64 become 64, 65 becomes 128.
    const size_t rounded = (length + line - 1) / line * line;
    auto* memory = static_cast<uint8_t*>(std::aligned_alloc(line, rounded));
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The tail past length is cleared too, since the rounded size is what the device can reach.
    std::memset(memory, 0, rounded);
    auto* buffer = new common_buffer;
    buffer->bus = enabler->adapter.bus;
    buffer->memory = memory;
    buffer->length = length;
    buffer->bus_address = buffer->bus->allocate_pages((rounded + page_size - 1) / page_size);
    // No keeper is passed: the buffer owns its memory, and the region must go before that memory
    // does.
    buffer->bus->map_direct(buffer->bus_address, rounded, memory);
    ++counters().common_buffers;
    *out = buffer;
    return STATUS_SUCCESS;
}

void common_buffer_delete(common_buffer* buffer)
{
    if (!buffer)
        return;
    // Comes before the free. Unmapping waits for transfers that hold the bus lock, so no copy is
    // still using the memory when it is released.
    buffer->bus->unmap(buffer->bus_address);
    std::free(buffer->memory);
    --counters().common_buffers;
    delete buffer;
}

void* common_buffer_virtual_address(common_buffer* buffer) { return buffer ? buffer->memory : nullptr; }
uint64_t common_buffer_logical_address(common_buffer* buffer) { return buffer ? buffer->bus_address : 0; }

// ---------------------------------------------------------------------------------------------------------------
// Register windows.
namespace {
struct window {
    uintptr_t base;
    uint32_t length;
    bus_device* board;
};
std::shared_mutex g_windows_mutex;
std::vector<window> g_windows;

std::pair<bus_device*, uint32_t> resolve(const volatile uint32_t* reg)
{
    auto address = reinterpret_cast<uintptr_t>(reg);
    std::shared_lock lock(g_windows_mutex);
    for (const window& w : g_windows) {
        // With a base of 0x7000, a register at 0x7010 gives offset 0x10, in bytes. The lock ends
        // with this function, so the caller must keep the window registered and the board alive
        // during the access that follows.
        if (address >= w.base && address - w.base < w.length)
            return {w.board, static_cast<uint32_t>(address - w.base)};
    }
    std::fprintf(stderr, "kdf: register access at %p outside every mapped window\n", const_cast<uint32_t*>(reg));
    // A register access has no status through which a wild address could be reported, so the
    // process stops here.
    std::abort();
}
} // namespace

void register_window(uintptr_t base, uint32_t length, bus_device* board)
{
    std::unique_lock lock(g_windows_mutex);
    g_windows.push_back({base, length, board});
}

void unregister_window(uintptr_t base)
{
    std::unique_lock lock(g_windows_mutex);
    std::erase_if(g_windows, [&](const window& w) { return w.base == base; });
}

uint32_t read_register(const volatile uint32_t* reg)
{
    auto [board, offset] = resolve(reg);
    return board->read32(offset);
}

void write_register(volatile uint32_t* reg, uint32_t value)
{
    auto [board, offset] = resolve(reg);
    board->write32(offset, value);
}

volatile uint32_t* map_io_space(device* dev, uint64_t start, uint32_t length)
{
    // Only the whole register range can be mapped: the start and the length must both match
    // exactly.
    if (!dev || !dev->host || start != device_host::impl::bar0_start || length == 0 ||
        length != dev->host->board.identity().bar0_length)
        return nullptr;
    if (fault::next_allocation_fails())
        return nullptr;
    // Reserves addresses without any access. A plain dereference faults, so registers have to go
    // through read_register and write_register, and no other live mapping can share the window's
    // addresses.
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    register_window(reinterpret_cast<uintptr_t>(base), length, &dev->host->board);
    return static_cast<volatile uint32_t*>(base);
}

void unmap_io_space(volatile uint32_t* base, uint32_t length)
{
    if (!base)
        return;
    // The window goes first: once unmapped, the same addresses could be handed to a new mapping,
    // whose window would then be confused with this one.
    unregister_window(reinterpret_cast<uintptr_t>(base));
    munmap(const_cast<uint32_t*>(base), length);
}

} // namespace kdf
