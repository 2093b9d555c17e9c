// Captures: one thread per running data stream announces and queues the producer's buffers, waits for
// new-buffer events and publishes every filled buffer as a frame record at the end of the stream's ready
// list; consumers take frames with get_frame and release them with set_frame_used.
//
// Invariants of a running capture (the thread's own records, the free list and the ready list):
//   - each free record stands for one buffer queued at the producer, so free + ready = buffer count;
//   - a frame with a use count other than 0 (held) is never given back while the capture runs;
//   - the give-back keeps the capture_keep_count newest unheld frames, so consumers always find a recent
//     frame, and keeps at least one buffer queued at the producer even with two buffers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <vector>

#include <cxp_os/memory_status.h>

#include "cti_functions.h"
#include "vantio_api.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_cap");

cti_function_table_t& cti = cti_function_table;

std::atomic<bool> s_get_frame_warned{false};
std::atomic<bool> s_set_frame_used_warned{false};

// Progress of a capture thread; the drain undoes what it shows was done.
enum capture_progress : int {
    PROGRESS_BEGUN = 0,
    PROGRESS_EVENT_REGISTERED = 1,
    PROGRESS_BUFFERS_ANNOUNCED = 2,
    PROGRESS_BUFFERS_QUEUED = 3,
    PROGRESS_ACQUISITION_STARTED = 4,
};

bool get_integer(void* handle, const char* name, int64_t* value) {
    return cti.m_jx_genapi_get_integer(handle, name, value) == GC_ERR_SUCCESS;
}

// A size from the bootstrap registers: the register at `pointer` holds the address of the value.
// 1 read and non-zero; 0 the pointer could not be read; -1 the value could not be read or is zero.
int bootstrap_size(PORT_HANDLE port, uint64_t pointer, int32_t* out) {
    uint32_t address = 0;
    if (!CJXVantioAPI::read_port_num(port, pointer, &address, 4)) {
        return 0;
    }
    uint32_t value = 0;
    if (!CJXVantioAPI::read_port_num(port, address, &value, 4) || value == 0) {
        return -1;
    }
    *out = static_cast<int32_t>(value);
    return 1;
}

void join_finished_thread(capture_ctx_t* capture) {
    if (capture->thread.joinable()) {
        capture->thread.join();
    }
}

}  // namespace

int capture_keep_count(int buffer_count) { return buffer_count >= 4 ? 2 : 1; }

const char* isp_bgr_name(const char* camera_format) {
    static constexpr struct {
        const char* names[4];
        const char* bgr;
    } kBayer[] = {
        {{"BayerBG8", "BayerGB8", "BayerRG8", "BayerGR8"}, "BGR8"},
        {{"BayerBG10", "BayerGB10", "BayerRG10", "BayerGR10"}, "BGR10"},
        {{"BayerBG12", "BayerGB12", "BayerRG12", "BayerGR12"}, "BGR12"},
        {{"BayerBG14", "BayerGB14", "BayerRG14", "BayerGR14"}, "BGR14"},
        {{"BayerBG16", "BayerGB16", "BayerRG16", "BayerGR16"}, "BGR16"},
    };
    for (const auto& depth : kBayer) {
        for (const char* name : depth.names) {
            if (camera_format != nullptr && ::strcasecmp(camera_format, name) == 0) {
                return depth.bgr;
            }
        }
    }
    return "BGR8";
}

int get_max_buffer_num_for(uint64_t available_bytes, int64_t payload, int wanted) {
    if (payload <= 0) {
        return 0;
    }
    const uint64_t fit = available_bytes / 10 * 9 / static_cast<uint64_t>(payload);
    return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(std::max(wanted, 0))));
}

int get_max_buffer_num(int64_t payload, int wanted) {
    std::optional<cxp::os::MemoryStatus> memory = cxp::os::memory_status();
    if (!memory) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "get_max_buffer_num", "memory status not available");
        return 0;
    }
    return get_max_buffer_num_for(memory->available_physical, payload, wanted);
}

