// Register access requests.
#include "register_access.h"

#include "device_context.h"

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

request_result pcie_pio_block(const request_call& call, const PCIE_PIO_BLOCK& block, record_writer<no_record>)
{
    DEVICE_EXTENSION* ext = call.ext;
    const uint32_t words_in_window = window_words(ext);
    const uint64_t data_bytes = 4ull * block.count;
    uint64_t index = block.start;   // 64-bit: an auto-incremented walk never wraps back to register 0

    if (block.direction == BLOCK_WRITE) {
        if (data_bytes > call.input_tail.size())
            return completed(STATUS_INVALID_PARAMETER);
        for (uint32_t j = 0; j < block.count; ++j) {
            uint32_t value;
            std::memcpy(&value, call.input_tail.data() + 4ull * j, 4);
            if (index < words_in_window) {
                write_register(ext->registers + index, value);
                memory_barrier();
            }
            if (block.auto_increment == BLOCK_AUTO_INCREMENT)
                ++index;
        }
        return completed(STATUS_SUCCESS);
    }
    // A read needs an output buffer, also for no words.
    if (call.output.empty() || call.output.size() < data_bytes)
        return completed(STATUS_INVALID_PARAMETER);
    for (uint32_t j = 0; j < block.count; ++j) {
        const uint32_t value = index < words_in_window ? read_register(ext->registers + index) : 0u;
        std::memcpy(call.output.data() + 4ull * j, &value, 4);
        if (block.auto_increment == BLOCK_AUTO_INCREMENT)
            ++index;
    }
    return completed(STATUS_SUCCESS);
}

} // namespace cxp_driver
