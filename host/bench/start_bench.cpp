// DMA start benchmark: what one client's DMA start costs the board's other client.
//   - a consumer's start of 10,000 small buffers from the board library's allocator (the producer's most; past
//     the connection's shared regions the rest are reached the ordinary way, through the client's memory map):
//     the start's time, and the frames another camera on the same board delivers to another connection while
//     that client starts and stops again and again, against the same camera's frames undisturbed over as long;
//   - a start of 200 buffers by a client with 60,000 mapped areas (a memory map of megabytes);
//   - the host's memory per listed buffer while a start holds them, and so at the most a start may list.
// The host it starts is stopped on every way out (see cxp_host_bench). Usage: cxp_host_start_bench [seconds]
#include "bench_host.h"

#include <host_process.h>

#include <cxp_board/pcie_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/mman.h>

using clock_type = std::chrono::steady_clock;

namespace {

using host_bench::bench_failure;

constexpr uint32_t most_buffers = 10000;   // the producer's most announced buffers
constexpr uint64_t most_listed = 65536;    // the host's most buffers in one start
constexpr size_t small_buffer = 16 * 1024;
constexpr double frame_rate = 500;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// The other camera: a connection streaming on DMA channel 0 into a ring of buffers, counting frames and the longest
// gap between two, on a thread of its own while `counting` is set.
class other_camera {
public:
    other_camera()
    {
        if (!pcie_open(&card_, 0))
            throw bench_failure("the board did not open for the other camera");
        for (auto& b : buffers_) {
            b.resize(lines * line_bytes);
            addresses_.push_back(reinterpret_cast<uint64_t>(b.data()));
        }
        ioctl_write_reg(&card_, 0x2015, lines);
        if (!ioctl_dma_set_param(&card_, line_bytes, lines, line_bytes, line_bytes, 0) ||
            !ioctl_dma_start(&card_, addresses_.data(), static_cast<uint32_t>(addresses_.size()), lines * line_bytes, 0))
            throw bench_failure("the other camera's DMA start was refused");
        for (uint32_t i = 0; i < addresses_.size(); ++i)
            ioctl_dma_add_buf(&card_, i);
        thread_ = std::thread([this] { run(); });
    }
    ~other_camera()
    {
        stop_ = true;
        thread_.join();
        ioctl_dma_stop(&card_);
        pcie_close(&card_);
    }
    other_camera(const other_camera&) = delete;
    other_camera& operator=(const other_camera&) = delete;
    static constexpr uint32_t ring = 16;   // as a viewer announces (2 to 32)

    struct count {
        uint64_t frames;
        double longest_gap_s;
    };
    // Frames over the next `seconds` while `during` runs (again and again until the time is up).
    template <class During>
    count frames_over(double seconds, During&& during)
    {
        frames_ = 0;
        longest_gap_ns_ = 0;
        last_frame_ns_ = now_ns();
        counting_ = true;
        const auto t0 = clock_type::now();
        while (seconds_since(t0) < seconds)
            during();
        counting_ = false;
        return {frames_.load(), longest_gap_ns_.load() / 1e9};
    }

private:
    static constexpr uint32_t lines = 64, line_bytes = 1024;
    static int64_t now_ns()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
    }
    void run()
    {
        while (!stop_) {
            if (card_.frame_event.wait(std::chrono::milliseconds(100)) != cxp::os::WaitResult::signalled)
                continue;
            uint32_t index = 0, waiting = 0;
            while (ioctl_dma_get_buf(&card_, &index, &waiting)) {
                if (counting_) {
                    ++frames_;
                    const int64_t now = now_ns();
                    longest_gap_ns_ = std::max(longest_gap_ns_.load(), now - last_frame_ns_.exchange(now));
                }
                ioctl_dma_add_buf(&card_, index);
            }
        }
    }
    card_handle card_;
    std::vector<uint8_t> buffers_[ring];
    std::vector<uint64_t> addresses_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> counting_{false};
    std::atomic<uint64_t> frames_{0};
    std::atomic<int64_t> last_frame_ns_{0};
    std::atomic<int64_t> longest_gap_ns_{0};
    std::thread thread_;
};

// The starting client: DMA channel 2 of its own connection.
struct starting_client {
    starting_client()
    {
        if (!pcie_open(&card, 0))
            throw bench_failure("the board did not open for the starting client");
        card.port_index = 1;
        card.dma_channel = 2;
        if (!ioctl_dma_set_param(&card, 1024, small_buffer / 1024, 1024, 1024, 0))
            throw bench_failure("the DMA parameters were refused");
    }
    ~starting_client() { pcie_close(&card); }
    starting_client(const starting_client&) = delete;
    starting_client& operator=(const starting_client&) = delete;
    // The start's time in seconds (and the channel stopped again unless told to keep running).
    double start(const std::vector<uint64_t>& addresses, bool stop = true)
    {
        const auto t0 = clock_type::now();
        if (!ioctl_dma_start(&card, addresses.data(), static_cast<uint32_t>(addresses.size()), small_buffer, 0))
            throw bench_failure("the DMA start was refused (error " + std::to_string(cxp::devif::last_error()) + ")");
        const double took = seconds_since(t0);
        if (stop)
            ioctl_dma_stop(&card);
        return took;
    }
    card_handle card;
};

long resident_kib(pid_t pid) { return host_testing::resident_kib(pid); }

