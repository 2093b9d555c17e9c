/*
 * Runs one card interface: it loads the card's settings, divides the four links among one to four
 * devices, and creates, finds and closes the device objects in its list. CreateNodeMap comes
 * first; the list and info calls report GC_ERR_NOT_INITIALIZED before it and again after Close.
 * Updating the list probes newly listed slots for their camera's identity, and opening a device
 * puts its object into the matching entry. Identities sit in one table shared by the cards under
 * the library's device lock, while lock_ guards the interface's own state. Methods call each other
 * with lock_ held, so it has to be recursive.
 */
#include "interface.h"

#include "feature_set.h"
#include "handle_list.h"
#include "library.h"
#include "status_text.h"
#include "system.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_ini.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>

#include <GenApi/NodeMapFactory.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace cxp::producer {
namespace {

constexpr uint32_t kDeviceAccessReadWrite = 1;  // DEVICE_ACCESS_STATUS_READWRITE

// Device counts and link masks of device slots 0..3 by grouping mode.
constexpr std::array<LinkGrouping, 4> kGroupings = {{
    {1, {0xF, 0, 0, 0}},
    {2, {0x3, 0xC, 0, 0}},
    {3, {0x3, 0x4, 0x8, 0}},
    {4, {0x1, 0x2, 0x4, 0x8}},
}};

// Never deleted, so the table still exists while static objects are being destroyed at process
// exit.
std::array<device_slot_identity, kMaxDeviceSlots>& slot_table() {
    static auto* const table = new std::array<device_slot_identity, kMaxDeviceSlots>();
    return *table;
}

}  // namespace

// Mode 1 gives two devices with masks 0x3 and 0xC. A mode of 4 or more falls back to mode 0, one
// device on all four links.
LinkGrouping link_grouping(uint32_t mode) { return kGroupings[mode < kGroupings.size() ? mode : 0]; }

// A positive code carries the link count in its upper half and the speed code in its lower half:
// 0x00020038 gives count 2 and speed code 0x38. Zero, or a code with the top bit set, is passed on
// whole as the speed code with count 0.
void split_link_configuration(uint32_t code, uint32_t* link_count, uint32_t* speed_code) {
    const bool counted = static_cast<int32_t>(code) > 0;
    *link_count = counted ? code >> 16 : 0;
    *speed_code = counted ? code & 0xFFFF : code;
}

// ---------------------------------------------------------------- global slot table

device_slot_identity& global_slot(uint32_t number) { return slot_table()[number % kMaxDeviceSlots]; }

// Connects to the card for a short time and copies the camera's identity texts into the shared
// table, at port index plus kSlotsPerCard times the card index. It reports nothing: after a bad
// number or a failed connection the slot simply keeps its earlier contents. The device lock is
// held throughout, so lookups never see a half-written identity.
void ProbeDeviceSlot(uint32_t card_index, link_assignment* assignment, link_request* request) {
    if (!assignment || !request) return;
    const uint32_t number = assignment->port_index + kSlotsPerCard * card_index;
    if (number >= kMaxDeviceSlots) return;
    CGenTLAutoLock hold(&library().device_lock);
    auto card = std::make_unique<card_handle>();
    if (connect_card(card.get(), card_index, assignment, request, true) != 0) return;
    device_slot_identity& slot = slot_table()[number];
    slot.cxp_revision = get_cxp_revision(card.get());
    auto read = [&](uint32_t address, char* field, int64_t width) {
        int64_t size = width;
        remote_device_read(card.get(), address, field, &size, false, true, 128);
        // Ends the text in any case; a value that fills the whole field loses its last character.
        field[width - 1] = '\0';
    };
    read(0x2000, slot.vendor, sizeof slot.vendor);
    read(0x2020, slot.model, sizeof slot.model);
    read(0x2070, slot.version, sizeof slot.version);
    read(0x20B0, slot.serial, sizeof slot.serial);
    read(0x20C0, slot.user_id, sizeof slot.user_id);
    close_card(card.get());
}

// Answers for a device that is not open, from the texts the last probe stored. The slot's ID is
// not filled by the probe, so GetDeviceInfo writes it before calling this.
int32_t get_slot_info(uint32_t number, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    if (number >= kMaxDeviceSlots) return GC_ERR_INVALID_INDEX;
    CGenTLAutoLock hold(&library().device_lock);
    device_slot_identity& slot = slot_table()[number];
    slot.access_status = kDeviceAccessReadWrite;
    return query_device_info(slot.id, slot.vendor, slot.model, slot.version, slot.serial, slot.user_id,
                             slot.access_status, cmd, type, buffer, size);
}

