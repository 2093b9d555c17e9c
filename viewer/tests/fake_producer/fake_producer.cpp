// Test-only GenTL producer with switchable answers.  See fake_control.h.
#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cxp_gentl/gentl.h>

#include "fake_control.h"
#include "fake_nodes.h"
#include "fake_nodes_internal.h"

// Implements a GenTL producer over an in-memory tree of interfaces, devices and streams, plus
// controls with which a test shapes the tree, injects failures, delivers frames and reads
// counters. Module handles are packed indexes, so a call decodes its handle and looks the target
// up again under the one lock that guards the tree. A consumer initialises the library, opens
// system, interface, device and stream in that order, then announces and queues buffers. A
// delivered frame moves a buffer from the stream's input queue to its output queue, and
// EventGetData hands it out until it is queued again. Feature calls go to the node fixture when
// the handle has one.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

// Numbering starts at 1, so the kind 0 that decode() gives for a foreign or null handle matches
// none of these.
enum handle_kind : uint64_t { KIND_SYSTEM = 1, KIND_IF = 2, KIND_DEVICE = 3, KIND_REMOTE = 4, KIND_STREAM = 5,
                              KIND_EVENT = 6 };

// The address of this object is the consumer's BUFFER_HANDLE. Streams therefore hold it through
// unique_ptr: the address stays the same when the list of announced buffers grows.
struct buffer_t {
    std::vector<uint8_t> data;
    void* user = nullptr;
    uint64_t frame_id = 0;
    uint64_t timestamp = 0;
};

struct stream_t {
    bool open = false;
    bool open_fails = false;  // DevOpenDataStream answers GC_ERR_ACCESS_DENIED
    int64_t payload = 64 * 48;
    // Owns the buffers. The two queues below hold plain pointers into this list, so a buffer must
    // leave both queues before it is erased here.
    std::vector<std::unique_ptr<buffer_t>> announced;
    // Buffers waiting for a frame, oldest first. A buffer sits in input, in output or in neither,
    // the last while the consumer holds it or before it is first queued.
    std::deque<buffer_t*> input;
    std::deque<buffer_t*> output;
    bool acquiring = false;
    bool event_registered = false;
    // Frames since the last DSStartAcquisition, unlike starts, stops and frame_counter, which run
    // on across restarts.
    int64_t delivered = 0;
    // Smallest input queue length seen just before a frame took a buffer, so it shows how close
    // the consumer came to running dry.
    int32_t min_queued = 0;
    // Counts misuse by the consumer: closing a stream that is acquiring or still has announced
    // buffers, queueing an unknown or already queued buffer, revoking a queued one.
    int32_t protocol_errors = 0;
    int32_t starts = 0;
    int32_t stops = 0;
    uint64_t frame_counter = 0;
    // Time between automatic frames. With 0 no timer thread runs, and frames come from
    // fake_cti_deliver alone.
    uint32_t period_us = 0;
    std::thread timer;
    bool timer_stop = false;
    std::condition_variable changed;  // output filled, timer stop
};

// A feature counts as text while its text is not empty, and as an integer otherwise. Storing one
// form replaces the whole entry, so the two never mix.
struct feature_t {
    int64_t value = 0;
    int64_t max = 0;
    std::string text;
};

struct device_t {
    bool open = false;
    bool online = true;
    bool open_fails = false;
    bool port_fails = false;
    std::vector<std::unique_ptr<stream_t>> streams;
    std::map<std::string, feature_t> remote;
    std::map<std::string, feature_t> local;
    // Keyed by the start address of each block. GCReadPort looks for that exact address, not for a
    // block that merely contains it.
    std::map<uint64_t, std::vector<uint8_t>> registers;
    std::map<std::string, int32_t> commands;
    std::string url;  // answer of GCGetPortURLInfo (URL_INFO_URL) on the remote port; empty: not available
};

struct interface_t {
    bool open = false;
    bool list_changed = false;
    std::vector<std::unique_ptr<device_t>> devices;
    std::map<std::string, feature_t> features;  // the interface module's own features
};

struct model_t {
    bool initialised = false;
    bool system_open = false;
    bool list_changed = false;
    std::vector<std::unique_ptr<interface_t>> interfaces;
    std::map<std::string, feature_t> system_features;  // the system module's own features
    struct failure_t {
        int skip = 0;   // calls that pass first
        int times = 0;  // then calls that fail (-1: all)
    };
    std::map<std::string, failure_t> failures;
    std::map<std::string, int64_t> calls;
    // Stays -1 until a jx_set_language call gets through.
    int32_t language = -1;
};

std::mutex g_lock;
model_t g_model;

void* make_handle(uint64_t kind, int i = 0, int j = 0, int k = 0) {
    // Each index gets 8 bits above the tag byte 0x5. Stream 2 of device 0 on interface 1 becomes
    // 0x50001000205: kind 5, then 01, 00, 02 and the tag. An index above 255 would spill into its
    // neighbour, which the limits in fake_cti_set_shape rule out.
    return reinterpret_cast<void*>((kind << 40) | (uint64_t(i) << 24) | (uint64_t(j) << 16) | (uint64_t(k) << 8) |
                                   0x5);
}

struct position_t {
    uint64_t kind;
    int i, j, k;
};

position_t decode(void* handle) {
    const uint64_t v = reinterpret_cast<uint64_t>(handle);
    // A null handle lacks the tag byte and comes out as kind 0, so callers need no null check of
    // their own.
    if ((v & 0xff) != 0x5) {
        return {0, 0, 0, 0};
    }
    return {v >> 40, int((v >> 24) & 0xff), int((v >> 16) & 0xff), int((v >> 8) & 0xff)};
}

// Opens a listed device or stream and answers its handle: refused when the entry is missing, set to fail its
// open or already open (lock held).
template <class Entry>
GC_ERROR open_entry(Entry* entry, void* handle, void** out) {
    if (entry == nullptr) return GC_ERR_INVALID_ID;
    // Tested before the open flag, so an entry set to fail answers access denied even when it is
    // already open.
    if (entry->open_fails) return GC_ERR_ACCESS_DENIED;
    if (entry->open) return GC_ERR_RESOURCE_IN_USE;
    entry->open = true;
    *out = handle;
    return GC_ERR_SUCCESS;
}

// Counts the call and answers whether an injected failure applies (lock held).
bool failing(const char* function) {
    // Counted before the failure rule is looked at, so fake_cti_calls includes calls that were
    // made to fail.
    ++g_model.calls[function];
    auto it = g_model.failures.find(function);
    if (it == g_model.failures.end() || it->second.times == 0) {
        return false;
    }
    // Passing calls are used up first. With skip 2 and times 1 the first two calls pass, the third
    // fails, and later ones pass because times has reached 0.
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    // A negative count is not decremented, so -1 keeps failing until the rule is replaced or the
    // fake is reset.
    if (it->second.times > 0) {
        --it->second.times;
    }
    return true;
}

