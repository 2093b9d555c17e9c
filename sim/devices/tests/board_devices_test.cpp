// The devices in front of a simulated board made from a profile.
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include "cxp_sim/board_devices.h"
#include "cxp_sim/firmware_gen.h"
#include "port_host.h"
#include "spi_host.h"

using namespace cxp_sim;

namespace {

const char* profile_text = R"({
  "device_id": "0x81",
  "vendor_id": "0x1DED",
  "links": 4,
  "topology": 2,
  "port_version": 2,
  "firmware": { "config_state": 0, "fpga_version": "0x00010005", "stage2_id": 0 }
})";

// Builds the core board first and then puts the devices in front of it. The same parsed profile
// goes to both steps, so the device registers and the core start from the same values.
std::unique_ptr<board> make_board(const devices_settings& s)
{
    const board_profile p = parse_profile(profile_text);
    return attach_devices(board::from_profile(p), p, s);
}

} // namespace

// Follows one board through all its devices: registers at their profile values, a stage-2 load
// over the configuration port, then flash, serial, temperature and fan, and last the registers
// that belong to the core.
TEST(board_devices, RegistersReachTheDevicesAndTheBoard)
{
    const cxp::test::temp_folder dir("cxp_simdev");
    flash_spec fs;
    fs.content = flash_content::boot_info;
    fs.name = "2d2s";
    write_flash_file(dir.path() / "flash.bin", fs);
    // The relative file name is resolved against the folder passed as the last argument, so this
    // finds the flash.bin written just above. The file has to exist with its boot block before the
    // board is made.
    devices_settings s = parse_devices_settings(
        R"({"flash": {"file": "flash.bin"}, "serial": "CVQ4C12A2600017", "temperature_code": 46000})",
        "test", dir.path());
    auto b = make_board(s);
    ASSERT_NE(devices_of(*b), nullptr);

    // Design registers start from the profile and follow the configuration port.
    EXPECT_EQ(b->read32(0x420), 0u);
    EXPECT_EQ(b->read32(0x444), 0x00010005u);
    EXPECT_EQ(b->read32(0x458), 2u);
    EXPECT_EQ(b->read32(0x454), 4u) << "link count from the board core";
    // The configuration port sits at 0x340 in configuration space. The low 16 bits at offset 12
    // carry the profile's port_version, offset 16 is status, and offset 24 takes the image words.
    EXPECT_EQ(b->config_read32(0x340 + 12) & 0xFFFF, 2u);
    tree_spec tree;
    const auto image = build_image(stage2_header(tree, 0x81), 16);
    b->config_write32(0x340 + 20, 0x10101);
    // Packs four bytes into each word with the first byte on top, so the first write is
    // 0x43564642. Each byte is widened to uint32_t before the shift because a plain uint8_t would
    // promote to int, and a byte of 0x80 or more shifted by 24 would not fit. The image is (22 +
    // 16 + 1) * 4 = 156 bytes, so the loop makes 39 writes.
    for (size_t i = 0; i < image.size(); i += 4)
        b->config_write32(0x340 + 24, uint32_t{image[i]} << 24 | uint32_t{image[i + 1]} << 16 |
                                          uint32_t{image[i + 2]} << 8 | image[i + 3]);
    EXPECT_TRUE(b->config_read32(0x340 + 16) & 2);
    // The profile started this register at 0; the finished load alone moved it, and the version
    // register below now follows the image instead of the profile.
    EXPECT_EQ(b->read32(0x420), config_state_loaded);
    EXPECT_EQ(b->read32(0x444), tree.fpga_version);
    b->write32(0x420, 0);
    EXPECT_EQ(b->read32(0x420), config_state_loaded) << "read only";

    // The flash file prepared by the generator, read through the SPI master.
    test::spi_host host{[&](uint32_t off) { return b->read32(off); },
                        [&](uint32_t off, uint32_t v) { b->write32(off, v); }};
    host.init();
    // The first ID byte on the wire ends up in the low bits, so 0xC2 comes first and 0x1A last.
    EXPECT_EQ(host.read_id(), 0x1A20C2u);
    // The read address below needs all 32 bits, which 3-byte addressing cannot carry. The mode is
    // switched back afterwards so the flash is left as it was found.
    host.set_4byte(true);
    const auto block = host.read(0x83E00000, 512);
    host.set_4byte(false);
    EXPECT_TRUE(parse_boot_info(block.data()).valid);
    EXPECT_EQ(parse_boot_info(block.data()).name, "2d2s");

    // Serial, temperature and fan.
    b->write32(0x2444, 0);
    // After the bus reset at 0x2444 the device expects skip ROM (0xCC), read memory (0xF0), then
    // the start address with its low byte first. Each read of 0x2448 then returns the next byte,
    // so the order and number of accesses matter.
    for (uint32_t v : {0xCCu, 0xF0u, 0u, 0u})
        b->write32(0x2448, v);
    std::string serial;
    for (int i = 0; i < 15; ++i)
        serial += static_cast<char>(b->read32(0x2448));
    EXPECT_EQ(serial, "CVQ4C12A2600017");
    EXPECT_EQ(b->read32(0x1800), 46000u);
    b->write32(0x1408, 3560);
    EXPECT_EQ(devices_of(*b)->thermal.pwm(), 3560u);
    EXPECT_NE(b->read32(0x140C), 0u);

    // Other registers are the board core's.
    b->write32(0x1C10, 1u << 31);
    b->write32(0x1C04, 1);
    b->raise_user_interrupt(1u << 31);
    EXPECT_EQ(b->read32(0x1C10), 1u << 31);
}

