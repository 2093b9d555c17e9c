// Frames come only when the camera behind the channel's port sends them.
#include "camera_link_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace camlink_test;

namespace {

// Bus memory: 64 KiB at bus address 0.
struct bus_memory : cxp_sim::dma_target {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    bool dma_write(uint64_t bus, const void* data, std::size_t len) override
    {
        if (bus > bytes.size() || len > bytes.size() - bus)
            return false;
        std::memcpy(bytes.data() + bus, data, len);
        return true;
    }
    bool dma_read(uint64_t bus, void* data, std::size_t len) override
    {
        if (bus > bytes.size() || len > bytes.size() - bus)
            return false;
        std::memcpy(data, bytes.data() + bus, len);
        return true;
    }
    void put32(uint64_t bus, uint32_t v) { std::memcpy(bytes.data() + bus, &v, 4); }
};

// Channel 0 serves port 0 with one armed 256-byte buffer; returns the buffers it completed after a frame period.
uint32_t frame_period(cxp_sim::board& b, bus_memory& mem)
{
    mem.put32(0x1000, 0x2000);
    mem.put32(0x1004, 0);
    mem.put32(0x1008, 0);
    mem.put32(0x100C, 256 | 1u << 30 | 1u << 28);
    b.write32(0x080, 0);
    b.write32(0x084, 1u << 2); // clear the completion state
    b.write32(0x088, 0x1000);
    b.write32(0x08C, 0);
    b.write32(0x090, 1u << 31 | 1);
    b.write32(0x8020, 0);
    b.write32(0x080, 1);
    b.step_frames(1);
    const uint32_t done = b.read32(0x098) & 0xFFFF;
    b.write32(0x080, 0);
    b.write32(0x084, 1u << 1); // flush what is still armed
    return done;
}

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