// Indexes arrive from decoded handles and straight from tests, so the range is checked here and a
// missing module gives null. The pointer is good only until build_shape replaces the tree.
interface_t* find_if(int i) {
    return i >= 0 && i < int(g_model.interfaces.size()) ? g_model.interfaces[i].get() : nullptr;
}
device_t* find_device(int i, int j) {
    interface_t* in = find_if(i);
    return in != nullptr && j >= 0 && j < int(in->devices.size()) ? in->devices[j].get() : nullptr;
}
stream_t* find_stream(int i, int j, int k) {
    device_t* d = find_device(i, j);
    return d != nullptr && k >= 0 && k < int(d->streams.size()) ? d->streams[k].get() : nullptr;
}

// Handles: each must name an existing, open module of its kind.
interface_t* open_if(void* h, position_t* p = nullptr) {
    position_t pos = decode(h);
    interface_t* in = pos.kind == KIND_IF ? find_if(pos.i) : nullptr;
    // The position is filled in even when the lookup fails, so a caller may use it only after
    // checking the returned pointer.
    if (p != nullptr) *p = pos;
    return in != nullptr && in->open ? in : nullptr;
}
device_t* open_device(void* h, position_t* p = nullptr) {
    position_t pos = decode(h);
    device_t* d = pos.kind == KIND_DEVICE ? find_device(pos.i, pos.j) : nullptr;
    if (p != nullptr) *p = pos;
    return d != nullptr && d->open ? d : nullptr;
}
stream_t* open_stream(void* h, position_t* p = nullptr) {
    position_t pos = decode(h);
    // An event handle carries the indexes of its stream and resolves to that stream. A call that
    // must tell the two apart checks the kind in the position, as EventGetData does.
    stream_t* s = pos.kind == KIND_STREAM || pos.kind == KIND_EVENT ? find_stream(pos.i, pos.j, pos.k) : nullptr;
    if (p != nullptr) *p = pos;
    return s != nullptr && s->open ? s : nullptr;
}

// Serves the usual two-step query: a null buffer asks for the size, a second call copies. The size
// includes the closing zero, so "Stream0" needs 8 bytes. When the buffer is too small, the
// caller's size is left as it was.
GC_ERROR copy_text(const std::string& text, void* buffer, size_t* size) {
    if (size == nullptr) return GC_ERR_INVALID_PARAMETER;
    if (buffer == nullptr) {
        *size = text.size() + 1;
        return GC_ERR_SUCCESS;
    }
    if (*size < text.size() + 1) return GC_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = text.size() + 1;
    return GC_ERR_SUCCESS;
}

// Fills the oldest queued buffer (lock held).  False when none is queued.
bool deliver_one(stream_t& s) {
    // Without a queued buffer the frame is simply not made: the frame counter does not move, so
    // frame ids stay consecutive for the consumer.
    if (!s.acquiring || s.input.empty()) {
        return false;
    }
    // Taken before the pop, so the buffer about to be filled still counts. A value of 1 means a
    // frame used the last queued buffer.
    s.min_queued = std::min<int32_t>(s.min_queued, int32_t(s.input.size()));
    buffer_t* b = s.input.front();
    s.input.pop_front();
    b->frame_id = s.frame_counter++;
    // The timestamp follows from the id, so a test can predict it: frame 0 gets 1000, frame 2 gets
    // 3000.
    b->timestamp = 1000 + b->frame_id * 1000;
    for (std::size_t n = 0; n < b->data.size(); ++n) {
        // Byte n holds the frame id plus n, cut to 8 bits, so content identifies its frame: in
        // frame 2 byte 0 is 2 and byte 255 is 257 - 256 = 1.
        b->data[n] = uint8_t(b->frame_id + n);
    }
    s.output.push_back(b);
    ++s.delivered;
    s.changed.notify_all();
    return true;
}

// Ends the stream's timer thread and waits for it. The lock must be held on entry and is held
// again on return, but it is released during the join, so other calls can change the model in
// between.
void stop_timer(stream_t& s, std::unique_lock<std::mutex>& hold) {
    if (s.timer.joinable()) {
        s.timer_stop = true;
        s.changed.notify_all();
        // Moved out while the lock is still held, so another caller finds no joinable thread in
        // the stream and does not join it a second time.
        std::thread t = std::move(s.timer);
        // The timer thread needs this lock to wake up and see timer_stop. Joining with the lock
        // held would deadlock.
        hold.unlock();
        t.join();
        hold.lock();
    }
    // Cleared for the next start, also when no thread was running.
    s.timer_stop = false;
}

void start_timer(stream_t& s) {
    // Does nothing without a period or when a timer already runs. Assigning over a joinable
    // std::thread would end the process.
    if (s.period_us == 0 || s.timer.joinable()) {
        return;
    }
    s.timer_stop = false;
    // The thread keeps a reference to the stream, so it must be stopped before the stream is
    // destroyed. It blocks on the lock at first, until the call that started it returns.
    s.timer = std::thread([&s] {
        std::unique_lock<std::mutex> hold(g_lock);
        while (!s.timer_stop) {
            // The condition variable is also notified for delivered frames and closed streams. The
            // predicate makes the wait go on after those, so the period is cut short only by a
            // stop.
            s.changed.wait_for(hold, std::chrono::microseconds(s.period_us), [&s] { return s.timer_stop; });
            if (!s.timer_stop) {
                // The result is ignored: a tick that finds no queued buffer is lost and not made
                // up later.
                deliver_one(s);
            }
        }
    });
}

void close_stream(stream_t& s, std::unique_lock<std::mutex>& hold) {
    // Comes first because the timer fills buffers that are freed below.
    stop_timer(s, hold);
    s.acquiring = false;
    s.event_registered = false;
    // Both queues are emptied before the owning list, so no pointer to a freed buffer stays
    // behind. Payload, period and counters survive, and the stream can be opened again with them.
    s.input.clear();
    s.output.clear();
    s.announced.clear();
    s.open = false;
    // Wakes a consumer blocked in EventGetData, which then sees the closed stream and returns
    // GC_ERR_ABORT.
    s.changed.notify_all();
}

void close_device_locked(device_t& d, std::unique_lock<std::mutex>& hold) {
    for (auto& s : d.streams) {
        if (s->open) close_stream(*s, hold);
    }
    d.open = false;
}

void build_shape(int interfaces, int devices, int streams) {
    // Destroys the old streams, so the caller must have stopped their timers. Open flags, features
    // and registers of the old tree go with it, while the system's own features stay.
    g_model.interfaces.clear();
    for (int i = 0; i < interfaces; ++i) {
        auto in = std::make_unique<interface_t>();
        for (int j = 0; j < devices; ++j) {
            auto d = std::make_unique<device_t>();
            for (int k = 0; k < streams; ++k) {
                d->streams.push_back(std::make_unique<stream_t>());
            }
            // Integer features are given as value, maximum and no text. 64 by 48 with one byte per
            // pixel matches the stream's default payload of 3072 bytes.
            d->remote["Width"] = {64, 4096, {}};
            d->remote["Height"] = {48, 3072, {}};
            d->remote["PixelFormat"] = {0, 0, "Mono8"};
            in->devices.push_back(std::move(d));
        }
        g_model.interfaces.push_back(std::move(in));
    }
}

