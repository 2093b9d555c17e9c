/*
 * Keeps one process-wide spdlog logger behind a small C interface. Opening a log builds a complete
 * logger first and then swaps it in under the mutex; releasing takes it out the same way. The four
 * message functions share one writer, which takes its own reference to the current logger, filters
 * by level, trims line ends and writes. Without a current logger a message is dropped.
 */
#include "dbgtrace/dbgtrace.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

namespace {

// Guards the current logger; messages are written outside the lock, on a copy of the pointer, so a
// concurrent log_relase never pulls the logger from under a writer.
std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;

// Trace is the lowest threshold, so a level outside 1 to 4, such as 0 or 99, lets all four kinds
// of message through.
spdlog::level::level_enum threshold_for(int level) {
    switch (level) {
        case 1: return spdlog::level::debug;
        case 2: return spdlog::level::info;
        case 3: return spdlog::level::warn;
        case 4: return spdlog::level::err;
        default: return spdlog::level::trace;
    }
}

// The returned copy shares ownership, so a logger replaced meanwhile lives until its last writer
// is done with it.
std::shared_ptr<spdlog::logger> current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_logger;
}

void write(spdlog::level::level_enum level, const char* message, const char* file, int line) noexcept {
    if (message == nullptr) {
        return;
    }
    std::shared_ptr<spdlog::logger> logger = current();
    if (!logger || !logger->should_log(level)) {
        return;
    }
    // Trimming only shortens the view, leaving the caller's text untouched: "a\r\n" loses '\n',
    // then '\r', and becomes "a".
    std::string_view text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    try {
        if (file != nullptr && *file != '\0') {
            // The text goes in as an argument, not as the format string, so braces inside it are
            // written as they stand.
            logger->log(level, "{} ({}:{})", text, file, line);
        } else {
            logger->log(level, "{}", text);
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace

extern "C" int log_init(const char* path, int level, bool truncate) {
    if (path == nullptr || *path == '\0') {
        return -1;
    }
    // Built in a local, so a failure to open the file returns before g_logger has changed.
    std::shared_ptr<spdlog::logger> logger;
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, truncate);
        logger = std::make_shared<spdlog::logger>("dbgtrace", std::move(sink));
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%t] %v");
        logger->set_level(threshold_for(level));
        logger->flush_on(spdlog::level::trace);
    } catch (...) {
        return -1;
    }
    std::shared_ptr<spdlog::logger> previous;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        previous = std::exchange(g_logger, std::move(logger));
    }
    if (previous) {
        previous->flush();
    }
    return 0;
}

extern "C" void log_relase(void) {
    std::shared_ptr<spdlog::logger> previous;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        previous = std::move(g_logger);
        g_logger.reset();
    }
    if (previous) {
        try {
            previous->flush();
        } catch (...) {
        }
    }
}

extern "C" void logDebug(const char* message, const char* file, int line) {
    write(spdlog::level::debug, message, file, line);
}

extern "C" void logInfo(const char* message, const char* file, int line) {
    write(spdlog::level::info, message, file, line);
}

extern "C" void logWarn(const char* message, const char* file, int line) {
    write(spdlog::level::warn, message, file, line);
}

extern "C" void logError(const char* message, const char* file, int line) {
    write(spdlog::level::err, message, file, line);
}
