/*
 * Keeps a tree of GenTL modules (system, interfaces, devices with their remote devices, data
 * streams) in step with what the producer reports. updata is the entry point: it makes sure the
 * producer is loaded, then open_system, open_if, open_device and open_ds descend one level each,
 * opening only what a record still lacks, so calling it again is a refresh. Null handles and null
 * buttons in the records are the state that tells each step what is left to do. The close
 * functions take the same tree apart, and the query functions at the end look records up by index
 * or handle.
 */
#include "vantio_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cti_functions.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_cap");

constexpr std::size_t kCtiPathBufferSize = 1024;
constexpr const char* kProducerFileFormat = "%scorvane_cxp.cti";

// Alias of the global function table that the producer calls below go through. It is not a member,
// so it is shared by all objects of the class. Entries tested for null before use may be absent
// from a producer; the others are called directly and rely on load_sdk having succeeded.
cti_function_table_t& cti = cti_function_table;

}  // namespace

// A failed init_sdk leaves a usable object without a tree: initialised_ stays false and updata
// tries again. The callbacks are not set yet at this point, which does no harm because init_sdk
// creates no nodes.
CJXVantioAPI::CJXVantioAPI(int language) : loader_(cti_function_rows(), cti_report_load), language_(language) {
    init_sdk();
}

// The order matters: closing the tree and GCCloseLib both call into the producer, so the library
// can be unloaded only after them. close_system still runs the destroy callback for existing
// buttons, so the callback's user object must be alive here.
CJXVantioAPI::~CJXVantioAPI() {
    if (system_ != nullptr) {
        close_system(system_);
        delete system_;
        system_ = nullptr;
    }
    if (initialised_ && cti.m_GCCloseLib != nullptr) {
        cti.m_GCCloseLib();
    }
    initialised_ = false;
    loader_.unload();
}

// Set the pair before the first updata. A button is destroyed through whichever callback and user
// are set at that later moment, not through those that created it. A node opened while no create
// callback is set has a null button, and a later refresh asks for it again.
void CJXVantioAPI::set_device_button_callback(void* user, create_button_fn create, destroy_button_fn destroy) {
    button_user_ = user;
    create_button_ = create;
    destroy_button_ = destroy;
}

// report_capture_status reads both fields on a capture thread without a lock, so set them before a
// capture starts.
void CJXVantioAPI::set_capture_status_callback(void* user, capture_status_fn status) {
    capture_status_user_ = user;
    capture_status_ = status;
}

// Takes effect at the next open_if. While it is false, which is the initial value, a refresh stops
// at the interfaces and neither looks for cameras nor checks those already listed.
void CJXVantioAPI::set_update_list(bool update) { update_list_ = update; }

// Returns 0 and keeps the former language_ when the producer function is not available. Otherwise
// language_ is remembered so that init_sdk can hand it to the producer.
int CJXVantioAPI::set_language(int language) {
    if (cti.m_jx_set_language == nullptr) {
        return 0;
    }
    cti.m_jx_set_language(language);
    language_ = language;
    return 1;
}

// The literal 0 is the system index, since there is a single system. Callers pass 0 for the levels
// below their node: interface 2 arrives as (NODE_INTERFACE, 0, 2, 0, 0).
QWidget* CJXVantioAPI::create_button(int type, int i, int j, int k, const char* caption) {
    return create_button_ != nullptr ? create_button_(button_user_, type, 0, i, j, k, caption) : nullptr;
}

// With both pointers null there is nothing to remove and the callback is not run. The close
// functions depend on this, because they null the pointers after the call and may meet records
// whose button was never made.
void CJXVantioAPI::destroy_button(QWidget* button, CJXButMenu* menu) {
    if (destroy_button_ != nullptr && (button != nullptr || menu != nullptr)) {
        destroy_button_(button_user_, button, menu);
    }
}

void CJXVantioAPI::report_capture_status(PORT_HANDLE port, int status) {
    if (capture_status_ != nullptr) {
        capture_status_(capture_status_user_, port, status);
    }
}

