// What the driver-host benchmarks share: a failure that unwinds to main, and a host started for the run that is
// stopped however the benchmark ends (a stop signal included).
#pragma once

#include <host_process.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

namespace host_bench {

// A step that cannot go on: unwinds to main, so that the host and the helpers are stopped.
struct bench_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the stop signals (SIGINT, SIGTERM, SIGHUP) for the whole benchmark on a thread of its own: the signals are
// held in every other thread (threads made later inherit that), so none of them is cut short in a step. On a stop
// signal the host is stopped (TERM, bounded, then KILL), its folder removed, and the benchmark ends by that signal
// as it would without a handler. The host is left unreaped, so that a parent that reaps the benchmark's orphans
// still sees how the host ended.
class stop_watch {
public:
    stop_watch(const sigset_t& stops, pid_t host, std::filesystem::path folder)
        : stops_(stops), host_(host), folder_(std::move(folder))
    {
        sigaddset(&stops_, wake_signal());
        ::pthread_sigmask(SIG_BLOCK, &stops_, nullptr);
        thread_ = std::thread([this] { watch(); });
    }
    ~stop_watch()
    {
        ::pthread_kill(thread_.native_handle(), wake_signal());
        thread_.join();
    }
    stop_watch(const stop_watch&) = delete;
    stop_watch& operator=(const stop_watch&) = delete;

private:
    static int wake_signal() { return SIGRTMIN + 1; }

    void watch()
    {
        int sig = 0;
        while (::sigwait(&stops_, &sig) != 0) {
        }
        if (sig == wake_signal())
            return;   // the benchmark ends by itself: the host_process stops the host
        if (host_ > 0)
            cxp::test::stop_child(host_, SIGTERM, std::chrono::seconds(30), cxp::test::reap::no);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::raise(sig);   // pending in this thread until the mask lets it through, which ends the process
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        std::_Exit(128 + sig);   // not reached
    }

    sigset_t stops_;
    pid_t host_;
    std::filesystem::path folder_;
    std::thread thread_;
};

// Starts a driver host on `profile`, runs `run(host)` and returns its exit code (1 when the host did not start
// or the run threw). Stop signals are held from before the host starts, so that none comes before the watch
// knows the host; the host_process stops the host on the way out.
template <typename Run>
int run_against_host(const char* program, const std::string& profile, Run&& run)
{
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, &old);
    int code = 1;
    {
        host_testing::host_process host({profile});
        stop_watch watch(stops, host.pid(), host.dir().parent_path());
        if (!host.ready()) {
            std::fprintf(stderr, "the driver host did not start:\n%s\n", host.log().c_str());
        } else {
            try {
                code = run(host);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", program, e.what());
            }
        }
    }   // the watch ends first, then the host is stopped and its folder removed
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return code;
}

} // namespace host_bench
