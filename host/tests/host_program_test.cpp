// The host program: version, start-up, one host per folder, refused profiles, clean stop.
#include <host_process.h>

#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <csignal>
#include <thread>

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace host_testing;

TEST(HostProgram, VersionPrintsAndExitsZero)
{
    temp_folder dir;
    // The run folder is the test's own temporary one, so a host already serving elsewhere on the
    // machine cannot influence the result.
    run_result r = run_host({"--version"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("corvane_cxp_host 1.2.1"), std::string::npos) << r.output;
}

TEST(HostProgram, RefusesBadCommandLinesAndProfilesWithTheReason)
{
    // Refusals are checked from the outside: the exit code, the reason in the output, and the
    // absence of a served board. All cases here expect exit code 2, while a host that finds its
    // folder already taken ends with 1.
    temp_folder dir;
    // This is well-formed JSON, so the refusal has to come from what the profile says and not from
    // its syntax.
    const auto bad = dir.write("bad.json", R"({"device_id": "0x80", "links": 99})");
    const auto good = dir.write("good.json", profile_json());
    struct {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    } cases[] = {
        {{}, 2, "Usage"},
        {{"--frobnicate"}, 2, "Usage"},
        {{(dir.path() / "missing.json").string()}, 2, "no such profile file or folder"},
        {{good.string(), bad.string()}, 2, "bad.json"},
    };
    // The last case pairs an acceptable profile with a refused one, listed second: one bad profile
    // must keep the whole host from starting, including the board that was read first. The cases
    // share one run folder, so a board0 left by an earlier case would also fail the later ones.
    for (const auto& c : cases) {
        run_result r = run_host(c.args, dir.path() / "run");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "board0")) << "nothing is served after a refusal";
    }
}

TEST(HostProgram, PublishesOneSocketPerBoardAndLogsEach)
{
    // The socket names follow the order of the profiles, not their device ids: 0x80 becomes board0
    // and 0x83 becomes board1.
    host_process host({profile_json(0x80), profile_json(0x83)});
    ASSERT_TRUE(host.ready()) << host.log();
    for (const char* name : {"board0", "board1"}) {
        struct stat st {};
        ASSERT_EQ(::stat((host.dir() / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type bits and keeps the permissions. On Linux, connecting to a
        // Unix socket needs write permission on it, so 0660 admits the owner and the group and
        // nobody else.
        EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
        EXPECT_NE(host.log().find(std::string(name) + ":"), std::string::npos) << host.log();
    }
    EXPECT_NE(host.log().find("device id 0x83"), std::string::npos) << host.log();
}

TEST(HostProgram, ABoardSocketAcceptsConnectionsFromTheMomentItsNameAppears)
{
    // A client started together with the host (the suite's start script, a test) connects as soon as it sees a
    // board's name; the name must not stand for a socket that does not listen yet.
    for (int round = 0; round < 5; ++round) {
        // The order of the set-up matters: the folder must exist before it can be watched, and the
        // watch must be in place before the host is spawned, or a name could appear unseen.
        temp_folder scratch;
        const auto run = scratch.path() / "run";
        std::filesystem::create_directory(run);
        ::chmod(run.c_str(), 0700);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // A name can appear by being created in place or by being renamed into place. Both are
        // watched, so the test holds whichever way the host publishes its sockets.
        ASSERT_GE(::inotify_add_watch(watch, run.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        const auto p0 = scratch.write("p0.json", profile_json());
        const auto p1 = scratch.write("p1.json", profile_json(0x81));
        pid_t pid = spawn(host_program(), {p0.string(), p1.string()}, run, scratch.path() / "host.log");
        ASSERT_GT(pid, 0);
        std::vector<std::string> connected;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connected.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            // The short poll timeout brings the loop back to its deadline check even when the host
            // never publishes anything.
            if (::poll(&p, 1, 100) != 1)
                continue;
            // The buffer is read in place as inotify_event records, so it needs their alignment.
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                // Records vary in length: the fixed part is followed by len bytes of padded name.
                // A record with a 16-byte name field on a 16-byte fixed part moves the offset by
                // 32. The step is taken before the name is filtered, so a skipped record cannot
                // stall the loop.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? e->name : "";
                // Other entries in the folder, such as temporary names starting with a dot,
                // promise nothing to a client and are passed over.
                if (name != "board0" && name != "board1")
                    continue;
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                const std::string path = (run / name).string();
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(fd, 0);
                // There is one attempt and no retry on purpose: a retry would hide the very gap
                // between the name's appearance and the listening socket that this test looks for.
                EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
                    << name << " appeared before it listened: " << std::strerror(errno);
                ::close(fd);
                // The name counts as seen even if the connect failed, so the loop still ends after
                // two boards and the failure is reported once per name.
                connected.push_back(name);
            }
        }
        ::close(watch);
        EXPECT_EQ(connected.size(), 2u) << read_text(scratch.path() / "host.log");
        EXPECT_EQ(stop_child(pid, SIGTERM).code(), 0);
        // The host has ended by now, so whatever remains is what its clean-up left. Comparing
        // rfind at position 0 with 0 is a starts-with test for the .board prefix.
        for (const auto& e : std::filesystem::directory_iterator(run))
            EXPECT_NE(e.path().filename().string().rfind(".board", 0), 0u) << "left behind: " << e.path();
    }
}

TEST(HostProgram, SecondHostOnTheSameFolderRefusesToStart)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    temp_folder scratch;
    const auto profile = scratch.write("p.json", profile_json());
    // The second host gets a valid profile and the first one's folder, so the occupied folder is
    // the reason left for refusing.
    run_result second = run_host({profile.string()}, host.dir());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.output.find("another driver host is already serving"), std::string::npos) << second.output;
    // The first host still serves its board.
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    // Writing a value and reading it back needs a live host behind the socket, so this also shows
    // that the refused start did not remove or replace the first host's socket.
    ioctl_write_reg(&card, 0x2015, 9);
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 9u);
    pcie_close(&card);
}

