// The exported GenTL functions: locks, checks, last error, and the hand-over to the module objects.
#include "feature_set.h"
#include "interface.h"
#include "library.h"
#include "modules.h"
#include "status_text.h"
#include "system.h"

#include <cxp_os/crash_dump.h>

#include <cstring>
#include <new>

using namespace cxp::producer;

namespace {

// Takes the named global locks in the fixed order; releases them in reverse, on every return path.
class GlobalLocks {
public:
    // Each flag selects one lock, always tried in the order library, API, event registry, so two
    // threads using this class cannot each hold a lock the other one wants. The functions below
    // that close and delete modules take all three, so holding any one of them keeps a published
    // module object from being deleted during a call. Some of them then enter a body that takes
    // library and API again on the same thread, which relies on these locks being re-entrant.
    GlobalLocks(bool library_lock, bool api_lock, bool registry_lock) {
        LibraryState& lib = library();
        if (library_lock) take(&lib.library_lock);
        if (api_lock) take(&lib.api_lock);
        if (registry_lock) take(&lib.event_lock);
    }
    // The count drops before it is used as an index: with three locks held, slots 2, 1 and 0 are
    // unlocked in turn.
    ~GlobalLocks() {
        while (count_ > 0) held_[--count_]->Unlock();
    }
    // A copy would hold the same lock pointers and unlock each of them a second time.
    GlobalLocks(const GlobalLocks&) = delete;
    GlobalLocks& operator=(const GlobalLocks&) = delete;

private:
    // The lock is recorded only once it is held, so the destructor never unlocks one that was not
    // obtained.
    void take(CGentlCritical* lock) {
        lock->Lock();
        held_[count_++] = lock;
    }
    // One slot for each constructor flag. count_ is both the number of locks held and the index of
    // the next free slot.
    CGentlCritical* held_[3] = {};
    int count_ = 0;
};

// An atomic read, so it also works without a lock, as in GCGetLastError. The locked bodies call it
// after taking their locks; a call that had to wait for GCCloseLib therefore sees the cleared
// flag.
bool initialised() { return library().initialised.load(); }

// Status of the common checks of a body whose handle must be of one kind.
int32_t check_kind(void* handle, int kind, void** object) {
    // The library state is tested before the handle, so a null handle on a closed library yields
    // GC_ERR_NOT_INITIALIZED, not GC_ERR_INVALID_HANDLE.
    if (!initialised()) return GC_ERR_NOT_INITIALIZED;
    if (!handle) return GC_ERR_INVALID_HANDLE;
    // A live handle of another kind is refused just like an unknown one: a device handle given to
    // IFGetInfo ends here with GC_ERR_INVALID_HANDLE.
    if (resolve_handle(handle, object) != kind) return GC_ERR_INVALID_HANDLE;
    return GC_ERR_SUCCESS;
}

// The same for a body that takes the system handle.
int32_t check_system(void* handle) {
    // The handle is only compared with the one open system and never dereferenced. After TLClose
    // the stored pointer is null, so the old handle is refused.
    if (!initialised()) return GC_ERR_NOT_INITIALIZED;
    CTLSystem* system = library().system;
    if (!handle || !system || handle != system) return GC_ERR_INVALID_HANDLE;
    return GC_ERR_SUCCESS;
}

// Runs a call on an interface handle. The API lock is always taken; the library lock is added for
// calls that open or close modules, because the port functions hold only that lock and would
// otherwise run alongside them. The status becomes the last error while the locks are still held.
template <class Call>
int32_t interface_body(void* handle, bool library_lock, Call&& call) {
    GlobalLocks locks(library_lock, true, false);
    void* object = nullptr;
    int32_t status = check_kind(handle, KIND_INTERFACE, &object);
    if (status == GC_ERR_SUCCESS) status = call(static_cast<CGentlInterface*>(object));
    return set_last_error(status);
}

// Both locks are the caller's choice here: plain queries pass only the API lock, DevGetParentIF
// only the library lock, and opening or closing passes both.
template <class Call>
int32_t device_body(void* handle, bool library_lock, bool api_lock, Call&& call) {
    GlobalLocks locks(library_lock, api_lock, false);
    void* object = nullptr;
    int32_t status = check_kind(handle, KIND_DEVICE, &object);
    if (status == GC_ERR_SUCCESS) status = call(static_cast<CGentlDevice*>(object));
    return set_last_error(status);
}

// Stream calls take the library and API locks but not the event-registry lock. A thread leaving
// EventGetData needs that one to clear its waiting flag, so it is not held up by a stream call in
// progress.
template <class Call>
int32_t stream_body(void* handle, Call&& call) {
    GlobalLocks locks(true, true, false);
    void* object = nullptr;
    int32_t status = check_kind(handle, KIND_DATA_STREAM, &object);
    // The handle itself is cast, not the resolved object: for a stream handle, port_body treats
    // the resolved object as the device that serves its port.
    if (status == GC_ERR_SUCCESS) status = call(static_cast<CGentlDataStream*>(handle));
    return set_last_error(status);
}

// The call receives the system pointer from the library state, which check_system has just found
// equal to the handle.
template <class Call>
int32_t system_body(void* handle, bool library_lock, Call&& call) {
    GlobalLocks locks(library_lock, true, false);
    int32_t status = check_system(handle);
    if (status == GC_ERR_SUCCESS) status = call(library().system);
    return set_last_error(status);
}

// Port bodies: the library lock, then the module that serves the handle's kind.
template <class SystemCall, class InterfaceCall, class DeviceCall>
int32_t port_body(void* handle, bool writing, SystemCall&& on_system, InterfaceCall&& on_interface,
                  DeviceCall&& on_device) {
    // Only the library lock is held, so a port access does not wait for queries that hold just the
    // API lock, but it does exclude every open and close.
    GlobalLocks locks(true, false, false);
    int32_t status = GC_ERR_SUCCESS;
    void* object = nullptr;
    // An open system is required as well as an initialised library. Without one, even a null
    // handle is answered with GC_ERR_NOT_INITIALIZED.
    if (!initialised() || !library().system) {
        status = GC_ERR_NOT_INITIALIZED;
    } else if (!handle) {
        status = GC_ERR_INVALID_HANDLE;
    } else {
        const int kind = resolve_handle(handle, &object);
        // Device, remote-device and stream handles all go to the device object, which gets the
        // kind to tell their ports apart. A stream handle is accepted for reading only; when
        // writing it falls through to GC_ERR_NOT_AVAILABLE, as does a handle that did not resolve.
        if (kind == KIND_SYSTEM)
            status = on_system(static_cast<CTLSystem*>(object));
        else if (kind == KIND_INTERFACE)
            status = on_interface(static_cast<CGentlInterface*>(object));
        else if (kind == KIND_DEVICE || kind == KIND_REMOTE_DEVICE || (kind == KIND_DATA_STREAM && !writing))
            status = on_device(static_cast<CGentlDevice*>(object), kind);
        else
            status = GC_ERR_NOT_AVAILABLE;
    }
    return set_last_error(status);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- library

GC_API GCInitLib(void) {
    GlobalLocks locks(true, true, false);
    LibraryState& lib = library();
    // A repeated call is refused without touching the stored last error, and the running library
    // stays as it is.
    if (lib.initialised.load()) return GC_ERR_RESOURCE_IN_USE;
    // The mutex is acquired in a local object first, so the refusals below return without having
    // changed the one in the library state.
    cxp::os::NamedMutex mutex;
    switch (mutex.acquire(kInstanceMutexName)) {
    case cxp::os::NamedMutex::Result::failed:
        GENTL_LOGN(LOG_ERROR, "Error in creating mutex, program exiting!\n");
        return GC_ERR_RESOURCE_IN_USE;
    case cxp::os::NamedMutex::Result::already_held:
        GENTL_LOGN(LOG_ERROR, "The program is already running, program exiting!\n");
        return GC_ERR_RESOURCE_IN_USE;
    case cxp::os::NamedMutex::Result::acquired: break;
    }
    // Moved into the library state because the local object ends with this function, while the
    // name has to stay held until GCCloseLib releases it.
    lib.instance_mutex = std::move(mutex);
    int32_t status = GC_ERR_SUCCESS;
    if (!enumerate_cards()) status = GC_ERR_ERROR;
    // Set only after the cards were enumerated, so the checks in the other functions do not pass
    // before that work has succeeded.
    if (status == GC_ERR_SUCCESS) lib.initialised = true;
    cxp::os::install_crash_dump_writer();
    // GCGetLastError refuses while the library is not initialised, so after a failed start the
    // caller learns the reason from this return value.
    return set_last_error(status);
}

GC_API GCCloseLib(void) {
    // The event-registry lock as well: closing the system closes every stream, which drops its registrations.
    GlobalLocks locks(true, true, true);
    LibraryState& lib = library();
    // Nothing of the library may run on after it: every module still open is closed (the streams stop their
    // acquisitions and end their play threads first), so no buffer is written any more, a new GCInitLib and
    // TLOpen start afresh and the library can be unloaded.
    if (CTLSystem* system = lib.system) {
        // Close runs while the object is still whole and still in the library state. The pointer
        // is cleared after the delete, so check_system and TLOpen see that no system is open.
        system->Close();
        delete system;
        lib.system = nullptr;
    }
    // Cleared with all three locks held: a call queued on one of them resumes after this function
    // and is answered with GC_ERR_NOT_INITIALIZED.
    lib.initialised = false;
    // From here on GCInitLib can acquire the name again, in this process or another one.
    lib.instance_mutex.release();
    release_feature_results();
    return GC_ERR_SUCCESS;
}

// The answer comes from the library state and not from a system object, so this works between
// GCInitLib and TLOpen. static_read_tl_info has to run before the query that uses tl_info.
GC_API GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    GlobalLocks locks(false, true, false);
    if (!initialised()) return set_last_error(GC_ERR_NOT_INITIALIZED);
    static_read_tl_info();
    return set_last_error(query_tl_info(library().tl_info, iInfoCmd, piType, pBuffer, piSize));
}

// Takes no lock and returns its own statuses without storing them, so asking for the last error
// does not replace it. Reading does not clear it either; a second call gives the same code unless
// another function has stored one in between.
GC_API GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize) {
    if (!initialised()) return GC_ERR_NOT_INITIALIZED;
    if (!piErrorCode || !piSize) return GC_ERR_INVALID_PARAMETER;
    // Read once into a local, so the code and its text belong together even if another thread
    // stores a new status meanwhile.
    const int32_t code = library().last_error.load();
    const char* text = status_text(code);
    // The size includes the terminating zero: a text of 7 characters needs a buffer of 8 bytes,
    // and the copy below brings the zero along.
    const size_t n = std::strlen(text) + 1;
    if (sErrText) {
        if (*piSize < n) return GC_ERR_BUFFER_TOO_SMALL;
        *piErrorCode = code;
        std::memcpy(sErrText, text, n);
    }
    *piSize = n;
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------- ports

GC_API GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize) {
    // Passing false for writing lets a data-stream handle through; it reaches the device's
    // ReadPort with its kind, as device and remote-device handles do.
    return port_body(
        hPort, false, [&](CTLSystem* s) { return s->ReadPort(KIND_SYSTEM, iAddress, pBuffer, piSize); },
        [&](CGentlInterface* i) { return i->ReadPort(iAddress, pBuffer, piSize); },
        [&](CGentlDevice* d, int kind) { return d->ReadPort(kind, iAddress, pBuffer, piSize); });
}

