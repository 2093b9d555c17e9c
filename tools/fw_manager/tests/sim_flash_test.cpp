// The flash protocol against the simulated board's SPI master and its NOR flash file, through the board's
// register window as the driver reaches it (register word n at byte offset 4n).
#include "fw_flash/boot_info.h"
#include "fw_flash/flash_log.h"
#include "fw_flash/spi_flash.h"

#include "cxp_sim/board.h"
#include "cxp_sim/board_devices.h"
#include "cxp_sim/firmware_gen.h"
#include "cxp_sim/profile.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The same text builds the board and is parsed again for its devices in make_board, so both work
// from one profile.
constexpr const char* PROFILE = R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4,
                                   "port_version": 1})";

// The context arrives as a void pointer, so it must be the cxp_sim::board handed over with the
// hooks or through set_flash_board; another type would be misread by the cast.
int bar_write(void* board, uint32_t reg, uint32_t value)
{
    static_cast<cxp_sim::board*>(board)->write32(reg * 4, value);
    return 0;
}

int bar_read(void* board, uint32_t reg, uint32_t* value)
{
    *value = static_cast<cxp_sim::board*>(board)->read32(reg * 4);
    return 0;
}

// A range past the end of the file sets the stream's fail state and fails the expectation, but the
// full-length vector still comes back, with zeros where nothing was read.
std::vector<uint8_t> file_bytes(const fs::path& path, uint32_t address, std::size_t length)
{
    std::vector<uint8_t> out(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(address);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    EXPECT_TRUE(in.good()) << path;
    return out;
}

// Appends whole units and cuts the excess: "ab" at length 63 grows to 64 characters and loses the
// last one. An empty unit with a nonzero length would never end the loop.
std::string repeated(const std::string& unit, std::size_t length)
{
    std::string s;
    while (s.size() < length)
        s += unit;
    return s.substr(0, length);
}

// Raw object bytes allow a block to be compared with the 512 bytes read from the flash file;
// vector equality then checks the struct's size as well.
std::vector<uint8_t> bytes_of(const boot_info_block& b)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&b);
    return {p, p + sizeof b};
}

// Gives each test its own flash file and routes the driver's register access to a simulated board.
// The hooks are set without a board, so a test names one through a board argument, set_flash_board
// or a hook scope.
class SimFlash : public ::testing::Test {
protected:
    cxp::test::temp_folder folder{"fwflash_sim"};
    // Initialised from folder, so it has to be declared after it.
    const fs::path dir = folder.path();
    fs::path flash_file;
    std::unique_ptr<cxp_sim::board> board;
    log_sink_fn previous_sink = nullptr;

    void SetUp() override
    {
        flash_file = dir / "flash.bin";
        spi_set_reg_hooks(&bar_write, &bar_read);
        // Drops the log text for the length of a test; the returned sink is put back in TearDown.
        previous_sink = log_set_sink([](const char*, std::size_t) {});
    }
    // The hooks, the log sink and the flash board outlive the fixture. Clearing them keeps a later
    // test from reaching a board that is already destroyed.
    void TearDown() override
    {
        board.reset();
        log_set_sink(previous_sink);
        spi_set_reg_hooks(nullptr, nullptr);
        set_flash_board(nullptr);
    }
    // An earlier board is destroyed only when the new one is assigned, after it was attached.
    // Tests therefore reset the board first, so that two boards do not share one flash file.
    void make_board(bool fitted = true)
    {
        cxp_sim::devices_settings settings;
        settings.flash_fitted = fitted;
        settings.flash_file = flash_file;
        board = cxp_sim::attach_devices(cxp_sim::board::from_profile_text(PROFILE),
                                        cxp_sim::parse_profile(PROFILE), settings);
    }
    // The file is written before the board is attached to it, so the board starts with the content
    // of spec.
    void make_board(const cxp_sim::flash_spec& spec)
    {
        cxp_sim::write_flash_file(flash_file, spec);
        make_board();
    }
};

