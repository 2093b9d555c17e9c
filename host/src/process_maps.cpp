// A process's memory map as the host reads it.
#include <kdf_host/process_maps.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kdf_host {

namespace {

constexpr size_t max_maps_bytes = 64u << 20;   // far above any real process's map

// PROCMAP_QUERY (Linux 6.11): one area of a memory map, asked by address on the map's descriptor.
struct procmap_query {
    uint64_t size;
    uint64_t query_flags;
    uint64_t query_addr;
    uint64_t vma_start;
    uint64_t vma_end;
    uint64_t vma_flags;
    uint64_t vma_page_size;
    uint64_t vma_offset;
    uint64_t inode;
    uint32_t dev_major;
    uint32_t dev_minor;
    uint32_t vma_name_size;
    uint32_t build_id_size;
    uint64_t vma_name_addr;
    uint64_t build_id_addr;
};
// The request number encodes the size of the structure, so the fields must keep the kernel's
// layout exactly.
constexpr unsigned long procmap_query_request = _IOWR('f', 17, procmap_query);
constexpr uint64_t area_readable = 0x01, area_writable = 0x02;

// The area that holds the address.
query_answer query_area(int maps_fd, uint64_t address, map_area& area)
{
    procmap_query q{};
    q.size = sizeof q;
    q.query_addr = address;
    int rc;
    do
        rc = ::ioctl(maps_fd, procmap_query_request, &q);
    while (rc < 0 && errno == EINTR);
    // ENOTTY or EOPNOTSUPP means that the kernel lacks the query, which lets the caller fall back
    // to reading the text map. ESRCH means that the process has ended; other errors count as no
    // area at the address.
    if (rc < 0)
        return errno == ENOTTY || errno == EOPNOTSUPP ? query_answer::unsupported
             : errno == ESRCH                         ? query_answer::gone
                                                      : query_answer::none;
    area = {q.vma_start, q.vma_end, (q.vma_flags & area_readable) != 0, (q.vma_flags & area_writable) != 0};
    return query_answer::area;
}

bool area_allows(const map_area& a, bool write) { return a.readable && (!write || a.writable); }

} // namespace

// Walks from area to area until the half-open range is covered. For 0x1000 to 0x5000 over areas
// 0x1000-0x3000 and 0x3000-0x6000, the cursor goes to 0x3000, then 0x6000, and the walk ends. A
// failed query's answer is passed on unchanged.
query_answer query_range(int maps_fd, uint64_t address, uint64_t end, bool write)
{
    for (uint64_t cursor = address; cursor < end;) {
        map_area a{};
        const query_answer q = query_area(maps_fd, cursor, a);
        if (q != query_answer::area)
            return q;
        // An area that starts after the cursor leaves a gap. One that ends at or before it would
        // stop the walk from advancing.
        if (a.start > cursor || a.end <= cursor || !area_allows(a, write))
            return query_answer::none;
        cursor = a.end;
    }
    return query_answer::area;
}

bool read_map(int maps_fd, std::vector<map_area>& areas)
{
    areas.clear();
    // The descriptor may have been read before, so each reading starts again from the top.
    if (::lseek(maps_fd, 0, SEEK_SET) != 0)
        return false;
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(maps_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (text.size() + static_cast<size_t>(n) > max_maps_bytes)
            return false;
        text.append(chunk, static_cast<size_t>(n));
    }
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        unsigned long long lo = 0, hi = 0;
        char perms[8] = {};
        // The addresses and permissions fit well within 64 characters (two of 16 digits, a dash, a
        // space and four letters make 38), so a long path name is not copied.
        const std::string line = text.substr(at, std::min<size_t>(eol - at, 64));
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) == 3)
            areas.push_back({lo, hi, perms[0] == 'r', perms[1] == 'w'});
        at = eol + 1;
    }
    return true;
}

bool areas_cover(const std::vector<map_area>& areas, uint64_t address, uint64_t end, bool write)
{
    // Finds the first area that ends after the address, which needs the areas in ascending order
    // without overlap, as the kernel lists them. With areas ending at 0x3000 and 0x6000, address
    // 0x3000 picks the second, since ends are exclusive.
    auto it = std::upper_bound(areas.begin(), areas.end(), address,
                               [](uint64_t a, const map_area& area) { return a < area.end; });
    for (uint64_t cursor = address; cursor < end; ++it) {
        if (it == areas.end() || it->start > cursor || !area_allows(*it, write))
            return false;
        cursor = it->end;
    }
    return true;
}

// Refuses a null address and a range that wraps: 0xFFFFFFFFFFFFF000 plus 0x2000 overflows. The end
// is exclusive.
bool range_end(uint64_t address, uint64_t length, uint64_t& end)
{
    return address != 0 && !__builtin_add_overflow(address, length, &end);
}

kdf::NTSTATUS check_mapped_now(int maps_fd, uint64_t address, uint64_t length, bool write, bool use_query)
{
    uint64_t end = 0;
    // An empty range succeeds whatever its address, even null, so this comes before range_end.
    if (length == 0)
        return kdf::STATUS_SUCCESS;
    if (!range_end(address, length, end))
        return kdf::STATUS_ACCESS_VIOLATION;
    if (use_query) {
        // Only an unsupported query goes on to the text map; a missing area or an ended process is
        // already a final refusal.
        if (const query_answer q = query_range(maps_fd, address, end, write); q != query_answer::unsupported)
            return q == query_answer::area ? kdf::STATUS_SUCCESS : kdf::STATUS_ACCESS_VIOLATION;
    }
    std::vector<map_area> areas;
    return read_map(maps_fd, areas) && areas_cover(areas, address, end, write) ? kdf::STATUS_SUCCESS
                                                                               : kdf::STATUS_ACCESS_VIOLATION;
}

} // namespace kdf_host
