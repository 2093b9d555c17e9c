// The camera connection of a card handle's port: the links of the port and the camera behind them.
//
// A connection runs the CoaXPress link bring-up in software: Discovery (find the camera on the links by probing
// speeds, agree the CoaXPress version, announce the host, learn the control packet size) and ConnectionConfig
// (set the camera's link count and speed, check every connection, enable the port). cof_device (cof_device.h)
// replaces both for the CoaXPress-over-Fibre boards.
//
// The records of a connection are not locked: callers run one operation of a connection at a time (the link
// bring-up on one thread, camera transactions under the card handle's camera lock).
#pragma once

#include <cxp_board/card_handle.h>
#include <cxp_board/cxp_control.h>

#include <cstdint>
#include <memory>

class cxp_interrupt;

// Result codes of a connection.
enum cxp_result : int32_t {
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

// The state of a connection: how far its last bring-up got (get_state and cxp_get_state give it as a number).
// Every Discovery starts from cxp_state_idle; a ConnectionConfig on its own keeps the state.
enum cxp_state : uint32_t {
    cxp_state_idle = 0,
    cxp_state_discovered = 1,      // Discovery done: master link found, version and packet size agreed
    cxp_state_connected = 2,       // ConnectionConfig done: links configured, port enabled
    cxp_state_fibre_link_up = 3,   // a fibre connection is up (cof_device); taken as connected
};

// The stages of a bring-up (tCxpArgv::stage and the discovery operation's argument): bits that combine.
enum cxp_stage : uint32_t {
    cxp_stage_discovery = 1,
    cxp_stage_connection_config = 2,
    cxp_stage_both = cxp_stage_discovery | cxp_stage_connection_config,
};

// The fibre high-speed upconnection as the discovery status reports it (tDiscoveryStatus::hs_up_state).
enum cxp_hs_up_state : uint32_t {
    cxp_hs_up_not_requested = 0,
    cxp_hs_up_on = 1,
    cxp_hs_up_not_supported = 2,   // requested, but the camera does not offer it
    cxp_hs_up_enabling = 3,        // being switched on, or the camera did not confirm it
};

// What the link indicators show.
enum cxp_link_led : uint32_t {
    cxp_led_no_camera = 1,
    cxp_led_discovering = 2,
    cxp_led_camera_detected = 3,
    cxp_led_version_mismatch = 4,
};

// CoaXPress bootstrap registers used by the link bring-up (big-endian, 4-byte access).
namespace cxp_bootstrap {
inline constexpr uint32_t Revision = 0x0004;
inline constexpr uint32_t Image1StreamIDAddress = 0x301C;
inline constexpr uint32_t Image2StreamIDAddress = 0x3020;
inline constexpr uint32_t ConnectionReset = 0x4000;
inline constexpr uint32_t DeviceConnectionID = 0x4004;
inline constexpr uint32_t MasterHostConnectionID = 0x4008;
inline constexpr uint32_t ControlPacketSizeMax = 0x400C;
inline constexpr uint32_t StreamPacketSizeMax = 0x4010;
inline constexpr uint32_t ConnectionConfig = 0x4014;
inline constexpr uint32_t ConnectionConfigDefault = 0x4018;
inline constexpr uint32_t CapabilityRegister = 0x403C;
inline constexpr uint32_t FeatureControlRegister = 0x4040;
inline constexpr uint32_t VersionsSupported = 0x4044;
inline constexpr uint32_t VersionUsed = 0x4048;
} // namespace cxp_bootstrap

// True for the CoaXPress speed codes the board can run (0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58).
bool cxp_speed_code_known(uint32_t speed_code);
// What a connection result means, in a few words for a log line or a user message ("unknown result" for codes
// of no connection result).
const char* cxp_result_text(int32_t result);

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
    uint32_t hs_up_state = cxp_hs_up_not_requested;   // fibre: a cxp_hs_up_state
    tDiscoveryLink links[8];
};

struct tVersionStatus {
    uint32_t revision = 0;             // major << 16 | minor
    uint32_t versions_supported = 0;
    uint32_t version_used = 0;         // major << 16 | minor
};

