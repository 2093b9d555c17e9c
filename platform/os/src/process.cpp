/*
 * Starts a child process with posix_spawn, waits for it with a time limit and sends it signals.
 * start() stores the pid and, where the kernel offers one, a process descriptor. wait() polls that
 * descriptor, or naps in short steps without it, and keeps the decoded status in exit_ once
 * waitpid has reaped the child. From then on exit_ answers later waits. close(), shared by the
 * destructor and move assignment, hands a child that still runs to a detached thread.
 */
#include "cxp_os/process.h"

#include "poll_deadline.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>
#include <utility>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cxp::os {

namespace {

ProcessExit decode(int status) {
    ProcessExit e;
    if (WIFEXITED(status)) {
        e.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

// Returns -1 both when the headers lack the call and when the kernel refuses it, so wait() needs
// one test to fall back to napping.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), exit_(std::move(other.exit_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test a self-move would drop the descriptor and the pid before taking them over.
    if (this != &other) {
        close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        exit_ = std::move(other.exit_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { close(); }

void ChildProcess::close() noexcept {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
    if (pid_ > 0 && !exit_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            // Still running: reap it when it ends so that it leaves no zombie behind.
            pid_t pid = pid_;
            // Starting a thread can throw, and an exception leaving this noexcept method would end
            // the program.
            try {
                std::thread([pid] {
                    int st = 0;
                    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (...) {
            }
        }
    }
    pid_ = -1;
    exit_.reset();
}

ChildProcess ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::error_code& error) {
    error.clear();
    ChildProcess child;
    if (program.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return child;
    }
    std::string path = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(path.data());
    // argv needs pointers to non-const text, so the arguments are copied; the copies must stay
    // unchanged until posix_spawn returns.
    std::vector<std::string> copies(args);
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The child starts with no blocked signals and every signal at its default action.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) {
        error = {rc, std::generic_category()};
        return child;
    }
    child.pid_ = pid;
    child.pidfd_ = open_pidfd(pid);
    return child;
}

std::optional<ProcessExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_ || pid_ <= 0) {
        return exit_;
    }
    detail::PollDeadline deadline(timeout);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_ = decode(status);
            return exit_;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;  // not our child any more
        }
        // Checked after waitpid, so a timeout of 0 still looks at the child once.
        if (deadline.expired()) {
            return std::nullopt;
        }
        if (pidfd_ >= 0) {
            // The descriptor turns readable when the child ends. The result of poll is not needed,
            // as the loop asks waitpid again either way.
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, deadline.poll_timeout());
        } else {
            // Without process descriptors: look again shortly.
            int ms = deadline.poll_timeout();
            // Naps 5 ms, or less near the deadline: with 3 ms left tv_nsec becomes 3,000,000.
            timespec nap{0, 5'000'000};
            if (ms >= 0 && ms < 5) {
                nap.tv_nsec = ms * 1'000'000L;
            }
            ::nanosleep(&nap, nullptr);
        }
    }
}

bool ChildProcess::send_signal(int signal) noexcept {
    if (pid_ <= 0 || exit_) {
        return false;  // once reaped, the pid may belong to someone else
    }
    return ::kill(pid_, signal) == 0;
}

}  // namespace cxp::os
