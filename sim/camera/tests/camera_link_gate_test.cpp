// Frames come only when the camera behind the channel's port sends them.
#include "camera_link_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace camlink_test;

namespace {

TEST(camera_gate, FramesFollowTheCameraOfThePort)
{
    auto b = board_with(R"([{"links": [1, 2]}])");
    bus_memory mem;
    b->attach(&mem, nullptr);
    auto cam = camera(*b);

    // Every link belongs to port 0; the camera's master is on link 1 and it is not acquiring.
    EXPECT_EQ(frame_period(*b, mem), 0u);
    EXPECT_EQ(cam->device().acquisition().frames_sent, 0u);

    // AcquisitionStart and AcquisitionStop through the addresses the bootstrap registers 0x300C and 0x3010 name.
    reset_links(*b, 0x2, 0x38);
    auto command_at = [&](uint32_t address_register) {
        send(*b, 1, read_cmd(address_register, 4));
        auto acks = parse_coax(drain_coax(*b, 1));
        ASSERT_EQ(acks.size(), 1u);
        ASSERT_EQ(acks[0].code, 0);
        send(*b, 1, write_reg_cmd(acks[0].value(), 1));
        acks = parse_coax(drain_coax(*b, 1));
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].code, 1);
    };
    command_at(0x300C);
    EXPECT_TRUE(cam->device().acquisition().acquiring);
    EXPECT_EQ(frame_period(*b, mem), 1u);
    EXPECT_EQ(cam->device().acquisition().frames_sent, 1u);
    command_at(0x3010);
    EXPECT_FALSE(cam->device().acquisition().acquiring);
    EXPECT_EQ(frame_period(*b, mem), 0u);

    // A port without a camera on its links is not held back.
    for (unsigned l = 0; l < 4; ++l)
        b->write32(0x2840 + 4 * l, 1);
    EXPECT_EQ(frame_period(*b, mem), 1u);
    b->attach(nullptr, nullptr);
}

TEST(camera_gate, TheEventFifoHoldsWhatTheCameraAndTheTriggerDidInTimeOrder)
{
    auto b = board_with(R"([{"links": [0], "sensor_width": 640, "sensor_height": 480}])");
    bus_memory mem;
    b->attach(&mem, nullptr);
    reset_links(*b, 0x1, 0x38);
    const uint64_t period = 100000000 / 30;   // 10 ns steps at the board's 30 frames a second

    // The compact acquisition block: a size beyond the sensor is cut to it; start and stop acquire.
    EXPECT_EQ(write_camera(*b, 0x30010010, 4096), 1);
    EXPECT_EQ(read_camera(*b, 0x30010010), 640u);
    EXPECT_EQ(write_camera(*b, 0x3001001C, 3072), 1);
    EXPECT_EQ(read_camera(*b, 0x3001001C), 480u);
    EXPECT_EQ(write_camera(*b, 0x30020004, 1), 1);
    EXPECT_TRUE(camera(*b)->device().acquisition().acquiring);

    // Each period with a frame: strobe rising, strobe falling and frame start together, frame end.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frame_period(*b, mem), 1u);
    EXPECT_EQ(b->read32(0x100C), 12u);
    std::vector<event> events = drain_events(*b);
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(b->read32(0x100C), 0u);
    EXPECT_EQ(b->read32(0x1000) | b->read32(0x1004) | b->read32(0x1008), 0u) << "an empty FIFO reads 0";
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, (std::vector<uint32_t>{6, 7, 4, 5})[i % 4]) << i;
        if (i) {
            EXPECT_GE(events[i].time, events[i - 1].time) << i;
        }
        if (i >= 4) {
            EXPECT_EQ(events[i].time - events[i - 4].time, period) << "one frame period between like events";
        }
    }

    // A trigger of the port's generator (width 1 us = 125 steps of 8 ns) and the camera's acknowledges.
    b->write32(0xA000, 1);
    b->write32(0xA008, 125);
    b->write32(0xA014, 1);
    EXPECT_EQ(frame_period(*b, mem), 1u);
    events = drain_events(*b);
    std::vector<uint32_t> kinds;
    for (const event& e : events)
        kinds.push_back(e.kind);
    ASSERT_EQ(kinds, (std::vector<uint32_t>{0, 2, 1, 3, 6, 7, 4, 5}));
    EXPECT_EQ(events[1].time - events[0].time, 100u) << "acknowledged 1 us after the rising edge";
    EXPECT_EQ(events[2].time - events[0].time, 100u) << "the trigger is 1 us wide";
    EXPECT_EQ(events[3].time - events[2].time, 100u) << "acknowledged 1 us after the falling edge";

    // Stopped camera: the trigger's events only; a write of 1 to 0x404 empties the FIFO.
    EXPECT_EQ(write_camera(*b, 0x30020008, 1), 1);
    EXPECT_EQ(frame_period(*b, mem), 0u);
    EXPECT_EQ(b->read32(0x100C), 4u);
    b->write32(0x1010, 1);
    EXPECT_EQ(b->read32(0x100C), 0u);
    b->attach(nullptr, nullptr);
}

} // namespace

namespace {

// An interrupt service routine that runs inside the board's callback: it reads and acknowledges the pending
// user interrupts and counts them.
struct isr_sink : cxp_sim::interrupt_sink {
    cxp_sim::board* b = nullptr;
    std::atomic<uint64_t> seen{0};
    void interrupt_line(bool asserted) override
    {
        if (!asserted || !b)
            return;
        const uint32_t pending = b->read32(0x1C10);
        if (pending) {
            ++seen;
            b->read32(bank_reg(0, 0x34));
            b->write32(0x1C08, pending);
        }
    }
};

TEST(camera_gate, TrafficFromEveryThreadAtOnce)
{
    // Frames from the board's own thread ask the gate; acknowledges come late from the cameras' worker and
    // raise interrupts whose routine reads the board; this thread sends commands meanwhile.
    auto b = cxp_sim::board_from_profile_text(
        R"({"device_id": 128, "vendor_id": 1, "links": 4, "topology": 4, "port_version": 1, "frame_rate": 2000,
            "cameras": [{"links": [0], "faults": {"late_ack_ms": 1, "wait_acks": 1, "wait_gap_ms": 1}}]})",
        "busy board");
    bus_memory mem;
    isr_sink sink;
    sink.b = b.get();
    b->attach(&mem, &sink);
    b->write32(0x1C04, 1);
    b->write32(0x1C10, 0xFFFFFFFF);
    reset_links(*b, 0x1, 0x38);
    b->write32(0x8020, 0);
    b->write32(0x080, 1);
    b->set_free_running(true);
    auto cam = camera(*b);
    constexpr int commands = 200;
    int answered = 0;
    for (int k = 0; k < commands; ++k) {
        send(*b, 0, read_cmd(0x4004, 4), k & 0xFF);
        // Every command brings a wait acknowledge and its final one; take them as they come.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int finals = 0;
        while (finals == 0 && std::chrono::steady_clock::now() < deadline) {
            for (const ack& a : parse_coax(drain_coax(*b, 0)))
                finals += a.code == 0;
            if (finals == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        answered += finals;
    }
    b->set_free_running(false);
    b->attach(nullptr, nullptr);
    EXPECT_EQ(answered, commands);
    EXPECT_EQ(cam->commands(), static_cast<uint64_t>(commands));
    EXPECT_GT(sink.seen.load(), 0u);
}

} // namespace
