// A card handle: one client's view of one board (and, once connected, of the camera on one of its ports).
#pragma once

#include <cxp_devif/devif.h>
#include <cxp_os/event.h>

#include <cstdint>

struct card_handle {
    cxp::devif::handle dev_handle = 0;   // the board's driver handle; 0 when closed
    uint32_t port_index = 0;             // the CXP port (device slot) this handle serves
    uint32_t dma_channel = 0;            // always the port index
    cxp::os::Event frame_event;          // auto-reset completion event, passed with every DMA start
    cxp::os::Event ack_event;            // the camera connection's interrupt event; empty when none
};
