/*
 * Takes one frame from the simulated board into a user buffer. The line count goes into its
 * register before the parameters and the DMA start, which names two buffers and an event. Buffer 0
 * is then queued before the board steps, and the event's signal precedes fetching it.
 */
#include "driver_fixture.h"

using namespace driver_test;

TEST(Smoke, FramesReachBuffers)
{
    board_fixture f;
    ASSERT_EQ(f.start(), kdf::STATUS_SUCCESS);
    auto h = f.open();
    auto event = std::make_shared<kdf::counting_event>();
    uint64_t ev = h->process().insert_handle(event);
    const uint32_t lines = 16, pitch = 4096;
    user_buffer a(lines * pitch), b(lines * pitch);
    pio_write(*h, lines_register(0), lines);
    ASSERT_EQ(set_param(*h, 0, lines, pitch, pitch), kdf::STATUS_SUCCESS);
    ASSERT_EQ(dma_start(*h, 0, lines * pitch, {a.address(), b.address()}, ev), kdf::STATUS_SUCCESS);
    EXPECT_EQ(add_buf(*h, 0, 0).status, kdf::STATUS_SUCCESS);
    f.board->step_frames(1);
    ASSERT_TRUE(event->wait_for_signals(1, std::chrono::seconds(5)));
    auto g = get_buf(*h, 0);
    EXPECT_EQ(g.status, kdf::STATUS_SUCCESS);
    // The expected pattern depends on the frame number, so it is read while this frame is still
    // the latest.
    uint32_t frame = pio_read(*h, frame_counter_register(0));
    std::string why;
    EXPECT_TRUE(rows_hold_pattern(a.data, frame, 0, lines, pitch, pitch, &why)) << why;
    EXPECT_EQ(dma_stop(*h, 0), kdf::STATUS_SUCCESS);
}