TEST(HostProgram, SigtermStopsRunningChannelsAndRemovesTheSockets)
{
    auto host = std::make_unique<host_process>(std::vector<std::string>{profile_json(), profile_json(0x81)});
    ASSERT_TRUE(host->ready()) << host->log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    // One frame is 16 lines of 1024 bytes, which is the 16384 bytes allocated here. The buffer is
    // declared outside the DMA calls because it has to stay alive for as long as the channel may
    // write to it.
    std::vector<uint8_t> buffer(16 * 1024);
    uint64_t address = reinterpret_cast<uint64_t>(buffer.data());
    ioctl_write_reg(&card, 0x2015, 16);
    ASSERT_TRUE(ioctl_dma_set_param(&card, 1024, 16, 1024, 1024, 0));
    ASSERT_TRUE(ioctl_dma_start(&card, &address, 1, buffer.size(), 0));

    // The channel has been started and not stopped, and the client still holds its connection: the
    // host must end cleanly without waiting for the client to do either.
    EXPECT_EQ(host->terminate(), 0) << host->log();
    const std::string log = host->log();
    EXPECT_NE(log.find("stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(host->dir() / "board0"));
    EXPECT_FALSE(std::filesystem::exists(host->dir() / "board1"));
    // The client sees the host gone as a failed request, not a hang.
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 0u);
    // The zero returned above could also be a register's content, so the error code is what proves
    // the failure. It is read straight after the failed request, before another call can change
    // it.
    EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_broken_pipe);
    pcie_close(&card);
}

