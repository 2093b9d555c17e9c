// The pixel-format table, its four views and the software renderer's converters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "render_reference.h"
#include "vantio_render/converters.h"
#include "vantio_render/pixel_formats.h"
#include "vantio_render/video_displayer.h"

using namespace vantio_render;

namespace {

// Copies rather than casts, so the bytes need no 2-byte alignment. The words are in the host's
// byte order, and an odd last byte would be dropped.
std::vector<uint16_t> words_of(const std::vector<uint8_t>& f)
{
    std::vector<uint16_t> w(f.size() / 2);
    std::memcpy(w.data(), f.data(), w.size() * 2);
    return w;
}

// Runs the software converter of a name over a frame, with a scratch buffer prepared as the renderer does.
struct converted {
    // The result may point into this buffer, so the two travel together. Moving a vector keeps its
    // storage, which leaves data valid in the returned struct.
    std::vector<uint8_t> scratch;
    const void* data = nullptr;
};
// The size is passed apart from the vector so that a test can announce fewer bytes than the frame
// really holds.
converted convert(const std::string& name, const std::vector<uint8_t>& frame, int w, int h, uint64_t size)
{
    converted c;
    software_view v = software_format(name);
    // Some tests pass zero or negative sizes on purpose. Clamping keeps the buffer empty for them,
    // where -6 turned into a size_t would ask for a huge allocation.
    c.scratch.assign(std::size_t(std::max(w, 0)) * std::size_t(std::max(h, 0)) * v.scratch_bytes_per_pixel, v.scratch_filled_white ? 0xFF : 0x00);
    c.data = convert_frame(v, bytes_per_pixel(name), frame.data(), size, c.scratch.empty() ? nullptr : c.scratch.data(),
                           w, h);
    return c;
}

}  // namespace

// Equal counts plus a row found under each reference name mean that, as long as the reference
// names are distinct, no table row is left over or doubled.
TEST(PixelFormatTable, HoldsEachNameOnceWithItsPfncBytesPerPixel)
{
    std::size_t count = 0;
    const pixel_format* rows = pixel_formats(count);
    EXPECT_EQ(count, std::size(render_ref::all_names));
    for (const char* name : render_ref::all_names) {
        SCOPED_TRACE(name);
        const pixel_format* row = find_pixel_format(name);
        ASSERT_NE(row, nullptr);
        // The lookup ignores case but this comparison does not, so it also fixes the spelling
        // stored in the table.
        EXPECT_STREQ(row->name, name);
        EXPECT_EQ(row->bytes_per_pixel, render_ref::layout_bytes_per_pixel(name));
        // The result must lie inside the array that pixel_formats hands out: lookups return the
        // table's own rows, not copies.
        EXPECT_GE(row, rows);
        EXPECT_LT(row, rows + count);
    }
}

