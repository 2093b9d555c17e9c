// Channels running frames from the simulated board into client buffers: completions, events, the FIFO, waits,
// stop and close.
#include "driver_fixture.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace driver_test;
using namespace kdf;
using namespace std::chrono_literals;

namespace {

struct layout {
    const char* name;
    uint32_t lines, line_bytes, pitch, tap;
};

struct stream {
    stream(board_fixture& fixture, open_handle& handle, uint32_t channel, const layout& l, uint32_t buffers,
           uint32_t flags = 0)
        : f(fixture), h(handle), ch(channel), shape(l)
    {
        event = std::make_shared<counting_event>();
        ev = h.process().insert_handle(event);
        std::vector<uint64_t> addresses;
        for (uint32_t i = 0; i < buffers; ++i) {
            memory.push_back(std::make_unique<user_buffer>(size()));
            addresses.push_back(memory.back()->address());
        }
        pio_write(h, lines_register(ch), l.lines);
        pio_write(h, second_stream_register(ch), l.tap == PCIE_TAP_FORMAT_TWO_SIDED ? 1 : 255);
        EXPECT_EQ(set_param(h, ch, l.lines, l.line_bytes, l.pitch, l.tap), STATUS_SUCCESS);
        status = dma_start(h, ch, size(), addresses, ev, flags);
    }
    uint32_t size() const { return shape.lines * shape.pitch; }
    // Collects one completed buffer and checks every byte the frame wrote and the gaps it must leave alone.
    void expect_frame(uint32_t expected_index)
    {
        auto r = get_buf(h, ch);
        ASSERT_EQ(r.status, STATUS_SUCCESS) << shape.name;
        auto out = record_from<PCIE_DMA_GET_BUF_RESULT>(r.output);
        EXPECT_EQ(out.index, expected_index) << shape.name;
        uint32_t frame = pio_read(h, frame_counter_register(ch));
        const uint8_t* data = memory[out.index]->data;
        std::string why;
        EXPECT_TRUE(rows_hold_pattern(data, frame, 0, shape.lines, shape.line_bytes, shape.pitch, &why))
            << shape.name << ": " << why;
        for (uint32_t r = 0; r < shape.lines; ++r)
            for (uint32_t c = shape.line_bytes; c < shape.pitch; ++c)
                ASSERT_EQ(data[uint64_t{r} * shape.pitch + c], 0xEE) << shape.name << " gap of row " << r;
    }
    board_fixture& f;
    open_handle& h;
    uint32_t ch;
    layout shape;
    std::shared_ptr<counting_event> event;
    uint64_t ev = 0;
    std::vector<std::unique_ptr<user_buffer>> memory;
    NTSTATUS status = STATUS_PENDING;
};

const layout frame_layout{"frame mode", 64, 4096, 4096, 0};

host_options with_policy(fragmentation p, clock_source* c = nullptr)
{
    host_options o;
    o.dma_fragmentation = p;
    o.shuffle_seed = 3;
    o.time_source = c;
    return o;
}

} // namespace

class DmaStream : public ::testing::TestWithParam<fragmentation> {};

