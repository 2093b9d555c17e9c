/*
 * Records log lines, polls for conditions and changes environment variables for a test's duration.
 * The capture's sink appends under the lock its readers take, so other threads may log while a
 * test reads. The destructors remove the sink and put the variable back.
 */
#include "test_support.h"

#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <cxp_os/debug_output.h>

#include "vtvw_log.h"

LogCapture::LogCapture() {
    log_set_print_level(0, VTVW_LOG_DBG);
    cxp::os::set_debug_output_sink([this](std::string_view text) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.emplace_back(text);
    });
}

LogCapture::~LogCapture() { cxp::os::set_debug_output_sink({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const std::string& line : lines_) {
        // A line counts once, however often it holds the text.
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // A last check, as the condition may have come true since the loop tested it.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Copied now because setenv can invalidate getenv's pointer; old_ stays empty only if the
        // variable was unset.
        old_ = old;
    }
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

