// The configuration flash driven through the SPI master's registers, checked against the flash file.
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "cxp_sim/spi_flash.h"
#include "spi_host.h"

using namespace cxp_sim;
using cxp_sim::test::spi_host;

namespace {

struct flash_fixture : ::testing::Test {
    cxp::test::temp_folder dir{"cxp_simdev"};
    std::filesystem::path file;
    std::unique_ptr<spi_master> master;
    spi_host host;
    nor_flash_settings settings;

    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        file = dir.path() / "flash.bin";
        open();
    }

    void open(bool fitted = true)
    {
        master.reset();  // closes the file before it is opened again
        std::unique_ptr<nor_flash> flash;
        if (fitted)
            flash = std::make_unique<nor_flash>(flash_image::open(file), settings);
        master = std::make_unique<spi_master>(std::move(flash));
        host.read_reg = [this](uint32_t off) { return master->read(off); };
        host.write_reg = [this](uint32_t off, uint32_t v) { master->write(off, v); };
        host.init();
    }

    std::vector<uint8_t> file_bytes(uint32_t address, uint32_t n)
    {
        std::vector<uint8_t> out(n);
        master->with_flash([&](nor_flash& f) { f.image().read(address, out.data(), n); });
        return out;
    }

    std::vector<flash_command> writes()
    {
        std::vector<flash_command> out;
        master->with_flash([&](nor_flash& f) {
            for (const auto& c : f.commands())
                if (c.opcode == 0x02 || c.opcode == 0x20 || c.opcode == 0xD8)
                    out.push_back(c);
        });
        return out;
    }
};

std::vector<uint8_t> ramp(uint32_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

} // namespace

TEST_F(flash_fixture, IdentificationStatusAndConfiguration)
{
    EXPECT_EQ(host.read_id(), 0x1A20C2u);
    EXPECT_EQ(host.read_status(), 0x00);
    EXPECT_EQ(host.read_config(), 0x07);
    host.set_4byte(true);
    EXPECT_EQ(host.read_config(), 0x27) << "4-byte mode shows in the configuration register";
    host.write_enable(true);
    EXPECT_EQ(host.read_status(), 0x02);
    host.write_enable(false);
    EXPECT_EQ(host.read_status(), 0x00);
    // The receive word stays readable after chip select is released.
    EXPECT_EQ(master->read(spi_host::rx) >> 8 & 0xFF, 0x00u);
}

TEST_F(flash_fixture, BootBlockWriteInFourByteModeLandsInTheFile)
{
    const auto block = ramp(512, 3);
    host.set_4byte(true);
    ASSERT_TRUE(host.erase(0x83E00000, 512));
    ASSERT_TRUE(host.program(0x83E00000, block.data(), 512));
    EXPECT_EQ(host.read(0x83E00000, 512), block);
    host.set_4byte(false);
    host.write_status_config(0x40, 0x07);
    EXPECT_EQ(file_bytes(0x03E00000, 512), block);
    EXPECT_EQ(file_bytes(0x03E00200, 4), std::vector<uint8_t>(4, 0xFF)) << "rest of the sector erased";

    // One 4 KiB erase and two page programs, at the addresses sent.
    const auto w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].opcode, 0x20);
    EXPECT_EQ(w[0].address, 0x03E00000u);
    EXPECT_EQ(w[1].address, 0x03E00000u);
    EXPECT_EQ(w[1].length, 256u);
    EXPECT_EQ(w[2].address, 0x03E00100u);
    for (const auto& c : w)
        EXPECT_TRUE(c.executed);

    // The file holds the bytes at their addresses after the board goes away.
    master.reset();
    std::ifstream in(file, std::ios::binary);
    in.seekg(0x03E00000);
    std::vector<uint8_t> raw(512);
    in.read(reinterpret_cast<char*>(raw.data()), 512);
    EXPECT_EQ(raw, block);
    EXPECT_EQ(std::filesystem::file_size(file), flash_image::size);
}

TEST_F(flash_fixture, WriteInProgressLastsTheConfiguredPolls)
{
    settings.program_polls = 5;
    settings.erase_4k_polls = 9;
    settings.erase_64k_polls = 0;
    open();
    const auto data = ramp(16);
    ASSERT_TRUE(host.erase_4k(0x1000));
    EXPECT_EQ(host.last_busy_polls, 9u);
    ASSERT_TRUE(host.page_program(0x1000, data.data(), 16));
    EXPECT_EQ(host.last_busy_polls, 5u);
    ASSERT_TRUE(host.erase_64k(0x10000));
    EXPECT_EQ(host.last_busy_polls, 0u);
    EXPECT_EQ(host.read_status() & 3, 0) << "latch cleared when the write finished";
}

