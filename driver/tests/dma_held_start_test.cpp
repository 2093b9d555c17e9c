// A DMA start whose client memory locks its ranges on a queue of its own is held meanwhile: the board's queue serves
// other requests, and whatever ends the held start (the buffers locked, a refused buffer, a stop, the handle's close,
// the bound) answers it once and leaves the channel either running for its owner or free.
#include "driver_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

using namespace driver_test;
using namespace kdf;

namespace {

constexpr auto bound = std::chrono::seconds(60);   // far above any wait on a loaded machine

// This process's memory, whose ranges are locked on a queue of their own, each probe waiting until the test opens
// the gate.
class gated_memory final : public user_memory {
public:
    NTSTATUS probe(uint64_t address, uint64_t length, bool write) override
    {
        {
            std::unique_lock lock(mutex_);
            ++entered_;
            cv_.notify_all();
            cv_.wait_for(lock, bound, [&] { return open_; });
        }
        return local_user_memory()->probe(address, length, write);
    }
    void* direct(uint64_t address, uint64_t length) override { return local_user_memory()->direct(address, length); }
    bool write(uint64_t address, const void* data, size_t length) override
    {
        return local_user_memory()->write(address, data, length);
    }
    bool read(uint64_t address, void* data, size_t length) override
    {
        return local_user_memory()->read(address, data, length);
    }
    work_queue* lock_queue() override { return &queue_; }

    bool wait_entered(int count)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return entered_ >= count; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
    work_queue queue_;
};

// The answers a request got (a second one would be a fault).
struct answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<NTSTATUS> statuses;
    open_handle::completion done()
    {
        return [this](control_result r) {
            std::lock_guard lock(mutex);
            statuses.push_back(r.status);
            cv.notify_all();
        };
    }
    bool wait()
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] { return !statuses.empty(); });
    }
    std::vector<NTSTATUS> seen()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

// A board, a client whose memory is gated and another client (the fixture of each case).
struct held_start {
    held_start()
    {
        EXPECT_EQ(f.start(), STATUS_SUCCESS);
        client = f.host->open(std::make_shared<client_process>(memory, 1));
        other = f.open();
        event = client->process().insert_handle(std::make_shared<counting_event>());
        baseline = outstanding_resources();
    }
    // Sends the start of channel 2 into the buffers; true once the first buffer's lock is under way.
    bool send_start(const std::vector<uint64_t>& addresses)
    {
        record = start_record(2, size, addresses, event);
        client->submit_control(IOCTL_PCIE_DMA_START, record, {}, start.done());
        return memory->wait_entered(1);
    }
    DMA_CHANNEL& channel() const { return f.ext()->channels[2]; }
    // The work on the client's queue has let go of every range (it ends on its own once the gate opens).
    bool resources_back() const
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (outstanding_resources() != baseline && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return outstanding_resources() == baseline;
    }
    NTSTATUS start_by_other(uint64_t address)
    {
        return dma_start(*other, 2, size, {address}, other->process().insert_handle(std::make_shared<counting_event>()));
    }

    manual_clock clock;
    board_fixture f{quad_profile(), host_options{fragmentation::contiguous, 1, &clock}};
    std::shared_ptr<gated_memory> memory = std::make_shared<gated_memory>();
    std::shared_ptr<open_handle> client, other;
    uint64_t event = 0;
    resource_counts baseline;
    static constexpr uint32_t size = 64 * 1024;
    user_buffer buf0{size}, buf1{size};
    std::vector<uint8_t> record;
    answers start;
};

} // namespace

TEST(HeldStart, TheBoardServesOthersMeanwhileAndTheStartRunsOnceItsBuffersAreLocked)
{
    held_start t;
    ASSERT_TRUE(t.send_start({t.buf0.address(), t.buf1.address()}));
    // The board answers another client while the start waits in the client's memory, and the channel is the
    // starting client's.
    pio_write(*t.other, 0x2310, 23);
    EXPECT_EQ(pio_read(*t.other, 0x2310), 23u);
    EXPECT_EQ(t.start_by_other(t.buf0.address()), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(t.start.seen().empty());
    t.memory->open();
    ASSERT_TRUE(t.start.wait());
    EXPECT_EQ(t.start.seen(), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(t.channel().owner.load(), t.client->file());
    EXPECT_EQ(t.channel().buffer_count, 2u);
    EXPECT_EQ(add_buf(*t.client, 2, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(dma_stop(*t.client, 2), STATUS_SUCCESS);
    EXPECT_EQ(t.channel().owner.load(), nullptr);
    EXPECT_TRUE(t.resources_back()) << to_string(outstanding_resources());
}

TEST(HeldStart, ABufferTheClientCannotWriteFailsTheStartAsBefore)
{
    held_start t;
    debug_capture log;
    const uint64_t read_only = reinterpret_cast<uint64_t>("read-only text");
    ASSERT_TRUE(t.send_start({t.buf0.address(), read_only}));
    t.memory->open();
    ASSERT_TRUE(t.start.wait());
    EXPECT_EQ(t.start.seen(), std::vector<NTSTATUS>{STATUS_ACCESS_VIOLATION});
    char line[128];
    std::snprintf(line, sizeof line, "dma:2, buffer at 0x%llx is not writable memory of the caller",
                  static_cast<unsigned long long>(read_only));
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_EQ(t.channel().owner.load(), nullptr);
    EXPECT_EQ(t.channel().buffer_count, 0u);
    EXPECT_TRUE(t.resources_back()) << to_string(outstanding_resources());
}

// Each way a held start ends before its buffers are locked: the start is answered once, the channel is free for
// another client, and the ranges locked meanwhile go back once the work ends.
TEST(HeldStart, AStartEndedWhileItsBuffersLockLeavesTheChannelFree)
{
    const struct {
        const char* name;
        NTSTATUS answer;
        std::function<void(held_start&)> end;
    } ways[] = {
        {"stopped by its owner", STATUS_CANCELLED,
         [](held_start& t) { EXPECT_EQ(dma_stop(*t.client, 2), STATUS_SUCCESS); }},
        {"its handle closed", STATUS_CANCELLED, [](held_start& t) { t.client->close(); }},
        {"the bound passed", STATUS_TIMEOUT, [](held_start& t) { t.clock.advance(std::chrono::seconds(121)); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        held_start t;
        ASSERT_TRUE(t.send_start({t.buf0.address(), t.buf1.address()}));
        way.end(t);
        ASSERT_TRUE(t.start.wait());
        EXPECT_EQ(t.start.seen(), std::vector<NTSTATUS>{way.answer});
        EXPECT_EQ(t.channel().owner.load(), nullptr);
        t.memory->open();
        EXPECT_TRUE(t.resources_back()) << to_string(outstanding_resources());
        EXPECT_EQ(t.start.seen().size(), 1u);
        EXPECT_EQ(t.channel().buffer_count, 0u);
        EXPECT_EQ(t.start_by_other(t.buf0.address()), STATUS_SUCCESS);
        EXPECT_EQ(dma_stop(*t.other, 2), STATUS_SUCCESS);
    }
}