TEST_F(SimFlash, BootInfoWrittenIntoTheFlashFileAndReadBack)
{
    cxp_sim::flash_spec spec;
    spec.content = cxp_sim::flash_content::boot_info;
    spec.identity = true;   // the information window's record below the block must survive
    cxp_sim::write_flash_file(flash_file, spec);
    {
        // Bytes after the block inside its 4 KiB sector.
        auto image = cxp_sim::flash_image::open(flash_file);
        const std::string neighbour = "kept beside the block";
        // 0x03E00200 is the first byte after the 512-byte block, in the 4 KiB sector that an erase
        // for the block wipes.
        image->store(0x03E00200, neighbour.data(), neighbour.size());
        image->sync();
    }
    const auto identity_before = file_bytes(flash_file, cxp_sim::info_window_address, cxp_sim::identity_size);
    // 0xE00 is the rest of the sector: 0x1000 less the 0x200 bytes of the block.
    const auto sector_tail_before = file_bytes(flash_file, 0x03E00200, 0xE00);
    make_board();

    boot_info_pair pair;
    fill_boot_info(pair, "4d4s", "cxp6_");
    testing::internal::CaptureStdout();
    ASSERT_EQ(write_boot_info(pair, board.get()), 0);
    testing::internal::GetCapturedStdout();
    // write_boot_info also fills read_block from the flash, so equal bytes show that the block
    // arrived.
    EXPECT_EQ(bytes_of(pair.read_block), bytes_of(pair.write_block));
    // The job ends with the flash idle: a read straight after it finds the block.
    pair.read_block = {};
    EXPECT_EQ(read_boot_info(pair, board.get()), 0);
    EXPECT_EQ(bytes_of(pair.read_block), bytes_of(pair.write_block));

    board.reset();   // closes the flash file
    EXPECT_EQ(file_bytes(flash_file, 0x03E00000, 512), bytes_of(pair.write_block));
    // The simulator's own parser checks the layout, so an error shared by the driver's writer and
    // reader would not pass unseen.
    const auto fields = cxp_sim::parse_boot_info(file_bytes(flash_file, 0x03E00000, 512).data());
    EXPECT_TRUE(fields.valid);
    EXPECT_EQ(fields.name, "4d4s");
    EXPECT_EQ(fields.prefix, "cxp6_");
    EXPECT_EQ(file_bytes(flash_file, 0x03E00200, 0xE00), sector_tail_before);
    EXPECT_EQ(file_bytes(flash_file, cxp_sim::info_window_address, cxp_sim::identity_size), identity_before);

    // A new board on the same file and an empty pair show that the name comes from the stored
    // bytes, not from state left by the write.
    make_board();
    boot_info_pair other;
    EXPECT_EQ(read_boot_info(other, board.get()), 0);
    EXPECT_EQ(boot_info_variant_name(other.read_block), "4d4s");
}

