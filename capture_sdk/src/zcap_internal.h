// Inside the capture SDK: the producer's function table, the process-wide state, the log outputs and the
// throw mode, shared by the exports (zcap_exports.cpp) and the capture engine (gentl_cap.cpp).
//
// Threads: the process-wide state is changed only by zcap_init / zcap_done and by the creation and closing
// of cards and capture objects, which the caller serialises; the card table and the system handle are
// read by the other calls.  Lock order: registry lock (zcap_exports.cpp) -> a capture object's lock ->
// the producer's own locks.  The registry lock is never held while a capture thread is joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <cxp_gentl/gentl.h>
#include <vantio_common/cti_function_rows.h>
#include <vantio_common/std_load_cti.h>

#include "zcap/zcap_sdk.h"

// The producer's extension functions only the SDK binds (all return a GenTL status), as the producer's consumer
// header declares them; the node information and the enumeration entries go straight into the SDK's own
// records of the same layout.
using PJxGenapiSetRegister = jx_genapi_set_register_fn;
using PJxGenapiGetRegister = jx_genapi_get_register_fn;
using PJxGetXml = jx_get_xml_fn;
using PJxGetNodeInfo = int32_t (*)(void* handle, const char* name, void* info);
using PJxGetEnumArray = int32_t (*)(void* handle, const char* name, void* current, void** array, uint32_t* count);
using PJxGetNodeState = jx_get_node_state_fn;
using PJxInitLog = jx_init_log_fn;
using PJxUninitLog = jx_uninit_log_fn;
static_assert(sizeof(zcap_node_info) == sizeof(jx_node_info) &&
              offsetof(zcap_node_info, value) == offsetof(jx_node_info, value) &&
              offsetof(zcap_node_info, visibility) == offsetof(jx_node_info, visibility));

// X(name, pointer type, required): 49 GenTL functions, then 17 extensions (the last 9 optional).
#define ZCAP_CTI_FUNCTIONS(X)                              \
    VANTIO_GENTL_GC_FUNCTIONS(X)                           \
    VANTIO_GENTL_PORT_URL_FUNCTIONS(X)                     \
    VANTIO_GENTL_MODULE_FUNCTIONS(X)                       \
    VANTIO_JX_FEATURE_VALUE_FUNCTIONS(X)                   \
    X(jx_genapi_load_ini, PJxGenapiLoadIni, true)                \
    X(jx_genapi_set_register, PJxGenapiSetRegister, false)       \
    X(jx_genapi_get_register, PJxGenapiGetRegister, false)       \
    X(jx_get_xml, PJxGetXml, false)                              \
    X(jx_get_node_info, PJxGetNodeInfo, false)                   \
    X(jx_get_enum_array, PJxGetEnumArray, false)                 \
    X(jx_get_node_state, PJxGetNodeState, false)                 \
    X(jx_set_language, PJxSetLanguage, false)                    \
    X(jx_init_log, PJxInitLog, false)                            \
    X(jx_uninit_log, PJxUninitLog, false)

struct zcap_cti_table_t {
#define ZCAP_CTI_MEMBER(name, type, required) type m_##name;
    ZCAP_CTI_FUNCTIONS(ZCAP_CTI_MEMBER)
#undef ZCAP_CTI_MEMBER
};

inline constexpr std::size_t kZcapCtiFunctionCount = 66;
inline constexpr std::size_t kZcapCtiRequiredCount = 57;
inline constexpr int kZcapCardSlots = 8;

// The process-wide state of the library.
struct zcap_state_t {
    zcap_cti_table_t cti{};
    uint64_t card_table[kZcapCardSlots]{};
    TL_HANDLE system = nullptr;
    std::atomic<bool> throw_mode{false};
    std::atomic<bool> initialised{false};
    std::atomic<int32_t> language{0};
};
extern zcap_state_t g_zcap;

// The loader of the producer (constructed with the library, frees the producer when it is unloaded).
CStdLoadCti& zcap_loader();

// Log outputs: debug_print writes to the debugger output and standard output; std_print standard output only.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void std_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Throws zcap_gentl_error(status, context) when the throw mode is on and the caller is not a capture thread;
// returns otherwise. On a capture thread (a frame callback calling back into the library) every call reports
// by its return value: no exception leaves the capture thread.
void zcap_throw_if(int32_t status, const char* context);
// Marks the calling thread as a capture thread for its whole life.
void zcap_mark_capture_thread();

// Card slots and the system module.
int find_card_slot(uint64_t handle);
int32_t open_card_slot(uint32_t card);
int32_t close_card_slot(uint64_t handle);
bool connect_system();

// Loading the producer.
bool load_cti();
bool init_sdk(const char* path);
