// The library against simulated boards served by the driver: a real host process on a private runtime folder
// (discovery, boot checks, a DMA run) and the in-process boards where the test must reach the board itself
// (a user interrupt).
#include "log_capture.h"

#include <cxp_board/board_log.h>
#include <cxp_board/card_ini.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <cxp_sim/board.h>
#include <cxp_sim/board_factory.h>
#include <host_process.h>
#include <kdf_host/inprocess.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace devif = cxp::devif;
using namespace std::chrono_literals;

namespace {

std::string profile(unsigned device_id, unsigned links, unsigned topology, unsigned boot = 1, unsigned stage2 = 1,
                    double frame_rate = 200)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"device_id": "0x%X", "vendor_id": "0x1DED", "links": %u, "topology": %u, "port_version": %u,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": %u}, "frame_rate": %g})",
                  device_id, links, topology, boot, stage2, frame_rate);
    return text;
}


class WithHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_table = card_table_t{};
    }
    log_capture log;
};

TEST_F(WithHost, TwoBoardsOfDifferentDeviceIds)
{
    host_testing::host_process host({profile(0x80, 4, 4), profile(0x83, 2, 2)});
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_TRUE(enum_cards());
    ASSERT_EQ(card_table.count, 2u);
    EXPECT_TRUE(log.has("DMA Version: 01010003\n"));
    EXPECT_TRUE(log.has("### Link cards num 2 \n"));

    const auto& s0 = card_table.cards[0].fpga_status;
    const auto& s1 = card_table.cards[1].fpga_status;
    EXPECT_EQ(s0.device_id, 0x80u);
    EXPECT_EQ(s0.link_count, 4u);
    EXPECT_EQ(s0.topology, 4u);
    EXPECT_EQ(s1.device_id, 0x83u);
    EXPECT_EQ(s1.link_count, 2u);
    EXPECT_EQ(s1.topology, 2u);

    std::array<interface_record, kMaxInterfaceRecords> records;
    ASSERT_EQ(build_interface_records(nullptr, records), 2u);
    EXPECT_EQ(records[0].board_type, 384u);
    EXPECT_EQ(records[0].display_model, "Corvane Quad CXP6");
    EXPECT_EQ(records[0].fpga_version_text, "2.7");
    EXPECT_EQ(records[0].device_count, 4u);
    EXPECT_EQ(records[1].board_type, 387u);
    EXPECT_EQ(records[1].display_model, "Corvane Quad CXP12 Enhanced");
    EXPECT_EQ(records[1].device_count, 2u);
    EXPECT_EQ(records[1].interface_id, "Corvane Quad CXP12 Enhanced(" + records[1].product_id + ")");
    // These boards carry no identity record: the maker's defaults stand.
    EXPECT_EQ(records[0].vendor, "Brenly");
    EXPECT_EQ(records[0].model, "Quad CXP-6");
    EXPECT_EQ(records[1].model, "Quad CXP-12 Enhanced");

    // A register written through one card handle reads back through another, relocated by each one's port.
    card_handle a, b;
    ASSERT_TRUE(pcie_open(&a, 1));
    ASSERT_TRUE(pcie_open(&b, 1));
    a.port_index = a.dma_channel = 1;
    write_card_reg(&a, cxp_reg::trig_period, 4321);
    EXPECT_EQ(read_card_reg(&b, 0x2903), 4321u);
    EXPECT_EQ(close_card(&a), 0);
    EXPECT_EQ(close_card(&b), 0);
}

TEST_F(WithHost, BoardWithBootVersion0IsRefused)
{
    // The second board booted an image of version 0: the scan fails on it, and no card count is stored.
    host_testing::host_process host({profile(0x81, 4, 4), profile(0x80, 4, 4, 0, 1)});
    ASSERT_TRUE(host.ready()) << host.log();
    EXPECT_FALSE(enum_cards());
    EXPECT_TRUE(log.has("Card 1 (")) << "both cards are listed first";
    EXPECT_TRUE(log.has("Boot fireware V0 is too old, please update to V1 or V2\n"));
    EXPECT_FALSE(log.has("Link cards num"));
    EXPECT_EQ(card_table.count, 0u);
}

