// Register access requests.
#include "register_access.h"

#include "device_context.h"

#include <algorithm>
#include <cstring>

namespace cxp_driver {

using namespace kdf;

namespace {
constexpr uint32_t BLOCK_WRITE = 1;
constexpr uint32_t BLOCK_AUTO_INCREMENT = 1;

uint32_t window_words(const DEVICE_EXTENSION* ext) { return ext->register_length / 4; }
} // namespace

request_result pcie_pio_read(const request_call& call, const PCIE_PIO_MCB_IN& mcb, record_writer<PCIE_PIO_MCB_OUT> out)
{
    DEVICE_EXTENSION* ext = call.ext;
    const bool inside = mcb.index < window_words(ext);
    out.put(PCIE_PIO_MCB_OUT{inside ? read_register(ext->registers + mcb.index) : 0u});
    return completed(STATUS_SUCCESS);
}

request_result pcie_pio_write(const request_call& call, const PCIE_PIO_MCB_IN& mcb, record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    if (mcb.index < window_words(ext)) {
        write_register(ext->registers + mcb.index, mcb.value);
        memory_barrier();
    }
    return completed(STATUS_SUCCESS);
}

// A long block runs in pieces of BLOCK_WORDS_PER_TURN words, one per turn of the board's queue; the progress is the
// count of words done.
request_result pcie_pio_block(const request_call& call, const PCIE_PIO_BLOCK& block, record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    const uint32_t words_in_window = window_words(ext);
    const uint64_t data_bytes = 4ull * block.count;
    const bool write = block.direction == BLOCK_WRITE;
    if (write ? data_bytes > call.input_tail.size() : call.output.empty() || call.output.size() < data_bytes)
        return completed(STATUS_INVALID_PARAMETER);   // a read needs an output buffer, also for no words
    const uint64_t first = call.progress;
    const uint64_t end = std::min<uint64_t>(block.count, first + BLOCK_WORDS_PER_TURN);
    for (uint64_t j = first; j < end; ++j) {
        // 64-bit: an auto-incremented walk never wraps back to register 0
        const uint64_t index = block.start + (block.auto_increment == BLOCK_AUTO_INCREMENT ? j : 0);
        if (write) {
            uint32_t value;
            std::memcpy(&value, call.input_tail.data() + 4 * j, 4);
            if (index < words_in_window) {
                write_register(ext->registers + index, value);
                memory_barrier();
            }
        } else {
            const uint32_t value = index < words_in_window ? read_register(ext->registers + index) : 0u;
            std::memcpy(call.output.data() + 4 * j, &value, 4);
        }
    }
    return end < block.count ? continue_later(end) : completed(STATUS_SUCCESS);
}

} // namespace cxp_driver
