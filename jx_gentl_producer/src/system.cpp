/*
 * Implements the system module: it locates the producer's folder, fills the library-wide
 * information record, and lists, opens, resolves and closes the interfaces of the installed
 * boards. Init must succeed first, since it creates interface_ids_, whose absence the other calls
 * take as not initialized. Board records become an ID list in UpdateInterfaceList, the ID list
 * becomes handle entries, and OpenInterface puts an object into an entry. The calls on these lists
 * share lock_, which the same thread must be able to take again because they call one another
 * while holding it.
 */
#include "system.h"

#include "handle_list.h"
#include "interface.h"
#include "status_text.h"

#include <cxp_board/card_ini.h>

#include <GenApi/NodeMapFactory.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace cxp::producer {
namespace {

constexpr size_t kFolderCapacity = 1024;  // the producer folder with its NUL


// Splits a folder list at ';' and ':' (the separators of the GenTL path variables on this platform).
std::vector<std::string> split_folders(const char* value) {
    // Empty pieces are dropped, so "/a;;/b:" gives "/a" and "/b".
    std::vector<std::string> folders;
    std::string current;
    for (const char* p = value; *p; ++p) {
        if (*p == ';' || *p == ':') {
            if (!current.empty()) folders.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) folders.push_back(current);
    return folders;
}

}  // namespace

// Stores the first listed folder that holds the producer file, with a trailing slash, and returns
// 0, or -1 when none does. The second variable is consulted only when the first is unset, not when
// the first names folders without the file.
int find_cti_folder() {
    const char* value = std::getenv("GENICAM_GENTL64_PATH");
    if (!value) {
        GENTL_LOGN(LOG_ERROR, "GENICAM_GENTL64_PATH Get NULL\n");
        value = std::getenv("GENICAM_GENTL64_PATH_2ND");
        if (!value) return -1;
    }
    for (const std::string& entry : split_folders(value)) {
        // The folder, its separator and the NUL must fit the folder field.
        if (entry.size() + 2 > kFolderCapacity) {
            // An entry of 1022 characters still fits, as 1022 + 2 is 1024; one of 1023 is skipped
            // and the search goes on.
            GENTL_LOGN(LOG_WARN, "gentl_cti_path entry too long (%zu), skipped\n", entry.size());
            continue;
        }
        const std::string candidate = entry + "/" + kProducerFileName;
        // Opening for reading is just the test that the file exists and is readable; nothing is
        // read from it.
        std::FILE* f = std::fopen(candidate.c_str(), "rb");
        if (!f) continue;
        std::fclose(f);
        library().producer_folder = entry + "/";
        set_producer_folder(library().producer_folder);  // the board library's settings file lives there
        GENTL_LOGN(LOG_INFO, "gentl_cti_path is %s\n", library().producer_folder.c_str());
        return 0;
    }
    return -1;
}

// Needs the folder that find_cti_folder stored, so it runs after it. The path is refused when it
// does not fit whole, because a shortened path would name another file.
int32_t static_read_tl_info() {
    TLInfoRecord& record = library().tl_info;
    const std::string path = library().producer_folder + kProducerFileName;
    if (path.size() + 1 > sizeof record.path_name) return GC_ERR_NOT_AVAILABLE;
    std::memset(record.path_name, 0, sizeof record.path_name);
    std::memcpy(record.path_name, path.c_str(), path.size() + 1);
    // The parameter type accepts only 128-byte arrays, so sizeof gives the real field size;
    // snprintf cuts a longer text and still ends it with a NUL.
    auto put = [](char (&field)[128], const char* text) { std::snprintf(field, sizeof field, "%s", text); };
    put(record.id, "Brenly CXP");
    put(record.vendor, "Brenly");
    put(record.model, "CXP");
    put(record.version, kProducerVersion);
    put(record.tl_type, "CXP");
    put(record.file_name, kProducerFileName);
    put(record.display_name, "Brenly CXP");
    record.char_encoding = TL_CHAR_ENCODING_ASCII;
    record.gentl_major = 1;
    record.gentl_minor = 5;
    return GC_ERR_SUCCESS;
}

// The record's texts and numbers go through the copy_info helpers, which receive the caller's
// buffer and size unchanged. TL_INFO_NAME answers the bare file name and TL_INFO_PATHNAME the full
// path.
int32_t query_tl_info(const TLInfoRecord& record, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    switch (cmd) {
    case TL_INFO_ID: return copy_info_string(record.id, type, buffer, size);
    case TL_INFO_VENDOR: return copy_info_string(record.vendor, type, buffer, size);
    case TL_INFO_MODEL: return copy_info_string(record.model, type, buffer, size);
    case TL_INFO_VERSION: return copy_info_string(record.version, type, buffer, size);
    case TL_INFO_TLTYPE: return copy_info_string(record.tl_type, type, buffer, size);
    case TL_INFO_NAME: return copy_info_string(record.file_name, type, buffer, size);
    case TL_INFO_PATHNAME: return copy_info_string(record.path_name, type, buffer, size);
    case TL_INFO_DISPLAYNAME: return copy_info_string(record.display_name, type, buffer, size);
    case TL_INFO_CHAR_ENCODING: return copy_info_value(INFO_DATATYPE_INT32, type, &record.char_encoding, buffer, size);
    case TL_INFO_GENTL_VER_MAJOR: return copy_info_value(INFO_DATATYPE_UINT32, type, &record.gentl_major, buffer, size);
    case TL_INFO_GENTL_VER_MINOR: return copy_info_value(INFO_DATATYPE_UINT32, type, &record.gentl_minor, buffer, size);
    default: return GC_ERR_NOT_AVAILABLE;
    }
}

// ---------------------------------------------------------------- life cycle and lists

CTLSystem::~CTLSystem() {
    // Interfaces are closed before the system's node map goes away, and the map is destroyed here
    // while port_, a member, still exists.
    Close();
    if (node_map_._IsValid()) {
        GenApi::CNodeMapFactory::ClearCache();
        node_map_._Destroy();
    }
}

// Folder and information record come first because the node map is loaded from that folder. A
// missing folder, a path that is too long or lack of memory fails the call; a node map that does
// not load is logged and the system stays usable without it.
bool CTLSystem::Init(uint32_t capacity) {
    CGenTLAutoLock hold(&lock_);
    if (find_cti_folder() != 0) return false;
    if (static_read_tl_info() != GC_ERR_SUCCESS) return false;
    // Both lists exist or neither does: if the second allocation fails, the first is dropped too,
    // so interface_ids_ alone can stand for the initialized state.
    try {
        if (!interfaces_) interfaces_ = std::make_unique<std::vector<HandleEntry>>();
        if (!interface_ids_) interface_ids_ = std::make_unique<CRingAutoMem>(static_cast<int32_t>(capacity));
    } catch (const std::bad_alloc&) {
        interfaces_.reset();
        interface_ids_.reset();
        return false;
    }
    // Clearing the records first keeps values of an earlier Init out of entries that the new scan
    // does not fill.
    for (CardInterfaceRecord& record : records_) record = CardInterfaceRecord{};
    interface_count_ = build_interface_records(records_.data(), kMaxInterfaceRecords);
    // Later loops and index checks use this count as the bound of records_, so it must not exceed
    // the array.
    if (interface_count_ > kMaxInterfaceRecords) interface_count_ = kMaxInterfaceRecords;
    capacity_ = capacity;
    if (CreateNodeMap() != GC_ERR_SUCCESS) GENTL_LOGN(LOG_ERROR, "system xml map error!\n");
    return true;
}

// Dropping interface_ids_ marks the system as closed, which makes a second Close return at once.
// The handle list itself is freed after the last interface has been deleted.
void CTLSystem::Close() {
    CGenTLAutoLock hold(&lock_);
    if (!interface_ids_) return;
    interface_ids_->ReleaseBlocks();
    interface_ids_.reset();
    capacity_ = 0;
    if (interfaces_) {
        // An interface stays listed while it closes: its devices' streams write camera features through ports
        // whose handles resolve through this list. Its close releases the entry itself.
        for (HandleEntry& entry : *interfaces_) {
            delete static_cast<CGentlInterface*>(entry.object);
            entry.object = nullptr;
        }
        interfaces_.reset();
    }
}

// Rebuilds the ID list from the records that Init collected; the boards are not scanned again. The
// timeout is not waited for: 0 reports no change, and another value compares the lists. With two
// records, the first update after Init reports a change and an immediate second one does not.
int32_t CTLSystem::UpdateInterfaceList(bool8_t* changed, uint64_t timeout) {
    CGenTLAutoLock hold(&lock_);
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    bool noted = false;
    if (timeout != 0) {
        CRingAutoMem fresh(static_cast<int32_t>(capacity_));
        for (uint32_t i = 0; i < interface_count_; ++i) {
            const std::string& id = records_[i].interface_id;
            // The stored length includes the NUL, so an ID of 10 characters is kept and later
            // reported as 11 bytes.
            fresh.Push(RingBlock{id.c_str(), id.size() + 1});
            GENTL_LOGN(LOG_DEBUG, "if_name_%d(%s), size(%" PRId64 ")\n", static_cast<int>(records_[i].card_index),
                       id.c_str(), static_cast<int64_t>(id.size() + 1));
        }
        noted = interface_ids_->Differs(fresh);
    }
    if (changed) *changed = noted ? 1 : 0;
    if (!noted) return GC_ERR_SUCCESS;

    int32_t status = GC_ERR_SUCCESS;
    auto rebuilt = rebuild_handle_list(*interface_ids_, *interfaces_, nullptr, true, &status);
    if (!rebuilt) return status;
    // The new list is taken over only when the rebuild returned one; otherwise its status goes to
    // the caller.
    interfaces_ = std::move(rebuilt);
    return GC_ERR_SUCCESS;
}

int32_t CTLSystem::GetNumInterfaces(uint32_t* count) {
    CGenTLAutoLock hold(&lock_);
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!count) return GC_ERR_INVALID_PARAMETER;
    *count = static_cast<uint32_t>(interface_ids_->Count());
    return GC_ERR_SUCCESS;
}

