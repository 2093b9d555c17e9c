// A stub GenTL producer for the capture SDK's tests: every name the SDK binds, with a call log,
// switchable failures, a small module tree (interfaces with one camera each) and frames the test steps.
//
// Variants (compile definitions): STUB_WITHOUT_OPTIONAL leaves out the nine optional extensions;
// STUB_WITHOUT_REQUIRED leaves out the required DSGetBufferInfo.
//
// Handles are small numbers so that the log shows which module a call addressed:
// system 0x1000, interface 0x2000+i, device 0x3000+i, remote port 0x4000+i, stream 0x5000+i, event 0x6000+i.
#include "stub_control.h"

#include <cxp_gentl/gentl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Answers GenTL calls from one in-memory state shared by the whole process, which the exported
// stub_ functions let a test inspect and steer. Most calls that touch the state begin with
// STUB_ENTER, which logs the call, returns a switched-on failure if there is one, and otherwise
// holds the state's mutex for the rest of the body. A buffer is created by
// DSAllocAndAnnounceBuffer, enters the input queue through DSQueueBuffer, is filled and moved to
// the output queue by stub_deliver, and leaves through EventGetData. It has to be queued again
// before it can carry another frame.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))
#define GC_STUB STUB_EXPORT GC_ERROR

namespace {

// Size of the per-interface flag arrays and of each handle range. It has to stay a power of two,
// because DSStartAcquisition and DSStopAcquisition use kMaxIf - 1 as a bit mask.
constexpr int kMaxIf = 16;

// The address of this object is the BUFFER_HANDLE given to the caller, and the vector's storage is
// the base address reported by DSGetBufferInfo. Resizing data while the buffer is announced could
// therefore leave the caller with a dangling pointer.
struct stub_buffer_t {
    std::vector<unsigned char> data;
    // Stays 0 until the first delivery, since frame numbers start at 1.
    uint64_t frame_id = 0;
};

// The mutex guards every other field except the condition variable.
struct stub_state_t {
    std::mutex mutex;
    // Signalled when stub_deliver has run or an event is unregistered, the two changes that can
    // end a wait in EventGetData.
    std::condition_variable cv;
    std::vector<std::string> log;
    // Status to answer by function name. A name without an entry succeeds as far as this switch is
    // concerned.
    std::map<std::string, int32_t> failures;
    int64_t payload = 64;
    int64_t interfaces = 2;
    int64_t devices = 1;
    bool initialised = false;
    bool system_open = false;
    bool if_open[kMaxIf] = {};
    bool dev_open[kMaxIf] = {};
    bool ds_open[kMaxIf] = {};
    bool event_registered[kMaxIf] = {};
    bool acquiring[kMaxIf] = {};
    // Owns the buffers. The two queues below hold plain pointers into this set, so a buffer has to
    // leave them before it is deleted.
    std::set<stub_buffer_t*> announced;
    std::deque<stub_buffer_t*> input;
    std::deque<stub_buffer_t*> output;
    uint64_t next_frame = 1;
    // Text and integer features are kept apart and are not synchronised: PixelFormat has an entry
    // in both maps, and setting one leaves the other as it was.
    std::map<std::string, std::string> strings;
    std::map<std::string, int64_t> integers;
    // Backs the pointer returned by stub_log, which would otherwise refer to a string that died
    // with the call.
    std::string log_text;
    int32_t language = -1;
};

// Declared early because S() calls it before its definition further down.
void fill_defaults(stub_state_t& s);

// The static's initialiser runs once even when several threads make the first call together. That
// is also why fill_defaults needs no lock here: nobody else can see the object yet.
stub_state_t& S() {
    static stub_state_t* state = [] {
        auto* created = new stub_state_t;  // lives as long as the process (threads may still call in)
        fill_defaults(*created);
        return created;
    }();
    return *state;
}

// Module handles are bare numbers that are never dereferenced. Only buffer handles are real
// addresses.
void* H(uintptr_t value) { return reinterpret_cast<void*>(value); }
uintptr_t V(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// Logs the call and answers the failure set for it (0 when none).
int32_t enter(const char* name, const std::string& detail = {}) {
    // The call is logged before the failure is looked up, so a call that is made to fail still
    // shows in the log. An empty detail gives "TLOpen", a filled one "DSClose(0x5000)".
    stub_state_t& s = S();
    // Released on return. STUB_ENTER relies on this, because it locks the same non-recursive mutex
    // right afterwards.
    std::lock_guard lock(s.mutex);
    s.log.push_back(detail.empty() ? std::string(name) : std::string(name) + "(" + detail + ")");
    const auto it = s.failures.find(name);
    return it == s.failures.end() ? 0 : it->second;
}

std::string hex(const void* handle) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(V(handle)));
    return text;
}

