// New-buffer events through the exported functions: registration on a data stream, EventGetData with its size
// and wait rules, the ways a wait ends (unregister, EventKill, the stream going) and EventFlush. The stream is a
// module of a recorded tree whose listener hub is fed by hand, as the play thread feeds it.
#include "frame_fixture.h"
#include "interface.h"
#include "io_vector.h"
#include "modules.h"
#include "new_buf_event.h"
#include "system.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace cxp::producer;
using namespace cxp::producer::test;

namespace {

constexpr uint64_t kLongWaitMs = 20000;  // a bound for waits that another thread ends

// Stands in for a board's interface, with one device "dev0" that has one stream "stream0". It owns
// both objects through raw pointers, and the handle entries carry the same addresses, so they must
// not be used once this object is destroyed.
class StreamInterface : public CGentlInterface {
public:
    StreamInterface(CTLSystem* system) : system_(system) {
        device = new CGentlDevice;
        stream = new CGentlDataStream;
        device->streams.push_back(HandleEntry{"stream0", 0, stream});
        device_entries().push_back(HandleEntry{"dev0", 0, device});
    }
    ~StreamInterface() override {
        delete stream;
        delete device;
    }
    // Closing hands the interface back through the system, which is why the system pointer is
    // kept.
    int32_t Close() override {
        system_->ReleaseInterface(0);
        return GC_ERR_SUCCESS;
    }
    CTLSystem* system_;
    CGentlDevice* device;
    CGentlDataStream* stream;
};

// Builds the chain system, interface, device, stream for each test. The filled buffers travel
// through `queues_`, which belongs to the fixture and reaches the stream's listener only as an
// argument of NotifyAll.
class EventFrame : public ProducerFrame {
protected:
    void SetUp() override {
        ProducerFrame::SetUp();
        system_ = open_system();
        ASSERT_EQ(TLUpdateInterfaceList(system_, nullptr, 100), GC_ERR_SUCCESS);
        iface_ = new StreamInterface(library().system);
        IF_HANDLE handle = nullptr;
        ASSERT_EQ(library().system->AttachInterface("Quad CXP-6(P100)", iface_, &handle), GC_ERR_SUCCESS);
        stream_ = iface_->stream;
        // The hub has to be initialised before a test registers on it, since GCRegisterEvent takes
        // the stream's listener from here.
        ASSERT_TRUE(stream_->listener_hub().Init());
        ASSERT_TRUE(queues_.Open());
        // The vector gets its final size here and must not grow later, because the tests use the
        // addresses of its elements as buffer handles.
        records_.resize(8);
        // Distinct made-up values, such as 0x1003 for record 3. They are only compared, never
        // dereferenced.
        for (size_t i = 0; i < records_.size(); ++i) records_[i].user = reinterpret_cast<void*>(0x1000 + i);
    }
    void TearDown() override {
        // Several tests end with their event still registered. The entries are removed while the
        // stream they refer to has not yet been torn down by the base class.
        library().event_registry.clear();
        ProducerFrame::TearDown();
    }

    // What the play thread does with a filled buffer.
    void deliver(BufferRecord* record) {
        // The buffer must be in the output queue before the notification, or a woken consumer
        // would find nothing to take. A failed ASSERT leaves only this function, so the
        // notification is skipped but the calling test goes on.
        ASSERT_EQ(queues_.QueueInput(record), GC_ERR_SUCCESS);
        ASSERT_EQ(queues_.MoveToOutput(record, 0), GC_ERR_SUCCESS);
        stream_->listener_hub().NotifyAll(&queues_, false);
    }
    void fill(size_t index) {
        deliver(&records_[index]);
    }

    // Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
    // returns one. After a failure the caller gets whatever handle was set, possibly null.
    EVENT_HANDLE register_event() {
        EVENT_HANDLE event = nullptr;
        EXPECT_EQ(GCRegisterEvent(stream_, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
        EXPECT_NE(event, nullptr);
        return event;
    }

    // EventGetData into a full-size record; the record's buffer handle is null unless a buffer came.
    static int32_t get(EVENT_HANDLE event, uint64_t timeout, EVENT_NEW_BUFFER_DATA* data) {
        *data = {};
        // The size is both input (capacity) and output (bytes answered), so each call starts from
        // a fresh one.
        size_t size = sizeof *data;
        return EventGetData(event, data, &size, timeout);
    }

    // Returns once a consumer thread is inside EventGetData on the event (bounded).
    static void wait_for_waiter(EVENT_HANDLE event) {
        // The handle is a void pointer made from a CGentlListenner*, so it is cast back to that
        // type first and only then to the derived class. Casting straight to the derived class
        // would be wrong if the base did not sit at its start.
        auto* listener = static_cast<CNewBufListenner*>(static_cast<CGentlListenner*>(event));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
        // Polls every millisecond for at most 20 s. The deadline turns a consumer that never
        // arrives into a failed test instead of a hang.
        while (!listener->waiting.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(listener->waiting.load());
    }

    TL_HANDLE system_ = nullptr;
    StreamInterface* iface_ = nullptr;
    CGentlDataStream* stream_ = nullptr;
    CIoVector queues_;
    std::vector<BufferRecord> records_;
};

}  // namespace

TEST_F(EventFrame, RegistrationChecksTheHandleTheTypeAndOneRegistrationPerStream) {
    EVENT_HANDLE event = nullptr;
    // The address of a local variable is a non-null handle that no module or event has.
    int bogus = 0;
    struct Case {
        const char* name;
        int32_t status;
        // All the calls run while this array is being initialised, from top to bottom, and the
        // loop below only compares the results. The last row needs the stream to be still
        // unregistered at that point.
        int32_t expected;
    } cases[] = {
        {"null stream", GCRegisterEvent(nullptr, EVENT_NEW_BUFFER, &event), GC_ERR_INVALID_HANDLE},
        {"null out", GCRegisterEvent(stream_, EVENT_NEW_BUFFER, nullptr), GC_ERR_INVALID_PARAMETER},
        {"unknown handle", GCRegisterEvent(&bogus, EVENT_NEW_BUFFER, &event), GC_ERR_INVALID_HANDLE},
        {"type 2 on a stream", GCRegisterEvent(stream_, 2, &event), GC_ERR_NOT_IMPLEMENTED},
        {"type 2 on a device", GCRegisterEvent(iface_->device, 2, &event), GC_ERR_NOT_IMPLEMENTED},
        {"device", GCRegisterEvent(iface_->device, EVENT_NEW_BUFFER, &event), GC_ERR_NOT_AVAILABLE},
        {"system", GCRegisterEvent(system_, EVENT_NEW_BUFFER, &event), GC_ERR_NOT_AVAILABLE},
        {"unregister null", GCUnregisterEvent(nullptr, EVENT_NEW_BUFFER), GC_ERR_INVALID_HANDLE},
        {"unregister type 4", GCUnregisterEvent(stream_, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS},
        {"unregister type 0", GCUnregisterEvent(stream_, 0), GC_ERR_INVALID_HANDLE},
        {"unregister type 2", GCUnregisterEvent(stream_, 2), GC_ERR_NOT_IMPLEMENTED},
        {"unregister device", GCUnregisterEvent(iface_->device, EVENT_NEW_BUFFER), GC_ERR_NOT_AVAILABLE},
        {"unregister unregistered", GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
    // The refused registrations have left the caller's handle untouched and added nothing to the
    // registry.
    EXPECT_EQ(event, nullptr);
    EXPECT_TRUE(library().event_registry.empty());
    // Every refusal is the last error, except the null module handle's, which is refused before anything.
    library().last_error.store(0);
    EXPECT_EQ(GCRegisterEvent(nullptr, EVENT_NEW_BUFFER, &event), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(GCUnregisterEvent(nullptr, EVENT_NEW_BUFFER), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(last_error(), 0);
    EXPECT_EQ(GCRegisterEvent(iface_->device, EVENT_NEW_BUFFER, &event), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(last_error(), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(GCUnregisterEvent(stream_, 2), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(last_error(), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(EventKill(&bogus), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(GCUnregisterEvent(stream_, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    // The successful call just before did not reset the last error, so the one from EventKill is
    // still there.
    EXPECT_EQ(last_error(), GC_ERR_INVALID_HANDLE);

    event = register_event();
    // The registry maps the event handle to the stream it was registered on.
    EXPECT_EQ(library().event_registry.at(event), static_cast<void*>(stream_));
    EVENT_HANDLE second = nullptr;
    EXPECT_EQ(GCRegisterEvent(stream_, EVENT_NEW_BUFFER, &second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(last_error(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(library().event_registry.size(), 1u);

    EXPECT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_TRUE(library().event_registry.empty());
    EXPECT_EQ(register_event(), event);  // the stream's one listener, registered again

    ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(GCRegisterEvent(stream_, EVENT_NEW_BUFFER, &second), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);  // so that the system closes
}

TEST_F(EventFrame, DataAnswersWaitingBuffersInFillOrderAndTheSizeIsACapacity) {
    EVENT_HANDLE event = register_event();
    EVENT_NEW_BUFFER_DATA data{};
    EXPECT_EQ(get(event, 0, &data), GC_ERR_TIMEOUT);  // nothing filled yet
    // The indexes differ from the order of filling by position only, so the answers below must be
    // record 3 and then record 5.
    fill(3);
    fill(5);

    // A buffer too small for the record, or none at all: the size is answered, nothing is taken.
    size_t size = 8;
    // The record is two pointers, 16 bytes on a 64-bit platform, so a capacity of 8 would hold
    // just the first. The call fails but still reports the size needed.
    EXPECT_EQ(EventGetData(event, &data, &size, 0), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 16u);
    size = 0;
    EXPECT_EQ(EventGetData(event, nullptr, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(EventGetData(event, &data, nullptr, 0), GC_ERR_INVALID_PARAMETER);

    // A larger buffer takes the 16-byte record and says so.
    unsigned char wide[32];
    // The filler shows where writing stops: bytes 0 to 15 are the record, and byte 16 must still
    // be 0xEE.
    std::fill(std::begin(wide), std::end(wide), 0xEE);
    size = sizeof wide;
    ASSERT_EQ(EventGetData(event, wide, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 16u);
    // Copied out because a plain byte array is not guaranteed to be aligned for the record.
    std::memcpy(&data, wide, sizeof data);
    EXPECT_EQ(data.BufferHandle, &records_[3]);
    EXPECT_EQ(data.pUserPointer, records_[3].user);
    EXPECT_EQ(wide[16], 0xEE);

    ASSERT_EQ(get(event, 0, &data), GC_ERR_SUCCESS);
    EXPECT_EQ(data.BufferHandle, &records_[5]);
    EXPECT_EQ(get(event, 10, &data), GC_ERR_TIMEOUT);
    EXPECT_EQ(last_error(), GC_ERR_TIMEOUT);

    // Handles that are not registered.
    int bogus = 0;
    EXPECT_EQ(get(nullptr, 0, &data), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(get(&bogus, 0, &data), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    // A buffer is ready in the queue, yet the call is refused: the registration decides, not
    // whether there is data.
    fill(1);
    EXPECT_EQ(get(event, 0, &data), GC_ERR_INVALID_HANDLE);
}

TEST_F(EventFrame, AWaitEndsWithTheNextFilledBuffer) {
    EVENT_HANDLE event = register_event();
    EVENT_NEW_BUFFER_DATA data{};
    // No wait_for_waiter is needed, because the result is the same whether the buffer comes before
    // or during the wait. The bounded timeout makes a missed wake-up fail instead of hanging.
    auto waiter = std::async(std::launch::async, [&] { return get(event, kLongWaitMs, &data); });
    fill(2);
    ASSERT_EQ(waiter.get(), GC_ERR_SUCCESS);
    EXPECT_EQ(data.BufferHandle, &records_[2]);
}

TEST_F(EventFrame, EveryBufferFilledByAnotherThreadIsDeliveredOnceAndInOrder) {
    EVENT_HANDLE event = register_event();
    constexpr size_t kFrames = 2000;
    // Sized once, so that each record's address identifies its position in the sequence.
    std::vector<BufferRecord> many(kFrames);
    std::thread player([&] {
        for (BufferRecord& record : many) {
            deliver(&record);
        }
    });
    size_t next = 0;
    int32_t status = GC_ERR_SUCCESS;
    while (next < kFrames) {
        EVENT_NEW_BUFFER_DATA data{};
        status = get(event, kLongWaitMs, &data);
        if (status == GC_ERR_NO_DATA) continue;  // a wake-up whose buffer was already taken
        // Comparing with the address at `next` catches loss, repetition and reordering alike. If
        // record 7 came while `next` was 6, the loop would stop and the final check would report 6
        // instead of 2000.
        if (status != GC_ERR_SUCCESS || data.BufferHandle != &many[next]) break;
        ++next;
    }
    // The thread must be joined before `many` and the thread object are destroyed, which is why
    // the loop above leaves with break and not with an ASSERT.
    player.join();
    EXPECT_EQ(next, kFrames) << "status " << status;
}

TEST_F(EventFrame, UnregisterEndsAWaitAndANewRegistrationWaitsNormally) {
    EVENT_HANDLE event = register_event();
    EVENT_NEW_BUFFER_DATA data{};
    auto waiter = std::async(std::launch::async, [&] { return get(event, GENTL_INFINITE, &data); });
    // Without this the unregistration could come first, and the consumer would get
    // GC_ERR_INVALID_HANDLE instead of an aborted wait.
    wait_for_waiter(event);
    ASSERT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(waiter.get(), GC_ERR_ABORT);
    EXPECT_EQ(last_error(), GC_ERR_ABORT);

    event = register_event();
    // A timeout here, not an abort, shows that the ended wait left nothing behind for the new
    // registration.
    EXPECT_EQ(get(event, 0, &data), GC_ERR_TIMEOUT);
    auto second = std::async(std::launch::async, [&] { return get(event, kLongWaitMs, &data); });
    fill(4);
    ASSERT_EQ(second.get(), GC_ERR_SUCCESS);
    EXPECT_EQ(data.BufferHandle, &records_[4]);
}

TEST_F(EventFrame, EventKillEndsOneWaitAndTheEventStaysRegistered) {
    EVENT_HANDLE event = register_event();
    EVENT_NEW_BUFFER_DATA data{};
    auto waiter = std::async(std::launch::async, [&] { return get(event, GENTL_INFINITE, &data); });
    // Makes sure the kill meets a wait in progress. The case of a kill that comes first is tested
    // separately below.
    wait_for_waiter(event);
    ASSERT_EQ(EventKill(event), GC_ERR_SUCCESS);
    EXPECT_EQ(waiter.get(), GC_ERR_ABORT);
    fill(0);
    ASSERT_EQ(get(event, 0, &data), GC_ERR_SUCCESS);
    EXPECT_EQ(data.BufferHandle, &records_[0]);

    // A kill with no wait in progress ends the next one, which therefore cannot hang.
    ASSERT_EQ(EventKill(event), GC_ERR_SUCCESS);
    EXPECT_EQ(get(event, GENTL_INFINITE, &data), GC_ERR_ABORT);
    // The pending kill was used up by the wait before, so this one simply times out.
    EXPECT_EQ(get(event, 0, &data), GC_ERR_TIMEOUT);
    // A kill pending on an earlier registration does not end a wait of the next one.
    ASSERT_EQ(EventKill(event), GC_ERR_SUCCESS);
    ASSERT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    event = register_event();
    EXPECT_EQ(get(event, 0, &data), GC_ERR_TIMEOUT);

    int bogus = 0;
    EXPECT_EQ(EventKill(nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(EventKill(&bogus), GC_ERR_INVALID_HANDLE);
}

TEST_F(EventFrame, EventFlushForgetsTheBuffersWaitingForDelivery) {
    EVENT_HANDLE event = register_event();
    fill(1);
    fill(2);
    ASSERT_EQ(EventFlush(event), GC_ERR_SUCCESS);
    // The flush empties the output queue itself, so record 6, filled afterwards, is the next one
    // delivered and not record 1.
    EXPECT_TRUE(queues_.IsOutputEmpty());
    EVENT_NEW_BUFFER_DATA data{};
    EXPECT_EQ(get(event, 0, &data), GC_ERR_TIMEOUT);
    fill(6);
    ASSERT_EQ(get(event, 0, &data), GC_ERR_SUCCESS);
    EXPECT_EQ(data.BufferHandle, &records_[6]);
    EXPECT_EQ(EventFlush(nullptr), GC_ERR_INVALID_HANDLE);
}

TEST_F(EventFrame, AStreamThatGoesWhileAConsumerWaitsEndsTheWaitAndDropsItsRegistration) {
    // A hub of its own, deleted while the consumer still waits on its listener.
    auto hub = std::make_unique<CBufNotifyEvent>();
    ASSERT_TRUE(hub->Init());
    CGentlListenner* listener = nullptr;
    ASSERT_EQ(hub->Register(EVENT_NEW_BUFFER, &listener), GC_ERR_SUCCESS);
    // GCRegisterEvent would use the stream's own hub, so the entry it would make is added by hand
    // for this separate one.
    library().event_registry[listener] = stream_;
    hub->NotifyAll(&queues_, false);  // the listener learns the queues

    EVENT_NEW_BUFFER_DATA data{};
    auto waiter = std::async(std::launch::async, [&] { return get(listener, GENTL_INFINITE, &data); });
    wait_for_waiter(listener);
    // Deleting the hub must wake the consumer and remove the registry entry. Afterwards the
    // listener pointer serves only as a key to look up.
    hub.reset();
    EXPECT_EQ(waiter.get(), GC_ERR_ABORT);
    EXPECT_EQ(library().event_registry.count(listener), 0u);
    EXPECT_EQ(get(listener, 0, &data), GC_ERR_INVALID_HANDLE);
}

// The information calls of a stream whose camera geometry cannot be read (never opened on a board).
TEST_F(EventFrame, StreamInformationWithoutGeometry) {
    INFO_DATATYPE type = -1;
    // A preset pattern, so that the zero checked below must have been written by the call even
    // though it reports an error.
    uint64_t value = 0xEEEEEEEEEEEEEEEEull;
    size_t size = sizeof value;
    EXPECT_EQ(DSGetInfo(stream_, STREAM_INFO_PAYLOAD_SIZE, &type, &value, &size), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(size, 8u);
    size = 0;
    EXPECT_EQ(DSGetInfo(stream_, STREAM_INFO_PAYLOAD_SIZE, &type, nullptr, &size), GC_ERR_SUCCESS);  // size only
    EXPECT_EQ(size, 8u);

    // A BOOL8 answer writes exactly one byte.
    unsigned char bytes[8];
    // The filler in the second byte reveals an answer written wider than one byte.
    std::fill(std::begin(bytes), std::end(bytes), 0xEE);
    size = sizeof bytes;
    ASSERT_EQ(DSGetInfo(stream_, STREAM_INFO_IS_GRABBING, &type, bytes, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0xEE);

    EXPECT_EQ(DSGetInfo(stream_, STREAM_INFO_ID, &type, bytes, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetInfo(stream_, 13, &type, bytes, &size), GC_ERR_NOT_IMPLEMENTED);
    size = sizeof bytes;
    EXPECT_EQ(DSGetBufferInfo(stream_, nullptr, BUFFER_INFO_BASE, &type, bytes, &size), GC_ERR_INVALID_HANDLE);
    // A real record, but one this stream was never given, is refused just like a null handle.
    EXPECT_EQ(DSGetBufferInfo(stream_, &records_[0], BUFFER_INFO_BASE, &type, bytes, &size), GC_ERR_INVALID_HANDLE);
}
