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
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kdf_host {

namespace {
std::atomic<bool> g_quiet{false};
// Keeps lines from different threads whole; the quiet flag is atomic and is read without it.
std::mutex g_log_mutex;
} // namespace

void set_log_quiet(bool quiet) { g_quiet = quiet; }

void log(const char* format, ...)
{
    if (g_quiet)
        return;
    // Longer messages are cut to 1023 characters by vsnprintf.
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
    // Nanoseconds become milliseconds: 7,500,000 prints as .007.
    std::fprintf(stderr, "%s.%03ld corvane_cxp_host: %s\n", stamp, now.tv_nsec / 1000000, text);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------------------
process_memory::process_memory(pid_t pid, std::string owner) : pid_(pid), owner_(std::move(owner)) {}

process_memory::~process_memory()
{
    // Stays silent when no transfer failed.
    if (failed_writes_ || failed_reads_)
        log("%s: %llu DMA writes and %llu reads of the client's memory failed", owner_.c_str(),
            static_cast<unsigned long long>(failed_writes_.load()), static_cast<unsigned long long>(failed_reads_.load()));
}

kdf::NTSTATUS process_memory::probe(uint64_t address, uint64_t length, bool write)
{
    // Tells what is mapped at the moment of the call. The client can unmap the range later, so
    // write and read still handle failures themselves.
    return kdf::probe_mapped_range("/proc/" + std::to_string(pid_) + "/maps", address, length, write);
}

void process_memory::count_failure(const char* what, uint64_t address, size_t length, int error)
{
    // The word selects the counter as well as the log text: exactly "write" counts as a write,
    // anything else as a read.
    auto& counter = std::strcmp(what, "write") == 0 ? failed_writes_ : failed_reads_;
    uint64_t n = ++counter;
    // Logs failures 1, 1000, 2000 and so on, so a client whose memory has gone does not flood the
    // log.
    if (n == 1 || n % 1000 == 0)
        log("%s: DMA %s of %zu bytes at 0x%llx in pid %d failed (%s); %llu so far", owner_.c_str(), what, length,
            static_cast<unsigned long long>(address), static_cast<int>(pid_), std::strerror(error),
            static_cast<unsigned long long>(n));
}

bool process_memory::write(uint64_t address, const void* data, size_t length)
{
    size_t done = 0;
    // The kernel may transfer less than asked. If 4096 of 8192 bytes are written, the next pass
    // starts 4096 further on at both ends. A length of zero succeeds without a system call.
    while (done < length) {
        iovec local{const_cast<uint8_t*>(static_cast<const uint8_t*>(data)) + done, length - done};
        iovec remote{reinterpret_cast<void*>(address + done), length - done};
        ssize_t n = ::process_vm_writev(pid_, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes is treated as a failure, since repeating the call might loop forever. It sets
        // no errno, so EFAULT is reported.
        if (n <= 0) {
            // Reports the whole length, although earlier passes may already have written the first
            // part.
            count_failure("write", address, length, n < 0 ? errno : EFAULT);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool process_memory::read(uint64_t address, void* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        iovec local{static_cast<uint8_t*>(data) + done, length - done};
        iovec remote{reinterpret_cast<void*>(address + done), length - done};
        ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // On failure the start of the caller's buffer may already hold data from earlier passes.
        if (n <= 0) {
            count_failure("read", address, length, n < 0 ? errno : EFAULT);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
eventfd_event::eventfd_event(int fd) : fd_(fd)
{
    // Non-blocking mode keeps signal from stalling on a full counter and reset from waiting on a
    // zero one. The flag belongs to the open file description, so the client's copy of the
    // descriptor is affected too.
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

eventfd_event::~eventfd_event() { ::close(fd_); }

void eventfd_event::signal()
{
    // An eventfd takes writes of eight bytes and adds the value to its counter.
    uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(fd_, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is full, the event is set already.
}

void eventfd_event::reset()
{
    // Reading an eventfd in its default mode returns the counter and sets it to zero. When it is
    // zero already, the read fails with EAGAIN and the event is simply still reset.
    uint64_t value = 0;
    ssize_t n;
    do
        n = ::read(fd_, &value, sizeof value);
    while (n < 0 && errno == EINTR);
}

bool is_eventfd(int fd)
{
    // readlink adds no terminator, so the array is zeroed and its last byte is kept out of the
    // call.
    char link[64] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    // A descriptor that is not open makes readlink fail and gives false.
    return n > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

} // namespace kdf_host
