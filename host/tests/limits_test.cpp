// What one client can make the host hold: descriptors, memory, shared regions and the addresses of a DMA start
// stay bounded whatever a connection sends, the host gives them back when the connection ends, and what the system
// cannot give one connection ends that connection alone.
#include <client_support.h>
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_sim/board_factory.h>
#include <kdf_host/inprocess.h>
#include <kdf_host/session.h>
#include <kdf_host/share_ledger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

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

constexpr uint64_t page = 4096;
constexpr uint64_t gib = 1ull << 30;

// A sealed memory file of the given size; nothing of it is mapped here (sparse: it takes no memory).
int sealed_memory_file(uint64_t bytes)
{
    const int fd = ::memfd_create("host_test_limits", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Shares the file's first bytes at the address; the Win32 error (0 when shared).
uint32_t share(cxp::devif::handle h, int fd, uint64_t address, uint64_t bytes)
{
    return cxp::devif::share_memory(h, fd, reinterpret_cast<const void*>(address), bytes) ? 0
                                                                                           : cxp::devif::last_error();
}

// A register written and read back: the handle is served.
bool served(card_handle& card, uint32_t value)
{
    ioctl_write_reg(&card, 0x2015, value);
    return ioctl_read_reg(&card, 0x2015) == value;
}

} // namespace

TEST(HostLimits, TheSharingBoundsLeaveHeadroomUnderTheMapCountAndTheMachinesMemory)
{
    struct {
        uint64_t max_map_count;
        uint64_t memory;
        kdf_host::share_limits expected;
    } cases[] = {
        // The default map count: 17 connections of 4096 regions each (69,632 mappings) no longer fit.
        {65530, 24 * gib, {4096, 12 * gib, 32765, 24 * gib}},
        {262144, 256 * gib, {4096, 128 * gib, 131072, 256 * gib}},
        {4096, gib + 100, {2048, gib / 2, 2048, gib}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_map_count);
        const kdf_host::share_limits l = kdf_host::share_limits_for(c.max_map_count, c.memory);
        EXPECT_EQ(l.regions_per_connection, c.expected.regions_per_connection);
        EXPECT_EQ(l.bytes_per_connection, c.expected.bytes_per_connection);
        EXPECT_EQ(l.regions_per_host, c.expected.regions_per_host);
        EXPECT_EQ(l.bytes_per_host, c.expected.bytes_per_host);
    }
    // This machine's.
    uint64_t max_map_count = 0;
    std::ifstream("/proc/sys/vm/max_map_count") >> max_map_count;
    ASSERT_GT(max_map_count, 0u);
    const kdf_host::share_limits l = kdf_host::machine_share_limits();
    EXPECT_LE(l.regions_per_host, max_map_count / 2);
    EXPECT_LE(l.regions_per_connection, l.regions_per_host);
    EXPECT_LE(l.bytes_per_host, static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
    EXPECT_LE(l.bytes_per_connection, l.bytes_per_host);
}

// Small bounds on boards served in this process: each bound refuses the share that would pass it, with its own
// status, and the other connections go on; what a connection gave back, or held when it closed, may be shared
// again.
TEST(HostLimits, SharesPastAConnectionsOrTheHostsBoundsAreRefusedAndTheRestGoOn)
{
    const kdf_host::share_limits before = kdf_host::current_share_limits();
    kdf_host::set_share_limits({3, 8 * page, 5, 10 * page});
    struct restore {
        kdf_host::share_limits limits;
        std::shared_ptr<cxp::devif::backend> backend;
        ~restore()
        {
            cxp::devif::set_backend(backend);
            kdf_host::set_share_limits(limits);
        }
    } restore_after{before, nullptr};
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board_from_profile_text(profile_json()));
    auto inprocess = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
    ASSERT_EQ(inprocess->size(), 1u);
    restore_after.backend = cxp::devif::set_backend(inprocess);

    const int file = sealed_memory_file(16 * page);
    ASSERT_GE(file, 0);
    cxp::devif::handle a = cxp::devif::open_interface("inprocess:board0");
    cxp::devif::handle b = cxp::devif::open_interface("inprocess:board0");
    ASSERT_NE(a, cxp::devif::invalid_handle);
    ASSERT_NE(b, cxp::devif::invalid_handle);
    const uint64_t base = 0x7000'0000'0000;
    auto at = [&](uint64_t n) { return base + n * page; };   // client addresses, never touched
    constexpr uint32_t refused = cxp::devif::error_no_system_resources;
    struct step {
        const char* name;
        cxp::devif::handle* h;
        uint64_t address;
        uint64_t pages;
        uint32_t error;
    } steps[] = {
        {"a's first region", &a, at(0), 1, 0},
        {"a's second region", &a, at(1), 1, 0},
        {"a's third region", &a, at(2), 4, 0},
        {"a fourth region of a", &a, at(6), 1, refused},
        {"more bytes than a connection may share", &b, at(0), 9, refused},
        {"b's first region", &b, at(0), 2, 0},
        {"b's second region, the host's fifth", &b, at(2), 1, 0},
        {"a sixth region in the host", &b, at(3), 1, refused},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(share(*s.h, file, s.address, s.pages * page), s.error);
    }
    EXPECT_EQ(kdf_host::shared_regions_in_host(), 5u);
    EXPECT_EQ(kdf_host::shared_bytes_in_host(), 9 * page);
    // More bytes than the host may map, once a region is free.
    ASSERT_TRUE(cxp::devif::unshare_memory(a, reinterpret_cast<const void*>(at(0)), page));
    EXPECT_EQ(share(b, file, at(3), 3 * page), refused) << "past the host's ten pages";
    EXPECT_EQ(share(b, file, at(3), page), 0u);
    // The bounds refuse shares, nothing else: both connections are served on.
    for (cxp::devif::handle h : {a, b}) {
        uint32_t value = 0, returned = 0;
        const cxp_driver::PCIE_PIO_MCB_IN in{0x2015, 0};
        EXPECT_TRUE(cxp::devif::control(h, cxp_driver::IOCTL_PCIE_PIO_READ, &in, sizeof in, &value, sizeof value,
                                        &returned));
    }
    // A closed connection's regions go back to the host.
    ASSERT_TRUE(cxp::devif::close(a));
    ASSERT_TRUE(wait_until([] { return kdf_host::shared_regions_in_host() == 3; }));
    EXPECT_EQ(share(b, file, at(4), page), refused) << "past b's own bound of three";
    cxp::devif::handle c = cxp::devif::open_interface("inprocess:board0");
    ASSERT_NE(c, cxp::devif::invalid_handle);
    EXPECT_EQ(share(c, file, at(0), 5 * page), 0u);
    EXPECT_EQ(share(c, file, at(5), 3 * page), refused) << "past the host's ten pages";
    cxp::devif::close(b);
    cxp::devif::close(c);
    ::close(file);
    EXPECT_TRUE(wait_until([] { return kdf_host::shared_regions_in_host() == 0; }));
    EXPECT_EQ(kdf_host::shared_bytes_in_host(), 0u);
}

// Memory files of terabytes that the client never maps (they cost it nothing): before, the host mapped each until
// its address space ran out, and it then ended at its next connection. Now they are refused past a connection's
// bound, with one log line each, and the host serves that client and the next.
TEST(HostLimits, SparseMemoryFilesOfTerabytesAreRefusedAndTheHostServesOn)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    const kdf_host::share_limits limits = kdf_host::machine_share_limits();   // the host's: the same machine
    uint64_t address = 1ull << 44, shared = 0;
    int refused = 0, accepted = 0;
    for (uint64_t bytes = 16ull << 40; bytes >= page; bytes /= 2) {
        const int file = sealed_memory_file(bytes);
        ASSERT_GE(file, 0) << bytes;
        const uint32_t error = share(card.dev_handle, file, address, bytes);
        ::close(file);
        if (error == 0) {
            ++accepted;
            shared += bytes;
        } else {
            ++refused;
            EXPECT_EQ(error, cxp::devif::error_no_system_resources) << bytes;
        }
        address += bytes;
    }
    EXPECT_GE(refused, 1);
    EXPECT_GE(accepted, 1);
    EXPECT_LE(shared, limits.bytes_per_connection);
    EXPECT_NE(host.log().find("the connection shares as many bytes as it may"), std::string::npos) << host.log();
    EXPECT_TRUE(served(card, 5));
    // Another client: connected, served, and it may share too.
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    EXPECT_TRUE(served(other, 6));
    const int file = sealed_memory_file(page);
    EXPECT_EQ(share(other.dev_handle, file, 1ull << 44, page), 0u);
    ::close(file);
    pcie_close(&other);
    pcie_close(&card);
}

