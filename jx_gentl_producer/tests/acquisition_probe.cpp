// A consumer process for the acquisition tests, against the boards its driver host serves. By its argument:
// - none: acquires from the first camera until it is killed, printing "frames N" after every 5 frames it
//   received, so that a test knows it is acquiring;
// - "race IFClose" or "race TLClose": for several rounds, one thread per stream registers and unregisters the
//   stream's new-buffer event in a loop while the main thread closes the interfaces (or the system) under it;
//   prints "rounds done" when every round ended (a lock-order fault hangs it instead);
// - "closelib": calls GCCloseLib while the first camera acquires into the consumer's own buffers, marks them,
//   initialises the library again, acquires from the same camera into new buffers and checks that the marked
//   ones stayed as marked; then ends with GCCloseLib during an acquisition and unloads the library. Prints what
//   it found and exits 0 when everything held;
// - "leave TLClose" or "leave GCCloseLib": acquires from the first camera, then calls only that and exits;
// - "fork closelib|closes|exit HOSTLOG": acquires from the first camera and takes 20 frames, forks a child that
//   calls GCCloseLib, or DSClose, DevClose, IFClose, TLClose and GCCloseLib, or exit, waits for the child's end,
//   takes 20 frames again, and prints "frames before B after A" (the frames of each 20 that came, each within the
//   frame wait), "child code C ms M" (the child's exit code: 0 when every call answered as a child's should and
//   the child kept no connection to a board; -1 when it did not end by itself within a minute; the time from the
//   fork to its end) and "host log lines L" (lines the host log HOSTLOG gained from the fork to the end of the
//   second 20 frames);
// - "cut HOSTPID": acquires from the first camera, then ends the producer's connections to the first board
//   under the running play thread (the driver host stops the channel with the handle), waits until the stream
//   says it is no longer grabbing and prints "grabbing G", then "cpu ms self S host H": the processor time of this
//   process and of the host over the next 2 s.
#include "gentl_consumer.h"

#include <cxp_testing/child.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace gentl_consumer;

namespace {

constexpr uint64_t kFrameWaitMs = 10000;
const std::vector<uint32_t> kDefaultBoardModes = {3, 0};

void say(const char* format, auto... values) {
    std::printf(format, values...);
    std::printf("\n");
    std::fflush(stdout);
}

// The consumer's own buffers of one run on a stream, announced and queued.
struct OwnBuffers {
    std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
    bool announce(Producer& p, DS_HANDLE stream, uint64_t payload, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            memory.push_back(std::make_unique<std::vector<uint8_t>>(payload));
            BUFFER_HANDLE handle = nullptr;
            if (p.DSAnnounceBuffer(stream, memory.back()->data(), payload, nullptr, &handle) != GC_ERR_SUCCESS ||
                p.DSQueueBuffer(stream, handle) != GC_ERR_SUCCESS)
                return false;
        }
        return true;
    }
    void mark(uint8_t value) {
        for (auto& m : memory) std::memset(m->data(), value, m->size());
    }
    // Buffers with a byte other than the mark.
    size_t changed(uint8_t value) const {
        size_t n = 0;
        for (const auto& m : memory)
            for (uint8_t byte : *m)
                if (byte != value) {
                    ++n;
                    break;
                }
        return n;
    }
};

// The library initialised and every camera opened with its stream.
struct Opened {
    TL_HANDLE system = nullptr;
    std::vector<IF_HANDLE> interfaces;
    std::vector<Camera> cameras;
    // 0, or the exit code of what failed.
    int open(Producer& p) {
        if (p.GCInitLib() != GC_ERR_SUCCESS) return 4;
        if (open_all(p, &system, &interfaces, &cameras, kDefaultBoardModes) != GC_ERR_SUCCESS || cameras.empty())
            return 5;
        return 0;
    }
};

// Announces four buffers on the camera's stream, registers its event, starts it and takes `frames` frames.
int acquire(Producer& p, const Camera& c, OwnBuffers* buffers, uint32_t frames, EVENT_HANDLE* event) {
    const uint64_t payload = stream_number(p, c.stream, STREAM_INFO_PAYLOAD_SIZE);
    if (payload == 0) return 6;
    if (!buffers->announce(p, c.stream, payload, 4)) return 7;
    if (p.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, event) != GC_ERR_SUCCESS) return 8;
    if (start_acquisition(p, c) != GC_ERR_SUCCESS) return 9;
    for (uint32_t k = 0; k < frames; ++k) {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (p.EventGetData(*event, &data, &size, kFrameWaitMs) != GC_ERR_SUCCESS) return 10;
        if (p.DSQueueBuffer(c.stream, data.BufferHandle) != GC_ERR_SUCCESS) return 11;
    }
    return 0;
}

int run_until_killed(Producer& p) {
    Opened o;
    if (const int failed = o.open(p)) return failed;
    std::vector<Camera>& cameras = o.cameras;
    OwnBuffers buffers;
    EVENT_HANDLE event = nullptr;
    if (const int failed = acquire(p, cameras.front(), &buffers, 0, &event)) return failed;
    const Camera& c = cameras.front();
    for (uint64_t frames = 1;; ++frames) {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (p.EventGetData(event, &data, &size, kFrameWaitMs) != GC_ERR_SUCCESS) return 10;
        if (p.DSQueueBuffer(c.stream, data.BufferHandle) != GC_ERR_SUCCESS) return 11;
        if (frames % 5 == 0) say("frames %llu", static_cast<unsigned long long>(frames));
    }
}

