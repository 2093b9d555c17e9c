// Test support: a client that speaks the host's wire format byte by byte, for frames the device-interface
// client never sends.
#pragma once

#include <host_process.h>

#include <cxp_devif/wire.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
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

inline bool send_with_fd(int sock, const std::vector<uint8_t>& bytes, int fd)
{
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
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
    int fds[2] = {::open("/proc/self/mem", O_RDWR | O_CLOEXEC), ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)};
    wire::request_header h{wire::request_magic, wire::kind_attach, 0, 0, 0, 0, 0};
    std::vector<uint8_t> f(sizeof h);
    std::memcpy(f.data(), &h, sizeof h);
    iovec iov{f.data(), f.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    const bool sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
    ::close(fds[0]);
    ::close(fds[1]);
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