TEST_F(WithHost, DmaRunFromTheLibrary)
{
    host_testing::host_process host({profile(0x81, 4, 4, 1, 1, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    card.port_index = card.dma_channel = 1;

    constexpr uint32_t lines = 16, line_bytes = 256, buffer_count = 3;
    ds_param param;
    param.xsize = line_bytes;
    param.ysize = lines;
    param.ddr_line_size = line_bytes;
    param.dma_line_size = line_bytes;
    param.dma_stride_size = line_bytes;
    ASSERT_EQ(dma_set_param(&card, &param), 0);
    EXPECT_EQ(read_card_reg(&card, cxp_reg::ch_lines), lines);
    EXPECT_EQ(ioctl_read_reg(&card, 0x2115), lines) << "channel 1's window";

    std::vector<std::vector<uint8_t>> buffers(buffer_count, std::vector<uint8_t>(lines * line_bytes, 0xEE));
    std::vector<uint64_t> addresses;
    for (auto& b : buffers)
        addresses.push_back(reinterpret_cast<uintptr_t>(b.data()));
    uint32_t index = 0, count = 0;
    ASSERT_EQ(dma_start(&card, addresses.data(), buffer_count, lines * line_bytes), 0);
    EXPECT_EQ(dma_get_buf(&card, &index, &count), -1) << "nothing completed yet";
    for (uint32_t i = 0; i < buffer_count; ++i)
        ASSERT_EQ(dma_add_buf(&card, i), 0);

    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    other.port_index = other.dma_channel = 1;
    EXPECT_EQ(dma_start(&other, addresses.data(), buffer_count, lines * line_bytes), -4) << "channel busy";
    pcie_close(&other);

    int checked = 0;
    for (int round = 0; round < 100 && checked < 6; ++round) {
        ASSERT_EQ(card.frame_event.wait(10s), cxp::os::WaitResult::signalled);
        if (dma_get_buf(&card, &index, &count) != 0)
            continue;
        ASSERT_LT(index, buffer_count);
        const auto& frame = buffers[index];
        // The frame number modulo 256 from the first byte (31 is invertible modulo 256).
        uint32_t f = 0;
        while (cxp_sim::pattern_byte(f, 0, 0) != frame[0] && f < 256)
            ++f;
        ASSERT_LT(f, 256u);
        for (uint32_t r = 0; r < lines; ++r)
            for (uint32_t c = 0; c < line_bytes; ++c)
                ASSERT_EQ(frame[r * line_bytes + c], cxp_sim::pattern_byte(f, r, c))
                    << "buffer " << index << " row " << r << " column " << c;
        std::fill(buffers[index].begin(), buffers[index].end(), 0xEE);
        ASSERT_EQ(dma_add_buf(&card, index), 0);
        ++checked;
    }
    EXPECT_GE(checked, 6);
    EXPECT_EQ(dma_stop(&card), 0);
    EXPECT_EQ(dma_stop(&card), -1) << "no longer running";
    EXPECT_EQ(close_card(&card), 0);
}

TEST_F(WithHost, SettingsFileSwitchesPowerOverCoaXPress)
{
    host_testing::host_process host({profile(0x80, 4, 4)});
    ASSERT_TRUE(host.ready()) << host.log();
    cxp::test::temp_folder folder;
    const std::string producer = folder.path().string() + "/";
    set_producer_folder(producer);
    card_handle card;
    uint32_t mode = 0, codes[4] = {};
    for (const auto& [value, expected] : {std::pair{"0", 0xAAu}, std::pair{"1", 0u}}) {
        folder.write(kCardIniName, std::string("[Interface]\nPocxpDefault=") + value +
                                       "\nCxpLinkConfiguration_B=262216\n");
        ASSERT_EQ(load_card_ini(&card, 0, 1, &mode, codes), 0);
        EXPECT_EQ(read_card_reg(&card, cxp_reg::pocxp_control), expected) << "PocxpDefault=" << value;
        EXPECT_STREQ(link_config_name(codes[1]), "CXP6_X4");
    }
    EXPECT_EQ(load_card_ini(&card, 1, 1, &mode, codes), -1017) << "no second board";
    EXPECT_FALSE(card_is_open(&card));
    set_producer_folder("");
}

// A profile whose flash holds the given identity record ("good", "bad_checksum" or "absent").
std::string profile_with_identity(const char* identity)
{
    std::string text = profile(0x81, 4, 4);
    text.pop_back();   // the closing brace
    return text + R"(, "devices": {"flash": {"fitted": true, "identity": ")" + identity +
           R"(", "vendor": "Acme Imaging", "model": "AI-4000"}}})";
}

