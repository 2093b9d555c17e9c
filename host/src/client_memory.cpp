// Client memory as the driver host reaches it.
#include <kdf_host/client_memory.h>
#include <kdf_host/log.h>
#include <kdf_host/memory_file.h>
#include <kdf_host/share_ledger.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kdf_host {

namespace {

constexpr long proc_super_magic = 0x9fa0;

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
    static constexpr memory_file_texts texts{"only a memory file can be shared",
                                             "the memory file is not open for reading and writing",
                                             "the memory file is not sealed against shrinking",
                                             "the memory file is shorter than the shared range"};
    if (const char* reason = memory_file_refusal(fd, length, texts))
        return refuse(reason);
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

namespace {
kdf::work_queue refusing_queue{0};   // bound 0: every post is refused
} // namespace

kdf::work_queue* client_memory::lock_queue()
{
    std::lock_guard lock(lock_work_mutex_);
    if (!lock_work_) {
        try {
            lock_work_ = std::make_unique<kdf::work_queue>();
        } catch (const std::bad_alloc&) {
            return &refusing_queue;
        }
    }
    return lock_work_.get();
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

} // namespace kdf_host
