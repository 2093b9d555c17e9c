// Frame bandwidth through the in-process DMA path (board -> framework bus translation -> client buffers, with the
// driver's completion, collection and re-arm requests per frame), against plain memcpy measured in the same run.
//
//   cxp_driver_dma_bench [seconds per measurement, default 1]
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
#include <memory>
#include <vector>

using namespace cxp_driver;
using clock_type = std::chrono::steady_clock;

namespace {

double g_seconds = 1.0;

template <class T>
std::vector<uint8_t> bytes_of(const T& r)
{
    std::vector<uint8_t> v(sizeof r);
    std::memcpy(v.data(), &r, sizeof r);
    return v;
}

struct aligned_buffer {
    explicit aligned_buffer(size_t n) : size(n)
    {
        data = static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096));
        std::memset(data, 1, n);   // touch every page
    }
    ~aligned_buffer() { std::free(data); }
    uint8_t* data;
    size_t size;
};

// memcpy of one frame after another into a ring of destination buffers of the same count as the DMA run.
double memcpy_rate(size_t frame, unsigned buffers)
{
    aligned_buffer src(frame);
    std::vector<std::unique_ptr<aligned_buffer>> dst;
    for (unsigned i = 0; i < buffers; ++i)
        dst.push_back(std::make_unique<aligned_buffer>(frame));
    uint64_t bytes = 0;
    auto start = clock_type::now();
    for (unsigned n = 0;; ++n) {
        std::memcpy(dst[n % buffers]->data, src.data, frame);
        src.data[n % frame] ^= 1;
        bytes += frame;
        if ((n & 7) == 7 && std::chrono::duration<double>(clock_type::now() - start).count() >= g_seconds)
            break;
    }
    return bytes / std::chrono::duration<double>(clock_type::now() - start).count();
}

struct result {
    double bytes_per_second;
    double frames_per_second;
    double translate_bytes_per_second;   // the framework's bus write alone, source prepared
    double line_write_bytes_per_second;  // the same in 4 KiB lines
    double step_share;                   // share of the run spent inside the board's frame writer
};

