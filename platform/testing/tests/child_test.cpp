/*
 * Exercises the child helpers on real forked processes: normal exits, an exception, signals, a
 * time-out, waiting without reaping and process ids that are no child. Most cases end by asking
 * still_a_child whether the process was really reaped, since an unreaped one would stay behind as
 * a zombie.
 */
#include <cxp_testing/child.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace cxp::test {
namespace {

using namespace std::chrono_literals;

// True when the process is still waitable (running or a zombie) as a child of this process.
bool still_a_child(pid_t pid) {
    // WNOWAIT keeps this check from reaping the child itself; once somebody has reaped it, waitid
    // fails.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Child, TellsAnExitCodeFromASignal) {
    struct Case {
        const char* name;
        std::function<int()> body;
        int exit_code;
        int signal;
    };
    const Case cases[] = {
        {"returns 7", [] { return 7; }, 7, 0},
        {"throws", []() -> int { throw std::runtime_error("no"); }, 99, 0},
        {"raises SIGABRT", [] {
             // A handler set in the test process is inherited through fork; the default action
             // makes the abort end the child.
             std::signal(SIGABRT, SIG_DFL);
             ::raise(SIGABRT);
             return 0;
         },
         -1, SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork_child(c.body);
        ASSERT_GT(pid, 0);
        const child_end end = wait_child(pid, 30s);
        EXPECT_TRUE(end.ended());
        EXPECT_EQ(end.exit_code, c.exit_code);
        EXPECT_EQ(end.signal, c.signal);
        // code() folds both outcomes into one number: the exit code, or -1 after a signal.
        EXPECT_EQ(end.code(), c.signal ? -1 : c.exit_code);
        EXPECT_FALSE(still_a_child(pid)) << "reaped";
    }
}

TEST(Child, AChildThatOutlivesTheBoundIsKilledAndReaped) {
    const pid_t pid = fork_child([] {
        ::pause();
        return 0;
    });
    ASSERT_GT(pid, 0);
    // The child just pauses, so the 50 ms run out and the SIGKILL from wait_child ends it.
    const child_end end = wait_child(pid, 50ms);
    EXPECT_TRUE(end.timed_out);
    EXPECT_FALSE(end.ended());
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_EQ(end.code(), -2);
    EXPECT_FALSE(still_a_child(pid)) << "killed and reaped, nothing left behind";
}

TEST(Child, WaitingWithoutReapingLeavesTheEndedChildForItsParent) {
    const pid_t pid = fork_child([] { return 3; });
    ASSERT_GT(pid, 0);
    const child_end seen = wait_child(pid, 30s, reap::no);
    EXPECT_EQ(seen.exit_code, 3);
    // The first wait used reap::no, so the exit code 3 can be collected a second time.
    ASSERT_TRUE(still_a_child(pid));
    EXPECT_EQ(wait_child(pid, 30s).exit_code, 3) << "the end is still there to reap";
    EXPECT_FALSE(still_a_child(pid));
}

TEST(Child, SomethingThatIsNoChildIsReportedNotWaitedFor) {
    // -1 is turned away before any system call; 1 reaches waitid, which fails because that process
    // is not our child.
    for (pid_t pid : {pid_t{-1}, pid_t{1}}) {
        SCOPED_TRACE(pid);
        const child_end end = wait_child(pid, 30s);
        EXPECT_TRUE(end.lost);
        EXPECT_FALSE(end.timed_out) << "nothing was killed";
        EXPECT_EQ(end.code(), -2);
    }
}

TEST(Child, StopAndTheReaperEndARunningChild) {
    const pid_t stopped = fork_child([] {
        ::pause();
        return 0;
    });
    ASSERT_GT(stopped, 0);
    EXPECT_FALSE(child_ended(stopped));
    const child_end end = stop_child(stopped, SIGTERM);
    EXPECT_TRUE(end.ended());
    EXPECT_EQ(end.signal, SIGTERM);

    pid_t reaped = fork_child([] {
        ::pause();
        return 0;
    });
    ASSERT_GT(reaped, 0);
    { child_reaper reaper{reaped}; }
    // The reaper's destructor killed the child and waited for it when the inner scope closed.
    EXPECT_FALSE(still_a_child(reaped));
}

}  // namespace
}  // namespace cxp::test
