// Driver host benchmark: each figure beside its floor measured in the same run.
//   - register read round trip (client process -> host -> driver -> board -> back), on the shared request path
//     (the default, which the frames below use too) and on the socket alone (an open option of that connection),
//     against a bare socketpair ping-pong of the same message sizes between two processes,
//     measured in rotating blocks;
//   - the host's CPU time while its clients ask nothing;
//   - frame bandwidth into the client's buffers at 1 MiB and 16 MiB against memcpy and process_vm_writev of
//     the same size, both rotating over as many destinations as the client has buffers;
//   - the host's CPU time per frame (user + system, from /proc), and where the client's time per frame goes (its
//     requests and its waits for the frame event), which tells whether the board or the client sets the pace;
// The host it starts is stopped on every way out: a failed step unwinds to main, and SIGINT, SIGTERM or SIGHUP
// stop the host before the benchmark ends; helper processes end with the benchmark (parent-death signal).
// Usage: cxp_host_bench [round trips]
#include "bench_host.h"

#include <host_process.h>
#include <request_path.h>

#include <cxp_board/pcie_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <stdexcept>

#include <immintrin.h>
#include <sys/prctl.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using clock_type = std::chrono::steady_clock;

namespace {

using host_bench::bench_failure;

// In a forked helper: it ends when the benchmark does, however the benchmark ends.
void end_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

struct percentiles {
    double p10_us = 0;
    double median_us = 0;
    double p99_us = 0;
    size_t samples = 0;
};

percentiles summarize(std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 10], samples[samples.size() / 2],
            samples[std::min(samples.size() - 1, samples.size() * 99 / 100)], samples.size()};
}

