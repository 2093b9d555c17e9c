// The lock of a data stream's shared state (its ready list and the frames' use counts), shared by the
// capture thread, the main thread and the stream windows' threads; and its scoped holder.
//
// The lock is re-entrant for the thread that holds it.  Code takes it only through CCapAutoLock, so every
// scope releases it on every path.  Neither class is copied.
#pragma once

#include <cxp_os/critical_section.h>

class CCapCritical {
public:
    CCapCritical() = default;
    virtual ~CCapCritical() = default;
    CCapCritical(const CCapCritical&) = delete;
    CCapCritical& operator=(const CCapCritical&) = delete;

    void Lock() { section_.lock(); }
    void Unlock() { section_.unlock(); }

private:
    cxp::os::CriticalSection section_;
};

class CCapAutoLock {
public:
    explicit CCapAutoLock(CCapCritical* critical) : critical_(critical) {
        if (critical_ != nullptr) {
            critical_->Lock();
        }
    }
    virtual ~CCapAutoLock() {
        if (critical_ != nullptr) {
            critical_->Unlock();
        }
    }
    CCapAutoLock(const CCapAutoLock&) = delete;
    CCapAutoLock& operator=(const CCapAutoLock&) = delete;

private:
    CCapCritical* critical_;
};
