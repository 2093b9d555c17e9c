// The simulated board: register window, configuration space, interrupt line, eight DMA channels and the
// frame source.
//
// Register window (byte offsets; "word" = register word index = offset / 4):
//   0x000  interrupt status: bits 0-7 channel n completed a buffer (latched; a write clears the bits written),
//          bit 31 = some enabled user interrupt is pending (follows 0x1C10, not cleared by writes here)
//   0x008  interrupt enable, bit 0 (1 out of reset). The line is asserted while enabled and status != 0.
//   0x080 + 0x40 n  channel n: +0x00 run (bit 0); +0x04 status: read bit 0 busy (a frame is being written or its
//          writes have not all landed),
//          bits 8-19 tables waiting in the arm queue, bits 20-31 frames lost for lack of an armed buffer;
//          write bit 1 flushes the arm queue and the ring continuation, bit 2 clears the completion FIFO,
//          the completed count, the last index and the lost count; +0x08 / +0x0C table bus address bits 0-31 /
//          32-63 (latch); +0x10 arm: a write with bit 31 queues (latched address, bits 0-30 = descriptor count);
//          +0x14 last completed buffer index (0xFFFFFFFF after a clear); +0x18 completion status: bits 16-31
//          entries in the completion FIFO, bits 0-15 buffers completed since the last clear; +0x1C read pops
//          the completion FIFO (0xFFFFFFFF when empty).
//   0x420 configuration state, 0x444 FPGA version, 0x448 stage-2 id, 0x454 link count, 0x458 topology:
//          read-only, from the profile (writes to 0x420 are link reset step 1).
//   Links, ports, trigger generators and board information: see cxp_sim/board_core.h.
//   0x1C04 user interrupts on (bit 0); 0x1C08 write clears pending slots; 0x1C10 write enables slots, read
//          gives the pending enabled slots; 0x1C14 write disables slots (and drops their pending bits);
//          0x1C18 write acknowledges pending slots.
//   0x8000 + 0x400 n  channel n's stream registers (words 0x2000 + 0x100 n ...): +0x50 (word 0x2014) second
//          stream id, 255 out of reset; +0x54 (word 0x2015) lines per frame; +0x80 (word 0x2020) 24-bit frame
//          counter (writes load it); +0x84 (word 0x2021) frames a second from the camera (board_core.h). Every
//          other word of the window is a plain read/write register.
//
// Descriptor (16 bytes, four little-endian words): data: bus address low, high, tag, control = byte count
// (bits 0-27) | bit 30 end of frame (its tag is the buffer index reported) | bit 28 interrupt. Link: next
// table's bus address low, high, 0, control = bit 31 | next table's descriptor count (bits 0-27) | bit 29
// continue into the next table without an arm. The engine takes its next table from a continuation if the
// last link had bit 29, else from the arm queue; with neither the frame is lost.
#pragma once

#include "cxp_sim/board.h"
#include "cxp_sim/board_core.h"
#include "cxp_sim/profile.h"
#include "cxp_sim/register_file.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace cxp_sim {

class sim_board final : public board_core {
public:
    explicit sim_board(const board_profile& profile);
    ~sim_board() override;

