// Library-wide state of the producer: initialisation, the open system, the instance mutex, the last
// error, the global locks, the handle walk and the transport-layer information record.
//
// Lock order (never taken the other way round): library lock, API lock, event-registry lock, then the
// module locks (system, interface, device-creation lock, a stream's locks, a listener hub's and a listener's
// lock) and a card handle's register lock. A thread that holds the API lock never waits for the library lock:
// every call that holds the API lock and can reach a port takes the library lock first. A thread that holds a
// module lock never waits for the event-registry lock: the event calls hold the registry lock while they
// resolve a handle (which takes the system and interface locks), and closing a stream erases its registrations
// (the registry lock), so every call that can close a stream (DSClose, DevClose, IFClose, TLClose,
// GCCloseLib) takes the registry lock right after the API lock, before the closing module's own lock. All
// locks are recursive for the owning thread.
#pragma once

#include "gentl_base.h"

#include <cxp_gentl/gentl.h>
#include <cxp_os/named_mutex.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace cxp::producer {

class CTLSystem;

enum HandleKind : int {
    KIND_UNKNOWN = -1,
    KIND_SYSTEM = 0,
    KIND_INTERFACE = 1,
    KIND_DEVICE = 2,
    KIND_REMOTE_DEVICE = 3,
    KIND_DATA_STREAM = 4,
};

// The transport-layer information record (texts NUL-terminated).
struct TLInfoRecord {
    char id[128];
    char vendor[128];
    char model[128];
    char version[128];
    char tl_type[128];
    char file_name[128];
    char path_name[4096];
    char display_name[128];
    int32_t char_encoding;
    uint32_t gentl_major;
    uint32_t gentl_minor;
};

inline constexpr const char* kInstanceMutexName = "Corvane Cxp";
inline constexpr const char* kProducerFileName = "corvane_cxp.cti";
inline constexpr const char* kProducerVersion = "1.1.4.11";

struct LibraryState {
    std::atomic<bool> initialised{false};
    CTLSystem* system = nullptr;
    cxp::os::NamedMutex instance_mutex;
    std::atomic<int32_t> last_error{0};
    CGentlCritical library_lock;
    CGentlCritical api_lock;
    // After the library and API locks, before every module lock (see the order above).
    CGentlCritical event_lock;
    CGentlCritical device_lock;
    std::map<void*, void*> event_registry;  // event handle -> data-stream handle
    TLInfoRecord tl_info{};
    std::string producer_folder;  // ends with '/', empty until the system finds it
};

// Built when the library loads, never destroyed while it is loaded. In a forked child the first call lets go of
// the state the child inherited (library.cpp): the library is then as before GCInitLib.
LibraryState& library();

// Stores a non-zero status as the last error; returns the status unchanged.
int32_t set_last_error(int32_t status);
inline bool status_ok(int32_t status) { return status == 0; }

// The kind of a handle and the object it stands for (the owning device for remote-device ports and
// data streams). The caller holds the library or the API lock.
int resolve_handle(void* handle, void** object);

}  // namespace cxp::producer
