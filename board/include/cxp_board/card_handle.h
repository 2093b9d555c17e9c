// A card handle: one client's view of one board and, once connected, of the camera on one of its ports.
//
// The interface module holds one per board, each device module one per camera slot, so several card handles of
// one board are open at once, each with its own driver handle.
//
// Locks: camera_lock serialises camera memory transactions, reg_lock the locked register accessors
// (set_card_reg / get_card_reg). The two are independent and never held together by this library; a caller that
// needs both takes camera_lock first.
#pragma once

#include <cxp_devif/devif.h>
#include <cxp_os/critical_section.h>
#include <cxp_os/event.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class cxp_device;

struct card_handle {
    cxp::devif::handle dev_handle = 0;   // the board's driver handle; 0 when closed
    uint32_t port_index = 0;             // the CXP port (device slot) this handle serves
    uint32_t dma_channel = 0;            // always the port index
    // A dma_start on this handle took the channel and no dma_stop was sent since: close_card stops it then.
    std::atomic<bool> dma_started{false};
    cxp::os::Event frame_event;          // auto-reset completion event, passed with every DMA start
    // The camera connection's interrupt event (owned by its interrupt registration); null when none.
    cxp::os::Event* ack_event = nullptr;
    cxp_device* camera = nullptr;        // the port's camera connection; null when not connected
    uint32_t spare = 0;                  // cleared together with trigger_fps
    uint32_t trigger_fps = 0;            // frame rate of the board's own trigger generator; 0 reads as 60
    cxp::os::CriticalSection camera_lock;
    cxp::os::CriticalSection reg_lock;
    uint8_t open_user_set = 0;           // 1 when the settings file enables user sets for the board
    std::array<std::string, 8> if_userset_names;    // "userset_if_0" ... "userset_if_7"
    std::array<std::string, 32> dev_userset_names;  // "userset_dev_0" ... "userset_dev_31"
    std::string userset_folder;          // "<producer folder>/userset/" when user sets are enabled
    std::string settings_path;           // full path of the settings file when user sets are enabled

    card_handle();
    ~card_handle();
    card_handle(const card_handle&) = delete;
    card_handle& operator=(const card_handle&) = delete;
};

// True when the handle holds an open driver handle.
bool card_is_open(const card_handle* card);

// Input of connect_card, filled by the interface module.
struct link_assignment {
    uint32_t port_index = 0;
    uint32_t link_count = 0;   // written by connect_card: the board's link count (4 when it reports more than 8)
    uint32_t link_mask = 0;    // links of the port
    uint32_t link_kind = 0;    // the interface's board class; 3 (fibre boards) applies the two flags below
    uint8_t hs_up = 0;
    uint8_t link_select = 0;
};

// Input and output of connect_card.
struct link_request {
    uint32_t mode = 0;         // 0 Default, 1 Auto, any other value: the speed code to use
    uint32_t link_count = 0;   // 0: the camera decides
    uint32_t result = 0;       // link configuration code reached, written on success
};

// Opens the board into the handle and brings up the camera on the assignment's port. 0, a negative discovery
// result, or -1 for a card index of 8 or more or a board that does not open. Any failure after the board opened
// leaves the handle closed. An already open handle is closed first.
int32_t connect_card(card_handle* card, uint32_t card_index, link_assignment* assign, link_request* request,
                     bool first_call);
// One connection attempt: -1 without a camera connection, 0 at once for a connected fibre link, else the
// connection's connect operation (downgrade allowed when auto is set).
int32_t try_connect(card_handle* card, bool auto_mode);
// Reconnects at the given link configuration code; on failure falls back to CXP3_X1 and returns the first
// failure's code. The fallback always reaches a camera that is still there: when CXP3_X1 is not reached on the
// links as they are (they may run a setting the camera could not follow), a ConnectionReset and Discovery bring
// it back first, and a camera that cannot run CXP-3 is left on one link at the speed Discovery found it at.
int32_t reconnect_card(card_handle* card, uint32_t link_config);
int32_t reconnect_link(card_handle* card, uint32_t link_config);
// The camera's links are up; false (and an error line) without a connection or when they are not.
bool is_camera_online(card_handle* card);
// Stops the handle's DMA channel when a stream was started on it (a stop of a channel the handle does not run
// would only be refused; the driver stops a closing handle's channels anyway), closes the camera connection and
// the driver handle. -1 when already closed.
int32_t close_card(card_handle* card);
// The bootstrap Revision the camera connection read; 0 without a connection.
uint32_t get_cxp_revision(card_handle* card);

struct tDiscoveryStatus;
// Logs the link map of a card's port: one line per link, then a dashed line.
void print_link_map(uint32_t card_index, const link_assignment* assign, const tDiscoveryStatus* status);
