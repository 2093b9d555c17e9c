// Input: [name selector][width][height][payload size delta][x][y][frame bytes...]
// - name selector below 40 picks a known name (or a near miss); 40 and above: the name is the following bytes up
//   to a zero byte (at most 32);
// - width and height 0 .. 47; the payload is width x height x bytes per pixel plus a signed delta (-128 .. 127),
//   held in a heap block of exactly that size so that any read past it is caught by the address sanitizer;
// - x and y are signed bytes (positions outside the picture included).
// The converters and the readout must refuse what does not fit and never touch memory outside the blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vantio_render/converters.h"
#include "vantio_render/pixel_formats.h"

using namespace vantio_render;

namespace {

const char* const names[] = {
    "Mono8", "Mono10", "Mono12", "Mono14", "Mono16", "BayerBG8", "BayerBG10", "BayerBG12", "BayerBG14",
    "BayerBG16", "BayerGB8", "BayerGB10", "BayerGB12", "BayerGB14", "BayerGB16", "BayerRG8", "BayerRG10",
    "BayerRG12", "BayerRG14", "BayerRG16", "BayerGR8", "BayerGR10", "BayerGR12", "BayerGR14", "BayerGR16",
    "YUV422_8", "BGR8", "BGR8Packed", "RGB8", "RGBa8", "BGRa8", "BGR10", "BGR12", "BGR14", "BGR16", "RGB10",
    "BayerRG12p", "mono8", "", "Bayer"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

    std::string name;
    const uint8_t selector = next();
    if (selector < 40) {
        name = names[selector];
    } else {
        while (at < size && data[at] != 0 && name.size() < 32)
            name.push_back(char(data[at++]));
        if (at < size)
            ++at;
    }
    const int width = next() % 48;
    const int height = next() % 48;
    const int delta = int8_t(next());
    const int x = int8_t(next());
    const int y = int8_t(next());

    const int bpp = bytes_per_pixel(name);
    const int64_t whole = int64_t(width) * height * (bpp > 0 ? bpp : 2);
    const std::size_t payload = std::size_t(whole + delta > 0 ? whole + delta : 0);
    auto frame = std::make_unique<uint8_t[]>(payload + 1);   // +1: make_unique of 0 bytes is still a block
    for (std::size_t k = 0; k < payload; ++k)
        frame[k] = at + k < size ? data[at + k] : uint8_t(k);

    const software_view view = software_format(name);
    const std::size_t scratch_bytes = std::size_t(width) * std::size_t(height) * std::size_t(view.scratch_bytes_per_pixel);
    std::unique_ptr<uint8_t[]> scratch;
    if (scratch_bytes > 0) {
        scratch = std::make_unique<uint8_t[]>(scratch_bytes);
        std::memset(scratch.get(), view.scratch_filled_white ? 0xFF : 0, scratch_bytes);
    }
    const void* image = convert_frame(view, bpp, frame.get(), payload, scratch.get(), width, height);
    if (image && uint64_t(payload) < uint64_t(whole))
        __builtin_trap();   // a short frame was converted

    char text[64];
    format_pixel_value(name, frame.get(), payload, width, height, x, y, text, sizeof text);
    if (width > 0 && height > 0)
        format_pixel_value(name, frame.get(), payload, width, height, width - 1, height - 1, text, sizeof text);
    render_format_code(name);
    snapshot_format(name);
    return 0;
}
