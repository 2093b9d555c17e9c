// The data stream in process over a simulated board: buffers, queues and flushes, the frame geometry, and
// acquisition with frames stepped one by one so that each delivered byte is checked against the board's pattern.
#include "data_stream.h"
#include "device.h"
#include "feature_access.h"
#include "inprocess_fixture.h"

#include <cxp_sim/board.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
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
    // The next filled buffer, waited for with a generous bound.
    BufferRecord* next_filled() {
        BufferRecord* record = nullptr;
        EXPECT_EQ(stream().queues()->de_ring(&record, 30000), GC_ERR_SUCCESS);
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

}  // namespace cxp::producer::test
