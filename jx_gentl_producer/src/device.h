// The GenTL device module: one object per camera slot of a board, created by IFOpenDevice and deleted by
// DevClose. A device owns its own card handle, connected to the camera on the slot's links, and serves three
// ports with a node map each: the device port (its own registers and a window onto the board's registers,
// kind 2), the remote-device port (the camera's memory over the CoaXPress control channel, kind 3) and the
// port of its data stream (kind 4). Each device has one data stream, "stream0".
//
// Threads and locks: every operation runs on its caller's thread. Creation, close, the information calls,
// the stream list and the node-map loaders take the library-wide device-creation lock (recursive: a loader
// reads the device's own port on the same thread). The port reads and writes run under the library lock of
// the port functions and take no device lock; camera and board traffic is serialised by the card handle's
// camera and register locks. Lock order: library, API, event-registry lock, interface lock, device-creation
// lock, card handle; Close deletes the device's stream, so its callers hold the event-registry lock first.
#pragma once

#include "feature_access.h"
#include "jx_features.h"
#include "jx_iport.h"
#include "module_port.h"
#include "modules.h"
#include "pixel_format.h"
#include "register_bank.h"
#include "ring_auto_mem.h"

#include <cxp_board/card_handle.h>
#include <cxp_gentl/gentl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cxp::producer {

struct interface_device_slot;
class CGentlDataStream;
struct device_slot_identity;

inline constexpr const char* kStreamArchive = "Cxplink_TLDataStream_1_0_1.zip";
inline constexpr const char* kDeviceArchiveStandard = "Cxplink_TLDevice_1_1_0.zip";
inline constexpr const char* kDeviceArchiveEnhanced = "Cxplink_TLDevice_2_1_0.zip";
inline constexpr const char* kDeviceArchiveCameraLink = "CL_TLDevice_1_0_0.zip";
// The scan mode of a line-scan camera (any other value is area scan).
inline constexpr uint32_t kLineScan = 2;
// Line heights of line-scan buffers: the range a write is clamped to, and the height of a slot without one.
inline constexpr uint32_t kLineHeightMin = 2;
inline constexpr uint32_t kLineHeightMax = 2000000000u;
inline constexpr uint32_t kLineHeightFallback = 128;
// The camera's CRC failure result of a camera memory read.
inline constexpr int32_t kCameraCrcError = -3;

// Acquisition settings of a camera slot that survive closing the device (kept in the interface's slot).
struct device_parameters {
    uint32_t scan_mode = 1;
    uint32_t line_height = 1000;
    uint32_t frames_per_buffer = 1;
    uint32_t multi_frame_height = 0;
    uint64_t dma_delay_unit = 0;
    uint32_t remote_packet_size = 100;
};

// A device's own record: acquisition settings, ISP registers, the camera's identity and geometry.
struct device_slot_record {
    uint32_t cxp_revision = 0;
    uint32_t scan_mode = 1;
    uint32_t line_height_setting = 1000;
    uint32_t line_mode_register = 0;
    uint32_t line_height = 1000;
    uint32_t frames_per_buffer = 1;
    uint32_t multi_frame_height = 0;
    uint32_t line_mode = 0;
    uint64_t dma_delay_unit = 0;
    uint32_t remote_packet_size = 100;
    uint32_t isp_count = 1;
    uint32_t isp_width = 0;
    uint32_t isp_lines = 0;
    uint32_t access_status = 0;
    std::array<uint32_t, 7> bootstrap{};  // 0x0 .. 0x18, camera byte order
    char vendor[32] = {};
    char model[32] = {};
    char version[32] = {};
    char serial[16] = {};
    char id[16] = {};
    char user_id[16] = {};
    uint32_t camera_width = 0;
    uint32_t camera_height = 0;
};

// The device archive for a board version.
const char* device_archive_for(uint32_t board_version);
// Reads the camera identity (and, unless brief, the bootstrap words) into the record. Every text is
// terminated inside its field. -1001 without a card handle or record.
int32_t read_remote_features(card_handle* card, device_slot_record* record, bool brief);
// The device information answers from a record (the size convention of the information calls).
int32_t query_device_info(const char* id, const char* vendor, const char* model, const char* version,
                          const char* serial, const char* user_id, uint32_t access_status, int32_t cmd,
                          INFO_DATATYPE* type, void* buffer, size_t* size);

