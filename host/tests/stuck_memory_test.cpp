// A client whose memory does not answer (a write into it waits without end) loses its own frames: the board's other
// clients keep their frames and their registers, and the host stops when told to.
#include <client_support.h>
#include <host_process.h>

#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
class stuck_client {
public:
    stuck_client(const std::vector<std::string>& args, const std::filesystem::path& devdir)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> text{std::string(CXP_BIN_DIR) + "/host_test_stuck_client"};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : text)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        child_environment env(devdir);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0)
            pid_ = pid;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~stuck_client()
    {
        end();
        if (out_ >= 0)
            ::close(out_);
    }
    stuck_client(const stuck_client&) = delete;
    stuck_client& operator=(const stuck_client&) = delete;

    // The next line it printed; empty when none came within the bound.
    std::string line(std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        std::string text;
        char c;
        while (pid_ > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 || ::read(out_, &c, 1) != 1)
                return {};
            if (c == '\n')
                return text;
            text += c;
        }
        return {};
    }
    // Waits (bounded) for a "lost=N" line with N at least the given count; the last count seen.
    uint64_t wait_lost(uint64_t at_least)
    {
        uint64_t lost = 0;
        const auto end = std::chrono::steady_clock::now() + served_bound;
        while (lost < at_least && std::chrono::steady_clock::now() < end) {
            const std::string l =
                line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (l.rfind("lost=", 0) == 0)
                lost = std::strtoull(l.c_str() + 5, nullptr, 10);
            else if (l.empty())
                break;
        }
        return lost;
    }
    void end()
    {
        if (const pid_t pid = pid_.exchange(-1); pid > 0) {
            stop_child(pid, SIGKILL);
        }
    }

private:
    std::atomic<pid_t> pid_{-1};
    int out_ = -1;
};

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
        const auto mount_folder = host.dir().parent_path() / "mount";
        std::filesystem::create_directory(mount_folder);
        const std::string mode = c.mode;
        const uint32_t frames = c.stuck ? 400 : 2000;
        std::vector<std::string> args{mode, "0"};
        if (mode == "fuse")
            args.push_back(mount_folder.string());
        if (mode == "churn")
            args.push_back(churn);
        stuck_client stuck(args, host.dir());
        const std::string first = stuck.line();
        if (first.rfind("skip:", 0) == 0) {
            std::cout << "[ SKIPPED  ] " << mode << ": the system refuses what the case needs: " << first << "\n";
            continue;
        }
        ASSERT_EQ(first, "ready") << host.log();
        // The stuck client's first frame holds its memory; the board loses its frames past the few it keeps landing.
        // Meanwhile the other client is served: its frames, and its registers.
        auto lost_at_first = std::async(std::launch::async, [&] { return c.stuck ? stuck.wait_lost(20) : 0; });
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
            EXPECT_GE(stuck.wait_lost(200), 200u) << "the stuck client lost fewer frames than the other received\n"
                                                  << host.log();
            EXPECT_EQ(count_of(host.log(), stall_line), 1u) << host.log();
            // The host finishes its work on SIGTERM whatever the client's memory does. A thread inside a FUSE read that
            // the file system took and never answers cannot end, even when killed, until that file system goes: the
            // host process itself ends once the stuck client has gone.
            const auto asked = std::chrono::steady_clock::now();
            ::kill(host.pid(), SIGTERM);
            EXPECT_TRUE(wait_until([&] { return host.log().find(": stopped\n") != std::string::npos; })) << host.log();
            std::cout << mode << ": the host stopped "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
                      << " s after SIGTERM\n";
            if (mode == "fuse" || leak_check_at_exit)
                stuck.end();
            EXPECT_EQ(host.terminate(), 0) << host.log();
        }
    }
}
