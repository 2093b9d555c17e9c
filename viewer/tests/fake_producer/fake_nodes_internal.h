// The fake producer's jx_* exports hand a call to these when the handle has a node fixture
// (fake_nodes.h).  Each takes the fixture's own lock; writes fire node callbacks after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake_nodes {

bool has(void* port);
int32_t get_features(void* port, void** array, size_t* count);
int32_t get_nodes(void* port, const char* category, void** array, size_t* count);
int32_t get_access(void* port, const char* name, int32_t* access);
int32_t get_integer_info(void* port, const char* name, int64_t* value, int64_t* min, int64_t* max, int64_t* inc);
int32_t get_float_info(void* port, const char* name, double* value, double* min, double* max, double* inc);
int32_t get_enum_info(void* port, const char* name, void* current, void* symbolics);
int32_t get_integer(void* port, const char* name, int64_t* value);
int32_t get_float(void* port, const char* name, double* value);
int32_t get_string(void* port, const char* name, char* buffer, size_t* size);
int32_t set_integer(void* port, const char* name, int64_t value);
int32_t set_float(void* port, const char* name, double value);
int32_t set_string(void* port, const char* name, const char* value);
int32_t call_command(void* port, const char* name);
int32_t node_register(void* port, const char* name, void (*callback)(void*), void** node);
int32_t get_xml_info(void* port, void* info);
int32_t save_ini(void* port, const wchar_t* path);
int32_t load_ini(void* port, const wchar_t* path, void** results, uint32_t* count);

}  // namespace fake_nodes
