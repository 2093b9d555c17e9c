/*
 * Tests the SPI flash driver against a fake flash that records register traffic and executed
 * commands and holds the bytes. Low-level tests compare the exact register sequence; tests of
 * whole jobs compare commands, contents, progress and log text. The driver finds its flash through
 * hooks, bound to the running thread by spi_hook_scope or set for the process. Address words with
 * bit 31 set need the flash in 4-byte mode, so tests that move data switch it first. Poll limits,
 * log sink and process hooks are shared between tests, and a test that changes them puts them back
 * or clears them.
 */
#include "fake_spi_flash.h"
#include "fw_flash/flash_log.h"
#include "fw_flash/spi_flash.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <thread>

namespace {

constexpr uint32_t B = SPI_FLASH_MASTER;
// These are full addresses with the master's base included, in the form in which the recorded
// traffic holds them.
constexpr uint32_t CFG = B + SPI_REG_CONFIG, CTL = B + SPI_REG_TRANSFER, CS = B + SPI_REG_SELECT,
                   TX = B + SPI_REG_TX, RX = B + SPI_REG_RX;

using access = fake_spi_flash::access;
using command = fake_spi_flash::command;

// W and R build expected traffic entries. R fixes the register to RX, so a read of another
// register would not match.
access W(uint32_t reg, uint32_t value) { return {'W', reg, value}; }
access R(uint32_t value) { return {'R', RX, value}; }

// The i * 7 term repeats every 256 bytes, and i >> 8 shifts each page by one: with seed 3, byte 0
// is 3 and byte 256 is 4. Neighbouring pages that were swapped would therefore show.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Collects what log_printf hands over while it lives.
struct log_capture {
    // Static because the sink is a plain function without a user pointer and its lambda can
    // capture nothing. Two captures alive at once would share this text.
    static std::string text;
    log_sink_fn previous;
    log_capture() : previous(log_set_sink([](const char* s, std::size_t n) { text.append(s, n); })) { text.clear(); }
    ~log_capture() { log_set_sink(previous); }
};
std::string log_capture::text;

class SpiFlash : public ::testing::Test {
protected:
    // Declared before scope, so it is destroyed after it and the bound hooks do not outlive their
    // flash.
    fake_spi_flash flash;
    spi_hook_scope scope{flash.hooks()};
};

// A frame runs from select 0 to select 1, and the low bits of CTL hold the byte count less one.
// Replies are read after the frame. Their lowest byte came in while the opcode went out and is
// dropped: 0x40FF gives status 0x40, and 0x1A20C2FF gives the id 0x1A20C2.
TEST_F(SpiFlash, BasicFramesDriveTheRegistersInOrder)
{
    flash.status = 0x40;
    flash.config = 0x07;
    struct row {
        const char* name;
        std::function<uint32_t()> run;
        std::vector<access> traffic;
        uint32_t result;
    };
    const std::vector<row> rows = {
        {"init", [] { spi_init(B); return 0u; }, {W(CFG, 0x21000002)}, 0},
        {"status", [] { return uint32_t{flash_read_status(B)}; },
         {W(CS, 0), W(CTL, 0x10000001), W(TX, 0x05), W(CS, 1), R(0x40FF)}, 0x40},
        {"config", [] { return uint32_t{flash_read_config(B)}; },
         {W(CS, 0), W(CTL, 0x10000001), W(TX, 0x15), W(CS, 1), R(0x07FF)}, 0x07},
        {"id", [] { return flash_read_id(B); },
         {W(CS, 0), W(CTL, 0x10000003), W(TX, 0x9F), W(CS, 1), R(0x1A20C2FF)}, 0x1A20C2},
        {"write enable", [] { flash_write_enable(B, true); return 0u; },
         {W(CS, 0), W(CTL, 0x10000000), W(TX, 0x06), W(CS, 1)}, 0},
        {"write disable", [] { flash_write_enable(B, false); return 0u; },
         {W(CS, 0), W(CTL, 0x10000000), W(TX, 0x04), W(CS, 1)}, 0},
        {"4-byte on", [] { flash_set_4byte_mode(B, true); return 0u; },
         {W(CS, 0), W(CTL, 0x10000000), W(TX, 0xB7), W(CS, 1)}, 0},
        {"4-byte off", [] { flash_set_4byte_mode(B, false); return 0u; },
         {W(CS, 0), W(CTL, 0x10000000), W(TX, 0xE9), W(CS, 1)}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row is compared with its own traffic only, without that of the rows before.
        flash.traffic.clear();
        EXPECT_EQ(r.run(), r.result);
        EXPECT_EQ(flash.traffic, r.traffic);
    }
    // The last row switched the mode off again, so this also shows that the fake understood the
    // 0xE9 frame.
    EXPECT_FALSE(flash.four_byte_mode);
}

// Opcode, address and data share one select period. Six bytes are fetched as four and then two,
// each after a dummy TX word, and each word is unpacked from its lowest byte: 0x44332211 gives 11
// 22 33 44.
TEST_F(SpiFlash, ReadOfSixBytesAtFourByteAddress)
{
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    flash.set_bytes(0x03E00000, data.data(), data.size());
    flash_set_4byte_mode(B, true);
    flash.traffic.clear();
    // The two 0xEE bytes behind the six requested ones reveal a store of a full word for the last
    // part.
    uint8_t buffer[8] = {0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    flash_read(B, 0x83E00000, buffer, 6);
    const std::vector<access> expected = {
        W(CS, 0),           W(CTL, 0x10000000), W(TX, 0x03), W(CTL, 0x10000003), W(TX, 0x0000E003),
        W(CTL, 0x10000003), W(TX, 0),           R(0x44332211), W(CTL, 0x10000001), W(TX, 0),
        R(0x6655),          W(CS, 1)};
    EXPECT_EQ(flash.traffic, expected);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), data);
    EXPECT_EQ(buffer[6], 0xEE) << "a 2-byte transfer stores two bytes";
}

// Bit 31 of the word selects the 4-byte form and is not sent: 0xFF123456 goes out as 7F 12 34 56.
// The first byte on the wire sits lowest in TX, so 12 34 56 becomes 0x563412. Select is left to
// the caller.
TEST_F(SpiFlash, AddressWordSendsThreeOrFourBytes)
{
    struct row {
        uint32_t word;
        access ctl, tx;
    };
    for (const row& r : {row{0x00123456, W(CTL, 0x10000002), W(TX, 0x563412)},
                         row{0x83E00000, W(CTL, 0x10000003), W(TX, 0x0000E003)},
                         row{0xFF123456, W(CTL, 0x10000003), W(TX, 0x5634127F)}}) {
        SCOPED_TRACE(r.word);
        flash.traffic.clear();
        flash_send_address(B, r.word);
        EXPECT_EQ(flash.traffic, (std::vector<access>{r.ctl, r.tx}));
    }
}

TEST_F(SpiFlash, ProgramSplitsAtPageBoundaries)
{
    struct row {
        uint32_t word;
        uint32_t length;
        std::vector<command> pages;
    };
    // A page program must stay inside its 256-byte page. From 0x12F0 there are 16 bytes to the
    // page end at 0x1300, so 32 bytes split into 16 and 16; 1000 bytes from 0 give three full
    // pages and one of 232.
    const std::vector<row> rows = {
        {0x80000000, 1000,
         {{0x02, 0, 256}, {0x02, 0x100, 256}, {0x02, 0x200, 256}, {0x02, 0x300, 232}}},
        {0x800012F0, 32, {{0x02, 0x12F0, 16}, {0x02, 0x1300, 16}}},
        {0x00000100, 256, {{0x02, 0x100, 256}}},   // 3-byte address, one whole page
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        fake_spi_flash f;
        // Overrides the fixture's binding until the end of the iteration, so each row starts on a
        // fresh flash.
        spi_hook_scope bind(f.hooks());
        // The mode has to agree with the word, since the flash would otherwise take a different
        // number of address bytes than the driver sends.
        flash_set_4byte_mode(B, (r.word & FLASH_ADDR_4BYTE) != 0);
        const auto data = pattern(r.length, 3);
        std::vector<uint32_t> progress;
        // Captures nothing, so it can be passed as a function pointer; the vector travels through
        // user.
        auto cb = [](void* user, uint32_t done, uint32_t total) {
            static_cast<std::vector<uint32_t>*>(user)->push_back(total == 0 ? 0 : done);
        };
        ASSERT_EQ(flash_program(B, r.word, data.data(), r.length, cb, &progress), FLASH_OK);
        EXPECT_EQ(f.commands, r.pages);
        EXPECT_EQ(f.bytes(r.word & 0x7FFFFFFF, r.length), data);
        // One progress call per page, the last one with the full length.
        ASSERT_EQ(progress.size(), r.pages.size());
        EXPECT_EQ(progress.back(), r.length);
    }
}

TEST_F(SpiFlash, EraseUsesLargeSectorsOnlyWhereWholeOnesFit)
{
    struct row {
        uint32_t word, length;
        std::vector<command> sectors;
        uint32_t total;
    };
    // The third row runs from 0xF800 to 0x20100. It takes the small sector at 0xF000, the large
    // one at 0x10000 and the small one at 0x20000, 0x12000 bytes together. In the last row the
    // start is not on a sector boundary, and rounding it must not turn an empty range into an
    // erase of sector 0.
    const std::vector<row> rows = {
        {0x80000000, 0x12345, {{0xD8, 0, 0}, {0x20, 0x10000, 0}, {0x20, 0x11000, 0}, {0x20, 0x12000, 0}}, 0x13000},
        {0x83E00000, 512, {{0x20, 0x03E00000, 0}}, 4096},
        {0x8000F800, 0x10900, {{0x20, 0xF000, 0}, {0xD8, 0x10000, 0}, {0x20, 0x20000, 0}}, 0x12000},
        {0x80001000, 0, {}, 0},
        {0x80000010, 0, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.word << " " << r.length);
        fake_spi_flash f;
        // Known content lets the rows of length 0 show that nothing was wiped.
        const auto fill = pattern(0x30000, 1);
        f.set_bytes(0, fill.data(), fill.size());
        spi_hook_scope bind(f.hooks());
        flash_set_4byte_mode(B, true);
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        auto cb = [](void* user, uint32_t done, uint32_t total) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(user)->emplace_back(done, total);
        };
        ASSERT_EQ(flash_erase(B, r.word, r.length, cb, &calls), FLASH_OK);
        EXPECT_EQ(f.commands, r.sectors);
        ASSERT_EQ(calls.size(), r.sectors.size());
        if (!calls.empty()) {
            // Progress counts the bytes of the erased sectors, not the requested length: 512 bytes
            // end at 4096 of 4096.
            EXPECT_EQ(calls.back(), std::make_pair(r.total, r.total));
        }
        if (r.length == 0) {
            EXPECT_EQ(f.bytes(0, fill.size()), fill) << "an empty range erases nothing";
        }
    }
}

