// A client whose memory does not answer (a write into it waits without end) loses its own frames: the board's other
// clients keep their frames and their registers, and the host stops when told to.
#include <client_support.h>
#include <host_process.h>

#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace host_testing;

namespace {

constexpr uint32_t lines = 16, line_bytes = 1024;
constexpr auto served_bound = std::chrono::seconds(60);   // far above any run on a loaded machine
const std::string stall_line = "a DMA write into the client's memory has not ended";

// A sanitized host checks for leaks as it exits, which stops every thread first: a thread waiting in a client's
// memory cannot stop, so such a host ends only once that memory lets go.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool leak_check_at_exit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool leak_check_at_exit = true;
#else
constexpr bool leak_check_at_exit = false;
#endif
#else
constexpr bool leak_check_at_exit = false;
#endif

// The stuck client program, its standard output read line by line; killed and reaped at the end of the scope.
class stuck_client : public line_program {
public:
    stuck_client(const std::vector<std::string>& args, const std::filesystem::path& devdir)
        : line_program("host_test_stuck_client", args, devdir)
    {
    }
};

// Waits (bounded) for a "lost=N" line of the stuck client with N at least the given count; the last count seen.
uint64_t wait_lost(line_program& stuck, uint64_t at_least)
{
    uint64_t lost = 0;
    const auto end = std::chrono::steady_clock::now() + served_bound;
    while (lost < at_least && std::chrono::steady_clock::now() < end) {
        const std::string l =
            stuck.line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (l.rfind("lost=", 0) == 0)
            lost = std::strtoull(l.c_str() + 5, nullptr, 10);
        else if (l.empty())
            break;
    }
    return lost;
}

// The stuck client's arguments: the mode, channel 0, for FUSE a mount folder beside the host's folder, then `more`.
std::vector<std::string> stuck_arguments(const host_process& host, const std::string& mode,
                                         const std::vector<std::string>& more)
{
    std::vector<std::string> args{mode, "0"};
    if (mode == "fuse") {
        const auto mount_folder = host.dir().parent_path() / "mount";
        std::filesystem::create_directory(mount_folder);
        args.push_back(mount_folder.string());
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// True (and the case reported as skipped) when the stuck client's first line says the system refuses what the mode
// needs.
bool refused_by_the_system(const std::string& mode, const std::string& first)
{
    if (first.rfind("skip:", 0) != 0)
        return false;
    std::cout << "[ SKIPPED  ] " << mode << ": the system refuses what the case needs: " << first << "\n";
    return true;
}

// Sends the host SIGTERM and waits (bounded) for its "stopped" line; the seconds that took.
double stop_host(host_process& host)
{
    const auto asked = std::chrono::steady_clock::now();
    ::kill(host.pid(), SIGTERM);
    EXPECT_TRUE(wait_until([&] { return host.log().find(": stopped\n") != std::string::npos; })) << host.log();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
}

struct received {
    uint32_t frames = 0;
    double seconds = 0, longest_gap_ms = 0;
};

// Frames into the client's two buffers, each re-armed as it completes and checked byte by byte, until the count
// has come or the bound has passed.
received receive_frames(dma_client& c, uint32_t count, std::chrono::milliseconds bound)
{
    received r;
    const auto start = std::chrono::steady_clock::now(), end = start + bound;
    auto last = start;
    for (uint32_t b = 0; b < 2; ++b)
        EXPECT_TRUE(ioctl_dma_add_buf(&c.card, b));
    while (r.frames < count && std::chrono::steady_clock::now() < end) {
        if (c.card.frame_event.wait(std::chrono::milliseconds(100)) != cxp::os::WaitResult::signalled)
            continue;
        uint32_t index = 0, progress = 0;
        while (r.frames < count && ioctl_dma_get_buf(&c.card, &index, &progress)) {
            const auto now = std::chrono::steady_clock::now();
            const double gap_ms = std::chrono::duration<double, std::milli>(now - last).count();
            r.longest_gap_ms = std::max(r.longest_gap_ms, gap_ms);
            last = now;
            std::string why;
            EXPECT_TRUE(index < 2 && holds_frame(c.buffers[index], lines, line_bytes, why)) << r.frames << ": " << why;
            ++r.frames;
            EXPECT_TRUE(ioctl_dma_add_buf(&c.card, index));
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

} // namespace

// One client streams into memory whose writes never end, on channel 0: memory left to a userfault descriptor that
// nobody serves, or a private mapping of a FUSE file whose reads are never answered (its file system in the client's
// own mount namespace). It loses its own frames, counted by the board and logged once by the host; a client on
// channel 1 receives its frames and its register reads answer; the host stops on SIGTERM.
// With CXP_CHURN_MIB set, the test measures instead the other client beside one that changes the protection of that
// much of its memory without pause on two threads (nothing is stuck there: the figures are printed, not judged).
TEST(HostIsolation, AClientWhoseMemoryNeverAnswersLosesOnlyItsOwnFrames)
{
    const char* churn = std::getenv("CXP_CHURN_MIB");
    const struct {
        const char* mode;
        bool stuck;
    } cases[] = {{"userfault", true}, {"fuse", true}, {"churn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.stuck == (churn != nullptr))
            continue;
        host_process host({profile_json(0x80, 200)});
        ASSERT_TRUE(host.ready()) << host.log();
        const std::string mode = c.mode;
        const uint32_t frames = c.stuck ? 400 : 2000;
        const std::vector<std::string> more = c.stuck ? std::vector<std::string>{} : std::vector<std::string>{churn};
        stuck_client stuck(stuck_arguments(host, mode, more), host.dir());
        const std::string first = stuck.line();
        if (refused_by_the_system(mode, first))
            continue;
        ASSERT_EQ(first, "ready") << host.log();
        // The stuck client's first frame holds its memory; the board loses its frames past the few it keeps landing.
        // Meanwhile the other client is served: its frames, and its registers.
        auto lost_at_first = std::async(std::launch::async, [&] { return c.stuck ? wait_lost(stuck, 20) : 0; });
        auto served = std::async(std::launch::async, [&] {
            dma_client other(1, lines, line_bytes);
            if (!other.open_and_set() || !other.start())
                return received{};
            const received r = receive_frames(other, frames, served_bound);
            ioctl_write_reg(&other.card, 0x2010, 23);   // a plain register of the stream window
            EXPECT_EQ(ioctl_read_reg(&other.card, 0x2010), 23u);
            EXPECT_TRUE(ioctl_dma_stop(&other.card));
            return r;
        });
        const auto wait_bound = served_bound + std::chrono::seconds(30);
        if (served.wait_for(wait_bound) != std::future_status::ready) {
            ADD_FAILURE() << "the other client was not served within " << wait_bound.count()
                          << " s while the stuck client's memory held its write\n" << host.log();
            stuck.end();   // its memory lets go once it has gone
            served.wait();
            continue;
        }
        const received r = served.get();
        std::cout << mode << ": the other client received " << r.frames << " frames in " << r.seconds << " s ("
                  << r.frames / r.seconds << " frames/s), longest gap " << r.longest_gap_ms << " ms\n";
        EXPECT_EQ(r.frames, frames) << host.log();
        if (c.stuck) {
            EXPECT_GE(lost_at_first.get(), 20u) << "the stuck client's frames are not counted as lost\n" << host.log();
            EXPECT_GE(wait_lost(stuck, 200), 200u) << "the stuck client lost fewer frames than the other received\n"
                                                  << host.log();
            EXPECT_EQ(count_of(host.log(), stall_line), 1u) << host.log();
            // The host finishes its work on SIGTERM whatever the client's memory does. A thread inside a FUSE read that
            // the file system took and never answers cannot end, even when killed, until that file system goes: the
            // host process itself ends once the stuck client has gone.
            std::cout << mode << ": the host stopped " << stop_host(host) << " s after SIGTERM\n";
            if (mode == "fuse" || leak_check_at_exit)
                stuck.end();
            EXPECT_EQ(host.terminate(), 0) << host.log();
        }
    }
}

namespace {

// What the other client saw while the stuck client stopped and started its channel again.
struct watched {
    uint64_t reads = 0, reads_in_stop = 0;   // its register reads; those served while the stuck client's stop was held
    uint64_t frames = 0, frames_in_stop = 0; // its frames; those collected between two reads served in a stop
    // While the stuck client cycled: how long each register read took, the frames collected and the time.
    std::vector<double> read_ms;
    uint64_t frames_cycling = 0;
    double seconds_cycling = 0;
};

// The other client reads the stuck client's channel's run and status registers in one block (one request the board
// serves at once) and collects its own frames, until told to end. A stop's first step turns the run off, its last
// clears the channel (busy goes off): the run off with the channel still busy is seen only by a request the board
// served while that stop was under way. The figures of the time the stuck client cycles end when `cycled` is set.
watched watch_stopping_channel(dma_client& other, uint32_t stuck_channel, const std::atomic<bool>& cycled,
                               const std::atomic<bool>& end, std::atomic<uint64_t>& in_stop_seen)
{
    watched w;
    for (uint32_t b = 0; b < 2; ++b)
        EXPECT_TRUE(ioctl_dma_add_buf(&other.card, b));
    const cxp_driver::PCIE_PIO_BLOCK block{0, 1, 0x20 + 0x10 * stuck_channel, 2};   // run, status
    const auto start = std::chrono::steady_clock::now();
    bool previous_in_stop = false;
    while (!end.load()) {
        uint32_t words[2] = {};
        uint32_t returned = 0;
        const auto asked = std::chrono::steady_clock::now();
        if (!cxp::devif::control(other.card.dev_handle, cxp_driver::IOCTL_PCIE_PIO_BLOCK, &block, sizeof block, words,
                                 sizeof words, &returned)) {
            ADD_FAILURE() << "the other client's register read failed";
            break;
        }
        const bool cycling = !cycled.load();
        if (cycling)
            w.read_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        ++w.reads;
        const bool in_stop = (words[0] & 1) == 0 && (words[1] & 1) != 0;
        if (in_stop) {
            ++w.reads_in_stop;
            in_stop_seen.fetch_add(1);
        }
        uint64_t frames = 0;
        uint32_t index = 0, progress = 0;
        while (ioctl_dma_get_buf(&other.card, &index, &progress)) {
            std::string why;
            EXPECT_TRUE(index < 2 && holds_frame(other.buffers[index], lines, line_bytes, why))
                << w.frames << ": " << why;
            EXPECT_TRUE(ioctl_dma_add_buf(&other.card, index));
            ++frames;
        }
        w.frames += frames;
        if (previous_in_stop && in_stop)
            w.frames_in_stop += frames;
        previous_in_stop = in_stop;
        if (cycling) {
            w.frames_cycling = w.frames;
            w.seconds_cycling = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    return w;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

// A client whose memory never answers stops and starts its channel in a loop: each stop waits (bounded) for the
// frame write in flight into that memory, and meanwhile the board serves its other clients: another client's
// register reads and frames are answered while the stop is outstanding. Each stop answers and the channel starts
// again; once the client has died with a stop outstanding the next client starts on the channel; the host stops on
// SIGTERM with such a stop outstanding.
TEST(HostIsolation, AStuckClientsStopHoldsUpNoOtherClient)
{
    constexpr int cycles = 5;
    for (const std::string mode : {"userfault", "fuse"}) {
        SCOPED_TRACE(mode);
        host_process host({profile_json(0x80, 200)});
        ASSERT_TRUE(host.ready()) << host.log();
        const std::vector<std::string> args = stuck_arguments(host, mode, {"cycle"});
        stuck_client stuck(args, host.dir());
        const std::string first = stuck.line();
        if (refused_by_the_system(mode, first))
            continue;
        ASSERT_EQ(first, "ready") << host.log();

        dma_client other(1, lines, line_bytes);
        ASSERT_TRUE(other.open_and_set() && other.start()) << host.log();
        std::atomic<bool> cycled{false}, end{false};
        std::atomic<uint64_t> in_stop_seen{0};
        auto watcher =
            std::async(std::launch::async, [&] { return watch_stopping_channel(other, 0, cycled, end, in_stop_seen); });

        // Whole cycles: each stop answers (ok, or failed once its bound passed) and the channel starts again.
        int stops = 0, answered = 0, started = 0;
        std::vector<std::string> unexpected;
        const auto bound = std::chrono::steady_clock::now() + served_bound;
        while (started < cycles && std::chrono::steady_clock::now() < bound) {
            const std::string l = stuck.line(served_bound);
            if (l.empty())
                break;
            if (l == "stop sent")
                ++stops;
            else if (l.rfind("stop answered", 0) == 0)
                ++answered;
            else if (l == "started")
                ++started;
            else if (l != "not busy")
                unexpected.push_back(l);
        }
        cycled = true;
        EXPECT_EQ(started, cycles) << host.log();
        EXPECT_EQ(answered, started);
        EXPECT_EQ(stops, answered);
        EXPECT_TRUE(unexpected.empty()) << unexpected.front();
        // The driver's lines about those stops are the stuck client's (named by its pid, limited with its other lines).
        const std::string log = host.log();
        const std::string busy_line = "pcie_dma: fpga:00:00:0 dma:0, channel still busy after 1000 ms";
        size_t busy_lines = 0, named = 0;
        for (size_t at = log.find(busy_line); at != std::string::npos; at = log.find(busy_line, at + 1)) {
            const size_t line_start = log.rfind('\n', at) + 1;
            ++busy_lines;
            named += log.substr(line_start, at - line_start).find(": pid ") != std::string::npos;
        }
        EXPECT_GE(busy_lines, 1u) << log;
        EXPECT_EQ(named, busy_lines) << log;

        // A stop sent, and seen under way by the other client.
        const auto stop_under_way = [&](stuck_client& client) {
            std::string l;
            while (!(l = client.line(served_bound)).empty() && l != "stop sent") {
            }
            const uint64_t before = in_stop_seen.load();
            return l == "stop sent" && wait_until([&] { return in_stop_seen.load() > before; }, served_bound);
        };
        // The stuck client dies with a stop outstanding: the channel is free again for the next client, which starts
        // on it and stops and starts in its turn.
        EXPECT_TRUE(stop_under_way(stuck))
            << "the other client was not served while the stuck client's stop was outstanding\n" << host.log();
        stuck.end();
        stuck_client next(args, host.dir());
        EXPECT_EQ(next.line(), "ready") << host.log();
        // The host stops with the next client's stop outstanding.
        EXPECT_TRUE(stop_under_way(next)) << host.log();
        end = true;
        const watched w = watcher.get();
        std::cout << mode << ": while the stuck client stopped and started " << stops
                  << " times, the other client's register reads took median " << percentile(w.read_ms, 0.5)
                  << " ms, worst " << percentile(w.read_ms, 1.0) << " ms (" << w.read_ms.size()
                  << " reads), and it received "
                  << w.frames_cycling << " frames in " << w.seconds_cycling << " s ("
                  << static_cast<double>(w.frames_cycling) / w.seconds_cycling << " frames/s); " << w.reads_in_stop
                  << " reads and " << w.frames_in_stop << " frames answered while a stop was outstanding\n";
        EXPECT_GE(w.reads_in_stop, 20u) << host.log();
        EXPECT_GE(w.frames_in_stop, 5u) << host.log();

        std::cout << mode << ": the host stopped " << stop_host(host) << " s after SIGTERM with a stop outstanding\n";
        EXPECT_EQ(count_of(host.log(), "completed twice"), 0u) << host.log();
        if (mode == "fuse" || leak_check_at_exit)
            next.end();
        EXPECT_EQ(host.terminate(), 0) << host.log();
    }
}