// Stops every timer thread (lock held), so that the model can be rebuilt.
void stop_all(std::unique_lock<std::mutex>& hold) {
    for (auto& in : g_model.interfaces)
        for (auto& d : in->devices)
            for (auto& s : d->streams) stop_timer(*s, hold);
}

// The default model when the library is loaded; every timer is stopped before the model goes.
struct lifetime_t {
    lifetime_t() { build_shape(2, 1, 1); }
    // This object is defined after the model in the same file, so it is destroyed before it. A
    // timer thread still joinable when its stream is destroyed would end the process through
    // std::terminate.
    ~lifetime_t() {
        std::unique_lock<std::mutex> hold(g_lock);
        stop_all(hold);
    }
} s_lifetime;

}  // namespace

// ---- control ------------------------------------------------------------------------------------------

FAKE_API void fake_cti_reset() {
    // Runs before the model's lock is taken. The fixture has its own lock, and this way the two
    // are not held together here.
    fake_nodes_clear();
    std::unique_lock<std::mutex> hold(g_lock);
    stop_all(hold);
    g_model.initialised = false;
    g_model.system_open = false;
    g_model.list_changed = false;
    g_model.failures.clear();
    g_model.calls.clear();
    g_model.language = -1;
    g_model.system_features.clear();
    // Same shape as at load: two interfaces with one device each and one stream per device.
    build_shape(2, 1, 1);
}

FAKE_API void fake_cti_set_shape(int interfaces, int devices, int streams) {
    std::unique_lock<std::mutex> hold(g_lock);
    stop_all(hold);
    // Values out of range are clamped, not refused: 30 devices become 16. The limits keep every
    // index within the 8 bits a handle has for it. Injected failures and call counts are kept.
    build_shape(std::clamp(interfaces, 0, 16), std::clamp(devices, 0, 16), std::clamp(streams, 0, 20));
}

FAKE_API void fake_cti_set_interface_list_changed() {
    std::lock_guard<std::mutex> hold(g_lock);
    // Holds for one report: the next TLUpdateInterfaceList that gets through passes it on and
    // clears it. The interfaces themselves do not change.
    g_model.list_changed = true;
}

FAKE_API void fake_cti_set_device_list_changed(int i) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (interface_t* in = find_if(i)) in->list_changed = true;
}

FAKE_API void fake_cti_set_device_online(int i, int j, int online) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The consumer sees this through GCReadPort on the device handle. An offline device can still
    // be opened and used.
    if (device_t* d = find_device(i, j)) d->online = online != 0;
}

FAKE_API void fake_cti_set_device_open_fails(int i, int j, int fails) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (device_t* d = find_device(i, j)) d->open_fails = fails != 0;
}

FAKE_API void fake_cti_set_device_port_fails(int i, int j, int fails) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (device_t* d = find_device(i, j)) d->port_fails = fails != 0;
}

FAKE_API void fake_cti_set_stream_open_fails(int i, int j, int k, int fails) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (stream_t* s = find_stream(i, j, k)) s->open_fails = fails != 0;
}

// The feature map of a kind (lock held): 0 system, 1 interface i, 2 device (i, j), 3 remote device (i, j).
static std::map<std::string, feature_t>* control_map(int kind, int i, int j) {
    // These kind numbers are the test interface's own and differ from handle_kind, where a device
    // is 3 and a remote device 4. The module need not be open, so features can be prepared before
    // the consumer connects.
    if (kind == 0) return &g_model.system_features;
    if (kind == 1) {
        interface_t* in = find_if(i);
        return in != nullptr ? &in->features : nullptr;
    }
    device_t* d = find_device(i, j);
    if (d == nullptr) return nullptr;
    return kind == 2 ? &d->local : &d->remote;
}

FAKE_API void fake_cti_set_integer(int kind, int i, int j, const char* name, int64_t value, int64_t max, int has) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto* map = control_map(kind, i, j);
    if (map == nullptr || name == nullptr) return;
    // A negative value removes the feature, and reads then answer as for an unknown name. With 0
    // or more the entry is created or replaced, including one that held text before.
    if (has < 0) {
        map->erase(name);
    } else {
        (*map)[name] = {value, max, {}};
    }
}

FAKE_API int64_t fake_cti_get_integer(int kind, int i, int j, const char* name) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto* map = control_map(kind, i, j);
    if (map == nullptr || name == nullptr) return INT64_MIN;
    auto it = map->find(name);
    // INT64_MIN stands for no integer here: unknown module, unknown name or a feature that holds
    // text.
    return it == map->end() || !it->second.text.empty() ? INT64_MIN : it->second.value;
}

FAKE_API void fake_cti_set_string(int kind, int i, int j, const char* name, const char* value, int has) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto* map = control_map(kind, i, j);
    if (map == nullptr || name == nullptr) return;
    if (has < 0) {
        map->erase(name);
    } else {
        (*map)[name] = {0, 0, value != nullptr ? value : ""};
    }
}

FAKE_API void fake_cti_set_url(int i, int j, const char* url) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (device_t* d = find_device(i, j)) d->url = url != nullptr ? url : "";
}

FAKE_API void fake_cti_set_remote_register(int i, int j, uint64_t address, const uint8_t* bytes, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Replaces the whole block at this address. The bytes are copied, so the caller's array may go
    // away afterwards.
    if (device_t* d = find_device(i, j)) d->registers[address].assign(bytes, bytes + size);
}

FAKE_API void fake_cti_set_payload(int i, int j, int k, int64_t payload) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (stream_t* s = find_stream(i, j, k)) s->payload = payload;
}

FAKE_API void fake_cti_fail(const char* function, int times) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Replaces an earlier rule for the same function. The key is the exported name as given to
    // ENTER, and 0 lets the calls pass again.
    g_model.failures[function] = {0, times};
}

FAKE_API void fake_cti_fail_nth(const char* function, int n) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The count starts at this call: with n = 3, two calls pass and the third fails, however many
    // were made before.
    g_model.failures[function] = {n - 1, 1};
}

FAKE_API int64_t fake_cti_calls(const char* function) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_model.calls.find(function);
    return it != g_model.calls.end() ? it->second : 0;
}

FAKE_API void fake_cti_set_frame_period_us(int i, int j, int k, uint32_t period_us) {
    std::unique_lock<std::mutex> hold(g_lock);
    stream_t* s = find_stream(i, j, k);
    if (s == nullptr) return;
    // The old timer is stopped even when the new period is 0, which ends automatic delivery.
    // During an acquisition a new thread takes over with the new period; otherwise
    // DSStartAcquisition starts it later.
    stop_timer(*s, hold);
    s->period_us = period_us;
    if (s->acquiring) start_timer(*s);
}

