#include "vantio_render/converters.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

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

// ---- pixel-wise conversion ----

enum colour { red = 0, green = 1, blue = 2 };

// The colours of the 2 x 2 cell of a pattern: [row parity][column parity].
struct cfa_cell {
    uint8_t at[2][2];
};
cfa_cell cell_of(bayer_pattern pattern)
{
    switch (pattern) {
    case bayer_pattern::bg: return {{{blue, green}, {green, red}}};
    case bayer_pattern::gb: return {{{green, blue}, {red, green}}};
    case bayer_pattern::rg: return {{{red, green}, {green, blue}}};
    default: return {{{green, red}, {blue, green}}};
    }
}

// OpenCV's bilinear demosaic (cvtColor's Bayer codes) at the listed pixels of a frame of at least 3 x 3: inner
// pixels average their neighbours with rounding ((a + b + 1) >> 1 for a pair, (a + b + c + d + 2) >> 2 for four);
// the border columns repeat their inner neighbour and then the border rows repeat theirs, so a border pixel shows
// the nearest inner one. Only the 3 x 3 neighbourhood of each listed pixel is read.
// Within a row the colour at a column depends on the column's parity alone, so the columns are split by parity
// once and each row runs two branch-free loops, one per parity, with the colours of that row's case fixed.
// pack(r, g, b, out) stores one pixel.
constexpr std::size_t rows_per_piece = 64;

template <class T, int Bpp, class Pack>
void bilinear_pixels(const T* in, std::size_t w, int width, int height, const cfa_cell& cell, const int* xs, int nx,
                     const int* ys, int ny, uint8_t* out, std::size_t stride, Pack pack)
{
    // Per parity: the (clamped) frame columns and the output column of each.
    std::vector<int> cols[2], at[2];
    for (int c = 0; c < nx; ++c) {
        const int x = std::clamp(xs[c], 1, width - 2);
        cols[x & 1].push_back(x);
        at[x & 1].push_back(c);
    }
    // The rows are independent: split among OpenCV's workers like cvtColor (reading three frame rows per shown
    // row is bound by memory, which several cores fetch faster than one).
    in_parallel(std::size_t(ny), rows_per_piece, [&](std::size_t first, std::size_t last) {
        for (int r = int(first); r < int(last); ++r) {
            const int y = std::clamp(ys[r], 1, height - 2);
            const T* mid = in + std::size_t(y) * w;
            const T* up = mid - w;
            const T* down = mid + w;
            uint8_t* row = out + std::size_t(r) * stride;
            for (int parity = 0; parity < 2; ++parity) {
                const int* x_of = cols[parity].data();
                const int* c_of = at[parity].data();
                const int n = int(cols[parity].size());
                const int centre = cell.at[y & 1][parity];
                // A green site takes the pair across it for one colour and the pair above and below for the other; a
                // red or blue site the four sides for green and the four corners for the opposite colour.
                auto green_site = [&](auto red_across) {
                    for (int k = 0; k < n; ++k) {
                        const int x = x_of[k];
                        const uint32_t g = mid[x];
                        const uint32_t across = (uint32_t(mid[x - 1]) + mid[x + 1] + 1) >> 1;
                        const uint32_t vertical = (uint32_t(up[x]) + down[x] + 1) >> 1;
                        uint8_t* o = row + std::size_t(c_of[k]) * Bpp;
                        if constexpr (decltype(red_across)::value)
                            pack(across, g, vertical, o);
                        else
                            pack(vertical, g, across, o);
                    }
                };
                auto colour_site = [&](auto red_centre) {
                    for (int k = 0; k < n; ++k) {
                        const int x = x_of[k];
                        const uint32_t own = mid[x];
                        const uint32_t g = (uint32_t(up[x]) + down[x] + mid[x - 1] + mid[x + 1] + 2) >> 2;
                        const uint32_t corners = (uint32_t(up[x - 1]) + up[x + 1] + down[x - 1] + down[x + 1] + 2) >> 2;
                        uint8_t* o = row + std::size_t(c_of[k]) * Bpp;
                        if constexpr (decltype(red_centre)::value)
                            pack(own, g, corners, o);
                        else
                            pack(corners, g, own, o);
                    }
                };
                if (centre == green) {
                    if (cell.at[y & 1][parity ^ 1] == red)
                        green_site(std::true_type{});
                    else
                        green_site(std::false_type{});
                } else if (centre == red) {
                    colour_site(std::true_type{});
                } else {
                    colour_site(std::false_type{});
                }
            }
        }
    });
}

// The own nearest-neighbour demosaic at one pixel: the block anchored at the odd row and column at or before
// it, when there is one (else the pixel keeps the white fill). Output R, G, B, X words.
void nearest_at(const uint16_t* in, std::size_t w, int width, int height, int p, int shift, int x, int y,
                uint16_t* out)
{
    const int i = (y & 1) ? y : y - 1;
    const int j = (x & 1) ? x : x - 1;
    if (i < 1 || j < 1 || i >= height - 1 || j >= width - 1) {
        out[0] = out[1] = out[2] = out[3] = 0xFFFF;
        return;
    }
    const site* sites = nearest_sites[p][(y - i) * 2 + (x - j)];
    for (int k = 0; k < 3; ++k)
        out[k] = uint16_t(in[std::size_t(i + sites[k].row) * w + std::size_t(j + sites[k].col)] << shift);
    out[3] = 0xFFFF;
}

