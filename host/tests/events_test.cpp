// The events a client hands the host: the host signals and resets a client's event through a descriptor whose file
// (its counter, its blocking flag) the client shares and controls. Whatever a client does to it, the host never
// waits on it, and the board's other clients go on being served.
#include <client_support.h>
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_driver/pcie_requests.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace host_testing;

namespace {

constexpr uint32_t lines = 16, line_bytes = 1024;
constexpr auto served_bound = std::chrono::seconds(120);   // far above any run on a loaded machine

// What a second client does on the same board: registers, then frames into its own buffers, each announced by its
// own event.
void serve_second_client()
{
    dma_client b(1, lines, line_bytes);
    ASSERT_TRUE(b.open_and_set());
    ioctl_write_reg(&b.card, 0x2015, 7);
    EXPECT_EQ(ioctl_read_reg(&b.card, 0x2015), 7u);
    ASSERT_TRUE(b.start());
    expect_frames_in_turn(b.card, b.buffers, lines, line_bytes);
    EXPECT_TRUE(ioctl_dma_stop(&b.card));
}

// The client's side of its event: the counter filled to its top (a signal must wait until it is read), and the
// shared file switched to blocking.
void make_blocking(int fd, bool fill)
{
    const uint64_t top = 0xFFFFFFFFFFFFFFFEull;
    if (fill) {
        ASSERT_EQ(::write(fd, &top, sizeof top), static_cast<ssize_t>(sizeof top));
    }
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
}

// Lets a host that waits on the descriptor go on: a waiting signal once the counter is read, a waiting reset once
// it is set.
void release_host(int fd, bool filled)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    uint64_t value = 1;
    if (filled)
        (void)!::read(fd, &value, sizeof value);
    else
        (void)!::write(fd, &value, sizeof value);
}

} // namespace

// A client fills its event's counter or makes its event block, then has the driver signal or reset it (a frame's
// completion, its DMA start, its DMA stop). The host loses that client's signal; the client's own requests are
// answered, and then a second client on the same board is served: its requests and its own events.
TEST(HostEvents, AClientsBlockingEventHoldsUpNoOtherClient)
{
    enum class when { completion, start, stop };
    const struct {
        const char* name;
        bool fill;
        when at;
    } cases[] = {
        {"full blocking counter signalled at a frame's completion", true, when::completion},
        // The host sets its event non-blocking as the start arrives: the client clears the flag again all along.
        {"empty counter made blocking again and again, reset at each DMA start", false, when::start},
        {"full blocking counter signalled at the DMA stop", true, when::stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_process host({profile_json(0x80, 200)});
        ASSERT_TRUE(host.ready()) << host.log();
        dma_client a(0, lines, line_bytes);
        ASSERT_TRUE(a.open_and_set());
        if (c.at != when::start) {
            ASSERT_TRUE(a.start());   // the start resets the event: the client spoils it afterwards
        }
        const int fd = a.card.frame_event.fd();
        make_blocking(fd, c.fill);
        std::atomic<bool> clearing{c.at == when::start}, cleared{c.at != when::start};
        std::thread clearer([&] {
            while (clearing) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                cleared = true;
            }
        });
        EXPECT_TRUE(wait_until([&] { return cleared.load(); }));

        // The first client's own requests that have the driver reach its event.
        std::atomic<int> rounds{0};
        auto first = std::async(std::launch::async, [&] {
            switch (c.at) {
            case when::completion: return ioctl_dma_add_buf(&a.card, 0);
            case when::stop: return ioctl_dma_stop(&a.card);
            case when::start:
                // The host's flag and the client's clearing race: each round is one more chance for the client.
                for (; rounds < 1000; ++rounds) {
                    if (!a.start() || !ioctl_dma_stop(&a.card))
                        return false;
                    uint64_t count = 0;   // the stop set the event: empty again for the next start's reset
                    iovec into{&count, sizeof count};
                    (void)::preadv2(fd, &into, 1, -1, RWF_NOWAIT);
                }
                return true;
            }
            return false;
        });
        const bool first_answered = first.wait_for(served_bound) == std::future_status::ready;
        auto second = std::async(std::launch::async, serve_second_client);
        const bool second_served = second.wait_for(served_bound) == std::future_status::ready;
        clearing = false;
        clearer.join();
        if (!first_answered || !second_served) {
            ADD_FAILURE() << (first_answered ? "" : "the first client's requests were not answered; ")
                          << (second_served ? "" : "the second client was not served; ")
                          << "the host waits on the first client's event (DMA starts answered: " << rounds << ")\n"
                          << host.log();
            release_host(fd, c.fill);
        }
        EXPECT_TRUE(first.get());
        second.get();
        if (c.fill) {
            EXPECT_TRUE(wait_until([&] { return host.log().find("signals are dropped") != std::string::npos; }))
                << host.log();
        }
        release_host(fd, c.fill);
        if (c.at == when::completion) {
            EXPECT_TRUE(ioctl_dma_stop(&a.card));
        }
        ioctl_write_reg(&a.card, 0x2015, 9);
        EXPECT_EQ(ioctl_read_reg(&a.card, 0x2015), 9u);
    }
}