TEST(HostProgram, StaleSocketsOfADeadHostAreReplaced)
{
    temp_folder scratch;
    const auto profile = scratch.write("p.json", profile_json());
    auto first = std::make_unique<host_process>(std::vector<std::string>{profile_json(), profile_json()});
    ASSERT_TRUE(first->ready());
    // A hard kill gives the host no chance to clean up, so the socket files of both its boards
    // stay in the folder for the next host to deal with.
    first->kill_hard();
    // A new host on the same folder with one board: board1 of the dead host must not stay listed.
    const auto dir = first->dir();
    pid_t pid = spawn(host_program(), {profile.string()}, dir, scratch.path() / "host.log");
    ASSERT_GT(pid, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The log is the sign that the new host is up. If the time runs out the loop simply ends, and
    // the checks below report the failure.
    while (read_text(scratch.path() / "host.log").find("serving") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> boards;
    EXPECT_TRUE(cxp::devif::list_interfaces(boards));
    // Two entries here would mean that the dead host's board1 is still offered to clients with
    // nobody behind it.
    EXPECT_EQ(boards.size(), 1u);
    card_handle card;
    // Opening board 0 tells a replaced socket from a leftover one: the name alone would exist in
    // both cases, but a dead host's socket accepts no connection.
    EXPECT_TRUE(pcie_open(&card, 0));
    pcie_close(&card);
    EXPECT_EQ(stop_child(pid, SIGTERM).code(), 0);
}

TEST(HostProgram, StopSignalsRunTheCleanUpWhenTheBoardsHaveCameras)
{
    // Loading a profile with cameras starts their threads: none of them may take a stop signal.
    const std::string with_cameras = R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4,
"port_version": 1, "firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00010005", "stage2_id": 1},
"cameras": [{"links": [0], "serial": "SIM00000001"}, {"links": [1], "serial": "SIM00000002"}]})";
    // Each signal gets a fresh host. Left to its default action, any of the three would kill the
    // process outright, so exit code 0 together with the log lines shows that the host handled it
    // and ran its clean-up.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        host_process host({with_cameras, with_cameras});
        ASSERT_TRUE(host.ready()) << host.log();
        EXPECT_EQ(stop_child(host.pid(), signal).code(), 0) << host.log();
        // The process has already been waited for and its pid may be reused, so the wrapper has to
        // let go of it before it is destroyed.
        host.forget();
        const std::string log = host.log();
        EXPECT_NE(log.find("signal " + std::to_string(signal) + " received, stopping"), std::string::npos) << log;
        EXPECT_NE(log.find("stopped"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(host.dir() / "board0"));
        EXPECT_FALSE(std::filesystem::exists(host.dir() / "board1"));
    }
}

TEST(HostProgram, ServesOnlyFromARuntimeFolderNobodyElseCanWrite)
{
    temp_folder scratch;
    const auto profile = scratch.write("p.json", R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4,
"topology": 4, "port_version": 1, "devices": {"flash": {"file": "board0_flash.bin"}}})");
    const auto outside = scratch.path() / "outside.bin";
    // The text is 19 bytes long, which is the size checked after each case: a host that followed
    // the link and wrote or truncated the file would normally change it.
    std::ofstream(outside) << "someone else's file";
    struct {
        const char* name;
        std::function<bool(const std::filesystem::path&)> plant;   // false: the case cannot be set up here
        std::string says;
    } cases[] = {
        {"world-writable folder", [](const auto& dir) { return ::chmod(dir.c_str(), 0777) == 0; },
         "is writable by others (mode 0777)"},
        {"group-writable folder", [](const auto& dir) { return ::chmod(dir.c_str(), 0770) == 0; },
         "is writable by others (mode 0770)"},
        {"folder of another user", [](const auto& dir) { return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0; },
         "belongs to user 65534"},
        {"link in place of the flash file",
         [&](const auto& dir) {
             std::filesystem::create_symlink(outside, dir / "board0_flash.bin");
             return true;
         },
         "is a link; links are not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new folder with mode 0700, so the planted condition is the one
        // thing that differs from an acceptable folder and cannot carry over to the next case.
        temp_folder folder;
        const auto dir = folder.path() / "run";
        std::filesystem::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        // Giving a folder to another user takes root. The plant function tests the effective user
        // first and returns false without it, so an ordinary run skips that case instead of
        // failing.
        if (!c.plant(dir)) {
            std::printf("skipped: %s (needs root)\n", c.name);
            continue;
        }
        const auto log = folder.path() / "host.log";
        pid_t pid = spawn(host_program(), {profile.string()}, dir, log);
        ASSERT_GT(pid, 0);
        const int code = wait_child(pid, std::chrono::seconds(30)).code();
        EXPECT_GT(code, 0) << "the host refuses to start";
        const std::string output = read_text(log);
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(dir / "board0")) << "nothing is served";
        EXPECT_EQ(std::filesystem::file_size(outside), 19u) << "the link's target is left as it was";
    }
}

