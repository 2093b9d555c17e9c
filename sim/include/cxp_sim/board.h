// The simulated frame-grabber board as the host side sees it: the PCI function's identity, its register window
// (BAR0), its configuration space, its interrupt line and its bus-master DMA into host memory.
//
// Threading: every method may be called from any thread. The board never holds one of its own locks while it
// calls the interrupt sink or the DMA target, so the sink may call read32/write32 from inside its callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cxp_sim {

// Host memory as the board's DMA engine sees it. Bus addresses are handed out by the host's DMA adapter.
class dma_target {
public:
    virtual ~dma_target() = default;
    // Copies len bytes to / from a bus address range. False when any part of the range is not mapped; the
    // board then counts a DMA error and goes on with the next frame.
    virtual bool dma_write(uint64_t bus_address, const void* data, std::size_t len) = 0;
    virtual bool dma_read(uint64_t bus_address, void* data, std::size_t len) = 0;
};

// The board's level-triggered interrupt line.
class interrupt_sink {
public:
    virtual ~interrupt_sink() = default;
    // Called on every change of the line's level (asserted = some enabled status bit is set).
    virtual void interrupt_line(bool asserted) = 0;
};

struct board_identity {
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;            // 0x80 ... 0x85
    std::string hardware_id;           // e.g. "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01"
    uint8_t bus = 0, device = 0, function = 0;
    uint32_t bar0_length = 0;          // bytes
};

class board {
public:
    virtual ~board() = default;

    // Loads a board profile (JSON). Throws std::runtime_error with the file name and the reason on bad input.
    static std::unique_ptr<board> load_profile(const std::filesystem::path& path);
    static std::unique_ptr<board> from_profile_text(std::string_view json, std::string_view origin = "profile");

    virtual const board_identity& identity() const = 0;

    // BAR0, 32-bit accesses at 4-byte aligned byte offsets below bar0_length. Reads may have side effects
    // (a read of a completion FIFO pops it); writes may be strobes. Out-of-window reads return 0xFFFFFFFF.
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;

    // PCI configuration space (4 KiB), 32-bit accesses. The FPGA configuration port sits at 0x340.
    virtual uint32_t config_read32(uint32_t offset) = 0;
    virtual void config_write32(uint32_t offset, uint32_t value) = 0;

    // Connects the host side; pass nullptr to detach. While no DMA target is attached, DMA does not run.
    virtual void attach(dma_target* dma, interrupt_sink* irq) = 0;

    // Frame source. Free-running: frames come at the profile's frame rate from the board's own thread.
    // Stepped (the default for tests): nothing comes until step_frames, which produces n frames on every
    // running DMA channel and returns when they are written (data, descriptors, FIFO, interrupt status).
    virtual void set_free_running(bool on) = 0;
    virtual void step_frames(unsigned n) = 0;

    // Counters for tests.
    virtual uint64_t dma_errors() const = 0;
};

// The deterministic test pattern: byte of frame number `frame` (the 24-bit frame counter value), image row and
// byte column. Every frame the board writes holds exactly this, so a receiver can check every byte.
constexpr uint8_t pattern_byte(uint32_t frame, uint32_t row, uint32_t column)
{
    return static_cast<uint8_t>(frame * 31u + row * 7u + column);
}

} // namespace cxp_sim
