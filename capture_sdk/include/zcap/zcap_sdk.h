/*
 * zcap_sdk: frames from the CoaXPress frame grabber without programming GenTL.
 *
 * Self-contained public header of libzcap_sdk.so; it compiles as C (C11) and as C++ and needs nothing
 * beyond the C standard headers.  Every record crossing the interface has a fixed layout on the 64-bit
 * little-endian targets the library is built for; the layouts are checked when this header is compiled.
 *
 * Contract
 * - Start with zcap_init (loads the producer "corvane_cxp.cti" from the folder named by the environment
 *   variable GENICAM_GENTL64_PATH_BRENLY, which must end with a '/'), end with zcap_done.  zcap_done closes
 *   capture objects and cards that are still open before it ends the producer's initialisation.
 * - Handles:
 *   - capture handle (void*): made by zcap_create_by_card / zcap_create_by_camera, valid until the
 *     matching close.  The library keeps a registry of live capture objects: a handle that was closed or
 *     never made is refused (false, 0 or -1001), never followed.
 *   - card handle (uint64_t): the producer's interface handle returned by zcap_create_card; cards 0..7.
 *   - buffer handle (void*): a buffer of a capture handle's stream, given to the frame callback or by
 *     zcap_get_buf; in keep mode and in polling mode give it back with zcap_back_buffer.
 * - Feature level: 0 card, 1 local device, 2 remote device (camera), 3 data stream.  Level 0 accepts a
 *   card handle (passed as (void*)(uintptr_t)card) or a capture handle; levels 1..3 need a capture handle.
 * - Threads: zcap_init, zcap_done and the creation and closing of cards and capture objects are
 *   serialised by the caller.  Other calls may come from any thread.  In callback mode each capture object
 *   runs one capture thread that calls the frame callback; the callback must not stop or close its own
 *   capture handle (it may call zcap_back_buffer).
 * - Failures: bool results are false (1 byte, 1 = success); status results are GenTL status codes
 *   (0 success, negative failure; -1001 generic error).  After zcap_enable_seh_exception(true) the
 *   operations that open, start and count throw zcap_gentl_error (C++ callers only) instead.
 * - Log lines go to standard output (and to an attached debugger's output).
 */
#ifndef ZCAP_SDK_H
#define ZCAP_SDK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(ZCAP_SDK_BUILD)
#define ZCAP_API __attribute__((visibility("default")))
#else
#define ZCAP_API
#endif

#ifdef __cplusplus
#define ZCAP_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define ZCAP_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* ---- Records ------------------------------------------------------------------------------------- */

/* Producer information (zcap_get_cti_info).  Size fields: in = room of the text, out = length + 1. */
typedef struct zcap_cti_info {
    char path[1024];
    uint64_t path_size;
    char type[128];
    uint64_t type_size;
} zcap_cti_info;

/* Camera identity and geometry (zcap_get_camera_info); read from the camera's features. */
typedef struct zcap_camera_info {
    char vendor[128];            /* DeviceVendorName */
    char model[128];             /* DeviceModelName */
    char serial[128];            /* DeviceSerialNumber */
    int64_t width;               /* Width */
    int64_t height;              /* Height */
    int64_t pixel_format;        /* PixelFormat (value) */
    char pixel_format_name[128]; /* PixelFormat (text) */
    int64_t offset_x;            /* OffsetX */
    int64_t offset_y;            /* OffsetY */
} zcap_camera_info;

/* Stream state (zcap_get_data_stream_info). */
typedef struct zcap_stream_info {
    uint64_t announced;
    uint64_t queued;
    uint64_t payload_size;
    uint8_t grabbing;             /* bool */
    uint8_t defines_payload_size; /* bool */
    uint8_t reserved[6];
    uint64_t announce_min;
} zcap_stream_info;

/* One buffer's description (zcap_get_buf_info). */
typedef struct zcap_buffer_info {
    uint64_t x_offset;
    uint64_t y_offset;
    uint64_t width;
    uint64_t height;
    uint64_t pixel_format;
    void* base;
    void* user_ptr;
    uint64_t size;
    uint64_t timestamp;
    uint64_t frame_id;
    char tl_type[32];
} zcap_buffer_info;

