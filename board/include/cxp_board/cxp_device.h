// The camera connection of a card handle's port: the links of the port and the camera behind them.
//
// Only what the card handle's connection sequence calls is declared here; the link bring-up itself (discovery,
// ConnectionConfig, the control channel) comes with the camera library.
#pragma once

#include <cxp_board/card_handle.h>
#include <cxp_board/cxp_control.h>

#include <cstdint>
#include <memory>

class cxp_interrupt;

// Result codes of a connection.
enum : int32_t {
    ERROR_ONE_DEVICE_ONLY = -1,
    ERROR_NO_DEVICE_FOUND = -2,
    ERROR_WR_REMOTE_DEVICE = -3,
    ERROR_VERSION_COMPATIBLE = -4,
    ERROR_SETTING_PARAMETER = -5,
    ERROR_DISCOVERY_NEGOTIATE = -6,
    ERROR_OVER_MAX_CTRL_SIZE = -7,
    ERROR_MULTI_DEVICE_FOUND = -8,
    ERROR_RT_DEV_CONFLICT = -9,
    WARNING_CXP_DOWNGRADE = -10,
    ERROR_NO_MEMORY = -11,
};

struct tDiscoveryLink {
    uint32_t detected = 0;
    uint32_t DeviceConnectionID = 0;
};

struct tDiscoveryStatus {
    uint32_t detected_link_count = 0;
    uint32_t connected_link_mask = 0;
    uint32_t master_found = 0;
    uint32_t master_link = 0;
    uint32_t control_packet_size = 128;
    uint32_t control_payload_size = 104;
    uint32_t speed_code = 0x38;
    uint32_t hs_up_state = 0;
    tDiscoveryLink links[8];
};

struct tVersionStatus {
    uint32_t revision = 0;             // major << 16 | minor
    uint32_t versions_supported = 0;
    uint32_t version_used = 0;         // major << 16 | minor
};

struct tCxpArgv {
    uint32_t stage = 3;                // 1 Discovery only, 2 ConnectionConfig only, 3 both
    uint32_t speed_code = 0x38;
    uint32_t link_count = 0;
    uint8_t auto_speed = 1;
    uint8_t auto_links = 1;
    uint32_t stream_packet_size_max = 4096;
    uint8_t hs_up = 0;
    uint8_t link_select = 1;
    uint8_t read_stream_ids = 1;
    uint32_t stream0_id = 0;
    uint32_t stream1_id = 0;
    uint32_t serdes_lock_time = 10;    // ms
};

class cxp_device {
public:
    cxp_device(card_handle* card, uint32_t board_link_count, uint32_t link_mask);
    virtual ~cxp_device();
    cxp_device(const cxp_device&) = delete;
    cxp_device& operator=(const cxp_device&) = delete;

    // Virtual operations in this order (the fibre connection replaces them).
    virtual int32_t discovery(uint32_t stage);
    virtual int32_t connection_config();
    // Splits a camera access into control-packet pieces (read_mem / write_mem). 0 or the first failing result.
    virtual int32_t remote_access(uint32_t address, void* buffer, uint32_t size, bool swap, bool is_read);
    virtual bool links_ready();

    int32_t connect(bool downgrade);
    int32_t set_argv(const tCxpArgv& argv);
    tCxpArgv get_argv() const { return argv_; }
    tDiscoveryStatus get_discovery_status(bool previous = false) const { return previous ? previous_ : discovery_; }
    tVersionStatus get_version_status() const { return version_; }
    uint32_t get_state() const { return state_; }
    card_handle* card() const { return card_; }
    void reset_discovery_status(bool keep_packet_size);
    void set_link_leds(uint32_t value);
    void show_link_state();

    // One control transaction of at most the control payload size: -7 when larger, else the transaction result.
    int32_t write_mem(uint32_t address, const void* data, uint32_t size, bool swap);
    int32_t read_mem(uint32_t address, void* buffer, uint32_t size, bool swap);

    // The connection's packet records (the control channel works on them directly).
    cxp_packet tx;
    cxp_packet rx;

protected:
    friend int32_t config_image_stream_id(cxp_device* camera);

    card_handle* card_;
    uint32_t state_ = 0;               // 0 idle, 1 Discovery done, 2 connected, 3 fibre link up
    uint32_t host_id = 0;
    uint32_t board_link_count_ = 0;
    uint32_t link_mask_ = 0;
    uint32_t enabled_link_count_ = 0;
    uint32_t first_link_ = 0, last_link_ = 0;
    tDiscoveryStatus discovery_;
    tDiscoveryStatus previous_;
    tVersionStatus version_;
    tCxpArgv argv_;
    std::unique_ptr<cxp_interrupt> interrupt_;
};

// Reads the camera's image stream ids (when the settings ask for it) and writes them to the channel window.
// 0, or -3 when a bootstrap read fails.
int32_t config_image_stream_id(cxp_device* camera);

// Claims the port's links for the card handle and creates its connection. 0, -5, -9 or -11.
int32_t open_cxp_device(cxp_device** out, card_handle* card, uint32_t link_count, uint32_t link_mask);
// Releases the card handle's port claims and destroys the connection. 0.
int32_t close_cxp_device(cxp_device* camera);