// The system has no thread for one more connection (here because the host runs under a small address-space limit;
// before, it was the map count that the shared regions had used up): that connection is closed and logged, and the
// host serves those it has and, once some have gone, new ones. Before, the host ended.
TEST(HostLimits, AConnectionTheSystemHasNoThreadForIsClosedAndTheOthersGoOn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory takes more address space than the limit";
#endif
    host_process host({profile_json()}, {}, 256ull << 20);
    ASSERT_TRUE(host.ready()) << host.log();
    const auto read_request = frame(wire::kind_control, cxp_driver::IOCTL_PCIE_PIO_READ,
                                    bytes_of(cxp_driver::PCIE_PIO_MCB_IN{0x2015, 0}), 4);
    // Answered by a connection that has its thread; an ended stream when the host had none for it.
    auto answered = [&](int sock) {
        if (!send_with_fd(sock, read_request, -1))
            return false;
        auto a = read_answer(sock);
        return a.has_value() && a->header.status == 0;
    };
    std::vector<int> socks;
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        const int sock = connect_board_unattached(host.dir() / "board0");
        ASSERT_GE(sock, 0) << host.log();
        if (answered(sock))
            socks.push_back(sock);
        else
            refused = true, ::close(sock);
    }
    ASSERT_TRUE(refused) << socks.size() << " connections served";
    // Short of a thread (most often), of memory for the connection, or of memory for its first bytes; each is
    // logged before the connection closes.
    const std::string log = host.log();
    EXPECT_TRUE(log.find("connection refused: no") != std::string::npos ||
                log.find("connection closed: ") != std::string::npos ||
                log.find("no memory for the received bytes") != std::string::npos)
        << log;
    ASSERT_GE(socks.size(), 2u);
    EXPECT_TRUE(answered(socks.front()));
    EXPECT_TRUE(answered(socks.back()));
    // Room again once connections have gone.
    for (size_t i = socks.size() / 2; i < socks.size(); ++i)
        ::close(socks[i]);
    socks.resize(socks.size() / 2);
    EXPECT_TRUE(wait_until([&] {
        const int sock = connect_board_unattached(host.dir() / "board0");
        const bool ok = sock >= 0 && answered(sock);
        if (sock >= 0)
            ::close(sock);
        return ok;
    })) << host.log();
    for (int sock : socks)
        ::close(sock);
    EXPECT_EQ(::kill(host.pid(), 0), 0) << "the host ended";
}

