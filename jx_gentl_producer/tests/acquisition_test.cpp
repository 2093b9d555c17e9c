// Acquisition through the GenTL interface, as a consumer sees it, against a driver host serving the default
// boards: frames delivered with new-buffer events into announced and producer-allocated buffers and checked
// byte for byte against the simulated camera's pattern, the stream and buffer information, stop, flush, revoke
// and close; waits that another thread ends; a consumer process killed during acquisition.
#include "gentl_consumer.h"

#include <host_process.h>
#include <program_folder.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace gentl_consumer;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFrameWaitMs = 10000;  // bound of one EventGetData that a running camera ends
constexpr size_t kOwnBuffers = 4;         // buffers the consumer allocates and announces
constexpr size_t kProducerBuffers = 4;    // buffers the producer allocates
constexpr uint32_t kFrames = 100;
// The default boards: four single-link cameras on the first, one four-link camera on the second.
const std::vector<uint32_t> kDefaultBoardModes = {3, 0};

// The frame number modulo 256 of a frame whose first byte is `first` (the pattern's byte (0, 0) is frame x 31).
uint32_t pattern_frame(uint8_t first) {
    constexpr uint32_t kInverseOf31 = 223;  // 31 x 223 = 1 modulo 256
    return (first * kInverseOf31) & 0xFF;
}

Producer& producer() {
    static Producer p;
    static const std::string failure = p.load();
    EXPECT_EQ(failure, "");
    return p;
}

std::string text_answer(Producer& p, DS_HANDLE stream, BUFFER_HANDLE buffer, int cmd, size_t* size_out) {
    char text[64] = {};
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    const int32_t status = buffer ? p.DSGetBufferInfo(stream, buffer, cmd, &type, text, &size)
                                  : p.DSGetInfo(stream, cmd, &type, text, &size);
    if (status != GC_ERR_SUCCESS || type != INFO_DATATYPE_STRING) return "status " + std::to_string(status);
    *size_out = size;
    return text;
}

// The answers of one information command: status, type and size of a full query, and the value.
struct Answer {
    int32_t status = 0;
    INFO_DATATYPE type = -1;
    size_t size = 0;
    uint64_t value = 0;
};

Answer ask(Producer& p, DS_HANDLE stream, BUFFER_HANDLE buffer, int cmd) {
    Answer a;
    unsigned char bytes[16] = {};
    a.size = sizeof bytes;
    a.status = buffer ? p.DSGetBufferInfo(stream, buffer, cmd, &a.type, bytes, &a.size)
                      : p.DSGetInfo(stream, cmd, &a.type, bytes, &a.size);
    if (a.status == GC_ERR_SUCCESS && a.size <= sizeof a.value) std::memcpy(&a.value, bytes, a.size);
    return a;
}

// An expected answer of an information command.
struct Row {
    int cmd;
    int32_t status;
    INFO_DATATYPE type;  // -1: not written
    size_t size;
    uint64_t value;
};

// Checks the answers of the stream's (buffer null) or a buffer's information commands.
template <size_t N>
void check_rows(Producer& p, DS_HANDLE stream, BUFFER_HANDLE buffer, const Row (&rows)[N]) {
    for (const Row& r : rows) {
        const Answer a = ask(p, stream, buffer, r.cmd);
        const char* what = buffer ? "buffer cmd " : "stream cmd ";
        EXPECT_EQ(a.status, r.status) << what << r.cmd;
        EXPECT_EQ(a.type, r.type) << what << r.cmd;
        EXPECT_EQ(a.size, r.size) << what << r.cmd;
        EXPECT_EQ(a.value, r.value) << what << r.cmd;
    }
}

// The announced buffers of one run and where they came from.
struct Buffers {
    std::vector<std::unique_ptr<std::vector<uint8_t>>> own;
    std::vector<BUFFER_HANDLE> handles;
    std::map<BUFFER_HANDLE, void*> user_of;
};

