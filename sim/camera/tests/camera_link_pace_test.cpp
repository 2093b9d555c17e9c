// The camera sets the pace of its channel: frame periods on the board's clock follow AcquisitionFrameRate, the
// exposure and what the links carry; the exposure scales the test pattern.
#include "camera_link_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace camlink_test;

namespace {

constexpr uint32_t kAcquisitionStart = 0x6204, kFrameRate = 0x620C, kExposure = 0x6210, kFrameRateMax = 0x6214;
constexpr uint32_t kConnectionConfig = 0x4014;

uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }
float bits_float(uint32_t u) { return std::bit_cast<float>(u); }

// Board-clock steps between the frames' starts of exposure (strobe rising, event kind 6) among the events.
std::vector<uint64_t> frame_intervals(const std::vector<event>& events)
{
    std::vector<uint64_t> starts, out;
    for (const event& e : events)
        if (e.kind == 6)
            starts.push_back(e.time);
    for (std::size_t i = 1; i < starts.size(); ++i)
        out.push_back(starts[i] - starts[i - 1]);
    return out;
}

template <class F> bool eventually(F&& done, std::chrono::seconds bound = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct pace_case {
    const char* name;
    const char* camera;                                      // the profile's camera object
    std::vector<std::pair<uint32_t, uint32_t>> writes;       // camera registers written before the start
    uint32_t connection;                                     // ConnectionConfig written (0: stay at discovery)
    uint64_t period;                                         // expected board-clock steps per frame
    uint64_t exposure;                                       // expected strobe width in steps
};

TEST(camera_pace, FramePeriodsFollowTheFrameRateTheExposureAndTheLinks)
{
    // The default camera: 2048 x 1536 Mono8 (25.2 Mbit a frame), out of reset 30 frames a second and 10 ms of
    // exposure. At discovery its one connection runs CXP-3: 3.125 Gb/s, 2.5 Gb/s of payload.
    const pace_case cases[] = {
        {"as asked", R"({"links": [0]})", {}, 0, 3333333, 1000000},
        {"a lower rate asked", R"({"links": [0]})", {{kFrameRate, float_bits(10.0f)}}, 0, 10000000, 1000000},
        {"an exposure longer than the period asked", R"({"links": [0]})", {{kExposure, 500000}}, 0, 5000000,
         5000000},
        // 4096 x 3072 Mono8 is 100.7 Mbit: 24.8 frames a second through CXP-3, 49.7 through CXP-6.
        {"more than the link carries", R"({"links": [0], "sensor_width": 4096, "sensor_height": 3072,
          "frame_rate": 40})", {}, 0, 4026532, 1000000},
        {"a faster link configured", R"({"links": [0], "sensor_width": 4096, "sensor_height": 3072,
          "frame_rate": 40})", {}, 0x10048, 2500000, 1000000},
        {"a smaller image on the slow link", R"({"links": [0], "sensor_width": 4096, "sensor_height": 3072,
          "frame_rate": 40})", {{0x6114, 1536}}, 0, 2500000, 1000000},
    };
    for (const pace_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = board_with(std::string("[") + c.camera + "]");
        bus_memory mem;
        b->attach(&mem, nullptr);
        reset_links(*b, 0x1, 0x38);
        if (c.connection) {
            ASSERT_EQ(write_camera(*b, kConnectionConfig, c.connection), 1);
            reset_links(*b, 0x1, c.connection & 0xFFFF);
        }
        for (const auto& [address, value] : c.writes)
            ASSERT_EQ(write_camera(*b, address, value), 1) << std::hex << address;
        ASSERT_EQ(write_camera(*b, kAcquisitionStart, 1), 1);

        // What the camera says it sends at is what comes.
        const double rate = bits_float(read_camera(*b, kFrameRate));
        EXPECT_NEAR(rate, 1e8 / static_cast<double>(c.period), 0.01);
        EXPECT_GE(bits_float(read_camera(*b, kFrameRateMax)), rate);

        b->write32(0x1010, 1);
        run_channel(*b, mem, 4);
        b->step_frames(4);
        EXPECT_EQ(b->read32(0x098) & 0xFFFF, 4u);
        const std::vector<event> events = drain_events(*b);
        for (uint64_t interval : frame_intervals(events))
            EXPECT_NEAR(static_cast<double>(interval), static_cast<double>(c.period), 1.0);
        EXPECT_EQ(frame_intervals(events).size(), 3u);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0].kind, 6u);
        EXPECT_EQ(events[1].kind, 7u);
        EXPECT_NEAR(static_cast<double>(events[1].time - events[0].time), static_cast<double>(c.exposure), 1.0)
            << "the strobe lasts the exposure";
        EXPECT_EQ(b->read32(0x8084), static_cast<uint32_t>(std::llround(1e8 / static_cast<double>(c.period))))
            << "the board's frame rate register";
        b->attach(nullptr, nullptr);
    }
}

