// The host log.
#include <kdf_host/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kdf_host {

namespace {
std::atomic<bool> g_quiet{false};
std::mutex g_log_mutex;
} // namespace

void set_log_quiet(bool quiet) { g_quiet = quiet; }

void log(const char* format, ...)
{
    if (g_quiet)
        return;
    // A longer message is cut to 1023 bytes; vsnprintf still terminates it.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // Taken only for the write, so formatting does not hold up other threads; lines from two
    // threads may therefore appear slightly out of time order.
    std::lock_guard lock(g_log_mutex);
    // Nanoseconds become milliseconds: 45678901 prints as .045.
    std::fprintf(stderr, "%s.%03ld corvane_cxp_host: %s\n", stamp, now.tv_nsec / 1000000, text);
    std::fflush(stderr);
}

} // namespace kdf_host
