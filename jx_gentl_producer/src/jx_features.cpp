/*
 * Carries out operations on GenICam features by name: reading, writing, running commands, listing,
 * describing nodes, registering callbacks and fetching a module's XML. A handle is resolved to a
 * FeatureTarget, which bundles the module's node map, list cache, port and port functions, and the
 * operations then work on that target alone. The modules fill the target themselves, and the
 * device's methods build one for a kind and call the same operations. A target points into its
 * module and must not outlive it. Lists are built on first use and kept in the module's cache. The
 * operations take no lock themselves, so their callers must serialise them.
 */
#include "jx_features.h"

#include "interface.h"
#include "library.h"
#include "status_text.h"
#include "system.h"
#include "xml_url.h"

#include <GenApi/GenApi.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace cxp::producer {
namespace {

// Runs an operation; any exception becomes FEATURE_ERR_EXCEPTION.
template <class Body>
int32_t guarded(Body&& body) {
    // GenApi reports failures by throwing. The catch sits at this level because the device's own
    // methods call the operations without passing through the export functions.
    try {
        return body();
    } catch (...) {
        return FEATURE_ERR_EXCEPTION;
    }
}

// The status of a target whose kind has a map: the kind's status, then -1001 without a loaded map.
int32_t usable(const FeatureTarget& t) {
    // Many operations test kind_status themselves first, so that it comes before their argument
    // checks. feature_get_access and feature_node_register depend on the test here.
    if (t.kind_status != 0) return t.kind_status;
    return t.has_map() ? 0 : GC_ERR_ERROR;
}

// The checks of the register operations: the device's maps answer -1002 for null arguments, an empty
// map and a port that is not there (a closed stream); the system and interface answer -1001.
int32_t register_checks(const FeatureTarget& t, const char* name, const void* buffer, const size_t* size) {
    if (t.kind_status != 0) return t.kind_status;
    if (t.register_rules_of_device) {
        // These conditions share one status, so the order among them does not show in the answer.
        if (!name || !buffer || !size || !t.has_map() || !t.port) return GC_ERR_NOT_INITIALIZED;
        return 0;
    }
    if (!name || !buffer) return GC_ERR_ERROR;
    if (!t.has_map()) return GC_ERR_ERROR;
    // Only reached with a loaded map, so for the system and interface a missing port can be told
    // apart from a missing map.
    if (!t.port) return GC_ERR_NOT_INITIALIZED;
    return 0;
}

// Copies a cached list into the caller's records: a null array asks for the count; a smaller capacity
// answers -1016 with the needed count.
template <class Record, class Fill>
int32_t hand_out(const FeatureList& list, Record** array, size_t* count, Fill&& fill) {
    // count must not be null; both callers check it. array points to the caller's own pointer to
    // its records, and nothing is allocated here.
    const size_t n = list.size();
    if (!array || !*array) {
        *count = n;
        return 0;
    }
    // Example: with 12 entries and room for 8, count becomes 12 and no record is written; with
    // room for 20, 12 records are written and count becomes 12.
    if (*count < n) {
        *count = n;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    *count = n;
    for (size_t i = 0; i < n; ++i) fill((*array)[i], list[i]);
    return 0;
}

// Needs a target with both a map and a cache; the callers check this first.
int32_t build_roots(const FeatureTarget& t) {
    FeatureCache& cache = *t.cache;
    // A flag and not the list's size marks the work as done, so an empty list is remembered too.
    if (cache.roots_built) return 0;
    FeatureList list;
    const int32_t status = get_root_features(*t.map, list);
    // The list is collected in a local, so a failure leaves the cache as it was and the next call
    // tries again.
    if (status != 0) return status;
    cache.roots = std::move(list);
    cache.roots_built = true;
    return 0;
}

// Builds one list per root feature in a single pass, so later calls for any category are a plain
// lookup.
int32_t build_categories(const FeatureTarget& t) {
    FeatureCache& cache = *t.cache;
    if (cache.categories_built) return 0;
    if (int32_t status = build_roots(t)) return status;
    std::map<std::string, FeatureList> table;
    // The answer when there is no root at all, as the loop then never runs.
    int32_t last = FEATURE_ERR_NOT_FOUND;
    for (const FeatureListEntry& root : cache.roots) {
        FeatureList list;
        // A root that cannot be walked is left out and the others are kept. Example: of three
        // roots the second fails; the table gets two entries, and asking for the second answers
        // FEATURE_ERR_NOT_FOUND.
        last = walk_category(*t.map, root.name.c_str(), list, true);
        if (last == 0) table.emplace(root.name, std::move(list));
    }
    // An error is returned only when not one root could be walked, and it is the status of the
    // last root tried. Nothing is cached then, so the next call walks again.
    if (table.empty()) return last;
    cache.categories = std::move(table);
    cache.categories_built = true;
    return 0;
}

// A consumer's callback on a node: called with the node's identity after each change of the node.
class ConsumerCallback : public GenApi::CNodeCallback {
public:
    // This callback type runs after the change while GenApi still holds the node map's lock, so
    // slow work in the consumer's function holds up other users of the map.
    ConsumerCallback(GenApi::INode* node, jx_node_callback callback)
        : CNodeCallback(node, GenApi::cbPostInsideLock), callback_(callback) {}
    void operator()(GenApi::ECallbackType type) const override {
        // GenApi may call the object for both its inside-lock and outside-lock phases; comparing
        // with the registered type makes the consumer see one call per change.
        if (type == type_) callback_(static_cast<void*>(node_));
    }

private:
    jx_node_callback callback_;
};

}  // namespace

// On a handle of no known kind the target is left untouched and only the status tells of it.
int32_t feature_target_of(void* handle, FeatureTarget* target) {
    return guarded([&]() -> int32_t {
        void* object = nullptr;
        const int kind = resolve_handle(handle, &object);
        switch (kind) {
        case KIND_SYSTEM: return static_cast<CTLSystem*>(object)->feature_target(target);
        case KIND_INTERFACE: return static_cast<CGentlInterface*>(object)->feature_target(target);
        case KIND_DEVICE:
        case KIND_REMOTE_DEVICE:
        // The three device kinds resolve to the same device object; the kind passed on picks which
        // of its maps, ports and caches the target gets.
        case KIND_DATA_STREAM: return static_cast<CGentlDevice*>(object)->feature_target(kind, target);
        default: return GC_ERR_NOT_AVAILABLE;
        }
    });
}

int32_t feature_call_command(const FeatureTarget& t, const char* name) {
    return guarded([&]() -> int32_t {
        // The order of the checks decides the answer when several things are wrong: first the
        // kind, then null arguments, then a missing map. The other value operations follow the
        // same order.
        if (t.kind_status) return t.kind_status;
        if (!name) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        return execute_command(*t.map, name);
    });
}

int32_t feature_set_string(const FeatureTarget& t, const char* name, const char* value) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        // Only null is refused; an empty text goes on to the node.
        if (!name || !value) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        return set_string_feature(*t.map, name, value);
    });
}

