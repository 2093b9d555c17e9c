// The exported event functions: registration of the new-buffer event on a data stream, the library-wide
// event registry (event handle -> data-stream handle, guarded by the event-registry lock), and EventGetData,
// which waits for a filled buffer outside every global lock.
#include "library.h"
#include "modules.h"
#include "new_buf_event.h"

#include <cxp_gentl/gentl.h>

#include <cstring>
#include <memory>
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

// The body of an event call that acts on the listener alone.
template <class Action>
int32_t listener_body(EVENT_HANDLE event, Action&& action) {
    int32_t status = GC_ERR_INVALID_HANDLE;
    if (std::shared_ptr<CNewBufListenner> listener = registered_listener(event, &status)) action(*listener);
    return set_last_error(status);
}

// The data stream of a module handle for the event calls: -1006 when it does not resolve, -1014 when it is
// another module's handle.
int32_t event_stream(void* handle, CGentlDataStream** stream) {
    void* object = nullptr;
    const int kind = resolve_handle(handle, &object);
    if (kind == KIND_UNKNOWN) return GC_ERR_INVALID_HANDLE;
    if (kind != KIND_DATA_STREAM) return GC_ERR_NOT_AVAILABLE;
    *stream = static_cast<CGentlDataStream*>(handle);
    return GC_ERR_SUCCESS;
}

}  // namespace

extern "C" {

GC_API GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
    if (!hEventSrc) return GC_ERR_INVALID_HANDLE;
    CAutoPrintTime label("_GCRegisterEvent ");
    LibraryState& lib = library();
    CGenTLAutoLock hold(&lib.event_lock);
    if (!lib.initialised.load()) return set_last_error(GC_ERR_NOT_INITIALIZED);
    if (!phEvent) return set_last_error(GC_ERR_INVALID_PARAMETER);
    void* object = nullptr;
    if (resolve_handle(hEventSrc, &object) == KIND_UNKNOWN) return set_last_error(GC_ERR_INVALID_HANDLE);
    if (iEventID != EVENT_NEW_BUFFER) return set_last_error(GC_ERR_NOT_IMPLEMENTED);
    CGentlDataStream* stream = nullptr;
    int32_t status = event_stream(hEventSrc, &stream);
    if (status != GC_ERR_SUCCESS) return set_last_error(status);
    CGentlListenner* listener = nullptr;
    status = stream->listener_hub().Register(static_cast<uint32_t>(iEventID), &listener);
    if (status == GC_ERR_SUCCESS) {
        lib.event_registry.emplace(listener, hEventSrc);
        *phEvent = listener;
    }
    return set_last_error(status);
}

GC_API GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID) {
    if (!hEventSrc) return GC_ERR_INVALID_HANDLE;
    LibraryState& lib = library();
    CGenTLAutoLock hold(&lib.event_lock);
    if (!lib.initialised.load()) return set_last_error(GC_ERR_NOT_INITIALIZED);
    int32_t status = GC_ERR_NOT_IMPLEMENTED;
    if (iEventID == 0) {
        status = GC_ERR_INVALID_HANDLE;
    } else if (iEventID == EVENT_REMOTE_DEVICE) {
        status = GC_ERR_SUCCESS;
    } else if (iEventID == EVENT_NEW_BUFFER) {
        CGentlDataStream* stream = nullptr;
        status = event_stream(hEventSrc, &stream);
        if (status == GC_ERR_SUCCESS) {
            CGentlListenner* listener = nullptr;
            status = stream->listener_hub().Unregister(static_cast<uint32_t>(iEventID), &listener);
            if (listener) lib.event_registry.erase(listener);
        }
    }
    return set_last_error(status);
}

GC_API EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    if (!hEvent) return set_last_error(GC_ERR_INVALID_HANDLE);
    if (pBuffer && !piSize) return set_last_error(GC_ERR_INVALID_PARAMETER);
    LibraryState& lib = library();
    int32_t status = GC_ERR_SUCCESS;
    std::shared_ptr<CNewBufListenner> listener = registered_listener(hEvent, &status);
    if (!listener) {
        std::this_thread::yield();
        return set_last_error(status);
    }
    // *piSize is the buffer's capacity. Without a buffer only the size is answered: no filled buffer is taken
    // from the queue, since the caller could not learn which one it was.
    constexpr size_t kDataSize = sizeof(EVENT_NEW_BUFFER_DATA);
    if (!pBuffer) {
        if (!piSize) return set_last_error(GC_ERR_INVALID_PARAMETER);
        *piSize = kDataSize;
        return GC_ERR_SUCCESS;
    }
    if (*piSize < kDataSize) {
        *piSize = kDataSize;
        return set_last_error(GC_ERR_BUFFER_TOO_SMALL);
    }
    listener->waiting = true;
    EVENT_NEW_BUFFER_DATA data{};
    status = listener->GetData(&data, iTimeout);
    if (status == GC_ERR_SUCCESS) {
        std::memcpy(pBuffer, &data, kDataSize);
        *piSize = kDataSize;
    }
    {
        CGenTLAutoLock hold(&lib.event_lock);
        listener->waiting = false;
    }
    return set_last_error(status);
}

// Ends one wait in EventGetData on the event with GC_ERR_ABORT (the one in progress, else the next one); the
// event stays registered.
GC_API EventKill(EVENT_HANDLE hEvent) {
    return listener_body(hEvent, [](CNewBufListenner& listener) { listener.AbortWait(); });
}

// Discards the new-buffer events not yet fetched: the filled buffers waiting for delivery leave the output
// queue and are the consumer's again.
GC_API EventFlush(EVENT_HANDLE hEvent) {
    return listener_body(hEvent, [](CNewBufListenner& listener) { listener.Flush(); });
}

}  // extern "C"