// Descriptors passed as a DMA start's event that are no eventfd (some of which would block a write or a read) never
// reach the driver as an event: the start is refused for want of its event, the host keeps none of them, and the
// connection goes on.
TEST(HostEvents, DescriptorsThatAreNoEventAreRefusedAndTheConnectionGoesOn)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const int idle = descriptor_count(host.pid());
    ASSERT_TRUE(set_dma_parameters_for_tests());
    // That handle's connection has ended: its descriptors are not counted below.
    ASSERT_TRUE(wait_until([&] { return descriptor_count(host.pid()) <= idle; }));
    std::vector<uint8_t> buffer(4096);
    auto record = bytes_of(cxp_driver::PCIE_DMA_START{0, 4096, 1, 0, 0x51});
    const uint64_t address = reinterpret_cast<uint64_t>(buffer.data());
    const auto* address_bytes = reinterpret_cast<const uint8_t*>(&address);
    record.insert(record.end(), address_bytes, address_bytes + sizeof address);

    int full_pipe[2], empty_pipe[2], sockets[2];
    ASSERT_EQ(::pipe2(full_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const std::vector<uint8_t> block(4096, 0xAB);
    while (::write(full_pipe[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(full_pipe[1], F_SETFL, 0);
    ASSERT_EQ(::pipe2(empty_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets), 0);
    const int memory = ::memfd_create("host_test_event", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    const struct {
        const char* name;
        int fd;
    } cases[] = {
        {"the write end of a full pipe", full_pipe[1]},
        {"the read end of an empty pipe", empty_pipe[0]},
        {"a datagram socket", sockets[0]},
        {"a memory file", memory},
    };
    const int sock = connect_board(host.dir() / "board0");
    ASSERT_GE(sock, 0);
    const int held = descriptor_count(host.pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, cxp_driver::IOCTL_PCIE_DMA_START, record, 0,
                                             wire::flag_event, 0x51),
                                 c.fd));
        auto a = read_answer(sock);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->header.status, wire::status_invalid_handle);
        EXPECT_EQ(descriptor_count(host.pid()), held);
        ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, cxp_driver::IOCTL_PCIE_PIO_READ,
                                             bytes_of(cxp_driver::PCIE_PIO_MCB_IN{0x2015, 0}), 4),
                                 -1));
        auto next = read_answer(sock);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->header.status, wire::status_success);
    }
    ::close(sock);
    for (int fd : {full_pipe[0], full_pipe[1], empty_pipe[0], empty_pipe[1], sockets[0], sockets[1], memory})
        ::close(fd);
}