int32_t feature_get_string(const FeatureTarget& t, const char* name, char* buffer, size_t* size) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        // A null buffer is an error here and not a question for the size. To learn the size, pass
        // a real buffer with a size of 0.
        if (!name || !buffer || !size) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        // The value is read into a local first, so a failed read leaves the caller's buffer and
        // size as they were.
        std::string text;
        if (int32_t status = get_string_feature(*t.map, name, &text)) return status;
        // The terminating zero counts. Example: "abc" needs 4; with a size of 3 the buffer stays
        // untouched and size becomes 4, with a size of 10 four bytes are copied and size becomes
        // 4.
        const size_t n = text.size() + 1;
        if (*size < n) {
            *size = n;
            return GC_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, text.c_str(), n);
        *size = n;
        return 0;
    });
}

int32_t feature_set_integer(const FeatureTarget& t, const char* name, int64_t value) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        if (!name) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        return set_integer_feature(*t.map, name, value);
    });
}

int32_t feature_get_integer(const FeatureTarget& t, const char* name, int64_t* value) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        if (!name || !value) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        // The helper also reports the range and increment, which are dropped here;
        // feature_get_integer_info hands them to the caller.
        int64_t min = 0, max = 0, inc = 0;
        return get_integer_feature(*t.map, name, value, &min, &max, &inc);
    });
}

