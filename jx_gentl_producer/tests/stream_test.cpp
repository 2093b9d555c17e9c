// The data stream in process over a simulated board: buffers, queues and flushes, the frame geometry, and
// acquisition with frames stepped one by one so that each delivered byte is checked against the board's pattern.
#include "data_stream.h"
#include "device.h"
#include "feature_access.h"
#include "inprocess_fixture.h"

#include <cxp_board/dma_control.h>
#include <cxp_sim/board.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace cxp::producer::test {
namespace {

class StreamInProcess : public DeviceInProcess {
protected:
    void open_stream(const std::string& profile = board_profile()) {
        open(profile);
        connect_remote();
        ASSERT_EQ(DevOpenDataStream(device_, "stream0", &stream_), GC_ERR_SUCCESS);
        ASSERT_NE(stream_, nullptr);
    }
    CGentlDataStream& stream() { return *static_cast<CGentlDataStream*>(stream_); }
    cxp_sim::board& board() { return backend_->server(0).board(); }

    // Camera and device features by name.
    void camera_int(const char* name, int64_t value) {
        ASSERT_EQ(set_integer_feature(device().remote_map(), name, value), GC_ERR_SUCCESS) << name;
    }
    void camera_text(const char* name, const char* value) {
        ASSERT_EQ(set_string_feature(device().remote_map(), name, value), GC_ERR_SUCCESS) << name;
    }
    void device_int(const char* name, int64_t value) {
        ASSERT_EQ(set_integer_feature(device().device_map(), name, value), GC_ERR_SUCCESS) << name;
    }
    void device_text(const char* name, const char* value) {
        ASSERT_EQ(set_string_feature(device().device_map(), name, value), GC_ERR_SUCCESS) << name;
    }
    int64_t device_value(const char* name) {
        int64_t value = -1;
        EXPECT_EQ(get_integer_feature(device().device_map(), name, &value), GC_ERR_SUCCESS) << name;
        return value;
    }

