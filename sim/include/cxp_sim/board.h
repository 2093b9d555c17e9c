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

#include <kdf/bus_device.h>

#include "cxp_sim/profile.h"

namespace cxp_sim {

// Host memory as the board's DMA engine sees it (bus addresses are handed out by the host's DMA adapter), and
// the board's level-triggered interrupt line: the framework's side of the bus.
using dma_target = kdf::dma_target;
using interrupt_sink = kdf::interrupt_sink;
// device_id 0x80 ... 0x85.
using board_identity = kdf::bus_identity;

// The bus-facing half (identity, BAR0, configuration space, attach) is the framework's bus_device; a DMA
// transfer to a range that is not mapped fails, and the board then counts a DMA error and goes on with the next
// frame.
class board : public kdf::bus_device {
public:
    ~board() override = default;

    // Loads a board profile (JSON). Throws std::runtime_error with the file name and the reason on bad input.
    static std::unique_ptr<board> load_profile(const std::filesystem::path& path);
    static std::unique_ptr<board> from_profile_text(std::string_view json, std::string_view origin = "profile");

    const board_identity& identity() const override = 0;

    // BAR0, 32-bit accesses at 4-byte aligned byte offsets below bar0_length. Reads may have side effects
    // (a read of a completion FIFO pops it); writes may be strobes. Out-of-window reads return 0xFFFFFFFF.
    uint32_t read32(uint32_t offset) override = 0;
    void write32(uint32_t offset, uint32_t value) override = 0;

    // PCI configuration space (4 KiB), 32-bit accesses. The FPGA configuration port sits at 0x340.
    uint32_t config_read32(uint32_t offset) override = 0;
    void config_write32(uint32_t offset, uint32_t value) override = 0;

    // Connects the host side; pass nullptr to detach. While no DMA target is attached, DMA does not run.
    void attach(dma_target* dma, interrupt_sink* irq) override = 0;

    // Frame source. Free-running: frames come at the profile's frame rate from the board's own thread while a DMA
    // channel or a trigger generator runs, except on a channel whose camera acquires free-running, where they
    // come at the camera's frame rate (board_core::set_frame_pacer); with nothing running the source waits and
    // uses no CPU.
    // Stepped (the default for tests): nothing comes until step_frames, which produces n frames on every
    // running DMA channel and returns when they are written (data, descriptors, FIFO, interrupt status).
    virtual void set_free_running(bool on) = 0;
    virtual void step_frames(unsigned n) = 0;

    // Counters for tests.
    virtual uint64_t dma_errors() const = 0;

    // ---- Additions below this line (everything above is the fixed host-side contract). ----
    //
    // attach, set_free_running and step_frames wait for callbacks in progress and for the frame being written:
    // call them from outside the sink's and the DMA target's callbacks (register and configuration accesses
    // are fine there; the three throw std::logic_error when called from one). attach(nullptr, nullptr)
    // returns once no callback into the old objects is running.

    // Builds a board from an already parsed profile (see profile.h for the file format).
    static std::unique_ptr<board> from_profile(const board_profile& profile);

    // User interrupts: latches the given slot bits as pending (only slots enabled through 0x1C10 latch).
    // The source for the CXP links' acknowledges (bit link x 4) and for tests, which may raise any bit.
    virtual void raise_user_interrupt(uint32_t slot_bits) = 0;

    // Fault knobs for tests.
    // The channel's busy bit (status bit 0) reads 1 whatever the engine does, until cleared again.
    virtual void set_stuck_busy(unsigned channel, bool stuck) = 0;
    // status_bits 0: the line pulses (asserted, then released) while the interrupt status reads 0, as a shared
    // line does for another device's interrupt. Otherwise the bits are latched into the interrupt status as
    // if those events had happened (e.g. a channel bit with no completed buffer behind it).
    virtual void inject_spurious_interrupt(uint32_t status_bits) = 0;
    // While on, the channel's data writes go to bus address (descriptor address | 1 << 63), which no host
    // maps: every frame of the channel fails, is counted in dma_errors() and is dropped.
    virtual void set_unmapped_dma(unsigned channel, bool on) = 0;

    // Frames dropped on the channel because no buffer was armed (also in channel status bits 20-31).
    virtual uint64_t frames_lost(unsigned channel) const = 0;
};

// Frame geometry. The board fills each armed buffer completely: a frame is as long as the data descriptors of
// the buffer's table (its "transfer"). The transfer is cut into lines: the line count H is the channel's
// lines-per-frame register (register word 0x2015 + 0x100 x channel, i.e. byte offset 0x8054 + 0x400 x channel;
// 0 counts as 1) and the line length L is the transfer's byte count / H (at least 1). Transfer line k holds
// image row k. When the channel's second stream id (register word 0x2014 + 0x100 x channel, reset value 255
// = none) is not 255 and H >= 2, the camera sends two zones, top down and bottom up, interleaved: the transfer
// has 2 x (H / 2) lines, and transfer line k holds row k / 2 when k is even and row H - 1 - k / 2 when k is odd.
// Byte c of the line that holds row r of frame f is pattern_byte(f, r, c), where f is the channel's 24-bit
// frame counter (register word 0x2020 + 0x100 x channel, byte offset 0x8080 + 0x400 x channel) after it
// counted this frame: the counter counts every frame of a running channel, also one dropped for lack of an
// armed buffer, and a read of it after a completion gives that frame's number when no later frame started.
//
// The deterministic test pattern: byte of frame number `frame` (the 24-bit frame counter value), image row and
// byte column. Every frame the board writes holds exactly this, so a receiver can check every byte, at the
// brightness of a camera's exposure out of reset (and on every board without cameras): a camera whose
// ExposureTime is k times that sends each byte times k, at most 255.
constexpr uint8_t pattern_byte(uint32_t frame, uint32_t row, uint32_t column)
{
    return static_cast<uint8_t>(frame * 31u + row * 7u + column);
}

} // namespace cxp_sim