int32_t feature_set_float(const FeatureTarget& t, const char* name, double value) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        if (!name) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        return set_float_feature(*t.map, name, value);
    });
}

int32_t feature_get_float(const FeatureTarget& t, const char* name, double* value) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        if (!name || !value) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        // Places for the range the helper reports; feature_get_float_info is the variant that
        // passes it on.
        double min = 0, max = 0, inc = 0;
        return get_float_feature(*t.map, name, value, &min, &max, &inc);
    });
}

int32_t feature_set_register(const FeatureTarget& t, const char* name, const void* buffer, size_t* size) {
    return guarded([&]() -> int32_t {
        // The transfer needs the port as well as the map, which is why these two operations use
        // register_checks instead of usable.
        if (int32_t status = register_checks(t, name, buffer, size)) return status;
        return set_register_feature(t.port, *t.map, name, buffer, size);
    });
}

int32_t feature_get_register(const FeatureTarget& t, const char* name, void* buffer, size_t* size) {
    return guarded([&]() -> int32_t {
        // A null buffer is refused by these checks, so the size cannot be asked for by leaving the
        // buffer out.
        if (int32_t status = register_checks(t, name, buffer, size)) return status;
        return get_register_feature(t.port, *t.map, name, buffer, size);
    });
}

// Works without a loaded map, as it reads only the texts the target carries. A missing text is
// reported as an empty one.
int32_t feature_get_xml_info(const FeatureTarget& t, jx_xml_info* info) {
    if (t.kind_status) return t.kind_status;
    if (!info) return GC_ERR_ERROR;
    info->file_name = t.xml_file_name ? t.xml_file_name : "";
    info->vendor = t.vendor ? t.vendor : "";
    return 0;
}

int32_t feature_get_features(const FeatureTarget& t, jx_feature_record** array, size_t* count) {
    return guarded([&]() -> int32_t {
        // count is checked before the kind here, the reverse of the value operations.
        if (!count) return GC_ERR_INVALID_PARAMETER;
        if (t.kind_status) return t.kind_status;
        // A missing map answers GC_ERR_NOT_AVAILABLE in the list operations, where the value
        // operations answer GC_ERR_ERROR.
        if (!t.has_map() || !t.cache) return GC_ERR_NOT_AVAILABLE;
        if (int32_t status = build_roots(t)) return status;
        // Type and access come from the cached list and show the state when it was built;
        // feature_get_access asks the map itself.
        return hand_out(t.cache->roots, array, count, [](jx_feature_record& r, const FeatureListEntry& e) {
            r.name = e.name.c_str();
            r.type = static_cast<int32_t>(e.type);
            r.access = static_cast<int32_t>(e.access);
        });
    });
}

int32_t feature_get_nodes(const FeatureTarget& t, const char* category, jx_node_record** array, size_t* count) {
    return guarded([&]() -> int32_t {
        if (!count || !category) return GC_ERR_INVALID_PARAMETER;
        if (t.kind_status) return t.kind_status;
        if (!t.has_map() || !t.cache) return GC_ERR_NOT_AVAILABLE;
        if (int32_t status = build_categories(t)) return status;
        // The cache is keyed by the exact names of the root features. A category nested deeper has
        // no entry of its own and answers FEATURE_ERR_NOT_FOUND.
        const auto found = t.cache->categories.find(category);
        if (found == t.cache->categories.end()) return FEATURE_ERR_NOT_FOUND;
        return hand_out(found->second, array, count, [](jx_node_record& r, const FeatureListEntry& e) {
            // Packed record: written member by member.
            const char* name = e.name.c_str();
            // Members of a packed record may sit at unaligned addresses, so the bytes are copied
            // instead of stored through a typed pointer. The name copied is a pointer into the
            // cached list: the consumer must not free it, and it is good only while the cache
            // keeps that list.
            std::memcpy(reinterpret_cast<char*>(&r) + offsetof(jx_node_record, name), &name, sizeof name);
            const int32_t type = static_cast<int32_t>(e.type);
            std::memcpy(reinterpret_cast<char*>(&r) + offsetof(jx_node_record, type), &type, sizeof type);
            // Set for each record, so the consumer's uninitialised storage never shows through.
            r.is_subject = 0;
        });
    });
}