bool get_capture_info(capture_ctx_t* capture, DS_HANDLE stream, PORT_HANDLE remote_port, DEV_HANDLE device) {
    if (capture == nullptr) {
        return false;
    }
    int64_t value = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Width: the feature, else the bootstrap registers.
    if (get_integer(remote_port, "Width", &value) || get_integer(remote_port, "width", &value)) {
        width = static_cast<int32_t>(value);
    } else if (bootstrap_size(remote_port, kBootstrapWidthAddress, &width) < 0) {
        return false;
    }
    // Height: the feature (a multi-frame buffer's height replaces it), else the bootstrap registers.
    if (get_integer(remote_port, "Height", &value) || get_integer(remote_port, "height", &value)) {
        height = static_cast<int32_t>(value);
        int64_t units = 0;
        int64_t buffer_height = 0;
        if (get_integer(device, "AreaScanBufferUnitNum", &units) && units > 1 &&
            get_integer(device, "AreaScanBufferHeight", &buffer_height)) {
            height = static_cast<int32_t>(buffer_height);
        }
    } else {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "get_capture_info", "get height from Height fail ");
        if (bootstrap_size(remote_port, kBootstrapHeightAddress, &height) < 0) {
            return false;
        }
    }
    // The board's image processing may change the delivered size.
    int64_t isp_switch = 0;
    if (!get_integer(device, "IspSwitch", &isp_switch)) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "get_capture_info", "get IspSwitch not support");
        isp_switch = 0;
    }
    if (isp_switch == 1) {
        if (!get_integer(device, "LineScanHeight", &value)) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "get_capture_info", "get DeviceTdiHeight fail");
            return false;
        }
        height = static_cast<int32_t>(value);
    } else if (isp_switch == 2) {
        int64_t mode = -1;
        int64_t out_width = 0;
        int64_t out_height = 0;
        if (get_integer(device, "IspZKFuncMode", &mode) && mode >= 0 && mode <= 2 &&
            get_integer(device, "IspOutWidth", &out_width) && out_width > 0 &&
            get_integer(device, "IspOutHeight", &out_height) && out_height > 0) {
            width = static_cast<int32_t>(out_width);
            height = static_cast<int32_t>(out_height);
        }
    }
    if (width <= 0 || height <= 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "get_capture_info", "width %d,height %d?", width, height);
        return false;
    }
    char format[256] = {};
    size_t size = 255;
    if (cti.m_jx_genapi_get_string(remote_port, "PixelFormat", format, &size) != GC_ERR_SUCCESS) {
        size = 255;
        std::memset(format, 0, sizeof format);
        if (cti.m_jx_genapi_get_string(remote_port, "pixelformat", format, &size) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "get_capture_info", "get pixelformat from PixelFormat fail\n");
            return false;
        }
    }
    format[255] = '\0';
    int64_t bayer_enable = 0;
    int64_t output_format = 0;
    if (get_integer(device, "IspBayerEnable", &bayer_enable) && bayer_enable != 0 &&
        get_integer(device, "IspOutputFormat", &output_format)) {
        if (output_format == 0) {
            std::strcpy(format, isp_bgr_name(format));
        } else if (output_format == 1) {
            std::strcpy(format, "RGB8");
        }
    }
    int64_t payload = 0;
    INFO_DATATYPE type = 0;
    size = sizeof payload;
    if (cti.m_DSGetInfo(stream, STREAM_INFO_PAYLOAD_SIZE, &type, &payload, &size) != GC_ERR_SUCCESS || payload <= 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "get_capture_info", "DSGetInfo fail\n");
        return false;
    }
    capture->width = width;
    capture->height = height;
    std::memcpy(capture->pixel_format, format, sizeof format);
    capture->payload_size = payload;
    VTVW_LOG(s_log, VTVW_LOG_INF, "get_capture_info", "fmt:%s;width:%u;height:%u;buffer_len:%lld\n", format,
             static_cast<unsigned>(width), static_cast<unsigned>(height), static_cast<long long>(payload));
    return true;
}