TEST(board_devices, PowerUpWithTheVariantTheFlashNames)
{
    // The host's power-up, run against a generated tree and flash: stage-2 when the design is not loaded, then
    // the variant named by the flash block (or "1d1s"), clearing and partial when that partial exists.
    const cxp::test::temp_folder dir("cxp_simdev");
    tree_spec tree;
    tree.sysroot = dir.path() / "sysroot";
    tree.device_ids = {0x81};
    tree.port_versions = {2};
    write_firmware_tree(tree);

    // One flash content and the design that the power-up sequence should end with.
    struct pcase {
        flash_content content;
        const char* name;
        const char* variant;  // loaded, or "" when no partial image exists for the name
        uint32_t topology;
    };
    // The first two cases name a variant the tree has. A bad end mark or a blank flash makes the
    // block invalid, which falls back to 1d1s. The last two give a valid name with no matching
    // partial image, so no variant is loaded and the topology is 0.
    for (const auto& c : std::vector<pcase>{{flash_content::boot_info, "2d2s", "2d2s", 2},
                                            {flash_content::boot_info, "4d4s", "4d4s", 4},
                                            {flash_content::bad_end_mark, "2d2s", "1d1s", 1},
                                            {flash_content::blank, "", "1d1s", 1},
                                            {flash_content::boot_info, "8d8s", "", 0},
                                            {flash_content::long_name, "4d4s", "", 0}}) {
        SCOPED_TRACE(std::string(flash_content_name(c.content)) + " " + c.name);
        flash_spec fs;
        fs.content = c.content;
        fs.name = c.name;
        write_flash_file(dir.path() / "flash.bin", fs);
        devices_settings s;
        s.flash_file = dir.path() / "flash.bin";
        // Each case gets a fresh board from a profile with config_state 0, so the design counts as
        // not loaded and the stage-2 step has work to do.
        auto b = make_board(s);
        test::port_host port([&](uint32_t off) { return b->config_read32(off); },
                             [&](uint32_t off, uint32_t v) { b->config_write32(off, v); });
        test::spi_host spi{[&](uint32_t off) { return b->read32(off); },
                           [&](uint32_t off, uint32_t v) { b->write32(off, v); }};

        // The version read from the port selects the image paths below. The tree was generated for
        // version 2 only, which matches the port_version in the profile.
        const uint32_t pv = port.rd(3) & 0xFFFF;
        ASSERT_NE(b->read32(0x420), config_state_loaded);
        // The full image has to go in first: the flash is then read through the loaded design, and
        // 0x448 is still 0 because stage-2 alone sets no variant id.
        ASSERT_TRUE(port.load_full(read_file_bytes(stage2_image_path(tree.sysroot, 0x81, pv))));
        ASSERT_EQ(b->read32(0x420), config_state_loaded);
        ASSERT_EQ(b->read32(0x448), 0u);

        spi.init();
        spi.set_4byte(true);
        const auto block = spi.read(0x83E00000, 512);
        spi.set_4byte(false);
        const auto f = parse_boot_info(block.data());
        const std::string variant = f.valid ? f.name.substr(0, 63) : "1d1s";
        const auto partial = partial_image_path(tree.sysroot, 0x81, pv, variant);
        // The check comes before the port is touched, so a missing partial leaves the stage-2
        // design running. Otherwise the clearing image goes first and the partial second, with the
        // flag true only for the partial, and the port is released at the end.
        if (std::filesystem::exists(partial)) {
            ASSERT_TRUE(port.wait_ready());
            ASSERT_TRUE(port.load_part(read_file_bytes(clearing_image_path(tree.sysroot, 0x81, pv)), false));
            ASSERT_TRUE(port.load_part(read_file_bytes(partial), true));
            port.release();
        }
        EXPECT_EQ(devices_of(*b)->config_port.design().variant, c.variant);
        // The profile starts with topology 2. Where no partial is loaded the expected value is 0,
        // so the stage-2 load must have replaced the profile's value.
        EXPECT_EQ(b->read32(0x458), c.topology);
        if (*c.variant) {
            EXPECT_EQ(b->read32(0x448), parse_variant_spec(c.variant)->stage2_id);
        } else {
            EXPECT_EQ(b->read32(0x448), 0u) << "no stage-2 design id: the library refuses such a board";
        }
    }
}