TEST_F(SimFlash, VariantNameFromGeneratedFlashFiles)
{
    struct row {
        cxp_sim::flash_content content;
        const char* name;
        int read_result;
        std::string variant;
    };
    // The read result and the name are judged apart: blank content and a bad end mark give -1 and
    // the name 1d1s, while "../2d2s" is read with 0 but its path characters still lead to 1d1s.
    const std::vector<row> rows = {
        {cxp_sim::flash_content::blank, "2d2s", -1, "1d1s"},
        {cxp_sim::flash_content::boot_info, "2d2s", 0, "2d2s"},
        {cxp_sim::flash_content::bad_end_mark, "2d2s", -1, "1d1s"},
        {cxp_sim::flash_content::long_name, "ab", 0, repeated("ab", 63)},   // a 64-byte field without terminator
        {cxp_sim::flash_content::boot_info, "../2d2s", 0, "1d1s"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(cxp_sim::flash_content_name(r.content));
        cxp_sim::flash_spec spec;
        spec.content = r.content;
        spec.name = r.name;
        make_board(spec);
        boot_info_pair pair;
        EXPECT_EQ(read_boot_info(pair, board.get()), r.read_result);
        EXPECT_EQ(boot_info_variant_name(pair.read_block), r.variant);
        // The driver reads the block with its own binding on its own thread.
        boot_info_block block;
        spi_hook_scope bind({board.get(), &bar_write, &bar_read});
        flash_read_boot_info(block);
        // Holds for the rows with result -1 too: both ways of reading leave the same bytes in the
        // block.
        EXPECT_EQ(bytes_of(block), bytes_of(pair.read_block));
        board.reset();
    }
}

// Runs a whole job of 0x12345 bytes, then checks the commands the flash executed and the bytes in
// its file.
TEST_F(SimFlash, ImageProgrammedAndVerifiedWithTheSectorAndPagePlan)
{
    make_board();
    auto& devices = *cxp_sim::devices_of(*board);
    std::vector<uint8_t> image(0x12345);
    // i * 31 alone repeats every 256 bytes; the added i >> 9 changes the pattern every 512 bytes,
    // so data stored at a wrong offset can show.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    std::vector<uint8_t> readback(image.size());

    // The calls below take no board argument, so the board must be set before the first of them.
    set_flash_board(board.get());
    spi_init(SPI_FLASH_MASTER);
    EXPECT_EQ(flash_read_id(SPI_FLASH_MASTER), 0x1A20C2u);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    // Forgets the commands of the set-up, so the list read later starts with the erase.
    devices.spi.with_flash([](cxp_sim::nor_flash& f) { f.clear_commands(); });
    testing::internal::CaptureStdout();
    ASSERT_EQ(flash_erase_logged(0x80000000, static_cast<uint32_t>(image.size())), 0);
    ASSERT_EQ(flash_program_logged(0x80000000, image.data(), static_cast<uint32_t>(image.size())), 0);
    EXPECT_EQ(flash_verify(0x80000000, image.data(), static_cast<uint32_t>(image.size()), readback.data()), 0);
    testing::internal::GetCapturedStdout();
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    flash_write_status_config(SPI_FLASH_MASTER, 0x40, 0x07);

    std::vector<std::pair<uint8_t, uint32_t>> erases;
    std::size_t pages = 0, short_pages = 0;
    devices.spi.with_flash([&](cxp_sim::nor_flash& f) {
        for (const auto& c : f.commands()) {
            // Counts a command only if the flash carried it out, so one it ignored does not pass
            // as part of the plan.
            if ((c.opcode == 0xD8 || c.opcode == 0x20) && c.executed)
                erases.emplace_back(c.opcode, c.address);
            if (c.opcode == 0x02 && c.executed) {
                ++pages;
                short_pages += c.length != 256;
            }
        }
        EXPECT_FALSE(f.four_byte_mode());
    });
    // One 64 KiB sector covers 0 to 0xFFFF. The remaining 0x2345 bytes need three 4 KiB sectors,
    // as a fourth large one would not be filled.
    EXPECT_EQ(erases, (std::vector<std::pair<uint8_t, uint32_t>>{
                          {0xD8, 0}, {0x20, 0x10000}, {0x20, 0x11000}, {0x20, 0x12000}}));
    EXPECT_EQ(pages, (image.size() + 255) / 256);
    // 74565 bytes make 291 full pages and a last one of 69 bytes, 292 in all.
    EXPECT_EQ(short_pages, 1u);
    // Closes the flash file before its bytes are read from disk.
    board.reset();
    EXPECT_EQ(file_bytes(flash_file, 0, image.size()), image);
}

// A board without a flash, or a flash whose write never finishes, fails the job instead of hanging it.
TEST_F(SimFlash, MissingOrStuckFlashFailsBounded)
{
    const flash_poll_limits saved = flash_get_poll_limits();
    // Small limits let the failing polls end quickly. They outlive the board, so the saved ones
    // are put back after the loop.
    flash_set_poll_limits({50, 50});
    for (bool fitted : {false, true}) {
        SCOPED_TRACE(fitted ? "stuck busy" : "no flash");
        make_board(fitted);
        if (fitted) {
            cxp_sim::devices_of(*board)->spi.with_flash([](cxp_sim::nor_flash& f) { f.set_stuck_busy(true); });
        }
        boot_info_pair pair;
        fill_boot_info(pair, "4d4s", "cxp6_");
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_boot_info(pair, board.get()), FLASH_ERROR_BUSY);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Firmware Boot Info Config Failed! Error No.: -3, the flash stayed busy past its time limit.\n"),
                  std::string::npos)
            << out;
        // The read reports a plain -1 here, not the busy code that the write returns.
        EXPECT_EQ(read_boot_info(pair, board.get()), -1);
        board.reset();
    }
    flash_set_poll_limits(saved);
}

} // namespace
