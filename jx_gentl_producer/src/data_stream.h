// The GenTL data stream of a device: the object behind a DS_HANDLE. It keeps the buffers the consumer
// announces as buffer records (their addresses are the BUFFER_HANDLEs), feeds them through its queue pair to
// the board's DMA and back to the consumer, and notifies its new-buffer listener after each filled buffer.
// Every device has one stream, "stream0".
//
// Threads and locks: the DS calls arrive under the library and API locks and take the queue lock for their
// whole body. The play thread never takes the queue lock (a start that fails holds it while it ends the
// thread): it works through the queue pair's own lock and the state lock, and reads the announced list only
// while acquiring, when announce and revoke are refused. Both stream locks are recursive. Lock order: library lock, API lock,
// (event-registry lock when closing), queue lock, the queue pair's lock, state lock. The card handle's register
// lock is taken inside any of them.
#pragma once

#include "gentl_base.h"
#include "io_vector.h"
#include "modules.h"
#include "new_buf_event.h"

#include <cxp_os/event.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct card_handle;

namespace cxp::producer {

class CGentlDevice;

// At most this many buffers are announced on one stream at a time.
inline constexpr size_t kMaxAnnouncedBuffers = 10000;
// Bound of the wait for the play thread to end at a stop; a thread that outlives it is logged and waited for
// in further rounds of the same length up to kPlayThreadGiveUpMs.
inline constexpr uint32_t kPlayThreadJoinMs = 5000;
inline constexpr uint32_t kPlayThreadGiveUpMs = 60000;

// Node-map kinds of the device's feature operations used by the stream.
enum StreamFeatureMap : int { kDeviceMap = 2, kRemoteMap = 3 };

// The board's tap geometry codes.
enum TapCode : uint32_t { kTap1X1Y = 0, kTap1X1Y2 = 4, kTap1X2YE = 65 };

// The board's DMA calls that the stream makes while acquiring (re-arm, completion status); the board library's
// by default. Tests replace them to show the board refusing a re-arm or reporting a completion outside the run.
struct StreamDmaCalls {
    int32_t (*add_buf)(card_handle* card, uint32_t slot);
    int32_t (*get_buf)(card_handle* card, uint32_t* last_index, uint32_t* count);
};
// Returns the calls in use before.
StreamDmaCalls set_stream_dma_calls(StreamDmaCalls calls);

// The stream's own buffers may take up to 90 % of the machine's physical memory: true when the `announced` buffers
// and the one asked for, `size` bytes each, stay within it. A total of 0 (unknown) sets no limit.
bool allocation_within_memory_limit(uint64_t total_physical, size_t announced, size_t size);

// Microseconds of the high-resolution counter.
uint64_t GetTimestampUs();
// Bits per pixel of a PFNC value as the DMA lays it out (0 for a value the stream does not deliver).
uint32_t pfnc_bits_per_pixel(uint64_t pfnc);

class CGentlDataStream {
public:
    CGentlDataStream() = default;
    // Runs the close (a second close finds nothing left to release).
    virtual ~CGentlDataStream();
    CGentlDataStream(const CGentlDataStream&) = delete;
    CGentlDataStream& operator=(const CGentlDataStream&) = delete;

    // Opens the stream over the device's card handle. False when something is missing or already open;
    // nothing stays allocated then.
    bool Open(const char* id, card_handle* card, CGentlDevice* device, uint32_t index);

    // The stream operations that the DS* functions call (exported under their member names).
    CXP_EXPORTED int DSAllocAndAnnounceBuffer(size_t size, void* user, void** buffer);
    CXP_EXPORTED int DSAnnounceBuffer(void* memory, size_t size, void* user, void** buffer);
    CXP_EXPORTED int DSFlushQueue(int operation);
    CXP_EXPORTED int DSGetBufferInfo(void* buffer, int cmd, int* type, void* value, size_t* size);
    CXP_EXPORTED int DSGetInfo(int cmd, int* type, void* value, size_t* size);
    CXP_EXPORTED int DSGetParentDev(void** device);
    CXP_EXPORTED int DSQueueBuffer(void* buffer);
    CXP_EXPORTED int DSRevokeBuffer(void* buffer, void** memory, void** user, bool from_close);
    CXP_EXPORTED int DSStartAcquisition(int flags, uint64_t count);
    CXP_EXPORTED int DSStopAcquisition(int flags);
    virtual int32_t DSClose();

    // True while the stream's DMA runs (virtual so that tests can stand in for a stream).
    virtual bool acquiring() const { return acquiring_.load(); }

    // Geometry from the camera's and the device's features; see geometry.cpp.
    bool CalcGeometry();
    void CalcBufferHeight();
    uint64_t CalcPayloadSize(uint64_t camera_pfnc);