int start_capture(capture_ctx_t* capture, int frames) {
    if (capture == nullptr) {
        return -1;
    }
    CJXVantioAPI* owner = capture->owner;
    if (owner == nullptr || (!owner->initialised() && !owner->init_sdk())) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "start_capture", "not init");
        return -2;
    }
    if (capture->capture_flag.load() != CAPTURE_IDLE) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "start_capture", "not stop");
        return -2;
    }
    // A capture that ended by itself has set the flag back to idle; its thread is finished or finishing.
    join_finished_thread(capture);
    device_info_t* device = owner->device_record(capture->if_index, capture->device_index);
    ds_info_t* stream = owner->stream_record(capture->if_index, capture->device_index, capture->stream_index);
    if (device == nullptr || stream == nullptr || stream->handle == nullptr ||
        !get_capture_info(capture, stream->handle, device->rmt.port, device->handle)) {
        return -3;
    }
    frames = std::clamp(frames, kMinCaptureBuffers, kMaxCaptureBuffers);
    const int count = get_max_buffer_num(capture->payload_size.load(), frames);
    if (count < kMinCaptureBuffers) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "start_capture", "mem small");
        return -4;
    }
    capture->buffer_count = count;
    capture->stream = stream->handle;
    capture->remote_port = device->rmt.port;
    capture->sequence_counter = 0;
    capture->capture_flag = CAPTURE_RUNNING;
    try {
        capture->thread = std::thread(capture_thread_entry, capture);
    } catch (const std::system_error&) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "start_capture", "thread create fail");
        capture->capture_flag = CAPTURE_IDLE;
        return -5;
    }
    return 0;
}

bool stop_capture(capture_ctx_t* capture) {
    if (capture == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "stop_capture", "invalid param");
        return false;
    }
    int32_t running = CAPTURE_RUNNING;
    if (capture->capture_flag.compare_exchange_strong(running, CAPTURE_STOP_REQUESTED)) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "stop_capture", "start stop capture\n");
        // The thread sees the request at its next loop turn, at the latest after one event wait.
        join_finished_thread(capture);
        capture->capture_flag = CAPTURE_IDLE;
        VTVW_LOG(s_log, VTVW_LOG_INF, "stop_capture", "end stop capture\n");
    } else {
        VTVW_LOG(s_log, VTVW_LOG_DBG, "stop_capture", "0-%d-%d-%d not capture", capture->if_index,
                 capture->device_index, capture->stream_index);
        join_finished_thread(capture);
    }
    return true;
}

unsigned capture_thread_entry(capture_ctx_t* capture) {
    capture->owner->capture_threader(capture);
    return 0;
}

