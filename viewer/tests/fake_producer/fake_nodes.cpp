// Feature-node fixture of the fake producer.  See fake_nodes.h.
#include "fake_nodes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cxp_gentl/gentl.h>

#include "fake_nodes_internal.h"
#include <corvane_cxp/jx_extensions.h>

// Keeps an in-memory set of feature nodes for each port handle and answers feature calls from it,
// so a test decides each value, access mode and failure. The exported fake_nodes_* functions build
// and inspect the fixture, while the functions in the fake_nodes namespace read and write the same
// nodes with producer-style status codes. Both sides meet in g_modules, guarded by g_nodes_lock. A
// successful set stores the value, counts the write and then runs the registered callbacks after
// releasing the lock. Pointers handed out to callers lead into the fixture itself, so they end at
// the latest with fake_nodes_clear.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kNodeMissing = GC_ERR_INVALID_PARAMETER;  // unknown node name (-1009 in the producer too)
constexpr int32_t kReadFails = -10001;
// Same code as a write to a node without write access, so a caller can't tell a refused value from
// a read-only node by status alone.
constexpr int32_t kRefused = GC_ERR_ACCESS_DENIED;
constexpr int32_t kNoCategory = -10011;

using callback_fn = void (*)(void*);

// One record serves every node type: integers use the i fields, floats the f fields, and strings
// and enumerations share text. Setting one group leaves the others as they were.
struct node_t {
    std::string name;
    int32_t type = 0;
    int32_t access = JX_ACCESS_RW;
    // With these defaults a new integer node accepts only 0 from set_integer, because min and max
    // are both 0 until fake_nodes_set_integer gives a range.
    int64_t ivalue = 0, imin = 0, imax = 0, iinc = 1;
    double fvalue = 0, fmin = 0, fmax = 0, finc = 0;
    std::string text;
    std::vector<std::string> entries;
    // Values that set_string turns down even when they are listed in entries.
    std::set<std::string> refused;
    // Returned by call_command; the value setters don't look at it.
    int32_t status = 0;
    bool fail_reads = false;
    // Counts successful sets and every command call, including commands that return a failing
    // status.
    int64_t writes = 0;
    // The last text that passed set_string's access check, kept even if the value was then refused
    // or unknown, so it can differ from text.
    std::string last_text;
    std::vector<callback_fn> callbacks;
};

struct category_t {
    std::string name;
    bool fail = false;
    // Borrowed pointers; the nodes map of the same module owns the nodes. The order is the order
    // of fake_nodes_add calls, and get_nodes reports it unchanged.
    std::vector<node_t*> nodes;
};

struct module_t {
    std::vector<category_t> categories;
    // Held by unique_ptr so that a node keeps its address while others are added; categories and
    // registered callers keep raw pointers to it.
    std::map<std::string, std::unique_ptr<node_t>> nodes;
    bool fail_features = false;
    int32_t load_status = 0;
    int32_t save_status = 0;
    int32_t load_entries = 0;
    int32_t load_failing = 0;
    // Backing store for the array load_ini hands out; the next load that succeeds overwrites it.
    std::vector<jx_feature_entry> results;
    // Index 0 is the last path given to save_ini, index 1 the last given to load_ini.
    std::string paths[2];
};

// Not recursive: code holding it must not call another function here that locks, which is why fire
// releases it before running callbacks.
std::mutex g_nodes_lock;
std::map<void*, module_t> g_modules;

// Creates an empty module for an unknown port, and from then on has() is true for that port. Use
// find() for lookups that must not create anything. The caller holds g_nodes_lock.
module_t& module_of(void* port) { return g_modules[port]; }

node_t* find(void* port, const char* name) {
    auto m = g_modules.find(port);
    if (m == g_modules.end() || name == nullptr) return nullptr;
    auto n = m->second.nodes.find(name);
    return n == m->second.nodes.end() ? nullptr : n->second.get();
}

