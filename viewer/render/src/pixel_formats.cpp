/*
 * One table row per pixel-format name supplies the facts that follow from the name: bytes per
 * pixel, the software renderer's conversion, the OpenGL renderer's code and the recipe for saved
 * pictures. The small query functions go through find_pixel_format, which ignores case, and each
 * has a fixed fallback for an unknown name. format_pixel_value works from a second table instead
 * and reads one pixel straight out of an unconverted frame. Everything at file scope is constant,
 * so calls need no order and no lock.
 */
#include "vantio_render/pixel_formats.h"

#include <cstdio>
#include <strings.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vantio_render {

namespace {

using F = QImage::Format;
using C = converter_kind;
using P = bayer_pattern;

constexpr software_view no_software{};

constexpr software_view pass(F format) { return {format, C::pass_through, 0, -1, P::none, 0, false}; }
// The shift is 16 minus the sample bits and moves a sample to the top of its word: mono(6) turns a
// 10-bit 1023 into 65472. The 2 is the scratch bytes per pixel.
constexpr software_view mono(int shift) { return {F::Format_Grayscale16, C::mono_shift, shift, -1, P::none, 2, false}; }
constexpr software_view bayer8(int code, P p) { return {F::Format_RGB32, C::opencv_bayer8, 0, code, p, 4, false}; }
constexpr software_view bayer16(int code, P p) { return {F::Format_RGBX64, C::opencv_bayer16, 0, code, p, 8, false}; }
// The scratch starts white because this conversion leaves pixels at the picture's border
// unwritten.
constexpr software_view nearest(int shift, P p) { return {F::Format_RGBX64, C::nearest_bayer, shift, -1, p, 8, true}; }

constexpr snapshot_view not_saved{};
// Both file depths use the same matrix type without a shift; a conversion of -1 means that none is
// needed.
constexpr snapshot_view snap(int type, int conversion = -1) { return {true, type, 0, type, 0, conversion}; }
// 16-bit samples of `bits` bits: right shift to 8 bits for 8-bit files, left shift to 16 bits for 16-bit files.
constexpr snapshot_view snap16(int bits, int conversion = -1)
{
    // For 12 bits this is right by 4 and left by 4, so 4095 becomes 255 or 65520; for 16 bits it
    // is right by 8 and left by 0.
    return {true, CV_8UC1, bits - 8, CV_16UC1, 16 - bits, conversion};
}

// Bayer rows of one pattern: 8, 10, 12, 14, 16 bits. OpenCV names a pattern after the second row's second and
// third pixels, so PFNC BG is OpenCV's RG, GB is GR, RG is BG and GR is GB.
#define BAYER_ROWS(NAME, PAT, CODE, CV)                                                                        \
    {NAME "8", 1, bayer8(cv::COLOR_Bayer##CV##2BGRA, P::PAT), CODE + 1, snap(CV_8UC1, cv::COLOR_Bayer##CV##2BGR)}, \
    {NAME "10", 2, nearest(6, P::PAT), CODE + 2, snap16(10, cv::COLOR_Bayer##CV##2BGR)},                        \
    {NAME "12", 2, nearest(4, P::PAT), CODE + 3, snap16(12, cv::COLOR_Bayer##CV##2BGR)},                        \
    {NAME "14", 2, nearest(2, P::PAT), CODE + 4, snap16(14, cv::COLOR_Bayer##CV##2BGR)},                        \
    {NAME "16", 2, bayer16(cv::COLOR_Bayer##CV##2RGBA, P::PAT), CODE + 5, snap16(16, cv::COLOR_Bayer##CV##2BGR)}

// Lookup returns the first match, so a repeated name would hide its later row. Bayer codes are the
// base plus 1 to 5, as in BayerRG12 = 500 + 3 = 503.
const pixel_format table[] = {
    {"BGR8", 3, pass(F::Format_BGR888), 1, snap(CV_8UC3)},
    {"BGR8Packed", 3, pass(F::Format_BGR888), 1, snap(CV_8UC3)},
    {"RGBa8", 4, pass(F::Format_RGBA8888), 2, snap(CV_8UC4, cv::COLOR_RGBA2BGR)},
    // RGB10 is three 16-bit words per pixel: shown as 16-bit R, G, B with the samples scaled to 16 bits.
    {"RGB10", 6, {F::Format_RGBX64, C::rgb_words, 6, -1, P::none, 8, false}, 3, not_saved},
    {"BGRa8", 4, pass(F::Format_ARGB32), 4, snap(CV_8UC4, cv::COLOR_BGRA2BGR)},
    {"Mono8", 1, pass(F::Format_Grayscale8), 101, snap(CV_8UC1)},
    {"Mono10", 2, mono(6), 102, snap16(10)},
    {"Mono12", 2, mono(4), 103, snap16(12)},
    {"Mono14", 2, mono(2), 104, snap16(14)},
    {"Mono16", 2, pass(F::Format_Grayscale16), 105, snap16(16)},
    BAYER_ROWS("BayerBG", bg, 200, RG),
    BAYER_ROWS("BayerGB", gb, 300, GR),
    BAYER_ROWS("BayerRG", rg, 500, BG),
    BAYER_ROWS("BayerGR", gr, 400, GB),
    {"YUV422_8", 2, no_software, 10, snap(CV_8UC2, cv::COLOR_YUV2BGR_YUY2)},
    {"BGR10", 6, no_software, 21, not_saved},
    {"BGR12", 6, no_software, 22, not_saved},
    {"BGR14", 6, no_software, 23, not_saved},
    {"BGR16", 6, no_software, 24, not_saved},
    {"RGB8", 3, no_software, 51, snap(CV_8UC3, cv::COLOR_RGB2BGR)},
};
#undef BAYER_ROWS

constexpr std::size_t table_size = sizeof table / sizeof table[0];
// Ten single rows, four Bayer groups of five and six rows without a software picture make 36, so
// adding a name means changing this number too.
static_assert(table_size == 36, "the viewer knows 36 pixel-format names");

// Comparing the lengths first keeps strncasecmp inside a view that need not be null-terminated,
// and stops "Mono" from matching "Mono8".
bool same_name(std::string_view a, const char* b)
{
    std::size_t n = std::char_traits<char>::length(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// The colour letters of the 2 x 2 cell of a Bayer name, by its first 7 characters; null for other names.
const char* bayer_letters(std::string_view name)
{
    // The comparison below reads 7 characters, which a shorter view does not have.
    if (name.size() < 7)
        return nullptr;
    static const struct { const char* prefix; const char* letters; } prefixes[] = {
        {"BayerBG", "BGGR"}, {"BayerGB", "GBRG"}, {"BayerRG", "RGGB"}, {"BayerGR", "GRBG"}};
    for (const auto& p : prefixes)
        if (strncasecmp(name.data(), p.prefix, 7) == 0)
            return p.letters;
    return nullptr;
}

// How the readout takes a pixel: the sample kind and the byte or word indices of R, G, B from i = y x W + x.
enum class readout { none, byte, word, bytes3, words3 };
struct readout_row {
    const char* name;
    readout kind;
    int stride, r, g, b;   // colour: element index stride x i + r (g, b)
};

// For BGRa8 and i = 7 the pixel starts at byte 4 x 7 = 28, so R is byte 30, G byte 29 and B byte
// 28.
const readout_row readout_rows[] = {
    {"Mono8", readout::byte, 1, 0, 0, 0},    {"BayerBG8", readout::byte, 1, 0, 0, 0},
    {"BayerGB8", readout::byte, 1, 0, 0, 0}, {"BayerRG8", readout::byte, 1, 0, 0, 0},
    {"BayerGR8", readout::byte, 1, 0, 0, 0}, {"Mono10", readout::word, 1, 0, 0, 0},
    {"Mono12", readout::word, 1, 0, 0, 0},   {"Mono14", readout::word, 1, 0, 0, 0},
    {"Mono16", readout::word, 1, 0, 0, 0},
    {"BGR8", readout::bytes3, 3, 2, 1, 0},   {"BGR8Packed", readout::bytes3, 3, 2, 1, 0},
    {"BGR10", readout::words3, 3, 2, 1, 0},  {"BGR12", readout::words3, 3, 2, 1, 0},
    {"BGR14", readout::words3, 3, 2, 1, 0},  {"BGR16", readout::words3, 3, 2, 1, 0},
    {"RGBa8", readout::bytes3, 4, 0, 1, 2},  {"RGB10", readout::words3, 3, 0, 1, 2},
    {"BGRa8", readout::bytes3, 4, 2, 1, 0},  {"RGB8", readout::bytes3, 3, 0, 1, 2},
};

}  // namespace

const pixel_format* pixel_formats(std::size_t& count)
{
    count = table_size;
    return table;
}

const pixel_format* find_pixel_format(std::string_view name)
{
    for (const auto& row : table)
        if (same_name(name, row.name))
            return &row;
    return nullptr;
}

int bytes_per_pixel(std::string_view name)
{
    const pixel_format* row = find_pixel_format(name);
    return row ? row->bytes_per_pixel : 0;
}

uint64_t frame_bytes(std::string_view name, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // Widening each factor first keeps the product in 64 bits; an unknown name gives 0 bytes.
    return uint64_t(width) * uint64_t(height) * uint64_t(bytes_per_pixel(name));
}

software_view software_format(std::string_view name)
{
    const pixel_format* row = find_pixel_format(name);
    return row ? row->software : no_software;
}

// An unknown name gets 101, the code of Mono8.
int render_format_code(std::string_view name)
{
    const pixel_format* row = find_pixel_format(name);
    return row ? row->render_code : 101;
}

snapshot_view snapshot_format(std::string_view name)
{
    const pixel_format* row = find_pixel_format(name);
    return row ? row->snapshot : not_saved;
}

// Returns out in every case. The text stays empty for a bad position, an unreadable name or a
// pixel that the frame does not fully contain; only a null or zero-sized buffer is left untouched.
char* format_pixel_value(std::string_view name, const void* frame, uint64_t frame_size, int width, int height,
                         int x, int y, char* out, std::size_t out_size)
{
    if (!out || out_size == 0)
        return out;
    out[0] = '\0';
    if (!frame || width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height)
        return out;

    const uint64_t i = uint64_t(y) * uint64_t(width) + uint64_t(x);
    // Exact names first; then every other Bayer name reads 16-bit words (no exact row can follow a Bayer
    // prefix, so the order of the two tests does not matter).
    static const readout_row bayer_word{"", readout::word, 1, 0, 0, 0};
    const readout_row* row = nullptr;
    for (const auto& r : readout_rows)
        if (same_name(name, r.name)) {
            row = &r;
            break;
        }
    if (!row && bayer_letters(name))
        row = &bayer_word;
    if (!row)
        return out;

    const auto* bytes = static_cast<const uint8_t*>(frame);
    // Samples are stored low byte first: bytes 0xEF 0x03 read as 1007.
    auto word = [&](uint64_t k) { return int(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
    int written = 0;
    switch (row->kind) {
    case readout::none:
        return out;
    case readout::byte:
        if (i >= frame_size)
            return out;
        written = std::snprintf(out, out_size, ":%d", bytes[i]);
        break;
    case readout::word:
        // Both bytes of the word must be present: i = 2 needs 6 bytes.
        if (2 * i + 2 > frame_size)
            return out;
        written = std::snprintf(out, out_size, ":%d", word(i));
        break;
    case readout::bytes3: {
        const uint64_t base = uint64_t(row->stride) * i;
        if (base + uint64_t(row->stride) > frame_size)
            return out;
        written = std::snprintf(out, out_size, " R:%d G:%d B:%d", bytes[base + row->r], bytes[base + row->g],
                                bytes[base + row->b]);
        break;
    }
    case readout::words3: {
        const uint64_t base = uint64_t(row->stride) * i;
        if (2 * (base + uint64_t(row->stride)) > frame_size)
            return out;
        written = std::snprintf(out, out_size, " R:%d G:%d B:%d", word(base + row->r), word(base + row->g),
                                word(base + row->b));
        break;
    }
    }
    const char* letters = bayer_letters(name);
    // snprintf returns the length it wanted to write, so a cut text gives written >= out_size;
    // appending then would start outside the buffer.
    if (letters && written >= 0 && std::size_t(written) < out_size)
        std::snprintf(out + written, out_size - written, "(%c)", letters[(y % 2) * 2 + (x % 2)]);
    return out;
}

}  // namespace vantio_render
