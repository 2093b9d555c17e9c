// Client memory and client events as the driver host reaches them.
#include <kdf_host/transport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace kdf_host {

namespace {
std::atomic<bool> g_quiet{false};
std::mutex g_log_mutex;
} // namespace

void set_log_quiet(bool quiet) { g_quiet = quiet; }

void log(const char* format, ...)
{
    if (g_quiet)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard lock(g_log_mutex);
    std::fprintf(stderr, "%s.%03ld corvane_cxp_host: %s\n", stamp, now.tv_nsec / 1000000, text);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------------------
namespace {

constexpr long proc_super_magic = 0x9fa0;
constexpr size_t max_maps_bytes = 64u << 20;   // far above any real process's map

// The /proc file a descriptor is open on: "/proc/<pid>/<name>", else empty.
std::string proc_file_of(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != proc_super_magic)
        return {};
    char link[128] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// "/proc/<pid>/<name>" -> "<pid>", when the file is the given one.
std::string pid_part(const std::string& file, std::string_view name)
{
    constexpr std::string_view proc = "/proc/";
    if (!file.starts_with(proc) || file.size() <= proc.size() + name.size() + 1 || !file.ends_with(name))
        return {};
    std::string pid = file.substr(proc.size(), file.size() - proc.size() - name.size());
    if (pid.empty() || pid.back() != '/')
        return {};
    pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

} // namespace

client_memory::client_memory(std::string owner, pid_t peer) : owner_(std::move(owner)), peer_(peer) {}

client_memory::~client_memory()
{
    if (failed_writes_ || failed_reads_)
        log("%s: %llu DMA writes and %llu reads of the client's memory failed", owner_.c_str(),
            static_cast<unsigned long long>(failed_writes_.load()), static_cast<unsigned long long>(failed_reads_.load()));
    if (int fd = mem_fd_.load(); fd >= 0)
        ::close(fd);
    if (maps_fd_ >= 0)
        ::close(maps_fd_);
    if (int fd = pidfd_.load(); fd >= 0)
        ::close(fd);
}

void client_memory::set_process(int pidfd, pid_t pid)
{
    pid_.store(pidfd >= 0 ? pid : 0);
    if (int old = pidfd_.exchange(pidfd); old >= 0)
        ::close(old);
}

// Frames into a client's heap memory reach it page by page; on huge pages the kernel walks 512 times fewer of
// them (measured with cxp_host_bench: 16 MiB frames into malloc'd buffers about 1.5x faster). Collapsing needs the
// right to influence the client's memory (CAP_SYS_NICE); without it the host says so once and goes on.
void client_memory::collapse_into_huge_pages(uint64_t address, uint64_t length)
{
    constexpr uint64_t huge = 2u << 20;
    const int pidfd = pidfd_.load();
    const uint64_t first = (address + huge - 1) / huge * huge, last = (address + length) / huge * huge;
    if (pidfd < 0 || last <= first || collapse_refused_.load())
        return;
    iovec range{reinterpret_cast<void*>(first), static_cast<size_t>(last - first)};
    constexpr int madv_collapse = 25;   // MADV_COLLAPSE
    if (::syscall(SYS_process_madvise, pidfd, &range, 1, madv_collapse, 0) < 0 && (errno == EPERM || errno == EINVAL ||
                                                                                   errno == ENOSYS)) {
        collapse_refused_ = true;
        log("%s: client buffers stay on small pages (%s)", owner_.c_str(), std::strerror(errno));
    }
}

kdf::NTSTATUS client_memory::attach(int mem_fd, int maps_fd, std::string& why)
{
    auto refuse = [&](const char* reason, kdf::NTSTATUS status = kdf::STATUS_INVALID_PARAMETER) {
        ::close(mem_fd);
        ::close(maps_fd);
        why = reason;
        return status;
    };
    const std::string mem = proc_file_of(mem_fd), maps = proc_file_of(maps_fd);
    const std::string pid = pid_part(mem, "mem");
    if (pid.empty() || pid != pid_part(maps, "maps"))
        return refuse("the descriptors are not one process's memory and memory map");
    const int mem_flags = ::fcntl(mem_fd, F_GETFL), maps_flags = ::fcntl(maps_fd, F_GETFL);
    if (mem_flags < 0 || (mem_flags & O_ACCMODE) != O_RDWR || maps_flags < 0 || (maps_flags & O_ACCMODE) == O_WRONLY)
        return refuse("the memory is not open for reading and writing");
    // Writes by pid go to the process that connected: the memory must be that process's, else they would reach
    // another address space than the one attached (a child attaching on its parent's connection).
    if (peer_ > 0 && pid != std::to_string(peer_))
        return refuse("the memory is not the connected process's", kdf::STATUS_ACCESS_DENIED);
    std::lock_guard lock(attach_mutex_);
    if (mem_fd_.load() >= 0)
        return refuse("the client attached its memory already");
    maps_fd_ = maps_fd;
    mem_fd_.store(mem_fd);
    return kdf::STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Shared memory files.
bool is_memory_file(int fd)
{
    char link[256] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    struct stat st {};
    return n > 0 && std::strncmp(link, "/memfd:", 7) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
constexpr uint64_t share_page = 4096;

// What every connection of the process shares, against the limits in force.
struct share_ledger {
    std::mutex mutex;
    bool limits_set = false;
    share_limits limits{};
    size_t regions = 0;
    uint64_t bytes = 0;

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

share_limits share_limits_for(uint64_t max_map_count, uint64_t physical_bytes)
{
    share_limits l{};
    l.regions_per_host = static_cast<size_t>(max_map_count / 2);
    l.regions_per_connection = std::min(regions_per_consumer, l.regions_per_host);
    l.bytes_per_host = physical_bytes / share_page * share_page;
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
    const uint64_t physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    return share_limits_for(max_map_count, physical);
}

share_limits current_share_limits()
{
    std::lock_guard lock(ledger().mutex);
    return ledger().current();
}

void set_share_limits(const share_limits& limits)
{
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

namespace {
// Takes one region of the given bytes for a connection that holds regions and bytes already; the reason when a
// limit refuses it.
const char* take_share(size_t regions, uint64_t bytes, uint64_t length)
{
    share_ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    const share_limits& limit = l.current();
    if (regions >= limit.regions_per_connection)
        return "the connection shares as many regions as it may";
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
    l.regions -= std::min<size_t>(1, l.regions);
    l.bytes -= std::min(length, l.bytes);
}
} // namespace

// A region counts against the host's limits for as long as it is mapped (a range locked in it keeps it after it
// was given back).
struct client_memory::shared_region {
    shared_region(uint8_t* h, uint64_t a, uint64_t n) : host(h), address(a), length(n) {}
    ~shared_region()
    {
        ::munmap(host, length);
        give_back_share(length);
    }
    shared_region(const shared_region&) = delete;
    shared_region& operator=(const shared_region&) = delete;
    uint8_t* const host;
    const uint64_t address;
    const uint64_t length;
};

kdf::NTSTATUS client_memory::share(int fd, uint64_t address, uint64_t length, std::string& why)
{
    auto refuse = [&](const char* reason, kdf::NTSTATUS status = kdf::STATUS_INVALID_PARAMETER) {
        ::close(fd);
        why = reason;
        return status;
    };
    uint64_t end = 0;
    if (length == 0 || address == 0 || address % share_page != 0 || length % share_page != 0 ||
        __builtin_add_overflow(address, length, &end) || end > (uint64_t{1} << 57))
        return refuse("the shared range is empty, not page-aligned or outside the address space");
    if (!is_memory_file(fd))
        return refuse("only a memory file can be shared");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
        return refuse("the memory file is not open for reading and writing");
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        return refuse("the memory file is not sealed against shrinking");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < length)
        return refuse("the memory file is shorter than the shared range");
    std::lock_guard lock(shared_mutex_);
    auto next = shared_.lower_bound(address);
    if ((next != shared_.end() && next->first < end) ||
        (next != shared_.begin() && std::prev(next)->second->address + std::prev(next)->second->length > address))
        return refuse("the range overlaps a region shared before");
    if (const char* over = take_share(shared_.size(), shared_bytes_, length))
        return refuse(over, kdf::STATUS_INSUFFICIENT_RESOURCES);
    void* host = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (host == MAP_FAILED) {
        give_back_share(length);
        why = "the host cannot map the memory file";
        return kdf::STATUS_INSUFFICIENT_RESOURCES;
    }
    std::shared_ptr<shared_region> region;
    try {
        region = std::make_shared<shared_region>(static_cast<uint8_t*>(host), address, length);
    } catch (const std::bad_alloc&) {
        ::munmap(host, length);
        give_back_share(length);
        why = "the host has no memory for the region";
        return kdf::STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
        shared_.emplace(address, std::move(region));
    } catch (const std::bad_alloc&) {
        why = "the host has no memory for the region";   // the region gives its mapping and share back as it goes
        return kdf::STATUS_INSUFFICIENT_RESOURCES;
    }
    shared_bytes_ += length;
    shared_count_ = shared_.size();
    return kdf::STATUS_SUCCESS;
}

bool client_memory::unshare(uint64_t address, uint64_t length, std::string& why)
{
    std::shared_ptr<shared_region> gone;   // unmapped after the lock, when nothing else holds it
    std::lock_guard lock(shared_mutex_);
    auto it = shared_.find(address);
    if (it == shared_.end() || it->second->length != length) {
        why = "no region was shared so";
        return false;
    }
    gone = std::move(it->second);
    shared_.erase(it);
    shared_bytes_ -= length;
    shared_count_ = shared_.size();
    return true;
}

size_t client_memory::shared_regions() const { return shared_count_.load(); }

std::shared_ptr<client_memory::shared_region> client_memory::find_shared(uint64_t address, uint64_t length,
                                                                         uint8_t*& host) const
{
    host = nullptr;
    if (shared_count_.load() == 0)
        return nullptr;
    std::lock_guard lock(shared_mutex_);
    auto it = shared_.upper_bound(address);
    if (it == shared_.begin())
        return nullptr;
    const auto& r = std::prev(it)->second;
    const uint64_t offset = address - r->address;
    if (offset >= r->length || length > r->length - offset)
        return nullptr;
    host = r->host + offset;
    return r;
}

void* client_memory::direct(uint64_t address, uint64_t length)
{
    uint8_t* host = nullptr;
    return find_shared(address, length, host) ? host : nullptr;
}

void* client_memory::direct_held(uint64_t address, uint64_t length, std::shared_ptr<void>& keep)
{
    uint8_t* host = nullptr;
    keep = find_shared(address, length, host);
    return host;
}

// ---------------------------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------------------------
// The client's memory map.
namespace {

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
constexpr unsigned long procmap_query_request = _IOWR('f', 17, procmap_query);
constexpr uint64_t area_readable = 0x01, area_writable = 0x02;

// area: the answer holds (an area, or a range covered); none: no such area or not covered; gone: the address space
// has gone (the client exec'd or died); unsupported: the system does not answer area by area.
enum class query_answer { area, none, gone, unsupported };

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
    if (rc < 0)
        return errno == ENOTTY || errno == EOPNOTSUPP ? query_answer::unsupported
             : errno == ESRCH                         ? query_answer::gone
                                                      : query_answer::none;
    area = {q.vma_start, q.vma_end, (q.vma_flags & area_readable) != 0, (q.vma_flags & area_writable) != 0};
    return query_answer::area;
}

bool area_allows(const map_area& a, bool write) { return a.readable && (!write || a.writable); }

// Whether the areas the query gives cover the range with the access; unsupported when the system cannot answer.
query_answer query_range(int maps_fd, uint64_t address, uint64_t end, bool write)
{
    for (uint64_t cursor = address; cursor < end;) {
        map_area a{};
        const query_answer q = query_area(maps_fd, cursor, a);
        if (q != query_answer::area)
            return q;
        if (a.start > cursor || a.end <= cursor || !area_allows(a, write))
            return query_answer::none;
        cursor = a.end;
    }
    return query_answer::area;
}

// Reads the map's text and its areas (in address order); false when it cannot be read. An empty map: the address
// space has gone (the client exec'd or died).
bool read_map(int maps_fd, std::vector<map_area>& areas)
{
    areas.clear();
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
        const std::string line = text.substr(at, std::min<size_t>(eol - at, 64));
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) == 3)
            areas.push_back({lo, hi, perms[0] == 'r', perms[1] == 'w'});
        at = eol + 1;
    }
    return true;
}

// Whether the areas (in address order) cover the range with the access.
bool areas_cover(const std::vector<map_area>& areas, uint64_t address, uint64_t end, bool write)
{
    auto it = std::upper_bound(areas.begin(), areas.end(), address,
                               [](uint64_t a, const map_area& area) { return a < area.end; });
    for (uint64_t cursor = address; cursor < end; ++it) {
        if (it == areas.end() || it->start > cursor || !area_allows(*it, write))
            return false;
        cursor = it->end;
    }
    return true;
}

bool range_end(uint64_t address, uint64_t length, uint64_t& end)
{
    return address != 0 && !__builtin_add_overflow(address, length, &end);
}

} // namespace

kdf::NTSTATUS check_mapped_now(int maps_fd, uint64_t address, uint64_t length, bool write, bool use_query)
{
    uint64_t end = 0;
    if (length == 0)
        return kdf::STATUS_SUCCESS;
    if (!range_end(address, length, end))
        return kdf::STATUS_ACCESS_VIOLATION;
    if (use_query) {
        if (const query_answer q = query_range(maps_fd, address, end, write); q != query_answer::unsupported)
            return q == query_answer::area ? kdf::STATUS_SUCCESS : kdf::STATUS_ACCESS_VIOLATION;
    }
    std::vector<map_area> areas;
    return read_map(maps_fd, areas) && areas_cover(areas, address, end, write) ? kdf::STATUS_SUCCESS
                                                                               : kdf::STATUS_ACCESS_VIOLATION;
}

void client_memory::forget_map()
{
    note_stall();
    std::lock_guard lock(attach_mutex_);
    snapshot_taken_ = false;
    std::vector<map_area>().swap(snapshot_);
}

// Where the system answers area by area, each probe asks for the areas of its own range; else a request's probes
// share one reading of the map (a DMA start probes every buffer it lists).
kdf::NTSTATUS client_memory::probe(uint64_t address, uint64_t length, bool write)
{
    if (length == 0)
        return kdf::STATUS_SUCCESS;
    uint8_t* host = nullptr;
    if (find_shared(address, length, host))
        return kdf::STATUS_SUCCESS;
    uint64_t end = 0;
    if (!range_end(address, length, end))
        return kdf::STATUS_ACCESS_VIOLATION;
    bool covered = false;
    {
        std::lock_guard lock(attach_mutex_);
        if (maps_fd_ < 0)
            return kdf::STATUS_ACCESS_VIOLATION;
        query_answer q = query_answer::unsupported;
        if (query_works_ && (q = query_range(maps_fd_, address, end, write)) == query_answer::unsupported)
            query_works_ = false;
        if (q != query_answer::unsupported) {
            covered = q == query_answer::area;
        } else {
            if (!snapshot_taken_) {
                if (!read_map(maps_fd_, snapshot_))
                    return kdf::STATUS_ACCESS_VIOLATION;
                snapshot_taken_ = true;
            }
            covered = areas_cover(snapshot_, address, end, write);
        }
    }
    if (covered && write)
        collapse_into_huge_pages(address, length);
    return covered ? kdf::STATUS_SUCCESS : kdf::STATUS_ACCESS_VIOLATION;
}

// Whether the client may write the range now, as its map says at this moment (never a reading kept from before):
// 0, else the reason as an error number (0 for an address space that has gone, see count_failure) through error.
bool client_memory::writable_now(uint64_t address, uint64_t length, int& error)
{
    error = EFAULT;
    uint64_t end = 0;
    if (!range_end(address, length, end))
        return false;
    std::lock_guard lock(attach_mutex_);
    if (maps_fd_ < 0)
        return false;
    if (query_works_) {
        const query_answer q = query_range(maps_fd_, address, end, true);
        if (q == query_answer::gone)
            error = 0;
        if (q != query_answer::unsupported)
            return q == query_answer::area;
        query_works_ = false;
    }
    std::vector<map_area> areas;
    if (!read_map(maps_fd_, areas))
        return false;
    if (areas.empty())
        error = 0;
    return areas_cover(areas, address, end, true);
}

void client_memory::count_failure(const char* what, uint64_t address, size_t length, int error)
{
    auto& counter = std::strcmp(what, "write") == 0 ? failed_writes_ : failed_reads_;
    uint64_t n = ++counter;
    if (n == 1 || n % 1000 == 0)
        log("%s: DMA %s of %zu bytes at 0x%llx failed (%s); %llu so far", owner_.c_str(), what, length,
            static_cast<unsigned long long>(address), error ? std::strerror(error) : "the address space has gone",
            static_cast<unsigned long long>(n));
}

// Writes go to the client with process_vm_writev where the host may: the kernel honours page protection (a page the
// client cannot write refuses the write), and the data takes one copy straight into the client's pages, where a
// write through its memory descriptor goes through a bounce page (two copies; measured with cxp_host_bench: 16 MiB
// frames into malloc'd buffers about 1.3 to 1.8x faster). The call names the client by its pid, so it is used only
// while that pid is still the process that attached, with the address space it attached: the pid was the peer's
// at attach, the process has not ended (its pidfd) and the attached address space still reads (a byte of the range
// through the memory descriptor; after an exec or the end of the process it reads nothing). The kernel's own check
// applies on top: the call needs the right to trace the client. Without that right the host says so once and
// writes through the memory descriptor, each write checked against the client's map first; when the address space
// has gone, that path reports the failure.
client_memory::write_outcome client_memory::write_by_pid(uint64_t address, const void* data, size_t length)
{
    const pid_t pid = pid_.load();
    const int pidfd = pidfd_.load(), fd = mem_fd_.load();
    if (pid <= 0 || pidfd < 0 || fd < 0 || by_pid_refused_.load() || address > static_cast<uint64_t>(INT64_MAX))
        return write_outcome::not_tried;
    pollfd ended{pidfd, POLLIN, 0};
    uint8_t probe_byte;
    if (::poll(&ended, 1, 0) != 0 || ::pread(fd, &probe_byte, 1, static_cast<off_t>(address)) != 1)
        return write_outcome::not_tried;
    size_t done = 0;
    while (done < length) {
        iovec local{const_cast<uint8_t*>(static_cast<const uint8_t*>(data)) + done, length - done};
        iovec remote{reinterpret_cast<void*>(address + done), length - done};
        const ssize_t n = ::process_vm_writev(pid, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && done == 0 && (errno == EPERM || errno == ENOSYS || errno == ESRCH)) {
            if (errno != ESRCH && !by_pid_refused_.exchange(true))
                log("%s: DMA goes through the client's memory descriptor (%s)", owner_.c_str(), std::strerror(errno));
            return write_outcome::not_tried;
        }
        if (n <= 0) {
            count_failure("write", address, length, n < 0 ? errno : 0);
            return write_outcome::failed;
        }
        done += static_cast<size_t>(n);
    }
    return write_outcome::written;
}

bool client_memory::write(uint64_t address, const void* data, size_t length)
{
    uint8_t* host = nullptr;
    if (auto region = find_shared(address, length, host)) {
        std::memcpy(host, data, length);
        return true;
    }
    if (const write_outcome w = write_by_pid(address, data, length); w != write_outcome::not_tried)
        return w == write_outcome::written;
    // The memory descriptor writes past page protection: the range must be writable in the client's map now.
    const int fd = mem_fd_.load();
    if (int error = 0; fd < 0 || !writable_now(address, length, error)) {
        count_failure("write", address, length, fd < 0 ? EFAULT : error);
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        if (address + done > static_cast<uint64_t>(INT64_MAX)) {
            count_failure("write", address, length, EFAULT);
            return false;
        }
        // The kernel writes another process's memory a page-sized piece at a time from where the write starts: a
        // range that starts inside a page goes first to the page's end, so that every later piece is one page
        // (and not two halves of two pages each).
        size_t piece = length - done;
        if (const uint64_t in_page = (address + done) % share_page; in_page != 0)
            piece = std::min<size_t>(piece, share_page - in_page);
        ssize_t n = ::pwrite(fd, bytes + done, piece, static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            count_failure("write", address, length, n < 0 ? errno : 0);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A write that has been waiting in the client's memory for long shows when the device posts the next write and when
// the client's next request has been served, and is logged once: the writes behind it wait, and the board loses
// the client's frames that come meanwhile.
void client_memory::note_stall()
{
    if (const auto waited = work_->running_for(); waited >= stall_bound && first_time(note::stalled_write))
        log("%s: a DMA write into the client's memory has not ended for %lld ms: its frames are lost until it does",
            owner_.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

kdf::work_queue* client_memory::write_queue()
{
    note_stall();
    return work_.get();
}

bool client_memory::read(uint64_t address, void* data, size_t length)
{
    uint8_t* host = nullptr;
    if (auto region = find_shared(address, length, host)) {
        std::memcpy(data, host, length);
        return true;
    }
    const int fd = mem_fd_.load();
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        if (fd < 0 || address + done > static_cast<uint64_t>(INT64_MAX)) {
            count_failure("read", address, length, EFAULT);
            return false;
        }
        ssize_t n = ::pread(fd, bytes + done, length - done, static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            count_failure("read", address, length, n < 0 ? errno : 0);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Client events. The host's descriptor and the client's share one open file, and with it the blocking flag, which the
// client may clear again at any moment: the flag the host sets says nothing at the time of an access. An eventfd read
// waits only while the counter is empty and a write only while it is full (2^64 - 2, which signals never reach: only
// a client that fills it itself), each only while the file blocks. A read asks not to wait (RWF_NOWAIT, whatever the
// file's flag). A write cannot ask so (the system refuses the flag for eventfd writes, and an eventfd cannot be opened
// anew): it runs under a timer of the writing thread that sends that thread a signal every 10 ms while armed, whose
// handler does nothing and lets the call end with EINTR, so that a write that waits ends within 10 ms. A client's
// events are signalled on its connection's work queue (whose thread also writes its memory), so that a write that
// waits holds up that client alone, and only once per event. Arming and disarming cost two system calls per signal (about 3 us on
// a virtual machine; a period of 1 ms costs twice that, as its timer is often the processor's next one).
namespace {

constexpr long interrupt_period_ns = 10'000'000;

int interrupt_signal()
{
    static const int number = [] {
        const int n = SIGRTMIN + 4;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(n, &action, nullptr);   // no SA_RESTART: the interrupted call ends with EINTR
        return n;
    }();
    return number;
}

// The calling thread's interrupt timer, made when the thread first reaches a client's event.
class call_interrupter {
public:
    call_interrupter()
    {
        const int signal = interrupt_signal();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        sigevent e{};
        e.sigev_notify = SIGEV_THREAD_ID;
        e.sigev_signo = signal;
        e._sigev_un._tid = ::gettid();
        made_ = ::timer_create(CLOCK_MONOTONIC, &e, &timer_) == 0;
    }
    ~call_interrupter()
    {
        if (made_)
            ::timer_delete(timer_);
    }
    call_interrupter(const call_interrupter&) = delete;
    call_interrupter& operator=(const call_interrupter&) = delete;
    bool arm() { return set(interrupt_period_ns); }
    // Once this returns, a signal the timer sent has been handled (it is taken on the way out of the call).
    void disarm() { set(0); }

private:
    bool set(long ns)
    {
        const itimerspec t{{0, ns}, {0, ns}};
        return made_ && ::timer_settime(timer_, 0, &t, nullptr) == 0;
    }
    timer_t timer_{};
    bool made_ = false;
};

std::atomic<bool> g_no_interrupter_logged{false};

// Runs the call (a read or write of the descriptor) so that it never waits long: under the thread's interrupt timer,
// or, where the system gives the thread no timer, with the file switched back to non-blocking just before it (which a
// client that clears the flag in that moment still defeats). The call's result; errno as the call left it.
template <class Call>
ssize_t without_waiting(int fd, Call call)
{
    thread_local call_interrupter interrupter;
    if (!interrupter.arm()) {
        if (!g_no_interrupter_logged.exchange(true))
            log("no interrupt timer for a thread that signals client events (%s)", std::strerror(errno));
        if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK))
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        return call();
    }
    const ssize_t n = call();
    const int error = errno;
    interrupter.disarm();
    errno = error;
    return n;
}

} // namespace

eventfd_event::eventfd_event(int fd, std::string owner, std::shared_ptr<client_memory> client)
    : fd_(fd), owner_(std::move(owner)), client_(std::move(client))
{
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

eventfd_event::~eventfd_event() { ::close(fd_); }

// A reset never waits (see reset_now) and is done at once, so that the event is reset when the request that asked
// for it is answered; this event's signals handed over before it and not yet done are void (the reset would have
// undone them). A signal of an earlier event on the same file (a stop's, when the client passes one descriptor to
// start after start) may still come after it while the connection's queue is behind: one early wake of the client.
void eventfd_event::signal()
{
    if (dropped_.load(std::memory_order_relaxed))
        return;
    if (!client_)
        return signal_now();
    auto signal = [self = shared_from_this(), generation = generation_.load()] {
        if (generation == self->generation_.load())
            self->signal_now();
    };
    if (!client_->work()->post(std::move(signal)) && client_->first_time(client_memory::note::lost_signals))
        log("%s: the client's work queue is full: signals of its events are lost", owner_.c_str());
}

void eventfd_event::reset()
{
    ++generation_;
    reset_now();
}

void eventfd_event::signal_now()
{
    if (dropped_.load(std::memory_order_relaxed))
        return;
    const uint64_t one = 1;
    const ssize_t n = without_waiting(fd_, [&] { return ::write(fd_, &one, sizeof one); });
    // EAGAIN: the counter is full, the event is set already. EINTR: the write waited, so the counter is full and the
    // client made its file block: the signal is lost, and so are the event's later ones.
    if (n < 0 && errno == EINTR && !dropped_.exchange(true) &&
        (!client_ || client_->first_time(client_memory::note::dropped_signals)))
        log("%s: an event's counter is full and its descriptor blocks: its signals are dropped", owner_.c_str());
}

void eventfd_event::reset_now()
{
    uint64_t value = 0;
    iovec into{&value, sizeof value};
    const ssize_t n = ::preadv2(fd_, &into, 1, -1, RWF_NOWAIT);
    // EAGAIN: nothing to reset. A system that cannot read an eventfd so reads it under the interrupt timer (EINTR: the
    // read waited, the counter was empty).
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL))
        (void)without_waiting(fd_, [&] { return ::read(fd_, &value, sizeof value); });
}

bool is_eventfd(int fd)
{
    char link[64] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

} // namespace kdf_host
