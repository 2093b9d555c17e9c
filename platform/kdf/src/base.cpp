// Debugger output, pool memory with fault injection, locks, events, clocks and timers, client processes.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kdf {

// ---------------------------------------------------------------------------------------------------------------
// Debugger output.
namespace {
// A function-local static is built on first use, so messages printed while other static objects
// are being constructed already find a working lock. The mutex is held for the whole sink call,
// which keeps messages from different threads in sequence.
std::mutex& sink_mutex()
{
    static std::mutex m;
    return m;
}
// Touched only with sink_mutex() held. An empty function stands for default_sink, which is also
// the state before anyone installs a sink.
debug_sink& current_sink()
{
    static debug_sink sink;
    return sink;
}
void default_sink(int level, std::string_view text)
{
    if (level <= DEBUG_WARNING)
        std::fprintf(stderr, "%.*s", static_cast<int>(text.size()), text.data());
}
} // namespace

// The sink runs with sink_mutex() held, and that mutex is not recursive: a sink must not call
// debug_print or set_debug_sink itself.
void debug_print(int level, const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result is a formatting error; the buffer then holds nothing usable, so the
    // message is dropped.
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, not what fits. A message of 1500
    // characters gives n = 1500, and the view is cut to the 1023 that are in the buffer before its
    // terminator.
    std::string_view text(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
    std::lock_guard lock(sink_mutex());
    if (current_sink())
        current_sink()(level, text);
    else
        default_sink(level, text);
}

debug_sink set_debug_sink(debug_sink sink)
{
    std::lock_guard lock(sink_mutex());
    debug_sink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

// The sink stored here captures this, so the object must stay at its address while installed; the
// deleted copy operations ensure that. The lock order is sink mutex first, then mutex_.
debug_capture::debug_capture()
{
    previous_ = set_debug_sink([this](int, std::string_view text) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    });
}

// set_debug_sink waits for sink_mutex(), so a message being delivered on another thread is
// finished before lines_ and mutex_ go away. Nested captures must end in reverse order, or an
// ended one would be put back as the sink.
debug_capture::~debug_capture() { set_debug_sink(std::move(previous_)); }

std::vector<std::string> debug_capture::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

bool debug_capture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines that contain the text, not occurrences: a line with the text twice adds one.
size_t debug_capture::count(std::string_view text) const
{
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void debug_capture::clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Pool, fault injection and accounting.
namespace {
// Number of the allocation that is to fail, counted from arming; 0 means disarmed.
std::atomic<uint64_t> g_fail_at{0};
std::atomic<uint64_t> g_seen{0};
} // namespace

resource_counters& counters()
{
    static resource_counters c;
    return c;
}

namespace fault {
void fail_nth_allocation(uint64_t n)
{
    g_seen = 0;
    g_fail_at = n;
}
// Disarms before restarting the count, so that an allocation between the two stores cannot reach
// the old target on the new count.
void clear()
{
    g_fail_at = 0;
    g_seen = 0;
}
uint64_t allocations_seen() { return g_seen.load(); }
// The atomic increment gives each caller its own number, so one caller at most meets the target.
// After fail_nth_allocation(3), calls one and two return false, the third sees 3 == 3, disarms and
// returns true, and the fourth succeeds again.
bool next_allocation_fails()
{
    uint64_t seen = ++g_seen;
    uint64_t at = g_fail_at.load();
    if (at != 0 && seen == at) {
        g_fail_at = 0;
        return true;
    }
    return false;
}
} // namespace fault

void* pool_alloc(size_t bytes)
{
    if (fault::next_allocation_fails())
        return nullptr;
    // malloc(0) may return nullptr, which callers would take for exhaustion, so an empty request
    // gets one byte.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p)
        ++counters().pool_blocks;
    return p;
}

void pool_free(void* block)
{
    if (!block)
        return;
    --counters().pool_blocks;
    std::free(block);
}

// The counters are read one after another without a common lock, so the result is a consistent
// picture only while no other thread takes or releases resources.
resource_counts outstanding_resources()
{
    auto& c = counters();
    resource_counts r;
    r.pool_blocks = c.pool_blocks;
    r.mdls = c.mdls;
    r.locked_ranges = c.locked_ranges;
    r.sg_lists = c.sg_lists;
    r.common_buffers = c.common_buffers;
    r.bus_mappings = c.bus_mappings;
    r.event_references = c.event_references;
    return r;
}

std::string to_string(const resource_counts& c)
{
    // Large enough for the extremes: seven numbers of at most 20 characters and 49 characters of
    // labels make 189.
    char text[256];
    std::snprintf(text, sizeof text,
                  "pool %lld, mdl %lld, locked %lld, sg %lld, common %lld, bus %lld, events %lld",
                  static_cast<long long>(c.pool_blocks), static_cast<long long>(c.mdls),
                  static_cast<long long>(c.locked_ranges), static_cast<long long>(c.sg_lists),
                  static_cast<long long>(c.common_buffers), static_cast<long long>(c.bus_mappings),
                  static_cast<long long>(c.event_references));
    return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Locks and events.
NTSTATUS wait_lock::acquire(std::chrono::milliseconds timeout)
{
    // A negative timeout waits without bound, while zero tries without waiting. As with any
    // standard mutex, the thread that acquired the lock must be the one that releases it.
    if (timeout.count() < 0) {
        mutex_.lock();
        return STATUS_SUCCESS;
    }
    return mutex_.try_lock_for(timeout) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void wait_lock::release() { mutex_.unlock(); }

void kernel_event::set()
{
    std::lock_guard lock(mutex_);
    signalled_ = true;
    // Everyone is woken even for a synchronization event; the first waiter to get the mutex clears
    // the flag in wait, and the others find it false and go on waiting. Signals do not add up: two
    // calls before a wait release one waiter.
    cv_.notify_all();
}

void kernel_event::reset()
{
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool kernel_event::read_state() const
{
    std::lock_guard lock(mutex_);
    return signalled_;
}

NTSTATUS kernel_event::wait(std::chrono::nanoseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an event that is already signalled returns at
    // once and a zero timeout just polls the state.
    if (timeout.count() < 0)
        cv_.wait(lock, [&] { return signalled_; });
    else if (!cv_.wait_for(lock, timeout, [&] { return signalled_; }))
        return STATUS_TIMEOUT;
    if (synchronization_)
        signalled_ = false;
    return STATUS_SUCCESS;
}

void memory_barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void delay_execution(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

void counting_event::signal()
{
    std::lock_guard lock(mutex_);
    ++signals_;
    signalled_ = true;
    cv_.notify_all();
}

// Clears only the signalled state; the running total in signals_ stays, so wait_for_signals still
// sees earlier signals.
void counting_event::reset()
{
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

uint64_t counting_event::signals() const
{
    std::lock_guard lock(mutex_);
    return signals_;
}

bool counting_event::wait_for_signals(uint64_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return signals_ >= n; });
}

bool counting_event::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return signalled_; }))
        return false;
    signalled_ = false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Clocks and timers.
namespace {
class system_clock_impl final : public clock_source {
public:
    // The thread starts inside the initialiser list. Members are initialised in declaration order,
    // so thread_ has to stay the last one: run() uses the mutex, the entries and stop_ straight
    // away.
    system_clock_impl() : start_(std::chrono::steady_clock::now()), thread_([this] { run(); }) {}
    // Lets a running callback finish, then joins. Entries still scheduled are discarded without
    // being run.
    ~system_clock_impl() override
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }
    std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now() - start_; }
    uint64_t schedule(std::chrono::nanoseconds deadline, std::function<void()> callback) override
    {
        std::lock_guard lock(mutex_);
        uint64_t id = next_id_++;
        entries_.push_back({deadline, id, std::move(callback)});
        // Wakes the thread to choose its earliest deadline again: it may be sleeping until 50 ms
        // while the new entry is due at 10 ms.
        cv_.notify_all();
        return id;
    }
    // run() removes an entry before calling it, so a callback that has started, or is about to, is
    // no longer found and gives false.
    bool cancel(uint64_t id) override
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.id == id; });
        if (it == entries_.end())
            return false;
        entries_.erase(it);
        return true;
    }

