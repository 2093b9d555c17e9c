// Shared requests: what the host takes as a connection's request channel, that it checks only its own copy of each
// request and answers only into the channel, and that a client which scribbles on its channel, never reads its
// answers or dies mid-request hurts nobody but itself; a client sees the host's end while it waits.
#include <client_support.h>
#include <host_process.h>
#include <request_path.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_driver/pcie_requests.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>

using namespace host_testing;
namespace driver = cxp_driver;

namespace {

constexpr uint32_t scratch = 0x2015;   // a register the tests write and read back

wire::channel_request read_slot() { return {wire::kind_control, driver::IOCTL_PCIE_PIO_READ, 8, 4}; }
wire::channel_request write_slot() { return {wire::kind_control, driver::IOCTL_PCIE_PIO_WRITE, 8, 0}; }

std::vector<uint8_t> pio(uint32_t index, uint32_t value = 0)
{
    std::vector<uint8_t> b = bytes_of(driver::PCIE_PIO_MCB_IN{index, value});
    b.resize(12, 0);   // room for a read's output
    return b;
}

// A register written and read back through the channel.
bool served_by_channel(raw_channel& c, uint32_t value)
{
    if (!c.wait(c.post(write_slot(), pio(scratch, value))) || c.answer().status != wire::status_success)
        return false;
    return c.wait(c.post(read_slot(), pio(scratch))) && c.answer().status == wire::status_success &&
           c.answer().output_length == 4 && c.answer_data<uint32_t>() == value;
}

// A register written and read back on the stream.
bool served_by_stream(int sock, uint32_t value)
{
    if (!send_with_fd(sock, frame(wire::kind_control, driver::IOCTL_PCIE_PIO_WRITE, bytes_of(driver::PCIE_PIO_MCB_IN{scratch, value}), 0), -1))
        return false;
    auto w = read_answer(sock);
    if (!w || w->header.status != wire::status_success)
        return false;
    if (!send_with_fd(sock, frame(wire::kind_control, driver::IOCTL_PCIE_PIO_READ, bytes_of(driver::PCIE_PIO_MCB_IN{scratch, 0}), 4), -1))
        return false;
    auto r = read_answer(sock);
    uint32_t got = 0;
    if (!r || r->header.status != wire::status_success || r->output.size() != 4)
        return false;
    std::memcpy(&got, r->output.data(), 4);
    return got == value;
}

// How many request channels the host maps (memory files of the name: the client library's, or raw_channel's).
int channels_mapped(pid_t host, const std::string& name = "cxp_requests")
{
    const std::string maps = read_text("/proc/" + std::to_string(host) + "/maps");
    int n = 0;
    for (size_t at = maps.find(name); at != std::string::npos; at = maps.find(name, at + 1))
        ++n;
    return n;
}

// True when every thread of the process is in one of the states (the state letters of /proc/PID/task/TID/stat).
bool all_threads_in(pid_t pid, std::string_view states)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    int seen = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string stat = read_text(task.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size())
            return false;
        if (states.find(stat[close + 2]) == std::string_view::npos)
            return false;
        ++seen;
    }
    return !ec && seen > 0;
}

// Waits (bounded) for the answer without sleeping for it.
bool answered_without_waking(const raw_channel& c, uint32_t sequence)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c.answered(sequence) && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    return c.answered(sequence);
}

// A register written and read back through a card handle.
bool served(card_handle& card, uint32_t value)
{
    ioctl_write_reg(&card, scratch, value);
    return ioctl_read_reg(&card, scratch) == value;
}

} // namespace