TEST(camera_pace, ARateAskedWhileAcquiringAppliesFromTheNextFrame)
{
    auto b = board_with(R"([{"links": [0]}])");
    bus_memory mem;
    b->attach(&mem, nullptr);
    reset_links(*b, 0x1, 0x38);
    ASSERT_EQ(write_camera(*b, kAcquisitionStart, 1), 1);
    run_channel(*b, mem, 6);
    b->step_frames(3);
    ASSERT_EQ(write_camera(*b, kFrameRate, float_bits(20.0f)), 1);
    b->step_frames(2);
    ASSERT_EQ(write_camera(*b, kExposure, 1000000), 1);   // 100 ms: the exposure now bounds the period
    b->step_frames(1);
    const std::vector<uint64_t> intervals = frame_intervals(drain_events(*b));
    EXPECT_EQ(intervals, (std::vector<uint64_t>{3333333, 3333333, 5000000, 5000000, 10000000}));
    EXPECT_FLOAT_EQ(bits_float(read_camera(*b, kFrameRate)), 10.0f);
    EXPECT_FLOAT_EQ(bits_float(read_camera(*b, kFrameRateMax)), 10.0f);
    EXPECT_DOUBLE_EQ(camera(*b)->device().acquisition().frame_rate, 20.0) << "the rate asked is kept";
    b->attach(nullptr, nullptr);
}

// Free-running, the camera's frames come at its own rate on the real clock, not at the board's 30 a second.
TEST(camera_pace, AFreeRunningBoardSendsAtTheCamerasRate)
{
    auto b = board_with(R"([{"links": [0], "frame_rate": 10}])");
    bus_memory mem;
    b->attach(&mem, nullptr);
    reset_links(*b, 0x1, 0x38);
    ASSERT_EQ(write_camera(*b, kAcquisitionStart, 1), 1);
    run_channel(*b, mem, 4000);
    b->set_free_running(true);
    const auto frames = [&] { return b->read32(0x098) & 0xFFFF; };

    ASSERT_TRUE(eventually([&] { return frames() >= 2; }));
    const uint32_t first = frames();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return frames() >= first + 5; }));
    // Never faster than the camera's rate (a busy machine can only make it slower): five frames take at least
    // four of its periods from when the first of them was seen.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * 100));
    EXPECT_TRUE(eventually([&] { return b->read32(0x8084) == 10; })) << b->read32(0x8084);

    // A new rate while acquiring: the frames follow it.
    ASSERT_EQ(write_camera(*b, kFrameRate, float_bits(50.0f)), 1);
    ASSERT_TRUE(eventually([&] { return b->read32(0x8084) == 50; }));
    b->write32(0x1010, 1);
    ASSERT_TRUE(eventually([&] { return b->read32(0x100C) >= 4 * 6; }));
    b->set_free_running(false);
    const std::vector<uint64_t> intervals = frame_intervals(drain_events(*b));
    ASSERT_GE(intervals.size(), 5u);
    for (uint64_t interval : intervals)
        EXPECT_EQ(interval, 2000000u) << "each frame one of the camera's periods after the last on its clock";

    // Stopped, the frame rate register goes back to 0.
    b->write32(0x080, 0);
    EXPECT_EQ(b->read32(0x8084), 0u);
    b->attach(nullptr, nullptr);
}

// The exposure scales the test pattern, saturating at 255; out of reset the pattern is as it is.
TEST(camera_pace, TheExposureScalesThePatternsBrightness)
{
    for (uint32_t lines : {1u, 4u}) {
        SCOPED_TRACE("lines " + std::to_string(lines));
        auto b = board_with(R"([{"links": [0]}])");
        bus_memory mem;
        b->attach(&mem, nullptr);
        reset_links(*b, 0x1, 0x38);
        ASSERT_EQ(write_camera(*b, kAcquisitionStart, 1), 1);
        run_channel(*b, mem, 3, lines);
        const uint32_t reset_exposure = read_camera(*b, kExposure);
        ASSERT_EQ(reset_exposure, 100000u);
        // (exposure, expected byte from the pattern's byte)
        const std::vector<std::pair<uint32_t, uint32_t>> steps = {{reset_exposure, 256}, {2 * reset_exposure, 512},
                                                                   {reset_exposure / 4, 64}};
        for (const auto& [exposure, gain] : steps) {
            ASSERT_EQ(write_camera(*b, kExposure, exposure), 1);
            b->step_frames(1);
            const uint32_t frame = b->read32(0x8080);
            const uint32_t line = 256 / lines;
            for (uint32_t i = 0; i < 256; ++i) {
                const uint32_t pattern = cxp_sim::pattern_byte(frame, i / line, i % line);
                ASSERT_EQ(mem.bytes[0x2000 + i], std::min<uint32_t>(255, pattern * gain / 256))
                    << "byte " << i << " at exposure " << exposure;
            }
        }
        b->attach(nullptr, nullptr);
    }
}

} // namespace
