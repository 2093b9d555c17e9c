// Test support: a client that speaks the host's wire format byte by byte, for frames the device-interface
// client never sends.
#pragma once

#include <host_process.h>

#include <cxp_devif/shared_requests.h>
#include <cxp_devif/wire.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <algorithm>
#include <atomic>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace host_testing {

namespace wire = cxp::devif::wire;

inline int connect_board_unattached(const std::filesystem::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::vector<uint8_t> frame(uint32_t kind, uint32_t code, std::vector<uint8_t> input, uint32_t output_length,
                           uint32_t flags = 0, uint64_t event = 0, uint32_t magic = wire::request_magic)
{
    wire::request_header h{magic, kind, code, static_cast<uint32_t>(input.size()), output_length, flags, event};
    std::vector<uint8_t> v(sizeof h + input.size() + output_length, 0xAB);
    const auto* header = reinterpret_cast<const uint8_t*>(&h);
    for (size_t i = 0; i < sizeof h; ++i)
        v[i] = header[i];
    for (size_t i = 0; i < input.size(); ++i)
        v[sizeof h + i] = input[i];
    return v;
}

// Sends the bytes with the descriptors (at most four).
inline bool send_with_fds(int sock, const std::vector<uint8_t>& bytes, std::span<const int> fds)
{
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    if (!fds.empty() && fds.size() <= 4) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

inline bool send_with_fd(int sock, const std::vector<uint8_t>& bytes, int fd)
{
    return fd >= 0 ? send_with_fds(sock, bytes, std::span<const int>(&fd, 1)) : send_with_fds(sock, bytes, {});
}

// Reads exactly n bytes within a generous bound.
inline bool read_exact(int sock, void* out, size_t n)
{
    auto* p = static_cast<uint8_t*>(out);
    while (n) {
        pollfd pfd{sock, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) != 1)
            return false;
        ssize_t r = ::recv(sock, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct answer {
    wire::answer_header header;
    std::vector<uint8_t> output;
};

inline std::optional<answer> read_answer(int sock)
{
    answer a{};
    if (!read_exact(sock, &a.header, sizeof a.header) || a.header.magic != wire::answer_magic)
        return std::nullopt;
    a.output.resize(a.header.output_length);
    if (!read_exact(sock, a.output.data(), a.output.size()))
        return std::nullopt;
    return a;
}

// True when the host has closed the connection (end of stream within the bound; a host that closed with bytes
// of ours unread ends it with a reset).
inline bool closed_by_host(int sock)
{
    pollfd pfd{sock, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1)
        return false;
    char c;
    const ssize_t n = ::recv(sock, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

template <class T>
std::vector<uint8_t> bytes_of(const T& v)
{
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}


// Lets the host reach this process's memory, as the device-interface client does at open: the host's status
// (status_pipe_broken when no answer came).
inline uint32_t attach_status(int sock)
{
    const int fds[2] = {::open("/proc/self/mem", O_RDWR | O_CLOEXEC), ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)};
    const bool sent = send_with_fds(sock, frame(wire::kind_attach, 0, {}, 0), fds);
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    auto a = sent ? read_answer(sock) : std::nullopt;
    return a ? a->header.status : wire::status_pipe_broken;
}

// True when the host accepted this process's memory.
inline bool attach_memory(int sock) { return attach_status(sock) == wire::status_success; }

// A connection with this process's memory attached (-1 on failure).
inline int connect_board(const std::filesystem::path& path)
{
    int fd = connect_board_unattached(path);
    if (fd >= 0 && !attach_memory(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Shared requests set up by hand (the layout of wire.h), for what the device-interface client never posts. The
// memory file and the wake eventfd are made at construction (the file sealed against shrinking, as the host wants
// it; the eventfd with the given flags); setup() hands them to the host on a connection.
class raw_channel {
public:
    raw_channel(uint64_t bytes = wire::channel_bytes, unsigned seals = F_SEAL_SHRINK,
                int wake_flags = EFD_CLOEXEC | EFD_NONBLOCK)
    {
        file_ = ::memfd_create("host_test_channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (file_ < 0 || ::ftruncate(file_, static_cast<off_t>(bytes)) != 0 || ::fcntl(file_, F_ADD_SEALS, seals) != 0 ||
            (wake_ = ::eventfd(0, wake_flags)) < 0)
            return;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file_, 0);
        if (p != MAP_FAILED) {
            base_ = static_cast<uint8_t*>(p);
            bytes_ = bytes;
        }
    }
    ~raw_channel()
    {
        if (base_)
            ::munmap(base_, bytes_);
        for (int fd : {file_, wake_})
            if (fd >= 0)
                ::close(fd);
    }
    raw_channel(const raw_channel&) = delete;
    raw_channel& operator=(const raw_channel&) = delete;

    bool ready() const { return base_ != nullptr; }
    int file() const { return file_; }
    int wake() const { return wake_; }
    uint8_t* base() const { return base_; }
    // The protocol's steps on the file.
    cxp::devif::request_file view() const { return cxp::devif::request_file(base_); }

    // Hands the file and the wake eventfd (or the given descriptors) to the host: its status (status_pipe_broken
    // when no answer came).
    uint32_t setup(int sock) { return setup(sock, file_, wake_); }
    static uint32_t setup(int sock, int file, int wake)
    {
        const int fds[2] = {file, wake};
        if (!send_with_fds(sock, frame(wire::kind_channel, 0, {}, 0), fds))
            return wire::status_pipe_broken;
        auto a = read_answer(sock);
        return a ? a->header.status : wire::status_pipe_broken;
    }

    std::atomic_ref<uint32_t> word(uint64_t offset) const { return view().word(offset); }
    // Posts a request (slot as given, then the bytes of data at the start of the request data, past the data area
    // when asked to) and wakes the host when it sleeps: the request's sequence number.
    uint32_t post(const wire::channel_request& slot, std::span<const uint8_t> data = {})
    {
        const uint32_t sequence = ++sequence_;
        if (view().post(sequence, slot, data.first(std::min<size_t>(data.size(), wire::channel_data_bytes * 2))))
            cxp::devif::wake_host(wake_);
        return sequence;
    }
    bool answered(uint32_t sequence) const { return view().answered(sequence); }
    // Waits (bounded) for the answer of the request; sleeps on the answer's word as the client library does.
    bool wait(uint32_t sequence) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        return view().wait(sequence, std::chrono::nanoseconds(0), std::chrono::milliseconds(100),
                           [&] { return std::chrono::steady_clock::now() <= end; });
    }
    wire::channel_answer answer() const { return view().answer(); }
    template <class T>
    T answer_data() const
    {
        T v;
        std::memcpy(&v, view().answer_data(), sizeof v);
        return v;
    }

private:
    int file_ = -1;
    int wake_ = -1;   // written by the client, handed to the host
    uint8_t* base_ = nullptr;
    uint64_t bytes_ = 0;
    uint32_t sequence_ = 0;
};

// The host's idle descriptors and memory, taken after one ordinary client came and went.
struct idle_state {
    int descriptors;
    long resident;
};

inline idle_state settle(const host_process& host)
{
    const int before = descriptor_count(host.pid());
    if (int sock = connect_board(host.dir() / "board0"); sock >= 0) {
        wire::request_header h{wire::request_magic, wire::kind_control, 0x00229999, 0, 0, 0, 0};
        std::vector<uint8_t> f(sizeof h);
        std::memcpy(f.data(), &h, sizeof h);
        if (send_with_fd(sock, f, -1))
            read_answer(sock);
        ::close(sock);
    }
    // The connection's thread closes its descriptors after the close.
    wait_until([&] { return descriptor_count(host.pid()) <= before; });
    return {descriptor_count(host.pid()), resident_kib(host.pid())};
}

// Waits until the host is back at its idle descriptors and near its idle memory.
inline void expect_back_to_idle(const host_process& host, const idle_state& idle)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr long slack_kib = (64 + 320) * 1024;   // the sanitizer's allocator keeps freed blocks in quarantine
#else
    constexpr long slack_kib = 64 * 1024;
#endif
    EXPECT_TRUE(wait_until([&] { return descriptor_count(host.pid()) <= idle.descriptors; }))
        << descriptor_count(host.pid()) << " descriptors, " << idle.descriptors << " when idle";
    EXPECT_TRUE(wait_until([&] { return resident_kib(host.pid()) <= idle.resident + slack_kib; }))
        << resident_kib(host.pid()) << " KiB resident, " << idle.resident << " KiB when idle";
}

} // namespace host_testing
