/*
 * Builds events on eventfd counters: a non-zero counter means set, and reading it clears it.
 * Setting adds 1, and waiting polls the descriptors and then consumes the signal according to the
 * reset mode. Waiting on one event is wait_any with a single entry. The descriptors must be
 * non-blocking, because several waiters can wake for one signal and the losers' reads have to
 * return at once.
 */
#include "cxp_os/event.h"

#include "poll_deadline.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace cxp::os {

namespace {

bool write_count(int fd, std::uint64_t count) noexcept {
    for (;;) {
        ssize_t n = ::write(fd, &count, sizeof count);
        if (n == static_cast<ssize_t>(sizeof count)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means the counter is at its maximum: the event is set already.
        return n < 0 && errno == EAGAIN;
    }
}

// Reads (and so clears) the counter; true when it was non-zero.
bool drain(int fd) noexcept {
    // One read takes the whole count: after three calls of set() it returns 3 and leaves 0, so
    // repeated sets before a wait release one auto-reset waiter, not three.
    std::uint64_t count = 0;
    for (;;) {
        ssize_t n = ::read(fd, &count, sizeof count);
        if (n == static_cast<ssize_t>(sizeof count)) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

}  // namespace

struct WaitAnyAccess {
    static bool consume(Event& e) noexcept { return e.consume(); }
};

Event::Event(ResetMode mode, bool initially_set) : mode_(mode) {
    fd_ = ::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

// Takes ownership of the descriptor, also on failure: if it cannot be made non-blocking it is
// closed and an empty Event is returned.
Event Event::adopt(int fd, ResetMode mode) noexcept {
    if (fd < 0) {
        return Event();
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        ::close(fd);
        return Event();
    }
    int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl >= 0) {
        ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
    }
    return Event(fd, mode);
}

// The source is left with -1, so the descriptor is closed once, by its new owner.
Event::Event(Event&& other) noexcept : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_) {}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        mode_ = other.mode_;
    }
    return *this;
}

Event::~Event() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool Event::set() noexcept { return fd_ >= 0 && write_count(fd_, 1); }

bool Event::reset() noexcept {
    if (fd_ < 0) {
        return false;
    }
    drain(fd_);
    return true;
}

// A manual event stays set until reset(), so consuming it succeeds without a read; otherwise the
// read decides which waiter gets the signal.
bool Event::consume() noexcept { return mode_ == ResetMode::manual || drain(fd_); }

WaitResult Event::wait(std::chrono::milliseconds timeout) noexcept {
    Event* self = this;
    return wait_any(std::span<Event* const>(&self, 1), timeout).result;
}

WaitAnyResult wait_any(std::span<Event* const> events, std::chrono::milliseconds timeout) noexcept {
    WaitAnyResult failed{WaitResult::failed, 0};
    if (events.empty()) {
        return failed;
    }
    std::vector<pollfd> fds;
    try {
        fds.resize(events.size());
    } catch (...) {
        return failed;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == nullptr || !events[i]->valid()) {
            return failed;
        }
        fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
    }
    // Created once, outside the loop, so interrupted polls and lost races use up the same time-out
    // and do not restart it.
    detail::PollDeadline deadline(timeout);
    for (;;) {
        int n = ::poll(fds.data(), fds.size(), deadline.poll_timeout());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) {
                return failed;
            }
            // The scan goes in index order, so the lowest signalled index wins; later events are
            // not consumed and stay set for the next wait.
            if ((fds[i].revents & POLLIN) && WaitAnyAccess::consume(*events[i])) {
                return {WaitResult::signalled, i};
            }
        }
        // Nothing ready, or another waiter consumed the signal first.
        if (deadline.expired() || (n == 0 && deadline.poll_timeout() == 0)) {
            return {WaitResult::timeout, 0};
        }
    }
}

bool signal_event_fd(int fd) noexcept { return fd >= 0 && write_count(fd, 1); }

}  // namespace cxp::os