TEST_F(SpiFlash, WriteDisciplineLatchesOnlyWhenNeededAndWaitsForTheWrite)
{
    flash_set_4byte_mode(B, true);
    const uint8_t data[4] = {1, 2, 3, 4};
    // Counts write-enable opcodes by their TX value. The data word 0x04030201 cannot be mistaken
    // for one.
    auto enables = [&] {
        return std::count_if(flash.traffic.begin(), flash.traffic.end(),
                             [](const access& a) { return a.reg == TX && a.value == 0x06; });
    };

    flash.busy_reads = 5;
    flash.traffic.clear();
    ASSERT_EQ(flash_page_program(B, 0x80000000, data, 4), FLASH_OK);
    EXPECT_EQ(enables(), 1);
    // The program frame follows the latch poll, then status reads until write in progress clears.
    const std::vector<access> frame = {W(CS, 0),    W(CTL, 0x10000000), W(TX, 0x02), W(CTL, 0x10000003),
                                       W(TX, 0),    W(CTL, 0x10000003), W(TX, 0x04030201), W(CS, 1)};
    // Counting starts at the program frame, which leaves out the status reads that waited for the
    // latch before it.
    const auto at = std::search(flash.traffic.begin(), flash.traffic.end(), frame.begin(), frame.end());
    ASSERT_NE(at, flash.traffic.end());
    const auto status_reads = std::count_if(at, flash.traffic.end(),
                                            [](const access& a) { return a.reg == TX && a.value == 0x05; });
    EXPECT_EQ(status_reads, 6) << "five busy reads, then one that shows the write done";
    // Bit 0 is write in progress and bit 1 the write latch; both are clear once the page is done.
    EXPECT_EQ(flash.status & 0x03, 0);

    flash.status |= 0x02;   // latch already set
    flash.traffic.clear();
    ASSERT_EQ(flash_page_program(B, 0x80000100, data, 4), FLASH_OK);
    EXPECT_EQ(enables(), 0);
    EXPECT_EQ(flash.bytes(0x100, 4), std::vector<uint8_t>(data, data + 4));

    // Only two bytes fit between 0x1FE and the page end at 0x200, so the call is refused instead
    // of being split as flash_program would do.
    EXPECT_EQ(flash_page_program(B, 0x800001FE, data, 4), FLASH_ERROR_RANGE) << "past the page end";
}

