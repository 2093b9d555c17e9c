/*
 * Drives one camera from opening to frame delivery through the producer's function table in
 * g_zcap. Opening climbs from system to card slot, device, remote port and first stream; closing
 * goes back down, and a capture has to be released before its stream is closed. A start announces
 * and queues buffers, then either runs a thread that hands frames to a callback or leaves the
 * caller to poll. The mutex control_ serialises start, stop and start parameters, while lock_
 * guards the short-lived state shared with the thread (running_, callback_, capture_count_); where
 * both are needed, control_ is taken first.
 */
#include "gentl_cap.h"

#include <cstring>
#include <new>
#include <system_error>

namespace {

// Any negative timeout means no limit: -1 and -7 both become GENTL_INFINITE, while 0 stays 0 and
// 5000 stays 5000. A plain cast would turn -7 into a huge but finite wait.
uint64_t wait_of(int64_t timeout_ms) {
    return timeout_ms < 0 ? GENTL_INFINITE : static_cast<uint64_t>(timeout_ms);
}

// One call of an optional extension: GC_ERR_NOT_IMPLEMENTED when the producer lacks it, GC_ERR_NOT_INITIALIZED
// before the system is open, GC_ERR_INVALID_PARAMETER without a card, else the extension's status. A failure is
// thrown in throw mode with the not-implemented text or the failed text. True on success.
template <typename Function, typename Call>
bool optional_extension(Function function, bool has_card, const char* not_implemented, const char* failed,
                        Call&& call) {
    int32_t status = 0;
    // The missing function is tested first, so an old producer is reported as such even before
    // initialisation. The order also guarantees that call receives a non-null function and an open
    // system.
    if (function == nullptr) {
        status = GC_ERR_NOT_IMPLEMENTED;
    } else if (!g_zcap.initialised || g_zcap.system == nullptr) {
        status = GC_ERR_NOT_INITIALIZED;
    } else if (!has_card) {
        status = GC_ERR_INVALID_PARAMETER;
    } else {
        status = call(function);
    }
    // An extension that itself answers GC_ERR_NOT_IMPLEMENTED gets the same text as one that is
    // absent. The return below is reached on failure only when throw mode is off.
    zcap_throw_if(status, status == GC_ERR_NOT_IMPLEMENTED ? not_implemented : failed);
    return status == 0;
}

}  // namespace

CGentlCap::CGentlCap() = default;

// Stopping comes first because it joins the capture thread, which uses this object's members. The
// close then finds nothing running and releases stream and device, but leaves the card slot and
// the system open for other objects.
CGentlCap::~CGentlCap() {
    stop_gentl_capture();
    close_by_camera();
}

// Takes the first camera (index 0) of the card. Mode 2, here and in open_by_camera, accepts a card
// slot that is already open and keeps it open if a later step fails.
bool CGentlCap::open_by_card(uint32_t card) { return connect_gentl(static_cast<int32_t>(card), 0, 2); }

bool CGentlCap::open_by_camera(int32_t card, uint32_t camera) { return connect_gentl(card, camera, 2); }

