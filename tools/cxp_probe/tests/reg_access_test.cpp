// The register windows in a headless ImGui context: padding, distinct widgets of the two windows, empty
// windows, the JSON list's bounds, and board register writes and reads through the driver in process.
#include <cxp_probe/reg_access.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_sim/board_factory.h>
#include <ezgui_headless.h>
#include <kdf_host/inprocess.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

namespace {

const char* const LIST = R"([{"name": "a", "address": "0x2020"}, {"name": "abcdefgh", "address": 8196}])";

TEST(RegisterWindows, NamesArePaddedSoTheAddressesLineUp)
{
    ezgui_testing::headless_ui ui;
    card_reg_access card(nullptr);
    card.window_name = "card";
    ASSERT_TRUE(card.load(LIST));
    ui.frame([&] {
        ImGui::Begin("regs");
        ImGui::LogToClipboard();
        card.draw();
        ImGui::LogFinish();
        ImGui::End();
    });
    EXPECT_NE(ui.clipboard.find("a        : 0x00002020"), std::string::npos) << ui.clipboard;
    EXPECT_NE(ui.clipboard.find("abcdefgh : 0x00002004"), std::string::npos) << ui.clipboard;
}

TEST(RegisterWindows, TheSameNameInBothWindowsGivesDistinctWidgets)
{
    ezgui_testing::headless_ui ui;
    card_reg_access card(nullptr);
    camera_reg_access camera(nullptr);
    card.window_name = "card";
    camera.window_name = "camera";
    ASSERT_TRUE(card.load(LIST));
    ASSERT_TRUE(camera.load(LIST));
    ui.frame([&] {
        ImGui::Begin("regs");
        card.draw();
        camera.draw();
        ImGui::End();
    });
    ImGuiWindow* w = ImGui::FindWindowByName("regs");
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->GetID("Write##a       card"), w->GetID("Write##a       camera"));
    EXPECT_TRUE(ui.has("Write a card"));
    EXPECT_TRUE(ui.has("Write a camera"));
}

TEST(RegisterWindows, ShowNothingWithoutAList)
{
    ezgui_testing::headless_ui ui;
    card_reg_access card(nullptr);
    const struct {
        const char* text;
        bool loads;
    } cases[] = {{nullptr, false},
                 {"not json", false},
                 {R"({"name": "a"})", false},
                 {R"([{"name": "a", "address": -1}])", false},
                 {R"([{"name": "a", "address": "0x100000000"}])", false},
                 {R"([{"name": "a", "address": 1.5}])", false},
                 {R"([{"address": 4}])", false},
                 {"[]", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(card.load(c.text), c.loads) << (c.text ? c.text : "null");
        ui.frame([&] {
            ImGui::Begin("empty");
            card.draw();
            ImGui::End();
        });
        EXPECT_TRUE(ui.items.empty());
    }
}

TEST(RegisterWindows, WriteAndReadBoardRegistersThroughTheDriver)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board_from_profile_text(
        R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1}})"));
    auto previous = cxp::devif::set_backend(std::make_shared<kdf_host::inprocess_boards>(std::move(boards)));
    {
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        card_reg_access regs(&card);
        regs.window_name = "card";
        // The trigger period register keeps what is written.
        ASSERT_TRUE(regs.load(R"([{"name": "period", "address": "0x2803"}])"));
        ezgui_testing::headless_ui ui;
        auto body = [&] {
            ImGui::Begin("regs");
            regs.draw();
            ImGui::End();
        };
        ui.frame(body);
        regs.values[0] = 668449;
        ASSERT_TRUE(ui.click("Write period card", body));
        regs.values[0] = 0;
        ASSERT_TRUE(ui.click("Read period card", body));
        EXPECT_EQ(regs.values[0], 668449);
        pcie_close(&card);
    }
    cxp::devif::set_backend(previous);
}

} // namespace
