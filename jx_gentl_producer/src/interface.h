// The GenTL interface module: one per frame-grabber board, opened by TLOpenInterface and deleted by
// IFClose. It holds the board's card handle and settings, groups the board's four CoaXPress links into
// devices (the topology), lists the devices, and serves the interface port ("InterfacePort") with its
// register map and the interface node map loaded from it.
//
// Threads and locks: every operation runs on its caller's thread under the frame's global locks (info
// calls under the API lock, port calls under the library lock, open and close under both). Each operation
// that touches the interface's lists, IDs, slots, settings or node map takes the interface lock, the port
// operations included. Lock order: library, API, event-registry lock, system lock, interface lock, then the
// device-creation lock and the card handle's register lock; Close deletes devices and their streams, so its
// callers (IFClose, the system's close) hold the event-registry lock before the interface lock. The interface never takes the system lock while it holds its
// own (Close releases its entry in the system after letting go of the interface lock).
#pragma once

#include "card_source.h"
#include "feature_access.h"
#include "gentl_base.h"
#include "jx_features.h"
#include "jx_iport.h"
#include "modules.h"
#include "module_port.h"
#include "register_bank.h"
#include "ring_auto_mem.h"

#include <cxp_board/card_handle.h>
#include <cxp_gentl/gentl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cxp::producer {

class CTLSystem;

inline constexpr const char* kInterfaceArchive = "Cxplink_TLInterface_1_0_1.zip";
inline constexpr const char* kInterfacePortName = "InterfacePort";
inline constexpr uint32_t kMaxDeviceSlots = 32;
inline constexpr uint32_t kSlotsPerCard = 4;

// Board classes (low byte of the mapped board version).
inline constexpr uint32_t kBoardClassQuad = 1;
inline constexpr uint32_t kBoardClassFibre = 3;

// The grouping of a board's four links into devices for a CXP mode: the device count and each device
// slot's link mask (bit n = link n). A mode outside 0-3 gives one device on all links.
struct LinkGrouping {
    uint32_t device_count;
    std::array<uint32_t, 4> link_masks;
};
LinkGrouping link_grouping(uint32_t mode);
// A slot's link configuration code (link count << 16 | speed code) as the connection takes it: a positive
// code gives its link count and speed code; 0 (Default), 1 (Auto) and negative codes give link count 0 and
// the code itself as the speed code.
void split_link_configuration(uint32_t code, uint32_t* link_count, uint32_t* speed_code);

// How long a device-list update triggered inside the producer may take.
inline constexpr uint64_t kDeviceUpdateTimeoutMs = 5000;

// One possible device of an interface; the device module keeps a pointer to its slot for its whole life.
struct interface_device_slot {
    std::string device_id;  // "device0" ... "device3"
    uint32_t slot_index = 0;
    class CGentlInterface* owner = nullptr;
    uint32_t board_version = 0;
    uint32_t board_class = 0;
    device_parameters parameters;  // the slot's acquisition settings, kept while the device is closed
    std::string user_set_key;      // "open_userset_dev_N", rebuilt at every user-set load or save
};

class CGentlInterface {
public:
    CGentlInterface();
    virtual ~CGentlInterface();
    CGentlInterface(const CGentlInterface&) = delete;
    CGentlInterface& operator=(const CGentlInterface&) = delete;

    // Creation: the ID, the system's record of the board, the card handle and settings, the node map,
    // the topology and the user set. False when the interface cannot exist (the system then deletes it).
    bool CreateNodeMap(const char* id, CardInterfaceRecord* record);
    int32_t LoadUserSet(bool read_ini, bool use);
    int32_t SaveUserSet(bool write_ini, bool enable, bool save);
    // Re-applies the grouping of links into devices; the device count.
    uint32_t BuildTopology();
    int32_t BuildNodeMap();
    void ReleaseDevice(uint32_t slot_index);

