// The configuration port driven the way the host software drives it: busy wait, control words, byte-swapped
// image words, end-of-startup poll, reset sequence.
#include <gtest/gtest.h>

#include <map>

#include "cxp_sim/fpga_config_port.h"
#include "cxp_sim/firmware_gen.h"
#include "port_host.h"

using namespace cxp_sim;
using cxp_sim::test::port_host;

namespace {

// Drives a simulated FPGA configuration port with generated images and checks the resulting
// design, the statistics and the board registers. make() builds the port and port_host sends the
// images as register writes; the port reports board register writes through a callback into
// board_regs, which the tests read back. Each test calls make() before it touches the port, and
// builds its port_host afterwards because the host keeps a reference to the port object.
struct fixture : ::testing::Test {
    tree_spec tree;
    // The text is name:topology:id, so a loaded partial must show 0x00040404 in board register
    // 0x448 and 4 in 0x458.
    variant_spec v4 = *parse_variant_spec("4d4s:4:0x00040404");
    std::map<uint32_t, uint32_t> board_regs;
    std::unique_ptr<fpga_config_port> port;

    // Replaces the previous port, so a port_host made before the call must not be used after it.
    // board_regs is not cleared here and keeps what an earlier port wrote.
    void make(uint16_t device_id = 0x80, design_state initial = {})
    {
        config_port_settings s;
        s.device_id = device_id;
        s.version_word = 0xABCD0002;
        s.initial = initial;
        port = std::make_unique<fpga_config_port>(s, [this](uint32_t off, uint32_t v) { board_regs[off] = v; });
    }

    // The id must match the device id given to make(), since the port refuses an image built for
    // another device.
    std::vector<uint8_t> stage2(uint16_t id = 0x80) { return build_image(stage2_header(tree, id), 300); }
    std::vector<uint8_t> clearing(uint16_t id = 0x80) { return build_image(clearing_header(tree, id), 40); }
    std::vector<uint8_t> partial(uint16_t id = 0x80) { return build_image(partial_header(tree, id, v4), 500); }

    // Lets a test begin with a running stage-2 design, so a clearing image is accepted without a
    // full load first.
    design_state loaded_stage2()
    {
        design_state d;
        d.config_state = config_state_loaded;
        d.fpga_version = 0x00010005;
        return d;
    }
};

} // namespace

TEST_F(fixture, IdentityRegistersAndVersionWord)
{
    make();
    port_host h{*port};
    EXPECT_EQ(h.rd(0) & 0xFFFF, 0x000Bu);  // vendor-specific extended capability
    EXPECT_EQ(h.rd(3), 0xABCD0002u);
    EXPECT_EQ(h.rd(3) & 0xFFFF, 2u);
    // Registers count in words from 0x340: 0x33C lies just below register 0, 0x368 is register 10
    // (0x340 + 4 * 10), and 0x36C is one past it.
    EXPECT_FALSE(fpga_config_port::handles(0x33C));
    EXPECT_FALSE(fpga_config_port::handles(0x36C));
    EXPECT_TRUE(fpga_config_port::handles(0x368));
}