// Each way a channel may be wrong is refused with its reason, and the connection goes on on its stream; a right one
// is taken once per connection and serves requests.
TEST(HostChannel, OnlyASealedMemoryFileAndAWakeEventfdSetUpAChannel)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    raw_channel good;
    ASSERT_TRUE(good.ready());
    raw_channel unsealed(wire::channel_bytes, F_SEAL_GROW), short_file(4096);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int read_only = ::open(("/proc/self/fd/" + std::to_string(good.file())).c_str(), O_RDONLY | O_CLOEXEC);
    int datagram[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagram), 0);
    struct refusal {
        const char* name;
        int file;
        int wake;
        const char* reason;
    } refusals[] = {
        {"a pipe in place of the memory file", pipe_fds[0], good.wake(), "not a memory file"},
        {"a memory file not sealed against shrinking", unsealed.file(), unsealed.wake(), "not sealed"},
        {"a memory file shorter than the layout", short_file.file(), short_file.wake(), "shorter"},
        {"a memory file open for reading only", read_only, good.wake(), "not open for reading and writing"},
        {"a datagram socket in place of the wake eventfd", good.file(), datagram[1], "not an eventfd"},
        {"a pipe in place of the wake eventfd", good.file(), pipe_fds[1], "not an eventfd"},
        {"the file twice", good.file(), good.file(), "not an eventfd"},
    };
    uint32_t value = 1;
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const int sock = connect_board(host.dir() / "board0");
        ASSERT_GE(sock, 0);
        EXPECT_EQ(raw_channel::setup(sock, r.file, r.wake), wire::status_invalid_parameter);
        EXPECT_TRUE(served_by_stream(sock, ++value));
        ::close(sock);
        EXPECT_NE(host.log().find(r.reason), std::string::npos) << host.log();
    }
    {
        SCOPED_TRACE("one descriptor");
        const int sock = connect_board(host.dir() / "board0");
        const int fd = good.file();
        ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_channel, 0, {}, 0), fd));
        auto a = read_answer(sock);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->header.status, wire::status_invalid_parameter);
        EXPECT_TRUE(served_by_stream(sock, ++value));
        ::close(sock);
    }
    const int sock = connect_board(host.dir() / "board0");
    ASSERT_EQ(good.setup(sock), wire::status_success);
    EXPECT_TRUE(served_by_channel(good, 0x1234));
    raw_channel second;
    EXPECT_EQ(second.setup(sock), wire::status_invalid_parameter) << "a connection has one channel";
    EXPECT_TRUE(served_by_channel(good, 0x5678));
    EXPECT_TRUE(served_by_stream(sock, 0x9ABC)) << "the stream serves on beside the channel";
    ::close(sock);
    for (int fd : {pipe_fds[0], pipe_fds[1], read_only, datagram[0], datagram[1]})
        ::close(fd);
}

// Requests the channel cannot carry get their refusal in the channel's answer, and the next request is served.
TEST(HostChannel, RequestsTheChannelCannotCarryAreRefusedInItAndTheConnectionGoesOn)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const int sock = connect_board(host.dir() / "board0");
    raw_channel c;
    ASSERT_EQ(c.setup(sock), wire::status_success);
    const std::vector<uint8_t> output(16, 0x5A);
    struct request_case {
        const char* name;
        wire::channel_request slot;
        uint32_t status;
        uint32_t output_length;   // of the answer
    } cases[] = {
        {"an attach", {wire::kind_attach, 0, 0, 16}, wire::status_invalid_device_request, 16},
        {"an unknown kind", {99, 0, 0, 16}, wire::status_invalid_device_request, 16},
        {"a write with an output", {wire::kind_write, 0, 4, 16}, wire::status_invalid_parameter, 16},
        {"more input than the channel holds", {wire::kind_control, 0, wire::channel_data_bytes + 1, 0},
         wire::status_invalid_parameter, 0},
        {"input and output beyond the channel", {wire::kind_control, 0, 8, wire::channel_data_bytes},
         wire::status_invalid_parameter, 0},
        {"lengths that wrap around", {wire::kind_control, 0, 0xFFFFFFFF, 2}, wire::status_invalid_parameter, 0},
        {"a code the driver does not know", {wire::kind_control, 0x00229999, 0, 16}, wire::status_invalid_device_request,
         16},
    };
    uint32_t value = 100;
    for (const request_case& r : cases) {
        SCOPED_TRACE(r.name);
        const uint32_t sequence = c.post(r.slot, output);
        ASSERT_TRUE(c.wait(sequence));
        const wire::channel_answer a = c.answer();
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.output_length, r.output_length);
        if (r.output_length) {
            EXPECT_EQ(std::memcmp(c.base() + wire::channel_layout::answer_data,
                                  c.base() + wire::channel_layout::request_data + r.slot.input_length, r.output_length),
                      0)
                << "the output comes back as it was";
        }
        EXPECT_TRUE(served_by_channel(c, ++value));
    }
    ::close(sock);
}

