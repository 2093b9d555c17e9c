// The viewer's GenTL consumer: loads the producer, keeps the tree of the modules it opened (system, up to
// 8 interfaces, up to 8 devices per interface with their remote devices, up to 16 data streams per
// device), refreshes it on request, reports every node it adds or removes through two callbacks, and
// owns each data stream's capture (capture_ctx_t, below).
//
// Threads: the tree (updata, open_*, close_*, the queries) is used on the main thread only.  A capture
// runs its own thread; it reads only its capture record and the handles start_capture resolved for it.
// The capture-status callback runs on that capture thread.  Display and snapshot threads use get_frame
// and set_frame_used.
//
// Locks: each data stream has one CCapCritical (capture_ctx_t::lock), taken only through CCapAutoLock by
// get_frame, set_frame_used and the capture thread's list walks; it is a leaf (nothing else is locked
// while it is held except calls into the producer's DSQueueBuffer).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>

#include <cxp_gentl/gentl.h>
#include <vantio_common/cap_critical.h>
#include <vantio_common/std_load_cti.h>

class QWidget;
class CJXButMenu;
class CJXVantioAPI;

// Node types of the button callbacks.
enum vtvw_node_type : int { NODE_SYSTEM = 0, NODE_INTERFACE = 1, NODE_DEVICE = 2, NODE_RMT_DEVICE = 3, NODE_STREAM = 4 };

// Capture flag values.
enum vtvw_capture_flag : int32_t { CAPTURE_IDLE = 0, CAPTURE_RUNNING = 1, CAPTURE_STOP_REQUESTED = 2 };

// Capture-status values handed to the capture-status callback.
enum vtvw_capture_status : int { CAPTURE_STATUS_STARTED = 1, CAPTURE_STATUS_STOPPED = 2 };

inline constexpr int kMaxInterfaces = 8;
inline constexpr int kMaxDevices = 8;
inline constexpr int kMaxStreams = 16;
inline constexpr int kMinCaptureBuffers = 2;
inline constexpr int kMaxCaptureBuffers = 32;
inline constexpr uint64_t kEventWaitMs = 2000;
inline constexpr uint64_t kListUpdateTimeoutMs = 5000;
inline constexpr uint64_t kCameraOnlineAddress = 0x3E0000FFFD0030ULL;
inline constexpr uint64_t kBootstrapWidthAddress = 0x3000;
inline constexpr uint64_t kBootstrapHeightAddress = 0x3004;

// One published frame.  The records belong to the capture thread and are valid only while it runs; a
// consumer holds one from get_frame until set_frame_used.
struct frame_info_t {
    void* base;            // image data in the producer's buffer (BUFFER_INFO_BASE)
    uint64_t timestamp;    // BUFFER_INFO_TIMESTAMP
    uint64_t frame_id;     // BUFFER_INFO_FRAMEID
    int64_t sequence;      // 0, 1, 2, ... in delivery order within one capture
    int64_t counter;       // the capture's sequence counter when get_frame handed the frame out
    int32_t use_count;     // 0 published and not held; n > 0 held by n consumers; -1 given back
    BUFFER_HANDLE buffer;
    DS_HANDLE stream;
};

// The capture record of one data stream, embedded in its ds_info_t.
struct capture_ctx_t {
    std::atomic<int32_t> capture_flag{CAPTURE_IDLE};  // vtvw_capture_flag
    std::atomic<int64_t> payload_size{0};             // bytes per buffer; 0 while idle
    std::atomic<int32_t> buffer_count{0};             // buffers announced, 2..32
    std::atomic<int32_t> width{0};
    std::atomic<int32_t> height{0};
    char pixel_format[256] = {};                      // GenICam name; written only while idle
    std::thread thread;                               // the capture thread; not joinable while idle
    CJXVantioAPI* owner = nullptr;
    int32_t if_index = 0;
    int32_t device_index = 0;
    int32_t stream_index = 0;
    std::atomic<int64_t> delivered{0};                // frames published since the start
    std::atomic<int64_t> sequence_counter{0};         // sequence of the next frame
    std::atomic<uint64_t> last_timestamp{0};          // timestamp of the newest frame
    CCapCritical* lock = nullptr;                     // created with the stream record
    std::list<frame_info_t*>* ready_list = nullptr;   // oldest first; exists while the thread runs
    // Resolved by start_capture on the main thread, so that the capture thread never walks the tree.
    DS_HANDLE stream = nullptr;
    PORT_HANDLE remote_port = nullptr;
};

struct ds_info_t {
    DS_HANDLE handle = nullptr;
    char stream_id[64] = {};
    QWidget* button = nullptr;
    CJXButMenu* menu = nullptr;
    capture_ctx_t capture;
};