TEST_P(DmaStream, FramesFillBuffersInRingOrder)
{
    const layout layouts[] = {
        frame_layout,
        {"line mode, pitch above the line", 48, 3000, 3072, 0},
        {"two-sided order, even line count", 32, 2048, 2048, PCIE_TAP_FORMAT_TWO_SIDED},
    };
    for (const layout& l : layouts) {
        board_fixture f(quad_profile(), with_policy(GetParam()));
        ASSERT_EQ(f.start(), STATUS_SUCCESS);
        auto h = f.open();
        stream s(f, *h, 5, l, 3);
        ASSERT_EQ(s.status, STATUS_SUCCESS) << l.name;
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(add_buf(*h, 5, i).status, STATUS_SUCCESS);
        for (uint32_t n = 0; n < 6; ++n) {
            f.board->step_frames(1);
            ASSERT_TRUE(s.event->wait_for_signals(n + 1, 10s)) << l.name << " frame " << n;
            s.expect_frame(n % 3);
            // The FIFO is drained: nothing more to collect until the next frame.
            EXPECT_EQ(get_buf(*h, 5).status, STATUS_UNSUCCESSFUL) << l.name;
            ASSERT_EQ(add_buf(*h, 5, n % 3).status, STATUS_SUCCESS);
        }
        EXPECT_EQ(s.event->signals(), 6u) << l.name;
        EXPECT_EQ(f.board->dma_errors(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Fragmentation, DmaStream,
                         ::testing::Values(fragmentation::contiguous, fragmentation::page_split,
                                           fragmentation::shuffled_pages),
                         [](const auto& info) {
                             switch (info.param) {
                             case fragmentation::contiguous: return std::string("contiguous");
                             case fragmentation::page_split: return std::string("page_split");
                             default: return std::string("shuffled");
                             }
                         });

TEST(DmaStreamCollect, SeveralCompletionsAreCollectedOnePerCall)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 0, frame_layout, 4);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(add_buf(*h, 0, i).status, STATUS_SUCCESS);
    f.board->step_frames(3);
    ASSERT_TRUE(s.event->wait_for_signals(1, 10s));
    for (uint32_t i = 0; i < 3; ++i) {
        auto r = get_buf(*h, 0);
        ASSERT_EQ(r.status, STATUS_SUCCESS) << i;
        auto out = record_from<PCIE_DMA_GET_BUF_RESULT>(r.output);
        EXPECT_EQ(out.index, i);
        EXPECT_EQ(out.progress_high, 3u - i) << "completed buffers waiting";
    }
    auto r = get_buf(*h, 0);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record_from<PCIE_DMA_GET_BUF_RESULT>(r.output).index, 0xFFFFFFFFu);
}

TEST(DmaStreamArm, FlagsDecideWhetherBufferZeroIsArmedAtStart)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream armed(f, *h, 0, frame_layout, 2, 1);
    stream idle(f, *h, 1, frame_layout, 2, 0);
    ASSERT_EQ(armed.status, STATUS_SUCCESS);
    ASSERT_EQ(idle.status, STATUS_SUCCESS);
    f.board->step_frames(1);
    ASSERT_TRUE(armed.event->wait_for_signals(1, 10s));
    armed.expect_frame(0);
    EXPECT_EQ(f.board->frames_lost(1), 1u);
    EXPECT_EQ(get_buf(*h, 1).status, STATUS_UNSUCCESSFUL);
}

TEST(DmaStreamWait, WaitAnswersFromTheCompletionFlag)
{
    manual_clock clock;
    board_fixture f(quad_profile(), with_policy(fragmentation::contiguous, &clock));
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 2, frame_layout, 2);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_EQ(add_buf(*h, 2, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(add_buf(*h, 2, 1).status, STATUS_SUCCESS);
    f.board->step_frames(1);
    ASSERT_TRUE(s.event->wait_for_signals(1, 10s));

    // A wait without room for its record is refused before it is answered or held: the completion stays.
    auto r = send(*h, IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{2, 0xFFFFFFFF}), 3);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.output, std::vector<uint8_t>(3, 0xCD));

    // A completion nobody consumed: the wait answers at once.
    r = send(*h, IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{2, 0xFFFFFFFF}), 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(record_from<uint32_t>(r.output), 0u);

    // The next wait is held until the next completion.
    std::vector<uint8_t> out(4, 0xCD);
    std::promise<control_result> answer;
    h->submit_control(IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{2, 0xFFFFFFFF}), out,
                      [&](control_result c) { answer.set_value(c); });
    auto pending = answer.get_future();
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    f.board->step_frames(1);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto c = pending.get();
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.information, 4u);
    EXPECT_EQ(record_from<uint32_t>(out), 1u);
}

TEST(DmaStreamWait, WaitTimesOut)
{
    manual_clock clock;
    board_fixture f(quad_profile(), with_policy(fragmentation::contiguous, &clock));
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 2, frame_layout, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    debug_capture log;
    std::vector<uint8_t> out(4, 0xCD);
    std::promise<control_result> answer;
    h->submit_control(IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{2, 100}), out,
                      [&](control_result c) { answer.set_value(c); });
    auto pending = answer.get_future();
    clock.advance(99ms);
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto c = pending.get();
    EXPECT_EQ(c.status, STATUS_TIMEOUT);
    EXPECT_EQ(c.information, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xCD)) << "nothing written on a timeout";
    EXPECT_TRUE(log.contains("pcie_dma: fpga:01:00:0, ioctl timeout\n"));
}

