/*
 * Sorts board registers by the unit they are shown in and converts values in both directions. The
 * functions keep no state.
 */
#include "board_units.h"

#include <cxp_board/card_regs.h>

namespace cxp::producer {

BoardUnit board_unit(uint32_t address) {
    switch (address) {
    case cxp_reg::trig_width:
    case cxp_reg::trig_period:
    case 0x2850:
    case 0x2851:
    case 0x2852: return BoardUnit::ticks;
    case kTicksBank: return BoardUnit::ticks_bank;
    case kBitNumberRegister: return BoardUnit::bit_number;
    default: return BoardUnit::plain;
    }
}

float microseconds_of_ticks(uint32_t ticks) { return static_cast<float>(ticks / double{kTicksPerMicrosecond}); }

uint32_t ticks_of_microseconds(float microseconds) {
    // The cast drops the fraction: 0.5 microseconds is 62.5 ticks, becomes 62 and reads back as
    // 0.496.
    return static_cast<uint32_t>(static_cast<double>(microseconds) * kTicksPerMicrosecond);
}

bool bit_number_of(uint32_t value, uint32_t* number) {
    if (value == 0) {
        *number = 255;
        return true;
    }
    if (value >= 0x10000) {
        *number = value;
        return true;
    }
    // The lowest bit wins, so 0x28 gives 3, and writing 3 back gives 0x08. For 0x1000 the loop
    // finds nothing and *number stays untouched.
    for (uint32_t bit = 0; bit < 12; ++bit)
        if (value & (1u << bit)) {
            *number = bit;
            return true;
        }
    return false;
}

uint32_t register_of_bit_number(uint32_t number) {
    return number == 255 ? 0 : number < 100 ? (1u << (number & 31)) : number;
}

}  // namespace cxp::producer