void CJXVantioAPI::capture_threader(capture_ctx_t* capture) {
    const DS_HANDLE ds = capture->stream;
    const PORT_HANDLE port = capture->remote_port;
    const int count = capture->buffer_count;
    const size_t payload = static_cast<size_t>(capture->payload_size.load());
    const std::size_t keep = static_cast<std::size_t>(capture_keep_count(count));

    int progress = PROGRESS_BEGUN;
    EVENT_HANDLE event = nullptr;
    BUFFER_HANDLE buffers[kMaxCaptureBuffers] = {};
    int announced = 0;
    frame_info_t records[kMaxCaptureBuffers] = {};
    std::vector<frame_info_t*> free_list;  // oldest free first
    free_list.reserve(kMaxCaptureBuffers);

    // Preparation; any failure goes to the drain, which undoes what `progress` shows was done.
    auto prepare = [&]() -> bool {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "in capture_threader");
        if (cti.m_GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "GCRegisterEvent fail");
            return false;
        }
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "GCRegisterEvent");
        progress = PROGRESS_EVENT_REGISTERED;
        for (int n = 0; n < count; ++n) {
            if (cti.m_DSAllocAndAnnounceBuffer(ds, payload, nullptr, &buffers[n]) != GC_ERR_SUCCESS) {
                VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "DSAllocAndAnnounceBuffer fail");
                return false;
            }
            ++announced;
            progress = PROGRESS_BUFFERS_ANNOUNCED;
        }
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSAllocAndAnnounceBuffer");
        for (int n = 0; n < announced; ++n) {
            if (cti.m_DSQueueBuffer(ds, buffers[n]) != GC_ERR_SUCCESS) {
                VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "DSQueueBuffer fail");
                return false;
            }
            // From the first queued buffer on, the drain flushes the queue before it revokes.
            progress = PROGRESS_BUFFERS_QUEUED;
        }
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSQueueBuffer");
        {
            CCapAutoLock hold(capture->lock);
            capture->ready_list = new std::list<frame_info_t*>;
        }
        if (cti.m_DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE) != GC_ERR_SUCCESS) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "DSStartAcquisition fail");
            return false;
        }
        cti.m_jx_genapi_call_command(port, "AcquisitionStart");
        report_capture_status(port, CAPTURE_STATUS_STARTED);
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSStartAcquisition");
        progress = PROGRESS_ACQUISITION_STARTED;
        return true;
    };

    // Give-back: when fewer than half the records are free, the oldest unheld frames go back to the
    // producer until the ready list holds only the held frames and the `keep` newest unheld ones.
    auto give_back = [&]() {
        CCapAutoLock hold(capture->lock);
        std::list<frame_info_t*>& ready = *capture->ready_list;
        std::size_t held = 0;
        for (const frame_info_t* frame : ready) {
            held += frame->use_count != 0 ? 1 : 0;
        }
        for (auto it = ready.begin(); it != ready.end() && ready.size() > held + keep;) {
            frame_info_t* frame = *it;
            if (frame->use_count != 0) {
                ++it;
                continue;
            }
            if (cti.m_DSQueueBuffer(frame->stream, frame->buffer) != GC_ERR_SUCCESS) {
                VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "DSQueueBuffer fail");
                return;
            }
            it = ready.erase(it);
            frame->use_count = -1;
            free_list.push_back(frame);
        }
    };

    // One new-buffer event: false ends the capture.
    auto publish = [&](BUFFER_HANDLE buffer) -> bool {
        if (free_list.empty()) {
            // Each free record stands for a queued buffer, so a producer that keeps to the contract never
            // gets here; a buffer that comes anyway goes straight back.
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "new buffer with no free record");
            cti.m_DSQueueBuffer(ds, buffer);
            return true;
        }
        frame_info_t* frame = free_list.front();
        free_list.erase(free_list.begin());
        struct query_t {
            BUFFER_INFO_CMD command;
            void* target;
            const char* failure;
        } const queries[] = {
            {BUFFER_INFO_BASE, &frame->base, "DSGetBufferInfo BUFFER_INFO_BASE fail"},
            {BUFFER_INFO_TIMESTAMP, &frame->timestamp, "DSGetBufferInfo BUFFER_INFO_TIMESTAMP fail"},
            {BUFFER_INFO_FRAMEID, &frame->frame_id, "DSGetBufferInfo BUFFER_INFO_FRAMEID fail"},
        };
        for (const query_t& query : queries) {
            INFO_DATATYPE type = 0;
            size_t size = 8;
            if (cti.m_DSGetBufferInfo(ds, buffer, query.command, &type, query.target, &size) != GC_ERR_SUCCESS) {
                VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::capture_threader", "%s", query.failure);
                // The buffer is neither queued nor published: the drain revokes it with the others.
                return false;
            }
        }
        frame->buffer = buffer;
        frame->stream = ds;
        CCapAutoLock hold(capture->lock);
        frame->use_count = 0;
        frame->sequence = capture->sequence_counter.fetch_add(1);
        capture->last_timestamp = frame->timestamp;
        capture->ready_list->push_back(frame);
        capture->delivered.fetch_add(1);
        return true;
    };

    if (prepare()) {
        capture->delivered = 0;
        for (int n = 0; n < count; ++n) {
            free_list.push_back(&records[n]);
        }
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "capture_flag = %d\n",
                 capture->capture_flag.load());
        while (capture->capture_flag.load() == CAPTURE_RUNNING) {
            if (static_cast<int>(free_list.size()) < count / 2) {
                give_back();
            }
            EVENT_NEW_BUFFER_DATA data{};
            size_t size = sizeof data;
            const GC_ERROR status = cti.m_EventGetData(event, &data, &size, kEventWaitMs);
            if (status != GC_ERR_SUCCESS) {
                std::size_t ready_count = 0;
                {
                    CCapAutoLock hold(capture->lock);
                    ready_count = capture->ready_list->size();
                }
                VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioAPI::capture_threader", "EventGetData fai%d %zd %zd", status,
                         free_list.size(), ready_count);
                continue;
            }
            if (!publish(data.BufferHandle)) {
                break;
            }
        }
    }

    // Drain.
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "capture_flag = %d\n",
             capture->capture_flag.load());
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "end_and_free");
    {
        CCapAutoLock hold(capture->lock);
        if (capture->ready_list != nullptr) {
            for (frame_info_t* frame : *capture->ready_list) {
                cti.m_DSQueueBuffer(frame->stream, frame->buffer);
            }
            delete capture->ready_list;
            capture->ready_list = nullptr;
        }
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSQueueBuffer");
    if (progress >= PROGRESS_ACQUISITION_STARTED) {
        cti.m_DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT);
        report_capture_status(port, CAPTURE_STATUS_STOPPED);
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSStopAcquisition");
    cti.m_jx_genapi_call_command(port, "AcquisitionStop");
    if (progress >= PROGRESS_BUFFERS_QUEUED) {
        cti.m_DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD);
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSFlushQueue");
    }
    if (progress >= PROGRESS_BUFFERS_ANNOUNCED) {
        for (int n = 0; n < announced; ++n) {
            cti.m_DSRevokeBuffer(ds, buffers[n], nullptr, nullptr);
        }
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "DSRevokeBuffer");
    }
    if (event != nullptr) {
        cti.m_GCUnregisterEvent(ds, EVENT_NEW_BUFFER);
    }
    capture->payload_size = 0;
    capture->width = 0;
    capture->height = 0;
    capture->pixel_format[0] = '\0';
    capture->delivered = 0;
    capture->capture_flag = CAPTURE_IDLE;
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioAPI::capture_threader", "out capture_threader");
}