// Turns a handle back into its array index: with base 0x2000, 0x2003 gives 3, while 0x2010, null
// or a handle of another module kind gives -1. Callers must test for -1 before indexing.
int index_of(const void* handle, uintptr_t base) {
    const uintptr_t value = V(handle);
    return value >= base && value < base + kMaxIf ? static_cast<int>(value - base) : -1;
}

// Follows GenTL's two-step size protocol: a null buffer only asks for the length, and a second
// call with enough room gets the bytes.
GC_ERROR write_value(void* buffer, size_t* size, const void* value, size_t length) {
    if (size == nullptr) {
        return GC_ERR_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        *size = length;
        return 0;
    }
    // The caller's size is left unchanged here, so it has to ask with a null buffer to learn the
    // needed length.
    if (*size < length) {
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, value, length);
    *size = length;
    return 0;
}

// The terminator is counted and copied, so "CXP" needs 4 bytes.
GC_ERROR write_text(char* buffer, size_t* size, const std::string& text) {
    return write_value(buffer, size, text.c_str(), text.size() + 1);
}

// Must stand at the top level of a function body, as it declares s and lock for the statements
// after it. The lock is a unique_lock because EventGetData has to release it while waiting.
// Functions that only log call enter directly and never hold the mutex beyond it.
#define STUB_ENTER(name, detail)              \
    if (int32_t f = enter(name, detail); f) { \
        return f;                             \
    }                                         \
    stub_state_t& s = S();                    \
    std::unique_lock lock(s.mutex)

}  // namespace

// ---- Control ---------------------------------------------------------------------------------------------

namespace {

// The caller holds the mutex, except while S() is creating the state. Buffers are deleted through
// announced alone, since the queues point at the same objects and deleting from them too would
// free twice. log_text is left alone, so text already returned by stub_log survives a reset.
void fill_defaults(stub_state_t& s) {
    for (stub_buffer_t* buffer : s.announced) {
        delete buffer;
    }
    s.announced.clear();
    s.input.clear();
    s.output.clear();
    s.log.clear();
    s.failures.clear();
    s.payload = 64;
    s.interfaces = 2;
    s.devices = 1;
    s.initialised = false;
    s.system_open = false;
    for (int i = 0; i < kMaxIf; ++i) {
        s.if_open[i] = s.dev_open[i] = s.ds_open[i] = s.event_registered[i] = s.acquiring[i] = false;
    }
    s.next_frame = 1;
    s.strings = {{"DeviceVendorName", "Stub Vendor"}, {"DeviceModelName", "Stub Model"},
                 {"DeviceSerialNumber", "SN0001"}, {"PixelFormat", "Mono8"},
                 {"CxpLinkConfiguration", "CXP6_X4"}, {"TLPath", "/stub/corvane_cxp.cti"}, {"TLType", "CXP"}};
    // Width times height is 64, which matches the default payload at one byte per pixel.
    s.integers = {{"Width", 8}, {"Height", 8}, {"PixelFormat", 0x01080001}, {"OffsetX", 0}, {"OffsetY", 0}};
    s.language = -1;
}

}  // namespace

// Buffer handles obtained earlier dangle after this, and module handles count as closed.
STUB_EXPORT void stub_reset() {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    fill_defaults(s);
}

STUB_EXPORT void stub_fail(const char* name, int32_t status) {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    // Zero removes the entry rather than storing it, so the map holds only real failures.
    if (status == 0) {
        s.failures.erase(name);
    } else {
        s.failures[name] = status;
    }
}

STUB_EXPORT void stub_set(const char* key, int64_t value) {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    // An unknown key changes nothing and is not reported. A payload of 0 makes DSGetInfo refuse
    // the payload size query.
    const std::string k = key;
    if (k == "payload") s.payload = value;
    if (k == "interfaces") s.interfaces = value;
    if (k == "devices") s.devices = value;
}

