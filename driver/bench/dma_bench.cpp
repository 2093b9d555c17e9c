// Frame bandwidth through the in-process DMA path (board -> framework bus translation -> client buffers, with the
// driver's completion, collection and re-arm requests per frame), against plain memcpy measured in the same run.
// The machine may be shared: memcpy and DMA slices alternate, and the median of the rounds is reported.
//
//   cxp_driver_dma_bench [seconds per frame size, default 3]
#include "device_context.h"

#include <cxp_driver/driver.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_sim/board.h>
#include <kdf/host.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace cxp_driver;
using clock_type = std::chrono::steady_clock;

namespace {

// The count is odd, so median() lands on one real middle round. It also divides the time given to
// a frame size: main() computes slice = seconds / rounds / 4.
constexpr unsigned rounds = 7;
constexpr unsigned buffers = 4;

// Turns a request record into the raw bytes that control() takes. It copies the object
// representation, so T must be trivially copyable, as the request records and plain integers
// passed here are.
template <class T>
std::vector<uint8_t> bytes_of(const T& r)
{
    std::vector<uint8_t> v(sizeof r);
    std::memcpy(v.data(), &r, sizeof r);
    return v;
}

// Page-aligned client memory. aligned_alloc wants a size that is a multiple of the alignment, so n
// is rounded up (5000 becomes 8192) while size keeps the requested length. The destructor frees
// data, so an object must not be copied; the vectors hold them through unique_ptr.
struct aligned_buffer {
    explicit aligned_buffer(size_t n) : size(n)
    {
        data = static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096));
        // Without this the first timed slice would also pay for the page faults of fresh memory.
        std::memset(data, 1, n);   // touch every page
    }
    ~aligned_buffer() { std::free(data); }
    uint8_t* data;
    size_t size;
};

// Takes its argument by value because it sorts; the caller's rounds keep their order. Seven values
// give sorted element 3. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs work (which returns the bytes it moved) for about `seconds`; bytes per second.
double rate(double seconds, const std::function<uint64_t()>& work)
{
    // The do-while runs work at least once, even when one call takes longer than the slice.
    // Dividing by the time really elapsed, not by `seconds`, keeps such an overrun from inflating
    // the rate.
    uint64_t bytes = 0;
    auto start = clock_type::now();
    do
        bytes += work();
    while (std::chrono::duration<double>(clock_type::now() - start).count() < seconds);
    return bytes / std::chrono::duration<double>(clock_type::now() - start).count();
}