FAKE_API int fake_cti_deliver(int i, int j, int k, int n) {
    std::lock_guard<std::mutex> hold(g_lock);
    stream_t* s = find_stream(i, j, k);
    int done = 0;
    while (s != nullptr && done < n && deliver_one(*s)) ++done;
    // May be less than asked for: with 3 buffers queued and n = 5 the answer is 3. A stream that
    // is unknown or not acquiring gives 0.
    return done;
}

FAKE_API void fake_cti_stats(int i, int j, int k, fake_stream_stats* out) {
    std::lock_guard<std::mutex> hold(g_lock);
    *out = {};
    stream_t* s = find_stream(i, j, k);
    if (s == nullptr) return;
    // Announced buffers that are neither queued nor pending are outside both queues. With 4
    // announced, 2 queued and 1 pending, one has been fetched and not returned, or was never
    // queued.
    out->announced = int32_t(s->announced.size());
    out->queued = int32_t(s->input.size());
    out->pending = int32_t(s->output.size());
    out->delivered = s->delivered;
    out->acquiring = s->acquiring;
    out->event_registered = s->event_registered;
    out->open = s->open;
    out->min_queued = s->min_queued;
    out->protocol_errors = s->protocol_errors;
    out->starts = s->starts;
    out->stops = s->stops;
}

FAKE_API int32_t fake_cti_language() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_model.language;
}

FAKE_API int32_t fake_cti_commands(int i, int j, const char* command) {
    std::lock_guard<std::mutex> hold(g_lock);
    device_t* d = find_device(i, j);
    if (d == nullptr) return 0;
    auto it = d->commands.find(command);
    return it != d->commands.end() ? it->second : 0;
}

// ---- GenTL ----------------------------------------------------------------------------------------------

#define FAKE_GC extern "C" __attribute__((visibility("default"))) GC_ERROR
// Declares the lock object named hold that the function bodies use. It is a unique_lock because
// stopping a timer, waiting for a frame and passing a call to the fixture release it midway. An
// injected failure returns before arguments are looked at and before anything changes.
#define ENTER(name)                                  \
    std::unique_lock<std::mutex> hold(g_lock);       \
    if (failing(name)) return GC_ERR_ERROR

FAKE_GC GCInitLib() {
    ENTER("GCInitLib");
    g_model.initialised = true;
    return GC_ERR_SUCCESS;
}

FAKE_GC GCCloseLib() {
    ENTER("GCCloseLib");
    for (auto& in : g_model.interfaces) {
        // Closes whatever the consumer left open, streams included. Joining their timers releases
        // the lock for a while.
        for (auto& d : in->devices) close_device_locked(*d, hold);
        in->open = false;
    }
    g_model.system_open = false;
    g_model.initialised = false;
    return GC_ERR_SUCCESS;
}

