// The data stream: open, close and the buffer calls (announce, allocate, revoke, queue, flush, parent).
#include "data_stream.h"

#include "device.h"
#include "feature_access.h"

#include <cxp_board/card_handle.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>
#include <cxp_os/memory_status.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cxp::producer {

// The re-arm call in use (acquisition.cpp).
int32_t stream_dma_add_buf(card_handle* card, uint32_t slot);

namespace {

// Producer-allocated buffers come from the board library's DMA allocator: whole pages, shared with the card's
// driver handle (frames land in them with a plain copy in the driver host).
void* allocate_buffer(card_handle* card, size_t size) { return pcie_alloc_dma_buffer(card, size); }
void free_buffer(card_handle* card, void* base, size_t size) { pcie_free_dma_buffer(card, base, size); }

BufferRecord* new_record() { return static_cast<BufferRecord*>(std::calloc(1, sizeof(BufferRecord))); }

// GenTL flush operations.
enum FlushOperation : int {
    kFlushInputToOutput = 0,
    kFlushOutputDiscard = 1,
    kFlushAllToInput = 2,
    kFlushUnqueuedToInput = 3,
    kFlushAllDiscard = 4,
};

}  // namespace

bool allocation_within_memory_limit(uint64_t total_physical, size_t announced, size_t size) {
    const auto limit = static_cast<uint64_t>(static_cast<double>(total_physical) * 0.9);
    const unsigned __int128 wanted = (static_cast<unsigned __int128>(announced) + 1) * size;
    return limit == 0 || wanted <= limit;
}

CGentlDataStream::~CGentlDataStream() {
    DSClose();
}

bool CGentlDataStream::Open(const char* id, card_handle* card, CGentlDevice* device, uint32_t index) {
    CGenTLAutoLock hold(&queue_lock_);
    if (!id || !card || !device || card->dev_handle == 0) return false;
    if (open_ || queues_ || announced_) return false;
    // The one undo of this open.
    const auto undo = [this] {
        delete queues_;
        queues_ = nullptr;
        delete announced_;
        announced_ = nullptr;
        id_.clear();
        return false;
    };
    try {
        id_ = id;
        announced_ = new std::vector<BufferRecord*>();
        queues_ = new CIoVector(1024);
    } catch (const std::bad_alloc&) {
        return undo();
    }
    // The listener hub fails the open like the stream's own events.
    bool events = listeners_.Init();
    try {
        stop_event_ = cxp::os::Event(cxp::os::ResetMode::manual, false);
        done_event_ = cxp::os::Event(cxp::os::ResetMode::manual, true);
    } catch (const std::exception&) {
        events = false;
    }
    if (!events || !queues_->Open()) return undo();
    card_ = card;
    device_ = device;
    stream_index_ = index;
    CalcGeometry();  // a stream opens with a payload size of 0 when the camera's features cannot be read
    open_ = true;
    return true;
}

int32_t CGentlDataStream::DSClose() {
    // A consumer waiting in EventGetData leaves with GC_ERR_ABORT and lets go of the queues before they go.
    listeners_.Release();
    DSStopAcquisition(1);
    {
        CGenTLAutoLock hold(&queue_lock_);
        open_ = false;
        if (queues_) {
            queues_->Clear(0);
            queues_->Close();
            // A play thread that never ended still reads the queues and records: they are left to it.
            if (!thread_abandoned_) delete queues_;
            queues_ = nullptr;
        }
        delete dma_addresses_;
        dma_addresses_ = nullptr;
        id_.clear();
        if (!thread_abandoned_) FreeOwnedPayloads();
        delete announced_;
        announced_ = nullptr;
        card_ = nullptr;
    }
    CGentlDevice* device = device_;
    device_ = nullptr;
    if (device) device->ReleaseStream(stream_index_);
    return GC_ERR_SUCCESS;
}

void CGentlDataStream::FreeOwnedPayloads() {
    if (!announced_) return;
    for (BufferRecord* record : *announced_) {
        if (record->user_owned == 0) free_buffer(card_, record->base, record->size);
        std::free(record);
    }
    announced_->clear();
}

bool CGentlDataStream::IsAnnounced(const BufferRecord* record) const {
    if (!announced_ || !record) return false;
    return std::find(announced_->begin(), announced_->end(), record) != announced_->end();
}

