// One client of a board costs the others little: its connections are bounded, its requests take one turn of the
// board's queue whatever number of connections it posts them on, a long request of it runs in pieces between the
// others' requests, and what it makes the host log is limited.
#include <client_support.h>
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_devif/wire.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_testing/bytes.h>
#include <kdf_host/client_log.h>
#include <kdf_host/server.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

using namespace host_testing;
using namespace cxp_driver;
using cxp::test::byte_pattern;
using cxp::test::first_difference;
namespace wire = cxp::devif::wire;

namespace {

// The lines the host's summaries say were folded for the class.
uint64_t folded_in(const std::string& log, const std::string& what)
{
    const std::regex summary("([0-9]+) more lines? of \"" + what + "\" not logged");
    uint64_t n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        n += std::stoull((*it)[1]);
    return n;
}

bool readable(int sock)
{
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// One request on a connection and its answer.
std::optional<answer> ask(int sock, uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length)
{
    if (!send_with_fd(sock, frame(wire::kind_control, code, input, output_length), -1))
        return std::nullopt;
    return read_answer(sock);
}

constexpr uint32_t scratch_register = 0x2015;

std::string flash_profile_json()
{
    return R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00010005", "stage2_id": 1}, "frame_rate": 200,
"devices": {"flash": {"file": "board0_flash.bin"}}})";
}

} // namespace

TEST(HostIsolation, AProcessHoldsABoundedNumberOfConnectionsAndThoseBeyondAreRefusedWithTheReason)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const auto board = host.dir() / "board0";
    std::vector<int> held;
    struct closing {
        std::vector<int>& fds;
        ~closing()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } close_held{held};
    for (size_t i = 0; i < kdf_host::max_connections_per_process; ++i) {
        const int sock = connect_board(board);
        ASSERT_GE(sock, 0) << "connection " << i << "\n" << host.log();
        held.push_back(sock);
    }
    // Past the bound each connection gets the refusal as the answer to its first request, and is closed.
    for (int k = 0; k < 50; ++k) {
        const int sock = connect_board_unattached(board);
        ASSERT_GE(sock, 0);
        auto a = read_answer(sock);
        ASSERT_TRUE(a.has_value()) << k;
        EXPECT_EQ(a->header.status, wire::status_too_many_opened_files) << k;
        EXPECT_TRUE(closed_by_host(sock)) << k;
        ::close(sock);
    }
    // The device interface says so when it opens the board.
    EXPECT_EQ(cxp::devif::open_interface(board.string()), cxp::devif::invalid_handle);
    EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_too_many_open_files);
    EXPECT_EQ(count_of(host.log(), "the most a process may hold"), 1u) << host.log();

    // Another process is served meanwhile: its memory's descriptors reach the host.
    const pid_t other = fork_child([&] { return connect_board(board) >= 0 ? 0 : 1; });
    ASSERT_GT(other, 0);
    EXPECT_EQ(wait_child(other, std::chrono::seconds(30)).code(), 0) << host.log();

    // A connection that ends makes room for the next.
    ::close(held.back());
    held.pop_back();
    int again = -1;
    EXPECT_TRUE(wait_until([&] { return (again = connect_board(board)) >= 0; })) << host.log();
    if (again >= 0)
        held.push_back(again);
    // Closing them ends the process's connections: the refusals are counted in one line.
    for (int fd : held)
        ::close(fd);
    held.clear();
    EXPECT_TRUE(wait_until([&] { return count_of(host.log(), "connections were refused in all") == 1; }))
        << host.log();
}

