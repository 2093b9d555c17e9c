// Failures during a start unwind fully; a channel that never goes idle; a close tearing a channel down.
#include "driver_fixture.h"

#include <atomic>
#include <future>
#include <thread>

using namespace driver_test;
using namespace kdf;
using namespace std::chrono_literals;

// Makes starts and stops go wrong and checks what is left behind: who owns the channel, how often
// its event was signalled and whether the outstanding resources are back at a baseline. The tests
// follow the channel's owner, which is null when the channel is free and pcie_channel_closing()
// while a stop or close is under way. The first test fails the allocations of a start one after
// another; the others use set_stuck_busy so that a stop cannot finish at once. A baseline compares
// only when the same handles are open as when it was taken.
TEST(DmaFaults, EveryAllocationFailureDuringStartUnwinds)
{
    for (auto policy : {fragmentation::contiguous, fragmentation::page_split}) {
        host_options options;
        options.dma_fragmentation = policy;
        board_fixture f(quad_profile(), options);
        ASSERT_EQ(f.start(), STATUS_SUCCESS);
        auto h = f.open();
        auto event = std::make_shared<counting_event>();
        uint64_t ev = h->process().insert_handle(event);
        const uint32_t size = 3 * 4096;
        user_buffer a(size), b(size), c(size);
        // Set before the baseline, so that anything the parameters hold is not counted against the
        // start. Three lines at a pitch of 4096 fill the 12288 bytes of size.
        ASSERT_EQ(set_param(*h, 7, 3, 3000, 4096), STATUS_SUCCESS);
        const auto baseline = outstanding_resources();
        // Each round fails one allocation later. If a start makes 12 allocations, n runs from 1 to
        // 12 with a failure each time, and at 13 the start succeeds with nothing injected, which
        // ends the loop.
        for (uint64_t n = 1;; ++n) {
            fault::fail_nth_allocation(n);
            NTSTATUS status = dma_start(*h, 7, size, {a.address(), b.address(), c.address()}, ev);
            bool injected = fault::allocations_seen() >= n;
            fault::clear();
            if (status == STATUS_SUCCESS) {
                EXPECT_FALSE(injected) << "allocation " << n << " failed but the start succeeded";
                break;
            }
            EXPECT_TRUE(status == STATUS_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES)
                << "allocation " << n << ": status " << std::hex << status;
            EXPECT_EQ(f.ext()->channels[7].owner.load(), nullptr) << n;
            EXPECT_EQ(f.ext()->channels[7].buffer_count, 0u) << n;
            EXPECT_EQ(f.board->read32(0x80 + 0x40 * 7), 0u) << n << ": run was set";
            EXPECT_EQ(outstanding_resources(), baseline) << "allocation " << n << ": " << to_string(outstanding_resources());
            // Keeps a start that fails for some other reason from looping without end.
            ASSERT_LT(n, 100u);
        }
        // Checked while the last start still runs, since its stop signals the event.
        EXPECT_EQ(event->signals(), 0u);
        ASSERT_EQ(dma_stop(*h, 7), STATUS_SUCCESS);
        EXPECT_EQ(outstanding_resources(), baseline) << to_string(outstanding_resources());
    }
}

TEST(DmaFaults, StopOfAChannelThatStaysBusyIsBounded)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    const auto baseline = outstanding_resources();
    auto h = f.open();
    auto event = std::make_shared<counting_event>();
    uint64_t ev = h->process().insert_handle(event);
    user_buffer a(4096);
    ASSERT_EQ(dma_start(*h, 1, 4096, {a.address()}, ev, 1), STATUS_SUCCESS);
    f.board->set_stuck_busy(1, true);
    debug_capture log;
    // A failed status here does not mean the channel is still held: the driver gives up waiting,
    // signals the event and clears the owner.
    EXPECT_EQ(dma_stop(*h, 1), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(log.contains("pcie_dma: fpga:01:00:0 dma:1, channel still busy after 1000 ms"));
    EXPECT_EQ(event->signals(), 1u);
    EXPECT_EQ(f.ext()->channels[1].owner.load(), nullptr);
    f.board->set_stuck_busy(1, false);
    h.reset();
    EXPECT_EQ(outstanding_resources(), baseline) << to_string(outstanding_resources());
}

