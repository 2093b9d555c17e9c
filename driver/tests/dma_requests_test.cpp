// Status tables of the DMA requests: buffers, channel indices, ownership.
#include "driver_fixture.h"

using namespace driver_test;
using namespace kdf;

namespace {

// Handle a owns channel 1 (started, two buffers, nothing armed); handle b owns nothing.
class DmaRequests : public ::testing::Test {
protected:
    // Order matters: the board starts before any handle is opened, and the start on channel 1
    // needs both the open handle and its event handle. An ASSERT that fails here makes gtest skip
    // the test body, so the tests can rely on channel 1 being owned by a.
    void SetUp() override
    {
        ASSERT_EQ(f.start(), STATUS_SUCCESS);
        a = f.open();
        b = f.open();
        event = std::make_shared<counting_event>();
        // One event object goes into both clients' handle tables. A handle value belongs to the
        // process it was inserted into, so requests from a pass ev_a and requests from b pass
        // ev_b.
        ev_a = a->process().insert_handle(event);
        ev_b = b->process().insert_handle(event);
        ASSERT_EQ(dma_start(*a, 1, size, {buf0.address(), buf1.address()}, ev_a), STATUS_SUCCESS);
    }
    // Declared first and so destroyed last: the handles, the event and the buffers all go before
    // the fixture that runs the board.
    board_fixture f;
    std::shared_ptr<open_handle> a, b;
    std::shared_ptr<counting_event> event;
    uint64_t ev_a = 0, ev_b = 0;
    // 65536 bytes. The line layouts below are chosen against this number, for example 16 lines x
    // 4096 bytes of pitch.
    static constexpr uint32_t size = 64 * 1024;
    user_buffer buf0{size}, buf1{size}, spare{size};
};

// One request and its expected answer. from_owner picks the sender, a when true and b when false;
// output is the length in bytes of the output buffer offered, not its expected content.
struct row {
    const char* name;
    bool from_owner;
    uint32_t code;
    std::vector<uint8_t> input;
    size_t output;
    NTSTATUS status;
};

} // namespace

