// Logging of the muxer library: one named spdlog logger writing to standard error and to an in-memory capture
// that tests (and diagnostics) can read back.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace mp4log {

// Installs the library's logger ("msvc_logger") as the default logger once; later calls do nothing.
// Returns true on the call that installed it.
bool EnsureLogger();

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
};

// The lines captured since the last ClearCaptured (bounded to the most recent few thousand).
std::vector<CapturedLine> Captured();
void ClearCaptured();
// True when a captured line of at least the level contains the text.
bool HasLine(const std::string& text, spdlog::level::level_enum min_level = spdlog::level::trace);

}  // namespace mp4log

#define MP4_LOG(lvl, ...)                                                                                   \
    do {                                                                                                    \
        auto* mp4_log_ = spdlog::default_logger_raw();                                                      \
        if (mp4_log_->should_log(lvl))                                                                      \
            mp4_log_->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl, \
                          __VA_ARGS__);                                                                     \
    } while (0)

#define MP4_ERROR(...) MP4_LOG(spdlog::level::err, __VA_ARGS__)
#define MP4_WARN(...) MP4_LOG(spdlog::level::warn, __VA_ARGS__)
#define MP4_INFO(...) MP4_LOG(spdlog::level::info, __VA_ARGS__)