// Can be called repeatedly: after one success it returns true at once, and after a failure it
// starts again from the environment variable.
bool CJXVantioAPI::init_sdk() {
    if (initialised_) {
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::init_sdk", "have init sdk");
        return true;
    }
    const char* folder = std::getenv("GENICAM_GENTL64_PATH_BRENLY");
    if (folder == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::init_sdk", "not find cti path");
        return false;
    }
    char path[kCtiPathBufferSize];
    // The format puts nothing between folder and file name, so the variable's value must end with
    // a path separator. snprintf returns the length the whole path needs, so a result of 1024 or
    // more means it was cut; up to 1023 characters fit beside the terminator.
    const int n = std::snprintf(path, sizeof path, kProducerFileFormat, folder);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::init_sdk", "cti path longer than %zu bytes", sizeof path - 1);
        return false;
    }
    if (!loader_.load_sdk(path)) {
        return false;
    }
    // The language goes to the producer before GCInitLib, so it is already in place when the
    // library initialises.
    if (cti.m_jx_set_language != nullptr) {
        cti.m_jx_set_language(language_);
    }
    if (cti.m_GCInitLib() != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::init_sdk", "GCInitLib fail");
        return false;
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::init_sdk", "init sdk ok");
    // Set only after GCInitLib succeeded, because the destructor uses this flag to pair GCCloseLib
    // with it.
    initialised_ = true;
    return true;
}

int CJXVantioAPI::updata() {
    if (!initialised_ && !init_sdk()) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::updata", "not init");
        return -1;
    }
    if (system_ == nullptr) {
        // The braces zero the whole record. system_info_t has no member initialisers, and
        // open_system relies on null handles, buttons and slots to see what is missing. The same
        // holds for the interface and device records below.
        system_ = new (std::nothrow) system_info_t{};
        if (system_ == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::updata", "malloc system fail");
            return -1;
        }
    }
    return open_system();
}

int CJXVantioAPI::open_system() {
    system_info_t* sys = system_;
    if (sys == nullptr) {
        return -1;
    }
    // The handle is opened once and kept across refreshes. It is put back to null on failure so
    // that the next call tries again, whatever the producer wrote there.
    if (sys->handle == nullptr && cti.m_TLOpen(&sys->handle) != GC_ERR_SUCCESS) {
        sys->handle = nullptr;
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_system", "TLOpen fail");
        return -1;
    }
    // A null button means the node has not been shown yet, so the name is read only then. The size
    // passed in is the buffer's capacity, and the last byte is set to zero afterwards so that the
    // caption always ends inside the array.
    if (sys->button == nullptr) {
        INFO_DATATYPE type = 0;
        size_t size = sizeof sys->display_name;
        if (cti.m_TLGetInfo(sys->handle, TL_INFO_DISPLAYNAME, &type, sys->display_name, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_system", "TLGetInfo fail");
            return -1;
        }
        sys->display_name[sizeof sys->display_name - 1] = '\0';
        sys->button = create_button(NODE_SYSTEM, 0, 0, 0, sys->display_name);
    }
    bool8_t changed = 0;
    if (cti.m_TLUpdateInterfaceList(sys->handle, &changed, kListUpdateTimeoutMs) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_system", "m_TLUpdateInterfaceList fail");
        return -1;
    }
    int result = 0;
    // Interface indexes may name other boards after a change, so no record is kept: every
    // interface is closed and the walk below builds the list anew. This also stops captures
    // running on any of them.
    if (changed) {
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_system", "TLUpdateInterfaceList find change");
        // Iterating by reference to the pointer clears the slot in the record itself; a copy would
        // leave a dangling pointer there.
        for (if_info_t*& interface : sys->interfaces) {
            close_if(interface);
            delete interface;
            interface = nullptr;
        }
        sys->if_count = 0;
        result = 1;
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_system", "have open system 0");
    uint32_t count = 0;
    if (cti.m_TLGetNumInterfaces(sys->handle, &count) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_system", "m_TLGetNumInterfaces fail");
        return -1;
    }
    // Stored as reported, so it can exceed kMaxInterfaces and must not be used alone as an array
    // bound. With 9 boards, 0 to 7 are opened, open_if(8) refuses the index, and open_system
    // returns -1 although the eight are listed.
    sys->if_count = static_cast<int32_t>(count);
    // A board that fails is reported after the walk: the boards after it are still listed.
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        const int r = open_if(static_cast<int>(i));
        if (r < 0) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_system", "if 0-%u not complete", i);
            failed = true;
        }
        if (r > 0) {
            result = 1;
        }
    }
    return failed ? -1 : result;
}