GC_API GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    // Passing true makes port_body refuse a data-stream handle before any module sees the address
    // or the buffer.
    return port_body(
        hPort, true, [&](CTLSystem* s) { return s->WritePort(KIND_SYSTEM, iAddress, pBuffer, piSize); },
        [&](CGentlInterface* i) { return i->WritePort(iAddress, pBuffer, piSize); },
        [&](CGentlDevice* d, int kind) { return d->WritePort(kind, iAddress, pBuffer, piSize); });
}

GC_API GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize) {
    // This function is GCGetPortURLInfo fixed to index 0 and URL_INFO_URL. The modules expect
    // somewhere to put the data type, which this signature does not offer, so a local takes it and
    // is dropped.
    INFO_DATATYPE type = 0;
    return port_body(
        hPort, false, [&](CTLSystem* s) { return s->GetPortURL(0, URL_INFO_URL, &type, sURL, piSize); },
        [&](CGentlInterface* i) { return i->GetPortURLInfo(0, URL_INFO_URL, &type, sURL, piSize); },
        [&](CGentlDevice* d, int kind) { return d->GetPortURLInfo(kind, 0, URL_INFO_URL, &type, sURL, piSize); });
}

GC_API GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs) {
    return port_body(
        hPort, false, [&](CTLSystem* s) { return s->GetNumPortURLs(piNumURLs); },
        [&](CGentlInterface* i) { return i->GetNumPortURLs(piNumURLs); },
        [&](CGentlDevice* d, int kind) { return d->GetNumPortURLs(kind, piNumURLs); });
}

