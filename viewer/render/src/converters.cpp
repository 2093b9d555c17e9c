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
constexpr site nearest_sites[4][4][3] = {
    // RG: (i, j) is a blue site
    {{{-1, -1}, {-1, 0}, {0, 0}}, {{-1, 1}, {0, 1}, {0, 0}}, {{1, -1}, {1, 0}, {0, 0}}, {{1, 1}, {0, 1}, {0, 0}}},
    // BG: (i, j) is a red site
    {{{0, 0}, {-1, 0}, {-1, -1}}, {{0, 0}, {0, 1}, {-1, 1}}, {{0, 0}, {1, 0}, {1, -1}}, {{0, 0}, {0, 1}, {1, 1}}},
    // GB: (i, j) is a green site between red ones
    {{{0, -1}, {0, 0}, {-1, 0}}, {{0, 1}, {-1, 1}, {-1, 0}}, {{0, -1}, {0, 0}, {1, 0}}, {{0, 1}, {1, 1}, {1, 0}}},
    // GR: (i, j) is a green site between blue ones
    {{{-1, 0}, {0, 0}, {0, -1}}, {{-1, 0}, {-1, 1}, {0, 1}}, {{1, 0}, {0, 0}, {0, -1}}, {{1, 0}, {1, 1}, {0, 1}}},
};

int pattern_index(bayer_pattern pattern)
{
    switch (pattern) {
    case bayer_pattern::rg: return 0;
    case bayer_pattern::bg: return 1;
    case bayer_pattern::gb: return 2;
    default: return 3;
    }
}

// The block rows [first, last) (block b is anchored at row 2b + 1) of one pattern. The sites are constants here,
// so every sample is a fixed offset from one of three row pointers.
template <int P>
void demosaic_block_rows(const uint16_t* in, uint16_t* out, int width, std::size_t first, std::size_t last, int shift)
{
    constexpr uint64_t opaque = uint64_t(0xFFFF) << 48;   // X = 0xFFFF, what the white fill gives it
    const std::size_t w = std::size_t(width);
    for (std::size_t b = first; b < last; ++b) {
        const std::size_t i = 2 * b + 1;
        const uint16_t* rows[3] = {in + (i - 1) * w, in + i * w, in + (i + 1) * w};
        uint16_t* out_rows[2] = {out + 4 * i * w, out + 4 * (i + 1) * w};
        for (int j = 1; j < width - 1; j += 2) {
            auto sample = [&](const site& s) { return uint64_t(uint16_t(rows[s.row + 1][j + s.col] << shift)); };
            auto pixel = [&](int k) {
                constexpr const auto& sites = nearest_sites[P];
                const uint64_t v = sample(sites[k][0]) | sample(sites[k][1]) << 16 | sample(sites[k][2]) << 32 | opaque;
                std::memcpy(out_rows[k >> 1] + 4 * (j + (k & 1)), &v, sizeof v);
            };
            pixel(0);
            pixel(1);
            pixel(2);
            pixel(3);
        }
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
    using rows_fn = void (*)(const uint16_t*, uint16_t*, int, std::size_t, std::size_t, int);
    static constexpr rows_fn by_pattern[4] = {demosaic_block_rows<0>, demosaic_block_rows<1>, demosaic_block_rows<2>,
                                              demosaic_block_rows<3>};
    const rows_fn rows = by_pattern[pattern_index(pattern)];
    // Block rows (anchor rows 1, 3, 5, ... below height - 1) are independent: split them among the workers.
    const std::size_t block_rows = height > 1 ? std::size_t(height - 1) / 2 : 0;
    const std::size_t rows_per_piece = std::max<std::size_t>(1, pixels_per_piece / 2 / std::size_t(std::max(width, 1)));
    in_parallel(block_rows, rows_per_piece,
                [&](std::size_t first, std::size_t last) { rows(in, out, width, first, last, shift); });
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