bool get_frame(capture_ctx_t* capture, frame_info_t** out, int64_t first, int64_t last, uint64_t lowest) {
    if (capture == nullptr || out == nullptr) {
        if (!s_get_frame_warned.exchange(true)) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "get_frame", "invalid param");
        }
        return false;
    }
    CCapAutoLock hold(capture->lock);
    std::list<frame_info_t*>* ready = capture->ready_list;
    if (ready == nullptr || ready->empty()) {
        return false;
    }
    frame_info_t* found = nullptr;
    if (first < 0) {
        // Newest mode: only the newest frame is considered.
        frame_info_t* newest = ready->back();
        if (newest->sequence > last && (lowest == 0 || newest->timestamp >= lowest)) {
            found = newest;
        }
    } else {
        // In-order mode: the oldest frame from max(first, last + 1) on.
        const int64_t from = std::max(first, last + 1);
        for (frame_info_t* frame : *ready) {
            if (frame->sequence >= from && (lowest == 0 || frame->timestamp >= lowest)) {
                found = frame;
                break;
            }
        }
    }
    if (found == nullptr) {
        return false;
    }
    ++found->use_count;
    found->counter = capture->sequence_counter.load();
    *out = found;
    return true;
}

bool set_frame_used(capture_ctx_t* capture, frame_info_t* frame) {
    if (capture == nullptr || frame == nullptr) {
        if (!s_set_frame_used_warned.exchange(true)) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "set_frame_used", "invalid param");
        }
        return false;
    }
    CCapAutoLock hold(capture->lock);
    if (frame->use_count <= 0) {
        // Released more often than taken: the count stays, so the frame still goes back to the producer.
        VTVW_LOG(s_log, VTVW_LOG_ERR, "set_frame_used", "frame %lld is not held",
                 static_cast<long long>(frame->sequence));
        return false;
    }
    --frame->use_count;
    return true;
}
