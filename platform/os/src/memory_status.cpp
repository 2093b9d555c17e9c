/*
 * Reports physical memory in bytes with a load percentage, taken from /proc/meminfo or, when that
 * file lacks either figure, from sysinfo.
 */
#include "cxp_os/memory_status.h"

#include <cstdio>
#include <cstring>

#include <sys/sysinfo.h>

namespace cxp::os {

namespace {

MemoryStatus with_load(std::uint64_t total, std::uint64_t available) {
    MemoryStatus s;
    s.total_physical = total;
    // Capped at the total so that the unsigned subtraction below cannot wrap. A total of 8000 with
    // 2000 available gives 6000 * 100 / 8000 = 75 percent; a total of 0 gives 0, avoiding a
    // division by zero.
    s.available_physical = available > total ? total : available;
    s.load_percent = total == 0 ? 0 : static_cast<std::uint32_t>((total - s.available_physical) * 100 / total);
    return s;
}

}  // namespace

std::optional<MemoryStatus> memory_status() noexcept {
    // MemAvailable counts the page cache that can be dropped, as the figure of free memory should.
    if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
        unsigned long long total_kb = 0;
        unsigned long long avail_kb = 0;
        bool have_total = false;
        bool have_avail = false;
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "MemTotal: %llu kB", &total_kb) == 1) {
                have_total = true;
            } else if (std::sscanf(line, "MemAvailable: %llu kB", &avail_kb) == 1) {
                have_avail = true;
            }
        }
        std::fclose(f);
        if (have_total && have_avail) {
            return with_load(total_kb * 1024, avail_kb * 1024);
        }
    }
    // This fallback counts free and buffer memory but not the page cache, so it tends to show a
    // higher load.
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) {
        return std::nullopt;
    }
    // sysinfo counts in units of mem_unit bytes; 0 is taken as 1.
    std::uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
    return with_load(std::uint64_t{si.totalram} * unit, (std::uint64_t{si.freeram} + si.bufferram) * unit);
}

}  // namespace cxp::os