TEST_F(fixture, PowerUpLoadsStage2ThenClearingAndPartial)
{
    make();
    port_host h{*port};
    EXPECT_FALSE(h.rd(4) & 2) << "no design: no end of startup";

    ASSERT_TRUE(h.load_full(stage2()));
    EXPECT_EQ(board_regs[0x420], config_state_loaded);
    EXPECT_EQ(board_regs[0x444], tree.fpga_version);
    // The map's operator[] also gives 0 for a register that was never written, so this holds
    // whether the port wrote 0 or nothing.
    EXPECT_EQ(board_regs[0x448], 0u) << "stage-2 alone loads no variant";
    EXPECT_EQ(h.rd(5), 0x1100u);

    // Puts control back to 0x100. Without it the 0x1000 bit of the stage-2 load would remain, and
    // the clearing part would open its session with 0x11101 instead of the 0x10101 checked below.
    ASSERT_TRUE(h.wait_ready());
    ASSERT_TRUE(h.load_part(clearing(), false));
    EXPECT_FALSE(h.rd(4) & 2) << "clearing alone does not finish the startup";
    ASSERT_TRUE(h.load_part(partial(), true));
    h.release();

    EXPECT_EQ(board_regs[0x448], 0x00040404u);
    EXPECT_EQ(board_regs[0x458], 4u);
    const design_state d = port->design();
    EXPECT_EQ(d.variant, "4d4s");
    EXPECT_EQ(d.stage2_id, 0x00040404u);
    EXPECT_EQ(port->stats().images_loaded, 3u);
    EXPECT_EQ(port->stats().images_refused, 0u);
    EXPECT_EQ(port->stats().words_dropped, 0u);
    EXPECT_EQ(h.rd(5), 0x1000u) << "released: design switch on, access request off";

    // The control words the port saw, in order, for the partial pair.
    const auto log = port->control_writes();
    // The clearing part opens the session with 0x10101, the partial reuses it and writes 0x1100
    // once startup is seen, and release() turns that into 0x1000.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], 0x10101u);
    EXPECT_EQ(log[log.size() - 2], 0x1100u);
    EXPECT_EQ(log[log.size() - 1], 0x1000u);
}

TEST_F(fixture, ImagesInWrongByteOrderOrTruncatedAreRefused)
{
    // A driver that forgets to swap the file bytes, or sends a short file (a 10-byte file sends 2 words).
    auto good = stage2();
    std::vector<uint8_t> swapped = good;
    // Reverses each group of four bytes, so a word sent as 0x11223344 becomes 0x44332211.
    for (size_t i = 0; i < swapped.size(); i += 4)
        std::swap(swapped[i], swapped[i + 3]), std::swap(swapped[i + 1], swapped[i + 2]);
    std::vector<uint8_t> ten(good.begin(), good.begin() + 10);
    std::vector<uint8_t> no_crc(good.begin(), good.end() - 4);

    for (const auto* file : {&swapped, &ten, &no_crc}) {
        make();
        port_host h{*port};
        EXPECT_FALSE(h.load_full(*file));
        // Both ways load_full() can fail after sending, an error in the status or a startup poll
        // that runs out, leave control at 0x100.
        EXPECT_EQ(h.rd(5), 0x100u);
        EXPECT_EQ(port->design().config_state, 0u);
        EXPECT_TRUE(board_regs.empty());
    }
}