// Creates the node on first use, so the setters may run before fake_nodes_add. Such a node can be
// read by name but appears in no category until it is added.
node_t& node_of(void* port, const char* name) {
    auto& slot = module_of(port).nodes[name];
    if (!slot) {
        slot = std::make_unique<node_t>();
        slot->name = name;
    }
    return *slot;
}

// Returns the existing category of that name, or appends one. The reference holds only until the
// next append, since the vector may move its elements.
category_t& category_of(module_t& m, const char* name) {
    for (category_t& c : m.categories) {
        if (c.name == name) return c;
    }
    m.categories.push_back({name, false, {}});
    return m.categories.back();
}

// Runs the node's callbacks with no lock held.
void fire(std::unique_lock<std::mutex>& hold, node_t* node) {
    // Copied while the lock is still held, because another thread may register a callback and grow
    // the vector during the loop.
    const std::vector<callback_fn> callbacks = node->callbacks;
    // The lock stays released on return, so callers do nothing with the node after fire and just
    // return their status.
    hold.unlock();
    for (callback_fn callback : callbacks) {
        // The argument is the same pointer node_register stored in its node output, so a consumer
        // can match the call to its registration.
        callback(node);
    }
}

// Encodes each wchar_t as one code point, which fits the 32-bit wchar_t of Linux. For example 0xE9
// gives 0xC3 0xA9, and 0x20AC gives 0xE2 0x82 0xAC. A null path gives an empty string.
std::string utf8_of(const wchar_t* path) {
    std::string out;
    for (; path != nullptr && *path != 0; ++path) {
        const uint32_t c = uint32_t(*path);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Truncates to fit and always terminates when there is room for a byte: "Width" into a buffer of 4
// becomes "Wid" plus the terminator. A null buffer or size 0 writes nothing.
void copy_out(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

// ---- control ------------------------------------------------------------------------------------------

FAKE_API void fake_nodes_clear() {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    // The names the lists handed out are written over before they go, as a cache a producer frees and uses
    // again: a consumer that kept a pointer into them reads another name.
    for (auto& [port, m] : g_modules) {
        // Filling keeps the length and the terminator, so a stale pointer reads a run of # as long
        // as the old name.
        for (category_t& c : m.categories) std::fill(c.name.begin(), c.name.end(), '#');
        for (auto& [name, node] : m.nodes) std::fill(node->name.begin(), node->name.end(), '#');
    }
    // Also ends every node pointer given out by node_register and every result array of load_ini.
    g_modules.clear();
}

FAKE_API void fake_nodes_add_category(void* port, const char* category, int fail) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    category_of(module_of(port), category).fail = fail != 0;
}

// Sets type and access on a node that may already exist, keeping its values. A node can be listed
// in several categories, and a repeated call lists it again in the same one.
FAKE_API void fake_nodes_add(void* port, const char* category, const char* name, int type, int access) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t& node = node_of(port, name);
    node.type = type;
    node.access = access;
    category_of(module_of(port), category).nodes.push_back(&node);
}

FAKE_API void fake_nodes_set_access(void* port, const char* name, int access) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_of(port, name).access = access;
}

FAKE_API void fake_nodes_set_integer(void* port, const char* name, int64_t value, int64_t min, int64_t max,
                                     int64_t inc) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t& n = node_of(port, name);
    n.ivalue = value;
    n.imin = min;
    n.imax = max;
    n.iinc = inc;
}

FAKE_API void fake_nodes_set_float(void* port, const char* name, double value, double min, double max, double inc) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t& n = node_of(port, name);
    n.fvalue = value;
    n.fmin = min;
    n.fmax = max;
    n.finc = inc;
}

FAKE_API void fake_nodes_set_text(void* port, const char* name, const char* bytes) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_of(port, name).text = bytes;
}