TEST_F(WithHost, IdentityRecordsGoodBadAndAbsent)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    for (const char* identity : {"good", "bad_checksum", "absent"})
        boards.push_back(cxp_sim::board_from_profile_text(profile_with_identity(identity)));
    auto inprocess = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
    ASSERT_EQ(inprocess->size(), 3u);
    auto previous = devif::set_backend(inprocess);
    struct restore {
        std::shared_ptr<devif::backend> previous;
        ~restore() { devif::set_backend(previous); }
    } restore_backend{previous};

    ASSERT_TRUE(enum_cards());
    ASSERT_EQ(card_table.count, 3u);
    std::array<interface_record, kMaxInterfaceRecords> records;
    ASSERT_EQ(build_interface_records(nullptr, records), 3u);
    EXPECT_EQ(records[0].vendor, "Acme Imaging");
    EXPECT_EQ(records[0].model, "AI-4000");
    for (int i : {1, 2}) {
        EXPECT_EQ(card_table.cards[i].id_record.magic, 0u) << "card " << i;
        EXPECT_EQ(records[i].vendor, "Brenly") << "card " << i;
        EXPECT_EQ(records[i].model, "Quad CXP-12") << "card " << i;
    }
}

TEST(InProcessBoards, InterruptSlotWokenByUserInterrupt)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board::from_profile_text(profile(0x81, 4, 4)));
    auto inprocess = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
    ASSERT_EQ(inprocess->size(), 1u);
    auto previous = devif::set_backend(inprocess);

    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    {
        cxp_interrupt irq(&card, 8);
        const int32_t opened = irq.open();
        EXPECT_EQ(opened, 0) << "error " << devif::last_error();
        if (opened != 0) {
            close_card(&card);
            devif::set_backend(previous);
            return;
        }
        ASSERT_NE(irq.event(), nullptr);
        EXPECT_EQ(irq.open(), -1);
        card_handle other;
        ASSERT_TRUE(pcie_open(&other, 0));
        cxp_interrupt taken(&other, 8);
        EXPECT_EQ(taken.open(), -1) << "the slot belongs to the first handle";
        pcie_close(&other);

        inprocess->server(0).board().raise_user_interrupt(1u << 4);   // another slot's bit
        EXPECT_EQ(irq.event()->wait(200ms), cxp::os::WaitResult::timeout);
        inprocess->server(0).board().raise_user_interrupt(1u << 8);
        EXPECT_EQ(irq.event()->wait(10s), cxp::os::WaitResult::signalled);
        EXPECT_EQ(irq.close(), 0);
        EXPECT_EQ(irq.event(), nullptr);
        // Released: another handle may take the slot now.
        ASSERT_TRUE(pcie_open(&other, 0));
        cxp_interrupt second(&other, 8);
        EXPECT_EQ(second.open(), 0);
        EXPECT_EQ(second.close(), 0);
        pcie_close(&other);
    }
    close_card(&card);
    devif::set_backend(previous);
}

} // namespace
