// The producer's jx_* extension functions and the records they exchange with a consumer.
//
// A consumer loads corvane_cxp.cti and binds these functions by name (dlsym); the *_fn aliases at the end
// are the pointer types to bind them with. Every function returns an int32 status: 0, a GenTL code
// (GC_ERR_*, cxp_gentl/gentl.h) or one of the feature statuses below.
//
// Handles. `handle` is any module handle of the producer: the system (TL_HANDLE), an interface (IF_HANDLE),
// a device (DEV_HANDLE, its own node map), the device's remote-device port (DevGetPort: the camera's node
// map) or a data stream (DS_HANDLE). Another value (a buffer handle, a closed module) gives
// GC_ERR_NOT_AVAILABLE (-1014); a null handle, or any call before GCInitLib and TLOpen, gives
// GC_ERR_NOT_INITIALIZED (-1002).
//
// Ownership. The caller allocates every record and array and the producer fills them. Names that records
// point to (feature and node names, XML information) live in the producer's per-module caches and stay valid
// until that module is closed. The result array of jx_genapi_load_ini belongs to the producer: one per module
// handle, overwritten by the next load on that handle and released by GCCloseLib; never free it.
//
// Threads. Every call runs on the caller's thread under the producer's library and API locks (the jx_sim_*
// functions take the library lock only; the log functions take none). A callback registered with
// jx_node_register runs on the thread that changed the node, while that thread holds the producer's locks:
// it must not wait for another thread that calls the producer.
//
// Processes (the GenTL functions as well). The producer's modules, handles and buffers belong to the process
// that opened them. A forked child inherits a copy that it must not use: its first call into the producer lets go
// of that copy (the child's copies of the driver connections and of the instance lock are closed; the parent's
// acquisitions, buffers, events and threads are not touched, nothing is waited for and nothing reaches the
// boards), and the producer is then in the child as before GCInitLib. So in a child every call on a handle of the
// parent's answers at once as it would before GCInitLib: GC_ERR_NOT_INITIALIZED (-1002), the closes (DSClose,
// DevClose, IFClose, TLClose) included, or GC_ERR_INVALID_HANDLE (-1006) for an event handle; GCCloseLib returns
// GC_ERR_SUCCESS. A child that exits or execs without calling the producer leaves the parent as it is too. A child
// may call GCInitLib for a producer of its own, which answers GC_ERR_RESOURCE_IN_USE while the parent (or any other
// process) has the library initialised. The parent's buffers stay mapped in the child (a copy of the parent's
// memory), and the producer's own objects stay as the child inherited them.
//
// Last error. The jx_genapi_* functions store a non-zero result as the library's last error (GCGetLastError);
// the other functions leave it unchanged.
//
// Layouts. All records are little-endian with the offsets checked below; they are those of the producer's
// 64-bit build and do not change between versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {

// ---------------------------------------------------------------- values used across the boundary

// Feature statuses, beside the GenTL codes.
enum jx_feature_status : int32_t {
    FEATURE_ERR_NOT_COMMAND = -10001,
    FEATURE_ERR_NOT_INTEGER = -10002,
    FEATURE_ERR_NOT_BOOLEAN = -10003,
    FEATURE_ERR_NOT_ENUM = -10004,
    FEATURE_ERR_NOT_FLOAT = -10005,
    FEATURE_ERR_NOT_STRING = -10006,
    FEATURE_ERR_NOT_READABLE = -10007,
    FEATURE_ERR_NOT_WRITABLE = -10008,
    FEATURE_ERR_FILE_OPEN = -10009,
    FEATURE_ERR_GENAPI_NOT_FOUND = -10010,
    FEATURE_ERR_NOT_FOUND = -10011,
    FEATURE_ERR_NO_ACCESS = -10012,
    FEATURE_ERR_EXCEPTION = -10013,
    FEATURE_ERR_NOT_CARD_FILE = -10014,
};

