// Devices, queues, requests, interrupts and the device's framework objects.
#include "internal.h"

#include <new>
#include <utility>

namespace kdf {

namespace {
NTSTATUS object_allocation()
{
    return fault::next_allocation_fails() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
} // namespace

NTSTATUS driver_create(driver* drv, const driver_config& config)
{
    if (!drv || !config.device_add)
        return STATUS_INVALID_PARAMETER;
    drv->config = config;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Device.
device::~device()
{
    for (auto& t : timers)
        t->stop(true);
    interrupts.clear();
    queues.clear();
    if (context && free_context)
        free_context(context);
}

NTSTATUS device_create_raw(device_init* init, std::function<void*()> make_context, std::function<void(void*)> free_context,
                           device** out)
{
    *out = nullptr;
    auto* host = init ? static_cast<device_host::impl*>(init->framework) : nullptr;
    if (!host || host->dev)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    auto dev = std::make_unique<device>();
    dev->host = host;
    dev->init = *init;
    dev->context = make_context();
    dev->free_context = std::move(free_context);
    host->dev = std::move(dev);
    *out = host->dev.get();
    return STATUS_SUCCESS;
}

void* device_context_raw(device* dev) { return dev ? dev->context : nullptr; }

void device_set_alignment_requirement(device* dev, uint32_t mask) { dev->alignment = mask; }

NTSTATUS device_create_interface(device* dev, std::string_view interface_class, std::string_view reference)
{
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    std::string name(interface_class);
    if (!reference.empty())
        name += "\\" + std::string(reference);
    dev->interfaces.push_back(std::move(name));
    return STATUS_SUCCESS;
}

void device_set_failed(device* dev, bool) { dev->failed = true; }

clock_source& device_clock(device* dev) { return *dev->host->time_source; }

bool device_has_physical_device(device* dev) { return dev && dev->host; }

NTSTATUS device_get_bus_number(device* dev, uint32_t* bus)
{
    *bus = dev->host->board.identity().bus;
    return STATUS_SUCCESS;
}

NTSTATUS device_get_address(device* dev, uint32_t* address)
{
    const auto& id = dev->host->board.identity();
    *address = (uint32_t{id.device} << 16) | id.function;
    return STATUS_SUCCESS;
}

NTSTATUS device_get_hardware_id(device* dev, std::string* id)
{
    *id = dev->host->board.identity().hardware_id;
    return STATUS_SUCCESS;
}

uint32_t bus_interface::get_bus_data(uint32_t offset, void* buffer, uint32_t length) const
{
    if (!owner || offset % 4 || length % 4 || offset + uint64_t{length} > 4096)
        return 0;
    auto* words = static_cast<uint32_t*>(buffer);
    for (uint32_t i = 0; i < length / 4; ++i)
        words[i] = owner->host->board.config_read32(offset + 4 * i);
    return length;
}

uint32_t bus_interface::set_bus_data(uint32_t offset, const void* buffer, uint32_t length) const
{
    if (!owner || offset % 4 || length % 4 || offset + uint64_t{length} > 4096)
        return 0;
    auto* words = static_cast<const uint32_t*>(buffer);
    for (uint32_t i = 0; i < length / 4; ++i)
        owner->host->board.config_write32(offset + 4 * i, words[i]);
    return length;
}

void bus_interface::dereference() { owner = nullptr; }

NTSTATUS device_query_bus_interface(device* dev, uint16_t version, bus_interface* out)
{
    if (version != 1)
        return STATUS_NOT_FOUND;
    out->owner = dev;
    out->version = version;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Framework objects.
NTSTATUS spin_lock_create(device* dev, spin_lock** out)
{
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    dev->spin_locks.push_back(std::make_unique<spin_lock>());
    *out = dev->spin_locks.back().get();
    return STATUS_SUCCESS;
}

NTSTATUS wait_lock_create(device* dev, wait_lock** out)
{
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    dev->wait_locks.push_back(std::make_unique<wait_lock>());
    *out = dev->wait_locks.back().get();
    return STATUS_SUCCESS;
}

NTSTATUS timer_create(device* dev, std::function<void()> callback, timer** out)
{
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    dev->timers.push_back(std::make_unique<timer>(*dev->host->time_source, std::move(callback)));
    *out = dev->timers.back().get();
    return STATUS_SUCCESS;
}

NTSTATUS dma_enabler_create(device* dev, dma_profile, uint64_t maximum_length, dma_enabler** out)
{
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    auto enabler = std::make_unique<dma_enabler>();
    enabler->adapter.dev = dev;
    enabler->adapter.bus = &dev->host->bus;
    enabler->maximum_length = maximum_length;
    dev->enablers.push_back(std::move(enabler));
    *out = dev->enablers.back().get();
    return STATUS_SUCCESS;
}

dma_adapter* dma_enabler_get_adapter(dma_enabler* enabler, dma_direction) { return enabler ? &enabler->adapter : nullptr; }

// ---------------------------------------------------------------------------------------------------------------
// Requests.
void handle_state::leave_queue()
{
    std::lock_guard lock(mutex);
    --queued;
    cv.notify_all();
}

void handle_state::finish()
{
    std::lock_guard lock(mutex);
    --outstanding;
    cv.notify_all();
}

NTSTATUS request_retrieve_input_buffer(request* req, size_t minimum, void** buffer, size_t* length)
{
    if (req->input.size() < minimum || req->input.empty())
        return req->input.empty() ? STATUS_INVALID_PARAMETER : STATUS_INVALID_PARAMETER;
    *buffer = req->input.data();
    if (length)
        *length = req->input.size();
    return STATUS_SUCCESS;
}

NTSTATUS request_retrieve_output_buffer(request* req, size_t minimum, void** buffer, size_t* length)
{
    if (req->output_length < minimum || req->output_length == 0 || !req->output)
        return STATUS_INVALID_PARAMETER;
    *buffer = req->output;
    if (length)
        *length = req->output_length;
    return STATUS_SUCCESS;
}

file_object* request_get_file_object(request* req) { return req->file.get(); }
device* file_object_get_device(file_object* file) { return file ? file->owner : nullptr; }
client_process* request_get_process(request* req) { return req->file ? req->file->process.get() : nullptr; }
uint32_t request_get_code(request* req) { return req->code; }

void request_keep_pending(request* req)
{
    if (req->owner)
        req->owner->request_left(req);
}

void request_continue_later(request* req, uint64_t progress)
{
    req->progress = progress;
    req->continue_later = req->owner != nullptr;
}

void request_resume(request* req, uint64_t progress)
{
    req->progress = progress;
    if (req->owner)
        req->owner->resume(req);
    else
        request_complete(req, STATUS_CANCELLED);
}

uint64_t request_get_progress(request* req) { return req->progress; }

void request_complete(request* req, NTSTATUS status) { request_complete_with_information(req, status, 0); }

void request_complete_with_information(request* req, NTSTATUS status, uint64_t information)
{
    if (req->completed.exchange(true)) {
        debug_print(DEBUG_ERROR, "kdf: request 0x%08X completed twice\n", req->code);
        return;
    }
    if (req->owner)
        req->owner->request_left(req);
    auto done = std::move(req->done);
    auto handle = std::move(req->handle);
    delete req;
    if (done)
        done(control_result{status, information});
    if (handle)
        handle->finish();
}

// ---------------------------------------------------------------------------------------------------------------
// Queues. A sequential queue dispatches one request at a time: on the submitting thread when it is idle, else
// on its own thread once the request in dispatch has left (completed or kept pending by the driver). The rest of a
// long request (request_continue_later) always runs on the queue's own thread: a submitting thread that served it
// would answer its own caller only once the queue fell idle, after every piece of every long request that came
// meanwhile, and the caller of the long request would not hear of its client going away until it had ended.
NTSTATUS queue_create(device* dev, const queue_config& config, queue** out)
{
    *out = nullptr;
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    dev->queues.push_back(std::make_unique<queue>(dev, config));
    *out = dev->queues.back().get();
    return STATUS_SUCCESS;
}

NTSTATUS device_configure_request_dispatching(device* dev, queue* q, request_type type)
{
    if (!q || q->dev != dev)
        return STATUS_INVALID_PARAMETER;
    dev->routes[static_cast<int>(type)] = q;
    return STATUS_SUCCESS;
}

device* queue_get_device(queue* q) { return q->dev; }

queue::queue(device* d, const queue_config& c) : dev(d), config(c), powered_(!c.power_managed)
{
    thread_ = std::thread([this] { worker(); });
}

queue::~queue()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
    purge(STATUS_NO_SUCH_DEVICE);
}

void turn_list::push(request* req)
{
    const uint64_t key = req->file && req->file->process ? req->file->process->turns() : 0;
    std::deque<request*>& lane = lanes_[key];
    lane.push_back(req);
    if (lane.size() == 1) {
        try {
            order_.push_back(key);
        } catch (...) {
            lane.pop_back();
            throw;
        }
    }
}

request* turn_list::pop()
{
    if (order_.empty())
        return nullptr;
    const uint64_t key = order_.front();
    auto it = lanes_.find(key);
    if (it->second.size() > 1)
        order_.push_back(key);   // the process's next request waits for the others' turns (first: it may throw)
    order_.pop_front();
    request* req = it->second.front();
    it->second.pop_front();
    if (it->second.empty() && lanes_.size() > kept_lanes)
        lanes_.erase(it);
    return req;
}

request* turn_list::take()
{
    if (order_.empty())
        return nullptr;
    auto it = lanes_.find(order_.front());
    request* req = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        order_.pop_front();
    return req;
}

void queue::submit(request* req)
{
    req->owner = this;
    bool queued = true;
    {
        std::lock_guard lock(mutex_);
        try {
            waiting_.push(req);
        } catch (const std::bad_alloc&) {
            queued = false;
        }
    }
    if (!queued) {
        // No memory to queue it: answered at once, and counted out of its handle's queue (request_left).
        request_complete(req, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    pump(false);
}

void queue::requeue_locked(request* req)
{
    if (!held_first_) {
        try {
            waiting_.push(req);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    req->next_held = nullptr;
    (held_last_ ? held_last_->next_held : held_first_) = req;
    held_last_ = req;
    cv_.notify_all();
}

request* queue::take_held_locked()
{
    request* req = held_first_;
    if (req) {
        held_first_ = std::exchange(req->next_held, nullptr);
        if (!held_first_)
            held_last_ = nullptr;
    }
    return req;
}

bool queue::move_held_locked()
{
    while (held_first_) {
        try {
            waiting_.push(held_first_);
        } catch (const std::bad_alloc&) {
            return false;
        }
        take_held_locked();
    }
    return true;
}

// Counted as queued for its handle again; dispatched by the queue's thread (never on the caller's, which may be a
// thread of one client's own).
void queue::resume(request* req)
{
    if (req->handle) {
        std::lock_guard lock(req->handle->mutex);
        ++req->handle->queued;
    }
    std::lock_guard lock(mutex_);
    req->left_queue = false;
    req->continued = true;
    requeue_locked(req);
    cv_.notify_all();
}

namespace {
thread_local client_process* t_dispatching = nullptr;
}

client_process* dispatching_process() { return t_dispatching; }

serving_request::serving_request(request* req)
    : process_(req && req->file ? req->file->process : nullptr), previous_(t_dispatching)
{
    t_dispatching = process_.get();
}

serving_request::~serving_request() { t_dispatching = previous_; }

void queue::dispatch(request* req)
{
    const serving_request scope(req);
    size_t input = req->input.size();
    size_t output = req->output_length;
    if (req->type == request_type::device_control && config.io_device_control)
        config.io_device_control(this, req, output, input, req->code);
    else if (req->type == request_type::write && config.io_write)
        config.io_write(this, req, input);
    else
        request_complete(req, STATUS_INVALID_DEVICE_REQUEST);
}

namespace {
// A request the driver continues later whose handle has closed meanwhile.
bool abandoned(const request* req)
{
    if (!req->continued || !req->handle)
        return false;
    std::lock_guard lock(req->handle->mutex);
    return req->handle->closed;
}
} // namespace

void queue::pump(bool own_thread)
{
    std::unique_lock lock(mutex_);
    while (!stop_ && powered_ && !current_ && !waiting_.empty()) {
        request* req = nullptr;
        try {
            req = waiting_.pop();
        } catch (const std::bad_alloc&) {
            starved_ = true;   // still waiting: the queue's thread takes it once there is memory
            if (!own_thread)
                cv_.notify_all();
            return;
        }
        starved_ = false;
        current_ = req;
        current_left_ = false;
        callback_returned_ = false;
        lock.unlock();
        if (abandoned(req)) {
            request_complete(req, STATUS_CANCELLED);
        } else {
            try {
                dispatch(req);
            } catch (const std::exception& e) {
                // The driver ran out of memory (or failed otherwise) before it completed or kept the request: it
                // is answered here, so that neither its caller nor the queue waits for it.
                debug_print(DEBUG_ERROR, "kdf: request 0x%08X failed in dispatch: %s\n", req->code, e.what());
                lock.lock();
                const bool left = current_left_;
                lock.unlock();
                if (!left) {
                    req->continue_later = false;
                    request_complete(req, dynamic_cast<const std::bad_alloc*>(&e) ? STATUS_INSUFFICIENT_RESOURCES
                                                                                   : STATUS_UNSUCCESSFUL);
                }
            }
        }
        lock.lock();
        if (!current_left_ && req->continue_later) {
            req->continue_later = false;
            req->continued = true;
            requeue_locked(req);   // behind the turns of the other processes that wait
            current_ = nullptr;
            if (!own_thread) {
                cv_.notify_all();   // the queue's thread goes on
                return;
            }
            continue;
        }
        if (!current_left_) {
            callback_returned_ = true;   // the driver still holds it in dispatch; request_left frees the queue
            return;
        }
        current_ = nullptr;
    }
}

void queue::request_left(request* req)
{
    std::shared_ptr<handle_state> handle;
    {
        std::lock_guard lock(mutex_);
        if (req->left_queue)
            return;
        req->left_queue = true;
        handle = req->handle;
        if (req == current_) {
            current_left_ = true;
            if (callback_returned_) {
                current_ = nullptr;
                cv_.notify_all();
            }
        }
    }
    if (handle)
        handle->leave_queue();
}

void queue::worker()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Requests held back for want of memory go in as soon as there is some; till then the thread looks again
        // now and then.
        const bool none_held = move_held_locked();
        if (powered_ && !current_ && !waiting_.empty() && !starved_) {
            lock.unlock();
            pump(true);
            lock.lock();
            continue;
        }
        if (none_held && !starved_) {
            cv_.wait(lock);
        } else {
            cv_.wait_for(lock, std::chrono::milliseconds(10));
            starved_ = false;   // the next look tries again
        }
    }
}

void queue::set_powered(bool on)
{
    std::lock_guard lock(mutex_);
    powered_ = on || !config.power_managed;
    cv_.notify_all();
}

bool queue::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return current_ == nullptr; });
}

void queue::purge(NTSTATUS status)
{
    // One at a time, so that the purge itself needs no memory.
    for (;;) {
        request* req = nullptr;
        {
            std::lock_guard lock(mutex_);
            req = waiting_.take();
            if (!req)
                req = take_held_locked();
        }
        if (!req)
            return;
        request_complete(req, status);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Interrupts: the board's level-triggered line drives the ISR, on the asserting thread when it can run there at
// once (see interrupt::line), else on the interrupt's own thread. The DPC runs after the ISR that queued it: on
// the asserting thread when that thread reports the line released right after the ISR (see interrupt::line),
// else on the interrupt's thread. At most one of ISR and DPC runs at a time.
NTSTATUS interrupt_create(device* dev, const interrupt_config& config, interrupt** out)
{
    *out = nullptr;
    if (!config.isr)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = object_allocation(); !nt_success(s))
        return s;
    dev->interrupts.push_back(std::make_unique<interrupt>(dev, config));
    *out = dev->interrupts.back().get();
    return STATUS_SUCCESS;
}

bool interrupt_queue_dpc(interrupt* irq) { return irq->queue_dpc(); }
device* interrupt_get_device(interrupt* irq) { return irq->dev; }
void interrupt_acquire_lock(interrupt* irq) { irq->acquire(); }
void interrupt_release_lock(interrupt* irq) { irq->release(); }

interrupt::interrupt(device* d, const interrupt_config& c) : dev(d), config(c)
{
    thread_ = std::thread([this] { run(); });
}

interrupt::~interrupt()
{
    {
        std::lock_guard lock(state_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

bool interrupt::thread_has_work() const
{
    if (stop_)
        return true;
    if (busy_)
        return false;   // whoever runs notifies when it ends
    if (dpc_queued_)
        return !dpc_deferred_ || !thread_waits_for_deferred_;   // the thread learns of a deferred DPC's bound
    return connected_ && asserted_ && line_changes_ != unclaimed_at_;
}

// The line's changes as the board reports them. The board reports them one at a time, never from inside a report
// on another thread, and collects the changes that the sink's own register accesses make into one report after
// the sink returns: the ISR's masking (line released) comes as the next report on the same thread.
//
// Asserted: the ISR runs at once on the asserting thread (the board's DMA engine at the end of a transfer) when
// nothing else is running the ISR or a DPC, no DPC is queued and the interrupt lock is free; otherwise the
// interrupt's thread runs it as soon as the one running finishes. Both paths read the same line state under state_,
// so an assertion is never lost: whichever path ends last sees a line that is still asserted and not yet claimed.
// The ISR never waits here for the interrupt lock: the thread holding it may itself be waiting for this assertion
// to return (a register access that changes the line waits for the board's notifier).
//
// Released on the thread whose ISR queued a DPC: that thread runs the DPC now (same conditions), which saves the
// hand-over to the interrupt's thread at the end of every transfer. The DPC runs after the board has reported the
// masked line, so a line it unmasks while the status is set is reported again as a new assertion: the DPC never
// runs inside the report that asserted the line, where its unmasking and the ISR's masking would fold into no
// change at all. A DPC that cannot run here (interrupt lock taken) goes to the interrupt's thread; one whose ISR
// left the line asserted goes there after deferred_dpc_bound.
void interrupt::line(bool asserted)
{
    std::unique_lock lock(state_);
    asserted_ = asserted;
    ++line_changes_;
    const auto self = std::this_thread::get_id();
    if (!asserted) {
        const bool mine = dpc_queued_ && dpc_deferred_ && deferred_to_ == self;
        if (!mine)
            return cv_.notify_all();
        dpc_deferred_ = false;
        if (busy_ || stop_ || lock_owner_.load() == self || !lock_.try_lock())
            return cv_.notify_all();   // the interrupt's thread runs it
        dpc_queued_ = false;
        busy_ = true;
        lock.unlock();
        run_dpc_holding_lock();
        lock.lock();
        busy_ = false;
        if (thread_has_work() || connect_waiters_ > 0)
            cv_.notify_all();
        return;
    }
    if (!connected_ || busy_ || dpc_queued_ || stop_ || lock_owner_.load() == self || !lock_.try_lock()) {
        cv_.notify_all();
        return;
    }
    const uint64_t seen = line_changes_;
    busy_ = true;
    lock.unlock();
    lock_owner_.store(self);
    const bool claimed = config.isr(this, 0);
    lock_owner_.store(std::thread::id{});
    lock_.unlock();
    lock.lock();
    busy_ = false;
    unclaimed_at_ = claimed ? UINT64_MAX : seen;
    if (dpc_queued_ && config.dpc) {
        dpc_deferred_ = true;
        deferred_to_ = self;
        deferred_at_ = std::chrono::steady_clock::now();
    }
    if (thread_has_work() || connect_waiters_ > 0)
        cv_.notify_all();
}

void interrupt::run_dpc_holding_lock()
{
    if (config.dpc && config.automatic_serialization) {
        lock_owner_.store(std::this_thread::get_id());
        config.dpc(this, dev);
        lock_owner_.store(std::thread::id{});
        lock_.unlock();
    } else {
        lock_.unlock();
        if (config.dpc)
            config.dpc(this, dev);
    }
}

void interrupt::connect(bool on)
{
    std::unique_lock lock(state_);
    connected_ = on;
    cv_.notify_all();
    if (!on) {
        ++connect_waiters_;
        cv_.wait(lock, [&] { return !busy_ && !dpc_queued_; });
        --connect_waiters_;
    }
}

// A DPC queued while an ISR or a DPC runs needs no wake-up: whoever runs notifies when it ends.
bool interrupt::queue_dpc()
{
    std::lock_guard lock(state_);
    if (dpc_queued_)
        return false;
    dpc_queued_ = true;
    if (!busy_)
        cv_.notify_all();
    return true;
}

bool interrupt::run_isr()
{
    acquire();
    const bool claimed = config.isr(this, 0);
    release();
    return claimed;
}

void interrupt::run()
{
    std::unique_lock lock(state_);
    while (!stop_) {
        if (busy_) {
            cv_.wait(lock);
            continue;
        }
        if (dpc_queued_) {
            if (dpc_deferred_) {
                // Left to the thread that ran its ISR; taken here only when that thread does not come for it.
                const auto bound = deferred_at_ + deferred_dpc_bound;
                if (std::chrono::steady_clock::now() < bound) {
                    thread_waits_for_deferred_ = true;
                    cv_.wait_until(lock, bound);
                    thread_waits_for_deferred_ = false;
                    continue;
                }
                dpc_deferred_ = false;
            }
            dpc_queued_ = false;
            busy_ = true;
            lock.unlock();
            if (config.dpc) {
                lock_.lock();
                run_dpc_holding_lock();
            }
            lock.lock();
            busy_ = false;
            cv_.notify_all();
            continue;
        }
        if (connected_ && asserted_ && line_changes_ != unclaimed_at_) {
            uint64_t seen = line_changes_;
            busy_ = true;
            lock.unlock();
            const bool claimed = run_isr();
            lock.lock();
            busy_ = false;
            // An unclaimed level stays ignored until the line changes again (no storm on a shared line).
            unclaimed_at_ = claimed ? UINT64_MAX : seen;
            cv_.notify_all();
            continue;
        }
        // While DPCs are being deferred (frames flowing), look for one left behind every deferred_dpc_bound, so
        // that deferring one needs no wake-up of this thread; after a pause, sleep until woken.
        if (std::chrono::steady_clock::now() < deferred_at_ + deferred_dpc_linger) {
            thread_waits_for_deferred_ = true;
            cv_.wait_for(lock, deferred_dpc_bound);
            thread_waits_for_deferred_ = false;
            continue;
        }
        cv_.wait(lock);
    }
}

} // namespace kdf
