// Device settings parser on arbitrary input: it either returns settings within bounds or throws
// std::runtime_error; nothing else.
#include "cxp_sim/board_devices.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    try {
        const auto s = cxp_sim::parse_devices_settings(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
        if ((s.serial && s.serial->size() > 16) || s.flash.program_polls > 1000000 || s.flash.erase_4k_polls > 1000000 ||
            s.flash.erase_64k_polls > 1000000 || s.thermal.fan_full_speed_hz < 0)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
