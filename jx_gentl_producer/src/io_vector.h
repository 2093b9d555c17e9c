// The buffer record of a data stream and the stream's pair of buffer queues.
//
// A buffer record is one announced buffer; its address is the BUFFER_HANDLE the consumer holds. The input
// queue holds the records the consumer queued and that wait to be filled by the board; the output queue holds
// the records the board filled and that wait to be handed to the consumer. The queues hold pointers only: the
// records belong to the stream.
//
// Threads and locks: every operation except Open and the two waits runs entirely under the pair's own lock
// (recursive), which is held only for the queue manipulation; no operation waits while holding it. Callers are
// the stream's DS calls (under the stream's queue lock, which comes first in the lock order), the play thread
// (MoveToOutput) and the consumer's EventGetData thread (de_ring, PopOutput, IsOutputEmpty, OutputCount).
// The two events are auto-reset: one Set releases at most one waiter.
#pragma once

#include "gentl_base.h"

#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cxp::producer {

// One announced buffer. Zero-filled at announce; lives until its revoke or the stream's close; its memory is
// never moved.
struct BufferRecord {
    void* base;          // first byte of the buffer memory
    void* user;          // the consumer's private pointer given at announce
    uint64_t size;       // buffer size in bytes
    uint64_t dma_slot;   // position in the announced list, written at acquisition start (used as u32)
    uint64_t timestamp;  // microseconds since the first frame of the current acquisition run
    uint64_t frame_id;   // frame identifier written by the play thread
    uint32_t user_owned; // 1: the consumer owns the memory; 0: the stream allocated it
};
static_assert(sizeof(BufferRecord) == 56, "a buffer record is 56 bytes");

// Wait without limit.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

class CIoVector {
public:
    // The nominal capacity is kept but never limits the queues (the stream's announce limit bounds them).
    explicit CIoVector(uint32_t capacity = 1024) : capacity_(capacity) {}
    virtual ~CIoVector() = default;
    CIoVector(const CIoVector&) = delete;
    CIoVector& operator=(const CIoVector&) = delete;

    // Creates the output and input events (auto-reset, not set). True once both exist; a second call keeps them.
    bool Open();
    // Empties both queues (Clear with mode 0).
    void Close();
    // Sets both events, each waking one waiter; mode 0 then empties both queues, any other mode empties nothing.
    void Clear(uint32_t mode);

    // -1004 when the record is already in the input queue; else appends it and sets the input event: 0.
    int32_t QueueInput(BufferRecord* record);
    // Removes the last record of the input queue (the undo of QueueInput after a failed re-arm). 0.
    int32_t DropLastInput();
    // Moves a filled record from the input to the output queue. When the input queue is empty it waits up to
    // timeout ms for the input event (outside the lock). -1002 not open, -1009 null record, -1004 when the input
    // queue is (still) empty, -1008 when the record is not in the input queue (nothing changes); 0.
    int32_t MoveToOutput(BufferRecord* record, uint32_t timeout_ms);
    // Takes the first record of the output queue; false when it is empty. Resets the output event when the
    // queue became empty.
    bool PopOutput(BufferRecord** out);
    // Takes the first record of the output queue, waiting up to timeout ms for one. -1002 not open, -1008 when
    // none came; 0.
    int32_t de_ring(BufferRecord** out, uint32_t timeout_ms);
    // Removes the record from the output queue; true when it was there.
    bool RemoveFromOutput(BufferRecord* record);
    // Empties the output queue only.
    void ClearOutput();

    // True when the record is in either queue.
    bool queued(BufferRecord* record);
    // The same as a status: -1004 when queued, else 0.
    int32_t IsQueued(BufferRecord* record) { return queued(record) ? GC_ERR_RESOURCE_IN_USE : GC_ERR_SUCCESS; }
    bool IsInInput(BufferRecord* record);
    bool IsInOutput(BufferRecord* record);
    bool IsOutputEmpty();
    uint64_t InputCount();
    uint64_t OutputCount();
    uint64_t Count();
    // The record at that position of the input queue; null when the index is not below the input count.
    BufferRecord* InputAt(uint32_t index);

    uint32_t capacity() const { return capacity_; }
    bool is_open() const { return open_; }

private:
    uint32_t capacity_;
    CGentlCritical lock_;
    std::vector<BufferRecord*> output_;
    std::vector<BufferRecord*> input_;
    bool open_ = false;
    CGentlEvent output_event_;
    CGentlEvent input_event_;
};

}  // namespace cxp::producer