// ---------------------------------------------------------------- life cycle

CGentlInterface::CGentlInterface() = default;

// Close destroys the devices first. The node map outlives Close and is destroyed only here, so an
// interface that is closed and created again keeps using the map it has.
CGentlInterface::~CGentlInterface() {
    Close();
    if (node_map_._IsValid()) {
        GenApi::CNodeMapFactory::ClearCache();
        node_map_._Destroy();
    }
}

// The lock covers just this call. The reference ends when UpdateDeviceList swaps in a new list or
// Close drops it, so callers should not keep it across either.
std::vector<HandleEntry>& CGentlInterface::device_entries() {
    CGenTLAutoLock hold(&lock_);
    if (!devices_) devices_ = std::make_unique<std::vector<HandleEntry>>();
    return *devices_;
}

uint32_t CGentlInterface::card_index() const { return record_ ? record_->card_index : 0; }

bool CGentlInterface::CreateNodeMap(const char* id, CardInterfaceRecord* record) {
    CGenTLAutoLock hold(&lock_);
    // A set ID marks the interface as created, so a repeated call succeeds without loading
    // anything. The failure paths below clear the ID again, which lets a later call retry.
    if (id_) return true;
    if (!id || !record) return false;
    try {
        id_ = std::string(id);
        record_ = record;
        if (!devices_) devices_ = std::make_unique<std::vector<HandleEntry>>();
        if (!device_ids_) device_ids_ = std::make_unique<CRingAutoMem>(static_cast<int32_t>(kSlotsPerCard));
    } catch (const std::bad_alloc&) {
        devices_.reset();
        device_ids_.reset();
        id_.reset();
        return false;
    }
    scratch_capacity_ = 8;
    // Only the low byte of the version is the class: 0x304 gives 4.
    const uint32_t board_class = static_cast<uint32_t>(map_card_version(record->board_type)) & 0xff;
    // Boards of another class start from grouping mode 0, a single device on all links, before the
    // settings are loaded.
    if (board_class != kBoardClassQuad) cxp_mode_ = 0;
    if (load_card_ini(&card_, record->card_index, board_class, &cxp_mode_, link_configs_.data()) != 0) {
        devices_.reset();
        id_.reset();
        device_ids_.reset();
        pcie_close(&card_);
        return false;
    }
    user_set_ = UserSetControl{0, {1, 1, 0}, 0};
    if (BuildNodeMap() != GC_ERR_SUCCESS) {
        GENTL_LOGN(LOG_ERROR, "if%d xml map error!\n", static_cast<int>(record->card_index));
        // An interface without a node map still counts as created; topology, user set and parent
        // are not set up on this path.
        return true;
    }
    BuildTopology();
    LoadUserSet(true, false);
    parent_ = record->owning_system;
    return true;
}

// The ID list marks the interface as open. It is dropped early, so a further Close, such as the
// one from the destructor, returns at once and does not notify the system again. The system
// pointer is copied under the lock and used after it is released, and no member is touched after
// that call.
int32_t CGentlInterface::Close() {
    CTLSystem* system = nullptr;
    {
        CGenTLAutoLock hold(&lock_);
        if (!device_ids_) return GC_ERR_SUCCESS;
        device_ids_->ReleaseBlocks();
        device_ids_.reset();
        id_.reset();
        if (devices_) {
            // A device stays listed while it closes: its stream's stop writes the camera's features through the
            // device's ports, whose handles resolve through this list. Its destruction calls ReleaseDevice back,
            // which empties the entry.
            for (HandleEntry& entry : *devices_) {
                delete static_cast<CGentlDevice*>(entry.object);
                entry.object = nullptr;
            }
            devices_->clear();
        }
        devices_.reset();
        scratch_capacity_ = 0;
        open_devices_ = 0;
        pcie_close(&card_);
        if (record_) system = record_->owning_system;
    }
    // Outside the interface lock: the system lock comes before it in the lock order.
    if (system) system->ReleaseInterface(this);
    return GC_ERR_SUCCESS;
}

// Clears the object but keeps the entry, so the same ID can be opened again. The counter drops
// only if the entry still held an object, so a second release of the same slot does not count
// twice.
void CGentlInterface::ReleaseDevice(uint32_t slot_index) {
    CGenTLAutoLock hold(&lock_);
    if (!devices_ || devices_->size() < slot_index + 1) return;
    if ((*devices_)[slot_index].object && open_devices_ > 0) --open_devices_;
    (*devices_)[slot_index].object = nullptr;
}