bool CGentlDataStream::FindBase(const void* base) const {
    if (!announced_) return false;
    return std::any_of(announced_->begin(), announced_->end(),
                       [base](const BufferRecord* r) { return r->base == base; });
}

int CGentlDataStream::DSAnnounceBuffer(void* memory, size_t size, void* user, void** buffer) {
    CGenTLAutoLock hold(&queue_lock_);
    if (!memory || size == 0 || !buffer) return GC_ERR_INVALID_PARAMETER;
    if (!announced_) return GC_ERR_NOT_INITIALIZED;
    if (FindBase(memory)) return GC_ERR_RESOURCE_IN_USE;
    if (acquiring()) return GC_ERR_BUSY;
    if (announced_->size() >= kMaxAnnouncedBuffers) return GC_ERR_OUT_OF_MEMORY;
    BufferRecord* record = new_record();
    if (!record) return GC_ERR_BUSY;
    try {
        announced_->push_back(record);
    } catch (const std::bad_alloc&) {
        std::free(record);
        return GC_ERR_BUSY;
    }
    record->base = memory;
    record->size = size;
    record->user = user;
    record->user_owned = 1;
    *buffer = record;
    GENTL_LOGN(LOG_DEBUG, "DSAnnounceBuffer handle: %p, %" PRId64 "\n", static_cast<void*>(record),
               static_cast<int64_t>(size));
    return GC_ERR_SUCCESS;
}

int CGentlDataStream::DSAllocAndAnnounceBuffer(size_t size, void* user, void** buffer) {
    CGenTLAutoLock hold(&queue_lock_);
    if (size == 0 || !buffer) return GC_ERR_INVALID_PARAMETER;
    if (!announced_) return GC_ERR_NOT_INITIALIZED;
    if (acquiring()) return GC_ERR_BUSY;
    if (announced_->size() >= kMaxAnnouncedBuffers) return GC_ERR_OUT_OF_MEMORY;
    const auto status = cxp::os::memory_status();
    if (!allocation_within_memory_limit(status ? status->total_physical : 0, announced_->size(), size))
        return GC_ERR_OUT_OF_MEMORY;
    BufferRecord* record = new_record();
    if (!record) return GC_ERR_BUSY;
    void* memory = allocate_buffer(card_, size);
    if (!memory) {
        std::free(record);
        return GC_ERR_BUSY;
    }
    try {
        announced_->push_back(record);
    } catch (const std::bad_alloc&) {
        free_buffer(card_, memory, size);
        std::free(record);
        return GC_ERR_BUSY;
    }
    std::memset(memory, 0x80, size);
    record->size = size;
    record->user_owned = 0;
    record->user = user;
    record->base = memory;
    *buffer = record;
    GENTL_LOGN(LOG_DEBUG, "DSAllocAndAnnounceBuffer handle: %p, %" PRId64 "\n", static_cast<void*>(record),
               static_cast<int64_t>(size));
    return GC_ERR_SUCCESS;
}

int CGentlDataStream::DSRevokeBuffer(void* buffer, void** memory, void** user, bool) {
    CGenTLAutoLock hold(&queue_lock_);
    if (acquiring()) return GC_ERR_BUSY;
    if (!buffer || !announced_) return GC_ERR_INVALID_HANDLE;
    auto* record = static_cast<BufferRecord*>(buffer);
    const auto it = std::find(announced_->begin(), announced_->end(), record);
    if (it == announced_->end()) return GC_ERR_INVALID_HANDLE;
    // Only now is the handle known to be a record: a queued one stays until it leaves the queues.
    if (queues_ && queues_->queued(record)) return GC_ERR_BUSY;
    void* const base = record->base;
    const uint64_t size = record->size;
    void* const saved_user = record->user;
    const bool owned_by_user = record->user_owned != 0;
    const uintptr_t handle = reinterpret_cast<uintptr_t>(record);
    announced_->erase(it);
    std::free(record);
    if (owned_by_user) {
        if (memory) *memory = base;
    } else {
        free_buffer(card_, base, size);
        if (memory) *memory = nullptr;
    }
    if (user) *user = saved_user;
    GENTL_LOGN(LOG_DEBUG, "DSRevokeBuffer handle success: %#" PRIxPTR "\n", handle);
    return GC_ERR_SUCCESS;
}

