// Host log lines of one client process, limited per class.
#include <kdf_host/client_log.h>
#include <kdf_host/log.h>

#include <cstdio>

namespace kdf_host {

client_log::client_log(std::string owner) : owner_(std::move(owner)) {}

client_log::~client_log() { flush(); }

void client_log::line(const char* what, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vline(what, format, args);
    va_end(args);
}

void client_log::vline(const char* what, const char* format, va_list args)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto [it, fresh] = classes_.try_emplace(what);
    class_state& c = it->second;
    // Windows do not slide: one opens with the first line after the last ran out, and that line
    // comes after the summary of what was folded.
    if (fresh || now - c.window_start >= log_window) {
        summarise(what, c);
        c.window_start = now;
        c.lines = 0;
    }
    if (c.lines >= lines_per_window) {
        // With a limit of 20, say, 25 lines in one window give 20 logged and 5 folded.
        ++c.folded;
        return;
    }
    ++c.lines;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // Passed as an argument, so that percent signs in the text are not read as conversions.
    log("%s", text);
}

// Takes no lock itself: callers hold mutex_.
void client_log::summarise(const char* what, class_state& c)
{
    if (c.folded == 0)
        return;
    log("%s: %llu more line%s of \"%s\" not logged (at most %u every %llds)", owner_.c_str(),
        static_cast<unsigned long long>(c.folded), c.folded == 1 ? "" : "s", what, lines_per_window,
        static_cast<long long>(log_window.count()));
    c.folded = 0;
}

// Leaves the windows as they are, so a class at its limit goes on folding.
void client_log::flush()
{
    std::lock_guard lock(mutex_);
    for (auto& [what, c] : classes_)
        summarise(what, c);
}

// Reports for classes that have gone quiet, whose count would otherwise wait for their next line
// or a flush().
void client_log::flush_due()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (auto& [what, c] : classes_) {
        if (c.folded == 0 || now - c.window_start < log_window)
            continue;
        summarise(what, c);
        c.window_start = now;
        c.lines = 0;
    }
}

} // namespace kdf_host