int32_t feature_get_access(const FeatureTarget& t, const char* name, int32_t* access) {
    return guarded([&]() -> int32_t {
        if (!name || !access) return GC_ERR_INVALID_PARAMETER;
        // This also covers the kind's status, which is therefore reported after null arguments
        // here.
        if (int32_t status = usable(t)) return status;
        return get_node_access(*t.map, name, access);
    });
}

int32_t feature_get_integer_info(const FeatureTarget& t, const char* name, int64_t* value, int64_t* min,
                                 int64_t* max, int64_t* inc) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        // Only name and value are checked; min, max and inc are handed on as they come.
        if (!name || !value) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        return get_integer_feature(*t.map, name, value, min, max, inc);
    });
}

int32_t feature_get_float_info(const FeatureTarget& t, const char* name, double* value, double* min, double* max,
                               double* inc) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        // As for integers, the three range pointers are passed on without a check.
        if (!name || !value) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        return get_float_feature(*t.map, name, value, min, max, inc);
    });
}

int32_t feature_get_enum_info(const FeatureTarget& t, const char* name, jx_text* current, jx_text_list* symbolics) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return t.kind_status;
        if (!name || !current || !symbolics) return GC_ERR_ERROR;
        if (int32_t status = usable(t)) return status;
        // Both results are collected in locals, so the caller's objects change only after the
        // lookup succeeded.
        std::string text;
        std::vector<std::string> names;
        // The null argument leaves out a result that this operation has no use for.
        if (int32_t status = get_enum_info(*t.map, name, &text, nullptr, names)) return status;
        *current = text;
        // The list is replaced and not extended, so a consumer may pass the same object again.
        symbolics->clear();
        symbolics->assign(names.begin(), names.end());
        return 0;
    });
}

int32_t feature_node_register(const FeatureTarget& t, const char* name, jx_node_callback callback, void** node) {
    return guarded([&]() -> int32_t {
        if (!name || !callback || !node) return GC_ERR_INVALID_PARAMETER;
        if (int32_t status = usable(t)) return status;
        GenApi::INode* found = t.map->_GetNode(name);
        // An unknown name leaves the caller's node pointer unwritten.
        if (!found) return GC_ERR_ERROR;
        *node = static_cast<void*>(found);
        // The node has been handed out by now, so the caller also gets it from a repeated
        // registration that ends early below.
        if (!t.cache) return GC_ERR_ERROR;
        FeatureCache& cache = *t.cache;
        const void* map_identity = t.map->_Ptr();
        // The remembered pairs hold node addresses of one particular map. Once another map is in
        // use they are dropped, since a new node at an old address would otherwise pass for
        // registered and get no callback.
        if (cache.registered_map != map_identity) {
            cache.registered.clear();
            cache.registered_map = map_identity;
        }
        // One registration per (node, callback): a consumer that registers again on every redraw gets each
        // change once.
        if (!cache.registered.emplace(static_cast<void*>(found), callback).second) return 0;
        try {
            found->RegisterCallback(new ConsumerCallback(found, callback));
        } catch (...) {
            // The pair was recorded before the registration, so it is taken out again on failure;
            // otherwise a retry would be taken for a repeat and answer 0 without a callback. The
            // rethrow lets guarded set the status.
            cache.registered.erase({static_cast<void*>(found), callback});
            throw;
        }
        return 0;
    });
}

