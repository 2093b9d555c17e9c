// A 32-bit register window with per-register read and write hooks.
//
// Plain registers store what is written and read it back. A range of registers can be given hooks: a read hook
// computes the value read (and may have side effects, e.g. pop a FIFO), a write hook acts on the value written
// (a strobe, a write-1-to-clear, a read-only register that ignores writes). The register file does no locking;
// its owner serialises the accesses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace cxp_sim {

class register_file {
public:
    using read_hook = std::function<uint32_t(uint32_t offset)>;
    using write_hook = std::function<void(uint32_t offset, uint32_t value)>;

    explicit register_file(uint32_t length_bytes);

    uint32_t length() const { return static_cast<uint32_t>(words_.size() * 4); }

    // Installs hooks for [first, first + length) (byte offsets, 4-byte aligned). A null hook keeps the plain
    // behaviour for that direction. Later installs replace earlier ones where they overlap.
    void set_hooks(uint32_t first, uint32_t length, read_hook read, write_hook write);
    // As set_hooks, but a null hook keeps whatever the range had for that direction (an earlier hook or the
    // plain behaviour).
    void overlay_hooks(uint32_t first, uint32_t length, read_hook read, write_hook write);

    // Bus accesses: out-of-window or unaligned reads give 0xFFFFFFFF, such writes are dropped.
    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);

    // The stored word, bypassing the hooks (for the hooks themselves and for reset values).
    uint32_t peek(uint32_t offset) const { return in_window(offset) ? words_[offset / 4] : 0xFFFFFFFFu; }
    void poke(uint32_t offset, uint32_t value)
    {
        if (in_window(offset))
            words_[offset / 4] = value;
    }

private:
    void check_range(uint32_t first, uint32_t length) const;
    uint16_t add(read_hook read, write_hook write);
    bool in_window(uint32_t offset) const { return offset % 4 == 0 && offset / 4 < words_.size(); }

    struct hooks {
        read_hook read;
        write_hook write;
    };
    std::vector<uint32_t> words_;
    std::vector<uint16_t> hook_of_word_; // 0 = plain, else index + 1 into hooks_
    std::vector<hooks> hooks_;
};

} // namespace cxp_sim