STUB_EXPORT void stub_set_string(const char* name, const char* value) {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    if (value == nullptr) {
        s.strings.erase(name);
    } else {
        s.strings[name] = value;
    }
}

STUB_EXPORT void stub_erase_integer(const char* name) {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    s.integers.erase(name);
}

// The returned text stays valid until the next stub_log call, which rebuilds it in place. Clearing
// the log does not affect it.
STUB_EXPORT const char* stub_log() {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    s.log_text.clear();
    for (const std::string& line : s.log) {
        s.log_text += line;
        s.log_text += '\n';
    }
    return s.log_text.c_str();
}

STUB_EXPORT void stub_log_clear() {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    s.log.clear();
}

// Moves at most count buffers, oldest queued first, and returns fewer when the input queue runs
// dry: asking for 5 with 3 queued returns 3. Frame numbers go up only for buffers really
// delivered.
STUB_EXPORT uint32_t stub_deliver(uint32_t count) {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    uint32_t delivered = 0;
    while (delivered < count && !s.input.empty()) {
        stub_buffer_t* buffer = s.input.front();
        s.input.pop_front();
        buffer->frame_id = s.next_frame++;
        // Gives each frame a recognisable pattern: byte i is frame number plus i, modulo 256.
        // Frame 1 starts 1, 2, 3, and its byte 255 wraps to 0.
        for (size_t i = 0; i < buffer->data.size(); ++i) {
            buffer->data[i] = static_cast<unsigned char>(buffer->frame_id + i);
        }
        s.output.push_back(buffer);
        ++delivered;
    }
    // Wakes all waiters, and each checks the output queue again for itself. They can go on only
    // once this function has released the mutex.
    s.cv.notify_all();
    return delivered;
}

// Counts buffers waiting to be filled. Those already delivered but not yet fetched are not
// included.
STUB_EXPORT uint32_t stub_queued() {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    return static_cast<uint32_t>(s.input.size());
}

STUB_EXPORT uint32_t stub_announced() {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    return static_cast<uint32_t>(s.announced.size());
}

STUB_EXPORT int32_t stub_language() {
    stub_state_t& s = S();
    std::lock_guard lock(s.mutex);
    return s.language;
}

// ---- GenTL global ------------------------------------------------------------------------------------------

GC_STUB GCGetInfo(TL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return enter("GCGetInfo"); }
// The answer is fixed and does not reflect the call that failed last. Both outputs are optional.
GC_STUB GCGetLastError(GC_ERROR* code, char* text, size_t* size) {
    STUB_ENTER("GCGetLastError", "");
    if (code != nullptr) *code = -1010;
    if (text != nullptr && size != nullptr) write_text(text, size, "stub error");
    return 0;
}
GC_STUB GCInitLib() {
    STUB_ENTER("GCInitLib", "");
    // A second initialisation is refused until GCCloseLib has run, so unbalanced calls become
    // visible to a test.
    if (s.initialised) return GC_ERR_RESOURCE_IN_USE;
    s.initialised = true;
    return 0;
}
GC_STUB GCCloseLib() {
    STUB_ENTER("GCCloseLib", "");
    if (!s.initialised) return GC_ERR_NOT_INITIALIZED;
    s.initialised = false;
    return 0;
}
GC_STUB GCReadPort(PORT_HANDLE, uint64_t, void*, size_t*) { return enter("GCReadPort"); }
GC_STUB GCWritePort(PORT_HANDLE, uint64_t, const void*, size_t*) { return enter("GCWritePort"); }
GC_STUB GCGetPortURL(PORT_HANDLE, char*, size_t*) { return enter("GCGetPortURL"); }
GC_STUB GCGetPortInfo(PORT_HANDLE, PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return enter("GCGetPortInfo"); }
GC_STUB GCGetNumPortURLs(PORT_HANDLE, uint32_t*) { return enter("GCGetNumPortURLs"); }
GC_STUB GCGetPortURLInfo(PORT_HANDLE, uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return enter("GCGetPortURLInfo");
}
GC_STUB GCRegisterEvent(EVENTSRC_HANDLE source, EVENT_TYPE type, EVENT_HANDLE* event) {
    STUB_ENTER("GCRegisterEvent", "");
    const int i = index_of(source, 0x5000);
    // The negative index is tested first, which keeps the array access after it in range. Only the
    // new-buffer event of an open stream can be registered.
    if (i < 0 || !s.ds_open[i] || type != EVENT_NEW_BUFFER || event == nullptr) return GC_ERR_INVALID_HANDLE;
    // One registration per stream. The event handle reuses the stream's index, so stream 0x5001
    // yields event 0x6001.
    if (s.event_registered[i]) return GC_ERR_RESOURCE_IN_USE;
    s.event_registered[i] = true;
    *event = H(0x6000 + i);
    return 0;
}
GC_STUB GCUnregisterEvent(EVENTSRC_HANDLE source, EVENT_TYPE) {
    STUB_ENTER("GCUnregisterEvent", "");
    const int i = index_of(source, 0x5000);
    if (i < 0 || !s.event_registered[i]) return GC_ERR_NOT_AVAILABLE;
    s.event_registered[i] = false;
    // A thread blocked in EventGetData wakes, finds its registration gone and returns GC_ERR_ABORT
    // instead of waiting out its timeout.
    s.cv.notify_all();
    return 0;
}

