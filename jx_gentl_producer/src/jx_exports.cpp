// The producer's jx_* extension functions: the front door of the feature operations (jx_features.h), the
// feature-set files (feature_set.h), the alias handles and the log control.
//
// Locks: the feature, list, information and feature-set functions hold the library lock and then the API
// lock for their whole run; the alias functions hold the library lock only; the log functions none.
#include "feature_set.h"
#include "gentl_base.h"
#include "interface.h"
#include "jx_features.h"
#include "library.h"
#include "module_port.h"
#include "status_text.h"
#include "system.h"

#include <corvane_cxp/jx_extensions.h>
#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

using namespace cxp::producer;

// C linkage keeps the exported names unmangled and default visibility keeps them exported even in
// a build that hides symbols. The macro already ends with the return type, so the functions below
// name none.
#define JX_API extern "C" __attribute__((visibility("default"))) int32_t

namespace {

// The producer's simulation archive in the producer's XML folder.
constexpr const char* kSimArchive = "Vantio_Cxplinkl_TLSim_1_1_0.zip";
// An alias is the handle it stands for plus this offset.
constexpr uint64_t kAliasOffset = 0x1a0000ffff0000ull;

// Callers hold the library lock, so the answer stays true for as long as they use
// library().system. Each caller turns false into GC_ERR_NOT_INITIALIZED.
bool system_open() {
    LibraryState& lib = library();
    return lib.initialised.load() && lib.system != nullptr;
}

// The body of a feature function: both locks, the open-system and handle checks, the handle's map, then the
// operation. argument_status, when not 0, is answered after the open-system check and before the handle is
// resolved.
template <class Operation>
int32_t feature_body(void* handle, int32_t argument_status, Operation&& operation) {
    // The guards are released in reverse order when the function returns, after the operation has
    // produced its status.
    CGenTLAutoLock library_hold(&library().library_lock);
    CGenTLAutoLock api_hold(&library().api_lock);
    // A null handle gets the same answer as a closed system and never reaches resolve_handle.
    if (!system_open() || !handle) return GC_ERR_NOT_INITIALIZED;
    // Only jx_genapi_set_register passes a status here. For the other functions a bad handle is
    // reported before a bad argument, because the operation itself checks its arguments.
    if (argument_status != 0) return argument_status;
    // The callers come in through C functions, so no exception may leave this body.
    try {
        FeatureTarget target;
        // The target lives on this stack frame and the operation gets it by reference, so it must
        // not keep that reference after it returns.
        if (int32_t status = feature_target_of(handle, &target)) return status;
        return operation(target);
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

// Functions that store a non-zero result as the last error.
template <class Operation>
int32_t stored_body(void* handle, Operation&& operation) {
    // set_last_error runs after feature_body has returned, so both locks are already released at
    // that point.
    return set_last_error(feature_body(handle, 0, std::forward<Operation>(operation)));
}

// A wide path as UTF-8; false for a code point that is no Unicode scalar value.
bool utf8_path(const wchar_t* path, std::string* out) {
    // Each wchar_t is taken as one whole code point, so surrogate halves are refused and not
    // paired. The path must not be null. On false, out holds the part converted so far and must
    // not be used.
    out->clear();
    for (const wchar_t* p = path; *p; ++p) {
        const auto c = static_cast<uint32_t>(*p);
        // The unsigned cast turns a negative wchar_t into a value above 0x10ffff, so this test
        // refuses it as well.
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes. Example: U+00E9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
            out->push_back(static_cast<char>(0xc0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            // Three bytes. Example: U+20AC gives 0xe2, 0x82, 0xac.
            out->push_back(static_cast<char>(0xe0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            // Four bytes. Example: U+1F600 gives 0xf0, 0x9f, 0x98, 0x80.
            out->push_back(static_cast<char>(0xf0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return true;
}

// The device that an alias stands for (a data stream stands for its device), with the handle itself.
// -1015 when the alias is not registered, -1003 when its handle is no open device or stream.
int32_t alias_device(uint64_t alias, CGentlDevice** device, void** handle) {
    // The system pointer is used unchecked: the caller must hold the library lock and have seen
    // system_open() answer true.
    const auto& map = library().system->sim_map();
    const auto found = map.find(alias);
    if (found == map.end()) return GC_ERR_INVALID_ADDRESS;
    void* object = nullptr;
    // The map stores bare handles, so the handle is resolved again on each use to notice a module
    // that has closed since the registration.
    const int kind = resolve_handle(found->second, &object);
    // For a stream handle resolve_handle also yields the device object, which is why one cast
    // serves both kinds. The outputs are written only on success.
    if (kind != KIND_DEVICE && kind != KIND_DATA_STREAM) return GC_ERR_NOT_IMPLEMENTED;
    *device = static_cast<CGentlDevice*>(object);
    *handle = found->second;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- log

JX_API jx_init_log(const char* path, int32_t level) {
    // Makes no check of the library's state and answers 0 whatever log_start does with its
    // arguments.
    log_start(path, level);
    return 0;
}

JX_API jx_uninit_log() {
    log_stop();
    return 0;
}

JX_API jx_set_language(int32_t language) {
    log_set_language(language);
    return 0;
}

// ---------------------------------------------------------------- feature access by name

JX_API jx_genapi_call_command(void* handle, const char* name) {
    // The name goes on unchecked; feature_call_command answers GC_ERR_ERROR for null, after the
    // handle was resolved.
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_call_command(t, name); });
}

JX_API jx_genapi_set_string(void* handle, const char* name, const char* value) {
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_set_string(t, name, value); });
}

JX_API jx_genapi_get_string(void* handle, const char* name, char* buffer, size_t* size) {
    // size carries the buffer's capacity in and the text length with its terminating zero out.
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_get_string(t, name, buffer, size); });
}

JX_API jx_genapi_set_integer(void* handle, const char* name, int64_t value) {
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_set_integer(t, name, value); });
}

JX_API jx_genapi_get_integer(void* handle, const char* name, int64_t* value) {
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_get_integer(t, name, value); });
}

JX_API jx_genapi_set_float(void* handle, const char* name, double value) {
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_set_float(t, name, value); });
}