GC_API GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                        void* pBuffer, size_t* piSize) {
    // The index and the command go to the module unchecked, so judging an out-of-range index is
    // left to the module.
    return port_body(
        hPort, false, [&](CTLSystem* s) { return s->GetPortURL(iURLIndex, iInfoCmd, piType, pBuffer, piSize); },
        [&](CGentlInterface* i) { return i->GetPortURLInfo(iURLIndex, iInfoCmd, piType, pBuffer, piSize); },
        [&](CGentlDevice* d, int kind) {
            return d->GetPortURLInfo(kind, iURLIndex, iInfoCmd, piType, pBuffer, piSize);
        });
}

GC_API GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                     size_t* piSize) {
    return port_body(
        hPort, false, [&](CTLSystem* s) { return s->GetPortInfo(iInfoCmd, piType, pBuffer, piSize); },
        [&](CGentlInterface* i) { return i->GetPortInfo(iInfoCmd, piType, pBuffer, piSize); },
        [&](CGentlDevice* d, int kind) { return d->GetPortInfo(kind, iInfoCmd, piType, pBuffer, piSize); });
}

// The unsupported calls in this file return directly: they take no lock and store no status, so
// GCGetLastError still reports the call before them.
GC_API GCReadPortStacked(PORT_HANDLE, PORT_REGISTER_STACK_ENTRY*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
GC_API GCWritePortStacked(PORT_HANDLE, PORT_REGISTER_STACK_ENTRY*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------- events

// GCRegisterEvent, GCUnregisterEvent, EventGetData, EventKill and EventFlush are in event_frame.cpp.
// Event information is not supported; the calls say so instead of claiming success.
GC_API EventGetDataInfo(EVENT_HANDLE, const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
GC_API EventGetInfo(EVENT_HANDLE, EVENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------- system module

GC_API TLOpen(TL_HANDLE* phTL) {
    GlobalLocks locks(true, true, false);
    LibraryState& lib = library();
    // These three refusals are returned without being stored as the last error, unlike the two
    // failures further down.
    if (!initialised()) return GC_ERR_NOT_INITIALIZED;
    if (!phTL) return GC_ERR_INVALID_PARAMETER;
    // One system at a time: a second TLOpen is refused until TLClose or GCCloseLib has cleared the
    // pointer.
    if (lib.system) return GC_ERR_RESOURCE_IN_USE;
    // The nothrow form turns a lack of memory into a status, since an exception must not leave
    // through the C interface.
    auto* system = new (std::nothrow) CTLSystem;
    if (!system) return set_last_error(GC_ERR_ACCESS_DENIED);
    // Until Init has succeeded the object is known only to this function, so it can be deleted
    // here without any handle to it being in use.
    if (!system->Init(1024)) {
        delete system;
        lib.system = nullptr;
        return set_last_error(GC_ERR_ACCESS_DENIED);
    }
    // Published under the library and API locks, which makes the pointer valid for check_system
    // before the caller gets it as a handle.
    lib.system = system;
    *phTL = system;
    return GC_ERR_SUCCESS;
}

GC_API TLClose(TL_HANDLE hTL) {
    // The event-registry lock as well: the system closes every stream, which drops the stream's registrations.
    GlobalLocks locks(true, true, true);
    // system_body takes the library and API locks a second time on this thread. The event-registry
    // lock can come only from the outer object, and taking all three there first keeps the global
    // order.
    return system_body(hTL, true, [](CTLSystem* system) {
        system->Close();
        delete system;
        library().system = nullptr;
        return GC_ERR_SUCCESS;
    });
}

GC_API TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return system_body(hTL, false, [&](CTLSystem* s) { return s->GetTLInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_API TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces) {
    return system_body(hTL, false, [&](CTLSystem* s) { return s->GetNumInterfaces(piNumIfaces); });
}

GC_API TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize) {
    return system_body(hTL, false, [&](CTLSystem* s) { return s->GetInterfaceID(iIndex, sID, piSize); });
}

GC_API TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                          void* pBuffer, size_t* piSize) {
    return system_body(
        hTL, false, [&](CTLSystem* s) { return s->GetInterfaceInfo(sIfaceID, iInfoCmd, piType, pBuffer, piSize); });
}

GC_API TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface) {
    // Takes the library lock too, so no port access runs while the interface is being opened.
    return system_body(hTL, true, [&](CTLSystem* s) { return s->OpenInterface(sIfaceID, phIface); });
}

GC_API TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout) {
    // The timeout is passed on with the API lock held, so other calls that need this lock wait for
    // as long as the update runs.
    return system_body(hTL, false, [&](CTLSystem* s) { return s->UpdateInterfaceList(pbChanged, iTimeout); });
}

// ---------------------------------------------------------------- interface module

GC_API IFClose(IF_HANDLE hIface) {
    // The event-registry lock as well: the interface closes its devices' streams, which drop their registrations.
    GlobalLocks locks(true, true, true);
    return interface_body(hIface, true, [](CGentlInterface* i) {
        // If Close fails, the object is kept and the handle still refers to a live interface, so
        // the caller can try again.
        const int32_t status = i->Close();
        // A module that closed has left its parent's list; only then does its object go.
        if (status == GC_ERR_SUCCESS) delete i;
        return status;
    });
}

GC_API IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return interface_body(hIface, false, [&](CGentlInterface* i) { return i->GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_API IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices) {
    return interface_body(hIface, false, [&](CGentlInterface* i) { return i->GetNumDevices(piNumDevices); });
}

GC_API IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize) {
    return interface_body(hIface, false, [&](CGentlInterface* i) { return i->GetDeviceID(iIndex, sIDeviceID, piSize); });
}

GC_API IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout) {
    // As with the interface list, the API lock is held for the whole update, but port accesses can
    // go on because the library lock is free.
    return interface_body(hIface, false, [&](CGentlInterface* i) { return i->UpdateDeviceList(pbChanged, iTimeout); });
}