// The one-line stubs from here on skip ENTER, so their calls are not counted and fake_cti_fail has
// no effect on them.
FAKE_GC GCGetInfo(TL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC GCGetLastError(GC_ERROR*, char*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC GCWritePort(PORT_HANDLE, uint64_t, const void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC GCGetPortURL(PORT_HANDLE, char*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC GCGetPortInfo(PORT_HANDLE, PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC GCGetNumPortURLs(PORT_HANDLE, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC GCGetPortURLInfo(PORT_HANDLE port, uint32_t index, URL_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                         size_t* size) {
    ENTER("GCGetPortURLInfo");
    position_t pos = decode(port);
    device_t* d = pos.kind == KIND_REMOTE ? find_device(pos.i, pos.j) : nullptr;
    if (d == nullptr || !d->open) return GC_ERR_INVALID_HANDLE;
    // A device has at most one URL, at index 0. An empty one is reported as not available, so a
    // consumer's fallback can be tested.
    if (index != 0 || command != URL_INFO_URL || d->url.empty()) return GC_ERR_NOT_AVAILABLE;
    if (type != nullptr) *type = INFO_DATATYPE_STRING;
    return copy_text(d->url, buffer, size);
}
FAKE_GC EventGetDataInfo(EVENT_HANDLE, const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
FAKE_GC EventGetInfo(EVENT_HANDLE, EVENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC EventFlush(EVENT_HANDLE) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC EventKill(EVENT_HANDLE) { return GC_ERR_NOT_IMPLEMENTED; }
FAKE_GC TLGetInterfaceInfo(TL_HANDLE, const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
FAKE_GC IFGetDeviceInfo(IF_HANDLE, const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
FAKE_GC DSAnnounceBuffer(DS_HANDLE, void*, size_t, void*, BUFFER_HANDLE*) { return GC_ERR_NOT_IMPLEMENTED; }
#ifndef FAKE_WITHOUT_DSGETBUFFERID
// Left out when FAKE_WITHOUT_DSGETBUFFERID is defined, so that a lookup of the name in such a
// build fails.
FAKE_GC DSGetBufferID(DS_HANDLE, uint32_t, BUFFER_HANDLE*) { return GC_ERR_NOT_IMPLEMENTED; }
#endif

FAKE_GC GCReadPort(PORT_HANDLE port, uint64_t address, void* buffer, size_t* size) {
    ENTER("GCReadPort");
    if (buffer == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
    position_t pos{};
    if (device_t* d = open_device(port, &pos)) {
        // The device's own port answers a single address with a 4-byte read, giving 1 for online
        // and 0 for offline. The remote port below serves the blocks set by the test.
        if (address != 0x3E0000FFFD0030ULL || *size != 4) return GC_ERR_INVALID_ADDRESS;
        const uint32_t online = d->online ? 1 : 0;
        std::memcpy(buffer, &online, 4);
        return GC_ERR_SUCCESS;
    }
    pos = decode(port);
    device_t* d = pos.kind == KIND_REMOTE ? find_device(pos.i, pos.j) : nullptr;
    if (d == nullptr || !d->open) return GC_ERR_INVALID_HANDLE;
    auto it = d->registers.find(address);
    // A read may be shorter than the block and then gets its first bytes: 4 bytes from a block of
    // 8 work, 9 do not. Reads are not joined across neighbouring blocks.
    if (it == d->registers.end() || it->second.size() < *size) return GC_ERR_INVALID_ADDRESS;
    std::memcpy(buffer, it->second.data(), *size);
    return GC_ERR_SUCCESS;
}

FAKE_GC TLOpen(TL_HANDLE* system) {
    ENTER("TLOpen");
    // GCInitLib must have succeeded first. After GCCloseLib the system cannot be opened until it
    // is called again.
    if (!g_model.initialised) return GC_ERR_NOT_INITIALIZED;
    if (system == nullptr) return GC_ERR_INVALID_PARAMETER;
    g_model.system_open = true;
    *system = make_handle(KIND_SYSTEM);
    return GC_ERR_SUCCESS;
}

FAKE_GC TLClose(TL_HANDLE system) {
    ENTER("TLClose");
    if (decode(system).kind != KIND_SYSTEM || !g_model.system_open) return GC_ERR_INVALID_HANDLE;
    g_model.system_open = false;
    return GC_ERR_SUCCESS;
}

FAKE_GC TLGetInfo(TL_HANDLE system, TL_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
    ENTER("TLGetInfo");
    if (decode(system).kind != KIND_SYSTEM || !g_model.system_open) return GC_ERR_INVALID_HANDLE;
    if (command != TL_INFO_DISPLAYNAME) return GC_ERR_NOT_IMPLEMENTED;
    if (type != nullptr) *type = INFO_DATATYPE_STRING;
    return copy_text("Fake CXP System", buffer, size);
}

FAKE_GC TLUpdateInterfaceList(TL_HANDLE system, bool8_t* changed, uint64_t) {
    ENTER("TLUpdateInterfaceList");
    if (decode(system).kind != KIND_SYSTEM || !g_model.system_open) return GC_ERR_INVALID_HANDLE;
    if (changed != nullptr) *changed = g_model.list_changed ? 1 : 0;
    // Cleared even when the caller passed no place for the answer, so the change is reported at
    // most once.
    g_model.list_changed = false;
    return GC_ERR_SUCCESS;
}

FAKE_GC TLGetNumInterfaces(TL_HANDLE system, uint32_t* count) {
    ENTER("TLGetNumInterfaces");
    if (decode(system).kind != KIND_SYSTEM || !g_model.system_open || count == nullptr) return GC_ERR_INVALID_HANDLE;
    *count = uint32_t(g_model.interfaces.size());
    return GC_ERR_SUCCESS;
}

FAKE_GC TLGetInterfaceID(TL_HANDLE system, uint32_t index, char* id, size_t* size) {
    ENTER("TLGetInterfaceID");
    if (decode(system).kind != KIND_SYSTEM || !g_model.system_open) return GC_ERR_INVALID_HANDLE;
    if (index >= g_model.interfaces.size()) return GC_ERR_INVALID_INDEX;
    return copy_text("FakeIF" + std::to_string(index), id, size);
}

FAKE_GC TLOpenInterface(TL_HANDLE system, const char* id, IF_HANDLE* out) {
    ENTER("TLOpenInterface");
    if (decode(system).kind != KIND_SYSTEM || !g_model.system_open) return GC_ERR_INVALID_HANDLE;
    if (id == nullptr || out == nullptr || std::strncmp(id, "FakeIF", 6) != 0) return GC_ERR_INVALID_ID;
    // Reverses TLGetInterfaceID: "FakeIF1" gives index 1. A number beyond the list is refused by
    // the lookup that follows.
    const int i = std::atoi(id + 6);
    interface_t* in = find_if(i);
    if (in == nullptr) return GC_ERR_INVALID_ID;
    if (in->open) return GC_ERR_RESOURCE_IN_USE;
    in->open = true;
    *out = make_handle(KIND_IF, i);
    return GC_ERR_SUCCESS;
}

FAKE_GC IFClose(IF_HANDLE handle) {
    ENTER("IFClose");
    interface_t* in = open_if(handle);
    if (in == nullptr) return GC_ERR_INVALID_HANDLE;
    in->open = false;
    return GC_ERR_SUCCESS;
}

FAKE_GC IFGetInfo(IF_HANDLE handle, INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
    ENTER("IFGetInfo");
    position_t pos{};
    if (open_if(handle, &pos) == nullptr) return GC_ERR_INVALID_HANDLE;
    if (command != INTERFACE_INFO_DISPLAYNAME) return GC_ERR_NOT_IMPLEMENTED;
    if (type != nullptr) *type = INFO_DATATYPE_STRING;
    return copy_text("Fake board " + std::to_string(pos.i), buffer, size);
}

FAKE_GC IFUpdateDeviceList(IF_HANDLE handle, bool8_t* changed, uint64_t) {
    ENTER("IFUpdateDeviceList");
    interface_t* in = open_if(handle);
    if (in == nullptr) return GC_ERR_INVALID_HANDLE;
    if (changed != nullptr) *changed = in->list_changed ? 1 : 0;
    // One report per change, as for the interface list: a second update without a new change
    // answers 0.
    in->list_changed = false;
    return GC_ERR_SUCCESS;
}

FAKE_GC IFGetNumDevices(IF_HANDLE handle, uint32_t* count) {
    ENTER("IFGetNumDevices");
    interface_t* in = open_if(handle);
    if (in == nullptr || count == nullptr) return GC_ERR_INVALID_HANDLE;
    *count = uint32_t(in->devices.size());
    return GC_ERR_SUCCESS;
}

FAKE_GC IFGetDeviceID(IF_HANDLE handle, uint32_t index, char* id, size_t* size) {
    ENTER("IFGetDeviceID");
    position_t pos{};
    interface_t* in = open_if(handle, &pos);
    if (in == nullptr) return GC_ERR_INVALID_HANDLE;
    if (index >= in->devices.size()) return GC_ERR_INVALID_INDEX;
    // The id carries both indexes, for example "FakeDev1_0" for the first device of interface 1,
    // so ids are unique across interfaces.
    return copy_text("FakeDev" + std::to_string(pos.i) + "_" + std::to_string(index), id, size);
}

FAKE_GC IFOpenDevice(IF_HANDLE handle, const char* id, DEVICE_ACCESS_FLAGS, DEV_HANDLE* out) {
    ENTER("IFOpenDevice");
    position_t pos{};
    interface_t* in = open_if(handle, &pos);
    if (in == nullptr) return GC_ERR_INVALID_HANDLE;
    // The prefix holds this interface's index, so an id from another interface is refused. The
    // closing underscore keeps "FakeDev10_0" from matching interface 1.
    const std::string prefix = "FakeDev" + std::to_string(pos.i) + "_";
    if (id == nullptr || out == nullptr || std::strncmp(id, prefix.c_str(), prefix.size()) != 0) {
        return GC_ERR_INVALID_ID;
    }
    const int j = std::atoi(id + prefix.size());
    return open_entry(find_device(pos.i, j), make_handle(KIND_DEVICE, pos.i, j), out);
}

FAKE_GC DevClose(DEV_HANDLE handle) {
    ENTER("DevClose");
    device_t* d = open_device(handle);
    if (d == nullptr) return GC_ERR_INVALID_HANDLE;
    // Streams that are still open are closed with the device and lose their buffers, but this path
    // adds no protocol error.
    close_device_locked(*d, hold);
    return GC_ERR_SUCCESS;
}

FAKE_GC DevGetPort(DEV_HANDLE handle, PORT_HANDLE* port) {
    ENTER("DevGetPort");
    position_t pos{};
    device_t* d = open_device(handle, &pos);
    if (d == nullptr || port == nullptr) return GC_ERR_INVALID_HANDLE;
    if (d->port_fails) return GC_ERR_ERROR;
    *port = make_handle(KIND_REMOTE, pos.i, pos.j);
    return GC_ERR_SUCCESS;
}

FAKE_GC DevGetInfo(DEV_HANDLE handle, DEVICE_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
    ENTER("DevGetInfo");
    position_t pos{};
    if (open_device(handle, &pos) == nullptr) return GC_ERR_INVALID_HANDLE;
    if (command != DEVICE_INFO_MODEL) return GC_ERR_NOT_IMPLEMENTED;
    if (type != nullptr) *type = INFO_DATATYPE_STRING;
    return copy_text("FakeCam " + std::to_string(pos.i) + "-" + std::to_string(pos.j), buffer, size);
}

FAKE_GC DevGetNumDataStreams(DEV_HANDLE handle, uint32_t* count) {
    ENTER("DevGetNumDataStreams");
    device_t* d = open_device(handle);
    if (d == nullptr || count == nullptr) return GC_ERR_INVALID_HANDLE;
    *count = uint32_t(d->streams.size());
    return GC_ERR_SUCCESS;
}

FAKE_GC DevGetDataStreamID(DEV_HANDLE handle, uint32_t index, char* id, size_t* size) {
    ENTER("DevGetDataStreamID");
    device_t* d = open_device(handle);
    if (d == nullptr) return GC_ERR_INVALID_HANDLE;
    if (index >= d->streams.size()) return GC_ERR_INVALID_INDEX;
    return copy_text("Stream" + std::to_string(index), id, size);
}

FAKE_GC DevOpenDataStream(DEV_HANDLE handle, const char* id, DS_HANDLE* out) {
    ENTER("DevOpenDataStream");
    position_t pos{};
    device_t* d = open_device(handle, &pos);
    if (d == nullptr) return GC_ERR_INVALID_HANDLE;
    if (id == nullptr || out == nullptr || std::strncmp(id, "Stream", 6) != 0) return GC_ERR_INVALID_ID;
    const int k = std::atoi(id + 6);
    return open_entry(find_stream(pos.i, pos.j, k), make_handle(KIND_STREAM, pos.i, pos.j, k), out);
}

FAKE_GC DSClose(DS_HANDLE handle) {
    ENTER("DSClose");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    // Has to be checked before close_stream empties these lists. The close still goes ahead, and a
    // test finds the misuse in the statistics.
    if (!s->announced.empty() || s->acquiring) ++s->protocol_errors;
    close_stream(*s, hold);
    return GC_ERR_SUCCESS;
}

FAKE_GC DSGetInfo(DS_HANDLE handle, STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
    ENTER("DSGetInfo");
    position_t pos{};
    stream_t* s = open_stream(handle, &pos);
    if (s == nullptr || size == nullptr) return GC_ERR_INVALID_HANDLE;
    if (command == STREAM_INFO_ID) {
        if (type != nullptr) *type = INFO_DATATYPE_STRING;
        return copy_text("Stream" + std::to_string(pos.k), buffer, size);
    }
    if (command == STREAM_INFO_PAYLOAD_SIZE) {
        // Unlike the text answer above, this one has no size query: a null buffer is refused.
        if (buffer == nullptr || *size < 8) return GC_ERR_BUFFER_TOO_SMALL;
        if (type != nullptr) *type = INFO_DATATYPE_SIZET;
        std::memcpy(buffer, &s->payload, 8);
        *size = 8;
        return GC_ERR_SUCCESS;
    }
    return GC_ERR_NOT_IMPLEMENTED;
}

FAKE_GC GCRegisterEvent(EVENTSRC_HANDLE source, EVENT_TYPE id, EVENT_HANDLE* event) {
    ENTER("GCRegisterEvent");
    position_t pos{};
    stream_t* s = open_stream(source, &pos);
    if (s == nullptr || event == nullptr || id != EVENT_NEW_BUFFER) return GC_ERR_INVALID_PARAMETER;
    // A stream has one registration at a time. It must be removed before a new one is accepted.
    if (s->event_registered) return GC_ERR_RESOURCE_IN_USE;
    s->event_registered = true;
    *event = make_handle(KIND_EVENT, pos.i, pos.j, pos.k);
    return GC_ERR_SUCCESS;
}

FAKE_GC GCUnregisterEvent(EVENTSRC_HANDLE source, EVENT_TYPE id) {
    ENTER("GCUnregisterEvent");
    stream_t* s = open_stream(source);
    if (s == nullptr || id != EVENT_NEW_BUFFER || !s->event_registered) return GC_ERR_INVALID_PARAMETER;
    s->event_registered = false;
    // Wakes a thread waiting in EventGetData, which returns GC_ERR_ABORT. Frames already in the
    // output queue stay there for a later registration.
    s->changed.notify_all();
    return GC_ERR_SUCCESS;
}

FAKE_GC EventGetData(EVENT_HANDLE event, void* buffer, size_t* size, uint64_t timeout_ms) {
    ENTER("EventGetData");
    position_t pos{};
    stream_t* s = open_stream(event, &pos);
    if (s == nullptr || pos.kind != KIND_EVENT || !s->event_registered) return GC_ERR_INVALID_HANDLE;
    if (buffer == nullptr || size == nullptr || *size < sizeof(EVENT_NEW_BUFFER_DATA)) return GC_ERR_BUFFER_TOO_SMALL;
    // The cap of one minute also keeps an "infinite" timeout such as the largest 64-bit value from
    // overflowing the deadline. Such a wait ends with GC_ERR_TIMEOUT after 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, 60000));
    while (s->open && s->event_registered && s->output.empty()) {
        // Waiting releases the lock, so other calls and the timer go on meanwhile. The loop is
        // needed because a wake-up need not mean that a frame is there, for example when another
        // waiter took it.
        if (s->changed.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    // The state is read again because it may have changed during the wait. A closed or
    // unregistered stream wins over a pending frame, and a frame that arrived right at the
    // deadline is still handed out below.
    if (!s->open || !s->event_registered) return GC_ERR_ABORT;
    if (s->output.empty()) return GC_ERR_TIMEOUT;
    buffer_t* b = s->output.front();
    s->output.pop_front();
    // Carries the buffer handle and the consumer's own pointer. From here the buffer is in neither
    // queue and gets no new frame until DSQueueBuffer.
    EVENT_NEW_BUFFER_DATA data{b, b->user};
    std::memcpy(buffer, &data, sizeof data);
    *size = sizeof data;
    return GC_ERR_SUCCESS;
}

FAKE_GC DSAllocAndAnnounceBuffer(DS_HANDLE handle, size_t size, void* user, BUFFER_HANDLE* out) {
    ENTER("DSAllocAndAnnounceBuffer");
    stream_t* s = open_stream(handle);
    if (s == nullptr || out == nullptr || size == 0) return GC_ERR_INVALID_PARAMETER;
    // Exactly 256 MiB is still accepted. Larger sizes are refused before any memory is taken, so a
    // test can provoke exhaustion cheaply.
    if (size > (256u << 20)) return GC_ERR_RESOURCE_EXHAUSTED;
    auto b = std::make_unique<buffer_t>();
    b->data.resize(size);
    b->user = user;
    *out = b.get();
    s->announced.push_back(std::move(b));
    return GC_ERR_SUCCESS;
}

static buffer_t* announced_buffer(stream_t& s, BUFFER_HANDLE handle) {
    // The handle is only compared, never dereferenced, so one that was revoked or made up is
    // recognised as unknown without touching its memory.
    for (auto& b : s.announced)
        if (b.get() == handle) return b.get();
    return nullptr;
}

FAKE_GC DSQueueBuffer(DS_HANDLE handle, BUFFER_HANDLE buffer) {
    ENTER("DSQueueBuffer");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    buffer_t* b = announced_buffer(*s, buffer);
    // A buffer may be queued once at a time. A second entry would let a later frame overwrite data
    // the consumer is still reading. Queueing is allowed before the acquisition starts.
    if (b == nullptr || std::find(s->input.begin(), s->input.end(), b) != s->input.end() ||
        std::find(s->output.begin(), s->output.end(), b) != s->output.end()) {
        ++s->protocol_errors;
        return GC_ERR_INVALID_PARAMETER;
    }
    s->input.push_back(b);
    return GC_ERR_SUCCESS;
}

FAKE_GC DSRevokeBuffer(DS_HANDLE handle, BUFFER_HANDLE buffer, void** base, void** user) {
    ENTER("DSRevokeBuffer");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    buffer_t* b = announced_buffer(*s, buffer);
    if (b == nullptr) return GC_ERR_INVALID_PARAMETER;
    // Erasing a queued buffer would leave a dangling pointer in its queue. The consumer flushes
    // the queues or fetches the buffer first.
    if (std::find(s->input.begin(), s->input.end(), b) != s->input.end() ||
        std::find(s->output.begin(), s->output.end(), b) != s->output.end()) {
        ++s->protocol_errors;
        return GC_ERR_RESOURCE_IN_USE;
    }
    // The memory belongs to the producer, so there is no base address to give back. The erase
    // below frees it, and pointers from BUFFER_INFO_BASE end with it.
    if (base != nullptr) *base = nullptr;
    if (user != nullptr) *user = b->user;
    s->announced.erase(std::find_if(s->announced.begin(), s->announced.end(),
                                    [b](const auto& p) { return p.get() == b; }));
    return GC_ERR_SUCCESS;
}

FAKE_GC DSFlushQueue(DS_HANDLE handle, ACQ_QUEUE_TYPE) {
    ENTER("DSFlushQueue");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    // The queue type is ignored and both queues are emptied. The buffers stay announced and can
    // then be revoked or queued again.
    s->input.clear();
    s->output.clear();
    return GC_ERR_SUCCESS;
}

FAKE_GC DSStartAcquisition(DS_HANDLE handle, ACQ_START_FLAGS, uint64_t) {
    ENTER("DSStartAcquisition");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    if (s->acquiring) return GC_ERR_RESOURCE_IN_USE;
    s->acquiring = true;
    s->delivered = 0;
    // The minimum starts from the current length: with 4 buffers queued and none taken it stays 4.
    // The frame counter is not reset, so ids go on from the previous run.
    s->min_queued = int32_t(s->input.size());
    ++s->starts;
    // Has no effect while the period is 0. Frames then wait for fake_cti_deliver.
    start_timer(*s);
    return GC_ERR_SUCCESS;
}

FAKE_GC DSStopAcquisition(DS_HANDLE handle, ACQ_STOP_FLAGS) {
    ENTER("DSStopAcquisition");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    if (!s->acquiring) return GC_ERR_RESOURCE_IN_USE;
    // The timer thread has ended when this returns. Frames already in the output queue can still
    // be fetched after the stop.
    stop_timer(*s, hold);
    s->acquiring = false;
    ++s->stops;
    return GC_ERR_SUCCESS;
}

FAKE_GC DSGetBufferInfo(DS_HANDLE handle, BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, INFO_DATATYPE* type,
                        void* out, size_t* size) {
    ENTER("DSGetBufferInfo");
    stream_t* s = open_stream(handle);
    if (s == nullptr) return GC_ERR_INVALID_HANDLE;
    buffer_t* b = announced_buffer(*s, buffer);
    // The values served here are all 8 bytes wide, the base address included, so one size check
    // covers them. There is no size query with a null buffer.
    if (b == nullptr || out == nullptr || size == nullptr || *size < 8) return GC_ERR_INVALID_PARAMETER;
    uint64_t value = 0;
    void* base = b->data.data();
    switch (command) {
        case BUFFER_INFO_BASE: std::memcpy(out, &base, 8); break;
        case BUFFER_INFO_TIMESTAMP: value = b->timestamp; std::memcpy(out, &value, 8); break;
        case BUFFER_INFO_FRAMEID: value = b->frame_id; std::memcpy(out, &value, 8); break;
        default: return GC_ERR_NOT_IMPLEMENTED;
    }
    if (type != nullptr) *type = command == BUFFER_INFO_BASE ? INFO_DATATYPE_PTR : INFO_DATATYPE_UINT64;
    *size = 8;
    return GC_ERR_SUCCESS;
}

// ---- extensions -----------------------------------------------------------------------------------------

#define FAKE_JX extern "C" __attribute__((visibility("default"))) int32_t
// A handle with a node fixture (fake_nodes.h) is answered by the fixture, outside the model's lock (its
// writes run node callbacks, which may call back into the producer).
#define FIXTURE(handle, call)              \
    if (fake_nodes::has(handle)) {         \
        hold.unlock();                     \
        return fake_nodes::call;           \
    }

// The feature map a handle addresses (lock held): remote port -> remote features, device -> its own.
static std::map<std::string, feature_t>* features_of(void* handle) {
    position_t pos = decode(handle);
    // The system has a single feature map, available only while it is open. The same holds for
    // interfaces and devices below, so a closed module looks like an invalid handle to the feature
    // calls.
    if (pos.kind == KIND_SYSTEM) return g_model.system_open ? &g_model.system_features : nullptr;
    if (pos.kind == KIND_IF) {
        interface_t* in = open_if(handle);
        return in != nullptr ? &in->features : nullptr;
    }
    device_t* d = find_device(pos.i, pos.j);
    if (d == nullptr || !d->open) return nullptr;
    if (pos.kind == KIND_REMOTE) return &d->remote;
    if (pos.kind == KIND_DEVICE) return &d->local;
    // Stream and event handles decode to an open device as well, but they have no features of
    // their own.
    return nullptr;
}

FAKE_JX jx_genapi_call_command(void* handle, const char* name) {
    ENTER("jx_genapi_call_command");
    // Comes after ENTER, so calls answered by the fixture are counted and can be made to fail like
    // the others. It also ends the hold on the model's lock before a node callback can run.
    FIXTURE(handle, call_command(handle, name));
    position_t pos = decode(handle);
    device_t* d = pos.kind == KIND_REMOTE ? find_device(pos.i, pos.j) : nullptr;
    if (d == nullptr || name == nullptr) return GC_ERR_INVALID_HANDLE;
    // Any name is accepted and counted from 1; a test reads the count with fake_cti_commands.
    ++d->commands[name];
    return GC_ERR_SUCCESS;
}

FAKE_JX jx_genapi_get_integer(void* handle, const char* name, int64_t* value) {
    ENTER("jx_genapi_get_integer");
    FIXTURE(handle, get_integer(handle, name, value));
    auto* map = features_of(handle);
    if (map == nullptr || name == nullptr || value == nullptr) return GC_ERR_INVALID_HANDLE;
    auto it = map->find(name);
    // An unknown name and a feature that holds text give the same answer.
    if (it == map->end() || !it->second.text.empty()) return -10001;
    *value = it->second.value;
    return GC_ERR_SUCCESS;
}

FAKE_JX jx_get_integer_info(void* handle, const char* name, int64_t* value, int64_t* min, int64_t* max, int64_t* inc) {
    ENTER("jx_get_integer_info");
    FIXTURE(handle, get_integer_info(handle, name, value, min, max, inc));
    auto* map = features_of(handle);
    if (map == nullptr || name == nullptr || value == nullptr) return GC_ERR_INVALID_HANDLE;
    auto it = map->find(name);
    if (it == map->end()) return -10001;
    *value = it->second.value;
    // The limits are optional for the caller. Minimum 0 and step 1 are fixed, while the maximum is
    // the one stored with the feature.
    if (min != nullptr) *min = 0;
    if (max != nullptr) *max = it->second.max;
    if (inc != nullptr) *inc = 1;
    return GC_ERR_SUCCESS;
}

FAKE_JX jx_genapi_get_string(void* handle, const char* name, char* buffer, size_t* size) {
    ENTER("jx_genapi_get_string");
    FIXTURE(handle, get_string(handle, name, buffer, size));
    if (name == nullptr || buffer == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
    position_t pos = decode(handle);
    if (pos.kind == KIND_IF) {
        if (open_if(handle) == nullptr) return GC_ERR_INVALID_HANDLE;
        // An interface offers this one text, built from its index: interface 1 answers
        // "FGSN-0001". Texts set with fake_cti_set_string on an interface are not looked up here.
        if (std::strcmp(name, "SerialNumber") != 0) return -10001;
        return copy_text("FGSN-000" + std::to_string(pos.i), buffer, size);
    }
    auto* map = features_of(handle);
    if (map == nullptr) return GC_ERR_INVALID_HANDLE;
    auto it = map->find(name);
    if (it == map->end() || it->second.text.empty()) return -10001;
    return copy_text(it->second.text, buffer, size);
}

#ifndef FAKE_WITHOUT_JX_SET_LANGUAGE
// Left out when FAKE_WITHOUT_JX_SET_LANGUAGE is defined, which lets a consumer meet a producer
// without this export.
FAKE_JX jx_set_language(int32_t language) {
    ENTER("jx_set_language");
    g_model.language = language;
    return GC_ERR_SUCCESS;
}
#endif

FAKE_JX jx_genapi_load_ini(void* handle, const wchar_t* path, void** results, uint32_t* count) {
    ENTER("jx_genapi_load_ini");
    FIXTURE(handle, load_ini(handle, path, results, count));
    // Without a fixture an open interface gets as far as the file error below; other handles are
    // refused as invalid.
    if (open_if(handle) == nullptr || path == nullptr) return GC_ERR_INVALID_HANDLE;
    return GC_ERR_IO;  // no feature-set files in the fake
}

// Exports the fake answers only for handles with a node fixture.
#define FAKE_FIXTURE_ONLY(export_name, params, call)    \
    FAKE_JX export_name params {                          \
        ENTER(#export_name);                              \
        FIXTURE(handle, call);                            \
        return GC_ERR_NOT_IMPLEMENTED;                    \
    }
// The macro expands to a whole exported function. Its parameter list must name the first argument
// handle, and the export name is also the key for call counts and injected failures.
FAKE_FIXTURE_ONLY(jx_genapi_set_string, (void* handle, const char* name, const char* value),
                  set_string(handle, name, value))
FAKE_JX jx_genapi_set_integer(void* handle, const char* name, int64_t value) {
    ENTER("jx_genapi_set_integer");
    FIXTURE(handle, set_integer(handle, name, value));
    auto* map = features_of(handle);
    if (map == nullptr || name == nullptr) return GC_ERR_INVALID_HANDLE;
    auto it = map->find(name);
    // Writing does not create a feature: the name must already exist as an integer. The stored
    // maximum is not applied, and a test reads the result with fake_cti_get_integer.
    if (it == map->end() || !it->second.text.empty()) return -10001;
    it->second.value = value;
    return GC_ERR_SUCCESS;
}
// This export and those after it keep no values in the model. A handle without a fixture gets
// GC_ERR_NOT_IMPLEMENTED, after the call has been counted.
FAKE_FIXTURE_ONLY(jx_genapi_set_float, (void* handle, const char* name, double value), set_float(handle, name, value))
FAKE_FIXTURE_ONLY(jx_genapi_get_float, (void* handle, const char* name, double* value), get_float(handle, name, value))
FAKE_FIXTURE_ONLY(jx_get_xml_info, (void* handle, void* info), get_xml_info(handle, info))
FAKE_FIXTURE_ONLY(jx_get_features, (void* handle, void** array, size_t* count), get_features(handle, array, count))
FAKE_FIXTURE_ONLY(jx_get_nodes, (void* handle, const char* category, void** array, size_t* count),
                  get_nodes(handle, category, array, count))
FAKE_FIXTURE_ONLY(jx_get_access, (void* handle, const char* name, int32_t* access), get_access(handle, name, access))
FAKE_FIXTURE_ONLY(jx_get_float_info, (void* handle, const char* name, double* value, double* min, double* max, double* inc),
                  get_float_info(handle, name, value, min, max, inc))
FAKE_FIXTURE_ONLY(jx_get_enum_info, (void* handle, const char* name, void* current, void* symbolics),
                  get_enum_info(handle, name, current, symbolics))
FAKE_FIXTURE_ONLY(jx_node_register, (void* handle, const char* name, void (*callback)(void*), void** node),
                  node_register(handle, name, callback, node))
FAKE_FIXTURE_ONLY(jx_genapi_save_ini, (void* handle, const wchar_t* path), save_ini(handle, path))