JX_API jx_genapi_get_float(void* handle, const char* name, double* value) {
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_get_float(t, name, value); });
}

JX_API jx_genapi_set_register(void* handle, const char* name, const void* buffer, size_t* size) {
    // Checked ahead of the handle: a null buffer or size answers GC_ERR_INVALID_PARAMETER even for
    // a handle that resolves to nothing. A null name is left to register_checks, which runs later.
    const int32_t arguments = buffer && size ? 0 : GC_ERR_INVALID_PARAMETER;
    return set_last_error(feature_body(
        handle, arguments, [&](const FeatureTarget& t) { return feature_set_register(t, name, buffer, size); }));
}

JX_API jx_genapi_get_register(void* handle, const char* name, void* buffer, size_t* size) {
    // Unlike the setter, all argument checks happen in register_checks, so an unknown handle is
    // reported before a null buffer.
    return stored_body(handle, [&](const FeatureTarget& t) { return feature_get_register(t, name, buffer, size); });
}

// ---------------------------------------------------------------- feature-set files

JX_API jx_genapi_load_ini(void* handle, const wchar_t* path, jx_feature_entry** results, uint32_t* count) {
    return stored_body(handle, [&](const FeatureTarget& t) -> int32_t {
        if (!path) return GC_ERR_INVALID_PARAMETER;
        std::string file;
        // A path that cannot be written as UTF-8 counts as an I/O error, while a null path is an
        // invalid parameter.
        if (!utf8_path(path, &file)) return GC_ERR_IO;
        return load_feature_file(handle, t, file.c_str(), results, count);
    });
}

JX_API jx_genapi_save_ini(void* handle, const wchar_t* path) {
    return stored_body(handle, [&](const FeatureTarget& t) -> int32_t {
        if (!path) return GC_ERR_INVALID_PARAMETER;
        std::string file;
        if (!utf8_path(path, &file)) return GC_ERR_IO;
        return save_feature_file(t, file.c_str());
    });
}

// ---------------------------------------------------------------- lists and node information

JX_API jx_get_xml_info(void* handle, jx_xml_info* info) {
    // From here to the alias functions the status is returned directly and does not pass through
    // set_last_error.
    return feature_body(handle, 0, [&](const FeatureTarget& t) { return feature_get_xml_info(t, info); });
}

JX_API jx_get_features(void* handle, jx_feature_record** array, size_t* count) {
    return feature_body(handle, 0, [&](const FeatureTarget& t) { return feature_get_features(t, array, count); });
}

JX_API jx_get_nodes(void* handle, const char* category, jx_node_record** array, size_t* count) {
    // The category must be the name of one of the map's root features, since only those are walked
    // when the cache is built.
    return feature_body(handle, 0,
                        [&](const FeatureTarget& t) { return feature_get_nodes(t, category, array, count); });
}

JX_API jx_get_access(void* handle, const char* name, int32_t* access) {
    return feature_body(handle, 0, [&](const FeatureTarget& t) { return feature_get_access(t, name, access); });
}