TEST(DmaFaults, NoHandleClaimsAChannelWhileACloseTearsItDown)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto a = f.open();
    auto b = f.open();
    auto event = std::make_shared<counting_event>();
    uint64_t ev_a = a->process().insert_handle(event);
    uint64_t ev_b = b->process().insert_handle(event);
    user_buffer buf_a(4096), buf_b(4096);
    ASSERT_EQ(dma_start(*a, 4, 4096, {buf_a.address()}, ev_a), STATUS_SUCCESS);
    f.board->set_stuck_busy(4, true);   // the close's stop now takes its full bound

    // close() returns only after the stop ends, so it runs on its own thread while this one
    // watches the channel.
    std::thread closer([&] { a->close(); });
    DMA_CHANNEL& ch = f.ext()->channels[4];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The checks below mean something only once the closing marker has replaced a's handle as
    // owner; the deadline turns a marker that never appears into a failed assertion instead of a
    // hang.
    while (ch.owner.load() != pcie_channel_closing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(ch.owner.load(), pcie_channel_closing());
    EXPECT_EQ(dma_start(*b, 4, 4096, {buf_b.address()}, ev_b), STATUS_DEVICE_BUSY);
    EXPECT_EQ(set_param(*b, 4, 1, 4096, 4096), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(dma_stop(*b, 4), STATUS_INVALID_DEVICE_STATE);
    f.board->set_stuck_busy(4, false);
    closer.join();

    EXPECT_EQ(ch.owner.load(), nullptr);
    EXPECT_EQ(dma_start(*b, 4, 4096, {buf_b.address()}, ev_b), STATUS_SUCCESS);
}

// A stop of a channel that stays busy is held by the driver while the board's queue goes on: another handle is
// served meanwhile, and the channel is nobody's to take (the stopping handle's included) until the stop ends. Each
// way of ending it answers the stop once, signals the event once and leaves the channel free: the poll that finds
// the channel idle, the poll past the bound, the stopping handle's close (which finishes the stop itself, whatever
// the poll timer does), the device's removal. The manual clock runs the poll timer only when the test advances it.
TEST(DmaFaults, AHeldStopEndsOnceWhicheverWayItEnds)
{
    enum class ending { idle_at_a_poll, bound_passes, close_when_idle, close_still_busy, device_removed };
    // status is what the held stop itself must answer: success when the channel was found idle,
    // unsuccessful when it was given up busy or the device went away.
    const struct {
        const char* name;
        ending how;
        NTSTATUS status;
    } cases[] = {
        {"the channel goes idle", ending::idle_at_a_poll, STATUS_SUCCESS},
        {"the bound passes", ending::bound_passes, STATUS_UNSUCCESSFUL},
        {"its handle closes, the channel idle", ending::close_when_idle, STATUS_SUCCESS},
        {"its handle closes, the channel still busy", ending::close_still_busy, STATUS_UNSUCCESSFUL},
        {"the device is removed", ending::device_removed, STATUS_UNSUCCESSFUL},
    };
    const std::string still_busy = "pcie_dma: fpga:01:00:0 dma:1, channel still busy after 1000 ms, released anyway";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the board, which is given a pointer to it through the options, so that
        // it outlives the board.
        manual_clock clock;
        host_options options;
        options.time_source = &clock;
        board_fixture f(quad_profile(), options);
        ASSERT_EQ(f.start(), STATUS_SUCCESS);
        const auto baseline = outstanding_resources();
        auto a = f.open();
        auto b = f.open();
        auto event_a = std::make_shared<counting_event>();
        auto event_b = std::make_shared<counting_event>();
        const uint64_t ev_a = a->process().insert_handle(event_a);
        const uint64_t ev_b = b->process().insert_handle(event_b);
        user_buffer buf_a(4096), buf_b(4096);
        ASSERT_EQ(dma_start(*a, 1, 4096, {buf_a.address()}, ev_a, 1), STATUS_SUCCESS);
        f.board->set_stuck_busy(1, true);
        debug_capture log;
        std::promise<control_result> answer;
        std::atomic<int> answers{0};
        // Sent asynchronously because dma_stop waits for the answer, and the manual clock would
        // not move meanwhile. Only the first answer sets the promise, as a second set_value would
        // throw; the counter records further ones.
        a->submit_control(IOCTL_PCIE_DMA_STOP, bytes_of(uint32_t{1}), {}, [&](control_result r) {
            if (answers.fetch_add(1) == 0)
                answer.set_value(r);
        });
        auto pending = answer.get_future();

        pio_write(*b, 0x2115, 9);
        EXPECT_EQ(pio_read(*b, 0x2115), 9u);
        EXPECT_EQ(dma_start(*b, 1, 4096, {buf_b.address()}, ev_b), STATUS_DEVICE_BUSY);
        // Even a cannot stop the channel again, because the owner is now the closing marker and
        // not a's handle.
        EXPECT_EQ(dma_stop(*a, 1), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
        DMA_CHANNEL& ch = f.ext()->channels[1];
        EXPECT_EQ(ch.owner.load(), pcie_channel_closing());
        EXPECT_EQ(event_a->signals(), 0u);

        switch (c.how) {
        case ending::idle_at_a_poll:
            f.board->set_stuck_busy(1, false);
            clock.advance(1ms);
            break;
        case ending::bound_passes:
            // Up to 2000 steps of 1 ms cover twice the 1000 ms bound, and the loop leaves as soon
            // as the stop is answered.
            for (int poll = 0; poll < 2000 && pending.wait_for(0ms) != std::future_status::ready; ++poll)
                clock.advance(1ms);
            break;
        case ending::close_when_idle:
            f.board->set_stuck_busy(1, false);
            a->close();
            break;
        case ending::close_still_busy: a->close(); break;
        case ending::device_removed: f.host->remove(); break;
        }
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(pending.get().status, c.status);
        EXPECT_EQ(log.contains(still_busy), c.status != STATUS_SUCCESS);
        EXPECT_EQ(event_a->signals(), 1u);
        if (c.how == ending::device_removed) {
            EXPECT_EQ(answers.load(), 1);
            continue;
        }
        clock.advance(1h);   // a poll still due finds nothing to do
        // Counted again after the jump, so a late poll that answered or signalled a second time
        // would show.
        EXPECT_EQ(answers.load(), 1);
        EXPECT_EQ(event_a->signals(), 1u);
        EXPECT_EQ(ch.owner.load(), nullptr);
        EXPECT_EQ(ch.buffer_count, 0u);
        // Two of the endings reach this point with the channel still stuck, and b needs it idle:
        // the clock stands still from here, so b's stop cannot wait for a poll.
        f.board->set_stuck_busy(1, false);
        EXPECT_EQ(dma_start(*b, 1, 4096, {buf_b.address()}, ev_b), STATUS_SUCCESS);
        EXPECT_EQ(dma_stop(*b, 1), STATUS_SUCCESS);
        a.reset();
        b.reset();
        EXPECT_EQ(outstanding_resources(), baseline) << to_string(outstanding_resources());
        EXPECT_FALSE(log.contains("completed twice"));
    }
}