namespace {
// The child of `parent` running the host program, once it runs (0 when none came within the bound).
pid_t host_child_of(pid_t parent, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    do {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Entries of /proc whose names are not purely digits are not processes.
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = read_text(entry.path() / "stat");
            // The process name stands in parentheses and may itself contain spaces or parentheses,
            // so the first opening and the last closing one delimit it. In "42 (a) b) S 7" the
            // name is "a) b", the state S sits at close + 2 and the parent's pid starts at close +
            // 4. Text without parentheses, as from a process that just ended, is skipped.
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
                continue;
            // After the name: state, then the parent's pid.
            const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', close + 2) + 1));
            // Linux keeps only the first 15 characters of a process name, hence the shortened
            // text. Between fork and exec the child still carries the benchmark's name, so a match
            // also means that the host program itself is running.
            if (ppid == parent && stat.compare(open + 1, close - open - 1, "corvane_cxp_hos") == 0)
                return static_cast<pid_t>(std::stol(name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return 0;
}
} // namespace

// A stop signal to the host benchmark ends it and the driver host it started, which stops cleanly and leaves no
// folder behind: a host left behind would keep its board running for nobody.
TEST(HostBench, AStopSignalEndsTheBenchmarkAndTheHostItStarted)
{
    const std::string bench = std::string(CXP_BIN_DIR) + "/cxp_host_bench";
    ASSERT_EQ(::access(bench.c_str(), X_OK), 0) << bench;
    // The benchmark's children come back to this process when it dies, so that the host's exit can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const pid_t pid = fork_child([&] {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(bench.c_str(), bench.c_str(), "2000", static_cast<char*>(nullptr));
            // Reached only if the exec failed; 127 is the shell's customary code for a command
            // that could not be run.
            return 127;
        });
        ASSERT_GT(pid, 0);
        // The host has to be found while the benchmark lives: once the benchmark dies the host
        // gets a new parent and this search by parent pid would miss it.
        const pid_t host = host_child_of(pid, std::chrono::seconds(30));
        if (host == 0)
            stop_child(pid, SIGKILL);
        ASSERT_NE(host, 0) << "the benchmark started no host";
        // The host's folder: the one that holds its first profile (the arguments are there once its start is done,
        // a moment after its name).
        std::string cmdline;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The arguments in cmdline each end with a NUL, so two of them mean that the program name
        // and the first profile's path are both complete.
        while (std::count(cmdline.begin(), cmdline.end(), '\0') < 2 && std::chrono::steady_clock::now() < bound) {
            cmdline = read_text("/proc/" + std::to_string(host) + "/cmdline");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Skipping the first string and its NUL leads to the first profile's path, and the next
        // NUL ends it there. For "host", NUL, "/tmp/x/p.json", NUL the folder is /tmp/x.
        const std::filesystem::path folder =
            std::filesystem::path(cmdline.c_str() + std::strlen(cmdline.c_str()) + 1).parent_path();
        // The folder must be seen to exist now, or the later check that it is gone would prove
        // nothing.
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << "host arguments: " << cmdline;
        ::kill(pid, signal);
        // The benchmark stops its host first (a bounded TERM, then KILL): its own end comes within twice that.
        const auto bench_end = wait_child(pid, std::chrono::seconds(90));
        ASSERT_TRUE(bench_end.ended()) << "the benchmark did not end";
        // The benchmark must die of the signal itself, not exit with a code, so that whoever
        // started it can tell that it was interrupted.
        EXPECT_EQ(bench_end.signal, signal) << "exit code " << bench_end.exit_code;
        // This wait has to follow the benchmark's end: until then the host is the benchmark's
        // child, and a process can wait only for its own children.
        EXPECT_EQ(wait_child(host, std::chrono::seconds(30)).code(), 0) << "the host did not stop cleanly";
        EXPECT_FALSE(std::filesystem::exists(folder)) << "the host's folder was left behind: " << folder;
        // The benchmark's helper processes (parent-death signal) come back here as well.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