// Needs an open system handle, which open_system provides. An interface that fails partway keeps
// its record, and the next refresh goes on from the first handle or button that is still null.
int CJXVantioAPI::open_if(int i) {
    if (system_ == nullptr || i < 0 || i >= kMaxInterfaces) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "if_index(%d)?", i);
        return -1;
    }
    if_info_t*& slot = system_->interfaces[i];
    if (slot == nullptr) {
        slot = new (std::nothrow) if_info_t{};
        if (slot == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "malloc if fail");
            return -1;
        }
    }
    if_info_t* interface = slot;
    if (interface->handle == nullptr) {
        char id[128] = {};
        size_t size = sizeof id;
        if (cti.m_TLGetInterfaceID(system_->handle, static_cast<uint32_t>(i), id, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "TLGetInterfaceID fail");
            return -1;
        }
        id[sizeof id - 1] = '\0';
        IF_HANDLE handle = nullptr;
        // The result goes into a local first, so the record never holds a handle from a failed
        // open.
        if (cti.m_TLOpenInterface(system_->handle, id, &handle) != GC_ERR_SUCCESS || handle == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "TLOpenInterface fail");
            return -1;
        }
        interface->handle = handle;
        // Runs only when the interface has just been opened, so a refresh does not overwrite
        // settings changed since.
        if (cti.m_jx_genapi_load_ini != nullptr) {
            // The interface's default feature set, relative to the current folder; a missing file only
            // leaves the interface as the producer opened it.
            wchar_t path[64];
            // The index check above limits i to 0..7, so the longest name, such as ./ini/default7,
            // has 14 characters and fits easily. The path has no file extension.
            std::swprintf(path, sizeof path / sizeof path[0], L"./ini/default%d", i);
            const int32_t status = cti.m_jx_genapi_load_ini(handle, path, nullptr, nullptr);
            if (status != GC_ERR_SUCCESS) {
                VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_if", "no feature set ./ini/default%d (%d)", i,
                         status);
            }
        }
    }
    if (interface->button == nullptr) {
        INFO_DATATYPE type = 0;
        size_t size = sizeof interface->display_name;
        if (cti.m_IFGetInfo(interface->handle, INTERFACE_INFO_DISPLAYNAME, &type, interface->display_name, &size) !=
            GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "IFGetInfo fail");
            return -1;
        }
        interface->display_name[sizeof interface->display_name - 1] = '\0';
        interface->button = create_button(NODE_INTERFACE, i, 0, 0, interface->display_name);
    }
    // Cameras already in the tree stay as they are here, without an online check.
    if (!update_list_) {
        return 0;
    }
    bool8_t changed = 0;
    if (cti.m_IFUpdateDeviceList(interface->handle, &changed, kListUpdateTimeoutMs) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "IFUpdateDeviceList fail");
        return -1;
    }
    int result = 0;
    // As with the interfaces, device indexes may have shifted, so all cameras of this interface
    // are closed and listed again, which ends their captures. Result 1 tells the caller to redraw
    // even if no camera is left.
    if (changed) {
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_if", "IFUpdateDeviceList find change");
        for (device_info_t*& device : interface->devices) {
            close_device(device);
            delete device;
            device = nullptr;
        }
        interface->device_count = 0;
        result = 1;
    }
    uint32_t count = 0;
    if (cti.m_IFGetNumDevices(interface->handle, &count) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "IFGetNumDevices fail");
        return -1;
    }
    interface->device_count = static_cast<int32_t>(count);
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_if", "have open if 0-%d", i);
    // A camera that fails is reported after the walk: the cameras after it are still listed.
    bool failed = false;
    for (uint32_t j = 0; j < count; ++j) {
        const int r = open_device(i, static_cast<int>(j));
        if (r < 0) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_if", "device 0-%d-%u not complete", i, j);
            failed = true;
        }
        if (r > 0) {
            result = 1;
        }
    }
    return failed ? -1 : result;
}

