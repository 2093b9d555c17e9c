// Test support for the link bring-up against simulated cameras: in-process boards with cameras from profile
// text, a card handle with its connection on one port, and the camera's own view for the assertions.
#pragma once

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cof_device.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <cxp_sim/board_core.h>
#include <cxp_sim/board_factory.h>
#include <cxp_sim/camera.h>
#include <kdf_host/inprocess.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace connection_sim {

// A board profile with the given cameras array (JSON text).
inline std::string board_json(unsigned device_id, unsigned links, const std::string& cameras)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"device_id": "0x%X", "vendor_id": "0x1DED", "links": %u, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}, "frame_rate": 100,
"cameras": )",
                  device_id, links);
    return text + cameras + "}";
}

// One camera object: "links" and whatever else the case needs (text of further keys, without braces).
inline std::string camera_json(const std::string& links, const std::string& more = "")
{
    return "{\"links\": " + links + (more.empty() ? "" : ", " + more) + "}";
}

// In-process boards served by the driver behind the device-interface client, while the object lives.
class sim_boards {
public:
    explicit sim_boards(const std::vector<std::string>& profiles)
    {
        std::vector<std::unique_ptr<cxp_sim::board>> boards;
        for (const auto& p : profiles)
            boards.push_back(cxp_sim::board_from_profile_text(p));
        inprocess_ = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
        previous_ = cxp::devif::set_backend(inprocess_);
    }
    ~sim_boards() { cxp::devif::set_backend(previous_); }
    sim_boards(const sim_boards&) = delete;
    sim_boards& operator=(const sim_boards&) = delete;

    size_t size() const { return inprocess_->size(); }
    cxp_sim::board_core& core(unsigned board = 0) { return *cxp_sim::core_of(inprocess_->server(board).board()); }
    std::shared_ptr<cxp_sim::sim_camera> camera(unsigned index = 0, unsigned board = 0)
    {
        auto cameras = cxp_sim::cameras_of(core(board));
        return index < cameras.size() ? cameras[index] : nullptr;
    }

private:
    std::shared_ptr<kdf_host::inprocess_boards> inprocess_;
    std::shared_ptr<cxp::devif::backend> previous_;
};

// A 32-bit big-endian register of the camera's device model, 0 when it does not answer.
inline uint32_t camera_register(cxp_sim::sim_camera& camera, uint32_t address)
{
    uint8_t bytes[4] = {};
    if (camera.device().read(address, bytes, 4) != 0)
        return 0;
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// A card handle on board 0 with the connection of one port (made by open_cxp_device); closed with the object.
class port_under_test {
public:
    port_under_test(uint32_t port, uint32_t board_links, uint32_t link_mask)
    {
        opened_ = pcie_open(&card, 0);
        card.port_index = card.dma_channel = port;
        if (opened_)
            result_ = open_cxp_device(&card.camera, &card, board_links, link_mask);
    }
    ~port_under_test() { close_card(&card); }
    port_under_test(const port_under_test&) = delete;
    port_under_test& operator=(const port_under_test&) = delete;

    bool ready() const { return opened_ && result_ == 0 && card.camera; }
    cxp_device& camera() { return *card.camera; }
    cof_device* fibre() { return dynamic_cast<cof_device*>(card.camera); }
    // Changes the connection's settings through a function of the settings record.
    template <class F> int32_t settings(F change)
    {
        tCxpArgv argv = card.camera->get_argv();
        change(argv);
        return card.camera->set_argv(argv);
    }
    uint32_t reg(uint32_t index) { return read_card_reg(&card, index); }

    card_handle card;

private:
    bool opened_ = false;
    int32_t result_ = -1;
};

} // namespace connection_sim
