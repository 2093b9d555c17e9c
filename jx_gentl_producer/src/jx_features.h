// The feature operations behind the jx_* extension functions: one family of operations over a module's
// node map of one kind (system, interface, device, remote device, data stream), with the module's per-map
// caches, and the dispatch from a module handle to the map it addresses.
//
// Each module object keeps one FeatureCache per node map and describes the map of a kind with a
// FeatureTarget (CTLSystem::feature_target, CGentlInterface::feature_target, CGentlDevice::feature_target).
// The operations here check their arguments, call the feature access of feature_access.h on the target's
// map and return its status; no exception leaves them (FEATURE_ERR_EXCEPTION).
//
// Locks: callers hold the library lock (the jx_* functions also the API lock) for the whole operation, so
// the caches, which only these operations touch, need no lock of their own. Port accesses that GenApi
// issues inside take the library lock again on the same thread.
#pragma once

#include "feature_access.h"

#include <corvane_cxp/jx_extensions.h>
#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace cxp::producer {

// The per-map caches of a module. Built on first use and never rebuilt while the module lives: the names
// that jx_get_features and jx_get_nodes hand out point into them.
struct FeatureCache {
    FeatureList roots;
    bool roots_built = false;
    std::map<std::string, FeatureList> categories;  // root category -> its walk
    bool categories_built = false;
    // The (node, callback) pairs registered on the map `registered_map`; a new map starts a new set.
    const void* registered_map = nullptr;
    std::set<std::pair<void*, jx_node_callback>> registered;
};

// One node map of a module as the feature operations see it.
struct FeatureTarget {
    int kind = -1;                     // handle kind (library.h HandleKind)
    int32_t kind_status = 0;           // not 0: the module has no map of this kind (-1014)
    const NodeMapHolder* map = nullptr;
    FeatureCache* cache = nullptr;
    PORT_HANDLE port = nullptr;        // the port handle of register access; null while it has none
    bool register_rules_of_device = false;  // register operations answer -1002 for null arguments / no map
    const char* xml_file_name = "";
    const char* vendor = "";
    // The module port of the map: URL text of an index, and reads.
    std::function<int32_t(uint32_t index, char* buffer, size_t* size)> port_url;
    std::function<int32_t(uint64_t address, void* buffer, size_t* size)> port_read;

    bool has_map() const { return map && map->_IsValid(); }
};

// The target of a module handle: -1014 for a handle that is no module. The caller holds the library lock.
int32_t feature_target_of(void* handle, FeatureTarget* target);

// The operations (each row of the module contract).
int32_t feature_call_command(const FeatureTarget& t, const char* name);
int32_t feature_set_string(const FeatureTarget& t, const char* name, const char* value);
int32_t feature_get_string(const FeatureTarget& t, const char* name, char* buffer, size_t* size);
int32_t feature_set_integer(const FeatureTarget& t, const char* name, int64_t value);
int32_t feature_get_integer(const FeatureTarget& t, const char* name, int64_t* value);
int32_t feature_set_float(const FeatureTarget& t, const char* name, double value);
int32_t feature_get_float(const FeatureTarget& t, const char* name, double* value);
int32_t feature_set_register(const FeatureTarget& t, const char* name, const void* buffer, size_t* size);
int32_t feature_get_register(const FeatureTarget& t, const char* name, void* buffer, size_t* size);
int32_t feature_get_xml_info(const FeatureTarget& t, jx_xml_info* info);
int32_t feature_get_features(const FeatureTarget& t, jx_feature_record** array, size_t* count);
int32_t feature_get_nodes(const FeatureTarget& t, const char* category, jx_node_record** array, size_t* count);
int32_t feature_get_access(const FeatureTarget& t, const char* name, int32_t* access);
int32_t feature_get_integer_info(const FeatureTarget& t, const char* name, int64_t* value, int64_t* min,
                                 int64_t* max, int64_t* inc);
int32_t feature_get_float_info(const FeatureTarget& t, const char* name, double* value, double* min, double* max,
                               double* inc);
int32_t feature_get_enum_info(const FeatureTarget& t, const char* name, jx_text* current, jx_text_list* symbolics);
int32_t feature_node_register(const FeatureTarget& t, const char* name, jx_node_callback callback, void** node);
int32_t feature_get_xml(const FeatureTarget& t, uint32_t url_index, char* buffer, size_t* size);
int32_t feature_get_node_info(const FeatureTarget& t, const char* name, jx_node_info* info);
int32_t feature_get_enum_array(const FeatureTarget& t, const char* name, jx_enum_text* current,
                               jx_enum_entry** array, uint32_t* count);
int32_t feature_get_node_state(const FeatureTarget& t, const char* name, uint8_t state[2]);

}  // namespace cxp::producer