TEST(DmaStreamWait, RealClockTimeoutOfAHundredMilliseconds)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 0, frame_layout, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    auto began = std::chrono::steady_clock::now();
    auto r = send(*h, IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{0, 100}), 4);
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
}

TEST(DmaStreamWait, HeldWaitDoesNotHoldUpOtherRequests)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto a = f.open();
    auto b = f.open();
    stream sa(f, *a, 0, frame_layout, 1);
    ASSERT_EQ(sa.status, STATUS_SUCCESS);

    std::vector<uint8_t> out(4, 0xCD);
    std::promise<control_result> answer;
    a->submit_control(IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{0, 0xFFFFFFFF}), out,
                      [&](control_result c) { answer.set_value(c); });
    auto pending = answer.get_future();

    // Another handle's requests go through while the wait is held: registers, a start and a stop.
    pio_write(*b, 0x2115, 9);
    EXPECT_EQ(pio_read(*b, 0x2115), 9u);
    stream sb(f, *b, 1, frame_layout, 1);
    EXPECT_EQ(sb.status, STATUS_SUCCESS);
    EXPECT_EQ(dma_stop(*b, 1), STATUS_SUCCESS);
    EXPECT_EQ(sb.event->signals(), 1u);
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);

    // Closing the waiting handle stops its channel, signals its event once and ends the wait.
    a->close();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get().status, STATUS_CANCELLED);
    EXPECT_EQ(sa.event->signals(), 1u);
    EXPECT_EQ(f.ext()->channels[0].owner.load(), nullptr);
}

TEST(DmaStreamStop, StopAndCloseEachSignalOnce)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    const auto baseline = outstanding_resources();
    auto h = f.open();
    stream s1(f, *h, 0, frame_layout, 2, 1);
    stream s2(f, *h, 6, frame_layout, 2, 1);
    ASSERT_EQ(s1.status, STATUS_SUCCESS);
    ASSERT_EQ(s2.status, STATUS_SUCCESS);
    f.board->step_frames(1);
    ASSERT_TRUE(s1.event->wait_for_signals(1, 10s));
    ASSERT_TRUE(s2.event->wait_for_signals(1, 10s));

    ASSERT_EQ(dma_stop(*h, 0), STATUS_SUCCESS);
    EXPECT_EQ(s1.event->signals(), 2u);
    EXPECT_EQ(f.board->read32(0x80), 0u);            // run
    EXPECT_EQ(f.board->read32(0x84) & 1, 0u);        // not busy
    EXPECT_EQ(f.ext()->channels[0].buffer_count, 0u);
    EXPECT_EQ(dma_stop(*h, 0), STATUS_INVALID_DEVICE_STATE) << "a stopped channel has no owner";

    h->close();
    EXPECT_EQ(s2.event->signals(), 2u);
    EXPECT_EQ(s1.event->signals(), 2u) << "close signals only what it stops";
    EXPECT_EQ(f.ext()->channels[6].owner.load(), nullptr);
    h.reset();
    EXPECT_EQ(outstanding_resources(), baseline) << to_string(outstanding_resources());
}

