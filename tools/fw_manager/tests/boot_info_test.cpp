/*
 * Checks the 512-byte boot-information block and the file helpers around it. The flash tests fill,
 * write and read the block through a simulated flash whose register hooks are installed for the
 * whole process in SetUp and removed in TearDown, with the log collected in one string. The folder
 * tests use a temporary directory for file reading, description loading and folder scans. Expected
 * flash contents are built by hand as byte vectors, so the layout is checked independently of the
 * fill code. Printed text is captured around the calls, because the write job reports both to the
 * log sink and to stdout.
 */
#include "fake_spi_flash.h"
#include "fw_flash/boot_info.h"
#include "fw_flash/flash_log.h"
#include "fw_flash/spi_flash.h"

#include <cxp_os/system_root.h>
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace fs = std::filesystem;

namespace {

// The sink lambda captures nothing, so what it collects has to live at namespace scope.
std::string g_log;

// The firmware manager's way in: process-wide hooks, the board passed to each job.
class BootInfo : public ::testing::Test {
protected:
    fake_spi_flash flash;
    log_sink_fn previous_sink = nullptr;

    void SetUp() override
    {
        // Only the two functions are registered and h.self is left out. The calls under test
        // receive &flash as their board, and that pointer comes back to the hooks as self.
        const spi_reg_hooks h = flash.hooks();
        spi_set_reg_hooks(h.spi_reg_write, h.spi_reg_read);
        g_log.clear();
        previous_sink = log_set_sink([](const char* s, std::size_t n) { g_log.append(s, n); });
    }
    void TearDown() override
    {
        // The flash is a member and dies with the fixture, so neither the hooks nor the board
        // pointer may outlast this call; the sink goes back to whatever was set before.
        log_set_sink(previous_sink);
        spi_set_reg_hooks(nullptr, nullptr);
        set_flash_board(nullptr);
    }
    // Takes the object as raw memory, so comparisons cover the layout and unused bytes, not just
    // the named fields. Comparing with a 512-byte vector also fails if the size of the block
    // changes.
    static std::vector<uint8_t> bytes_of(const boot_info_block& b)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&b);
        return {p, p + sizeof b};
    }
};

// Layout by offset: the magic in bytes 0 to 3, the name from 4, the prefix from 68 and the end
// mark in the last four bytes, 508 to 511. The name field is therefore 68 - 4 = 64 bytes long.
TEST_F(BootInfo, FillGivesTheExactBlock)
{
    boot_info_pair pair;
    fill_boot_info(pair, "4d4s", "cxp6_");
    std::vector<uint8_t> expected(512, 0);
    const uint8_t head[] = {0x27, 0x95, 0xCF, 0x1A, '4', 'd', '4', 's'};
    std::memcpy(expected.data(), head, sizeof head);
    std::memcpy(expected.data() + 68, "cxp6_", 5);
    const uint8_t tail[] = {0x55, 0x55, 0xAA, 0xAA};
    std::memcpy(expected.data() + 508, tail, 4);
    EXPECT_EQ(bytes_of(pair.write_block), expected);

    const std::string n63(63, 'a'), n64(64, 'b');
    struct row {
        std::string name, prefix;
        bool copied;
    };
    // 63 characters and their terminator just fill a 64-byte field; 64 leave no room for the
    // terminator. One string that is too long refuses both: the third row has a good name, yet
    // neither name nor prefix is stored. An empty name is accepted.
    for (const row& r : {row{n63, "cxp12_", true}, row{n64, "cxp12_", false}, row{"1d1s", n64, false},
                         row{"", "cxp6_", true}}) {
        SCOPED_TRACE(r.name.size());
        // A good fill comes first, so the refused rows prove that both fields are emptied and do
        // not keep the strings of the former call.
        fill_boot_info(pair, "4d4s", "cxp6_");
        fill_boot_info(pair, r.name.c_str(), r.prefix.c_str());
        EXPECT_EQ(std::string(pair.write_block.stage2_name), r.copied ? r.name : "");
        EXPECT_EQ(std::string(pair.write_block.file_prefix), r.copied ? r.prefix : "");
        // The marks stay in place even when the strings were refused, so valid marks alone do not
        // mean that a name was stored.
        EXPECT_EQ(pair.write_block.magic, BOOT_INFO_MAGIC);
        EXPECT_EQ(pair.write_block.end_mark, BOOT_INFO_END_MARK);
    }
}

