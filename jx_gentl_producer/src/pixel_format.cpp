#include "pixel_format.h"

#include "gentl_base.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace cxp::producer {

namespace {

// The accepted PFNC values, sorted.
constexpr uint32_t kAccepted[] = {
    0x01010037, 0x01020038, 0x01040039, 0x0104010D, 0x0104010E, 0x0104010F, 0x01040110, 0x01080001, 0x01080002,
    0x01080008, 0x01080009, 0x0108000A, 0x0108000B, 0x010800C9, 0x010800CD, 0x010800D1, 0x010A0046, 0x010A0052,
    0x010A0054, 0x010A0056, 0x010A0058, 0x010C0004, 0x010C0006, 0x010C0026, 0x010C0027, 0x010C0028, 0x010C0029,
    0x010C002A, 0x010C002B, 0x010C002C, 0x010C002D, 0x010C0047, 0x010C0053, 0x010C0055, 0x010C0057, 0x010C0059,
    0x010E0104, 0x010E0105, 0x010E0106, 0x010E0107, 0x010E0108, 0x01100003, 0x01100005, 0x01100007, 0x0110000C,
    0x0110000D, 0x0110000E, 0x0110000F, 0x01100010, 0x01100011, 0x01100012, 0x01100013, 0x01100025, 0x0110002E,
    0x0110002F, 0x01100030, 0x01100031, 0x01100109, 0x0110010A, 0x0110010B, 0x0110010C, 0x01200111, 0x020C001E,
    0x020C003C, 0x020C003F, 0x020C0042, 0x020C005A, 0x020C00F9, 0x020C0112, 0x020C0114, 0x0210001F, 0x02100032,
    0x0210003B, 0x0210003E, 0x02100041, 0x02100043, 0x02100044, 0x02100045, 0x021000FA, 0x021000FB, 0x02100113,
    0x02100115, 0x02180014, 0x02180015, 0x02180020, 0x0218003A, 0x0218003D, 0x02180040, 0x0218005B, 0x021800F4,
    0x02200016, 0x02200017, 0x0220001C, 0x02240034, 0x02300018, 0x02300019, 0x0230001A, 0x0230001B, 0x02300022,
    0x02300023, 0x02300024, 0x02300033, 0x0230004A, 0x0230004B, 0x0230005E,
};
static_assert(std::size(kAccepted) == 105);

constexpr bool sorted_unique() {
    for (size_t i = 1; i < std::size(kAccepted); ++i)
        if (kAccepted[i - 1] >= kAccepted[i]) return false;
    return true;
}
static_assert(sorted_unique(), "the accepted set is searched by bisection");

// Formats whose bits per pixel are their significant bits rather than PFNC's pixel size.
struct BitsException {
    uint32_t pfnc;
    uint32_t bits;
};
constexpr BitsException kBitsExceptions[] = {
    {0x010C0004, 10}, {0x010C0026, 10}, {0x010C0027, 10}, {0x010C0028, 10}, {0x010C0029, 10},  // 10-bit packed
    {0x01100003, 10}, {0x0110000C, 10}, {0x0110000D, 10}, {0x0110000E, 10}, {0x0110000F, 10},  // 10-bit
    {0x01100005, 12}, {0x01100010, 12}, {0x01100011, 12}, {0x01100012, 12}, {0x01100013, 12},  // 12-bit
    {0x01100025, 14}, {0x01100109, 14}, {0x0110010A, 14}, {0x0110010B, 14}, {0x0110010C, 14},  // 14-bit
    {0x0220001C, 30},                                                                          // RGB10V1Packed
};

// The pixel-format texts that name a format when the camera's value is not accepted.
struct NamedFormat {
    const char* name;
    uint64_t pfnc;
};
constexpr NamedFormat kNamedFallbacks[] = {
    {"Mono8", 0x01080001}, {"Mono10", 0x01100003}, {"Mono12", 0x01100005},
    {"Mono14", 0x01100025}, {"Mono16", 0x01100007},
};

}  // namespace

uint64_t CxpToPfnc(uint64_t code) {
    // Each family's codes run from `first` upwards by bit depth (8, 10, 12, 14, 16 where the family has them).
    struct Family {
        uint64_t first;
        std::array<uint64_t, 5> pfnc;
        size_t count;
    };
    static constexpr Family kFamilies[] = {
        {0x0101, {0x01080001, 0x01100003, 0x01100005, 0x01100025, 0x01100007}, 5},  // Mono
        {0x0311, {0x01080008, 0x0110000C, 0x01100010, 0x01100109, 0x0110002E}, 5},  // BayerGR
        {0x0321, {0x01080009, 0x0110000D, 0x01100011, 0x0110010A, 0x0110002F}, 5},  // BayerRG
        {0x0331, {0x0108000A, 0x0110000E, 0x01100012, 0x0110010B, 0x01100030}, 5},  // BayerGB
        {0x0341, {0x0108000B, 0x0110000F, 0x01100013, 0x0110010C, 0x01100031}, 5},  // BayerBG
        {0x0401, {0x02180014, 0x02300018, 0x0230001A, 0x0230005E, 0x02300033}, 5},  // RGB
        {0x0501, {0x02200016, 0x0240005F, 0x02400061, 0x02400063, 0x02400064}, 5},  // RGBa
        {0x0621, {0x02100032}, 1},                                                  // YUV422_8
        {0x0721, {0x0210003E, 0x0220008D, 0x0220008F}, 3},                          // YCbCr601_422
        {0x0821, {0x02100041, 0x02200095, 0x02200097}, 3},                          // YCbCr709_422
    };
    for (const Family& f : kFamilies)
        if (code >= f.first && code < f.first + f.count) return f.pfnc[code - f.first];
    return code;
}

bool IsAcceptedPfnc(uint64_t value) {
    if (value > UINT32_MAX) return false;
    return std::binary_search(std::begin(kAccepted), std::end(kAccepted), static_cast<uint32_t>(value));
}

uint64_t CheckPfnc(uint64_t value, const char* name) {
    if (IsAcceptedPfnc(value)) return value;
    if (name)
        for (const NamedFormat& f : kNamedFallbacks)
            if (std::strcmp(name, f.name) == 0) return f.pfnc;
    GENTL_LOGN(LOG_ERROR, "Unsupport format:0x%08llX\n", static_cast<unsigned long long>(value));
    return 0;
}

uint32_t PfncBitsPerPixel(uint64_t value) {
    if (!IsAcceptedPfnc(value)) return 0;
    for (const BitsException& e : kBitsExceptions)
        if (e.pfnc == value) return e.bits;
    return static_cast<uint32_t>((value >> 16) & 0xFF);
}

}  // namespace cxp::producer