// Splits entries at each bar: "Mono8|Mono10" has its bar at 5, giving "Mono8", then the rest from
// 6, "Mono10". An empty string gives no entries, and a trailing bar adds an empty last one. The
// current value is stored without being checked against the list.
FAKE_API void fake_nodes_set_enum(void* port, const char* name, const char* entries, const char* current) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t& n = node_of(port, name);
    n.entries.clear();
    std::string all = entries;
    size_t start = 0;
    while (!all.empty() && start <= all.size()) {
        const size_t bar = all.find('|', start);
        n.entries.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    n.text = current;
}

FAKE_API void fake_nodes_refuse(void* port, const char* name, const char* entry) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_of(port, name).refused.insert(entry);
}

FAKE_API void fake_nodes_set_status(void* port, const char* name, int32_t status) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_of(port, name).status = status;
}

FAKE_API void fake_nodes_fail_reads(void* port, const char* name, int fail) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_of(port, name).fail_reads = fail != 0;
}

FAKE_API void fake_nodes_fail_features(void* port, int fail) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    module_of(port).fail_features = fail != 0;
}

FAKE_API int64_t fake_nodes_writes(void* port, const char* name) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    return n == nullptr ? 0 : n->writes;
}

FAKE_API void fake_nodes_last_text(void* port, const char* name, char* buffer, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    copy_out(n == nullptr ? std::string() : n->last_text, buffer, size);
}

// Announces a change without making one: the callbacks run, but the value and the write count stay
// the same. An unknown name is ignored.
FAKE_API void fake_nodes_changed(void* port, const char* name) {
    std::unique_lock<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n != nullptr) fire(hold, n);
}

FAKE_API int32_t fake_nodes_registrations(void* port, const char* name) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    return n == nullptr ? 0 : int32_t(n->callbacks.size());
}

// Prepares the answer of load_ini. A nonzero status wins and no entries are produced; entries must
// not be negative, as it becomes a size_t there.
FAKE_API void fake_nodes_set_load(void* port, int32_t status, int32_t entries, int32_t failing) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    module_t& m = module_of(port);
    m.load_status = status;
    m.load_entries = entries;
    m.load_failing = failing;
}

FAKE_API void fake_nodes_set_save(void* port, int32_t status) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    module_of(port).save_status = status;
}

FAKE_API void fake_nodes_last_path(void* port, int load, char* buffer, uint32_t size) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    auto m = g_modules.find(port);
    copy_out(m == g_modules.end() ? std::string() : m->second.paths[load != 0 ? 1 : 0], buffer, size);
}

// ---- the jx_* answers for handles with a fixture ------------------------------------------------------

namespace fake_nodes {

bool has(void* port) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    return g_modules.count(port) != 0;
}

// Called twice by a consumer: with a null array it only reports the count, then it fills an array
// of at least that size. If *count is too small, it receives the needed size and nothing is
// copied.
int32_t get_features(void* port, void** array, size_t* count) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    if (count == nullptr) return GC_ERR_INVALID_PARAMETER;
    module_t& m = module_of(port);
    if (m.fail_features) return GC_ERR_NOT_AVAILABLE;
    const size_t size = m.categories.size();
    if (array == nullptr || *array == nullptr) {
        *count = size;
        return 0;
    }
    if (*count < size) {
        *count = size;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    auto* records = static_cast<jx_feature_record*>(*array);
    for (size_t n = 0; n < size; ++n) {
        // The name pointer leads into the category's own string, so it holds only until categories
        // are added or the fixture is cleared.
        records[n] = {m.categories[n].name.c_str(), JX_TYPE_CATEGORY, JX_ACCESS_RO};
    }
    *count = size;
    return 0;
}

