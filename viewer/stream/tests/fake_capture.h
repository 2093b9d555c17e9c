// A capture record fed by the test instead of a producer: frames are published into the ready list the way
// the capture thread does it (the newest at the back; older frames that nobody holds are given back once more
// than `keep` frames are ready), so get_frame and set_frame_used run their production code.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "vantio_api.h"

class FakeCapture {
public:
    FakeCapture(const char* format, int width, int height, int bytes_per_pixel, int buffers = 8, int keep = 2)
        : keep_(keep), records_(buffers), buffers_(buffers)
    {
        std::strncpy(ctx.pixel_format, format, sizeof ctx.pixel_format - 1);
        ctx.width = width;
        ctx.height = height;
        ctx.buffer_count = buffers;
        ctx.lock = &lock_;
        ctx.ready_list = &ready_;
        const size_t size = static_cast<size_t>(width) * height * bytes_per_pixel;
        for (auto& b : buffers_) {
            b.assign(size, 0);
        }
        payload_ = static_cast<int64_t>(size);
    }
    ~FakeCapture() { stop_timer(); }

    // The capture knows its payload size (what start_display waits for).
    void start() { ctx.payload_size = payload_; }

    // Publishes one frame: every byte = the frame's sequence (low byte) unless `fill` writes it. False when
    // every buffer is held or ready (the frame is lost, as with a starved capture).
    template <typename Fill>
    bool publish(uint64_t timestamp, Fill fill)
    {
        CCapAutoLock hold(&lock_);
        frame_info_t* free_record = nullptr;
        size_t index = 0;
        for (size_t i = 0; i < records_.size(); ++i) {
            if (std::find(ready_.begin(), ready_.end(), &records_[i]) == ready_.end()) {
                free_record = &records_[i];
                index = i;
                break;
            }
        }
        if (free_record == nullptr) {
            return false;
        }
        if (free_record->use_count > 0) {
            overwritten_held = true;   // never: a held frame is always in the ready list
        }
        const int64_t seq = ctx.sequence_counter.load();
        fill(buffers_[index].data(), buffers_[index].size(), seq);
        *free_record = frame_info_t{buffers_[index].data(), timestamp, static_cast<uint64_t>(seq), seq, 0, 0,
                                    nullptr, nullptr};
        ready_.push_back(free_record);
        ctx.sequence_counter = seq + 1;
        ctx.delivered = ctx.delivered.load() + 1;
        ctx.last_timestamp = timestamp;
        // Give back the oldest unheld frames beyond `keep`.
        size_t ready_unheld = 0;
        for (frame_info_t* f : ready_) {
            ready_unheld += f->use_count == 0 ? 1 : 0;
        }
        for (auto it = ready_.begin(); it != ready_.end() && ready_unheld > static_cast<size_t>(keep_);) {
            if ((*it)->use_count == 0) {
                (*it)->use_count = -1;
                it = ready_.erase(it);
                --ready_unheld;
            } else {
                ++it;
            }
        }
        return true;
    }
    bool publish(uint64_t timestamp)
    {
        return publish(timestamp, [](uint8_t* p, size_t n, int64_t seq) { std::memset(p, static_cast<int>(seq & 0xff), n); });
    }

    // Publishes on a thread every `period`, timestamps in microseconds of a 1 us = 1 us clock from 0.
    void start_timer(std::chrono::microseconds period, uint64_t timestamp_step_us)
    {
        running_ = true;
        timer_ = std::thread([this, period, timestamp_step_us] {
            uint64_t ts = 1000;
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                publish(ts);
                ts += timestamp_step_us;
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop_timer()
    {
        running_ = false;
        if (timer_.joinable()) {
            timer_.join();
        }
    }

    // Frames still held by a consumer.
    int held()
    {
        CCapAutoLock hold(&lock_);
        int n = 0;
        for (auto& r : records_) {
            n += r.use_count > 0 ? 1 : 0;
        }
        return n;
    }

    capture_ctx_t ctx;
    std::atomic<bool> overwritten_held{false};

private:
    CCapCritical lock_;
    std::list<frame_info_t*> ready_;
    int keep_;
    std::vector<frame_info_t> records_;
    std::vector<std::vector<uint8_t>> buffers_;
    int64_t payload_ = 0;
    std::atomic<bool> running_{false};
    std::thread timer_;
};