// Access modes (GenApi EAccessMode).
enum jx_access_mode : int32_t { JX_ACCESS_NI = 0, JX_ACCESS_NA = 1, JX_ACCESS_WO = 2, JX_ACCESS_RO = 3, JX_ACCESS_RW = 4 };
// Node interface types (GenApi EInterfaceType).
enum jx_interface_type : int32_t {
    JX_TYPE_VALUE = 0,
    JX_TYPE_BASE = 1,
    JX_TYPE_INTEGER = 2,
    JX_TYPE_BOOLEAN = 3,
    JX_TYPE_COMMAND = 4,
    JX_TYPE_FLOAT = 5,
    JX_TYPE_STRING = 6,
    JX_TYPE_REGISTER = 7,
    JX_TYPE_CATEGORY = 8,
    JX_TYPE_ENUMERATION = 9,
    JX_TYPE_ENUM_ENTRY = 10,
    JX_TYPE_PORT = 11,
};
// Visibilities (GenApi EVisibility).
enum jx_visibility : int32_t { JX_VISIBILITY_BEGINNER = 0, JX_VISIBILITY_EXPERT = 1, JX_VISIBILITY_GURU = 2, JX_VISIBILITY_INVISIBLE = 3 };
// Languages of the producer's log (jx_set_language); any other value keeps only language-neutral lines.
enum jx_language : int32_t { JX_LANGUAGE_ENGLISH = 0, JX_LANGUAGE_CHINESE = 1 };
// Kinds of jx_sim_get_xml.
enum jx_sim_xml_kind : uint32_t { JX_SIM_XML_ARCHIVE = 0, JX_SIM_XML_CAMERA = 1 };

// ---------------------------------------------------------------- records

// One root feature of a module (jx_get_features), 16 bytes.
struct jx_feature_record {
    const char* name;  // producer's cache
    int32_t type;      // jx_interface_type
    int32_t access;    // jx_access_mode, as it was when the module's list was built
};

#pragma pack(push, 1)
// One node of a root category (jx_get_nodes), 13 bytes packed: element i starts at byte 13 x i.
struct jx_node_record {
    const char* name;    // producer's cache
    int32_t type;        // jx_interface_type
    uint8_t is_subject;  // always 0 from this producer
};
#pragma pack(pop)

// Node information (jx_get_node_info), 48 bytes. Integer nodes use the int64 members of the four value
// fields and float nodes the double members (a float without increment answers inc 0.01); enumerations put
// the longest symbolic name's length + 1 and the number of readable entries in `min.e`. Other types fill only
// type, access and visibility.
struct jx_node_info {
    int32_t type;    // jx_interface_type
    int32_t access;  // jx_access_mode
    union {
        int64_t i;
        double f;
        struct {
            uint32_t longest_name;
            uint32_t entry_count;
        } e;
    } min;
    union {
        int64_t i;
        double f;
    } max, inc, value;
    int32_t visibility;  // jx_visibility; JX_VISIBILITY_INVISIBLE when it could not be read
    int32_t reserved;
};

#pragma pack(push, 4)
// One enumeration entry (jx_get_enum_array), 20 bytes: element i starts at byte 20 x i. `name` points to the
// caller's text buffer and `name_length` is that buffer's capacity on input; the producer writes the
// symbolic name with its terminator, its length + 1 and the entry's value. A name that does not fit any
// buffer answers -1016 and nothing is written.
struct jx_enum_entry {
    char* name;
    uint32_t name_length;
    int64_t value;
};
#pragma pack(pop)
// The current entry of an enumeration, in the same layout.
typedef jx_enum_entry jx_enum_text;

// XML information of a module (jx_get_xml_info), 16 bytes; both texts are the producer's.
struct jx_xml_info {
    const char* file_name;  // the archive the module's node map was loaded from ("" for system and interface)
    const char* vendor;     // "Brenly" for the system, the card's vendor, the camera's vendor, or ""
};

// Kinds of a feature-set entry.
enum jx_entry_kind : uint32_t { JX_ENTRY_INTEGER = 2, JX_ENTRY_FLOAT = 5, JX_ENTRY_TEXT = 6 };

#pragma pack(push, 4)
// One entry of a feature-set file as jx_genapi_load_ini read and applied it, 520 bytes: element i starts at
// byte 520 x i.
struct jx_feature_entry {
    char key[256];  // feature name, NUL-terminated
    uint32_t kind;  // jx_entry_kind
    union {
        char text[256];  // JX_ENTRY_TEXT, NUL-terminated
        int64_t i;       // JX_ENTRY_INTEGER (booleans too)
        double f;        // JX_ENTRY_FLOAT
    } value;
    int32_t status;  // 0 when every read and write of the entry succeeded, else the failed step's status
};
#pragma pack(pop)

// Limits of feature-set files.
enum jx_feature_set_limits : uint32_t {
    JX_FEATURE_SET_MAX_ENTRIES = 1024,  // entries after the 1024th are not read
    JX_FEATURE_SET_MAX_TEXT = 255,      // longest key or text value in a file
    JX_FEATURE_SET_WINDOW = 2048,       // one pair with its blanks must fit into this many bytes
};