// All rows run in order against one device, so a row that succeeds changes what later rows see.
// "add: last index" arms buffer 1, yet "get: nothing completed" and the 0 ms wait still hold
// because no frame is ever stepped here. A new row that starts or stops a channel would disturb
// the rows after it and the ownership checks at the end.
TEST_F(DmaRequests, StatusTable)
{
    const auto u32 = [](uint32_t v) { return bytes_of(v); };
    const auto wait_in = [](uint32_t ch, uint32_t ms) { return bytes_of(PCIE_DMA_WAIT_IN{ch, ms}); };
    const auto param = [](uint32_t ch) { return bytes_of(PCIE_DMA_PARAM{ch, 0, 0, 0, 0, 0}); };
    // Lengths sit just under what is accepted: 11 bytes of output fail where 12 pass. Channel 1
    // has two buffers, so index 1 is the last valid one and index 2 is refused. A channel the
    // sender does not own gives STATUS_INVALID_DEVICE_STATE, but starting a running channel gives
    // STATUS_DEVICE_BUSY even to its owner.
    const std::vector<row> rows = {
        // set parameters
        {"param: short input", false, IOCTL_PCIE_DMA_SET_PARAM, std::vector<uint8_t>(20, 0), 0, STATUS_INVALID_PARAMETER},
        {"param: no input", false, IOCTL_PCIE_DMA_SET_PARAM, {}, 0, STATUS_INVALID_PARAMETER},
        {"param: channel 8", false, IOCTL_PCIE_DMA_SET_PARAM, param(8), 0, STATUS_INVALID_PARAMETER},
        {"param: foreign channel", false, IOCTL_PCIE_DMA_SET_PARAM, param(1), 0, STATUS_INVALID_DEVICE_STATE},
        {"param: own channel", true, IOCTL_PCIE_DMA_SET_PARAM, param(1), 0, STATUS_SUCCESS},
        {"param: free channel", false, IOCTL_PCIE_DMA_SET_PARAM, param(2), 0, STATUS_SUCCESS},
        // start
        {"start: no input", false, IOCTL_PCIE_DMA_START, {}, 0, STATUS_INVALID_PARAMETER},
        {"start: short record", false, IOCTL_PCIE_DMA_START, std::vector<uint8_t>(20, 0), 0, STATUS_INVALID_PARAMETER},
        {"start: channel 8", false, IOCTL_PCIE_DMA_START, start_record(8, size, {spare.address()}, ev_b), 0,
         STATUS_INVALID_PARAMETER},
        {"start: running channel, other handle", false, IOCTL_PCIE_DMA_START,
         start_record(1, size, {spare.address()}, ev_b), 0, STATUS_DEVICE_BUSY},
        {"start: running channel, owner", true, IOCTL_PCIE_DMA_START, start_record(1, size, {spare.address()}, ev_a), 0,
         STATUS_DEVICE_BUSY},
        // stop
        {"stop: short input", true, IOCTL_PCIE_DMA_STOP, {1, 0}, 0, STATUS_INVALID_PARAMETER},
        {"stop: channel 8", true, IOCTL_PCIE_DMA_STOP, u32(8), 0, STATUS_INVALID_PARAMETER},
        {"stop: foreign channel", false, IOCTL_PCIE_DMA_STOP, u32(1), 0, STATUS_INVALID_DEVICE_STATE},
        {"stop: free channel", false, IOCTL_PCIE_DMA_STOP, u32(3), 0, STATUS_INVALID_DEVICE_STATE},
        // add buffer
        {"add: no output", true, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{1, 0}), 0, STATUS_INVALID_PARAMETER},
        {"add: no input", true, IOCTL_PCIE_DMA_ADD_BUF, {}, 12, STATUS_INVALID_PARAMETER},
        {"add: short output", true, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{1, 0}), 11, STATUS_INVALID_PARAMETER},
        {"add: short input", true, IOCTL_PCIE_DMA_ADD_BUF, u32(1), 12, STATUS_INVALID_PARAMETER},
        {"add: channel 8", true, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{8, 0}), 12, STATUS_INVALID_PARAMETER},
        {"add: foreign channel", false, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{1, 0}), 12,
         STATUS_INVALID_DEVICE_STATE},
        {"add: index at the count", true, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{1, 2}), 12,
         STATUS_INVALID_PARAMETER},
        {"add: index far past", true, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{1, 0xFFFFFFFF}), 12,
         STATUS_INVALID_PARAMETER},
        {"add: last index", true, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{1, 1}), 12, STATUS_SUCCESS},
        // get buffer
        {"get: no output", true, IOCTL_PCIE_DMA_GET_BUF, u32(1), 0, STATUS_INVALID_PARAMETER},
        {"get: no input", true, IOCTL_PCIE_DMA_GET_BUF, {}, 12, STATUS_INVALID_PARAMETER},
        {"get: short output", true, IOCTL_PCIE_DMA_GET_BUF, u32(1), 8, STATUS_INVALID_PARAMETER},
        {"get: short input", true, IOCTL_PCIE_DMA_GET_BUF, {1, 0}, 12, STATUS_INVALID_PARAMETER},
        {"get: channel 8", true, IOCTL_PCIE_DMA_GET_BUF, u32(8), 12, STATUS_INVALID_PARAMETER},
        {"get: foreign channel", false, IOCTL_PCIE_DMA_GET_BUF, u32(1), 12, STATUS_INVALID_DEVICE_STATE},
        {"get: nothing completed", true, IOCTL_PCIE_DMA_GET_BUF, u32(1), 12, STATUS_UNSUCCESSFUL},
        // wait
        {"wait: no input", true, IOCTL_PCIE_DMA_WAIT, {}, 4, STATUS_INVALID_PARAMETER},
        {"wait: short input", true, IOCTL_PCIE_DMA_WAIT, u32(1), 4, STATUS_INVALID_PARAMETER},
        {"wait: no output", true, IOCTL_PCIE_DMA_WAIT, wait_in(1, 0), 0, STATUS_INVALID_PARAMETER},
        {"wait: channel 8", true, IOCTL_PCIE_DMA_WAIT, wait_in(8, 0), 4, STATUS_INVALID_PARAMETER},
        {"wait: foreign channel", false, IOCTL_PCIE_DMA_WAIT, wait_in(1, 0), 4, STATUS_INVALID_DEVICE_STATE},
        {"wait: nothing within 0 ms", true, IOCTL_PCIE_DMA_WAIT, wait_in(1, 0), 4, STATUS_TIMEOUT},
    };
    for (const row& r : rows) {
        auto result = send(r.from_owner ? *a : *b, r.code, r.input, r.output);
        EXPECT_EQ(result.status, r.status) << r.name;
        // Zero is expected for the rows that succeed as well, including the add that offers 12
        // bytes of output.
        EXPECT_EQ(result.information, 0u) << r.name;
    }
    // Channel 1 still runs for its owner, channel 2 is still free.
    EXPECT_EQ(f.ext()->channels[1].owner.load(), a->file());
    // Setting parameters on a free channel succeeded for b above, but it must not claim the
    // channel.
    EXPECT_EQ(f.ext()->channels[2].owner.load(), nullptr);
}