// Tells whether a handle is an open device, its remote port or one of its streams. For all three,
// the object handed back is the device that owns the handle, never the stream itself.
int CGentlInterface::resolve_child(void* handle, void** object) {
    CGenTLAutoLock hold(&lock_);
    if (!devices_) return KIND_UNKNOWN;
    for (const HandleEntry& entry : *devices_) {
        if (!entry.object) continue;
        auto* device = static_cast<CGentlDevice*>(entry.object);
        int kind = KIND_UNKNOWN;
        // A remote port of 0 means the device has none, so a null handle cannot match it.
        if (handle == entry.object)
            kind = KIND_DEVICE;
        else if (device->remote_port != 0 && reinterpret_cast<uintptr_t>(handle) == device->remote_port)
            kind = KIND_REMOTE_DEVICE;
        else
            for (const HandleEntry& stream : device->streams)
                if (stream.object && handle == stream.object) kind = KIND_DATA_STREAM;
        if (kind != KIND_UNKNOWN) {
            if (object) *object = entry.object;
            return kind;
        }
    }
    return KIND_UNKNOWN;
}

// ---------------------------------------------------------------- topology and devices

uint32_t CGentlInterface::BuildTopology() {
    CGenTLAutoLock hold(&lock_);
    const uint32_t topology = record_ ? record_->device_count : 1;
    // The configured grouping counts only on a card recorded with more than one device. With four
    // recorded devices and mode 1 the interface offers two devices; with one recorded device it
    // offers one, whatever the mode.
    grouping_mode_ = topology > 1 ? cxp_mode_ : 0;
    const LinkGrouping grouping = link_grouping(grouping_mode_);
    device_count_ = grouping.device_count;
    link_masks_ = grouping.link_masks;
    for (uint32_t i = 0; i < device_count_; ++i)
        split_link_configuration(link_configs_[i], &link_counts_[i], &speed_codes_[i]);
    const uint32_t version = static_cast<uint32_t>(map_card_version(record_ ? record_->board_type : 0));
    board_class_ = version & 0xff;
    for (uint32_t i = 0; i < device_count_; ++i) {
        interface_device_slot& slot = slots_[i];
        // Built from the slot number alone, so the IDs are the same after each rebuild and open
        // devices can be matched to them again.
        slot.device_id = "device" + std::to_string(i);
        slot.slot_index = i;
        slot.owner = this;
        slot.board_version = version;
        slot.board_class = board_class_;
    }
    return device_count_;
}

// Describes the links a slot owns, while request_of describes the speed and link count asked for.
// Both are built from what BuildTopology last stored, so it has to run first; a slot of 4 or more
// gets zeros.
link_assignment CGentlInterface::assignment_of(uint32_t slot) const {
    link_assignment a;
    a.port_index = slot;
    a.link_count = link_count_;
    a.link_mask = slot < 4 ? link_masks_[slot] : 0;
    a.link_kind = board_class_;
    a.hs_up = hs_up_;
    a.link_select = link_select_;
    return a;
}

link_request CGentlInterface::request_of(uint32_t slot) const {
    link_request r;
    r.mode = slot < 4 ? speed_codes_[slot] : 0;
    r.link_count = slot < 4 ? link_counts_[slot] : 0;
    return r;
}

// The timeout is not a waiting time here. Zero skips the comparison, reports no change and leaves
// the list alone; any other value compares at once.
int32_t CGentlInterface::UpdateDeviceList(bool8_t* changed, uint64_t timeout) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_) return GC_ERR_NOT_INITIALIZED;
    BuildTopology();
    bool flag = false;
    if (timeout != 0) {
        CRingAutoMem scratch(static_cast<int32_t>(scratch_capacity_));
        for (uint32_t i = 0; i < device_count_; ++i) {
            const std::string& id = slots_[i].device_id;
            // The length includes the terminator, so the stored block is a complete C string.
            scratch.Push(RingBlock{id.c_str(), id.size() + 1});
        }
        flag = device_ids_->Differs(scratch);
    }
    if (changed) *changed = flag ? 1 : 0;
    if (!flag) return GC_ERR_SUCCESS;

    // Slots listed for the first time are probed for their camera's identity.
    auto probe = [this](uint32_t position) {
        link_assignment assignment = assignment_of(position);
        link_request request = request_of(position);
        ProbeDeviceSlot(card_index(), &assignment, &request);
    };
    // Open devices move over with their objects, so their handles stay valid. With
    // stop_on_failed_read false, an unreadable ID is skipped and the result is never null, which
    // the assignment below relies on.
    auto rebuilt = rebuild_handle_list(*device_ids_, *devices_, probe, false, nullptr);
    devices_ = std::move(rebuilt);
    return GC_ERR_SUCCESS;
}

