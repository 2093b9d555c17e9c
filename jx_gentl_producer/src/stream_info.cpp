// The stream's information calls: DSGetInfo (stream-wide values) and DSGetBufferInfo (one announced buffer).
//
// Both follow the GenTL size rule: *size is the capacity of the value buffer; a null value buffer asks for the
// size only (neither value nor type is written); a buffer smaller than the answer gets GC_ERR_BUFFER_TOO_SMALL
// with the answer's size and nothing written.
#include "data_stream.h"
#include "module_port.h"

#include <cxp_gentl/gentl.h>

#include <cstdint>

namespace cxp::producer {

namespace {

// The answer of one information command.
int32_t answer(INFO_DATATYPE info_type, const void* value_of_answer, int* type, void* value, size_t* size) {
    INFO_DATATYPE written = 0;
    const int32_t status = copy_info_value(info_type, &written, value_of_answer, value, size);
    if (status == GC_ERR_SUCCESS && value) *type = written;
    return status;
}

int32_t answer_u64(INFO_DATATYPE info_type, uint64_t number, int* type, void* value, size_t* size) {
    return answer(info_type, &number, type, value, size);
}

int32_t answer_flag(bool flag, int* type, void* value, size_t* size) {
    const bool8_t byte = flag ? 1 : 0;
    return answer(INFO_DATATYPE_BOOL8, &byte, type, value, size);
}

int32_t answer_string(const char* text, int* type, void* value, size_t* size) {
    return answer(INFO_DATATYPE_STRING, text, type, value, size);
}

// The parameters every query checks: a size, and a type wherever a value is asked for.
int32_t check_query(const int* type, const void* value, const size_t* size) {
    if (!size || (!type && value)) return GC_ERR_INVALID_PARAMETER;
    return GC_ERR_SUCCESS;
}

constexpr uint64_t kMinAnnouncedBuffers = 2;
// Lines of a buffer that are not reported as delivered image lines.
constexpr uint32_t kUndeliveredLines = 4;
constexpr uint64_t kMinDeliveredLines = 2;

}  // namespace

int CGentlDataStream::DSGetInfo(int cmd, int* type, void* value, size_t* size) {
    if (const int32_t status = check_query(type, value, size)) return status;
    CIoVector* queues = queues_;
    switch (cmd) {
    case STREAM_INFO_ID: return answer_string(id_.c_str(), type, value, size);
    case STREAM_INFO_NUM_UNDERRUN: return answer_u64(INFO_DATATYPE_UINT64, 0, type, value, size);
    // The buffers in the stream's hands (both queues); the buffers the consumer holds are not counted.
    case STREAM_INFO_NUM_ANNOUNCED:
        return answer_u64(INFO_DATATYPE_SIZET, queues ? queues->Count() : 0, type, value, size);
    case STREAM_INFO_NUM_QUEUED:
        return answer_u64(INFO_DATATYPE_SIZET, queues ? queues->InputCount() : 0, type, value, size);
    case STREAM_INFO_NUM_AWAIT_DELIVERY:
        return answer_u64(INFO_DATATYPE_SIZET, queues ? queues->OutputCount() : 0, type, value, size);
    case STREAM_INFO_PAYLOAD_SIZE: {
        // Every payload query reads the camera's geometry afresh.
        CalcGeometry();
        const uint64_t payload = payload_size_;
        const int32_t status = answer_u64(INFO_DATATYPE_SIZET, payload, type, value, size);
        if (status == GC_ERR_SUCCESS && value && payload == 0) return GC_ERR_INVALID_VALUE;
        return status;
    }
    case STREAM_INFO_IS_GRABBING: {
        bool grabbing = false;
        {
            CGenTLAutoLock hold(&queue_lock_);
            grabbing = acquiring();
        }
        return answer_flag(grabbing, type, value, size);
    }
    case STREAM_INFO_DEFINES_PAYLOADSIZE: return answer_flag(true, type, value, size);
    case STREAM_INFO_TLTYPE: return answer_string("CXP", type, value, size);
    case STREAM_INFO_BUF_ANNOUNCE_MIN:
        return answer_u64(INFO_DATATYPE_SIZET, kMinAnnouncedBuffers, type, value, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

int CGentlDataStream::DSGetBufferInfo(void* buffer, int cmd, int* type, void* value, size_t* size) {
    CGenTLAutoLock hold(&queue_lock_);
    auto* record = static_cast<BufferRecord*>(buffer);
    if (!record || !IsAnnounced(record)) return GC_ERR_INVALID_HANDLE;
    if (const int32_t status = check_query(type, value, size)) return status;
    auto sizet = [&](uint64_t number) { return answer_u64(INFO_DATATYPE_SIZET, number, type, value, size); };
    // The camera's offset read now; the last one read when the camera does not answer.
    auto offset = [&](const char* feature, uint64_t* stored) {
        int64_t read = 0;
        if (get_integer(kRemoteMap, feature, &read) == GC_ERR_SUCCESS) *stored = static_cast<uint64_t>(read);
        return sizet(*stored);
    };
    switch (cmd) {
    case BUFFER_INFO_BASE: return answer(INFO_DATATYPE_PTR, &record->base, type, value, size);
    case BUFFER_INFO_SIZE: return sizet(record->size);
    case BUFFER_INFO_USER_PTR: return answer(INFO_DATATYPE_PTR, &record->user, type, value, size);
    case BUFFER_INFO_TIMESTAMP: return answer_u64(INFO_DATATYPE_UINT64, record->timestamp, type, value, size);
    case BUFFER_INFO_NEW_DATA: return answer_flag(true, type, value, size);
    // Filled and not yet handed out; a buffer that only waits to be filled answers 0.
    case BUFFER_INFO_IS_QUEUED: return answer_flag(queues_ && queues_->IsInOutput(record), type, value, size);
    case BUFFER_INFO_IS_ACQUIRING: return answer_flag(false, type, value, size);
    case BUFFER_INFO_IS_INCOMPLETE: return answer_flag(false, type, value, size);
    case BUFFER_INFO_TLTYPE: return answer_string("CXP", type, value, size);
    case BUFFER_INFO_SIZE_FILLED: return sizet(record->size);
    case BUFFER_INFO_WIDTH: return sizet(width_);
    case BUFFER_INFO_HEIGHT: return sizet(buffer_height_);
    case BUFFER_INFO_XOFFSET: return offset("OffsetX", &offset_x_);
    case BUFFER_INFO_YOFFSET: return offset("OffsetY", &offset_y_);
    case BUFFER_INFO_XPADDING: return sizet(0);
    case BUFFER_INFO_YPADDING: return sizet(0);
    case BUFFER_INFO_FRAMEID: return answer_u64(INFO_DATATYPE_UINT64, record->frame_id, type, value, size);
    case BUFFER_INFO_IMAGEPRESENT: return answer_flag(true, type, value, size);
    case BUFFER_INFO_IMAGEOFFSET: return sizet(0);
    case BUFFER_INFO_PAYLOADTYPE: return sizet(PAYLOAD_TYPE_IMAGE);
    case BUFFER_INFO_PIXELFORMAT: return answer_u64(INFO_DATATYPE_UINT64, pixel_format_, type, value, size);
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE:
        return answer_u64(INFO_DATATYPE_UINT64, PIXELFORMAT_NAMESPACE_PFNC_32BIT, type, value, size);
    case BUFFER_INFO_DELIVERED_IMAGEHEIGHT:
        return sizet(buffer_height_ > kUndeliveredLines ? buffer_height_ - kUndeliveredLines : kMinDeliveredLines);
    case BUFFER_INFO_FILENAME: return answer_string("", type, value, size);
    case BUFFER_INFO_DATA_SIZE: return sizet(record->size);
    case BUFFER_INFO_CONTAINS_CHUNKDATA: return answer_flag(false, type, value, size);
    case BUFFER_INFO_IS_COMPOSITE: return answer_flag(false, type, value, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

}  // namespace cxp::producer
