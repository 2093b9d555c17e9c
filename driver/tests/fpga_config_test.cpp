// FPGA configuration: power-up loads from the firmware tree and the flash boot-information block, the words
// that reach the configuration port, and image downloads by write requests.
#include "board_devices_fixture.h"

#include <optional>

namespace driver_test {
namespace {
using namespace kdf;

using cxp_sim::fpga_config_port;

// Checks how FPGA images reach the configuration port, by power-up and by client write requests.
// Power-up tests write a firmware tree and a flash image into a scratch folder, start a board on
// them, then compare the variant name, the simulated design and the recorded port writes. The file
// and download tests use idle_board, whose power-up sends nothing, and clear the recorder before
// an action whose exact words matter. Downloads are built as a 12-byte header plus image data, and
// the expected words come from the same bytes.
struct power_up_case {
    const char* name;
    bool stage2_loaded;                  // the board runs stage-2 at power-up
    bool stage2_file = true;
    bool clearing_file = true;
    // Variant names whose partial image is left out of the tree.
    std::vector<std::string> omit_partial;
    std::optional<cxp_sim::flash_spec> flash;   // none: no flash fitted
    bool start_ok = true;
    // Expected variant_name in the device extension. It is the name chosen, so it can be set even
    // when no image for it was found.
    const char* variant = "";
    bool variant_loaded = false;         // the partial image for the variant reached the board
};

// Flash block with a chosen kind of content. The default name serves content kinds whose row does
// not care about it.
cxp_sim::flash_spec content(cxp_sim::flash_content c, const std::string& name = "1d1s")
{
    cxp_sim::flash_spec s;
    s.content = c;
    s.name = name;
    return s;
}

TEST(FpgaPowerUp, LoadsTheImagesTheTreeAndTheFlashName)
{
    // Has to outlive the table, which keeps a pointer into it. No image of this name is in the
    // tree, so its row expects a good start without a loaded variant.
    const std::string long_name(63, 'v');
    // Fallback rows expect 1d1s. The bad end mark row stores 4d4s in the flash, so a driver that
    // took the name without checking the mark would show 4d4s instead. Rows with a failing start
    // leave the variant empty because the loop stops before comparing it.
    const power_up_case cases[] = {
        {"stage-2 then the named variant", false, true, true, {}, boot_flash("2d2s"), true, "2d2s", true},
        {"stage-2 running, no stage-2 file needed", true, false, true, {}, boot_flash("4d4s"), true, "4d4s", true},
        {"missing stage-2 fails the power-up", false, false, true, {}, boot_flash("2d2s"), false, "", false},
        {"stage-2 running, missing clearing image fails", true, false, false, {}, boot_flash("2d2s"), false, "", false},
        {"missing clearing image fails", false, true, false, {}, boot_flash("2d2s"), false, "", false},
        {"missing partial image is no failure", false, true, true, {"2d2s"}, boot_flash("2d2s"), true, "2d2s", false},
        {"bad end mark gives the default", false, true, true, {}, content(cxp_sim::flash_content::bad_end_mark, "4d4s"),
         true, "1d1s", true},
        {"blank flash gives the default", false, true, true, {}, content(cxp_sim::flash_content::blank), true, "1d1s",
         true},
        {"no flash fitted gives the default", false, true, true, {}, std::nullopt, true, "1d1s", true},
        {"a name that leaves its folder is not used", false, true, true, {}, boot_flash("../../2d2s"), true, "1d1s",
         true},
        {"a full 64-byte name is cut to 63", false, true, true, {}, content(cxp_sim::flash_content::long_name, "v"),
         true, long_name.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so files written for one row cannot satisfy the next.
        scratch_folder folder;
        cxp_sim::tree_spec tree;
        tree.sysroot = folder.sysroot;
        tree.stage2 = c.stage2_file;
        tree.clearing = c.clearing_file;
        tree.omit_partial = c.omit_partial;
        // The tree has to be on disk before b.start(), which loads the images from it.
        cxp_sim::write_firmware_tree(tree);

        cxp_sim::devices_settings settings;
        if (c.flash)
            settings = settings_with_flash(folder.path / "flash.bin", *c.flash);
        else
            settings.flash_fitted = false;
        auto profile = unconfigured_quad_profile();
        // A board already in the configured state needs no stage-2 image, which is what the row
        // without a stage-2 file relies on.
        if (c.stage2_loaded)
            profile.config_state = CONFIGURED_STATE;
        device_board b(profile, settings);
        NTSTATUS status = b.start();
        EXPECT_EQ(nt_success(status), c.start_ok) << std::hex << status;
        EXPECT_EQ(b.host->started(), c.start_ok);
        if (!c.start_ok)
            continue;   // the host has removed the device
        // Compared for rows without a loaded image too: a partial image that is not in the tree
        // still leaves its name here.
        EXPECT_STREQ(b.ext()->variant_name, c.variant);
        auto design = b.devices().config_port.design();
        if (c.start_ok) {
            EXPECT_EQ(design.config_state, CONFIGURED_STATE);
        }
        // A loaded variant shows in three places: the simulated design's name, a nonzero id
        // register, and the driver's copy of that register.
        if (c.variant_loaded) {
            EXPECT_EQ(design.variant, c.variant);
            EXPECT_NE(b.board->read32(REG_STAGE2_ID), 0u);
            EXPECT_EQ(b.ext()->stage2_id_copy, b.board->read32(REG_STAGE2_ID));
        } else {
            // Without a partial image the id register stays 0, although the power-up itself
            // succeeded.
            EXPECT_EQ(b.board->read32(REG_STAGE2_ID), 0u);
        }
        auto control = b.rec->config_values(PORT_CONTROL_OFFSET);
        if (c.variant_loaded) {
            // The two-part load ends configured, then the port is handed back with the design switch.
            ASSERT_GE(control.size(), 2u);
            // The last two control words differ in bit 0x100 alone, which the final write clears.
            EXPECT_EQ(control[control.size() - 2], 0x1100u);
            EXPECT_EQ(control.back(), 0x1000u);
        }
    }
}

// A configured board with a nonzero stage-2 id is left as it is. The flash names 2d2s and the tree
// holds images, so an empty data port shows that the driver chose not to load, not that it found
// nothing.
TEST(FpgaPowerUp, VariantAlreadyLoadedSendsNothing)
{
    scratch_folder folder;
    cxp_sim::tree_spec tree;
    tree.sysroot = folder.sysroot;
    cxp_sim::write_firmware_tree(tree);
    auto profile = unconfigured_quad_profile(0x81);
    profile.config_state = CONFIGURED_STATE;
    profile.stage2_id = 7;
    device_board b(profile, settings_with_flash(folder.path / "flash.bin", boot_flash("2d2s")));
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    EXPECT_TRUE(b.rec->config_values(PORT_DATA_OFFSET).empty());
    // The id is copied into the extension even when no image was sent.
    EXPECT_EQ(b.ext()->stage2_id_copy, 7u);
}

TEST(FpgaPowerUp, Cxp12BoardLoadsFromItsOwnFolder)
{
    scratch_folder folder;
    cxp_sim::tree_spec tree;
    tree.sysroot = folder.sysroot;
    // The tree is written for 0x81 alone, so a driver that looked in another device's folder would
    // find no images.
    tree.device_ids = {0x81};
    cxp_sim::write_firmware_tree(tree);
    device_board b(unconfigured_quad_profile(0x81), settings_with_flash(folder.path / "flash.bin", boot_flash("4d4s")));
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    EXPECT_EQ(b.devices().config_port.design().variant, "4d4s");
    EXPECT_EQ(b.board->read32(REG_TOPOLOGY), 4u);
}

// A board that needs nothing at power-up, for sending images by hand.
struct idle_board {
    // Checks the start with EXPECT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    idle_board() : b(profile(), cxp_sim::devices_settings{}) { EXPECT_EQ(b.start(), STATUS_SUCCESS); }
    static cxp_sim::board_profile profile()
    {
        auto p = unconfigured_quad_profile();
        // Configured state together with a nonzero id is the combination for which power-up sends
        // no image, as VariantAlreadyLoadedSendsNothing shows.
        p.config_state = CONFIGURED_STATE;
        p.stage2_id = 3;
        return p;
    }
    // Declared before b, so the folder exists when the board starts and is removed after the board
    // is gone.
    scratch_folder folder;
    device_board b;
};

// Ten bytes give two whole words. The first byte of the file is the top byte of the word, so 00 11
// 22 33 is sent as 0x00112233, and the last two bytes, 88 99, are dropped.
TEST(FpgaImageFile, WordsAreSentBigEndianAndATrailingPartialWordIsNot)
{
    idle_board board;
    cxp_sim::write_file_bytes(board.folder.sysroot / "ten.bin", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99});
    board.b.rec->clear();
    pcie_fpga_load_file(board.b.ext(), "\\SystemRoot\\ten.bin", true);
    EXPECT_EQ(board.b.rec->config_values(PORT_DATA_OFFSET), (std::vector<uint32_t>{0x00112233, 0x44556677}));
}

TEST(FpgaImageFile, MissingAndUnformablePaths)
{
    idle_board board;
    // Three different answers: the folder does not exist, the folder exists but the file does not,
    // and a path with a parent step is refused as a name.
    EXPECT_EQ(pcie_fpga_load_file(board.b.ext(), "\\SystemRoot\\none\\x.bin", true), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(pcie_fpga_load_file(board.b.ext(), "\\SystemRoot\\x.bin", true), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(pcie_fpga_load_file(board.b.ext(), "\\SystemRoot\\..\\x.bin", true), STATUS_OBJECT_NAME_INVALID);
    // A stage-2 load for a board without images.
    board.b.ext()->device_id = 0x84;
    EXPECT_EQ(pcie_fpga_load_stage2_file(board.b.ext()), STATUS_NO_SUCH_FILE);
    // Put back so that the board is torn down with the id it was started with.
    board.b.ext()->device_id = 0x80;
    // The recorder was not cleared in this test, so this covers the power-up as well as the failed
    // loads.
    EXPECT_TRUE(board.b.rec->config_values(PORT_DATA_OFFSET).empty());
}

// Builds a download request: three 32-bit header words (flags, length of the clearing part, length
// of the partial or full image), then the data. Lengths are in bytes and are not checked here, so
// a test can state a wrong one.
std::vector<uint8_t> download(uint32_t flags, uint32_t first, uint32_t image, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> v(12);
    std::memcpy(v.data(), &flags, 4);
    std::memcpy(v.data() + 4, &first, 4);
    std::memcpy(v.data() + 8, &image, 4);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// Expected port words for an image, by the same rule as for files: big-endian, with a tail of
// fewer than four bytes left out. Testing i + 4 against the size avoids an unsigned subtraction
// that would wrap for short input.
std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        w.push_back(uint32_t{bytes[i]} << 24 | uint32_t{bytes[i + 1]} << 16 | uint32_t{bytes[i + 2]} << 8 | bytes[i + 3]);
    return w;
}

// Runs header and length combinations through the write request and compares both the answer and
// the exact words sent.
TEST(FpgaImageDownload, HeaderFlagsSelectWhatIsSent)
{
    cxp_sim::tree_spec tree;
    const auto clearing = cxp_sim::build_image(cxp_sim::clearing_header(tree, 0x80), 16);
    const auto partial = cxp_sim::build_image(cxp_sim::partial_header(tree, 0x80, {"2d2s", 2, 0x22}), 16);
    const uint32_t c = static_cast<uint32_t>(clearing.size()), p = static_cast<uint32_t>(partial.size());
    std::vector<uint8_t> both = clearing;
    both.insert(both.end(), partial.begin(), partial.end());
    // Expected between the clearing and the partial image: a hundred words that are in neither
    // input.
    const std::vector<uint32_t> pads(100, 0x02000000);
    auto cat = [](std::vector<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> all;
        for (auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };

    struct download_case {
        const char* name;
        std::vector<uint8_t> write;
        std::optional<NTSTATUS> status;   // none: the port's answer is the image's business
        std::vector<uint32_t> words;
    };
    // The length rows overstate a part by one byte, the smallest excess that must be refused. The
    // last two rows differ in flag 0x2: with 0xF the second part is read after the clearing part,
    // with 0xD from the start of the data. That is why the 0xD row passes the clearing image once,
    // gives c for both lengths, and expects its words twice.
    const download_case cases[] = {
        {"shorter than the header", std::vector<uint8_t>(11), STATUS_INVALID_PARAMETER, {}},
        {"full image longer than the data", download(0, 0, c + 1, clearing), STATUS_INVALID_PARAMETER, {}},
        {"both parts longer than the data", download(0xF, c, p + 1, both), STATUS_INVALID_PARAMETER, {}},
        {"clearing part longer than the data", download(0x5, c + 1, 0, clearing), STATUS_INVALID_PARAMETER, {}},
        {"both parts without part bits", download(0x3, c, p, both), STATUS_INVALID_PARAMETER, {}},
        {"two-part flags with neither part", download(0x1, 0, 0, clearing), STATUS_SUCCESS, {}},
        {"clearing then partial in one write", download(0xF, c, p, both), STATUS_SUCCESS,
         cat({words_of(clearing), pads, words_of(partial)})},
        {"both parts from the data start", download(0xD, c, c, clearing), std::nullopt,
         cat({words_of(clearing), pads, words_of(clearing)})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new board for each row, because a download changes the design that the next one would
        // meet.
        idle_board board;
        auto h = board.b.host->open();
        board.b.rec->clear();
        auto r = h->write(k.write);
        if (k.status) {
            EXPECT_EQ(r.status, *k.status) << std::hex << r.status;
            // On success the whole write counts as consumed, header included, even when neither
            // part was asked for; on failure the count is 0.
            EXPECT_EQ(r.information, nt_success(*k.status) ? k.write.size() : 0u);
        }
        // Refused rows expect no words at all, so the lengths must be checked before the first
        // word goes out.
        EXPECT_EQ(board.b.rec->config_values(PORT_DATA_OFFSET), k.words);
    }
}

// Follows an accepted two-part write through to its effect on the board, where the table above
// compares words.
TEST(FpgaImageDownload, TwoPartWriteLoadsTheVariant)
{
    idle_board board;
    cxp_sim::tree_spec tree;
    const auto clearing = cxp_sim::build_image(cxp_sim::clearing_header(tree, 0x80), 16);
    const auto partial = cxp_sim::build_image(cxp_sim::partial_header(tree, 0x80, {"2d2s", 2, 0x22}), 16);
    std::vector<uint8_t> both = clearing;
    both.insert(both.end(), partial.begin(), partial.end());
    auto h = board.b.host->open();
    auto r = h->write(download(0xF, static_cast<uint32_t>(clearing.size()), static_cast<uint32_t>(partial.size()), both));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(board.b.devices().config_port.design().variant, "2d2s");
    // 0x22 is the id given to partial_header above, so the register shows that the partial image
    // took effect. The board started with id 3.
    EXPECT_EQ(board.b.board->read32(REG_STAGE2_ID), 0x22u);
    EXPECT_EQ(board.b.ext()->saved_control, 0xDEADDEADu);
    // Ends on the same control word as a successful power-up load.
    EXPECT_EQ(board.b.rec->config_values(PORT_CONTROL_OFFSET).back(), 0x1000u);
}

// Each fault must fail the write and leave 0x100 as the last control word, not the 0x1000 that
// ends a good load. Faults raised at a word during the transfer also run the port's reset; a busy
// port or a startup that does not finish does not.
TEST(FpgaImageDownload, PortFaultsFailWithTheControlWordHeld)
{
    cxp_sim::tree_spec tree;
    const auto stage2 = cxp_sim::build_image(cxp_sim::stage2_header(tree, 0x80), 64);
    const auto write = download(0, 0, static_cast<uint32_t>(stage2.size()), stage2);
    struct fault_case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*arm)(fpga_config_port&);
        bool reset_runs;
    };
    const fault_case cases[] = {
        {"port stays busy", [](fpga_config_port& p) { p.inject_busy(fpga_config_port::forever); }, false},
        {"error while writing", [](fpga_config_port& p) { p.inject_error_at_word(5); }, true},
        {"FIFO overflow while writing", [](fpga_config_port& p) { p.inject_overflow_at_word(5); }, true},
        {"no end of startup", [](fpga_config_port& p) { p.set_startup_delay(1000); }, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        idle_board board;
        auto& port = board.b.devices().config_port;
        auto h = board.b.host->open();
        // The counter runs on from power-up, so it is read before the fault is armed and compared
        // as a difference.
        const uint32_t resets = port.stats().resets;
        // Armed after the board has started, so the fault meets the download and not the power-up.
        k.arm(port);
        board.b.rec->clear();
        auto r = h->write(write);
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(port.stats().resets > resets, k.reset_runs);
        auto control = board.b.rec->config_values(PORT_CONTROL_OFFSET);
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(control.empty());
        if (k.reset_runs) {
            // 0x100 first, then the reset sequence: resets on, then the word it found put back.
            EXPECT_NE(std::find(control.begin(), control.end(), 0x100u), control.end());
            EXPECT_EQ(control.back(), 0x100u);
        } else {
            EXPECT_EQ(control.back(), 0x100u);
        }
    }
}

TEST(FpgaImageDownload, RefusedWhileThePortResets)
{
    idle_board board;
    auto h = board.b.host->open();
    // Set by hand to stand for a reset in progress. The request has flag 1 and zero lengths, a
    // form the table above accepts without sending words, so the refusal comes from this flag.
    board.b.ext()->reset_busy.store(1);
    board.b.rec->clear();
    auto r = h->write(download(1, 0, 0, {}));
    board.b.ext()->reset_busy.store(0);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    // Looks at writes to the whole configuration port, not just its data register: a refused
    // request must not touch the control word either.
    EXPECT_TRUE(board.b.rec->config_writes().empty());
}

} // namespace
} // namespace driver_test
