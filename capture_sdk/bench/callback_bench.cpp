// Callback mode of the capture SDK against a bare GenTL consumer loop on the same camera, in one run:
// frames per second and CPU time of the whole process per frame (target: the SDK adds at most 10 %).
// The reference loop does what a minimal consumer must: EventGetData, the buffer's base (DSGetBufferInfo) and
// DSQueueBuffer, on the same number of producer-allocated buffers. The SDK's frame callback only counts.
// Two boards, each with one camera: small frames with the board free-running (the consumer is the limit), and
// 3 MiB frames at 200 frames per second (the camera is the limit; CPU per frame is the figure).
// The two runs alternate (reference, SDK, ...) and each figure is the median of its rounds.
// Usage: zcap_callback_bench [seconds per measurement, default 2] [rounds, default 3]
#include "gentl_consumer.h"

#include <host_process.h>
#include <program_folder.h>
#include <zcap/zcap_sdk.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace gentl_consumer;
using host_testing::single_camera_profile_json;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBuffers = 8;
constexpr double kWarmUpSeconds = 0.3;

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// CPU time of the whole process (every thread, user and system), seconds.
double process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double fps = 0;
    double cpu_us_per_frame = 0;
};

// The measured window of a run: frames and process CPU between the end of the warm-up and the end.
struct Window {
    clock_type::time_point t0;
    double cpu0 = 0;
    uint64_t frames0 = 0;
    Figures close(uint64_t frames) const {
        const double elapsed = seconds_since(t0);
        const double counted = static_cast<double>(frames - frames0);
        return {counted / elapsed, counted > 0 ? (process_cpu() - cpu0) * 1e6 / counted : 0};
    }
};

bool bare_loop(Producer& p, double seconds, Figures* out) {
    if (p.GCInitLib() != GC_ERR_SUCCESS) return false;
    TL_HANDLE system = nullptr;
    std::vector<IF_HANDLE> interfaces;
    std::vector<Camera> cameras;
    bool ok = open_all(p, &system, &interfaces, &cameras) == GC_ERR_SUCCESS && !cameras.empty();
    EVENT_HANDLE event = nullptr;
    if (ok) {
        const Camera& c = cameras.front();
        const uint64_t payload = stream_number(p, c.stream, STREAM_INFO_PAYLOAD_SIZE);
        ok = payload > 0;
        for (uint32_t i = 0; ok && i < kBuffers; ++i) {
            BUFFER_HANDLE handle = nullptr;
            ok = p.DSAllocAndAnnounceBuffer(c.stream, payload, nullptr, &handle) == GC_ERR_SUCCESS &&
                 p.DSQueueBuffer(c.stream, handle) == GC_ERR_SUCCESS;
        }
        ok = ok && p.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, &event) == GC_ERR_SUCCESS &&
             start_acquisition(p, c) == GC_ERR_SUCCESS;
        uint64_t frames = 0;
        uint64_t checksum = 0;
        Window window;
        bool measuring = false;
        const auto start = clock_type::now();
        while (ok && seconds_since(start) < kWarmUpSeconds + seconds) {
            if (!measuring && seconds_since(start) >= kWarmUpSeconds) {
                window = {clock_type::now(), process_cpu(), frames};
                measuring = true;
            }
            EVENT_NEW_BUFFER_DATA data{};
            size_t size = sizeof data;
            const int32_t status = p.EventGetData(event, &data, &size, 5000);
            if (status != GC_ERR_SUCCESS) {
                std::fprintf(stderr, "EventGetData: %d\n", status);
                ok = false;
                break;
            }
            void* base = nullptr;
            size_t base_size = sizeof base;
            INFO_DATATYPE type = 0;
            if (p.DSGetBufferInfo(c.stream, data.BufferHandle, BUFFER_INFO_BASE, &type, &base, &base_size) == 0)
                checksum += *static_cast<const uint8_t*>(base);
            ok = p.DSQueueBuffer(c.stream, data.BufferHandle) == GC_ERR_SUCCESS;
            ++frames;
        }
        if (ok) *out = window.close(frames);
        if (checksum == 1) std::printf(" ");  // keeps the base read
        stop_acquisition(p, c);
        p.GCUnregisterEvent(c.stream, EVENT_NEW_BUFFER);
    }
    close_all(p, system, interfaces, cameras);
    p.GCCloseLib();
    return ok;
}

