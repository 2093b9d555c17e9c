// A client's DMA start goes through all of that client's buffers: however long that takes, the board's other clients
// are served meanwhile, and a start whose client goes meanwhile leaves its channel free.
#include <client_support.h>
#include <host_process.h>

#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace host_testing;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr uint32_t lines = 16, line_bytes = 1024, scratch = 0x2310;
constexpr auto bound = std::chrono::seconds(120);   // far above any start on a loaded machine

// Another client of the board: writes a count into a scratch register and reads it back, again and again, and
// receives frames on channel 1, each checked byte by byte and re-armed, until it goes; each round trip's begin and
// end and each frame's arrival are kept.
class counting_client {
public:
    counting_client()
    {
        if (!pcie_open(&card_, 0) || !stream_.open_and_set() || !stream_.start())
            return;
        frames_thread_ = std::thread([this] {
            for (uint32_t b = 0; b < 2; ++b)
                ioctl_dma_add_buf(&stream_.card, b);
            while (!stop_.load()) {
                if (stream_.card.frame_event.wait(std::chrono::milliseconds(100)) != cxp::os::WaitResult::signalled)
                    continue;
                uint32_t index = 0, progress = 0;
                while (ioctl_dma_get_buf(&stream_.card, &index, &progress)) {
                    std::string why;
                    const bool whole = index < 2 && holds_frame(stream_.buffers[index], lines, line_bytes, why);
                    {
                        std::lock_guard lock(mutex_);
                        wrong_ += !whole;
                        frames_.push_back(clock_type::now());
                        cv_.notify_all();
                    }
                    ioctl_dma_add_buf(&stream_.card, index);
                }
            }
        });
        thread_ = std::thread([this] {
            for (uint32_t n = 1; !stop_.load(); ++n) {
                const auto begin = clock_type::now();
                ioctl_write_reg(&card_, scratch, n);
                const uint32_t read = ioctl_read_reg(&card_, scratch);
                const auto end = clock_type::now();
                std::lock_guard lock(mutex_);
                wrong_ += read != n;
                trips_.push_back({begin, end});
                cv_.notify_all();
            }
        });
    }
    ~counting_client()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (frames_thread_.joinable())
            frames_thread_.join();
        if (card_is_open(&card_))
            pcie_close(&card_);
    }
    counting_client(const counting_client&) = delete;
    counting_client& operator=(const counting_client&) = delete;
    bool running() const { return thread_.joinable(); }
    uint64_t wrong() const
    {
        std::lock_guard lock(mutex_);
        return wrong_;
    }
    // Waits (bounded) until that many round trips that began after the time have ended, and that many frames have
    // come after it.
    bool wait_served_after(clock_type::time_point from, size_t count)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] {
            const auto enough = static_cast<std::ptrdiff_t>(count);
            return std::count_if(trips_.begin(), trips_.end(), [&](const trip& t) { return t.begin >= from; }) >=
                       enough &&
                   std::count_if(frames_.begin(), frames_.end(), [&](clock_type::time_point t) { return t >= from; }) >=
                       enough;
        });
    }
    // The longest and the median round trip of those that ended between the two times.
    std::string waits_between(clock_type::time_point from, clock_type::time_point to) const
    {
        std::vector<double> ms;
        {
            std::lock_guard lock(mutex_);
            for (const trip& t : trips_)
                if (t.end >= from && t.end <= to)
                    ms.push_back(std::chrono::duration<double, std::milli>(t.end - t.begin).count());
        }
        if (ms.empty())
            return "no round trip ended";
        std::sort(ms.begin(), ms.end());
        std::ostringstream text;
        text << ms.size() << " round trips, worst " << ms.back() << " ms, median " << ms[ms.size() / 2] << " ms";
        return text.str();
    }

private:
    struct trip {
        clock_type::time_point begin, end;
    };
    card_handle card_;
    dma_client stream_{1, lines, line_bytes};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<trip> trips_;
    std::vector<clock_type::time_point> frames_;
    uint64_t wrong_ = 0;   // register values read back wrong, frames not whole
    std::thread thread_, frames_thread_;
};

// A process's anonymous memory on huge pages, in kB.
uint64_t anonymous_huge_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("AnonHugePages:", 0) == 0)
            return std::strtoull(line.c_str() + 14, nullptr, 10);
    return 0;
}

uint64_t last_number(const std::string& line) { return std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10); }

} // namespace