TEST(HostIsolation, ARequestWhoseDescriptorsDidNotArriveIsRefusedNotRunWithoutThem)
{
    // A host short of descriptors: the client's connection takes its last ones.
    host_process host({profile_json()}, {}, program_limits{0, 64});
    ASSERT_TRUE(host.ready()) << host.log();
    const auto board = host.dir() / "board0";
    const int sock = connect_board_unattached(board);
    ASSERT_GE(sock, 0);
    const auto read_request = bytes_of(PCIE_PIO_MCB_IN{scratch_register, 0});
    ASSERT_TRUE(ask(sock, IOCTL_PCIE_PIO_READ, read_request, 4).has_value());
    std::vector<int> fillers;
    for (int i = 0; i < 200 && host.log().find("accept failed") == std::string::npos; ++i) {
        const int before = descriptor_count(host.pid());
        const int filler = connect_board_unattached(board);
        ASSERT_GE(filler, 0);
        fillers.push_back(filler);
        wait_until([&] {
            return descriptor_count(host.pid()) != before || host.log().find("accept failed") != std::string::npos;
        });
    }
    ASSERT_NE(host.log().find("accept failed"), std::string::npos) << host.log();

    EXPECT_EQ(attach_status(sock), wire::status_insufficient_resources) << host.log();
    EXPECT_NE(host.log().find("descriptors sent with the request did not arrive"), std::string::npos) << host.log();
    // The connection goes on, and once the host has descriptors again its memory is taken.
    auto a = ask(sock, IOCTL_PCIE_PIO_READ, read_request, 4);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.status, 0u);
    for (int fd : fillers)
        ::close(fd);
    EXPECT_TRUE(wait_until([&] { return attach_status(sock) == wire::status_success; })) << host.log();
    ::close(sock);
}

// A process that posts requests without end on many connections' shared requests takes one turn of the board's
// queue as one client: another process's request waits for about one of its requests, not one per connection.
TEST(HostIsolation, AClientFloodingManyConnectionsTakesOneTurnOfTheBoard)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const auto board = host.dir() / "board0";
    constexpr size_t flood_connections = 64;
    // Made before the fork: the flooder's channels are shared memory, so this process sees their answers counted.
    std::vector<std::unique_ptr<raw_channel>> channels;
    for (size_t i = 0; i < flood_connections; ++i) {
        channels.push_back(std::make_unique<raw_channel>());
        ASSERT_TRUE(channels.back()->ready());
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Each flood request reads 8192 registers: about a millisecond of the board, one piece.
    const auto block = bytes_of(PCIE_PIO_BLOCK{0, 0, scratch_register, 8192});
    const wire::channel_request slot{wire::kind_control, IOCTL_PCIE_PIO_BLOCK, static_cast<uint32_t>(block.size()),
                                     8192 * 4};
    pid_t flooder = fork_child([&] {
        std::vector<uint32_t> posted(flood_connections, 0);
        for (auto& c : channels) {
            const int sock = connect_board_unattached(board);
            if (sock < 0 || c->setup(sock) != wire::status_success)
                return 1;
        }
        (void)!::write(ready[1], "r", 1);
        for (;;)
            for (size_t i = 0; i < flood_connections; ++i)
                if (channels[i]->answered(posted[i]))
                    posted[i] = channels[i]->post(slot, block);   // never reads what came back
    });
    ASSERT_GT(flooder, 0);
    child_reaper reap_flooder{flooder};
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << host.log();
    auto flood_answers = [&] {
        uint64_t n = 0;
        for (auto& c : channels)
            n += c->word(wire::channel_layout::answer_sequence).load(std::memory_order_acquire);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return flood_answers() > 2 * flood_connections; })) << host.log();

    const int victim = connect_board(board);
    ASSERT_GE(victim, 0);
    std::vector<uint64_t> served_between;
    for (int trial = 0; trial < 40; ++trial) {
        const uint64_t before = flood_answers();
        auto a = ask(victim, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{scratch_register, 0}), 4);
        const uint64_t after = flood_answers();
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->header.status, 0u);
        served_between.push_back(after - before);
    }
    std::sort(served_between.begin(), served_between.end());
    // The flooder's requests answered while one request of the victim waited: the one in hand and the flooder's turn
    // (a few more where answers written late are counted); one per connection, 64, without turns per client.
    std::string seen;
    for (uint64_t n : served_between)
        seen += std::to_string(n) + " ";
    EXPECT_LE(served_between[served_between.size() / 2], 8u) << seen;
    ::close(victim);
    ::close(ready[0]);
    ::close(ready[1]);
}

