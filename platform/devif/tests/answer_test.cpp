// The client's side of the byte stream: answers however the host's bytes arrive, refusals, broken streams; and the
// handles a forked child inherits: they answer as invalid handles, send nothing and release only the child's copies.
#include <cxp_devif/devif.h>
#include <cxp_devif/wire.h>

#include <cxp_testing/child.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devif = cxp::devif;
namespace wire = cxp::devif::wire;

namespace {

// Reads one request frame (header, input, output) from the client's socket; false when the client went away.
bool read_request(int fd, wire::request_header& h)
{
    auto read_n = [fd](void* p, size_t n) {
        auto* b = static_cast<char*>(p);
        while (n) {
            const ssize_t r = ::recv(fd, b, n, 0);
            if (r <= 0)
                return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    };
    if (!read_n(&h, sizeof h))
        return false;
    std::vector<char> body(size_t(h.input_length) + h.output_length);
    return body.empty() || read_n(body.data(), body.size());
}

// One way the host's answer to the control request may come: its bytes, sent in the given pieces.
struct answer_case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<size_t> pieces;   // sizes of the sends; the rest goes in one last send
    uint32_t expected_status;
    std::vector<uint8_t> expected_output;
};

std::vector<uint8_t> answer_bytes(uint32_t status, uint64_t information, std::vector<uint8_t> output,
                                  uint32_t magic = wire::answer_magic)
{
    wire::answer_header a{magic, status, information, static_cast<uint32_t>(output.size()), 0};
    std::vector<uint8_t> b(sizeof a + output.size());
    std::memcpy(b.data(), &a, sizeof a);
    if (!output.empty())
        std::memcpy(b.data() + sizeof a, output.data(), output.size());
    return b;
}

// Connections that offer shared requests, whatever the environment says.
const cxp::devif::open_options shared_requests{true, {}};

} // namespace

TEST(DevifAnswer, AnswersAreReadWhateverPiecesTheyArriveIn)
{
    const std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<uint8_t> untouched(10, 0xEE);
    auto with_extra = answer_bytes(wire::status_no_memory, 0, {});
    with_extra.push_back(0x55);
    const answer_case cases[] = {
        {"header and output in one send", answer_bytes(0, 10, out), {}, 0, out},
        {"header in two pieces", answer_bytes(0, 10, out), {5}, 0, out},
        {"output split", answer_bytes(0, 10, out), {24, 3}, 0, out},
        {"header and part of the output, then the rest", answer_bytes(0, 10, out), {27}, 0, out},
        {"one byte at a time", answer_bytes(0, 10, out), std::vector<size_t>(33, 1), 0, out},
        {"a refused request answers without output", answer_bytes(wire::status_no_memory, 0, {}), {}, wire::status_no_memory,
         untouched},
        {"a refusal in pieces", answer_bytes(wire::status_no_memory, 0, {}), {7}, wire::status_no_memory, untouched},
        {"bytes after a refusal break the stream", with_extra, {}, wire::status_pipe_broken, {}},
        {"success without its output breaks the stream", answer_bytes(0, 0, {}), {}, wire::status_pipe_broken, {}},
        {"an output of another length breaks the stream", answer_bytes(0, 4, {1, 2, 3, 4}), {}, wire::status_pipe_broken,
         {}},
        {"a wrong magic breaks the stream", answer_bytes(0, 10, out, 0x12345678), {}, wire::status_pipe_broken, {}},
    };
    // The client offers shared requests, which this host refuses: every answer comes on the stream.
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread host([&, fd = sv[1]] {
            wire::request_header h{};
            if (read_request(fd, h)) {   // the attach: accepted
                const auto ok = answer_bytes(0, 0, {});
                (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
            }
            // Shared requests: refused, as a host without them refuses them; the requests go on the stream.
            if (read_request(fd, h) && h.kind == wire::kind_channel) {
                const auto no = answer_bytes(wire::status_invalid_device_request, 0, {});
                (void)::send(fd, no.data(), no.size(), MSG_NOSIGNAL);
            } else {
                ADD_FAILURE() << "no channel frame after the attach";
            }
            if (read_request(fd, h)) {
                size_t at = 0;
                for (size_t piece : c.pieces) {
                    (void)::send(fd, c.bytes.data() + at, piece, MSG_NOSIGNAL);
                    at += piece;
                    std::this_thread::yield();
                }
                if (at < c.bytes.size())
                    (void)::send(fd, c.bytes.data() + at, c.bytes.size() - at, MSG_NOSIGNAL);
            }
            // Wait for the client to close, so that every byte was there to read.
            char x;
            while (::recv(fd, &x, 1, 0) > 0) {
            }
            ::close(fd);
        });
        {
            auto conn = cxp::devif::socket_connection(sv[0], nullptr, shared_requests);
            ASSERT_NE(conn, nullptr);
            std::vector<uint8_t> output(10, 0xEE);
            const uint8_t input[3] = {7, 7, 7};
            const auto r = conn->control(0x222000, input, output, -1, 0);
            EXPECT_EQ(r.status, c.expected_status);
            if (c.expected_status != wire::status_pipe_broken) {
                EXPECT_EQ(output, c.expected_output);
            }
        }
        host.join();
    }
}