// A node-change callback: called with the node identity that jx_node_register wrote to *node.
typedef void (*jx_node_callback)(void* node);
// The event callback of jx_register_event_cb (not supported by this producer).
typedef void (*jx_event_callback)(void* context);

}  // extern "C"

// The text and list-of-texts objects of jx_get_enum_info: producer and consumer share the C++ run-time
// library, so the producer assigns the caller's objects directly.
using jx_text = std::string;
using jx_text_list = std::vector<std::string>;

extern "C" {

// ---------------------------------------------------------------- functions

// Producer log: start with a folder or file path and a level, stop, choose the language. No locks; 0.
int32_t jx_init_log(const char* path, int32_t level);
int32_t jx_uninit_log(void);
int32_t jx_set_language(int32_t language);

// Feature access by name. The stored status becomes the last error when it is not 0.
int32_t jx_genapi_call_command(void* handle, const char* name);
int32_t jx_genapi_set_string(void* handle, const char* name, const char* value);
// *size is the buffer's capacity; on success the text with its terminator and *size = length + 1. A short
// buffer answers -1016 with the needed size.
int32_t jx_genapi_get_string(void* handle, const char* name, char* buffer, size_t* size);
int32_t jx_genapi_set_integer(void* handle, const char* name, int64_t value);
int32_t jx_genapi_get_integer(void* handle, const char* name, int64_t* value);
int32_t jx_genapi_set_float(void* handle, const char* name, double value);
int32_t jx_genapi_get_float(void* handle, const char* name, double* value);
// Register nodes, through the module's port at the node's address.
int32_t jx_genapi_set_register(void* handle, const char* name, const void* buffer, size_t* size);
int32_t jx_genapi_get_register(void* handle, const char* name, void* buffer, size_t* size);
// Feature-set files (paths are wide texts). The load answers 0 when the file was read through, and per entry
// whether its value took: *results receives the producer's array and *count the number of entries (either
// pointer null: no array is handed out).
int32_t jx_genapi_load_ini(void* handle, const wchar_t* path, jx_feature_entry** results, uint32_t* count);
int32_t jx_genapi_save_ini(void* handle, const wchar_t* path);

// Lists and node information; these leave the last error alone.
int32_t jx_get_xml_info(void* handle, jx_xml_info* info);
// Root features. *array null: *count = the number of features. Else *count is the array's capacity: a
// smaller one answers -1016 with the needed count.
int32_t jx_get_features(void* handle, jx_feature_record** array, size_t* count);
// The nodes of a root category, with the same count rules (-10011 for a name that is no root category).
int32_t jx_get_nodes(void* handle, const char* category, jx_node_record** array, size_t* count);
// The node's current access mode (read live).
int32_t jx_get_access(void* handle, const char* name, int32_t* access);
// Value and range; min, max and inc may be null.
int32_t jx_get_integer_info(void* handle, const char* name, int64_t* value, int64_t* min, int64_t* max, int64_t* inc);
int32_t jx_get_float_info(void* handle, const char* name, double* value, double* min, double* max, double* inc);
int32_t jx_get_enum_info(void* handle, const char* name, jx_text* current, jx_text_list* symbolics);
// Registers a callback for changes of the node and writes the node's identity to *node. Registering the
// same callback for the same node again keeps one registration. Callbacks live as long as the node map.
int32_t jx_node_register(void* handle, const char* name, jx_node_callback callback, void** node);
// The XML (a zip archive or plain text) of the module port's URL of that index. buffer null: *size = its
// length; a smaller *size answers -1016 with the length.
int32_t jx_get_xml(void* handle, uint32_t url_index, char* buffer, size_t* size);
int32_t jx_get_node_info(void* handle, const char* name, jx_node_info* info);
// *count is the array's capacity on input and the entry count on output.
int32_t jx_get_enum_array(void* handle, const char* name, jx_enum_text* current, jx_enum_entry** array,
                          uint32_t* count);
// state[0] the node's streamable flag, state[1] 1 when the node exists.
int32_t jx_get_node_state(void* handle, const char* name, uint8_t state[2]);
// Not supported: -1003 for a module handle, -1014 otherwise.
int32_t jx_register_event_cb(void* handle, uint32_t event_type, jx_event_callback callback, void* context);

// Alias handles: one value that stands for a device or a data stream (and reaches its remote device,
// interface and system). Registering a handle twice answers -1015 with the first alias.
int32_t jx_sim_register_handle(void* handle, uint64_t* alias);
int32_t jx_sim_unregister_handle(uint64_t alias);
// kind JX_SIM_XML_ARCHIVE: the producer's simulation archive; JX_SIM_XML_CAMERA: the camera's XML.
int32_t jx_sim_get_xml(uint64_t alias, uint32_t kind, char* buffer, size_t* size);
// The handle of the first module (device, remote device, interface, system, data stream) that knows the
// node.
int32_t jx_sim_find(uint64_t alias, const char* name, uint64_t* handle);

}  // extern "C"