// ---- Events ------------------------------------------------------------------------------------------------

GC_STUB EventGetData(EVENT_HANDLE event, void* buffer, size_t* size, uint64_t timeout) {
    STUB_ENTER("EventGetData", "");
    const int i = index_of(event, 0x6000);
    if (i < 0 || !s.event_registered[i]) return GC_ERR_INVALID_HANDLE;
    if (buffer == nullptr || size == nullptr || *size < sizeof(EVENT_NEW_BUFFER_DATA)) return GC_ERR_INVALID_PARAMETER;
    // Evaluated with the mutex held. The wait releases it in between, which is what lets
    // stub_deliver and GCUnregisterEvent get in.
    const auto ready = [&] { return !s.output.empty() || !s.event_registered[i]; };
    // Needs its own branch: the largest 64-bit value would become a negative millisecond count and
    // time out at once.
    if (timeout == GENTL_INFINITE) {
        s.cv.wait(lock, ready);
    } else if (!s.cv.wait_for(lock, std::chrono::milliseconds(timeout), ready)) {
        return GC_ERR_TIMEOUT;
    }
    // Comes before the queue is read, because the wait may have ended through unregistering with
    // the queue empty. An ended registration also wins over frames still waiting.
    if (!s.event_registered[i]) return GC_ERR_ABORT;
    // All streams share this one queue, so the oldest frame goes to whichever event asks first.
    stub_buffer_t* delivered = s.output.front();
    s.output.pop_front();
    // The first member is the buffer handle. The user pointer is null, as the one passed when
    // announcing is not kept.
    EVENT_NEW_BUFFER_DATA data{delivered, nullptr};
    std::memcpy(buffer, &data, sizeof(data));
    *size = sizeof(data);
    return 0;
}
GC_STUB EventGetDataInfo(EVENT_HANDLE, const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return enter("EventGetDataInfo");
}
GC_STUB EventGetInfo(EVENT_HANDLE, EVENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return enter("EventGetInfo"); }
GC_STUB EventFlush(EVENT_HANDLE) { return enter("EventFlush"); }
GC_STUB EventKill(EVENT_HANDLE) { return enter("EventKill"); }

// ---- System --------------------------------------------------------------------------------------------------

