// High-resolution counter for measuring intervals: a monotonic count and its ticks per second.
#pragma once

#include <cstdint>

namespace cxp::os {

// Monotonic; never goes back and is unaffected by changes of the wall clock.
std::int64_t performance_counter() noexcept;
// Ticks of performance_counter per second.
std::int64_t performance_frequency() noexcept;

}  // namespace cxp::os