// No 0x05 frame follows the write enable or the data, so a caller that needs the write finished
// has to poll for itself. Opcode, status and config go out as three one-byte transfers under one
// select.
TEST_F(SpiFlash, WriteStatusConfigSendsThreeBytesWithoutWaiting)
{
    flash.traffic.clear();
    flash_write_status_config(B, 0x40, 0x07);
    const std::vector<access> expected = {
        W(CS, 0), W(CTL, 0x10000000), W(TX, 0x06), W(CS, 1),          W(CS, 0),    W(CTL, 0x10000000),
        W(TX, 1), W(CTL, 0x10000000), W(TX, 0x40), W(CTL, 0x10000000), W(TX, 0x07), W(CS, 1)};
    EXPECT_EQ(flash.traffic, expected);
    EXPECT_EQ(flash.status, 0x40);
    EXPECT_EQ(flash.config, 0x07);
}

// A board without a flash must fail the write with a status, not hang: the receive word reads all zeros (the
// latch never comes on) or all ones (the flash looks busy for ever).
TEST(SpiFlashBounds, MissingFlashFailsWithinThePollLimits)
{
    // The limits are shared by the process, so the old ones are restored at the end.
    const flash_poll_limits saved = flash_get_poll_limits();
    flash_set_poll_limits({20, 20});
    struct row {
        uint32_t rx;
        int expected;
    };
    // With all zeros the latch bit stays 0 after a write enable; with all ones the busy bit stays
    // 1. The two cases therefore end with different errors.
    for (const row& r : {row{0, FLASH_ERROR_WRITE_ENABLE}, row{0xFFFFFFFF, FLASH_ERROR_BUSY}}) {
        SCOPED_TRACE(r.rx);
        fake_spi_flash f;
        f.absent = true;
        f.absent_rx = r.rx;
        spi_hook_scope bind(f.hooks());
        const auto data = pattern(600, 0);
        EXPECT_EQ(flash_erase(B, 0x80000000, 0x20000, nullptr, nullptr), r.expected);
        EXPECT_EQ(flash_program(B, 0x80000000, data.data(), 600, nullptr, nullptr), r.expected);
        // The erase covers two large sectors and the program three pages. At most one frame from
        // each call shows that neither went on after its first failure.
        const auto erase_frames = std::count_if(f.traffic.begin(), f.traffic.end(), [](const access& a) {
            return a.reg == TX && (a.value == 0xD8 || a.value == 0x20 || a.value == 0x02);
        });
        EXPECT_LE(erase_frames, 2) << "the first failing sector or page ends the job";
    }
    {
        spi_hook_scope none(spi_reg_hooks{});   // no hooks at all: reads give 0
        EXPECT_EQ(flash_erase(B, 0x80000000, 1, nullptr, nullptr), FLASH_ERROR_WRITE_ENABLE);
    }
    flash_set_poll_limits(saved);
}