// Returns 1 when the camera was dropped as offline or when its device or remote-device node had no
// button yet, 0 when neither happened, and -1 when a query failed. A camera that cannot be opened,
// or has no remote port yet, is not an error: the result collected so far is returned.
int CJXVantioAPI::open_device(int i, int j) {
    if (i < 0 || i >= kMaxInterfaces || j < 0 || j >= kMaxDevices) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "if_index(%d),device_index(%d)?", i, j);
        return -1;
    }
    if_info_t* interface = system_ != nullptr ? system_->interfaces[i] : nullptr;
    if (interface == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "if(%d) not malloc\n ", i);
        return -1;
    }
    device_info_t*& slot = interface->devices[j];
    if (slot == nullptr) {
        slot = new (std::nothrow) device_info_t{};
        if (slot == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "malloc device fail");
            return -1;
        }
    }
    device_info_t* device = slot;
    int result = 0;
    // Only a camera whose remote port was obtained earlier is checked. close_device resets the
    // record to empty, so the code below then treats the slot as new and tries to open the camera
    // again in the same refresh.
    if (device->handle != nullptr && device->rmt.port != nullptr && !check_rmt_device_online(device->handle)) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::open_device", "device offine, find change");
        close_device(device);
        result = 1;
    }
    if (device->handle == nullptr) {
        size_t size = sizeof device->device_id;
        if (cti.m_IFGetDeviceID(interface->handle, static_cast<uint32_t>(j), device->device_id, &size) !=
            GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "IFGetDeviceID fail\n");
            return -1;
        }
        device->device_id[sizeof device->device_id - 1] = '\0';
        DEV_HANDLE handle = nullptr;
        const int32_t opened = cti.m_IFOpenDevice(interface->handle, device->device_id, DEVICE_ACCESS_CONTROL, &handle);
        if (opened != GC_ERR_SUCCESS || handle == nullptr) {
            // A device that does not open is skipped, not an error of the refresh.
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "IFOpenDevice fail (%d), %s\n", opened,
                     device->device_id);
            *device = device_info_t{};
            // The record stays in its slot but is empty, so the next refresh tries again.
            // Returning result instead of 0 keeps the 1 set above when a listed camera has just
            // gone offline and could not be reopened.
            return result;
        }
        device->handle = handle;
    }
    // Only the device node is created here. The remote device gets its own button further down,
    // once its port and model are known.
    if (device->button == nullptr) {
        device->button = create_button(NODE_DEVICE, i, j, 0, device->device_id);
        result = 1;
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_device", "device create but 0-%d-%d find change", i, j);
    }
    rmt_device_info_t& rmt = device->rmt;
    if (rmt.port == nullptr) {
        PORT_HANDLE port = nullptr;
        // The camera stays listed without its remote device and streams. The next refresh finds
        // the port still null and asks again.
        if (cti.m_DevGetPort(device->handle, &port) != GC_ERR_SUCCESS || port == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "DevGetPort fail\n");
            return result;
        }
        rmt.port = port;
    }
    if (rmt.button == nullptr) {
        INFO_DATATYPE type = 0;
        size_t size = sizeof rmt.model;
        if (cti.m_DevGetInfo(device->handle, DEVICE_INFO_MODEL, &type, rmt.model, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "DevGetInfo DEVICE_INFO_MODEL fail");
            return -1;
        }
        rmt.model[sizeof rmt.model - 1] = '\0';
        rmt.button = create_button(NODE_RMT_DEVICE, i, j, 0, rmt.model);
        result = 1;
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_device", "rmt device create but 0-%d-%d find change", i,
                 j);
    }
    uint32_t count = 0;
    if (cti.m_DevGetNumDataStreams(device->handle, &count) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "DevGetNumDataStreams fail");
        return -1;
    }
    // Can be larger than the streams array, so readers have to bound their index with kMaxStreams
    // as well.
    rmt.stream_count = static_cast<int32_t>(count);
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_device", "have open device 0-%d-%d", i, j);
    for (uint32_t k = 0; k < count; ++k) {
        if (open_ds(i, j, static_cast<int>(k)) < 0) {
            // A stream that does not open is left out, like a camera that does not open: the camera and its
            // other streams stay listed, and the next refresh tries the stream again.
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_device", "ds 0-%d-%d-%u not open, skipped", i, j, k);
            // open_ds also fails for indexes beyond the array, where there is no slot to free.
            // With 17 streams, k = 16 is refused and must not be used to index streams.
            if (k < static_cast<uint32_t>(kMaxStreams)) {
                free_ds(rmt.streams[k]);
            }
        }
    }
    return result;
}