class CGentlDevice {
public:
    CGentlDevice();
    virtual ~CGentlDevice();
    CGentlDevice(const CGentlDevice&) = delete;
    CGentlDevice& operator=(const CGentlDevice&) = delete;

    // Connects the camera, reads its XML URL, lists "stream0", loads the device node map and takes over the
    // slot's settings. False when the device cannot be used; nothing stays allocated then.
    bool Create(const char* id, interface_device_slot* slot, uint32_t card_index, link_assignment* assignment,
                link_request* request);

    // Bodies of the Dev* functions (virtual so that tests can stand in for a device).
    virtual int32_t Close();
    virtual int32_t GetPort(PORT_HANDLE* port);
    virtual int32_t GetNumDataStreams(uint32_t* count);
    virtual int32_t GetDataStreamID(uint32_t index, char* buffer, size_t* size);
    virtual int32_t GetInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    virtual int32_t OpenDataStream(const char* id, DS_HANDLE* stream);
    virtual int32_t GetParentIF(IF_HANDLE* iface);
    void ReleaseStream(uint32_t index);

    // The three ports (kind 2 device, 3 remote device, 4 data stream).
    virtual int32_t ReadPort(int kind, uint64_t address, void* buffer, size_t* size);
    virtual int32_t WritePort(int kind, uint64_t address, const void* buffer, size_t* size);
    virtual int32_t GetNumPortURLs(int kind, uint32_t* count);
    virtual int32_t GetPortURLInfo(int kind, uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                                   size_t* size);
    virtual int32_t GetPortInfo(int kind, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);

    int32_t LoadProducerXml(const char* archive, void* buffer, size_t* size);
    int32_t LoadDeviceNodeMap();
    int32_t LoadStreamNodeMap(uint32_t index);
    int32_t LoadUserSet(bool read_ini, bool use);
    int32_t SaveUserSet(bool write_ini, bool enable, bool save);
    int32_t ReadCameraGeometry();
    int32_t Reconnect(uint32_t link_config);

    const NodeMapHolder& device_map() const { return device_map_; }
    const NodeMapHolder& remote_map() const { return remote_map_; }
    const device_slot_record& record() const { return record_; }
    const char* device_archive() const { return device_archive_; }
    const std::string& camera_url() const { return camera_url_; }
    uint32_t link_configuration() const { return link_config_; }
    card_handle* card() { return &card_; }
    // The map of kind 2 (device), 3 (remote device) or 4 (data stream) for the jx_* feature operations
    // (jx_features.cpp); -1014 for any other kind. Each kind has its own caches for the device's life.
    int32_t feature_target(int kind, FeatureTarget* target);

    // The feature operations on the node map of a kind (2 device, 3 remote device, 4 data stream), each the
    // jx_* feature operation of the same name over feature_target(kind). Another kind: -1014, but -1001 for
    // GetNodeInfo, GetEnumArray and GetNodeState.
    int32_t CallCommand(int kind, const char* name);
    int32_t SetString(int kind, const char* name, const char* value);
    int32_t GetString(int kind, const char* name, char* buffer, size_t* size);
    int32_t SetInteger(int kind, const char* name, int64_t value);
    int32_t GetInteger(int kind, const char* name, int64_t* value);
    int32_t SetFloat(int kind, const char* name, double value);
    int32_t GetFloat(int kind, const char* name, double* value);
    int32_t SetRegister(int kind, const char* name, const void* buffer, size_t* size);
    int32_t GetRegister(int kind, const char* name, void* buffer, size_t* size);
    int32_t GetFeatures(int kind, jx_feature_record** array, size_t* count);
    int32_t GetNodes(int kind, const char* category, jx_node_record** array, size_t* count);
    int32_t GetAccess(int kind, const char* name, int32_t* access);
    int32_t GetIntegerInfo(int kind, const char* name, int64_t* value, int64_t* min, int64_t* max, int64_t* inc);
    int32_t GetFloatInfo(int kind, const char* name, double* value, double* min, double* max, double* inc);
    int32_t GetEnumInfo(int kind, const char* name, jx_text* current, jx_text_list* symbolics);
    int32_t NodeRegister(int kind, const char* name, jx_node_callback callback, void** node);
    int32_t GetXml(int kind, uint32_t url_index, char* buffer, size_t* size);
    int32_t GetNodeInfo(int kind, const char* name, jx_node_info* info);
    int32_t GetEnumArray(int kind, const char* name, jx_enum_text* current, jx_enum_entry** array, uint32_t* count);
    int32_t GetNodeState(int kind, const char* name, uint8_t state[2]);

