// Kernel framework layer: the small set of framework services the board's driver is written against, run in a
// user-mode host (see host.h). Objects are handed to the driver as plain pointers, as a kernel framework hands
// out handles; objects created on a device are freed with it.
//
// Execution contexts (the rules the driver keeps):
// - request callbacks of a sequential queue run one at a time, on the submitting thread or on the queue's thread;
// - the ISR and the DPC of an interrupt run on the interrupt's own thread; with automatic serialization the DPC
//   holds the interrupt lock, which the ISR also holds;
// - timer callbacks run on the clock's thread;
// - the file-close callback runs on the thread that closes the handle, after the handle's queued requests ran.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kdf {

// ---------------------------------------------------------------------------------------------------------------
// Status values (NT status words).
using NTSTATUS = uint32_t;
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_DEVICE_BUSY = 0x80000011;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = 0xC000000E;
constexpr NTSTATUS STATUS_NO_SUCH_FILE = 0xC000000F;
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
constexpr NTSTATUS STATUS_NO_MEMORY = 0xC0000017;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NTSTATUS STATUS_END_OF_FILE = 0xC0000011;
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024;
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = 0xC0000033;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
constexpr NTSTATUS STATUS_FILE_TOO_LARGE = 0xC0000904;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;
constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = 0xC0000182;
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = 0xC0000184;
constexpr NTSTATUS STATUS_NOT_FOUND = 0xC0000225;

inline bool nt_success(NTSTATUS s) { return static_cast<int32_t>(s) >= 0; }

// ---------------------------------------------------------------------------------------------------------------
// Kernel debugger output. Levels: 0 error, 1 warning, 2 trace.
constexpr int DEBUG_ERROR = 0;
constexpr int DEBUG_WARNING = 1;
constexpr int DEBUG_TRACE = 2;

void debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where debugger messages go. The default sink writes errors and warnings to standard error.
using debug_sink = std::function<void(int level, std::string_view text)>;
debug_sink set_debug_sink(debug_sink sink);   // returns the previous sink; an empty sink restores the default
class client_process;
class request;
// The client process whose request the calling thread dispatches at the moment (inside a queue's dispatch callback,
// where the driver's messages about a request are printed), else nullptr: a sink may tell the clients' messages apart.
client_process* dispatching_process();
// While it lives, dispatching_process() names the request's client on the calling thread (and keeps that client's
// record): for the driver's work on a request it holds, done off its queue, whose messages are that client's too.
class serving_request {
public:
    explicit serving_request(request* req);
    ~serving_request();
    serving_request(const serving_request&) = delete;
    serving_request& operator=(const serving_request&) = delete;

private:
    std::shared_ptr<client_process> process_;
    client_process* previous_;
};