int race(Producer& p, bool close_system) {
    constexpr int kRounds = 4;
    constexpr long kLoopsBeforeClose = 300;
    if (p.GCInitLib() != GC_ERR_SUCCESS) return 4;
    for (int round = 0; round < kRounds; ++round) {
        TL_HANDLE system = nullptr;
        std::vector<IF_HANDLE> interfaces;
        std::vector<Camera> cameras;
        if (open_all(p, &system, &interfaces, &cameras, kDefaultBoardModes) != GC_ERR_SUCCESS || cameras.empty())
            return 5;
        std::atomic<long> loops{0};
        std::vector<std::thread> registrars;
        for (const Camera& c : cameras) {
            registrars.emplace_back([&p, &loops, stream = c.stream] {
                // Until the stream is gone under it: then the handle no longer resolves.
                for (;;) {
                    EVENT_HANDLE event = nullptr;
                    const int32_t registered = p.GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event);
                    if (registered == GC_ERR_INVALID_HANDLE || registered == GC_ERR_NOT_INITIALIZED) return;
                    p.GCUnregisterEvent(stream, EVENT_NEW_BUFFER);
                    ++loops;
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (loops.load() < kLoopsBeforeClose && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (close_system) {
            p.TLClose(system);
        } else {
            for (IF_HANDLE iface : interfaces) p.IFClose(iface);
            p.TLClose(system);
        }
        for (std::thread& t : registrars) t.join();
        say("round %d loops %ld", round, loops.load());
    }
    say("rounds done");
    return p.GCCloseLib() == GC_ERR_SUCCESS ? 0 : 12;
}

int close_library_while_acquiring(Producer& p, void* library) {
#if defined(__SANITIZE_ADDRESS__)
    // The library keeps its process-lifetime records (the library state, the device-slot table, the result
    // cache) past GCCloseLib by design; unloading it leaves them unreachable, which is no fault of a close.
    __lsan::ScopedDisabler process_lifetime_records;
#endif
    Opened o;
    if (const int failed = o.open(p)) return failed;
    TL_HANDLE& system = o.system;
    std::vector<IF_HANDLE>& interfaces = o.interfaces;
    std::vector<Camera>& cameras = o.cameras;
    OwnBuffers old;
    EVENT_HANDLE event = nullptr;
    if (const int failed = acquire(p, cameras.front(), &old, 5, &event)) return failed;
    say("close lib %d", p.GCCloseLib());
    old.mark(0xA5);

    // A new start: the library, the system and the same camera, while the old buffers are watched.
    say("init lib %d", p.GCInitLib());
    system = nullptr;
    interfaces.clear();
    cameras.clear();
    const int32_t opened = open_all(p, &system, &interfaces, &cameras, kDefaultBoardModes);
    say("open all %d", opened);
    if (opened != GC_ERR_SUCCESS || cameras.empty()) return 5;
    OwnBuffers fresh;
    if (const int failed = acquire(p, cameras.front(), &fresh, 30, &event)) return failed;
    say("old buffers changed %zu", old.changed(0xA5));

    // The end: the library closed while the camera acquires, then unloaded.
    say("close lib %d", p.GCCloseLib());
    say("unload %d", dlclose(library));
    return 0;
}

int leave_while_acquiring(Producer& p, bool close_system) {
    Opened o;
    if (const int failed = o.open(p)) return failed;
    TL_HANDLE& system = o.system;
    std::vector<Camera>& cameras = o.cameras;
    OwnBuffers buffers;
    EVENT_HANDLE event = nullptr;
    if (const int failed = acquire(p, cameras.front(), &buffers, 5, &event)) return failed;
    cameras.clear();  // the camera's node map goes before its port
    say(close_system ? "TLClose %d" : "GCCloseLib %d", close_system ? p.TLClose(system) : p.GCCloseLib());
    return 0;
}

// The library open and the first camera acquiring into four of the consumer's buffers, five frames taken.
struct Acquiring {
    Opened o;
    OwnBuffers buffers;
    EVENT_HANDLE event = nullptr;
    int start(Producer& p) {
        if (const int failed = o.open(p)) return failed;
        return acquire(p, o.cameras.front(), &buffers, 5, &event);
    }
};

// Frames of the running stream taken (and queued again), up to `frames`: fewer when a wait of the frame wait's
// length ends without one.
long take_frames(Producer& p, const Camera& c, EVENT_HANDLE event, long frames) {
    for (long k = 0; k < frames; ++k) {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (p.EventGetData(event, &data, &size, kFrameWaitMs) != GC_ERR_SUCCESS) return k;
        p.DSQueueBuffer(c.stream, data.BufferHandle);
    }
    return frames;
}

// The process's descriptors connected to a board socket of the runtime folder.
std::vector<int> board_connections() {
    std::vector<int> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = std::atoi(it->path().filename().c_str());
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) continue;
        // The host binds its board sockets under a temporary name (".board0.new") that it then renames.
        const std::string name = std::filesystem::path(peer.sun_path).filename().string();
        if (name.find("board") != std::string::npos) found.push_back(fd);
    }
    return found;
}

size_t line_count(const std::string& path) {
    std::ifstream in(path);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// The child's part: what it calls on the parent's producer. 0 when each call answered as a child's should and no
// connection to a board is left in the child.
int child_after_fork(Producer& p, const Opened& o, const std::string& action) {
    if (action == "exit") std::exit(0);
    if (action == "closes") {
        const Camera& c = o.cameras.front();
        if (p.DSClose(c.stream) != GC_ERR_NOT_INITIALIZED) return 20;
        if (p.DevClose(c.device) != GC_ERR_NOT_INITIALIZED) return 21;
        if (p.IFClose(c.iface) != GC_ERR_NOT_INITIALIZED) return 22;
        if (p.TLClose(o.system) != GC_ERR_NOT_INITIALIZED) return 23;
    }
    if (p.GCCloseLib() != GC_ERR_SUCCESS) return 24;
    if (!board_connections().empty()) return 26;
    return 0;
}

int fork_while_acquiring(Producer& p, const std::string& action, const std::string& host_log) {
    Acquiring a;
    if (const int failed = a.start(p)) return failed;
    Opened& o = a.o;
    const Camera& c = o.cameras.front();
    const EVENT_HANDLE event = a.event;
    constexpr long kFramesAround = 20;  // more than the buffers in flight: a stopped channel cannot deliver them all
    const long before = take_frames(p, c, event, kFramesAround);
    const size_t lines = line_count(host_log);
    const auto forked = std::chrono::steady_clock::now();
    const pid_t child = cxp::test::fork_child([&] { return child_after_fork(p, o, action); });
    if (child <= 0) return 30;
    const auto ended = cxp::test::wait_child(child, std::chrono::seconds(60));
    const auto child_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - forked).count();
    const long after = take_frames(p, c, event, kFramesAround);
    say("frames before %ld after %ld", before, after);
    say("child code %d ms %lld", ended.ended() ? (ended.signal ? 128 + ended.signal : ended.exit_code) : -1,
        static_cast<long long>(child_ms));
    say("host log lines %zu", line_count(host_log) - lines);
    if (stop_acquisition(p, c) != GC_ERR_SUCCESS) return 31;
    o.cameras.clear();
    return p.GCCloseLib() == GC_ERR_SUCCESS ? 0 : 32;
}

// Processor time of a process in milliseconds (user and system), from /proc; -1 when it cannot be read.
long long cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<long long>((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

int cut_while_acquiring(Producer& p, pid_t host) {
    Acquiring a;
    if (const int failed = a.start(p)) return failed;
    Opened& o = a.o;
    const Camera& c = o.cameras.front();
    const EVENT_HANDLE event = a.event;
    // The first board's connections: the interface's and each device's.
    for (int fd : board_connections()) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
        const std::string name = std::filesystem::path(peer.sun_path).filename().string();
        if (name == "board0" || name == ".board0.new") shutdown(fd, SHUT_RDWR);
    }
    // Frames still on their way come first; the wait for the stream's end is bounded.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stream_number(p, c.stream, STREAM_INFO_IS_GRABBING) != 0 && std::chrono::steady_clock::now() < end) {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        if (p.EventGetData(event, &data, &size, 100) == GC_ERR_SUCCESS) p.DSQueueBuffer(c.stream, data.BufferHandle);
    }
    say("grabbing %llu", static_cast<unsigned long long>(stream_number(p, c.stream, STREAM_INFO_IS_GRABBING)));
    const long long self_before = cpu_ms(getpid()), host_before = cpu_ms(host);
    EVENT_NEW_BUFFER_DATA data{};
    size_t size = sizeof data;
    p.EventGetData(event, &data, &size, 2000);  // nothing comes: the interval
    say("cpu ms self %lld host %lld", cpu_ms(getpid()) - self_before, cpu_ms(host) - host_before);
    say("stop %d", p.DSStopAcquisition(c.stream, ACQ_STOP_FLAGS_DEFAULT));
    o.cameras.clear();
    return p.GCCloseLib() == GC_ERR_SUCCESS ? 0 : 32;
}

}  // namespace

int main(int argc, char** argv) {
    Producer p;
    const std::string failure = p.load();
    if (!failure.empty()) {
        say("load failed: %s", failure.c_str());
        return 3;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "race") return race(p, argc > 2 && std::string(argv[2]) == "TLClose");
    if (mode == "closelib") return close_library_while_acquiring(p, p.library);
    if (mode == "leave") return leave_while_acquiring(p, argc > 2 && std::string(argv[2]) == "TLClose");
    if (mode == "fork" && argc > 3) return fork_while_acquiring(p, argv[2], argv[3]);
    if (mode == "cut" && argc > 2) return cut_while_acquiring(p, static_cast<pid_t>(std::atol(argv[2])));
    return run_until_killed(p);
}
