// The per-card settings file, against the in-memory wrappers and real files in a temporary folder.
#include "fake_pcie.h"

#include <cxp_board/card_ini.h>
#include <cxp_board/card_regs.h>

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class CardIni : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "SN1"));
        fake_pcie::get().boards[0].regs[cxp_reg::pocxp_control] = 0x55;
        folder_ = dir_.path().string() + "/";
        set_producer_folder(folder_);
    }
    void TearDown() override
    {
        close_card(&card);
        set_producer_folder("");
    }
    void write_ini(const std::string& text) { std::ofstream(folder_ + kCardIniName) << text; }
    uint32_t pocxp() { return fake_pcie::get().boards[0].regs[cxp_reg::pocxp_control]; }

    cxp::test::temp_folder dir_{"board_ini"};
    std::string folder_;
    card_handle card;
    uint32_t mode = 77;
    uint32_t codes[4] = {11, 22, 33, 44};
};

TEST_F(CardIni, MissingFileKeepsCallerValues)
{
    EXPECT_EQ(load_card_ini(&card, 0, 1, &mode, codes), 0);
    EXPECT_TRUE(card_is_open(&card));
    EXPECT_EQ(mode, 77u);
    EXPECT_EQ(codes[0], 11u);
    EXPECT_EQ(codes[3], 44u);
    EXPECT_EQ(pocxp(), 0x55u) << "Power over CoaXPress is not touched";
    EXPECT_EQ(card.open_user_set, 0);
    EXPECT_TRUE(card.settings_path.empty());
}

TEST_F(CardIni, MissingHandleAndMissingBoard)
{
    EXPECT_EQ(load_card_ini(nullptr, 0, 1, &mode, codes), -1006);
    write_ini("[Interface]\nCXP_Mode=3\nCxpLinkConfiguration_A=65608\n");
    // The board does not open: the file is read all the same, the register write is skipped.
    EXPECT_EQ(load_card_ini(&card, 5, 1, &mode, codes), -1017);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(codes[0], 0x10048u);
    EXPECT_FALSE(card_is_open(&card));
}

TEST_F(CardIni, Values)
{
    struct Case {
        const char* what;
        const char* text;
        uint32_t board_class;
        uint32_t mode;
        uint32_t codes[4];
        uint32_t pocxp;
    } cases[] = {
        {"empty file: defaults", "", 1, 1, {0, 0, 0, 0}, 0x55},
        {"power off", "[Interface]\nPocxpDefault=0\n", 1, 1, {0, 0, 0, 0}, 0xAA},
        {"power on", "[Interface]\nPocxpDefault=1\n", 1, 1, {0, 0, 0, 0}, 0},
        {"power left alone", "[Interface]\nPocxpDefault=5\n", 1, 1, {0, 0, 0, 0}, 0x55},
        {"power not numeric", "[Interface]\nPocxpDefault=off\n", 1, 1, {0, 0, 0, 0}, 0x55},
        {"class 1 mode", "[Interface]\nCXP_Mode=4\nCXP_Mode_Enhanced=9\n", 1, 4, {0, 0, 0, 0}, 0x55},
        {"enhanced mode", "[Interface]\nCXP_Mode=4\nCXP_Mode_Enhanced=9\n", 2, 9, {0, 0, 0, 0}, 0x55},
        {"enhanced default", "[Interface]\nCXP_Mode=4\n", 3, 0, {0, 0, 0, 0}, 0x55},
        {"bad mode reads default", "[Interface]\nCXP_Mode=fast\n", 1, 1, {0, 0, 0, 0}, 0x55},
        {"link codes",
         "[interface]\ncxplinkconfiguration_b=262216\nCxpLinkConfiguration_A=1\nCxpLinkConfiguration_D=0x20058\n"
         "CxpLinkConfiguration_C=abc\n",
         1, 1, {1, 0x40048, 0, 0x20058}, 0x55},
    };
    for (const auto& c : cases) {
        fake_pcie::get().boards[0].regs[cxp_reg::pocxp_control] = 0x55;
        write_ini(c.text);
        uint32_t m = 77;
        uint32_t k[4] = {11, 22, 33, 44};
        EXPECT_EQ(load_card_ini(&card, 0, c.board_class, &m, k), 0) << c.what;
        EXPECT_EQ(m, c.mode) << c.what;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(k[i], c.codes[i]) << c.what << " code " << i;
        EXPECT_EQ(pocxp(), c.pocxp) << c.what;
    }
}

TEST_F(CardIni, UserSetSwitch)
{
    write_ini("[SystemInfo]\nOpenUserSet=7\n");
    EXPECT_EQ(load_card_ini(&card, 0, 1, &mode, codes), 0);
    EXPECT_EQ(card.open_user_set, 1);
    EXPECT_EQ(card.userset_folder, folder_ + "/userset/");
    EXPECT_EQ(card.settings_path, folder_ + kCardIniName);
    EXPECT_EQ(card.if_userset_names[7], "userset_if_7");
    EXPECT_EQ(card.dev_userset_names[31], "userset_dev_31");
    EXPECT_EQ(open_userset_if_key(1), "open_userset_if_1");
    EXPECT_EQ(open_userset_dev_key(1, 2), "open_userset_dev_6");
}

TEST_F(CardIni, ReloadClosesTheEarlierDriverHandle)
{
    write_ini("[Interface]\nPocxpDefault=0\n");
    ASSERT_EQ(load_card_ini(&card, 0, 1, &mode, codes), 0);
    const auto first = card.dev_handle;
    ASSERT_EQ(load_card_ini(&card, 0, 1, &mode, codes), 0);
    EXPECT_NE(card.dev_handle, first);
    EXPECT_EQ(fake_pcie::get().open_handles.size(), 1u) << "the first driver handle is closed, not leaked";
}

} // namespace