// A thread scribbles on the slots and the data of its channel while its client asks (the sequence numbers and the
// asleep words it leaves alone: changing them only makes the client miss its own answers): every request is
// answered, whatever it was when the host copied it, and another client is served right throughout.
TEST(HostChannel, AClientScribblingOnItsChannelFailsOnlyItsOwnRequests)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const int sock = connect_board(host.dir() / "board0");
    raw_channel c;
    ASSERT_EQ(c.setup(sock), wire::status_success);
    std::atomic<bool> stop{false};
    std::thread scribbler([&] {
        std::mt19937 random(7);
        uint8_t* const from = c.base() + wire::channel_layout::request_slot;
        const size_t span = wire::channel_bytes - wire::channel_layout::request_slot;
        while (!stop.load()) {
            for (int i = 0; i < 64; ++i) {
                // Half of the bytes in the slots and the start of the request data, where requests are read.
                const size_t at = i % 2 ? random() % span : random() % 256;
                std::atomic_ref<uint8_t>(from[at]).store(static_cast<uint8_t>(random()), std::memory_order_relaxed);
            }
        }
    });
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    int answered = 0, other_served = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        answered += c.wait(c.post(read_slot(), pio(0x10)));
        ioctl_write_reg(&other, scratch + 0x100, i);
        other_served += ioctl_read_reg(&other, scratch + 0x100) == i;
    }
    stop = true;
    scribbler.join();
    EXPECT_EQ(answered, 2000);
    EXPECT_EQ(other_served, 2000);
    EXPECT_TRUE(served_by_channel(c, 0xCAFE)) << "the channel serves again once the scribbling stopped";
    EXPECT_TRUE(served(other, 0xBEEF));
    pcie_close(&other);
    ::close(sock);
}

// A client that says it sleeps but never waits for its answers, and whose wake eventfd would hold a host that read
// it (a semaphore, set to block, its counter near full: readable for ever): the host answers on, comes to rest
// between requests instead of waking on the eventfd again and again, and another client is served.
TEST(HostChannel, AClientThatNeverWaitsForItsAnswersOrSpoilsItsWakeHoldsUpNobody)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const int sock = connect_board(host.dir() / "board0");
    raw_channel c(wire::channel_bytes, F_SEAL_SHRINK, EFD_CLOEXEC | EFD_SEMAPHORE);
    ASSERT_TRUE(c.ready());
    ASSERT_EQ(c.setup(sock), wire::status_success);
    const uint64_t near_full = 0xfffffffffffffffeull - 10000;   // room for the wakes of the requests below
    ASSERT_EQ(::write(c.wake(), &near_full, sizeof near_full), static_cast<ssize_t>(sizeof near_full));
    c.word(wire::channel_layout::client_asleep).store(1);
    uint32_t last = 0;
    for (int i = 0; i < 3000; ++i) {
        last = c.post(read_slot(), pio(0x10));
        if (!answered_without_waking(c, last))
            break;
    }
    EXPECT_TRUE(c.answered(last)) << "request " << last;
    EXPECT_TRUE(wait_until([&] { return all_threads_in(host.pid(), "SD"); }))
        << "a thread of the host keeps running while nothing is asked";
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    EXPECT_TRUE(served(other, 0x77));
    pcie_close(&other);
    c.word(wire::channel_layout::client_asleep).store(0);
    EXPECT_TRUE(served_by_channel(c, 0x88));
    ::close(sock);
}