// Pointer types for binding by name.
using jx_init_log_fn = decltype(&jx_init_log);
using jx_uninit_log_fn = decltype(&jx_uninit_log);
using jx_set_language_fn = decltype(&jx_set_language);
using jx_genapi_call_command_fn = decltype(&jx_genapi_call_command);
using jx_genapi_set_string_fn = decltype(&jx_genapi_set_string);
using jx_genapi_get_string_fn = decltype(&jx_genapi_get_string);
using jx_genapi_set_integer_fn = decltype(&jx_genapi_set_integer);
using jx_genapi_get_integer_fn = decltype(&jx_genapi_get_integer);
using jx_genapi_set_float_fn = decltype(&jx_genapi_set_float);
using jx_genapi_get_float_fn = decltype(&jx_genapi_get_float);
using jx_genapi_set_register_fn = decltype(&jx_genapi_set_register);
using jx_genapi_get_register_fn = decltype(&jx_genapi_get_register);
using jx_genapi_load_ini_fn = decltype(&jx_genapi_load_ini);
using jx_genapi_save_ini_fn = decltype(&jx_genapi_save_ini);
using jx_get_xml_info_fn = decltype(&jx_get_xml_info);
using jx_get_features_fn = decltype(&jx_get_features);
using jx_get_nodes_fn = decltype(&jx_get_nodes);
using jx_get_access_fn = decltype(&jx_get_access);
using jx_get_integer_info_fn = decltype(&jx_get_integer_info);
using jx_get_float_info_fn = decltype(&jx_get_float_info);
using jx_get_enum_info_fn = decltype(&jx_get_enum_info);
using jx_node_register_fn = decltype(&jx_node_register);
using jx_get_xml_fn = decltype(&jx_get_xml);
using jx_get_node_info_fn = decltype(&jx_get_node_info);
using jx_get_enum_array_fn = decltype(&jx_get_enum_array);
using jx_get_node_state_fn = decltype(&jx_get_node_state);
using jx_register_event_cb_fn = decltype(&jx_register_event_cb);
using jx_sim_register_handle_fn = decltype(&jx_sim_register_handle);
using jx_sim_unregister_handle_fn = decltype(&jx_sim_unregister_handle);
using jx_sim_get_xml_fn = decltype(&jx_sim_get_xml);
using jx_sim_find_fn = decltype(&jx_sim_find);

// ---------------------------------------------------------------- layouts

static_assert(sizeof(void*) == 8, "the records are those of the 64-bit producer");
static_assert(sizeof(jx_feature_record) == 16);
static_assert(offsetof(jx_feature_record, type) == 8 && offsetof(jx_feature_record, access) == 12);
static_assert(sizeof(jx_node_record) == 13);
static_assert(offsetof(jx_node_record, type) == 8 && offsetof(jx_node_record, is_subject) == 12);
static_assert(sizeof(jx_node_info) == 48);
static_assert(offsetof(jx_node_info, access) == 4 && offsetof(jx_node_info, min) == 8 &&
              offsetof(jx_node_info, max) == 16 && offsetof(jx_node_info, inc) == 24 &&
              offsetof(jx_node_info, value) == 32 && offsetof(jx_node_info, visibility) == 40);
static_assert(sizeof(jx_enum_entry) == 20);
static_assert(offsetof(jx_enum_entry, name_length) == 8 && offsetof(jx_enum_entry, value) == 12);
static_assert(sizeof(jx_xml_info) == 16 && offsetof(jx_xml_info, vendor) == 8);
static_assert(sizeof(jx_feature_entry) == 520);
static_assert(offsetof(jx_feature_entry, kind) == 256 && offsetof(jx_feature_entry, value) == 260 &&
              offsetof(jx_feature_entry, status) == 516);