// A forked child has no channel (it is not inherited); the place where its parent's channel lies is free memory in
// the child, which the child's own mappings may take (a large allocation does). Closing its copy of the handle, as
// the child's exit does, must leave that memory alone.
TEST(DevifChannel, AForkedChildClosingItsCopyOfAHandleLeavesItsOwnMemoryAlone)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread host([fd = sv[1]] {   // takes the attach and the channel
        wire::request_header h{};
        while (read_request(fd, h)) {
            const auto ok = answer_bytes(0, 0, {});
            (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    std::unique_ptr<cxp::devif::connection> conn = cxp::devif::socket_connection(sv[0], nullptr, shared_requests);
    ASSERT_NE(conn, nullptr);
    uintptr_t first = 0, end = 0;
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            if (line.find("cxp_requests") != std::string::npos) {
                ASSERT_EQ(std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &first, &end), 2);
                break;
            }
        }
    }
    ASSERT_NE(first, 0u) << "the client set up no channel";
    const size_t length = end - first;
    const pid_t child = cxp::test::fork_child([&] {
        void* mine = ::mmap(reinterpret_cast<void*>(first), length, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (mine != reinterpret_cast<void*>(first))
            return 3;   // the place is not free: the channel was inherited
        std::memset(mine, 0x5A, length);
        conn.reset();
        const bool kept = static_cast<volatile unsigned char*>(mine)[length - 1] == 0x5A;
        return kept ? 0 : 4;
    });
    ASSERT_GT(child, 0);
    const auto ended = cxp::test::wait_child(child, std::chrono::seconds(60));
    if (ended.ended())
        EXPECT_EQ(ended.exit_code, 0) << (ended.signal ? "the child died of signal " + std::to_string(ended.signal)
                                                       : "the child ended with " + std::to_string(ended.exit_code));
    else
        ADD_FAILURE() << "the child did not end";
    conn.reset();
    host.join();
}

namespace {

// The host's side of one connection: answers every request frame with success (the shared-request channel with a
// refusal, so that the client's requests come on the stream) and counts the requests after the set-up. Ends when
// the client's last copy of the connection closes. While held, it answers no request until released.
class stream_host {
public:
    stream_host()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        client_ = sv[0];
        thread_ = std::thread([this, fd = sv[1]] { serve(fd); });
    }
    ~stream_host()
    {
        if (thread_.joinable())
            thread_.join();
    }
    int client() const { return client_; }
    int requests() const { return requests_.load(); }
    bool ended() const { return ended_.load(); }
    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Waits (bounded) until a request waits for its answer; false when none came.
    bool request_waits()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    void serve(int fd)
    {
        wire::request_header h{};
        while (read_request(fd, h)) {
            const bool refuse = h.kind == wire::kind_channel;
            if (h.kind != wire::kind_attach && h.kind != wire::kind_channel) {
                ++requests_;
                std::unique_lock lock(mutex_);
                waiting_ = held_;
                changed_.notify_all();
                changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !held_; });
                waiting_ = false;
            }
            const auto bytes = refuse ? answer_bytes(wire::status_invalid_device_request, 0, {})
                                      : answer_bytes(0, h.output_length, std::vector<uint8_t>(h.output_length));
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        ended_ = true;
        ::close(fd);
    }

    int client_ = -1;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool waiting_ = false;
};

// Opens every path as a connection to the one test host.
class one_host_backend final : public devif::backend {
public:
    explicit one_host_backend(int fd) : fd_(fd) {}
    bool list(std::vector<std::string>& paths, uint32_t&) override
    {
        paths = {"board0"};
        return true;
    }
    std::unique_ptr<devif::connection> open(const std::string&, uint32_t& error) override
    {
        auto c = devif::socket_connection(fd_);
        if (!c)
            error = devif::error_broken_pipe;
        return c;
    }

private:
    int fd_;
};