// Relies on open_device having opened device->handle. A failure leaves the record in its slot, and
// open_device then frees it.
int CJXVantioAPI::open_ds(int i, int j, int k) {
    if (i < 0 || i >= kMaxInterfaces || j < 0 || j >= kMaxDevices || k < 0 || k >= kMaxStreams) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "if_index(%d),device_index(%d), ds_index(%d)?", i, j,
                 k);
        return -1;
    }
    if_info_t* interface = system_ != nullptr ? system_->interfaces[i] : nullptr;
    if (interface == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "if(%d) not malloc\n ", i);
        return -1;
    }
    device_info_t* device = interface->devices[j];
    if (device == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "device(%d-%d) not malloc\n ", i, j);
        return -1;
    }
    ds_info_t*& slot = device->rmt.streams[k];
    if (slot == nullptr) {
        slot = new (std::nothrow) ds_info_t{};
        if (slot == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "malloc ds fail");
            return -1;
        }
        // The capture record learns its place in the tree once, when it is made. Its lock is
        // created only here, together with a new record, so a record that close_ds has been
        // through must not be reopened.
        slot->capture.owner = this;
        slot->capture.if_index = i;
        slot->capture.device_index = j;
        slot->capture.stream_index = k;
        slot->capture.lock = new CCapCritical;
    }
    ds_info_t* stream = slot;
    if (stream->handle == nullptr) {
        char id[128] = {};
        size_t size = sizeof id;
        if (cti.m_DevGetDataStreamID(device->handle, static_cast<uint32_t>(k), id, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "DevGetDataStreamID fail");
            return -1;
        }
        id[sizeof id - 1] = '\0';
        DS_HANDLE handle = nullptr;
        if (cti.m_DevOpenDataStream(device->handle, id, &handle) != GC_ERR_SUCCESS || handle == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "DevOpenDataStream fail");
            return -1;
        }
        stream->handle = handle;
    }
    if (stream->button == nullptr) {
        INFO_DATATYPE type = 0;
        size_t size = sizeof stream->stream_id;
        if (cti.m_DSGetInfo(stream->handle, STREAM_INFO_ID, &type, stream->stream_id, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_ds", "DSGetInfo fail");
            return -1;
        }
        stream->stream_id[sizeof stream->stream_id - 1] = '\0';
        stream->button = create_button(NODE_STREAM, i, j, k, stream->stream_id);
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXVantioAPI::open_ds", "have open ds 0-%d-%d-%d", i, j, k);
    return 0;
}

// Closing runs from the node down: its button and menu first, then its children, then the module.
// Every slot of a record's array is visited (not only those below its count), so no record is left behind
// when a count shrank or was larger than the array.

void CJXVantioAPI::close_ds(ds_info_t* stream) {
    // Closes the stream but keeps the record; free_ds also deletes it. Because the lock is deleted
    // here and made only for new records, the slot has to be emptied before open_ds can fill it
    // again.
    if (stream == nullptr) {
        return;
    }
    destroy_button(stream->button, stream->menu);
    stream->button = nullptr;
    stream->menu = nullptr;
    // Must come before DSClose and before the lock is deleted, since the capture thread uses both
    // the stream handle and the lock. It is called for idle streams too.
    stop_capture(&stream->capture);
    if (stream->handle != nullptr && cti.m_DSClose != nullptr) {
        cti.m_DSClose(stream->handle);
    }
    stream->handle = nullptr;
    delete stream->capture.lock;
    stream->capture.lock = nullptr;
}

// Accepts an empty slot: close_ds returns on null and deleting null does nothing. The reference
// parameter lets it clear the caller's slot.
void CJXVantioAPI::free_ds(ds_info_t*& stream) {
    close_ds(stream);
    delete stream;
    stream = nullptr;
}

void CJXVantioAPI::close_rmt_device(rmt_device_info_t* rmt) {
    // The remote port is only dropped, not closed: it came from DevGetPort and belongs to the
    // device handle, which close_device closes afterwards.
    if (rmt == nullptr) {
        return;
    }
    destroy_button(rmt->button, rmt->menu);
    rmt->button = nullptr;
    rmt->menu = nullptr;
    for (ds_info_t*& stream : rmt->streams) {
        free_ds(stream);
    }
    *rmt = rmt_device_info_t{};
}

void CJXVantioAPI::close_device(device_info_t* device) {
    if (device == nullptr) {
        return;
    }
    destroy_button(device->button, nullptr);
    device->button = nullptr;
    // The streams were opened from this device handle, so they have to be closed before DevClose.
    close_rmt_device(&device->rmt);
    if (device->handle != nullptr && cti.m_DevClose != nullptr) {
        cti.m_DevClose(device->handle);
    }
    *device = device_info_t{};
}

void CJXVantioAPI::close_if(if_info_t* interface) {
    // The record itself is not deleted. Callers delete it and clear the slot, as close_system
    // does.
    if (interface == nullptr) {
        return;
    }
    destroy_button(interface->button, nullptr);
    interface->button = nullptr;
    for (device_info_t*& device : interface->devices) {
        close_device(device);
        delete device;
        device = nullptr;
    }
    interface->device_count = 0;
    if (interface->handle != nullptr && cti.m_IFClose != nullptr) {
        cti.m_IFClose(interface->handle);
    }
    interface->handle = nullptr;
}

void CJXVantioAPI::close_system(system_info_t* sys) {
    // Deleting the record and clearing system_ are left to the caller, as the destructor does.
    if (sys == nullptr) {
        return;
    }
    destroy_button(sys->button, nullptr);
    sys->button = nullptr;
    for (if_info_t*& interface : sys->interfaces) {
        close_if(interface);
        delete interface;
        interface = nullptr;
    }
    sys->if_count = 0;
    if (sys->handle != nullptr && cti.m_TLClose != nullptr) {
        cti.m_TLClose(sys->handle);
    }
    sys->handle = nullptr;
}

// Finds the tree position of any interface, device, remote port or stream handle. Each output may
// be null; otherwise it needs 64 bytes. Only the levels that were found are written: a device
// handle fills serial and device_id and leaves stream_id untouched, so callers should preset the
// buffers.
bool CJXVantioAPI::get_vantio_path(void* handle, char* serial, char* device_id, char* stream_id) {
    if (system_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::get_vantio_path", "not open system");
        return false;
    }
    if_info_t* found_if = nullptr;
    device_info_t* found_device = nullptr;
    ds_info_t* found_stream = nullptr;
    for (if_info_t* interface : system_->interfaces) {
        // Records that failed to open hold null handles, and a null search handle would match the
        // first of them.
        if (interface == nullptr || handle == nullptr) {
            continue;
        }
        if (interface->handle == handle) {
            found_if = interface;
            break;
        }
        for (device_info_t* device : interface->devices) {
            if (device == nullptr) {
                continue;
            }
            if (device->rmt.port == handle || device->handle == handle) {
                found_if = interface;
                found_device = device;
                break;
            }
            for (ds_info_t* stream : device->rmt.streams) {
                if (stream != nullptr && stream->handle == handle) {
                    found_if = interface;
                    found_device = device;
                    found_stream = stream;
                    break;
                }
            }
            if (found_stream != nullptr) {
                break;
            }
        }
        // A break leaves only the innermost loop, so the found pointers are tested again at each
        // level. A device match sets found_if as well and ends the search here.
        if (found_if != nullptr) {
            break;
        }
    }
    if (found_if == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::get_vantio_path", "not find");
        return false;
    }
    if (serial != nullptr) {
        // The producer may write at most 63 bytes into the zeroed 64, which leaves a terminator.
        size_t size = 63;
        std::memset(serial, 0, 64);
        // Read from the interface module whatever handle was passed in, so this is the board's
        // serial number and not the camera's. If it fails, the function returns before either id
        // is copied.
        if (cti.m_jx_genapi_get_string(found_if->handle, "SerialNumber", serial, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::get_vantio_path", "read SerialNumber  fail");
            return false;
        }
        serial[63] = '\0';
    }
    if (device_id != nullptr && found_device != nullptr) {
        std::memcpy(device_id, found_device->device_id, sizeof found_device->device_id);
    }
    if (stream_id != nullptr && found_stream != nullptr) {
        std::memcpy(stream_id, found_stream->stream_id, sizeof found_stream->stream_id);
    }
    return true;
}

// Reads four bytes through the device module's own port, not the camera's. Exactly 1 counts as
// online; a failed read counts as offline, and open_device then closes the camera and its streams.
// The value is compared as read, without the byte reordering of read_port_num.
bool CJXVantioAPI::check_rmt_device_online(DEV_HANDLE device) {
    uint32_t value = 0;
    size_t size = sizeof value;
    if (cti.m_GCReadPort(device, kCameraOnlineAddress, &value, &size) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::check_rmt_device_online", "m_GCReadPort 0x%08llx fail",
                 static_cast<unsigned long long>(kCameraOnlineAddress));
        return false;
    }
    return value == 1;
}

// Reads a big-endian unsigned number of 1, 2, 4 or 8 bytes. out must point to an unsigned integer
// of exactly that width, and it is left unchanged on failure. No member is used, so no object is
// needed.
bool CJXVantioAPI::read_port_num(PORT_HANDLE port, uint64_t address, void* out, int width) {
    if (out == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) {
        return false;
    }
    uint8_t bytes[8] = {};
    size_t size = static_cast<size_t>(width);
    if (cti.m_GCReadPort == nullptr || cti.m_GCReadPort(port, address, bytes, &size) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::read_port_num", "m_GCReadPort 0x%08llx fail",
                 static_cast<unsigned long long>(address));
        return false;
    }
    uint64_t value = 0;
    // The first byte ends up most significant, whatever the host's byte order. For width 4, the
    // bytes 00 00 07 80 give 0, 0, 7 and then 0x780, which is 1920.
    for (int n = 0; n < width; ++n) {
        value = (value << 8) | bytes[n];
    }
    switch (width) {
        case 1: *static_cast<uint8_t*>(out) = static_cast<uint8_t>(value); break;
        case 2: *static_cast<uint16_t*>(out) = static_cast<uint16_t>(value); break;
        case 4: *static_cast<uint32_t*>(out) = static_cast<uint32_t>(value); break;
        default: *static_cast<uint64_t*>(out) = value; break;
    }
    return true;
}

