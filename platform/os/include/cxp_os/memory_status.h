// The machine's physical memory.
#pragma once

#include <cstdint>
#include <optional>

namespace cxp::os {

struct MemoryStatus {
    std::uint64_t total_physical = 0;      // bytes
    std::uint64_t available_physical = 0;  // bytes that can be given to programs without swapping
    std::uint32_t load_percent = 0;        // share of physical memory in use, 0..100
};

std::optional<MemoryStatus> memory_status() noexcept;

}  // namespace cxp::os
