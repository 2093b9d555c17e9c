// The driver served by the host program to a client process: the boot-information block written through the
// client's register requests and read back, flash-window requests, and a board that powers up with the
// variant the block names.
#include <cxp_devif/devif.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_sim/firmware_gen.h>
#include <fw_flash/boot_info.h>
#include <fw_flash/spi_flash.h>
#include <host_process.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace cxp_driver;
namespace devif = cxp::devif;

int client_write(void* context, uint32_t reg, uint32_t value)
{
    PCIE_PIO_MCB_IN in{reg, value};
    devif::control(*static_cast<devif::handle*>(context), IOCTL_PCIE_PIO_WRITE, &in, sizeof in, nullptr, 0, nullptr);
    return 0;
}

int client_read(void* context, uint32_t reg, uint32_t* value)
{
    PCIE_PIO_MCB_IN in{reg, 0};
    PCIE_PIO_MCB_OUT out{0};
    devif::control(*static_cast<devif::handle*>(context), IOCTL_PCIE_PIO_READ, &in, sizeof in, &out, sizeof out,
                   nullptr);
    *value = out.value;
    return 0;
}

struct client_board {
    client_board()
    {
        std::vector<std::string> paths;
        EXPECT_TRUE(devif::list_interfaces(paths));
        if (!paths.empty())
            h = devif::open_interface(paths[0]);
    }
    ~client_board()
    {
        if (h != devif::invalid_handle)
            devif::close(h);
    }
    PCIE_BOARD_INFO board_info()
    {
        PCIE_BOARD_INFO info{};
        EXPECT_TRUE(devif::control(h, IOCTL_PCIE_GET_BOARD_INFO, nullptr, 0, &info, sizeof info, nullptr));
        return info;
    }
    devif::handle h = devif::invalid_handle;
};

TEST(HostEndToEnd, BootBlockWrittenByAClientSelectsTheVariantAtTheNextPowerUp)
{
    cxp::test::temp_folder folder;
    const auto sysroot = folder.path() / "sysroot";
    cxp_sim::tree_spec tree;
    tree.sysroot = sysroot;
    cxp_sim::write_firmware_tree(tree);
    // The host loads its boards' firmware from the tree.
    const host_testing::environment_entries host_environment{{"CORVANE_CXP_SYSROOT", sysroot.string()}};
    const auto flash = folder.path() / "flash.bin";
    cxp_sim::flash_spec spec;
    spec.content = cxp_sim::flash_content::boot_info;
    spec.identity = true;
    cxp_sim::write_flash_file(flash, spec);
    const std::string profile =
        R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 1, "port_version": 1,
"devices": {"flash": {"file": "flash.bin"}, "serial": "CVQ4C06A2600017"}})";
    // Each host keeps its boards' state in its own runtime folder: both see the one flash file.
    const auto place_flash = [&](const std::filesystem::path&, const std::filesystem::path& runtime_dir) {
        std::filesystem::create_hard_link(flash, runtime_dir / "flash.bin");
    };

    {
        host_testing::host_process host({profile}, place_flash, {}, host_environment);
        ASSERT_TRUE(host.ready()) << host.log();
        client_board board;
        ASSERT_NE(board.h, devif::invalid_handle);
        // The identity record from the information window, and a window write read back.
        PCIE_FLASH_RW rw{0, 216};
        std::vector<uint8_t> record(216);
        ASSERT_TRUE(devif::control(board.h, IOCTL_PCIE_FLASH_INFO_READ, &rw, sizeof rw, record.data(), 216, nullptr))
            << "no flash answers on the host's board, error " << devif::last_error();
        PCIE_BOARD_INFO info = board.board_info();
        EXPECT_STREQ(info.firmware_variant, "1d1s");
        EXPECT_STREQ(info.product_id, "CVQ4C06A2600017");
        EXPECT_TRUE(cxp_sim::identity_record_valid(record.data()));
        std::vector<uint8_t> write(8 + 32);
        PCIE_FLASH_RW at{0x8000, 32};
        std::memcpy(write.data(), &at, sizeof at);
        for (int i = 0; i < 32; ++i)
            write[8 + i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_TRUE(devif::control(board.h, IOCTL_PCIE_FLASH_INFO_WRITE, write.data(), 40, nullptr, 0, nullptr));
        std::vector<uint8_t> back(32);
        ASSERT_TRUE(devif::control(board.h, IOCTL_PCIE_FLASH_INFO_READ, &at, sizeof at, back.data(), 32, nullptr));
        EXPECT_EQ(back, std::vector<uint8_t>(write.begin() + 8, write.end()));
        // The block lies past the end of the information window: the window refuses it.
        PCIE_FLASH_RW block{0x100000, 512};
        std::vector<uint8_t> none(512);
        EXPECT_FALSE(devif::control(board.h, IOCTL_PCIE_FLASH_INFO_READ, &block, sizeof block, none.data(), 512, nullptr));
        EXPECT_EQ(devif::last_error(), devif::error_invalid_parameter);

        // The block through the client's register requests, as the firmware manager writes it.
        spi_set_reg_hooks(client_write, client_read);
        boot_info_pair pair;
        fill_boot_info(pair, "2d2s", "cxp6_");
        EXPECT_EQ(write_boot_info(pair, &board.h), 0);
        for (int i = 0; i < 1000 && (flash_read_status(SPI_FLASH_MASTER) & 1); ++i)
            ;
        boot_info_pair again;
        EXPECT_EQ(read_boot_info(again, &board.h), 0);
        spi_set_reg_hooks(nullptr, nullptr);
        set_flash_board(nullptr);
        EXPECT_EQ(std::memcmp(&again.read_block, &pair.write_block, sizeof(boot_info_block)), 0);
        EXPECT_STREQ(board.board_info().firmware_variant, "1d1s");   // read at power-up only
    }
    {
        host_testing::host_process host({profile}, place_flash, {}, host_environment);
        ASSERT_TRUE(host.ready()) << host.log();
        client_board board;
        ASSERT_NE(board.h, devif::invalid_handle);
        EXPECT_STREQ(board.board_info().firmware_variant, "2d2s");
        PCIE_FPGA_STATUS status{};
        ASSERT_TRUE(devif::control(board.h, IOCTL_PCIE_GET_FPGA_STATUS, nullptr, 0, &status, sizeof status, nullptr));
        EXPECT_EQ(status.topology, 2u);
        EXPECT_NE(status.stage2_id, 0u);
    }
}

} // namespace
