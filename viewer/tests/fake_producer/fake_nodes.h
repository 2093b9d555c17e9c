// Feature-node fixture of the fake producer: per module handle, categories of typed nodes that the jx_*
// feature functions answer (categories, nodes, access, ranges, values, enumeration entries, commands,
// change callbacks, feature-set files).  A handle without a fixture keeps the fake's plain features
// (fake_control.h).  Node types and access modes are GenApi's numbers (corvane_cxp/jx_extensions.h).
//
// Writes to a node fire its registered callbacks on the writing thread, after every lock of the fake is
// released, as the real producer does for node changes.  Thread-safe.
#pragma once

#include <cstdint>

extern "C" {

// Forgets every fixture (fake_cti_reset does this too); the names the lists handed out are written over first.
void fake_nodes_clear();
// Appends a category to the module's list (created on first use); fail != 0: listing its nodes fails.
void fake_nodes_add_category(void* port, const char* category, int fail);
// Appends a node to a category (the category is appended when new).  A node may sit in several categories.
void fake_nodes_add(void* port, const char* category, const char* name, int type, int access);
void fake_nodes_set_access(void* port, const char* name, int access);
void fake_nodes_set_integer(void* port, const char* name, int64_t value, int64_t min, int64_t max, int64_t inc);
void fake_nodes_set_float(void* port, const char* name, double value, double min, double max, double inc);
// String value (bytes as given, e.g. GBK).
void fake_nodes_set_text(void* port, const char* name, const char* bytes);
// Enumeration entries, separated by '|', in order (an empty text: no entries), and the current one.
void fake_nodes_set_enum(void* port, const char* name, const char* entries, const char* current);
// Writes of this entry are refused (status -1005) and leave the value.
void fake_nodes_refuse(void* port, const char* name, const char* entry);
// Answer of a command call (0 by default).
void fake_nodes_set_status(void* port, const char* name, int32_t status);
// fail != 0: information, value and enumeration reads of the node fail (-10001).
void fake_nodes_fail_reads(void* port, const char* name, int fail);
// The module's category list fails (-1014) / holds more than the caller's buffer (answered with -1016).
void fake_nodes_fail_features(void* port, int fail);
// Successful writes of the node so far, and the last text written to it (its bytes, into buffer).
int64_t fake_nodes_writes(void* port, const char* name);
void fake_nodes_last_text(void* port, const char* name, char* buffer, uint32_t size);
// Fires the node's callbacks now, on the calling thread.
void fake_nodes_changed(void* port, const char* name);
// Callbacks registered on the node so far.
int32_t fake_nodes_registrations(void* port, const char* name);
// jx_genapi_load_ini on the module: answers status; on success reports `entries` results, the last
// `failing` of them with status -1005 (keys "Feature0", "Feature1", ...).
void fake_nodes_set_load(void* port, int32_t status, int32_t entries, int32_t failing);
// jx_genapi_save_ini on the module answers status.
void fake_nodes_set_save(void* port, int32_t status);
// The last path given to jx_genapi_save_ini / jx_genapi_load_ini on the module (UTF-8), and their calls.
void fake_nodes_last_path(void* port, int load, char* buffer, uint32_t size);
}