int run(host_testing::host_process& host, double seconds)
{
    other_camera camera;
    starting_client client;
    std::vector<uint8_t*> buffers;
    std::vector<uint64_t> addresses;
    for (uint32_t i = 0; i < most_buffers; ++i) {
        auto* b = static_cast<uint8_t*>(pcie_alloc_dma_buffer(&client.card, small_buffer));
        if (!b)
            throw bench_failure("no client buffer");
        buffers.push_back(b);
        addresses.push_back(reinterpret_cast<uint64_t>(b));
    }
    struct freer {
        starting_client& client;
        std::vector<uint8_t*>& buffers;
        ~freer()
        {
            for (auto* b : buffers)
                pcie_free_dma_buffer(&client.card, b, small_buffer);
        }
    } free_buffers{client, buffers};

    // The host's memory per listed buffer while a start holds them.
    const long before = resident_kib(host.pid());
    const auto cold_start = clock_type::now();
    if (!ioctl_dma_start(&client.card, addresses.data(), most_buffers, small_buffer, 0))
        throw bench_failure("the DMA start was refused");
    const double cold = seconds_since(cold_start);
    const long held = resident_kib(host.pid());
    ioctl_dma_stop(&client.card);
    const double kib_per_buffer = static_cast<double>(held - before) / most_buffers;
    std::printf("the host's first DMA start of %u buffers: %.1f ms, %.2f KiB of host memory per buffer while it holds "
                "them (so about %.0f MiB at the most one start may list, %llu buffers)\n",
                most_buffers, cold * 1e3, kib_per_buffer, kib_per_buffer * most_listed / 1024,
                static_cast<unsigned long long>(most_listed));

    client.start(addresses);   // warm-up
    const auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    const other_camera::count quiet = camera.frames_over(seconds, idle);
    // A consumer that starts its acquisition once in the window (and stops at its end), then one that starts and
    // stops again and again.
    std::vector<double> starts;
    double once_took = -1;
    const other_camera::count once = camera.frames_over(seconds, [&] {
        if (once_took < 0)
            once_took = client.start(addresses, false);
        idle();
    });
    ioctl_dma_stop(&client.card);
    const other_camera::count busy = camera.frames_over(seconds, [&] { starts.push_back(client.start(addresses)); });
    std::sort(starts.begin(), starts.end());
    auto ratio = [&](const other_camera::count& c) {
        return static_cast<double>(c.frames) / static_cast<double>(std::max<uint64_t>(quiet.frames, 1));
    };
    std::printf("DMA start of %u buffers of %zu KiB from the board library's allocator (%zu starts back to back): median %.1f ms, "
                "longest %.1f ms (target: well under 1 s)\n",
                most_buffers, small_buffer >> 10, starts.size(), starts[starts.size() / 2] * 1e3, starts.back() * 1e3);
    std::printf("  the other camera on the board (%.0f frames/s, a ring of %u buffers), %.1f s each:\n", frame_rate,
                other_camera::ring, seconds);
    std::printf("    undisturbed: %llu frames (longest gap %.1f ms)\n", static_cast<unsigned long long>(quiet.frames),
                quiet.longest_gap_s * 1e3);
    std::printf("    while the client starts once (%.1f ms): %llu frames (longest gap %.1f ms); ratio %.3f (target: at "
                "least 0.9)\n",
                once_took * 1e3, static_cast<unsigned long long>(once.frames), once.longest_gap_s * 1e3, ratio(once));
    std::printf("    while the client starts and stops back to back: %llu frames (longest gap %.1f ms); ratio %.3f\n",
                static_cast<unsigned long long>(busy.frames), busy.longest_gap_s * 1e3, ratio(busy));

    // 60,000 mapped areas: every other page of a region made read-only, so that no two neighbours merge.
    constexpr size_t areas = 60000, page = 4096;
    auto* region = static_cast<uint8_t*>(
        ::mmap(nullptr, areas * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED)
        throw bench_failure("no room for the mapped areas");
    for (size_t k = 1; k < areas; k += 2)
        ::mprotect(region + k * page, page, PROT_READ);
    std::vector<uint64_t> scattered;
    for (size_t k = 0; k < 200; ++k)
        scattered.push_back(reinterpret_cast<uint64_t>(region + (k * (areas / 200) & ~size_t{1}) * page));
    if (!ioctl_dma_set_param(&client.card, 1024, 4, 1024, 1024, 0))
        throw bench_failure("the DMA parameters were refused");
    std::vector<double> sparse;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = clock_type::now();
        if (!ioctl_dma_start(&client.card, scattered.data(), static_cast<uint32_t>(scattered.size()), page, 0))
            throw bench_failure("the DMA start into single pages was refused");
        sparse.push_back(seconds_since(t0));
        ioctl_dma_stop(&client.card);
    }
    std::sort(sparse.begin(), sparse.end());
    std::printf("DMA start of 200 one-page buffers by a client with %zu mapped areas: median %.2f ms, longest %.2f ms\n",
                areas, sparse[sparse.size() / 2] * 1e3, sparse.back() * 1e3);
    ::munmap(region, areas * page);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    return host_bench::run_against_host("cxp_host_start_bench", host_testing::profile_json(0x80, frame_rate),
                                        [&](host_testing::host_process& host) { return run(host, seconds); });
}
