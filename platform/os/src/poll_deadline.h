// Timeouts for poll loops that may be interrupted and resumed.
#pragma once

#include <chrono>

namespace cxp::os::detail {

class PollDeadline {
public:
    explicit PollDeadline(std::chrono::milliseconds timeout)
        : forever_(timeout.count() < 0),
          end_(std::chrono::steady_clock::now() + (forever_ ? std::chrono::milliseconds(0) : timeout)) {}

    // The timeout for the next poll() call: -1 without limit, 0 once the time has run out.
    int poll_timeout() const {
        if (forever_) {
            return -1;
        }
        auto left = end_ - std::chrono::steady_clock::now();
        if (left <= left.zero()) {
            return 0;
        }
        // Round up so that a poll never returns a hair before the deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }

    bool expired() const { return !forever_ && std::chrono::steady_clock::now() >= end_; }

private:
    bool forever_;
    std::chrono::steady_clock::time_point end_;
};

}  // namespace cxp::os::detail