// A client starts DMA into 32 buffers of 16 MiB, every page written before; the host collapses them into huge pages
// as it locks them, which shows in the client's memory as the start goes on. Meanwhile another client keeps writing a
// register and reading it back, and receives frames on its own channel. Once the collapse has begun, the other
// client is served while it goes on: the client's memory is not yet all collapsed when five of its round trips have
// ended and five of its frames have come (a start that held the board's queue would let them through only after all
// of it). The start then succeeds and its first frame lands whole. A client killed while its start goes through its
// memory leaves the channel free for the next client; a host told to stop then stops, the start answered as failed.
// Where the host may
// not collapse a client's memory (or its buffers are on huge pages already) the start does little, and the case is
// skipped. With CXP_SLOW_START="<memory> <buffers> <MiB> [churn MiB]" (see the slow client) the test measures that
// start instead and prints the other client's waits during it (nothing is judged then).
TEST(HostIsolation, AnotherClientIsServedWhileAClientsDmaStartGoesThroughItsMemory)
{
    const char* measured = std::getenv("CXP_SLOW_START");
    enum class during_the_start { others_served, client_killed, host_stopped };
    for (const during_the_start what :
         {during_the_start::others_served, during_the_start::client_killed, during_the_start::host_stopped}) {
        SCOPED_TRACE(what == during_the_start::others_served   ? "others served during the start"
                     : what == during_the_start::client_killed ? "client killed during its start"
                                                               : "host stopped during the start");
        if (measured && what != during_the_start::others_served)
            break;
        std::vector<std::string> args{"touched", "32", "16"};
        if (measured) {
            args.clear();
            std::istringstream words(measured);
            for (std::string w; words >> w;)
                args.push_back(w);
        }
        host_process host({profile_json(0x80, 200)});
        ASSERT_TRUE(host.ready()) << host.log();
        counting_client other;
        ASSERT_TRUE(other.running());
        line_program slow("host_test_slow_start_client", args, host.dir());
        const std::string sent = slow.line(bound);
        const auto sent_seen = clock_type::now();
        ASSERT_EQ(sent.rfind("start sent ", 0), 0u) << sent << "\n" << host.log();
        if (measured) {
            const std::string answered = slow.line(bound);
            const auto answered_seen = clock_type::now();
            std::cout << args[1] << " x " << args[2] << " MiB of " << args[0] << " memory: " << answered
                      << " ms\n  the other client meanwhile: " << other.waits_between(sent_seen, answered_seen) << "\n";
            EXPECT_EQ(slow.line(bound), "frame ok") << host.log();
            continue;
        }
        const uint64_t before = last_number(sent);
        const bool collapsing = wait_until([&] { return anonymous_huge_kib(slow.pid()) > before || slow.has_output(); },
                                           bound) &&
                                !slow.has_output();
        if (!collapsing) {
            std::cout << "[ SKIPPED  ] the host did not collapse the client's buffers: its start does little here\n";
            return;
        }
        const auto collapse_seen = clock_type::now();
        if (what == during_the_start::host_stopped) {
            ::kill(host.pid(), SIGTERM);
            EXPECT_TRUE(wait_until([&] { return host.log().find(": stopped\n") != std::string::npos; })) << host.log();
            EXPECT_EQ(host.terminate(), 0) << host.log();
            std::string answer;   // after what the board library prints of the failure
            while (answer.rfind("start answered", 0) != 0 && !(answer = slow.line(bound)).empty()) {
            }
            EXPECT_EQ(answer.rfind("start answered failed ", 0), 0u) << answer;
            continue;
        }
        if (what == during_the_start::client_killed) {
            slow.end();
            dma_client next(0, lines, line_bytes);
            ASSERT_TRUE(pcie_open(&next.card, 0));
            ioctl_write_reg(&next.card, 0x2015, lines);
            ASSERT_TRUE(wait_until(
                [&] { return ioctl_dma_set_param(&next.card, line_bytes, lines, line_bytes, line_bytes, 0) && next.start(); },
                bound))
                << "the channel stayed claimed\n" << host.log();
            expect_frames_in_turn(next.card, next.buffers, lines, line_bytes);
            EXPECT_TRUE(ioctl_dma_stop(&next.card));
            continue;
        }
        ASSERT_TRUE(other.wait_served_after(collapse_seen, 5)) << host.log();
        const uint64_t meanwhile = anonymous_huge_kib(slow.pid());
        const std::string answered = slow.line(bound);
        ASSERT_EQ(answered.rfind("start answered ok ", 0), 0u) << answered << "\n" << host.log();
        const uint64_t after = anonymous_huge_kib(slow.pid());
        std::cout << "start of " << args[1] << " x " << args[2] << " MiB: " << last_number(answered)
                  << " ms; the other client's requests ended with " << meanwhile << " of " << after
                  << " kB of the client's memory collapsed\n";
        EXPECT_LT(meanwhile, after) << "the board served another client only once the start was done\n" << host.log();
        EXPECT_EQ(slow.line(bound), "frame ok") << host.log();
        EXPECT_EQ(slow.line(bound), "stopped") << host.log();
        EXPECT_EQ(other.wrong(), 0u);
    }
}
