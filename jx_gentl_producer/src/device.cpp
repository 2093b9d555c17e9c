/*
 * Runs one camera as a GenTL device: connects a card handle to it, loads its node maps, opens its
 * data stream and answers information and port calls. Create has to come first, because it
 * connects the card, reads where the camera keeps its XML, fills the stream list and loads the
 * device node map. GetPort then makes up the remote port number, loads the camera's node map
 * through it and copies the camera's features and geometry into record_. Port calls are sorted by
 * module kind to board registers, camera registers or stream registers. The stream works on this
 * object's card_, so Close deletes the stream before it closes the card.
 */
#include "device.h"

#include "data_stream.h"

#include "feature_set.h"
#include "gentl_base.h"
#include "interface.h"
#include "library.h"
#include "module_port.h"
#include "status_text.h"
#include "xml_url.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>

#include <GenApi/NodeMapFactory.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cxp::producer {
namespace {

constexpr uint32_t kDeviceAccessOpen = 5;  // DEVICE_ACCESS_STATUS_OPEN_READWRITE
// Piece size for camera reads when the slot's remote_packet_size is below kRemoteStrideMin. It is
// also the length up to which read_remote does not retry.
constexpr uint32_t kRemoteStrideDefault = 100;
// Smallest configured packet size that is honoured, and the piece size of the first retry after a
// CRC error. kRemoteStrideSmallest is the second and last retry.
constexpr uint32_t kRemoteStrideMin = 64;
constexpr uint32_t kRemoteStrideSmallest = 16;
constexpr uint32_t kBootstrapStride = 128;
constexpr int64_t kCameraUrlBytes = 128;
// The versions the remote-device and data-stream ports give; the device port gives the producer's.
constexpr const char* kRemotePortVersion = "1.0.1";
constexpr const char* kStreamPortVersion = "1.0.0";

// Camera bootstrap registers.
constexpr uint32_t kBootXmlUrlAddress = 0x18;
constexpr uint32_t kBootConnectionConfig = 0x4014;
constexpr uint32_t kBootAcquisitionStart = 0x6204;
constexpr uint32_t kBootAcquisitionStop = 0x6208;

// Board registers of the pixel-format flag and its apply strobe.
constexpr uint32_t kBoardPixelFlag = 0x2012;
constexpr uint32_t kBoardPixelApply = 0x2011;

// min(a x b, 0x7FFFFFFF / c), c = 0 counting as 1, in 64 bits.
uint32_t bounded(uint64_t a, uint64_t b, uint64_t c) {
    // The cap keeps the result times c within 0x7FFFFFFF. For c = 1920 it is 1118481, so 1080 x 1
    // passes as 1080, while 1080 x 2000 = 2160000 is cut to 1118481. A zero c would otherwise
    // divide by zero.
    if (c == 0) c = 1;
    return static_cast<uint32_t>(std::min<uint64_t>(a * b, 0x7FFFFFFFull / c));
}

}  // namespace

// ---------------------------------------------------------------- free functions

const char* device_archive_for(uint32_t version) {
    // The whole version is compared, not its low byte alone. A version that is not listed falls to
    // the standard archive, and so does the 0 that choose_xml_zips passes when there is no slot.
    switch (version) {
    case 2: case 3: case 4:
    case 0x102: case 0x103: case 0x104:
    case 0x202: case 0x203: case 0x204:
    case 0x302: case 0x303: case 0x304: return kDeviceArchiveEnhanced;
    case 0x10: case 0x210: case 0x310: return kDeviceArchiveCameraLink;
    default: return kDeviceArchiveStandard;
    }
}

// Success means that the reads were tried: a text field or bootstrap word whose read fails is
// skipped and the others still follow. With brief set, the texts are refreshed and the
// word-by-word copy of the bootstrap area is left out.
int32_t read_remote_features(card_handle* card, device_slot_record* record, bool brief) {
    if (!card || !record) {
        GENTL_LOGN(LOG_ERROR, "read_remote_features read error, pcie=%d, features=%d\n", card ? 1 : 0, record ? 1 : 0);
        return GC_ERR_ERROR;
    }
    record->cxp_revision = get_cxp_revision(card);
    // The camera fills each field to its width; the last byte stays a terminator so that no text runs
    // into the next field.
    auto text = [&](uint32_t address, char* field, size_t width) {
        // Reading into a scratch buffer first means that a failed read leaves the record's field
        // as it was, rather than half overwritten.
        std::vector<char> scratch(width, '\0');
        int64_t size = static_cast<int64_t>(width);
        if (remote_device_read(card, address, scratch.data(), &size, false, true, kBootstrapStride) != 0) return;
        scratch[width - 1] = '\0';
        std::memcpy(field, scratch.data(), width);
    };
    text(0x2000, record->vendor, sizeof record->vendor);
    text(0x2020, record->model, sizeof record->model);
    text(0x2070, record->version, sizeof record->version);
    text(0x20B0, record->serial, sizeof record->serial);
    text(0x20C0, record->user_id, sizeof record->user_id);
    if (brief) return GC_ERR_SUCCESS;
    // Word i comes from address i * 4, so bootstrap[6] holds the register at 0x18, the one
    // read_camera_xml_url starts from. Each word is its own 4-byte read.
    for (size_t i = 0; i < record->bootstrap.size(); ++i) {
        int64_t size = 4;
        remote_device_read(card, static_cast<uint32_t>(i * 4), &record->bootstrap[i], &size, false, true,
                           kBootstrapStride);
    }
    return GC_ERR_SUCCESS;
}

