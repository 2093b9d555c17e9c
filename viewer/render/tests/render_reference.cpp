/*
 * Builds frames as packed bytes, low byte first for deep samples, and works out the expected
 * pictures by plain per-pixel arithmetic. The format name drives the work: its bit depth and bytes
 * per pixel are parsed from the text, and the frame builders size and fill their buffers from
 * those two numbers. The demosaic stands apart, taking samples already unpacked into 16-bit words
 * plus a two-letter pattern. Functions keep no state between calls, so equal arguments give equal
 * results.
 */
#include "render_reference.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace render_ref {

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test;
// lowering both sides makes it ignore case.
bool starts(const std::string& s, const char* prefix)
{
    return lower(s).rfind(lower(prefix), 0) == 0;
}

// k counts 16-bit samples, not bytes, so the frame must hold at least 2 * k + 2 bytes.
uint16_t word_at(const std::vector<uint8_t>& f, std::size_t k)
{
    return uint16_t(f[2 * k] | (f[2 * k + 1] << 8));
}

// Adding half the divisor rounds to nearest: 65535 gives 255 and 32768 gives 128. The largest
// product still fits in 32 bits.
int to8(uint32_t v16)
{
    return int((v16 * 255 + 32767) / 65535);
}

}  // namespace

int sample_bits(const std::string& name)
{
    if (starts(name, "YUV422_8") || starts(name, "BGR8") || lower(name) == "rgb8" || lower(name) == "rgba8" ||
        lower(name) == "bgra8")
        return 8;
    // Walks back over the trailing digits: BayerRG10 stops after the G and yields 10. A name
    // without trailing digits counts as 8 bits.
    std::size_t end = name.size();
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(name[begin - 1])))
        --begin;
    return begin < end ? std::stoi(name.substr(begin)) : 8;
}

int layout_bytes_per_pixel(const std::string& name)
{
    const int bits = sample_bits(name);
    // A sample deeper than 8 bits takes two whole bytes whatever its depth, so BGR10 comes to 3 *
    // 2 = 6 bytes per pixel.
    const int sample = bits > 8 ? 2 : 1;
    if (starts(name, "Mono") || starts(name, "Bayer"))
        return sample;
    if (starts(name, "YUV422"))
        return 2;
    if (lower(name) == "rgba8" || lower(name) == "bgra8")
        return 4;
    return 3 * sample;   // BGR8, BGR8Packed, RGB8, BGR10 ... BGR16, RGB10
}

std::vector<uint8_t> test_frame(const std::string& name, int width, int height, uint32_t seed)
{
    const int bits = sample_bits(name);
    const int bpp = layout_bytes_per_pixel(name);
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(std::size_t(width) * std::size_t(height) * std::size_t(bpp));
    if (bits > 8) {
        for (std::size_t k = 0; k < f.size() / 2; ++k) {
            // The mask keeps the value within the depth: for 10 bits it is 0x3FF, so the upper six
            // bits of the stored word stay zero.
            const uint32_t v = rng() & ((1u << bits) - 1);
            f[2 * k] = uint8_t(v);
            f[2 * k + 1] = uint8_t(v >> 8);
        }
    } else {
        for (auto& b : f)
            b = uint8_t(rng());
        if (bpp == 4)
            for (std::size_t k = 3; k < f.size(); k += 4)
                f[k] = 255;
    }
    return f;
}