JX_API jx_get_integer_info(void* handle, const char* name, int64_t* value, int64_t* min, int64_t* max,
                           int64_t* inc) {
    return feature_body(handle, 0, [&](const FeatureTarget& t) {
        return feature_get_integer_info(t, name, value, min, max, inc);
    });
}

JX_API jx_get_float_info(void* handle, const char* name, double* value, double* min, double* max, double* inc) {
    return feature_body(handle, 0, [&](const FeatureTarget& t) {
        return feature_get_float_info(t, name, value, min, max, inc);
    });
}

JX_API jx_get_enum_info(void* handle, const char* name, jx_text* current, jx_text_list* symbolics) {
    // The results are objects of the caller that get assigned to, so no count or capacity is
    // exchanged as in the array functions.
    return feature_body(handle, 0,
                        [&](const FeatureTarget& t) { return feature_get_enum_info(t, name, current, symbolics); });
}

JX_API jx_node_register(void* handle, const char* name, jx_node_callback callback, void** node) {
    return feature_body(handle, 0,
                        [&](const FeatureTarget& t) { return feature_node_register(t, name, callback, node); });
}

JX_API jx_get_xml(void* handle, uint32_t url_index, char* buffer, size_t* size) {
    return feature_body(handle, 0,
                        [&](const FeatureTarget& t) { return feature_get_xml(t, url_index, buffer, size); });
}

JX_API jx_get_node_info(void* handle, const char* name, jx_node_info* info) {
    return feature_body(handle, 0, [&](const FeatureTarget& t) { return feature_get_node_info(t, name, info); });
}

JX_API jx_get_enum_array(void* handle, const char* name, jx_enum_text* current, jx_enum_entry** array,
                         uint32_t* count) {
    return feature_body(handle, 0, [&](const FeatureTarget& t) {
        return feature_get_enum_array(t, name, current, array, count);
    });
}

JX_API jx_get_node_state(void* handle, const char* name, uint8_t* state) {
    // state must have room for two bytes.
    return feature_body(handle, 0, [&](const FeatureTarget& t) { return feature_get_node_state(t, name, state); });
}

JX_API jx_register_event_cb(void* handle, uint32_t, jx_event_callback, void*) {
    // Nothing is registered: a module handle is told so, anything else is no module.
    return feature_body(handle, 0, [](const FeatureTarget&) { return GC_ERR_NOT_IMPLEMENTED; });
}

// ---------------------------------------------------------------- alias handles