// Steps up to the camera's port; the status of the first call that fails.
int32_t CGentlCap::open_device(int32_t card, uint32_t device_index, int32_t mode) {
    const zcap_cti_table_t& f = g_zcap.cti;
    // The system is opened on first use; a failure to do so is reported as not initialised,
    // whatever the cause was.
    if (g_zcap.system == nullptr && !connect_system()) return GC_ERR_NOT_INITIALIZED;
    int32_t status = open_card_slot(static_cast<uint32_t>(card));
    // A slot that is already open answers GC_ERR_RESOURCE_IN_USE. For mode 2 that is no failure:
    // several capture objects can share one card through the handle in card_table.
    if (mode >= 2 && status == GC_ERR_RESOURCE_IN_USE) status = 0;
    if (status != 0) return status;
    IF_HANDLE card_handle = reinterpret_cast<IF_HANDLE>(g_zcap.card_table[card]);
    // The count and the ID below are taken from the list this call refreshes, so it has to come
    // first. The wait has no time limit.
    status = f.m_IFUpdateDeviceList(card_handle, nullptr, GENTL_INFINITE);
    if (status != 0) return status;
    uint32_t count = 0;
    status = f.m_IFGetNumDevices(card_handle, &count);
    if (status != 0) return status;
    // An empty list is a successful answer from the producer, so an error status is made up here.
    // A device_index beyond the count is not compared; IFGetDeviceID decides about it.
    if (count < 1) return GC_ERR_ERROR;
    char id[128] = {};
    size_t size = sizeof(id);
    status = f.m_IFGetDeviceID(card_handle, device_index, id, &size);
    if (status != 0) return status;
    status = f.m_IFOpenDevice(card_handle, id, DEVICE_ACCESS_CONTROL, &device_);
    // A device already in use says nothing about the link, so the cable and speed hint below is
    // skipped.
    if (status == GC_ERR_RESOURCE_IN_USE) return status;
    if (status != 0) {
        // The status of this query is ignored: the zeroed array prints as an empty text if nothing
        // was written, and the forced last byte ends the text even if all 32 bytes were filled.
        char links[32] = {};
        size_t links_size = sizeof(links);
        f.m_jx_genapi_get_string(card_handle, "CxpLinkConfiguration", links, &links_size);
        links[sizeof(links) - 1] = '\0';
        debug_print("[ZCAP Error] Open device failed ,CxpLinkConfiguration is \"%s\", you need check the current "
                    "lines and supported speed of the camera.\n",
                    links);
        return status;
    }
    // If this fails, device_ stays set on purpose of the cleanup: connect_gentl closes it through
    // close(mode).
    return f.m_DevGetPort(device_, &remote_);
}

// The device's first data stream; the status of the first call that fails.
int32_t CGentlCap::open_stream() {
    const zcap_cti_table_t& f = g_zcap.cti;
    uint32_t count = 0;
    int32_t status = f.m_DevGetNumDataStreams(device_, &count);
    if (status != 0) return status;
    // A device without streams cannot capture, so a count of 0 becomes GC_ERR_ERROR although the
    // query itself succeeded.
    if (count < 1) return GC_ERR_ERROR;
    char stream_id[128] = {};
    size_t size = sizeof(stream_id);
    status = f.m_DevGetDataStreamID(device_, 0, stream_id, &size);
    if (status != 0) return status;
    status = f.m_DevOpenDataStream(device_, stream_id, &stream_);
    if (status != 0) debug_print("[ZCAP Error] DevOpenDataStream:%d\n", status);
    return status;
}

bool CGentlCap::connect_gentl(int32_t card, uint32_t device_index, int32_t mode) {
    // These refusals return false even in throw mode, since they come before zcap_throw_if. The
    // range check also protects the card_table index in open_device.
    if (!g_zcap.initialised || card < 0 || card >= kZcapCardSlots) {
        return false;
    }
    int32_t status = open_device(card, device_index, mode);
    // The users' logs know a failure anywhere before the stream by this one line, whichever call it was.
    if (status != 0) {
        debug_print("[ZCAP Error] DevGetPort:%d\n", status);
    } else {
        status = open_stream();
    }
    if (status != 0) {
        // Undoes a partial opening, for example a device whose stream could not be opened. It runs
        // before the throw below, so an exception leaves no device or stream open.
        close(mode);
    } else {
        card_ = card;
    }
    zcap_throw_if(status, "[ZCAP]:connect_gentl error");
    return status == 0;
}

// The depth says where to stop: 2 releases stream and device, 1 also the card slot, 0 also the
// system. Children go before parents, and the capture is stopped first because its buffers belong
// to the stream. Each handle is cleared after its close, so a second call skips it.
bool CGentlCap::close(int32_t depth) {
    if (!g_zcap.initialised) {
        return false;
    }
    const zcap_cti_table_t& f = g_zcap.cti;
    stop_gentl_capture();
    std_print("close ds\n");
    if (stream_ != nullptr) {
        f.m_DSClose(stream_);
        stream_ = nullptr;
    }
    std_print("close dev\n");
    if (device_ != nullptr) {
        f.m_DevClose(device_);
        device_ = nullptr;
    }
    remote_ = nullptr;  // owned by the producer with the device
    if (depth == 2) {
        return true;
    }
    std_print("close if\n");
    if (card_ >= 0 && card_ < kZcapCardSlots) {
        // The slot table is shared, so another object may have closed this card already; a zero
        // entry keeps it from being closed twice.
        if (g_zcap.card_table[card_] != 0) {
            f.m_IFClose(reinterpret_cast<IF_HANDLE>(g_zcap.card_table[card_]));
            g_zcap.card_table[card_] = 0;
        }
    }
    // From here on get_port at level 0 and the optional extensions refuse this object. A close at
    // depth 2 returns earlier and keeps the card number.
    card_ = -1;
    if (depth == 1) {
        return true;
    }
    std_print("close system\n");
    if (g_zcap.system != nullptr) {
        f.m_TLClose(g_zcap.system);
        g_zcap.system = nullptr;
    }
    return true;
}