struct rmt_device_info_t {
    PORT_HANDLE port;
    char model[64];
    QWidget* button;
    int32_t stream_count;
    CJXButMenu* menu;
    ds_info_t* streams[kMaxStreams];
};

struct device_info_t {
    DEV_HANDLE handle;
    char device_id[64];
    QWidget* button;
    rmt_device_info_t rmt;
};

struct if_info_t {
    IF_HANDLE handle;
    char display_name[64];
    QWidget* button;
    int32_t device_count;
    device_info_t* devices[kMaxDevices];
};

struct system_info_t {
    TL_HANDLE handle;
    char display_name[64];
    QWidget* button;
    int32_t if_count;
    if_info_t* interfaces[kMaxInterfaces];
};

using create_button_fn = QWidget* (*)(void* user, int type, int system_index, int if_index, int device_index,
                                      int stream_index, const char* caption);
using destroy_button_fn = void (*)(void* user, QWidget* button, CJXButMenu* menu);
using capture_status_fn = void (*)(void* user, PORT_HANDLE remote_port, int status);

class CJXVantioAPI {
public:
    explicit CJXVantioAPI(int language);  // loads and initialises the producer (result not kept)
    ~CJXVantioAPI();                      // closes the tree, GCCloseLib, unloads the producer
    CJXVantioAPI(const CJXVantioAPI&) = delete;
    CJXVantioAPI& operator=(const CJXVantioAPI&) = delete;

    void set_device_button_callback(void* user, create_button_fn create, destroy_button_fn destroy);
    void set_capture_status_callback(void* user, capture_status_fn status);
    void set_update_list(bool update);
    int set_language(int language);
    void* get_user_data() const { return button_user_; }

    bool init_sdk();
    bool initialised() const { return initialised_; }
    system_info_t* system() const { return system_; }

    // -1 failure, 0 no change, 1 the tree changed.
    int updata();
    int open_system();
    int open_if(int i);
    int open_device(int i, int j);
    int open_ds(int i, int j, int k);  // 0 or -1

    void close_system(system_info_t* system);
    void close_if(if_info_t* interface);
    void close_device(device_info_t* device);
    void close_rmt_device(rmt_device_info_t* rmt);
    void close_ds(ds_info_t* stream);
    void free_ds(ds_info_t*& stream);   // closes the record, deletes it and clears the slot

    bool get_vantio_path(void* handle, char* serial, char* device_id, char* stream_id);
    bool check_rmt_device_online(DEV_HANDLE device);
    static bool read_port_num(PORT_HANDLE port, uint64_t address, void* out, int width);
    int get_rmt_device_res(int i, int j, int64_t* x, int64_t* y);
    int get_rmt_device_max_res(int i, int j, int64_t* x, int64_t* y);
    int get_rmt_device_offset(int i, int j, int64_t* x, int64_t* y);

    // The record of a tree position, or null.
    device_info_t* device_record(int i, int j) const;
    ds_info_t* stream_record(int i, int j, int k) const;

    // Body of a capture thread (see capture.cpp).
    void capture_threader(capture_ctx_t* capture);
    void report_capture_status(PORT_HANDLE port, int status);

private:
    QWidget* create_button(int type, int i, int j, int k, const char* caption);
    void destroy_button(QWidget* button, CJXButMenu* menu);

    system_info_t* system_ = nullptr;
    create_button_fn create_button_ = nullptr;
    destroy_button_fn destroy_button_ = nullptr;
    void* button_user_ = nullptr;
    capture_status_fn capture_status_ = nullptr;
    void* capture_status_user_ = nullptr;
    CStdLoadCti loader_;
    bool initialised_ = false;
    bool update_list_ = false;
    int language_ = 0;
};

// Captures (capture.cpp).
// 0 started; -1 null record; -2 not initialised or not idle; -3 stream information not available;
// -4 fewer than 2 buffers fit in memory; -5 thread not created.
int start_capture(capture_ctx_t* capture, int frames);
bool stop_capture(capture_ctx_t* capture);
bool get_frame(capture_ctx_t* capture, frame_info_t** out, int64_t first, int64_t last, uint64_t lowest);
bool set_frame_used(capture_ctx_t* capture, frame_info_t* frame);
bool get_capture_info(capture_ctx_t* capture, DS_HANDLE stream, PORT_HANDLE remote_port, DEV_HANDLE device);
// Buffers of that payload that fit in 90 % of the available physical memory, at most wanted.
int get_max_buffer_num(int64_t payload, int wanted);
int get_max_buffer_num_for(uint64_t available_bytes, int64_t payload, int wanted);
// Frames the give-back step keeps in the ready list besides the held ones, for a buffer count.
int capture_keep_count(int buffer_count);
unsigned capture_thread_entry(capture_ctx_t* capture);
// The GenICam name a Bayer-enabled ISP delivers for a camera format (output format 0: BGR of the depth).
const char* isp_bgr_name(const char* camera_format);