JX_API jx_sim_register_handle(void* handle, uint64_t* alias) {
    CGenTLAutoLock hold(&library().library_lock);
    if (!system_open()) return GC_ERR_NOT_INITIALIZED;
    // Both null cases answer GC_ERR_INVALID_HANDLE. Past this check the alias is zeroed first, so
    // a later failure leaves 0 in it, except for a handle that already has an alias.
    if (!alias || !handle) return GC_ERR_INVALID_HANDLE;
    *alias = 0;
    try {
        const int kind = resolve_handle(handle, nullptr);
        // Handles of the system, an interface or a remote device get no alias.
        if (kind != KIND_DEVICE && kind != KIND_DATA_STREAM) return GC_ERR_INVALID_HANDLE;
        auto& map = library().system->sim_map();
        // The map is keyed by alias, so finding a handle takes a walk over its entries. A second
        // registration hands back the existing alias together with GC_ERR_INVALID_ADDRESS; the
        // alias is usable despite that status.
        for (const auto& [existing, target] : map) {
            if (target == handle) {
                *alias = existing;
                return GC_ERR_INVALID_ADDRESS;
            }
        }
        // Example: handle 0x1000 becomes 0x1a0000ffff1000. The offset is constant, so two
        // different handles cannot share an alias and the insertion below replaces no other entry.
        const uint64_t value = reinterpret_cast<uint64_t>(handle) + kAliasOffset;
        map[value] = handle;
        *alias = value;
        return 0;
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

JX_API jx_sim_unregister_handle(uint64_t alias) {
    CGenTLAutoLock hold(&library().library_lock);
    if (!system_open()) return GC_ERR_NOT_INITIALIZED;
    if (alias == 0) return GC_ERR_INVALID_HANDLE;
    // The handle behind the alias is not resolved, so an alias can still be removed after its
    // module closed. An unknown alias, or a second removal, erases nothing and answers
    // GC_ERR_INVALID_HANDLE.
    return library().system->sim_map().erase(alias) == 1 ? 0 : GC_ERR_INVALID_HANDLE;
}

JX_API jx_sim_get_xml(uint64_t alias, uint32_t kind, char* buffer, size_t* size) {
    CGenTLAutoLock hold(&library().library_lock);
    if (!system_open()) return GC_ERR_NOT_INITIALIZED;
    if (alias == 0) return GC_ERR_INVALID_HANDLE;
    try {
        CGentlDevice* device = nullptr;
        void* handle = nullptr;
        // The result is judged in three steps, and their order sets the answer: an unregistered
        // alias with an unknown kind gives GC_ERR_NOT_IMPLEMENTED, and GC_ERR_INVALID_ADDRESS
        // appears only when the kind is a known one.
        const int32_t found = alias_device(alias, &device, &handle);
        if (found == GC_ERR_NOT_IMPLEMENTED) return found;
        if (kind != JX_SIM_XML_ARCHIVE && kind != JX_SIM_XML_CAMERA) return GC_ERR_NOT_IMPLEMENTED;
        if (found != 0) return found;
        // The archive comes from the producer's folder and not from the device, yet the alias must
        // still resolve to an open module.
        if (kind == JX_SIM_XML_ARCHIVE) {
            if (!size) return GC_ERR_INVALID_PARAMETER;
            const int32_t status = read_module_zip(library().producer_folder, kSimArchive, buffer, size);
            if (status == -1) {
                // The folder and the name are joined without a separator, so the folder text has
                // to end with one. The status -1 still goes to the caller after the log line.
                const std::string path = module_xml_folder(library().producer_folder) + kSimArchive;
                GENTL_LOGN(LOG_ERROR, "Device Load %s Error\n", path.c_str());
            }
            return status;
        }
        // The camera's XML is the one behind the first URL of the remote device, also when the
        // alias stands for a stream.
        return device->GetXml(KIND_REMOTE_DEVICE, 0, buffer, size);
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

JX_API jx_sim_find(uint64_t alias, const char* name, uint64_t* handle) {
    CGenTLAutoLock hold(&library().library_lock);
    if (!system_open()) return GC_ERR_NOT_INITIALIZED;
    if (alias == 0 || !name || !handle) return GC_ERR_INVALID_HANDLE;
    try {
        CGentlDevice* device = nullptr;
        void* aliased = nullptr;
        if (int32_t status = alias_device(alias, &device, &aliased)) return status;
        IF_HANDLE parent = nullptr;
        // The parent starts as null and the status is not looked at: without a parent the
        // interface is simply left out of the search.
        device->GetParentIF(&parent);
        CTLSystem* system = library().system;
        // The maps in the order of the search, with the handle each answers.
        struct Candidate {
            FeatureTarget target;
            uint64_t handle;
        };
        // Room for device, remote device, interface, system and stream. The interface is optional,
        // so either four or five slots are filled.
        Candidate candidates[5];
        device->feature_target(KIND_DEVICE, &candidates[0].target);
        candidates[0].handle = reinterpret_cast<uint64_t>(device);
        device->feature_target(KIND_REMOTE_DEVICE, &candidates[1].target);
        // The remote device is answered by its port handle, not by the address of an object.
        candidates[1].handle = static_cast<uint64_t>(device->remote_port);
        size_t n = 2;
        void* parent_object = nullptr;
        // Without a resolvable interface the later candidates move up one place: the system takes
        // slot 2 instead of 3.
        if (parent && resolve_handle(parent, &parent_object) == KIND_INTERFACE) {
            static_cast<CGentlInterface*>(parent_object)->feature_target(&candidates[n].target);
            candidates[n++].handle = reinterpret_cast<uint64_t>(parent_object);
        }
        system->feature_target(&candidates[n].target);
        candidates[n++].handle = reinterpret_cast<uint64_t>(system);
        // Building this target may load the stream's node map, if the stream is open and the map
        // is not loaded yet. The answer for this map is the handle the alias was registered with.
        device->feature_target(KIND_DATA_STREAM, &candidates[n].target);
        candidates[n++].handle = reinterpret_cast<uint64_t>(aliased);
        int32_t status = GC_ERR_ERROR;
        for (size_t i = 0; i < n; ++i) {
            // The node information serves only as a test that the name exists and is thrown away.
            // The first match wins, so a name found in both the device's and the remote device's
            // map answers the device.
            jx_node_info info{};
            status = feature_get_node_info(candidates[i].target, name, &info);
            if (status == 0) {
                *handle = candidates[i].handle;
                return 0;
            }
        }
        // When no map knows the name, the caller gets the status of the last one searched, the
        // stream's.
        return status;
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}