int32_t feature_get_xml(const FeatureTarget& t, uint32_t url_index, char* buffer, size_t* size) {
    return guarded([&]() -> int32_t {
        if (!size) return GC_ERR_INVALID_PARAMETER;
        if (t.kind_status) return t.kind_status;
        // Needs only the two port functions and no loaded node map, so the XML can be fetched
        // before a map exists.
        if (!t.port_url || !t.port_read) return GC_ERR_NOT_AVAILABLE;
        size_t url_size = 0;
        // The first call, without a buffer, only asks for the length of the URL.
        if (int32_t status = t.port_url(url_index, nullptr, &url_size)) return status;
        std::vector<char> url;
        try {
            // One byte more than reported is kept as a terminator. Example: a URL of 40 bytes gets
            // 41, the port is offered 40, and the last byte stays 0 for the parser even if the
            // port wrote no terminator.
            url.resize(url_size + 1, '\0');
        } catch (const std::bad_alloc&) {
            // Caught here to give it a status of its own; guarded would turn it into
            // FEATURE_ERR_EXCEPTION.
            return GC_ERR_OUT_OF_MEMORY;
        }
        if (int32_t status = t.port_url(url_index, url.data(), &url_size)) return status;
        url.back() = '\0';
        const std::optional<XmlUrl> parsed = parse_xml_url(url.data());
        // Only a URL that names an address and a length can be read through the port; any other
        // form ends here.
        if (!parsed || !parsed->has_place) return GC_ERR_ERROR;
        const size_t xml_length = static_cast<size_t>(parsed->length);
        // Asking for the size costs no read of the XML, because the length is part of the URL.
        if (!buffer) {
            *size = xml_length;
            return 0;
        }
        if (*size < xml_length) {
            *size = xml_length;
            return GC_ERR_BUFFER_TOO_SMALL;
        }
        // A copy of the length goes to the port, so a failed read leaves the caller's size
        // unchanged. The bytes are delivered as the port holds them, without unpacking.
        size_t read = xml_length;
        if (int32_t status = t.port_read(parsed->address, buffer, &read)) return status;
        *size = xml_length;
        return 0;
    });
}

int32_t feature_get_node_info(const FeatureTarget& t, const char* name, jx_node_info* info) {
    return guarded([&]() -> int32_t {
        // The kind's own status is folded into GC_ERR_ERROR here, as in the two operations that
        // follow.
        if (t.kind_status) return GC_ERR_ERROR;
        // Tests only that the target has a map object, not that it is loaded; the name, the info
        // pointer and an unloaded map go on to get_node_info.
        if (!t.map) return GC_ERR_ERROR;
        return get_node_info(*t.map, name, info);
    });
}

int32_t feature_get_enum_array(const FeatureTarget& t, const char* name, jx_enum_text* current,
                               jx_enum_entry** array, uint32_t* count) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return GC_ERR_ERROR;
        // The same narrow test as in feature_get_node_info: an unloaded map is passed on to
        // get_enum_array.
        if (!t.map) return GC_ERR_ERROR;
        return get_enum_array(*t.map, name, current, array, count);
    });
}

int32_t feature_get_node_state(const FeatureTarget& t, const char* name, uint8_t state[2]) {
    return guarded([&]() -> int32_t {
        if (t.kind_status) return GC_ERR_ERROR;
        // Stricter than the two operations above, as the map must be loaded here.
        if (!t.has_map()) return GC_ERR_ERROR;
        return get_node_state(*t.map, name, state);
    });
}

}  // namespace cxp::producer

// ---------------------------------------------------------------- the modules' maps