GC_API IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                       void* pBuffer, size_t* piSize) {
    return interface_body(hIface, false, [&](CGentlInterface* i) {
        return i->GetDeviceInfo(sDeviceID, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_API IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice) {
    return interface_body(hIface, true, [&](CGentlInterface* i) {
        const int32_t status = i->OpenDevice(sDeviceID, iOpenFlags, phDevice);
        // Printing a null pointer with %s is undefined, so the log gets a substitute. OpenDevice
        // still receives the caller's own pointer and decides about null itself.
        const char* id = sDeviceID ? sDeviceID : "";
        if (status == GC_ERR_SUCCESS)
            GENTL_LOG2(LOG_INFO, "打开 %s 成功!\n", "Open %s success!\n", id);
        else
            GENTL_LOG2(LOG_ERROR, "打开 %s 失败(%d)!\n", "Open %s error(%d)!\n", id, status);
        GENTL_LOG2(LOG_INFO, "\n", "\n");
        // The status of OpenDevice is handed back unchanged after logging, and interface_body
        // stores it as the last error.
        return status;
    });
}

GC_API IFGetParentTL(IF_HANDLE hIface, TL_HANDLE* phSystem) {
    return interface_body(hIface, false, [&](CGentlInterface* i) { return i->GetParentTL(phSystem); });
}

// ---------------------------------------------------------------- device module

GC_API DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice) {
    // Both locks are taken, because the handle given out is for the port functions, which work
    // under the library lock alone.
    return device_body(hDevice, true, true, [&](CGentlDevice* d) { return d->GetPort(phRemoteDevice); });
}

GC_API DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams) {
    return device_body(hDevice, false, true, [&](CGentlDevice* d) { return d->GetNumDataStreams(piNumDataStreams); });
}

GC_API DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize) {
    return device_body(hDevice, false, true,
                       [&](CGentlDevice* d) { return d->GetDataStreamID(iIndex, sDataStreamID, piSize); });
}