struct tCxpArgv {
    uint32_t stage = cxp_stage_both;   // cxp_stage bits: Discovery, ConnectionConfig or both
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
    // The bring-up of the cxp_stage bits in stage (Discovery, ConnectionConfig or both); 0 or a result code.
    virtual int32_t discovery(uint32_t stage);
    // ConnectionConfig again with the current settings; the state and the stream ids stay.
    virtual int32_t connection_config();
    // Splits a camera access into control-packet pieces (read_mem / write_mem). 0 or the first failing result.
    virtual int32_t remote_access(uint32_t address, void* buffer, uint32_t size, bool swap, bool is_read);
    virtual bool links_ready();

    // The bring-up with the settings' stage; with downgrade allowed a failed configuration is retried with fewer
    // links or the discovered speed (success then reads WARNING_CXP_DOWNGRADE).
    int32_t connect(bool downgrade);
    // Stores the settings (packet size clamped to 512 ... 8192, a multiple of 4). ERROR_SETTING_PARAMETER for a
    // manual link count of 0 or above the board's or the port's link count (stored all the same); 0.
    int32_t set_argv(const tCxpArgv& argv);
    tCxpArgv get_argv() const { return argv_; }
    tDiscoveryStatus get_discovery_status(bool previous = false) const { return previous ? previous_ : discovery_; }
    tVersionStatus get_version_status() const { return version_; }
    uint32_t get_state() const { return state_; }
    card_handle* card() const { return card_; }
    uint32_t host_connection_id() const { return host_id; }
    uint32_t board_link_count() const { return board_link_count_; }
    uint32_t link_mask() const { return link_mask_; }
    uint32_t enabled_link_count() const { return enabled_link_count_; }
    uint32_t first_enabled_link() const { return first_link_; }
    uint32_t last_enabled_link() const { return last_link_; }
    // The interrupt registration of the last bring-up, null when none.
    cxp_interrupt* interrupt() const { return interrupt_.get(); }

    // Clears the discovery status; speed code 0x38 (CXP-3) and, unless kept, packet size 128 and payload 104.
    void reset_discovery_status(bool keep_packet_size);
    // Link indicators of every enabled link. show_link_state: cxp_led_camera_detected for each detected link,
    // cxp_led_no_camera for the others.
    void set_link_leds(cxp_link_led value);
    void show_link_state();

    // One control transaction of at most the control payload size: ERROR_OVER_MAX_CTRL_SIZE when larger, else
    // the transaction result.
    int32_t write_mem(uint32_t address, const void* data, uint32_t size, bool swap);
    int32_t read_mem(uint32_t address, void* buffer, uint32_t size, bool swap);

    // The connection's packet records (the control channel works on them directly).
    cxp_packet tx;
    cxp_packet rx;

protected:
    friend int32_t config_image_stream_id(cxp_device* camera);

