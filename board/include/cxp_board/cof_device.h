// The camera connection of the CoaXPress-over-Fibre boards (board types 388 and 389).
//
// Fibre links have no speed to probe: an optical PHY comes up at the rate set for it, and the bring-up waits for
// the PHY instead. Both packet records read the fibre receive FIFO. The connection also switches on the camera's
// high-speed upconnection when the settings ask for it and the camera confirms it.
#pragma once

#include <cxp_board/cxp_device.h>

#include <cstdint>

// The fibre rate code of the board and its links.
enum cof_rate : uint32_t {
    cof_rate_low = 0,             // below CXP-10
    cof_rate_high = 2,            // CXP-10 and CXP-12
    cof_rate_upconnection = 1,    // bit: the high-speed upconnection is on
};

class cof_device : public cxp_device {
public:
    cof_device(card_handle* card, uint32_t board_link_count, uint32_t link_mask);

    int32_t discovery(uint32_t stage) override;
    int32_t connection_config() override;
    // ERROR_VERSION_COMPATIBLE (with nothing sent) unless the PHYs are ready, else the control-packet access.
    int32_t remote_access(uint32_t address, void* buffer, uint32_t size, bool swap, bool is_read) override;
    bool links_ready() override { return phy_ready(); }

    // A connection is up (state not cxp_state_idle, master found) and the PHY of the master link and of every
    // connected link reports receive-ready.
    bool phy_ready();
    // The port's links to the fibre link selection register of the settings (0xA60 or 0xA61).
    void link_select();
    // Restarts the PHYs of the port's links and keeps which came up ready.
    void reset_phy();
    // Re-initialises the port's links.
    void reset_links();
    // The fibre rate (cof_rate bits) for the board and every enabled link.
    void set_rate(uint32_t rate);
    // Fibre ConnectionConfig. 0, ERROR_NO_DEVICE_FOUND, ERROR_WR_REMOTE_DEVICE, ERROR_DISCOVERY_NEGOTIATE or
    // ERROR_MULTI_DEVICE_FOUND.
    int32_t config_links();
    // Switches on the high-speed upconnection when the settings ask for it. 0 or ERROR_WR_REMOTE_DEVICE; a camera
    // without it, or one that does not confirm it, stays connected without it.
    int32_t enable_hsup_connection();

    uint32_t phy_ready_mask() const { return phy_ready_mask_; }
    uint32_t rate() const { return rate_; }

private:
    // Port disabled, the port's link mask and owner written into each of its links, connected mask 0.
    void disable_fibre_port();

    uint32_t phy_ready_mask_ = 0;   // PHY receive-ready bits of the port's links after the last PHY reset
    uint32_t rate_ = 0;             // cof_rate bits
};