private:
    struct entry {
        std::chrono::nanoseconds deadline;
        uint64_t id;
        std::function<void()> callback;
    };
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = std::min_element(entries_.begin(), entries_.end(),
                                       [](const entry& a, const entry& b) { return a.deadline < b.deadline; });
            auto due = it->deadline;
            auto current = now();
            if (due > current) {
                // Ends early on a new entry, on stop or spuriously; in each case the loop starts
                // over and looks at the entries and the time afresh.
                cv_.wait_for(lock, due - current);
                continue;
            }
            auto callback = std::move(it->callback);
            entries_.erase(it);
            // The callback runs unlocked so that it may schedule or cancel on this clock. It also
            // occupies the only thread, so a slow callback delays all later ones.
            lock.unlock();
            callback();
            lock.lock();
        }
    }
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<entry> entries_;
    uint64_t next_id_ = 1;
    bool stop_ = false;
    std::thread thread_;
};
} // namespace

clock_source& system_clock()
{
    static system_clock_impl instance;
    return instance;
}

std::chrono::nanoseconds manual_clock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

uint64_t manual_clock::schedule(std::chrono::nanoseconds deadline, std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    entries_.push_back({deadline, id, std::move(callback)});
    return id;
}

bool manual_clock::cancel(uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.id == id; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

// Steps through time instead of jumping, so callbacks see now() at their own deadline. From 0 with
// entries at 5 and 12, advance(10) runs the first at 5; if that schedules one for 8, it runs too,
// and the clock ends at 10 with 12 still waiting.
void manual_clock::advance(std::chrono::nanoseconds by)
{
    std::unique_lock lock(mutex_);
    const auto target = now_ + by;
    for (;;) {
        auto it = std::min_element(entries_.begin(), entries_.end(),
                                   [](const entry& a, const entry& b) { return a.deadline < b.deadline; });
        if (it == entries_.end() || it->deadline > target)
            break;
        // An entry scheduled with a deadline already past must not move the clock backwards.
        now_ = std::max(now_, it->deadline);
        auto callback = std::move(it->callback);
        entries_.erase(it);
        lock.unlock();
        callback();
        lock.lock();
    }
    now_ = target;
}

// Waits for a running callback, so a timer must not be destroyed from its own callback: running_
// could then never reach 0.
timer::~timer() { stop(true); }

bool timer::start(std::chrono::nanoseconds due)
{
    std::lock_guard lock(mutex_);
    bool was_pending = pending_ && clock_.cancel(id_);
    // cancel comes too late when the clock has already taken the old callback out. The new
    // generation makes that late fire() return without effect, so only the latest arming counts.
    uint64_t generation = ++generation_;
    pending_ = true;
    // Scheduled with mutex_ held: should the callback fall due at once, fire() waits until id_ is
    // stored. The order is timer mutex, then clock mutex; the clocks call back with their own
    // mutex released, so the two never cross.
    id_ = clock_.schedule(clock_.now() + due, [this, generation] { fire(generation); });
    return was_pending;
}

bool timer::stop(bool wait)
{
    std::unique_lock lock(mutex_);
    bool was_pending = pending_ && clock_.cancel(id_);
    pending_ = false;
    ++generation_;
    if (wait)
        cv_.wait(lock, [&] { return running_ == 0; });
    return was_pending;
}

void timer::fire(uint64_t generation)
{
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_)
            return;
        // Cleared before the callback runs, so that the callback can re-arm the timer with
        // start(); mutex_ is free during the call for the same reason.
        pending_ = false;
        ++running_;
    }
    callback_();
    std::lock_guard lock(mutex_);
    --running_;
    // Notified under the lock, so a stop(true) that waits cannot return, and its caller destroy
    // cv_, before the notification is done.
    cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------------------------