// The check uses the address without bit 31: 0x7FFFF000 plus 0x2000 passes the 31-bit end at
// 0x80000000. Without the flag the limit is 16 MiB, which 0x00FFF000 plus 0x2000 passes.
TEST_F(SpiFlash, RangesOutsideTheAddressSpaceAreRefused)
{
    const uint8_t data[16] = {};
    flash_set_4byte_mode(B, true);
    EXPECT_EQ(flash_erase(B, 0xFFFFF000, 0x2000, nullptr, nullptr), FLASH_ERROR_RANGE);
    EXPECT_EQ(flash_erase(B, 0x00FFF000, 0x2000, nullptr, nullptr), FLASH_ERROR_RANGE);
    EXPECT_EQ(flash_program(B, 0xFFFFFFF8, data, 16, nullptr, nullptr), FLASH_ERROR_RANGE);
    // The refusal comes before the first command, so no part of the range is erased or programmed.
    EXPECT_TRUE(flash.commands.empty());
    EXPECT_EQ(flash_erase(B, 0xFFFFF000, 0x1000, nullptr, nullptr), FLASH_OK) << "the last sector itself";
}

// An erase wipes whole sectors: bytes of the first and last sector outside the written range are saved before
// and programmed back after.
TEST_F(SpiFlash, WriteKeepsTheBytesOutsideTheRange)
{
    struct row {
        uint32_t address, length;
    };
    // The rows cover a block at a sector start, a range with both ends inside sectors, one inside
    // a single sector, one of whole sectors with nothing to keep, and two bytes on either side of
    // a sector boundary.
    for (const row& r : {row{0x03E00000, 512}, row{0x0000F123, 0x10F00}, row{0x00002010, 16}, row{0x3000, 0x2000},
                         row{0x00001FFF, 2}}) {
        SCOPED_TRACE(testing::Message() << std::hex << r.address << " " << r.length);
        fake_spi_flash f;
        // The window adds one untouched sector on each side: 0xF123 with length 0x10F00 ends at
        // 0x20023 and gives 0xE000 to 0x22000. An address below 0x1000 would make lo wrap around.
        const uint32_t lo = (r.address & ~0xFFFu) - 0x1000, hi = ((r.address + r.length + 0xFFF) & ~0xFFFu) + 0x1000;
        auto before = pattern(hi - lo, 9);
        for (std::size_t i = 0; i < before.size(); i += 97)
            before[i] = 0xFF;   // some erased bytes among the kept ones
        f.set_bytes(lo, before.data(), before.size());
        spi_hook_scope bind(f.hooks());
        flash_set_4byte_mode(B, true);
        const uint32_t word = FLASH_ADDR_4BYTE | r.address;
        const auto data = pattern(r.length, 200);

        // The order matters: after the erase the outside bytes exist only in kept, so saving must
        // come first and restoring after the erase.
        flash_outside_bytes kept;
        ASSERT_EQ(flash_save_outside(B, word, r.length, kept), FLASH_OK);
        ASSERT_EQ(flash_erase(B, word, r.length, nullptr, nullptr), FLASH_OK);
        ASSERT_EQ(flash_program(B, word, data.data(), r.length, nullptr, nullptr), FLASH_OK);
        ASSERT_EQ(flash_restore_outside(B, kept), FLASH_OK);

        auto expected = before;
        std::copy(data.begin(), data.end(), expected.begin() + (r.address - lo));
        // Compares the whole window, so damage to the neighbouring sectors fails as well as a lost
        // outside byte.
        EXPECT_EQ(f.bytes(lo, hi - lo), expected);
    }
}

