// Client memory and client events as the driver host reaches them.
#include <kdf_host/transport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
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

client_memory::client_memory(std::string owner) : owner_(std::move(owner)) {}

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

bool client_memory::attach(int mem_fd, int maps_fd, std::string& why)
{
    auto refuse = [&](const char* reason) {
        ::close(mem_fd);
        ::close(maps_fd);
        why = reason;
        return false;
    };
    const std::string mem = proc_file_of(mem_fd), maps = proc_file_of(maps_fd);
    const std::string pid = pid_part(mem, "mem");
    if (pid.empty() || pid != pid_part(maps, "maps"))
        return refuse("the descriptors are not one process's memory and memory map");
    const int mem_flags = ::fcntl(mem_fd, F_GETFL), maps_flags = ::fcntl(maps_fd, F_GETFL);
    if (mem_flags < 0 || (mem_flags & O_ACCMODE) != O_RDWR || maps_flags < 0 || (maps_flags & O_ACCMODE) == O_WRONLY)
        return refuse("the memory is not open for reading and writing");
    std::lock_guard lock(attach_mutex_);
    if (mem_fd_.load() >= 0)
        return refuse("the client attached its memory already");
    maps_fd_ = maps_fd;
    mem_fd_.store(mem_fd);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Shared memory files.
struct client_memory::shared_region {
    shared_region(uint8_t* h, uint64_t a, uint64_t n) : host(h), address(a), length(n) {}
    ~shared_region() { ::munmap(host, length); }
    shared_region(const shared_region&) = delete;
    shared_region& operator=(const shared_region&) = delete;
    uint8_t* const host;
    const uint64_t address;
    const uint64_t length;
};

namespace {
constexpr uint64_t share_page = 4096;

// True when the descriptor is a memory file (memfd_create).
bool is_memfd(int fd)
{
    char link[256] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    struct stat st {};
    return n > 0 && std::strncmp(link, "/memfd:", 7) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

bool client_memory::share(int fd, uint64_t address, uint64_t length, std::string& why)
{
    auto refuse = [&](const char* reason) {
        ::close(fd);
        why = reason;
        return false;
    };
    uint64_t end = 0;
    if (length == 0 || address == 0 || address % share_page != 0 || length % share_page != 0 ||
        __builtin_add_overflow(address, length, &end) || end > (uint64_t{1} << 57))
        return refuse("the shared range is empty, not page-aligned or outside the address space");
    if (!is_memfd(fd))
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
    if (shared_.size() >= max_shared_regions)
        return refuse("the connection shares as many regions as it may");
    auto next = shared_.lower_bound(address);
    if ((next != shared_.end() && next->first < end) ||
        (next != shared_.begin() && std::prev(next)->second->address + std::prev(next)->second->length > address))
        return refuse("the range overlaps a region shared before");
    void* host = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (host == MAP_FAILED) {
        why = "the memory file cannot be mapped";
        return false;
    }
    shared_.emplace(address, std::make_shared<shared_region>(static_cast<uint8_t*>(host), address, length));
    shared_count_ = shared_.size();
    return true;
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
kdf::NTSTATUS client_memory::probe(uint64_t address, uint64_t length, bool write)
{
    if (length == 0)
        return kdf::STATUS_SUCCESS;
    uint8_t* host = nullptr;
    if (find_shared(address, length, host))
        return kdf::STATUS_SUCCESS;
    std::string text;
    {
        std::lock_guard lock(attach_mutex_);
        if (maps_fd_ < 0 || ::lseek(maps_fd_, 0, SEEK_SET) != 0)
            return kdf::STATUS_ACCESS_VIOLATION;
        char chunk[16384];
        for (;;) {
            ssize_t n = ::read(maps_fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return kdf::STATUS_ACCESS_VIOLATION;
            if (n == 0)
                break;
            if (text.size() + static_cast<size_t>(n) > max_maps_bytes)
                return kdf::STATUS_ACCESS_VIOLATION;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    // An empty map: the address space the client attached has gone (it exec'd or died).
    std::istringstream maps(text);
    const kdf::NTSTATUS status = kdf::probe_mapped_range(maps, address, length, write);
    if (kdf::nt_success(status) && write)
        collapse_into_huge_pages(address, length);
    return status;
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

// A large range goes to the client with process_vm_writev: one copy straight into the client's pages, where a
// write through its memory descriptor goes through a bounce page (two copies; measured with cxp_host_bench: 16 MiB
// frames into malloc'd buffers about 1.3 to 1.8x faster). The call names the client by its pid, so it is used only
// while that pid is still the process that attached, with the address space it attached: the process has not
// ended (its pidfd) and the attached address space still reads (a byte of the range through the memory
// descriptor; after an exec or the end of the process it reads nothing). The kernel's own check applies on top:
// the call needs the right to trace the client. Without that right the host says so once and writes through the
// memory descriptor as before; when the address space has gone, the descriptor path reports the failure.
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
    if (length >= by_pid_min_bytes) {
        if (const write_outcome w = write_by_pid(address, data, length); w != write_outcome::not_tried)
            return w == write_outcome::written;
    }
    const int fd = mem_fd_.load();
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        if (fd < 0 || address + done > static_cast<uint64_t>(INT64_MAX)) {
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
eventfd_event::eventfd_event(int fd) : fd_(fd)
{
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

eventfd_event::~eventfd_event() { ::close(fd_); }

void eventfd_event::signal()
{
    uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(fd_, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is full, the event is set already.
}

void eventfd_event::reset()
{
    uint64_t value = 0;
    ssize_t n;
    do
        n = ::read(fd_, &value, sizeof value);
    while (n < 0 && errno == EINTR);
}

bool is_eventfd(int fd)
{
    char link[64] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

} // namespace kdf_host
