// Pixel formats of the data stream: CoaXPress pixel-format codes translated to PFNC values, the set of PFNC
// values the stream delivers, and their bits per pixel in host memory.
#pragma once

#include <cstdint>

namespace cxp::producer {

// PFNC values the stream uses by name.
inline constexpr uint64_t kPfncMono8 = 0x01080001;
inline constexpr uint64_t kPfncBgr8 = 0x02180015;
inline constexpr uint64_t kPfncBgr16 = 0x0230004B;

// The PFNC value of a CoaXPress pixel-format code; any other value (for example one that already is a PFNC
// value) passes unchanged.
uint64_t CxpToPfnc(uint64_t code);

// The PFNC value the stream accepts for a camera's pixel format: the value itself when it is in the accepted
// set, else the value named by the camera's pixel-format text when that is "Mono8" .. "Mono16", else 0 (logged).
// The name may be null.
uint64_t CheckPfnc(uint64_t value, const char* name);

// True when the value is in the accepted set.
bool IsAcceptedPfnc(uint64_t value);

// Bits per pixel of an accepted PFNC value as the board packs it (PFNC's pixel size, except the unpacked and
// packed 10-, 12- and 14-bit formats, which count their significant bits); 0 for a value outside the set.
uint32_t PfncBitsPerPixel(uint64_t value);

// 1 when the board must be told that the PFNC pixel format needs its flag, else 0.
int is_flagged_pixel_format(uint64_t pfnc);

}  // namespace cxp::producer
