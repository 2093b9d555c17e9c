// Register access requests, the dispatch of unknown codes, and the texts and order of the gate's buffer refusals.
#include "driver_fixture.h"

using namespace driver_test;
using namespace kdf;

namespace {

// Starts a simulated board for each test and opens one client handle on it, through which the
// requests go. Registers are addressed in two ways here: requests carry a word index, while the
// board's own read32 and write32 take a byte offset, four times the index.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed start ends the test here, before its body runs: every test needs the handle and
        // the window size set below.
        ASSERT_EQ(f.start(), STATUS_SUCCESS);
        h = f.open();
        // The first word index past the window; the last valid one is window_words - 1.
        window_words = f.board->identity().bar0_length / 4;
    }
    board_fixture f;
    // Declared after the board, so this reference to the handle is dropped before the board is
    // destroyed.
    std::shared_ptr<open_handle> h;
    uint32_t window_words = 0;
    // A word index: the board sees byte offset 0x2015 * 4 = 0x8054.
    static constexpr uint32_t scratch = 0x2015;   // a plain board register (lines of channel 0)
};

// Builds a block request: the record, then the words, which the gate hands on as the bytes after
// the input record. `count` goes into the record as given and is never compared with the number of
// words, so a test can claim more data than it sends.
std::vector<uint8_t> block(uint32_t direction, uint32_t increment, uint32_t start, uint32_t count,
                           const std::vector<uint32_t>& words = {})
{
    auto v = bytes_of(PCIE_PIO_BLOCK{direction, increment, start, count});
    for (uint32_t w : words) {
        auto b = bytes_of(w);
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

} // namespace

// The status and trace of single register requests. Refusals are told by their text, since the
// faulty buffers here share one status; an index past the window is no fault, and such a write
// succeeds.
TEST_F(Dispatch, SingleRegisterStatusTable)
{
    struct row {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> input;
        // Size of the output buffer the client offers, in bytes; 0 means none.
        size_t output;
        NTSTATUS status;
        const char* message;   // nullptr: none expected
    };
    const std::vector<uint8_t> four(4, 0);
    // An empty read output expects the text of a failed retrieval rather than the zero length one,
    // because the register read's row uses PIO_OUTPUT_TEXTS. The texts for a short output say
    // "input buffer" as well; only the record's name tells the two apart.
    const std::vector<row> rows = {
        {"read, no input", IOCTL_PCIE_PIO_READ, {}, 4, STATUS_INVALID_PARAMETER,
         "pcie_pio: fpga:01:00:0, ioctl send zero length input buffer"},
        {"read, short input", IOCTL_PCIE_PIO_READ, four, 4, STATUS_INVALID_PARAMETER,
         "input buffer too small to contain PCIE_PIO_MCB_IN"},
        {"read, no output", IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{scratch, 0}), 0, STATUS_INVALID_PARAMETER,
         "ioctl list WdfRequestRetrieveOutputBuffer failed"},
        {"read, short output", IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{scratch, 0}), 3,
         STATUS_INVALID_PARAMETER, "input buffer too small to contain PCIE_PIO_MCB_OUT"},
        {"write, no input", IOCTL_PCIE_PIO_WRITE, {}, 0, STATUS_INVALID_PARAMETER, "zero length input buffer"},
        {"write, short input", IOCTL_PCIE_PIO_WRITE, four, 0, STATUS_INVALID_PARAMETER,
         "too small to contain PCIE_PIO_MCB_IN"},
        {"write at the window end", IOCTL_PCIE_PIO_WRITE, bytes_of(PCIE_PIO_MCB_IN{window_words, 5}), 0,
         STATUS_SUCCESS, nullptr},
        {"write far past the end", IOCTL_PCIE_PIO_WRITE, bytes_of(PCIE_PIO_MCB_IN{0xFFFFFFFF, 5}), 0, STATUS_SUCCESS,
         nullptr},
    };
    for (const row& r : rows) {
        // A fresh capture for each row, so that a text traced for an earlier row cannot satisfy a
        // later one.
        debug_capture log;
        auto result = send(*h, r.code, r.input, r.output);
        EXPECT_EQ(result.status, r.status) << r.name;
        EXPECT_EQ(result.information, 0u) << r.name;
        if (r.message) {
            EXPECT_TRUE(log.contains(r.message)) << r.name;
        }
    }
}