GC_STUB TLOpen(TL_HANDLE* system) {
    STUB_ENTER("TLOpen", "");
    // GCInitLib has to come first, and only one system can be open at a time.
    if (!s.initialised) return GC_ERR_NOT_INITIALIZED;
    if (s.system_open) return GC_ERR_RESOURCE_IN_USE;
    s.system_open = true;
    *system = H(0x1000);
    return 0;
}
GC_STUB TLClose(TL_HANDLE) {
    STUB_ENTER("TLClose", "");
    s.system_open = false;
    return 0;
}
GC_STUB TLGetInfo(TL_HANDLE, TL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return enter("TLGetInfo"); }
GC_STUB TLGetNumInterfaces(TL_HANDLE, uint32_t* count) {
    STUB_ENTER("TLGetNumInterfaces", "");
    *count = static_cast<uint32_t>(s.interfaces);
    return 0;
}
GC_STUB TLGetInterfaceID(TL_HANDLE, uint32_t index, char* id, size_t* size) {
    STUB_ENTER("TLGetInterfaceID", std::to_string(index));
    // With the default of two interfaces, the indices 0 and 1 answer "IF0" and "IF1".
    if (index >= s.interfaces) return GC_ERR_INVALID_INDEX;
    return write_text(id, size, "IF" + std::to_string(index));
}
GC_STUB TLGetInterfaceInfo(TL_HANDLE, const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return enter("TLGetInterfaceInfo");
}
GC_STUB TLOpenInterface(TL_HANDLE, const char* id, IF_HANDLE* card) {
    STUB_ENTER("TLOpenInterface", id);
    // Skips the two letters of the ID: "IF1" gives index 1 and handle 0x2001.
    const int i = std::atoi(id + 2);
    // Checks against the array size, not against the configured number of interfaces.
    if (i < 0 || i >= kMaxIf) return GC_ERR_INVALID_ID;
    if (s.if_open[i]) return GC_ERR_RESOURCE_IN_USE;
    s.if_open[i] = true;
    *card = H(0x2000 + i);
    return 0;
}
GC_STUB TLUpdateInterfaceList(TL_HANDLE, bool8_t*, uint64_t) { return enter("TLUpdateInterfaceList"); }

// ---- Interface ------------------------------------------------------------------------------------------------

GC_STUB IFClose(IF_HANDLE card) {
    STUB_ENTER("IFClose", hex(card));
    const int i = index_of(card, 0x2000);
    // A second close of the same handle ends here, since the first one cleared the flag.
    if (i < 0 || !s.if_open[i]) return GC_ERR_INVALID_HANDLE;
    s.if_open[i] = false;
    return 0;
}
GC_STUB IFGetInfo(IF_HANDLE, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return enter("IFGetInfo"); }
GC_STUB IFGetNumDevices(IF_HANDLE, uint32_t* count) {
    STUB_ENTER("IFGetNumDevices", "");
    *count = static_cast<uint32_t>(s.devices);
    return 0;
}
GC_STUB IFGetDeviceID(IF_HANDLE card, uint32_t index, char* id, size_t* size) {
    STUB_ENTER("IFGetDeviceID", std::to_string(index));
    if (index >= s.devices) return GC_ERR_INVALID_INDEX;
    // The ID is built from the interface, not from the device index: interface 0x2001 answers
    // "DEV1". IFOpenDevice can thus derive a device handle that is unique across interfaces.
    return write_text(id, size, "DEV" + std::to_string(index_of(card, 0x2000)));
}
GC_STUB IFUpdateDeviceList(IF_HANDLE, bool8_t*, uint64_t) { return enter("IFUpdateDeviceList"); }
GC_STUB IFGetDeviceInfo(IF_HANDLE, const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return enter("IFGetDeviceInfo");
}
GC_STUB IFOpenDevice(IF_HANDLE, const char* id, DEVICE_ACCESS_FLAGS, DEV_HANDLE* device) {
    STUB_ENTER("IFOpenDevice", id);
    // Skips the three letters of "DEV", so "DEV1" opens device 0x3001.
    const int i = std::atoi(id + 3);
    if (i < 0 || i >= kMaxIf) return GC_ERR_INVALID_ID;
    if (s.dev_open[i]) return GC_ERR_RESOURCE_IN_USE;
    s.dev_open[i] = true;
    *device = H(0x3000 + i);
    return 0;
}

// ---- Device ----------------------------------------------------------------------------------------------------