    // Bodies of the IF* functions (virtual so that tests can stand in for a module).
    virtual int32_t Close();
    virtual int32_t GetInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    virtual int32_t GetNumDevices(uint32_t* count);
    virtual int32_t GetDeviceID(uint32_t index, char* buffer, size_t* size);
    virtual int32_t UpdateDeviceList(bool8_t* changed, uint64_t timeout);
    virtual int32_t GetDeviceInfo(const char* id, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    virtual int32_t OpenDevice(const char* id, int32_t flags, DEV_HANDLE* device);
    virtual int32_t GetParentTL(TL_HANDLE* system);

    // The interface port.
    virtual int32_t ReadPort(uint64_t address, void* buffer, size_t* size);
    virtual int32_t WritePort(uint64_t address, const void* buffer, size_t* size);
    virtual int32_t GetNumPortURLs(uint32_t* count);
    virtual int32_t GetPortURLInfo(uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    virtual int32_t GetPortInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);

    // The handle walk: the kind of a handle that one of this interface's devices (or their remote ports
    // and streams) owns, and that device; KIND_UNKNOWN when none does. Takes the interface lock.
    int resolve_child(void* handle, void** object);

    const NodeMapHolder& node_map() const { return node_map_; }
    const std::string& xml_file_name() const { return xml_file_name_; }
    uint32_t device_count() const { return device_count_; }
    const interface_device_slot& slot(uint32_t i) const { return slots_[i]; }
    uint32_t link_configuration(uint32_t slot) const { return link_configs_[slot]; }
    uint32_t link_count_of(uint32_t slot) const { return link_counts_[slot]; }
    uint32_t speed_code_of(uint32_t slot) const { return speed_codes_[slot]; }
    uint32_t link_mask_of(uint32_t slot) const { return link_masks_[slot]; }
    uint32_t selector() const { return selector_; }
    const card_handle& card() const { return card_; }
    const CardInterfaceRecord* record() const { return record_; }
    const UserSetControl& user_set_control() const { return user_set_; }
    // The interface map for the jx_* feature operations (jx_features.cpp).
    int32_t feature_target(FeatureTarget* target);
    // The connection records that device creation and the slot probe receive for a slot.
    link_assignment assignment_of(uint32_t slot) const;
    link_request request_of(uint32_t slot) const;

protected:
    // Entries of the device list; created on first use (tests fill it with stand-in devices).
    std::vector<HandleEntry>& device_entries();

private:
    bool created() const { return device_ids_ != nullptr; }
    uint32_t card_index() const;
    // The interface port's registers (interface_bank.cpp).
    static BankTable<CGentlInterface> interface_bank();
    static BankTable<CGentlInterface> user_set_bank();
    bool user_sets_enabled() const;
    int32_t selected_device_info(int32_t cmd, std::string* bytes);
    int32_t selected_device_id(std::string* text);
    int32_t answer_pocxp(bool voltage, uint32_t link, void* buffer, size_t* size);
    std::optional<uint64_t> selected_shift() const;
    bool user_set_place(UserSetPlace* place);
    std::string default_user_set_file() const;

    uint32_t grouping_mode_ = 0;
    const uint32_t link_count_ = 4;
    uint32_t board_class_ = kBoardClassQuad;
    std::array<uint32_t, 4> link_masks_{};
    std::array<uint32_t, 4> link_counts_{};
    std::array<uint32_t, 4> speed_codes_{};
    std::array<uint32_t, 4> link_configs_{};
    uint8_t hs_up_ = 0;
    uint8_t link_select_ = 1;
    uint32_t cxp_mode_ = 1;
    CardInterfaceRecord* record_ = nullptr;
    // Entries are moved, never copied, when the list is rebuilt; the list and its entries go only at Close.
    std::unique_ptr<std::vector<HandleEntry>> devices_;
    uint32_t open_devices_ = 0;
    card_handle card_;
    CGentlCritical lock_;
    std::optional<std::string> id_;
    CTLSystem* parent_ = nullptr;
    uint32_t selector_ = 0;
    std::unique_ptr<CRingAutoMem> device_ids_;
    uint32_t scratch_capacity_ = 0;
    std::array<interface_device_slot, kMaxDeviceSlots> slots_{};
    uint32_t device_count_ = 0;
    std::shared_ptr<CJxIport> port_;
    NodeMapHolder node_map_;
    std::string xml_file_name_;
    UserSetControl user_set_;
    FeatureCache feature_cache_;

    class PortView;
    friend class PortView;
};

// The library-wide table of device slot identities (32 slots, slot index + 4 x card index), filled by the
// interface's device-list probe and answered by IFGetDeviceInfo for devices that are not open.
struct device_slot_identity {
    uint32_t cxp_revision = 0;
    uint32_t access_status = 0;
    char vendor[32] = {};
    char model[32] = {};
    char version[32] = {};
    char serial[16] = {};
    char id[16] = {};
    char user_id[16] = {};
};
device_slot_identity& global_slot(uint32_t number);
// Fills a fixed text field of a slot record: the text cut to fit, the rest of the field zeros.
template <size_t N>
void fill_text_field(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}
// Connects a temporary card handle to the slot's camera and reads its identity into the global slot; a
// camera that does not connect leaves the slot as it was.
void ProbeDeviceSlot(uint32_t card_index, link_assignment* assignment, link_request* request);
// The device information of a slot that is not open (access status ReadWrite).
int32_t get_slot_info(uint32_t number, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);

}  // namespace cxp::producer