int32_t CTLSystem::GetInterfaceID(uint32_t index, char* id, size_t* size) {
    bool empty = true;
    {
        CGenTLAutoLock hold(&lock_);
        empty = !interfaces_ || interfaces_->empty();
    }
    // Lets a consumer ask for an ID without an earlier update call. The timeout only has to differ
    // from 0 for the list to be filled.
    if (empty) UpdateInterfaceList(nullptr, 5000);
    CGenTLAutoLock hold(&lock_);
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    int32_t status = interface_ids_->Get(index, id, size);
    // Get leaves the size unchanged for a short buffer, so it is asked again with a null buffer.
    // For an ID of 10 characters and a size of 4, the caller gets -1016 and a size of 11.
    if (status == GC_ERR_BUFFER_TOO_SMALL) interface_ids_->Get(index, nullptr, size);  // tell the needed size
    if (status != GC_ERR_SUCCESS)
        GENTL_LOGN(LOG_ERROR, "TLGetInterfaceID, index(%d), ID(0x%" PRIXPTR "), piSize(0x%" PRIXPTR "), res(%d)\n",
                   static_cast<int>(index), reinterpret_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(size), status);
    return status;
}

int32_t CTLSystem::GetInterfaceInfo(const char* id, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    // Unlike GetInterfaceID and OpenInterface, this call does not fill an empty list itself; it
    // answers -1002.
    if (!interface_ids_ || interface_ids_->Count() == 0 || !interfaces_ || interfaces_->empty())
        return GC_ERR_NOT_INITIALIZED;
    if (!id) return GC_ERR_INVALID_PARAMETER;
    const HandleEntry* entry = nullptr;
    for (const HandleEntry& e : *interfaces_)
        if (e.id == id) entry = &e;
    if (!entry) return GC_ERR_INVALID_ID;
    if (!type || !size) return GC_ERR_INVALID_PARAMETER;
    std::string text;
    switch (cmd) {
    case INTERFACE_INFO_ID: text = id; break;
    case INTERFACE_INFO_DISPLAYNAME: {
        // An entry whose index lies outside the records counts as one device. A count of 4 gives
        // the ID followed by "[4d4s]", while 0 and 1 both give "[1d1s]".
        const uint32_t n = entry->index < interface_count_ ? records_[entry->index].device_count : 1;
        text = n > 1 ? std::string(id) + "[" + std::to_string(n) + "d" + std::to_string(n) + "s]"
                     : std::string(id) + "[1d1s]";
        break;
    }
    case INTERFACE_INFO_TLTYPE: text = "CXP"; break;
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
    return copy_info_string(text.c_str(), type, buffer, size);
}

int32_t CTLSystem::OpenInterface(const char* id, IF_HANDLE* iface) {
    CGenTLAutoLock hold(&lock_);
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!interfaces_ || interfaces_->empty()) UpdateInterfaceList(nullptr, 5000);
    if (!id || !iface) return GC_ERR_INVALID_PARAMETER;
    HandleEntry* entry = nullptr;
    for (HandleEntry& e : *interfaces_)
        if (e.id == id) entry = &e;
    if (!entry) return GC_ERR_INVALID_ID;
    // An interface can be open once at a time; its entry must be released before it can be opened
    // again.
    if (entry->object) return GC_ERR_RESOURCE_IN_USE;
    if (entry->index >= interface_count_) return GC_ERR_INVALID_ID;
    auto* created = new (std::nothrow) CGentlInterface;
    if (!created) return GC_ERR_NOT_INITIALIZED;
    CardInterfaceRecord& record = records_[entry->index];
    // The owner is set before the record is handed to CreateNodeMap, so the new interface can
    // already find its system there.
    record.owning_system = this;
    if (!created->CreateNodeMap(id, &record)) {
        delete created;
        return GC_ERR_INVALID_ID;
    }
    // The entry is filled before LoadUserSet runs, so that the interface's handle already resolves
    // during that call. On the failure path above the entry stays null and a later open can try
    // again.
    entry->object = created;
    *iface = created;
    created->LoadUserSet(true, false);
    return GC_ERR_SUCCESS;
}