GC_STUB DevGetPort(DEV_HANDLE device, PORT_HANDLE* port) {
    STUB_ENTER("DevGetPort", "");
    *port = H(0x4000 + index_of(device, 0x3000));
    return 0;
}
GC_STUB DevGetNumDataStreams(DEV_HANDLE, uint32_t* count) {
    STUB_ENTER("DevGetNumDataStreams", "");
    *count = 1;
    return 0;
}
GC_STUB DevGetDataStreamID(DEV_HANDLE, uint32_t, char* id, size_t* size) {
    STUB_ENTER("DevGetDataStreamID", "");
    return write_text(id, size, "DS0");
}
GC_STUB DevOpenDataStream(DEV_HANDLE device, const char*, DS_HANDLE* stream) {
    STUB_ENTER("DevOpenDataStream", "");
    // The stream ID is ignored, as a device has exactly one stream. Its handle takes the device's
    // index: 0x3001 leads to 0x5001.
    const int i = index_of(device, 0x3000);
    if (i < 0 || s.ds_open[i]) return GC_ERR_RESOURCE_IN_USE;
    s.ds_open[i] = true;
    *stream = H(0x5000 + i);
    return 0;
}
GC_STUB DevGetInfo(DEV_HANDLE, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return enter("DevGetInfo"); }
GC_STUB DevClose(DEV_HANDLE device) {
    STUB_ENTER("DevClose", hex(device));
    const int i = index_of(device, 0x3000);
    if (i < 0 || !s.dev_open[i]) return GC_ERR_INVALID_HANDLE;
    s.dev_open[i] = false;
    return 0;
}

// ---- Data stream -------------------------------------------------------------------------------------------------

