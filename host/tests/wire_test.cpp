// Frames a client may send the host: well-formed ones are answered with the output buffer also on failure;
// malformed ones get an error answer and never take the host down or hold up other clients.
#include <client_support.h>
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_devif/wire.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace host_testing;
namespace wire = cxp::devif::wire;

TEST(HostWire, MalformedFramesGetAnErrorAnswerAndTheHostGoesOn)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const auto board = host.dir() / "board0";
    int not_an_event[2];
    ASSERT_EQ(::pipe2(not_an_event, O_CLOEXEC), 0);
    using namespace cxp_driver;
    // A start record the driver accepts but for its event: one buffer of this process, parameters set.
    std::vector<uint8_t> buffer(4096);
    std::vector<uint8_t> dma_start = bytes_of(PCIE_DMA_START{0, 4096, 1, 0, 77});
    const auto address = bytes_of(reinterpret_cast<uint64_t>(buffer.data()));
    dma_start.insert(dma_start.end(), address.begin(), address.end());
    ASSERT_TRUE(set_dma_parameters_for_tests());
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int fd;
        uint32_t status;
        bool output_back;     // the answer carries the request's output buffer
        bool stream_closes;   // the host ends the connection after answering
    } cases[] = {
        {"bad magic", frame(wire::kind_control, 0, {}, 0, 0, 0, 0xDEADBEEF), -1, wire::status_invalid_parameter,
         false, true},
        {"input above the cap", [] {
             auto f = frame(wire::kind_control, IOCTL_PCIE_PIO_READ, {}, 4);
             uint32_t big = wire::max_input + 1;
             std::memcpy(f.data() + 12, &big, 4);
             return f;
         }(), -1, wire::status_invalid_parameter, false, true},
        {"output above the cap", [] {
             auto f = frame(wire::kind_control, IOCTL_PCIE_PIO_READ, {}, 0);
             uint32_t big = 0xFFFFFFFF;
             std::memcpy(f.data() + 16, &big, 4);
             return f;
         }(), -1, wire::status_invalid_parameter, false, true},
        {"unknown kind", frame(7, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{0, 0}), 4), -1,
         wire::status_invalid_device_request, true, false},
        {"unknown request code", frame(wire::kind_control, 0x00229999, {1, 2, 3}, 8), -1, 0xC0000010, true, false},
        {"descriptor without the event flag", frame(wire::kind_control, IOCTL_PCIE_PIO_READ,
                                                    bytes_of(PCIE_PIO_MCB_IN{0, 0}), 4),
         not_an_event[0], wire::status_invalid_parameter, true, false},
        {"event flag without a descriptor", frame(wire::kind_control, IOCTL_PCIE_DMA_START, dma_start, 0,
                                                  wire::flag_event, 77),
         -1, wire::status_invalid_parameter, true, false},
        {"unknown flags", frame(wire::kind_control, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{0, 0}), 4, 0x80),
         -1, wire::status_invalid_parameter, true, false},
        {"write with an output", frame(wire::kind_write, 0, {1, 2, 3, 4}, 4), -1, wire::status_invalid_parameter,
         true, false},
        {"event that is not an eventfd", frame(wire::kind_control, IOCTL_PCIE_DMA_START, dma_start, 0,
                                               wire::flag_event, 77),
         not_an_event[0], 0xC0000008, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sock = connect_board(board);
        ASSERT_GE(sock, 0);
        ASSERT_TRUE(send_with_fd(sock, c.bytes, c.fd));
        auto a = read_answer(sock);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->header.status, c.status);
        if (c.output_back) {
            wire::request_header h;
            std::memcpy(&h, c.bytes.data(), sizeof h);
            EXPECT_EQ(a->output, std::vector<uint8_t>(h.output_length, 0xAB));
        }
        if (c.stream_closes) {
            EXPECT_TRUE(closed_by_host(sock));
        } else {
            // The stream goes on: the next request on the same connection is served.
            ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, IOCTL_PCIE_PIO_READ,
                                                 bytes_of(PCIE_PIO_MCB_IN{0x2015, 0}), 4), -1));
            auto next = read_answer(sock);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->header.status, 0u);
        }
        ::close(sock);
    }
    ::close(not_an_event[0]);
    ::close(not_an_event[1]);

    // A client that sends half a frame and stalls holds up nobody; one that vanishes mid-frame is cleaned up.
    int stalled = connect_board(board);
    auto half = frame(wire::kind_control, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{0, 0}), 4);
    half.resize(20);
    ASSERT_TRUE(send_with_fd(stalled, half, -1));
    int vanished = connect_board(board);
    ASSERT_TRUE(send_with_fd(vanished, half, -1));
    ::close(vanished);

    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    ioctl_write_reg(&card, 0x2015, 5);
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 5u);
    pcie_close(&card);
    ::close(stalled);
    EXPECT_NE(host.log().find("refused"), std::string::npos) << "each refused request is logged";
}