    // Read-only views for the information calls and tests.
    bool is_open() const { return open_; }
    CIoVector* queues() const { return queues_; }
    CGentlCritical& queue_lock() { return queue_lock_; }
    const std::vector<BufferRecord*>* announced() const { return announced_; }
    const std::string& stream_id() const { return id_; }
    CGentlDevice* device() const { return device_; }
    card_handle* card() const { return card_; }
    uint64_t payload_size() const { return payload_size_; }
    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    uint64_t offset_x() const { return offset_x_; }
    uint64_t offset_y() const { return offset_y_; }
    uint64_t camera_pixel_format() const { return camera_pixel_format_; }
    uint64_t pixel_format() const { return pixel_format_; }
    uint32_t stride() const { return stride_; }
    uint32_t buffer_height() const { return buffer_height_; }
    uint32_t line_mode() const { return line_mode_; }
    uint32_t dma_lines() const { return dma_lines_; }
    uint32_t tap_code() const { return tap_code_; }
    uint32_t isp_mode() const { return isp_mode_; }
    uint32_t byte_align() const { return byte_align_; }
    // Frames of the current run that the board completed while their buffer was not queued.
    uint32_t lost_frames() const { return lost_count_.load(); }
    // The hub of the stream's new-buffer listener (event registration).
    CBufNotifyEvent& listener_hub() { return listeners_; }
    // True when the record is one of this stream's announced buffers.
    bool IsAnnounced(const BufferRecord* record) const;
    bool FindBase(const void* base) const;

private:
    void FreeOwnedPayloads();
    // Feature reads and writes through the device's node maps (kind 2 device, 3 camera).
    int32_t get_integer(int kind, const char* name, int64_t* value);
    int32_t get_text(int kind, const char* name, std::string* value);
    int32_t set_integer(int kind, const char* name, int64_t value);
    int32_t call_command(int kind, const char* name);
    // Undoes a start that failed after the DMA started, or ends a run: DMA stopped, acquiring cleared, the play
    // thread ended, the parameters unlocked, the address array freed.
    void unlock_parameters();
    // The address array and the per-slot flags of a run, after its play thread ended. The only undo of both.
    void release_run_arrays();
    bool StartThread(int kind);
    void StopThread(int kind);
    void PlayThread();
    // Hands the record of a completed DMA slot on; false when the frame was lost.
    bool Deliver(uint32_t index);
    // Arms the record's slot unless it is still armed from before. False when the board refuses.
    bool rearm(BufferRecord* record);
    // While acquiring, under the queue lock: stops the DMA and the play thread and starts both again with only
    // the buffers of the input queue armed, so a buffer that left the input queue leaves the board's ring. The
    // run goes on (frame count and time stamps continue). A DMA that does not start again ends the acquisition:
    // GC_ERR_ERROR.
    int32_t restart_ring();
    // The per-run state of the play thread, reset at each start.
    void reset_run_state();
    // On the play thread: the channel is no longer the stream's (or its event cannot be waited on). Unless a stop
    // came first, the acquisition ends (acquiring cleared, the run marked lost for the stop) and one line is logged.
    void end_lost_run(const char* reason, uint32_t error);

    // The stream's new-buffer listener and its registration.
    CBufNotifyEvent listeners_;
    card_handle* card_ = nullptr;
    bool open_ = false;
    std::atomic<bool> acquiring_{false};
    std::atomic<bool> play_running_{false};
    // Set by the play thread when the board ended the run under it (end_lost_run); the next stop or start releases
    // what the run holds and clears it.
    std::atomic<bool> run_lost_{false};
    CGentlDevice* device_ = nullptr;
    CGentlCritical queue_lock_;
    CGentlCritical state_lock_;
    CIoVector* queues_ = nullptr;
    std::vector<BufferRecord*>* announced_ = nullptr;
    uint32_t stream_index_ = 0;
    std::string id_;
    std::thread play_thread_;
    std::vector<uint64_t>* dma_addresses_ = nullptr;
    // Slots of the running DMA (the announced list does not change while acquiring); the play thread's bound.
    std::atomic<uint32_t> slot_count_{0};
    // Per slot: armed in the board's ring and not yet completed. While acquiring, a buffer leaves the input queue
    // only by its completion or by a flush, which restarts the ring without it; armed twice, the board would fill
    // it twice.
    std::unique_ptr<std::atomic<bool>[]> armed_;

    // Geometry.
    uint64_t width_ = 0;
    uint64_t height_ = 0;
    uint64_t offset_x_ = 0;
    uint64_t offset_y_ = 0;
    uint64_t camera_pixel_format_ = 0;
    uint64_t pixel_format_ = 0;
    uint32_t byte_align_ = 1;
    uint32_t reg_2013_ = 0;
    uint64_t payload_size_ = 0;
    uint32_t stride_ = 0;
    uint32_t line_bytes_ = 0;
    uint32_t line_alignment_ = 4;
    uint32_t isp_mode_ = 0;
    uint32_t isp_out_width_ = 0;
    uint32_t isp_out_height_ = 0;
    uint32_t tap_code_ = kTap1X1Y;
    uint32_t line_mode_ = 0;
    uint32_t dma_lines_ = 0;
    uint32_t buffer_height_ = 0;

    // Play thread: the stop event (manual-reset, set by the stop before it wakes the thread, so a stop that
    // lands before the thread waits is not lost), the thread's done event, and the per-run state.
    cxp::os::Event stop_event_;
    cxp::os::Event done_event_;
    uint64_t first_time_ = 0;
    uint64_t frame_count_ = 0;
    uint32_t last_frame_counter_ = 0;
    std::atomic<uint32_t> lost_count_{0};
    bool thread_abandoned_ = false;
};

}  // namespace cxp::producer