// A frame of a run that is being stopped can end while its interrupt is still on its way (raised but not yet
// serviced, or its DPC queued behind other work). The stop empties the completion FIFO, so that interrupt
// belongs to no completed buffer: it must not reach the event (or a wait) of whoever starts the channel next.
// Here the interrupt is held back at the board (interrupts disabled) while the frame ends, the channel is stopped
// by its owner closing, another handle starts it, and only then may the interrupt go out.
TEST(DmaStreamClose, AFrameOfTheStoppedRunDoesNotSignalTheNextOwner)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto a = f.open();
    auto b = f.open();
    for (const bool by_close : {true, false}) {
        SCOPED_TRACE(by_close ? "owner closed" : "owner stopped");
        auto owner = by_close ? f.open() : std::shared_ptr<open_handle>(b);
        stream old_run(f, *owner, 2, frame_layout, 1, 1);
        ASSERT_EQ(old_run.status, STATUS_SUCCESS);
        f.board->write32(REG_INTERRUPT_ENABLE, INTERRUPTS_OFF);
        f.board->step_frames(1);
        ASSERT_NE(f.board->read32(REG_INTERRUPT_STATUS) & (1u << 2), 0u) << "the frame's interrupt is pending";
        if (by_close)
            owner->close();
        else
            ASSERT_EQ(dma_stop(*owner, 2), STATUS_SUCCESS);

        stream next(f, *a, 2, frame_layout, 1);
        ASSERT_EQ(next.status, STATUS_SUCCESS);
        f.board->write32(REG_INTERRUPT_ENABLE, INTERRUPTS_ON);
        // A serviced interrupt leaves the board's interrupts enabled again with nothing pending: wait for that.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while ((f.board->read32(REG_INTERRUPT_STATUS) != 0 || f.board->read32(REG_INTERRUPT_ENABLE) != INTERRUPTS_ON) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        auto waiting = get_buf(*a, 2);
        EXPECT_EQ(waiting.status, STATUS_UNSUCCESSFUL) << "no frame of the new run came";
        EXPECT_EQ(next.event->signals(), 0u) << "the old run's interrupt signalled the new owner";

        // The new run's own frames still come through.
        ASSERT_EQ(add_buf(*a, 2, 0).status, STATUS_SUCCESS);
        f.board->step_frames(1);
        ASSERT_TRUE(next.event->wait_for_signals(1, 10s));
        next.expect_frame(0);
        EXPECT_EQ(dma_stop(*a, 2), STATUS_SUCCESS);
    }
}

TEST(DmaStreamClose, ClosingTheOwnerOfChannelTwoLeavesOtherChannelsRunning)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto a = f.open();
    auto b = f.open();
    stream a2(f, *a, 2, frame_layout, 2, 1);
    stream b0(f, *b, 0, frame_layout, 2, 1);
    stream b3(f, *b, 3, frame_layout, 2, 1);
    ASSERT_EQ(a2.status, STATUS_SUCCESS);
    ASSERT_EQ(b0.status, STATUS_SUCCESS);
    ASSERT_EQ(b3.status, STATUS_SUCCESS);

    a->close();
    EXPECT_EQ(a2.event->signals(), 1u);
    EXPECT_EQ(f.ext()->channels[2].owner.load(), nullptr);
    EXPECT_EQ(f.board->read32(0x80 + 0x40 * 2), 0u);

    f.board->step_frames(1);
    ASSERT_TRUE(b0.event->wait_for_signals(1, 10s));
    ASSERT_TRUE(b3.event->wait_for_signals(1, 10s));
    b0.expect_frame(0);
    b3.expect_frame(0);
    EXPECT_EQ(f.ext()->channels[0].owner.load(), b->file());
    EXPECT_EQ(f.ext()->channels[3].owner.load(), b->file());
    // The freed channel is free for anyone.
    stream b2(f, *b, 2, frame_layout, 1);
    EXPECT_EQ(b2.status, STATUS_SUCCESS);
}

TEST(DmaStreamInterrupts, SpuriousInterruptsAreHarmless)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 0, frame_layout, 2, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    f.board->inject_spurious_interrupt(0);   // another device's interrupt on a shared line
    f.board->step_frames(1);
    ASSERT_TRUE(s.event->wait_for_signals(1, 10s));
    s.expect_frame(0);
}

