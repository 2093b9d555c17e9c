// Board profiles: the description of one simulated board (PCI identity, links, firmware state, frame rate),
// kept as a JSON file.
//
// File format (one JSON object; unknown keys are refused so that a misspelt field is not silently ignored).
// Integers may be written as JSON numbers or as strings in decimal or "0x" hexadecimal.
//
//   {
//     "device_id":    "0x80",            required, 0x80 ... 0x85
//     "vendor_id":    "0x1DED",          required, 0x0000 ... 0xFFFF
//     "hardware_id":  "PCI\\VEN_...",    optional text, at most 1023 bytes, printable ASCII;
//                                        default "PCI\VEN_vvvv&DEV_dddd&SUBSYS_00000000&REV_01"
//     "location":     { "bus": 1, "device": 0, "function": 0 },   optional, 0..255 / 0..31 / 0..7
//     "links":        4,                 required, CXP link count 1 ... 8 (register 0x454)
//     "topology":     4,                 required, stream topology code 0 ... 255 (register 0x458)
//     "port_version": 1,                 required, FPGA configuration-port version 0 ... 0xFFFF
//     "firmware": {                      optional, every field defaults to 0
//       "config_state": "0x1ACF9527",    configuration-state word (register 0x420)
//       "fpga_version": "0x00010002",    FPGA version (register 0x444)
//       "stage2_id":    1                stage-2 design id (register 0x448)
//     },
//     "frame_rate":   30.0,              optional, the board's frame periods a second when free-running (trigger
//                                        generators, channels no acquiring camera paces), > 0 and <= 100000;
//                                        default 30
//     "bar0_length":  65536,             optional, register window bytes, a power of two from 65536 to
//                                        16 MiB; default 65536
//     "pcie_link_status": "0xA2",        optional, PCIe link status word (register 0x40): bits 0-2 speed
//                                        code, 3-6 lanes, 7-9 maximum payload code; default 0xA2 (x4, 5 Gb/s,
//                                        256 bytes)
//     "board_info": {                    optional, the board-information registers, each field 0 by default
//       "hardware": "0x12",              register 0x2400 bits 0-7
//       "revision": "0x03",              register 0x2408 bits 16-23
//       "index": 1,                      register 0x240C bits 4-7, board index 0 ... 15
//       "sub_index": 0                   register 0x240C bits 0-3, 0 ... 15
//     },
//     "devices": { ... }                 optional object, the settings of the devices beside the board core
//                                        (configuration flash, 1-Wire serial, temperature, fan, ...); kept as
//                                        text here and read by the devices library (board_devices.h)
//     "cameras": [ ... ]                 optional array, the CoaXPress cameras on the board's links; kept as
//                                        text here and read by the camera library (cxp_sim/camera.h)
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace cxp_sim {

struct board_profile {
    uint16_t vendor_id = 0;
    uint16_t device_id = 0x80;
    std::string hardware_id;
    uint8_t bus = 0, device = 0, function = 0;
    uint32_t links = 4;
    uint32_t topology = 4;
    uint16_t port_version = 1;
    uint32_t config_state = 0;
    uint32_t fpga_version = 0;
    uint32_t stage2_id = 0;
    double frame_rate = 30.0;
    uint32_t bar0_length = 0x10000;
    uint32_t pcie_link_status = 0xA2;
    uint8_t info_hardware = 0, info_revision = 0, board_index = 0, board_sub_index = 0;
    // The "devices" object as compact JSON text; empty when the profile has none.
    std::string devices_json;
    // The "cameras" array as compact JSON text; empty when the profile has none.
    std::string cameras_json;
    // The folder of the profile file (empty for profile text).
    std::filesystem::path source_dir;
};

// Parses profile text. Throws std::runtime_error naming `origin` and the offending field on bad input.
board_profile parse_profile(std::string_view json, std::string_view origin = "profile");
// Reads and parses a profile file (at most 1 MiB). Errors name the file.
board_profile read_profile(const std::filesystem::path& path);

} // namespace cxp_sim
