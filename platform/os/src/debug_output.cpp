/*
 * Passes debug text to the installed sink or, when there is none, to stderr if a debugger is
 * tracing the process. The sink is shared between threads through a mutex-guarded shared pointer.
 */
#include "cxp_os/debug_output.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace cxp::os {

namespace {

std::mutex g_sink_mutex;
// Null means that no sink is installed; an empty function is stored as null too.
std::shared_ptr<const DebugOutputSink> g_sink;

bool debugger_attached() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    const char* tracer = std::strstr(buf, "TracerPid:");
    if (tracer == nullptr) {
        return false;
    }
    tracer += std::strlen("TracerPid:");
    while (*tracer == ' ' || *tracer == '\t') {
        ++tracer;
    }
    // The line reads "TracerPid:", blanks and a pid; a first digit of 0 means no tracer, since
    // pids carry no leading zeros.
    return *tracer != '0';
}

}  // namespace

void debug_output(std::string_view text) noexcept {
    std::shared_ptr<const DebugOutputSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        // The copy keeps the sink alive after the lock is dropped, so the sink runs unlocked and
        // may itself replace the sink without deadlock.
        sink = g_sink;
    }
    if (sink) {
        try {
            (*sink)(text);
        } catch (...) {
            // Debugger output never fails its caller.
        }
        return;
    }
    if (debugger_attached()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

DebugOutputSink set_debug_output_sink(DebugOutputSink sink) {
    std::shared_ptr<const DebugOutputSink> next;
    if (sink) {
        next = std::make_shared<const DebugOutputSink>(std::move(sink));
    }
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    std::shared_ptr<const DebugOutputSink> previous = std::exchange(g_sink, next);
    return previous ? *previous : DebugOutputSink();
}

}  // namespace cxp::os
