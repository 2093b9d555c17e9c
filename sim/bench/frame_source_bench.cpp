// Throughput of the board's frame writer: frames stepped into one armed buffer through a DMA target that
// copies into host memory, against plain memcpy of the same bytes measured in the same run.
//
// Usage: cxp_sim_frame_bench [seconds per case, default 0.5]
#include "cxp_sim/board.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// One host buffer at bus address `base`, one region for the descriptor table.
class host_memory : public cxp_sim::dma_target {
public:
    host_memory(uint64_t base, std::size_t size) : base_(base), data_(size) {}
    bool dma_write(uint64_t bus, const void* data, std::size_t len) override
    {
        // The offset is taken off the size instead of adding len to it, so a huge len cannot wrap
        // round and pass. With 4096 bytes, a write of 100 at offset 4000 is refused, as only 96
        // are left.
        if (bus < base_ || bus - base_ > data_.size() || len > data_.size() - (bus - base_))
            return false;
        std::memcpy(data_.data() + (bus - base_), data, len);
        return true;
    }
    // Reads are served from the descriptor table alone; the frame buffer can only be written.
    // Bounds are in bytes, four for each table word.
    bool dma_read(uint64_t bus, void* data, std::size_t len) override
    {
        if (bus < table_base || bus - table_base > table.size() * 4 || len > table.size() * 4 - (bus - table_base))
            return false;
        std::memcpy(data, reinterpret_cast<const uint8_t*>(table.data()) + (bus - table_base), len);
        return true;
    }
    uint8_t* data() { return data_.data(); }

    static constexpr uint64_t table_base = 0x1000;
    std::vector<uint32_t> table;

private:
    uint64_t base_;
    std::vector<uint8_t> data_;
};

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Bytes per second of the board writing frames of `size` bytes cut into descriptors of `piece` bytes.
double board_rate(std::size_t size, std::size_t piece, uint32_t line, double seconds, double* fps)
{
    // Above 4 GiB, so the high address word of each descriptor is 1 and not 0. It is a bus address
    // only; host_memory turns it into an offset in its vector.
    const uint64_t base = 0x1'0000'0000ull;
    host_memory mem(base, size);
    uint32_t count = 0;
    // Each piece adds four words: low address, high address, a word that is 0 only on the last
    // piece, and the length, with extra bits set on the last. A 16 MiB frame gives 2 descriptors
    // in 8 MiB pieces and 4096 in 4 KiB pieces.
    for (std::size_t off = 0; off < size; off += piece) {
        const auto len = static_cast<uint32_t>(std::min(piece, size - off));
        const bool last = off + piece >= size;
        const uint64_t bus = base + off;
        mem.table.insert(mem.table.end(), {static_cast<uint32_t>(bus), static_cast<uint32_t>(bus >> 32),
                                           last ? 0u : 0xFFFFFFFFu, len | (last ? 0x50000000u : 0u)});
        ++count;
    }
    // The closing entry holds the address of the table itself. Its count includes this entry, and
    // the write to 0x90 below must use the same count + 1.
    mem.table.insert(mem.table.end(), {static_cast<uint32_t>(host_memory::table_base), 0, 0, (count + 1) | 0xA0000000u});

    auto b = cxp_sim::board::from_profile_text(
        R"({"device_id": "0x80", "vendor_id": 0, "links": 4, "topology": 4, "port_version": 1})", "bench");
    b->attach(&mem, nullptr);
    // The division must come out even for the lines to add up to the frame: 64 KiB with 1024-byte
    // lines gives 64.
    b->write32(0x8054, static_cast<uint32_t>(size / line)); // lines per frame, channel 0
    b->write32(0x80, 1);
    b->write32(0x88, static_cast<uint32_t>(host_memory::table_base));
    b->write32(0x8C, 0);
    b->write32(0x90, (count + 1) | 0x80000000u);
    b->step_frames(1); // warm-up (builds the frame template)

    uint64_t frames = 0;
    const auto t0 = clock_type::now();
    // The body runs before the time is tested, so at least one frame is counted even when seconds
    // is 0.
    do {
        b->step_frames(1);
        ++frames;
        // Register 0x9C is read until it gives 0xFFFFFFFF before the next frame is stepped. These
        // reads are part of the measured time.
        while (b->read32(0x9C) != 0xFFFFFFFFu) {
        }
    } while (seconds_since(t0) < seconds);
    // Taken again after the loop, since the last frame may run past the requested time.
    const double dt = seconds_since(t0);
    if (b->dma_errors())
        std::fprintf(stderr, "DMA errors: %llu\n", static_cast<unsigned long long>(b->dma_errors()));
    if (mem.data()[size - 1] == 0xAB && mem.data()[0] == 0xCD)
        std::fputs("", stdout); // keep the writes observable
    b->attach(nullptr, nullptr);
    *fps = frames / dt;
    return double(frames) * size / dt;
}

double memcpy_rate(std::size_t size, double seconds)
{
    std::vector<uint8_t> src(size), dst(size);
    for (std::size_t i = 0; i < size; ++i)
        src[i] = static_cast<uint8_t>(i * 7);
    // One untimed copy, to match the warm-up frame the board gets.
    std::memcpy(dst.data(), src.data(), size);
    uint64_t n = 0;
    const auto t0 = clock_type::now();
    do {
        std::memcpy(dst.data(), src.data(), size);
        ++n;
        src[n % size] ^= 1; // the copy cannot be hoisted
    } while (seconds_since(t0) < seconds);
    const double dt = seconds_since(t0);
    // The volatile read uses a byte of the result, so the compiler cannot drop the copies as dead
    // work.
    volatile uint8_t sink = dst[n % size];
    (void)sink;
    return double(n) * size / dt;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0, which leaves one timed pass for each measurement.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    // A piece larger than the frame gives a single descriptor. The last two cases differ only in
    // piece size, so their gap shows what many small descriptors cost.
    const struct {
        const char* name;
        std::size_t size, piece;
        uint32_t line;
    } cases[] = {
        {"4 KiB frames", 4096, 4096, 4096},
        {"64 KiB frames", 64 << 10, 8 << 20, 1024},
        {"1 MiB frames", 1 << 20, 8 << 20, 2048},
        {"16 MiB frames", 16 << 20, 8 << 20, 4096},
        {"16 MiB frames, 4 KiB pages", 16 << 20, 4096, 4096},
    };
    std::printf("%-28s %14s %14s %8s %12s\n", "case", "board MB/s", "memcpy MB/s", "ratio", "frames/s");
    for (const auto& c : cases) {
        double fps = 0;
        const double board = board_rate(c.size, c.piece, c.line, seconds, &fps);
        // Measured right after the board with the same size and duration, so the ratio compares
        // like with like; 1.00 would mean the board writes as fast as memcpy.
        const double ref = memcpy_rate(c.size, seconds);
        std::printf("%-28s %14.0f %14.0f %8.2f %12.0f\n", c.name, board / 1e6, ref / 1e6, board / ref, fps);
    }
    return 0;
}
