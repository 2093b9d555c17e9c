// The stream window's arithmetic as tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "vantio_stream/stream_math.h"

using namespace vtvw_stream;

TEST(StreamZoom, StepsInAndOut)
{
    struct Case {
        int from, in, out;
    } cases[] = {
        {0, 1, 0},
        {1, 2, 1},          // zoom out stops at 1 %
        {2, 3, 1},
        {50, 51, 49},
        {99, 100, 98},
        {100, 101, 99},
        {101, 102, 100},
        {110, 112, 109},
        {200, 211, 190},
        {211, 223, 199},
        {1000, 1091, 910},
        {9999, 10990, 9009},
        {10000, 10000, 9010},   // zoom in above 9999 does nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(zoom_in(c.from), c.in);
        EXPECT_EQ(zoom_out(c.from), c.out);
    }
    // The sequences a user walks through with the buttons.
    int s = 100;
    const int up[] = {101, 102, 103};
    for (int expect : up) {
        s = zoom_in(s);
        EXPECT_EQ(s, expect);
    }
    s = 200;
    const int down[] = {190, 181, 172, 164, 157, 151};
    for (int expect : down) {
        s = zoom_out(s);
        EXPECT_EQ(s, expect);
    }
}

TEST(StreamZoom, PresetsAndFitting)
{
    const int presets[] = {-1, 25, 50, 75, 100, 200, 500, 1000};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(scale_preset(i), presets[i]);
    }
    EXPECT_EQ(scale_preset(8), 0);
    EXPECT_EQ(scale_preset(-1), 0);

    struct Case {
        int vw, vh, w, h, scale;
    } cases[] = {
        {1024, 576, 4096, 3072, 18},    // width 25, height 18: the smaller
        {1000, 1000, 1000, 1000, 100},
        {2000, 2000, 1000, 1000, 100},  // never above 100
        {999, 1000, 1000, 1000, 99},    // (99900 + 99) / 1000
        {1000, 1000, 3001, 3001, 33},
        {1000, 1000, 1001, 1001, 99},
        {1, 1, 50, 50, 3},              // 2 % exactly, raised by the + 99
        {1, 1, 100000, 100000, 1},      // at least 1
        {0, 0, 640, 480, 1},
        {640, 480, 0, 480, 100},        // no frame size: no zoom
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vw << "x" << c.vh << " " << c.w << "x" << c.h);
        EXPECT_EQ(auto_scale(c.vw, c.vh, c.w, c.h), c.scale);
    }
    EXPECT_EQ(scaled_edge(4096, 18), 737);
    EXPECT_EQ(scaled_edge(3, 10), 1);          // 0 becomes 1
    EXPECT_EQ(scaled_edge(60000, 10000), 6000000);
    EXPECT_EQ(scaled_edge(std::numeric_limits<int>::max(), 1000), std::numeric_limits<int>::max());
}

TEST(StreamPacing, FractionsByComboIndex)
{
    const fps_fraction expect[] = {{0, 0}, {1, 60}, {1, 30}, {1, 10}, {1, 5}, {-1, -1}};
    for (int i = 0; i < kFpsIndexCount; ++i) {
        fps_fraction f{7, 7};
        ASSERT_TRUE(fps_for_index(i, f));
        EXPECT_EQ(f, expect[i]);
    }
    for (int bad : {-1, 6, 1000}) {
        fps_fraction f{7, 7};
        EXPECT_FALSE(fps_for_index(bad, f));
        EXPECT_EQ(f, (fps_fraction{7, 7}));
    }
}

