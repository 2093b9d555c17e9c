// Register windows, relocation and the locked accessors, against the in-memory wrappers.
#include "fake_pcie.h"

#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

namespace {

class CardRegs : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "SN1"));
        ASSERT_TRUE(pcie_open(&card, 0));
    }
    void TearDown() override { pcie_close(&card); }

    uint32_t reg(uint32_t index) { return fake_pcie::get().boards[0].regs[index]; }

    card_handle card;
};

TEST(CardRegRelocation, Table)
{
    struct Case {
        uint32_t index, channel, port, expected;
    } cases[] = {
        {0x2010, 2, 0, 0x2210},  {0x2000, 7, 0, 0x2700},  {0x20FF, 1, 5, 0x21FF},   // per channel, 0x100 apart
        {0x2805, 0, 3, 0x2B05},  {0x2800, 6, 1, 0x2900},  {0x28FF, 0, 7, 0x2FFF},   // per port
        {0x24, 1, 0, 0x34},      {0x20, 3, 2, 0x50},      {0x2F, 7, 7, 0x9F},       // per channel, 0x10 apart
        {0x1F, 5, 5, 0x1F},      {0x30, 5, 5, 0x30},      {0x2100, 5, 5, 0x2100},   // just outside: board-wide
        {0x27FF, 5, 5, 0x27FF},  {0x2900, 5, 5, 0x2900},  {0x300, 3, 3, 0x300},
        {0x1008, 2, 2, 0x1008},  // per-link bank is never relocated
    };
    for (const auto& c : cases)
        EXPECT_EQ(relocate_card_reg(c.index, c.channel, c.port), c.expected)
            << std::hex << "index 0x" << c.index << " channel " << c.channel << " port " << c.port;
}

TEST_F(CardRegs, AccessorsRelocateByHandleChannelAndPort)
{
    card.dma_channel = 2;
    card.port_index = 3;
    fake_pcie::get().boards[0].regs[0x2210] = 0xABCD;
    EXPECT_EQ(read_card_reg(&card, 0x2010), 0xABCDu);
    write_card_reg(&card, 0x2805, 1);
    EXPECT_EQ(reg(0x2B05), 1u);
    write_card_reg(&card, 0x24, 9);
    EXPECT_EQ(reg(0x44), 9u);
    write_link_reg(&card, 2, 0x12, 7);   // link bank: 0x1000 + 2 x 0x100 + 0x12, whatever the channel
    EXPECT_EQ(reg(0x1212), 7u);
    fake_pcie::get().boards[0].regs[0x1320] = 5;
    EXPECT_EQ(read_link_reg(&card, 3, 0x20), 5u);
}

TEST_F(CardRegs, SetAndGetCardReg)
{
    const uint8_t two[] = {0x34, 0x12};
    EXPECT_EQ(set_card_reg(&card, 0x500, two, 2), 0);
    EXPECT_EQ(reg(0x500), 0x1234u);
    const uint8_t four[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(set_card_reg(&card, 0x501, four, 4), 0);
    EXPECT_EQ(reg(0x501), 0x12345678u);
    const uint8_t five[5] = {};
    EXPECT_EQ(set_card_reg(&card, 0x502, five, 5), -2);
    EXPECT_EQ(set_card_reg(&card, 0x502, nullptr, 2), -1);
    EXPECT_EQ(set_card_reg(&card, 0x502, two, 0), -1);
    EXPECT_EQ(set_card_reg(nullptr, 0x502, two, 2), -1);
    EXPECT_EQ(fake_pcie::get().boards[0].regs.count(0x502), 0u);

    uint8_t out[8];
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(get_card_reg(&card, 0x501, out, 3), 0);
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[2], 0x34);
    EXPECT_EQ(out[3], 0xEE);   // only size bytes
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(get_card_reg(&card, 0x501, out, 8), 0);   // too large: nothing copied, still 0
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(get_card_reg(&card, 0x501, nullptr, 4), -1);
}

TEST_F(CardRegs, ClosedHandleDoesNothingAndReadsZero)
{
    fake_pcie::get().boards[0].regs[0x40] = 3;
    card_handle closed;
    write_card_reg(&closed, 0x40, 1);
    write_link_reg(&closed, 0, 0x15, 1);
    EXPECT_EQ(read_card_reg(&closed, 0x40), 0u);
    EXPECT_EQ(read_link_reg(&closed, 0, 0x10), 0u);
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(set_card_reg(&closed, 0x40, buf, 4), -1);
    EXPECT_EQ(get_card_reg(&closed, 0x40, buf, 4), -1);
    EXPECT_EQ(buf[0], 1);
    EXPECT_TRUE(fake_pcie::get().log.empty());
    EXPECT_EQ(reg(0x40), 3u);
}

TEST_F(CardRegs, ResetLinksWritesSpeedsThenTheFourSteps)
{
    reset_links(&card, 0b1010, 0x58, 2);
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& r : fake_pcie::requests("write"))
        writes.emplace_back(r.a, r.b);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0xA01, 0x58}, {0xA03, 0x58}, {0x108, 0b1010}, {0x109, 0b1010}, {0x10A, 0b1010}, {0x10B, 0b1010}};
    EXPECT_EQ(writes, expected);
}

} // namespace
