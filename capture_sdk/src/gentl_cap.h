// CGentlCap: one capture object behind a capture handle.  It opens a card's camera as a GenTL device with
// its remote port and first data stream, allocates and queues the frame buffers, starts and stops
// acquisition, runs the capture thread of callback mode, hands buffers out in polling mode, and closes.
//
// Threads: start, stop and close are serialised by the object's control mutex; the running flag is
// changed and tested only under the object's CCapCritical.  The capture thread runs the frame callback
// without any lock.  Lock order: control mutex -> CCapCritical -> the producer's locks.  The control mutex
// is never taken on the capture thread, so a stop may join the thread while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <vantio_common/cap_critical.h>

#include "zcap_internal.h"

class CGentlCap {
public:
    CGentlCap();
    virtual ~CGentlCap();
    CGentlCap(const CGentlCap&) = delete;
    CGentlCap& operator=(const CGentlCap&) = delete;

    // Opening: mode 2 on every path (an interface that is already open counts as opened).
    bool connect_gentl(int32_t card, uint32_t device_index, int32_t mode);
    bool open_by_card(uint32_t card);
    bool open_by_camera(int32_t card, uint32_t camera);
    // Closing by depth: 2 stream and device; 1 also the card slot; other also the system module.
    bool close(int32_t depth);
    bool close_by_card();
    bool close_by_camera();

    bool set_start_param(const _cap_start_stream_param_* param);
    bool set_callback_param(const int64_t* timeout_ms);
    bool start_gentl_capture(zcap_frame_callback callback, void* context, uint32_t buffer_count,
                             uint64_t capture_count, bool keep, bool with_thread);
    bool start(uint32_t buffer_count);
    bool stop();
    bool stop_gentl_capture();
    bool get_buf(uint64_t timeout_ms, void** buffer, void** base, uint64_t* size);
    bool back_buffer(void* buffer);

    // Information.  level_handle: 1 device, 2 remote port, 3 data stream, else null.
    void* level_handle(int32_t level) const;
    bool get_port(int32_t level, uint64_t* port) const;
    bool get_data_stream_info(zcap_stream_info* info) const;
    bool get_buf_info(void* buffer, zcap_buffer_info* info, bool skip_offsets) const;
    bool get_xml(int32_t level, void* buffer, size_t* size) const;
    bool get_node_info(int32_t level, const char* name, zcap_node_info* node) const;
    int32_t card_number() const { return card_; }

    // Buffer limits of a start.
    static constexpr uint32_t kMaxBuffers = 512;

private:
    int32_t open_device(int32_t card, uint32_t device_index, int32_t mode);  // up to the camera's port
    int32_t open_stream();
    bool stop_locked();                 // control mutex held
    void release_capture();             // one undo path of a start; every status ignored
    void get_buf_thread(void* context);
    bool queue_again(void* buffer);     // re-queue from the capture thread: never throws
    void camera_command(const char* name);

    DEV_HANDLE device_ = nullptr;
    PORT_HANDLE remote_ = nullptr;
    DS_HANDLE stream_ = nullptr;
    int32_t card_ = -1;
    zcap_frame_callback callback_ = nullptr;
    uint64_t capture_count_ = 0;
    EVENT_HANDLE event_ = nullptr;
    std::vector<BUFFER_HANDLE> buffers_;
    uint64_t payload_ = 0;
    bool keep_ = false;
    std::atomic<int64_t> timeout_{-1};
    std::thread thread_;
    std::atomic<bool> thread_ended_{false};  // the capture thread has left its loop
    bool running_ = false;                    // under lock_
    CCapCritical lock_;
    std::mutex control_;
    uint32_t manual_acquisition_ = 0;
    uint32_t reserved_ = 0;
};