    // Small Mono8 frames: 64 x 16, 1024 bytes.
    void small_frames() {
        camera_text("PixelFormat", "Mono8");
        camera_int("Width", 64);
        camera_int("Height", 16);
    }
    std::vector<BUFFER_HANDLE> announce(size_t count, size_t size) {
        memory_.resize(count);
        std::vector<BUFFER_HANDLE> handles(count);
        for (size_t i = 0; i < count; ++i) {
            memory_[i].assign(size, 0);
            EXPECT_EQ(DSAnnounceBuffer(stream_, memory_[i].data(), size, &memory_[i], &handles[i]), GC_ERR_SUCCESS);
        }
        return handles;
    }
    // A stream over a camera that sends small frames, with `count` buffers of one payload announced and queued.
    std::vector<BUFFER_HANDLE> queued_buffers(size_t count) {
        open_stream();
        small_frames();
        EXPECT_EQ(execute_command(device().remote_map(), "AcquisitionStart"), GC_ERR_SUCCESS);
        std::vector<BUFFER_HANDLE> handles = announce(count, 1024);
        for (BUFFER_HANDLE b : handles) EXPECT_EQ(DSQueueBuffer(stream_, b), GC_ERR_SUCCESS);
        return handles;
    }
    // The next filled buffer, waited for with a generous bound (a flush or a stop leaves a wake-up behind that
    // ends one wait early).
    BufferRecord* next_filled() {
        BufferRecord* record = nullptr;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stream().queues()->de_ring(&record, 30000) != GC_ERR_SUCCESS) {
            if (std::chrono::steady_clock::now() >= limit) {
                ADD_FAILURE() << "no filled buffer";
                return nullptr;
            }
        }
        return record;
    }
    // Steps one frame and waits until the play thread has handled it (delivered or counted lost).
    void step_and_settle(uint32_t lost_before, uint64_t output_before) {
        board().step_frames(1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stream().lost_frames() == lost_before && stream().queues()->OutputCount() == output_before &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every byte of a delivered Mono8 buffer against the board's pattern for frame f.
    ::testing::AssertionResult holds_frame(const BufferRecord* record, uint32_t frame) {
        const auto* bytes = static_cast<const uint8_t*>(record->base);
        const uint32_t lines = stream().dma_lines(), line = static_cast<uint32_t>(stream().payload_size() / lines);
        for (uint32_t r = 0; r < lines; ++r)
            for (uint32_t c = 0; c < line; ++c)
                if (bytes[r * line + c] != cxp_sim::pattern_byte(frame, r, c))
                    return ::testing::AssertionFailure() << "frame " << frame << " row " << r << " column " << c;
        return ::testing::AssertionSuccess();
    }

    DS_HANDLE stream_ = nullptr;
    std::vector<std::vector<uint8_t>> memory_;
};

// Board calls standing in for a board that refuses every re-arm, and for one that reports its next completion
// at an index outside the run.
int32_t refusing_add_buf(card_handle*, uint32_t) { return -3; }
std::atomic<bool> g_report_outside_index{false};
int32_t outside_get_buf(card_handle* card, uint32_t* index, uint32_t* count) {
    const int32_t r = dma_get_buf(card, index, count);
    if (r == 0 && *count != 0 && g_report_outside_index.exchange(false)) *index = 99;
    return r;
}

std::set<BufferRecord*> input_of(CIoVector& queues) {
    std::set<BufferRecord*> out;
    for (uint32_t i = 0; BufferRecord* r = queues.InputAt(i); ++i) out.insert(r);
    return out;
}

}  // namespace

TEST_F(StreamInProcess, OpensOncePerDeviceAndAgainAfterClose) {
    open_stream();
    DS_HANDLE second = nullptr;
    EXPECT_EQ(DevOpenDataStream(device_, "stream0", &second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DevOpenDataStream(device_, "stream1", &second), GC_ERR_INVALID_ID);
    DEV_HANDLE parent = nullptr;
    EXPECT_EQ(DSGetParentDev(stream_, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, device_);
    EXPECT_EQ(DSGetParentDev(stream_, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(stream().stream_id(), "stream0");
    announce(2, 4096);
    BUFFER_HANDLE owned = nullptr;
    EXPECT_EQ(DSAllocAndAnnounceBuffer(stream_, 4096, nullptr, &owned), GC_ERR_SUCCESS);

    EXPECT_EQ(DSClose(stream_), GC_ERR_SUCCESS);
    EXPECT_EQ(DSAnnounceBuffer(stream_, memory_[0].data(), 16, nullptr, &owned), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(DevOpenDataStream(device_, "stream0", &stream_), GC_ERR_SUCCESS);
    EXPECT_EQ(stream().announced()->size(), 0u);
    // The device's close takes an open stream with it, buffers and all.
    announce(1, 4096);
    EXPECT_EQ(DSAllocAndAnnounceBuffer(stream_, 4096, nullptr, &owned), GC_ERR_SUCCESS);
    EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);
    EXPECT_EQ(DSQueueBuffer(stream_, owned), GC_ERR_INVALID_HANDLE);
}

TEST_F(StreamInProcess, AnnouncedAndAllocatedBuffersComeBackAsTheyWereGiven) {
    open_stream();
    std::vector<uint8_t> memory(256, 0x11);
    int user = 0;
    BUFFER_HANDLE mine = nullptr, owned = nullptr, other = nullptr;
    struct Refusal {
        const char* name;
        void* memory;
        size_t size;
        BUFFER_HANDLE* out;
        int32_t status;
    };
    const Refusal refusals[] = {
        {"null memory", nullptr, 16, &other, GC_ERR_INVALID_PARAMETER},
        {"size 0", memory.data(), 0, &other, GC_ERR_INVALID_PARAMETER},
        {"null handle out", memory.data(), 16, nullptr, GC_ERR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(DSAnnounceBuffer(stream_, r.memory, r.size, nullptr, r.out), r.status) << r.name;
    ASSERT_EQ(DSAnnounceBuffer(stream_, memory.data(), memory.size(), &user, &mine), GC_ERR_SUCCESS);
    EXPECT_EQ(DSAnnounceBuffer(stream_, memory.data(), 8, nullptr, &other), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DSAllocAndAnnounceBuffer(stream_, 0, nullptr, &other), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSAllocAndAnnounceBuffer(stream_, 16, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    ASSERT_EQ(DSAllocAndAnnounceBuffer(stream_, 5000, &user, &owned), GC_ERR_SUCCESS);

    // The record: base, size, user pointer and owner; the stream's own memory starts filled with 0x80.
    const auto* record = static_cast<const BufferRecord*>(owned);
    EXPECT_EQ(record->size, 5000u);
    EXPECT_EQ(record->user, &user);
    EXPECT_EQ(record->user_owned, 0u);
    const auto* bytes = static_cast<const uint8_t*>(record->base);
    EXPECT_TRUE(std::all_of(bytes, bytes + 5000, [](uint8_t b) { return b == 0x80; }));
    EXPECT_EQ(static_cast<const BufferRecord*>(mine)->user_owned, 1u);

    void* base = reinterpret_cast<void*>(1);
    void* user_out = nullptr;
    EXPECT_EQ(DSRevokeBuffer(stream_, owned, &base, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(user_out, &user);
    EXPECT_EQ(DSRevokeBuffer(stream_, mine, &base, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(base, memory.data());
    EXPECT_EQ(user_out, &user);
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0x11; }));
    EXPECT_EQ(DSRevokeBuffer(stream_, mine, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSRevokeBuffer(stream_, nullptr, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSRevokeBuffer(stream_, memory.data(), nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    // Revoked, the same memory may be announced again.
    EXPECT_EQ(DSAnnounceBuffer(stream_, memory.data(), memory.size(), nullptr, &mine), GC_ERR_SUCCESS);
}

TEST_F(StreamInProcess, TenThousandBuffersAtMost) {
    open_stream();
    std::vector<uint8_t> memory(kMaxAnnouncedBuffers + 1);
    BUFFER_HANDLE handle = nullptr;
    for (size_t i = 0; i < kMaxAnnouncedBuffers; ++i)
        ASSERT_EQ(DSAnnounceBuffer(stream_, &memory[i], 1, nullptr, &handle), GC_ERR_SUCCESS) << i;
    EXPECT_EQ(DSAnnounceBuffer(stream_, &memory[kMaxAnnouncedBuffers], 1, nullptr, &handle), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(DSAllocAndAnnounceBuffer(stream_, 1, nullptr, &handle), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(DSRevokeBuffer(stream_, handle, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(DSAnnounceBuffer(stream_, &memory[kMaxAnnouncedBuffers], 1, nullptr, &handle), GC_ERR_SUCCESS);
}

TEST_F(StreamInProcess, QueueingAndFlushingNeitherLoseNorDuplicateBuffers) {
    open_stream();
    const std::vector<BUFFER_HANDLE> h = announce(4, 64);
    auto rec = [&](size_t i) { return static_cast<BufferRecord*>(h[i]); };
    CIoVector& q = *stream().queues();

    EXPECT_EQ(DSQueueBuffer(stream_, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSQueueBuffer(stream_, memory_[0].data()), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(DSQueueBuffer(stream_, h[0]), GC_ERR_SUCCESS);
    EXPECT_EQ(DSQueueBuffer(stream_, h[0]), GC_ERR_RESOURCE_IN_USE);
    // A filled buffer that waits for delivery is not queued a second time.
    ASSERT_EQ(q.MoveToOutput(rec(0), 0), GC_ERR_SUCCESS);
    EXPECT_EQ(DSQueueBuffer(stream_, h[0]), GC_ERR_RESOURCE_IN_USE);
    EXPECT_FALSE(q.IsInInput(rec(0)));
    // Queued or waiting buffers are not revoked.
    EXPECT_EQ(DSRevokeBuffer(stream_, h[0], nullptr, nullptr), GC_ERR_BUSY);

    // Each flush from the same start: 0 waits for delivery, 1 and 2 queued, 3 with the consumer.
    struct Case {
        int operation;
        std::set<size_t> input, output;
        int32_t status;
    };
    const Case cases[] = {
        {ACQ_QUEUE_INPUT_TO_OUTPUT, {1, 2}, {0}, GC_ERR_SUCCESS},
        {ACQ_QUEUE_OUTPUT_DISCARD, {1, 2}, {}, GC_ERR_SUCCESS},
        {ACQ_QUEUE_ALL_TO_INPUT, {0, 1, 2, 3}, {}, GC_ERR_SUCCESS},
        {ACQ_QUEUE_UNQUEUED_TO_INPUT, {1, 2, 3}, {0}, GC_ERR_SUCCESS},
        {ACQ_QUEUE_ALL_DISCARD, {}, {}, GC_ERR_SUCCESS},
        {5, {1, 2}, {0}, GC_ERR_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        q.Clear(0);
        ASSERT_EQ(q.QueueInput(rec(0)), GC_ERR_SUCCESS);
        ASSERT_EQ(q.MoveToOutput(rec(0), 0), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(stream_, h[1]), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(stream_, h[2]), GC_ERR_SUCCESS);
        EXPECT_EQ(DSFlushQueue(stream_, c.operation), c.status) << c.operation;
        std::set<BufferRecord*> input, output;
        for (size_t i : c.input) input.insert(rec(i));
        for (size_t i : c.output) output.insert(rec(i));
        EXPECT_EQ(input_of(q), input) << c.operation;
        EXPECT_EQ(q.InputCount(), c.input.size()) << c.operation;
        EXPECT_EQ(q.OutputCount(), c.output.size()) << c.operation;
        for (BufferRecord* r : output) EXPECT_TRUE(q.IsInOutput(r)) << c.operation;
    }
    // Discarded buffers stay announced and can be revoked.
    EXPECT_EQ(DSFlushQueue(stream_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_EQ(DSRevokeBuffer(stream_, h[0], nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(stream().announced()->size(), 3u);
}


TEST_F(StreamInProcess, AcquisitionDeliversTheBoardsFramesWithIdsAndTimestamps) {
    const std::vector<BUFFER_HANDLE> h = queued_buffers(3);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_TRUE(stream().acquiring());
    EXPECT_EQ(stream().payload_size(), 1024u);
    EXPECT_EQ(device_value("TLParamsLocked"), 1);
    EXPECT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_BUSY);

    // Six frames over three buffers: each delivered buffer holds its frame, byte for byte, and goes back.
    uint64_t previous_time = 0;
    for (uint32_t n = 1; n <= 6; ++n) {
        board().step_frames(1);
        BufferRecord* record = next_filled();
        ASSERT_NE(record, nullptr) << n;
        EXPECT_EQ(record, h[(n - 1) % 3]) << n;
        // The frame id is the run's frame count plus the board's frame counter of that frame.
        ASSERT_GT(record->frame_id, n);
        const auto frame = static_cast<uint32_t>(record->frame_id - n);
        EXPECT_TRUE(holds_frame(record, frame)) << n;
        if (n == 1) {
            EXPECT_EQ(record->timestamp, 0u);
        }
        EXPECT_GE(record->timestamp, previous_time);
        previous_time = record->timestamp;
        // Filled, not yet queued again: announce, revoke and a second queue are refused.
        EXPECT_EQ(DSRevokeBuffer(stream_, record, nullptr, nullptr), GC_ERR_BUSY);
        ASSERT_EQ(DSQueueBuffer(stream_, record), GC_ERR_SUCCESS) << n;
        EXPECT_EQ(DSQueueBuffer(stream_, record), GC_ERR_RESOURCE_IN_USE) << n;
    }
    EXPECT_EQ(stream().lost_frames(), 0u);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream().acquiring());
    EXPECT_EQ(device_value("TLParamsLocked"), 0);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_BUSY);
    // The queues keep their records over a stop; the next run starts its times again.
    EXPECT_EQ(stream().queues()->InputCount(), 3u);
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    board().step_frames(1);
    BufferRecord* record = next_filled();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->timestamp, 0u);
    EXPECT_TRUE(holds_frame(record, static_cast<uint32_t>(record->frame_id - 1)));
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

TEST_F(StreamInProcess, RefusedStartsProgramNothing) {
    open_stream();
    small_frames();
    EXPECT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_BUFFER_TOO_SMALL);
    // One buffer a byte short of the 1024-byte payload: the DMA would write past it.
    std::vector<uint8_t> big(1024), small(1023);
    BUFFER_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(stream_, big.data(), big.size(), nullptr, &a), GC_ERR_SUCCESS);
    ASSERT_EQ(DSAnnounceBuffer(stream_, small.data(), small.size(), nullptr, &b), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(stream_, a), GC_ERR_SUCCESS);
    EXPECT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_FALSE(stream().acquiring());
    EXPECT_EQ(device_value("TLParamsLocked"), 0);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_BUSY);
    // Revoked, the rest starts; while it runs, buffers are neither announced nor revoked.
    ASSERT_EQ(DSRevokeBuffer(stream_, b, nullptr, nullptr), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_EQ(DSAnnounceBuffer(stream_, small.data(), small.size(), nullptr, &b), GC_ERR_BUSY);
    EXPECT_EQ(DSAnnounceBuffer(stream_, big.data(), big.size(), nullptr, &b), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DSAllocAndAnnounceBuffer(stream_, 1024, nullptr, &b), GC_ERR_BUSY);
    EXPECT_EQ(DSFlushQueue(stream_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_EQ(DSRevokeBuffer(stream_, a, nullptr, nullptr), GC_ERR_BUSY);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

// A flush during acquisition takes the queued buffers out of the board's ring at once: the consumer marks them,
// the board drops the next frames (nothing is armed) and writes neither; a buffer queued again is armed once and
// filled once.
TEST_F(StreamInProcess, FlushedBuffersLeaveTheBoardsRingAtOnce) {
    const std::vector<BUFFER_HANDLE> h = queued_buffers(2);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    ASSERT_EQ(DSFlushQueue(stream_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_TRUE(stream().acquiring());
    for (std::vector<uint8_t>& m : memory_) std::fill(m.begin(), m.end(), 0xA5);
    const auto marked = [](const std::vector<uint8_t>& m) {
        return std::all_of(m.begin(), m.end(), [](uint8_t b) { return b == 0xA5; });
    };
    const uint64_t dropped_before = board().frames_lost(0);
    board().step_frames(2);
    EXPECT_EQ(board().frames_lost(0) - dropped_before, 2u);
    EXPECT_TRUE(marked(memory_[0]));
    EXPECT_TRUE(marked(memory_[1]));
    // Queued again, a buffer is armed and filled once; held by the consumer, it is not written again.
    ASSERT_EQ(DSQueueBuffer(stream_, h[1]), GC_ERR_SUCCESS);
    board().step_frames(1);
    EXPECT_EQ(next_filled(), h[1]);
    const std::vector<uint8_t> delivered(memory_[1]);
    board().step_frames(2);
    EXPECT_TRUE(memory_[1] == delivered) << "the delivered buffer was written again";
    EXPECT_TRUE(marked(memory_[0]));
    EXPECT_EQ(stream().lost_frames(), 0u);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

TEST_F(StreamInProcess, AStartThatFailsAfterTheDmaStartedLeavesNothingRunning) {
    const std::vector<BUFFER_HANDLE> h = queued_buffers(2);
    ASSERT_FALSE(HasFailure());
    const StreamDmaCalls previous = set_stream_dma_calls({&refusing_add_buf, &dma_get_buf});
    EXPECT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_NOT_INITIALIZED);
    set_stream_dma_calls(previous);
    EXPECT_FALSE(stream().acquiring());
    EXPECT_EQ(device_value("TLParamsLocked"), 0);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_BUSY);
    // The channel was stopped again: a frame of the board finds no running channel to drop it on.
    const uint64_t dropped = board().frames_lost(0);
    board().step_frames(1);
    EXPECT_EQ(board().frames_lost(0), dropped);
    // The queues are as they were, and the next start runs.
    EXPECT_EQ(stream().queues()->InputCount(), 2u);
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    board().step_frames(1);
    EXPECT_EQ(next_filled(), h[0]);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

TEST_F(StreamInProcess, ACompletionIndexOutsideTheRunSelectsNoBuffer) {
    const std::vector<BUFFER_HANDLE> h = queued_buffers(2);
    ASSERT_FALSE(HasFailure());
    const StreamDmaCalls previous = set_stream_dma_calls({&dma_add_buf, &outside_get_buf});
    g_report_outside_index = true;
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    step_and_settle(0, 0);
    EXPECT_EQ(stream().lost_frames(), 1u);
    EXPECT_EQ(stream().queues()->OutputCount(), 0u);
    // The next completion is delivered as usual.
    board().step_frames(1);
    EXPECT_EQ(next_filled(), h[1]);
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    set_stream_dma_calls(previous);
}

TEST_F(StreamInProcess, ThousandStartStopCyclesNeverHang) {
    const std::vector<BUFFER_HANDLE> h = queued_buffers(4);
    ASSERT_FALSE(HasFailure());
    for (int cycle = 0; cycle < 1000; ++cycle) {
        ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS) << cycle;
        // Some runs stop while the play thread handles a frame, some before it ever waited.
        if (cycle % 3 == 0) board().step_frames(1);
        ASSERT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS) << cycle;
        // Delivered buffers go back to the input queue.
        ASSERT_EQ(DSFlushQueue(stream_, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(stream().queues()->InputCount(), 4u);
}

// Mappings of the board library's DMA buffer files in this process: the stream's own and, the driver host being
// in process here, the host's.
size_t dma_buffer_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t n = 0;
    while (std::getline(maps, line)) n += line.find("/memfd:corvane_cxp_dma") != std::string::npos;
    return n;
}

TEST_F(StreamInProcess, AllocatedBuffersAreSharedWithTheDriverAndCarryFrames) {
    open_stream();
    small_frames();
    ASSERT_EQ(execute_command(device().remote_map(), "AcquisitionStart"), GC_ERR_SUCCESS);
    const size_t before = dma_buffer_mappings();
    std::vector<BUFFER_HANDLE> h(3);
    for (BUFFER_HANDLE& b : h) {
        ASSERT_EQ(DSAllocAndAnnounceBuffer(stream_, 1024, nullptr, &b), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(stream_, b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(dma_buffer_mappings(), before + 2 * h.size()) << "each buffer mapped here and by the driver host";
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    for (uint32_t n = 1; n <= 4; ++n) {
        board().step_frames(1);
        BufferRecord* record = next_filled();
        ASSERT_NE(record, nullptr) << n;
        EXPECT_EQ(record, h[(n - 1) % 3]) << n;
        EXPECT_TRUE(holds_frame(record, static_cast<uint32_t>(record->frame_id - n))) << n;
        ASSERT_EQ(DSQueueBuffer(stream_, record), GC_ERR_SUCCESS) << n;
    }
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    ASSERT_EQ(DSFlushQueue(stream_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    // Revoked, a buffer goes back on both sides.
    void* memory = this;
    EXPECT_EQ(DSRevokeBuffer(stream_, h[0], &memory, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(dma_buffer_mappings(), before + 2 * (h.size() - 1));
    EXPECT_EQ(DSClose(stream_), GC_ERR_SUCCESS);
    stream_ = nullptr;
    EXPECT_EQ(dma_buffer_mappings(), before) << "a closed stream keeps no buffer";
}

TEST_F(StreamInProcess, CloseWhileAcquiringStopsAndReleasesEverything) {
    open_stream();
    small_frames();
    ASSERT_EQ(execute_command(device().remote_map(), "AcquisitionStart"), GC_ERR_SUCCESS);
    BUFFER_HANDLE owned = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(stream_, 1024, nullptr, &owned), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(stream_, owned), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    board().step_frames(1);
    EXPECT_EQ(DSClose(stream_), GC_ERR_SUCCESS);
    // Open again and closed with the device while acquiring.
    ASSERT_EQ(DevOpenDataStream(device_, "stream0", &stream_), GC_ERR_SUCCESS);
    ASSERT_EQ(DSAllocAndAnnounceBuffer(stream_, 1024, nullptr, &owned), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(stream_, owned), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);
}


TEST_F(StreamInProcess, GeometryFollowsTheCameraAndTheDeviceSettings) {
    open_stream();
    struct Case {
        const char* name;
        const char* format;
        int64_t width, height;
        bool line_scan;
        int64_t frames_per_buffer;
        int64_t bayer;
        uint32_t stride, buffer_height, dma_lines;
        uint64_t payload, delivered;
    };
    const Case cases[] = {
        {"area Mono8", "Mono8", 640, 480, false, 1, 0, 640, 480, 480, 640 * 480, 0x01080001},
        {"Mono10 in whole bytes", "Mono10", 640, 4, false, 1, 0, 1280, 4, 4, 1280 * 4, 0x01100003},
        {"packed lines padded to 4 bytes", "Mono10Packed", 648, 10, false, 1, 0, 812, 10, 10, 8120, 0x010C0004},
        {"line scan", "Mono8", 64, 16, true, 1, 0, 64, 100, 1, 6400, 0x01080001},
        {"three frames per buffer", "Mono8", 64, 16, false, 3, 0, 64, 48, 16, 64 * 48, 0x01080001},
        {"Bayer to BGR8", "BayerRG8", 64, 16, false, 1, 1, 192, 16, 16, 192 * 16, 0x02180015},
        {"Bayer 10 to BGR16", "BayerRG10", 64, 16, false, 1, 1, 384, 16, 16, 384 * 16, 0x0230004B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera_text("PixelFormat", c.format);
        camera_int("Width", c.width);
        camera_int("Height", c.height);
        device_text("DeviceScanType", c.line_scan ? "Linescan" : "Areascan");
        device_int("LineScanHeight", 100);
        device_int("AreaScanBufferUnitNum", c.frames_per_buffer);
        device_int("IspBayerEnable", c.bayer);
        ASSERT_TRUE(stream().CalcGeometry());
        EXPECT_EQ(stream().stride(), c.stride);
        EXPECT_EQ(stream().buffer_height(), c.buffer_height);
        EXPECT_EQ(stream().dma_lines(), c.dma_lines);
        EXPECT_EQ(stream().payload_size(), c.payload);
        EXPECT_EQ(stream().pixel_format(), c.delivered);
        EXPECT_EQ(stream().line_mode(), c.line_scan ? 1u : 0u);
        EXPECT_EQ(board_register(0x2060), c.buffer_height);
    }
}


TEST_F(StreamInProcess, WithTheImageProcessorOnTheBufferHoldsItsOutput) {
    open_stream();
    camera_text("PixelFormat", "Mono8");
    camera_int("Width", 64);
    camera_int("Height", 16);
    device_int("IspZKFuncMode", 1);  // the processor's output lines are eight times the camera's height wide
    device_int("IspCount", 2);
    device_text("IspSwitch", "On");
    ASSERT_TRUE(stream().CalcGeometry());
    EXPECT_EQ(stream().isp_mode(), 2u);
    const int64_t out_width = device_value("IspOutWidth"), out_height = device_value("IspOutHeight");
    ASSERT_GT(out_width, 0);
    ASSERT_GT(out_height, 0);
    EXPECT_NE(out_width, 64);
    EXPECT_EQ(stream().stride(), static_cast<uint32_t>((out_width + 3) / 4 * 4));
    EXPECT_EQ(stream().payload_size(), stream().stride() * static_cast<uint64_t>(out_height));
    // Switched off again, the camera's own geometry.
    device_text("IspSwitch", "Off");
    ASSERT_TRUE(stream().CalcGeometry());
    EXPECT_EQ(stream().payload_size(), 64u * 16u);
}


TEST(StreamMemoryLimit, OwnBuffersStayWithinNinetyPercentOfTheMemory) {
    constexpr uint64_t kEightGiB = 8ull << 30;
    struct Case {
        uint64_t total;
        size_t announced, size;
        bool allowed;
    };
    const Case cases[] = {
        {kEightGiB, 95, 80000000, true},    // the 96th buffer: 96 x 80 MB stay below 90 %
        {kEightGiB, 96, 80000000, false},   // the 97th: 97 x 80 MB would not
        {kEightGiB, 0, 7000000000, true},   // a first buffer within the limit
        {kEightGiB, 0, 8000000000, false},  // a first buffer beyond it: the buffer asked for counts
        {kEightGiB, 2, SIZE_MAX, false},    // a product beyond 64 bits does not wrap into a small one
        {0, 5000, SIZE_MAX, true},          // memory unknown: no limit
    };
    for (const Case& c : cases)
        EXPECT_EQ(allocation_within_memory_limit(c.total, c.announced, c.size), c.allowed)
            << c.total << " " << c.announced << " x " << c.size;
}

}  // namespace cxp::producer::test
