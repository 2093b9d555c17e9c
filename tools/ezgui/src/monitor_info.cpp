/*
 * Polls a capture card for its PCIe link and board data and shows them as text in an ImGui window.
 * update() fills cached members from the device; model(), serial() and draw() work from those
 * members alone, so drawing does no device access. The raw link word is stored as read and decoded
 * anew on each draw.
 */
#include "ezgui/monitor_info.h"

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>

#include <imgui.h>

#include <cstring>

// Bits 0-2 hold the speed, 3-6 the lane count, 7-9 the payload code. 0xC4 gives 8.0 Gb/s, 8 lanes
// and 128 << 1 = 256 bytes; a speed value other than 1, 2 or 4, or a payload code above 3, gives
// 0.
pcie_link_view decode_pcie_link_status(uint32_t word)
{
    pcie_link_view v;
    switch (word & 7) {
    case 1: v.speed_gbps = 2.5; break;
    case 2: v.speed_gbps = 5.0; break;
    case 4: v.speed_gbps = 8.0; break;
    default: v.speed_gbps = 0.0; break;
    }
    v.lanes = (word >> 3) & 0xF;
    const uint32_t payload_code = (word >> 7) & 7;
    v.max_payload = payload_code <= 3 ? 128u << payload_code : 0;
    return v;
}

void ezgui_monitor_info::update()
{
    if (!device || !card_is_open(device))
        return;
    link_status = read_card_reg(device, REG_LINK_STATUS);
    reg_0x11 = read_card_reg(device, REG_LINK_EXTRA);
    // The two link registers above are refreshed on every call with an open card; everything below
    // is fetched once.
    if (read)
        return;
    fpga_version = read_card_reg(device, REG_FPGA_VERSION);
    design_index = read_card_reg(device, REG_DESIGN_INDEX);
    reg_0x113 = read_card_reg(device, REG_113);
    reg_0x114 = read_card_reg(device, REG_114);
    ioctl_get_board_info(device, &board_info);
    ioctl_get_fpga_status(device, &fpga_status);
    read = true;
}

std::string ezgui_monitor_info::model() const
{
    // strnlen stops at the array's end, so a field filled to its last byte without a terminator is
    // still read within bounds.
    return std::string(board_info.model, strnlen(board_info.model, sizeof board_info.model));
}

std::string ezgui_monitor_info::serial() const
{
    return std::string(board_info.product_id, strnlen(board_info.product_id, sizeof board_info.product_id));
}

void ezgui_monitor_info::draw()
{
    ImGui::SetWindowPos(ImVec2(10, 40), ImGuiCond_Always);
    const std::string model_text = model();
    ImGui::TextUnformatted(model_text.c_str());
    ImGui::Text("Board Index : %d", board_info.board_index);
    const pcie_link_view link = decode_pcie_link_status(link_status);
    ImGui::Text("PCIe x%u, current speed %0.1f Gb/s", link.lanes, link.speed_gbps);
    ImGui::Text("PCIe MaxPayloadSize is %u byte", link.max_payload);
    ImGui::Text(" GUI version   : %u.%u.%u", ezgui_tool_version_major(), ezgui_tool_version_minor(),
                ezgui_tool_version_patch());
    ImGui::Text("FPGA version   : v%u", fpga_version);
    ImGui::Text("FPGA dfx index : %u", design_index);
}
