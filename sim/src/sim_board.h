// The simulated board: register window, configuration space, interrupt line, eight DMA channels and the
// frame source.
#pragma once

#include "cxp_sim/board.h"
#include "cxp_sim/profile.h"
#include "cxp_sim/register_file.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cxp_sim {

class sim_board final : public board {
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

    void raise_user_interrupt(uint32_t slot_bits) override;
    void set_stuck_busy(unsigned channel, bool stuck) override;
    void inject_spurious_interrupt(uint32_t status_bits) override;
    void set_unmapped_dma(unsigned channel, bool on) override;
    uint64_t frames_lost(unsigned channel) const override;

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
        bool stuck_busy = false;
        bool unmapped = false;

        // Used only by the frame producer (one at a time, see producing_).
        std::vector<uint32_t> table_words;
        std::vector<segment> segments;
        std::shared_ptr<std::vector<uint8_t>> frame_template;
        uint32_t template_line = 0;
        uint64_t template_rows = 0;
    };

    // Register behaviour (called with mutex_ held).
    void install_hooks();
    uint32_t interrupt_status() const;
    bool line_level() const;
    uint32_t channel_status(unsigned ch) const;
    void channel_write(unsigned ch, uint32_t reg, uint32_t value);
    uint32_t channel_read(unsigned ch, uint32_t reg);

    // Reports the line's level to the sink until the reported level matches; never holds mutex_ while calling.
    void update_line();

    // Frame production.
    void acquire_producer();
    void release_producer();
    void produce_frame(unsigned ch);
    transfer_result transfer(channel& c, dma_target* dma, const table_ref& table, uint32_t frame, uint32_t lines,
                             bool two_sided, bool unmapped);
    const uint8_t* ramp(std::size_t min_length);
    const uint8_t* frame_template(channel& c, uint32_t line, uint64_t rows);
    void free_run_loop();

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

    dma_target* dma_ = nullptr;
    interrupt_sink* irq_ = nullptr;
    unsigned callouts_ = 0;           // calls into dma_ / irq_ in progress
    bool line_reported_ = false;      // last level given to the sink
    bool notifying_ = false;
    std::thread::id notifier_;

    bool producing_ = false;
    std::thread::id producer_;
    std::vector<uint8_t> ramp_;       // producer only: ramp_[i] = i mod 256

    bool free_running_ = false;
    std::thread runner_;
};

} // namespace cxp_sim
