// The "cameras" array parser on arbitrary input: it either returns cameras within bounds or throws
// std::runtime_error; nothing else.
#include "cxp_sim/camera.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const uint32_t board_links = size ? 1 + data[0] % 8 : 4;
    try {
        const auto cams = cxp_sim::parse_camera_profiles(std::string_view(reinterpret_cast<const char*>(data), size),
                                                         board_links, {}, "fuzz");
        uint32_t used = 0;
        for (const auto& c : cams) {
            if (c.links.empty() || c.links.size() > 8 || c.ack_links.size() != c.links.size() || c.speeds.empty() ||
                std::find(c.speeds.begin(), c.speeds.end(), c.discovery_speed) == c.speeds.end() ||
                !c.connection_default || c.control_packet_size_max > 16384 || c.faults.wait_gap_ms == 0)
                std::abort();
            for (uint32_t l : c.links) {
                if (l >= board_links || (used >> l & 1))
                    std::abort();
                used |= 1u << l;
            }
            for (uint32_t l : c.ack_links)
                if (std::find(c.links.begin(), c.links.end(), l) == c.links.end())
                    std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