GC_STUB DSAnnounceBuffer(DS_HANDLE, void*, size_t, void*, BUFFER_HANDLE*) { return enter("DSAnnounceBuffer"); }
// The buffer is zero-filled and announced, but cannot receive a frame until DSQueueBuffer puts it
// in the input queue. The set owns it until it is revoked or the state is reset.
GC_STUB DSAllocAndAnnounceBuffer(DS_HANDLE, size_t size, void*, BUFFER_HANDLE* buffer) {
    STUB_ENTER("DSAllocAndAnnounceBuffer", "");
    auto* created = new stub_buffer_t;
    created->data.assign(size, 0);
    s.announced.insert(created);
    *buffer = created;
    return 0;
}
// Both queues are emptied whatever queue type is asked for. The buffers stay announced and can be
// queued again.
GC_STUB DSFlushQueue(DS_HANDLE, ACQ_QUEUE_TYPE) {
    STUB_ENTER("DSFlushQueue", "");
    s.input.clear();
    s.output.clear();
    return 0;
}
GC_STUB DSStartAcquisition(DS_HANDLE stream, ACQ_START_FLAGS, uint64_t) {
    STUB_ENTER("DSStartAcquisition", "");
    // The mask keeps the index inside the array for a foreign handle too: -1 & 15 is 15.
    s.acquiring[index_of(stream, 0x5000) & (kMaxIf - 1)] = true;
    return 0;
}
GC_STUB DSStopAcquisition(DS_HANDLE stream, ACQ_STOP_FLAGS) {
    STUB_ENTER("DSStopAcquisition", "");
    s.acquiring[index_of(stream, 0x5000) & (kMaxIf - 1)] = false;
    return 0;
}
GC_STUB DSGetInfo(DS_HANDLE, STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
    STUB_ENTER("DSGetInfo", std::to_string(command));
    if (type != nullptr) *type = INFO_DATATYPE_UINT64;
    uint64_t value = 0;
    switch (command) {
        case STREAM_INFO_PAYLOAD_SIZE:
            // Lets a test play a producer that cannot tell its payload size, by setting "payload"
            // to 0.
            if (s.payload == 0) return GC_ERR_INVALID_VALUE;
            value = static_cast<uint64_t>(s.payload);
            break;
        case STREAM_INFO_NUM_ANNOUNCED: value = s.announced.size(); break;
        // Only buffers waiting to be filled count. Delivered ones have moved to the output queue.
        case STREAM_INFO_NUM_QUEUED: value = s.input.size(); break;
        case STREAM_INFO_BUF_ANNOUNCE_MIN: value = 1; break;
        case STREAM_INFO_IS_GRABBING:
        case STREAM_INFO_DEFINES_PAYLOADSIZE: {
            // Both questions are answered with 1 in a single byte, so the size comes back as 1
            // even when the caller offered more room.
            const uint8_t flag = 1;
            return write_value(buffer, size, &flag, 1);
        }
        default: return GC_ERR_NOT_IMPLEMENTED;
    }
    return write_value(buffer, size, &value, sizeof(value));
}
GC_STUB DSGetBufferID(DS_HANDLE, uint32_t, BUFFER_HANDLE*) { return enter("DSGetBufferID"); }
GC_STUB DSClose(DS_HANDLE stream) {
    STUB_ENTER("DSClose", hex(stream));
    const int i = index_of(stream, 0x5000);
    if (i < 0 || !s.ds_open[i]) return GC_ERR_INVALID_HANDLE;
    s.ds_open[i] = false;
    return 0;
}
GC_STUB DSRevokeBuffer(DS_HANDLE, BUFFER_HANDLE buffer, void**, void**) {
    STUB_ENTER("DSRevokeBuffer", "");
    auto* revoked = static_cast<stub_buffer_t*>(buffer);
    // The handle is looked up by address before anything is read through it, so an unknown or
    // already revoked one is refused without being dereferenced.
    if (s.announced.erase(revoked) == 0) return GC_ERR_INVALID_HANDLE;
    // Taken out of both queues before the delete, otherwise stub_deliver would write into freed
    // memory or EventGetData would hand out a dead handle.
    std::erase(s.input, revoked);
    std::erase(s.output, revoked);
    delete revoked;
    return 0;
}
GC_STUB DSQueueBuffer(DS_HANDLE, BUFFER_HANDLE buffer) {
    STUB_ENTER("DSQueueBuffer", "");
    auto* queued = static_cast<stub_buffer_t*>(buffer);
    if (s.announced.count(queued) == 0) return GC_ERR_INVALID_HANDLE;
    // The same buffer twice in the input queue would be filled for two frames, the second
    // overwriting the first.
    if (std::find(s.input.begin(), s.input.end(), queued) != s.input.end()) return GC_ERR_RESOURCE_IN_USE;
    s.input.push_back(queued);
    return 0;
}
#ifndef STUB_WITHOUT_REQUIRED
GC_STUB DSGetBufferInfo(DS_HANDLE, BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* out,
                        size_t* size) {
    STUB_ENTER("DSGetBufferInfo", std::to_string(command));
    auto* info = static_cast<stub_buffer_t*>(buffer);
    // Has to precede every access through info, for the same reason as in DSRevokeBuffer.
    if (s.announced.count(info) == 0) return GC_ERR_INVALID_HANDLE;
    if (type != nullptr) *type = INFO_DATATYPE_UINT64;
    uint64_t value = 0;
    switch (command) {
        case BUFFER_INFO_BASE: {
            // The value to return is the pointer itself, so the address of this local is passed on
            // and sizeof(void*) bytes are copied.
            void* base = info->data.data();
            return write_value(out, size, &base, sizeof(base));
        }
        case BUFFER_INFO_SIZE: value = info->data.size(); break;
        case BUFFER_INFO_FRAMEID: value = info->frame_id; break;
        case BUFFER_INFO_WIDTH: value = 8; break;
        // Rows of 8 one-byte pixels: a 64-byte buffer reports a height of 8.
        case BUFFER_INFO_HEIGHT: value = info->data.size() / 8; break;
        case BUFFER_INFO_TLTYPE: return write_text(static_cast<char*>(out), size, "CXP");
        // Other commands succeed with 0 instead of an error.
        default: value = 0; break;
    }
    return write_value(out, size, &value, sizeof(value));
}
#endif

// ---- Extensions ----------------------------------------------------------------------------------------------------