namespace cxp::producer {

namespace {
// The system reports this fixed text, while an interface takes its vendor from its record.
constexpr const char* kSystemVendor = "Brenly";
}

int32_t CTLSystem::feature_target(FeatureTarget* target) {
    FeatureTarget& t = *target;
    // The reset clears what an earlier use left in the target, including a failed kind_status.
    t = FeatureTarget{};
    t.kind = KIND_SYSTEM;
    t.map = &node_map_;
    t.cache = &feature_cache_;
    t.port = static_cast<PORT_HANDLE>(this);
    t.xml_file_name = "";
    t.vendor = kSystemVendor;
    // The port functions capture the module's address, so they may be called only while the module
    // exists. The data type is required by the call and dropped.
    t.port_url = [this](uint32_t index, char* buffer, size_t* size) {
        INFO_DATATYPE type = 0;
        return GetPortURL(index, URL_INFO_URL, &type, buffer, size);
    };
    t.port_read = [this](uint64_t address, void* buffer, size_t* size) {
        return ReadPort(KIND_SYSTEM, address, buffer, size);
    };
    return 0;
}

int32_t CGentlInterface::feature_target(FeatureTarget* target) {
    FeatureTarget& t = *target;
    t = FeatureTarget{};
    t.kind = KIND_INTERFACE;
    t.map = &node_map_;
    t.cache = &feature_cache_;
    t.port = static_cast<PORT_HANDLE>(this);
    t.xml_file_name = "";
    // An interface without a record reports an empty vendor. Otherwise the pointer leads into the
    // record's own text and is good only as long as that text is unchanged.
    t.vendor = record_ ? record_->vendor.c_str() : "";
    t.port_url = [this](uint32_t index, char* buffer, size_t* size) {
        INFO_DATATYPE type = 0;
        return GetPortURLInfo(index, URL_INFO_URL, &type, buffer, size);
    };
    t.port_read = [this](uint64_t address, void* buffer, size_t* size) { return ReadPort(address, buffer, size); };
    return 0;
}

int32_t CGentlDevice::feature_target(int kind, FeatureTarget* target) {
    FeatureTarget& t = *target;
    t = FeatureTarget{};
    t.kind = kind;
    // Makes register_checks answer with the device's statuses for all three kinds.
    t.register_rules_of_device = true;
    switch (kind) {
    case KIND_DEVICE:
        t.map = &device_map_;
        t.port = static_cast<PORT_HANDLE>(this);
        t.xml_file_name = device_xml_name_.c_str();
        t.vendor = "";
        break;
    case KIND_REMOTE_DEVICE:
        t.map = &remote_map_;
        // remote_port is kept as a number and becomes a handle only here, so register access goes
        // to the remote device and not to this object.
        t.port = reinterpret_cast<PORT_HANDLE>(remote_port);
        t.xml_file_name = remote_xml_name_.c_str();
        t.vendor = record_.vendor;
        break;
    case KIND_DATA_STREAM:
        // The stream's map is loaded on the first use after the stream opened.
        if (!streams.empty() && streams.front().object && !stream_map_._IsValid()) LoadStreamNodeMap(0);
        t.map = &stream_map_;
        // The port of the device's first stream: none while that stream is closed.
        t.port = streams.empty() ? nullptr : static_cast<PORT_HANDLE>(streams.front().object);
        t.xml_file_name = stream_xml_name_.c_str();
        t.vendor = record_.vendor;
        break;
    // The failure is recorded twice on purpose: feature_target_of uses the returned status, while
    // on_kind drops it and relies on kind_status. The target has no map, cache or port functions
    // then, so an operation must look at kind_status before using them.
    default: t.kind_status = GC_ERR_NOT_AVAILABLE; return GC_ERR_NOT_AVAILABLE;
    }
    // Each kind has its own cache, so the lists of the three maps do not mix. KIND_DEVICE gets
    // index 0; the other two kinds must have higher numbers that stay within the array.
    t.cache = &feature_caches_[static_cast<size_t>(kind - KIND_DEVICE)];
    // The kind is captured by value, because the function is called after this one has returned.
    t.port_url = [this, kind](uint32_t index, char* buffer, size_t* size) {
        INFO_DATATYPE type = 0;
        return GetPortURLInfo(kind, index, URL_INFO_URL, &type, buffer, size);
    };
    t.port_read = [this, kind](uint64_t address, void* buffer, size_t* size) {
        return ReadPort(kind, address, buffer, size);
    };
    return 0;
}

// The device's feature operations: each one row over the target of its kind.
namespace {
// The status of feature_target is not needed: for an unsupported kind the operation finds it in
// kind_status. The target lives only for the one call.
template <class Operation>
int32_t on_kind(CGentlDevice& device, int kind, Operation&& operation) {
    FeatureTarget target;
    device.feature_target(kind, &target);
    return operation(target);
}
}  // namespace

// These methods add no lock, no handle check and no last error; those belong to the export
// functions, which reach the operations by their own way.
int32_t CGentlDevice::CallCommand(int kind, const char* name) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_call_command(t, name); });
}
int32_t CGentlDevice::SetString(int kind, const char* name, const char* value) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_set_string(t, name, value); });
}
int32_t CGentlDevice::GetString(int kind, const char* name, char* buffer, size_t* size) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_string(t, name, buffer, size); });
}
int32_t CGentlDevice::SetInteger(int kind, const char* name, int64_t value) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_set_integer(t, name, value); });
}
int32_t CGentlDevice::GetInteger(int kind, const char* name, int64_t* value) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_integer(t, name, value); });
}
int32_t CGentlDevice::SetFloat(int kind, const char* name, double value) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_set_float(t, name, value); });
}
int32_t CGentlDevice::GetFloat(int kind, const char* name, double* value) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_float(t, name, value); });
}
// As the target is the device's, null arguments, an unloaded map and a closed stream all answer
// GC_ERR_NOT_INITIALIZED.
int32_t CGentlDevice::SetRegister(int kind, const char* name, const void* buffer, size_t* size) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_set_register(t, name, buffer, size); });
}
int32_t CGentlDevice::GetRegister(int kind, const char* name, void* buffer, size_t* size) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_register(t, name, buffer, size); });
}
// The list is cached per kind, so the first call for one kind does not fill the lists of the
// others.
int32_t CGentlDevice::GetFeatures(int kind, jx_feature_record** array, size_t* count) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_features(t, array, count); });
}
int32_t CGentlDevice::GetNodes(int kind, const char* category, jx_node_record** array, size_t* count) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_nodes(t, category, array, count); });
}
int32_t CGentlDevice::GetAccess(int kind, const char* name, int32_t* access) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_access(t, name, access); });
}
int32_t CGentlDevice::GetIntegerInfo(int kind, const char* name, int64_t* value, int64_t* min, int64_t* max,
                                     int64_t* inc) {
    return on_kind(*this, kind,
                   [&](const FeatureTarget& t) { return feature_get_integer_info(t, name, value, min, max, inc); });
}
int32_t CGentlDevice::GetFloatInfo(int kind, const char* name, double* value, double* min, double* max, double* inc) {
    return on_kind(*this, kind,
                   [&](const FeatureTarget& t) { return feature_get_float_info(t, name, value, min, max, inc); });
}
int32_t CGentlDevice::GetEnumInfo(int kind, const char* name, jx_text* current, jx_text_list* symbolics) {
    return on_kind(*this, kind,
                   [&](const FeatureTarget& t) { return feature_get_enum_info(t, name, current, symbolics); });
}
// Repeated registrations are recognised per kind, as the record of them sits in that kind's cache.
int32_t CGentlDevice::NodeRegister(int kind, const char* name, jx_node_callback callback, void** node) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_node_register(t, name, callback, node); });
}
// jx_sim_get_xml uses this method with KIND_REMOTE_DEVICE and URL 0 to hand out the camera's XML.
int32_t CGentlDevice::GetXml(int kind, uint32_t url_index, char* buffer, size_t* size) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_xml(t, url_index, buffer, size); });
}
int32_t CGentlDevice::GetNodeInfo(int kind, const char* name, jx_node_info* info) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_node_info(t, name, info); });
}
int32_t CGentlDevice::GetEnumArray(int kind, const char* name, jx_enum_text* current, jx_enum_entry** array,
                                   uint32_t* count) {
    return on_kind(*this, kind,
                   [&](const FeatureTarget& t) { return feature_get_enum_array(t, name, current, array, count); });
}
// An unsupported kind answers GC_ERR_ERROR here, as in GetNodeInfo and GetEnumArray, and not the
// GC_ERR_NOT_AVAILABLE stored in the target.
int32_t CGentlDevice::GetNodeState(int kind, const char* name, uint8_t state[2]) {
    return on_kind(*this, kind, [&](const FeatureTarget& t) { return feature_get_node_state(t, name, state); });
}

}  // namespace cxp::producer