TEST(board_devices, WithoutFlashOrSerial)
{
    devices_settings s = parse_devices_settings(R"({"flash": {"fitted": false}})");
    auto b = make_board(s);
    test::spi_host host{[&](uint32_t off) { return b->read32(off); },
                        [&](uint32_t off, uint32_t v) { b->write32(off, v); }};
    // With no flash fitted the data line reads as all ones, which gives 0xFF in each of the three
    // ID bytes.
    EXPECT_EQ(host.read_id(), 0xFFFFFFu);
    b->write32(0x2444, 0);
    b->write32(0x2448, 0xCC);
    // The settings gave no serial, so nothing answers on the 1-Wire bus even after a proper reset
    // and skip ROM.
    EXPECT_EQ(b->read32(0x2448), 0xFFu);
    EXPECT_FALSE(devices_of(*b)->spi.has_flash());
    auto plain = board::from_profile(parse_profile(profile_text));
    // Devices exist only after attach_devices; a board straight from from_profile has none, and
    // callers must be ready for the null pointer.
    EXPECT_EQ(devices_of(*plain), nullptr);
}

TEST(board_devices, SettingsText)
{
    const auto s = parse_devices_settings(
        R"({"flash": {"fitted": true, "file": "state/x.bin", "jedec_id": "0x1920C2", "program_polls": 0},
            "serial": "ABC", "temperature_code": "0x9C40", "fan": {"fitted": false, "full_speed_hz": 150}})");
    EXPECT_EQ(s.flash_file, "state/x.bin");
    // The ID bytes are stored in wire order, lowest first: 0x1920C2 becomes C2, 20, 19.
    EXPECT_EQ(s.flash.jedec_id[0], 0xC2);
    EXPECT_EQ(s.flash.jedec_id[2], 0x19);
    EXPECT_EQ(s.flash.program_polls, 0u);
    EXPECT_EQ(s.serial, "ABC");
    // Numbers may be given as hex strings: 0x9C40 is 40000.
    EXPECT_EQ(s.thermal.temperature_code, 40000u);
    EXPECT_FALSE(s.thermal.fan_fitted);
    EXPECT_EQ(s.thermal.fan_full_speed_hz, 150.0);

    // Fault knobs reach the devices of a board.
    const auto faults = parse_devices_settings(
        R"({"flash": {"stuck_busy": true}, "config_port": {"busy_reads": "0xFFFFFFFF", "stuck_error": true}})");
    auto b = make_board(faults);
    EXPECT_EQ(b->config_read32(0x340 + 16) & 0x01000001u, 0x01000001u) << "busy and error";
    test::spi_host host{[&](uint32_t off) { return b->read32(off); },
                        [&](uint32_t off, uint32_t v) { b->write32(off, v); }};
    // The stuck busy flag does not clear, so the erase can only end by running out of polls. A low
    // limit keeps that wait short.
    host.poll_limit = 20;
    EXPECT_FALSE(host.erase_4k(0));

    // Covers text that is not a JSON object, unknown names at the top level and inside objects,
    // wrong types, and values just out of range: an ID of more than 24 bits, a serial of 17
    // characters, a temperature code that is negative or fractional, and a read count of 2^32.
    for (const char* bad : {"", "[]", R"({"flesh": {}})", R"({"flash": {"fitted": 1}})", R"({"flash": {"file": ""}})",
                            R"({"flash": {"jedec_id": "0x1000000"}})", R"({"serial": "12345678901234567"})",
                            R"({"temperature_code": -1})", R"({"temperature_code": 1.5})", R"({"fan": {"speed": 1}})",
                            R"({"config_port": {"busy_reads": "0x100000000"}})", R"({"config_port": {"stuck": true}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_devices_settings(bad), std::runtime_error);
    }
}