TEST(StreamPacing, ALimitHoldsOnAverageFromTheMomentItWasChosen)
{
    // 30 fps on a clock stepped by 1 ms: frame n is due once n x 1000 / 30 (rounded down) ms have passed.
    pacer p;
    p.set_fraction({1, 30});
    std::vector<int64_t> drawn_at;
    for (int64_t t = 5000; t < 6001; ++t) {
        if (p.decide(t) == pace_result::draw) {
            drawn_at.push_back(t - 5000);
            p.drawn();
        }
    }
    ASSERT_EQ(drawn_at.size(), 31u);   // 0 .. 1000 ms inclusive: 30 intervals
    EXPECT_EQ(drawn_at[0], 0);         // the first frame starts the clock
    EXPECT_EQ(drawn_at[1], 33);        // 1 x 1000 / 30
    EXPECT_EQ(drawn_at[2], 66);
    EXPECT_EQ(drawn_at[30], 1000);     // no drift after a second

    // Changing the limit restarts the count; the same limit again does not.
    p.set_fraction({1, 30});
    EXPECT_EQ(p.paced, 31u);
    p.set_fraction({1, 5});
    EXPECT_EQ(p.paced, 0u);
    EXPECT_FALSE(p.started);

    // "auto" always draws, "0" never does.
    pacer a;
    a.set_fraction({0, 0});
    pacer z;
    z.set_fraction({-1, -1});
    for (int64_t t = 1; t < 100; ++t) {
        EXPECT_EQ(a.decide(t), pace_result::draw);
        EXPECT_EQ(z.decide(t), pace_result::paused);
    }
    // 64-bit: a huge count does not wrap into "due long ago".
    pacer big;
    big.set_fraction({1, 5});
    big.decide(1);
    big.paced = uint64_t{1} << 40;
    EXPECT_EQ(big.decide(1000), pace_result::wait);
}

TEST(StreamView, PlacementAfterZoomKeepsTheCursorPoint)
{
    EXPECT_EQ(centre_offset(1000, 600), 200);
    EXPECT_EQ(centre_offset(1000, 1000), 0);
    EXPECT_EQ(centre_offset(1000, 3000), 0);
    EXPECT_EQ(image_coordinate(300, 50), 600);
    EXPECT_EQ(image_coordinate(300, 0), 0);

    struct Case {
        int cursor, prev, old_scroll, scale, expect;
    } cases[] = {
        {1000, 100, 500, 200, 1500},   // point at view offset 500 before (1000 - 500) and after (2000 - 1500)
        {1000, 200, 1500, 100, 500},
        {100, 100, 0, 50, 0},          // would be negative: 0
        {1000, -1, 0, 200, 2000},      // no previous scale: the point counts as at 0
        {2000000, 1000, 0, 10000, 180000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor);
        EXPECT_EQ(scroll_after_zoom(c.cursor, c.prev, c.old_scroll, c.scale), c.expect);
    }
    // The image point under the cursor stays at the same view offset through a zoom sequence.
    int scale = 100, scroll = 300;
    const int cursor = 700;
    const int offset = cursor * scale / 100 - scroll;
    for (int step = 0; step < 10; ++step) {
        const int next = zoom_in(scale);
        scroll = scroll_after_zoom(cursor, scale, scroll, next);
        scale = next;
        EXPECT_EQ(cursor * scale / 100 - scroll, offset) << scale;
    }

    EXPECT_EQ(pan_value(100, 50, 20, 1000), 130);
    EXPECT_EQ(pan_value(100, 20, 500, 1000), 0);
    EXPECT_EQ(pan_value(900, 500, 20, 1000), 1000);
    EXPECT_EQ(pan_value(10, 5, 0, -40), 0);   // picture smaller than the view
}