// Tells the kind of a handle by comparing it with each open interface and then asking that
// interface about its children. Entries without an object are skipped, and a closed system knows
// no handles. The object pointer may be null when just the kind of an interface is wanted.
int CTLSystem::resolve(void* handle, void** object) {
    CGenTLAutoLock hold(&lock_);
    if (!interfaces_) return KIND_UNKNOWN;
    for (const HandleEntry& entry : *interfaces_) {
        if (!entry.object) continue;
        auto* iface = static_cast<CGentlInterface*>(entry.object);
        if (handle == entry.object) {
            if (object) *object = iface;
            return KIND_INTERFACE;
        }
        const int kind = iface->resolve_child(handle, object);
        if (kind != KIND_UNKNOWN) return kind;
    }
    return KIND_UNKNOWN;
}

// Puts an interface that the caller already created into the entry with this ID, without building
// a node map or loading settings. Once listed, it is deleted by Close unless it was released
// before.
int32_t CTLSystem::AttachInterface(const char* id, CGentlInterface* iface, IF_HANDLE* handle) {
    CGenTLAutoLock hold(&lock_);
    if (!interfaces_) return GC_ERR_NOT_INITIALIZED;
    if (!id || !iface || !handle) return GC_ERR_INVALID_PARAMETER;
    for (HandleEntry& entry : *interfaces_) {
        if (entry.id != id) continue;
        if (entry.object) return GC_ERR_RESOURCE_IN_USE;
        entry.object = iface;
        *handle = iface;
        return GC_ERR_SUCCESS;
    }
    return GC_ERR_INVALID_ID;
}