GC_API DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream) {
    // Opening changes what the device owns, so port accesses and API queries are both kept out.
    return device_body(hDevice, true, true,
                       [&](CGentlDevice* d) { return d->OpenDataStream(sDataStreamID, phDataStream); });
}

GC_API DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return device_body(hDevice, false, true,
                       [&](CGentlDevice* d) { return d->GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_API DevClose(DEV_HANDLE hDevice) {
    // The event-registry lock as well: the device closes its stream, which drops the stream's registrations.
    GlobalLocks locks(true, true, true);
    // The outer locks add the event registry, which device_body never takes. The object is deleted
    // only after a successful Close, and its pointer is not used after that.
    return device_body(hDevice, true, true, [](CGentlDevice* d) {
        const int32_t status = d->Close();
        if (status == GC_ERR_SUCCESS) delete d;
        return status;
    });
}

GC_API DevGetParentIF(DEV_HANDLE hDevice, IF_HANDLE* phIface) {
    // The library lock alone is enough to keep the device alive here, since DevClose needs it as
    // well. The call therefore does not wait for a long IFUpdateDeviceList.
    return device_body(hDevice, true, false, [&](CGentlDevice* d) { return d->GetParentIF(phIface); });
}

// ---------------------------------------------------------------- data-stream module

GC_API DSClose(DS_HANDLE hDataStream) {
    GlobalLocks locks(true, true, true);
    LibraryState& lib = library();
    // Removes each event registered on this stream before the stream is closed, so later event
    // calls no longer find its listeners. With entries A to s, B to t and C to s, closing s leaves
    // only B. erase returns the next valid iterator, which is why the loop header does not
    // advance. A wait already running holds its own reference to the listener.
    for (auto it = lib.event_registry.begin(); it != lib.event_registry.end();)
        it = it->second == hDataStream ? lib.event_registry.erase(it) : std::next(it);
    void* object = nullptr;
    int32_t status = check_kind(hDataStream, KIND_DATA_STREAM, &object);
    if (status == GC_ERR_SUCCESS) {
        // As in stream_body, the stream comes from the handle; the resolved object serves only the
        // kind check.
        auto* stream = static_cast<CGentlDataStream*>(hDataStream);
        status = stream->DSClose();
        // The stream is deleted only when it closed successfully; otherwise the handle still
        // refers to a live object.
        if (status == GC_ERR_SUCCESS) delete stream;
    }
    return set_last_error(status);
}

GC_API DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
    return stream_body(hDataStream,
                       [&](CGentlDataStream* s) { return s->DSAnnounceBuffer(pBuffer, iSize, pPrivate, phBuffer); });
}

GC_API DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
    return stream_body(hDataStream,
                       [&](CGentlDataStream* s) { return s->DSAllocAndAnnounceBuffer(iSize, pPrivate, phBuffer); });
}

