/*
 * Translates camera pixel codes to PFNC values, decides which values are accepted, and derives
 * bits per pixel and the board's format flag from them. The functions are independent lookups in
 * constant tables, apart from a set that is built on first use and not changed afterwards.
 * CxpToPfnc can return a value that the accepted table lacks, so its result still needs
 * IsAcceptedPfnc or CheckPfnc: code 0x0502 gives 0x0240005F, which is refused.
 */
#include "pixel_format.h"

#include "gentl_base.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <set>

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
// The array takes its length from the list, so an entry added or lost by accident stops the build;
// change the count together with the table.
static_assert(std::size(kAccepted) == 105);

// Requires strictly ascending order, so a duplicate fails as well as a misplaced value.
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
// 0x010C0004, for example, has 0x0C in its size byte and would count as 12 bits, but is listed
// with 10. 0x010C0006 is not listed and keeps its 12.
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
// Consulted by CheckPfnc only after the numeric value was refused. The comparison is exact, so
// "mono8" does not match.
constexpr NamedFormat kNamedFallbacks[] = {
    {"Mono8", 0x01080001}, {"Mono10", 0x01100003}, {"Mono12", 0x01100005},
    {"Mono14", 0x01100025}, {"Mono16", 0x01100007},
};

}  // namespace

// Finds the family whose range holds the code and uses the offset as index: 0x0323 lies in the
// family starting at 0x0321, offset 2, and gives 0x01100011. A code outside every range comes back
// unchanged, so a value that is already PFNC passes through.
uint64_t CxpToPfnc(uint64_t code) {
    // Each family's codes run from `first` upwards by bit depth (8, 10, 12, 14, 16 where the family has them).
    struct Family {
        uint64_t first;
        std::array<uint64_t, 5> pfnc;
        // The number of valid entries; the rest of the array is zero. Without this bound 0x0622
        // would turn into 0 instead of being returned as it is.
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
    // The ranges do not overlap, since the starts are at least 0x10 apart and a family has at most
    // five codes, so the order of the rows does not matter. A new row must keep this.
    for (const Family& f : kFamilies)
        if (code >= f.first && code < f.first + f.count) return f.pfnc[code - f.first];
    return code;
}

bool IsAcceptedPfnc(uint64_t value) {
    // Must come before the narrowing cast: 0x101080001 would otherwise be cut to 0x01080001 and
    // accepted.
    if (value > UINT32_MAX) return false;
    return std::binary_search(std::begin(kAccepted), std::end(kAccepted), static_cast<uint32_t>(value));
}

// An accepted value wins and the name is then ignored; name may be null. The result 0 means
// failure and cannot be confused with a format, as 0 is not in the accepted table.
uint64_t CheckPfnc(uint64_t value, const char* name) {
    if (IsAcceptedPfnc(value)) return value;
    if (name)
        for (const NamedFormat& f : kNamedFallbacks)
            if (std::strcmp(name, f.name) == 0) return f.pfnc;
    GENTL_LOGN(LOG_ERROR, "Unsupport format:0x%08llX\n", static_cast<unsigned long long>(value));
    return 0;
}

// Returns 0 for a value that is not accepted, so a caller has to handle that before using it as a
// size.
uint32_t PfncBitsPerPixel(uint64_t value) {
    if (!IsAcceptedPfnc(value)) return 0;
    for (const BitsException& e : kBitsExceptions)
        if (e.pfnc == value) return e.bits;
    // Bits 16 to 23 of a PFNC value hold the pixel size: 0x02180014 gives 0x18, which is 24 bits.
    return static_cast<uint32_t>((value >> 16) & 0xFF);
}

namespace {

// The PFNC values whose pixel data the board handles with its pixel-format flag set.
const std::set<uint64_t>& flagged_formats() {
    // Built once, on the first call, with the initialisation guarded by the language against
    // concurrent callers. The set is never deleted, so it remains usable while other static
    // objects are destroyed at exit.
    static const auto* const set = [] {
        struct Row {
            // The upper 16 bits shared by the row; 0x0108 with the low part 0x0001 makes
            // 0x01080001.
            uint64_t high;
            std::initializer_list<uint16_t> low;
        };
        const Row rows[] = {
            {0x0108, {0x0001, 0x0008, 0x0009, 0x000A, 0x0067, 0x006E, 0x0075, 0x007C, 0x00AF, 0x00B0, 0x00B1,
                      0x00C4, 0x00C6, 0x00C9, 0x00CD, 0x00D1, 0x0116, 0x0117}},
            {0x010A, {0x00CA, 0x00CE, 0x00D2}},
            {0x010C, {0x00CB, 0x00CF, 0x00D3}},
            {0x0110, {0x0003, 0x0005, 0x0007, 0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0011, 0x0012, 0x0013,
                      0x0025, 0x002E, 0x002F, 0x0030, 0x0031, 0x0068, 0x006A, 0x006C, 0x006D, 0x006F, 0x0071,
                      0x0073, 0x0074, 0x0076, 0x0078, 0x007A, 0x007B, 0x007D, 0x007F, 0x0081, 0x0082, 0x00B6,
                      0x00B7, 0x00B8, 0x00C7, 0x00CC, 0x00D0, 0x00D4, 0x0109, 0x010A, 0x010B, 0x010C, 0x0118,
                      0x0119, 0x0120, 0x0121, 0x0122, 0x0123, 0x0124, 0x0125}},
            {0x0120, {0x00BD, 0x00BE, 0x00BF, 0x00C8, 0x0111, 0x011A, 0x011B, 0x011C}},
            {0x0140, {0x011D, 0x011E, 0x011F}},
            {0x020C, {0x001E, 0x003C, 0x003F, 0x0042, 0x005A, 0x00F9, 0x0112, 0x0114}},
            {0x0210, {0x001F, 0x0032, 0x003B, 0x003E, 0x0041, 0x0043, 0x0044, 0x0045, 0x00A5, 0x00A6, 0x00B4,
                      0x00B5, 0x00FA, 0x00FB, 0x0113, 0x0115}},
            {0x0218, {0x0014, 0x0015, 0x0020, 0x0021, 0x003A, 0x003D, 0x0040, 0x005B, 0x00B2, 0x00B3, 0x00F4}},
            {0x021E, {0x0084}},
            {0x0220, {0x0016, 0x0017, 0x0065, 0x0066, 0x008D, 0x008F, 0x0095, 0x0097, 0x0099, 0x009B, 0x009D,
                      0x009F, 0x00A1, 0x00A3, 0x00A7, 0x00A9, 0x00AB, 0x00AD, 0x00BB, 0x00BC, 0x00FC, 0x00FD,
                      0x0100, 0x0101}},
            {0x0224, {0x0086}},
            {0x0230, {0x0018, 0x0019, 0x001A, 0x001B, 0x0022, 0x0023, 0x0024, 0x0033, 0x004A, 0x004B, 0x005E,
                      0x0083, 0x0085, 0x0089, 0x008B, 0x0091, 0x0093, 0x00B9, 0x00BA, 0x00F5, 0x00F7}},
            {0x0240, {0x004C, 0x004E, 0x0050, 0x0051, 0x005F, 0x0061, 0x0063, 0x0064, 0x00C2, 0x00C3}},
            {0x0260, {0x00C0, 0x00C1}},
        };
        auto* values = new std::set<uint64_t>();
        for (const Row& row : rows)
            for (uint16_t low : row.low) values->insert((row.high << 16) | low);
        return values;
    }();
    return *set;
}

}  // namespace

// This set is separate from the accepted table and neither contains the other: 0x010C0004 is
// accepted but not flagged, 0x01080067 is flagged but not accepted. A format added to one table
// may need its own entry in the other.
int is_flagged_pixel_format(uint64_t pfnc) { return flagged_formats().count(pfnc) ? 1 : 0; }

}  // namespace cxp::producer