int32_t CGentlInterface::GetNumDevices(uint32_t* count) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!count) return GC_ERR_INVALID_PARAMETER;
    *count = static_cast<uint32_t>(device_ids_->Count());
    return GC_ERR_SUCCESS;
}

int32_t CGentlInterface::GetDeviceID(uint32_t index, char* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_) return GC_ERR_NOT_INITIALIZED;
    return device_ids_->Get(index, buffer, size);
}

// An open device answers for itself, and a closed one is answered from the shared table: position
// 2 on card 1 reads slot kSlotsPerCard + 2.
int32_t CGentlInterface::GetDeviceInfo(const char* id, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                                       size_t* size) {
    CGenTLAutoLock hold(&lock_);
    // An empty list counts as not initialized, so the list has to be filled by UpdateDeviceList or
    // OpenDevice before any ID can be asked for.
    if (!device_ids_ || !devices_ || devices_->empty()) return GC_ERR_NOT_INITIALIZED;
    if (!id) return GC_ERR_INVALID_PARAMETER;
    for (size_t position = 0; position < devices_->size(); ++position) {
        const HandleEntry& entry = (*devices_)[position];
        if (entry.id != id) continue;
        if (entry.object) return static_cast<CGentlDevice*>(entry.object)->GetInfo(cmd, type, buffer, size);
        const uint32_t number = static_cast<uint32_t>(position) + kSlotsPerCard * card_index();
        if (number >= kMaxDeviceSlots) return GC_ERR_INVALID_INDEX;
        {
            // The device lock is taken while lock_ is held, the same order as in a probe during
            // UpdateDeviceList. Keep that order, since the reverse could deadlock.
            CGenTLAutoLock device_hold(&library().device_lock);
            fill_text_field(global_slot(number).id, entry.id.c_str());
        }
        return get_slot_info(number, cmd, type, buffer, size);
    }
    return GC_ERR_INVALID_ID;
}

int32_t CGentlInterface::GetInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_ || !id_) return GC_ERR_NOT_INITIALIZED;
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    std::string text;
    switch (cmd) {
    case INTERFACE_INFO_ID: text = *id_; break;
    case INTERFACE_INFO_DISPLAYNAME: {
        const uint32_t n = record_ ? record_->device_count : 1;
        // An interface with four recorded devices shows its ID followed by "[4d4s]", and one with
        // fewer than two shows "[1d1s]".
        text = n < 2 ? *id_ + "[1d1s]" : *id_ + "[" + std::to_string(n) + "d" + std::to_string(n) + "s]";
        break;
    }
    case INTERFACE_INFO_TLTYPE: text = "CXP"; break;
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
    return copy_info_string(text.c_str(), type, buffer, size);
}

int32_t CGentlInterface::OpenDevice(const char* id, int32_t /*flags*/, DEV_HANDLE* device) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_ || !record_) return GC_ERR_NOT_INITIALIZED;
    if (!id || !device) return GC_ERR_INVALID_PARAMETER;
    // A list that already has entries is not searched again; only the link data is refreshed, so
    // the device gets current settings.
    if (devices_ && !devices_->empty())
        BuildTopology();
    else
        UpdateDeviceList(nullptr, kDeviceUpdateTimeoutMs);
    for (size_t position = 0; position < devices_->size(); ++position) {
        HandleEntry& entry = (*devices_)[position];
        if (entry.id != id) continue;
        if (entry.object) return GC_ERR_RESOURCE_IN_USE;
        // Entries no longer listed stay at the end of the list. After a change from four devices
        // to two, "device2" and "device3" are still found here but have no current slot and are
        // refused.
        if (position >= device_count_) return GC_ERR_INVALID_ID;
        auto* created = new (std::nothrow) CGentlDevice();
        if (!created) return GC_ERR_NOT_INITIALIZED;
        // Listed before creation, so that the handle walk finds the device while it loads its node map.
        entry.object = created;
        link_assignment assignment = assignment_of(static_cast<uint32_t>(position));
        link_request request = request_of(static_cast<uint32_t>(position));
        if (!created->Create(entry.id.c_str(), &slots_[position], card_index(), &assignment, &request)) {
            // Cleared before the delete, so that a ReleaseDevice call from the destructor finds no
            // object and does not lower a counter that was never raised for this device.
            entry.object = nullptr;
            delete created;
            return GC_ERR_INVALID_ID;
        }
        ++open_devices_;
        *device = created;
        // Runs after the device is counted and handed out; its result does not affect the open.
        created->LoadUserSet(true, false);
        return GC_ERR_SUCCESS;
    }
    return GC_ERR_INVALID_ID;
}

