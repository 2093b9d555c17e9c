// The producer's frame delivery through a driver host process, as a GenTL consumer sees it, against references
// measured in the same run:
//  1. the per-frame cost of the delivery path (EventGetData of a waiting frame + 3 x DSGetBufferInfo + DSQueueBuffer)
//     in round trips of a one-byte socketpair ping-pong between two processes (target: at most 3), timed on frames
//     that collected at 1000 frames/s, and for comparison with the board free-running (where the re-arm request
//     of DSQueueBuffer queues behind the host's frame traffic);
//  2. frames per second with 4 KiB frames and the board running as fast as it can, with the shared request path
//     (target: at least 20,000) and with every request on the socket;
//  3. bandwidth with 16 MiB frames into the consumer's and into the producer's own buffers, on each request path,
//     against what the camera's links carry (target: 0.8x); process_vm_writev of 16 MiB into another process is
//     printed beside it.
// The producer's client reads its request path from the environment once, so the runs of 2 and 3 go in a process of
// their own for each path, started with the path in its environment (CORVANE_CXP_SHARED_REQUESTS=1 or 0).
// Usage: producer_delivery_bench [seconds per measurement, default 3]
#include "gentl_consumer.h"

#include <cxp_testing/child.h>
#include <cxp_testing/temp_folder.h>
#include <host_process.h>
#include <program_folder.h>
#include <request_path.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace gentl_consumer;
using host_testing::single_camera_profile_json;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Mean round trip of one byte over a socketpair between this process and a child that echoes it.
double socketpair_round_trip_us(double seconds) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    const pid_t child = cxp::test::fork_child([&] {
        close(fds[0]);
        char byte;
        while (read(fds[1], &byte, 1) == 1)
            if (write(fds[1], &byte, 1) != 1) break;
        return 0;
    });
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return 0;
    }
    char byte = 'x';
    uint64_t trips = 0;
    const auto t0 = clock_type::now();
    while (seconds_since(t0) < seconds) {
        for (int i = 0; i < 1000; ++i) {
            if (write(fds[0], &byte, 1) != 1 || read(fds[0], &byte, 1) != 1) break;
            ++trips;
        }
    }
    const double elapsed = seconds_since(t0);
    close(fds[0]);
    cxp::test::wait_child(child, std::chrono::seconds(30));
    return trips ? elapsed * 1e6 / static_cast<double>(trips) : 0;
}