TEST_F(DmaRequests, GetBufferWithNothingCompletedReportsNoIndex)
{
    auto r = get_buf(*a, 1);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    auto out = record_from<PCIE_DMA_GET_BUF_RESULT>(r.output);
    // Index 0 is a real buffer, so an empty answer needs a value no buffer can have. The record is
    // filled in although the request fails.
    EXPECT_EQ(out.index, 0xFFFFFFFFu);
    EXPECT_EQ(out.progress_high, 0u);
}

// Each bad start comes from b on the free channel 2 and must leave no trace: no owner, no buffers,
// no run bit, no resource held. The valid start at the end shows that the channel is still usable.
TEST_F(DmaRequests, MalformedStartsLeaveTheChannelFree)
{
    struct bad {
        const char* name;
        std::vector<uint8_t> input;
        NTSTATUS status;
    };
    // One address makes 24 + 8 = 32 bytes; this record has 40. The length must match the buffer
    // count exactly, so surplus bytes are refused too.
    auto with_extra = start_record(2, size, {spare.address()}, ev_b);
    with_extra.resize(with_extra.size() + 8, 0);
    // Two addresses make 40 bytes; cutting 8 leaves 32 while the count in the record still says
    // two.
    auto short_of_one = start_record(2, size, {spare.address(), spare.address()}, ev_b);
    short_of_one.resize(short_of_one.size() - 8);
    // 24 + 8 x 0x20000000 wraps to 24 in 32 bits.
    PCIE_DMA_START wrapping{2, size, 0x20000000u, 0, ev_b};
    const std::vector<bad> rows = {
        {"no buffers", start_record(2, size, {}, ev_b), STATUS_INVALID_PARAMETER},
        {"8 bytes too long", with_extra, STATUS_INVALID_PARAMETER},
        {"one address missing", short_of_one, STATUS_INVALID_PARAMETER},
        {"count whose length wraps", bytes_of(wrapping), STATUS_INVALID_PARAMETER},
        {"buffer size 0", start_record(2, 0, {spare.address()}, ev_b), STATUS_INVALID_PARAMETER},
        {"address outside the client", start_record(2, size, {0x10}, ev_b), STATUS_ACCESS_VIOLATION},
        {"range running past the client's memory", start_record(2, size, {0x7ffffffff000ull}, ev_b),
         STATUS_ACCESS_VIOLATION},
        {"unknown event handle", start_record(2, size, {spare.address()}, 0x9999), STATUS_INVALID_HANDLE},
    };
    // Taken after SetUp, so it already includes the open handles and channel 1's buffers. Each row
    // is compared with it, which pins a leak to the row that caused it.
    const auto baseline = outstanding_resources();
    for (const bad& r : rows) {
        EXPECT_EQ(send(*b, IOCTL_PCIE_DMA_START, r.input, 0).status, r.status) << r.name;
        EXPECT_EQ(f.ext()->channels[2].owner.load(), nullptr) << r.name;
        EXPECT_EQ(f.ext()->channels[2].buffer_count, 0u) << r.name;
        // Channel registers start at 0x80 and are 0x40 apart, so channel 2's run register is at
        // 0x100.
        EXPECT_EQ(f.board->read32(0x80 + 0x40 * 2), 0u) << r.name << ": run was set";
        EXPECT_EQ(outstanding_resources(), baseline) << r.name << ": " << to_string(outstanding_resources());
    }
    // An event the client may not signal is refused too.
    uint64_t read_only = b->process().insert_handle(event, 0x100000);
    EXPECT_EQ(dma_start(*b, 2, size, {spare.address()}, read_only), STATUS_ACCESS_DENIED);
    // A read-only page cannot take DMA.
    EXPECT_EQ(dma_start(*b, 2, 16, {reinterpret_cast<uint64_t>("read-only text")}, ev_b), STATUS_ACCESS_VIOLATION);
    // And then the channel starts.
    EXPECT_EQ(dma_start(*b, 2, size, {spare.address()}, ev_b), STATUS_SUCCESS);
}