// Client processes and event references.
client_process::client_process(std::shared_ptr<user_memory> memory, uint64_t turns)
    : memory_(std::move(memory)), turns_(turns)
{
}

uint64_t client_process::insert_handle(std::shared_ptr<event_object> object, uint32_t access)
{
    std::lock_guard lock(mutex_);
    uint64_t value = next_value_;
    next_value_ += 4;
    handles_.push_back({value, std::move(object), access});
    return value;
}

void client_process::insert_handle_at(uint64_t value, std::shared_ptr<event_object> object, uint32_t access)
{
    std::lock_guard lock(mutex_);
    // Any earlier entry under this value goes first; reference_event takes the first match and
    // would otherwise keep finding the old object.
    std::erase_if(handles_, [&](const entry& e) { return e.value == value; });
    handles_.push_back({value, std::move(object), access});
}

void client_process::close_handle(uint64_t value)
{
    std::lock_guard lock(mutex_);
    std::erase_if(handles_, [&](const entry& e) { return e.value == value; });
}

NTSTATUS client_process::reference_event(uint64_t value, uint32_t desired_access, std::shared_ptr<event_object>& out)
{
    std::lock_guard lock(mutex_);
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](const entry& e) { return e.value == value; });
    if (it == handles_.end() || !it->object)
        return STATUS_INVALID_HANDLE;
    // Every desired bit must be granted: an entry with access 0x0002 passes for EVENT_MODIFY_STATE
    // but not for EVENT_ALL_ACCESS. On failure out is left unchanged.
    if ((it->access & desired_access) != desired_access)
        return STATUS_ACCESS_DENIED;
    out = it->object;
    return STATUS_SUCCESS;
}

event_reference::event_reference(std::shared_ptr<event_object> object) : object_(std::move(object))
{
    if (object_)
        ++counters().event_references;
}

event_reference::~event_reference() { release(); }

// The count moves along with the object: the source is left empty, so its destructor does not
// decrement and nothing is counted here.
event_reference::event_reference(event_reference&& other) noexcept : object_(std::move(other.object_)) {}

event_reference& event_reference::operator=(event_reference&& other) noexcept
{
    // Without this test, assigning an object to itself would release the very event it should
    // keep.
    if (this != &other) {
        release();
        object_ = std::move(other.object_);
    }
    return *this;
}

// Can be called repeatedly; only the call that finds an object lowers the count.
void event_reference::release()
{
    if (object_) {
        object_.reset();
        --counters().event_references;
    }
}

} // namespace kdf