struct Counter {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> checksum{0};
};

void count_frame(void* context, void* /*buffer*/, void* base, uint64_t /*size*/) {
    auto* counter = static_cast<Counter*>(context);
    counter->checksum.fetch_add(*static_cast<const uint8_t*>(base), std::memory_order_relaxed);
    counter->frames.fetch_add(1, std::memory_order_relaxed);
}

bool sdk_callback(double seconds, Figures* out) {
    if (!zcap_init()) return false;
    void* cap = zcap_create_by_card(0);
    Counter counter;
    bool ok = cap != nullptr && zcap_start_capture(cap, count_frame, &counter, kBuffers, UINT64_MAX, false);
    if (ok) {
        const auto start = clock_type::now();
        // The main thread only sleeps through the window (woken once); the SDK's capture thread does the work.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<clock_type::duration>(
                                                std::chrono::duration<double>(kWarmUpSeconds)));
        const Window window{clock_type::now(), process_cpu(), counter.frames.load()};
        std::this_thread::sleep_until(window.t0 + std::chrono::duration_cast<clock_type::duration>(
                                                      std::chrono::duration<double>(seconds)));
        *out = window.close(counter.frames.load());
        ok = counter.frames.load() > window.frames0;
        zcap_stop_capture(cap);
    }
    if (cap != nullptr) zcap_close_by_card(cap);
    zcap_done();
    return ok;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool compare(Producer& p, const char* what, const std::string& profile, double seconds, int rounds) {
    host_testing::host_process host({profile});
    if (!host.ready()) {
        std::fprintf(stderr, "the driver host did not start:\n%s\n", host.log().c_str());
        return false;
    }
    std::vector<double> bare_fps, bare_cpu, sdk_fps, sdk_cpu;
    for (int round = 0; round < rounds; ++round) {
        Figures bare, sdk;
        if (!bare_loop(p, seconds, &bare)) {
            std::fprintf(stderr, "bare GenTL loop failed\n%s\n", host.log().c_str());
            return false;
        }
        if (!sdk_callback(seconds, &sdk)) {
            std::fprintf(stderr, "SDK callback mode failed\n%s\n", host.log().c_str());
            return false;
        }
        bare_fps.push_back(bare.fps);
        bare_cpu.push_back(bare.cpu_us_per_frame);
        sdk_fps.push_back(sdk.fps);
        sdk_cpu.push_back(sdk.cpu_us_per_frame);
    }
    const double bf = median(bare_fps), bc = median(bare_cpu), sf = median(sdk_fps), sc = median(sdk_cpu);
    std::printf("%s\n", what);
    std::printf("  reference: bare GenTL consumer loop   %9.1f frames/s  %8.1f us CPU per frame\n", bf, bc);
    std::printf("  capture SDK callback mode            %9.1f frames/s  %8.1f us CPU per frame\n", sf, sc);
    std::printf("  ratio: SDK / reference: frames/s %.3f (target >= 0.9), CPU per frame %.3f (target <= 1.1)\n",
                bf > 0 ? sf / bf : 0.0, bc > 0 ? sc / bc : 0.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR, 1);
    setenv("GENICAM_GENTL64_PATH_BRENLY", CXP_BIN_DIR "/", 1);
    Producer p;
    const std::string failure = p.load();
    if (!failure.empty()) {
        std::fprintf(stderr, "producer: %s\n", failure.c_str());
        return 1;
    }
    std::printf("capture SDK callback mode against a bare GenTL consumer loop (%.1f s x %d rounds, medians)\n",
                seconds, rounds);
    if (!compare(p, "64x64 Mono8, board free-running (the consumer is the limit):",
                 single_camera_profile_json(64, 64, 100000), seconds, rounds))
        return 1;
    if (!compare(p, "2048x1536 Mono8 at 200 frames/s (the camera is the limit):",
                 single_camera_profile_json(2048, 1536, 200), seconds, rounds))
        return 1;
    return 0;
}