STUB_EXPORT int32_t jx_genapi_call_command(void* handle, const char* name) {
    return enter("jx_genapi_call_command", hex(handle) + "," + name);
}
STUB_EXPORT int32_t jx_genapi_set_string(void* handle, const char* name, const char* value) {
    STUB_ENTER("jx_genapi_set_string", hex(handle) + "," + name + "=" + value);
    // Creates the feature if it is missing, so a set never fails on an unknown name, whereas a get
    // does.
    s.strings[name] = value;
    return 0;
}
STUB_EXPORT int32_t jx_genapi_get_string(void* handle, const char* name, char* buffer, size_t* size) {
    STUB_ENTER("jx_genapi_get_string", hex(handle) + "," + name);
    const auto it = s.strings.find(name);
    if (it == s.strings.end()) return GC_ERR_NOT_AVAILABLE;
    return write_text(buffer, size, it->second);
}
STUB_EXPORT int32_t jx_genapi_set_integer(void* handle, const char* name, int64_t value) {
    STUB_ENTER("jx_genapi_set_integer", hex(handle) + "," + name);
    s.integers[name] = value;
    return 0;
}
STUB_EXPORT int32_t jx_genapi_get_integer(void* handle, const char* name, int64_t* value) {
    STUB_ENTER("jx_genapi_get_integer", hex(handle) + "," + name);
    const auto it = s.integers.find(name);
    if (it == s.integers.end()) return GC_ERR_NOT_AVAILABLE;
    *value = it->second;
    return 0;
}
STUB_EXPORT int32_t jx_genapi_set_float(void* handle, const char* name, double) {
    return enter("jx_genapi_set_float", hex(handle) + "," + name);
}
STUB_EXPORT int32_t jx_genapi_get_float(void* handle, const char* name, double* value) {
    *value = 1.5;
    // The output is written before this call, so the caller sees 1.5 even when a failure is
    // switched on.
    return enter("jx_genapi_get_float", hex(handle) + "," + name);
}
STUB_EXPORT int32_t jx_genapi_load_ini(void* handle, const wchar_t* path, void** results, uint32_t* count) {
    // Zeroed, and filled to at most one byte less than its size, so the text stays terminated even
    // when a long path is cut.
    char narrow[1024] = {};
    std::wcstombs(narrow, path, sizeof(narrow) - 1);
    STUB_ENTER("jx_genapi_load_ini", hex(handle) + "," + narrow);
    // Two entries, the second one failed.
    static unsigned char entries[2][520];
    // The array is static, so the pointer handed out stays valid after the return. The caller must
    // not free it, and the next call overwrites it. Zeroing leaves the first entry with status 0,
    // which means success.
    std::memset(entries, 0, sizeof(entries));
    std::strcpy(reinterpret_cast<char*>(entries[0]), "Width");
    std::strcpy(reinterpret_cast<char*>(entries[1]), "Gamma");
    const uint32_t kind = 5;
    const int32_t failed = GC_ERR_ACCESS_DENIED;
    // Entry layout in bytes: name from 0, kind at 256, status at 516, which ends exactly at 520.
    // The fields are copied in because the entries are raw byte arrays.
    std::memcpy(entries[1] + 256, &kind, 4);
    std::memcpy(entries[1] + 516, &failed, 4);
    *results = entries;
    *count = 2;
    return 0;
}

#ifndef STUB_WITHOUT_OPTIONAL
STUB_EXPORT int32_t jx_genapi_set_register(void* handle, const char* name, const void*, size_t*) {
    return enter("jx_genapi_set_register", hex(handle) + "," + name);
}
STUB_EXPORT int32_t jx_genapi_get_register(void* handle, const char* name, void*, size_t*) {
    return enter("jx_genapi_get_register", hex(handle) + "," + name);
}
STUB_EXPORT int32_t jx_get_xml(void* handle, uint32_t, char* buffer, size_t* size) {
    STUB_ENTER("jx_get_xml", hex(handle));
    return write_text(buffer, size, "<RegisterDescription/>");
}
STUB_EXPORT int32_t jx_get_node_info(void* handle, const char* name, void* info) {
    // The caller has to provide at least 48 bytes. They are cleared even when the call is made to
    // fail.
    std::memset(info, 0, 48);
    return enter("jx_get_node_info", hex(handle) + "," + name);
}
STUB_EXPORT int32_t jx_get_enum_array(void*, const char*, void*, void**, uint32_t*) { return enter("jx_get_enum_array"); }
STUB_EXPORT int32_t jx_get_node_state(void*, const char*, uint8_t*) { return enter("jx_get_node_state"); }
STUB_EXPORT int32_t jx_set_language(int32_t language) {
    STUB_ENTER("jx_set_language", std::to_string(language));
    // Kept so that a test can read it back through stub_language, where -1 means it was not set.
    s.language = language;
    return 0;
}
STUB_EXPORT int32_t jx_init_log(const char*, int32_t) { return enter("jx_init_log"); }
STUB_EXPORT int32_t jx_uninit_log() { return enter("jx_uninit_log"); }
#endif
