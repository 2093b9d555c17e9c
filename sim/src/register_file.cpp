#include "cxp_sim/register_file.h"

#include <stdexcept>

namespace cxp_sim {

register_file::register_file(uint32_t length_bytes)
    : words_(length_bytes / 4, 0), hook_of_word_(length_bytes / 4, 0)
{
}

void register_file::check_range(uint32_t first, uint32_t length) const
{
    if (first % 4 || length % 4 || first / 4 > words_.size() || length / 4 > words_.size() - first / 4)
        throw std::out_of_range("register hook range outside the register window");
}

uint16_t register_file::add(read_hook read, write_hook write)
{
    if (hooks_.size() >= 0xFFFF)
        throw std::length_error("too many register hooks");
    hooks_.push_back({std::move(read), std::move(write)});
    return static_cast<uint16_t>(hooks_.size());
}

void register_file::set_hooks(uint32_t first, uint32_t length, read_hook read, write_hook write)
{
    check_range(first, length);
    const uint16_t id = add(std::move(read), std::move(write));
    for (uint32_t w = first / 4; w < (first + length) / 4; ++w)
        hook_of_word_[w] = id;
}

void register_file::overlay_hooks(uint32_t first, uint32_t length, read_hook read, write_hook write)
{
    check_range(first, length);
    // One new hook per run of words that shared a hook before.
    uint32_t w = first / 4;
    const uint32_t end = (first + length) / 4;
    while (w < end) {
        const uint16_t old = hook_of_word_[w];
        uint32_t run_end = w + 1;
        while (run_end < end && hook_of_word_[run_end] == old)
            ++run_end;
        read_hook r = read;
        write_hook wr = write;
        if (old) {
            if (!r)
                r = hooks_[old - 1].read;
            if (!wr)
                wr = hooks_[old - 1].write;
        }
        const uint16_t id = add(std::move(r), std::move(wr));
        for (uint32_t k = w; k < run_end; ++k)
            hook_of_word_[k] = id;
        w = run_end;
    }
}

uint32_t register_file::read(uint32_t offset)
{
    if (!in_window(offset))
        return 0xFFFFFFFFu;
    const uint16_t id = hook_of_word_[offset / 4];
    if (id && hooks_[id - 1].read)
        return hooks_[id - 1].read(offset);
    return words_[offset / 4];
}

void register_file::write(uint32_t offset, uint32_t value)
{
    if (!in_window(offset))
        return;
    const uint16_t id = hook_of_word_[offset / 4];
    if (id && hooks_[id - 1].write)
        hooks_[id - 1].write(offset, value);
    else
        words_[offset / 4] = value;
}

} // namespace cxp_sim