int32_t get_nodes(void* port, const char* category, void** array, size_t* count) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    if (count == nullptr || category == nullptr) return GC_ERR_INVALID_PARAMETER;
    module_t& m = module_of(port);
    const category_t* found = nullptr;
    for (const category_t& c : m.categories) {
        if (c.name == category) found = &c;
    }
    // A category set to fail gives the same code as one that doesn't exist.
    if (found == nullptr || found->fail) return kNoCategory;
    const size_t size = found->nodes.size();
    if (array == nullptr || *array == nullptr) {
        *count = size;
        return 0;
    }
    if (*count < size) {
        *count = size;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    auto* bytes = static_cast<uint8_t*>(*array);
    for (size_t n = 0; n < size; ++n) {
        const jx_node_record record{found->nodes[n]->name.c_str(), found->nodes[n]->type, 0};
        // Records lie 13 bytes apart without padding, the second at byte 13 and the third at byte
        // 26. Their fields are therefore not aligned, and the bytes are copied rather than
        // assigned through a record pointer.
        std::memcpy(bytes + 13 * n, &record, 13);
    }
    *count = size;
    return 0;
}

int32_t get_access(void* port, const char* name, int32_t* access) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || access == nullptr) return GC_ERR_INVALID_PARAMETER;
    *access = n->access;
    return 0;
}

// Only value is required; a null min, max or inc is skipped. Nothing is written when the read
// fails.
int32_t get_integer_info(void* port, const char* name, int64_t* value, int64_t* min, int64_t* max, int64_t* inc) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || value == nullptr) return kNodeMissing;
    if (n->fail_reads) return kReadFails;
    *value = n->ivalue;
    if (min != nullptr) *min = n->imin;
    if (max != nullptr) *max = n->imax;
    if (inc != nullptr) *inc = n->iinc;
    return 0;
}

int32_t get_float_info(void* port, const char* name, double* value, double* min, double* max, double* inc) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || value == nullptr) return kNodeMissing;
    if (n->fail_reads) return kReadFails;
    *value = n->fvalue;
    if (min != nullptr) *min = n->fmin;
    if (max != nullptr) *max = n->fmax;
    if (inc != nullptr) *inc = n->finc;
    return 0;
}

// current must point to a jx_text and symbolics to a jx_text_list, since the casts can't check it.
// Earlier contents of both are replaced.
int32_t get_enum_info(void* port, const char* name, void* current, void* symbolics) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || current == nullptr || symbolics == nullptr) return kNodeMissing;
    if (n->fail_reads) return kReadFails;
    *static_cast<jx_text*>(current) = n->text;
    auto* list = static_cast<jx_text_list*>(symbolics);
    list->assign(n->entries.begin(), n->entries.end());
    return 0;
}

int32_t get_integer(void* port, const char* name, int64_t* value) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || value == nullptr) return kNodeMissing;
    if (n->fail_reads) return kReadFails;
    *value = n->ivalue;
    return 0;
}

int32_t get_float(void* port, const char* name, double* value) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || value == nullptr) return kNodeMissing;
    if (n->fail_reads) return kReadFails;
    *value = n->fvalue;
    return 0;
}

// Sizes include the terminator, so "Mono8" needs 6. Unlike get_features, a null buffer is an error
// here and not a size query; a buffer that is too small gets the needed size.
int32_t get_string(void* port, const char* name, char* buffer, size_t* size) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || buffer == nullptr || size == nullptr) return kNodeMissing;
    if (n->fail_reads) return kReadFails;
    if (*size < n->text.size() + 1) {
        *size = n->text.size() + 1;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, n->text.c_str(), n->text.size() + 1);
    *size = n->text.size() + 1;
    return 0;
}

int32_t set_integer(void* port, const char* name, int64_t value) {
    std::unique_lock<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr) return kNodeMissing;
    if (n->access != JX_ACCESS_RW && n->access != JX_ACCESS_WO) return GC_ERR_ACCESS_DENIED;
    // The range applies to integer nodes only; other types take any value. The increment is not
    // checked.
    if (n->type == JX_TYPE_INTEGER && (value < n->imin || value > n->imax)) return GC_ERR_INVALID_PARAMETER;
    n->ivalue = value;
    ++n->writes;
    // Must come last: it releases the lock, and callbacks that read the node back should find the
    // new value and write count.
    fire(hold, n);
    return 0;
}