// Bytes per second of process_vm_writev of `bytes` into a buffer of a child process.
double vm_writev_bandwidth(size_t bytes, double seconds) {
    int to_parent[2], to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 0;
    const pid_t child = cxp::test::fork_child([&] {
        std::vector<uint8_t> target(bytes, 0);
        prctl(PR_SET_PTRACER, getppid());
        void* address = target.data();
        if (write(to_parent[1], &address, sizeof address) != sizeof address) return 1;
        char done;
        (void)!read(to_child[0], &done, 1);
        return 0;
    });
    void* address = nullptr;
    if (child < 0 || read(to_parent[0], &address, sizeof address) != sizeof address) return 0;
    std::vector<uint8_t> source(bytes, 0x5A);
    uint64_t written = 0;
    const auto t0 = clock_type::now();
    while (seconds_since(t0) < seconds) {
        iovec local{source.data(), bytes};
        iovec remote{address, bytes};
        const ssize_t n = process_vm_writev(child, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        written += static_cast<uint64_t>(n);
    }
    const double elapsed = seconds_since(t0);
    (void)!write(to_child[1], "x", 1);
    cxp::test::wait_child(child, std::chrono::seconds(30));
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
    return static_cast<double>(written) / elapsed;
}

struct Run {
    uint64_t frames = 0;
    double seconds = 0;
    double path_us = 0;      // mean time of the delivery path per frame that was already waiting
    uint64_t path_frames = 0;
    uint64_t payload = 0;
    double event_us = 0, info_us = 0, queue_us = 0;  // sums over the timed frames
};

// Acquires from the one camera of a host with the given board for the given time.
// With a backlog, the consumer lets that many filled buffers collect before it takes them, so that the delivery
// path is timed on frames that wait, with the board not saturating the host.
// With `allocated` the producer allocates the buffers (DSAllocAndAnnounceBuffer), else the consumer does.
bool acquire(Producer& p, const std::string& profile, size_t buffer_count, double seconds, Run* run,
             uint64_t backlog = 0, bool allocated = false) {
    host_testing::host_process host({profile});
    if (!host.ready()) {
        std::fprintf(stderr, "the driver host did not start:\n%s\n", host.log().c_str());
        return false;
    }
    if (p.GCInitLib() != GC_ERR_SUCCESS) return false;
    TL_HANDLE system = nullptr;
    std::vector<IF_HANDLE> interfaces;
    std::vector<Camera> cameras;
    bool ok = open_all(p, &system, &interfaces, &cameras) == GC_ERR_SUCCESS && !cameras.empty();
    std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
    EVENT_HANDLE event = nullptr;
    if (ok) {
        const Camera& c = cameras.front();
        run->payload = stream_number(p, c.stream, STREAM_INFO_PAYLOAD_SIZE);
        ok = run->payload > 0;
        for (size_t i = 0; ok && i < buffer_count; ++i) {
            BUFFER_HANDLE handle = nullptr;
            if (allocated) {
                ok = p.DSAllocAndAnnounceBuffer(c.stream, run->payload, nullptr, &handle) == 0;
            } else {
                memory.push_back(std::make_unique<std::vector<uint8_t>>(run->payload));
                ok = p.DSAnnounceBuffer(c.stream, memory.back()->data(), run->payload, nullptr, &handle) == 0;
            }
            ok = ok && p.DSQueueBuffer(c.stream, handle) == 0;
        }
        ok = ok && p.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, &event) == 0 &&
             start_acquisition(p, c) == 0;
        double path_seconds = 0;
        const auto t0 = clock_type::now();
        uint64_t batch = 0;
        while (ok && seconds_since(t0) < seconds) {
            if (backlog && batch == 0) {
                while (stream_number(p, c.stream, STREAM_INFO_NUM_AWAIT_DELIVERY) < backlog && seconds_since(t0) < seconds)
                    usleep(1000);
                batch = backlog;
            }
            if (batch) --batch;
            EVENT_NEW_BUFFER_DATA data{};
            size_t size = sizeof data;
            // A frame that is already waiting times the delivery path alone; otherwise wait for one.
            const auto p0 = clock_type::now();
            int32_t status = p.EventGetData(event, &data, &size, 0);
            const bool waiting = status == GC_ERR_SUCCESS;
            if (!waiting) status = p.EventGetData(event, &data, &size, 5000);
            if (status == GC_ERR_NO_DATA || status == GC_ERR_TIMEOUT) continue;
            if (status != GC_ERR_SUCCESS) {
                std::fprintf(stderr, "EventGetData: %d\n", status);
                ok = false;
                break;
            }
            const auto p1 = clock_type::now();
            buffer_number(p, c.stream, data.BufferHandle, BUFFER_INFO_BASE);
            buffer_number(p, c.stream, data.BufferHandle, BUFFER_INFO_FRAMEID);
            buffer_number(p, c.stream, data.BufferHandle, BUFFER_INFO_TIMESTAMP);
            const auto p2 = clock_type::now();
            ok = p.DSQueueBuffer(c.stream, data.BufferHandle) == GC_ERR_SUCCESS;
            if (waiting) {
                path_seconds += seconds_since(p0);
                run->event_us += std::chrono::duration<double, std::micro>(p1 - p0).count();
                run->info_us += std::chrono::duration<double, std::micro>(p2 - p1).count();
                run->queue_us += seconds_since(p2) * 1e6;
                ++run->path_frames;
            }
            ++run->frames;
        }
        run->seconds = seconds_since(t0);
        run->path_us = run->path_frames ? path_seconds * 1e6 / static_cast<double>(run->path_frames) : 0;
        stop_acquisition(p, c);
    }
    close_all(p, system, interfaces, cameras);
    p.GCCloseLib();
    if (!ok) std::fprintf(stderr, "acquisition failed\n%s\n", host.log().c_str());
    return ok;
}

// The runs that depend on the request path: 4 KiB frames with the board free-running, 16 MiB frames into the
// consumer's and into the producer's buffers.
struct PathRuns {
    Run small, large, large_allocated;
    std::vector<Run*> runs() { return {&small, &large, &large_allocated}; }
};

bool measure_path(Producer& p, double seconds, PathRuns* r) {
    return acquire(p, single_camera_profile_json(64, 64, 100000), 64, seconds, &r->small) &&
           acquire(p, single_camera_profile_json(4096, 4096, 1000), 8, seconds, &r->large) &&
           acquire(p, single_camera_profile_json(4096, 4096, 1000), 8, seconds, &r->large_allocated, 0, true);
}