// A layout is accepted by set_param and judged only at the start, when the buffer length is known.
// Each refused start must leave channel 2 without an owner.
TEST_F(DmaRequests, LineLayoutThatDoesNotFitIsRefused)
{
    // Line mode needs line count x pitch = buffer length.
    ASSERT_EQ(set_param(*b, 2, 16, 1000, 2048), STATUS_SUCCESS);
    // 16 x 2048 = 32768, half of the 65536 byte buffer.
    EXPECT_EQ(dma_start(*b, 2, size, {spare.address()}, ev_b), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.ext()->channels[2].owner.load(), nullptr);
    // Line bytes above the pitch would need a bigger table than the one sized for it: refused, not truncated.
    debug_capture log;
    // 16 x 4096 = 65536 matches the buffer length, so only the line bytes can be at fault.
    ASSERT_EQ(set_param(*b, 2, 16, 8192, 4096), STATUS_SUCCESS);
    EXPECT_EQ(dma_start(*b, 2, size, {spare.address()}, ev_b), STATUS_INVALID_PARAMETER);
    // Both refusals return the same status; the log line shows which rule applied.
    EXPECT_TRUE(log.contains("line bytes 8192 exceed the pitch 4096"));
    EXPECT_EQ(f.ext()->channels[2].owner.load(), nullptr);
    // A two-sided layout of one line transfers nothing: there is no last descriptor to mark.
    ASSERT_EQ(set_param(*b, 2, 1, 4096, 4096, PCIE_TAP_FORMAT_TWO_SIDED), STATUS_SUCCESS);
    // The length passed is 4096 = 1 x 4096, so the length rule holds and the two-sided single line
    // is what gets refused.
    EXPECT_EQ(dma_start(*b, 2, 4096, {spare.address()}, ev_b), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.ext()->channels[2].owner.load(), nullptr);
    ASSERT_EQ(set_param(*b, 2, 16, 4096, 4096), STATUS_SUCCESS);
    EXPECT_EQ(dma_start(*b, 2, size, {spare.address()}, ev_b), STATUS_SUCCESS);
}

// SetUp armed nothing, so what the registers hold comes from this one add. Buffer 1 is used rather
// than buffer 0, so a driver that ignored the index would fail.
TEST_F(DmaRequests, AddBufferArmsTheBuffersTable)
{
    auto r = add_buf(*a, 1, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    auto out = record_from<PCIE_DMA_ADD_BUF_RESULT>(r.output);
    EXPECT_EQ(out.index, 1u);
    const DMA_BUFFER& buffer = f.ext()->channels[1].buffers[1];
    // The table address registers hold the armed table (the board may latch them; read back what it keeps).
    EXPECT_EQ(f.board->read32(0x80 + 0x40 + 0x08), static_cast<uint32_t>(buffer.table_bus_address));
    // Channel 1's registers begin at 0xC0: the low half of the 64-bit bus address is at 0xC8 and
    // the high half at 0xCC.
    EXPECT_EQ(f.board->read32(0x80 + 0x40 + 0x0C), static_cast<uint32_t>(buffer.table_bus_address >> 32));
}
