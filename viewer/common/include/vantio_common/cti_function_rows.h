// The producer's exported functions that both the viewer and the capture SDK bind: the pointer types of the
// producer's extensions they share, the rows of the standard GenTL functions in three groups and the rows of
// the feature-value extensions, as X(name, pointer type, required) lists.  Each program builds its own table
// from these groups and its own further extension rows (order, set and required flags of those are the
// program's), see viewer/src/cti_functions.h and capture_sdk/src/zcap_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <corvane_cxp/jx_extensions.h>
#include <cxp_gentl/gentl.h>

// The producer's extension functions that both programs bind (all return a GenTL status), as the producer's
// consumer header declares them.
using PJxGenapiCallCommand = jx_genapi_call_command_fn;
using PJxGenapiSetString = jx_genapi_set_string_fn;
using PJxGenapiGetString = jx_genapi_get_string_fn;
using PJxGenapiSetInteger = jx_genapi_set_integer_fn;
using PJxGenapiGetInteger = jx_genapi_get_integer_fn;
using PJxGenapiSetFloat = jx_genapi_set_float_fn;
using PJxGenapiGetFloat = jx_genapi_get_float_fn;
using PJxSetLanguage = jx_set_language_fn;
using PJxGenapiLoadIni = jx_genapi_load_ini_fn;

// The library and port functions (10 rows, all required).
#define VANTIO_GENTL_GC_FUNCTIONS(X)            \
    X(GCGetInfo, PGCGetInfo, true)              \
    X(GCGetLastError, PGCGetLastError, true)    \
    X(GCInitLib, PGCInitLib, true)              \
    X(GCCloseLib, PGCCloseLib, true)            \
    X(GCReadPort, PGCReadPort, true)            \
    X(GCWritePort, PGCWritePort, true)          \
    X(GCGetPortURL, PGCGetPortURL, true)        \
    X(GCGetPortInfo, PGCGetPortInfo, true)      \
    X(GCRegisterEvent, PGCRegisterEvent, true)  \
    X(GCUnregisterEvent, PGCUnregisterEvent, true)

// The port's URL list (2 rows, all required).
#define VANTIO_GENTL_PORT_URL_FUNCTIONS(X)      \
    X(GCGetNumPortURLs, PGCGetNumPortURLs, true) \
    X(GCGetPortURLInfo, PGCGetPortURLInfo, true)

// The event, system, interface, device and data-stream modules (37 rows, all required).
#define VANTIO_GENTL_MODULE_FUNCTIONS(X)                         \
    X(EventGetData, PEventGetData, true)                         \
    X(EventGetDataInfo, PEventGetDataInfo, true)                 \
    X(EventGetInfo, PEventGetInfo, true)                         \
    X(EventFlush, PEventFlush, true)                             \
    X(EventKill, PEventKill, true)                               \
    X(TLOpen, PTLOpen, true)                                     \
    X(TLClose, PTLClose, true)                                   \
    X(TLGetInfo, PTLGetInfo, true)                               \
    X(TLGetNumInterfaces, PTLGetNumInterfaces, true)             \
    X(TLGetInterfaceID, PTLGetInterfaceID, true)                 \
    X(TLGetInterfaceInfo, PTLGetInterfaceInfo, true)             \
    X(TLOpenInterface, PTLOpenInterface, true)                   \
    X(TLUpdateInterfaceList, PTLUpdateInterfaceList, true)       \
    X(IFClose, PIFClose, true)                                   \
    X(IFGetInfo, PIFGetInfo, true)                               \
    X(IFGetNumDevices, PIFGetNumDevices, true)                   \
    X(IFGetDeviceID, PIFGetDeviceID, true)                       \
    X(IFUpdateDeviceList, PIFUpdateDeviceList, true)             \
    X(IFGetDeviceInfo, PIFGetDeviceInfo, true)                   \
    X(IFOpenDevice, PIFOpenDevice, true)                         \
    X(DevGetPort, PDevGetPort, true)                             \
    X(DevGetNumDataStreams, PDevGetNumDataStreams, true)         \
    X(DevGetDataStreamID, PDevGetDataStreamID, true)             \
    X(DevOpenDataStream, PDevOpenDataStream, true)               \
    X(DevGetInfo, PDevGetInfo, true)                             \
    X(DevClose, PDevClose, true)                                 \
    X(DSAnnounceBuffer, PDSAnnounceBuffer, true)                 \
    X(DSAllocAndAnnounceBuffer, PDSAllocAndAnnounceBuffer, true) \
    X(DSFlushQueue, PDSFlushQueue, true)                         \
    X(DSStartAcquisition, PDSStartAcquisition, true)             \
    X(DSStopAcquisition, PDSStopAcquisition, true)               \
    X(DSGetInfo, PDSGetInfo, true)                               \
    X(DSGetBufferID, PDSGetBufferID, true)                       \
    X(DSClose, PDSClose, true)                                   \
    X(DSRevokeBuffer, PDSRevokeBuffer, true)                     \
    X(DSQueueBuffer, PDSQueueBuffer, true)                       \
    X(DSGetBufferInfo, PDSGetBufferInfo, true)

// The feature-value extensions (7 rows, all required).
#define VANTIO_JX_FEATURE_VALUE_FUNCTIONS(X)                     \
    X(jx_genapi_call_command, PJxGenapiCallCommand, true)        \
    X(jx_genapi_set_string, PJxGenapiSetString, true)            \
    X(jx_genapi_get_string, PJxGenapiGetString, true)            \
    X(jx_genapi_set_integer, PJxGenapiSetInteger, true)          \
    X(jx_genapi_get_integer, PJxGenapiGetInteger, true)          \
    X(jx_genapi_set_float, PJxGenapiSetFloat, true)              \
    X(jx_genapi_get_float, PJxGenapiGetFloat, true)
