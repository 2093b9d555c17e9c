// What a client's requests write into the host log, limited per client process and class of line: a client that
// keeps causing lines (refusals of varying requests, the driver's messages about them) cannot fill the disk.
//
// A class (a text naming the kind of line, e.g. "request refused") writes at most lines_per_window lines in each
// log_window; the lines past that are counted, and the count is logged in one summary line of the class when its
// window has passed and the class has another line, when the host looks at the client logs (every log_window), or
// when the client log is flushed (its process's last connection ended). So a flood writes a few lines and one
// summary per class every log_window.
//
// Thread safety: every member may be called from any thread; lines go out through log() under the object's lock.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kdf_host {

class client_log {
public:
    static constexpr unsigned lines_per_window = 10;
    static constexpr std::chrono::seconds log_window{10};

    explicit client_log(std::string owner);
    ~client_log();   // flush()
    client_log(const client_log&) = delete;
    client_log& operator=(const client_log&) = delete;

    // Logs the line (written as log() does) unless its class has had its lines in this window; `what` names the class
    // in the summary and must live as long as the object (a literal).
    void line(const char* what, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Logs the summary of every class that folded lines.
    void flush();
    // Logs the summary of every class that folded lines and whose window has passed (the host calls it now and then,
    // so that a client that went quiet after a flood has its count logged without waiting for its next line).
    void flush_due();

private:
    struct class_state {
        std::chrono::steady_clock::time_point window_start;
        unsigned lines = 0;
        uint64_t folded = 0;
    };
    void vline(const char* what, const char* format, va_list args);
    void summarise(const char* what, class_state& c);   // mutex_ held
    const std::string owner_;
    std::mutex mutex_;   // guards classes_; log() takes its own lock inside it
    std::map<const char*, class_state> classes_;   // by the class's text (literals: few)
};

} // namespace kdf_host