// Runs `pixel(x, y, out)` for every listed position, row by row.
template <class F>
void each_pixel(const int* xs, int nx, const int* ys, int ny, uint8_t* out, std::size_t stride, int out_bpp, F&& pixel)
{
    for (int r = 0; r < ny; ++r) {
        uint8_t* row = out + std::size_t(r) * stride;
        const int y = ys[r];
        for (int c = 0; c < nx; ++c)
            pixel(xs[c], y, row + std::size_t(c) * std::size_t(out_bpp));
    }
}

template <int Bpp>
void gather_bytes(const uint8_t* frame, std::size_t w, const int* xs, int nx, const int* ys, int ny, uint8_t* out,
                  std::size_t stride)
{
    each_pixel(xs, nx, ys, ny, out, stride, Bpp, [&](int x, int y, uint8_t* o) {
        std::memcpy(o, frame + (std::size_t(y) * w + std::size_t(x)) * Bpp, Bpp);
    });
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

bool convert_pixels(const software_view& view, int frame_bytes_per_pixel, const void* frame, uint64_t frame_size,
                    int width, int height, const int* xs, int nx, const int* ys, int ny, void* out,
                    std::size_t out_stride)
{
    if (view.converter == converter_kind::none || !frame || !out || width <= 0 || height <= 0 ||
        frame_bytes_per_pixel <= 0 || nx < 0 || ny < 0 || (nx > 0 && !xs) || (ny > 0 && !ys))
        return false;
    if (frame_size < uint64_t(width) * uint64_t(height) * uint64_t(frame_bytes_per_pixel))
        return false;
    for (int c = 0; c < nx; ++c)
        if (xs[c] < 0 || xs[c] >= width)
            return false;
    for (int r = 0; r < ny; ++r)
        if (ys[r] < 0 || ys[r] >= height)
            return false;

    const std::size_t w = std::size_t(width);
    const auto* bytes = static_cast<const uint8_t*>(frame);
    const auto* words = static_cast<const uint16_t*>(frame);
    auto* o = static_cast<uint8_t*>(out);
    switch (view.converter) {
    case converter_kind::pass_through:
        switch (frame_bytes_per_pixel) {
        case 1: gather_bytes<1>(bytes, w, xs, nx, ys, ny, o, out_stride); return true;
        case 2: gather_bytes<2>(bytes, w, xs, nx, ys, ny, o, out_stride); return true;
        case 3: gather_bytes<3>(bytes, w, xs, nx, ys, ny, o, out_stride); return true;
        case 4: gather_bytes<4>(bytes, w, xs, nx, ys, ny, o, out_stride); return true;
        case 8: gather_bytes<8>(bytes, w, xs, nx, ys, ny, o, out_stride); return true;
        default: return false;
        }
    case converter_kind::mono_shift:
        each_pixel(xs, nx, ys, ny, o, out_stride, 2, [&](int x, int y, uint8_t* p) {
            const uint16_t v = uint16_t(words[std::size_t(y) * w + std::size_t(x)] << view.shift);
            std::memcpy(p, &v, sizeof v);
        });
        return true;
    case converter_kind::rgb_words:
        each_pixel(xs, nx, ys, ny, o, out_stride, 8, [&](int x, int y, uint8_t* p) {
            const uint16_t* in = words + 3 * (std::size_t(y) * w + std::size_t(x));
            const uint16_t v[4] = {uint16_t(in[0] << view.shift), uint16_t(in[1] << view.shift),
                                   uint16_t(in[2] << view.shift), 0xFFFF};
            std::memcpy(p, v, sizeof v);
        });
        return true;
    case converter_kind::nearest_bayer: {
        const int p = pattern_index(view.pattern);
        each_pixel(xs, nx, ys, ny, o, out_stride, 8, [&](int x, int y, uint8_t* px) {
            uint16_t v[4];
            nearest_at(words, w, width, height, p, view.shift, x, y, v);
            std::memcpy(px, v, sizeof v);
        });
        return true;
    }
    case converter_kind::opencv_bayer8: {
        if (width < 3 || height < 3)
            return false;
        bilinear_pixels<uint8_t, 4>(bytes, w, width, height, cell_of(view.pattern), xs, nx, ys, ny, o, out_stride,
                                    [](uint32_t r, uint32_t g, uint32_t b, uint8_t* p) {
                                        const uint32_t v = 0xFF000000u | r << 16 | g << 8 | b;   // RGB32
                                        std::memcpy(p, &v, sizeof v);
                                    });
        return true;
    }
    case converter_kind::opencv_bayer16: {
        if (width < 3 || height < 3)
            return false;
        bilinear_pixels<uint16_t, 8>(words, w, width, height, cell_of(view.pattern), xs, nx, ys, ny, o, out_stride,
                                     [](uint32_t r, uint32_t g, uint32_t b, uint8_t* p) {
                                         const uint64_t v = uint64_t(r) | uint64_t(g) << 16 | uint64_t(b) << 32 |
                                                            uint64_t(0xFFFF) << 48;   // RGBX64
                                         std::memcpy(p, &v, sizeof v);
                                     });
        return true;
    }
    default:
        return false;
    }
}

void sample_positions(int frame_size, int view_size, int first, int count, int* out)
{
    if (count <= 0 || !out)
        return;
    if (frame_size <= 0 || view_size <= 0) {
        std::fill(out, out + count, 0);
        return;
    }
    const int64_t step = int64_t(65536.0 / (double(view_size) / double(frame_size)));
    const int64_t start = step / 2 - 1;
    for (int k = 0; k < count; ++k) {
        const int64_t at = std::max<int64_t>(0, start + (int64_t(first) + k) * step);
        out[k] = int(std::min<int64_t>(at >> 16, frame_size - 1));
    }
}

}  // namespace vantio_render
