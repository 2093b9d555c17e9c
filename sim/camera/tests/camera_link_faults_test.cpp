// The cameras' fault knobs, from the profile and at run time.
#include "camera_link_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace camlink_test;

namespace {

using clock_type = std::chrono::steady_clock;

// A one-link camera on link 0 of a coax board, heard at its discovery speed.
struct faulty_camera {
    std::unique_ptr<cxp_sim::board> b;
    std::shared_ptr<cxp_sim::sim_camera> cam;
    explicit faulty_camera(const std::string& faults = "{}")
        : b(board_with(R"([{"links": [0, 1], "faults": )" + faults + "}]"))
    {
        reset_links(*b, 0x3, 0x38);
        cam = camera(*b);
    }
    std::vector<ack> now(const command_words& c, int tag = -1)
    {
        send(*b, 0, c, tag);
        return parse_coax(drain_coax(*b, 0));
    }
    // Waits for n packets on link 0, then takes all that are there.
    std::vector<ack> after(uint32_t n)
    {
        EXPECT_TRUE(wait_packets(*b, 0, n)) << n << " packets";
        return parse_coax(drain_coax(*b, 0));
    }
    void set(const std::function<void(cxp_sim::camera_faults&)>& change)
    {
        cxp_sim::camera_faults f = cam->faults();
        change(f);
        cam->set_faults(f);
    }
};

TEST(camera_faults, LostAcknowledgesStillAct)
{
    faulty_camera c(R"({"lose_acks": 2})");
    EXPECT_TRUE(c.now(write_reg_cmd(0x4008, 0xD00)).empty());
    EXPECT_EQ(c.cam->master_host_id(), 0xD00u) << "the write happened";
    EXPECT_TRUE(c.now(read_cmd(0x4004, 4)).empty());
    auto acks = c.now(read_cmd(0x4008, 4));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].value(), 0xD00u);
    EXPECT_EQ(c.cam->faults().lose_acks, 0u);
    // At run time the counter starts again.
    c.set([](cxp_sim::camera_faults& f) { f.lose_acks = 1; });
    EXPECT_TRUE(c.now(read_cmd(0x4004, 4)).empty());
    EXPECT_EQ(c.now(read_cmd(0x4004, 4)).size(), 1u);
}

TEST(camera_faults, LateAcknowledgesComeNoEarlierThanTheirDelay)
{
    faulty_camera c(R"({"late_ack_ms": 120})");
    c.b->write32(0x1C04, 1);
    c.b->write32(0x1C10, 0xFFFFFFFF);
    const auto t0 = clock_type::now();
    send(*c.b, 0, read_cmd(0x4004, 4), 9);
    auto acks = c.after(1);
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(120));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].tag, 9);
    // The interrupt follows the stored packet.
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (c.b->read32(0x1C10) == 0 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.b->read32(0x1C10), 1u) << "a late acknowledge raises the link's interrupt bit too";
    // Two commands in a row: both answers come, in order.
    send(*c.b, 0, read_cmd(0x4004, 4), 10);
    send(*c.b, 0, read_cmd(0x4004, 4), 11);
    acks = c.after(2);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].tag, 10);
    EXPECT_EQ(acks[1].tag, 11);
}

TEST(camera_faults, PartialAcknowledgesArriveInTwoParts)
{
    faulty_camera c(R"({"partial_acks": 1, "late_ack_ms": 400})");
    const auto t0 = clock_type::now();
    send(*c.b, 0, read_cmd(0x4004, 4));
    ASSERT_TRUE(wait_packets(*c.b, 0, 1));
    std::vector<uint32_t> words = drain_coax(*c.b, 0);
    if (words.size() < 7) {
        // Normally the first part alone is here: the start but not the end; the packet still counts.
        EXPECT_EQ(words.front(), 0xFBFBFBFBu);
        EXPECT_NE(words.back(), 0xFDFDFDFDu);
        EXPECT_EQ(c.b->read32(bank_reg(0, 0x34)), 1u);
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        while ((c.b->read32(bank_reg(0, 0x10)) & 0xFFFF) + words.size() < 7 && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (uint32_t w : drain_coax(*c.b, 0))
            words.push_back(w);
    }
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(850)) << "400 ms, then 400 + 50 ms more";
    auto acks = parse_coax(words);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].value(), 0u);
    EXPECT_EQ(c.b->read32(bank_reg(0, 0x34)), 0u);
}