// A record that is not null need not be an open camera: after a failed open an empty one stays in
// the slot. Check its handle or port before using it. The pointer is valid only until a refresh or
// close deletes the record.
device_info_t* CJXVantioAPI::device_record(int i, int j) const {
    if (system_ == nullptr || i < 0 || i >= kMaxInterfaces || j < 0 || j >= kMaxDevices) {
        return nullptr;
    }
    if_info_t* interface = system_->interfaces[i];
    return interface != nullptr ? interface->devices[j] : nullptr;
}

// device_record checks i and j, so only k is tested here.
ds_info_t* CJXVantioAPI::stream_record(int i, int j, int k) const {
    device_info_t* device = device_record(i, j);
    if (device == nullptr || k < 0 || k >= kMaxStreams) {
        return nullptr;
    }
    return device->rmt.streams[k];
}

// Returns 1 when both values were read. If only Height fails, x has already been overwritten, so
// use the outputs only after a 1.
int CJXVantioAPI::get_rmt_device_res(int i, int j, int64_t* x, int64_t* y) {
    device_info_t* device = device_record(i, j);
    if (device == nullptr || x == nullptr || y == nullptr) {
        return 0;
    }
    if (cti.m_jx_genapi_get_integer(device->rmt.port, "Width", x) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::get_rmt_device_res", "get Width error\n");
        return 0;
    }
    if (cti.m_jx_genapi_get_integer(device->rmt.port, "Height", y) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::get_rmt_device_res", "get Height error\n");
        return 0;
    }
    return 1;
}

