// The board information panel: the PCIe link word decoded, and what each update reads.
#include "fw_test_support.h"

#include <ezgui/monitor_info.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>
#include <ezgui_headless.h>

#include <gtest/gtest.h>

namespace {

using namespace fw_testing;

// Checks the panel's decoder on fixed link words, then the panel itself on one simulated board.
// The second test counts the requests that reach the backend to tell a full read from a link-only
// one, and finally compares the drawn text with the values read.
TEST(MonitorInfo, DecodesLanesSpeedAndPayload)
{
    // The cases fit a word with speed in bits 0 to 2, lanes in bits 3 to 6 and a payload code from
    // bit 7 up. 0xA2 has speed code 2 for 5.0, 0x20 >> 3 = 4 lanes and payload code 1 for 128 << 1
    // = 256. Speed code 3 and payload code 5 give 0.
    const struct {
        uint32_t word;
        uint32_t lanes;
        double speed;
        uint32_t payload;
    } cases[] = {
        {0xA2, 4, 5.0, 256}, {0x09, 1, 2.5, 128}, {0x0C, 1, 8.0, 128}, {0x43, 8, 0.0, 128},
        {0x280 | 0x08 | 1, 1, 2.5, 0}, {0x180 | 0x40 | 4, 8, 8.0, 1024},
    };
    for (const auto& c : cases) {
        const pcie_link_view v = decode_pcie_link_status(c.word);
        EXPECT_EQ(v.lanes, c.lanes) << std::hex << c.word;
        EXPECT_EQ(v.speed_gbps, c.speed) << std::hex << c.word;
        EXPECT_EQ(v.max_payload, c.payload) << std::hex << c.word;
    }
}

TEST(MonitorInfo, ReadsTheLinkEveryTimeAndTheRestOnceUntilCleared)
{
    firmware_tree tree;
    inprocess_host host({board_profile(tree.folder.path() / "flash.bin", 0x80, 2)}, tree.folder.path());
    card_handle card;
    ezgui_monitor_info info(&card);
    auto requests = [&] { return host.counter->requests.load(); };

    info.update();
    EXPECT_FALSE(info.read) << "nothing without an open device";
    ASSERT_TRUE(pcie_open(&card, 0));
    // Taken after the open, so that requests made by opening the card do not count.
    uint64_t before = requests();
    info.update();
    EXPECT_EQ(requests() - before, 8u) << "two link registers, four FPGA registers, two records";
    EXPECT_TRUE(info.read);
    EXPECT_EQ(info.link_status, 0xA2u);
    EXPECT_EQ(info.fpga_status.boot_version, 2u);
    EXPECT_EQ(info.model(), "Corvane Quad CXP6");
    EXPECT_EQ(info.serial(), "CVQ4C06A2600017");

    before = requests();
    info.update();
    EXPECT_EQ(requests() - before, 2u);
    // Clearing the flag makes the next update read everything again, 8 requests instead of 2.
    info.read = false;
    before = requests();
    info.update();
    EXPECT_EQ(requests() - before, 8u);

    ezgui_testing::headless_ui ui;
    ui.frame([&] {
        ImGui::Begin("monitor");
        ImGui::LogToClipboard();
        info.draw();
        ImGui::LogFinish();
        ImGui::End();
    });
    // The PCIe lines are the link word 0xA2 decoded, as in the first case of the table above.
    for (const char* line : {"Corvane Quad CXP6", "PCIe x4, current speed 5.0 Gb/s", "PCIe MaxPayloadSize is 256 byte",
                             " GUI version   : 1.1.0"})
        EXPECT_NE(ui.clipboard.find(line), std::string::npos) << line << "\n" << ui.clipboard;
    pcie_close(&card);
}

} // namespace
