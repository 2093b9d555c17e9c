// The board registers that the device port shows in other units than the board keeps them (standard boards
// only): trigger times in microseconds over registers that count 8 ns ticks, and a bit mask shown as the
// number of its lowest set bit.
#pragma once

#include <cstdint>

namespace cxp::producer {

enum class BoardUnit {
    plain,       // shown as the board keeps it
    ticks,       // float32 microseconds over a register of 8 ns ticks
    ticks_bank,  // as ticks; a write goes to the whole bank of kTicksBankSize registers
    bit_number,  // the number of the lowest set bit (255 for none)
};

inline constexpr uint32_t kTicksPerMicrosecond = 125;
inline constexpr uint32_t kTicksBank = 0x2840;  // and the 15 registers after it
inline constexpr uint32_t kTicksBankSize = 16;
inline constexpr uint32_t kBitNumberRegister = 0x2810;

// The unit of a board register on the standard boards.
BoardUnit board_unit(uint32_t address);

float microseconds_of_ticks(uint32_t ticks);
uint32_t ticks_of_microseconds(float microseconds);
// The bit number shown for a register value: 255 for 0; below 0x10000 the lowest set bit of bits 0 to 11
// (false when there is none: nothing is shown); from 0x10000 on the value itself.
bool bit_number_of(uint32_t value, uint32_t* number);
// The register value written for a bit number: 0 for 255, 1 << n below 100, else the number itself.
uint32_t register_of_bit_number(uint32_t number);

}  // namespace cxp::producer