// Text arguments must point to arrays of at least the width copied below (16 bytes for id, serial
// and user_id, 32 for vendor, model and version), because the whole width is copied whatever the
// text's length.
int32_t query_device_info(const char* id, const char* vendor, const char* model, const char* version,
                          const char* serial, const char* user_id, uint32_t access_status, int32_t cmd,
                          INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    // Fixed-width answers: text fields are copied whole, their zero tail included.
    auto field = [&](const void* value, size_t width, INFO_DATATYPE kind) -> int32_t {
        // A null buffer asks for the size alone, and type is not written then, nor when the buffer
        // is too small.
        if (!buffer) {
            *size = width;
            return GC_ERR_SUCCESS;
        }
        // The needed size goes back with the error, so the caller can retry: a vendor query with
        // 20 bytes gets 32 and nothing is copied.
        if (*size < width) {
            *size = width;
            return GC_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, value, width);
        *size = width;
        *type = kind;
        return GC_ERR_SUCCESS;
    };
    // Texts of the fields, each at most its field width - 1 long.
    auto bounded_text = [](const char* text, size_t width) { return std::string(text, strnlen(text, width - 1)); };
    switch (cmd) {
    case DEVICE_INFO_ID: return field(id, 16, INFO_DATATYPE_STRING);
    case DEVICE_INFO_VENDOR: return field(vendor, 32, INFO_DATATYPE_STRING);
    case DEVICE_INFO_MODEL: return field(model, 32, INFO_DATATYPE_STRING);
    case DEVICE_INFO_TLTYPE: return field("CXP", 4, INFO_DATATYPE_STRING);
    case DEVICE_INFO_DISPLAYNAME: {
        // Built as "vendor model(id)", so "A", "B" and "C" give "A B(C)" and a size of 7 with the
        // terminator. The longest result is 31 + 1 + 31 + 1 + 15 + 1 = 80 characters, 81 bytes.
        const std::string text = bounded_text(vendor, 32) + " " + bounded_text(model, 32) + "(" +
                                 bounded_text(id, 16) + ")";
        return field(text.c_str(), text.size() + 1, INFO_DATATYPE_STRING);
    }
    case DEVICE_INFO_ACCESS_STATUS: {
        const int32_t status = static_cast<int32_t>(access_status);
        return field(&status, sizeof status, INFO_DATATYPE_INT32);
    }
    case DEVICE_INFO_USER_DEFINED_NAME: return field(user_id, 16, INFO_DATATYPE_STRING);
    case DEVICE_INFO_SERIAL_NUMBER: return field(serial, 16, INFO_DATATYPE_STRING);
    case DEVICE_INFO_VERSION: return field(version, 32, INFO_DATATYPE_STRING);
    case DEVICE_INFO_TIMESTAMP_FREQUENCY: {
        const uint64_t frequency = 1000000;  // buffer time stamps are in microseconds
        return field(&frequency, sizeof frequency, INFO_DATATYPE_UINT64);
    }
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

// ---------------------------------------------------------------- life cycle

// The device's ports as the node-map loader sees them.
class CGentlDevice::PortView : public ModulePort {
public:
    // Keeps a plain reference to the device. The load functions create a view on the stack for a
    // single load, so it does not outlive its owner.
    explicit PortView(CGentlDevice& owner) : owner_(owner) {}
    int32_t port_num_urls(int kind, uint32_t* count) override { return owner_.GetNumPortURLs(kind, count); }
    int32_t port_url_info(int kind, uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                          size_t* size) override {
        return owner_.GetPortURLInfo(kind, index, cmd, type, buffer, size);
    }
    int32_t port_read(int kind, uint64_t address, void* buffer, size_t* size) override {
        return owner_.ReadPort(kind, address, buffer, size);
    }
    int32_t port_info(int kind, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override {
        return owner_.GetPortInfo(kind, cmd, type, buffer, size);
    }
    // A kind that is neither device nor remote device stores its name as the stream's.
    void set_xml_file_name(int kind, const std::string& name) override {
        (kind == KIND_DEVICE ? owner_.device_xml_name_
                             : kind == KIND_REMOTE_DEVICE ? owner_.remote_xml_name_ : owner_.stream_xml_name_) = name;
    }

private:
    CGentlDevice& owner_;
};

CGentlDevice::CGentlDevice() = default;

CGentlDevice::~CGentlDevice() {
    // Close leaves the node maps standing, so they are destroyed here after the streams are gone
    // and the card is closed. Maps that were never loaded fail the validity test and are skipped.
    Close();
    for (NodeMapHolder* map : {&device_map_, &remote_map_, &stream_map_})
        if (map->_IsValid()) map->_Destroy();
}

uint32_t CGentlDevice::card_index() const { return card_index_; }

uint32_t CGentlDevice::global_slot_number() const {
    // Numbers slots across cards, which keeps the user-set names of two cards apart (see
    // user_set_place). Without a slot, the slot part counts as 0.
    return (slot_ ? slot_->slot_index : 0) + kSlotsPerCard * card_index_;
}

// The upper bytes are masked off, so 0x302 and 0x002 compare alike. Without a slot the answer is
// false.
bool CGentlDevice::standard_board() const { return slot_ && (slot_->board_version & 0xff) == kBoardClassQuad; }

const card_handle* CGentlDevice::interface_card() const {
    return slot_ && slot_->owner ? &slot_->owner->card() : nullptr;
}

// Undo for a Create that fails. Dropping the stream list without deleting objects is enough, since
// the entry Create adds has a null object until OpenDataStream fills it. The card is closed
// separately by the failure paths that had already connected it.
void CGentlDevice::release_creation() {
    streams.clear();
    stream_ids_.reset();
    id_.clear();
}

bool CGentlDevice::Create(const char* id, interface_device_slot* slot, uint32_t card_index,
                          link_assignment* assignment, link_request* request) {
    // LoadDeviceNodeMap takes this same lock again further down, so device_lock has to allow
    // re-entry by the thread that holds it.
    CGenTLAutoLock hold(&library().device_lock);
    if (!id || !slot) return false;
    // A repeated call succeeds without looking at the new slot, card index or link arguments.
    if (created()) return true;
    id_ = id;
    slot_ = slot;
    card_index_ = card_index;
    try {
        stream_ids_ = std::make_unique<CRingAutoMem>(8);
    } catch (const std::bad_alloc&) {
        release_creation();
        return false;
    }
    if (connect_card(&card_, card_index, assignment, request, false) != 0) {
        GENTL_LOGN(LOG_ERROR, "Create Device%d Error\n", assignment ? static_cast<int>(assignment->port_index) : -1);
        release_creation();
        return false;
    }
    // The configuration that write_remote compares with and Reconnect falls back to. Without a
    // link request it starts as 1.
    link_config_ = request ? request->result : 1;
    // Has to run before LoadDeviceNodeMap, because GetPortURLInfo builds the device URL from the
    // archive chosen here.
    choose_xml_zips();
    GENTL_LOGN(LOG_INFO, "device url:%s, card_version=0x%x\n", device_archive_, slot->board_version);
    if (read_camera_xml_url() != GC_ERR_SUCCESS) {
        close_card(&card_);
        release_creation();
        return false;
    }
    // The stream list: one stream, "stream0".
    const std::string stream_id = "stream0";
    stream_ids_->Push(RingBlock{stream_id.c_str(), stream_id.size() + 1});
    // The list must be filled before the node map is loaded: the loader comes back through
    // PortView to the port functions, and those answer GC_ERR_NOT_INITIALIZED while streams is
    // empty.
    streams.push_back(HandleEntry{stream_id, 0, nullptr});
    if (LoadDeviceNodeMap() != GC_ERR_SUCCESS) {
        close_card(&card_);
        release_creation();
        GENTL_LOGN(LOG_ERROR, "device xml notemap error\n");
        return false;
    }
    // The slot's settings are copied once the card, the XML URL and the node map are in place, so
    // a failed Create leaves these record fields as they were.
    const device_parameters& p = slot->parameters;
    record_.scan_mode = p.scan_mode;
    // A slot without a line height takes the default one.
    record_.line_height_setting = record_.line_height = p.line_height != 0 ? p.line_height : kLineHeightFallback;
    record_.frames_per_buffer = p.frames_per_buffer;
    record_.multi_frame_height = p.multi_frame_height;
    record_.dma_delay_unit = p.dma_delay_unit;
    record_.remote_packet_size = p.remote_packet_size;
    record_.line_mode = record_.line_mode_register = p.scan_mode == kLineScan ? 1 : 0;
    parent_ = slot->owner;
    return true;
}

// Resets the user-set state as well as choosing the archive, so each successful connect in Create
// starts from the same user-set values.
void CGentlDevice::choose_xml_zips() {
    device_archive_ = device_archive_for(slot_ ? slot_->board_version : 0);
    user_set_ = UserSetControl{0, {1, 1, 0}, 0};
}

int32_t CGentlDevice::Close() {
    CGenTLAutoLock hold(&library().device_lock);
    // A second close, such as the destructor's after an explicit one, ends here with success.
    if (!created()) return GC_ERR_SUCCESS;
    stream_ids_->ReleaseBlocks();
    stream_ids_.reset();
    id_.clear();
    for (HandleEntry& entry : streams) {
        auto* stream = static_cast<CGentlDataStream*>(entry.object);
        // The entry is cleared before the delete, so nothing that runs during the stream's
        // destruction finds the dying object in the list. ReleaseStream clears entries without
        // erasing them, so it could be called from there without upsetting this loop.
        entry.object = nullptr;
        delete stream;
    }
    streams.clear();
    // Zero means no remote port: the next GetPort makes the number up again.
    remote_port = 0;
    // Comes after the streams are deleted, since each was opened with a pointer to card_. The DMA
    // is stopped while the handle can still reach the board.
    if (card_is_open(&card_)) {
        dma_stop(&card_);
        close_card(&card_);
    }
    // The slot goes back to the interface as the last step, when the streams are gone and the card
    // is closed, and no member is used after it.
    if (slot_ && slot_->owner) slot_->owner->ReleaseDevice(slot_->slot_index);
    return GC_ERR_SUCCESS;
}

int32_t CGentlDevice::GetInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&library().device_lock);
    if (!created()) return GC_ERR_NOT_INITIALIZED;
    char id[sizeof record_.id];
    // The ID query copies 16 bytes whole, more than a short id_ holds, so the text is first placed
    // in an array as wide as the record's field.
    fill_text_field(id, id_.c_str());
    return query_device_info(id, record_.vendor, record_.model, record_.version, record_.serial, record_.user_id,
                             kDeviceAccessOpen, cmd, type, buffer, size);
}

int32_t CGentlDevice::GetNumDataStreams(uint32_t* count) {
    CGenTLAutoLock hold(&library().device_lock);
    if (!created()) return GC_ERR_NOT_INITIALIZED;
    if (!count) return GC_ERR_INVALID_PARAMETER;
    *count = static_cast<uint32_t>(stream_ids_->Count());
    return GC_ERR_SUCCESS;
}

int32_t CGentlDevice::GetDataStreamID(uint32_t index, char* buffer, size_t* size) {
    CGenTLAutoLock hold(&library().device_lock);
    if (!created()) return GC_ERR_NOT_INITIALIZED;
    return stream_ids_->Get(index, buffer, size);
}

int32_t CGentlDevice::OpenDataStream(const char* id, DS_HANDLE* stream) {
    CGenTLAutoLock hold(&library().device_lock);
    if (!created()) return GC_ERR_NOT_INITIALIZED;
    if (!id || !stream) return GC_ERR_INVALID_PARAMETER;
    for (HandleEntry& entry : streams) {
        if (entry.id != id) continue;
        // One open object per entry: a second open is refused until ReleaseStream or Close clears
        // the entry.
        if (entry.object) return GC_ERR_RESOURCE_IN_USE;
        auto* opened = new (std::nothrow) CGentlDataStream;
        if (!opened) return GC_ERR_NOT_INITIALIZED;
        if (!opened->Open(entry.id.c_str(), &card_, this, entry.index)) {
            delete opened;  // its close releases nothing: the stream never reached the list
            return GC_ERR_INVALID_ID;
        }
        // Entered after Open has succeeded, so the acquiring checks elsewhere and Close meet only
        // opened streams in the list.
        entry.object = opened;
        *stream = opened;
        return GC_ERR_SUCCESS;
    }
    return GC_ERR_INVALID_ID;
}

// Forgets the stream without deleting it; the object stays with the caller. An index outside the
// list clears no entry, but the node map and its port still go.
void CGentlDevice::ReleaseStream(uint32_t index) {
    CGenTLAutoLock hold(&library().device_lock);
    if (index < streams.size()) streams[index].object = nullptr;
    // The stream's node map goes with its stream, so a new stream never meets a map over a deleted one.
    if (stream_map_._IsValid()) stream_map_._Destroy();
    // Follows the map's destruction, because the map was loaded with a raw pointer to this port.
    stream_port_.reset();
}

int32_t CGentlDevice::GetParentIF(IF_HANDLE* iface) {
    CGenTLAutoLock hold(&library().device_lock);
    if (!iface) return GC_ERR_INVALID_PARAMETER;
    *iface = parent_;
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------- node maps

int32_t CGentlDevice::LoadDeviceNodeMap() {
    CGenTLAutoLock hold(&library().device_lock);
    try {
        // A map that is already valid is kept, so repeated calls cost nothing and cannot replace a
        // map in use.
        if (!device_map_._IsValid()) {
            // The loader receives the bare pointer, so the shared pointer is kept in a member for
            // as long as the map may use the port.
            device_port_ = std::make_shared<CJxIport>(static_cast<PORT_HANDLE>(this), KIND_DEVICE);
            PortView view(*this);
            device_map_ = load_node_map_from_url(view, KIND_DEVICE, device_port_.get(), LoaderMessages::device);
        }
        return device_map_._IsValid() ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    } catch (...) {
        // Exceptions from loading the XML are turned into a status here, since callers work with
        // status codes.
        return FEATURE_ERR_EXCEPTION;
    }
}

int32_t CGentlDevice::LoadStreamNodeMap(uint32_t index) {
    CGenTLAutoLock hold(&library().device_lock);
    // The port needs the stream object as its handle, so the stream has to be open before its node
    // map can be loaded.
    if (index >= streams.size() || !streams[index].object) return GC_ERR_ERROR;
    try {
        if (!stream_map_._IsValid()) {
            stream_port_ = std::make_shared<CJxIport>(static_cast<PORT_HANDLE>(streams[index].object), KIND_DATA_STREAM);
            PortView view(*this);
            stream_map_ = load_node_map_from_url(view, KIND_DATA_STREAM, stream_port_.get(), LoaderMessages::device);
        }
        return stream_map_._IsValid() ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

int32_t CGentlDevice::load_remote_node_map() {
    CGenTLAutoLock hold(&library().device_lock);
    try {
        // GetPort sets remote_port before it comes here. With no port number and no earlier map
        // there is nothing to load, and the call logs and fails.
        if (remote_port != 0 && !remote_map_._IsValid()) {
            remote_port_adapter_ =
                std::make_shared<CJxIport>(reinterpret_cast<PORT_HANDLE>(remote_port), KIND_REMOTE_DEVICE);
            PortView view(*this);
            remote_map_ = load_node_map_from_url(view, KIND_REMOTE_DEVICE, remote_port_adapter_.get(), LoaderMessages::device);
            // Done on the first load alone, since later calls find the map valid and skip this
            // branch.
            release_stale_parameter_lock();
        } else if (!remote_map_._IsValid()) {
            GENTL_LOGN(LOG_ERROR, "RemoteDevice=%d, remote_nodemap=%d\n", static_cast<int>(remote_port), 0);
        }
        return remote_map_._IsValid() ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

void CGentlDevice::release_stale_parameter_lock() {
    if (!remote_map_._IsValid()) return;
    for (const HandleEntry& entry : streams)
        if (entry.object && static_cast<CGentlDataStream*>(entry.object)->acquiring()) return;
    // No stream of this device acquires, so nothing holds the camera's parameters: a lock left by a consumer that
    // ended during an acquisition (killed, or gone without stopping) would keep Width and the like read-only.
    // Cameras without the feature answer an error, which changes nothing.
    int64_t locked = 0;
    if (get_integer_feature(remote_map_, "TLParamsLocked", &locked) == GC_ERR_SUCCESS && locked != 0)
        set_integer_feature(remote_map_, "TLParamsLocked", 0);
}

int32_t CGentlDevice::LoadProducerXml(const char* archive, void* buffer, size_t* size) {
    if (!size) return GC_ERR_INVALID_PARAMETER;
    // A null buffer serves as a size query, which is how GetPortURLInfo uses it. Of the failures,
    // -1 is the one logged; the others are returned silently.
    const int32_t status = read_module_zip(library().producer_folder, archive, buffer, size);
    if (status == -1)
        GENTL_LOGN(LOG_ERROR, "Device Load %s Error\n", (module_xml_folder(library().producer_folder) + archive).c_str());
    return status;
}

// ---------------------------------------------------------------- remote device

int32_t CGentlDevice::read_camera_xml_url() {
    uint32_t address = 0;
    int64_t size = 4;
    // Two steps: the register at 0x18 holds the address of the URL text, and the text itself is
    // then read from that address.
    int32_t r = remote_device_read(&card_, kBootXmlUrlAddress, &address, &size, false, false, kBootstrapStride);
    if (r != 0) {
        GENTL_LOG2(LOG_ERROR, "read urlAddress error: %d\n", "read urlAddress error: %d\n", r);
        return r;
    }
    xml_url_address_ = address;
    GENTL_LOG2(LOG_INFO, "read urlAddress:0x%X\n", "read urlAddress:0x%X\n", address);
    // One byte longer than the read, so a URL that fills its 128 bytes without a terminator still
    // ends inside the array.
    char text[kCameraUrlBytes + 1] = {};
    size = kCameraUrlBytes;
    r = remote_device_read(&card_, address, text, &size, true, true, kBootstrapStride);
    if (r != 0) {
        GENTL_LOG2(LOG_ERROR, "read url error: %d\n", "read url error: %d\n", r);
        return r;
    }
    text[kCameraUrlBytes] = '\0';
    GENTL_LOG2(LOG_INFO, "read url:%s\n", "read url:%s\n", text);
    const std::string url = text;
    const std::optional<XmlUrl> parsed = parse_xml_url(url);
    if (!parsed) return -1;
    // The camera's URL always names the XML's place in its memory, also for a file.
    if (!parsed->has_place) {
        GENTL_LOGN(LOG_ERROR, "camera xml url names no address and size: %s\n", url.c_str());
        return -1;
    }
    // Stored after both checks have passed, so a URL that cannot be used leaves these members
    // unchanged. GetPortURLInfo later gives out camera_url_ as it was read here.
    camera_xml_address_ = parsed->address;
    camera_xml_size_ = parsed->length;
    camera_url_ = url;
    GENTL_LOG2(LOG_INFO, "Init Camera Addr(0x%08X) Size(%" PRId64 ")\n", "Init Camera Addr(0x%08X) Size(%" PRId64 ")\n",
               static_cast<unsigned>(camera_xml_address_), static_cast<int64_t>(camera_xml_size_));
    return GC_ERR_SUCCESS;
}

// A repeated call keeps the port number and a loaded node map, but writes the pixel flag and reads
// the camera's features and geometry again.
int32_t CGentlDevice::GetPort(PORT_HANDLE* port) {
    if (!port) return GC_ERR_INVALID_PARAMETER;
    if (!created()) return GC_ERR_NOT_INITIALIZED;
    // The handle is a made-up number, not an address: card 1, slot 2 gives 100 + 17 + 2 = 119.
    // Adding 17 keeps card 0, slot 0 away from 0, which stands for no port.
    if (slot_ && slot_->owner && remote_port == 0)
        remote_port = static_cast<uintptr_t>(static_cast<int64_t>(
            static_cast<int32_t>(card_index_ * 100 + 17 + slot_->slot_index)));
    if (connect_remote_device() != GC_ERR_SUCCESS) return GC_ERR_ERROR;
    // The result is not checked: a camera without a readable Width or Height still gets its port,
    // and the record keeps its earlier geometry.
    ReadCameraGeometry();
    *port = reinterpret_cast<PORT_HANDLE>(remote_port);
    return GC_ERR_SUCCESS;
}

int32_t CGentlDevice::connect_remote_device() {
    // The node map comes first, because the pixel-format flag is worked out from the camera's
    // PixelFormat feature in it.
    const int32_t status = load_remote_node_map();
    if (status != GC_ERR_SUCCESS) return status;
    set_pixel_format_flag();
    return read_remote_features(&card_, &record_, false);
}

void CGentlDevice::set_pixel_format_flag() {
    int64_t code = 0;
    // When the camera's format cannot be read, the board's flag stays as it was and connecting
    // goes on. A failed flag write does not stop it either.
    if (get_integer_feature(remote_map_, "PixelFormat", &code) != GC_ERR_SUCCESS) return;
    write_pixel_format_flag(CxpToPfnc(static_cast<uint64_t>(code)));
}

int32_t CGentlDevice::write_pixel_format_flag(uint64_t pfnc) {
    const uint32_t flag = static_cast<uint32_t>(is_flagged_pixel_format(pfnc));
    int32_t r = set_card_reg(&card_, kBoardPixelFlag, &flag, sizeof flag);
    if (r == 0) {
        // The flag must be in its register before the strobe is written. When the flag write
        // fails, the strobe is left out and that error is returned.
        const uint32_t one = 1;
        r = set_card_reg(&card_, kBoardPixelApply, &one, sizeof one);
    }
    return r;
}

int32_t CGentlDevice::ReadCameraGeometry() {
    // Works on a copy that starts from the recorded values, so a failure changes nothing in the
    // record and a mode that sets no ISP size keeps the earlier one.
    CameraGeometry geometry = current_geometry();
    const int32_t status = camera_geometry(&geometry);
    if (status == GC_ERR_SUCCESS) {
        record_.camera_width = geometry.camera_width;
        record_.camera_height = geometry.camera_height;
        record_.isp_width = geometry.isp_width;
        record_.isp_lines = geometry.isp_lines;
    }
    return status;
}

CGentlDevice::CameraGeometry CGentlDevice::current_geometry() const {
    return CameraGeometry{record_.camera_width, record_.camera_height, record_.isp_width, record_.isp_lines};
}

int32_t CGentlDevice::camera_geometry(CameraGeometry* geometry) const {
    int64_t width = 0, height = 0;
    int32_t status = get_integer_feature(remote_map_, "Width", &width);
    if (status != GC_ERR_SUCCESS) return status;
    // Width and height are both read before the result is touched, so a failure here does not
    // leave a new width beside an old height.
    status = get_integer_feature(remote_map_, "Height", &height);
    if (status != GC_ERR_SUCCESS) return status;
    geometry->camera_width = static_cast<uint32_t>(width);
    geometry->camera_height = static_cast<uint32_t>(height);
    int64_t mode = 0;
    // A device map without this feature, or one that is not loaded, is treated as mode 0.
    if (get_integer_feature(device_map_, "IspZKFuncMode", &mode) != GC_ERR_SUCCESS) mode = 0;
    // Widened to 64 bits so that the products below do not wrap before bounded caps them.
    const uint64_t w = geometry->camera_width, h = geometry->camera_height, n = record_.isp_count;
    switch (mode) {
    // Keeps the camera's width and multiplies the lines by the count: 1920 x 1080 with a count of
    // 4 gives width 1920 and 4320 lines.
    case 0:
        geometry->isp_width = static_cast<uint32_t>(w);
        geometry->isp_lines = bounded(h, n, w);
        break;
    // The width comes from the camera's height and there is one line per count: height 1080 with a
    // count of 4 gives width 8640 and 4 lines. Mode 2 does the same from the camera's width, so
    // 1920 gives 15360.
    case 1:
        geometry->isp_width = static_cast<uint32_t>(h * 8);
        geometry->isp_lines = bounded(1, n, geometry->isp_width);
        break;
    case 2:
        geometry->isp_width = static_cast<uint32_t>(w * 8);
        geometry->isp_lines = bounded(1, n, geometry->isp_width);
        break;
    // Other modes leave the ISP values the caller passed in.
    default: break;
    }
    return GC_ERR_SUCCESS;
}

// A link configuration that does not take leaves the camera as it was: the card handle's reconnect leaves it
// answering (at CXP3_X1 or where Discovery found it), and from there the configuration it had is set again.
// The stored code follows what the camera runs; the log says why the write was refused.
int32_t CGentlDevice::Reconnect(uint32_t link_config) {
    const int32_t r = reconnect_card(&card_, link_config);
    if (r == 0) return 0;
    // Still the old configuration: write_remote stores the new one only after this function has
    // reported success.
    const uint32_t before = link_config_;
    const int32_t back = reconnect_card(&card_, before);
    if (back == 0) {
        GENTL_LOGN(LOG_ERROR, "ConnectionConfig 0x%05X (%s) refused: res(%d), %s; the camera stays at %s\n", link_config,
                   link_config_name(link_config), r, cxp_result_text(r), link_config_name(before));
        // The first refusal is returned although the way back worked, so the caller learns that
        // its write did not take.
        return r;
    }
    const tDiscoveryStatus status = card_.camera ? card_.camera->get_discovery_status() : tDiscoveryStatus{};
    // Rebuilt in the register's layout, with the link count from bit 16 up: speed code 0x48 on 4
    // links gives 0x40048.
    link_config_ = status.speed_code + (status.detected_link_count << 16);
    GENTL_LOGN(LOG_ERROR,
               "ConnectionConfig 0x%05X (%s) refused: res(%d), %s; %s not reached again (res %d): the camera runs "
               "0x%05X\n",
               link_config, link_config_name(link_config), r, cxp_result_text(r), link_config_name(before), back,
               link_config_);
    return r;
}

int32_t CGentlDevice::read_remote(uint64_t address, void* buffer, size_t* size) {
    // Saved because each attempt overwrites *size with the count it read, and a retry must ask for
    // the full length again.
    const size_t requested = *size;
    const uint32_t stride = record_.remote_packet_size >= kRemoteStrideMin ? record_.remote_packet_size
                                                                            : kRemoteStrideDefault;
    auto read = [&](uint32_t piece) {
        int64_t n = static_cast<int64_t>(requested);
        const int32_t r = remote_device_read(&card_, static_cast<uint32_t>(address), buffer, &n, false, true, piece);
        *size = static_cast<size_t>(std::max<int64_t>(n, 0));
        return r;
    };
    int32_t r = read(stride);
    // Reads of up to 100 bytes are single transactions and are not retried.
    if (requested > kRemoteStrideDefault && requested >= stride && r == kCameraCrcError) {
        r = read(kRemoteStrideMin);
        if (r == kCameraCrcError) r = read(kRemoteStrideSmallest);
    }
    // The error is logged once, after the retries, and not for an attempt that a smaller piece
    // made good.
    if (r == kCameraCrcError)
        GENTL_LOG2(LOG_ERROR, "相机 XML CRC 校验错误, 请检查线路通讯!\n", "Camera Xml Crc Error!\n");
    return r;
}

int32_t CGentlDevice::write_remote(uint64_t address, const void* buffer, size_t* size) {
    if (address == kBootConnectionConfig && *size >= 4) {
        // Swapped to compare with link_config_, which is kept in host order: the raw word
        // 0x48000400 becomes 0x00040048.
        const uint32_t value = __builtin_bswap32(read_u32(buffer));
        // Checked before the busy test, so writing the current configuration again succeeds even
        // during an acquisition and does not reconnect the links.
        if (value == link_config_) return GC_ERR_SUCCESS;
        // Moving the links under a running DMA would corrupt the frames in flight.
        for (const HandleEntry& entry : streams)
            if (entry.object && static_cast<CGentlDataStream*>(entry.object)->acquiring()) return GC_ERR_BUSY;
        const int32_t r = Reconnect(value);
        // Stored on success alone. After a failure Reconnect has already left link_config_ at what
        // the camera runs, and storing value would hide that.
        if (r == 0) link_config_ = value;
        return r;
    }
    // Unlike read_remote, a packet size below 64 is passed on as 0 here and not replaced by 100.
    const uint32_t stride = record_.remote_packet_size >= kRemoteStrideMin ? record_.remote_packet_size : 0;
    const int32_t r = remote_device_write(&card_, static_cast<uint32_t>(address), buffer,
                                          static_cast<int64_t>(*size), true, stride);
    // Used for the log lines below; a write shorter than 4 bytes shows as 0, so nothing is read
    // past the buffer.
    const uint32_t first = *size >= 4 ? read_u32(buffer) : 0;
    if (address == kBootAcquisitionStop) GENTL_LOGN(LOG_INFO, "Write AcquisitionStop:%d, buf:0x%x\n", r, first);
    if (address == kBootAcquisitionStart) GENTL_LOGN(LOG_INFO, "Write AcquisitionStart:%d, buf:0x%x\n", r, first);
    return r;
}

// ---------------------------------------------------------------- ports

int32_t CGentlDevice::GetNumPortURLs(int kind, uint32_t* count) {
    // A filled stream list marks a device that is ready for port calls: Create fills it before
    // loading the first node map, and Close empties it.
    if (streams.empty()) return GC_ERR_NOT_INITIALIZED;
    if (!count) return GC_ERR_INVALID_PARAMETER;
    if (kind != KIND_DEVICE && kind != KIND_REMOTE_DEVICE && kind != KIND_DATA_STREAM) {
        *count = 0;
        return GC_ERR_NOT_AVAILABLE;
    }
    *count = 1;
    return GC_ERR_SUCCESS;
}

int32_t CGentlDevice::GetPortURLInfo(int kind, uint32_t /*index*/, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                                     size_t* size) {
    if (streams.empty()) return GC_ERR_NOT_INITIALIZED;
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    if (kind == KIND_DEVICE || kind == KIND_DATA_STREAM) {
        const char* archive = kind == KIND_DEVICE ? device_archive_ : kStreamArchive;
        // The archive's size goes into the URL: a missing archive is logged and the URL is not available.
        size_t archive_size = 0;
        // A null buffer asks for the size alone. The other commands skip this step, so they do not
        // depend on the archive being present.
        if (cmd == URL_INFO_URL && LoadProducerXml(archive, nullptr, &archive_size) != GC_ERR_SUCCESS)
            return GC_ERR_NOT_AVAILABLE;
        return module_url_info(library().producer_folder, archive, kind == KIND_DEVICE ? kModuleDevice : kModuleDataStream,
                               cmd, type, buffer, size);
    }
    if (kind != KIND_REMOTE_DEVICE) return GC_ERR_NOT_AVAILABLE;
    if (cmd == URL_INFO_URL) return copy_info_string(camera_url_.c_str(), type, buffer, size);
    // The schema and file version commands lie next to each other in the GenTL numbering, so one
    // range covers them, and each part is reported as 1.
    if (cmd >= URL_INFO_SCHEMA_VER_MAJOR && cmd <= URL_INFO_FILE_VER_SUBMINOR) {
        const int32_t one = 1;
        return copy_info_value(INFO_DATATYPE_INT32, type, &one, buffer, size);
    }
    return GC_ERR_NOT_IMPLEMENTED;
}

int32_t CGentlDevice::GetPortInfo(int kind, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (streams.empty()) return GC_ERR_NOT_INITIALIZED;
    if (cmd > PORT_INFO_PORTNAME || (kind != KIND_DEVICE && kind != KIND_REMOTE_DEVICE && kind != KIND_DATA_STREAM))
        return GC_ERR_NOT_AVAILABLE;
    // Without a slot or an interface record, the vendor and model of the local ports come out as
    // empty texts.
    const CardInterfaceRecord* r = slot_ && slot_->owner ? slot_->owner->record() : nullptr;
    const char* if_vendor = r ? r->vendor.c_str() : "";
    const char* if_model = r ? r->model.c_str() : "";
    // Declared outside the branch because the identity takes their c_str() pointers, which must
    // stay valid until module_port_info has returned.
    std::string camera_vendor, camera_model;
    // The camera's names are fetched for the two commands that need them, which spares the others
    // a feature read. A name that cannot be read stays empty.
    if (kind == KIND_REMOTE_DEVICE && (cmd == PORT_INFO_VENDOR || cmd == PORT_INFO_MODEL)) {
        get_string_feature(remote_map_, "DeviceVendorName", &camera_vendor);
        get_string_feature(remote_map_, "DeviceModelName", &camera_model);
        camera_vendor = camera_vendor.substr(0, 127);
        camera_model = camera_model.substr(0, 127);
    }
    // The device's own identity is the starting point; the camera and stream kinds replace it
    // whole.
    PortIdentity identity{id_.c_str(), if_vendor, if_model, "CXP", "TLDevice", "DevicePort"};
    if (kind == KIND_REMOTE_DEVICE)
        identity = PortIdentity{id_.c_str(), camera_vendor.c_str(), camera_model.c_str(), "CXP", "Device", "Device",
                                kRemotePortVersion, true};
    else if (kind == KIND_DATA_STREAM)
        identity = PortIdentity{"stream0", if_vendor, if_model, "CXP", "TLDataStream", "StreamPort", kStreamPortVersion};
    return module_port_info(identity, cmd, type, buffer, size);
}

int32_t CGentlDevice::ReadPort(int kind, uint64_t address, void* buffer, size_t* size) {
    if (streams.empty()) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    switch (kind) {
    case KIND_DEVICE: return read_device_register(address, buffer, size);
    case KIND_REMOTE_DEVICE: return read_remote(address, buffer, size);
    case KIND_DATA_STREAM: return read_stream_register(address, buffer, size);
    default: return GC_ERR_NOT_AVAILABLE;
    }
}

int32_t CGentlDevice::WritePort(int kind, uint64_t address, const void* buffer, size_t* size) {
    if (streams.empty()) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    switch (kind) {
    case KIND_DEVICE: return write_device_register(address, buffer, size);
    case KIND_REMOTE_DEVICE: return write_remote(address, buffer, size);
    // The stream's registers can be read but not written, so a write fails whatever its address.
    case KIND_DATA_STREAM: return GC_ERR_INVALID_ADDRESS;
    default: return GC_ERR_NOT_AVAILABLE;
    }
}

// ---------------------------------------------------------------- user sets

bool CGentlDevice::user_set_place(UserSetPlace* place) {
    const card_handle* c = interface_card();
    // False tells the caller that there is no place for user sets: no interface card is known, or
    // user sets are switched off on it.
    if (!c || !c->open_user_set) return false;
    // The number runs across cards, so each device gets its own names: card 0, slot 2 gives
    // "open_userset_dev_2" and "userset_dev_2". The default set has a fixed name and is shared.
    const std::string n = std::to_string(global_slot_number());
    place->settings_path = c->settings_path;
    place->key = "open_userset_dev_" + n;
    place->user_name = "userset_dev_" + n;
    place->default_name = "default_dev";
    place->user_file = c->userset_folder + place->user_name;
    place->default_file = c->userset_folder + "default_dev.json";
    // The key is also kept in the slot, which belongs to the interface and not to this object.
    if (slot_) slot_->user_set_key = place->key;
    return true;
}

int32_t CGentlDevice::LoadUserSet(bool read_ini, bool use) {
    // The place is handed over as a callback and the lock by reference, so this function neither
    // takes device_lock nor works out the paths itself. user_set_ goes along as the state of this
    // device's sets.
    return load_user_set(this, library().device_lock, [this](UserSetPlace* p) { return user_set_place(p); }, user_set_,
                         read_ini, use);
}

int32_t CGentlDevice::SaveUserSet(bool write_ini, bool enable, bool save) {
    return save_user_set(this, library().device_lock, [this](UserSetPlace* p) { return user_set_place(p); }, write_ini,
                         enable, save);
}

}  // namespace cxp::producer