GC_API DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation) {
    return stream_body(hDataStream, [&](CGentlDataStream* s) { return s->DSFlushQueue(iOperation); });
}

GC_API DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire) {
    return stream_body(hDataStream,
                       [&](CGentlDataStream* s) { return s->DSStartAcquisition(iStartFlags, iNumToAcquire); });
}

GC_API DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags) {
    // Stopping runs without the event-registry lock, so a consumer whose wait ends meanwhile can
    // still clear its flag and return.
    return stream_body(hDataStream, [&](CGentlDataStream* s) { return s->DSStopAcquisition(iStopFlags); });
}

GC_API DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                 size_t* piSize) {
    return stream_body(hDataStream,
                       [&](CGentlDataStream* s) { return s->DSGetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_API DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate) {
    // The final argument is fixed to false and is not open to the caller through this interface.
    return stream_body(hDataStream,
                       [&](CGentlDataStream* s) { return s->DSRevokeBuffer(hBuffer, pBuffer, pPrivate, false); });
}

GC_API DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer) {
    // Queueing needs the library lock as well, so a slow port access on any module delays the
    // return of a buffer to the stream.
    return stream_body(hDataStream, [&](CGentlDataStream* s) { return s->DSQueueBuffer(hBuffer); });
}

GC_API DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                       void* pBuffer, size_t* piSize) {
    return stream_body(hDataStream, [&](CGentlDataStream* s) {
        return s->DSGetBufferInfo(hBuffer, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_API DSGetParentDev(DS_HANDLE hDataStream, DEV_HANDLE* phDevice) {
    return stream_body(hDataStream, [&](CGentlDataStream* s) { return s->DSGetParentDev(phDevice); });
}

// Not supported: single-part buffers only, no chunks, flows or segments.
GC_API DSGetBufferID(DS_HANDLE, uint32_t, BUFFER_HANDLE*) { return GC_ERR_NOT_IMPLEMENTED; }
// These calls leave every output untouched, sizes included, so a caller must check the status
// before reading them.
GC_API DSGetBufferChunkData(DS_HANDLE, BUFFER_HANDLE, SINGLE_CHUNK_DATA*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
GC_API DSGetNumBufferParts(DS_HANDLE, BUFFER_HANDLE, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
GC_API DSGetBufferPartInfo(DS_HANDLE, BUFFER_HANDLE, uint32_t, BUFFER_PART_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
GC_API DSAnnounceCompositeBuffer(DS_HANDLE, size_t, void**, size_t*, void*, BUFFER_HANDLE*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
GC_API DSGetBufferInfoStacked(DS_HANDLE, BUFFER_HANDLE, DS_BUFFER_INFO_STACKED*, size_t) {
    return GC_ERR_NOT_IMPLEMENTED;
}
GC_API DSGetBufferPartInfoStacked(DS_HANDLE, BUFFER_HANDLE, DS_BUFFER_PART_INFO_STACKED*, size_t) {
    return GC_ERR_NOT_IMPLEMENTED;
}
// The handle is not looked at: even a null or closed stream gets GC_ERR_NOT_IMPLEMENTED here, not
// GC_ERR_INVALID_HANDLE.
GC_API DSGetNumFlows(DS_HANDLE, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
GC_API DSGetFlowInfo(DS_HANDLE, uint32_t, FLOW_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}
GC_API DSGetNumBufferSegments(DS_HANDLE, BUFFER_HANDLE, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
GC_API DSGetBufferSegmentInfo(DS_HANDLE, BUFFER_HANDLE, uint32_t, SEGMENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GC_ERR_NOT_IMPLEMENTED;
}

}  // extern "C"
