// Card discovery, identity records, interface records and link configuration names, against the in-memory
// wrappers.
#include "fake_pcie.h"

#include "log_capture.h"

#include <cxp_board/board_log.h>
#include <cxp_board/card_manager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sets the checksum over the record's first length / 4 - 2 words.
void sum_record(card_id_record& r)
{
    uint32_t words[54];
    std::memcpy(words, &r, sizeof words);
    uint64_t sum = 0;
    for (uint32_t i = 0; i + 2 < r.length / 4 && i < 52; ++i)
        sum += words[i];
    r.checksum = sum;
}

card_id_record make_record(const char* vendor, const char* model, uint32_t length = 216)
{
    card_id_record r;
    std::memset(&r, 0, sizeof r);
    r.magic = kCardIdMagic;
    r.offset = 0;
    r.length = length;
    std::memcpy(r.vendor, vendor, std::min(std::strlen(vendor), sizeof r.vendor));
    std::memcpy(r.model, model, std::min(std::strlen(model), sizeof r.model));
    sum_record(r);
    return r;
}

std::vector<uint8_t> flash_with(const card_id_record& r)
{
    std::vector<uint8_t> flash(4096, 0xFF);
    std::memcpy(flash.data(), &r, sizeof r);
    return flash;
}

class CardManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pcie::reset();
        card_table = card_table_t{};
    }
    log_capture log;
};

TEST(CardIdRecord, Check)
{
    const card_id_record good = make_record("Acme", "Grabber");
    EXPECT_TRUE(check_card_record(good));

    // resum: the checksum is made to match the change, so only the other checks can refuse the record.
    struct Case {
        const char* what;
        void (*change)(card_id_record&);
        bool resum;
        bool accepted;
    } cases[] = {
        {"bad magic", [](card_id_record& r) { r.magic = 0xFF000166; }, true, false},
        {"bad checksum", [](card_id_record& r) { r.checksum += 1; }, false, false},
        {"changed text", [](card_id_record& r) { r.vendor[0] = 'X'; }, false, false},
        {"reserved bytes are summed too", [](card_id_record& r) { r.reserved[67] = 9; }, false, false},
        {"length 0", [](card_id_record& r) { r.length = 0; }, true, false},
        {"length 4", [](card_id_record& r) { r.length = 4; }, true, false},
        {"length 8", [](card_id_record& r) { r.length = 8; }, true, true},
        {"length 100", [](card_id_record& r) { r.length = 100; }, true, true},
        {"length 220", [](card_id_record& r) { r.length = 220; }, true, false},
        {"record ends at the window's last byte", [](card_id_record& r) { r.offset = 0x100000 - 217; }, true, true},
        {"record reaches the window's end", [](card_id_record& r) { r.offset = 0x100000 - 216; }, true, false},
        // offset + length + 1 wraps to a small number in 32 bits; summed in 64 bits it lies far outside.
        {"offset wraps", [](card_id_record& r) { r.offset = 0xFFFFFFF0; }, true, false},
    };
    for (const auto& c : cases) {
        card_id_record r = good;
        c.change(r);
        if (c.resum)
            sum_record(r);
        EXPECT_EQ(check_card_record(r), c.accepted) << c.what;
    }
}

TEST_F(CardManager, TwoBoardsWithAndWithoutIdentityRecords)
{
    auto a = fake_pcie::make_board(0x81, "PQ0001 extra");
    a.flash = flash_with(make_record("Acme Vision", "AV-4"));
    auto b = fake_pcie::make_board(0x80, "PQ0002");
    b.status.topology = 0;
    b.status.link_count = 2;
    b.info.fpga_version = 0x0003000A;
    b.flash = flash_with(make_record("Bad", "Sum"));
    reinterpret_cast<card_id_record*>(b.flash.data())->checksum ^= 1;
    fake_pcie::get().boards = {a, b};

    ASSERT_TRUE(enum_cards());
    EXPECT_EQ(card_table.count, 2u);
    EXPECT_TRUE(fake_pcie::get().open_handles.empty()) << "the scan leaves no handle open";
    EXPECT_TRUE(log.has("DMA Version: 01010003\n"));
    EXPECT_TRUE(log.has("Card 0 (PQ0001): Boot Version V1\n"));
    EXPECT_TRUE(log.has("### Link cards num 2 \n"));
    EXPECT_EQ(card_table.cards[1].id_record.magic, 0u);

    std::array<interface_record, kMaxInterfaceRecords> records;
    ASSERT_EQ(build_interface_records(nullptr, records), 2u);
    EXPECT_EQ(records[0].interface_id, "Corvane Quad CXP12(PQ0001)");
    EXPECT_EQ(records[0].product_id, "PQ0001");
    EXPECT_EQ(records[0].vendor, "Acme Vision");
    EXPECT_EQ(records[0].model, "AV-4");
    EXPECT_EQ(records[0].board_type_text, "385");
    EXPECT_EQ(records[0].device_count, 4u);
    EXPECT_EQ(records[0].fpga_version_text, "2.5");
    EXPECT_EQ(records[1].vendor, "Brenly");
    EXPECT_EQ(records[1].model, "Quad CXP-6");
    EXPECT_EQ(records[1].display_model, "Corvane Quad CXP12");
    EXPECT_EQ(records[1].device_count, 1u);
    EXPECT_EQ(records[1].fpga_version_text, "3.10");
    EXPECT_EQ(records[1].card_index, 1u);
}