// Empties the entry without deleting the object; an index out of range is ignored.
void CTLSystem::ReleaseInterface(int index) {
    CGenTLAutoLock hold(&lock_);
    if (interfaces_ && index >= 0 && static_cast<size_t>(index) < interfaces_->size())
        (*interfaces_)[static_cast<size_t>(index)].object = nullptr;
}

// Finds the entry by object for an interface that does not know its index. The ID stays listed, so
// the interface can be opened again.
void CTLSystem::ReleaseInterface(const CGentlInterface* iface) {
    CGenTLAutoLock hold(&lock_);
    if (!interfaces_ || !iface) return;
    for (HandleEntry& entry : *interfaces_)
        if (entry.object == iface) entry.object = nullptr;
}

int32_t CTLSystem::GetTLInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    return query_tl_info(library().tl_info, cmd, type, buffer, size);
}

// ---------------------------------------------------------------- system port

int32_t CTLSystem::GetNumPortURLs(uint32_t* count) {
    if (!count) return GC_ERR_INVALID_PARAMETER;
    *count = 1;
    return GC_ERR_SUCCESS;
}

// The index is ignored because GetNumPortURLs reports a single URL.
int32_t CTLSystem::GetPortURL(uint32_t /*index*/, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    return module_url_info(library().producer_folder, kSystemArchive, kModuleSystem, cmd, type, buffer, size);
}

int32_t CTLSystem::GetPortInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    const TLInfoRecord& tl = library().tl_info;
    const PortIdentity identity{tl.id, tl.vendor, tl.model, tl.tl_type, TLSystemModuleName, "TLPort"};
    return module_port_info(identity, cmd, type, buffer, size);
}

int32_t CTLSystem::CreateNodeMap() {
    CGenTLAutoLock hold(&lock_);
    try {
        // An existing map is kept, so a repeated Init does not load it again. The port is stored
        // in the member first because the loader gets just a raw pointer to it.
        if (!node_map_._IsValid()) {
            port_ = std::make_shared<CJxIport>(static_cast<PORT_HANDLE>(this), KIND_SYSTEM);
            node_map_ = load_node_map_from_url(*this, KIND_SYSTEM, port_.get());
        }
        return node_map_._IsValid() ? GC_ERR_SUCCESS : GC_ERR_ERROR;
    } catch (...) {
        // Exceptions of the node map library end here as a status, so Init can log the failure and
        // go on.
        return FEATURE_ERR_EXCEPTION;
    }
}

// These overrides adapt the system to the common port interface. The system has one port, so the
// kind is dropped except in port_read, which passes it on to ReadPort.
int32_t CTLSystem::port_num_urls(int, uint32_t* count) { return GetNumPortURLs(count); }
int32_t CTLSystem::port_url_info(int, uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    return GetPortURL(index, cmd, type, buffer, size);
}
int32_t CTLSystem::port_read(int kind, uint64_t address, void* buffer, size_t* size) {
    return ReadPort(kind, address, buffer, size);
}
int32_t CTLSystem::port_info(int, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
    return GetPortInfo(cmd, type, buffer, size);
}
void CTLSystem::set_xml_file_name(int, const std::string& name) { xml_file_name_ = name; }

}  // namespace cxp::producer