bool CGentlCap::close_by_card() { return close(1); }

bool CGentlCap::close_by_camera() { return close(2); }

bool CGentlCap::set_start_param(const _cap_start_stream_param_* param) {
    int32_t status = 0;
    if (param == nullptr) {
        status = GC_ERR_INVALID_HANDLE;
    } else if (param->manual_acquisition > 1 || param->reserved > 1) {
        status = GC_ERR_INVALID_VALUE;
    } else {
        // Waits for a start or stop in progress, so neither sees the setting change halfway. The
        // new value counts from the next start, and also for the camera command sent by the next
        // release.
        std::lock_guard control(control_);
        manual_acquisition_ = param->manual_acquisition;
        reserved_ = param->reserved;
    }
    if (status != 0) {
        // In throw mode this leaves the function, so the log line below appears only when throw
        // mode is off.
        zcap_throw_if(status, "[ZCAP]set_start_param error");
        debug_print("[ZCAP ERROR]set_start_param error: %d\n", status);
    }
    return status == 0;
}

bool CGentlCap::set_callback_param(const int64_t* timeout_ms) {
    if (timeout_ms == nullptr) {
        return false;
    }
    // The capture thread copies this value once when it begins, so a change during a capture
    // applies to the next one. Polling does not use it; get_buf has its own timeout.
    timeout_ = *timeout_ms;
    return true;
}

// A refused command is logged and not reported to the caller, so a camera without the command does
// not make a start or stop fail.
void CGentlCap::camera_command(const char* name) {
    const int32_t status = g_zcap.cti.m_jx_genapi_call_command(remote_, name);
    if (status != 0) {
        debug_print("[ZCAP Error] Zcap set command: %s(%d)\n", name, status);
    }
}

