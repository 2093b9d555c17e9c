// Test fixtures: frames with known content and references written from the rules of each format, independent
// of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

namespace render_ref {

// Every pixel format the renderers draw, by name.
inline constexpr const char* all_names[] = {
    "Mono8", "Mono10", "Mono12", "Mono14", "Mono16",
    "BayerBG8", "BayerBG10", "BayerBG12", "BayerBG14", "BayerBG16",
    "BayerGB8", "BayerGB10", "BayerGB12", "BayerGB14", "BayerGB16",
    "BayerRG8", "BayerRG10", "BayerRG12", "BayerRG14", "BayerRG16",
    "BayerGR8", "BayerGR10", "BayerGR12", "BayerGR14", "BayerGR16",
    "YUV422_8", "BGR8", "BGR8Packed", "RGB8", "RGBa8", "BGRa8",
    "BGR10", "BGR12", "BGR14", "BGR16", "RGB10"};

// Bits per sample of a name (Mono12 -> 12, BGR8Packed -> 8, YUV422_8 -> 8).
int sample_bits(const std::string& name);
// Bytes per pixel by the PFNC layout (independent of the table under test).
int layout_bytes_per_pixel(const std::string& name);

// A deterministic frame: every sample a pseudo-random value within the name's bit depth; the fourth byte of
// RGBa8 and BGRa8 pixels is 255.
std::vector<uint8_t> test_frame(const std::string& name, int width, int height, uint32_t seed);

// A test chart in the name's layout, for pictures a person looks at: six colour bars (white, red, green, blue,
// yellow, cyan) over the top two thirds, a grey ramp from black to white below. Mono names get the bars' grey.
std::vector<uint8_t> chart_frame(const std::string& name, int width, int height);

// The own nearest-neighbour demosaic, as its rules read: blocks anchored at odd rows and columns, each of the
// four pixels taking R, G and B from the listed site, samples shifted left; white where no block reaches.
// pattern: "RG", "BG", "GB" or "GR". Output: 16-bit R, G, B, X per pixel.
std::vector<uint16_t> nearest_bayer(const std::vector<uint16_t>& in, int width, int height, const std::string& pattern,
                                    int shift);

// The picture a person should see for a frame, as 8-bit RGB (16-bit samples shifted to 16 bits, then rounded
// to 8 bits), for the names the software renderer does not draw: RGB8, BGR10 ... BGR16, YUV422_8 (OpenCV's
// YUY2 conversion).
QImage display_reference(const std::string& name, const std::vector<uint8_t>& frame, int width, int height);

}  // namespace render_ref
