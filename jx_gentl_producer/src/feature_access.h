// Feature access by name: the producer's GenApi access layer. Every feature operation that the producer
// offers by name (system, interface, device, remote device, data stream) ends in one of these functions:
// they find the node in a module's node map, check it, convert the value and call the node.
//
// Contract shared by every operation:
// - The result is a status: 0, a feature status (FEATURE_ERR_*, status_text.h) or a GenTL code. No
//   exception leaves an operation: every GenICam, port or run-time exception becomes FEATURE_ERR_EXCEPTION.
// - Numbers in texts are read and written independently of the process locale.
// - No lock of their own: callers hold the producer's library and API locks; GenApi guards each map with
//   its own lock and issues port accesses on the calling thread.
// - Outputs belong to the caller; a failing getter leaves them as they were, except where a function says
//   otherwise.
#pragma once

#include "jx_records.h"

#include <GenApi/NodeMapRef.h>
#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cxp::producer {

// A module's node map; empty (not valid) when the module has no such map. Copies share the map.
using NodeMapHolder = GenApi::CNodeMapRef;

// Empties a holder.
void node_map_holder_init(NodeMapHolder& holder);

// One feature of a category walk.
struct FeatureListEntry {
    std::string name;
    uint32_t access = 0;  // GenApi EAccessMode
    uint32_t type = 0;    // GenApi EInterfaceType
};
using FeatureList = std::vector<FeatureListEntry>;

// One entry of an enumeration.
struct EnumEntryItem {
    std::string symbolic;
    int64_t value = 0;
};
using EnumEntryList = std::vector<EnumEntryItem>;

// Register bytes of a module port: the GenTL port read and write of one handle (GCReadPort / GCWritePort),
// or any other port for tests.
using PortReadCall = std::function<int32_t(uint64_t address, void* buffer, size_t* size)>;
using PortWriteCall = std::function<int32_t(uint64_t address, const void* buffer, size_t* size)>;

// Deepest category nesting a walk follows; deeper categories (and categories that contain themselves)
// are not entered.
inline constexpr int kMaxCategoryDepth = 32;

// The features of a category. A walk of "Root" lists the direct children of Root only; the walk of any
// other category lists its visible features and, depth first, those of its sub-categories. clear empties
// the list first. -1009 for an empty map or a null name; -10010 when the node is missing, not implemented,
// no category or empty.
int32_t walk_category(const NodeMapHolder& map, const char* name, FeatureList& list, bool clear);
int32_t get_root_features(const NodeMapHolder& map, FeatureList& list);

int32_t execute_command(const NodeMapHolder& map, const char* name);
// Integer, boolean or enumeration (by entry value). Integers are rounded up onto their increment grid,
// relative to 0: with increment 4, 5 becomes 8 and -5 becomes 0.
int32_t set_integer_feature(const NodeMapHolder& map, const char* name, int64_t value);
int32_t set_float_feature(const NodeMapHolder& map, const char* name, double value);
// Any value node from text: hexadecimal, IPv4 and MAC texts by the integer's representation, booleans
// from true/false texts or a number, floats parsed as single precision, enumerations by symbolic name,
// registers with the text's bytes and its terminator.
int32_t set_string_feature(const NodeMapHolder& map, const char* name, const char* value);
// Writes a register node's bytes through the port at the node's address; the port's status.
int32_t set_register_feature(const PortWriteCall& port, const NodeMapHolder& map, const char* name,
                             const void* bytes, size_t* length);
int32_t set_register_feature(PORT_HANDLE port, const NodeMapHolder& map, const char* name, const void* bytes,
                             size_t* length);

int32_t get_boolean_feature(const NodeMapHolder& map, const char* name, bool* value);
// min, max and inc may be null; the given ones are zeroed first, whatever the outcome.
int32_t get_integer_feature(const NodeMapHolder& map, const char* name, int64_t* value, int64_t* min = nullptr,
                            int64_t* max = nullptr, int64_t* inc = nullptr);
// As above; a float without increment answers inc 0.01.
int32_t get_float_feature(const NodeMapHolder& map, const char* name, double* value, double* min = nullptr,
                          double* max = nullptr, double* inc = nullptr);
int32_t get_enum_info(const NodeMapHolder& map, const char* name, std::string* current, int64_t* current_value,
                      std::vector<std::string>& symbolics);
// The readable entries with their values, in the description's order.
int32_t get_enum_entries(const NodeMapHolder& map, const char* name, std::string* current, int64_t* current_value,
                         EnumEntryList& entries);
// Length of the longest symbolic name plus 1; 0 for an empty list.
uint32_t longest_entry_name(const EnumEntryList& entries);
// The value of any value node as text; the text built (empty on failure) is stored in every case.
int32_t get_string_feature(const NodeMapHolder& map, const char* name, std::string* out);
int32_t get_register_feature(const PortReadCall& port, const NodeMapHolder& map, const char* name, void* bytes,
                             size_t* length);
int32_t get_register_feature(PORT_HANDLE port, const NodeMapHolder& map, const char* name, void* bytes,
                             size_t* length);

// -1001 for an empty map or a missing node.
int32_t get_node_access(const NodeMapHolder& map, const char* name, int32_t* access);
int32_t get_node_type(const NodeMapHolder& map, const char* name, int32_t* type);
int32_t get_node_visibility(const NodeMapHolder& map, const char* name, int32_t* visibility);
int32_t get_node_info(const NodeMapHolder& map, const char* name, jx_node_info* info);
// Fills the caller's current-entry record and entry array. *count is the array's capacity on input and
// the entry count on output (-1016 and nothing written when the array is too small). Each record's
// name_length is the capacity of its text buffer on input: a name that does not fit with its terminator
// answers -1016 and nothing is written.
int32_t get_enum_array(const NodeMapHolder& map, const char* name, jx_enum_text* current, jx_enum_entry** entries,
                       uint32_t* count);
// state[0]: the node's streamable flag; state[1]: 1 when the node exists.
int32_t get_node_state(const NodeMapHolder& map, const char* name, uint8_t state[2]);

}  // namespace cxp::producer