// One board with the driver and one channel streaming into `buffers` client buffers of `frame` bytes.
struct dma_run {
    explicit dma_run(size_t frame_bytes) : frame(frame_bytes)
    {
        cxp_sim::board_profile profile;
        profile.vendor_id = 0x1DED;
        profile.device_id = 0x80;
        profile.hardware_id = "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01";
        profile.bus = 1;
        profile.config_state = 0x1ACF9527;
        profile.stage2_id = 1;
        board = cxp_sim::board::from_profile(profile);
        host = std::make_unique<kdf::device_host>(*board, DriverEntry);
        if (host->start() != kdf::STATUS_SUCCESS)
            fail("driver did not start");
        handle = host->open();
        event = std::make_shared<kdf::counting_event>();
        // The start record names the event by a handle of the calling process, so the event has to
        // enter that process's table before the record is built.
        uint64_t ev = handle->process().insert_handle(event);
        // The flags field is 0, so the start request arms nothing by itself. The loop below
        // appends one 8-byte address per buffer: 24 + 4 * 8 = 56 bytes.
        auto record = bytes_of(PCIE_DMA_START{0, static_cast<uint32_t>(frame), buffers, 0, ev});
        for (unsigned i = 0; i < buffers; ++i) {
            memory.push_back(std::make_unique<aligned_buffer>(frame));
            auto a = bytes_of(reinterpret_cast<uint64_t>(memory.back()->data));
            record.insert(record.end(), a.begin(), a.end());
        }
        // A 64 KiB frame gives 16 lines and a 16 MiB frame 4096; a frame shorter than one line
        // still counts as 1.
        const uint32_t lines = frame >= 4096 ? static_cast<uint32_t>(frame / 4096) : 1;   // 4 KiB lines
        handle->control(IOCTL_PCIE_PIO_WRITE, bytes_of(PCIE_PIO_MCB_IN{0x2015, lines}), {});
        if (handle->control(IOCTL_PCIE_DMA_START, record, {}).status != kdf::STATUS_SUCCESS)
            fail("DMA start failed");
        // burst() expects every buffer armed when it starts, and leaves them so for the next call.
        for (unsigned i = 0; i < buffers; ++i)
            arm(i);
    }
    // The destructor body runs before the members go, so the client buffers and the event still
    // exist while the channel is stopped.
    ~dma_run() { handle->control(IOCTL_PCIE_DMA_STOP, bytes_of(uint32_t{0}), {}); }
    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "%s\n", what);
        std::exit(1);
    }
    // The 12 bytes are room for a PCIE_DMA_ADD_BUF_RESULT; its content and the request's status
    // are not looked at.
    void arm(uint32_t index)
    {
        std::vector<uint8_t> out(12);
        handle->control(IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{0, index}), out);
    }
    // One burst: a frame into every armed buffer, then every buffer collected and re-armed, as a client does.
    uint64_t burst()
    {
        // Only step_frames is timed here. in_board keeps growing over the object's life, so main()
        // takes differences of it per round.
        auto t = clock_type::now();
        board->step_frames(buffers);
        in_board += std::chrono::duration<double>(clock_type::now() - t).count();
        std::vector<uint8_t> out(12);
        // Asks first and waits on the event only when nothing could be collected, so completions
        // already present cost no wait. A retry does not count: the loop ends after exactly
        // `buffers` successful collections.
        for (unsigned collected = 0; collected < buffers;) {
            if (handle->control(IOCTL_PCIE_DMA_GET_BUF, bytes_of(PCIE_DMA_GET_BUF{0}), out).status !=
                kdf::STATUS_SUCCESS) {
                if (!event->wait(std::chrono::seconds(10)))
                    fail("no completion");
                continue;
            }
            // The index is the first field of PCIE_DMA_GET_BUF_RESULT. The buffer the driver names
            // is re-armed, not the one the loop counter would suggest.
            uint32_t index;
            std::memcpy(&index, out.data(), 4);
            arm(index);
            ++collected;
        }
        frames += buffers;
        return uint64_t{buffers} * frame;
    }
    // The framework's translation of the board's writes alone: buffer 0's chain in pieces of `piece` bytes.
    uint64_t bus_writes(const aligned_buffer& src, uint32_t piece)
    {
        const DMA_BUFFER& b = pcie_get_extension(host->kdf_device())->channels[0].buffers[0];
        size_t done = 0;
        // The last descriptor in use is left out. Writing k + 1 on the left keeps the test correct
        // for a count of 0, where subtracting 1 from an unsigned count would wrap.
        for (uint64_t k = 0; k + 1 < b.descriptors_used; ++k) {
            const DMA_DESCRIPTOR& d = b.table_virtual[k];
            // The low 28 bits of word 3 hold the byte length; words 0 and 1 are the low and high
            // halves of the bus address.
            uint32_t length = d.word[3] & 0x0FFFFFFF;
            uint64_t bus = d.word[0] | (uint64_t{d.word[1]} << 32);
            // With length 10000 and piece 4096 the writes are 4096, 4096 and 1808 bytes. Limiting
            // the step to length lets a piece of 0xFFFFFFFF mean one write per descriptor.
            for (uint32_t at = 0; at < length; at += std::min(piece, length))
                host->dma().dma_write(bus + at, src.data + done + at, std::min(piece, length - at));
            done += length;
        }
        return done;
    }
    // Members are destroyed in reverse order: the handle goes before the host that opened it, and
    // the host before the board it was built on. Keep this order when adding members.
    size_t frame;
    std::unique_ptr<cxp_sim::board> board;
    std::unique_ptr<kdf::device_host> host;
    std::shared_ptr<kdf::open_handle> handle;
    std::shared_ptr<kdf::counting_event> event;
    std::vector<std::unique_ptr<aligned_buffer>> memory;
    uint64_t frames = 0;
    double in_board = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and is raised to 0.5 s.
    double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    // Four measurements share each round, so the default 3 s gives slices of about 0.107 s.
    const double slice = seconds / rounds / 4;
    // Drops the driver's debug output, so that printing does not enter the timings.
    kdf::set_debug_sink([](int, std::string_view) {});
    std::printf("Median of %u rounds; each round times memcpy, the DMA path and the bus writes alone back to back.\n",
                rounds);
    std::printf("%-9s %13s %13s %6s %13s %6s %13s %6s %8s\n", "frame", "DMA path B/s", "memcpy B/s", "ratio",
                "bus write B/s", "ratio", "4K lines B/s", "ratio", "in board");
    for (size_t frame : {size_t{64} << 10, size_t{1} << 20, size_t{16} << 20}) {
        dma_run run(frame);
        aligned_buffer src(frame);
        std::vector<std::unique_ptr<aligned_buffer>> dst;
        for (unsigned i = 0; i < buffers; ++i)
            dst.push_back(std::make_unique<aligned_buffer>(frame));
        std::vector<double> copy, dma, bus, lines, ratio, bus_ratio, line_ratio;
        double board_time = 0, dma_time = 0;
        for (unsigned r = 0; r < rounds; ++r) {
            unsigned n = 0;
            // Rotating through four destinations makes memcpy touch as many client buffers as the
            // DMA path does.
            copy.push_back(rate(slice, [&] {
                std::memcpy(dst[n++ % buffers]->data, src.data, frame);
                return uint64_t{frame};
            }));
            double before = run.in_board;
            auto t = clock_type::now();
            dma.push_back(rate(slice, [&] { return run.burst(); }));
            dma_time += std::chrono::duration<double>(clock_type::now() - t).count();
            board_time += run.in_board - before;
            bus.push_back(rate(slice, [&] { return run.bus_writes(src, 0xFFFFFFFFu); }));
            lines.push_back(rate(slice, [&] { return run.bus_writes(src, 4096); }));
            // Each ratio is taken within its own round, where a slow phase of the machine tends to
            // hit both sides. The printed median ratio can therefore differ from the quotient of
            // the two printed medians.
            ratio.push_back(dma.back() / copy.back());
            bus_ratio.push_back(bus.back() / copy.back());
            line_ratio.push_back(lines.back() / copy.back());
        }
        std::printf("%-9zu %13.3e %13.3e %6.2f %13.3e %6.2f %13.3e %6.2f %7.0f%%\n", frame, median(dma), median(copy),
                    median(ratio), median(bus), median(bus_ratio), median(lines), median(line_ratio),
                    100 * board_time / dma_time);
    }
    {
        // With frames this small the fixed cost of the requests per frame outweighs the copying,
        // so the result is given in frames per second.
        dma_run run(4096);
        auto t = clock_type::now();
        double bytes_per_second = rate(seconds / 2, [&] { return run.burst(); });
        double elapsed = std::chrono::duration<double>(clock_type::now() - t).count();
        std::printf("4 KiB frames: %.0f frames/s (%.0f%% of the time in the board's frame writer)\n",
                    bytes_per_second / 4096, 100 * run.in_board / elapsed);
    }
    std::printf("DMA path: the board's frame writer, the bus translation, and the completion, collection and re-arm\n"
                "requests of every frame; bus write: the translation of the board's writes alone, whole descriptors\n"
                "and 4 KiB lines (the board writes a frame line by line); in board: share of the DMA path's time\n"
                "inside the board's frame writer. Ratios against memcpy of the same frames.\n");
    return 0;
}
