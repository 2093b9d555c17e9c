// The host's side of shared requests.
#include <kdf_host/channel.h>
#include <kdf_host/transport.h>

#include <cxp_devif/spin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdf_host {

namespace wire = cxp::devif::wire;
using layout = wire::channel_layout;

namespace {
// A 32-bit word of the file that both sides read and write atomically.
std::atomic_ref<uint32_t> word(uint8_t* base, uint64_t offset)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset));
}

const char* check_wake_socket(int fd, pid_t peer)
{
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
        return "the wake descriptor is not a socket of the Unix domain";
    length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM)
        return "the wake socket is not a datagram socket";
    ucred made{};
    length = sizeof made;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &made, &length) != 0 || made.pid <= 0 || made.pid != peer)
        return "the wake socket is not one the client made";
    return nullptr;
}
} // namespace

std::unique_ptr<request_channel> request_channel::open(int memory_file, int wake, pid_t peer, std::string& why)
{
    auto refuse = [&](const char* reason) -> std::unique_ptr<request_channel> {
        ::close(memory_file);
        ::close(wake);
        why = reason;
        return nullptr;
    };
    if (!is_memory_file(memory_file))
        return refuse("the request channel is not a memory file");
    const int flags = ::fcntl(memory_file, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
        return refuse("the request channel is not open for reading and writing");
    const int seals = ::fcntl(memory_file, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        return refuse("the request channel is not sealed against shrinking");
    struct stat st {};
    if (::fstat(memory_file, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < wire::channel_bytes)
        return refuse("the request channel is shorter than its layout");
    if (const char* reason = check_wake_socket(wake, peer))
        return refuse(reason);
    void* base = ::mmap(nullptr, wire::channel_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory_file, 0);
    if (base == MAP_FAILED)
        return refuse("the host cannot map the request channel");
    ::close(memory_file);
    std::unique_ptr<request_channel> c;
    try {
        c.reset(new request_channel(static_cast<uint8_t*>(base), wake));
    } catch (const std::bad_alloc&) {
        ::munmap(base, wire::channel_bytes);
        ::close(wake);
        why = "the host has no memory for the request channel";
        return nullptr;
    }
    return c;
}

request_channel::request_channel(uint8_t* base, int wake) : base_(base), wake_(wake)
{
    seen_ = word(base_, layout::request_sequence).load(std::memory_order_acquire);
}

request_channel::~request_channel()
{
    ::munmap(base_, wire::channel_bytes);
    ::close(wake_);
}

bool request_channel::posted() const
{
    return word(base_, layout::request_sequence).load(std::memory_order_acquire) != seen_;
}

bool request_channel::spin_until_posted(std::chrono::nanoseconds bound) const
{
    return cxp::devif::spin_until([this] { return posted(); }, bound);
}

bool request_channel::prepare_sleep()
{
    word(base_, layout::host_asleep).store(1, std::memory_order_seq_cst);
    if (word(base_, layout::request_sequence).load(std::memory_order_seq_cst) == seen_)
        return true;
    word(base_, layout::host_asleep).store(0, std::memory_order_relaxed);
    return false;
}

void request_channel::woke()
{
    word(base_, layout::host_asleep).store(0, std::memory_order_relaxed);
    char drop[16];
    for (int i = 0; i < 64 && ::recv(wake_, drop, sizeof drop, MSG_DONTWAIT) >= 0; ++i) {
    }
}

request_channel::taken request_channel::take(request& r, const char*& why)
{
    const uint32_t sequence = word(base_, layout::request_sequence).load(std::memory_order_acquire);
    if (sequence == seen_)
        return taken::none;
    seen_ = sequence;
    // Each field is read once, into the host's memory; only the copies are looked at from here on.
    wire::channel_request slot;
    auto* fields = reinterpret_cast<uint32_t*>(base_ + layout::request_slot);
    slot.kind = std::atomic_ref<uint32_t>(fields[0]).load(std::memory_order_relaxed);
    slot.code = std::atomic_ref<uint32_t>(fields[1]).load(std::memory_order_relaxed);
    slot.input_length = std::atomic_ref<uint32_t>(fields[2]).load(std::memory_order_relaxed);
    slot.output_length = std::atomic_ref<uint32_t>(fields[3]).load(std::memory_order_relaxed);
    r.kind = slot.kind;
    r.code = slot.code;
    if (slot.input_length > wire::channel_data_bytes ||
        slot.output_length > wire::channel_data_bytes - slot.input_length) {
        r.input.clear();
        r.output.clear();
        why = "a shared request larger than the channel holds";
        return taken::malformed;
    }
    const uint8_t* data = base_ + layout::request_data;
    r.input.assign(data, data + slot.input_length);
    r.output.assign(data + slot.input_length, data + slot.input_length + slot.output_length);
    // The copies are the request: nothing may read the file again in their place.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return taken::request;
}

void request_channel::answer(uint32_t status, uint64_t information, std::span<const uint8_t> output)
{
    const size_t length = std::min<size_t>(output.size(), wire::channel_data_bytes);
    if (length)
        std::memcpy(base_ + layout::answer_data, output.data(), length);
    const wire::channel_answer a{status, static_cast<uint32_t>(length), information};
    std::memcpy(base_ + layout::answer_slot, &a, sizeof a);
    word(base_, layout::answer_sequence).store(seen_, std::memory_order_seq_cst);
    if (word(base_, layout::client_asleep).load(std::memory_order_seq_cst) != 0) {
        const char wake = 1;
        (void)::send(wake_, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);   // a full socket holds a wake already
    }
}

} // namespace kdf_host