TEST(camera_faults, PartialAcknowledgeCutShortEndsWhereItStopped)
{
    faulty_camera c(R"({"partial_acks": 1, "late_ack_ms": 300})");
    send(*c.b, 0, read_cmd(0x4004, 4));
    ASSERT_TRUE(wait_packets(*c.b, 0, 1));
    // The link changes speed before the rest comes: the receiver loses it.
    reset_links(*c.b, 0x1, 0x48);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (c.cam->acks_pending() && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(c.cam->acks_pending(), 0u);
    const std::vector<uint32_t> first = drain_coax(*c.b, 0);
    if (first.size() == 7)
        return; // this thread was held up beyond the second part: nothing was cut
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(c.b->read32(bank_reg(0, 0x34)), 1u) << "its end word has not come";
    // The next packet ends it.
    c.set([](cxp_sim::camera_faults& f) { f.late_ack_ms = 0; });
    reset_links(*c.b, 0x1, 0x38);
    send(*c.b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(c.b->read32(bank_reg(0, 0x34)), 1u);
    EXPECT_EQ(parse_coax(drain_coax(*c.b, 0)).size(), 1u);
}

TEST(camera_faults, CorruptAcknowledgesFailTheCrcCheck)
{
    faulty_camera c(R"({"corrupt_acks": 1})");
    auto acks = c.now(write_reg_cmd(0x4008, 0x1234));
    ASSERT_EQ(acks.size(), 1u) << "a write acknowledge carries no CRC: not spoilt";
    acks = c.now(read_cmd(0x4008, 4));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].crc_status, 1u);
    EXPECT_EQ(acks[0].value(), 0x1235u) << "a data bit was flipped on the way";
    acks = c.now(read_cmd(0x4008, 4));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].crc_status, 0u);
    EXPECT_EQ(acks[0].value(), 0x1234u);
}

TEST(camera_faults, ForeignTagAcknowledgeComesFirst)
{
    faulty_camera c(R"({"foreign_tag_acks": 1})");
    EXPECT_EQ(c.now(read_cmd(0x4004, 4)).size(), 1u) << "untagged commands are not spoilt";
    auto acks = c.now(read_cmd(0x4004, 4), 0x20);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].tag, 0x21);
    EXPECT_EQ(acks[1].tag, 0x20);
    EXPECT_EQ(acks[1].code, 0);
    EXPECT_EQ(c.now(read_cmd(0x4004, 4), 0xFF).size(), 1u);
}

TEST(camera_faults, ShortReadAcknowledgesSayTheirSize)
{
    faulty_camera c(R"({"short_read_acks": 1})");
    auto acks = c.now(read_cmd(0x4000, 12));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].size, 8u);
    EXPECT_EQ(acks[0].crc_status, 0u);
    EXPECT_EQ(c.now(read_cmd(0x4000, 12))[0].size, 12u);
}

TEST(camera_faults, ErrorAcknowledgesCarryTheCodeAndDoNothing)
{
    for (uint8_t code : {0x41, 0x40, 0x02}) {
        SCOPED_TRACE(code);
        faulty_camera c(R"({"error_acks": 2, "error_code": )" + std::to_string(code) + "}");
        for (int k = 0; k < 2; ++k) {
            auto acks = c.now(write_reg_cmd(0x4008, 0xD00));
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0].code, code);
            EXPECT_EQ(c.cam->master_host_id(), 0u);
        }
        EXPECT_EQ(c.now(write_reg_cmd(0x4008, 0xD00))[0].code, 0x01);
    }
}