// The readout is tried along with the other queries because it searches a table of its own, so a
// correct find_pixel_format says nothing about it.
TEST(PixelFormatTable, NamesCompareWithoutCaseInEveryView)
{
    for (const char* spelling : {"mono8", "MONO8", "Mono8", "mOnO8"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(find_pixel_format(spelling), find_pixel_format("Mono8"));
        EXPECT_EQ(render_format_code(spelling), 101);
        EXPECT_EQ(software_format(spelling).image_format, QImage::Format_Grayscale8);
        EXPECT_TRUE(snapshot_format(spelling).saved);
        const uint8_t frame[] = {7};
        char text[64];
        EXPECT_STREQ(format_pixel_value(spelling, frame, 1, 1, 1, 0, 0, text, sizeof text), ":7");
    }
    EXPECT_EQ(render_format_code("bayerrg12"), 503);
    // The whole name has to match: one trailing space or one missing character makes it unknown.
    EXPECT_EQ(find_pixel_format("Mono8 "), nullptr);
    EXPECT_EQ(find_pixel_format("Mono"), nullptr);
}

// The last three names are not in the table and fall back to Mono8's 101. BayerRG12p shows that
// one extra character is enough, although its prefix is a known Bayer name.
TEST(PixelFormatTable, OpenGlCodes)
{
    const struct { const char* name; int code; } cases[] = {
        {"BGR8", 1}, {"BGR8Packed", 1}, {"RGBa8", 2}, {"RGB10", 3}, {"BGRa8", 4}, {"YUV422_8", 10},
        {"BGR10", 21}, {"BGR12", 22}, {"BGR14", 23}, {"BGR16", 24}, {"RGB8", 51},
        {"Mono8", 101}, {"Mono10", 102}, {"Mono12", 103}, {"Mono14", 104}, {"Mono16", 105},
        {"BayerBG8", 201}, {"BayerBG10", 202}, {"BayerBG12", 203}, {"BayerBG14", 204}, {"BayerBG16", 205},
        {"BayerGB8", 301}, {"BayerGB10", 302}, {"BayerGB12", 303}, {"BayerGB14", 304}, {"BayerGB16", 305},
        {"BayerGR8", 401}, {"BayerGR10", 402}, {"BayerGR12", 403}, {"BayerGR14", 404}, {"BayerGR16", 405},
        {"BayerRG8", 501}, {"BayerRG10", 502}, {"BayerRG12", 503}, {"BayerRG14", 504}, {"BayerRG16", 505},
        {"Coord3D_C16", 101}, {"", 101}, {"BayerRG12p", 101}};
    for (const auto& c : cases)
        EXPECT_EQ(render_format_code(c.name), c.code) << c.name;
}

// For the shifted formats the shift and the sample bits add up to 16, and only the nearest_bayer
// rows ask for a white scratch. RGB8 has a table row but no software picture, so here it looks the
// same as Mono12p, which has no row at all.
TEST(PixelFormatTable, SoftwareRendererView)
{
    using C = converter_kind;
    const struct { const char* name; QImage::Format format; C converter; int shift; int scratch; bool white; } cases[] = {
        {"BGR8", QImage::Format_BGR888, C::pass_through, 0, 0, false},
        {"BGR8Packed", QImage::Format_BGR888, C::pass_through, 0, 0, false},
        {"RGBa8", QImage::Format_RGBA8888, C::pass_through, 0, 0, false},
        {"BGRa8", QImage::Format_ARGB32, C::pass_through, 0, 0, false},
        {"Mono8", QImage::Format_Grayscale8, C::pass_through, 0, 0, false},
        {"Mono10", QImage::Format_Grayscale16, C::mono_shift, 6, 2, false},
        {"Mono12", QImage::Format_Grayscale16, C::mono_shift, 4, 2, false},
        {"Mono14", QImage::Format_Grayscale16, C::mono_shift, 2, 2, false},
        {"Mono16", QImage::Format_Grayscale16, C::pass_through, 0, 0, false},
        {"BayerGB8", QImage::Format_RGB32, C::opencv_bayer8, 0, 4, false},
        {"BayerGR10", QImage::Format_RGBX64, C::nearest_bayer, 6, 8, true},
        {"BayerBG12", QImage::Format_RGBX64, C::nearest_bayer, 4, 8, true},
        {"BayerRG14", QImage::Format_RGBX64, C::nearest_bayer, 2, 8, true},
        {"BayerRG16", QImage::Format_RGBX64, C::opencv_bayer16, 0, 8, false},
        {"RGB10", QImage::Format_RGBX64, C::rgb_words, 6, 8, false},
        {"RGB8", QImage::Format_Invalid, C::none, 0, 0, false},
        {"BGR10", QImage::Format_Invalid, C::none, 0, 0, false},
        {"BGR16", QImage::Format_Invalid, C::none, 0, 0, false},
        {"YUV422_8", QImage::Format_Invalid, C::none, 0, 0, false},
        {"Mono12p", QImage::Format_Invalid, C::none, 0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const software_view v = software_format(c.name);
        EXPECT_EQ(v.image_format, c.format);
        EXPECT_EQ(v.converter, c.converter);
        EXPECT_EQ(v.shift, c.shift);
        EXPECT_EQ(v.scratch_bytes_per_pixel, c.scratch);
        EXPECT_EQ(v.scratch_filled_white, c.white);
    }
}

// The channel order follows the Qt image that receives the result. Format_RGB32 lies in memory as
// B, G, R, A bytes on a little-endian machine, hence BGRA for 8 bits; Format_RGBX64 holds its
// words as R, G, B, X, hence RGBA for 16 bits.
TEST(PixelFormatTable, OpenCvDemosaicCodesUseOpenCvsPatternNames)
{
    const struct { const char* name; int code; } cases[] = {
        {"BayerBG8", cv::COLOR_BayerRG2BGRA}, {"BayerGB8", cv::COLOR_BayerGR2BGRA},
        {"BayerRG8", cv::COLOR_BayerBG2BGRA}, {"BayerGR8", cv::COLOR_BayerGB2BGRA},
        {"BayerBG16", cv::COLOR_BayerRG2RGBA}, {"BayerGB16", cv::COLOR_BayerGR2RGBA},
        {"BayerRG16", cv::COLOR_BayerBG2RGBA}, {"BayerGR16", cv::COLOR_BayerGB2RGBA}};
    for (const auto& c : cases)
        EXPECT_EQ(software_format(c.name).cv_code, c.code) << c.name;
}

// The columns after the name are: saved, type and right shift for 8-bit files, type and left shift
// for 16-bit files, and the OpenCV conversion. 8-bit formats repeat one type with no shift, while
// deeper ones split it: Mono10 goes right by 2 or left by 6. Names that are not saved must show
// the struct's defaults, with -1 for both types.
TEST(PixelFormatTable, SnapshotView)
{
    const struct { const char* name; bool saved; int t8; int r8; int t16; int l16; int conv; } cases[] = {
        {"BGR8", true, CV_8UC3, 0, CV_8UC3, 0, -1},
        {"BGR8Packed", true, CV_8UC3, 0, CV_8UC3, 0, -1},
        {"RGB8", true, CV_8UC3, 0, CV_8UC3, 0, cv::COLOR_RGB2BGR},
        {"RGBa8", true, CV_8UC4, 0, CV_8UC4, 0, cv::COLOR_RGBA2BGR},
        {"BGRa8", true, CV_8UC4, 0, CV_8UC4, 0, cv::COLOR_BGRA2BGR},
        {"YUV422_8", true, CV_8UC2, 0, CV_8UC2, 0, cv::COLOR_YUV2BGR_YUY2},
        {"Mono8", true, CV_8UC1, 0, CV_8UC1, 0, -1},
        {"Mono10", true, CV_8UC1, 2, CV_16UC1, 6, -1},
        {"Mono12", true, CV_8UC1, 4, CV_16UC1, 4, -1},
        {"Mono14", true, CV_8UC1, 6, CV_16UC1, 2, -1},
        {"Mono16", true, CV_8UC1, 8, CV_16UC1, 0, -1},
        {"BayerBG8", true, CV_8UC1, 0, CV_8UC1, 0, cv::COLOR_BayerRG2BGR},
        {"BayerBG12", true, CV_8UC1, 4, CV_16UC1, 4, cv::COLOR_BayerRG2BGR},
        {"BayerGB10", true, CV_8UC1, 2, CV_16UC1, 6, cv::COLOR_BayerGR2BGR},
        {"BayerRG16", true, CV_8UC1, 8, CV_16UC1, 0, cv::COLOR_BayerBG2BGR},
        {"BayerGR14", true, CV_8UC1, 6, CV_16UC1, 2, cv::COLOR_BayerGB2BGR},
        {"BayerGR8", true, CV_8UC1, 0, CV_8UC1, 0, cv::COLOR_BayerGB2BGR},
        {"BGR10", false, -1, 0, -1, 0, -1},
        {"BGR16", false, -1, 0, -1, 0, -1},
        {"RGB10", false, -1, 0, -1, 0, -1},
        {"Unknown", false, -1, 0, -1, 0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const snapshot_view v = snapshot_format(c.name);
        EXPECT_EQ(v.saved, c.saved);
        EXPECT_EQ(v.mat_type_8, c.t8);
        EXPECT_EQ(v.shift_right_8, c.r8);
        EXPECT_EQ(v.mat_type_16, c.t16);
        EXPECT_EQ(v.shift_left_16, c.l16);
        EXPECT_EQ(v.cv_conversion, c.conv);
    }
}

TEST(PixelReadout, TextPerFormat)
{
    // A 4 x 2 frame; pixel (3, 1) is i = 7. Bytes count up from 1; words count up from 1000.
    std::vector<uint8_t> bytes(64), words(128);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = uint8_t(k + 1);
    for (std::size_t k = 0; k < words.size() / 2; ++k) {
        // Low byte first, the order in which the readout puts a word together: 1007 is stored as
        // 0xEF, 0x03.
        words[2 * k] = uint8_t((1000 + k) & 0xFF);
        words[2 * k + 1] = uint8_t((1000 + k) >> 8);
    }
    // Three-byte pixels start at byte 21, which holds 22, so BGR8 gives B 22, G 23, R 24.
    // Four-byte pixels start at byte 28, which holds 29. Three-word pixels start at word 21, which
    // holds 1021. YUV422_8 is in the format table but has no readout row, so its text is empty
    // like that of the unknown Mono12p.
    const struct { const char* name; bool wide; const char* text; } cases[] = {
        {"Mono8", false, ":8"},
        {"BayerBG8", false, ":8(R)"},
        {"Mono12", true, ":1007"},
        {"BayerRG12", true, ":1007(B)"},
        {"BayerGB16", true, ":1007(G)"},
        {"BayerRG12p", true, ":1007(B)"},   // outside the table, read by its Bayer prefix
        {"BGR8", false, " R:24 G:23 B:22"},
        {"BGR8Packed", false, " R:24 G:23 B:22"},
        {"RGB8", false, " R:22 G:23 B:24"},
        {"RGBa8", false, " R:29 G:30 B:31"},
        {"BGRa8", false, " R:31 G:30 B:29"},
        {"BGR12", true, " R:1023 G:1022 B:1021"},
        {"RGB10", true, " R:1021 G:1022 B:1023"},
        {"YUV422_8", false, ""},
        {"Mono12p", true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& f = c.wide ? words : bytes;
        char text[64];
        EXPECT_STREQ(format_pixel_value(c.name, f.data(), f.size(), 4, 2, 3, 1, text, sizeof text), c.text);
    }
}

// The letter's index is 2 x (y % 2) + x % 2 in the pattern's four letters. For GR these are G, R,
// B, G, so pixel (1, 0) takes index 1, which is R.
TEST(PixelReadout, BayerCellLetters)
{
    // Eight zero bytes hold a 2 x 2 frame of 16-bit samples exactly and are more than the 8-bit
    // names need.
    const uint8_t frame[8] = {};
    const struct { const char* name; int x, y; const char* text; } cases[] = {
        {"BayerGR10", 0, 0, ":0(G)"}, {"BayerGR10", 1, 0, ":0(R)"},
        {"BayerGR10", 0, 1, ":0(B)"}, {"BayerGR10", 1, 1, ":0(G)"},
        {"BayerBG8", 0, 0, ":0(B)"},  {"BayerGB8", 1, 0, ":0(B)"},
        {"BayerRG8", 0, 1, ":0(G)"},  {"BayerRG8", 1, 1, ":0(B)"}};
    for (const auto& c : cases) {
        char text[32];
        EXPECT_STREQ(format_pixel_value(c.name, frame, sizeof frame, 2, 2, c.x, c.y, text, sizeof text), c.text)
            << c.name << " at " << c.x << "," << c.y;
    }
}

TEST(PixelReadout, NeverReadsPastTheFrameOrThePicture)
{
    const uint8_t frame[6] = {1, 2, 3, 4, 5, 6};
    char text[32];
    // Pixel (1, 0) of a BGR8 frame needs bytes 3 .. 5: present. Pixel (0, 1) needs bytes 6 .. 8: beyond the frame.
    EXPECT_STREQ(format_pixel_value("BGR8", frame, 6, 2, 2, 1, 0, text, sizeof text), " R:6 G:5 B:4");
    EXPECT_STREQ(format_pixel_value("BGR8", frame, 6, 2, 2, 0, 1, text, sizeof text), "");
    // Pixel 2 needs bytes 4 and 5, and the announced size of 5 ends between them, so half a sample
    // must not be shown.
    EXPECT_STREQ(format_pixel_value("Mono16", frame, 5, 3, 1, 2, 0, text, sizeof text), "");
    // Index 2 would still lie inside the six bytes. Only the check of x against the width rejects
    // this position; otherwise the first pixel of the next row would be shown.
    EXPECT_STREQ(format_pixel_value("Mono8", frame, 6, 2, 2, 2, 0, text, sizeof text), "");
    EXPECT_STREQ(format_pixel_value("Mono8", frame, 6, 2, 2, -1, 0, text, sizeof text), "");
    EXPECT_STREQ(format_pixel_value("Mono8", nullptr, 6, 2, 2, 0, 0, text, sizeof text), "");
    // A short output buffer gets a cut, terminated text.
    char small[4];
    // Four bytes hold three characters and the terminator, so the text ends before the first
    // number.
    EXPECT_STREQ(format_pixel_value("BGR8", frame, 6, 2, 1, 0, 0, small, sizeof small), " R:");
}

// The largest sample does not reach 65535, because the shift fills the low bits with zeros: 1023 x
// 64 = 65472 and 4095 x 16 = 65520. Mono16 goes through unchanged.
TEST(Converters, MonoShiftsScaleSamplesTo16Bits)
{
    const struct { const char* name; uint16_t in, out; } cases[] = {
        {"Mono10", 1023, 65472}, {"Mono10", 1, 64}, {"Mono12", 4095, 65520}, {"Mono12", 0x0ABC, 0xABC0},
        {"Mono14", 16383, 65532}, {"Mono14", 3, 12}, {"Mono16", 0x1234, 0x1234}, {"Mono16", 65535, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 3 x 2 frame of the sample, with another value in one pixel to catch index mistakes.
        std::vector<uint8_t> f(12);
        for (int k = 0; k < 6; ++k) {
            // Pixel 4 is (1, 1) in the 3-wide frame, so a wrong row or column step puts the odd
            // value in the wrong place.
            const uint16_t v = k == 4 ? 2 : c.in;
            f[2 * k] = uint8_t(v);
            f[2 * k + 1] = uint8_t(v >> 8);
        }
        converted r = convert(c.name, f, 3, 2, f.size());
        ASSERT_NE(r.data, nullptr);
        const auto* out = static_cast<const uint16_t*>(r.data);
        const int shift = software_format(c.name).shift;
        // The odd pixel is expected as 2 shifted like the rest: 128 for Mono10, 8 for Mono14 and
        // still 2 for Mono16, whose shift is 0.
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(out[k], k == 4 ? uint16_t(2 << shift) : c.out) << "pixel " << k;
    }
}

// Checks every pattern and depth against an independent reference, over odd and even sizes, one
// very wide picture and tiny ones such as 2 x 2 and 1 x 7.
TEST(Converters, NearestBayerFollowsTheBlockRulesForEveryPatternAndDepth)
{
    const struct { int w, h; } sizes[] = {{6, 4}, {7, 5}, {8, 5}, {5, 8}, {9, 9}, {1001, 3}, {2, 2}, {1, 7}};
    for (const char* pattern : {"BG", "GB", "RG", "GR"})
        for (int bits : {10, 12, 14})
            for (const auto& s : sizes) {
                const std::string name = std::string("Bayer") + pattern + std::to_string(bits);
                SCOPED_TRACE(name + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
                const auto frame = render_ref::test_frame(name, s.w, s.h, uint32_t(bits * 100 + s.w));
                converted r = convert(name, frame, s.w, s.h, frame.size());
                ASSERT_NE(r.data, nullptr);
                const auto want = render_ref::nearest_bayer(words_of(frame), s.w, s.h, pattern, 16 - bits);
                // The comparison covers the whole buffer, so pixels that must keep the white fill
                // are checked as strictly as converted ones. The reference counts 16-bit words,
                // hence the factor of 2.
                ASSERT_EQ(0, std::memcmp(r.data, want.data(), want.size() * 2));
            }
}

// Any 2 x 2 block of a Bayer picture holds exactly one blue site, wherever the block starts. With
// all blue sites equal, each inner pixel must come out with the same blue, 1023 x 64 = 65472, and
// with no red or green.
TEST(Converters, NearestBayerBlueSitesPaintBlueInEveryBlock)
{
    // BayerRG10: blue sites (odd row, odd column) hold 1023, all others 0.
    const int w = 8, h = 6;
    std::vector<uint8_t> f(w * h * 2, 0);
    for (int y = 1; y < h; y += 2)
        for (int x = 1; x < w; x += 2) {
            // 0xFF then 0x03 is 0x03FF = 1023, low byte first.
            f[2 * (y * w + x)] = 0xFF;
            f[2 * (y * w + x) + 1] = 0x03;
        }
    converted r = convert("BayerRG10", f, w, h, f.size());
    ASSERT_NE(r.data, nullptr);
    const auto* px = static_cast<const uint16_t*>(r.data);
    // Leaves out the outermost pixels, which follow the border rule checked after this loop.
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const uint16_t* p = px + 4 * (y * w + x);
            EXPECT_EQ(p[0], 0);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(p[2], 65472) << x << "," << y;
            EXPECT_EQ(p[3], 0xFFFF);
        }
    // Row 0, column 0 and (even sizes) the last row and column stay white.
    for (int x = 0; x < w; ++x)
        for (int y : {0, h - 1})
            EXPECT_EQ(px[4 * (y * w + x)], 0xFFFF) << x << "," << y;
    for (int y = 0; y < h; ++y)
        for (int x : {0, w - 1})
            EXPECT_EQ(px[4 * (y * w + x) + 2], 0xFFFF) << x << "," << y;
}

TEST(Converters, OpenCvBayerOrientationKeepsFlatColoursFlat)
{
    // Each colour site holds its own constant: any correct demosaic gives that colour everywhere, borders
    // included. A wrong pattern mapping swaps or mixes the channels.
    const int w = 10, h = 8;
    const struct { const char* pattern; const char* letters; } patterns[] = {
        {"BG", "BGGR"}, {"GB", "GBRG"}, {"RG", "RGGB"}, {"GR", "GRBG"}};
    for (const auto& p : patterns)
        for (int bits : {8, 16}) {
            const std::string name = std::string("Bayer") + p.pattern + std::to_string(bits);
            SCOPED_TRACE(name);
            const int bpp = bits / 8;
            // The three values differ so that swapped channels show. The 16-bit ones need both
            // bytes, as 51000 = 0xC738, so a conversion that loses or swaps the bytes fails as
            // well.
            const uint32_t value[3] = {bits == 8 ? 200u : 51000u, bits == 8 ? 100u : 26000u, bits == 8 ? 30u : 7000u};
            std::vector<uint8_t> f(w * h * bpp);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const char letter = p.letters[(y % 2) * 2 + (x % 2)];
                    const uint32_t v = value[letter == 'R' ? 0 : letter == 'G' ? 1 : 2];
                    for (int b = 0; b < bpp; ++b)
                        f[(y * w + x) * bpp + b] = uint8_t(v >> (8 * b));
                }
            converted r = convert(name, f, w, h, f.size());
            ASSERT_NE(r.data, nullptr);
            for (int k = 0; k < w * h; ++k) {
                if (bits == 8) {   // B, G, R, A bytes
                    const auto* px = static_cast<const uint8_t*>(r.data) + 4 * k;
                    ASSERT_EQ(px[2], value[0]) << k;
                    ASSERT_EQ(px[1], value[1]) << k;
                    ASSERT_EQ(px[0], value[2]) << k;
                    ASSERT_EQ(px[3], 255) << k;
                } else {           // R, G, B, A words
                    const auto* px = static_cast<const uint16_t*>(r.data) + 4 * k;
                    ASSERT_EQ(px[0], value[0]) << k;
                    ASSERT_EQ(px[1], value[1]) << k;
                    ASSERT_EQ(px[2], value[2]) << k;
                    ASSERT_EQ(px[3], 65535) << k;
                }
            }
        }
}

// Complements the flat-colour test: there interpolation cannot change a value, here neighbouring
// samples differ, so the interpolated results have to agree too. Odd sizes and a loop over all
// pixels bring in the borders.
TEST(Converters, OpenCvBayerMatchesCvtColorOnRandomFrames)
{
    // The oracle: cvtColor to plain BGR with the OpenCV pattern that names the same layout.
    const struct { const char* pattern; int cv_bgr; } patterns[] = {
        {"BG", cv::COLOR_BayerRG2BGR}, {"GB", cv::COLOR_BayerGR2BGR},
        {"RG", cv::COLOR_BayerBG2BGR}, {"GR", cv::COLOR_BayerGB2BGR}};
    const int w = 37, h = 21;
    for (const auto& p : patterns)
        for (int bits : {8, 16}) {
            const std::string name = std::string("Bayer") + p.pattern + std::to_string(bits);
            SCOPED_TRACE(name);
            auto frame = render_ref::test_frame(name, w, h, 77);
            converted r = convert(name, frame, w, h, frame.size());
            ASSERT_NE(r.data, nullptr);
            // The Mat wraps the frame's memory without copying it, so the vector must outlive it.
            // The constructor takes a non-const pointer, which is why this frame is not const.
            cv::Mat src(h, w, bits == 8 ? CV_8UC1 : CV_16UC1, frame.data());
            cv::Mat bgr;
            cv::cvtColor(src, bgr, p.cv_bgr);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int k = y * w + x;
                    int R, G, B, oR, oG, oB;
                    if (bits == 8) {
                        // The 8-bit result is in B, G, R, A order and the 16-bit one in R, G, B,
                        // A, while the oracle is B, G, R for both; each side is unpacked into
                        // named channels before comparing.
                        const auto* px = static_cast<const uint8_t*>(r.data) + 4 * k;
                        R = px[2], G = px[1], B = px[0];
                        const auto o = bgr.at<cv::Vec3b>(y, x);
                        oB = o[0], oG = o[1], oR = o[2];
                    } else {
                        const auto* px = static_cast<const uint16_t*>(r.data) + 4 * k;
                        R = px[0], G = px[1], B = px[2];
                        const auto o = bgr.at<cv::Vec3w>(y, x);
                        oB = o[0], oG = o[1], oR = o[2];
                    }
                    ASSERT_EQ(R, oR) << x << "," << y;
                    ASSERT_EQ(G, oG) << x << "," << y;
                    ASSERT_EQ(B, oB) << x << "," << y;
                }
        }
}

// Each word is shifted left by 6: 1023 gives 65472, 512 gives 32768 and 1 gives 64. The scratch
// for RGB10 starts at zero, not white, so the fourth word is 0xFFFF only if the converter writes
// it.
TEST(Converters, Rgb10WordsBecome16BitRgbx)
{
    // One pixel R 1023, G 512, B 1.
    const std::vector<uint8_t> f = {0xFF, 0x03, 0x00, 0x02, 0x01, 0x00};
    converted r = convert("RGB10", f, 1, 1, f.size());
    ASSERT_NE(r.data, nullptr);
    const auto* px = static_cast<const uint16_t*>(r.data);
    EXPECT_EQ(px[0], 65472);
    EXPECT_EQ(px[1], 32768);
    EXPECT_EQ(px[2], 64);
    EXPECT_EQ(px[3], 0xFFFF);
}

TEST(Converters, NamesWithoutASoftwarePictureConvertNothing)
{
    for (const char* name : {"RGB8", "BGR10", "BGR12", "BGR14", "BGR16", "YUV422_8", "Mono12p"}) {
        // 64 bytes are more than a 2 x 2 picture needs in any of the listed formats (at most 24),
        // so the refusal comes from the name and not from a short frame.
        const std::vector<uint8_t> f(64, 1);
        EXPECT_EQ(convert(name, f, 2, 2, f.size()).data, nullptr) << name;
    }
}

TEST(Converters, RefuseShortFramesAndEmptySizes)
{
    for (const char* name : render_ref::all_names) {
        if (software_format(name).converter == converter_kind::none)
            continue;
        SCOPED_TRACE(name);
        const int w = 6, h = 4;
        const auto frame = render_ref::test_frame(name, w, h, 5);
        ASSERT_EQ(frame.size(), frame_bytes(name, w, h));
        // The control case: the complete frame converts, so each refusal below is due to the one
        // argument that was changed.
        EXPECT_NE(convert(name, frame, w, h, frame.size()).data, nullptr);
        // One byte short: refused without touching the scratch buffer.
        converted shortr = convert(name, frame, w, h, frame.size() - 1);
        EXPECT_EQ(shortr.data, nullptr);
        for (uint8_t b : shortr.scratch)
            ASSERT_TRUE(b == 0x00 || b == 0xFF);
        EXPECT_EQ(convert(name, frame, 0, h, frame.size()).data, nullptr);
        EXPECT_EQ(convert(name, frame, w, 0, frame.size()).data, nullptr);
        // The helper clamps the size only for its scratch buffer; the converter itself still
        // receives -6 and has to reject it.
        EXPECT_EQ(convert(name, frame, -w, h, frame.size()).data, nullptr);
        const software_view v = software_format(name);
        EXPECT_EQ(convert_frame(v, bytes_per_pixel(name), nullptr, frame.size(), nullptr, w, h), nullptr);
    }
}

// The pixel-wise conversion that paints use gives every pixel exactly as the whole-frame conversion does (which
// for the 8- and 16-bit Bayer names is cvtColor itself): every name, odd and even sizes down to the smallest, the
// border pixels included, and positions in any order and repeated.
TEST(Converters, PixelWiseConversionEqualsTheWholeFrameConversion)
{
    const struct { int w, h; } sizes[] = {{37, 23}, {36, 22}, {64, 3}, {3, 17}, {3, 3}, {4, 4}, {2, 5}, {1, 1}};
    for (const char* name : render_ref::all_names) {
        const software_view v = software_format(name);
        if (v.converter == converter_kind::none)
            continue;
        // Formats with a scratch are compared in the scratch's pixel size. The others pass
        // through, so their output pixels are as large as those of the frame.
        const int out_bpp = v.scratch_bytes_per_pixel > 0 ? v.scratch_bytes_per_pixel : bytes_per_pixel(name);
        for (const auto& s : sizes) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            const auto frame = render_ref::test_frame(name, s.w, s.h, uint32_t(s.w * 31 + s.h));
            converted whole = convert(name, frame, s.w, s.h, frame.size());
            ASSERT_NE(whole.data, nullptr);
            // Every column and row once and in order, which makes the pixel-wise output directly
            // comparable with the whole picture.
            std::vector<int> xs(std::size_t(s.w)), ys(std::size_t(s.h));
            for (int k = 0; k < s.w; ++k)
                xs[std::size_t(k)] = k;
            for (int k = 0; k < s.h; ++k)
                ys[std::size_t(k)] = k;
            std::vector<uint8_t> out(std::size_t(s.w) * s.h * out_bpp, 0x5A);
            const bool pixel_wise = convert_pixels(v, bytes_per_pixel(name), frame.data(), frame.size(), s.w, s.h,
                                                   xs.data(), s.w, ys.data(), s.h, out.data(), std::size_t(s.w) * out_bpp);
            // Below 3 x 3 the two OpenCV conversions must return false, and the renderer then
            // picks its pixels from the whole converted frame. Other converters have to manage
            // every size here, even 1 x 1.
            const bool opencv = v.converter == converter_kind::opencv_bayer8 || v.converter == converter_kind::opencv_bayer16;
            if (opencv && (s.w < 3 || s.h < 3)) {
                EXPECT_FALSE(pixel_wise) << "no pixel-wise form below 3 x 3";
                continue;
            }
            ASSERT_TRUE(pixel_wise);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    const std::size_t at = (std::size_t(y) * s.w + x) * out_bpp;
                    ASSERT_EQ(std::memcmp(out.data() + at, static_cast<const uint8_t*>(whole.data) + at, out_bpp), 0)
                        << "pixel " << x << "," << y;
                }
            // A few positions out of order and repeated, into rows with padding.
            const int px[3] = {s.w - 1, 0, s.w - 1}, py[2] = {s.h / 2, 0};
            // Five bytes of padding after three pixels make a stride that is no multiple of the
            // pixel size, so code that computes row starts from the pixel count instead of the
            // stride fails.
            const std::size_t stride = 3 * out_bpp + 5;
            std::vector<uint8_t> few(stride * 2, 0x5A);
            ASSERT_TRUE(convert_pixels(v, bytes_per_pixel(name), frame.data(), frame.size(), s.w, s.h, px, 3, py, 2,
                                       few.data(), stride));
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 3; ++c) {
                    // The position in the whole picture comes from the requested column and row,
                    // the one in the output only from their place in the lists.
                    const std::size_t at = (std::size_t(py[r]) * s.w + px[c]) * out_bpp;
                    ASSERT_EQ(std::memcmp(few.data() + r * stride + c * out_bpp,
                                          static_cast<const uint8_t*>(whole.data) + at, out_bpp), 0)
                        << "position " << c << "," << r;
                }
        }
    }
}

