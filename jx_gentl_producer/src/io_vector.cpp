// The stream's pair of buffer queues.
#include "io_vector.h"

#include <algorithm>

namespace cxp::producer {

namespace {

// Compares addresses, not contents, in a linear scan; callers hold lock_ while it walks the queue.
bool contains(const std::vector<BufferRecord*>& queue, const BufferRecord* record) {
    return std::find(queue.begin(), queue.end(), record) != queue.end();
}

}  // namespace

// A repeated call changes nothing; if either event is invalid, open_ stays false and a later call
// tries again.
bool CIoVector::Open() {
    if (open_) return true;
    output_event_.Create(false, false);
    input_event_.Create(false, false);
    open_ = output_event_.Valid() && input_event_.Valid();
    return open_;
}

// Empties both queues and wakes waiters, but keeps the events and open_, so a later Open returns
// at once.
void CIoVector::Close() { Clear(0); }

// Any mode but 0 only wakes the waiters and leaves both queues as they are.
void CIoVector::Clear(uint32_t mode) {
    CGenTLAutoLock hold(&lock_);
    input_event_.Set();
    output_event_.Set();
    if (mode == 0) {
        input_.clear();
        output_.clear();
    }
}

int32_t CIoVector::QueueInput(BufferRecord* record) {
    CGenTLAutoLock hold(&lock_);
    // Only the input queue is searched for a duplicate.
    if (contains(input_, record)) return GC_ERR_RESOURCE_IN_USE;
    input_.push_back(record);
    input_event_.Set();
    return GC_ERR_SUCCESS;
}

int32_t CIoVector::DropLastInput() {
    CGenTLAutoLock hold(&lock_);
    if (!input_.empty()) input_.pop_back();
    return GC_ERR_SUCCESS;
}

// Waits only while the input queue is empty; a non-empty queue without this record gives
// GC_ERR_NO_DATA at once.
int32_t CIoVector::MoveToOutput(BufferRecord* record, uint32_t timeout_ms) {
    if (!open_) return GC_ERR_NOT_INITIALIZED;
    if (!record) return GC_ERR_INVALID_PARAMETER;
    bool wait = false;
    {
        CGenTLAutoLock hold(&lock_);
        if (input_.empty()) {
            // Reset under the lock, so a QueueInput that follows cannot have its signal erased.
            input_event_.Reset();  // drop a stale wake-up
            wait = true;
        }
    }
    // The wait runs without the lock, since QueueInput needs it to add a record.
    if (wait && !input_event_.Wait(timeout_ms)) return GC_ERR_RESOURCE_IN_USE;
    CGenTLAutoLock hold(&lock_);
    // Clear also sets the event, and another thread may have emptied the queue since, so a wake-up
    // proves nothing.
    if (input_.empty()) return GC_ERR_RESOURCE_IN_USE;
    const auto it = std::find(input_.begin(), input_.end(), record);
    if (it == input_.end()) return GC_ERR_NO_DATA;
    input_.erase(it);
    output_.push_back(record);
    output_event_.Set();
    return GC_ERR_SUCCESS;
}

// Takes the oldest record; on an empty queue *out stays untouched.
bool CIoVector::PopOutput(BufferRecord** out) {
    CGenTLAutoLock hold(&lock_);
    if (output_.empty()) return false;
    *out = output_.front();
    output_.erase(output_.begin());
    if (output_.empty()) output_event_.Reset();
    return true;
}

// Tries the queue before waiting, so a ready record is returned even with a timeout of 0.
int32_t CIoVector::de_ring(BufferRecord** out, uint32_t timeout_ms) {
    if (!open_) return GC_ERR_NOT_INITIALIZED;
    if (PopOutput(out)) return GC_ERR_SUCCESS;
    if (!output_event_.Wait(timeout_ms)) return GC_ERR_NO_DATA;
    // A wake-up from Clear, or a record taken by another caller, ends in GC_ERR_NO_DATA without a
    // second wait.
    return PopOutput(out) ? GC_ERR_SUCCESS : GC_ERR_NO_DATA;
}

bool CIoVector::RemoveFromOutput(BufferRecord* record) {
    CGenTLAutoLock hold(&lock_);
    const auto it = std::find(output_.begin(), output_.end(), record);
    if (it == output_.end()) return false;
    output_.erase(it);
    if (output_.empty()) output_event_.Reset();
    return true;
}

void CIoVector::ClearOutput() {
    CGenTLAutoLock hold(&lock_);
    output_.clear();
    output_event_.Reset();
}

bool CIoVector::queued(BufferRecord* record) {
    CGenTLAutoLock hold(&lock_);
    // One lock covers both searches, so a record that MoveToOutput is moving cannot be missed
    // between them.
    return contains(input_, record) || contains(output_, record);
}

bool CIoVector::IsInInput(BufferRecord* record) {
    CGenTLAutoLock hold(&lock_);
    return contains(input_, record);
}

bool CIoVector::IsInOutput(BufferRecord* record) {
    CGenTLAutoLock hold(&lock_);
    return contains(output_, record);
}

bool CIoVector::IsOutputEmpty() {
    CGenTLAutoLock hold(&lock_);
    return output_.empty();
}

uint64_t CIoVector::InputCount() {
    CGenTLAutoLock hold(&lock_);
    return input_.size();
}

uint64_t CIoVector::OutputCount() {
    CGenTLAutoLock hold(&lock_);
    return output_.size();
}

uint64_t CIoVector::Count() {
    CGenTLAutoLock hold(&lock_);
    return input_.size() + output_.size();
}

BufferRecord* CIoVector::InputAt(uint32_t index) {
    CGenTLAutoLock hold(&lock_);
    // With three records queued, index 2 gives the newest and 3 gives null; the record stays
    // queued.
    return index < input_.size() ? input_[index] : nullptr;
}

}  // namespace cxp::producer