// Runs measure_path in a new process of this program with the request path in its environment; its figures come
// back in a file.
bool measure_path_in_child(host_testing::request_path path, double seconds, PathRuns* r) {
    const cxp::test::temp_folder folder("producer_delivery_bench");
    std::string file = (folder.path() / "figures").string();
    host_testing::child_environment environment("CORVANE_CXP_SHARED_REQUESTS",
                                                path == host_testing::request_path::shared ? "1" : "0");
    std::string program = "/proc/self/exe", mode = "--path", seconds_text = std::to_string(seconds);
    char* argv[] = {program.data(), mode.data(), seconds_text.data(), file.data(), nullptr};
    pid_t child = -1;
    // Each path's runs take a few times `seconds`, plus a host's start and stop.
    const auto bound = std::chrono::milliseconds(static_cast<long long>(seconds * 1000) * 10 + 120'000);
    bool ok = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environment.data()) == 0 &&
              cxp::test::wait_child(child, bound).code() == 0;
    std::ifstream in(file);
    for (Run* run : r->runs()) {
        unsigned long long frames = 0, path_frames = 0, payload = 0;
        ok = ok && static_cast<bool>(in >> frames >> run->seconds >> run->path_us >> path_frames >> payload >>
                                     run->event_us >> run->info_us >> run->queue_us);
        run->frames = frames;
        run->path_frames = path_frames;
        run->payload = payload;
    }
    if (!ok) std::fprintf(stderr, "the runs on the path of %s failed\n", host_testing::name_of(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR, 1);
    Producer p;
    const std::string failure = p.load();
    if (!failure.empty()) {
        std::fprintf(stderr, "producer: %s\n", failure.c_str());
        return 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--path") == 0) {
        // A child of measure_path_in_child.
        PathRuns r;
        if (!measure_path(p, std::atof(argv[2]), &r)) return 1;
        std::FILE* out = std::fopen(argv[3], "w");
        if (!out) return 1;
        for (const Run* run : r.runs())
            std::fprintf(out, "%llu %.9g %.9g %llu %llu %.9g %.9g %.9g\n", static_cast<unsigned long long>(run->frames),
                         run->seconds, run->path_us, static_cast<unsigned long long>(run->path_frames),
                         static_cast<unsigned long long>(run->payload), run->event_us, run->info_us, run->queue_us);
        return std::fclose(out) == 0 ? 0 : 1;
    }
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;

    const double round_trip_us = socketpair_round_trip_us(seconds);
    Run path;
    if (!acquire(p, single_camera_profile_json(64, 64, 1000), 64, seconds, &path, 32)) return 1;
    // [0] shared requests, [1] the socket alone.
    const host_testing::request_path paths[2] = {host_testing::request_path::shared, host_testing::request_path::stream};
    PathRuns on_path[2];
    for (int i = 0; i < 2; ++i)
        if (!measure_path_in_child(paths[i], seconds, &on_path[i])) return 1;
    const Run& small = on_path[0].small;
    const Run& small_stream = on_path[1].small;
    const Run large[2] = {on_path[0].large, on_path[1].large};
    const Run large_allocated[2] = {on_path[0].large_allocated, on_path[1].large_allocated};
    constexpr size_t kLarge = 16u << 20;
    const double vm_writev = vm_writev_bandwidth(kLarge, seconds);
    // The simulated camera sends no faster than its four CXP-12 links carry: 12.5 Gb/s each, 8b/10b coded.
    constexpr double link_ceiling = 4 * 12.5e9 * 0.8 / 8;

    const double small_rate = static_cast<double>(small.frames) / small.seconds;
    std::printf("frame delivery through the driver host (%.1f s per measurement)\n", seconds);
    auto path_line = [&](const char* what, const Run& r) {
        const double n = r.path_frames ? static_cast<double>(r.path_frames) : 1.0;
        std::printf("  delivery path, %s: %.2f us = %.2f round trips (%llu frames; EventGetData %.2f us, "
                    "3 x DSGetBufferInfo %.2f us, DSQueueBuffer %.2f us)\n",
                    what, r.path_us, round_trip_us > 0 ? r.path_us / round_trip_us : 0.0,
                    static_cast<unsigned long long>(r.path_frames), r.event_us / n, r.info_us / n, r.queue_us / n);
    };
    std::printf("  reference: socketpair ping-pong round trip %.2f us\n", round_trip_us);
    path_line("frames collected at 1000 frames/s (target <= 3)", path);
    path_line("board free-running", small);
    std::printf("  %llu-byte frames: %.0f frames/s with shared requests (target >= 20000), %.0f frames/s with the "
                "socket alone\n",
                static_cast<unsigned long long>(small.payload), small_rate,
                static_cast<double>(small_stream.frames) / small_stream.seconds);
    auto bandwidth = [](const Run& r) {
        return r.seconds > 0 ? static_cast<double>(r.frames) * static_cast<double>(r.payload) / r.seconds : 0.0;
    };
    for (int i = 0; i < 2; ++i)
        std::printf("  %llu-byte frames, %s: %.2f GB/s, %.1f frames/s (consumer's buffers); %.2f GB/s (producer's "
                    "buffers)\n",
                    static_cast<unsigned long long>(large[i].payload), host_testing::name_of(paths[i]),
                    bandwidth(large[i]) / 1e9, static_cast<double>(large[i].frames) / large[i].seconds,
                    bandwidth(large_allocated[i]) / 1e9);
    std::printf("  reference: the camera's four CXP-12 links carry %.2f GB/s of frame data; process_vm_writev of %zu "
                "bytes into another process %.2f GB/s\n",
                link_ceiling / 1e9, kLarge, vm_writev / 1e9);
    for (int i = 0; i < 2; ++i)
        std::printf("  ratio, %s: bandwidth = %.2f x the links with the consumer's buffers, %.2f x with the "
                    "producer's (target >= 0.8)\n",
                    host_testing::name_of(paths[i]), bandwidth(large[i]) / link_ceiling,
                    bandwidth(large_allocated[i]) / link_ceiling);
    return 0;
}
