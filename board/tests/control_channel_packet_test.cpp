// The control channel against a scripted camera behind the in-memory driver stand-in: the command words in the
// transmit registers, both acknowledge parsers, the acknowledge wait and the transactions' retries.
#include "control_channel_fake_camera.h"
#include "fake_pcie.h"

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_control.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using fake_camera_words::swap32;
using command = fake_camera::command;

uint32_t link_reg(uint32_t link, uint32_t r) { return 0x1000 + link * 0x100 + r; }

struct diagnostics_on {
    diagnostics_on() { set_cxp_diagnostics(true); }
    ~diagnostics_on() { set_cxp_diagnostics(false); }
};

class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "CVQ0001"));
        ASSERT_TRUE(pcie_open(&card, 0));
        camera_ = std::make_unique<fake_camera>(0, fibre());
        for (cxp_packet* p : {&tx, &rx}) {
            p->card = &card;
            p->link = 1;
            p->receive_mode = fibre() ? cxp_fibre_receive_mode : 0;
        }
    }
    void TearDown() override
    {
        camera_.reset();
        pcie_close(&card);
        fake_pcie::reset();
    }
    virtual bool fibre() const { return false; }
    fake_camera& cam() { return *camera_; }

    // A read of `size` bytes at `address` through the two records.
    int32_t read(uint32_t address, uint32_t size)
    {
        tx.address = address;
        tx.size = size;
        return read_transaction(&tx, &rx);
    }

    card_handle card;
    cxp_packet tx, rx;
    std::unique_ptr<fake_camera> camera_;
};

TEST_F(ControlChannel, WriteCommandWordsInTheTransmitRegisters)
{
    // A 6-byte write: command word, address, and two data words, the second holding bytes 5 and 6 and two zero
    // bytes; the data words in one block request at the link's transmit FIFO.
    const uint8_t bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (bool block_refused : {false, true}) {
        SCOPED_TRACE(block_refused ? "block refused: word by word" : "block request");
        fake_pcie::get().log.clear();
        fake_pcie::get().fail_block = block_refused;
        tx.write = 1;
        tx.address = 0x12345678;
        tx.size = 6;
        std::memcpy(tx.data, bytes, 6);
        tx.data[1] &= 0xFFFF;
        send_packet(&tx);

        std::vector<std::pair<uint32_t, uint32_t>> writes;
        for (const auto& r : fake_pcie::requests("write"))
            writes.emplace_back(r.a, r.b);
        const std::vector<std::pair<uint32_t, uint32_t>> expected{
            {link_reg(1, 0x15), 1},
            {link_reg(1, 0x16), 2},
            {link_reg(1, 0x18), swap32(0x01000006)},
            {link_reg(1, 0x18), swap32(0x12345678)},
            {link_reg(1, 0x18), 0x44332211},
            {link_reg(1, 0x18), 0x00006655},
            {link_reg(1, 0x19), 1},
        };
        EXPECT_EQ(writes, expected);
        const auto blocks = fake_pcie::requests("block");
        if (!block_refused) {
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].a, link_reg(1, 0x18));
            EXPECT_EQ(blocks[0].b, 2u);
        }
        ASSERT_FALSE(cam().commands.empty());
        EXPECT_EQ(cam().commands.back().data(), std::vector<uint8_t>(bytes, bytes + 6));
    }
    fake_pcie::get().fail_block = false;

    // A write larger than the record holds is never sent.
    fake_pcie::get().log.clear();
    tx.size = sizeof tx.data + 1;
    send_packet(&tx);
    EXPECT_TRUE(fake_pcie::get().log.empty());
}

TEST_F(ControlChannel, RegisterAccessIsBigEndianOnTheCamera)
{
    cxp_device device(&card, 4, 0x2);
    device.tx.card = device.rx.card = &card;
    device.tx.link = device.rx.link = 1;
    ASSERT_EQ(remote_device_write_reg(&device, 0x4014, 0x00040048), 0);
    ASSERT_EQ(cam().commands.size(), 1u);
    EXPECT_EQ(cam().commands[0].words.at(2), swap32(0x00040048)) << "byte-reversed data word";
    EXPECT_EQ(std::vector<uint8_t>(cam().memory.begin() + 0x4014, cam().memory.begin() + 0x4018),
              (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x48}));

    const auto value = fake_camera::big_endian(0xCAFE0102);
    std::memcpy(cam().memory.data() + 0x400C, value.data(), 4);
    uint32_t read_back = 0;
    ASSERT_EQ(remote_device_read_reg(&device, 0x400C, &read_back), 0);
    EXPECT_EQ(read_back, 0xCAFE0102u);
}