// A DMA start lists at most as many buffers as the DMA engine tells apart; past that it is refused before the
// driver spends memory on each address, and the connection goes on.
TEST(HostLimits, ADmaStartListingMoreBuffersThanTheEngineCountsIsRefused)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_TRUE(set_dma_parameters_for_tests());
    const int event = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(event, 0);
    const uint32_t count = kdf_host::max_dma_start_buffers + 1;
    auto record = bytes_of(cxp_driver::PCIE_DMA_START{0, 4096, count, 0, static_cast<uint64_t>(event)});
    record.resize(record.size() + 8ull * count, 0);   // addresses: none of them mapped
    const int sock = connect_board(host.dir() / "board0");
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, cxp_driver::IOCTL_PCIE_DMA_START, record, 0,
                                         wire::flag_event, static_cast<uint64_t>(event)),
                             event));
    auto a = read_answer(sock);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.status, wire::status_invalid_parameter);
    EXPECT_NE(host.log().find("more buffers than the DMA engine counts"), std::string::npos) << host.log();
    ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, cxp_driver::IOCTL_PCIE_PIO_READ,
                                         bytes_of(cxp_driver::PCIE_PIO_MCB_IN{0x2015, 0}), 4),
                             -1));
    auto next = read_answer(sock);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->header.status, 0u);
    ::close(sock);
    ::close(event);
}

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