TEST_F(CardManager, UnknownBoardTypeAndUnterminatedTexts)
{
    auto a = fake_pcie::make_board(0x80, "");
    a.info.board_type = 395;
    std::memset(a.info.product_id, 'Z', sizeof a.info.product_id);   // 16 characters, no NUL
    std::memset(a.info.model, 'M', sizeof a.info.model);             // 64 characters, no NUL
    auto rec = make_record("", "");
    std::memset(rec.vendor, 'V', sizeof rec.vendor);
    std::memset(rec.model, 'W', sizeof rec.model);
    sum_record(rec);
    auto b = fake_pcie::make_board(0x80, "X");
    b.info.board_type = 395;
    b.flash = flash_with(rec);
    fake_pcie::get().boards = {a, b};
    ASSERT_TRUE(enum_cards());
    std::array<interface_record, kMaxInterfaceRecords> records;
    ASSERT_EQ(build_interface_records(nullptr, records), 2u);
    EXPECT_EQ(records[0].product_id, std::string(16, 'Z'));
    EXPECT_EQ(records[0].display_model, std::string(64, 'M'));
    EXPECT_EQ(records[0].interface_id, std::string(64, 'M') + "(" + std::string(16, 'Z') + ")");
    EXPECT_EQ(records[0].model, "");
    EXPECT_EQ(records[0].vendor, "Brenly");
    EXPECT_EQ(records[1].vendor, std::string(64, 'V'));
    EXPECT_EQ(records[1].model, std::string(64, 'W'));
}

TEST_F(CardManager, NineBoardsKeepEight)
{
    for (int i = 0; i < 9; ++i)
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, ("B" + std::to_string(i)).c_str()));
    ASSERT_TRUE(enum_cards());
    EXPECT_EQ(card_table.count, 8u);
    EXPECT_EQ(card_product_id(7), "B7");
    EXPECT_TRUE(fake_pcie::get().open_handles.empty());
}

TEST_F(CardManager, RefusedScans)
{
    struct Case {
        const char* what;
        uint32_t boards, boot, stage2;
        const char* message;
    } cases[] = {
        {"no board", 0, 1, 1, "Can't create PCIe Device!\n"},
        {"boot V0", 2, 0, 1, "Boot fireware V0 is too old, please update to V1 or V2\n"},
        {"boot V3", 1, 3, 1, "Boot fireware V0 is too old"},
        {"no stage-2", 1, 2, 0, "Stage2 fireware load error, please use tool to solve the problem\n"},
    };
    for (const auto& c : cases) {
        fake_pcie::reset();
        log.clear();
        card_table.count = 5;   // what an earlier scan left
        for (uint32_t i = 0; i < c.boards; ++i) {
            auto b = fake_pcie::make_board(0x80, "S");
            if (i == c.boards - 1) {
                b.status.boot_version = c.boot;
                b.status.stage2_id = c.stage2;
            }
            fake_pcie::get().boards.push_back(b);
        }
        EXPECT_FALSE(enum_cards()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what;
        EXPECT_EQ(card_table.count, 5u) << c.what;
        EXPECT_FALSE(log.has("Link cards num")) << c.what;
    }
}

TEST_F(CardManager, RescanNeverKeepsAnotherCardsIdentity)
{
    auto a = fake_pcie::make_board(0x81, "A");
    a.flash = flash_with(make_record("Old Vendor", "Old"));
    fake_pcie::get().boards = {a};
    ASSERT_TRUE(enum_cards());
    ASSERT_EQ(card_table.cards[0].id_record.magic, kCardIdMagic);

    // Another board now sits at position 0 and its flash cannot be read.
    fake_pcie::get().boards = {fake_pcie::make_board(0x80, "B")};
    ASSERT_TRUE(enum_cards());
    std::array<interface_record, kMaxInterfaceRecords> records;
    ASSERT_EQ(build_interface_records(nullptr, records), 1u);
    EXPECT_EQ(records[0].vendor, "Brenly");
    EXPECT_EQ(records[0].model, "Quad CXP-6");
}

TEST(LinkConfigName, CodesAndNames)
{
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0, "Default"},          {1, "Auto"},
        {0x10028, "CXP1_X1"},    {0x10038, "CXP3_X1"},    {0x10048, "CXP6_X1"},   {0x10050, "CXP10_X1"},
        {0x10058, "CXP12_X1"},   {0x20048, "CXP6_X2"},    {0x30050, "CXP10_X3"},  {0x40038, "CXP3_X4"},
        {0x40048, "CXP6_X4"},    {0x40058, "CXP12_X4"},
        {0x10030, "Unknown configuration"},   // CXP-2
        {0x10040, "Unknown configuration"},   // CXP-5
        {0x50048, "Unknown configuration"},   // five links
        {0x00048, "Unknown configuration"},   // no link
        {2, "Unknown configuration"},
        {0x1040048, "Unknown configuration"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(link_config_name(c.code), c.name) << std::hex << c.code;

}

} // namespace
