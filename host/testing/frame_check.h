// Whether a client buffer holds a whole frame of the simulated board (for test programs and tests alike).
#pragma once

#include <cxp_sim/board.h>

#include <cstdint>
#include <string>

namespace host_testing {

// The frame number (mod 256) a buffer holds, from its first byte: pattern byte 0 of frame f is 31 f mod 256.
inline uint32_t frame_of(const uint8_t* buffer)
{
    constexpr uint32_t inverse_of_31 = 223;   // 31 x 223 = 6913 = 27 x 256 + 1
    return (buffer[0] * inverse_of_31) & 0xFF;
}

// True when every byte of the buffer's lines is that frame's, line r at r x pitch (0: lines follow each other);
// else why names the first wrong byte.
inline bool holds_frame(const uint8_t* buffer, uint32_t lines, uint32_t line_bytes, std::string& why, uint64_t pitch = 0)
{
    const uint64_t step = pitch ? pitch : line_bytes;
    const uint32_t f = frame_of(buffer);
    for (uint32_t r = 0; r < lines; ++r)
        for (uint32_t c = 0; c < line_bytes; ++c)
            if (buffer[r * step + c] != cxp_sim::pattern_byte(f, r, c)) {
                why = "row " + std::to_string(r) + " column " + std::to_string(c);
                return false;
            }
    return true;
}

} // namespace host_testing