namespace {

// The board's flash file holds the flash's bytes at their addresses, which are the main window's offsets.
constexpr const char* flash_file_name = "board0_flash.bin";
constexpr uint32_t flash_filled_bytes = 20u << 20;

// A flash whose first bytes hold a pattern, so that a write that loses a byte around its range shows it.
void fill_flash(const std::filesystem::path&, const std::filesystem::path& runtime_dir)
{
    std::ofstream(runtime_dir / flash_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(byte_pattern(0, flash_filled_bytes, 13, 5).data()), flash_filled_bytes);
}

std::vector<uint8_t> flash_file_bytes(const std::filesystem::path& file, uint64_t offset, size_t n)
{
    std::vector<uint8_t> v(n);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
    return v;
}

// A flash write's input and, in the flash file, whether it has begun and not ended: its range's first page holds
// its data and its last page does not yet (the write goes up through the range).
struct flash_write {
    uint32_t offset;
    std::vector<uint8_t> data;

    std::vector<uint8_t> input() const
    {
        const PCIE_FLASH_RW rw{offset, static_cast<uint32_t>(data.size())};
        std::vector<uint8_t> in(sizeof rw + data.size());
        std::memcpy(in.data(), &rw, sizeof rw);
        std::copy(data.begin(), data.end(), in.begin() + sizeof rw);
        return in;
    }
    bool half_done(const std::filesystem::path& file) const
    {
        const size_t page = 256, n = data.size();
        return flash_file_bytes(file, offset, page) == std::vector<uint8_t>(data.begin(), data.begin() + page) &&
               flash_file_bytes(file, offset + n - page, page) != std::vector<uint8_t>(data.end() - page, data.end());
    }
};

// One flash read through the host.
std::vector<uint8_t> read_flash(int sock, uint32_t offset, uint32_t length)
{
    auto a = ask(sock, IOCTL_PCIE_FLASH_READ, bytes_of(PCIE_FLASH_RW{offset, length}), length);
    if (!a || a->header.status != 0)
        return {};
    return a->output;
}

// A host serving one board whose flash holds a pattern (fill_flash), and a connection to it.
struct flash_board {
    host_process host{{flash_profile_json()}, fill_flash};
    std::filesystem::path board = host.dir() / "board0";
    std::filesystem::path flash_file = host.dir() / flash_file_name;
    int other = connect_board(board);

    ~flash_board()
    {
        if (other >= 0)
            ::close(other);
    }
};

} // namespace