TEST(Converters, PixelWiseConversionRefusesWhatTheWholeFrameConversionRefusesAndPositionsOutside)
{
    const int w = 6, h = 4;
    // The first and last valid column and row: the ends of the accepted range, next to the values
    // outside it that are tried below.
    const int xs[2] = {0, 5}, ys[2] = {0, 3};
    for (const char* name : render_ref::all_names) {
        SCOPED_TRACE(name);
        const software_view v = software_format(name);
        const auto frame = render_ref::test_frame(name, w, h, 9);
        // Two rows of two pixels with up to 8 bytes each, which is also where the stride of 16
        // comes from.
        std::vector<uint8_t> out(2 * 2 * 8, 0x5A);
        const int bpp = bytes_per_pixel(name);
        const bool drawn = v.converter != converter_kind::none;
        // Names without a software picture must be refused even with a complete frame and valid
        // positions; all others must succeed, which gives the refusals below their meaning.
        EXPECT_EQ(convert_pixels(v, bpp, frame.data(), frame.size(), w, h, xs, 2, ys, 2, out.data(), 16), drawn);
        EXPECT_FALSE(convert_pixels(v, bpp, frame.data(), frame.size() - 1, w, h, xs, 2, ys, 2, out.data(), 16));
        // The nearest positions outside on either side: column 6 of a 6-wide picture and row -1.
        const int outside_x[1] = {w}, outside_y[1] = {-1};
        EXPECT_FALSE(convert_pixels(v, bpp, frame.data(), frame.size(), w, h, outside_x, 1, ys, 2, out.data(), 16));
        EXPECT_FALSE(convert_pixels(v, bpp, frame.data(), frame.size(), w, h, xs, 2, outside_y, 1, out.data(), 16));
        EXPECT_FALSE(convert_pixels(v, bpp, nullptr, frame.size(), w, h, xs, 2, ys, 2, out.data(), 16));
        EXPECT_FALSE(convert_pixels(v, bpp, frame.data(), frame.size(), 0, h, xs, 2, ys, 2, out.data(), 16));
    }
}

