/*
 * Formats printf-style messages and hands each one, as text and length, to a process-wide sink
 * that can be swapped at run time; while none is set, the text goes to standard output.
 */
#include "fw_flash/flash_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

std::atomic<log_sink_fn> g_sink{nullptr};

void stdout_sink(const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

} // namespace

log_sink_fn log_set_sink(log_sink_fn sink)
{
    return g_sink.exchange(sink);
}

void log_printf(const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a copy is kept for formatting again when the message
    // needs 512 bytes or more.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    const char* text = small;
    std::vector<char> large;
    if (static_cast<std::size_t>(n) >= sizeof small) {
        large.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    log_sink_fn sink = g_sink.load();
    (sink ? sink : stdout_sink)(text, static_cast<std::size_t>(n));
}