int CGentlDataStream::DSQueueBuffer(void* buffer) {
    CGenTLAutoLock hold(&queue_lock_);
    if (!buffer) return GC_ERR_INVALID_HANDLE;
    if (!queues_ || !card_ || card_->dev_handle == 0) return GC_ERR_NOT_INITIALIZED;
    auto* record = static_cast<BufferRecord*>(buffer);
    if (!IsAnnounced(record)) return GC_ERR_INVALID_HANDLE;
    // A buffer that waits for delivery is still the consumer's to take: queueing it again would hand it to the
    // DMA and to the consumer at once.
    if (queues_->IsInOutput(record)) return GC_ERR_RESOURCE_IN_USE;
    const int32_t queued = queues_->QueueInput(record);
    if (queued != GC_ERR_SUCCESS) return queued;
    if (!acquiring()) return GC_ERR_SUCCESS;
    if (!rearm(record)) {
        queues_->DropLastInput();
        return GC_ERR_NOT_INITIALIZED;
    }
    return GC_ERR_SUCCESS;
}

bool CGentlDataStream::rearm(BufferRecord* record) {
    const auto slot = static_cast<uint32_t>(record->dma_slot);
    const bool tracked = armed_ && slot < slot_count_.load();
    if (tracked && armed_[slot].exchange(true)) return true;  // still in the ring: it will be filled once
    if (stream_dma_add_buf(card_, slot) == 0) return true;
    if (tracked) armed_[slot] = false;
    return false;
}

int CGentlDataStream::DSFlushQueue(int operation) {
    CGenTLAutoLock hold(&queue_lock_);
    if (!queues_) return GC_ERR_NOT_INITIALIZED;
    switch (operation) {
    case kFlushInputToOutput:
        return GC_ERR_SUCCESS;
    case kFlushOutputDiscard:
        // The filled buffers go back to the consumer's hands; the queued ones stay queued.
        queues_->ClearOutput();
        return GC_ERR_SUCCESS;
    case kFlushAllToInput:
        // Every announced buffer ends in the input queue exactly once.
        for (BufferRecord* record : *announced_) {
            queues_->RemoveFromOutput(record);
            DSQueueBuffer(record);
        }
        return GC_ERR_SUCCESS;
    case kFlushUnqueuedToInput:
        // Only the buffers in neither queue; the filled ones keep waiting for delivery.
        for (BufferRecord* record : *announced_)
            if (!queues_->queued(record)) DSQueueBuffer(record);
        return GC_ERR_SUCCESS;
    case kFlushAllDiscard: {
        queues_->Clear(0);
        // The queued buffers were armed in the board's ring and are the consumer's again: the ring starts over
        // without them, so the board never fills a buffer in the consumer's hands.
        if (!acquiring()) return GC_ERR_SUCCESS;
        return restart_ring();
    }
    default:
        return GC_ERR_NOT_IMPLEMENTED;
    }
}

int CGentlDataStream::DSGetParentDev(void** device) {
    CGenTLAutoLock hold(&queue_lock_);
    if (!device) return GC_ERR_INVALID_PARAMETER;
    *device = static_cast<void*>(device_);
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------- feature access through the device

int32_t CGentlDataStream::get_integer(int kind, const char* name, int64_t* value) {
    if (!device_) return GC_ERR_NOT_INITIALIZED;
    if (kind == kRemoteMap && !device_->remote_map()._IsValid()) {
        PORT_HANDLE port = nullptr;
        device_->GetPort(&port);
    }
    return device_->GetInteger(kind, name, value);
}

int32_t CGentlDataStream::get_text(int kind, const char* name, std::string* value) {
    if (!device_) return GC_ERR_NOT_INITIALIZED;
    return get_string_feature(kind == kRemoteMap ? device_->remote_map() : device_->device_map(), name, value);
}

int32_t CGentlDataStream::set_integer(int kind, const char* name, int64_t value) {
    if (!device_) return GC_ERR_NOT_INITIALIZED;
    return device_->SetInteger(kind, name, value);
}

int32_t CGentlDataStream::call_command(int kind, const char* name) {
    if (!device_) return GC_ERR_NOT_INITIALIZED;
    return device_->CallCommand(kind, name);
}

}  // namespace cxp::producer