    bool link_enabled(uint32_t link) const;
    // Both packet records carry the next packet on this link.
    void point_at(uint32_t link);
    // Clears the card handle's acknowledge event and destroys the interrupt registration.
    void drop_interrupt();
    // Creates and opens the interrupt registration of the master link and hands its event to the card handle.
    // 0, or ERROR_NO_MEMORY when it cannot be allocated.
    int32_t raise_interrupt();
    // Port disabled, links owned by the port, connected mask 0, state idle (the first step of every bring-up).
    void disable_port();
    // Reads the DeviceConnectionID through the records as they point; 0 or ERROR_WR_REMOTE_DEVICE.
    int32_t read_device_id(uint32_t* id);
    // After the master is found: Revision, version agreement, packet mode, MasterHostConnectionID and control
    // packet size. 0, ERROR_WR_REMOTE_DEVICE or ERROR_VERSION_COMPATIBLE.
    int32_t agree_version();
    // The link count and speed code to configure: from ConnectionConfigDefault (read when either is automatic)
    // or from the settings; a speed code the board does not know keeps the discovered one. 0 or
    // ERROR_WR_REMOTE_DEVICE.
    int32_t choose_connection(uint32_t* link_count, uint32_t* speed_code);
    // From the master link: chooses the link count and speed, writes ConnectionConfig (its result is not
    // checked) and sets every enabled link's high-speed flag for that speed. 0 or ERROR_WR_REMOTE_DEVICE.
    int32_t send_connection_config(uint32_t* link_count, uint32_t* speed_code);
    // Link register 0x04 of every enabled link: 1 from CXP-10 (speed code 0x50) on, else 0.
    void set_high_speed_links(uint32_t speed_code);
    // ConnectionConfig's check of the connection the records point at (the link named in diagnostics): its
    // MasterHostConnectionID must be this host's, then its DeviceConnectionID is read. 0, ERROR_WR_REMOTE_DEVICE
    // or ERROR_MULTI_DEVICE_FOUND.
    int32_t check_connection(uint32_t link, uint32_t* id);
    // Records the connection found on a link: detected with its id, the id written to the link, counted in the
    // connected mask when below the link count, id 0 marking the master.
    void record_connection(uint32_t link, uint32_t detected, uint32_t id, uint32_t link_count);
    // The end of ConnectionConfig's link scan: stores the speed; ERROR_NO_DEVICE_FOUND without a master,
    // ERROR_DISCOVERY_NEGOTIATE when the connections found differ from the link count, else 0.
    int32_t finish_link_scan(uint32_t speed_code, uint32_t link_count);
    // Writes StreamPacketSizeMax to the camera. 0 or ERROR_WR_REMOTE_DEVICE.
    int32_t write_stream_packet_size(uint32_t size);
    // Discovery's probe of a link the records point at: the link's detected value is stored; a detected link is
    // counted and its DeviceConnectionID read, id 0 marking the master. 0 or ERROR_WR_REMOTE_DEVICE.
    int32_t probe_link(uint32_t link, uint32_t detected);
    // The end of Discovery once the links are probed: ERROR_NO_DEVICE_FOUND without a master, else the version
    // agreement and cxp_state_discovered.
    int32_t finish_discovery();
    // After ConnectionConfig: the port's connected links and configured flag, the channel's stream ids and the
    // camera's StreamPacketSizeMax. 0 or ERROR_WR_REMOTE_DEVICE.
    int32_t open_port_streams();

    card_handle* card_;
    cxp_state state_ = cxp_state_idle;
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
    // The link of the master connection as last found (kept when a configuration fails and clears the status):
    // a new ConnectionConfig goes there.
    uint32_t master_link_ = 0;

private:
    // ConnectionConfig up to the check of the connections (shared by stage 2 and connection_config).
    int32_t configure_links();
};

// Reads the camera's image stream ids (when the settings ask for it) and writes them to the channel window.
// 0, or ERROR_WR_REMOTE_DEVICE when a bootstrap read fails.
int32_t config_image_stream_id(cxp_device* camera);

// Claims the port's links for the card handle and creates its connection (a cof_device on the fibre boards).
// 0, ERROR_SETTING_PARAMETER, ERROR_RT_DEV_CONFLICT or ERROR_NO_MEMORY; -1 for a null argument.
int32_t open_cxp_device(cxp_device** out, card_handle* card, uint32_t link_count, uint32_t link_mask);
// Releases the card handle's port claims and destroys the connection. 0.
int32_t close_cxp_device(cxp_device* camera);

// The connection's operations through its pointer; -1 (cxp_state_idle for the state) for a null connection.
int32_t cxp_set_argv(cxp_device* camera, const tCxpArgv* argv);
int32_t cxp_get_argv(cxp_device* camera, tCxpArgv* argv);
int32_t cxp_get_discovery_status(cxp_device* camera, tDiscoveryStatus* status, bool previous = false);
int32_t cxp_get_version_status(cxp_device* camera, tVersionStatus* status);
int32_t cxp_connect(cxp_device* camera);
int32_t cxp_connect_downgrade(cxp_device* camera);
int32_t cxp_connection_config(cxp_device* camera);
int32_t cxp_write_mem(cxp_device* camera, uint32_t address, const void* data, uint32_t size, bool swap);
int32_t cxp_read_mem(cxp_device* camera, uint32_t address, void* buffer, uint32_t size, bool swap);
uint32_t cxp_get_state(cxp_device* camera);
