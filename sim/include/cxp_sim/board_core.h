// The simulated board's core as the devices beside it and the tests see it: register and configuration-space
// hooks for devices, objects kept alive with the board, and what the board did with the link, port and
// trigger registers.
//
// Register map of the core beyond the DMA engine and the interrupts (byte offsets in BAR0; "index" is the
// register word index = offset / 4, as software names the registers):
//   0x040  (index 0x10)            PCIe link status word, read only, from the profile
//   0x420  (index 0x108)           read: configuration state of the running design; write: link reset step 1
//   0x424, 0x428, 0x42C (0x109 ... 0x10B)  link reset steps 2 to 4 (write a link mask; read 0). A link whose
//                                  bit went through steps 1, 2, 3 and 4 in this order has been reset: it now
//                                  runs at the speed code in its speed register and counts one reset.
//   0x2000 + 0x40 link (0x800 + 0x10 link)  link indicator: 1 no camera, 2 discovery, 3 camera, 4 mismatch
//   0x8084 + 0x400 ch (0x2021 + 0x100 ch)  frames a second the channel receives from its camera: 10^8 over the
//                                  board-clock steps between its last two frames, rounded; 0 before two frames,
//                                  while the channel does not run, and once no frame came for 1 s or three of
//                                  those intervals (whichever is longer), read only
//   0x2400, 0x2408, 0x240C (0x900, 0x902, 0x903)  board information words, read only, from the profile:
//                                  hardware byte in bits 0-7, revision in bits 16-23, board index in
//                                  bits 4-7 and sub-index in bits 0-3
//   0x2800 + 4 link (0xA00 + link)  link speed code (CoaXPress ConnectionConfig code), applied by a reset
//   0x2840 + 4 link (0xA10 + link)  port that owns the link
//   0x2880 + 4 port (0xA20 + port)  connected-link mask of the port
//   0x28C0 + 4 port (0xA30 + port)  1 = port configured
//   0x4000 + 0x400 link + 4 r (0x1000 + 0x100 link + r)   the link's register bank
//   0xA000 + 0x400 port (0x2800 + 0x100 port)  the port's trigger generator:
//          +0x00 mode (1 = the board makes the frame trigger itself), +0x08 width, +0x0C period, +0x10 count
//          (0 = endless), +0x14 start: a write with bit 0 set (re)starts the generator and clears its trigger
//          counter; reads 0. +0x28 port enable. +0xC0 (index 0x2830) triggers sent, read only.
//          The generator sends one trigger per frame period of the board's frame source (each step of
//          step_frames, each frame time when free-running) while it runs and the port's mode is 1; with a
//          non-zero count it stops after that many. Width and period are stored; the frame source sets the pace.
// Every other word is a plain register that stores what is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cxp_sim/board.h"

namespace cxp_sim {

struct link_state {
    uint32_t speed_code = 0;   // speed register (0x2800 + 4 link) as last written
    uint32_t running_speed = 0; // speed applied by the last reset, 0 before the first
    uint32_t resets = 0;       // complete reset sequences
    uint32_t indicator = 0;    // link indicator register
    uint32_t owner_port = 0;
};

// What the frame source asks before it sends a frame on a running channel (see board_core::set_frame_gate).
struct frame_gate_query {
    unsigned channel = 0;
    uint32_t port = 0;         // the port the channel serves (its stream register word 0x2008 + 0x100 channel)
    uint32_t port_links = 0;   // links owned by that port (link owner registers 0xA10 + link equal to port)
    bool triggered = false;    // the port's trigger generator sent a trigger in this frame period
    // The board's frame clock in 10 ns steps: the start of this frame period and its length; and the port's
    // trigger width register (8 ns steps).
    uint64_t time = 0;
    uint64_t period = 0;
    uint32_t trigger_width = 0;
};

// What the camera behind a channel's port says about its frames (see board_core::set_frame_pacer).
struct frame_pace {
    uint64_t period = 0;        // 10 ns steps from one frame to the next; 0: the board's own frame periods
    uint32_t brightness = 256;  // gain of the test pattern in 1/256, saturating at 255; 256 = the pattern as is
};

struct trigger_state {
    uint32_t mode = 0, width = 0, period = 0, count = 0;
    bool running = false;
    uint32_t starts = 0;       // start strobes seen
    uint32_t sent = 0;         // triggers sent since the last start (register index 0x2830)
};

class board_core : public board {
public:
    using read_handler = std::function<uint32_t(uint32_t offset)>;
    using write_handler = std::function<void(uint32_t offset, uint32_t value)>;