int32_t set_float(void* port, const char* name, double value) {
    std::unique_lock<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr) return kNodeMissing;
    if (n->access != JX_ACCESS_RW && n->access != JX_ACCESS_WO) return GC_ERR_ACCESS_DENIED;
    if (value < n->fmin || value > n->fmax) return GC_ERR_INVALID_PARAMETER;
    n->fvalue = value;
    ++n->writes;
    fire(hold, n);
    return 0;
}

int32_t set_string(void* port, const char* name, const char* value) {
    std::unique_lock<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr || value == nullptr) return kNodeMissing;
    if (n->access != JX_ACCESS_RW && n->access != JX_ACCESS_WO) return GC_ERR_ACCESS_DENIED;
    // Recorded before the checks below so that a test can see which text was attempted even when
    // it is turned down.
    n->last_text = value;
    // Checked ahead of the entry list, so it works for plain string nodes too, and a listed entry
    // can still be refused.
    if (n->refused.count(value) != 0) return kRefused;
    if (n->type == JX_TYPE_ENUMERATION &&
        std::find(n->entries.begin(), n->entries.end(), std::string(value)) == n->entries.end()) {
        return GC_ERR_INVALID_PARAMETER;
    }
    n->text = value;
    ++n->writes;
    fire(hold, n);
    return 0;
}

// Checks no access mode and runs no callbacks; the call is counted whatever status it returns.
int32_t call_command(void* port, const char* name) {
    std::unique_lock<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (n == nullptr) return kNodeMissing;
    ++n->writes;
    return n->status;
}

// An unknown name gives an invalid-handle code here, not the one the getters use. Registering the
// same callback twice makes it run twice and count twice.
int32_t node_register(void* port, const char* name, void (*callback)(void*), void** node) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    node_t* n = find(port, name);
    if (callback == nullptr || node == nullptr) return GC_ERR_INVALID_PARAMETER;
    if (n == nullptr) return GC_ERR_INVALID_HANDLE;
    n->callbacks.push_back(callback);
    *node = n;
    return 0;
}

int32_t get_xml_info(void* port, void* info) {
    if (info == nullptr) return GC_ERR_INVALID_PARAMETER;
    (void)port;
    *static_cast<jx_xml_info*>(info) = {"fake.xml", "Fake"};
    return 0;
}

// Writes no file: it records the path, even when the prepared status is a failure.
int32_t save_ini(void* port, const wchar_t* path) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    module_t& m = module_of(port);
    m.paths[0] = utf8_of(path);
    return m.save_status;
}

// Reads no file and changes no node; it records the path and makes up the entries prepared by
// fake_nodes_set_load. On a failing status the outputs are left untouched. The module owns the
// returned array, so the caller must not free it.
int32_t load_ini(void* port, const wchar_t* path, void** results, uint32_t* count) {
    std::lock_guard<std::mutex> hold(g_nodes_lock);
    module_t& m = module_of(port);
    m.paths[1] = utf8_of(path);
    if (m.load_status != 0) return m.load_status;
    m.results.assign(size_t(m.load_entries), jx_feature_entry{});
    for (int32_t n = 0; n < m.load_entries; ++n) {
        jx_feature_entry& e = m.results[size_t(n)];
        std::snprintf(e.key, sizeof(e.key), "Feature%d", n);
        e.kind = 2;
        e.value.i = n;
        // The failing entries are the last ones: with 5 entries and 2 failing, n >= 3 marks
        // Feature3 and Feature4 as refused.
        e.status = n >= m.load_entries - m.load_failing ? kRefused : 0;
    }
    if (results != nullptr && count != nullptr) {
        *results = m.results.empty() ? nullptr : m.results.data();
        *count = uint32_t(m.results.size());
    }
    return 0;
}

}  // namespace fake_nodes