bool full_io(int fd, void* data, size_t n, bool out)
{
    auto* p = static_cast<uint8_t*>(data);
    while (n) {
        ssize_t r = out ? ::write(fd, p, n) : ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A register read is a 44-byte request and a 28-byte answer.
constexpr size_t request_bytes = 44, answer_bytes = 28;

// The floor's peer: a forked process that answers each request_bytes with answer_bytes.
class ping_pong_peer {
public:
    ping_pong_peer()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw bench_failure("socketpair failed");
        child_ = cxp::test::fork_child([&] {
            end_with_parent();
            ::close(sv[0]);
            uint8_t buffer[64];
            while (full_io(sv[1], buffer, request_bytes, false) && full_io(sv[1], buffer, answer_bytes, true)) {
            }
            return 0;
        });
        if (child_ < 0)
            throw bench_failure("fork failed");
        ::close(sv[1]);
        fd_ = sv[0];
    }
    ~ping_pong_peer()
    {
        ::close(fd_);
        cxp::test::wait_child(child_, std::chrono::seconds(30));
    }
    ping_pong_peer(const ping_pong_peer&) = delete;
    ping_pong_peer& operator=(const ping_pong_peer&) = delete;
    void round()
    {
        uint8_t buffer[64] = {};
        full_io(fd_, buffer, request_bytes, true);
        full_io(fd_, buffer, answer_bytes, false);
    }

private:
    int fd_ = -1;
    pid_t child_ = -1;
};

// Round trips of `round` after a warm-up, appended to samples.
constexpr int warm_up_rounds = 200;

template <class Round>
void time_rounds(Round&& round, int rounds, std::vector<double>& samples)
{
    for (int i = 0; i < warm_up_rounds + rounds; ++i) {
        auto t0 = clock_type::now();
        round();
        auto t1 = clock_type::now();
        if (i >= warm_up_rounds)
            samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
}

double host_cpu_seconds(pid_t pid);

struct round_trips {
    percentiles shared, stream, floor;
    double host_cpu_us_per_read;   // shared and stream together
};

// Register reads on the shared path and on the socket alone, and the ping-pong floor, in rotating blocks (each
// warmed up alike), so that all three see the machine in the same states however its load changes during the run.
round_trips register_reads_and_floor(card_handle& shared, card_handle& stream, pid_t host, int rounds)
{
    constexpr int blocks = 30;
    const int per_block = std::max(1, rounds / (blocks / 3));
    ping_pong_peer peer;
    std::vector<double> on_shared, on_stream, floor;
    // The host idles while the floor runs: its CPU time over the whole phase is that of the reads (and their
    // warm-ups, counted in the division).
    const double cpu0 = host_cpu_seconds(host);
    auto read_block = [&](card_handle& card, std::vector<double>& samples) {
        time_rounds([&] { volatile uint32_t v = ioctl_read_reg(&card, 0x2015); (void)v; }, per_block, samples);
    };
    for (int b = 0; b < blocks; ++b) {
        switch ((b + b / 3) % 3) {
        case 0: read_block(shared, on_shared); break;
        case 1: read_block(stream, on_stream); break;
        default: time_rounds([&] { peer.round(); }, per_block, floor); break;
        }
    }
    const double host_cpu = host_cpu_seconds(host) - cpu0;
    const double read_count = static_cast<double>(on_shared.size() + on_stream.size() + 2 * blocks / 3 * warm_up_rounds);
    return {summarize(on_shared), summarize(on_stream), summarize(floor), host_cpu / read_count * 1e6};
}

// The host's CPU time over a second in which its clients, connected on both paths, ask nothing (right after a
// request on each).
double idle_host_cpu_ms(card_handle& shared, card_handle& stream, pid_t host)
{
    ioctl_read_reg(&shared, 0x2015);
    ioctl_read_reg(&stream, 0x2015);
    const double cpu0 = host_cpu_seconds(host);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return (host_cpu_seconds(host) - cpu0) * 1e3;
}

// As many destinations as the client's ring has buffers: the floors rotate over them as the frames do.
constexpr int destinations = 3;

// Median memcpy bandwidth in GB/s, rotating over the destinations.
double memcpy_bandwidth(size_t size)
{
    std::vector<uint8_t> a(size, 1);
    std::vector<std::vector<uint8_t>> b(destinations, std::vector<uint8_t>(size, 2));
    std::vector<double> rates;
    const int reps = size >= (16u << 20) ? 30 : 300;
    for (int i = 0; i < reps; ++i) {
        auto& to = b[static_cast<size_t>(i % destinations)];
        auto t0 = clock_type::now();
        std::memcpy(to.data(), a.data(), size);
        auto t1 = clock_type::now();
        rates.push_back(size / std::chrono::duration<double>(t1 - t0).count() / 1e9);
        a[i % size] = static_cast<uint8_t>(to[(i * 7) % size] + 1);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

// Median bandwidth of process_vm_writev alone into another process, in GB/s, rotating over the destinations:
// the cost of reaching another process's pages.
double process_vm_writev_bandwidth(size_t size)
{
    auto* target = static_cast<uint8_t*>(std::aligned_alloc(4096, size * destinations));
    std::memset(target, 0, size * destinations);
    int ready[2];
    if (::pipe(ready) != 0)
        throw bench_failure("pipe failed");
    const pid_t child = cxp::test::fork_child([&] {
        end_with_parent();
        std::memset(target, 3, size * destinations);   // its own pages, not shared with the parent's
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        return 0;
    });
    if (child < 0)
        throw bench_failure("fork failed");
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::vector<uint8_t> source(size, 1);
    std::vector<double> rates;
    const int reps = size >= (16u << 20) ? 30 : 300;
    bool failed = false;
    for (int i = 0; i < reps && !failed; ++i) {
        iovec local{source.data(), size}, remote{target + size * static_cast<size_t>(i % destinations), size};
        auto t0 = clock_type::now();
        failed = ::process_vm_writev(child, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size);
        auto t1 = clock_type::now();
        rates.push_back(size / std::chrono::duration<double>(t1 - t0).count() / 1e9);
    }
    cxp::test::stop_child(child, SIGKILL);
    std::free(target);
    if (failed)
        throw bench_failure("process_vm_writev failed");
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

double host_cpu_seconds(pid_t pid)
{
    std::string stat = host_testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // Fields from the state on: utime is the 12th, stime the 13th.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

// Where the client's time per frame goes: the completed-buffer requests (those that found none completed yet
// included), the waits for the frame event, the re-arm requests. Their sum near the frame period means the client's
// round trips set the pace; a period well above it means the board does.
struct client_times {
    double take_us = 0, wait_us = 0, rearm_us = 0;   // per frame
    double takes = 0, empty_takes = 0;               // requests per frame
};

struct frame_figures {
    double gb_per_s;
    double host_cpu_ms_per_frame;
    uint64_t frames;
    percentiles handoff;   // transfer end to the client holding the buffer (when measured)
    client_times client;
    double period_us;      // wall time per frame
};

enum class buffer_kind { shared, malloced };
const char* name_of(buffer_kind k) { return k == buffer_kind::shared ? "shared" : "malloc'd"; }

// The client's ring: shared buffers from the board library's allocator or page-aligned heap memory.
struct client_buffers {
    client_buffers(card_handle& c, buffer_kind k, size_t bytes) : card(c), kind(k), size(bytes)
    {
        for (int i = 0; i < destinations; ++i) {
            auto* b = static_cast<uint8_t*>(kind == buffer_kind::shared ? pcie_alloc_dma_buffer(&card, size)
                                                                        : std::aligned_alloc(4096, size));
            if (!b)
                throw bench_failure("no client buffer");
            std::memset(b, 0, size);
            data.push_back(b);
            addresses.push_back(reinterpret_cast<uint64_t>(b));
        }
    }
    ~client_buffers()
    {
        for (auto* b : data)
            kind == buffer_kind::shared ? pcie_free_dma_buffer(&card, b, size) : std::free(b);
    }
    client_buffers(const client_buffers&) = delete;
    client_buffers& operator=(const client_buffers&) = delete;
    card_handle& card;
    const buffer_kind kind;
    const size_t size;
    std::vector<uint8_t*> data;
    std::vector<uint64_t> addresses;
};

// The end of a transfer as the client can see it: a watcher thread spins on the last 8 bytes of the armed buffer,
// which hold a marker no frame writes (a frame's line is a run of consecutive byte values), and notes the time
// they change. The client then takes the buffer (event, completed-buffer request); the hand-off is the time from
// that change to the answer of the request.
class transfer_end_watch {
public:
    explicit transfer_end_watch(const client_buffers& b) : buffers_(b), thread_([this] { run(); }) {}
    ~transfer_end_watch()
    {
        stop_ = true;
        thread_.join();
    }
    // Before the buffer is armed: marks it and watches it.
    void arm(uint32_t index)
    {
        std::memcpy(tail(index), &marker, sizeof marker);
        seen_.store(false, std::memory_order_relaxed);
        watched_.store(index, std::memory_order_release);
    }
    // The time of the change when the watcher has seen it already (else it was late, e.g. not running: no sample).
    bool end_time(clock_type::time_point& at) const
    {
        if (!seen_.load(std::memory_order_acquire))
            return false;
        at = end_;
        return true;
    }

private:
    static constexpr uint64_t marker = ~uint64_t{0};
    uint8_t* tail(uint32_t index) const { return buffers_.data[index] + buffers_.size - sizeof marker; }
    void run()
    {
        while (!stop_.load(std::memory_order_relaxed)) {
            const uint32_t index = watched_.load(std::memory_order_acquire);
            if (index == none || seen_.load(std::memory_order_relaxed)) {
                _mm_pause();
                continue;
            }
            const uint64_t v = *reinterpret_cast<const volatile uint64_t*>(tail(index));   // 8-byte aligned
            if (v != marker) {
                end_ = clock_type::now();
                watched_.store(none, std::memory_order_relaxed);
                seen_.store(true, std::memory_order_release);
            }
        }
    }
    static constexpr uint32_t none = ~0u;
    const client_buffers& buffers_;
    std::atomic<uint32_t> watched_{none};
    std::atomic<bool> seen_{false};
    std::atomic<bool> stop_{false};
    clock_type::time_point end_;
    std::thread thread_;
};

// Frames of `size` bytes (4 KiB lines) into the client's buffers. For bandwidth every buffer of the ring stays
// armed (each is re-armed as soon as it has been taken, as a stream with queued buffers runs); with watch set, one
// buffer is armed at a time and the hand-off of every frame is measured (a spinning watcher thread runs meanwhile).
frame_figures frame_bandwidth(card_handle& card, pid_t host, buffer_kind kind, size_t size, double seconds, bool watch)
{
    const uint32_t line = 4096, lines = static_cast<uint32_t>(size / line);
    client_buffers buffers(card, kind, size);
    ioctl_write_reg(&card, 0x2015 + 0x100 * card.dma_channel, lines);
    if (!ioctl_dma_set_param(&card, line, lines, line, line, 0) ||
        !ioctl_dma_start(&card, buffers.addresses.data(), static_cast<uint32_t>(buffers.addresses.size()),
                         static_cast<uint32_t>(size), 0))
        throw bench_failure("the DMA start was refused");
    struct stopper {
        card_handle& card;
        ~stopper() { ioctl_dma_stop(&card); }
    } stop_dma{card};
    std::unique_ptr<transfer_end_watch> watcher;
    if (watch)
        watcher = std::make_unique<transfer_end_watch>(buffers);
    std::vector<double> handoffs;
    const auto ring = static_cast<uint32_t>(buffers.addresses.size());
    uint32_t next = 0;   // the buffer the next frame fills
    if (watch) {
        watcher->arm(next);
        ioctl_dma_add_buf(&card, next);
    } else {
        for (uint32_t i = 0; i < ring; ++i)
            ioctl_dma_add_buf(&card, i);
    }
    client_times spent;
    auto us_since = [](clock_type::time_point t) {
        return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
    };
    auto take = [&](uint32_t& index, uint32_t& count) {
        const auto t = clock_type::now();
        const bool got = ioctl_dma_get_buf(&card, &index, &count);
        spent.take_us += us_since(t);
        spent.takes += 1;
        spent.empty_takes += got ? 0 : 1;
        return got;
    };
    auto one_frame = [&] {
        // Ring: a completed buffer may be there already. One at a time: none is before the event.
        uint32_t index = 0, count = 0;
        bool got = !watch && take(index, count);
        while (!got) {
            const auto t = clock_type::now();
            if (card.frame_event.wait(std::chrono::seconds(30)) != cxp::os::WaitResult::signalled)
                throw bench_failure("no frame within 30 s");
            spent.wait_us += us_since(t);
            got = take(index, count);
        }
        const auto held = clock_type::now();
        clock_type::time_point end;
        if (watcher && watcher->end_time(end))
            handoffs.push_back(std::chrono::duration<double, std::micro>(held - end).count());
        next = (next + 1) % ring;
        if (watch) {
            watcher->arm(next);
            ioctl_dma_add_buf(&card, next);
        } else {
            const auto t = clock_type::now();
            ioctl_dma_add_buf(&card, index);
            spent.rearm_us += us_since(t);
        }
    };
    for (int i = 0; i < 5; ++i)   // warm-up: the board's pattern template, the pages of the buffers
        one_frame();
    handoffs.clear();
    spent = {};
    const double cpu0 = host_cpu_seconds(host);
    const auto t0 = clock_type::now();
    uint64_t frames = 0;
    while (std::chrono::duration<double>(clock_type::now() - t0).count() < seconds) {
        one_frame();
        ++frames;
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = host_cpu_seconds(host) - cpu0;
    const double n = static_cast<double>(frames);
    const client_times per_frame{spent.take_us / n, spent.wait_us / n, spent.rearm_us / n, spent.takes / n,
                                 spent.empty_takes / n};
    return {frames * static_cast<double>(size) / elapsed / 1e9, cpu / frames * 1e3, frames,
            handoffs.empty() ? percentiles{} : summarize(handoffs), per_frame, elapsed * 1e6 / n};
}

int run(host_testing::host_process& host, int rounds)
{
    card_handle card;
    {
        host_testing::scoped_request_path shared(host_testing::request_path::shared, host.dir());
        if (!pcie_open(&card, 0)) {
            std::fprintf(stderr, "the board of the host did not open\n");
            return 1;
        }
    }
    struct closer {
        card_handle& card;
        ~closer() { pcie_close(&card); }
    } close_card{card};

    card_handle stream;
    {
        host_testing::scoped_request_path socket_only(host_testing::request_path::stream, host.dir());
        if (!pcie_open(&stream, 0)) {
            std::fprintf(stderr, "the board of the host did not open a second time\n");
            return 1;
        }
    }
    struct closer_stream {
        card_handle& card;
        ~closer_stream() { pcie_close(&card); }
    } close_stream{stream};

    const round_trips trips = register_reads_and_floor(card, stream, host.pid(), rounds);
    const percentiles& floor = trips.floor;
    std::printf("register read round trip (%zu samples each, in blocks rotating with the floor's); host CPU %.1f us "
                "per read\n",
                trips.shared.samples, trips.host_cpu_us_per_read);
    for (const percentiles* p : {&trips.shared, &trips.stream})
        std::printf("  %-16s p10 %.1f us, median %.1f us, p99 %.1f us; ratio to the floor: p10 %.2fx, median %.2fx, p99 "
                    "%.2fx\n",
                    p == &trips.shared ? "shared requests:" : "socket only:", p->p10_us, p->median_us, p->p99_us,
                    p->p10_us / floor.p10_us, p->median_us / floor.median_us, p->p99_us / floor.p99_us);
    std::printf("  floor, socketpair ping-pong between two processes: p10 %.1f us, median %.1f us, p99 %.1f us\n",
                floor.p10_us, floor.median_us, floor.p99_us);
    std::printf("  shared requests: median %.2fx the floor (target: at most 0.3x and 10 us), %.2fx the socket path\n",
                trips.shared.median_us / floor.median_us, trips.shared.median_us / trips.stream.median_us);
    std::printf("idle host: %.1f ms of CPU in 1 s with a client on each path asking nothing (target: none beyond the "
                "socket path's)\n",
                idle_host_cpu_ms(card, stream, host.pid()));

    for (size_t size : {size_t{1} << 20, size_t{16} << 20}) {
        const double reference = memcpy_bandwidth(size);
        const double transport = process_vm_writev_bandwidth(size);
        std::printf("frames of %zu MiB; floors rotating over %d destinations: memcpy %.2f GB/s, process_vm_writev into "
                    "another process %.2f GB/s\n",
                    size >> 20, destinations, reference, transport);
        for (buffer_kind kind : {buffer_kind::shared, buffer_kind::malloced}) {
            const frame_figures f = frame_bandwidth(card, host.pid(), kind, size, 3.0, false);
            const char* target = kind == buffer_kind::shared ? (size >= (16u << 20) ? "at least 0.75x memcpy"
                                                                                     : "at least 0.5x memcpy")
                                                             : (size >= (16u << 20) ? "at least 0.9x process_vm_writev"
                                                                                     : "none");
            std::printf("  into %s client buffers: %.2f GB/s over %llu frames, host CPU %.3f ms per frame; ratio "
                        "%.2fx memcpy, %.2fx process_vm_writev (target: %s)\n",
                        name_of(kind), f.gb_per_s, static_cast<unsigned long long>(f.frames), f.host_cpu_ms_per_frame,
                        f.gb_per_s / reference, f.gb_per_s / transport, target);
            std::printf("    client per frame: completed-buffer requests %.1f us (%.2f, of which %.2f found none), "
                        "event wait %.1f us, re-arm %.1f us; frame period %.1f us\n",
                        f.client.take_us, f.client.takes, f.client.empty_takes, f.client.wait_us, f.client.rearm_us,
                        f.period_us);
        }
    }
    // The hand-off of a frame: from the end of its transfer to the client holding the buffer, against three
    // socketpair round trips (event, completed-buffer request and its answer take about as many hand-offs), measured
    // right before and right after the frames.
    ping_pong_peer peer;
    for (buffer_kind kind : {buffer_kind::shared, buffer_kind::malloced}) {
        std::vector<double> near_samples;
        time_rounds([&] { peer.round(); }, 2000, near_samples);
        const frame_figures f = frame_bandwidth(card, host.pid(), kind, size_t{1} << 20, 2.0, true);
        time_rounds([&] { peer.round(); }, 2000, near_samples);
        const percentiles near = summarize(near_samples);
        std::printf("frame hand-off, 1 MiB frames into %s buffers (%llu frames): p10 %.1f us, median %.1f us, p99 "
                    "%.1f us; against 3 socketpair round trips measured before and after (%.1f us at the median): "
                    "%.2fx (target: at most 1x)\n",
                    name_of(kind), static_cast<unsigned long long>(f.handoff.samples), f.handoff.p10_us,
                    f.handoff.median_us, f.handoff.p99_us, 3 * near.median_us, f.handoff.median_us / (3 * near.median_us));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    return host_bench::run_against_host("cxp_host_bench", host_testing::profile_json(0x80, 100000),
                                        [&](host_testing::host_process& host) { return run(host, rounds); });
}
