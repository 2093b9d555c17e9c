/*
 * Reads the monotonic clock as one 64-bit count of nanoseconds, which is why the matching
 * frequency is a constant.
 */
#include "cxp_os/clock.h"

#include <ctime>

namespace cxp::os {

std::int64_t performance_counter() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t performance_frequency() noexcept { return 1000000000; }

}  // namespace cxp::os