// A client killed while it asks through its channel as fast as it can: the host lets go of the channel and
// everything else of the connection, and serves the next client.
TEST(HostChannel, AClientKilledMidRequestLeavesTheHostAsIdleAsBefore)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const idle_state idle = settle(host);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t child = fork_child([&] {
            const int sock = connect_board(host.dir() / "board0");
            raw_channel c;
            if (sock < 0 || c.setup(sock) != wire::status_success)
                return 1;
            for (uint32_t i = 0;; ++i) {
                if (!c.wait(c.post(read_slot(), pio(0x10))))
                    return 2;
                if (i == 100u + static_cast<uint32_t>(round) * 37u)
                    (void)!::write(ready[1], "r", 1);
            }
        });
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        child_reaper reap{child};
        char r = 0;
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        ASSERT_EQ(::read(ready[0], &r, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(channels_mapped(host.pid(), "host_test_channel"), 1);
        stop_child(child, SIGKILL);
        child = -1;
        EXPECT_TRUE(wait_until([&] { return channels_mapped(host.pid(), "host_test_channel") == 0; }));
        expect_back_to_idle(host, idle);
        card_handle next;
        ASSERT_TRUE(pcie_open(&next, 0));
        EXPECT_TRUE(served(next, 0x300 + round));
        pcie_close(&next);
    }
}

// The host ends while a client waits for a shared answer (the host stopped, so the answer cannot come first): the
// request fails as a broken connection, within the test's bound.
TEST(HostChannel, AClientWaitingForASharedAnswerSeesTheHostEnd)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    {
        scoped_request_path shared(request_path::shared, host.dir());
        ASSERT_TRUE(pcie_open(&card, 0));
    }
    ASSERT_TRUE(served(card, 0x42));
    ASSERT_EQ(channels_mapped(host.pid()), 1);
    ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
    // kill(SIGSTOP) returns before a thread that is running on another processor has stopped, and such a thread
    // can still serve a request posted meanwhile.
    ASSERT_TRUE(wait_until([&] { return all_threads_in(host.pid(), "Tt"); }));
    std::atomic<bool> asking{false};
    auto result = std::async(std::launch::async, [&] {
        const driver::PCIE_PIO_MCB_IN in{scratch, 0};
        uint32_t value = 0, returned = 0;
        asking = true;
        const bool ok = cxp::devif::control(card.dev_handle, driver::IOCTL_PCIE_PIO_READ, &in, sizeof in, &value,
                                            sizeof value, &returned);
        return std::make_pair(ok, cxp::devif::last_error());
    });
    ASSERT_TRUE(wait_until([&] { return asking.load(); }));
    host.kill_hard();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [ok, error] = result.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, cxp::devif::error_broken_pipe);
    pcie_close(&card);
}

// The channel lasts as long as its connection; a client told to ask on its stream sets up none and is served
// there; a forked child of a client asks nothing on its parent's connection (the handle is not the
// child's) and leaves the parent's channel serving.
TEST(HostChannel, ChannelsLastAsLongAsTheirConnectionsAndTheSwitchKeepsRequestsOnTheStream)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle shared, stream;
    bool opened = false;
    {
        scoped_request_path on(request_path::shared, host.dir());
        ASSERT_TRUE(pcie_open(&shared, 0));
    }
    EXPECT_EQ(channels_mapped(host.pid()), 1);
    {
        scoped_request_path on(request_path::stream, host.dir());
        opened = pcie_open(&stream, 0);
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(channels_mapped(host.pid()), 1) << "the second client asks on its stream";
    EXPECT_TRUE(served(stream, 0x51));
    EXPECT_TRUE(served(shared, 0x52));

    const pid_t child = fork_child(
        [&] { return !served(shared, 0x53) && cxp::devif::last_error() == cxp::devif::error_invalid_handle ? 0 : 1; });
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child, std::chrono::seconds(30)).code(), 0) << "the child's request on its parent's handle";
    EXPECT_TRUE(served(shared, 0x54)) << "and the parent's channel serves on";

    pcie_close(&shared);
    EXPECT_TRUE(wait_until([&] { return channels_mapped(host.pid()) == 0; }));
    EXPECT_TRUE(served(stream, 0x55));
    pcie_close(&stream);
}