// Many short frames while the client collects and re-arms on its own thread, and user interrupts come from a
// third thread all along: the interrupt routine and the deferred procedure run on whichever thread raised the
// line or on the interrupt's own thread, and in any interleaving of these with the client's register accesses
// every frame's interrupt comes through, and so does the last user interrupt. A lost interrupt leaves the client
// waiting and the test fails on the bound; every frame is checked in ring order with its own pattern.
TEST(DmaStreamInterrupts, EveryOneOfManyShortFramesArrives)
{
    const layout tiny{"short frames", 2, 256, 256, 0};
    constexpr uint32_t buffers = 4, frames = 3000, user_slot = 3;
    board_fixture f(quad_profile());
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 1, tiny, buffers);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    for (uint32_t i = 0; i < buffers; ++i)
        ASSERT_EQ(add_buf(*h, 1, i).status, STATUS_SUCCESS);
    auto user_event = std::make_shared<counting_event>();
    ASSERT_EQ(send(*h, IOCTL_PCIE_EVENT_REGISTER,
                   bytes_of(PCIE_USER_EVENT{user_slot, 0, h->process().insert_handle(user_event)}), 0)
                  .status,
              STATUS_SUCCESS);
    std::atomic<bool> frames_done{false};
    std::thread user_source([&] {
        while (!frames_done.load())
            f.board->raise_user_interrupt(1u << user_slot);
    });
    // The frames start once the user interrupts flow (the third thread may otherwise not run before they end).
    EXPECT_TRUE(user_event->wait_for_signals(1, 10s)) << "no user interrupt arrived";

    std::mutex m;
    std::condition_variable cv;
    uint32_t rearmed = 0;   // frames collected and their buffers armed again
    std::string failure;
    std::thread client([&] {
        uint32_t collected = 0;
        while (collected < frames) {
            const uint64_t seen = s.event->signals();
            bool any = false;
            for (;;) {
                auto r = get_buf(*h, 1);
                if (r.status != STATUS_SUCCESS)
                    break;
                const uint32_t index = record_from<PCIE_DMA_GET_BUF_RESULT>(r.output).index;
                std::string why;
                if (index != collected % buffers)
                    why = "buffer " + std::to_string(index) + " out of ring order";
                else if (!rows_hold_pattern(s.memory[index]->data, collected + 1, 0, tiny.lines, tiny.line_bytes,
                                            tiny.pitch, &why))
                    why = "data: " + why;
                if (!why.empty()) {
                    std::lock_guard lock(m);
                    failure = "frame " + std::to_string(collected + 1) + ": " + why;
                    rearmed = frames;   // let the producer go
                    cv.notify_all();
                    return;
                }
                add_buf(*h, 1, index);
                ++collected;
                any = true;
                std::lock_guard lock(m);
                rearmed = collected;
                cv.notify_all();
            }
            if (!any && collected < frames && !s.event->wait_for_signals(seen + 1, 10s)) {
                std::lock_guard lock(m);
                failure = "no interrupt for frame " + std::to_string(collected + 1);
                rearmed = frames;
                cv.notify_all();
                return;
            }
        }
    });
    for (uint32_t n = 0; n < frames; ++n) {
        {
            // Step only when a buffer is armed, so that no frame may be lost for want of one.
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, 20s, [&] { return n - rearmed < buffers || rearmed >= frames; }))
                break;
            if (!failure.empty())
                break;
        }
        f.board->step_frames(1);
    }
    client.join();
    frames_done = true;
    user_source.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(f.board->frames_lost(1), 0u);
    EXPECT_EQ(f.board->dma_errors(), 0u);
    EXPECT_GT(user_event->signals(), 0u);
    const uint64_t user_signals = user_event->signals();
    f.board->raise_user_interrupt(1u << user_slot);
    EXPECT_TRUE(user_event->wait_for_signals(user_signals + 1, 10s)) << "the last user interrupt was lost";
    EXPECT_EQ(dma_stop(*h, 1), STATUS_SUCCESS);
}

TEST(DmaStreamFreeRunning, FramesArriveWithoutStepping)
{
    auto profile = quad_profile();
    profile.frame_rate = 1000;
    board_fixture f(profile);
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 4, frame_layout, 4, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    for (uint32_t i = 1; i < 4; ++i)
        ASSERT_EQ(add_buf(*h, 4, i).status, STATUS_SUCCESS);
    f.board->set_free_running(true);
    EXPECT_TRUE(s.event->wait_for_signals(3, 10s));
    f.board->set_free_running(false);
    EXPECT_EQ(dma_stop(*h, 4), STATUS_SUCCESS);
}