TEST_F(SpiFlash, LoggedJobsReportInTenPercentSteps)
{
    log_capture log;
    flash_set_4byte_mode(B, true);
    const auto data = pattern(4096, 5);
    testing::internal::CaptureStdout();
    ASSERT_EQ(flash_erase_logged(0x80010000, 0x30000), 0);
    ASSERT_EQ(flash_program_logged(0x80010000, data.data(), 4096), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(log.text.substr(0, log.text.find("Programming")),
              "Erasing 65536 of 196608 bytes\r\r\nErasing 131072 of 196608 bytes\r\r\n"
              "Erasing 196608 of 196608 bytes\r\r\n")
        << "three 64 KiB sectors, one line each: the step rises by one per call only";
    std::size_t programming_lines = 0;
    // Moving p on by one after each hit keeps find from returning the same place again.
    for (std::size_t p = 0; (p = log.text.find("Programming", p)) != std::string::npos; ++p)
        ++programming_lines;
    // 4096 bytes are 16 pages of 6.25 percent each, but the log gets a line only when the next ten
    // percent step is reached, first at 512 bytes with 12.5 percent.
    EXPECT_EQ(programming_lines, 10u) << log.text;
    EXPECT_NE(log.text.find("Programming 512 of 4096 bytes\r\n"), std::string::npos);
    EXPECT_NE(log.text.find("Programming 4096 of 4096 bytes\r\n"), std::string::npos);
    EXPECT_NE(out.find("Erasing 65536 of 196608 bytes\r"), std::string::npos);
    EXPECT_NE(out.find("Erase completed\t\t\t\t\t\n"), std::string::npos);
    // Standard output shows the first page too, although it is below the first log step.
    EXPECT_NE(out.find("Programming 256 of 4096 bytes\r"), std::string::npos);
    EXPECT_NE(out.find("Total 4096 bytes written\t\t\t\t\t\n"), std::string::npos);
    EXPECT_EQ(flash.bytes(0x10000, 4096), data);

    // The verify reads in 64 KiB pieces and reports like the others; each phase is there for a display.
    const flash_job_state programmed = flash_job_progress();
    // The state stays readable after the job has returned, with the last phase and its final
    // counts.
    EXPECT_EQ(programmed.phase, FLASH_PHASE_PROGRAM);
    EXPECT_EQ(programmed.done, 4096u);
    EXPECT_EQ(programmed.total, 4096u);
    // Three pieces of 64 KiB, so the verify below has more than one step to report.
    const auto big = pattern(0x30000, 7);
    testing::internal::CaptureStdout();
    ASSERT_EQ(flash_erase_logged(0x80010000, 0x30000), 0);
    ASSERT_EQ(flash_program_logged(0x80010000, big.data(), 0x30000), 0);
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> readback(big.size());
    log.text.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash_verify(0x80010000, big.data(), 0x30000, readback.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.text, "Verifying 65536 of 196608 bytes\r\nVerifying 131072 of 196608 bytes\r\n"
                        "Verifying 196608 of 196608 bytes\r\n");
    const flash_job_state verified = flash_job_progress();
    EXPECT_EQ(verified.phase, FLASH_PHASE_VERIFY);
    EXPECT_EQ(verified.done, 0x30000u);
    // The phase remains at verify until this call, so whoever ends a job has to reset it.
    flash_job_idle();
    EXPECT_EQ(flash_job_progress().phase, FLASH_PHASE_IDLE);
}

TEST_F(SpiFlash, VerifyComparesEveryByte)
{
    log_capture log;   // its progress goes to the log, standard output gets only the lines below
    const auto data = pattern(300, 1);
    flash.set_bytes(0x1000, data.data(), data.size());
    flash_set_4byte_mode(B, true);
    std::vector<uint8_t> readback(300);

    testing::internal::CaptureStdout();
    EXPECT_EQ(flash_verify(0x80001000, data.data(), 300, readback.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading to 0x80001000, Total 300 bytes\r\n");
    EXPECT_EQ(readback, data);

    auto other = data;
    // One flipped bit in the last byte: a compare that stopped after 256 bytes, or earlier than
    // the end, would miss it.
    other[299] ^= 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash_verify(0x80001000, other.data(), 300, readback.data()), -1);
    // A mismatch adds its line after the loading line and returns -1; the address is printed with
    // bit 31 still set.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading to 0x80001000, Total 300 bytes\r\nError checksum!\n");
}

// The driver serves several boards at once: each thread's own binding reaches its own flash, whatever the
// process-wide binding holds.
TEST(SpiFlashHooks, ThreadBindingsOverrideTheProcessBoard)
{
    fake_spi_flash process_flash, a, b;
    const spi_reg_hooks h = process_flash.hooks();
    // Sets the hooks for the whole process, with process_flash as their context. The threads below
    // must not fall back to it.
    spi_set_reg_hooks(h.spi_reg_write, h.spi_reg_read);
    set_flash_board(&process_flash);

    auto job = [](fake_spi_flash* f, uint8_t seed) {
        // Bound inside the job because a binding belongs to the thread that makes it; one made
        // before the thread started would not reach it.
        spi_hook_scope bind(f->hooks());
        const auto data = pattern(3000, seed);
        flash_set_4byte_mode(B, true);
        // Repeated so that the two threads have a chance to overlap. A failed ASSERT here leaves
        // only the lambda, not the test.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(flash_erase(B, 0x80020000, 3000, nullptr, nullptr), FLASH_OK);
            ASSERT_EQ(flash_program(B, 0x80020000, data.data(), 3000, nullptr, nullptr), FLASH_OK);
        }
    };
    std::thread ta(job, &a, 1), tb(job, &b, 2);
    ta.join();
    tb.join();
    // The seeds differ, so data that reached the other thread's flash would show.
    EXPECT_EQ(a.bytes(0x20000, 3000), pattern(3000, 1));
    EXPECT_EQ(b.bytes(0x20000, 3000), pattern(3000, 2));
    EXPECT_TRUE(process_flash.traffic.empty());

    {
        // Scopes nest: the end of the inner one brings back the outer binding, and the end of the
        // outer one the process-wide hooks.
        spi_hook_scope outer(a.hooks());
        {
            spi_hook_scope inner(b.hooks());
            EXPECT_EQ(spi_current_hooks().context, &b);
        }
        EXPECT_EQ(spi_current_hooks().context, &a);
    }
    EXPECT_EQ(spi_current_hooks().context, &process_flash);
    flash_read_status(B);
    EXPECT_FALSE(process_flash.traffic.empty());
    // process_flash is destroyed when the test returns, so the process must stop pointing to it.
    spi_set_reg_hooks(nullptr, nullptr);
    set_flash_board(nullptr);
}

} // namespace
