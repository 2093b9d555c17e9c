// Events that threads and processes signal to each other.
//
// An Event is backed by an eventfd, so its descriptor can be handed to another process (for example with
// SCM_RIGHTS over a Unix socket); that process signals it by writing a non-zero 8-byte count to the
// descriptor (signal_event_fd), or by adopting the descriptor into an Event of its own.
//
// Auto-reset: a wait that succeeds consumes the signal, so one set releases exactly one waiter; several
// sets before a wait count as one.  Manual-reset: the event stays set, releasing every waiter, until reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

namespace cxp::os {

enum class ResetMode { automatic, manual };

enum class WaitResult { signalled, timeout, failed };

// Any negative timeout waits without limit.
inline constexpr std::chrono::milliseconds kWaitForever{-1};

class Event {
public:
    // An empty event: every operation on it fails.
    Event() noexcept = default;
    // Creates a new event; throws std::system_error when the system refuses a descriptor.
    explicit Event(ResetMode mode, bool initially_set = false);
    // Takes ownership of an eventfd descriptor received from elsewhere.  The descriptor is switched to
    // non-blocking and close-on-exec.  An invalid descriptor gives an empty event.
    static Event adopt(int fd, ResetMode mode) noexcept;

    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    bool valid() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    ResetMode mode() const noexcept { return mode_; }

    bool set() noexcept;
    bool reset() noexcept;
    WaitResult wait(std::chrono::milliseconds timeout = kWaitForever) noexcept;

private:
    Event(int fd, ResetMode mode) noexcept : fd_(fd), mode_(mode) {}
    // Takes the signal of an auto-reset event; false when another waiter was faster.
    bool consume() noexcept;
    friend struct WaitAnyAccess;

    int fd_ = -1;
    ResetMode mode_ = ResetMode::automatic;
};

struct WaitAnyResult {
    WaitResult result;
    std::size_t index;  // which event released the wait (valid only when signalled)
};

// Waits until one of the events is set.  When several are set, the lowest index wins; only that one
// is consumed (when it is auto-reset).  An empty list, or an empty event in it, fails.
WaitAnyResult wait_any(std::span<Event* const> events,
                       std::chrono::milliseconds timeout = kWaitForever) noexcept;

// Signals an event by its descriptor alone (the side that does not know the event's mode).
bool signal_event_fd(int fd) noexcept;

}  // namespace cxp::os