TEST_F(ControlChannel, TagsRunAcrossTransactionsAndWrapAfter255)
{
    tx.tagged = 1;
    tx.tag = 0;
    for (uint32_t i = 0; i < 257; ++i)
        ASSERT_EQ(read(0x100, 4), 0) << "transaction " << i;
    ASSERT_EQ(cam().commands.size(), 257u);
    for (uint32_t i = 0; i < 257; ++i) {
        EXPECT_EQ(cam().commands[i].type, 5u);
        EXPECT_EQ(cam().commands[i].tag, i % 256) << "command " << i;
    }
    EXPECT_EQ(tx.tag, 1u);
    EXPECT_EQ(rx.tag, 0u) << "the acknowledge carried the command's tag";

    connection_reset(&tx, 2);
    EXPECT_EQ(tx.tagged, 0u);
    EXPECT_EQ(tx.tag, 0u);
    const auto& reset = cam().commands.back();
    EXPECT_EQ(reset.link, 2u);
    EXPECT_EQ(reset.type, 2u);
    EXPECT_TRUE(reset.write());
    EXPECT_EQ(reset.address(), 0x4000u);
    EXPECT_EQ(reset.data(), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST_F(ControlChannel, AcknowledgeWithAnotherTagIsSkipped)
{
    tx.tagged = 1;
    tx.tag = 7;
    const std::vector<uint8_t> mine{1, 2, 3, 4}, theirs{9, 9, 9, 9};
    cam().respond = [&](const command& c) {
        cam().push(c.link, fake_camera::ack_words(true, static_cast<uint8_t>(c.tag + 1), 0x00, theirs));
        cam().push(c.link, fake_camera::ack(c, 0x00, mine));
    };
    ASSERT_EQ(read(0x20, 4), 0);
    EXPECT_EQ(cam().commands.size(), 1u);
    EXPECT_EQ(std::memcmp(rx.data, mine.data(), 4), 0);
    EXPECT_EQ(rx.tag, 7u);
}

struct coax_case {
    const char* name;
    std::vector<uint32_t> words;
    uint8_t code;
    uint32_t size;
};

TEST_F(ControlChannel, CoaxParserFindsTheAcknowledge)
{
    using namespace fake_camera_words;
    const auto read_ack = fake_camera::ack_words(false, 0, 0x00, {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2});
    const auto write_ack = fake_camera::ack_words(true, 9, 0x01, {});
    auto concat = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<coax_case> cases{
        {"garbage before the start word", concat({0x12345678, 0x03030303, end}, read_ack), 0x00, 6},
        {"another type restarts the search", concat({start, 0x05050505, 0x01010101, end}, read_ack), 0x00, 6},
        {"code without a body", write_ack, 0x01, 0},
        {"repeated start word", concat({start}, read_ack), 0x00, 6},
        {"broken end word, then a good packet",
         concat({start, 0x03030303, 0x01010101, 0x12121212}, write_ack), 0x01, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_link_read_buffer(&rx);
        cam().push(1, c.words);
        ASSERT_TRUE(recv_packet(&rx));
        EXPECT_EQ(rx.ack_code, c.code);
        EXPECT_EQ(rx.size, c.size);
        EXPECT_EQ(rx.crc_status, 0u);
        if (c.size == 6) {
            EXPECT_EQ(rx.data[0], 0xA4A3A2A1u);
            EXPECT_EQ(rx.data[1] & 0xFFFF, 0xB2B1u) << "the padded last word is kept";
        }
        EXPECT_EQ(cam().words_waiting(1), 0u);
    }
    // Only garbage: nothing found.
    cam().push(1, {0x1, 0x2, end});
    EXPECT_FALSE(recv_packet(&rx));
}

TEST_F(ControlChannel, CoaxParserGoesOnWithAPartlyArrivedAcknowledge)
{
    rx.swap = 1;
    const auto words = fake_camera::ack_words(true, 3, 0x00, fake_camera::big_endian(0x01020304), 1);
    for (size_t split = 1; split < words.size(); ++split) {
        SCOPED_TRACE("split after word " + std::to_string(split));
        clear_link_read_buffer(&rx);
        cam().push(1, std::vector<uint32_t>(words.begin(), words.begin() + split));
        EXPECT_FALSE(recv_packet(&rx));
        EXPECT_EQ(cam().words_waiting(1), 0u) << "the words that came were read";
        cam().push(1, std::vector<uint32_t>(words.begin() + split, words.end()));
        ASSERT_TRUE(recv_packet(&rx));
        EXPECT_EQ(rx.tagged, 1u);
        EXPECT_EQ(rx.tag, 3u);
        EXPECT_EQ(rx.size, 4u);
        EXPECT_EQ(rx.data[0], 0x01020304u) << "byte-reversed with swap set";
        EXPECT_EQ(rx.crc_status, 1u);
    }
}

TEST_F(ControlChannel, OversizedAcknowledgeKeepsTheRecordBounded)
{
    // A size field far beyond the record: the words are consumed, 512 are kept, nothing overruns.
    std::vector<uint8_t> data(4096, 0x5A);
    cam().push(1, fake_camera::ack_words(false, 0, 0x00, data));
    ASSERT_TRUE(recv_packet(&rx));
    EXPECT_EQ(rx.size, 4096u);
    EXPECT_EQ(rx.data[511], 0x5A5A5A5Au);
    EXPECT_EQ(rx.crc_status, 0u) << "the word after the data";
    EXPECT_EQ(rx.card, &card) << "the fields after the data are intact";

    // The transaction layer refuses what does not fit a record, whatever the camera's payload says.
    cxp_device device(&card, 4, 0x2);
    device.tx.card = device.rx.card = &card;
    std::vector<uint8_t> big(sizeof(cxp_packet::data) + 4);
    EXPECT_EQ(device.write_mem(0, big.data(), static_cast<uint32_t>(big.size()), false), CXP_CTRL_TOO_LARGE);
    EXPECT_EQ(device.read_mem(0, big.data(), static_cast<uint32_t>(big.size()), false), CXP_CTRL_TOO_LARGE);
    EXPECT_EQ(device.read_mem(0, big.data(), 105, false), CXP_CTRL_TOO_LARGE) << "above the payload of 104";
    EXPECT_TRUE(cam().commands.empty());
}

TEST_F(ControlChannel, WaitAcknowledgesExtendTheBudgetUpToTheCap)
{
    // Two waits of 6000 ms: the budget becomes 6200, then the second would pass 10200 and is capped, with the
    // warning printed once; the final acknowledge then still counts.
    for (bool diagnostics : {false, true}) {
        SCOPED_TRACE(diagnostics ? "diagnostics" : "quiet");
        set_cxp_diagnostics(diagnostics);
        cam().respond = [&](const command& c) {
            cam().push(c.link, fake_camera::ack(c, 0x04, fake_camera::big_endian(6000)));
            cam().push(c.link, fake_camera::ack(c, 0x04, fake_camera::big_endian(6000)));
            cam().push(c.link, fake_camera::ack(c, 0x01));
        };
        tx.address = 0x10;
        tx.size = 4;
        testing::internal::CaptureStdout();
        const int32_t r = write_transaction(&tx, &rx);
        const std::string out = testing::internal::GetCapturedStdout();
        set_cxp_diagnostics(false);
        EXPECT_EQ(r, 0);
        const std::string capped = "[WARING] Camera Ack message show: wait 6000 ms !\n";
        EXPECT_EQ(out.find(capped), out.rfind(capped));
        ASSERT_NE(out.find(capped), std::string::npos) << out;
        if (diagnostics)
            EXPECT_EQ(out, "Acknowledgment message wait: 6000 ms \n"
                           "[WARING] Camera Ack message show: wait 6000 ms \n"
                           "Acknowledgment message wait: 6000 ms \n" + capped);
        else
            EXPECT_EQ(out, capped);
    }
}

TEST_F(ControlChannel, EndlessWaitAcknowledgesEndAtTheDeadline)
{
    // The camera answers only "wait", a new one every few milliseconds, each waking the acknowledge event. The
    // wait ends at its one deadline (the capped budget plus slack) instead of running pass after pass.
    cxp::os::Event event(cxp::os::ResetMode::automatic);
    card.ack_event = &event;
    cam().interrupt = &event;
    std::atomic<bool> stop{false};
    command sent;
    cam().respond = [&](const command& c) { sent = c; };
    tx.tagged = 1;
    tx.address = 0x10;
    tx.size = 4;
    clear_link_read_buffer(&rx);
    send_packet(&tx);
    std::thread camera([&] {
        while (!stop) {
            cam().push(1, fake_camera::ack(sent, 0x04, fake_camera::big_endian(100)));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    testing::internal::CaptureStdout();
    const int32_t r = wait_ack(&tx, &rx);
    const std::string out = testing::internal::GetCapturedStdout();
    stop = true;
    camera.join();
    card.ack_event = nullptr;
    EXPECT_EQ(r, CXP_CTRL_NO_ACK);
    EXPECT_NE(out.find("[WARING] Camera Ack message show: wait 100 ms !\n"), std::string::npos);
}

TEST_F(ControlChannel, RetriesAndResults)
{
    struct retry_case {
        const char* name;
        bool write;
        std::function<std::vector<uint32_t>(const command&, size_t)> answer;   // (command, try) -> ack words
        int32_t result;
        size_t sent;
    };
    const std::vector<uint8_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<retry_case> cases{
        {"write acknowledged with the read code", true,
         [&](const command& c, size_t) { return fake_camera::ack(c, 0x00, eight); }, CXP_CTRL_NO_ACK, 3},
        {"no acknowledge", false, [](const command&, size_t) { return std::vector<uint32_t>{}; }, CXP_CTRL_NO_ACK,
         3},
        {"CRC failure every time", false, [&](const command& c, size_t) { return fake_camera::ack(c, 0, eight, 1); },
         CXP_CTRL_CRC, 3},
        {"CRC failure twice, then good", false,
         [&](const command& c, size_t n) { return fake_camera::ack(c, 0, eight, n < 2 ? 1 : 0); }, 0, 3},
        {"CRC failure, then silence", false,
         [&](const command& c, size_t n) {
             return n == 0 ? fake_camera::ack(c, 0, eight, 1) : std::vector<uint32_t>{};
         },
         CXP_CTRL_NO_ACK, 3},
        {"0x40 is final", false, [](const command& c, size_t) { return fake_camera::ack(c, 0x40); },
         CXP_CTRL_ERROR_ACK, 1},
        {"0x41 is retried", true, [](const command& c, size_t) { return fake_camera::ack(c, 0x41); },
         CXP_CTRL_NO_ACK, 3},
        {"0x41, then done", true,
         [](const command& c, size_t n) { return fake_camera::ack(c, n == 0 ? 0x41 : 0x01); }, 0, 2},
        {"short read acknowledge", false,
         [](const command& c, size_t) { return fake_camera::ack(c, 0, {1, 2, 3, 4}); }, CXP_CTRL_NO_ACK, 3},
        {"short once, then whole", false,
         [](const command& c, size_t n) {
             return fake_camera::ack(c, 0, n == 0 ? std::vector<uint8_t>{1, 2, 3, 4}
                                                  : std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
         },
         0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t tries = 0;
        cam().commands.clear();
        cam().respond = [&](const command& cmd) { cam().push(cmd.link, c.answer(cmd, tries++)); };
        tx.address = 0x40;
        tx.size = 8;
        const int32_t r = c.write ? write_transaction(&tx, &rx) : read_transaction(&tx, &rx);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(cam().commands.size(), c.sent);
    }
}

TEST_F(ControlChannel, DiagnosticLinesOnlyWhenSwitchedOn)
{
    cam().respond = [](const command&) {};
    cam().push(1, fake_camera::ack_words(false, 0, 0x01, {}));
    tx.address = 0x40;
    tx.size = 4;
    for (bool on : {false, true}) {
        set_cxp_diagnostics(on);
        cam().push(1, fake_camera::ack_words(false, 0, 0x01, {}));
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_transaction(&tx, &rx), CXP_CTRL_NO_ACK);
        const std::string out = testing::internal::GetCapturedStdout();
        set_cxp_diagnostics(false);
        if (on)
            EXPECT_EQ(out, "Clear Link 1 Read Buffer Packets num : 1 \n"
                           "Clear Link 1 Read Buffer Dword num: 4 \n"
                           "Read cmd failed!\nRead cmd failed!\nRead cmd failed!\n");
        else
            EXPECT_EQ(out, "");
    }
    // Error and CRC lines.
    diagnostics_on diag;
    const std::vector<uint8_t> four{1, 2, 3, 4};
    size_t n = 0;
    cam().respond = [&](const command& c) { cam().push(c.link, n++ == 0 ? fake_camera::ack(c, 0x42)
                                                                         : fake_camera::ack(c, 0, four, 1)); };
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_transaction(&tx, &rx), CXP_CTRL_NO_ACK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cmd Ack error is 0x42 \nRead cmd CRC check failed 1 !\nRead cmd CRC check failed 2 !\n");
}

TEST_F(ControlChannel, DeadLinkAnswersMinus4WithoutSending)
{
    cxp::os::Event event(cxp::os::ResetMode::automatic);
    tx.address = 0x40;
    tx.size = 4;
    cam().idle[1] = 0xFFFF;
    EXPECT_EQ(read_transaction(&tx, &rx), 0) << "without an acknowledge event the counter is not read";
    EXPECT_EQ(cam().commands.size(), 1u);
    card.ack_event = &event;
    cam().interrupt = &event;
    cam().commands.clear();
    EXPECT_EQ(read_transaction(&tx, &rx), CXP_CTRL_LINK_DOWN);
    EXPECT_EQ(write_transaction(&tx, &rx), CXP_CTRL_LINK_DOWN);
    EXPECT_TRUE(cam().commands.empty());
    cam().idle[1] = 1000;
    EXPECT_EQ(read_transaction(&tx, &rx), 0) << "1000 is still alive";
    card.ack_event = nullptr;
}

TEST_F(ControlChannel, AcknowledgeEventWakesTheWait)
{
    cxp::os::Event event(cxp::os::ResetMode::automatic);
    card.ack_event = &event;
    cam().interrupt = &event;
    cam().memory[0x80] = 0x77;
    EXPECT_EQ(read(0x80, 4), 0);
    EXPECT_EQ(rx.data[0] & 0xFF, 0x77u);
    cam().respond = [](const command&) {};
    EXPECT_EQ(read(0x80, 4), CXP_CTRL_NO_ACK) << "each try ends when the event stays quiet";
    card.ack_event = nullptr;
}

TEST_F(ControlChannel, ScanTakesTheAcknowledgeFromAnyLinkOfTheRange)
{
    rx.scan_links = 1;
    rx.first_link = 0;
    rx.last_link = 3;
    cam().respond = [&](const command& c) { cam().push(2, fake_camera::ack(c, 0x01)); };
    fake_pcie::get().log.clear();
    tx.link = 0;
    tx.address = 0x4004;
    tx.size = 4;
    EXPECT_EQ(write_transaction(&tx, &rx), 0);
    EXPECT_EQ(rx.link, 2u) << "the link the acknowledge came on";
    std::vector<uint32_t> cleared;
    for (const auto& r : fake_pcie::requests("write"))
        if ((r.a & 0xFF) == 0x12 && r.b == 1)
            cleared.push_back((r.a - 0x1000) / 0x100);
    EXPECT_EQ(cleared, (std::vector<uint32_t>{0, 1, 2, 3})) << "every FIFO of the range was emptied";
}

class FibreControlChannel : public ControlChannel {
protected:
    bool fibre() const override { return true; }
};

TEST_F(FibreControlChannel, FibreParserReadsWholePackets)
{
    rx.swap = 1;
    struct fibre_case {
        const char* name;
        std::vector<uint32_t> words;
        bool crc_bad;
        bool ok;
    };
    const auto good = fake_camera::ack_words(true, 5, 0x00, fake_camera::big_endian(0x0A0B0C0D));
    auto without_end = good;
    without_end.pop_back();
    auto bad_type = good;
    bad_type[1] = 0x07070707;
    const std::vector<fibre_case> cases{
        {"good packet", good, false, true},
        {"CRC error in the status", good, true, true},
        {"type that is no acknowledge", bad_type, false, false},
        {"no end word", without_end, false, false},
        {"write acknowledge", fake_camera::ack_words(false, 0, 0x01, {}), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cam().push(1, c.words, c.crc_bad);
        fake_pcie::get().log.clear();
        EXPECT_EQ(recv_packet_fifo(&rx), c.ok);
        EXPECT_FALSE(recv_packet_fifo(&rx)) << "the packet was dropped after reading";
        if (c.ok && rx.ack_code == 0x00) {
            EXPECT_EQ(rx.data[0], 0x0A0B0C0Du);
            EXPECT_EQ(rx.crc_status, c.crc_bad ? 1u : 0u);
            EXPECT_EQ(rx.tag, 5u);
        }
    }
}

TEST_F(FibreControlChannel, TransactionsOverTheFibreFifo)
{
    rx.swap = tx.swap = 1;
    const auto value = fake_camera::big_endian(0x00020000);
    std::memcpy(cam().memory.data() + 0x4, value.data(), 4);
    ASSERT_EQ(read(0x4, 4), 0);
    EXPECT_EQ(rx.data[0], 0x00020000u);
    size_t n = 0;
    cam().respond = [&](const command& c) { cam().push(c.link, fake_camera::ack(c, 0, value), n++ < 3); };
    EXPECT_EQ(read(0x4, 4), CXP_CTRL_CRC);

    // Clearing empties the FIFO through the first link of the range only.
    fake_pcie::get().log.clear();
    rx.scan_links = 1;
    rx.first_link = 1;
    rx.last_link = 2;
    clear_link_read_buffer(&rx);
    const auto writes = fake_pcie::requests("write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].a, link_reg(1, 0x7F));
    EXPECT_EQ(writes[0].b, 1u);
}

} // namespace
