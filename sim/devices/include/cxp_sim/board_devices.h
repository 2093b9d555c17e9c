// The board's configuration port, configuration flash, 1-Wire serial EEPROM, temperature and fan, put in front
// of a simulated board.
//
// attach_devices installs the devices in a board core (board_core.h): register and configuration-space accesses
// at the devices' offsets go to the devices, everything else stays the core's. The running design's registers
// (0x420 configuration state, 0x444 FPGA version, 0x448 stage-2 id, 0x458 topology) are read from the
// configuration port, starting from the profile's values and changing as images are loaded through the port.
//
// Device settings as JSON (every field optional; integers as numbers or "0x" strings):
//   {
//     "flash":  { "fitted": true, "file": "flash.bin", "jedec_id": "0x1A20C2",
//                 "program_polls": 2, "erase_4k_polls": 3, "erase_64k_polls": 6, "stuck_busy": false,
//                 "content": "boot-info", "name": "4d4s", "prefix": "cxp6_",
//                 "identity": "good", "vendor": "Corvane", "model": "Quad CXP-6",
//                 "rewrite": false },
//       content:  what the flash holds when it is new: "blank", "boot-info" (boot-information block naming
//                 the stage-2 variant `name` and the file prefix), "bad-end-mark", "long-name"
//                 (see firmware_gen.h); identity: the card identity record at the start of the information
//                 window, "absent", "good" or "bad_checksum", with its vendor and model texts (at most 63
//                 bytes each). Any of these keys gives the flash that content when its file is new or
//                 empty, when there is no file, or at every power-up with "rewrite": true; an existing file
//                 otherwise keeps what was written into it.
//     "config_port": { "busy_reads": 0, "error_at_word": 0, "overflow_at_word": 0, "stuck_error": false,
//                      "startup_delay": 0 },     (fault knobs of fpga_config_port; 0 = off, busy_reads
//                                                 0xFFFFFFFF = stuck)
//     "serial": "CVQ4C06A2600017",            (no "serial": no 1-Wire device answers)
//     "temperature_code": 40000,
//     "fan":    { "fitted": true, "full_speed_hz": 200 }
//   }
// The flash file is a name inside the folder given to the parser (no absolute path, no ".."); it is opened
// without following links. No file means a private blank flash that disappears with the board.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cxp_sim/board.h"
#include "cxp_sim/board_core.h"
#include "cxp_sim/board_health.h"
#include "cxp_sim/firmware_gen.h"
#include "cxp_sim/fpga_config_port.h"
#include "cxp_sim/profile.h"
#include "cxp_sim/spi_flash.h"

namespace cxp_sim {

struct config_port_faults {
    uint32_t busy_reads = 0;
    uint64_t error_at_word = 0;
    uint64_t overflow_at_word = 0;
    bool stuck_error = false;
    uint32_t startup_delay = 0;
};

struct devices_settings {
    bool flash_fitted = true;
    std::filesystem::path flash_file;
    nor_flash_settings flash;
    spi_master_settings spi;
    std::optional<flash_spec> flash_content;  // content of a new flash (see above)
    bool rewrite_flash = false;
    std::optional<std::string> serial = std::string("CVQ000000000000");
    thermal_settings thermal;
    config_port_faults port_faults;
};

// Throws std::runtime_error naming `origin` and the field on bad input (unknown keys are refused).
devices_settings parse_devices_settings(std::string_view json, std::string_view origin = "devices",
                                        const std::filesystem::path& base_dir = {});

// The devices of a wrapped board, for tests and fault knobs.
struct board_devices {
    fpga_config_port& config_port;
    spi_master& spi;
    one_wire_eeprom& one_wire;
    thermal_monitor& thermal;
};

std::unique_ptr<board> attach_devices(std::unique_ptr<board> inner, const board_profile& profile,
                                      const devices_settings& settings);

// The devices of a board made by attach_devices; nullptr for any other board.
board_devices* devices_of(board& b);

} // namespace cxp_sim