// An event the client closed after the start is the host's alone: the driver signals it at every frame, and frames go
// on.
TEST(HostEvents, AnEventTheClientClosedIsSignalledHarmlessly)
{
    host_process host({profile_json(0x80, 200)});
    ASSERT_TRUE(host.ready()) << host.log();
    dma_client a(0, lines, line_bytes);
    ASSERT_TRUE(a.open_and_set());
    ASSERT_TRUE(a.start());
    a.card.frame_event = cxp::os::Event();
    for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_TRUE(ioctl_dma_add_buf(&a.card, k % 2));
        uint32_t index = 0, count = 0;
        EXPECT_TRUE(wait_until([&] { return ioctl_dma_get_buf(&a.card, &index, &count); })) << k;
        EXPECT_EQ(index, k % 2);
    }
    EXPECT_TRUE(ioctl_dma_stop(&a.card));
    EXPECT_EQ(host.log().find("dropped"), std::string::npos) << host.log();
}

// Clients on seven channels spoil each new event (a full counter, made blocking again after each DMA start), let one
// frame complete, stop and start again, over and over. Signalling them never waits on them: a client on the eighth
// channel keeps getting its frames and its registers, the spoilers' own requests are answered, and the host logs the
// dropped signals once per connection, not once per event.
TEST(HostEvents, ClientsSpoilingEachNewEventHoldUpNobodyAndAreLoggedOncePerConnection)
{
    constexpr uint32_t spoilers = 7, rounds = 15;
    host_process host({profile_json(0x80, 200)});
    ASSERT_TRUE(host.ready()) << host.log();
    std::atomic<uint32_t> rounds_done{0};
    std::vector<std::future<bool>> spoiling;
    for (uint32_t ch = 0; ch < spoilers; ++ch)
        spoiling.push_back(std::async(std::launch::async, [&, ch] {
            dma_client a(ch, lines, line_bytes);
            if (!a.open_and_set())
                return false;
            const int fd = a.card.frame_event.fd();
            for (uint32_t r = 0; r < rounds; ++r) {
                if (!a.start())
                    return false;
                // A signal of the last round may still come (the host gave it up, or its queue holds it): the client
                // empties its counter until the top fits.
                const uint64_t top = 0xFFFFFFFFFFFFFFFEull;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                if (!wait_until([&] {
                        uint64_t value = 0;
                        iovec into{&value, sizeof value};
                        (void)::preadv2(fd, &into, 1, -1, RWF_NOWAIT);
                        return ::write(fd, &top, sizeof top) == static_cast<ssize_t>(sizeof top);
                    }))
                    return false;
                make_blocking(fd, false);
                uint32_t index = 0, count = 0;
                if (!ioctl_dma_add_buf(&a.card, 0) ||
                    !wait_until([&] { return ioctl_dma_get_buf(&a.card, &index, &count); }, served_bound) ||
                    !ioctl_dma_stop(&a.card))
                    return false;
                ++rounds_done;
            }
            return true;
        }));
    ASSERT_TRUE(wait_until([&] { return rounds_done.load() >= spoilers; }, served_bound));
    auto second = std::async(std::launch::async, [] {
        dma_client b(spoilers, lines, line_bytes);
        ASSERT_TRUE(b.open_and_set());
        ASSERT_TRUE(b.start());
        for (int k = 0; k < 3; ++k) {
            ioctl_write_reg(&b.card, 0x2010, 7 + k);   // a plain register of the stream window
            EXPECT_EQ(ioctl_read_reg(&b.card, 0x2010), 7u + k);
            expect_frames_in_turn(b.card, b.buffers, lines, line_bytes);
        }
        EXPECT_TRUE(ioctl_dma_stop(&b.card));
    });
    ASSERT_EQ(second.wait_for(served_bound), std::future_status::ready) << "the client on the eighth channel was not served";
    second.get();
    for (auto& s : spoiling) {
        ASSERT_EQ(s.wait_for(served_bound), std::future_status::ready) << "a spoiling client was not answered";
        EXPECT_TRUE(s.get());
    }
    const std::string log = host.log();
    size_t lines_logged = 0;
    for (size_t at = log.find("signals are dropped"); at != std::string::npos; at = log.find("signals are dropped", at + 1))
        ++lines_logged;
    EXPECT_GE(lines_logged, 1u) << log;
    EXPECT_LE(lines_logged, spoilers) << "spoiled events: " << spoilers * rounds << "\n" << log;
}
