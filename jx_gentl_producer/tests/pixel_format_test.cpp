// The pixel-format map: CoaXPress codes to PFNC values, the accepted set with its name fallbacks, and the bits
// per pixel that size a line.
#include "gentl_base.h"
#include "pixel_format.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace cxp::producer;

namespace {

std::vector<std::string>& captured() {
    static std::vector<std::string> lines;
    return lines;
}
void capture(int, const char* text) { captured().push_back(text); }

}  // namespace

TEST(PixelFormatMap, CameraCodesTranslateByFamilyAndDepth) {
    struct Case {
        uint64_t code, pfnc;
    } cases[] = {
        {0x0101, 0x01080001},      // Mono8
        {0x0105, 0x01100007},      // Mono16
        {0x0314, 0x01100109},      // BayerGR14
        {0x0323, 0x01100011},      // BayerRG12
        {0x0332, 0x0110000E},      // BayerGB10
        {0x0341, 0x0108000B},      // BayerBG8
        {0x0401, 0x02180014},      // RGB8
        {0x0505, 0x02400064},      // RGBa16
        {0x0621, 0x02100032},      // YUV422_8
        {0x0722, 0x0220008D},      // YCbCr601_422_10
        {0x0823, 0x02200097},      // YCbCr709_422_12
        // Outside the families: unchanged, so a camera that already reports PFNC needs no translation.
        {0x0106, 0x0106}, {0x0622, 0x0622}, {0x0724, 0x0724}, {0x0300, 0x0300},
        {0x01080001, 0x01080001}, {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CxpToPfnc(c.code), c.pfnc) << std::hex << c.code;
}

TEST(PixelFormatMap, TranslationTargetsOutsideTheAcceptedSetAreExactlyTheWideRgbaAndYCbCrFormats) {
    std::set<uint64_t> refused;
    for (uint64_t code = 0; code < 0x1000; ++code) {
        const uint64_t pfnc = CxpToPfnc(code);
        if (pfnc != code && !IsAcceptedPfnc(pfnc)) refused.insert(pfnc);
    }
    EXPECT_EQ(refused, (std::set<uint64_t>{0x0240005F, 0x02400061, 0x02400063, 0x02400064, 0x0220008D, 0x0220008F,
                                           0x02200095, 0x02200097}));
}

TEST(PixelFormatMap, CheckAcceptsTheSetFallsBackOnMonoNamesAndLogsTheRest) {
    const LogBackend previous = set_log_backend(&capture);
    const int32_t level = log_state().level;
    log_state().level = LOG_DEBUG;
    captured().clear();
    struct Case {
        uint64_t value;
        const char* name;
        uint64_t expected;
    } cases[] = {
        {0x01080001, "anything", 0x01080001},
        {0x0230004B, nullptr, 0x0230004B},  // BGR16
        {0x12345678, "Mono12", 0x01100005},
        {0x12345678, "Mono8", 0x01080001},
        {0x12345678, "Mono10", 0x01100003},
        {0x12345678, "Mono14", 0x01100025},
        {0x12345678, "Mono16", 0x01100007},
        {0x02400064, "RGBa16", 0},
        {0x12345678, "mono12", 0},  // the names compare case-sensitively
        {0x12345678, nullptr, 0},
        {0x100000000ull + 0x01080001, "x", 0},  // a value above 32 bits is never a PFNC value
    };
    for (const Case& c : cases) EXPECT_EQ(CheckPfnc(c.value, c.name), c.expected) << std::hex << c.value;
    set_log_backend(previous);
    log_state().level = level;
    ASSERT_EQ(captured().size(), 4u);
    EXPECT_NE(captured()[0].find("Unsupport format:0x02400064"), std::string::npos) << captured()[0];
}

TEST(PixelFormatMap, BitsPerPixelFollowThePixelSizeExceptForTheSignificantBitFormats) {
    struct Case {
        uint64_t pfnc;
        uint32_t bits;
    } cases[] = {
        {0x01080001, 8},   // Mono8
        {0x01100003, 10},  // Mono10: 16 bits in PFNC, 10 significant
        {0x010C0004, 10},  // Mono10Packed
        {0x010C0006, 12},  // Mono12Packed
        {0x01100005, 12},  // Mono12
        {0x0110000F, 10},  // BayerBG10
        {0x01100109, 14},  // BayerGR14
        {0x01100007, 16},  // Mono16
        {0x0110002E, 16},  // BayerGR16
        {0x02180015, 24},  // BGR8
        {0x0230004B, 48},  // BGR16
        {0x0220001C, 30},  // RGB10V1Packed
        {0x01010037, 1},   // Mono1p
        {0x02400064, 0},   // RGBa16: not accepted
        {0x0106, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PfncBitsPerPixel(c.pfnc), c.bits) << std::hex << c.pfnc;
}