std::vector<uint8_t> chart_frame(const std::string& name, int width, int height)
{
    const int bits = sample_bits(name);
    const int bpp = layout_bytes_per_pixel(name);
    const uint32_t top = (1u << bits) - 1;
    const std::string n = lower(name);
    std::vector<uint8_t> f(std::size_t(width) * std::size_t(height) * std::size_t(bpp));
    static const double bars[6][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
    // Takes a sample index, not a byte offset, and doubles it for two-byte samples, so the layout
    // code below is the same for both depths.
    auto put = [&](std::size_t sample, uint32_t v) {
        if (bits > 8) {
            f[2 * sample] = uint8_t(v);
            f[2 * sample + 1] = uint8_t(v >> 8);
        } else {
            f[sample] = uint8_t(v);
        }
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double rgb[3];
            if (y < height * 2 / 3) {
                // Each bar gets a sixth of the width: at width 12, x = 2 gives 12 / 12 = 1, the
                // red bar.
                const double* bar = bars[std::min(5, x * 6 / std::max(1, width))];
                // Bar channels become 0.1 or 0.9, which at 10 bits are stored as 102 and 921.
                for (int k = 0; k < 3; ++k)
                    rgb[k] = 0.1 + 0.8 * bar[k];
            } else {
                // Dividing by width - 1 makes the last column exactly white; a single column would
                // divide by zero and gets black instead.
                const double v = width > 1 ? double(x) / (width - 1) : 0.0;
                rgb[0] = rgb[1] = rgb[2] = v;
            }
            auto q = [&](double v) { return uint32_t(v * top + 0.5); };
            const std::size_t i = std::size_t(y) * width + x;
            if (n.rfind("mono", 0) == 0) {
                put(i, q(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]));
            } else if (n.rfind("bayer", 0) == 0) {
                const char* letters = n.compare(5, 2, "bg") == 0   ? "BGGR"
                                      : n.compare(5, 2, "gb") == 0 ? "GBRG"
                                      : n.compare(5, 2, "rg") == 0 ? "RGGB"
                                                                   : "GRBG";
                // The letters list the 2x2 block row by row, so an odd row and even column read
                // index 2. The site stores just that one channel of the colour.
                const char c = letters[(y % 2) * 2 + (x % 2)];
                put(i, q(rgb[c == 'R' ? 0 : c == 'G' ? 1 : 2]));
            } else if (n == "yuv422_8") {
                // Video range: black gives Y = 16 and white 235, while both chroma values stay
                // within 112 of 128.
                const double Y = 16 + 219 * (0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
                const double U = 128 + 224 * (-0.169 * rgb[0] - 0.331 * rgb[1] + 0.5 * rgb[2]);
                const double V = 128 + 224 * (0.5 * rgb[0] - 0.419 * rgb[1] - 0.081 * rgb[2]);
                f[2 * i] = uint8_t(Y + 0.5);
                // Even columns carry U and odd ones V, each computed from its own pixel without
                // averaging over the pair.
                f[2 * i + 1] = uint8_t((x % 2 ? V : U) + 0.5);
            } else {
                const bool bgr = n.rfind("bgr", 0) == 0;
                const int stride = bpp == 4 ? 4 : 3;
                for (int k = 0; k < 3; ++k)
                    put(stride * i + k, q(rgb[bgr ? 2 - k : k]));
                if (bpp == 4)
                    f[4 * i + 3] = 255;
            }
        }
    return f;
}

std::vector<uint16_t> nearest_bayer(const std::vector<uint16_t>& in, int w, int h, const std::string& pattern,
                                    int shift)
{
    // The rules, one line per (pattern, pixel of the block): pixel offset (row, column) from the anchor (i, j),
    // then the sites of R, G and B as offsets from (i, j).
    struct line { const char* pattern; int pr, pc; int rr, rc, gr, gc, br, bc; };
    // With RG the anchor (1, 1) is a blue site, so its own pixel takes B in place, R from (0, 0)
    // and G from (0, 1).
    static const line rules[] = {
        {"RG", 0, 0, -1, -1, -1, 0, 0, 0}, {"RG", 1, 0, 1, -1, 1, 0, 0, 0},
        {"RG", 0, 1, -1, 1, 0, 1, 0, 0},   {"RG", 1, 1, 1, 1, 0, 1, 0, 0},
        {"BG", 0, 0, 0, 0, -1, 0, -1, -1}, {"BG", 1, 0, 0, 0, 1, 0, 1, -1},
        {"BG", 0, 1, 0, 0, 0, 1, -1, 1},   {"BG", 1, 1, 0, 0, 0, 1, 1, 1},
        {"GB", 0, 0, 0, -1, 0, 0, -1, 0},  {"GB", 1, 0, 0, -1, 0, 0, 1, 0},
        {"GB", 0, 1, 0, 1, -1, 1, -1, 0},  {"GB", 1, 1, 0, 1, 1, 1, 1, 0},
        {"GR", 0, 0, -1, 0, 0, 0, 0, -1},  {"GR", 1, 0, 1, 0, 0, 0, 0, -1},
        {"GR", 0, 1, -1, 0, -1, 1, 0, 1},  {"GR", 1, 1, 1, 0, 1, 1, 0, 1},
    };
    // The fourth word of each pixel keeps this fill, as do pixels outside the blocks and the whole
    // output for an unlisted pattern.
    std::vector<uint16_t> out(std::size_t(w) * std::size_t(h) * 4, 0xFFFF);
    auto sample = [&](int r, int c) { return uint16_t(in[std::size_t(r) * w + c] << shift); };
    // Stopping before h - 1 keeps offsets of -1 and +1 inside the frame. At height 4 just rows 1
    // and 2 are filled; at height 5 rows 1 to 4 are.
    for (int i = 1; i < h - 1; i += 2)
        for (int j = 1; j < w - 1; j += 2)
            for (const line& l : rules) {
                if (pattern != l.pattern)
                    continue;
                uint16_t* px = &out[(std::size_t(i + l.pr) * w + (j + l.pc)) * 4];
                px[0] = sample(i + l.rr, j + l.rc);
                px[1] = sample(i + l.gr, j + l.gc);
                px[2] = sample(i + l.br, j + l.bc);
            }
    return out;
}

QImage display_reference(const std::string& name, const std::vector<uint8_t>& frame, int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    const std::string n = lower(name);
    if (n == "yuv422_8") {
        // The matrix wraps the frame's memory without copying, so the frame must hold w * h * 2
        // bytes. The cast is needed by the constructor; the conversion reads from it and writes to
        // bgr.
        cv::Mat src(h, w, CV_8UC2, const_cast<uint8_t*>(frame.data()));
        cv::Mat bgr;
        cv::cvtColor(src, bgr, cv::COLOR_YUV2BGR_YUY2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto p = bgr.at<cv::Vec3b>(y, x);
                image.setPixel(x, y, qRgb(p[2], p[1], p[0]));
            }
        return image;
    }
    const int bits = sample_bits(name);
    const bool bgr = starts(name, "BGR");
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * w + x;
            int c[3];
            // Indexing assumes three samples per pixel. A 10-bit 512 shifts to 32768 and becomes
            // 128.
            for (int k = 0; k < 3; ++k)
                c[k] = bits > 8 ? to8(uint16_t(word_at(frame, 3 * i + k) << (16 - bits))) : frame[3 * i + k];
            image.setPixel(x, y, bgr ? qRgb(c[2], c[1], c[0]) : qRgb(c[0], c[1], c[2]));
        }
    return image;
}

}  // namespace render_ref