// Cameras differ in the features they offer, so the first readable one wins. Without WidthMax but
// with SensorWidth 4096, x becomes 4096. Without HeightMax but with a Height range of 8 to 3072, y
// becomes 3072. x may be written even when the result is 0.
int CJXVantioAPI::get_rmt_device_max_res(int i, int j, int64_t* x, int64_t* y) {
    device_info_t* device = device_record(i, j);
    if (device == nullptr || x == nullptr || y == nullptr) {
        return 0;
    }
    PORT_HANDLE port = device->rmt.port;
    bool width_read = false;
    for (const char* name : {"WidthMax", "SensorWidth", "Width"}) {
        if (cti.m_jx_genapi_get_integer(port, name, x) == GC_ERR_SUCCESS) {
            width_read = true;
            break;
        }
    }
    if (!width_read) {
        return 0;
    }
    if (cti.m_jx_genapi_get_integer(port, "HeightMax", y) == GC_ERR_SUCCESS) {
        return 1;
    }
    // Only max is used; the other three just receive what the call returns. The current Height
    // would be too small when a smaller region is set.
    int64_t value = 0, min = 0, max = 0, inc = 0;
    if (cti.m_jx_get_integer_info(port, "Height", &value, &min, &max, &inc) != GC_ERR_SUCCESS) {
        return 0;
    }
    *y = max;
    return 1;
}

// Either output may be null. The result is 0 only when there is no device record; an offset that
// cannot be read leaves its output unchanged and still gives 1, so callers should preset both.
int CJXVantioAPI::get_rmt_device_offset(int i, int j, int64_t* x, int64_t* y) {
    device_info_t* device = device_record(i, j);
    if (device == nullptr) {
        return 0;
    }
    // Reading into a local keeps the caller's preset value intact when the read fails.
    int64_t value = 0;
    if (x != nullptr && cti.m_jx_genapi_get_integer(device->rmt.port, "OffsetX", &value) == GC_ERR_SUCCESS) {
        *x = value;
    }
    if (y != nullptr && cti.m_jx_genapi_get_integer(device->rmt.port, "OffsetY", &value) == GC_ERR_SUCCESS) {
        *y = value;
    }
    return 1;
}
