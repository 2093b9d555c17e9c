// Board profile parser on arbitrary input: it either returns a profile within bounds or throws
// std::runtime_error; nothing else.
#include "cxp_sim/profile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    try {
        const auto p = cxp_sim::parse_profile(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
        if (p.device_id < 0x80 || p.device_id > 0x85 || p.links < 1 || p.links > 8 || p.topology > 255 ||
            !(p.frame_rate > 0 && p.frame_rate <= 100000) || p.bar0_length < 0x10000 ||
            (p.bar0_length & (p.bar0_length - 1)) || p.hardware_id.size() > 1023 || p.board_index > 15 ||
            p.board_sub_index > 15 || (!p.devices_json.empty() && p.devices_json.front() != '{'))
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
