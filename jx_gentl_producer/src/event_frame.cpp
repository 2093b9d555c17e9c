// The exported event functions: registration of the new-buffer event on a data stream, the library-wide
// event registry (event handle -> data-stream handle, guarded by the event-registry lock), and EventGetData,
// which waits for a filled buffer outside every global lock.
#include "library.h"
#include "modules.h"
#include "new_buf_event.h"

#include <cxp_gentl/gentl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

using namespace cxp::producer;

namespace {

// The listener behind a registered event handle, with a reference that keeps it alive while the caller uses
// it; null (and the status) when the handle is not registered. Takes the event-registry lock for the look-up.
std::shared_ptr<CNewBufListenner> registered_listener(EVENT_HANDLE event, int32_t* status) {
    CGenTLAutoLock hold(&library().event_lock);
    const auto& entries = library().event_registry;
    if (!event || entries.find(event) == entries.end()) {
        *status = GC_ERR_INVALID_HANDLE;
        return nullptr;
    }
    auto* listener = static_cast<CNewBufListenner*>(static_cast<CGentlListenner*>(event));
    if (listener->GetType() != EVENT_NEW_BUFFER) {
        *status = GC_ERR_NOT_IMPLEMENTED;
        return nullptr;
    }
    *status = GC_ERR_SUCCESS;
    return listener->shared_from_this();
}

// The gate of the calls on an event handle: the listener is looked up once and the action's status is stored as
// the last error. A failed look-up gives the processor away once, so that a consumer polling a dead handle does
// not spin.
template <class Action>
int32_t listener_body(EVENT_HANDLE event, Action&& action) {
    int32_t status = GC_ERR_INVALID_HANDLE;
    std::shared_ptr<CNewBufListenner> listener = registered_listener(event, &status);
    if (!listener) {
        std::this_thread::yield();
        return set_last_error(status);
    }
    return set_last_error(action(*listener));
}

// The gate of the registration calls on a module handle: a null handle is refused before anything and not
// stored; the rest runs under the event-registry lock with the library initialised, and its status is stored.
template <class Body>
int32_t registry_body(EVENTSRC_HANDLE source, Body&& body) {
    if (!source) return GC_ERR_INVALID_HANDLE;
    LibraryState& lib = library();
    CGenTLAutoLock hold(&lib.event_lock);
    if (!lib.initialised.load()) return set_last_error(GC_ERR_NOT_INITIALIZED);
    return set_last_error(body(lib));
}

// The data stream of a resolved module handle for the event calls: -1006 when it did not resolve, -1014 when
// it is another module's handle.
int32_t event_stream(int kind, void* source, CGentlDataStream** stream) {
    if (kind == KIND_UNKNOWN) return GC_ERR_INVALID_HANDLE;
    if (kind != KIND_DATA_STREAM) return GC_ERR_NOT_AVAILABLE;
    *stream = static_cast<CGentlDataStream*>(source);
    return GC_ERR_SUCCESS;
}

// One wait for the next filled buffer. *size is the buffer's capacity. Without a buffer only the size is
// answered: no filled buffer is taken from the queue, since the caller could not learn which one it was.
int32_t wait_for_data(CNewBufListenner& listener, void* buffer, size_t* size, uint64_t timeout) {
    constexpr size_t kDataSize = sizeof(EVENT_NEW_BUFFER_DATA);
    if (!size) return GC_ERR_INVALID_PARAMETER;
    if (!buffer) {
        *size = kDataSize;
        return GC_ERR_SUCCESS;
    }
    if (*size < kDataSize) {
        *size = kDataSize;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    listener.waiting = true;
    EVENT_NEW_BUFFER_DATA data{};
    const int32_t status = listener.GetData(&data, timeout);
    if (status == GC_ERR_SUCCESS) {
        std::memcpy(buffer, &data, kDataSize);
        *size = kDataSize;
    }
    CGenTLAutoLock hold(&library().event_lock);
    listener.waiting = false;
    return status;
}

}  // namespace

extern "C" {

GC_API GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
    std::optional<CAutoPrintTime> label;
    if (hEventSrc) label.emplace("_GCRegisterEvent ");
    return registry_body(hEventSrc, [&](LibraryState& lib) -> int32_t {
        if (!phEvent) return GC_ERR_INVALID_PARAMETER;
        void* object = nullptr;
        const int kind = resolve_handle(hEventSrc, &object);
        if (kind == KIND_UNKNOWN) return GC_ERR_INVALID_HANDLE;
        if (iEventID != EVENT_NEW_BUFFER) return GC_ERR_NOT_IMPLEMENTED;
        CGentlDataStream* stream = nullptr;
        if (const int32_t status = event_stream(kind, hEventSrc, &stream)) return status;
        CGentlListenner* listener = nullptr;
        const int32_t status = stream->listener_hub().Register(static_cast<uint32_t>(iEventID), &listener);
        if (status != GC_ERR_SUCCESS) return status;
        lib.event_registry.emplace(listener, hEventSrc);
        *phEvent = listener;
        return GC_ERR_SUCCESS;
    });
}

GC_API GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID) {
    return registry_body(hEventSrc, [&](LibraryState& lib) -> int32_t {
        if (iEventID == 0) return GC_ERR_INVALID_HANDLE;
        if (iEventID == EVENT_REMOTE_DEVICE) return GC_ERR_SUCCESS;
        if (iEventID != EVENT_NEW_BUFFER) return GC_ERR_NOT_IMPLEMENTED;
        void* object = nullptr;
        CGentlDataStream* stream = nullptr;
        if (const int32_t status = event_stream(resolve_handle(hEventSrc, &object), hEventSrc, &stream)) return status;
        CGentlListenner* listener = nullptr;
        const int32_t status = stream->listener_hub().Unregister(static_cast<uint32_t>(iEventID), &listener);
        if (listener) lib.event_registry.erase(listener);
        return status;
    });
}

// Waits for a filled buffer outside every global lock; the registry lock is taken only for the look-up and to
// clear the waiting flag.
GC_API EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    // A buffer without its size is refused before anything is looked up (a null event is refused first).
    if (hEvent && pBuffer && !piSize) return set_last_error(GC_ERR_INVALID_PARAMETER);
    return listener_body(hEvent, [&](CNewBufListenner& listener) -> int32_t {
        return wait_for_data(listener, pBuffer, piSize, iTimeout);
    });
}

// Ends one wait in EventGetData on the event with GC_ERR_ABORT (the one in progress, else the next one); the
// event stays registered.
GC_API EventKill(EVENT_HANDLE hEvent) {
    return listener_body(hEvent, [](CNewBufListenner& listener) -> int32_t {
        listener.AbortWait();
        return GC_ERR_SUCCESS;
    });
}

// Discards the new-buffer events not yet fetched: the filled buffers waiting for delivery leave the output
// queue and are the consumer's again.
GC_API EventFlush(EVENT_HANDLE hEvent) {
    return listener_body(hEvent, [](CNewBufListenner& listener) -> int32_t {
        listener.Flush();
        return GC_ERR_SUCCESS;
    });
}

}  // extern "C"
