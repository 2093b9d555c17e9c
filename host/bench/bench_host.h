// What the driver-host benchmarks share: a failure that unwinds to main, and a host started for the run that is
// stopped however the benchmark ends (a stop signal included).
#pragma once

#include <host_process.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace host_bench {

// A step that cannot go on: unwinds to main, so that the host and the helpers are stopped.
struct bench_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The host to stop when a stop signal ends the benchmark.
inline volatile sig_atomic_t g_host_pid = 0;

inline void stop_host_and_die(int sig)
{
    if (g_host_pid > 0)
        ::kill(static_cast<pid_t>(g_host_pid), SIGTERM);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Starts a driver host on `profile`, runs `run(host)` and returns its exit code (1 when the host did not start
// or the run threw). Stop signals are held while the host starts, so that none comes between its start and
// g_host_pid; the host_process stops the host on the way out.
template <typename Run>
int run_against_host(const char* program, const std::string& profile, Run&& run)
{
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &old);
    host_testing::host_process host({profile});
    g_host_pid = host.pid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::signal(sig, stop_host_and_die);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!host.ready()) {
        std::fprintf(stderr, "the driver host did not start:\n%s\n", host.log().c_str());
        return 1;
    }
    int code = 1;
    try {
        code = run(host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
    }
    g_host_pid = 0;
    return code;
}

} // namespace host_bench
