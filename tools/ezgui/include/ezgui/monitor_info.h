// A board's identity and PCIe link as an ezgui component: model, board index, link width and speed, maximum
// payload, the tool's version, and the FPGA version and design index.
//
// GUI thread only. The board is reached through the tool's driver client object, which the tool owns.
#pragma once

#include "ezgui/ezgui.h"

#include <cxp_driver/pcie_requests.h>

#include <cstdint>
#include <string>

struct card_handle;

// The tools' version: major in bits 31-24, minor in bits 23-16, patch in bits 15-0.
constexpr uint32_t EZGUI_TOOL_VERSION = 0x01010000;
constexpr uint32_t ezgui_tool_version_major() { return EZGUI_TOOL_VERSION >> 24; }
constexpr uint32_t ezgui_tool_version_minor() { return (EZGUI_TOOL_VERSION >> 16) & 0xFF; }
constexpr uint32_t ezgui_tool_version_patch() { return EZGUI_TOOL_VERSION & 0xFFFF; }

// The PCIe link status word (board register 0x10) decoded.
struct pcie_link_view {
    uint32_t lanes = 0;
    double speed_gbps = 0.0;   // 2.5, 5.0, 8.0; 0.0 for an unknown speed code
    uint32_t max_payload = 0;  // bytes; 0 for an unknown code
};
pcie_link_view decode_pcie_link_status(uint32_t word);

class ezgui_monitor_info : public ezgui_com {
public:
    static constexpr uint32_t REG_LINK_STATUS = 0x10;
    static constexpr uint32_t REG_LINK_EXTRA = 0x11;
    static constexpr uint32_t REG_FPGA_VERSION = 0x111;
    static constexpr uint32_t REG_DESIGN_INDEX = 0x112;   // the loaded stage-2 design; 0 = none
    static constexpr uint32_t REG_113 = 0x113;
    static constexpr uint32_t REG_114 = 0x114;

    card_handle* device;
    uint32_t link_status = 0;
    uint32_t reg_0x11 = 0;
    uint32_t fpga_version = 0;
    uint32_t design_index = 0;
    uint32_t reg_0x113 = 0;
    uint32_t reg_0x114 = 0;
    bool read = false;   // the one-time part of update has run; the owner clears it to read everything again
    cxp_driver::PCIE_BOARD_INFO board_info{};
    cxp_driver::PCIE_FPGA_STATUS fpga_status{};

    explicit ezgui_monitor_info(card_handle* device_) : ezgui_com(1.0f, 0.0f, true), device(device_) {}

    // Registers 0x10 and 0x11 on every call; the rest once until read is cleared. Nothing without an open
    // device.
    void update() override;
    // The text lines, in the current window (placed at (10, 40)).
    void draw() override;

    // The model and serial texts of the records, cut at their field ends.
    std::string model() const;
    std::string serial() const;
};
