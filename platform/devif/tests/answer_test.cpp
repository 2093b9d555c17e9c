// The client's side of the byte stream: answers however the host's bytes arrive, refusals, broken streams.
#include <cxp_devif/devif.h>
#include <cxp_devif/wire.h>

#include <test_support.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Connections opened while it lives take the client's default request path; the variable is as it was afterwards.
class default_request_path {
public:
    default_request_path()
    {
        if (const char* v = std::getenv(name))
            before_ = v;
        ::unsetenv(name);
    }
    ~default_request_path()
    {
        if (before_)
            ::setenv(name, before_->c_str(), 1);
    }

private:
    static constexpr const char* name = "CORVANE_CXP_SHARED_REQUESTS";
    std::optional<std::string> before_;
};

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
    // The client offers shared requests (it does unless told otherwise), which this host refuses: every answer comes
    // on the stream.
    default_request_path shared;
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
            auto conn = cxp::devif::socket_connection(sv[0]);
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
    std::unique_ptr<cxp::devif::connection> conn;
    {
        default_request_path shared;
        conn = cxp::devif::socket_connection(sv[0]);
    }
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
    const pid_t child = cxp::os::test::fork_child([&] {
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
    const auto ended = cxp::os::test::wait_child(child, std::chrono::seconds(60));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    if (ended)
        EXPECT_EQ(ended->exit_code, 0) << (ended->signal ? "the child died of signal " + std::to_string(ended->signal)
                                                         : "the child ended with " + std::to_string(ended->exit_code));
    else
        ADD_FAILURE() << "the child did not end";
    conn.reset();
    host.join();
}