namespace {
// Client memory the host reaches only through copies (as another process's memory is reached).
class copied_memory final : public user_memory {
public:
    NTSTATUS probe(uint64_t address, uint64_t length, bool write) override
    {
        return local_user_memory()->probe(address, length, write);
    }
    void* direct(uint64_t, uint64_t) override { return nullptr; }
    bool write(uint64_t address, const void* data, size_t length) override
    {
        ++writes;
        return local_user_memory()->write(address, data, length);
    }
    bool read(uint64_t address, void* data, size_t length) override
    {
        return local_user_memory()->read(address, data, length);
    }
    std::atomic<uint64_t> writes{0};
};
} // namespace

TEST(DmaStreamClientMemory, FramesReachMemoryOnlyReachableThroughCopies)
{
    board_fixture f(quad_profile(), with_policy(fragmentation::shuffled_pages));
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto memory = std::make_shared<copied_memory>();
    auto h = f.host->open(std::make_shared<client_process>(memory));
    stream s(f, *h, 0, {"line mode", 16, 1000, 1024, 0}, 2, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    f.board->step_frames(1);
    ASSERT_TRUE(s.event->wait_for_signals(1, 10s));
    s.expect_frame(0);
    EXPECT_GT(memory->writes.load(), 0u);
}

TEST(DmaStreamPower, PowerCycleKeepsChannelsAndForgetsClaimsAndSlots)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    stream s(f, *h, 0, frame_layout, 2, 1);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    f.ext()->port_claims.ports[1].owner = h->file();
    f.ext()->user_events.owners[3] = h->file();
    ASSERT_EQ(f.host->power_down(), STATUS_SUCCESS);
    ASSERT_EQ(f.host->power_up(), STATUS_SUCCESS);
    EXPECT_EQ(f.ext()->port_claims.ports[1].owner.load(), nullptr);
    EXPECT_EQ(f.ext()->user_events.owners[3].load(), nullptr);
    EXPECT_EQ(f.ext()->channels[0].owner.load(), h->file());
    f.board->step_frames(1);
    ASSERT_TRUE(s.event->wait_for_signals(1, 10s));
    s.expect_frame(0);
}

TEST(DmaStreamClose, CloseReleasesOnlyTheClosingHandlesClaimsAndSlots)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto a = f.open();
    auto b = f.open();
    DEVICE_EXTENSION* ext = f.ext();
    const auto before = outstanding_resources();
    // Claims and slots as the claim and event requests leave them.
    ext->port_claims.ports[0].owner = a->file();
    ext->port_claims.ports[0].link_mask = 0x3;
    ext->port_claims.ports[1].owner = b->file();
    ext->port_claims.ports[1].link_mask = 0xC;
    ext->port_claims.claimed_link_mask = 0xF;
    auto event = std::make_shared<counting_event>();
    for (uint32_t slot : {5u, 6u}) {
        ext->user_events.owners[slot] = slot == 5 ? a->file() : b->file();
        ext->user_events.events[slot] = event_reference(event);
        ext->user_events.enabled_mask |= 1u << slot;
    }
    a->close();
    EXPECT_EQ(ext->port_claims.ports[0].owner.load(), nullptr);
    EXPECT_EQ(ext->port_claims.ports[1].owner.load(), b->file());
    EXPECT_EQ(ext->port_claims.claimed_link_mask, 0xCu);
    EXPECT_EQ(ext->user_events.owners[5].load(), nullptr);
    EXPECT_FALSE(ext->user_events.events[5]);
    EXPECT_EQ(ext->user_events.owners[6].load(), b->file());
    EXPECT_EQ(ext->user_events.enabled_mask, 1u << 6);
    EXPECT_EQ(outstanding_resources().event_references, before.event_references + 1);

    // The board's user interrupt of slot 6 still reaches b's event.
    pio_write(*b, 0x1C04 / 4, 1);         // user interrupts on
    pio_write(*b, 0x1C10 / 4, 1u << 6);   // the slot on
    f.board->raise_user_interrupt(1u << 6);
    EXPECT_TRUE(event->wait_for_signals(1, 10s));
}
