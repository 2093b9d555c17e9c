/*
 * Runs a function in a forked process and reports how that process ended, within a time bound.
 * wait_child goes through wait_for, which repeats look until the child has ended or the bound is
 * over; after a time-out it sends SIGKILL and waits up to 30 seconds more. stop_child and
 * child_reaper send their signal first and then take the same path. With reap::no the ended child
 * stays waitable, so a later call can read the same end.
 */
#include "cxp_testing/child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cxp::test {

namespace {

// The end of the child, or nothing while it runs; lost when it cannot be waited for.
std::optional<child_end> look(pid_t pid, reap how) {
    for (;;) {
        siginfo_t info{};
        const int flags = WEXITED | WNOHANG | (how == reap::no ? WNOWAIT : 0);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
            if (errno == EINTR) {
                continue;
            }
            child_end e;
            e.lost = true;
            return e;
        }
        // While the child still runs, WNOHANG makes waitid succeed and leave si_pid at the zero
        // set above.
        if (info.si_pid != pid) {
            return std::nullopt;
        }
        child_end e;
        if (info.si_code == CLD_EXITED) {
            e.exit_code = info.si_status;
        } else {
            e.signal = info.si_status;
        }
        return e;
    }
}

// Waits for the end within the bound: on the child's pidfd when there is one, else in short naps.
std::optional<child_end> wait_for(pid_t pid, std::chrono::milliseconds bound, reap how) {
    const auto end = std::chrono::steady_clock::now() + bound;
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    std::optional<child_end> ended;
    for (;;) {
        ended = look(pid, how);
        // Measured after the look, so even a bound of zero looks at the child once.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (ended || left.count() <= 0) {
            break;
        }
        if (pidfd >= 0) {
            pollfd p{static_cast<int>(pidfd), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            ::usleep(5000);
        }
    }
    if (pidfd >= 0) {
        ::close(static_cast<int>(pidfd));
    }
    return ended;
}

}  // namespace

pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The parent sees 99 when body throws. _exit keeps the child from running the parent's
        // exit handlers or flushing its copied stdio buffers.
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

child_end wait_child(pid_t pid, std::chrono::milliseconds bound, reap how) {
    if (pid <= 0) {
        child_end e;
        e.lost = true;
        return e;
    }
    if (auto ended = wait_for(pid, bound, how)) {
        return *ended;
    }
    ::kill(pid, SIGKILL);
    child_end e;
    if (auto killed = wait_for(pid, std::chrono::seconds(30), how)) {
        e = *killed;
    } else {
        // The end was not seen even now, so the signal sent is reported.
        e.signal = SIGKILL;
    }
    e.timed_out = true;
    return e;
}

child_end stop_child(pid_t pid, int signal, std::chrono::milliseconds bound, reap how) {
    if (pid > 0) {
        ::kill(pid, signal);
    }
    return wait_child(pid, bound, how);
}

child_reaper::~child_reaper() {
    if (pid > 0) {
        stop_child(pid, SIGKILL);
    }
}

bool child_ended(pid_t pid, reap how) { return pid > 0 && look(pid, how).has_value(); }

}  // namespace cxp::test
