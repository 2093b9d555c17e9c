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
#include <vantio_common/std_load_cti.h>

// The producer's extension functions (all return a GenTL status).
using PJxGenapiCallCommand = int32_t (*)(void* handle, const char* name);
using PJxGenapiSetString = int32_t (*)(void* handle, const char* name, const char* value);
using PJxGenapiGetString = int32_t (*)(void* handle, const char* name, char* buffer, size_t* size);
using PJxGenapiSetInteger = int32_t (*)(void* handle, const char* name, int64_t value);
using PJxGenapiGetInteger = int32_t (*)(void* handle, const char* name, int64_t* value);
using PJxGenapiSetFloat = int32_t (*)(void* handle, const char* name, double value);
using PJxGenapiGetFloat = int32_t (*)(void* handle, const char* name, double* value);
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
using PJxGenapiLoadIni = int32_t (*)(void* handle, const wchar_t* path, void** results, uint32_t* count);
using PJxGenapiSaveIni = int32_t (*)(void* handle, const wchar_t* path);
using PJxSetLanguage = int32_t (*)(int32_t language);

// X(name, pointer type, required)
#define VTVW_CTI_FUNCTIONS(X)                                   \
    X(GCGetInfo, PGCGetInfo, true)                              \
    X(GCGetLastError, PGCGetLastError, true)                    \
    X(GCInitLib, PGCInitLib, true)                              \
    X(GCCloseLib, PGCCloseLib, true)                            \
    X(GCReadPort, PGCReadPort, true)                            \
    X(GCWritePort, PGCWritePort, true)                          \
    X(GCGetPortURL, PGCGetPortURL, true)                        \
    X(GCGetPortInfo, PGCGetPortInfo, true)                      \
    X(GCRegisterEvent, PGCRegisterEvent, true)                  \
    X(GCUnregisterEvent, PGCUnregisterEvent, true)              \
    X(EventGetData, PEventGetData, true)                        \
    X(EventGetDataInfo, PEventGetDataInfo, true)                \
    X(EventGetInfo, PEventGetInfo, true)                        \
    X(EventFlush, PEventFlush, true)                            \
    X(EventKill, PEventKill, true)                              \
    X(TLOpen, PTLOpen, true)                                    \
    X(TLClose, PTLClose, true)                                  \
    X(TLGetInfo, PTLGetInfo, true)                              \
    X(TLGetNumInterfaces, PTLGetNumInterfaces, true)            \
    X(TLGetInterfaceID, PTLGetInterfaceID, true)                \
    X(TLGetInterfaceInfo, PTLGetInterfaceInfo, true)            \
    X(TLOpenInterface, PTLOpenInterface, true)                  \
    X(TLUpdateInterfaceList, PTLUpdateInterfaceList, true)      \
    X(IFClose, PIFClose, true)                                  \
    X(IFGetInfo, PIFGetInfo, true)                              \
    X(IFGetNumDevices, PIFGetNumDevices, true)                  \
    X(IFGetDeviceID, PIFGetDeviceID, true)                      \
    X(IFUpdateDeviceList, PIFUpdateDeviceList, true)            \
    X(IFGetDeviceInfo, PIFGetDeviceInfo, true)                  \
    X(IFOpenDevice, PIFOpenDevice, true)                        \
    X(DevGetPort, PDevGetPort, true)                            \
    X(DevGetNumDataStreams, PDevGetNumDataStreams, true)        \
    X(DevGetDataStreamID, PDevGetDataStreamID, true)            \
    X(DevOpenDataStream, PDevOpenDataStream, true)              \
    X(DevGetInfo, PDevGetInfo, true)                            \
    X(DevClose, PDevClose, true)                                \
    X(DSAnnounceBuffer, PDSAnnounceBuffer, true)                \
    X(DSAllocAndAnnounceBuffer, PDSAllocAndAnnounceBuffer, true) \
    X(DSFlushQueue, PDSFlushQueue, true)                        \
    X(DSStartAcquisition, PDSStartAcquisition, true)            \
    X(DSStopAcquisition, PDSStopAcquisition, true)              \
    X(DSGetInfo, PDSGetInfo, true)                              \
    X(DSGetBufferID, PDSGetBufferID, true)                      \
    X(DSClose, PDSClose, true)                                  \
    X(DSRevokeBuffer, PDSRevokeBuffer, true)                    \
    X(DSQueueBuffer, PDSQueueBuffer, true)                      \
    X(DSGetBufferInfo, PDSGetBufferInfo, true)                  \
    X(GCGetNumPortURLs, PGCGetNumPortURLs, true)                \
    X(GCGetPortURLInfo, PGCGetPortURLInfo, true)                \
    X(jx_genapi_call_command, PJxGenapiCallCommand, true)       \
    X(jx_genapi_set_string, PJxGenapiSetString, true)           \
    X(jx_genapi_get_string, PJxGenapiGetString, true)           \
    X(jx_genapi_set_integer, PJxGenapiSetInteger, true)         \
    X(jx_genapi_get_integer, PJxGenapiGetInteger, true)         \
    X(jx_genapi_set_float, PJxGenapiSetFloat, true)             \
    X(jx_genapi_get_float, PJxGenapiGetFloat, true)             \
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