TEST_F(Dispatch, RegisterReadAndWriteReachTheBoard)
{
    pio_write(*h, scratch, 0x1234);
    // Read from the board itself, not through the driver, so a write and a read that share the
    // same wrong offset would still be noticed.
    EXPECT_EQ(f.board->read32(scratch * 4), 0x1234u);
    auto r = send(*h, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{scratch, 0}), 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);   // although 4 bytes were written
    EXPECT_EQ(record_from<uint32_t>(r.output), 0x1234u);

    // Reads outside the window succeed and give 0. The last index also covers overflow: 0xFFFFFFFF
    // * 4 does not fit in 32 bits and would be cut to 0xFFFFFFFC.
    for (uint32_t index : {window_words, window_words + 1, 0xFFFFFFFFu}) {
        r = send(*h, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{index, 0}), 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(record_from<uint32_t>(r.output), 0u) << index;
    }
}

// A block request whose buffers do not match its word count must be refused as a whole, before any
// register is touched.
TEST_F(Dispatch, BlockAccessStatusTable)
{
    struct row {
        const char* name;
        std::vector<uint8_t> input;
        size_t output;
        NTSTATUS status;
    };
    // The count 0x40000001 is chosen for its byte length: times 4 it is 0x100000004, which 32-bit
    // arithmetic cuts to 4. That is exactly the one word sent with the write, and the 4 output
    // bytes offered for the read, so a check in 32 bits would let both through. A count of 0 is
    // valid and does nothing.
    const std::vector<row> rows = {
        {"no input", {}, 0, STATUS_INVALID_PARAMETER},
        {"short header", std::vector<uint8_t>(12, 0), 0, STATUS_INVALID_PARAMETER},
        {"write missing a word", block(1, 1, scratch, 3, {1, 2}), 0, STATUS_INVALID_PARAMETER},
        {"write whose length sum wraps 32 bits", block(1, 1, scratch, 0x40000001u, {7}), 0, STATUS_INVALID_PARAMETER},
        {"read into a short output", block(0, 1, scratch, 3), 8, STATUS_INVALID_PARAMETER},
        {"read whose length wraps 32 bits", block(0, 1, scratch, 0x40000001u), 4, STATUS_INVALID_PARAMETER},
        {"read without output", block(0, 1, scratch, 1), 0, STATUS_INVALID_PARAMETER},
        {"empty write", block(1, 1, scratch, 0), 0, STATUS_SUCCESS},
    };
    for (const row& r : rows) {
        // Set again for each row. The write that lacks its third word would leave 1 here if the
        // driver wrote the words it has before noticing the shortage.
        pio_write(*h, scratch, 99);
        auto result = send(*h, IOCTL_PCIE_PIO_BLOCK, r.input, r.output);
        EXPECT_EQ(result.status, r.status) << r.name;
        EXPECT_EQ(pio_read(*h, scratch), 99u) << r.name << ": a refused request changed a register";
    }
}