// Once status is non-zero the remaining stream steps are skipped, and the end of the function
// releases whatever was set up. A new setup step should follow the same pattern rather than return
// early, or buffers and the event would stay behind.
bool CGentlCap::start_gentl_capture(zcap_frame_callback callback, void* context, uint32_t buffer_count,
                                    uint64_t capture_count, bool keep, bool with_thread) {
    debug_print("[ZCAP]begin start_gentl_capture\n");
    if (!g_zcap.initialised) {
        debug_print("[ZCAP Error] Api is not init\n");
        return false;
    }
    // Held until the return, so a stop from another thread waits for the whole start.
    std::lock_guard control(control_);
    {
        CCapAutoLock lock(&lock_);
        // A start during a live capture succeeds without looking at its new arguments. The
        // joinable() test matters for polling, which has no thread: thread_ended_ may still be
        // true from an earlier callback capture and must not make the polling capture look
        // finished.
        if (running_ && !(thread_.joinable() && thread_ended_)) {
            debug_print("[ZCAP] start_gentl_capture is running\n");
            return true;
        }
    }
    if (thread_.joinable() && thread_ended_) {
        // The capture thread ended by itself (wait timeout, frame limit): the old capture is released, so
        // that this start really starts.
        debug_print("[ZCAP] capture thread had ended, releasing the capture before the start\n");
        {
            CCapAutoLock lock(&lock_);
            running_ = false;
        }
        release_capture();
    }
    if (buffer_count == 0 || buffer_count > kMaxBuffers) {
        debug_print("[ZCAP Error] buf_count is %d\n", static_cast<int>(buffer_count));
        zcap_throw_if(GC_ERR_INVALID_PARAMETER, "[ZCAP]start_gentl_capture error");
        return false;
    }
    if (capture_count == 0) {
        debug_print("[ZCAP Error] cap_count is %d\n", 0);
        zcap_throw_if(GC_ERR_INVALID_PARAMETER, "[ZCAP]start_gentl_capture error");
        return false;
    }
    debug_print("[ZCAP]start_gentl_capture param ok\n");
    // Handles still held must be revoked before assign overwrites them, or they could no longer be
    // given back to the stream.
    if (!buffers_.empty()) {
        release_capture();
    }
    const zcap_cti_table_t& f = g_zcap.cti;
    int32_t status = 0;
    try {
        // The null entries mark buffers not yet announced; release_capture skips them after a
        // partial failure.
        buffers_.assign(buffer_count, nullptr);
    } catch (const std::bad_alloc&) {
        status = GC_ERR_OUT_OF_MEMORY;
    }
    if (status == 0) {
        status = f.m_GCRegisterEvent(stream_, EVENT_NEW_BUFFER, &event_);
        if (status != 0) {
            debug_print("[ZCAP Error]  GCRegisterEvent(%d)\n", status);
        }
    }
    if (status == 0) {
        INFO_DATATYPE type = 0;
        uint64_t payload = 0;
        size_t size = sizeof(payload);
        status = f.m_DSGetInfo(stream_, STREAM_INFO_PAYLOAD_SIZE, &type, &payload, &size);
        if (status == 0 && payload == 0) {
            status = GC_ERR_INVALID_VALUE;  // nothing to allocate: a stream without a payload cannot run
        }
        if (status == 0) {
            payload_ = payload;
            debug_print("[ZCAP Info]  Start buffer length(%lld)\n", static_cast<long long>(payload));
        } else {
            debug_print("[ZCAP Error]  DSGetInfo(%d)\n", status);
        }
    }
    // After the first failure the loop goes on only to log. With 4 buffers and a failure at index
    // 2, it prints i=2 and i=3, and both entries stay null.
    for (uint32_t i = 0; i < buffers_.size(); ++i) {
        if (status == 0) {
            status = f.m_DSAllocAndAnnounceBuffer(stream_, payload_, nullptr, &buffers_[i]);
            if (status != 0) {
                buffers_[i] = nullptr;
            }
        }
        if (status != 0 && !buffers_.empty()) {
            std_print("alloc error i=%d\n", static_cast<int>(i));
        }
    }
    if (status == 0) {
        // Every buffer is queued before acquisition starts, so the stream has room for the first
        // frames.
        for (BUFFER_HANDLE buffer : buffers_) {
            status = f.m_DSQueueBuffer(stream_, buffer);
            if (status != 0) {
                break;
            }
        }
    }
    // Failures of the earlier steps reach this line too, so the cause is named by the log line
    // before it.
    if (status != 0) {
        debug_print("[ZCAP Error]  DSQueueBuffer(%d)\n", status);
    }
    if (status == 0) {
        keep_ = keep;
        if (with_thread) {
            {
                // These must be set before the thread exists: it copies callback and limit as it
                // begins, and would leave its loop at once if running_ were still false.
                CCapAutoLock lock(&lock_);
                callback_ = callback;
                capture_count_ = capture_count;
                running_ = true;
            }
            // Cleared before the thread is created; clearing it afterwards could erase the mark of
            // a thread that had already finished.
            thread_ended_ = false;
            try {
                thread_ = std::thread([this, context] { get_buf_thread(context); });
            } catch (const std::system_error&) {
                status = GC_ERR_ERROR;
                debug_print("[ZCAP Error]  create_get_thread(%d)\n", status);
            }
        }
    }
    if (status == 0) {
        // The stream is started before the camera, so that the first frames find a receiver. The
        // frame count is unlimited here because get_buf_thread counts up to capture_count itself.
        status = f.m_DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
        if (status != 0) {
            debug_print("[ZCAP Error]  DSStartAcquisition(%d)\n", status);
        }
    }
    // Sent in manual mode as well, so an application that controls the camera itself has to send
    // AcquisitionStart after this function returns; one sent earlier is undone here.
    camera_command("AcquisitionStop");
    if (manual_acquisition_ != 1) {
        camera_command("AcquisitionStart");
        debug_print("[ZCAP]  Zcap set command: AcquisitionStart\n");
    }
    if (status == 0) {
        CCapAutoLock lock(&lock_);
        // In polling mode this is the point from which get_buf accepts calls; before it, get_buf
        // returns false.
        running_ = true;
    } else {
        {
            // Clearing the flag first lets a thread that was already created leave its loop, which
            // release_capture then joins.
            CCapAutoLock lock(&lock_);
            running_ = false;
        }
        release_capture();
    }
    debug_print("[ZCAP]start_gentl_capture(%d)\n", status);
    zcap_throw_if(status, "[ZCAP]start_gentl_capture error");
    return status == 0;
}

