// New-buffer events of a data stream: the listener that hands filled buffers to a consumer waiting in
// EventGetData, and the hub that each stream embeds, which owns its one listener and its registration.
//
// Threads: the hub's Register and Unregister run on consumer threads under the event-registry lock;
// NotifyAll runs on the stream's play thread; a listener's GetData runs on the consumer's EventGetData thread
// outside every global lock and waits outside every lock. Release runs when the stream closes, and takes the
// event-registry lock: every call that closes a stream holds that lock already, taken before any module lock
// (library.h), since the event calls hold it while they resolve handles through the system and interface locks.
//
// Lock order: event-registry lock (library-wide), then the hub's lock, then a listener's lock, then the queue
// pair's lock. Nothing calls back into the hub from a listener; no wait happens under any of these locks.
//
// Lifetime: listeners are reference-counted. The hub holds one reference to each of its listeners; EventGetData
// takes another for the time of its wait, so a stream that closes while a consumer waits on it never frees
// the listener under that consumer. The stream's close detaches the listener from the stream's queues
// (Release) before the queues go: a waiter then leaves with GC_ERR_ABORT and touches nothing of the stream.
#pragma once

#include "gentl_base.h"

#include <cxp_gentl/gentl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace cxp::producer {

class CIoVector;
struct BufferRecord;

// An event listener of a stream.
class CGentlListenner {
public:
    virtual bool Open() = 0;
    virtual bool Reset() = 0;
    virtual void Notify(CIoVector* queues) = 0;
    virtual int32_t GetData(EVENT_NEW_BUFFER_DATA* out, uint64_t timeout_ms) = 0;
    virtual uint32_t GetType() = 0;
    virtual bool IsKilled() = 0;
    virtual void SetKilled(bool killed) = 0;
    virtual ~CGentlListenner() = default;
};

class CNewBufListenner;
// The hand-out step of a listener: takes the first filled buffer out of the output queue (waiting up to the
// timeout for one) and makes it the listener's event data. Called with the listener's lock held.
int32_t get_gentl_data(CNewBufListenner* listener, EVENT_NEW_BUFFER_DATA* out, uint32_t timeout_ms,
                       CIoVector* queues);

// The new-buffer listener. Its address (as a CGentlListenner*) is the consumer's EVENT_HANDLE.
class CNewBufListenner : public CGentlListenner, public std::enable_shared_from_this<CNewBufListenner> {
public:
    CNewBufListenner() = default;
    ~CNewBufListenner() override;
    CNewBufListenner(const CNewBufListenner&) = delete;
    CNewBufListenner& operator=(const CNewBufListenner&) = delete;

    // Creates the event once (auto-reset, not set). True when it exists.
    bool Open() override;
    // Open, and the event reset (drops a stale wake-up and a pending abort).
    bool Reset() override;
    // A buffer was filled: learn the queues and wake a waiter when the output queue holds a buffer.
    void Notify(CIoVector* queues) override;
    // Waits for the next filled buffer. The low 32 bits of the timeout count milliseconds; 0xFFFFFFFF (and so
    // GENTL_INFINITE) waits without limit. 0 with a buffer; GC_ERR_TIMEOUT; GC_ERR_NO_DATA when a wake-up found
    // nothing to take; GC_ERR_ABORT when the listener is killed or the wait aborted; GC_ERR_NOT_INITIALIZED
    // before Open.
    int32_t GetData(EVENT_NEW_BUFFER_DATA* out, uint64_t timeout_ms) override;
    uint32_t GetType() override { return EVENT_NEW_BUFFER; }
    bool IsKilled() override;
    void SetKilled(bool killed) override;
    // Kills the listener and wakes a waiter, which leaves with GC_ERR_ABORT.
    virtual void Kill();

    // Ends one wait with GC_ERR_ABORT: the one in progress, or else the next one (EventKill). The listener
    // stays registered and the following waits run normally.
    void AbortWait();
    // Forgets every filled buffer waiting for delivery (EventFlush): the buffers leave the output queue and are
    // the consumer's again, to be queued or revoked.
    void Flush();
    // Kills the listener and forgets the stream's queues: the stream is going.
    void Detach();

    // Set while a consumer waits in EventGetData (the event-registry lock guards the clearing).
    std::atomic<bool> waiting{false};

private:
    friend int32_t get_gentl_data(CNewBufListenner*, EVENT_NEW_BUFFER_DATA*, uint32_t, CIoVector*);
    // Answers a killed or aborted listener under the lock: GC_ERR_ABORT, or 0 when the wait may go on.
    int32_t abort_status_locked();

    bool killed_ = false;
    bool abort_pending_ = false;
    std::atomic<bool> open_{false};
    CIoVector* queues_ = nullptr;
    CGentlEvent event_;
    BufferRecord* current_ = nullptr;
    EVENT_NEW_BUFFER_DATA data_{};
    CGentlCritical lock_;
};

// The notifier of a stream's events.
class CNotifyEvent {
public:
    virtual int32_t Register(uint32_t type, CGentlListenner** out) = 0;
    virtual int32_t Unregister(uint32_t type, CGentlListenner** out) = 0;
    virtual void NotifyAll(CIoVector* queues, bool kill) = 0;
    virtual ~CNotifyEvent() = default;
};

// The stream's listener hub: one listener, which is either spare or registered.
class CBufNotifyEvent : public CNotifyEvent {
public:
    CBufNotifyEvent() = default;
    ~CBufNotifyEvent() override;
    CBufNotifyEvent(const CBufNotifyEvent&) = delete;
    CBufNotifyEvent& operator=(const CBufNotifyEvent&) = delete;

    // Creates and opens the listener (the stream's open). True when the hub is ready.
    bool Init();
    // Registers EVENT_NEW_BUFFER and writes the listener (the event handle). GC_ERR_NOT_IMPLEMENTED for another
    // type, GC_ERR_NOT_INITIALIZED before Init, GC_ERR_RESOURCE_IN_USE when the listener is registered already.
    int32_t Register(uint32_t type, CGentlListenner** out) override;
    // Kills the registered listener (a waiter leaves with GC_ERR_ABORT), writes it to out (may be null) and
    // makes it spare. GC_ERR_ERROR when nothing was registered.
    int32_t Unregister(uint32_t type, CGentlListenner** out) override;
    // After every filled buffer (kill false); kill true kills the registered listeners.
    void NotifyAll(CIoVector* queues, bool kill) override;
    // The stream's teardown: erases the registrations of this hub's listeners from the event registry, detaches
    // every listener from the stream's queues (waiters leave with GC_ERR_ABORT) and makes the hub not ready.
    // Safe to run more than once; the stream runs it before it frees its queues.
    void Release();
    bool ready();

private:
    std::vector<std::shared_ptr<CNewBufListenner>> registered_;
    std::vector<std::shared_ptr<CNewBufListenner>> spare_;
    CGentlCritical lock_;
    bool ready_ = false;
};

}  // namespace cxp::producer