    // Hooks for [first, first + length) of BAR0 or of the configuration space (byte offsets, 4-byte aligned;
    // std::out_of_range outside). A null handler keeps the board's own behaviour for that direction; a later
    // install replaces an earlier one where they overlap, also the board's own registers (e.g. a device that
    // runs the FPGA design answers 0x420, 0x444, 0x448 and 0x458).
    // Handlers run one at a time under the board's lock: they may call raise_user_interrupt of this board and
    // nothing else of it. Install hooks before the board is attached to a host.
    virtual void set_register_handlers(uint32_t first, uint32_t length, read_handler read, write_handler write) = 0;
    virtual void set_config_handlers(uint32_t first, uint32_t length, read_handler read, write_handler write) = 0;

    // Objects kept alive as long as the board (devices whose handlers are installed), found again by name.
    // When the board is destroyed they are released first, while the board is still whole: a thread of
    // theirs may call raise_user_interrupt until the object has stopped it.
    virtual void keep(std::string name, std::shared_ptr<void> object) = 0;
    virtual std::shared_ptr<void> kept(std::string_view name) const = 0;

    // Camera side of the board. Both callbacks run under the board's lock: the link listener like a register
    // handler (it may call raise_user_interrupt of this board and nothing else of it), the frame gate on the
    // frame source's thread (it must not call the board at all). A later call replaces an earlier one, nullptr
    // removes it. Install them before the board is attached to a host.
    //
    // The link listener is told every completed link reset sequence (steps 1 to 4 of 0x420 ... 0x42C) with the
    // speed code the link runs at from then on.
    using link_listener = std::function<void(unsigned link, uint32_t running_speed)>;
    virtual void set_link_listener(link_listener listener) = 0;
    // The frame gate is asked once per frame period for every running channel, before the channel counts the
    // frame: false means no frame comes on that channel in this period (nothing is counted, nothing is lost).
    // Without a gate every period brings a frame.
    using frame_gate = std::function<bool(const frame_gate_query&)>;
    virtual void set_frame_gate(frame_gate gate) = 0;
    // The frame pacer is asked, like the gate and under the same rules, for every running channel: before each
    // wait of the free-running source, at each step of step_frames, and for the brightness of each frame the
    // gate lets through. A channel with a non-zero period is paced by its camera: free-running, its frames
    // come that far apart on their own clock (the board's frame periods neither bring nor hold them; a change
    // of the period applies from the channel's next frame); stepped, each step still brings one frame. The
    // gate is asked for each of them (time = the frame's time on the board's clock, which for a paced channel
    // advances by the channel's period per frame; period = the channel's period). Without a pacer every
    // channel follows the board's frame periods at brightness 256.
    using frame_pacer = std::function<frame_pace(const frame_gate_query&)>;
    virtual void set_frame_pacer(frame_pacer pacer) = 0;

    // What the board did with the link, port and trigger registers (for tests). Links and ports 0 ... 7.
    virtual link_state link(unsigned link) const = 0;
    virtual trigger_state trigger(unsigned port) const = 0;
    // Frame periods the frame source has run: one per frame of step_frames, one per frame time while
    // free-running and something runs (a DMA channel or a trigger generator). A free-running board with no
    // channel and no generator running waits without ticking.
    virtual uint64_t frame_periods() const = 0;

    static constexpr unsigned max_links = 8;
    static constexpr unsigned max_ports = 8;
};

// The core of a board made by board::from_profile (and the factories built on it); nullptr for other boards.
board_core* core_of(board& b);

} // namespace cxp_sim