// Without a thread, the callback, its context and the frame limit go unused. Frames wait in the
// stream until get_buf fetches them.
bool CGentlCap::start(uint32_t buffer_count) {
    return start_gentl_capture(nullptr, nullptr, buffer_count, UINT64_MAX, true, false);
}

bool CGentlCap::stop() { return stop_gentl_capture(); }

bool CGentlCap::stop_gentl_capture() {
    debug_print("[ZCAP]stop_gentl_capture\n");
    if (!g_zcap.initialised) {
        return false;
    }
    std::lock_guard control(control_);
    return stop_locked();
}

// The caller must hold control_. Stopping twice is harmless, as the second call finds running_
// false. A thread that ended by itself leaves running_ true, so its buffers are still released
// here.
bool CGentlCap::stop_locked() {
    {
        CCapAutoLock lock(&lock_);
        if (!running_) {
            return true;
        }
        running_ = false;
    }
    release_capture();
    return true;
}

// Called with control_ held but never with lock_: the capture thread takes lock_ in each round, so
// joining it while holding lock_ would deadlock. It must not run on the capture thread either,
// since a thread cannot join itself.
void CGentlCap::release_capture() {
    const zcap_cti_table_t& f = g_zcap.cti;
    if (stream_ != nullptr) {
        f.m_DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT);
    }
    if (manual_acquisition_ != 1) {
        camera_command("AcquisitionStop");
    }
    if (event_ != nullptr) {
        // The join below counts on this to end a wait in progress; with a timeout of -1 the thread
        // would not come back by itself when no more frames arrive.
        f.m_GCUnregisterEvent(stream_, EVENT_NEW_BUFFER);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Cleared only after the join, because the thread reads event_ in every round without a lock.
    event_ = nullptr;
    if (stream_ != nullptr) {
        // Buffers must be out of the stream's queues before they are revoked. Their memory belongs
        // to the producer, so base pointers handed out earlier are no longer valid after the
        // revoke.
        f.m_DSFlushQueue(stream_, ACQ_QUEUE_ALL_DISCARD);
        for (BUFFER_HANDLE& buffer : buffers_) {
            if (buffer != nullptr) {
                f.m_DSRevokeBuffer(stream_, buffer, nullptr, nullptr);
                buffer = nullptr;
            }
        }
    }
    buffers_.clear();
    buffers_.shrink_to_fit();
    CCapAutoLock lock(&lock_);
    callback_ = nullptr;
    capture_count_ = 0;
}

// Reports failure by its result instead of throwing: the capture thread calls it outside its try
// block, where an exception would end the process.
bool CGentlCap::queue_again(void* buffer) { return g_zcap.cti.m_DSQueueBuffer(stream_, buffer) == 0; }

void CGentlCap::get_buf_thread(void* context) {
    zcap_mark_capture_thread();
    const zcap_cti_table_t& f = g_zcap.cti;
    const int64_t timeout = timeout_;
    zcap_frame_callback callback = nullptr;
    uint64_t limit = 0;
    {
        CCapAutoLock lock(&lock_);
        callback = callback_;
        limit = capture_count_;
    }
    debug_print("[ZCAP]start cap (catch %lld), m_timeout(%lld)\n", static_cast<long long>(limit),
                static_cast<long long>(timeout));
    uint64_t frames = 0;
    for (;;) {
        // Checked before waiting, so a limit of 3 ends the thread right after the third frame
        // instead of waiting for a fourth.
        if (frames >= limit) {
            break;
        }
        {
            CCapAutoLock lock(&lock_);
            if (!running_) {
                break;
            }
        }
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof(data);
        const int32_t status = f.m_EventGetData(event_, &data, &size, wait_of(timeout));
        // A timeout counts as the end too: with a timeout of 1000, one second without a frame
        // finishes the thread. running_ stays true, and the next stop or start does the release.
        if (status != 0) {
            std_print("[ZCAP]card %d: get no data(%d), break get data thread\n", card_, status);
            break;
        }
        void* base = nullptr;
        INFO_DATATYPE type = 0;
        size_t base_size = sizeof(base);
        const int32_t info = f.m_DSGetBufferInfo(stream_, data.BufferHandle, BUFFER_INFO_BASE, &type, &base, &base_size);
        if (info != 0) {
            // Not handed out: give it straight back so that the stream does not lose it.
            debug_print("[ZCAP Error] DSGetBufferInfo(%d), buffer queued again\n", info);
            queue_again(data.BufferHandle);
            // The frame is not counted, so the limit refers to frames that could be handed out.
            continue;
        }
        if (callback != nullptr) {
            // A callback written in C++ may throw: the exception ends at this frame, never the process.
            try {
                // The size is the payload read at the start, the same for each frame. The callback
                // runs without lock_, so a slow one does not block other users of that lock.
                callback(context, data.BufferHandle, base, payload_);
            } catch (const std::exception& error) {
                std_print("[ZCAP]card %d: frame callback exception: %s\n", card_, error.what());
            } catch (...) {
                std_print("[ZCAP]card %d: frame callback exception\n", card_);
            }
        }
        // A frame whose callback threw still counts and, unless keep_ is set, still returns to the
        // stream.
        ++frames;
        // Without keep_, the buffer may be refilled from here on, so the callback must copy
        // whatever it needs after it returns.
        if (!keep_) {
            queue_again(data.BufferHandle);
        }
    }
    std_print("[ZCAP]exit get buf thread\n");
    thread_ended_ = true;
}

