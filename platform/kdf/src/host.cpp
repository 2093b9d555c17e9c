// The driver host runtime for one board.
#include "internal.h"

namespace kdf {

// Runs one driver against one board: device_host takes the device through start, power changes and
// removal, and open_handle carries client requests to the device's queues. A request is counted in
// its handle's shared handle_state, then goes to the queue routed for its type, or is completed at
// once if there is none. Closing a handle waits on those counts. The host's mutex serializes
// start, power changes and open, while the host keeps just weak references to handle states so
// that remove can close those still alive.
struct open_handle::state {
    device_host::impl* host = nullptr;
    std::shared_ptr<file_object> file;
    std::shared_ptr<handle_state> requests = std::make_shared<handle_state>();
    std::mutex close_mutex;
    bool close_done = false;
};

device_host::impl::impl(bus_device& b, entry_point entry, host_options o)
    : board(b), driver_entry(entry), options(o), time_source(o.time_source ? o.time_source : &system_clock()),
      bus(o.dma_fragmentation, o.shuffle_seed)
{
}

// A line change goes to the first interrupt alone, and is dropped while there is no device or it
// has no interrupt.
void device_host::impl::interrupt_line(bool asserted)
{
    device* d = dev.get();
    if (d && !d->interrupts.empty())
        d->interrupts.front()->line(asserted);
}

// ---------------------------------------------------------------------------------------------------------------
// Handles.
open_handle::open_handle(std::shared_ptr<state> s) : state_(std::move(s)) {}

open_handle::~open_handle() { close(); }

file_object* open_handle::file() const { return state_->file.get(); }
// Safe to dereference because open gives the file a fresh client_process when the caller passes
// none.
client_process& open_handle::process() const { return *state_->file->process; }

namespace {
// The input is copied, but the request keeps a bare pointer to the output, so the caller's buffer
// must stay valid until done runs. On the early returns done is called on the submitting thread,
// before submit returns.
void submit(open_handle::state& s, request_type type, uint32_t code, std::span<const uint8_t> input,
            std::span<uint8_t> output, open_handle::completion done)
{
    auto& hs = *s.requests;
    // Made before it is counted for its handle: a request the host has no memory for is answered at once, and the
    // handle's close never waits for it.
    std::unique_ptr<request> made;
    try {
        made = std::make_unique<request>();
        made->input.assign(input.begin(), input.end());
    } catch (const std::bad_alloc&) {
        if (done)
            done(control_result{STATUS_INSUFFICIENT_RESOURCES, 0});
        return;
    }
    {
        // The closed test and both increments share one lock, so close either sees this request in
        // its counts or has already turned it away.
        std::lock_guard lock(hs.mutex);
        if (hs.closed) {
            if (done)
                done(control_result{STATUS_INVALID_HANDLE, 0});
            return;
        }
        ++hs.queued;
        ++hs.outstanding;
    }
    // From here the request is passed on as a raw pointer, no longer freed by leaving this scope.
    request* req = made.release();
    req->code = code;
    req->type = type;
    req->output = output.empty() ? nullptr : output.data();
    req->output_length = output.size();
    req->file = s.file;
    // Shared ownership lets the counts outlive the open_handle when close gives up waiting.
    req->handle = s.requests;
    req->done = std::move(done);
    device* dev = s.host->dev.get();
    queue* q = dev ? dev->routes[static_cast<int>(type)] : nullptr;
    // No queue will take this request off the queued count, so that happens here before it is
    // completed.
    if (!q) {
        hs.leave_queue();
        req->left_queue = true;
        request_complete(req, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    q->submit(req);
}

// Turns a completion into a blocking call. The lock is not held during start, because the
// completion may run inside it on this same thread.
control_result wait_for(std::function<void(open_handle::completion)> start)
{
    struct sync {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        control_result result;
    };
    // The completion holds its own reference, so the mutex and condition variable survive even if
    // the waiter returns while the completion is still unlocking.
    auto s = std::make_shared<sync>();
    start([s](control_result r) {
        std::lock_guard lock(s->mutex);
        s->result = r;
        s->done = true;
        s->cv.notify_all();
    });
    std::unique_lock lock(s->mutex);
    s->cv.wait(lock, [&] { return s->done; });
    return s->result;
}
} // namespace

void open_handle::submit_control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                 completion done)
{
    submit(*state_, request_type::device_control, code, input, output, std::move(done));
}

void open_handle::submit_write(std::span<const uint8_t> data, completion done)
{
    submit(*state_, request_type::write, 0, data, {}, std::move(done));
}

control_result open_handle::control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output)
{
    return wait_for([&](completion done) { submit_control(code, input, output, std::move(done)); });
}

control_result open_handle::write(std::span<const uint8_t> data)
{
    return wait_for([&](completion done) { submit_write(data, std::move(done)); });
}

// Refuses new requests, waits for the queued ones to leave, tells the driver, then waits for the
// outstanding ones. Each wait has its own drain_timeout, so both together can take twice that; a
// timeout is logged and closing goes on.
void open_handle::close()
{
    state& s = *state_;
    // Held to the end, so a second caller returns after the first close has finished. The
    // close_done test precedes any use of host, which lets a handle closed by remove be destroyed
    // after the host is gone.
    std::lock_guard close_lock(s.close_mutex);
    if (s.close_done)
        return;
    s.close_done = true;
    auto& hs = *s.requests;
    const auto bound = s.host->options.drain_timeout;
    {
        std::unique_lock lock(hs.mutex);
        hs.closed = true;
        if (!hs.cv.wait_for(lock, bound, [&] { return hs.queued == 0; }))
            debug_print(DEBUG_WARNING, "kdf: closing a handle with %d requests still queued\n", hs.queued);
    }
    // hs.mutex is free during file_close, so the driver can complete requests it kept pending; the
    // wait below then sees them go.
    device* dev = s.host->dev.get();
    if (dev && dev->init.file_close)
        dev->init.file_close(s.file.get());
    std::unique_lock lock(hs.mutex);
    if (!hs.cv.wait_for(lock, bound, [&] { return hs.outstanding == 0; }))
        debug_print(DEBUG_WARNING, "kdf: %d requests of a closed handle are still outstanding\n", hs.outstanding);
}

// ---------------------------------------------------------------------------------------------------------------
// Device host.
device_host::device_host(bus_device& board, entry_point driver_entry, host_options options)
    : impl_(std::make_unique<impl>(board, driver_entry, options))
{
}

device_host::~device_host() { remove(); }

namespace {
void set_queues_powered(device& dev, bool on)
{
    for (auto& q : dev.queues)
        q->set_powered(on);
}

void connect_interrupts(device& dev, bool on)
{
    for (auto& irq : dev.interrupts)
        irq->connect(on);
}

// The board is detached first because its line changes reach interrupt_line, which uses dev.
void teardown(device_host::impl& h)
{
    h.board.attach(nullptr, nullptr);
    h.dev.reset();
}
} // namespace

// Brings the device up in order: driver entry, device_add, board, hardware, D0, interrupts,
// queues. Queues come last so that no request is dispatched before the hardware is ready. A
// failing step undoes the earlier ones and leaves started false.
NTSTATUS device_host::start()
{
    impl& h = *impl_;
    std::lock_guard lock(h.mutex);
    if (h.started)
        return STATUS_INVALID_DEVICE_STATE;
    // A fresh driver keeps the configuration of an earlier start from leaking into this one.
    h.drv = driver{};
    NTSTATUS status = h.driver_entry(&h.drv);
    if (!nt_success(status))
        return status;
    if (!h.drv.config.device_add)
        return STATUS_INVALID_PARAMETER;
    device_init init;
    init.framework = &h;
    status = h.drv.config.device_add(&h.drv, &init);
    // device_add must both succeed and leave a device in h.dev; success without one becomes
    // STATUS_UNSUCCESSFUL.
    if (!nt_success(status) || !h.dev) {
        h.dev.reset();
        return nt_success(status) ? STATUS_UNSUCCESSFUL : status;
    }
    device& dev = *h.dev;
    h.board.attach(&h.bus, &h);

    // A board with a zero bar0_length gives the driver an empty list. A length of 0x1000 gives one
    // range, 0xFE000000 to 0xFE000FFF.
    resource_list resources;
    if (uint32_t length = h.board.identity().bar0_length)
        resources.memory.push_back({impl::bar0_start, length});
    if (dev.init.pnp.prepare_hardware) {
        status = dev.init.pnp.prepare_hardware(&dev, resources);
        if (!nt_success(status)) {
            // release_hardware runs even though prepare_hardware failed, so the driver's callback
            // must cope with partly prepared hardware.
            if (dev.init.pnp.release_hardware)
                dev.init.pnp.release_hardware(&dev);
            teardown(h);
            return status;
        }
    }
    if (dev.init.pnp.d0_entry) {
        status = dev.init.pnp.d0_entry(&dev, power_state::d3);
        if (!nt_success(status)) {
            dev.failed = true;
            if (dev.init.pnp.release_hardware)
                dev.init.pnp.release_hardware(&dev);
            teardown(h);
            return status;
        }
    }
    connect_interrupts(dev, true);
    set_queues_powered(dev, true);
    h.started = true;
    h.in_d0 = true;
    return STATUS_SUCCESS;
}

// Reverses the end of start: queues stop first, running dispatches get up to drain_timeout per
// queue, and interrupts stay connected meanwhile because a dispatch may depend on them.
NTSTATUS device_host::power_down()
{
    impl& h = *impl_;
    std::lock_guard lock(h.mutex);
    if (!h.started || !h.in_d0)
        return STATUS_INVALID_DEVICE_STATE;
    device& dev = *h.dev;
    set_queues_powered(dev, false);
    for (auto& q : dev.queues)
        if (!q->wait_idle(h.options.drain_timeout))
            debug_print(DEBUG_WARNING, "kdf: a request is still in dispatch at power-down\n");
    connect_interrupts(dev, false);
    if (dev.init.pnp.d0_exit)
        dev.init.pnp.d0_exit(&dev, power_state::d3);
    h.in_d0 = false;
    return STATUS_SUCCESS;
}

NTSTATUS device_host::power_up()
{
    impl& h = *impl_;
    std::lock_guard lock(h.mutex);
    if (!h.started || h.in_d0 || h.dev->failed)
        return STATUS_INVALID_DEVICE_STATE;
    device& dev = *h.dev;
    if (dev.init.pnp.d0_entry) {
        NTSTATUS status = dev.init.pnp.d0_entry(&dev, power_state::d3);
        if (!nt_success(status)) {
            // The device stays started but failed: open and power_up refuse it from now on, and
            // remove can still take it down.
            dev.failed = true;
            for (auto& q : dev.queues)
                q->purge(STATUS_NO_SUCH_DEVICE);
            return status;
        }
    }
    connect_interrupts(dev, true);
    set_queues_powered(dev, true);
    h.in_d0 = true;
    return STATUS_SUCCESS;
}

// Returns at once if the device is not started, so the destructor may follow an explicit call.
void device_host::remove()
{
    impl& h = *impl_;
    std::vector<std::shared_ptr<open_handle::state>> open;
    {
        std::lock_guard lock(h.mutex);
        if (!h.started)
            return;
        for (auto& w : h.handles)
            if (auto s = w.lock())
                open.push_back(std::move(s));
        h.handles.clear();
    }
    // Done without h.mutex, since closing may block for the drain time, and before power-down,
    // while a powered device can still serve what is queued.
    for (auto& s : open)
        open_handle(s).close();
    // power_down locks h.mutex itself, so it must not be held here.
    if (h.in_d0)
        power_down();
    std::lock_guard lock(h.mutex);
    device& dev = *h.dev;
    for (auto& q : dev.queues)
        q->purge(STATUS_NO_SUCH_DEVICE);
    if (dev.init.pnp.release_hardware)
        dev.init.pnp.release_hardware(&dev);
    teardown(h);
    h.started = false;
}

bool device_host::started() const { return impl_->started; }
bool device_host::failed() const { return impl_->dev && impl_->dev->failed; }

std::shared_ptr<open_handle> device_host::open(std::shared_ptr<client_process> process)
{
    impl& h = *impl_;
    std::lock_guard lock(h.mutex);
    if (!h.started || h.dev->failed)
        return nullptr;
    auto s = std::make_shared<open_handle::state>();
    s->host = &h;
    s->file = std::make_shared<file_object>();
    s->file->process = process ? std::move(process) : std::make_shared<client_process>();
    s->file->owner = h.dev.get();
    // Drops entries of destroyed handles, so the list does not grow with every open.
    std::erase_if(h.handles, [](const std::weak_ptr<open_handle::state>& w) { return w.expired(); });
    h.handles.push_back(s);
    return std::shared_ptr<open_handle>(new open_handle(std::move(s)));
}

device* device_host::kdf_device() const { return impl_->dev.get(); }
bus_device& device_host::board() const { return impl_->board; }
dma_target& device_host::dma() const { return impl_->bus; }
// Returns a copy, which stays valid after the device is removed.
std::vector<std::string> device_host::interfaces() const
{
    return impl_->dev ? impl_->dev->interfaces : std::vector<std::string>{};
}

} // namespace kdf
