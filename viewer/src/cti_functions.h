// The producer's functions as the viewer binds them: one process-wide table, filled by name when the
// GenTL consumer loads the producer (CStdLoadCti) and cleared when it unloads it.
//
// Entries 1..49 are standard GenTL functions, 50..67 the producer's jx_* extensions; the last four are
// optional (callers test them for null).  Threads: filled and cleared on the main thread while no
// capture runs; read from any thread in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <cxp_gentl/gentl.h>
#include <vantio_common/cti_function_rows.h>
#include <vantio_common/std_load_cti.h>

// The producer's extension functions only the viewer binds (all return a GenTL status).
using PJxGetXmlInfo = int32_t (*)(void* handle, void* info);
using PJxGetFeatures = int32_t (*)(void* handle, void** array, size_t* count);
using PJxGetNodes = int32_t (*)(void* handle, const char* category, void** array, size_t* count);
using PJxGetAccess = int32_t (*)(void* handle, const char* name, int32_t* access);
using PJxGetIntegerInfo = int32_t (*)(void* handle, const char* name, int64_t* value, int64_t* min, int64_t* max,
                                      int64_t* inc);
using PJxGetFloatInfo = int32_t (*)(void* handle, const char* name, double* value, double* min, double* max,
                                    double* inc);
using PJxGetEnumInfo = int32_t (*)(void* handle, const char* name, void* current, void* symbolics);
using PJxNodeRegister = int32_t (*)(void* handle, const char* name, void (*callback)(void* node), void** node);
using PJxGenapiSaveIni = int32_t (*)(void* handle, const wchar_t* path);

// X(name, pointer type, required): 49 GenTL functions (the port URL list last), then 18 extensions.
#define VTVW_CTI_FUNCTIONS(X)                             \
    VANTIO_GENTL_GC_FUNCTIONS(X)                          \
    VANTIO_GENTL_MODULE_FUNCTIONS(X)                      \
    VANTIO_GENTL_PORT_URL_FUNCTIONS(X)                    \
    VANTIO_JX_FEATURE_VALUE_FUNCTIONS(X)                  \
    X(jx_get_xml_info, PJxGetXmlInfo, true)                     \
    X(jx_get_features, PJxGetFeatures, true)                    \
    X(jx_get_nodes, PJxGetNodes, true)                          \
    X(jx_get_access, PJxGetAccess, true)                        \
    X(jx_get_integer_info, PJxGetIntegerInfo, true)             \
    X(jx_get_float_info, PJxGetFloatInfo, true)                 \
    X(jx_get_enum_info, PJxGetEnumInfo, true)                   \
    X(jx_node_register, PJxNodeRegister, false)                 \
    X(jx_genapi_load_ini, PJxGenapiLoadIni, false)              \
    X(jx_genapi_save_ini, PJxGenapiSaveIni, false)              \
    X(jx_set_language, PJxSetLanguage, false)

struct cti_function_table_t {
#define VTVW_CTI_MEMBER(name, type, required) type m_##name;
    VTVW_CTI_FUNCTIONS(VTVW_CTI_MEMBER)
#undef VTVW_CTI_MEMBER
};

inline constexpr std::size_t kCtiFunctionCount = 67;
inline constexpr std::size_t kCtiRequiredCount = 63;

// The viewer's process-wide table.
extern cti_function_table_t cti_function_table;

// The rows that bind cti_function_table, in table order.
std::span<const cti_binding_t> cti_function_rows();
// The viewer's reporter of load outcomes (log lines of module "vtvw_cap").
void cti_report_load(cti_load_event event, const char* path, const char* text);