// The three outputs are written only on success; on failure the caller's variables keep their old
// values.
bool CGentlCap::get_buf(uint64_t timeout_ms, void** buffer, void** base, uint64_t* size) {
    if (buffer == nullptr || base == nullptr || size == nullptr) {
        debug_print("[zcap_get_buf] get failed, pp_base(0x%p),p_buf_size(0x%p),p_hbuf(0x%p)\n",
                    static_cast<void*>(base), static_cast<void*>(size), static_cast<void*>(buffer));
        return false;
    }
    const zcap_cti_table_t& f = g_zcap.cti;
    EVENT_HANDLE event = nullptr;
    {
        // The lock covers only the check and the copy of the event handle. Holding it during the
        // wait below would block a stop for up to timeout_ms.
        CCapAutoLock lock(&lock_);
        if (!running_) {
            return false;
        }
        event = event_;
    }
    // Event data of this call only: the capture thread (if any) never sees it.
    EVENT_NEW_BUFFER_DATA data{};
    size_t data_size = sizeof(data);
    // The signed cast makes an unlimited wait of UINT64_MAX appear as -1 in the log.
    debug_print("[zcap_get_buf] EventGetData wait, i_timeout=%lld\n", static_cast<long long>(timeout_ms));
    int32_t status = f.m_EventGetData(event, &data, &data_size, timeout_ms);
    void* out_base = nullptr;
    uint64_t out_size = 0;
    if (status == 0) {
        INFO_DATATYPE type = 0;
        size_t info_size = sizeof(out_base);
        status = f.m_DSGetBufferInfo(stream_, data.BufferHandle, BUFFER_INFO_BASE, &type, &out_base, &info_size);
        debug_print("[zcap_get_buf] get data ok, i_timeout=%lld\n", static_cast<long long>(timeout_ms));
        if (status == 0) {
            info_size = sizeof(out_size);
            status = f.m_DSGetBufferInfo(stream_, data.BufferHandle, BUFFER_INFO_SIZE, &type, &out_size, &info_size);
        }
    } else {
        debug_print("[zcap_get_buf] card %d: get no data, i_timeout=%lld, res=%d\n", card_,
                    static_cast<long long>(timeout_ms), status);
    }
    CCapAutoLock lock(&lock_);
    // Checked again because a stop may have come during the wait, in which case the buffer is
    // being revoked and must not reach the caller.
    if (status == 0 && running_) {
        *buffer = data.BufferHandle;
        *base = out_base;
        *size = out_size;
        return true;
    }
    return false;
}

// Unlike queue_again, this throws in throw mode, as it serves the application's own threads.
bool CGentlCap::back_buffer(void* buffer) {
    const int32_t status = g_zcap.cti.m_DSQueueBuffer(stream_, buffer);
    zcap_throw_if(status, "[ZCAP]back_buffer error");
    return status == 0;
}

// Level 0 gives null because the card handle lives in the shared table, not in this object. Levels
// 1 to 3 are null as well while the camera is closed.
void* CGentlCap::level_handle(int32_t level) const {
    switch (level) {
        case 1: return device_;
        case 2: return remote_;
        case 3: return stream_;
        default: return nullptr;
    }
}