TEST_F(fixture, RefusedImagesSetErrorAndLeaveTheDesign)
{
    struct refusal {
        const char* what;
        std::vector<uint8_t> file;
        bool stage2_first;  // load a good stage-2 first and send the file as a clearing + partial pair's part
        const char* reason;
    };
    auto bad_crc = stage2();
    bad_crc[bad_crc.size() - 1] ^= 0x40;
    auto bad_payload = stage2();
    bad_payload[100] ^= 0x01;
    image_header other_device = stage2_header(tree, 0x81);
    image_header bad_version = stage2_header(tree, 0x80);
    auto future = build_image(bad_version, 4);
    // Patched after the image was built, so its CRC is not recomputed; the version must still be
    // the reason reported.
    future[4] = 2;  // format version 2
    const std::vector<refusal> cases = {
        {"bad CRC word", bad_crc, false, "CRC mismatch"},
        {"corrupted payload", bad_payload, false, "CRC mismatch"},
        {"image for the CXP-12 board", build_image(other_device, 8), false, "image for another device id"},
        {"unknown format version", future, false, "unknown image format version"},
        {"not an image", std::vector<uint8_t>(64, 0x5A), false, "data outside an image"},
        {"clearing without stage-2", clearing(), false, "clearing image without a loaded stage-2 design"},
        {"partial without clearing", partial(), true, "partial image without a clearing image before it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        port_host h{*port};
        if (c.stage2_first) {
            ASSERT_TRUE(h.load_full(stage2()));
        }
        // Taken after the optional stage-2 load, and the registers that load wrote are cleared
        // next, so the checks below see only what the refused file did.
        const design_state before = port->design();
        board_regs.clear();
        EXPECT_FALSE(h.load_full(c.file));
        EXPECT_EQ(port->stats().last_refusal, c.reason);
        EXPECT_EQ(port->design().config_state, before.config_state);
        EXPECT_EQ(port->design().stage2_id, before.stage2_id);
        EXPECT_TRUE(board_regs.empty());
        // The failing download ran the reset sequence: the error is gone and a good image loads again.
        EXPECT_FALSE(h.rd(4) & 1);
        if (!c.stage2_first) {
            EXPECT_TRUE(h.load_full(stage2()));
        }
    }
}

TEST_F(fixture, ErrorBitStaysUntilReset)
{
    make();
    port_host h{*port};
    // Opens the write session by hand: load_full() would run the reset sequence on failure and
    // clear the error before it could be checked.
    h.wr(5, 0x10101);
    h.send(std::vector<uint8_t>(8, 0x11));
    EXPECT_TRUE(h.rd(4) & 1);
    h.send(stage2());  // ignored after the error
    EXPECT_TRUE(h.rd(4) & 1);
    EXPECT_FALSE(h.rd(4) & 2);
    EXPECT_TRUE(h.reset_sequence());
    EXPECT_FALSE(h.rd(4) & 1);
    EXPECT_EQ(port->stats().resets, 1u);
}

TEST_F(fixture, BusyInjection)
{
    struct busy_case {
        uint32_t reads;
        bool download_ok;
        bool wait_ready_ok;
    };
    // The busy wait reads the status up to 7 times; wait ready up to 5 times.
    for (const auto& c : std::vector<busy_case>{{0, true, true},
                                                {4, true, true},
                                                {5, true, false},
                                                {6, true, false},
                                                {7, false, false},
                                                {fpga_config_port::forever, false, false}}) {
        SCOPED_TRACE(c.reads);
        make();
        port_host h{*port};
        // The count is the number of status reads that show busy. With 4, the fifth read of
        // wait_ready() is clear; with 5, all its reads are used up. busy_wait() reads once, then
        // six times more, so 6 passes and 7 fails.
        port->inject_busy(c.reads);
        EXPECT_EQ(h.wait_ready(), c.wait_ready_ok);
        // A fresh port is needed because the wait above has used up injected busy reads.
        make();
        port_host h2{*port};
        port->inject_busy(c.reads);
        EXPECT_EQ(h2.load_full(stage2()), c.download_ok);
        EXPECT_EQ(h2.rd(5), c.download_ok ? 0x1100u : 0x100u);
    }
}

TEST_F(fixture, ErrorAndOverflowInjectionFailTheDownload)
{
    for (bool overflow : {false, true}) {
        SCOPED_TRACE(overflow ? "overflow" : "error");
        make();
        port_host h{*port};
        if (overflow)
            port->inject_overflow_at_word(50);
        else
            port->inject_error_at_word(50);
        h.wr(5, 0x10101);
        h.send(stage2());
        const uint32_t st = h.rd(4);
        // Status bit 8 reports overflow and bit 0 an error; each injection must set its own bit
        // and not the other.
        EXPECT_EQ((st & 0x100) != 0, overflow);
        EXPECT_EQ((st & 1) != 0, !overflow);
        EXPECT_FALSE(st & 2);
        EXPECT_TRUE(h.reset_sequence());
        EXPECT_FALSE(h.rd(4) & 0x101);
        EXPECT_TRUE(h.load_full(stage2())) << "the injection is one-shot";
    }
}

TEST_F(fixture, StuckErrorFailsDownloadAndResetSequence)
{
    make();
    port_host h{*port};
    port->set_stuck_error(true);
    EXPECT_FALSE(h.load_full(stage2()));
    EXPECT_EQ(h.rd(5), 0u) << "refused before any word was sent: control unchanged";
    // The sequence reads the status while the reset bits are set and needs the error bit clear at
    // that moment, which a stuck error prevents.
    EXPECT_FALSE(h.reset_sequence());
    EXPECT_EQ(port->stats().words_received, 0u);
    port->set_stuck_error(false);
    EXPECT_TRUE(h.load_full(stage2()));
}

TEST_F(fixture, StartupDelayAgainstTheElevenReadPoll)
{
    // After the last word the host reads the status once for errors and then up to 11 times for the end of
    // startup: a delay of up to 11 reads is seen in time, 12 is not.
    for (uint32_t delay : {0u, 11u, 12u}) {
        SCOPED_TRACE(delay);
        make();
        port_host h{*port};
        port->set_startup_delay(delay);
        EXPECT_EQ(h.load_full(stage2()), delay <= 11);
        // With a delay of 12 the host has used 1 + 11 = 12 reads, so this thirteenth read is the
        // first to see the bit.
        EXPECT_TRUE(h.rd(4) & 2) << "the design is up after all";
    }
}

TEST_F(fixture, WordsOutsideAnEnabledWriteSessionAreDropped)
{
    make();
    port_host h{*port};
    // Writing needs bits 0x1, 0x100 and 0x10000 together. The first five values lack at least one
    // of them; the last has all three but also sets 0x10.
    for (uint32_t control : {0x0u, 0x100u, 0x101u, 0x10001u, 0x10100u, 0x10111u}) {
        h.wr(5, control);
        h.send(stage2());
    }
    EXPECT_EQ(port->stats().words_received, 0u);
    EXPECT_GT(port->stats().words_dropped, 0u);
    EXPECT_EQ(port->design().config_state, 0u);
}

TEST_F(fixture, ReadSequenceReturnsTheRunningDesign)
{
    design_state d = loaded_stage2();
    d.stage2_id = 7;
    d.topology = 2;
    make(0x80, d);
    port_host h{*port};
    EXPECT_EQ(h.rd(7), 0u) << "read data needs read enable";
    // Adds read enable, bit 1, to 0x101. Status bit 4 then marks the read as complete, and bits 5
    // to 7 give 4, matching the data registers 7 to 10.
    h.wr(5, 0x103);
    EXPECT_TRUE(h.rd(4) & 0x10);
    EXPECT_EQ((h.rd(4) >> 5) & 7, 4u);
    EXPECT_EQ(h.rd(7), config_state_loaded);
    EXPECT_EQ(h.rd(8), 0x00010005u);
    EXPECT_EQ(h.rd(9), 7u);
    EXPECT_EQ(h.rd(10), 2u);
    h.wr(5, 0x100);
    EXPECT_FALSE(h.rd(4) & 0x10);
    // A download refuses to start while a read is complete.
    h.wr(5, 0x103);
    // start() wants the status bits 0x111 clear, and the completed read has set 0x10.
    EXPECT_FALSE(h.start());
}

TEST_F(fixture, ReplacingTheVariantOnARunningDesign)
{
    make(0x81, loaded_stage2());
    port_host h{*port};
    ASSERT_TRUE(h.wait_ready());
    ASSERT_TRUE(h.load_part(clearing(0x81), false));
    EXPECT_EQ(board_regs[0x448], 0u);
    ASSERT_TRUE(h.load_part(partial(0x81), true));
    EXPECT_EQ(board_regs[0x448], 0x00040404u);
    // A second partial needs a new clearing image first.
    EXPECT_FALSE(h.load_part(partial(0x81), false));
    EXPECT_EQ(port->stats().last_refusal, "partial image without a clearing image before it");
    EXPECT_EQ(port->design().stage2_id, 0x00040404u);
}