// A frame the host serves itself carries exactly the input, output, flags and descriptors of its kind. One that
// differs in any of them is refused before it is served, the stream goes on, and the frame as it should be is then
// served on the same connection with the same descriptors (so the refused one took nothing: no memory attached, no
// region shared or given back, no channel set up).
TEST(HostWire, FramesTheHostServesItselfCarryExactlyWhatTheirKindNames)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    raw_channel file;   // a memory file sealed against shrinking, mapped here, and an eventfd
    ASSERT_TRUE(file.ready());
    const int mem = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC), maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    ASSERT_GE(maps, 0);
    const auto record = bytes_of(wire::share_record{reinterpret_cast<uint64_t>(file.base()), 4096});
    struct {
        const char* name;
        uint32_t kind;
        std::vector<uint8_t> input;
        std::vector<int> fds;
        bool attached;       // on a connection that attached its memory
        bool shared_first;   // the region was shared on the connection before
    } kinds[] = {
        {"attach", wire::kind_attach, {}, {mem, maps}, false, false},
        {"share", wire::kind_share, record, {file.file()}, true, false},
        {"unshare", wire::kind_unshare, record, {}, true, true},
        {"channel", wire::kind_channel, {}, {file.file(), file.wake()}, true, false},
    };
    struct {
        const char* name;
        int input_change;   // bytes added to the input (-1: its last byte dropped)
        uint32_t output;
        uint32_t flags;
        bool descriptor_fewer;
    } faults[] = {
        {"a byte more input", 1, 0, 0, false},
        {"a byte less input", -1, 0, 0, false},
        {"an output", 0, 4, 0, false},
        {"an unknown flag", 0, 0, 0x80, false},
        {"a descriptor fewer", 0, 0, 0, true},
    };
    for (const auto& k : kinds) {
        for (const auto& f : faults) {
            if ((f.input_change < 0 && k.input.empty()) || (f.descriptor_fewer && k.fds.empty()))
                continue;
            SCOPED_TRACE(std::string(k.name) + " with " + f.name);
            const int sock = k.attached ? connect_board(host.dir() / "board0")
                                        : connect_board_unattached(host.dir() / "board0");
            ASSERT_GE(sock, 0);
            if (k.shared_first) {
                ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_share, 0, record, 0), file.file()));
                auto shared = read_answer(sock);
                ASSERT_TRUE(shared.has_value());
                ASSERT_EQ(shared->header.status, wire::status_success);
            }
            std::vector<uint8_t> input = k.input;
            if (f.input_change > 0)
                input.resize(input.size() + static_cast<size_t>(f.input_change));
            else if (f.input_change < 0)
                input.pop_back();
            const std::span<const int> fds(k.fds.data(), k.fds.size() - (f.descriptor_fewer ? 1 : 0));
            ASSERT_TRUE(send_with_fds(sock, frame(k.kind, 0, input, f.output, f.flags), fds));
            auto refused = read_answer(sock);
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->header.status, wire::status_invalid_parameter);
            ASSERT_TRUE(send_with_fds(sock, frame(k.kind, 0, k.input, 0), k.fds));
            auto served = read_answer(sock);
            ASSERT_TRUE(served.has_value());
            EXPECT_EQ(served->header.status, wire::status_success);
            ::close(sock);
        }
    }
    ::close(mem);
    ::close(maps);
}

TEST(HostWire, EventPassedWithADmaStartIsSignalledOnEveryCompletion)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    const uint32_t lines = 8, line_bytes = 512;
    std::vector<uint8_t> a(lines * line_bytes), b(lines * line_bytes);
    uint64_t addresses[2] = {reinterpret_cast<uint64_t>(a.data()), reinterpret_cast<uint64_t>(b.data())};
    ioctl_write_reg(&card, 0x2015, lines);
    ASSERT_TRUE(ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0));
    ASSERT_TRUE(ioctl_dma_start(&card, addresses, 2, lines * line_bytes, 0));
    for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_TRUE(ioctl_dma_add_buf(&card, k % 2));
        ASSERT_EQ(card.frame_event.wait(std::chrono::seconds(30)), cxp::os::WaitResult::signalled) << k;
        uint32_t index = 0, count = 0;
        ASSERT_TRUE(ioctl_dma_get_buf(&card, &index, &count));
        EXPECT_EQ(index, k % 2);
    }
    EXPECT_TRUE(ioctl_dma_stop(&card));
    pcie_close(&card);
}

TEST(HostWire, ARefusalRepeatedByAPollingClientIsLoggedOnceWithItsCount)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    int sock = connect_board(host.dir() / "board0");
    ASSERT_GE(sock, 0);
    const auto refused = [&](uint32_t code) {
        ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, code, {1, 2, 3}, 8), -1));
        auto a = read_answer(sock);
        ASSERT_TRUE(a.has_value());
        EXPECT_NE(a->header.status, 0u);
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 300; ++i)
        refused(0x00229999);
    std::string log = host.log();
    EXPECT_EQ(count(log, "request 0x00229999 refused"), 1u) << log;

    // Another refusal logs the count of the repeats before its own line; so does the end of the connection.
    refused(0x0022999C);
    refused(0x0022999C);
    log = host.log();
    EXPECT_EQ(count(log, "request 0x00229999 refused 299 more times"), 1u) << log;
    EXPECT_EQ(count(log, "request 0x0022999C refused"), 1u) << log;
    ::close(sock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(host.log(), "request 0x0022999C refused 1 more time ") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 20);
    EXPECT_EQ(count(host.log(), "request 0x0022999C refused 1 more time "), 1u) << host.log();
}
