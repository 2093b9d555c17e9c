// Failures during a start unwind fully; a channel that never goes idle; a close tearing a channel down.
#include "driver_fixture.h"

#include <thread>

using namespace driver_test;
using namespace kdf;
using namespace std::chrono_literals;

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
        ASSERT_EQ(set_param(*h, 7, 3, 3000, 4096), STATUS_SUCCESS);
        const auto baseline = outstanding_resources();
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
            ASSERT_LT(n, 100u);
        }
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

    std::thread closer([&] { a->close(); });
    DMA_CHANNEL& ch = f.ext()->channels[4];
    auto deadline = std::chrono::steady_clock::now() + 10s;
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