/* Start parameters (zcap_set_start_param); each field 0 or 1. */
typedef struct _cap_start_stream_param_ {
    uint32_t manual_acquisition; /* 1: the application starts and stops the camera itself */
    uint32_t reserved;
} _cap_start_stream_param_;

ZCAP_STATIC_ASSERT(sizeof(void*) == 8, "zcap_sdk is built for 64-bit targets only");
ZCAP_STATIC_ASSERT(sizeof(zcap_cti_info) == 1168, "zcap_cti_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_cti_info, type) == 1032, "zcap_cti_info layout");
ZCAP_STATIC_ASSERT(sizeof(zcap_camera_info) == 552, "zcap_camera_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_camera_info, width) == 384, "zcap_camera_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_camera_info, pixel_format_name) == 408, "zcap_camera_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_camera_info, offset_y) == 544, "zcap_camera_info layout");
ZCAP_STATIC_ASSERT(sizeof(zcap_stream_info) == 40, "zcap_stream_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_stream_info, grabbing) == 24, "zcap_stream_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_stream_info, announce_min) == 32, "zcap_stream_info layout");
ZCAP_STATIC_ASSERT(sizeof(zcap_buffer_info) == 112, "zcap_buffer_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_buffer_info, base) == 40, "zcap_buffer_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_buffer_info, tl_type) == 80, "zcap_buffer_info layout");
ZCAP_STATIC_ASSERT(sizeof(_cap_start_stream_param_) == 8, "_cap_start_stream_param_ layout");
ZCAP_STATIC_ASSERT(sizeof(bool) == 1, "bool results are one byte");

/* The producer's node information (zcap_get_node_info); integer nodes use int64_t in the four value
 * fields, float nodes double (read them through memcpy or the union). */
typedef union zcap_node_value {
    int64_t integer;
    double real;
} zcap_node_value;
typedef struct zcap_node_info {
    int32_t interface_type;
    int32_t access_mode;
    zcap_node_value minimum; /* enumerations: longest symbolic length + 1 (uint32) and readable entries (uint32) */
    zcap_node_value maximum;
    zcap_node_value increment;
    zcap_node_value value;
    int32_t visibility;
    int32_t reserved;
} zcap_node_info;
ZCAP_STATIC_ASSERT(sizeof(zcap_node_info) == 48, "zcap_node_info layout");
ZCAP_STATIC_ASSERT(offsetof(zcap_node_info, visibility) == 40, "zcap_node_info layout");

/* Frame callback of callback mode; runs on the capture object's capture thread. */
typedef void (*zcap_frame_callback)(void* context, void* buffer, void* base, uint64_t size);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Initialisation, log, language, errors ------------------------------------------------------- */
ZCAP_API bool zcap_init(void);
ZCAP_API void zcap_done(void);
ZCAP_API void zcap_set_language(int32_t language); /* 0 English, 1 Chinese */
ZCAP_API bool zcap_init_log(const char* path, int32_t level);
ZCAP_API void zcap_uninit_log(void);
ZCAP_API bool zcap_enable_seh_exception(bool enable);
ZCAP_API bool zcap_get_cti_info(zcap_cti_info* info);
ZCAP_API int32_t zcap_get_last_error(void* handle);
ZCAP_API int32_t zcap_get_last_error_info(char* text, size_t* size);

/* ---- Cards and cameras ---------------------------------------------------------------------------- */
ZCAP_API uint32_t zcap_get_card_num(void);
ZCAP_API uint32_t zcap_get_device_num(void* handle, uint32_t card);
ZCAP_API uint32_t get_device_count(uint64_t card_handle);
ZCAP_API uint64_t zcap_create_card(uint32_t card);
ZCAP_API bool zcap_close_card(uint64_t card_handle);
ZCAP_API void* zcap_create_by_card(uint32_t card);
ZCAP_API bool zcap_close_by_card(void* cap);
ZCAP_API void* zcap_create_by_camera(uint64_t card_handle, uint32_t camera);
ZCAP_API bool zcap_close_by_camera(void* cap);
ZCAP_API bool zcap_get_port(void* cap, int32_t level, uint64_t* port);

