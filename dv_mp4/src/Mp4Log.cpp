/*
 * Installs one process-wide spdlog logger with two sinks, standard error and a bounded in-memory
 * queue, and answers queries from that queue. EnsureLogger creates the queue once under g_setup.
 * Readers fetch the shared pointer under the same mutex, then copy or clear the lines under the
 * sink's own mutex, and see no lines before installation.
 */
#include "Mp4Log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <deque>
#include <memory>
#include <mutex>

namespace mp4log {
namespace {

constexpr size_t kMaxCaptured = 4096;

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {lines_.begin(), lines_.end()};
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view into the message, so its text is copied. base_sink already
        // holds mutex_ during this call, and locking it again would deadlock.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        if (lines_.size() > kMaxCaptured) lines_.pop_front();
    }
    void flush_() override {}

private:
    std::deque<CapturedLine> lines_;
};

std::mutex g_setup;
std::shared_ptr<CaptureSink> g_capture;

std::shared_ptr<CaptureSink> Sink() {
    std::lock_guard<std::mutex> lock(g_setup);
    return g_capture;
}

}  // namespace

bool EnsureLogger() {
    std::lock_guard<std::mutex> lock(g_setup);
    if (g_capture) return false;
    g_capture = std::make_shared<CaptureSink>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("msvc_logger", spdlog::sinks_init_list{err, g_capture});
    spdlog::set_default_logger(logger);
    return true;
}

std::vector<CapturedLine> Captured() {
    auto s = Sink();
    return s ? s->Lines() : std::vector<CapturedLine>{};
}

void ClearCaptured() {
    if (auto s = Sink()) s->Clear();
}

bool HasLine(const std::string& text, spdlog::level::level_enum min_level) {
    for (const auto& l : Captured())
        if (l.level >= min_level && l.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace mp4log