bool CGentlCap::get_port(int32_t level, uint64_t* port) const {
    if (level == 0) {
        if (card_ < 0 || card_ >= kZcapCardSlots) {
            return false;
        }
        *port = g_zcap.card_table[card_];
        return true;
    }
    // True means that the level exists, not that it is open: with the camera closed, levels 1 to 3
    // deliver a port of 0.
    if (level < 1 || level > 3) {
        return false;
    }
    *port = reinterpret_cast<uint64_t>(level_handle(level));
    return true;
}

bool CGentlCap::get_data_stream_info(zcap_stream_info* info) const {
    const zcap_cti_table_t& f = g_zcap.cti;
    struct query_t {
        STREAM_INFO_CMD command;
        void* field;
        size_t room;
    };
    const query_t queries[] = {
        {STREAM_INFO_NUM_ANNOUNCED, &info->announced, 8},
        {STREAM_INFO_NUM_QUEUED, &info->queued, 8},
        {STREAM_INFO_PAYLOAD_SIZE, &info->payload_size, 8},
        {STREAM_INFO_IS_GRABBING, &info->grabbing, 1},
        {STREAM_INFO_DEFINES_PAYLOADSIZE, &info->defines_payload_size, 1},
        {STREAM_INFO_BUF_ANNOUNCE_MIN, &info->announce_min, 8},
    };
    // The size is set anew for each query because the call may overwrite it. Statuses are not
    // collected, so the result of true says nothing about a single field.
    for (const query_t& query : queries) {
        INFO_DATATYPE type = 0;
        size_t size = query.room;
        f.m_DSGetInfo(stream_, query.command, &type, query.field, &size);
    }
    return true;
}

bool CGentlCap::get_buf_info(void* buffer, zcap_buffer_info* info, bool skip_offsets) const {
    const zcap_cti_table_t& f = g_zcap.cti;
    struct query_t {
        BUFFER_INFO_CMD command;
        void* field;
        size_t room;
        bool offset;
    };
    const query_t queries[] = {
        {BUFFER_INFO_XOFFSET, &info->x_offset, 8, true},
        {BUFFER_INFO_YOFFSET, &info->y_offset, 8, true},
        {BUFFER_INFO_WIDTH, &info->width, 8, false},
        {BUFFER_INFO_HEIGHT, &info->height, 8, false},
        {BUFFER_INFO_TLTYPE, info->tl_type, sizeof(info->tl_type), false},
        {BUFFER_INFO_BASE, &info->base, 8, false},
        {BUFFER_INFO_SIZE, &info->size, 8, false},
        {BUFFER_INFO_USER_PTR, &info->user_ptr, 8, false},
        {BUFFER_INFO_TIMESTAMP, &info->timestamp, 8, false},
        {BUFFER_INFO_FRAMEID, &info->frame_id, 8, false},
        {BUFFER_INFO_PIXELFORMAT, &info->pixel_format, 8, false},
    };
    for (const query_t& query : queries) {
        // Skipped offsets are not zeroed; x_offset and y_offset keep what the caller had in them.
        if (query.offset && skip_offsets) {
            continue;
        }
        INFO_DATATYPE type = 0;
        size_t size = query.room;
        f.m_DSGetBufferInfo(stream_, buffer, query.command, &type, query.field, &size);
    }
    return true;
}

bool CGentlCap::get_xml(int32_t level, void* buffer, size_t* size) const {
    // size goes straight to the producer as both room and result. The lambda runs only after the
    // checks in optional_extension, so get is not null there.
    return optional_extension(g_zcap.cti.m_jx_get_xml, card_ != -1,
                              "[ZCAP]jx_get_xml not implement, need upgrade to SDK1.1.3.20", "[ZCAP]zcap_get_xml error",
                              [&](PJxGetXml get) {
                                  return get(level_handle(level), 0, static_cast<char*>(buffer), size);
                              });
}

bool CGentlCap::get_node_info(int32_t level, const char* name, zcap_node_info* node) const {
    return optional_extension(g_zcap.cti.m_jx_get_node_info, card_ != -1,
                              "[ZCAP]jx_get_node_info not implement, need upgrade to SDK1.1.3.20",
                              "[ZCAP]zcap_get_node_info error",
                              [&](PJxGetNodeInfo get) { return get(level_handle(level), name, node); });
}