// A long request runs in pieces between the other requests: no request of another connection waits for the whole of
// it, and the long request still does all it was asked. A read is seen in pieces through the other requests' waits:
// what the host does with the long request's bytes before and after the driver runs it, copies that take the queue
// nothing, lets other requests through either way, so the measure is the longest wait of one of them against the long
// request's own time. A write is seen in the flash: requests are answered while it has begun and not ended.
TEST(HostIsolation, NoRequestWaitsForTheWholeOfALongReadOrWrite)
{
    flash_board b;
    ASSERT_TRUE(b.host.ready()) << b.host.log();
    const auto& board = b.board;
    const auto& flash_file = b.flash_file;
    const int other = b.other;
    ASSERT_GE(other, 0);
    auto written = ask(other, IOCTL_PCIE_PIO_WRITE, bytes_of(PCIE_PIO_MCB_IN{scratch_register, 0x5A5A1234}), 0);
    ASSERT_TRUE(written.has_value());
    constexpr uint32_t block_words = 8u << 20;
    constexpr uint32_t flash_bytes = 16u << 20;
    // From mid-sector to mid-sector, over 64 KiB sectors.
    const flash_write write{0x10123, byte_pattern(0, (8u << 20) + 0x1234, 7, 11)};
    const uint32_t around = 0xE000, around_end = write.offset + static_cast<uint32_t>(write.data.size()) + 0x2000;
    const auto flash_before = read_flash(other, around, around_end - around);
    ASSERT_FALSE(flash_before.empty());
    struct {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> input;
        uint32_t output_length;
        std::function<bool()> half_done;   // for a write: it has begun and not ended
        std::function<void(const answer&)> check;
    } cases[] = {
        {"a block read of 8 Mi registers", IOCTL_PCIE_PIO_BLOCK,
         bytes_of(PCIE_PIO_BLOCK{0, 0, scratch_register, block_words}), 4 * block_words, nullptr,
         [&](const answer& a) {
             for (size_t j = 0; j < block_words; ++j) {
                 uint32_t v;
                 std::memcpy(&v, a.output.data() + 4 * j, 4);
                 ASSERT_EQ(v, 0x5A5A1234u) << "word " << j;
             }
         }},
        {"a flash read of 16 MiB", IOCTL_PCIE_FLASH_READ, bytes_of(PCIE_FLASH_RW{0, flash_bytes}), flash_bytes, nullptr,
         [&](const answer& a) {
             // The pieces join up: bytes across their seams read the same in small reads.
             for (uint32_t offset : {0u, 32768u - 16u, (4u << 20) + 5u, flash_bytes - 64u}) {
                 auto small = ask(other, IOCTL_PCIE_FLASH_READ, bytes_of(PCIE_FLASH_RW{offset, 64}), 64);
                 ASSERT_TRUE(small.has_value());
                 ASSERT_EQ(small->header.status, 0u);
                 EXPECT_TRUE(std::equal(small->output.begin(), small->output.end(), a.output.begin() + offset))
                     << "offset " << offset;
             }
         }},
        {"a flash write of 8 MiB", IOCTL_PCIE_FLASH_WRITE, write.input(), 0,
         [&] { return write.half_done(flash_file); },
         [&](const answer&) {
             // Its bytes in its range, every byte around it as it was.
             auto expected = flash_before;
             std::copy(write.data.begin(), write.data.end(), expected.begin() + (write.offset - around));
             EXPECT_EQ(first_difference(read_flash(other, around, around_end - around), expected), "");
         }},
    };
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A piece holds the board a few milliseconds; a pause of the machine can stretch one wait, so two tries where
        // waits are the measure (a write's second try would find its data written already).
        std::string seen;
        bool in_pieces = false;
        const int tries = c.half_done ? 1 : 2;
        for (int attempt = 0; attempt < tries && !in_pieces; ++attempt) {
            const int sock = connect_board(board);
            ASSERT_GE(sock, 0);
            ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, c.code, c.input, c.output_length), -1));
            // From the moment the host has taken every byte of the request to its answer.
            ASSERT_TRUE(wait_until([&] {
                int unread = 0;
                return ::ioctl(sock, SIOCOUTQ, &unread) == 0 && unread == 0;
            }));
            const auto taken = clock::now();
            clock::duration longest_wait{};
            size_t answered_while_half_done = 0;
            while (!readable(sock) && clock::now() - taken < std::chrono::minutes(5)) {
                const auto asked = clock::now();
                const bool half_done_before = c.half_done && c.half_done();
                auto a = ask(other, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{scratch_register, 0}), 4);
                longest_wait = std::max(longest_wait, clock::now() - asked);
                ASSERT_TRUE(a.has_value());
                answered_while_half_done += half_done_before && c.half_done();
            }
            const auto long_request = clock::now() - taken;
            auto a = read_answer(sock);
            ::close(sock);
            ASSERT_TRUE(a.has_value());
            ASSERT_EQ(a->header.status, 0u);
            ASSERT_EQ(a->output.size(), c.output_length);
            if (c.half_done) {
                // In one piece, a request sent while the write runs is answered once it has ended.
                in_pieces = answered_while_half_done >= 3;
                seen += std::to_string(answered_while_half_done) + " answered while the write ran; ";
            } else {
                // In one piece, one read waits for the driver's whole part (a quarter to two thirds of the time here).
                in_pieces = longest_wait * 8 < long_request;
                seen += std::to_string(ms(longest_wait)) + " ms of " + std::to_string(ms(long_request)) + " ms; ";
            }
            c.check(*a);
        }
        EXPECT_TRUE(in_pieces) << "the other connection's requests during the long one: " << seen;
    }
}