/* ---- Features (true when the producer answers 0) -------------------------------------------------- */
ZCAP_API bool zcap_set_string(void* handle, int32_t level, const char* name, const char* value);
ZCAP_API bool zcap_get_string(void* handle, int32_t level, const char* name, char* buffer, size_t* size);
ZCAP_API bool zcap_set_integer(void* handle, int32_t level, const char* name, int64_t value);
ZCAP_API bool zcap_get_integer(void* handle, int32_t level, const char* name, int64_t* value);
ZCAP_API bool zcap_set_float(void* handle, int32_t level, const char* name, double value);
ZCAP_API bool zcap_get_float(void* handle, int32_t level, const char* name, double* value);
ZCAP_API bool zcap_set_command(void* handle, int32_t level, const char* name);
ZCAP_API bool zcap_get_register(void* handle, int32_t level, const char* name, void* buffer, size_t* size);
ZCAP_API bool zcap_set_register(void* handle, uint32_t level, const char* name, const void* buffer, size_t* size);
ZCAP_API bool zcap_set_param_by_file(void* handle, int32_t level, const char* path);
ZCAP_API bool zcap_get_xml(void* cap, int32_t level, void* buffer, size_t* size);
ZCAP_API bool zcap_get_node_info(void* cap, int32_t level, const char* name, zcap_node_info* node);

/* ---- Capture --------------------------------------------------------------------------------------- */
ZCAP_API bool zcap_set_callback_param(void* cap, int64_t* timeout_ms); /* capture thread's wait; -1 infinite */
/* Callback mode: buffer_count 1..512, capture_count >= 1 frames; keep: the caller gives every buffer back. */
ZCAP_API bool zcap_start_capture(void* cap, zcap_frame_callback callback, void* context, uint32_t buffer_count,
                                 uint64_t capture_count, bool keep);
ZCAP_API bool zcap_stop_capture(void* cap);
/* Polling mode: buffers are taken with zcap_get_buf and given back with zcap_back_buffer. */
ZCAP_API bool zcap_start(void* cap, uint32_t buffer_count);
ZCAP_API bool zcap_stop(void* cap);
ZCAP_API bool zcap_get_buf(void* cap, uint64_t timeout_ms, void** buffer, void** base, uint64_t* size);
ZCAP_API bool zcap_back_buffer(void* cap, void* buffer);

/* ---- Information and memory ----------------------------------------------------------------------- */
ZCAP_API bool zcap_get_camera_info(void* cap, zcap_camera_info* info, bool unused);
ZCAP_API bool zcap_get_data_stream_info(void* cap, zcap_stream_info* info, bool unused);
ZCAP_API bool zcap_get_buf_info(void* cap, void* buffer, zcap_buffer_info* info, bool skip_offsets);
ZCAP_API bool zcap_create_buffer(uint64_t size, void** block);
ZCAP_API bool zcap_destroy_buffer(void* block);
ZCAP_API bool zcap_user_malloc(void* first, void* second, int32_t value); /* does nothing */
ZCAP_API void zcap_user_free(void* block);                               /* does nothing */

#ifdef __cplusplus
} /* extern "C" */

#include <stdexcept>
#include <string>

/* Start parameters; exported under its C++ name (C callers cannot reach it). */
ZCAP_API bool zcap_set_start_param(void* cap, _cap_start_stream_param_* param);

/* Thrown in throw mode: what() = "GenTL error <status><context>". */
class ZCAP_API zcap_gentl_error : public std::runtime_error {
public:
    zcap_gentl_error(int32_t status, const std::string& context);
    ~zcap_gentl_error() override;
    int32_t status() const noexcept { return status_; }

private:
    int32_t status_;
};
#endif

#endif /* ZCAP_SDK_H */