TEST(StreamView, FocusCrossAndReadoutBounds)
{
    struct Case {
        int64_t maxw, maxh, ox, oy, w, h;
        int sw, sh;
        float x, y, sx, sy;
    } cases[] = {
        {4096, 3072, 0, 0, 4096, 3072, 1024, 768, 0.0f, 0.0f, 0.125f, 128.0f / 768},
        {4096, 3072, 1024, 768, 2048, 1536, 2048, 1536, 0.0f, 0.0f, 0.0625f, 128.0f / 1536},
        {4096, 3072, 0, 0, 2048, 1536, 2048, 1536, 1.0f, 1.0f, 0.0625f, 128.0f / 1536},
        {4095, 3071, 0, 0, 4095, 3071, 4095, 3071, 2047 * 2.0f / 4095 - 1, 1535 * 2.0f / 3071 - 1, 128.0f / 4095,
         128.0f / 3071},
        {0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f, 128.0f, 128.0f},   // unreadable sizes: no division by zero
    };
    for (const Case& c : cases) {
        const osd_place p = focus_place(c.maxw, c.maxh, c.ox, c.oy, c.w, c.h, c.sw, c.sh, 64);
        EXPECT_NEAR(p.x, c.x, 1e-6);
        EXPECT_NEAR(p.y, c.y, 1e-6);
        EXPECT_FLOAT_EQ(p.sx, c.sx);
        EXPECT_FLOAT_EQ(p.sy, c.sy);
    }
    EXPECT_TRUE(inside_frame(639, 479, 640, 480));   // last column and row
    EXPECT_FALSE(inside_frame(640, 0, 640, 480));    // one past
    EXPECT_FALSE(inside_frame(0, 480, 640, 480));
    EXPECT_FALSE(inside_frame(-1, 0, 640, 480));
    EXPECT_TRUE(inside_frame(0, 0, 1, 1));
}

TEST(StreamRates, OncePerSecondFromTheCounts)
{
    rate_counter r;
    r.last_ms = 10000;
    double render = -1, capture = -1;
    EXPECT_FALSE(r.update(10999, 30, 60, render, capture));
    EXPECT_EQ(render, -1);
    ASSERT_TRUE(r.update(11000, 30, 60, render, capture));
    EXPECT_DOUBLE_EQ(render, 30.0);
    EXPECT_DOUBLE_EQ(capture, 60.0);
    ASSERT_TRUE(r.update(13000, 30, 120, render, capture));   // paused display: render 0, capture goes on
    EXPECT_DOUBLE_EQ(render, 0.0);
    EXPECT_DOUBLE_EQ(capture, 30.0);
}

TEST(StreamSchedule, SixtyFourBitArithmetic)
{
    EXPECT_EQ(unit_ms(0), 1);
    EXPECT_EQ(unit_ms(1), 1000);
    EXPECT_EQ(unit_ms(2), 60000);
    EXPECT_EQ(unit_ms(3), 3600000);
    EXPECT_EQ(unit_ms(4), 0);
    EXPECT_EQ(unit_ms(-1), 0);

    EXPECT_EQ(wanted_sequence(10, 5, 3), 25);
    EXPECT_EQ(wanted_sequence(10, 0, 3), 10);
    EXPECT_EQ(wanted_sequence(0, 2000000000, 3), 6000000000);   // beyond 32 bits
    EXPECT_EQ(wanted_sequence(1, std::numeric_limits<int64_t>::max(), 2), std::numeric_limits<int64_t>::max());

    EXPECT_EQ(next_timestamp(1000, 500, 3, 0), 1000u + 1500000u);
    EXPECT_EQ(next_timestamp(0, 1000, 1000, 3), 3600000000000000ull);   // 1000 h x 1000 shots in microseconds
    EXPECT_EQ(next_timestamp(5, 2000000000, 2000000000, 3), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(next_timestamp(5, 1, 1, 9), 5u);   // unit out of range adds nothing (the run is stopped elsewhere)

    EXPECT_FALSE(total_time_passed(2000, 2, 1));
    EXPECT_TRUE(total_time_passed(2001, 2, 1));
    EXPECT_FALSE(total_time_passed(int64_t{1} << 40, 2000000000, 3));   // 2e9 hours: no overflow
}

TEST(StreamClock, MonotonicMillisecondsNeverGoBack)
{
    int64_t last = monotonic_ms();
    for (int i = 0; i < 10000; ++i) {
        const int64_t now = monotonic_ms();
        ASSERT_GE(now, last);
        last = now;
    }
}