TEST(camera_faults, WaitAcknowledgesPrecedeTheFinalOne)
{
    faulty_camera c(R"({"wait_acks": 2, "wait_ms": 6000, "wait_gap_ms": 30})");
    const auto t0 = clock_type::now();
    send(*c.b, 0, read_cmd(0x4004, 4), 5);
    auto acks = c.after(3);
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(60));
    ASSERT_EQ(acks.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(acks[k].code, 0x04);
        EXPECT_EQ(acks[k].size, 4u);
        EXPECT_EQ(acks[k].value(), 6000u) << "big-endian wait time";
        EXPECT_EQ(acks[k].tag, 5);
    }
    EXPECT_EQ(acks[2].code, 0x00);
    EXPECT_EQ(acks[2].value(), 0u);
}

TEST(camera_faults, EndlessWaitStopsWhenSwitchedOff)
{
    faulty_camera c(R"({"endless_wait": true, "wait_gap_ms": 2})");
    send(*c.b, 0, write_reg_cmd(0x4008, 0xD00));
    auto acks = c.after(5);
    ASSERT_GE(acks.size(), 5u);
    for (const ack& a : acks)
        EXPECT_EQ(a.code, 0x04);
    EXPECT_EQ(c.cam->master_host_id(), 0u) << "never carried out";
    c.set([](cxp_sim::camera_faults& f) { f.endless_wait = false; });
    c.b->write32(bank_reg(0, 0x12), 1);
    c.b->write32(bank_reg(0, 0x12), 0);
    acks = c.now(write_reg_cmd(0x4008, 0xD00));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].code, 0x01);
}

TEST(camera_faults, DeadConnectionsNeitherHearNorShow)
{
    faulty_camera c(R"({"dead_connections": 2})");
    EXPECT_NE(c.b->read32(bank_reg(0, 0x20)), 0u);
    EXPECT_EQ(c.b->read32(bank_reg(1, 0x20)), 0u);
    EXPECT_EQ(c.b->read32(bank_reg(1, 0x21)), 0xFFFFu);
    send(*c.b, 1, write_reg_cmd(0x4000, 1));
    EXPECT_EQ(c.b->read32(bank_reg(1, 0x34)), 0u);
    EXPECT_EQ(c.cam->commands(), 0u);
    // Revived at run time.
    c.set([](cxp_sim::camera_faults& f) { f.dead_connections = 0; });
    EXPECT_EQ(c.b->read32(bank_reg(1, 0x21)), 0u);
    send(*c.b, 1, read_cmd(0x4004, 4));
    auto acks = parse_coax(drain_coax(*c.b, 1));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].value(), 1u);
}

TEST(camera_faults, AnotherHostOwnsTheCamera)
{
    faulty_camera c(R"({"foreign_master_host_id": "0xD03"})");
    EXPECT_EQ(c.now(read_cmd(0x4008, 4))[0].value(), 0xD03u);
    EXPECT_EQ(c.now(write_reg_cmd(0x4008, 0xD00))[0].code, 0x01);
    EXPECT_EQ(c.now(read_cmd(0x4008, 4))[0].value(), 0xD03u);
    EXPECT_EQ(c.cam->master_host_id(), 0u);
}

TEST(camera_faults, BoardDestroyedWithAcknowledgesPending)
{
    // The worker stops with the board; a camera kept by the test outlives it harmlessly.
    std::shared_ptr<cxp_sim::sim_camera> kept;
    {
        faulty_camera c(R"({"late_ack_ms": 60000, "endless_wait": false})");
        for (int k = 0; k < 5; ++k)
            send(*c.b, 0, read_cmd(0x4004, 4), k);
        kept = c.cam;
    }
    EXPECT_EQ(kept->commands(), 5u);
    kept->set_faults({});
}

} // namespace
