// The software renderer's pixel converters: frame buffer -> image data of the name's Qt image format.
//
// Every converter refuses (returns null, reads and writes nothing) a null frame, a width or height below 1, a
// frame smaller than width x height x bytes per pixel of its format, and a missing scratch buffer where it needs
// one. Pure functions over caller-owned memory: any thread, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantio_render/pixel_formats.h"

namespace vantio_render {

// Runs the converter of `view` over the frame. `scratch` holds width x height x view.scratch_bytes_per_pixel
// bytes (filled with 0xFF bytes once when the view says so). Returns the image data: the frame itself for
// pass-through, else the scratch buffer; null when refused or for converter_kind::none.
// `frame_bytes_per_pixel` is the bytes per pixel of the frame's name.
const void* convert_frame(const software_view& view, int frame_bytes_per_pixel, const void* frame,
                          uint64_t frame_size, void* scratch, int width, int height);

// Converts only the listed pixels of the frame: row r, column c of `out` (rows of `out_stride` bytes, pixels of
// the bytes per pixel of view.image_format) becomes the frame's pixel (xs[c], ys[r]) exactly as convert_frame
// makes it (the same demosaic, shifts and fill). The positions need not be distinct or ordered. False, with
// nothing read, where convert_frame would refuse the frame, for a position outside it, and where no pixel-wise
// form exists: OpenCV's demosaic of a frame narrower or lower than 3 pixels (convert the whole frame then).
bool convert_pixels(const software_view& view, int frame_bytes_per_pixel, const void* frame, uint64_t frame_size,
                    int width, int height, const int* xs, int nx, const int* ys, int ny, void* out,
                    std::size_t out_stride);

// The frame pixel that each view pixel shows when a frame of `frame_size` pixels along one axis is drawn scaled
// to `view_size` pixels with nearest sampling, as Qt's raster engine samples a scaled pixmap (16.16 fixed point,
// the step truncated, the start just below half a step, so that a view pixel whose centre falls on a frame
// pixel border takes the frame pixel before it). out[k] is the frame pixel of view pixel first + k; the
// entries never decrease. Sizes below 1 give zeros.
void sample_positions(int frame_size, int view_size, int first, int count, int* out);

// The single converters, for tests and benchmarks. Sizes are checked by convert_frame.
void convert_mono_shift(const uint16_t* in, uint16_t* out, std::size_t count, int shift);
// Own 2 x 2 nearest-neighbour demosaic into 16-bit R, G, B, X pixels (X = 0xFFFF); the pixels no block covers
// (row 0, column 0, the last row for an even height, the last column for an even width) are left as they are
// (white in a scratch buffer filled with 0xFF bytes). Little-endian hosts (the word order of Format_RGBX64).
void demosaic_bayer(const uint16_t* in, uint16_t* out, int width, int height, bayer_pattern pattern, int shift);
// Three 16-bit words R, G, B per pixel -> 16-bit R, G, B, X (X = 0xFFFF), each sample shifted left.
void convert_rgb_words(const uint16_t* in, uint16_t* out, std::size_t count, int shift);

}  // namespace vantio_render
