/* Aravis as a test oracle: loads a GenICam description with aravis over caller-supplied memory access
   and reads or writes features by name. Used only by the tests and the benchmark of the node-map
   library; the library itself never links aravis. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*oracle_read_fn)(void* ctx, uint64_t address, uint32_t size, void* buffer);
typedef int (*oracle_write_fn)(void* ctx, uint64_t address, uint32_t size, const void* buffer);
typedef struct OracleMap OracleMap;

/* NULL when aravis refuses the description. */
OracleMap* oracle_load(const char* xml, size_t size, void* ctx, oracle_read_fn read, oracle_write_fn write);
void oracle_free(OracleMap* map);
int oracle_has(OracleMap* map, const char* name);

/* 0 on success, -1 on an aravis error (message in oracle_last_error). */
int oracle_get_int(OracleMap* map, const char* name, int64_t* value);
int oracle_set_int(OracleMap* map, const char* name, int64_t value);
int oracle_get_float(OracleMap* map, const char* name, double* value);
int oracle_set_float(OracleMap* map, const char* name, double value);
int oracle_get_bool(OracleMap* map, const char* name, int* value);
int oracle_set_bool(OracleMap* map, const char* name, int value);
int oracle_get_enum(OracleMap* map, const char* name, char* symbolic, size_t capacity);
int oracle_set_enum(OracleMap* map, const char* name, const char* symbolic);
/* The symbolics of the enumeration's available entries, in the description's order, separated by ','. */
int oracle_enum_available(OracleMap* map, const char* name, char* symbolics, size_t capacity);
int oracle_get_string(OracleMap* map, const char* name, char* text, size_t capacity);
int oracle_set_string(OracleMap* map, const char* name, const char* text);
int oracle_execute(OracleMap* map, const char* name);
const char* oracle_last_error(void);

#ifdef __cplusplus
}
#endif
