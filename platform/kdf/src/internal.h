// Framework objects behind the handles of kdf.h, shared by the framework's sources.
#pragma once

#include <kdf/host.h>
#include <kdf/kdf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kdf {

struct resource_counters {
    std::atomic<int64_t> pool_blocks{0};
    std::atomic<int64_t> mdls{0};
    std::atomic<int64_t> locked_ranges{0};
    std::atomic<int64_t> sg_lists{0};
    std::atomic<int64_t> common_buffers{0};
    std::atomic<int64_t> bus_mappings{0};
    std::atomic<int64_t> event_references{0};
};
resource_counters& counters();

constexpr uint64_t page_size = 4096;

// A reader-writer lock whose readers touch only their own cache line: the board's frame writers (possibly
// several threads) take it for every write; mapping changes, which are rare, take it exclusively.
class sharded_rw_lock {
public:
    unsigned lock_shared();
    void unlock_shared(unsigned shard) { shards_[shard].readers.fetch_sub(1, std::memory_order_release); }
    void lock();
    void unlock();

private:
    static constexpr unsigned shard_count = 16;
    struct alignas(64) shard {
        std::atomic<uint32_t> readers{0};
    };
    shard shards_[shard_count];
    std::atomic<bool> writer_{false};
    std::mutex writers_;
};

// Host memory as the board sees it: synthetic bus addresses translated to host pointers or to a client's memory.
class dma_bus final : public dma_target {
public:
    dma_bus(fragmentation policy, uint32_t seed) : policy_(policy), rng_(seed) {}
    fragmentation policy() const { return policy_; }
    uint64_t allocate_pages(uint64_t count);   // page-aligned base of count fresh pages
    std::vector<uint32_t> shuffled_order(uint32_t count);
    // keep: what keeps host valid while the mapping stands (empty: the caller unmaps before host goes).
    void map_direct(uint64_t bus, uint64_t length, uint8_t* host, std::shared_ptr<void> keep = nullptr);
    void map_user(uint64_t bus, uint64_t length, std::shared_ptr<user_memory> memory, uint64_t user_address);
    void unmap(uint64_t bus);
    // Writes into a client's memory with a queue of its own are posted there (see user_memory::write_queue).
    bool dma_write(uint64_t bus_address, const void* data, std::size_t len) override;
    bool dma_write_kept(uint64_t bus_address, const void* data, std::size_t len,
                        const std::shared_ptr<const void>& keep) override;
    void after_writes(std::function<void(bool landed)> done) override;
    bool dma_read(uint64_t bus_address, void* data, std::size_t len) override;

private:
    struct region {
        uint64_t length;
        uint8_t* host;
        std::shared_ptr<user_memory> memory;
        uint64_t user_address;
        std::shared_ptr<void> keep;   // keeps host valid
    };
    bool covered(uint64_t bus, uint64_t length) const;
    bool write_region(const region& r, uint64_t offset, const void* data, size_t len,
                      const std::shared_ptr<const void>& keep);
    template <class Fn>
    bool walk(uint64_t bus, uint64_t length, Fn&& fn);
    const fragmentation policy_;
    std::mutex rng_mutex_;
    std::mt19937 rng_;
    std::atomic<uint64_t> next_page_{0x12340000000ull / page_size};
    mutable sharded_rw_lock lock_;
    std::map<uint64_t, region> regions_;
    uint64_t generation_ = 0;   // changes with every map and unmap (under the exclusive lock)
};

struct mdl {
    uint64_t address = 0;
    uint64_t length = 0;
    bool locked = false;
    std::shared_ptr<user_memory> memory;
    uint8_t* direct = nullptr;     // the range's direct pointer, chosen when it was locked (nullptr: none)
    std::shared_ptr<void> hold;    // keeps direct valid while locked
};

struct driver {
    driver_config config;
};

struct handle_state;

class file_object {
public:
    std::shared_ptr<client_process> process;
    device* owner = nullptr;
};

class request {
public:
    uint32_t code = 0;
    request_type type = request_type::device_control;
    std::vector<uint8_t> input;
    uint8_t* output = nullptr;
    size_t output_length = 0;
    std::shared_ptr<file_object> file;
    std::shared_ptr<handle_state> handle;
    open_handle::completion done;
    queue* owner = nullptr;
    bool left_queue = false;   // completed or kept pending by the driver
    bool continue_later = false;   // set in dispatch by request_continue_later; the queue takes it back
    bool continued = false;        // back in its queue after a piece (or after the driver kept it)
    uint64_t progress = 0;         // what the driver recorded with it
    request* next_held = nullptr;  // in its queue's held-back list (queue::requeue_locked)
    std::atomic<bool> completed{false};
};

// Per open handle: requests still in the queue and requests not yet completed.
struct handle_state {
    std::mutex mutex;
    std::condition_variable cv;
    int queued = 0;
    int outstanding = 0;
    bool closed = false;
    void leave_queue();
    void finish();
};

// Requests waiting in a queue, taken in turns of their client processes (client_process::turns): one of each
// process whose requests wait, in the order the processes came, then again; a process's own in the order they came.
class turn_list {
public:
    void push(request* req);   // std::bad_alloc leaves the list as it was
    request* pop();   // nullptr when none waits; std::bad_alloc (rarely) leaves the list as it was
    request* take();  // any waiting request, out of turn; allocates nothing
    bool empty() const { return order_.empty(); }

private:
    // The lanes of a few processes stay when they empty, so that a request of a process that asks one at a time
    // allocates nothing.
    static constexpr size_t kept_lanes = 16;
    std::map<uint64_t, std::deque<request*>> lanes_;   // by process
    std::deque<uint64_t> order_;                       // each process with waiting requests once, in turn order
};