result dma_rate(size_t frame, unsigned buffers)
{
    cxp_sim::board_profile profile;
    profile.vendor_id = 0x1DED;
    profile.device_id = 0x80;
    profile.hardware_id = "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01";
    profile.bus = 1;
    profile.config_state = 0x1ACF9527;
    profile.stage2_id = 1;
    auto board = cxp_sim::board::from_profile(profile);
    kdf::device_host host(*board, DriverEntry);
    if (host.start() != kdf::STATUS_SUCCESS) {
        std::fprintf(stderr, "driver did not start\n");
        std::exit(1);
    }
    auto h = host.open();
    auto event = std::make_shared<kdf::counting_event>();
    uint64_t ev = h->process().insert_handle(event);
    std::vector<std::unique_ptr<aligned_buffer>> memory;
    PCIE_DMA_START start{0, static_cast<uint32_t>(frame), buffers, 0, ev};
    auto record = bytes_of(start);
    for (unsigned i = 0; i < buffers; ++i) {
        memory.push_back(std::make_unique<aligned_buffer>(frame));
        auto a = bytes_of(reinterpret_cast<uint64_t>(memory.back()->data));
        record.insert(record.end(), a.begin(), a.end());
    }
    const uint32_t lines = frame >= 4096 ? static_cast<uint32_t>(frame / 4096) : 1;   // 4 KiB lines
    h->control(IOCTL_PCIE_PIO_WRITE, bytes_of(PCIE_PIO_MCB_IN{0x2015, lines}), {});
    if (h->control(IOCTL_PCIE_DMA_START, record, {}).status != kdf::STATUS_SUCCESS) {
        std::fprintf(stderr, "DMA start failed\n");
        std::exit(1);
    }
    std::vector<uint8_t> out(12);
    for (unsigned i = 0; i < buffers; ++i)
        h->control(IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{0, i}), out);

    uint64_t frames = 0;
    double stepping = 0;
    auto began = clock_type::now();
    while (std::chrono::duration<double>(clock_type::now() - began).count() < g_seconds) {
        auto step_start = clock_type::now();
        board->step_frames(buffers);
        stepping += std::chrono::duration<double>(clock_type::now() - step_start).count();
        if (!event->wait_for_signals(1, std::chrono::seconds(10))) {
            std::fprintf(stderr, "no completion\n");
            std::exit(1);
        }
        // Collect every completed buffer and give it back to the board.
        unsigned collected = 0;
        while (collected < buffers) {
            auto r = h->control(IOCTL_PCIE_DMA_GET_BUF, bytes_of(PCIE_DMA_GET_BUF{0}), out);
            if (r.status != kdf::STATUS_SUCCESS) {
                event->wait(std::chrono::milliseconds(100));
                continue;
            }
            uint32_t index;
            std::memcpy(&index, out.data(), 4);
            std::vector<uint8_t> add_out(12);
            h->control(IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{0, index}), add_out);
            ++collected;
        }
        frames += buffers;
    }
    double elapsed = std::chrono::duration<double>(clock_type::now() - began).count();
    uint64_t errors = board->dma_errors();
    if (errors)
        std::fprintf(stderr, "%llu DMA errors\n", static_cast<unsigned long long>(errors));

    // The bus translation alone: the board's writes of a prepared frame, whole descriptors and 4 KiB lines.
    result r{static_cast<double>(frames) * frame / elapsed, frames / elapsed, 0, 0, stepping / elapsed};
    {
        const DMA_BUFFER& b = pcie_get_extension(host.kdf_device())->channels[0].buffers[0];
        std::vector<DMA_DESCRIPTOR> table(b.descriptors_used - 1);
        std::memcpy(table.data(), b.table_virtual, table.size() * sizeof(DMA_DESCRIPTOR));
        aligned_buffer src(frame);
        for (uint32_t piece : {0xFFFFFFFFu, 4096u}) {
            uint64_t bytes = 0;
            auto t0 = clock_type::now();
            do {
                size_t done = 0;
                for (const DMA_DESCRIPTOR& d : table) {
                    uint32_t length = d.word[3] & 0x0FFFFFFF;
                    uint64_t bus = d.word[0] | (uint64_t{d.word[1]} << 32);
                    for (uint32_t at = 0; at < length; at += std::min(piece, length))
                        host.dma().dma_write(bus + at, src.data + done + at, std::min(piece, length - at));
                    done += length;
                }
                bytes += done;
            } while (std::chrono::duration<double>(clock_type::now() - t0).count() < g_seconds);
            double rate = bytes / std::chrono::duration<double>(clock_type::now() - t0).count();
            (piece == 4096u ? r.line_write_bytes_per_second : r.translate_bytes_per_second) = rate;
        }
    }
    h->control(IOCTL_PCIE_DMA_STOP, bytes_of(uint32_t{0}), {});
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        g_seconds = std::max(0.1, std::atof(argv[1]));
    kdf::set_debug_sink([](int, std::string_view) {});
    const unsigned buffers = 4;
    std::printf("%-10s %13s %13s %6s %14s %6s %14s %6s %9s\n", "frame", "DMA path B/s", "memcpy B/s", "ratio",
                "bus write B/s", "ratio", "4K lines B/s", "ratio", "in board");
    for (size_t frame : {size_t{64} << 10, size_t{1} << 20, size_t{16} << 20}) {
        double copy = memcpy_rate(frame, buffers);
        result dma = dma_rate(frame, buffers);
        std::printf("%-10zu %13.3e %13.3e %6.2f %14.3e %6.2f %14.3e %6.2f %8.0f%%\n", frame, dma.bytes_per_second,
                    copy, dma.bytes_per_second / copy, dma.translate_bytes_per_second,
                    dma.translate_bytes_per_second / copy, dma.line_write_bytes_per_second,
                    dma.line_write_bytes_per_second / copy, 100 * dma.step_share);
    }
    result small = dma_rate(4096, buffers);
    std::printf("4 KiB frames: %.0f frames/s (%.0f%% of the time in the board's frame writer)\n",
                small.frames_per_second, 100 * small.step_share);
    std::printf("DMA path: board frame writer + bus translation + completion, collection and re-arm requests;\n"
                "bus write: the framework's translation of the board's writes alone (whole descriptors, then\n"
                "4 KiB lines); in board: share of the run inside the board's frame writer; ratios against memcpy.\n");
    return 0;
}
