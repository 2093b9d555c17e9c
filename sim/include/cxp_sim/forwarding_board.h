// A board that passes every access and every knob on to the board it wraps: the base of the wrappers that
// tests put between the driver and a simulated board to record or hold some of its accesses (they override
// those and call the base for the rest). Threads: as the wrapped board.
#pragma once

#include <memory>
#include <utility>

#include "cxp_sim/board.h"

namespace cxp_sim {

class forwarding_board : public board {
public:
    explicit forwarding_board(std::unique_ptr<board> inner) : inner_(std::move(inner)) {}

    board& inner() { return *inner_; }

    const board_identity& identity() const override { return inner_->identity(); }
    uint32_t read32(uint32_t offset) override { return inner_->read32(offset); }
    void write32(uint32_t offset, uint32_t value) override { inner_->write32(offset, value); }
    uint32_t config_read32(uint32_t offset) override { return inner_->config_read32(offset); }
    void config_write32(uint32_t offset, uint32_t value) override { inner_->config_write32(offset, value); }
    void attach(dma_target* dma, interrupt_sink* irq) override { inner_->attach(dma, irq); }
    void set_free_running(bool on) override { inner_->set_free_running(on); }
    void step_frames(unsigned n) override { inner_->step_frames(n); }
    uint64_t dma_errors() const override { return inner_->dma_errors(); }
    void raise_user_interrupt(uint32_t slot_bits) override { inner_->raise_user_interrupt(slot_bits); }
    void set_stuck_busy(unsigned channel, bool stuck) override { inner_->set_stuck_busy(channel, stuck); }
    void inject_spurious_interrupt(uint32_t status_bits) override { inner_->inject_spurious_interrupt(status_bits); }
    void set_unmapped_dma(unsigned channel, bool on) override { inner_->set_unmapped_dma(channel, on); }
    uint64_t frames_lost(unsigned channel) const override { return inner_->frames_lost(channel); }

private:
    std::unique_ptr<board> inner_;
};

} // namespace cxp_sim