class queue {
public:
    queue(device* dev, const queue_config& config);
    ~queue();
    void submit(request* req);
    void resume(request* req);   // a request the driver kept comes back (request_resume)
    void request_left(request* req);   // the driver completed it or kept it pending
    void set_powered(bool on);
    bool wait_idle(std::chrono::milliseconds timeout);   // no request being dispatched
    void purge(NTSTATUS status);
    device* const dev;
    const queue_config config;

private:
    void pump(bool own_thread);   // own_thread: called on the queue's thread, not a submitting one
    void worker();
    void dispatch(request* req);
    // Puts back a request that must come again (a piece done, or resumed by the driver); one the list has no
    // memory for waits in held_ until the queue's thread can move it in.
    void requeue_locked(request* req);
    bool move_held_locked();   // true when nothing is held back any more
    request* take_held_locked();   // the first request held back, out of the list; nullptr when none
    bool starved_ = false;     // the last pump found no memory to take the next request: the thread tries again
    std::mutex mutex_;
    std::condition_variable cv_;
    turn_list waiting_;
    request* held_first_ = nullptr;   // held back, in order, linked by next_held: they allocate nothing
    request* held_last_ = nullptr;
    request* current_ = nullptr;
    bool current_left_ = false;
    bool callback_returned_ = false;
    bool powered_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class interrupt {
public:
    interrupt(device* dev, const interrupt_config& config);
    ~interrupt();
    void line(bool asserted);
    void connect(bool on);
    bool queue_dpc();
    void acquire()
    {
        lock_.lock();
        lock_owner_.store(std::this_thread::get_id());
    }
    void release()
    {
        lock_owner_.store(std::thread::id{});
        lock_.unlock();
    }
    device* const dev;
    const interrupt_config config;

    // How long a DPC left to the thread that ran its ISR waits for that thread before the interrupt's own
    // thread runs it (only when the ISR left the line asserted, which ours never does).
    static constexpr std::chrono::milliseconds deferred_dpc_bound{1};
    // How long after the last deferred DPC the interrupt's thread keeps looking for one every deferred_dpc_bound.
    static constexpr std::chrono::milliseconds deferred_dpc_linger{100};

private:
    void run();
    bool run_isr();   // takes lock_; called with busy_ set and state_ not held
    void run_dpc_holding_lock();   // called with lock_ held (released on return), busy_ set, state_ not held
    bool thread_has_work() const;   // state_ held
    // Lock order: state_ is never held while lock_ is taken or the ISR or DPC runs (a try_lock under state_
    // never waits, so it is allowed).
    std::mutex lock_;    // the interrupt lock: held by the ISR and, with automatic serialization, the DPC
    std::atomic<std::thread::id> lock_owner_{};   // the thread holding lock_, if any
    std::mutex state_;   // guards the fields below
    std::condition_variable cv_;
    bool asserted_ = false;
    uint64_t line_changes_ = 0;
    uint64_t unclaimed_at_ = UINT64_MAX;
    bool connected_ = false;
    bool dpc_queued_ = false;
    bool busy_ = false;   // an ISR or a DPC runs (on any thread)
    bool stop_ = false;
    // A DPC queued by an ISR that ran on the asserting thread is left to that thread: it runs it when it reports
    // the line released, which the board does on the same thread as soon as the ISR has returned.
    bool dpc_deferred_ = false;
    std::thread::id deferred_to_;
    std::chrono::steady_clock::time_point deferred_at_;
    bool thread_waits_for_deferred_ = false;   // the interrupt's thread is in its timed wait for a deferred DPC
    int connect_waiters_ = 0;                  // threads in connect(false), waiting for the ISR and DPC to end
    std::thread thread_;
};

class dma_adapter {
public:
    device* dev = nullptr;
    dma_bus* bus = nullptr;
};

class dma_enabler {
public:
    dma_adapter adapter;
    uint64_t maximum_length = 0;
};

class common_buffer {
public:
    dma_bus* bus = nullptr;
    uint8_t* memory = nullptr;
    size_t length = 0;
    uint64_t bus_address = 0;
};

class device {
public:
    ~device();
    device_host::impl* host = nullptr;
    device_init init;
    void* context = nullptr;
    std::function<void(void*)> free_context;
    std::vector<std::unique_ptr<queue>> queues;
    queue* routes[2] = {nullptr, nullptr};
    std::vector<std::unique_ptr<interrupt>> interrupts;
    std::vector<std::unique_ptr<dma_enabler>> enablers;
    std::vector<std::unique_ptr<spin_lock>> spin_locks;
    std::vector<std::unique_ptr<wait_lock>> wait_locks;
    std::vector<std::unique_ptr<timer>> timers;
    std::vector<std::string> interfaces;
    uint32_t alignment = 0;
    std::atomic<bool> failed{false};
};

// Host side of a device (device_host::impl), as the framework's objects reach it.
struct device_host::impl : interrupt_sink {
    impl(bus_device& b, entry_point entry, host_options o);
    void interrupt_line(bool asserted) override;
    bus_device& board;
    entry_point driver_entry;
    host_options options;
    clock_source* time_source;
    dma_bus bus;
    driver drv;
    std::unique_ptr<device> dev;
    std::mutex mutex;
    bool started = false;
    bool in_d0 = false;
    std::vector<std::weak_ptr<open_handle::state>> handles;
    static constexpr uint64_t bar0_start = 0xFE000000ull;
};

// Register windows mapped by map_io_space.
void register_window(uintptr_t base, uint32_t length, bus_device* board);
void unregister_window(uintptr_t base);

} // namespace kdf
