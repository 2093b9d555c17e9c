// The register windows in a headless ImGui context: padding, distinct widgets of the two windows, empty
// windows, the JSON list's bounds, board register writes and reads through the driver in process, and camera
// register writes and reads over a negotiated connection, a failed read shown as failed.
#include <cxp_probe/main_window.h>
#include <cxp_probe/panels.h>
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

#include <functional>
#include <string>

namespace {

// These tests load register lists from JSON, draw the windows without a display and check the
// text, the widget ids and the values behind them. Where a register is accessed, a simulated board
// is installed as the driver backend first, the card is opened on it, and button clicks send the
// accesses; the card is closed before the earlier backend returns. This shared list gives one
// address as hex text and one as a plain number, 8196 being 0x2004, and pairs a one-letter name
// with an eight-letter one.
const char* const LIST = R"([{"name": "a", "address": "0x2020"}, {"name": "abcdefgh", "address": 8196}])";

// Writes `value` to register `row` with its Write button, clears the shown value and reads it back with its Read
// button ("Write <name> <window>"); the value shown afterwards.
int32_t write_and_read_back(ezgui_testing::headless_ui& ui, reg_access& regs, std::size_t row, int32_t value,
                            const std::function<void()>& body)
{
    const std::string suffix = regs.registers[row].name + " " + regs.window_name;
    regs.values[row] = value;
    EXPECT_TRUE(ui.click("Write " + suffix, body));
    // Without this reset a read that did nothing would still return the value just written.
    regs.values[row] = 0;
    EXPECT_TRUE(ui.click("Read " + suffix, body));
    return regs.values[row];
}

TEST(RegisterWindows, NamesArePaddedSoTheAddressesLineUp)
{
    ezgui_testing::headless_ui ui;
    // The null card is enough here, because no button is clicked and so no register is accessed.
    card_reg_access card(nullptr);
    card.window_name = "card";
    ASSERT_TRUE(card.load(LIST));
    ui.frame([&] {
        ImGui::Begin("regs");
        // ImGui's log collects the text of the widgets drawn until LogFinish, which hands it to
        // the clipboard, so the drawn text can be searched as a string.
        ImGui::LogToClipboard();
        card.draw();
        ImGui::LogFinish();
        ImGui::End();
    });
    // The short name is filled up to the eight characters of the longest one before the separator,
    // so both colons land in the same column.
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
    // ImGui shows only the part of a label before the ## but hashes the whole label into the id.
    // The window name at the end therefore keeps two equally named registers from sharing one
    // button state.
    EXPECT_NE(w->GetID("Write##a       card"), w->GetID("Write##a       camera"));
    EXPECT_TRUE(ui.has("Write a card"));
    EXPECT_TRUE(ui.has("Write a camera"));
}

TEST(RegisterWindows, ShowNothingWithoutAList)
{
    ezgui_testing::headless_ui ui;
    card_reg_access card(nullptr);
    // The refused inputs are a null text, broken JSON, an object instead of an array, a negative
    // address, 0x100000000 (one past the largest 32-bit value), a fractional address and an entry
    // without a name. An empty array is a valid list with no rows.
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
        // The message substitutes a word for the null case, since a null char pointer must not be
        // streamed.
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
    // The backend is process-wide state, so the old one is kept for the end of the test. The inner
    // scope makes the card and the window go away while the simulated board is still installed.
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
        // The value needs more than 16 bits: 668449 is 0xA3321, and a path that kept only the low
        // half would give back 13089.
        EXPECT_EQ(write_and_read_back(ui, regs, 0, 668449, body), 668449);
        pcie_close(&card);
    }
    cxp::devif::set_backend(previous);
}

TEST(RegisterWindows, CameraRegistersOverTheConnectionAndAFailedReadStaysVisible)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board_from_profile_text(
        R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1},
"cameras": [{"links": [0, 1]}]})"));
    auto previous = cxp::devif::set_backend(std::make_shared<kdf_host::inprocess_boards>(std::move(boards)));
    {
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        // Standard output is captured while the panel connects and the registers are used; each
        // capture has to be ended by GetCapturedStdout before another may start.
        testing::internal::CaptureStdout();
        {
            ezgui_menu_probe_main main(&card);
            main.cxp->requested = true;
            // The connection advances only through tick_all, so the wait condition ticks the panel
            // itself. Both fields are tested because a cleared request alone does not mean that
            // discovery has ended.
            ASSERT_TRUE(ezgui_testing::wait_for([&] {
                main.tick_all();
                return !main.cxp->requested && !main.cxp->discovery;
            }));
            // The wait ends on failure as well as on success; the device tells the two apart.
            ASSERT_TRUE(main.cxp->device);

            camera_reg_access regs(&card);
            regs.window_name = "camera";
            // TestErrorCountSelector keeps what is written; the second address is none of the camera's.
            ASSERT_TRUE(regs.load(
                R"([{"name": "selector", "address": "0x4020"}, {"name": "nowhere", "address": "0xFFFFFF00"}])"));
            ezgui_testing::headless_ui ui;
            auto body = [&] {
                ImGui::Begin("regs");
                // Logging inside the body refreshes the clipboard with each frame, so later
                // searches see the latest frame's text.
                ImGui::LogToClipboard();
                regs.draw();
                ImGui::LogFinish();
                ImGui::End();
            };
            ui.frame(body);
            EXPECT_EQ(write_and_read_back(ui, regs, 0, 2, body), 2);

            // A non-zero marker distinguishes a value left alone from one that a failed read
            // overwrote with zero.
            regs.values[1] = 1234;
            // The click's result says that the button was found and pressed, not that the register
            // read succeeded.
            ASSERT_TRUE(ui.click("Read nowhere camera", body));
            // One more frame is drawn so that the logged text comes from after the failure, which
            // also shows that the message persists beyond the click.
            ui.frame(body);
            EXPECT_EQ(regs.values[1], 1234) << "a failed read is not shown as a value";
            EXPECT_NE(ui.clipboard.find("Read failed"), std::string::npos) << ui.clipboard;
            // Equal first and last positions mean a single occurrence. This relies on the check
            // before it, as two searches that find nothing would be equal too.
            EXPECT_EQ(ui.clipboard.find("Read failed"), ui.clipboard.rfind("Read failed")) << "only the failed row";

            ASSERT_TRUE(ui.click("Read selector camera", body));
            EXPECT_EQ(regs.values[0], 2);
        }
        testing::internal::GetCapturedStdout();
        // The panel was destroyed at the end of the inner scope, while the card handle is still
        // open.
        EXPECT_EQ(card.camera, nullptr) << "the panel's device is gone with the panel";
        pcie_close(&card);
    }
    cxp::devif::set_backend(previous);
}

// The handle is never opened, so the read must return false and leave the caller's variable at its
// marker value.
TEST(RegisterWindows, BoardReadsFailWhileTheBoardIsClosed)
{
    card_handle card;
    card_reg_access regs(&card);
    uint32_t value = 77;
    EXPECT_FALSE(regs.read(0x2803, &value));
    EXPECT_EQ(value, 77u);
}

} // namespace
