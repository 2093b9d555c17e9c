// Test support: child processes. Every wait has a bound; a child that outlives it is killed (SIGKILL) and
// reaped, so that no test leaves a process behind or hangs on one.
#pragma once

#include <chrono>
#include <functional>

#include <sys/types.h>

namespace cxp::test {

// Runs the function in a forked child, whose exit code is the function's result (99 when it throws). The child
// ends with _exit: no exit handlers, no flush of the parent's buffered streams. -1 when fork failed.
pid_t fork_child(const std::function<int()>& body);

// How a child ended.
struct child_end {
    int exit_code = -1;      // its exit code; -1 when a signal ended it or it could not be waited for
    int signal = 0;          // the signal that ended it; 0 when it exited
    bool timed_out = false;  // it outlived the bound and was killed then
    bool lost = false;       // not a child of this process (or already reaped): nothing was waited for

    // It ended by itself within the bound (exited or a signal ended it).
    bool ended() const { return !timed_out && !lost; }
    // One figure for tests that compare: the exit code, -1 for a signal, -2 when it outlived the bound or could
    // not be waited for.
    int code() const { return timed_out || lost ? -2 : exit_code; }
};

// Whether the ended child stays a zombie for someone else to reap (its parent or the reaper of orphans).
enum class reap { yes, no };

// Waits at most `bound` for the child to end. One that outlives the bound is sent SIGKILL and waited for once
// more (bounded too); the result says timed_out then.
child_end wait_child(pid_t pid, std::chrono::milliseconds bound, reap how = reap::yes);

// Sends the signal and waits (bounded) for the child to end: a stop that cannot hang.
child_end stop_child(pid_t pid, int signal, std::chrono::milliseconds bound = std::chrono::seconds(30),
                     reap how = reap::yes);

// Stops the child that `pid` names at the end of the scope (SIGKILL, bounded wait), unless the test has waited for
// it itself and set `pid` to -1 by then.
struct child_reaper {
    pid_t& pid;
    ~child_reaper();
};

// True when the child has ended (it is reaped then, unless how says otherwise); never waits.
bool child_ended(pid_t pid, reap how = reap::yes);

}  // namespace cxp::test
