// Control surface of the test-only fake producer (corvane_cxp.cti in the tests' fake folder): a GenTL
// producer with switchable answers and frames delivered by a timer or stepped by the test.
//
// The model: interfaces 0..n-1, each with devices, each device with data streams and a remote device
// (integer and string features by name, register bytes by address).  Handles encode the position.
// Tests reach these functions by opening the same file with dlopen and binding them by name
// (FakeProducer in fake_producer_client.h).  Every function is thread-safe.
#pragma once

#include <cstdint>

extern "C" {

struct fake_stream_stats {
    int32_t announced;        // buffers announced and not revoked
    int32_t queued;           // buffers in the input pool
    int32_t pending;          // filled buffers not yet taken by EventGetData
    int64_t delivered;        // buffers filled since the acquisition started
    int32_t acquiring;        // between DSStartAcquisition and DSStopAcquisition
    int32_t event_registered;
    int32_t open;             // the stream handle is open
    int32_t min_queued;       // fewest buffers queued at any delivery since the acquisition started
    int32_t protocol_errors;  // queue of a buffer already queued or unknown, revoke of a queued one, ...
    int32_t starts;
    int32_t stops;
};

// Back to the default model: 2 interfaces, 1 device each, 1 stream each; remote Width 64, Height 48,
// PixelFormat "Mono8"; payload 64 x 48; stepped delivery (no timer); no failures; counters zero.
void fake_cti_reset();
// The shape of the model (interfaces up to 16, devices up to 16, streams up to 20).
void fake_cti_set_shape(int interfaces, int devices_per_interface, int streams_per_device);
// The next TLUpdateInterfaceList / IFUpdateDeviceList reports a change (once).
void fake_cti_set_interface_list_changed();
void fake_cti_set_device_list_changed(int i);
void fake_cti_set_device_online(int i, int j, int online);
void fake_cti_set_device_open_fails(int i, int j, int fails);
void fake_cti_set_device_port_fails(int i, int j, int fails);
void fake_cti_set_stream_open_fails(int i, int j, int k, int fails);
// Features: kind 0 the system module, 1 interface i, 2 device (i, j), 3 its remote device; a negative value
// of has removes the feature.  jx_genapi_set_integer writes existing integer features of every kind.
void fake_cti_set_integer(int kind, int i, int j, const char* name, int64_t value, int64_t max, int has);
void fake_cti_set_string(int kind, int i, int j, const char* name, const char* value, int has);
// An integer feature's value; INT64_MIN when there is none.
int64_t fake_cti_get_integer(int kind, int i, int j, const char* name);
// The remote port's first URL (GCGetPortURLInfo, URL_INFO_URL); empty: the call fails.
void fake_cti_set_url(int i, int j, const char* url);
void fake_cti_set_remote_register(int i, int j, uint64_t address, const uint8_t* bytes, uint32_t size);
void fake_cti_set_payload(int i, int j, int k, int64_t payload);
// The named exported function fails with GC_ERR_ERROR for the next `times` calls (-1: always, 0: stop).
void fake_cti_fail(const char* function, int times);
// Only the n-th call from now (1-based) fails.
void fake_cti_fail_nth(const char* function, int n);
// Calls of an exported function so far.
int64_t fake_cti_calls(const char* function);
// Frame timer of a stream: one frame every period_us while acquiring; 0 = delivered only by stepping.
void fake_cti_set_frame_period_us(int i, int j, int k, uint32_t period_us);
// Fills up to n queued buffers now; the number filled.
int fake_cti_deliver(int i, int j, int k, int n);
void fake_cti_stats(int i, int j, int k, fake_stream_stats* out);
// The language last passed to jx_set_language (-1 never), and the feature-set paths loaded, as text.
int32_t fake_cti_language();
int32_t fake_cti_commands(int i, int j, const char* command);  // jx_genapi_call_command calls by name
}
