// The share ledger: the bounds of what the host maps of its clients' memory files.
#include <kdf_host/share_ledger.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace kdf_host {

namespace {

// What every connection of the process shares, against the limits in force.
struct share_ledger {
    std::mutex mutex;
    bool limits_set = false;
    share_limits limits{};
    size_t regions = 0;
    uint64_t bytes = 0;

    // The first caller settles the limits from the machine, unless set_share_limits ran before;
    // later calls return the stored ones.
    share_limits& current()   // mutex held
    {
        if (!limits_set) {
            limits = machine_share_limits();
            limits_set = true;
        }
        return limits;
    }
};

share_ledger& ledger()
{
    static share_ledger l;
    return l;
}

constexpr size_t regions_per_consumer = 4096;
} // namespace

// With max_map_count 65530 a host gets 32765 regions and a connection 4096; with 6000 both get
// 3000. Halving leaves the other mappings to the rest of the process.
share_limits share_limits_for(uint64_t max_map_count, uint64_t physical_bytes)
{
    share_limits l{};
    l.regions_per_host = static_cast<size_t>(max_map_count / 2);
    l.regions_per_connection = std::min(regions_per_consumer, l.regions_per_host);
    l.bytes_per_host = physical_bytes / share_page * share_page;
    // Rounds down again after halving: a host limit of three pages gives a connection one page.
    l.bytes_per_connection = l.bytes_per_host / 2 / share_page * share_page;
    return l;
}

share_limits machine_share_limits()
{
    uint64_t max_map_count = 65530;   // the system's default
    if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "re")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1 && v > 0)
            max_map_count = v;
        std::fclose(f);
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // A failed sysconf gives 0 bytes, and take_share then refuses any length above zero.
    const uint64_t physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    return share_limits_for(max_map_count, physical);
}

share_limits current_share_limits()
{
    std::lock_guard lock(ledger().mutex);
    // The copy is made before the lock is released.
    return ledger().current();
}

void set_share_limits(const share_limits& limits)
{
    // Regions already counted stay when the new limits are lower; take_share refuses more until
    // enough are given back.
    std::lock_guard lock(ledger().mutex);
    ledger().limits = limits;
    ledger().limits_set = true;
}

size_t shared_regions_in_host()
{
    std::lock_guard lock(ledger().mutex);
    return ledger().regions;
}

uint64_t shared_bytes_in_host()
{
    std::lock_guard lock(ledger().mutex);
    return ledger().bytes;
}

// Checks and counting happen under one lock, so two connections cannot both take the last room. A
// null result means the share is counted and must be returned through give_back_share with the
// same length; a refusal changes nothing.
const char* take_share(size_t regions, uint64_t bytes, uint64_t length)
{
    share_ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    const share_limits& limit = l.current();
    if (regions >= limit.regions_per_connection)
        return "the connection shares as many regions as it may";
    // Testing length first keeps the subtraction from wrapping, and no sum can overflow: with a
    // limit of 8192 and length 4096, bytes may be at most 4096.
    if (length > limit.bytes_per_connection || bytes > limit.bytes_per_connection - length)
        return "the connection shares as many bytes as it may";
    if (l.regions >= limit.regions_per_host)
        return "the host maps as many shared regions as it may";
    if (length > limit.bytes_per_host || l.bytes > limit.bytes_per_host - length)
        return "the host maps as many shared bytes as it may";
    ++l.regions;
    l.bytes += length;
    return nullptr;
}

void give_back_share(uint64_t length)
{
    share_ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    // Both counts stop at zero instead of wrapping to a huge value that would refuse every later
    // share.
    l.regions -= std::min<size_t>(1, l.regions);
    l.bytes -= std::min(length, l.bytes);
}

} // namespace kdf_host