// With increment 0 all words go to, or come from, the start register; with 1 each word moves on by
// one register.
TEST_F(Dispatch, BlockWriteWithoutIncrementHitsOneRegister)
{
    // A marker in the next register: it would become 2 if the driver moved on in spite of
    // increment 0.
    pio_write(*h, scratch + 1, 0xAA);
    auto r = send(*h, IOCTL_PCIE_PIO_BLOCK, block(1, 0, scratch, 3, {1, 2, 3}), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The words 1, 2 and 3 are written in order to the same register, so the last one stays.
    EXPECT_EQ(pio_read(*h, scratch), 3u);
    EXPECT_EQ(pio_read(*h, scratch + 1), 0xAAu);

    r = send(*h, IOCTL_PCIE_PIO_BLOCK, block(1, 1, scratch, 2, {10, 11}), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(pio_read(*h, scratch), 10u);
    EXPECT_EQ(pio_read(*h, scratch + 1), 11u);

    // Three words need 12 output bytes. An advancing read would return 11 as its second word, left
    // in the next register by the write above.
    r = send(*h, IOCTL_PCIE_PIO_BLOCK, block(0, 0, scratch, 3), 12);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(record_from<uint32_t>(r.output, 4 * j), 10u);
}

// A block read may run over the end of the window: the words inside come from the board, the rest
// read as 0, and the request still succeeds.
TEST_F(Dispatch, BlockReadStraddlingTheWindowEnd)
{
    // Two of the five words lie inside the window and three beyond it.
    const uint32_t first = window_words - 2;
    f.board->write32(first * 4, 0x11111111);
    f.board->write32((first + 1) * 4, 0x22222222);
    // The expected values are read back from the board, so the test does not depend on these two
    // registers keeping what was written.
    uint32_t a = f.board->read32(first * 4), b = f.board->read32((first + 1) * 4);
    // The output starts as 0xCD bytes, so the zeros checked below must have been written by the
    // driver, not left over.
    auto r = send(*h, IOCTL_PCIE_PIO_BLOCK, block(0, 1, first, 5), 20, 0xCD);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(record_from<uint32_t>(r.output, 0), a);
    EXPECT_EQ(record_from<uint32_t>(r.output, 4), b);
    for (int j = 2; j < 5; ++j)
        EXPECT_EQ(record_from<uint32_t>(r.output, 4 * j), 0u) << j;
}

TEST_F(Dispatch, AutoIncrementNeverWrapsToTheStartOfTheWindow)
{
    // Start at the last index: a 32-bit index would wrap and reach register `scratch` with the last word.
    std::vector<uint32_t> words(scratch + 2, 0);
    // There are 0x2017 words, so the last has offset 0x2016 from the start: 0xFFFFFFFF + 0x2016
    // wraps to 0x2015 in 32 bits, which is `scratch`. The other words are 0, so a 77 there could
    // only come from a wrapped index.
    words.back() = 77;
    pio_write(*h, scratch, 5);
    auto r = send(*h, IOCTL_PCIE_PIO_BLOCK, block(1, 1, 0xFFFFFFFFu, static_cast<uint32_t>(words.size()), words), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(pio_read(*h, scratch), 5u);
}

// A code without a row gets a status of its own, distinct from the STATUS_INVALID_PARAMETER of a
// bad buffer, and the trace names the board.
TEST_F(Dispatch, UnknownCodeIsRefusedWithTheBoardName)
{
    for (uint32_t code : {0u, 0x222FFFu, 0x222003u, 0x12345678u}) {
        debug_capture log;
        auto r = send(*h, code, {1, 2, 3, 4}, 4);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        EXPECT_TRUE(log.contains("pcie_dma: fpga:01:00:0, invalid ioctl request type\n")) << std::hex << code;
    }
}

// Offers each request an input, then an output, one byte shorter than its record. No channel is
// started first: the gate checks the buffers before the channel's owner, so the DMA requests are
// refused for their size too. A new request code needs a row here.
TEST_F(Dispatch, EveryRequestRefusesRecordsShorterThanItsOwn)
{
    struct row {
        uint32_t code;
        size_t input;   // the smallest input record; 0: none
        const char* input_name;
        size_t output;   // the smallest output record; 0: none
        const char* output_name;
    };
    const row rows[] = {
        {IOCTL_PCIE_PIO_WRITE, sizeof(PCIE_PIO_MCB_IN), "PCIE_PIO_MCB_IN", 0, nullptr},
        {IOCTL_PCIE_PIO_READ, sizeof(PCIE_PIO_MCB_IN), "PCIE_PIO_MCB_IN", sizeof(PCIE_PIO_MCB_OUT), "PCIE_PIO_MCB_OUT"},
        {IOCTL_PCIE_PIO_BLOCK, sizeof(PCIE_PIO_BLOCK), "PCIE_PIO_BLOCK", 0, nullptr},
        {IOCTL_PCIE_DMA_SET_PARAM, sizeof(PCIE_DMA_PARAM), "PCIE_DMA_PARAM", 0, nullptr},
        {IOCTL_PCIE_DMA_START, sizeof(PCIE_DMA_START), "PCIE_DMA_START", 0, nullptr},
        {IOCTL_PCIE_DMA_STOP, 4, "a 32-bit value", 0, nullptr},
        {IOCTL_PCIE_DMA_WAIT, sizeof(PCIE_DMA_WAIT_IN), "fpga id", sizeof(PCIE_DMA_FPGA_INFO), "PCIE_DMA_FPGA_INFO"},
        {IOCTL_PCIE_DMA_ADD_BUF, sizeof(PCIE_DMA_ADD_BUF), "PCIE_DMA_ADD_BUF", sizeof(PCIE_DMA_ADD_BUF_RESULT),
         "PCIE_DMA_ADD_BUF"},
        {IOCTL_PCIE_DMA_GET_BUF, sizeof(PCIE_DMA_GET_BUF), "PCIE_DMA_GET_BUF", sizeof(PCIE_DMA_GET_BUF_RESULT),
         "PCIE_DMA_GET_BUF"},
        {IOCTL_PCIE_GET_FPGA_STATUS, 0, nullptr, sizeof(PCIE_FPGA_STATUS), "PCIE_FPGA_STATUS"},
        {IOCTL_PCIE_GET_BOARD_INFO, 0, nullptr, sizeof(PCIE_BOARD_INFO), "PCIE_BOARD_INFO"},
        {IOCTL_PCIE_FAN_SET_DUTY, 4, "a 32-bit value", 0, nullptr},
        {IOCTL_PCIE_GET_HEALTH, 0, nullptr, sizeof(THERMAL_STATE), "THERMAL_STATE"},
        {IOCTL_PCIE_EVENT_REGISTER, sizeof(PCIE_USER_EVENT), "PCIE_USER_EVENT", 0, nullptr},
        {IOCTL_PCIE_EVENT_UNREGISTER, 4, "a 32-bit value", 0, nullptr},
        {IOCTL_PCIE_PORT_CLAIM, sizeof(PCIE_PORT_CLAIM), "PCIE_PORT_CLAIM", 0, nullptr},
        {IOCTL_PCIE_FLASH_INFO_WRITE, sizeof(PCIE_FLASH_RW), "PCIE_FLASH_RW", 0, nullptr},
        {IOCTL_PCIE_FLASH_INFO_READ, sizeof(PCIE_FLASH_RW), "PCIE_FLASH_RW", 0, nullptr},
        {IOCTL_PCIE_FLASH_WRITE, sizeof(PCIE_FLASH_RW), "PCIE_FLASH_RW", 0, nullptr},
        {IOCTL_PCIE_FLASH_READ, sizeof(PCIE_FLASH_RW), "PCIE_FLASH_RW", 0, nullptr},
    };
    for (const row& r : rows) {
        // The output must be large enough while the input is tested. Add-buffer and get-buffer
        // check a short output first, and their input and output records share a name in the
        // traces, so the text alone would not show which buffer was refused.
        const size_t enough_output = r.output ? r.output : 64;
        if (r.input) {
            debug_capture log;
            // One byte short but not empty: an empty input would give the zero length text
            // instead.
            auto result = send(*h, r.code, std::vector<uint8_t>(r.input - 1, 0), enough_output);
            EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << std::hex << r.code;
            EXPECT_TRUE(log.contains(std::string("too small to contain ") + r.input_name)) << std::hex << r.code;
            // A refused request leaves the client's output as it was, still filled with 0xCD.
            EXPECT_EQ(result.output, std::vector<uint8_t>(enough_output, 0xCD)) << std::hex << r.code;
        }
        if (r.output) {
            debug_capture log;
            // A full input of zeros passes the input check, so the refusal can only be for the
            // output. Requests without an input record send an empty one.
            auto result = send(*h, r.code, std::vector<uint8_t>(r.input, 0), r.output - 1);
            EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << std::hex << r.code;
            EXPECT_TRUE(log.contains(std::string("too small to contain ") + r.output_name)) << std::hex << r.code;
            EXPECT_EQ(result.output, std::vector<uint8_t>(r.output - 1, 0xCD)) << std::hex << r.code;
        }
    }
}

// Compares whole lines, with prefix, board name and line end, since the wording differs between
// requests: the wait's input reads as "list" where the others say "send", and add-buffer and
// get-buffer have prefixes of their own.
TEST_F(Dispatch, RefusalsOfTheDmaRequestsReadAsTheirClientsKnowThem)
{
    struct row {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> input;
        size_t output;
        const char* message;
    };
    // Zeros name channel 0 in the first word, and 8 bytes are enough for the wait's input record.
    // The add-buffer and get-buffer rows that use it have a faulty output, which is refused before
    // a short input would be.
    const std::vector<uint8_t> channel0(8, 0);
    const std::vector<row> rows = {
        {"start, no input", IOCTL_PCIE_DMA_START, {}, 0, "pcie_dma: fpga:01:00:0, ioctl send zero length input buffer\n"},
        {"wait, no input", IOCTL_PCIE_DMA_WAIT, {}, 4, "pcie_dma: fpga:01:00:0, ioctl list zero length input buffer\n"},
        {"wait, short input", IOCTL_PCIE_DMA_WAIT, std::vector<uint8_t>(4, 0), 4,
         "pcie_dma: fpga:01:00:0, ioctl list input buffer too small to contain fpga id\n"},
        {"wait, no output", IOCTL_PCIE_DMA_WAIT, channel0, 0,
         "pcie_dma: fpga:01:00:0, ioctl list zero length output buffer\n"},
        {"wait, short output", IOCTL_PCIE_DMA_WAIT, channel0, 3,
         "pcie_dma: fpga:01:00:0, ioctl list input buffer too small to contain PCIE_DMA_FPGA_INFO\n"},
        {"add-buffer, no output", IOCTL_PCIE_DMA_ADD_BUF, channel0, 0,
         "pcie_add_buf: fpga:01:00:0, ioctl list zero length output buffer\n"},
        {"add-buffer, short output", IOCTL_PCIE_DMA_ADD_BUF, channel0, 11,
         "pcie_add_buf: fpga:01:00:0, ioctl list input buffer too small to contain PCIE_DMA_ADD_BUF\n"},
        {"add-buffer, no input", IOCTL_PCIE_DMA_ADD_BUF, {}, 12,
         "pcie_add_buf: fpga:01:00:0, ioctl send zero length input buffer\n"},
        {"get-buffer, no output", IOCTL_PCIE_DMA_GET_BUF, channel0, 0,
         "pcie_get_buf: fpga:01:00:0, ioctl list zero length output buffer\n"},
        {"get-buffer, short output", IOCTL_PCIE_DMA_GET_BUF, channel0, 11,
         "pcie_get_buf: fpga:01:00:0, ioctl list input buffer too small to contain PCIE_DMA_GET_BUF\n"},
        // With both buffers wrong, add-buffer and get-buffer speak of the output first; the others of the input.
        {"add-buffer, neither buffer", IOCTL_PCIE_DMA_ADD_BUF, {}, 0,
         "pcie_add_buf: fpga:01:00:0, ioctl list zero length output buffer\n"},
        {"get-buffer, neither buffer", IOCTL_PCIE_DMA_GET_BUF, {}, 0,
         "pcie_get_buf: fpga:01:00:0, ioctl list zero length output buffer\n"},
        {"add-buffer, both short", IOCTL_PCIE_DMA_ADD_BUF, std::vector<uint8_t>(4, 0), 11,
         "pcie_add_buf: fpga:01:00:0, ioctl list input buffer too small to contain PCIE_DMA_ADD_BUF\n"},
        {"get-buffer, both short", IOCTL_PCIE_DMA_GET_BUF, std::vector<uint8_t>(2, 0), 11,
         "pcie_get_buf: fpga:01:00:0, ioctl list input buffer too small to contain PCIE_DMA_GET_BUF\n"},
        {"wait, neither buffer", IOCTL_PCIE_DMA_WAIT, {}, 0,
         "pcie_dma: fpga:01:00:0, ioctl list zero length input buffer\n"},
        {"register read, neither buffer", IOCTL_PCIE_PIO_READ, {}, 0,
         "pcie_pio: fpga:01:00:0, ioctl send zero length input buffer\n"},
    };
    for (const row& r : rows) {
        debug_capture log;
        auto result = send(*h, r.code, r.input, r.output);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << r.name;
        EXPECT_TRUE(log.contains(r.message)) << r.name;
    }
}