    const board_identity& identity() const override { return identity_; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t config_read32(uint32_t offset) override;
    void config_write32(uint32_t offset, uint32_t value) override;
    void attach(dma_target* dma, interrupt_sink* irq) override;
    void set_free_running(bool on) override;
    void step_frames(unsigned n) override;
    uint64_t dma_errors() const override;
    uint64_t frame_periods() const override;

    void raise_user_interrupt(uint32_t slot_bits) override;
    void set_stuck_busy(unsigned channel, bool stuck) override;
    void inject_spurious_interrupt(uint32_t status_bits) override;
    void set_unmapped_dma(unsigned channel, bool on) override;
    uint64_t frames_lost(unsigned channel) const override;

    void set_register_handlers(uint32_t first, uint32_t length, read_handler read, write_handler write) override;
    void set_config_handlers(uint32_t first, uint32_t length, read_handler read, write_handler write) override;
    void keep(std::string name, std::shared_ptr<void> object) override;
    std::shared_ptr<void> kept(std::string_view name) const override;
    void set_link_listener(link_listener listener) override;
    void set_frame_gate(frame_gate gate) override;
    void set_frame_pacer(frame_pacer pacer) override;
    link_state link(unsigned link) const override;
    trigger_state trigger(unsigned port) const override;

    static constexpr unsigned channel_count = 8;

private:
    struct table_ref {
        uint64_t address = 0;
        uint32_t count = 0;
    };

    struct segment {
        uint64_t address;
        uint32_t length;
    };

    // What one transfer produced (filled outside the lock).
    struct transfer_result {
        bool ok = false;
        uint32_t buffer_index = 0;
        bool interrupt = false;
        std::optional<table_ref> chain_next;
    };

    struct channel {
        // Guarded by mutex_.
        uint32_t run = 0;
        uint32_t address_low = 0, address_high = 0;
        std::deque<table_ref> armed;
        std::optional<table_ref> chained; // next table reached through a continuous ring link
        std::deque<uint32_t> completed;   // completion FIFO of buffer indices
        uint32_t last_index = 0xFFFFFFFFu;
        uint32_t progress = 0;            // buffers completed since the last clear (low 16 bits reported)
        uint64_t lost = 0;
        uint32_t frame_counter = 0;       // 24 bits
        bool transferring = false;
        // Frames whose writes were posted and have not all landed (see dma_target::after_writes). Each has a number;
        // they end (completion FIFO, interrupt status) in that order, whatever order their writes land in. A clear of
        // the completion FIFO starts a new epoch: what lands of an earlier one is dropped.
        unsigned in_flight = 0;
        uint64_t epoch = 0;
        uint64_t next_number = 0;    // of the next frame posted
        uint64_t next_to_end = 0;    // the frame that ends next
        std::map<uint64_t, std::pair<transfer_result, bool>> landed;   // frames landed before an earlier one
        bool stuck_busy = false;
        bool unmapped = false;
        // Its camera's pace (see board_core::set_frame_pacer).
        bool paced = false;
        uint64_t pace_period = 0;         // board-clock steps (10 ns) between its frames
        uint64_t pace_time = 0;           // board clock of its last paced frame (of its start while none came)
        std::chrono::steady_clock::time_point pace_last{}; // free-running: when its last paced frame was due
        // The frame rate register: board clock of its last frame and the interval before it.
        bool timed = false;
        uint64_t last_frame_time = 0, frame_interval = 0;
        std::chrono::steady_clock::time_point last_frame_seen{};

        // Used only by the frame producer (one at a time, see producing_).
        std::vector<uint32_t> table_words;
        std::vector<segment> segments;
        std::shared_ptr<std::vector<uint8_t>> frame_template;
        uint32_t template_line = 0;
        uint64_t template_rows = 0;
        uint32_t template_brightness = 256;
    };

    // Which frames a call of produce_frame may make: step_frames makes one on every running channel; the
    // free-running source makes the board's frame periods on channels without a pace, and paced frames on
    // channels whose camera's frame is due.
    enum class frame_source { step, tick, pace };

    // Register behaviour (called with mutex_ held).
    void install_hooks();
    uint32_t interrupt_status() const;
    bool line_level() const;
    void note_fall();   // under mutex_, after an access: remembers a fall of the reported level
    uint32_t channel_status(unsigned ch) const;
    void channel_write(unsigned ch, uint32_t reg, uint32_t value);
    uint32_t channel_read(unsigned ch, uint32_t reg);
    void link_reset_step(unsigned step, uint32_t mask);
    void trigger_tick();

    // Register and configuration accesses with hooks that may raise user interrupts (mutex_ held).
    uint32_t hooked_read(uint32_t offset);
    void hooked_write(uint32_t offset, uint32_t value);
    uint32_t config_read_locked(uint32_t offset);
    // Runs an access under mutex_, then brings the line up to date when the access (or a hook) changed it.
    template <class F> uint32_t locked_read(F&& access);
    template <class F> void locked_write(F&& access);
    void config_write_locked(uint32_t offset, uint32_t value);

    // True on a thread that is inside a call into the sink or the DMA target.
    bool in_callback() const;
    // Reports the line's level to the sink until the reported level matches; never holds mutex_ while calling.
    void update_line();

    // Frame production.
    void acquire_producer();
    void release_producer();
    void produce_frame(unsigned ch, frame_source source);
    transfer_result transfer(channel& c, dma_target* dma, const table_ref& table, uint32_t frame, uint32_t lines,
                             bool two_sided, bool unmapped, uint32_t brightness);
    // Ends frame number of the channel's epoch in order (see channel::in_flight); takes mutex_.
    void land(unsigned ch, uint64_t epoch, uint64_t number, const transfer_result& r, bool landed);
    bool channel_full(const channel& c) const;
    const uint8_t* ramp(std::size_t min_length, uint32_t brightness);
    const uint8_t* frame_template(channel& c, uint32_t line, uint64_t rows, uint32_t brightness);
    void free_run_loop();
    // Under mutex_: the gate's question for a running channel in the board's current frame period; the
    // channel's pace as its camera says it now; the frame rate register.
    frame_gate_query channel_query(unsigned ch) const;
    void refresh_pace(unsigned ch, std::chrono::steady_clock::time_point now);
    uint32_t frame_rate_of(unsigned ch) const;
    uint64_t board_period() const { return static_cast<uint64_t>(1e8 / profile_.frame_rate); }

    board_identity identity_;
    board_profile profile_;

    // Lock order: producer token (producing_) before mutex_. mutex_ guards every register, the configuration
    // space, the channel fields marked above, the attached objects and the line state; it is never held
    // while the sink or the DMA target is called.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    register_file regs_;
    std::array<uint32_t, 1024> config_{};
    std::array<channel, channel_count> ch_;
    uint32_t int_status_ = 0;
    uint32_t int_enable_ = 1;
    uint32_t user_on_ = 0, user_enabled_ = 0, user_pending_ = 0;
    uint64_t dma_errors_ = 0;

    struct config_hook {
        uint32_t first, length;
        read_handler read;
        write_handler write;
    };
    std::vector<config_hook> config_hooks_;   // later entries win
    std::map<std::string, std::shared_ptr<void>, std::less<>> kept_;

    struct link_progress {
        unsigned reset_step = 0;   // last reset step this link went through in order
        uint32_t running_speed = 0;
        uint32_t resets = 0;
    };
    std::array<link_progress, max_links> links_{};
    struct trigger_generator {
        bool running = false;
        uint32_t starts = 0;
        uint32_t sent = 0;
        bool sent_this_period = false;
    };
    std::array<trigger_generator, max_ports> triggers_{};
    link_listener link_listener_;
    frame_gate frame_gate_;
    frame_pacer frame_pacer_;

    // The thread running register hooks under mutex_ (hooks may raise user interrupts), and whether they did.
    std::atomic<std::thread::id> hook_thread_{};
    bool line_dirty_ = false;

    dma_target* dma_ = nullptr;
    interrupt_sink* irq_ = nullptr;
    unsigned callouts_ = 0;           // calls into dma_ / irq_ in progress
    bool line_reported_ = false;      // last level given to the sink
    bool line_fell_ = false;          // the level fell after a reported rise and has not been reported low since
    bool notifying_ = false;
    std::thread::id notifier_;

    bool producing_ = false;
    std::thread::id producer_;
    // Producer only: ramp_[i] = i mod 256 at ramp_brightness_ (a new vector each time: posted writes may still read the old)
    std::shared_ptr<std::vector<uint8_t>> ramp_ = std::make_shared<std::vector<uint8_t>>();
    uint32_t ramp_brightness_ = 256;
    // What the landing of a frame's writes reaches the board through: landings may come on other threads after the
    // board has gone, which the destructor notes here (board is then nullptr), waiting for a landing in progress.
    struct landing_link {
        std::shared_mutex mutex;
        sim_board* board = nullptr;
    };
    const std::shared_ptr<landing_link> landing_ = std::make_shared<landing_link>();

    bool free_running_ = false;
    std::thread runner_;
    uint64_t frame_periods_ = 0;      // under mutex_

    // Whether a frame period can do anything: a DMA channel or a trigger generator runs. Under mutex_.
    bool source_busy() const;
};

} // namespace cxp_sim