    // The remote-device port number (0 while the remote device is not connected) and the stream list; the
    // handle walk reads both under the interface lock.
    uintptr_t remote_port = 0;
    std::vector<HandleEntry> streams;

private:
    bool created() const { return stream_ids_ != nullptr; }
    void release_creation();
    void choose_xml_zips();
    int32_t read_camera_xml_url();
    int32_t connect_remote_device();
    int32_t load_remote_node_map();
    // Clears the camera's TLParamsLocked when no stream of the device acquires (after the remote map loads).
    void release_stale_parameter_lock();
    void set_pixel_format_flag();
    int32_t write_pixel_format_flag(uint64_t pfnc);
    uint32_t card_index() const;
    uint32_t global_slot_number() const;
    const card_handle* interface_card() const;
    // The standard quad boards show some board registers in other units (board_units.h).
    bool standard_board() const;
    void copy_back_parameters();
    bool user_set_place(UserSetPlace* place);
    // The multi-frame buffer height that the camera's height and the frames per buffer make (none when the
    // camera's height does not read); the stored one in its place; the stored one made anew.
    std::optional<uint32_t> camera_multi_frame_height() const;
    uint32_t multi_frame_height() const;
    void recompute_multi_frame_height();
    // The camera's size and the ISP window it makes; the status of the camera's reads (the geometry as it was
    // when they fail).
    struct CameraGeometry {
        uint32_t camera_width, camera_height, isp_width, isp_lines;
    };
    CameraGeometry current_geometry() const;
    int32_t camera_geometry(CameraGeometry* geometry) const;
    template <uint32_t CameraGeometry::*Field>
    static int32_t read_isp_window(CGentlDevice& device, void* buffer, size_t* size);

    // The device port (device_bank.cpp): its pseudo-registers and the window onto the board's registers.
    static BankTable<CGentlDevice> device_bank();
    static BankTable<CGentlDevice> user_set_bank();
    bool user_sets_enabled() const;
    int32_t read_device_register(uint64_t address, void* buffer, size_t* size);
    int32_t write_device_register(uint64_t address, const void* buffer, size_t* size);
    int32_t read_board_register(uint32_t address, void* buffer, size_t* size);
    int32_t write_board_register(uint32_t address, const void* buffer, size_t* size);
    int32_t device_info_bytes(int32_t cmd, std::string* bytes);
    int32_t stream_id_text(std::string* text);
    // The data-stream port (stream_bank.cpp).
    static BankTable<CGentlDevice> stream_bank();
    CGentlDataStream* first_stream() const;
    int32_t read_stream_register(uint64_t address, void* buffer, size_t* size);
    int32_t read_remote(uint64_t address, void* buffer, size_t* size);
    int32_t write_remote(uint64_t address, const void* buffer, size_t* size);

    card_handle card_;
    uint64_t xml_url_address_ = 0;
    std::string camera_url_;
    uint64_t camera_xml_address_ = 0;
    uint64_t camera_xml_size_ = 0;
    device_slot_record record_;
    std::unique_ptr<CRingAutoMem> stream_ids_;
    std::string id_;
    interface_device_slot* slot_ = nullptr;
    uint32_t card_index_ = 0;
    IF_HANDLE parent_ = nullptr;
    std::shared_ptr<CJxIport> device_port_, remote_port_adapter_, stream_port_;
    NodeMapHolder device_map_, remote_map_, stream_map_;
    std::string device_xml_name_, remote_xml_name_, stream_xml_name_;
    const char* device_archive_ = kDeviceArchiveStandard;
    UserSetControl user_set_;
    // Device-held registers of the device XML (ISP switches and the parameter lock).
    uint32_t isp_switch_ = 0, isp_zk_mode_ = 0, isp_bayer_enable_ = 0, isp_output_format_ = 0;
    uint32_t params_locked_ = 0;
    uint32_t link_config_ = 1;
    std::array<FeatureCache, 3> feature_caches_;  // kinds 2, 3, 4

    class PortView;
    friend class PortView;
    // The stream reads the slot's acquisition settings and writes the pixel-format flag.
    friend class CGentlDataStream;
};

}  // namespace cxp::producer
