/*
 * Log lines are formatted into a fixed buffer, cut if too long, and passed to the sink installed
 * at that moment; without a sink they are dropped before any formatting.
 */
#include "vantio_render/render_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vantio_render {

namespace {
std::atomic<log_sink> current_sink{nullptr};
}

void set_log_sink(log_sink sink)
{
    current_sink.store(sink);
}

void log_line(log_level level, const char* where, const char* format, ...)
{
    log_sink sink = current_sink.load();
    if (!sink)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink("vtvw_uir", level, where, text);
}

}  // namespace vantio_render
