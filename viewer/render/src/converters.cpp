#include "vantio_render/converters.h"

#include <algorithm>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vantio_render {

namespace {

// For the nearest-neighbour demosaic: a block is anchored at an odd row i and odd column j and covers
// (i, j), (i, j+1), (i+1, j), (i+1, j+1) (index = row step x 2 + column step). Per pixel and per colour
// R, G, B: the (row, column) offset from (i, j) of the one sample it copies.
struct site { int row, col; };
struct pattern_sites { site px[4][3]; };

pattern_sites sites_of(bayer_pattern pattern)
{
    switch (pattern) {
    case bayer_pattern::rg:   // (i, j) is a blue site
        return {{{{-1, -1}, {-1, 0}, {0, 0}}, {{-1, 1}, {0, 1}, {0, 0}},
                 {{1, -1}, {1, 0}, {0, 0}}, {{1, 1}, {0, 1}, {0, 0}}}};
    case bayer_pattern::bg:   // (i, j) is a red site
        return {{{{0, 0}, {-1, 0}, {-1, -1}}, {{0, 0}, {0, 1}, {-1, 1}},
                 {{0, 0}, {1, 0}, {1, -1}}, {{0, 0}, {0, 1}, {1, 1}}}};
    case bayer_pattern::gb:   // (i, j) is a green site between red ones
        return {{{{0, -1}, {0, 0}, {-1, 0}}, {{0, 1}, {-1, 1}, {-1, 0}},
                 {{0, -1}, {0, 0}, {1, 0}}, {{0, 1}, {1, 1}, {1, 0}}}};
    case bayer_pattern::gr:   // (i, j) is a green site between blue ones
    default:
        return {{{{-1, 0}, {0, 0}, {0, -1}}, {{-1, 0}, {-1, 1}, {0, 1}},
                 {{1, 0}, {0, 0}, {0, -1}}, {{1, 0}, {1, 1}, {0, 1}}}};
    }
}

// Splits [0, count) into pieces of about `grain` and runs them on OpenCV's worker threads (the same pool and
// thread count as cvtColor); small jobs run on the calling thread.
template <class F>
void in_parallel(std::size_t count, std::size_t grain, F&& piece)
{
    const std::size_t pieces = (count + grain - 1) / grain;
    if (pieces <= 1) {
        piece(std::size_t(0), count);
        return;
    }
    cv::parallel_for_(cv::Range(0, int(pieces)), [&](const cv::Range& r) {
        piece(std::size_t(r.start) * grain, std::min(count, std::size_t(r.end) * grain));
    });
}

constexpr std::size_t pixels_per_piece = 256 * 1024;

void shift_words(const uint16_t* in, uint16_t* out, std::size_t begin, std::size_t end, int shift)
{
    for (std::size_t i = begin; i < end; ++i)
        out[i] = uint16_t(in[i] << shift);
}

}  // namespace

void convert_mono_shift(const uint16_t* in, uint16_t* out, std::size_t count, int shift)
{
    in_parallel(count, pixels_per_piece,
                [&](std::size_t begin, std::size_t end) { shift_words(in, out, begin, end, shift); });
}

void convert_rgb_words(const uint16_t* in, uint16_t* out, std::size_t count, int shift)
{
    in_parallel(count, pixels_per_piece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            out[4 * i] = uint16_t(in[3 * i] << shift);
            out[4 * i + 1] = uint16_t(in[3 * i + 1] << shift);
            out[4 * i + 2] = uint16_t(in[3 * i + 2] << shift);
            out[4 * i + 3] = 0xFFFF;
        }
    });
}

void demosaic_bayer(const uint16_t* in, uint16_t* out, int width, int height, bayer_pattern pattern, int shift)
{
    const pattern_sites sites = sites_of(pattern);
    const std::ptrdiff_t w = width;
    // Sample offsets from the anchor, in words of the input.
    std::ptrdiff_t from[4][3];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c)
            from[k][c] = sites.px[k][c].row * w + sites.px[k][c].col;
    // Output offsets of the four pixels from the anchor, in pixels.
    const std::ptrdiff_t to[4] = {0, 1, w, w + 1};

    // One 64-bit store per pixel: R, G, B and X = 0xFFFF (the value the white fill gives X).
    constexpr uint64_t opaque = uint64_t(0xFFFF) << 48;
    // Block rows (anchor rows 1, 3, 5, ...) are independent: split them among the workers.
    const std::size_t block_rows = height > 1 ? std::size_t(height - 1) / 2 : 0;
    const std::size_t rows_per_piece = std::max<std::size_t>(1, pixels_per_piece / 2 / std::size_t(std::max(width, 1)));
    in_parallel(block_rows, rows_per_piece, [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            const int i = int(2 * b + 1);
            for (int j = 1; j < width - 1; j += 2) {
                const std::ptrdiff_t anchor = i * w + j;
                const uint16_t* a = in + anchor;
                uint16_t* px = out + 4 * anchor;
                for (int k = 0; k < 4; ++k) {
                    const uint64_t v = uint64_t(uint16_t(a[from[k][0]] << shift)) |
                                       uint64_t(uint16_t(a[from[k][1]] << shift)) << 16 |
                                       uint64_t(uint16_t(a[from[k][2]] << shift)) << 32 | opaque;
                    std::memcpy(px + 4 * to[k], &v, sizeof v);
                }
            }
        }
    });
}

const void* convert_frame(const software_view& view, int frame_bytes_per_pixel, const void* frame,
                          uint64_t frame_size, void* scratch, int width, int height)
{
    if (view.converter == converter_kind::none || !frame || width <= 0 || height <= 0 || frame_bytes_per_pixel <= 0)
        return nullptr;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (frame_size < pixels * uint64_t(frame_bytes_per_pixel))
        return nullptr;
    if (view.converter == converter_kind::pass_through)
        return frame;
    if (!scratch)
        return nullptr;

    const auto* words = static_cast<const uint16_t*>(frame);
    auto* out = static_cast<uint16_t*>(scratch);
    switch (view.converter) {
    case converter_kind::mono_shift:
        convert_mono_shift(words, out, pixels, view.shift);
        return scratch;
    case converter_kind::rgb_words:
        convert_rgb_words(words, out, pixels, view.shift);
        return scratch;
    case converter_kind::nearest_bayer:
        demosaic_bayer(words, out, width, height, view.pattern, view.shift);
        return scratch;
    case converter_kind::opencv_bayer8:
    case converter_kind::opencv_bayer16: {
        const bool wide = view.converter == converter_kind::opencv_bayer16;
        // Matrices over the caller's buffers: cvtColor writes into the scratch buffer in place.
        cv::Mat src(height, width, wide ? CV_16UC1 : CV_8UC1, const_cast<void*>(frame));
        cv::Mat dst(height, width, wide ? CV_16UC4 : CV_8UC4, scratch);
        try {
            cv::cvtColor(src, dst, view.cv_code);
        } catch (const cv::Exception&) {
            return nullptr;
        }
        return dst.data == scratch ? scratch : nullptr;
    }
    default:
        return nullptr;
    }
}

}  // namespace vantio_render