// A request is answered when it ends, not when the board's queue next falls idle: a client whose long flash read is
// under way when another client's long flash write comes (and waits for the flash) gets its answer before the write
// has run, not after it (the read's connection, which handed the read to the idle board, serves none of the write).
TEST(HostIsolation, ARequestIsAnsweredWhenItEndsNotWhenTheBoardNextFallsIdle)
{
    flash_board b;
    ASSERT_TRUE(b.host.ready()) << b.host.log();
    const int reader = b.other;
    const int writer = connect_board(b.board);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    constexpr uint32_t read_bytes = 8u << 20;
    ASSERT_TRUE(send_with_fd(reader, frame(wire::kind_control, IOCTL_PCIE_FLASH_READ,
                                           bytes_of(PCIE_FLASH_RW{0, read_bytes}), read_bytes),
                             -1));
    ASSERT_TRUE(wait_until([&] {
        int unread = 0;
        return ::ioctl(reader, SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    const flash_write write{0x10123, byte_pattern(0, 16u << 20, 7, 41)};
    ASSERT_TRUE(send_with_fd(writer, frame(wire::kind_control, IOCTL_PCIE_FLASH_WRITE, write.input(), 0), -1));
    // The read's answer comes while the write still runs.
    pollfd answers[2] = {{reader, POLLIN, 0}, {writer, POLLIN, 0}};
    ASSERT_GE(::poll(answers, 2, 5 * 60 * 1000), 1) << b.host.log();
    EXPECT_TRUE(answers[0].revents & POLLIN) << "the write was answered first";
    EXPECT_FALSE(answers[1].revents & POLLIN) << "the read was answered only once the write had ended";
    auto read_answered = read_answer(reader);
    auto write_answered = read_answer(writer);
    ASSERT_TRUE(read_answered.has_value());
    ASSERT_TRUE(write_answered.has_value());
    EXPECT_EQ(read_answered->header.status, 0u);
    EXPECT_EQ(write_answered->header.status, 0u);
    // The read saw the flash before the write.
    EXPECT_EQ(first_difference(read_answered->output, byte_pattern(0, read_bytes, 13, 5)), "");
    ::close(writer);
}

// A client that closes its connection while its flash write runs leaves the flash to the others: its write stops
// where one of its pieces ended, every byte around its range is as it was, and the next write runs and reads back.
TEST(HostIsolation, AFlashWriteCutShortByItsClientsCloseLeavesTheFlashToTheNext)
{
    flash_board b;
    ASSERT_TRUE(b.host.ready()) << b.host.log();
    const int other = b.other;
    ASSERT_GE(other, 0);
    const flash_write cut{0x10123, byte_pattern(0, 16u << 20, 7, 21)};
    const uint32_t cut_end = cut.offset + static_cast<uint32_t>(cut.data.size());
    const auto head_before = read_flash(other, 0x10000, cut.offset - 0x10000);
    const auto tail_before = read_flash(other, cut_end, 0x1000 - cut_end % 0x1000);
    ASSERT_FALSE(head_before.empty());

    const int writer = connect_board(b.board);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(send_with_fd(writer, frame(wire::kind_control, IOCTL_PCIE_FLASH_WRITE, cut.input(), 0), -1));
    ASSERT_TRUE(wait_until([&] { return cut.half_done(b.flash_file); }, std::chrono::seconds(60))) << b.host.log();
    ::close(writer);

    // Up from its start the range holds the write's bytes, then the rest of one erase sector (64 KiB at most) reads
    // erased, then the range holds what it held before; the bytes around it are as they were.
    const auto range = read_flash(other, cut.offset, static_cast<uint32_t>(cut.data.size()));
    ASSERT_EQ(range.size(), cut.data.size()) << b.host.log();
    const auto range_before = byte_pattern(cut.offset, cut.data.size(), 13, 5);
    const size_t written = std::mismatch(range.begin(), range.end(), cut.data.begin()).first - range.begin();
    const size_t erased = std::find_if(range.begin() + written, range.end(), [](uint8_t b) { return b != 0xFF; }) -
                          range.begin();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, range.size()) << "the write ended before its client closed";
    EXPECT_LE(erased - written, 0x10000u);
    EXPECT_TRUE(std::equal(range.begin() + erased, range.end(), range_before.begin() + erased))
        << "from byte " << erased;
    EXPECT_EQ(first_difference(read_flash(other, 0x10000, cut.offset - 0x10000), head_before), "");
    EXPECT_EQ(first_difference(read_flash(other, cut_end, 0x1000 - cut_end % 0x1000), tail_before), "");

    // The next write over the cut write's first sector and where it stopped runs, and reads back with the bytes
    // around it.
    for (uint32_t offset : {0x10080u, cut.offset + static_cast<uint32_t>(written) - 0x777u}) {
        SCOPED_TRACE(offset);
        const flash_write next{offset, byte_pattern(0, 0x3000, 7, 31)};
        const uint32_t around = (offset & ~0xFFFu) - 0x1000, around_end = around + 0x6000;
        auto expected = read_flash(other, around, around_end - around);
        auto a = ask(other, IOCTL_PCIE_FLASH_WRITE, next.input(), 0);
        ASSERT_TRUE(a.has_value()) << b.host.log();
        ASSERT_EQ(a->header.status, 0u);
        std::copy(next.data.begin(), next.data.end(), expected.begin() + (offset - around));
        EXPECT_EQ(first_difference(read_flash(other, around, around_end - around), expected), "");
    }
}

// A client that keeps sending requests the driver refuses, each a different one, writes a few lines and a count.
TEST(HostIsolation, AClientVaryingItsRefusedRequestsWritesABoundedLog)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    constexpr uint32_t flood = 3000;
    {
        const int sock = connect_board(host.dir() / "board0");
        ASSERT_GE(sock, 0);
        for (uint32_t i = 0; i < flood; ++i) {
            auto a = ask(sock, 0x00229000 + 4 * i, {1, 2, 3}, 8);
            ASSERT_TRUE(a.has_value());
            ASSERT_NE(a->header.status, 0u);
        }
        ::close(sock);
    }
    // The summaries come when the process's last connection has ended.
    ASSERT_TRUE(wait_until([&] { return folded_in(host.log(), "driver message") > 0; })) << host.log();
    const std::string log = host.log();
    const size_t refusals = count_of(log, " refused with status ") + count_of(log, " refused: ");
    const size_t driver_lines = count_of(log, "invalid ioctl request type");
    // At most lines_per_window lines per class in each window of 10 s (the flood may straddle a few windows); every
    // line that was not written is counted in a summary.
    const size_t most = kdf_host::client_log::lines_per_window * 6;
    EXPECT_LE(refusals, most) << log;
    EXPECT_LE(driver_lines, most) << log;
    EXPECT_EQ(refusals + folded_in(log, "request refused"), flood) << log;
    EXPECT_EQ(driver_lines + folded_in(log, "driver message"), flood) << log;
}

TEST(HostIsolation, APollThatFindsNoCompletedBufferIsNotLoggedAsARefusal)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_TRUE(set_dma_parameters_for_tests());
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    std::vector<uint8_t> buffer(4096);
    const uint64_t address = reinterpret_cast<uint64_t>(buffer.data());
    ASSERT_TRUE(ioctl_dma_start(&card, &address, 1, 4096, 0));
    for (int k = 0; k < 100; ++k) {   // no buffer armed: none completes
        uint32_t index = 0, count = 0;
        EXPECT_FALSE(ioctl_dma_get_buf(&card, &index, &count));
    }
    EXPECT_TRUE(ioctl_dma_stop(&card));
    pcie_close(&card);
    // A refused request of the same connection still is.
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    uint32_t index = 0, count = 0;
    EXPECT_FALSE(ioctl_dma_get_buf(&other, &index, &count));   // no channel of this client
    pcie_close(&other);
    EXPECT_TRUE(wait_until([&] { return host.log().find("0x0022241A refused") != std::string::npos; }));
    EXPECT_EQ(count_of(host.log(), "0x0022241A refused with status 0xC0000001"), 0u) << host.log();
}