class Acquisition : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_unique<host_testing::host_process>(host_testing::default_profile_texts());
        ASSERT_TRUE(host_->ready()) << host_->log();
        setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR, 1);
    }
    void TearDown() override {
        close_all(p_, system_, interfaces_, cameras_);
        p_.GCCloseLib();
        host_.reset();
    }

    // Starts the producer and opens every camera with its stream.
    void open_cameras() {
        ASSERT_EQ(p_.GCInitLib(), GC_ERR_SUCCESS);
        ASSERT_EQ(open_all(p_, &system_, &interfaces_, &cameras_, kDefaultBoardModes), GC_ERR_SUCCESS) << host_->log();
        ASSERT_EQ(cameras_.size(), 5u);  // four on the quad CXP-6 board, one four-link camera on the CXP-12 board
    }

    // Announces and queues the buffers of a stream, registers its event and starts it; the payload and the
    // line length of its frames.
    void start(const Camera& c, Buffers* b, EVENT_HANDLE* event, uint64_t* payload, uint64_t* stride) {
        *payload = stream_number(p_, c.stream, STREAM_INFO_PAYLOAD_SIZE);
        ASSERT_GT(*payload, 0u);
        announce(c, *payload, b);
        if (HasFatalFailure()) return;
        ASSERT_EQ(p_.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, event), GC_ERR_SUCCESS);
        ASSERT_EQ(start_acquisition(p_, c), GC_ERR_SUCCESS)
            << host_->log();
        const uint64_t height = buffer_number(p_, c.stream, b->handles[0], BUFFER_INFO_HEIGHT);
        ASSERT_GT(height, 0u);
        *stride = *payload / height;
    }

    // Announces the consumer's and the producer's buffers of a stream (each of payload size) and queues them.
    void announce(const Camera& c, uint64_t payload, Buffers* b) {
        for (size_t i = 0; i < kOwnBuffers; ++i) {
            auto memory = std::make_unique<std::vector<uint8_t>>(payload, 0x55);
            BUFFER_HANDLE handle = nullptr;
            void* user = reinterpret_cast<void*>(0x10000 + i);
            ASSERT_EQ(p_.DSAnnounceBuffer(c.stream, memory->data(), payload, user, &handle), GC_ERR_SUCCESS);
            b->own.push_back(std::move(memory));
            b->handles.push_back(handle);
            b->user_of[handle] = user;
        }
        for (size_t i = 0; i < kProducerBuffers; ++i) {
            BUFFER_HANDLE handle = nullptr;
            void* user = reinterpret_cast<void*>(0x20000 + i);
            ASSERT_EQ(p_.DSAllocAndAnnounceBuffer(c.stream, payload, user, &handle), GC_ERR_SUCCESS);
            b->handles.push_back(handle);
            b->user_of[handle] = user;
        }
        for (BUFFER_HANDLE handle : b->handles) ASSERT_EQ(p_.DSQueueBuffer(c.stream, handle), GC_ERR_SUCCESS);
    }

    // Takes `frames` frames, checks each against the pattern and gives it back; frame ids and time stamps as
    // the stream stamps them: the k-th completion of a run carries frame id k + the board's frame counter as
    // read when the completion is handled, and microseconds since the run's first frame.
    void take_frames(const Camera& c, EVENT_HANDLE event, const Buffers& b, uint64_t payload, uint64_t stride,
                     uint32_t frames) {
        uint64_t last_id = 0, last_time = 0;
        for (uint32_t k = 1; k <= frames; ++k) {
            EVENT_NEW_BUFFER_DATA data{};
            size_t size = sizeof data;
            ASSERT_EQ(p_.EventGetData(event, &data, &size, kFrameWaitMs), GC_ERR_SUCCESS)
                << c.device_id << " frame " << k << "\n" << host_->log();
            ASSERT_EQ(size, sizeof data);
            ASSERT_EQ(b.user_of.count(data.BufferHandle), 1u);
            EXPECT_EQ(data.pUserPointer, b.user_of.at(data.BufferHandle));
            // The delivery path: base, frame id and time stamp.
            auto* base = reinterpret_cast<const uint8_t*>(buffer_number(p_, c.stream, data.BufferHandle, BUFFER_INFO_BASE));
            const uint64_t id = buffer_number(p_, c.stream, data.BufferHandle, BUFFER_INFO_FRAMEID);
            const uint64_t time = buffer_number(p_, c.stream, data.BufferHandle, BUFFER_INFO_TIMESTAMP);
            ASSERT_NE(base, nullptr);
            ASSERT_GT(id, k) << c.device_id;
            // The frame's number on the board, as its first byte gives it (modulo 256; every other byte of the
            // payload is checked against it). The stream reads the board's frame counter when it handles the
            // completion, so id - k is that number or a later one (later frames began meanwhile; on a loaded
            // machine the play thread may handle a completion several frames late), never an earlier one.
            const uint32_t frame = pattern_frame(base[0]);
            EXPECT_LT(static_cast<uint8_t>(id - k - frame), 128u) << c.device_id << " frame " << k << " id " << id;
            EXPECT_EQ(first_pattern_mismatch(base, payload, stride, frame), -1)
                << c.device_id << " frame " << k << " id " << id;
            if (k == 1) {
                EXPECT_EQ(time, 0u) << c.device_id;
            } else {
                EXPECT_GT(id, last_id) << c.device_id;
                EXPECT_GT(time, last_time) << c.device_id;
            }
            last_id = id;
            last_time = time;
            ASSERT_EQ(p_.DSQueueBuffer(c.stream, data.BufferHandle), GC_ERR_SUCCESS);
        }
    }

    // The whole life of one acquisition on a camera, with the stream and buffer tables on the way.
    void acquire(const Camera& c) {
        SCOPED_TRACE(c.interface_id + " " + c.device_id);
        Producer& p = p_;
        // Stream information before the start.
        size_t size = 0;
        INFO_DATATYPE type = -1;
        ASSERT_EQ(p.DSGetInfo(c.stream, STREAM_INFO_PAYLOAD_SIZE, &type, nullptr, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(type, -1);  // a size query writes no type
        const Answer payload_answer = ask(p, c.stream, nullptr, STREAM_INFO_PAYLOAD_SIZE);
        ASSERT_EQ(payload_answer.status, GC_ERR_SUCCESS);
        EXPECT_EQ(payload_answer.type, INFO_DATATYPE_SIZET);
        const uint64_t payload = payload_answer.value;
        ASSERT_GT(payload, 0u);
        EXPECT_EQ(text_answer(p, c.stream, nullptr, STREAM_INFO_ID, &size), "stream0");
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(text_answer(p, c.stream, nullptr, STREAM_INFO_TLTYPE, &size), "CXP");
        EXPECT_EQ(size, 4u);
        const Row before[] = {
            {STREAM_INFO_NUM_UNDERRUN, 0, INFO_DATATYPE_UINT64, 8, 0},
            {STREAM_INFO_IS_GRABBING, 0, INFO_DATATYPE_BOOL8, 1, 0},
            {STREAM_INFO_DEFINES_PAYLOADSIZE, 0, INFO_DATATYPE_BOOL8, 1, 1},
            {STREAM_INFO_BUF_ANNOUNCE_MIN, 0, INFO_DATATYPE_SIZET, 8, 2},
            {STREAM_INFO_NUM_ANNOUNCED, 0, INFO_DATATYPE_SIZET, 8, 0},
            {1, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {6, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {11, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {13, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
        };
        check_rows(p, c.stream, nullptr, before);
        // A capacity below the answer: the size, nothing written.
        uint8_t small[4] = {1, 2, 3, 4};
        size = sizeof small;
        EXPECT_EQ(p.DSGetInfo(c.stream, STREAM_INFO_PAYLOAD_SIZE, &type, small, &size), GC_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(small[0], 1);
        EXPECT_EQ(p.DSGetInfo(c.stream, STREAM_INFO_ID, &type, small, nullptr), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(p.DSGetInfo(c.stream, STREAM_INFO_ID, nullptr, small, &size), GC_ERR_INVALID_PARAMETER);

        Buffers b;
        announce(c, payload, &b);
        if (HasFatalFailure()) return;
        // A producer-allocated buffer starts filled with 0x80.
        const auto* allocated =
            reinterpret_cast<const uint8_t*>(buffer_number(p, c.stream, b.handles.back(), BUFFER_INFO_BASE));
        ASSERT_NE(allocated, nullptr);
        EXPECT_EQ(allocated[0], 0x80);
        EXPECT_EQ(allocated[payload - 1], 0x80);
        EXPECT_EQ(stream_number(p, c.stream, STREAM_INFO_NUM_QUEUED), b.handles.size());
        EXPECT_EQ(stream_number(p, c.stream, STREAM_INFO_NUM_ANNOUNCED), b.handles.size());
        // A buffer only queued is not "queued" in the buffer's sense: it waits to be filled, not delivered.
        EXPECT_EQ(ask(p, c.stream, b.handles[0], BUFFER_INFO_IS_QUEUED).value, 0u);

        EVENT_HANDLE event = nullptr;
        ASSERT_EQ(p.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
        ASSERT_EQ(start_acquisition(p, c), GC_ERR_SUCCESS)
            << host_->log();
        EXPECT_EQ(ask(p, c.stream, nullptr, STREAM_INFO_IS_GRABBING).value, 1u);

        const uint64_t width = buffer_number(p, c.stream, b.handles[0], BUFFER_INFO_WIDTH);
        const uint64_t height = buffer_number(p, c.stream, b.handles[0], BUFFER_INFO_HEIGHT);
        ASSERT_GT(height, 0u);
        ASSERT_EQ(payload % height, 0u);
        const uint64_t stride = payload / height;
        EXPECT_GE(stride, width);
        EXPECT_EQ(stride % 4, 0u);

        take_frames(c, event, b, payload, stride, kFrames);
        if (HasFatalFailure()) return;

        // Filled buffers not yet taken answer IS_QUEUED 1, and the next one handed out is one of them.
        ASSERT_TRUE(host_testing::wait_until(
            [&] { return stream_number(p, c.stream, STREAM_INFO_NUM_AWAIT_DELIVERY) > 0; }));
        std::vector<BUFFER_HANDLE> filled;
        for (BUFFER_HANDLE handle : b.handles)
            if (ask(p, c.stream, handle, BUFFER_INFO_IS_QUEUED).value == 1) filled.push_back(handle);
        ASSERT_FALSE(filled.empty());

        // The buffer table of a delivered buffer (taken and not given back).
        EVENT_NEW_BUFFER_DATA data{};
        size = sizeof data;
        ASSERT_EQ(p.EventGetData(event, &data, &size, kFrameWaitMs), GC_ERR_SUCCESS);
        EXPECT_NE(std::find(filled.begin(), filled.end(), data.BufferHandle), filled.end());
        BUFFER_HANDLE held = data.BufferHandle;
        const Row table[] = {
            {BUFFER_INFO_SIZE, 0, INFO_DATATYPE_SIZET, 8, payload},
            {BUFFER_INFO_USER_PTR, 0, INFO_DATATYPE_PTR, 8, reinterpret_cast<uint64_t>(b.user_of.at(held))},
            {BUFFER_INFO_NEW_DATA, 0, INFO_DATATYPE_BOOL8, 1, 1},
            {BUFFER_INFO_IS_QUEUED, 0, INFO_DATATYPE_BOOL8, 1, 0},
            {BUFFER_INFO_IS_ACQUIRING, 0, INFO_DATATYPE_BOOL8, 1, 0},
            {BUFFER_INFO_IS_INCOMPLETE, 0, INFO_DATATYPE_BOOL8, 1, 0},
            {BUFFER_INFO_SIZE_FILLED, 0, INFO_DATATYPE_SIZET, 8, payload},
            {BUFFER_INFO_WIDTH, 0, INFO_DATATYPE_SIZET, 8, width},
            {BUFFER_INFO_HEIGHT, 0, INFO_DATATYPE_SIZET, 8, height},
            {BUFFER_INFO_XOFFSET, 0, INFO_DATATYPE_SIZET, 8, 0},
            {BUFFER_INFO_YOFFSET, 0, INFO_DATATYPE_SIZET, 8, 0},
            {BUFFER_INFO_XPADDING, 0, INFO_DATATYPE_SIZET, 8, 0},
            {BUFFER_INFO_YPADDING, 0, INFO_DATATYPE_SIZET, 8, 0},
            {BUFFER_INFO_IMAGEPRESENT, 0, INFO_DATATYPE_BOOL8, 1, 1},
            {BUFFER_INFO_IMAGEOFFSET, 0, INFO_DATATYPE_SIZET, 8, 0},
            {BUFFER_INFO_PAYLOADTYPE, 0, INFO_DATATYPE_SIZET, 8, PAYLOAD_TYPE_IMAGE},
            {BUFFER_INFO_PIXELFORMAT, 0, INFO_DATATYPE_UINT64, 8, 0x01080001},  // Mono8, the cameras' default
            {BUFFER_INFO_PIXELFORMAT_NAMESPACE, 0, INFO_DATATYPE_UINT64, 8, PIXELFORMAT_NAMESPACE_PFNC_32BIT},
            {BUFFER_INFO_DELIVERED_IMAGEHEIGHT, 0, INFO_DATATYPE_SIZET, 8, height > 4 ? height - 4 : 2},
            {BUFFER_INFO_DATA_SIZE, 0, INFO_DATATYPE_SIZET, 8, payload},
            {BUFFER_INFO_CONTAINS_CHUNKDATA, 0, INFO_DATATYPE_BOOL8, 1, 0},
            {BUFFER_INFO_IS_COMPOSITE, 0, INFO_DATATYPE_BOOL8, 1, 0},
            {23, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {24, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {26, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {28, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {29, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
            {32, GC_ERR_NOT_IMPLEMENTED, -1, 16, 0},
        };
        check_rows(p, c.stream, held, table);
        EXPECT_EQ(text_answer(p, c.stream, held, BUFFER_INFO_TLTYPE, &size), "CXP");
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(text_answer(p, c.stream, held, BUFFER_INFO_FILENAME, &size), "");
        EXPECT_EQ(size, 1u);
        type = -1;
        size = 0;
        EXPECT_EQ(p.DSGetBufferInfo(c.stream, held, BUFFER_INFO_BASE, &type, nullptr, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(type, -1);
        int bogus = 0;
        EXPECT_EQ(ask(p, c.stream, &bogus, BUFFER_INFO_BASE).status, GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(p.DSRevokeBuffer(c.stream, held, nullptr, nullptr), GC_ERR_BUSY);  // not while acquiring

        // Stop, with the held buffer still out: the stream counts only the buffers in its hands.
        ASSERT_EQ(stop_acquisition(p, c), GC_ERR_SUCCESS);
        EXPECT_EQ(ask(p, c.stream, nullptr, STREAM_INFO_IS_GRABBING).value, 0u);
        EXPECT_EQ(stream_number(p, c.stream, STREAM_INFO_NUM_ANNOUNCED),
                  stream_number(p, c.stream, STREAM_INFO_NUM_QUEUED) +
                      stream_number(p, c.stream, STREAM_INFO_NUM_AWAIT_DELIVERY));
        EXPECT_LT(stream_number(p, c.stream, STREAM_INFO_NUM_ANNOUNCED), b.handles.size());
        ASSERT_EQ(p.DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        EXPECT_EQ(stream_number(p, c.stream, STREAM_INFO_NUM_QUEUED), 0u);
        EXPECT_EQ(stream_number(p, c.stream, STREAM_INFO_NUM_AWAIT_DELIVERY), 0u);
        EXPECT_EQ(p.GCUnregisterEvent(c.stream, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);

        // Revoke: the consumer's memory comes back, the producer's is freed.
        for (size_t i = 0; i < b.handles.size(); ++i) {
            void* memory = reinterpret_cast<void*>(1);
            void* user = nullptr;
            ASSERT_EQ(p.DSRevokeBuffer(c.stream, b.handles[i], &memory, &user), GC_ERR_SUCCESS);
            EXPECT_EQ(memory, i < kOwnBuffers ? static_cast<void*>(b.own[i]->data()) : nullptr);
            EXPECT_EQ(user, b.user_of.at(b.handles[i]));
        }
        EXPECT_EQ(ask(p, c.stream, b.handles[0], BUFFER_INFO_BASE).status, GC_ERR_INVALID_HANDLE);
    }

    host_testing::host_process& host() { return *host_; }

    // The camera's transport-layer parameters are not locked, so its Width takes a write.
    static void expect_parameters_unlocked(const Camera& c) {
        ASSERT_TRUE(c.camera);
        GenApi::CIntegerPtr locked = c.camera->map._GetNode("TLParamsLocked");
        GenApi::CIntegerPtr width = c.camera->map._GetNode("Width");
        ASSERT_TRUE(locked.IsValid() && width.IsValid());
        EXPECT_EQ(locked->GetValue(), 0);
        EXPECT_TRUE(GenApi::IsWritable(width));
        EXPECT_NO_THROW(width->SetValue(width->GetValue()));
    }

    Producer& p_ = producer();
    std::unique_ptr<host_testing::host_process> host_;
    TL_HANDLE system_ = nullptr;
    std::vector<IF_HANDLE> interfaces_;
    std::vector<Camera> cameras_;
};

}  // namespace

// Every camera of both boards at once, from one process: each thread runs a whole acquisition on its camera.
TEST_F(Acquisition, EveryCameraOfBothDefaultBoardsDeliversItsPatternAtOnce) {
    open_cameras();
    if (HasFatalFailure()) return;
    std::vector<std::thread> threads;
    for (const Camera& camera : cameras_) threads.emplace_back([&, camera] { acquire(camera); });
    for (std::thread& t : threads) t.join();

    // A closed stream opens again.
    for (Camera& camera : cameras_) {
        ASSERT_EQ(p_.DSClose(camera.stream), GC_ERR_SUCCESS);
        camera.stream = nullptr;
        ASSERT_EQ(p_.DevOpenDataStream(camera.device, "stream0", &camera.stream), GC_ERR_SUCCESS);
    }
}

namespace {

// True once the thread is blocked in a poll: inside EventGetData's wait, past every check of its handle.
bool waits_in_poll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number == SYS_poll;
}

// EventGetData on another thread, with a way to know that it waits.
struct Waiter {
    std::atomic<pid_t> tid{0};
    std::future<int32_t> result;
    Waiter(Producer& p, EVENT_HANDLE event, uint64_t timeout) {
        result = std::async(std::launch::async, [this, &p, event, timeout] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            EVENT_NEW_BUFFER_DATA data{};
            size_t size = sizeof data;
            return p.EventGetData(event, &data, &size, timeout);
        });
    }
    bool waiting() {
        return host_testing::wait_until([&] { return tid.load() != 0 && waits_in_poll(tid.load()); });
    }
};

}  // namespace

// A stop leaves a waiting consumer waiting (its time-out ends it); a close of the stream, or of its device, ends
// the wait with GC_ERR_ABORT at once, and nothing the waiter still touches is freed under it.
TEST_F(Acquisition, StopAndCloseWhileAnotherThreadWaitsForAFrame) {
    open_cameras();
    if (HasFatalFailure()) return;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "stream closed" : "device closed");
        Camera& c = cameras_[round];
        Buffers b;
        EVENT_HANDLE event = nullptr;
        uint64_t payload = 0, stride = 0;
        start(c, &b, &event, &payload, &stride);
        if (HasFatalFailure()) return;
        take_frames(c, event, b, payload, stride, 3);
        // Nothing is queued any more: the next wait finds no frame.
        ASSERT_EQ(p_.DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        {
            Waiter waiter(p_, event, 3000);  // long enough to be seen waiting on a loaded machine
            ASSERT_TRUE(waiter.waiting());
            ASSERT_EQ(stop_acquisition(p_, c), GC_ERR_SUCCESS);
            EXPECT_EQ(waiter.result.get(), GC_ERR_TIMEOUT);
        }
        Waiter waiter(p_, event, GENTL_INFINITE);
        ASSERT_TRUE(waiter.waiting());
        if (round == 0) {
            ASSERT_EQ(p_.DSClose(c.stream), GC_ERR_SUCCESS);
        } else {
            ASSERT_EQ(p_.DevClose(c.device), GC_ERR_SUCCESS);
            c.device = nullptr;
        }
        c.stream = nullptr;
        ASSERT_EQ(waiter.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(waiter.result.get(), GC_ERR_ABORT);
        // The event went with its stream.
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof data;
        EXPECT_EQ(p_.EventGetData(event, &data, &size, 0), GC_ERR_INVALID_HANDLE);
    }
}

// A consumer process killed with SIGKILL in the middle of an acquisition; another process then acquires from
// the same camera.
TEST_F(Acquisition, AfterAConsumerIsKilledDuringAcquisitionANewProcessAcquiresFromTheSameCamera) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = std::string(CXP_BIN_DIR) + "/producer_acquisition_probe";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (said.find("frames 10") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        char text[256];
        const ssize_t n = read(out[0], text, sizeof text);
        if (n <= 0) break;
        said.append(text, static_cast<size_t>(n));
    }
    const auto probe_end = cxp::test::stop_child(pid, SIGKILL);
    close(out[0]);
    ASSERT_NE(said.find("frames 10"), std::string::npos) << "the probe did not acquire: " << said << "\n"
                                                         << host().log();
    EXPECT_TRUE(probe_end.ended() && probe_end.signal != 0);

    open_cameras();
    if (HasFatalFailure()) return;
    const Camera& c = cameras_.front();
    expect_parameters_unlocked(c);
    Buffers b;
    EVENT_HANDLE event = nullptr;
    uint64_t payload = 0, stride = 0;
    start(c, &b, &event, &payload, &stride);
    if (HasFatalFailure()) return;
    take_frames(c, event, b, payload, stride, 20);
    EXPECT_EQ(stop_acquisition(p_, c), GC_ERR_SUCCESS);
}

namespace {

// What a probe process said and how it ended: its exit code, -1 for a signal, -2 when it did not end within the
// bound (it is killed then).
host_testing::run_result run_probe(host_testing::host_process& host, const std::vector<std::string>& args,
                                   std::chrono::seconds bound) {
    static int runs = 0;
    const fs::path log = host.dir().parent_path() / ("probe" + std::to_string(++runs) + ".log");
    const pid_t pid = host_testing::spawn(fs::path(CXP_BIN_DIR) / "producer_acquisition_probe", args, host.dir(), log);
    host_testing::run_result result;
    if (pid <= 0) return result;
    result.exit_code = cxp::test::wait_child(pid, bound).code();
    result.output = host_testing::read_text(log);
    return result;
}

}  // namespace

// Threads that register and unregister their stream's new-buffer event in a loop while the main thread closes
// the interfaces, or the system, under them: every round ends (the closes and the event calls take their locks
// in one order).
TEST_F(Acquisition, EventRegistrationRacingInterfaceAndSystemCloseNeverHangs) {
    for (const char* closer : {"IFClose", "TLClose"}) {
        SCOPED_TRACE(closer);
        const host_testing::run_result run = run_probe(host(), {"race", closer}, std::chrono::seconds(240));
        EXPECT_EQ(run.exit_code, 0) << run.output << host().log();
        EXPECT_NE(run.output.find("rounds done"), std::string::npos) << run.output;
    }
}

// GCCloseLib while a camera acquires into the consumer's buffers: nothing writes them afterwards (checked over 30
// frames of a new acquisition from the same camera), a new GCInitLib and TLOpen start afresh, and the library
// unloads after a second GCCloseLib during an acquisition.
TEST_F(Acquisition, CloseLibWhileAcquiringStopsEverythingAndTheLibraryStartsAfresh) {
    const host_testing::run_result run = run_probe(host(), {"closelib"}, std::chrono::seconds(120));
    EXPECT_EQ(run.exit_code, 0) << run.output << host().log();
    for (const char* line : {"close lib 0\n", "init lib 0\n", "open all 0\n", "old buffers changed 0\n", "unload 0\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " missing from:\n" << run.output;
}

// From the moment a buffer is the consumer's again, the board never writes it: after each way of giving buffers
// back, the consumer marks them, the stream runs on (or runs again) on its other buffers for 20 frames, and the
// marks stay.
TEST_F(Acquisition, BuffersGivenBackToTheConsumerAreNeverWrittenAgain) {
    open_cameras();
    if (HasFatalFailure()) return;
    Camera& c = cameras_.front();
    constexpr size_t kCount = 8;
    constexpr uint8_t kMark = 0xA5;
    const std::pair<const char*, int> ways[] = {
        {"flush all-discard while acquiring", 0}, {"flush output-discard while acquiring", 1},
        {"stop, then flush", 2}, {"stop, flush and revoke", 3}, {"close while acquiring", 4}};
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        const uint64_t payload = stream_number(p_, c.stream, STREAM_INFO_PAYLOAD_SIZE);
        ASSERT_GT(payload, 0u);
        std::vector<std::vector<uint8_t>> memory(kCount, std::vector<uint8_t>(payload));
        std::vector<BUFFER_HANDLE> handles(kCount);
        for (size_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(p_.DSAnnounceBuffer(c.stream, memory[i].data(), payload, nullptr, &handles[i]), GC_ERR_SUCCESS);
            ASSERT_EQ(p_.DSQueueBuffer(c.stream, handles[i]), GC_ERR_SUCCESS);
        }
        EVENT_HANDLE event = nullptr;
        ASSERT_EQ(p_.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
        ASSERT_EQ(start_acquisition(p_, c), GC_ERR_SUCCESS) << host().log();
        // Takes frames into buffers other than those given back, and gives each back to the queue.
        std::set<BUFFER_HANDLE> back;
        auto take = [&](uint32_t frames) {
            for (uint32_t k = 0; k < frames; ++k) {
                EVENT_NEW_BUFFER_DATA data{};
                size_t size = sizeof data;
                ASSERT_EQ(p_.EventGetData(event, &data, &size, kFrameWaitMs), GC_ERR_SUCCESS) << "frame " << k;
                ASSERT_EQ(back.count(data.BufferHandle), 0u) << "a buffer given back was delivered";
                ASSERT_EQ(p_.DSQueueBuffer(c.stream, data.BufferHandle), GC_ERR_SUCCESS);
            }
        };
        take(3);
        if (HasFatalFailure()) return;
        bool closed = false;  // every buffer of the closed stream is the consumer's
        auto give_back_all_but_two = [&] {
            for (size_t i = 2; i < kCount; ++i) back.insert(handles[i]);
        };
        switch (way) {
        case 0:
            ASSERT_EQ(p_.DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
            give_back_all_but_two();
            for (size_t i = 0; i < 2; ++i) ASSERT_EQ(p_.DSQueueBuffer(c.stream, handles[i]), GC_ERR_SUCCESS);
            break;
        case 1:
            // Filled buffers wait for delivery; those seen waiting are a part of what the flush gives back.
            ASSERT_TRUE(host_testing::wait_until(
                [&] { return stream_number(p_, c.stream, STREAM_INFO_NUM_AWAIT_DELIVERY) >= 2; }));
            for (BUFFER_HANDLE h : handles)
                if (buffer_number(p_, c.stream, h, BUFFER_INFO_IS_QUEUED) == 1) back.insert(h);
            ASSERT_FALSE(back.empty());
            ASSERT_EQ(p_.DSFlushQueue(c.stream, ACQ_QUEUE_OUTPUT_DISCARD), GC_ERR_SUCCESS);
            for (BUFFER_HANDLE h : handles)
                if (back.count(h) == 0) p_.DSQueueBuffer(c.stream, h);  // -1004 for those still queued
            break;
        case 2:
        case 3:
            ASSERT_EQ(stop_acquisition(p_, c), GC_ERR_SUCCESS);
            ASSERT_EQ(p_.DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
            give_back_all_but_two();
            if (way == 3)
                for (size_t i = 2; i < kCount; ++i) {
                    void* base = nullptr;
                    ASSERT_EQ(p_.DSRevokeBuffer(c.stream, handles[i], &base, nullptr), GC_ERR_SUCCESS);
                    EXPECT_EQ(base, memory[i].data());
                }
            for (size_t i = 0; i < 2; ++i) ASSERT_EQ(p_.DSQueueBuffer(c.stream, handles[i]), GC_ERR_SUCCESS);
            ASSERT_EQ(start_acquisition(p_, c), GC_ERR_SUCCESS);
            break;
        case 4: {
            ASSERT_EQ(p_.DSClose(c.stream), GC_ERR_SUCCESS);
            closed = true;
            // The same camera runs again, on a new stream with two other buffers.
            ASSERT_EQ(p_.DevOpenDataStream(c.device, "stream0", &c.stream), GC_ERR_SUCCESS);
            memory.resize(kCount + 2, std::vector<uint8_t>(payload));
            for (size_t i = kCount; i < kCount + 2; ++i) {
                BUFFER_HANDLE h = nullptr;
                ASSERT_EQ(p_.DSAnnounceBuffer(c.stream, memory[i].data(), payload, nullptr, &h), GC_ERR_SUCCESS);
                ASSERT_EQ(p_.DSQueueBuffer(c.stream, h), GC_ERR_SUCCESS);
            }
            ASSERT_EQ(p_.GCRegisterEvent(c.stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
            ASSERT_EQ(start_acquisition(p_, c), GC_ERR_SUCCESS);
            break;
        }
        }
        std::vector<size_t> marked;
        for (size_t i = 0; i < kCount; ++i)
            if (closed || back.count(handles[i]) != 0) {
                std::memset(memory[i].data(), kMark, payload);
                marked.push_back(i);
            }
        take(20);
        if (HasFatalFailure()) return;
        for (size_t i : marked)
            EXPECT_EQ(std::count(memory[i].begin(), memory[i].end(), kMark), static_cast<ptrdiff_t>(payload))
                << "buffer " << i << " was written after it was given back";
        // A fresh stream for the next way.
        ASSERT_EQ(stop_acquisition(p_, c), GC_ERR_SUCCESS);
        ASSERT_EQ(p_.DSClose(c.stream), GC_ERR_SUCCESS);
        ASSERT_EQ(p_.DevOpenDataStream(c.device, "stream0", &c.stream), GC_ERR_SUCCESS);
    }
}

// A consumer that ends during an acquisition after TLClose alone, or GCCloseLib alone, leaves the camera's
// parameters unlocked for the next one (the killed consumer is the test above).
TEST_F(Acquisition, AConsumerLeavingDuringAcquisitionLeavesTheCameraUnlocked) {
    for (const char* how : {"TLClose", "GCCloseLib"}) {
        SCOPED_TRACE(how);
        const host_testing::run_result run = run_probe(host(), {"leave", how}, std::chrono::seconds(120));
        ASSERT_EQ(run.exit_code, 0) << run.output << host().log();
        EXPECT_NE(run.output.find(std::string(how) + " 0"), std::string::npos) << run.output;
        open_cameras();
        if (HasFatalFailure()) return;
        expect_parameters_unlocked(cameras_.front());
        close_all(p_, system_, interfaces_, cameras_);
        system_ = nullptr;
        ASSERT_EQ(p_.GCCloseLib(), GC_ERR_SUCCESS);
    }
}

// A start that the board refuses (a buffer in memory the board cannot write) answers a GenTL status, not the board
// layer's own code, and leaves the stream stopped.
TEST_F(Acquisition, AStartTheBoardRefusesAnswersAGenTLStatus) {
    open_cameras();
    if (HasFatalFailure()) return;
    const Camera& c = cameras_.front();
    const uint64_t payload = stream_number(p_, c.stream, STREAM_INFO_PAYLOAD_SIZE);
    ASSERT_GT(payload, 0u);
    void* read_only = mmap(nullptr, payload, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(read_only, MAP_FAILED);
    BUFFER_HANDLE handle = nullptr;
    ASSERT_EQ(p_.DSAnnounceBuffer(c.stream, read_only, payload, nullptr, &handle), GC_ERR_SUCCESS);
    ASSERT_EQ(p_.DSQueueBuffer(c.stream, handle), GC_ERR_SUCCESS);
    EXPECT_EQ(p_.DSStartAcquisition(c.stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_IO);
    EXPECT_EQ(ask(p_, c.stream, nullptr, STREAM_INFO_IS_GRABBING).value, 0u);
    EXPECT_EQ(p_.DSStopAcquisition(c.stream, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_BUSY);
    ASSERT_EQ(p_.DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    ASSERT_EQ(p_.DSRevokeBuffer(c.stream, handle, nullptr, nullptr), GC_ERR_SUCCESS);
    munmap(read_only, payload);
}

namespace {

// The number that follows `key` in a probe's output (-1 when it is missing).
long long probe_number(const std::string& output, const std::string& key) {
    const size_t at = output.find(key);
    return at == std::string::npos ? -1 : std::atoll(output.c_str() + at + key.size());
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

}  // namespace

// A consumer that forks while it acquires: whatever the child does with its copy of the producer (closes the
// library, closes each module, or exits), the child ends by itself and keeps no connection to a board, nothing of
// it reaches the driver host, and the parent keeps acquiring: each of its next frames comes within the frame wait.
TEST_F(Acquisition, AForkedChildLeavesItsParentsAcquisitionAlone) {
    const std::string host_log = (host().dir().parent_path() / "host.log").string();
    for (const char* action : {"closelib", "closes", "exit"}) {
        SCOPED_TRACE(action);
        const host_testing::run_result run = run_probe(host(), {"fork", action, host_log}, std::chrono::seconds(180));
        ASSERT_EQ(run.exit_code, 0) << run.output << host().log();
        EXPECT_EQ(probe_number(run.output, "frames before "), 20) << run.output;
        EXPECT_EQ(probe_number(run.output, " after "), 20) << "the parent's frames stopped after the child's calls\n"
                                                          << run.output;
        EXPECT_EQ(probe_number(run.output, "child code "), 0) << run.output;
        EXPECT_LE(probe_number(run.output, "host log lines "), 2) << run.output << host().log();
    }
}

// The driver host stops the channel under a running play thread (the stream's handle ends): the play thread ends
// the run with one line in the log, the stream says it is no longer grabbing, and neither the consumer nor the
// host keeps a processor busy afterwards; the stop then releases the run.
TEST_F(Acquisition, AChannelStoppedUnderThePlayThreadEndsTheRunQuietly) {
    const host_testing::run_result run =
        run_probe(host(), {"cut", std::to_string(host().pid())}, std::chrono::seconds(120));
    ASSERT_EQ(run.exit_code, 0) << run.output << host().log();
    EXPECT_NE(run.output.find("grabbing 0"), std::string::npos) << run.output;
    EXPECT_EQ(count_of(run.output, "the acquisition ended"), 1u) << run.output;
    const long long self = probe_number(run.output, "cpu ms self ");
    const long long host_cpu = probe_number(run.output, " host ");
    ASSERT_GE(self, 0) << run.output;
    ASSERT_GE(host_cpu, 0) << run.output;
    // 2 s of an interval in which nothing should run: a spinning thread would take most of it.
    EXPECT_LT(self, 500) << run.output;
    EXPECT_LT(host_cpu, 500) << run.output;
    EXPECT_NE(run.output.find("stop 0"), std::string::npos) << run.output;
}
