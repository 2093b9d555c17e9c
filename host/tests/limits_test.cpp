// What one client can make the host hold: descriptors and memory stay bounded whatever a connection sends, and
// the host gives them back when the connection ends.
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_driver/pcie_requests.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <sys/eventfd.h>

using namespace host_testing;

namespace {

// Sends bytes one at a time, each with a descriptor; the count sent before the host closed the stream.
int send_bytes_with_descriptors(int sock, int fd, int count)
{
    for (int i = 0; i < count; ++i)
        if (!send_with_fd(sock, {0xAB}, fd))
            return i;
    return count;
}

} // namespace

TEST(HostLimits, DescriptorsBeyondWhatARequestCarriesEndTheConnection)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const idle_state idle = settle(host);
    const int event = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(event, 0);
    struct {
        const char* name;
        uint32_t kind;
    } cases[] = {
        {"control request", wire::kind_control},
        {"write request", wire::kind_write},
        {"no header yet", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sock = connect_board(host.dir() / "board0");
        ASSERT_GE(sock, 0);
        if (c.kind != 0) {
            // A header announcing input that never comes, then one byte at a time, each with a descriptor.
            auto header = frame(c.kind, cxp_driver::IOCTL_PCIE_PIO_READ, std::vector<uint8_t>(64 * 1024), 0);
            header.resize(sizeof(wire::request_header));
            ASSERT_TRUE(send_with_fd(sock, header, -1));
        }
        const int sent = send_bytes_with_descriptors(sock, event, 200);
        auto a = read_answer(sock);
        ASSERT_TRUE(a.has_value()) << "no answer after " << sent << " descriptors";
        EXPECT_EQ(a->header.status, wire::status_invalid_parameter);
        EXPECT_TRUE(closed_by_host(sock));
        ::close(sock);
        expect_back_to_idle(host, idle);
    }
    ::close(event);
    EXPECT_NE(host.log().find("more descriptors than"), std::string::npos) << host.log();

    // The board still serves.
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    ioctl_write_reg(&card, 0x2015, 7);
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 7u);
    pcie_close(&card);
}

TEST(HostLimits, LargeFramesBeyondTheBudgetAreRefusedAndTheirMemoryGoesBack)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const idle_state idle = settle(host);

    // Connections announcing the largest frame the wire allows and sending all of it but the last byte.
    constexpr int connections = 6;
    const uint64_t frame_bytes = sizeof(wire::request_header) + uint64_t{wire::max_input} + wire::max_output;
    auto header = frame(wire::kind_control, 0x00229999, {}, 0);
    wire::request_header h;
    std::memcpy(&h, header.data(), sizeof h);
    h.input_length = wire::max_input;
    h.output_length = wire::max_output;
    std::memcpy(header.data(), &h, sizeof h);
    std::vector<uint8_t> chunk(1 << 20, 0x5A);

    std::vector<int> socks;
    std::vector<std::optional<answer>> early(connections);
    std::vector<uint64_t> unsent(connections);
    for (int i = 0; i < connections; ++i) {
        int sock = connect_board(host.dir() / "board0");
        ASSERT_GE(sock, 0);
        socks.push_back(sock);
        ASSERT_TRUE(send_with_fd(sock, header, -1));
        uint64_t left = frame_bytes - header.size() - 1;
        while (left > 0) {
            pollfd p{sock, POLLIN | POLLOUT, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1) << "connection " << i << " stalled";
            if (p.revents & POLLIN) {
                early[i] = read_answer(sock);   // refused: stop sending
                ASSERT_TRUE(early[i].has_value());
                break;
            }
            const ssize_t n = ::send(sock, chunk.data(), std::min<uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            left -= static_cast<uint64_t>(n);
        }
        unsent[i] = left + 1;
    }
    // What the host holds now stays within its budget (each connection alone would cost a whole frame).
    const long budget_kib = 256 * 1024, slack_kib = 96 * 1024;
    EXPECT_LE(resident_kib(host.pid()), idle.resident + budget_kib + slack_kib);

    // Every connection gets one answer: the last byte completes the frames the host took.
    int refused = 0, served = 0;
    for (int i = 0; i < connections; ++i) {
        std::optional<answer> a = early[i];
        if (!a) {
            ASSERT_TRUE(send_with_fd(socks[i], {0x5A}, -1));
            a = read_answer(socks[i]);
            ASSERT_TRUE(a.has_value()) << "connection " << i;
        }
        if (a->header.status == wire::status_no_memory) {
            ++refused;
            EXPECT_TRUE(a->output.empty());
        } else {
            ++served;
            EXPECT_EQ(a->header.status, 0xC0000010u) << "the driver's answer to an unknown request";
        }
    }
    EXPECT_GE(refused, connections - 2);
    EXPECT_GE(served, 1);

    // A refused connection goes on: once the rest of the refused frame has come (and been dropped), its next
    // request is served.
    for (int i = 0; i < connections; ++i) {
        if (!early[i])
            continue;
        for (uint64_t left = unsent[i]; left > 0;) {
            const ssize_t n = ::send(socks[i], chunk.data(), std::min<uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            left -= static_cast<uint64_t>(n);
        }
        ASSERT_TRUE(send_with_fd(socks[i], frame(wire::kind_control, cxp_driver::IOCTL_PCIE_PIO_READ,
                                                 bytes_of(cxp_driver::PCIE_PIO_MCB_IN{0x2015, 0}), 4), -1));
        auto next = read_answer(socks[i]);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->header.status, 0u);
        break;
    }
    for (int sock : socks)
        ::close(sock);
    expect_back_to_idle(host, idle);
    EXPECT_NE(host.log().find("as much frame data as it may"), std::string::npos) << host.log();
}