// Collects every debugger message while it lives (for tests); restores the previous sink when destroyed.
class debug_capture {
public:
    debug_capture();
    ~debug_capture();
    debug_capture(const debug_capture&) = delete;
    debug_capture& operator=(const debug_capture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    size_t count(std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    debug_sink previous_;
};

// ---------------------------------------------------------------------------------------------------------------
// Pool memory and resource accounting with fault injection. Every allocating framework call (pool, memory
// descriptor lists, scatter/gather lists, common buffers, framework objects) counts as one allocation; the
// injector makes the Nth allocation from its arming fail.
void* pool_alloc(size_t bytes);   // nullptr when exhausted (or an injected failure); contents undefined
void pool_free(void* block);

namespace fault {
void fail_nth_allocation(uint64_t n);   // 1 = the next allocation fails; 0 disarms
void clear();
uint64_t allocations_seen();            // allocations counted since the injector was last armed or cleared
bool next_allocation_fails();           // used by the framework itself: counts one allocation
} // namespace fault

struct resource_counts {
    int64_t pool_blocks = 0;
    int64_t mdls = 0;
    int64_t locked_ranges = 0;
    int64_t sg_lists = 0;
    int64_t common_buffers = 0;
    int64_t bus_mappings = 0;
    int64_t event_references = 0;
    bool operator==(const resource_counts&) const = default;
};
resource_counts outstanding_resources();
std::string to_string(const resource_counts& counts);

// ---------------------------------------------------------------------------------------------------------------
// Synchronisation.
class spin_lock {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// A lock that may be held across waits; acquire takes an optional timeout (negative = none).
class wait_lock {
public:
    NTSTATUS acquire(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    void release();

private:
    std::timed_mutex mutex_;
};

// Kernel event: notification (stays signalled until reset) or synchronization (a wait consumes the signal).
class kernel_event {
public:
    explicit kernel_event(bool synchronization = true, bool signalled = false)
        : synchronization_(synchronization), signalled_(signalled) {}
    void set();
    void reset();
    bool read_state() const;
    // STATUS_SUCCESS or STATUS_TIMEOUT; a negative timeout waits without bound.
    NTSTATUS wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

private:
    const bool synchronization_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

void memory_barrier();
void delay_execution(std::chrono::microseconds duration);

// ---------------------------------------------------------------------------------------------------------------
// Clocks and one-shot timers. A clock runs scheduled callbacks when their time comes: the system clock from its
// own thread, a manual clock from the thread that advances it.
class clock_source {
public:
    virtual ~clock_source() = default;
    virtual std::chrono::nanoseconds now() const = 0;
    virtual uint64_t schedule(std::chrono::nanoseconds deadline, std::function<void()> callback) = 0;
    virtual bool cancel(uint64_t id) = 0;   // true when the callback was still pending (it will not run)
};

clock_source& system_clock();

class manual_clock final : public clock_source {
public:
    std::chrono::nanoseconds now() const override;
    uint64_t schedule(std::chrono::nanoseconds deadline, std::function<void()> callback) override;
    bool cancel(uint64_t id) override;
    void advance(std::chrono::nanoseconds by);   // runs every callback that falls due, in deadline order

private:
    struct entry {
        std::chrono::nanoseconds deadline;
        uint64_t id;
        std::function<void()> callback;
    };
    mutable std::mutex mutex_;
    std::chrono::nanoseconds now_{0};
    uint64_t next_id_ = 1;
    std::vector<entry> entries_;
};

class timer {
public:
    timer(clock_source& source, std::function<void()> callback) : clock_(source), callback_(std::move(callback)) {}
    ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;
    // Arms (or re-arms) the timer; true when it was already pending.
    bool start(std::chrono::nanoseconds due);
    // Disarms; with wait, also waits for a running callback to return (never call that from the callback).
    bool stop(bool wait);
    clock_source& source() const { return clock_; }

private:
    void fire(uint64_t generation);
    clock_source& clock_;
    std::function<void()> callback_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t id_ = 0;
    uint64_t generation_ = 0;
    bool pending_ = false;
    int running_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Work that may wait on one client (writes into its memory, signals of its events), run in the order it was handed
// over on a thread of the queue's own (made with the first work), so that whoever hands work over never waits on
// that client. post refuses work past the bound (or when the system gives the queue no thread): the caller counts
// it as lost. When the queue goes, the work still queued runs first; a thread still busy after ending_bound is left
// to end on its own (work keeps alive what it uses).
class work_queue {
public:
    static constexpr size_t default_bound = 65536;
    static constexpr std::chrono::seconds ending_bound{10};
    explicit work_queue(size_t bound = default_bound);
    ~work_queue();
    work_queue(const work_queue&) = delete;
    work_queue& operator=(const work_queue&) = delete;
    bool post(std::function<void()> work);
    // The same past the bound, for work that must run (whoever posts it bounds how much of it there is).
    bool post_always(std::function<void()> work);
    uint64_t refused() const;   // work refused so far
    // How long the work that runs now has been running (zero while none runs).
    std::chrono::steady_clock::duration running_for() const;

private:
    struct state;
    bool add(std::function<void()>&& work, bool past_bound);
    const size_t bound_;
    std::shared_ptr<state> state_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------------------------
// Client side objects: the memory of a client process, its events and its handle table.

// An event of a client process that the driver may signal. The host maps it to whatever the client waits on.
class event_object {
public:
    virtual ~event_object() = default;
    virtual void signal() = 0;
    virtual void reset() = 0;
};

// In-process client event: counts signals; waits are bounded.
class counting_event final : public event_object {
public:
    void signal() override;
    void reset() override;
    uint64_t signals() const;
    // Waits until at least n signals have been counted in total.
    bool wait_for_signals(uint64_t n, std::chrono::milliseconds timeout) const;
    // Auto-reset wait: true (and the signalled state is consumed) when signalled within the timeout.
    bool wait(std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    uint64_t signals_ = 0;
    bool signalled_ = false;
};

// The address space of a client process as the driver reaches it.
class user_memory {
public:
    virtual ~user_memory() = default;
    // STATUS_SUCCESS when [address, address + length) is mapped in the client (writable when write is set),
    // else STATUS_ACCESS_VIOLATION.
    virtual NTSTATUS probe(uint64_t address, uint64_t length, bool write) = 0;
    // A pointer through which this process may reach the range directly, or nullptr.
    virtual void* direct(uint64_t address, uint64_t length) = 0;
    // The same, and keep receives what keeps that pointer valid (empty: the pointer stays valid as long as this
    // object). A locked range asks once, when it is locked, and holds keep until it is unlocked.
    virtual void* direct_held(uint64_t address, uint64_t length, std::shared_ptr<void>& keep)
    {
        keep.reset();
        return direct(address, length);
    }
    virtual bool write(uint64_t address, const void* data, size_t length) = 0;
    virtual bool read(uint64_t address, void* data, size_t length) = 0;
    // The queue that writes into this memory go through when they may wait on its owner (a client process whose
    // memory may not answer): the device's writes are then posted there and land in order on the queue's thread,
    // so that nothing else waits for them. nullptr (the default): writes are done at once by whoever asks.
    virtual work_queue* write_queue() { return nullptr; }
    // The queue on which ranges of this memory are locked (probe_and_lock_pages) when that may take long or wait on
    // its owner (asking the owner's map, making pages present): a driver that serves other clients meanwhile locks
    // them there. nullptr (the default): locking is quick and done by whoever asks.
    virtual work_queue* lock_queue() { return nullptr; }
};

// This process's own memory (the in-process client). Probing checks the process's memory map.
std::shared_ptr<user_memory> local_user_memory();
// Checks a range against a process's memory map ("/proc/self/maps", "/proc/<pid>/maps"): STATUS_SUCCESS when
// every byte is mapped readable (and writable when write is set), else STATUS_ACCESS_VIOLATION.
NTSTATUS probe_mapped_range(const std::string& maps_path, uint64_t address, uint64_t length, bool write);
// The same check over a memory map's text.
NTSTATUS probe_mapped_range(std::istream& maps, uint64_t address, uint64_t length, bool write);

constexpr uint32_t EVENT_MODIFY_STATE = 0x0002;
constexpr uint32_t EVENT_ALL_ACCESS = 0x1F0003;

class client_process {
public:
    // turns: the client process the handle belongs to, as the device's queues tell clients apart when they give
    // turns (see queue_config): the handles of one process share one key, so that a process takes one turn
    // whatever number of handles it holds. 0 for a host that does not tell its clients apart.
    explicit client_process(std::shared_ptr<user_memory> memory = local_user_memory(), uint64_t turns = 0);
    uint64_t turns() const { return turns_; }
    user_memory& memory() { return *memory_; }
    std::shared_ptr<user_memory> memory_ptr() const { return memory_; }
    // Handle table. insert chooses a new value; insert_at uses the caller's value (e.g. a passed descriptor).
    uint64_t insert_handle(std::shared_ptr<event_object> object, uint32_t access = EVENT_ALL_ACCESS);
    void insert_handle_at(uint64_t value, std::shared_ptr<event_object> object, uint32_t access = EVENT_ALL_ACCESS);
    void close_handle(uint64_t value);
    // STATUS_INVALID_HANDLE for an unknown value, STATUS_ACCESS_DENIED without the desired access.
    NTSTATUS reference_event(uint64_t value, uint32_t desired_access, std::shared_ptr<event_object>& out);

private:
    struct entry {
        uint64_t value;
        std::shared_ptr<event_object> object;
        uint32_t access;
    };
    std::shared_ptr<user_memory> memory_;
    const uint64_t turns_;
    std::mutex mutex_;
    std::vector<entry> handles_;
    uint64_t next_value_ = 0x104;
};

// A referenced event object as the driver holds it (counted in outstanding_resources while it lives).
class event_reference {
public:
    event_reference() = default;
    explicit event_reference(std::shared_ptr<event_object> object);
    ~event_reference();
    event_reference(event_reference&& other) noexcept;
    event_reference& operator=(event_reference&& other) noexcept;
    event_reference(const event_reference&) = delete;
    event_reference& operator=(const event_reference&) = delete;
    explicit operator bool() const { return static_cast<bool>(object_); }
    void signal() const { if (object_) object_->signal(); }
    void reset() const { if (object_) object_->reset(); }
    void release();

private:
    std::shared_ptr<event_object> object_;
};

// ---------------------------------------------------------------------------------------------------------------
// Memory descriptor lists: user range locking.
struct mdl;
mdl* allocate_mdl(uint64_t user_address, uint64_t length);   // nullptr on exhaustion
void free_mdl(mdl* list);
// Checks the range in the client's address space and locks it; the fault's status when it is not there.
NTSTATUS probe_and_lock_pages(mdl* list, client_process& process, bool write_access);
// The same in the memory given (which the list keeps while it is locked), from any thread.
NTSTATUS probe_and_lock_pages(mdl* list, const std::shared_ptr<user_memory>& memory, bool write_access);
void unlock_pages(mdl* list);
bool pages_locked(const mdl* list);
void* mdl_system_address(mdl* list);   // nullptr when the pages cannot be mapped
uint64_t mdl_byte_count(const mdl* list);

// ---------------------------------------------------------------------------------------------------------------
// Firmware files below the system folder. A path in the system's form ("\SystemRoot\folder\file.bin") names
// the file below the system root (cxp_os/system_root.h: CORVANE_CXP_SYSROOT as the process started, else the folder
// "sysroot" beside the running program). Backslashes become '/'; a path outside the system root, or with an empty, "." or ".." component, is refused
// (STATUS_OBJECT_NAME_INVALID). Files are opened for reading only, and a file larger than
// SYSTEM_FILE_MAX_BYTES is refused with STATUS_FILE_TOO_LARGE. Only regular files open (a FIFO or a device
// gives STATUS_OBJECT_TYPE_MISMATCH at once, without waiting on it), and a link in the tree may lead anywhere
// inside the system root but not out of it (STATUS_ACCESS_DENIED).
constexpr uint64_t SYSTEM_FILE_MAX_BYTES = 256ull * 1024 * 1024;

class system_file;
// The file's local path for a system path, or an empty text when the path is refused.
std::string system_file_local_path(std::string_view system_path);
// Opens the file and reports its size. A missing file gives STATUS_OBJECT_NAME_NOT_FOUND, a missing folder
// STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS system_file_open(std::string_view system_path, system_file** out, uint64_t* size);
// Reads from offset; *read is the count actually read (short at the end of the file).
NTSTATUS system_file_read(system_file* file, uint64_t offset, void* buffer, size_t length, size_t* read);
void system_file_close(system_file* file);

// ---------------------------------------------------------------------------------------------------------------
// Register windows. The pointer that map_io_space returns spans a reservation that faults on any direct access:
// the driver reaches registers only through these accessors, which forward to the board.
uint32_t read_register(const volatile uint32_t* reg);
void write_register(volatile uint32_t* reg, uint32_t value);

// ---------------------------------------------------------------------------------------------------------------
// Devices, queues, requests, interrupts, DMA.
class driver;
class device;
class queue;
class request;
class interrupt;
class file_object;
class dma_enabler;
class dma_adapter;
class common_buffer;

enum class power_state { d0, d3 };

struct memory_resource {
    uint64_t start = 0;
    uint32_t length = 0;
};
struct resource_list {
    std::vector<memory_resource> memory;   // translated memory resources in order
};

struct pnp_power_callbacks {
    NTSTATUS (*prepare_hardware)(device*, const resource_list& translated) = nullptr;
    NTSTATUS (*release_hardware)(device*) = nullptr;
    NTSTATUS (*d0_entry)(device*, power_state previous) = nullptr;
    NTSTATUS (*d0_exit)(device*, power_state target) = nullptr;
};

// Collected by the device-add callback before device_create.
struct device_init {
    bool direct_io = false;
    pnp_power_callbacks pnp;
    void (*file_close)(file_object*) = nullptr;
    void* framework = nullptr;   // set by the framework
};

struct driver_config {
    NTSTATUS (*device_add)(driver*, device_init*) = nullptr;
};
NTSTATUS driver_create(driver* drv, const driver_config& config);

// Device with a typed context (value-initialised, destroyed with the device).
NTSTATUS device_create_raw(device_init* init, std::function<void*()> make_context, std::function<void(void*)> free_context,
                           device** out);
template <class Context>
NTSTATUS device_create(device_init* init, device** out)
{
    return device_create_raw(init, [] { return static_cast<void*>(new Context{}); },
                             [](void* p) { delete static_cast<Context*>(p); }, out);
}
void* device_context_raw(device* dev);
template <class Context>
Context* device_context(device* dev) { return static_cast<Context*>(device_context_raw(dev)); }

void device_set_alignment_requirement(device* dev, uint32_t mask);
NTSTATUS device_create_interface(device* dev, std::string_view interface_class, std::string_view reference);
void device_set_failed(device* dev, bool restart);
clock_source& device_clock(device* dev);

// Identity the bus reports for the device.
bool device_has_physical_device(device* dev);
NTSTATUS device_get_bus_number(device* dev, uint32_t* bus);
NTSTATUS device_get_address(device* dev, uint32_t* address);   // device number << 16 | function
NTSTATUS device_get_hardware_id(device* dev, std::string* id);

// The PCI bus interface: configuration space access.
struct bus_interface {
    device* owner = nullptr;
    uint32_t version = 0;
    // Bytes transferred (0 on failure); offsets and lengths in bytes, whole 32-bit words.
    uint32_t get_bus_data(uint32_t offset, void* buffer, uint32_t length) const;
    uint32_t set_bus_data(uint32_t offset, const void* buffer, uint32_t length) const;
    void dereference();
};
NTSTATUS device_query_bus_interface(device* dev, uint16_t version, bus_interface* out);

// Register window mapping of a translated memory resource.
volatile uint32_t* map_io_space(device* dev, uint64_t start, uint32_t length);   // nullptr on failure
void unmap_io_space(volatile uint32_t* base, uint32_t length);

// Queues.
enum class dispatch_type { sequential };
enum class request_type { device_control, write };
// A sequential queue dispatches one request at a time, in turns of the client processes whose requests wait (one
// request of each such process, in the order they came, then again; a process's own requests in the order they came),
// so that a request waits for at most one request of each other process, however many handles that process holds.
struct queue_config {
    dispatch_type dispatch = dispatch_type::sequential;
    bool power_managed = true;   // held (not dispatched) while the device is outside D0
    void (*io_device_control)(queue*, request*, size_t output_length, size_t input_length, uint32_t code) = nullptr;
    void (*io_write)(queue*, request*, size_t length) = nullptr;
};
NTSTATUS queue_create(device* dev, const queue_config& config, queue** out);
NTSTATUS device_configure_request_dispatching(device* dev, queue* q, request_type type);
device* queue_get_device(queue* q);

// Requests: buffered input, direct output.
NTSTATUS request_retrieve_input_buffer(request* req, size_t minimum, void** buffer, size_t* length);
NTSTATUS request_retrieve_output_buffer(request* req, size_t minimum, void** buffer, size_t* length);
file_object* request_get_file_object(request* req);
device* file_object_get_device(file_object* file);
client_process* request_get_process(request* req);
uint32_t request_get_code(request* req);
void request_complete(request* req, NTSTATUS status);
void request_complete_with_information(request* req, NTSTATUS status, uint64_t information);
// The driver keeps the request and completes it later; its queue goes on with the next request.
void request_keep_pending(request* req);
// For long requests, called from the dispatch callback before it returns: the driver did a bounded piece of the request
// and wants the rest later. The request goes back into its queue as its process's next request, the queue goes on
// with the next turn, and the dispatch callback runs again with the request when the process's turn comes, on the
// queue's own thread, progress kept (request_get_progress). A request whose handle closes meanwhile is completed with STATUS_CANCELLED instead.
void request_continue_later(request* req, uint64_t progress);
// The driver kept the request (request_keep_pending) while work elsewhere went on, and gives it back to its queue:
// it goes in as its process's next request, and the dispatch callback runs again with it in its turn, progress kept,
// as after request_continue_later. From any thread, once per keep; a request whose handle has closed is completed
// with STATUS_CANCELLED when its turn comes instead.
void request_resume(request* req, uint64_t progress);
// What the request's last request_continue_later or request_resume recorded; 0 at its first dispatch.
uint64_t request_get_progress(request* req);

// Interrupts.
struct interrupt_config {
    bool (*isr)(interrupt*, uint32_t message_id) = nullptr;
    void (*dpc)(interrupt*, device*) = nullptr;
    bool automatic_serialization = true;
};
NTSTATUS interrupt_create(device* dev, const interrupt_config& config, interrupt** out);
bool interrupt_queue_dpc(interrupt* irq);
device* interrupt_get_device(interrupt* irq);
void interrupt_acquire_lock(interrupt* irq);
void interrupt_release_lock(interrupt* irq);

// Framework objects parented to the device.
NTSTATUS spin_lock_create(device* dev, spin_lock** out);
NTSTATUS wait_lock_create(device* dev, wait_lock** out);
NTSTATUS timer_create(device* dev, std::function<void()> callback, timer** out);

// DMA.
enum class dma_profile { scatter_gather_64_duplex };
enum class dma_direction { from_device, to_device };
NTSTATUS dma_enabler_create(device* dev, dma_profile profile, uint64_t maximum_length, dma_enabler** out);
dma_adapter* dma_enabler_get_adapter(dma_enabler* enabler, dma_direction direction);

struct sg_element {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
struct sg_list {
    uint32_t count;
    uint32_t reserved;
    sg_element elements[1];   // count elements follow
};
using sg_list_ready = void (*)(sg_list* list, void* context);

// Size of the list for a range of an MDL, and the number of map registers it takes.
NTSTATUS dma_calculate_sg_list_size(dma_adapter* adapter, mdl* list, uint64_t length, size_t* bytes, uint32_t* map_registers);
// Builds the list into the caller's memory and calls ready with it (possibly on another thread).
NTSTATUS dma_build_sg_list(dma_adapter* adapter, mdl* list, uint64_t length, void* memory, size_t bytes,
                           dma_direction direction, sg_list_ready ready, void* context);
void dma_put_sg_list(dma_adapter* adapter, sg_list* list);

NTSTATUS common_buffer_create(dma_enabler* enabler, size_t length, common_buffer** out);
void common_buffer_delete(common_buffer* buffer);
void* common_buffer_virtual_address(common_buffer* buffer);
uint64_t common_buffer_logical_address(common_buffer* buffer);

} // namespace kdf