int32_t CGentlInterface::GetParentTL(TL_HANDLE* system) {
    CGenTLAutoLock hold(&lock_);
    if (!system) return GC_ERR_INVALID_PARAMETER;
    *system = parent_;
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------- node map and user sets

// The interface port as the node-map loader sees it.
class CGentlInterface::PortView : public ModulePort {
public:
    // Keeps only a reference and ignores the module kind passed to each call, since it stands for
    // this one interface. It lives on the stack of BuildNodeMap for the length of the load.
    explicit PortView(CGentlInterface& owner) : owner_(owner) {}
    int32_t port_num_urls(int, uint32_t* count) override { return owner_.GetNumPortURLs(count); }
    int32_t port_url_info(int, uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                          size_t* size) override {
        return owner_.GetPortURLInfo(index, cmd, type, buffer, size);
    }
    int32_t port_read(int, uint64_t address, void* buffer, size_t* size) override {
        return owner_.ReadPort(address, buffer, size);
    }
    int32_t port_info(int, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override {
        return owner_.GetPortInfo(cmd, type, buffer, size);
    }
    void set_xml_file_name(int, const std::string& name) override { owner_.xml_file_name_ = name; }

private:
    CGentlInterface& owner_;
};


// Loads the map once; a later call finds it valid and returns success. An exception from the
// loader becomes an error code and does not reach the caller.
int32_t CGentlInterface::BuildNodeMap() {
    CGenTLAutoLock hold(&lock_);
    try {
        if (!node_map_._IsValid()) {
            // Held as a member because the node map is given the bare pointer and goes on using
            // the port after this method returns.
            port_ = std::make_shared<CJxIport>(static_cast<PORT_HANDLE>(this), KIND_INTERFACE);
            PortView view(*this);
            node_map_ = load_node_map_from_url(view, KIND_INTERFACE, port_.get());
        }
        return node_map_._IsValid() ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

// There are two default files: fewer than two recorded devices select the 1d1s file, and two,
// three or four all select the 4d4s file.
std::string CGentlInterface::default_user_set_file() const {
    const uint32_t topology = record_ ? record_->device_count : 1;
    return topology < 2 ? "default_if_1d1s.json" : "default_if_4d4s.json";
}

// Returns false when user sets are switched off in the card settings or no record is set. For card
// 0 the user name is "userset_if_0". The file names are appended straight to the folder text,
// which must therefore end with its own separator. The key is also copied into the shared
// interface record.
bool CGentlInterface::user_set_place(UserSetPlace* place) {
    if (!card_.open_user_set || !record_) return false;
    const std::string n = std::to_string(card_index());
    place->settings_path = card_.settings_path;
    place->key = open_userset_if_key(card_index());
    place->user_name = "userset_if_" + n;
    place->default_name = "default_if_";
    place->user_file = card_.userset_folder + place->user_name;
    place->default_file = card_.userset_folder + default_user_set_file();
    record_->user_set_key = place->key;
    return true;
}

// The shared helper receives the lock and a callback, so the place is worked out when the helper
// asks for it and not before the call.
int32_t CGentlInterface::LoadUserSet(bool read_ini, bool use) {
    return load_user_set(this, lock_, [this](UserSetPlace* p) { return user_set_place(p); }, user_set_, read_ini, use);
}

int32_t CGentlInterface::SaveUserSet(bool write_ini, bool enable, bool save) {
    return save_user_set(this, lock_, [this](UserSetPlace* p) { return user_set_place(p); }, write_ini, enable, save);
}

// ---------------------------------------------------------------- port

int32_t CGentlInterface::GetNumPortURLs(uint32_t* count) {
    if (!count) return GC_ERR_INVALID_PARAMETER;
    *count = 1;
    return GC_ERR_SUCCESS;
}

// The index is ignored because GetNumPortURLs reports exactly one URL.
int32_t CGentlInterface::GetPortURLInfo(uint32_t /*index*/, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                                        size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_ || !record_) return GC_ERR_NOT_INITIALIZED;
    return module_url_info(library().producer_folder, kInterfaceArchive, kModuleInterface, cmd, type, buffer, size);
}

int32_t CGentlInterface::GetPortInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!device_ids_ || !record_) return GC_ERR_NOT_INITIALIZED;
    // Holds bare pointers into the ID and the record, so lock_ stays held until module_port_info
    // has returned.
    const PortIdentity identity{id_ ? id_->c_str() : "", record_->vendor.c_str(), record_->model.c_str(), "CXP",
                                "TLInterface", kInterfacePortName};
    return module_port_info(identity, cmd, type, buffer, size);
}

}  // namespace cxp::producer
