// Acquisition of a data stream: the start that programs the card's DMA channel and arms the queued buffers,
// the stop, and the play thread that hands each filled buffer to the output queue and the listener.
#include "data_stream.h"

#include "device.h"

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_devif/devif.h>
#include <cxp_os/clock.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <new>

namespace cxp::producer {

namespace {

constexpr uint32_t kBoardFrameCounterRegister = 0x2020;
constexpr uint32_t kNoSecondStream = 255;

std::atomic<decltype(StreamDmaCalls::add_buf)> g_add_buf{&dma_add_buf};
std::atomic<decltype(StreamDmaCalls::get_buf)> g_get_buf{&dma_get_buf};

// Whether a completion poll that failed with this error means the DMA channel is no longer the stream's: the
// driver stopped it or gave it to another client, or the handle or the driver host is gone. Nothing completed
// yet answers error_gen_failure.
bool channel_lost(uint32_t error) {
    using namespace cxp::devif;
    return error == error_bad_command || error == error_invalid_handle || error == error_broken_pipe;
}

}  // namespace

StreamDmaCalls set_stream_dma_calls(StreamDmaCalls calls) {
    return StreamDmaCalls{g_add_buf.exchange(calls.add_buf), g_get_buf.exchange(calls.get_buf)};
}

int32_t stream_dma_add_buf(card_handle* card, uint32_t slot) { return g_add_buf.load()(card, slot); }

uint64_t GetTimestampUs() {
    const double counter = static_cast<double>(cxp::os::performance_counter());
    const double frequency = static_cast<double>(cxp::os::performance_frequency());
    return static_cast<uint64_t>(counter * 1000000.0 / frequency);
}

void CGentlDataStream::unlock_parameters() {
    set_integer(kRemoteMap, "TLParamsLocked", 0);
    set_integer(kDeviceMap, "TLParamsLocked", 0);
}

int CGentlDataStream::DSStartAcquisition(int, uint64_t) {
    CGenTLAutoLock hold(&queue_lock_);
    if (acquiring()) return GC_ERR_BUSY;
    if (run_lost_) DSStopAcquisition(0);  // the run the board ended still has its thread, arrays and lock
    if (!announced_ || announced_->empty()) return GC_ERR_BUFFER_TOO_SMALL;
    if (!card_ || card_->dev_handle == 0 || !device_) return GC_ERR_NOT_INITIALIZED;

    const device_slot_record& record = device_->record_;
    if (card_->camera) set_delay_unit(card_->camera, static_cast<uint32_t>(record.dma_delay_unit));
    GENTL_LOGN(LOG_INFO, "delay_unit: %d (0:standard, 1:2ns)\n", static_cast<int>(record.dma_delay_unit));

    // Stream ids: the standard feature names, then the older ones, then the camera connection's settings. The
    // tap code tested is the one of the previous geometry calculation.
    int64_t first_id = 0, second_id = kNoSecondStream;
    if (get_integer(kRemoteMap, "Image1StreamID", &first_id) == GC_ERR_SUCCESS) {
        GENTL_LOGN(LOG_INFO, "Set Image1StreamID By GenApi: 0x%04X\n", static_cast<unsigned>(first_id));
        if (tap_code_ != kTap1X1Y) {
            get_integer(kRemoteMap, "Image2StreamID", &second_id);
            GENTL_LOGN(LOG_INFO, "Set Image2StreamID By GenApi: 0x%04X\n", static_cast<unsigned>(second_id));
        }
    } else if (get_integer(kRemoteMap, "Img1StreamId", &first_id) == GC_ERR_SUCCESS) {
        GENTL_LOGN(LOG_INFO, "Set Img1StreamId By GenApi: 0x%04X\n", static_cast<unsigned>(first_id));
        if (tap_code_ != kTap1X1Y) {
            get_integer(kRemoteMap, "Img2StreamId", &second_id);
            GENTL_LOGN(LOG_INFO, "Set Img2StreamId By GenApi: 0x%04X\n", static_cast<unsigned>(second_id));
        }
    } else {
        GENTL_LOGN(LOG_INFO, "Get Image1StreamID Failed, Set 0\n");
        first_id = 0;
        if (card_->camera) {
            const tCxpArgv settings = card_->camera->get_argv();
            first_id = settings.stream0_id;
            second_id = settings.stream1_id;
        }
    }

    if (!CalcGeometry()) return GC_ERR_NOT_AVAILABLE;
    // The DMA writes the payload size into every buffer it is given and takes it as a 32-bit size: a payload
    // it cannot take, or a buffer shorter than the payload, is refused before anything is programmed.
    if (payload_size_ > UINT32_MAX) {
        GENTL_LOGN(LOG_ERROR, "PayloadSize %" PRId64 " exceeds the DMA's 32-bit buffer size\n",
                   static_cast<int64_t>(payload_size_));
        return GC_ERR_NOT_AVAILABLE;
    }
    int32_t status = GC_ERR_SUCCESS;
    for (const BufferRecord* r : *announced_) {
        if (r->size >= payload_size_) continue;
        GENTL_LOGN(LOG_ERROR, "DMA add buf handle error: %p, %" PRId64 " < %" PRId64 "(payloadSize)\n",
                   static_cast<const void*>(r), static_cast<int64_t>(r->size), static_cast<int64_t>(payload_size_));
        status = GC_ERR_BUFFER_TOO_SMALL;
    }
    if (status != GC_ERR_SUCCESS) return status;

    GENTL_LOGN(LOG_DEBUG, "stream1_id = %" PRId64 ", stream2_id = %" PRId64 "\n", first_id, second_id);
    ds_param param;
    param.ds_stream0_id = static_cast<uint32_t>(first_id);
    param.ds_stream1_id = static_cast<uint32_t>(second_id);
    param.xsize = static_cast<uint32_t>(width_);
    param.ysize = dma_lines_;
    param.ddr_line_size = 0;
    param.dma_line_size = stride_;
    param.dma_stride_size = stride_;
    param.tap_format = tap_code_;
    status = dma_set_param(card_, &param);
    if (status != 0) {
        GENTL_LOGN(LOG_ERROR, "dma_set_param: %d\n", status);
        status = GC_ERR_IO;  // the board's own codes are no GenTL statuses
    }

    try {
        dma_addresses_ = new std::vector<uint64_t>(announced_->size());
    } catch (const std::bad_alloc&) {
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < announced_->size(); ++i) {
        BufferRecord* r = (*announced_)[i];
        (*dma_addresses_)[i] = reinterpret_cast<uintptr_t>(r->base);
        r->dma_slot = i;
        GENTL_LOGN(LOG_DEBUG, "DMA add buf handle: %p, %" PRId64 "\n", static_cast<void*>(r),
                   static_cast<int64_t>(r->size));
    }
    try {
        armed_ = std::make_unique<std::atomic<bool>[]>(announced_->size());
    } catch (const std::bad_alloc&) {
        delete dma_addresses_;
        dma_addresses_ = nullptr;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    slot_count_ = static_cast<uint32_t>(announced_->size());
    set_integer(kRemoteMap, "TLParamsLocked", 1);
    set_integer(kDeviceMap, "TLParamsLocked", 1);

    bool dma_started = false;
    if (status == GC_ERR_SUCCESS) {
        status = dma_start(card_, dma_addresses_->data(), static_cast<uint32_t>(dma_addresses_->size()),
                           static_cast<uint32_t>(payload_size_));
        if (status != 0) {
            GENTL_LOGN(LOG_ERROR, "dma_start: %d\n", status);
            status = GC_ERR_IO;  // the board refused the start (a buffer it cannot write, the channel in use)
        }
        dma_started = status == 0;
    }
    if (status == GC_ERR_SUCCESS) {
        {
            CGenTLAutoLock state(&state_lock_);
            acquiring_ = true;
        }
        reset_run_state();
        if (!StartThread(0)) status = GC_ERR_ERROR;
    }
    if (status == GC_ERR_SUCCESS) {
        for (uint32_t i = 0; BufferRecord* queued = queues_->InputAt(i); ++i) {
            if (!rearm(queued)) {
                status = GC_ERR_NOT_INITIALIZED;
                break;
            }
        }
    }
    switch (tap_code_) {
    case kTap1X1Y2: GENTL_LOG2(LOG_INFO, "设置 Geometry_1X_1Y2\n", "Set Geometry_1X_1Y2\n"); break;
    case kTap1X2YE: GENTL_LOG2(LOG_INFO, "设置 Geometry_1X_2YE\n", "Set Geometry_1X_2YE\n"); break;
    default: GENTL_LOG2(LOG_INFO, "设置 Geometry_1X_1Y\n", "Set Geometry_1X_1Y\n"); break;
    }
    if (status != GC_ERR_SUCCESS) {
        // A start that fails leaves nothing running: the DMA, the acquiring flag and the play thread go back.
        if (dma_started) {
            {
                CGenTLAutoLock state(&state_lock_);
                dma_stop(card_);
                acquiring_ = false;
            }
            queues_->Clear(255);
            StopThread(0);
        }
        unlock_parameters();
        release_run_arrays();
    }
    return status;
}

int CGentlDataStream::DSStopAcquisition(int) {
    // A run that the board ended (the play thread cleared the acquiring flag) is ended here like any other.
    bool lost = false;
    {
        CGenTLAutoLock hold(&queue_lock_);
        lost = run_lost_;
        if (!acquiring() && !lost) return GC_ERR_BUSY;
        if (!queues_) return GC_ERR_NOT_IMPLEMENTED;
    }
    GENTL_LOGN(LOG_DEBUG, "begin dma_stop\n");
    {
        CGenTLAutoLock state(&state_lock_);
        const int32_t r = dma_stop(card_);
        acquiring_ = false;
        run_lost_ = false;
        if (r != 0 && !lost) GENTL_LOGN(LOG_ERROR, "dma stop error:%d\n", r);  // a lost run was logged once
    }
    queues_->Clear(255);
    GENTL_LOGN(LOG_DEBUG, "begin close DS_THREAD_PLAY\n");
    StopThread(0);
    {
        CGenTLAutoLock hold(&queue_lock_);
        release_run_arrays();
    }
    if (device_) {
        unlock_parameters();
        call_command(kDeviceMap, "DevicePulseClear");
    }
    return GC_ERR_SUCCESS;
}

int32_t CGentlDataStream::restart_ring() {
    {
        CGenTLAutoLock state(&state_lock_);
        play_running_ = false;  // the play thread takes the stopped channel for this stop, not for a lost run
        const int32_t r = dma_stop(card_);
        if (r != 0) GENTL_LOGN(LOG_ERROR, "dma stop error:%d\n", r);
    }
    // The play thread ends before the ring starts again: a completion it read from the stopped ring can then
    // never be taken for one of the new ring.
    StopThread(0);
    if (thread_abandoned_) return GC_ERR_ERROR;
    const uint32_t slots = slot_count_.load();
    for (uint32_t i = 0; i < slots; ++i) armed_[i] = false;
    int32_t status = dma_start(card_, dma_addresses_->data(), slots, static_cast<uint32_t>(payload_size_));
    if (status != 0) GENTL_LOGN(LOG_ERROR, "dma_start: %d\n", status);
    if (status == 0 && !StartThread(0)) {
        dma_stop(card_);
        status = GC_ERR_ERROR;
    }
    for (uint32_t i = 0; status == 0; ++i) {
        BufferRecord* queued = queues_->InputAt(i);
        if (!queued) break;
        if (!rearm(queued)) {
            GENTL_LOGN(LOG_ERROR, "DMA re-arm of %p refused\n", static_cast<void*>(queued));
            dma_stop(card_);
            status = GC_ERR_ERROR;
        }
    }
    if (status == 0) return GC_ERR_SUCCESS;
    // The ring did not come back: the acquisition ends here, as a stop ends it.
    {
        CGenTLAutoLock state(&state_lock_);
        acquiring_ = false;
    }
    StopThread(0);
    release_run_arrays();
    unlock_parameters();
    return GC_ERR_ERROR;
}

void CGentlDataStream::reset_run_state() {
    first_time_ = 0;
    frame_count_ = 0;
    last_frame_counter_ = 0;
    lost_count_ = 0;
}

void CGentlDataStream::release_run_arrays() {
    slot_count_ = 0;
    delete dma_addresses_;
    dma_addresses_ = nullptr;
    // A play thread that never ended may still read the armed flags: they are left to it.
    if (thread_abandoned_)
        static_cast<void>(armed_.release());
    else
        armed_.reset();
}

// ---------------------------------------------------------------- play thread

bool CGentlDataStream::StartThread(int) {
    if (play_thread_.joinable()) return true;
    play_running_ = true;
    stop_event_.reset();
    done_event_.reset();
    try {
        play_thread_ = std::thread([this] {
            PlayThread();
            done_event_.set();
        });
    } catch (const std::exception&) {
        play_running_ = false;
        done_event_.set();
        return false;
    }
    return true;
}

void CGentlDataStream::StopThread(int) {
    play_running_ = false;
    stop_event_.set();
    if (!play_thread_.joinable()) return;
    // The thread sees the stop flag before every wait and the stop event wakes the wait itself, so it ends
    // promptly; the wait for it is still bounded, and a thread that outlives the bound is logged.
    uint32_t waited = 0;
    while (done_event_.wait(std::chrono::milliseconds(kPlayThreadJoinMs)) != cxp::os::WaitResult::signalled) {
        waited += kPlayThreadJoinMs;
        GENTL_LOGN(LOG_ERROR, "DS_THREAD_PLAY still running after %u ms\n", waited);
        if (waited >= kPlayThreadGiveUpMs) {
            GENTL_LOGN(LOG_ERROR, "DS_THREAD_PLAY abandoned\n");
            thread_abandoned_ = true;
            play_thread_.detach();
            return;
        }
    }
    play_thread_.join();
}

void CGentlDataStream::PlayThread() {
    GENTL_LOGN(LOG_DEBUG, "in play dma threader\n");
    if (!queues_ || !card_ || card_->dev_handle == 0) return;  // the start checked both under the queue lock
    cxp::os::Event* const waits[] = {&stop_event_, &card_->frame_event};
    for (;;) {
        {
            CGenTLAutoLock state(&state_lock_);
            if (!open_ || !play_running_ || !acquiring_) {
                GENTL_LOGN(LOG_INFO, "PLAYER: out dma thread\n");
                return;
            }
        }
        uint32_t index = 0, count = 0;
        const auto get_buf = g_get_buf.load();
        cxp::devif::set_last_error(cxp::devif::error_success);
        if (get_buf(card_, &index, &count) == 0 && count != 0) {
            Deliver(index);
            continue;
        }
        // A channel that is no longer the stream's completes nothing more, and the frame event that its stop
        // signalled would only bring the thread back to the same refusal: the run ends.
        if (const uint32_t error = cxp::devif::last_error(); channel_lost(error)) {
            end_lost_run("the board refused the completion poll", error);
            return;
        }
        const cxp::os::WaitAnyResult woken = cxp::os::wait_any(waits);
        if (woken.result == cxp::os::WaitResult::failed) {
            end_lost_run("the wait for the frame event failed", 0);
            return;
        }
        if (woken.result != cxp::os::WaitResult::signalled) continue;
        if (woken.index == 0) {
            // A stop clears the run flag before it sets the event, so the flag test that follows ends the thread.
            // Set with the run going on, the event would hold every later wait open: it goes back to unset first,
            // and a stop that sets it after this still ends the thread.
            stop_event_.reset();
            continue;
        }
        do {
            if (!acquiring_) break;
            if (get_buf(card_, &index, &count) != 0 || count == 0) break;
            if (!Deliver(index)) break;
        } while (count > 1);
    }
}

void CGentlDataStream::end_lost_run(const char* reason, uint32_t error) {
    {
        CGenTLAutoLock state(&state_lock_);
        if (!play_running_ || !acquiring_) return;  // a stop (or a restart of the ring) stopped the channel
        acquiring_ = false;
        run_lost_ = true;
    }
    GENTL_LOGN(LOG_ERROR, "PLAYER: %s (error %u), the acquisition ended\n", reason, error);
}

bool CGentlDataStream::Deliver(uint32_t index) {
    // The index comes from the board: only a slot of this run selects a record.
    const uint32_t slots = slot_count_.load();
    if (index >= slots) {
        lost_count_ += 1;
        GENTL_LOGN(LOG_ERROR, "PLAYER: completion index %u outside the %u buffers, lost %u frame\n", index, slots,
                   lost_count_.load());
        return false;
    }
    BufferRecord* record = (*announced_)[index];
    armed_[index] = false;
    const uint64_t now = GetTimestampUs();
    if (first_time_ == 0) first_time_ = now;
    record->timestamp = now - first_time_;
    uint32_t counter = 0;
    if (get_card_reg(card_, kBoardFrameCounterRegister, &counter, sizeof counter) == 0)
        last_frame_counter_ = counter & 0xFFFFFF;
    frame_count_ += 1;
    record->frame_id = frame_count_ + last_frame_counter_;
    const int32_t moved = queues_->MoveToOutput(record, 0);
    if (moved == GC_ERR_SUCCESS) {
        listeners_.NotifyAll(queues_, false);
        return true;
    }
    // The consumer took the buffer back (flushed or never queued): it is not the DMA's to fill again until the
    // consumer queues it, which re-arms it.
    lost_count_ += 1;
    GENTL_LOGN(LOG_ERROR, "PLAYER: Find the same index_frame!!!(res:%d), lost %u frame\n", moved, lost_count_.load());
    return false;
}

}  // namespace cxp::producer
