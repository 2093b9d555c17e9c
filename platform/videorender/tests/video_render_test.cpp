// The library's C interface without a context: handles, the size test and the overlay state.
#include <vector>

#include <gtest/gtest.h>

#include "frame_painter.h"

#include "videorender/jx_video_render.h"

// The handle is looked up before any argument is judged, so even the zeroed records below must
// give the bad-handle result and not a bad-argument one.
TEST(VideoRenderHandles, EveryCallRefusesUnknownAndDestroyedHandles)
{
    const JXRenderHandle live = JXCreateVideoRender();
    ASSERT_NE(live, 0u);
    const JXRenderHandle dead = JXCreateVideoRender();
    ASSERT_NE(dead, 0u);
    EXPECT_NE(live, dead);
    EXPECT_EQ(JXDestoryVideoRender(dead), JX_RENDER_OK);

    JXRenderInitInfo info{};
    JXRenderView view{};
    const uint8_t frame[4] = {};
    // 0 is what a failed create returns, and live + 1000 has not been given out. The destroyed
    // handle stays unknown because the counter moves on instead of reusing numbers.
    for (JXRenderHandle h : {JXRenderHandle(0), dead, live + 1000}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(JXInitRender(h, &info, 0, true), JX_RENDER_BAD_HANDLE);
        EXPECT_EQ(JXRenderFrame(h, frame, &view, 0, 0, false), JX_RENDER_BAD_HANDLE);
        EXPECT_EQ(JXOSDSetPos(h, 0, 0, 1, 1), JX_RENDER_BAD_HANDLE);
        EXPECT_EQ(JXOSDSetShow(h, true), JX_RENDER_BAD_HANDLE);
        // This call has no error result: an unknown handle looks the same as a hidden overlay.
        EXPECT_EQ(JXOSDIsShow(h), 0);
        EXPECT_EQ(JXDestoryFrameBuffer(h), JX_RENDER_BAD_HANDLE);
        EXPECT_EQ(JXDestoryVideoRender(h), JX_RENDER_BAD_HANDLE);
    }
    EXPECT_EQ(JXDestoryVideoRender(live), JX_RENDER_OK);
}

TEST(VideoRenderHandles, OverlayIsHiddenUntilShown)
{
    const JXRenderHandle h = JXCreateVideoRender();
    EXPECT_EQ(JXOSDIsShow(h), 0);
    EXPECT_EQ(JXOSDSetShow(h, true), JX_RENDER_OK);
    EXPECT_NE(JXOSDIsShow(h), 0);
    EXPECT_EQ(JXOSDSetShow(h, false), JX_RENDER_OK);
    EXPECT_EQ(JXOSDIsShow(h), 0);
    // Position and visibility are plain state of the renderer, so they can be set before set-up
    // and without a context.
    EXPECT_EQ(JXOSDSetPos(h, 0.5f, -0.5f, 0.2f, 0.3f), JX_RENDER_OK);
    JXDestoryVideoRender(h);
}

TEST(VideoRenderHandles, SetUpAndDrawingNeedAContextAndARecord)
{
    const JXRenderHandle h = JXCreateVideoRender();
    JXRenderInitInfo info{};
    info.format = JX_FMT_MONO8;
    info.width = 4;
    info.height = 4;
    // The record itself is valid, so the missing context is the reason for the refusal.
    EXPECT_EQ(JXInitRender(h, &info, 0, true), JX_RENDER_NO_CONTEXT);
    EXPECT_EQ(JXInitRender(h, nullptr, 0, true), JX_RENDER_BAD_ARGUMENT);
    JXRenderView view{4, 4, 4, 4, {0, 40, 40, 0}, {0.0f, 1.0f, 1.0f}};
    const uint8_t frame[16] = {};
    EXPECT_EQ(JXRenderFrame(h, frame, &view, 0, 0, false), JX_RENDER_NOT_READY);
    // A null view is caught in the C interface before the renderer is asked, hence bad argument
    // although the renderer is not ready either.
    EXPECT_EQ(JXRenderFrame(h, frame, nullptr, 0, 0, false), JX_RENDER_BAD_ARGUMENT);
    EXPECT_EQ(JXDestoryFrameBuffer(h), JX_RENDER_OK);
    EXPECT_EQ(JXDestoryFrameBuffer(h), JX_RENDER_OK);
    JXDestoryVideoRender(h);
}

// Limits are inclusive: 1 and 32768 pass, 0 and 32769 do not. Each failing row breaks a single
// edge, so a dropped check on one edge is not hidden by another.
TEST(VideoRenderSizes, LibraryLimits)
{
    const struct { int32_t w, h, vw, vh; bool ok; } cases[] = {
        {1920, 1080, 1920, 1080, true}, {1, 1, 1, 1, true}, {32768, 32768, 32768, 32768, true},
        {32769, 10, 10, 10, false}, {10, 32769, 10, 10, false}, {10, 10, 32769, 10, false},
        {10, 10, 10, 32769, false}, {0, 10, 10, 10, false}, {10, -1, 10, 10, false}, {10, 10, 0, 10, false}};
    for (const auto& c : cases)
        EXPECT_EQ(JXIsSupportOpenGL(c.w, c.h, c.vw, c.vh), c.ok) << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh;
}

TEST(VideoRenderSampling, EachViewPixelShowsTheFramePixelUnderItsCentre)
{
    // For 4 onto 6, view pixel 1 has its centre at 1.5 * 4 / 6 = 1.0, a border, and so takes frame
    // pixel 0; pixel 2 at 1.67 takes 1. An empty view gives an empty map, and an empty frame gives
    // zeros rather than an index below 0.
    const struct { int frame, view; std::vector<uint16_t> want; } cases[] = {
        {4, 4, {0, 1, 2, 3}},
        {4, 8, {0, 0, 1, 1, 2, 2, 3, 3}},
        {8, 4, {0, 2, 4, 6}},                       // centres at 1.0, 3.0, ...: a border takes the pixel before
        {40, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
        {4, 6, {0, 0, 1, 2, 2, 3}},                 // 150 %: centres at 0.33, 1.0, 1.67, ...
        {1, 3, {0, 0, 0}},
        {3, 0, {}},
        {0, 2, {0, 0}}};
    for (const auto& c : cases)
        EXPECT_EQ(jxrender::sampling_map(c.frame, c.view), c.want) << c.frame << " -> " << c.view;
}

// An index equal to the frame size would read outside the frame, and a step back would show
// columns or rows out of order. Edge 32768 matters because in 16.16 fixed point it is 2^31, one
// more than a signed 32-bit integer holds.
TEST(VideoRenderSampling, StaysInsideTheFrameAndNeverGoesBack)
{
    for (int frame : {1, 7, 2448, 4096, 32768})
        for (int view : {1, 3, 1000, 1920, 16384}) {
            const auto map = jxrender::sampling_map(frame, view);
            // Checked first, so that the loop below runs over the expected number of entries.
            ASSERT_EQ(map.size(), std::size_t(view));
            for (std::size_t i = 0; i < map.size(); ++i) {
                ASSERT_LT(map[i], frame) << frame << " -> " << view << " at " << i;
                if (i) {
                    ASSERT_GE(map[i], map[i - 1]);
                }
            }
        }
}
