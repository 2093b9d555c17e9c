// Arbitrary bytes as an image file: the configuration port, fed the file's words as the host sends them, and
// the whole-file parser must agree on whether the file is one good image for the board, and on its design.
#include "cxp_sim/bitstream.h"
#include "cxp_sim/fpga_config_port.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace cxp_sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    config_port_settings s;
    s.device_id = 0x80;
    fpga_config_port port(s);
    port.write(0x340 + 20, 0x10101);
    for (std::size_t i = 0; i + 4 <= size; i += 4)
        port.write(0x340 + 24, uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 | uint32_t{data[i + 2]} << 8 |
                                   data[i + 3]);
    const auto parsed = parse_image(bytes);
    const bool loadable = parsed && parsed->header.device_id == 0x80 &&
                          (parsed->header.kind == image_kind::stage2 || parsed->header.kind == image_kind::full);
    const auto st = port.stats();
    if (loadable) {
        const design_state d = port.design();
        if (st.images_loaded != 1 || d.config_state != config_state_loaded ||
            d.stage2_id != parsed->header.stage2_id || d.topology != parsed->header.topology ||
            d.variant != parsed->header.variant)
            std::abort();
    } else if (parsed && st.images_loaded != 0) {
        std::abort();  // a whole image the board must refuse (clearing, partial, other device)
    }
    return 0;
}