TEST_F(BootInfo, PairStartsWithTheReadTemplate)
{
    // The read block starts as zeros with the end mark already set. Its zero magic keeps it
    // invalid until a read replaces it, while the write block has both marks from the start.
    boot_info_pair pair;
    std::vector<uint8_t> expected(512, 0);
    const uint8_t tail[] = {0x55, 0x55, 0xAA, 0xAA};
    std::memcpy(expected.data() + 508, tail, 4);
    EXPECT_EQ(bytes_of(pair.read_block), expected);
    EXPECT_FALSE(boot_info_valid(pair.read_block));
    EXPECT_TRUE(boot_info_valid(pair.write_block));
    EXPECT_EQ(pair.firmware_info, nullptr);
}

TEST_F(BootInfo, WriteStoresTheBlockAndKeepsTheRestOfItsSector)
{
    // Neighbours of the block inside its 4 KiB sector and outside it.
    std::vector<uint8_t> around(0x3000);
    // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and a byte
    // moved by less than 256 places is noticed.
    for (std::size_t i = 0; i < around.size(); ++i)
        around[i] = static_cast<uint8_t>(i * 13 + 1);
    // Three sectors: the one before the block, the block's own at 0x03E00000 and the one after. In
    // this range the block begins at offset 0x1000.
    flash.set_bytes(0x03DFF000, around.data(), around.size());

    boot_info_pair pair;
    fill_boot_info(pair, "4d4s", "cxp6_");
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_boot_info(pair, &flash), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(flash.bytes(0x03E00000, 512), bytes_of(pair.write_block));
    EXPECT_EQ(bytes_of(pair.read_block), bytes_of(pair.write_block));
    // The erase clears 4096 bytes and the block covers 512 of them, so the other 3584 bytes of the
    // sector survive only if the job puts them back.
    auto expected = around;
    std::copy_n(reinterpret_cast<const uint8_t*>(&pair.write_block), 512, expected.begin() + 0x1000);
    EXPECT_EQ(flash.bytes(0x03DFF000, around.size()), expected);

    EXPECT_NE(g_log.find("Erasing 4096 of 4096 bytes\r\r\n"), std::string::npos);
    EXPECT_NE(g_log.find("Programming 512 of 512 bytes\r\n"), std::string::npos);
    EXPECT_NE(g_log.find("Firmware Boot Info Config Success!\n"), std::string::npos);
    // rfind with position 0 can match only at the very start, so these must be the first lines
    // printed. They show the registers as they were before the job set them to 0x40 and 0x07.
    EXPECT_EQ(out.rfind("Flash ID: 0x1a20c2\r\nFlash Config: 0x0\r\nFlash Status: 0x0\r\n", 0), 0u) << out;
    // The printed address is the flash address 0x03E00000 with bit 31 set.
    EXPECT_NE(out.find("Loading to 0x83e00000, Total 512 bytes\r\n"), std::string::npos);
    EXPECT_NE(out.find("Firmware Boot Info Config Success!\n"), std::string::npos);
    // The job ends in 3-byte mode with the status and configuration registers set.
    EXPECT_FALSE(flash.four_byte_mode);
    EXPECT_EQ(flash.status, 0x40);
    EXPECT_EQ(flash.config, 0x07);

    // A fresh pair holds only the template, so the name found in it can come from nowhere but the
    // flash.
    boot_info_pair other;
    EXPECT_EQ(read_boot_info(other, &flash), 0);
    EXPECT_EQ(bytes_of(other.read_block), bytes_of(pair.write_block));
    EXPECT_STREQ(other.read_block.stage2_name, "4d4s");
    EXPECT_FALSE(flash.four_byte_mode);
}

