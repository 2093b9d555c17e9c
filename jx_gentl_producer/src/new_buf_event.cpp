/*
 * Delivers a stream's filled buffers to a waiting consumer through an auto-reset event. The hub
 * passes the queue pair to its registered listener, which remembers it and sets the event; GetData
 * then takes a record from the output queue through get_gentl_data and copies it out as event
 * data. The listener's lock guards the killed and abort flags and the queue pointer, but is not
 * held during the event wait. Init must succeed before Register, and Release cuts the listeners
 * off from the queues before these go.
 */
#include "new_buf_event.h"

#include "io_vector.h"
#include "library.h"

#include <algorithm>
#include <exception>
#include <new>

namespace cxp::producer {

namespace {

// The event wait of a caller's timeout: its low 32 bits in milliseconds.
constexpr uint32_t wait_milliseconds(uint64_t timeout_ms) { return static_cast<uint32_t>(timeout_ms & 0xFFFFFFFFu); }

}  // namespace

// ---------------------------------------------------------------- listener

CNewBufListenner::~CNewBufListenner() { Kill(); }

bool CNewBufListenner::Open() {
    // A failed creation leaves open_ false, so a later call tries again; once it is true the same
    // event is kept.
    if (!open_.load()) open_ = event_.Create(false, false);
    return open_.load();
}

bool CNewBufListenner::Reset() {
    CGenTLAutoLock hold(&lock_);
    abort_pending_ = false;  // an EventKill of an earlier registration does not reach into this one
    return open_.load() && event_.Reset();
}

void CNewBufListenner::Notify(CIoVector* queues) {
    if (!open_.load()) return;
    CGenTLAutoLock hold(&lock_);
    // Keeps a late notification from storing the queue pointer again after Detach has cleared it.
    if (killed_) return;
    queues_ = queues;
    // The set follows the queue move and the hand-out's check-and-reset runs under this lock, so a buffer that
    // entered the output queue is never left without its wake-up.
    if (queues && queues->IsOutputEmpty()) return;
    // Sets do not add up: three buffers filled before a wait leave one signal, which is why
    // GetData tries the queue before it waits.
    event_.Set();
}

int32_t CNewBufListenner::abort_status_locked() {
    if (killed_) {
        // Pass the wake-up on, so that every waiter of a killed listener leaves.
        event_.Set();
        return GC_ERR_ABORT;
    }
    // A pending abort is used up by the first caller that sees it, while killed_ stays until
    // SetKilled(false).
    if (abort_pending_) {
        abort_pending_ = false;
        return GC_ERR_ABORT;
    }
    return GC_ERR_SUCCESS;
}

int32_t CNewBufListenner::GetData(EVENT_NEW_BUFFER_DATA* out, uint64_t timeout_ms) {
    if (!open_.load()) return GC_ERR_NOT_INITIALIZED;
    try {
        {
            CGenTLAutoLock hold(&lock_);
            if (const int32_t aborted = abort_status_locked()) return aborted;
            // A filled buffer that is already waiting is handed out at once.
            if (queues_ && get_gentl_data(this, out, 0, queues_) == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
        }
        // The listener's lock is released here so that Notify, Kill and AbortWait can get in and
        // set the event. A timeout of 0x1000003E8 waits 1000 ms, since the upper half is dropped.
        int32_t status = event_.Wait(wait_milliseconds(timeout_ms)) ? GC_ERR_SUCCESS : GC_ERR_TIMEOUT;
        CGenTLAutoLock hold(&lock_);
        // State may have changed during the wait, so it is checked again before queues_ is used:
        // Detach sets killed_ together with the null pointer. An abort also takes precedence over
        // a timeout.
        if (const int32_t aborted = abort_status_locked()) return aborted;
        if (status == GC_ERR_SUCCESS) status = get_gentl_data(this, out, 1, queues_);
        return status;
    } catch (const std::exception&) {
        GENTL_LOGN(LOG_ERROR, "get buf exception\n");
        return GC_ERR_ERROR;
    }
}

bool CNewBufListenner::IsKilled() {
    CGenTLAutoLock hold(&lock_);
    return killed_;
}

void CNewBufListenner::SetKilled(bool killed) {
    CGenTLAutoLock hold(&lock_);
    killed_ = killed;
    if (killed) event_.Set();
}

void CNewBufListenner::Kill() {
    CGenTLAutoLock hold(&lock_);
    killed_ = true;
    event_.Set();
}

void CNewBufListenner::AbortWait() {
    CGenTLAutoLock hold(&lock_);
    // Flag and signal change under one lock, so a woken waiter finds the flag; with nobody waiting
    // it stays for the next GetData.
    abort_pending_ = true;
    event_.Set();
}

void CNewBufListenner::Flush() {
    CGenTLAutoLock hold(&lock_);
    if (!queues_) return;
    BufferRecord* record = nullptr;
    while (queues_->PopOutput(&record)) {
    }
    // Drops the signal of the buffers just removed. A buffer that arrives meanwhile is still
    // announced, because its Notify waits for this lock.
    event_.Reset();
}

void CNewBufListenner::Detach() {
    CGenTLAutoLock hold(&lock_);
    killed_ = true;
    queues_ = nullptr;
    current_ = nullptr;
    event_.Set();
}

int32_t get_gentl_data(CNewBufListenner* listener, EVENT_NEW_BUFFER_DATA* out, uint32_t timeout_ms,
                       CIoVector* queues) {
    // The queues are unknown until the first Notify, so a wake-up before that ends here.
    if (!queues || !out) {
        GENTL_LOGN(LOG_ERROR, "get_gentl_data res(%d), m_event(%d), buf_data(%d)\n", GC_ERR_NOT_INITIALIZED,
                   queues ? 1 : 0, out ? 1 : 0);
        return GC_ERR_NOT_INITIALIZED;
    }
    const int32_t result = queues->de_ring(&listener->current_, timeout_ms);
    if (result == GC_ERR_SUCCESS) {
        // The handle given to the consumer is the address of the buffer record itself.
        listener->data_.BufferHandle = listener->current_;
        listener->data_.pUserPointer = listener->current_->user;
        *out = listener->data_;
        return GC_ERR_SUCCESS;
    }
    if (result == GC_ERR_NO_DATA) {
        // Clears a leftover signal, such as one from an abort already answered without waiting, so
        // that the next wait does not return early.
        if (queues->IsOutputEmpty()) listener->event_.Reset();
        return result;
    }
    GENTL_LOGN(LOG_ERROR, "get_gentl_data de_ring error(%d)\n", result);
    return result;
}

// ---------------------------------------------------------------- hub

CBufNotifyEvent::~CBufNotifyEvent() { Release(); }

bool CBufNotifyEvent::Init() {
    CGenTLAutoLock hold(&lock_);
    if (ready_) return true;
    try {
        auto listener = std::make_shared<CNewBufListenner>();
        if (!listener->Open()) return false;
        spare_.push_back(std::move(listener));
        ready_ = true;
    } catch (const std::bad_alloc&) {
        ready_ = false;
    }
    return ready_;
}

bool CBufNotifyEvent::ready() {
    CGenTLAutoLock hold(&lock_);
    return ready_;
}

int32_t CBufNotifyEvent::Register(uint32_t type, CGentlListenner** out) {
    if (type != EVENT_NEW_BUFFER) return GC_ERR_NOT_IMPLEMENTED;
    CGenTLAutoLock hold(&lock_);
    if (!ready_) return GC_ERR_NOT_INITIALIZED;
    if (spare_.empty()) return GC_ERR_RESOURCE_IN_USE;
    std::shared_ptr<CNewBufListenner> listener = spare_.front();
    try {
        // Reserving first means the push_back below cannot fail for lack of memory after the
        // listener has left spare_, which would lose it from both lists.
        registered_.reserve(registered_.size() + 1);
    } catch (const std::bad_alloc&) {
        listener->SetKilled(true);
        return GC_ERR_OUT_OF_MEMORY;
    }
    spare_.erase(spare_.begin());
    // The kill at unregistration left the event set, so the listener is revived and then reset
    // before it is registered; otherwise its first wait would wake at once.
    listener->SetKilled(false);
    listener->Reset();
    registered_.push_back(listener);
    if (out) *out = listener.get();
    return GC_ERR_SUCCESS;
}

int32_t CBufNotifyEvent::Unregister(uint32_t type, CGentlListenner** out) {
    CGenTLAutoLock hold(&lock_);
    // NotifyAll takes the hub's lock again on this thread, so that lock must be re-entrant. The
    // queues may be null because the kill path does not use them.
    NotifyAll(nullptr, true);
    if (registered_.empty()) return GC_ERR_ERROR;
    try {
        for (auto it = registered_.begin(); it != registered_.end();) {
            if ((*it)->GetType() != type) {
                ++it;
                continue;
            }
            if (out) *out = it->get();
            (*it)->SetKilled(true);
            // Copied before the erase: if push_back throws, the listener is still held by
            // registered_.
            spare_.push_back(*it);
            it = registered_.erase(it);
        }
    } catch (const std::bad_alloc&) {
        ready_ = false;
        return GC_ERR_OUT_OF_MEMORY;
    }
    return GC_ERR_SUCCESS;
}

void CBufNotifyEvent::NotifyAll(CIoVector* queues, bool kill) {
    CGenTLAutoLock hold(&lock_);
    for (const std::shared_ptr<CNewBufListenner>& listener : registered_) {
        if (listener->GetType() != EVENT_NEW_BUFFER) continue;
        if (kill)
            listener->Kill();
        else
            listener->Notify(queues);
    }
}

void CBufNotifyEvent::Release() {
    // The registry first (its lock comes before the hub's): no consumer finds these listeners any more.
    CGenTLAutoLock registry(&library().event_lock);
    CGenTLAutoLock hold(&lock_);
    auto& entries = library().event_registry;
    for (const auto* list : {&registered_, &spare_})
        for (const std::shared_ptr<CNewBufListenner>& listener : *list)
            entries.erase(static_cast<CGentlListenner*>(listener.get()));
    // Runs on every call, even when the hub is no longer ready; only the list move below depends
    // on ready_.
    for (const auto* list : {&registered_, &spare_})
        for (const std::shared_ptr<CNewBufListenner>& listener : *list) listener->Detach();
    if (!ready_) return;
    spare_.insert(spare_.end(), registered_.begin(), registered_.end());
    registered_.clear();
    ready_ = false;
}

}  // namespace cxp::producer
