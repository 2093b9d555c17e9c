// The viewer's one table of frame pixel formats.
//
// A frame reaches the viewer as a bare buffer, the capture's GenICam pixel-format name, its width W and height
// H. Buffers follow the PFNC layout: samples of more than 8 bits in 16-bit little-endian words (least
// significant bits used), colour pixels packed without padding, rows of W pixels packed. Names compare
// case-insensitively ("mono8" is Mono8).
//
// Four users read the table, each through its own view:
// - the software renderer: software_format (image format, converter, scratch buffer size),
// - the OpenGL displayer: render_format_code,
// - the snapshot writer: snapshot_format (matrix types, shifts, colour conversion),
// - the stream window's pixel readout: format_pixel_value.
// Everything here is plain data and pure functions: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QImage>

namespace vantio_render {

// How the software renderer turns a frame into image data.
enum class converter_kind {
    none,              // the name is not drawn by the software renderer: nothing is painted
    pass_through,      // the frame buffer itself is the image data
    mono_shift,        // 16-bit words shifted left by `shift`
    opencv_bayer8,     // cv::cvtColor 8-bit Bayer -> B, G, R, A bytes
    opencv_bayer16,    // cv::cvtColor 16-bit Bayer -> 16-bit R, G, B, A
    nearest_bayer,     // own 2 x 2 nearest-neighbour demosaic of 10- to 14-bit data, samples shifted by `shift`
    rgb_words,         // three 16-bit words R, G, B shifted left by `shift` -> 16-bit R, G, B, X
};

enum class bayer_pattern { none, bg, gb, rg, gr };   // colours of the first two pixels of row 0

// The software renderer's view of one name.
struct software_view {
    QImage::Format image_format = QImage::Format_Invalid;
    converter_kind converter = converter_kind::none;
    int shift = 0;
    int cv_code = -1;                   // the cv::ColorConversionCodes value of the OpenCV converters
    bayer_pattern pattern = bayer_pattern::none;
    int scratch_bytes_per_pixel = 0;    // 0: no scratch buffer
    bool scratch_filled_white = false;  // scratch filled with 0xFF bytes when allocated
};

// The snapshot writer's view of one name. A 16-bit sample is shifted first (right for 8-bit files, left for
// 16-bit files), then the colour conversion runs before encoding.
struct snapshot_view {
    bool saved = false;           // false: the name cannot be saved (nothing else is meaningful)
    int mat_type_8 = -1;          // CV_8UC1 ... for ".jpg" and ".bmp"
    int shift_right_8 = 0;
    int mat_type_16 = -1;         // for ".png" and ".tiff" (16 bits kept)
    int shift_left_16 = 0;
    int cv_conversion = -1;       // cv::ColorConversionCodes value; -1: none
};

// One row of the table.
struct pixel_format {
    const char* name;
    int bytes_per_pixel;
    software_view software;
    int render_code;              // the OpenGL renderer's format code
    snapshot_view snapshot;
};

// The rows in table order (36 names).
const pixel_format* pixel_formats(std::size_t& count);

// The row of a name (case-insensitive, first match); null for a name outside the table.
const pixel_format* find_pixel_format(std::string_view name);

// Bytes per pixel of a name; 0 outside the table.
int bytes_per_pixel(std::string_view name);

// Bytes a whole frame of the name needs: width x height x bytes per pixel; 0 for a name outside the table or a
// width or height below 1.
uint64_t frame_bytes(std::string_view name, int width, int height);

// The software renderer's view; converter_kind::none for a name outside the table.
software_view software_format(std::string_view name);

// The OpenGL renderer's code; 101 (Mono8) for a name outside the table.
int render_format_code(std::string_view name);

// The snapshot writer's view; saved == false for a name outside the table.
snapshot_view snapshot_format(std::string_view name);

// The readout text for the pixel (x, y) of a frame, appended after the position text: ":%d" for mono and Bayer
// samples (with "(%c)" naming the Bayer colour of the cell), " R:%d G:%d B:%d" for colour pixels, empty for
// other names. Names outside the table whose first 7 characters are BayerBG, BayerGB, BayerRG or BayerGR read as
// 16-bit Bayer samples. Writes at most `out_size` bytes including the terminator into `out` and returns it; the
// text is empty when (x, y) lies outside W x H or the pixel lies beyond `frame_size` bytes.
char* format_pixel_value(std::string_view name, const void* frame, uint64_t frame_size, int width, int height,
                         int x, int y, char* out, std::size_t out_size);

}  // namespace vantio_render