TEST_F(BootInfo, WriteReportsFailures)
{
    // The poll limits are shared by the process. They are lowered so that waiting on a flash that
    // gives no answer ends soon, and put back at the end for the tests that follow.
    const flash_poll_limits saved = flash_get_poll_limits();
    flash_set_poll_limits({20, 20});
    struct row {
        const char* name;
        bool absent;
        uint32_t stuck;
    };
    // 0x03E00004 holds the first name byte, '4' = 0x34. Its bit 0 has to become 0 but stays 1, so
    // the flash keeps 0x35 and the write must fail. UINT32_MAX lies beyond the 64 MiB of the flash
    // and so matches no byte.
    for (const row& r : {row{"bit that will not program", false, 0x03E00004}, row{"no flash", true, UINT32_MAX}}) {
        SCOPED_TRACE(r.name);
        fake_spi_flash f;
        f.absent = r.absent;
        f.stuck_address = r.stuck;
        // The hook functions are static and the same for every fake; it is the &f passed to
        // write_boot_info that directs the job to this row's flash.
        const spi_reg_hooks h = f.hooks();
        spi_set_reg_hooks(h.spi_reg_write, h.spi_reg_read);
        g_log.clear();
        boot_info_pair pair;
        fill_boot_info(pair, "4d4s", "cxp6_");
        testing::internal::CaptureStdout();
        const int rc = write_boot_info(pair, &f);
        EXPECT_LT(rc, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The failure says why: the code and its text.
        const std::string line = "Firmware Boot Info Config Failed! Error No.: " + std::to_string(rc) + ", " +
                                 flash_error_text(rc) + ".\n";
        EXPECT_NE(g_log.find(line), std::string::npos) << g_log;
        EXPECT_NE(out.find(line), std::string::npos);
        EXPECT_EQ(g_log.find("Success"), std::string::npos);
    }
    flash_set_poll_limits(saved);
}

TEST_F(BootInfo, ReadNeedsBothMarks)
{
    boot_info_pair pair;
    EXPECT_EQ(read_boot_info(pair, nullptr), -1);
    EXPECT_TRUE(flash.traffic.empty()) << "no board, no flash access";

    EXPECT_EQ(read_boot_info(pair, &flash), -1) << "blank flash";
    // Erased flash reads as 0xFF. The refused block is still left in read_block, so callers have
    // to go by the return code, not by whether the contents changed.
    EXPECT_EQ(pair.read_block.magic, 0xFFFFFFFFu);

    boot_info_pair written;
    fill_boot_info(written, "2d2s", "cxp12_");
    auto block = written.write_block;
    // Differs from the right mark 0xAAAA5555 in its lowest byte, while the magic is intact, so
    // only the end-mark check can refuse this block.
    block.end_mark = 0xAAAA5556;
    flash.set_bytes(0x03E00000, reinterpret_cast<const uint8_t*>(&block), 512);
    EXPECT_EQ(read_boot_info(pair, &flash), -1) << "bad end mark";
    // The name field does hold 2d2s here, but a block without both marks yields the default 1d1s.
    EXPECT_EQ(boot_info_variant_name(pair.read_block), "1d1s");

    flash.set_bytes(0x03E00000, reinterpret_cast<const uint8_t*>(&written.write_block), 512);
    EXPECT_EQ(read_boot_info(pair, &flash), 0);
    EXPECT_EQ(boot_info_variant_name(pair.read_block), "2d2s");

    // A board whose flash answers nothing leaves the template's zero magic in place.
    fake_spi_flash silent;
    silent.absent = true;
    const spi_reg_hooks h = silent.hooks();
    spi_set_reg_hooks(h.spi_reg_write, h.spi_reg_read);
    // The pair still held the valid 2d2s block of the read before, so this also proves that a
    // former result is not taken for an answer.
    EXPECT_EQ(read_boot_info(pair, &silent), -1);
}

// The variant name ends up in an image path: only a plain folder name of 1 to 63 characters is taken.
TEST(BootInfoVariant, OnlyPlainFolderNamesAreTaken)
{
    struct row {
        std::string field;   // up to 64 bytes
        const char* expected;
    };
    // Needs a name of its own because a row keeps only the c_str() pointer, which must stay valid
    // for the whole loop.
    const std::string n63(63, 'x');
    const std::vector<row> rows = {
        {"4d4s", "4d4s"},
        {"My_design-2", "My_design-2"},
        {std::string(64, 'x'), n63.c_str()},
        {"", "1d1s"},
        {"../../etc", "1d1s"},
        {"a/b", "1d1s"},
        {"a\\b", "1d1s"},
        {"two words", "1d1s"},
        {"\xE4\xB8\xAD", "1d1s"},
        {".", "1d1s"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.field);
        boot_info_pair pair;
        // No terminator is copied. Short names end at the zeros already in the field, and the row
        // of 64 characters fills the field to its last byte, which is why its result is cut to 63.
        // A longer row would run into the next field.
        std::memcpy(pair.write_block.stage2_name, r.field.data(), r.field.size());
        EXPECT_EQ(boot_info_variant_name(pair.write_block), r.expected);
    }
    boot_info_pair pair;
    fill_boot_info(pair, "4d4s", "cxp6_");
    // The name is good, but without the magic it is not used.
    pair.write_block.magic = 0;
    EXPECT_EQ(boot_info_variant_name(pair.write_block), "1d1s");
}

class TempDir : public ::testing::Test {
protected:
    cxp::test::temp_folder folder{"fwflash"};
    // Declared after folder because it is initialised from it, and members are constructed in the
    // order of their declaration.
    const fs::path dir = folder.path();
    void write(const fs::path& p, const std::string& text)
    {
        // An ofstream does not create folders; without this the open would fail silently and the
        // test would run without its file.
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
};

TEST_F(TempDir, FileHelpersReportWhatWasRead)
{
    write(dir / "ten.bin", "0123456789");
    write(dir / "empty.bin", "");
    fs::create_directories(dir / "folder");
    struct row {
        const char* name;
        int32_t size;
    };
    testing::internal::CaptureStdout();
    // An empty file, a folder and a missing path all give 0, so a caller cannot tell them apart by
    // the size.
    for (const row& r : {row{"ten.bin", 10}, row{"empty.bin", 0}, row{"folder", 0}, row{"missing", 0}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(get_file_size((dir / r.name).string()), r.size);
    }
    char buffer[32] = {};
    EXPECT_EQ(read_file_to_buffer((dir / "ten.bin").string(), buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer), "0123");
    // The return value counts the bytes really read, 10, whereas the printed size is the 20 asked
    // for.
    EXPECT_EQ(read_file_to_buffer((dir / "ten.bin").string(), buffer, 20), 10u) << "the file is shorter";
    EXPECT_EQ(read_file_to_buffer((dir / "ten.bin").string(), nullptr, 4), 0u);
    EXPECT_EQ(read_file_to_buffer((dir / "missing").string(), buffer, 4), 0u);
    EXPECT_EQ(read_file_to_buffer((dir / "folder").string(), buffer, 4), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Open file error!\n"), std::string::npos);
    EXPECT_NE(out.find("Read File size : 20 bytes\n"), std::string::npos);
}

// A FIFO named as a firmware file is refused at once: the open must not wait for a writer. Should a call block
// anyway, a writer is opened so that the test ends (and fails) instead of hanging.
TEST_F(TempDir, AFifoIsRefusedWithoutWaitingForAWriter)
{
    fs::create_directories(dir);
    const fs::path fifo = dir / "boot.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read ? "read_file_to_buffer" : "get_file_size");
        // The call runs on its own thread so that this one can give up waiting. The references it
        // captures stay valid because call.get() waits for its end within the same pass.
        auto call = std::async(std::launch::async, [&] {
            char buffer[8];
            return read ? static_cast<int64_t>(read_file_to_buffer(fifo.string(), buffer, sizeof buffer))
                        : static_cast<int64_t>(get_file_size(fifo.string()));
        });
        const bool answered = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!answered) {
            // With O_NONBLOCK this open cannot hang either: it fails at once when no reader has
            // the FIFO open, and otherwise succeeds and releases the blocked reader.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        EXPECT_TRUE(answered) << "the call waited for a writer";
        EXPECT_EQ(call.get(), 0);
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Open file error!\n"), std::string::npos);
}

TEST_F(TempDir, FirmwareInfoFollowsTheSelectedFolder)
{
    // Numbers and strings become lines in their order of appearance; the array and the object are
    // left out. The note mentions links to show that members are chosen by the type of their
    // value, not by their text.
    const std::string text = R"({"version": 3, "date": "2023", "links": [1, 2], "board": {"x": 1}, "note": "4 links"})";
    write(dir / "4d4s" / "firmware_info.dat", text);
    fs::create_directories(dir / "1d1s");
    write(dir / "2d2s" / "firmware_info.dat", "");
    const std::string folder = dir.string() + "/";

    boot_info_pair pair;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_firmware_info(pair, folder, "4d4s"), static_cast<int32_t>(text.size()));
    ASSERT_NE(pair.firmware_info, nullptr);
    // The string is built up to the first zero byte, so the loader has to terminate the buffer;
    // the size it returns does not count that byte.
    EXPECT_EQ(std::string(pair.firmware_info.get()), text);
    EXPECT_EQ(firmware_info_lines(pair.firmware_info.get()),
              (std::vector<std::string>{"version : 3\n", "date : 2023\n", "note : 4 links\n"}));

    for (const char* without : {"1d1s", "2d2s", "none"}) {
        SCOPED_TRACE(without);
        // Loads a good description before each failing call, so the null pointer shows that the
        // old text was dropped. The three cases are a folder without the file, an empty file and
        // no folder at all.
        load_firmware_info(pair, folder, "4d4s");
        EXPECT_EQ(load_firmware_info(pair, folder, without), 0);
        EXPECT_EQ(pair.firmware_info, nullptr);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(firmware_info_lines("{not json").empty());
    EXPECT_TRUE(firmware_info_lines(nullptr).empty());
}

TEST_F(TempDir, FolderScanListsStage2FoldersByName)
{
    // The root named as a Windows-style path would name it, ending in a backslash.
    const cxp::os::scoped_system_root named_root(dir.string() + "\\");
    const fs::path kind0 = dir / "VirarUrororuZozi" / "cxp_quad_cxp6";
    for (const char* d : {"v1/_static", "v1/4d4s", "v1/1d1s", "v1/Custom", "v2/_static"})
        fs::create_directories(kind0 / d);
    write(kind0 / "v1" / "notes.txt", "x");
    write(kind0 / "v1" / "_static" / "cxp6_tp1.bin", "boot");
    fs::create_directories(dir / "Quorvale Vantio" / "vantio_cxp_quad_cxp12" / "v3");

    testing::internal::CaptureStdout();
    firmware_dir boot(0, true);
    EXPECT_EQ(boot.prefix, "cxp6_");
    std::string root;
    // The return value is the length of the system folder's path: the root, one separator and the
    // 8 characters of System32. The string handed back is only the root, with its backslash turned
    // into a slash.
    EXPECT_EQ(boot.resolve_root(root), dir.string().size() + 1 + 8);
    EXPECT_EQ(root, dir.string() + "/");
    boot.refresh();
    EXPECT_EQ(boot.count, 2u);
    ASSERT_EQ(boot.entries.size(), 2u);
    EXPECT_EQ(boot.entries[0].name, "v1");
    EXPECT_EQ(boot.entries[0].folder, root + "VirarUrororuZozi/cxp_quad_cxp6/");

    firmware_dir stage2(0, true);
    // The sub path is put straight behind the kind's folder, so it brings its own closing slash.
    // The file notes.txt and the folder _static are in v1 as well, but neither counts as a stage-2
    // folder.
    stage2.sub_path = "v1/";
    stage2.refresh();
    ASSERT_EQ(stage2.count, 3u);
    EXPECT_EQ(stage2.entries[0].name, "1d1s");
    EXPECT_EQ(stage2.entries[1].name, "4d4s");
    EXPECT_EQ(stage2.entries[2].name, "Custom");
    EXPECT_EQ(stage2.entries[2].folder, root + "VirarUrororuZozi/cxp_quad_cxp6/v1/");
    stage2.refresh();
    EXPECT_EQ(stage2.count, 3u) << "a refresh replaces the list";

    firmware_dir branded(1, false);
    EXPECT_EQ(branded.prefix, "jx_vantio_cxp12_");
    branded.refresh();
    ASSERT_EQ(branded.count, 1u);
    EXPECT_EQ(branded.entries[0].folder, root + "Quorvale Vantio/vantio_cxp_quad_cxp12/");

    // No folder was created for this combination, and the scan ends with an empty list.
    firmware_dir missing(1, true);
    EXPECT_EQ(missing.prefix, "cxp12_");
    missing.refresh();
    EXPECT_EQ(missing.count, 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(root + "System32\n" + root + "\n"), std::string::npos) << out;
}

} // namespace