// Rows are counted without padding, even for an odd width such as 1001. 65535 x 65535 still just
// fits into 32 unsigned bits, but times 6 it does not, so that case fails if any step is done in
// 32 bits. An empty size and an unknown name both give 0.
TEST(Converters, FrameBytesCoverTheWholePicture)
{
    EXPECT_EQ(frame_bytes("BGR8", 1001, 3), 1001u * 3 * 3);
    EXPECT_EQ(frame_bytes("Mono12", 4096, 3072), 4096ull * 3072 * 2);
    EXPECT_EQ(frame_bytes("BGR16", 65535, 65535), 65535ull * 65535 * 6);   // no 32-bit overflow
    EXPECT_EQ(frame_bytes("Mono8", 0, 10), 0u);
    EXPECT_EQ(frame_bytes("Nothing", 10, 10), 0u);
}

// The limit lies between 2.0 (200) and 2.1 (210). Vendor text after the numbers is ignored, but
// text before them, as in "OpenGL ES 3.2 Mesa", makes the version unreadable and therefore
// unsupported.
TEST(OpenGlVersion, TwoPointOneOrLaterIsSupported)
{
    const struct { const char* text; bool ok; } cases[] = {
        {"2.0", false}, {"2.0.1 Mesa", false}, {"1.5", false}, {"2.1", true}, {"2.1 Mesa 22.3.6", true},
        {"3.0", true}, {"4.6.0 NVIDIA 535.54", true}, {"4.5 (Compatibility Profile) Mesa 22.3.6", true},
        {"", false}, {"OpenGL ES 3.2 Mesa", false}, {"four", false}, {nullptr, false}};
    for (const auto& c : cases)
        EXPECT_EQ(opengl_version_supported(c.text), c.ok) << (c.text ? c.text : "(null)");
}

// Depends on the test program not having created a QGuiApplication. The capabilities are then the
// default ones with valid unset, so the second check is false whatever the library itself answers
// for this size.
TEST(OpenGlVersion, WithoutAGuiApplicationTheSoftwareRendererIsChosen)
{
    EXPECT_FALSE(query_opengl_caps().valid);
    EXPECT_FALSE(is_support_opengl(640, 480, 640, 480));
}