TEST_F(flash_fixture, WhileBusyOnlyStatusReadsAreAnswered)
{
    settings.program_polls = 3;
    open();
    const auto data = ramp(8);
    host.write_enable(true);
    host.select();
    host.send(0x02, 1);
    host.send_address(0x000100);
    host.send_bytes(data.data(), 8);
    host.release();
    // Busy now: a read gets nothing, an erase is not taken.
    EXPECT_EQ(host.read(0x000100, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(host.read_id(), 0xFFFFFFu);
    host.write_enable(true);
    host.select();
    host.send(0x20, 1);
    host.send_address(0x000000);
    host.release();
    EXPECT_EQ(host.read_status(), 0x03);
    EXPECT_EQ(host.read_status(), 0x03);
    EXPECT_EQ(host.read_status(), 0x03);
    EXPECT_EQ(host.read_status(), 0x00);
    EXPECT_EQ(host.read(0x000100, 8), data) << "the erase sent while busy did nothing";
}

TEST_F(flash_fixture, WritesNeedTheLatch)
{
    const auto data = ramp(4);
    for (uint8_t op : {0x02, 0x20, 0xD8}) {
        host.select();
        host.send(op, 1);
        host.send_address(0x002000);
        if (op == 0x02)
            host.send_bytes(data.data(), 4);
        host.release();
    }
    EXPECT_EQ(file_bytes(0x2000, 4), std::vector<uint8_t>(4, 0xFF));
    for (const auto& c : writes())
        EXPECT_FALSE(c.executed);
    // A set latch is not asked for again (the latch loop skips the write enable).
    host.write_enable(true);
    master->with_flash([](nor_flash& f) { f.clear_commands(); });
    ASSERT_TRUE(host.page_program(0x2000, data.data(), 4));
    size_t enables = 0;
    master->with_flash([&](nor_flash& f) {
        for (const auto& c : f.commands())
            enables += c.opcode == 0x06;
    });
    EXPECT_EQ(enables, 0u);
    EXPECT_EQ(file_bytes(0x2000, 4), data);
}

TEST_F(flash_fixture, PageProgramWrapsInsideThePageAndOnlyClearsBits)
{
    // 32 bytes sent in one command at a page offset of 0xF0: the last 16 wrap to the page start.
    const auto data = ramp(32, 0x40);
    host.write_enable(true);
    host.select();
    host.send(0x02, 1);
    host.send_address(0x0300F0);
    host.send_bytes(data.data(), 32);
    host.release();
    while (host.read_status() & 1) {
    }
    EXPECT_EQ(file_bytes(0x0300F0, 16), std::vector<uint8_t>(data.begin(), data.begin() + 16));
    EXPECT_EQ(file_bytes(0x030000, 16), std::vector<uint8_t>(data.begin() + 16, data.end()));
    EXPECT_EQ(file_bytes(0x030010, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(file_bytes(0x030100, 4), std::vector<uint8_t>(4, 0xFF)) << "next page untouched";

    // Programming again without an erase ANDs.
    const uint8_t a[2] = {0xF0, 0x3C}, b[2] = {0x0F, 0xFF};
    ASSERT_TRUE(host.page_program(0x040000, a, 2));
    ASSERT_TRUE(host.page_program(0x040000, b, 2));
    EXPECT_EQ(file_bytes(0x040000, 2), (std::vector<uint8_t>{0x00, 0x3C}));
    ASSERT_TRUE(host.erase_4k(0x040800));
    EXPECT_EQ(file_bytes(0x040000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(flash_fixture, EraseSizesAndTheSectorPlan)
{
    const auto data = ramp(0x30000);
    host.set_4byte(true);
    ASSERT_TRUE(host.program(0x80000000, data.data(), static_cast<uint32_t>(data.size())));
    master->with_flash([](nor_flash& f) { f.clear_commands(); });
    // 0x12345 bytes at 0: one 64 KiB sector, then 4 KiB sectors up to 0x13000.
    ASSERT_TRUE(host.erase(0x80000000, 0x12345));
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u + 3u);
    EXPECT_EQ(w[0].opcode, 0xD8);
    for (size_t i = 1; i < w.size(); ++i) {
        EXPECT_EQ(w[i].opcode, 0x20);
        EXPECT_EQ(w[i].address, 0x10000u + 0x1000u * (i - 1));
    }
    EXPECT_EQ(file_bytes(0x12FFF, 1)[0], 0xFF);
    EXPECT_EQ(file_bytes(0x13000, 1)[0], data[0x13000]);
    // A 4 KiB erase in the middle of a sector erases the aligned sector only.
    ASSERT_TRUE(host.erase_4k(0x80021234));
    EXPECT_EQ(file_bytes(0x20FFF, 1)[0], data[0x20FFF]);
    EXPECT_EQ(file_bytes(0x21000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
    EXPECT_EQ(file_bytes(0x22000, 1)[0], data[0x22000]);
}

TEST_F(flash_fixture, ThreeAndFourByteAddressing)
{
    const auto hi = ramp(8, 1), lo = ramp(8, 2);
    host.set_4byte(true);
    ASSERT_TRUE(host.page_program(0x83000010, hi.data(), 8));  // above 16 MiB: needs 4 bytes
    host.set_4byte(false);
    ASSERT_TRUE(host.page_program(0x00123450, lo.data(), 8));  // 3-byte word
    EXPECT_EQ(file_bytes(0x03000010, 8), hi);
    EXPECT_EQ(file_bytes(0x00123450, 8), lo);
    EXPECT_EQ(host.read(0x00123450, 8), lo);
    // A 4-byte address sent to a flash in 3-byte mode: the first three bytes (00 12 34) are the address, the
    // fourth clocks out the first data byte, so the host's data starts one byte late.
    const auto mid = ramp(8, 5);
    ASSERT_TRUE(host.page_program(0x00001234, mid.data(), 8));
    EXPECT_EQ(host.read(0x80123450, 7), std::vector<uint8_t>(mid.begin() + 1, mid.end()));
    // Reads wrap at the end of the array.
    host.set_4byte(true);
    const uint8_t end[2] = {0x11, 0x22}, start[2] = {0x33, 0x44};
    ASSERT_TRUE(host.page_program(0x83FFFFFE, end, 2));
    ASSERT_TRUE(host.page_program(0x80000000, start, 2));
    EXPECT_EQ(host.read(0x83FFFFFE, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(flash_fixture, TransferSizesPackBytesLowFirst)
{
    // A 6-byte read is one 4-byte and one 2-byte transfer; the receive word holds the bytes low first.
    const auto data = ramp(6, 9);
    ASSERT_TRUE(host.page_program(0x000200, data.data(), 6));
    EXPECT_EQ(host.read(0x000200, 6), data);
    host.select();
    host.send(0x03, 1);
    host.send_address(0x000200);
    host.send(0, 4);
    EXPECT_EQ(master->read(spi_host::rx),
              uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24);
    host.send(0, 2);
    EXPECT_EQ(master->read(spi_host::rx), uint32_t{data[4]} | uint32_t{data[5]} << 8);
    host.release();
}

TEST_F(flash_fixture, StatusAndConfigurationWrite)
{
    host.write_status_config(0x40, 0x07);
    EXPECT_EQ(host.read_status() & 0xFC, 0x40);
    host.set_4byte(true);
    host.write_status_config(0x40, 0x00);
    while (host.read_status() & 1) {
    }
    EXPECT_EQ(host.read_config(), 0x20) << "the address-mode bit is not writable";
}

TEST_F(flash_fixture, StuckBusyAndNoFlash)
{
    master->with_flash([](nor_flash& f) { f.set_stuck_busy(true); });
    host.poll_limit = 50;
    EXPECT_FALSE(host.erase_4k(0));
    EXPECT_EQ(host.read_status() & 1, 1);
    master->with_flash([](nor_flash& f) {
        f.set_stuck_busy(false);
        f.finish_busy();
    });
    EXPECT_EQ(host.read_status() & 3, 0);

    open(false);
    EXPECT_FALSE(master->has_flash());
    EXPECT_EQ(host.read_id(), 0xFFFFFFu);
    EXPECT_EQ(host.read_status(), 0xFF) << "nothing drives the data line";
    EXPECT_EQ(host.read(0x000000, 8), std::vector<uint8_t>(8, 0xFF));
    EXPECT_FALSE(host.erase_4k(0)) << "the busy poll never ends: only a bounded poll gets out";
}

TEST(flash_image, SparseFileOfHolesReadsErased)
{
    cxp::test::temp_folder dir{"cxp_simdev"};
    const auto path = dir.path() / "f.bin";
    {
        auto img = flash_image::create_blank(path);
        uint8_t b[4] = {1, 2, 3, 4};
        img->store(0x03E00000, b, 4);
        EXPECT_LT(img->allocated_bytes(), 1024u * 1024u) << "a mostly blank flash stays sparse";
        uint8_t r[8];
        img->read(0x03DFFFFC, r, 8);
        EXPECT_EQ(std::vector<uint8_t>(r, r + 8), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}));
        img->erase(0x03E00000, 0x1000);
        img->read(0x03E00000, r, 4);
        EXPECT_EQ(std::vector<uint8_t>(r, r + 4), std::vector<uint8_t>(4, 0xFF));
    }
    // A shorter file is a flash whose remaining bytes are erased; the bytes it had stay.
    const auto short_file = dir.path() / "short.bin";
    {
        std::ofstream out(short_file, std::ios::binary);
        out.write("\x00\x01\x02", 3);
    }
    {
        auto img = flash_image::open(short_file);
        uint8_t r[6];
        img->read(0, r, 6);
        EXPECT_EQ(std::vector<uint8_t>(r, r + 6), (std::vector<uint8_t>{0, 1, 2, 0xFF, 0xFF, 0xFF}));
        img->read(0x100000, r, 1);
        EXPECT_EQ(r[0], 0xFF);
    }
    EXPECT_EQ(std::filesystem::file_size(short_file), flash_image::size);
    // A longer file is not a flash of this board.
    std::filesystem::resize_file(short_file, flash_image::size + 1);
    EXPECT_THROW(flash_image::open(short_file), std::runtime_error);
    EXPECT_THROW(flash_image::open(dir.path() / "missing" / "f.bin"), std::runtime_error);
    // No path: a private temporary flash.
    auto tmp = flash_image::open({});
    uint8_t r = 0;
    tmp->read(12345, &r, 1);
    EXPECT_EQ(r, 0xFF);
}