// What a forked child does with its copy of the parent's handle before it ends.
struct child_case {
    const char* name;
    bool request_in_flight;   // a thread of the parent waits for an answer on the handle when it forks
    int (*body)(devif::handle h, int socket);
};

// The child's requests on the inherited handle: each fails as an invalid handle. 0 when they all did.
int requests_fail_as_invalid_handle(devif::handle h)
{
    uint32_t value = 0, returned = 7;
    if (devif::control(h, 0x222000, &value, sizeof value, &value, sizeof value, &returned) ||
        devif::last_error() != devif::error_invalid_handle || returned != 0)
        return 10;
    const uint8_t image[4] = {1, 2, 3, 4};
    uint32_t written = 0;
    if (devif::write(h, image, sizeof image, &written) || devif::last_error() != devif::error_invalid_handle)
        return 11;
    if (devif::unshare_memory(h, image, sizeof image) || devif::last_error() != devif::error_invalid_handle)
        return 12;
    return 0;
}

// 0 when the descriptor is closed in this process.
int closed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF ? 0 : 20; }

const child_case child_cases[] = {
    {"requests, then close", false,
     [](devif::handle h, int socket) {
         if (const int failed = requests_fail_as_invalid_handle(h))
             return failed;
         if (!devif::close(h))
             return 13;
         return closed(socket);
     }},
    {"requests, then close every inherited handle", false,
     [](devif::handle h, int socket) {
         if (const int failed = requests_fail_as_invalid_handle(h))
             return failed;
         devif::close_inherited();
         if (devif::close(h) || devif::last_error() != devif::error_invalid_handle)
             return 14;   // gone from the child's table
         return closed(socket);
     }},
    // The parent's request holds the connection in the child too, where it never returns.
    {"close while a thread of the parent is in a request", true,
     [](devif::handle h, int socket) {
         if (!devif::close(h))
             return 13;
         return closed(socket);
     }},
    {"close every inherited handle while a thread of the parent is in a request", true,
     [](devif::handle, int socket) {
         devif::close_inherited();
         return closed(socket);
     }},
    {"exit", false, [](devif::handle, int) -> int { std::exit(0); }},
};

} // namespace

TEST(DevifFork, AForkedChildNeverActsOnItsParentsHandleAndReleasesOnlyItsCopy)
{
    for (const child_case& c : child_cases) {
        SCOPED_TRACE(c.name);
        stream_host host;
        ASSERT_GE(host.client(), 0);
        auto previous = devif::set_backend(std::make_shared<one_host_backend>(host.client()));
        const devif::handle h = devif::open_interface("board0");
        devif::set_backend(previous);
        ASSERT_NE(h, devif::invalid_handle);
        uint32_t value = 0;
        ASSERT_TRUE(devif::control(h, 0x222000, nullptr, 0, &value, sizeof value, nullptr));
        int before = host.requests();
        std::thread in_flight;
        if (c.request_in_flight) {
            host.hold();
            in_flight = std::thread([h] {
                uint32_t answer = 0;
                EXPECT_TRUE(devif::control(h, 0x222000, nullptr, 0, &answer, sizeof answer, nullptr));
            });
            if (!host.request_waits()) {
                host.release();
                in_flight.join();
                ADD_FAILURE() << "the request did not reach the host";
                continue;
            }
            ++before;
        }

        const pid_t child = cxp::test::fork_child([&] { return c.body(h, host.client()); });
        ASSERT_GT(child, 0);
        const auto ended = cxp::test::wait_child(child, std::chrono::seconds(60));
        if (!ended.ended()) {
            ADD_FAILURE() << "the child did not end";
        } else {
            EXPECT_EQ(ended.signal, 0);
            EXPECT_EQ(ended.exit_code, 0);
        }
        if (in_flight.joinable()) {
            host.release();
            in_flight.join();
        }

        EXPECT_EQ(host.requests(), before) << "a request of the child reached the host";
        EXPECT_FALSE(host.ended()) << "the child's close ended the parent's connection";
        EXPECT_TRUE(devif::control(h, 0x222000, nullptr, 0, &value, sizeof value, nullptr))
            << "the parent's handle stopped working: " << devif::last_error();
        EXPECT_EQ(host.requests(), before + 1);
        EXPECT_TRUE(devif::close(h));
    }
}
