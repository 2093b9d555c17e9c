// Descriptor chains, byte for byte, as the board reads them.
#include "driver_fixture.h"

using namespace driver_test;
using namespace kdf;

namespace {

// Starts DMA transfers on a fixture board, reads the resulting descriptor table back through the
// host's DMA interface and compares it word by word with values worked out in the test. Building a
// chain_fixture starts the board, opens a handle and registers an event. A test then calls
// dma_start, and only after that table(), because the table's address and length come from the
// channel's buffer state. Two tests also write through the bus addresses to prove that they reach
// the client's memory.
struct chain_fixture {
    explicit chain_fixture(fragmentation policy = fragmentation::contiguous)
        : f(quad_profile(), host_options{policy, 7, nullptr, std::chrono::milliseconds(10000)})
    {
        EXPECT_EQ(f.start(), STATUS_SUCCESS);
        h = f.open();
        ev = h->process().insert_handle(std::make_shared<counting_event>());
    }
    // The table as the board reads it through the bus.
    std::vector<DMA_DESCRIPTOR> table(uint32_t channel, uint32_t buffer)
    {
        const DMA_BUFFER& b = f.ext()->channels[channel].buffers[buffer];
        // Sized by the descriptors in use, ring link included, so t.size() lets a test check the
        // length of the chain; the allocation may be larger.
        std::vector<DMA_DESCRIPTOR> t(b.descriptors_used);
        EXPECT_TRUE(f.host->dma().dma_read(b.table_bus_address, t.data(), t.size() * sizeof(DMA_DESCRIPTOR)));
        return t;
    }
    const DMA_BUFFER& buffer(uint32_t channel, uint32_t index) { return f.ext()->channels[channel].buffers[index]; }
    board_fixture f;
    std::shared_ptr<open_handle> h;
    uint64_t ev = 0;
};

// Words 0 and 1 take the low and high halves of the address. Word 3 is expected to hold flags in
// its top four bits and a byte count below them, or a descriptor count in a ring link.
void expect_descriptor(const DMA_DESCRIPTOR& d, uint64_t address, uint32_t w2, uint32_t w3, const std::string& what)
{
    EXPECT_EQ(d.word[0], static_cast<uint32_t>(address)) << what;
    EXPECT_EQ(d.word[1], static_cast<uint32_t>(address >> 32)) << what;
    EXPECT_EQ(d.word[2], w2) << what;
    EXPECT_EQ(d.word[3], w3) << what;
}

} // namespace

TEST(DmaChain, ContiguousTwentyMebibytesInFrameMode)
{
    chain_fixture c;
    // 20 MiB is 0x1400000, which is cut into 0x800000 + 0x800000 + 0x400000; the ring link makes
    // four descriptors.
    const uint32_t size = 20u << 20;
    user_buffer a(size), b(size);
    ASSERT_EQ(dma_start(*c.h, 0, size, {a.address(), b.address()}, c.ev), STATUS_SUCCESS);
    for (uint32_t i = 0; i < 2; ++i) {
        const DMA_BUFFER& buf = c.buffer(0, i);
        ASSERT_EQ(buf.sg_list->count, 1u);
        const uint64_t bus = buf.sg_list->elements[0].address;
        EXPECT_NE(bus >> 32, 0u) << "bus addresses above 4 GiB exercise the high words";
        auto t = c.table(0, i);
        ASSERT_EQ(t.size(), 4u);
        expect_descriptor(t[0], bus, 0xFFFFFFFF, 0x800000, "first 8 MiB");
        expect_descriptor(t[1], bus + 0x800000, 0xFFFFFFFF, 0x800000, "second 8 MiB");
        // Only the buffer's last data descriptor carries the buffer's index in word 2 and the
        // 0x50000000 flags; the earlier ones have 0xFFFFFFFF and no flags.
        expect_descriptor(t[2], bus + 0x1000000, i, 0x400000 | 0x50000000, "last 4 MiB");
        const DMA_BUFFER& next = c.buffer(0, 1 - i);
        expect_descriptor(t[3], next.table_bus_address, 0, 4 | 0x80000000, "ring link");
        EXPECT_EQ(buf.descriptors_allocated, 4u);
    }
    // The element reaches the client's buffer.
    const uint8_t marker = 0x5A;
    ASSERT_TRUE(c.f.host->dma().dma_write(c.buffer(0, 1).sg_list->elements[0].address + 12345, &marker, 1));
    EXPECT_EQ(b.data[12345], marker);
}

TEST(DmaChain, ContinuousFlagMarksRingLinksAndArmsBufferZero)
{
    chain_fixture c;
    const uint32_t size = 64 * 1024;
    user_buffer a(size);
    ASSERT_EQ(dma_start(*c.h, 3, size, {a.address()}, c.ev, 1), STATUS_SUCCESS);
    auto t = c.table(3, 0);
    ASSERT_EQ(t.size(), 2u);
    // A single buffer links to its own table. The final start argument of 1 adds 0x20000000 to the
    // plain link's 0x80000000, giving 0xA0000000; the 2 counts the data descriptor and the link.
    expect_descriptor(t[1], c.buffer(3, 0).table_bus_address, 0, 2 | 0xA0000000, "continuous ring link");
    EXPECT_EQ(c.f.board->read32(0x80 + 0x40 * 3), 1u);   // run
}

TEST(DmaChain, TwoSidedOrderWithFiveLines)
{
    chain_fixture c;
    const uint32_t line = 4096, lines = 5, size = line * lines;
    user_buffer a(size);
    ASSERT_EQ(set_param(*c.h, 0, lines, line, line, PCIE_TAP_FORMAT_TWO_SIDED), STATUS_SUCCESS);
    ASSERT_EQ(dma_start(*c.h, 0, size, {a.address()}, c.ev), STATUS_SUCCESS);
    const uint64_t bus = c.buffer(0, 0).sg_list->elements[0].address;
    auto t = c.table(0, 0);
    ASSERT_EQ(t.size(), 5u);   // rows 0, 4, 1, 3 and the ring link; row 2 gets nothing
    const uint32_t rows[] = {0, 4, 1, 3};
    for (int k = 0; k < 4; ++k)
        expect_descriptor(t[k], bus + uint64_t{rows[k]} * line, k == 3 ? 0u : 0xFFFFFFFF,
                          line | (k == 3 ? 0x50000000u : 0u), "transfer line " + std::to_string(k));
    // Room is reserved for two descriptors per line plus the link, 11 here, though only 5 are
    // used.
    EXPECT_EQ(c.buffer(0, 0).descriptors_allocated, lines * 2 + 1u);

    // Through the board: rows 0, 4, 1 and 3 are written, row 2 keeps its old bytes.
    pio_write(*c.h, lines_register(0), lines);
    pio_write(*c.h, second_stream_register(0), 1);
    ASSERT_EQ(add_buf(*c.h, 0, 0).status, STATUS_SUCCESS);
    c.f.board->step_frames(1);
    ASSERT_EQ(send(*c.h, IOCTL_PCIE_DMA_WAIT, bytes_of(PCIE_DMA_WAIT_IN{0, 10000}), 4).status, STATUS_SUCCESS);
    for (uint32_t r : {0u, 1u, 3u, 4u}) {
        bool written = false;
        for (uint32_t col = 0; col < line; ++col)
            written |= a.data[r * line + col] != 0xEE;
        EXPECT_TRUE(written) << "row " << r;
    }
    for (uint32_t col = 0; col < line; ++col)
        ASSERT_EQ(a.data[2 * line + col], 0xEE) << "row 2 column " << col;
}

TEST(DmaChain, FragmentedListsSplitAtElementBoundaries)
{
    for (auto policy : {fragmentation::page_split, fragmentation::shuffled_pages}) {
        chain_fixture c(policy);
        // Frame mode over three pages starting 0x100 into a page: four elements, four descriptors.
        user_buffer a(4 * 4096);
        const uint32_t size = 3 * 4096;
        ASSERT_EQ(dma_start(*c.h, 0, size, {a.address() + 0x100}, c.ev), STATUS_SUCCESS);
        const sg_list* sg = c.buffer(0, 0).sg_list;
        ASSERT_EQ(sg->count, 4u);
        // From 0x100 into a page, 0xF00 bytes remain in it; two whole pages follow and 0x100 bytes
        // spill into the fourth, 0x3000 in all. This relies on a.address() being page aligned.
        const uint32_t lengths[] = {0xF00, 0x1000, 0x1000, 0x100};
        auto t = c.table(0, 0);
        ASSERT_EQ(t.size(), 5u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(sg->elements[k].length, lengths[k]);
            expect_descriptor(t[k], sg->elements[k].address, k == 3 ? 0u : 0xFFFFFFFF,
                              lengths[k] | (k == 3 ? 0x50000000u : 0u), "element " + std::to_string(k));
        }
        ASSERT_EQ(dma_stop(*c.h, 0), STATUS_SUCCESS);

        // Line mode with a pitch above the line: each line cut where it crosses a page.
        const uint32_t lines = 8, line = 3000, pitch = 4000;
        ASSERT_EQ(set_param(*c.h, 0, lines, line, pitch), STATUS_SUCCESS);
        user_buffer b(lines * pitch + 4096);
        const uint64_t start = b.address() + 0x80;
        ASSERT_EQ(dma_start(*c.h, 0, lines * pitch, {start}, c.ev), STATUS_SUCCESS);
        t = c.table(0, 0);
        // Expected pieces: the line's user range cut at page boundaries, each translated back to the client.
        std::vector<std::pair<uint64_t, uint32_t>> pieces;
        // With b page aligned, row 0 covers bytes 128 to 3128 and stays whole, while row 2 covers
        // 8128 to 11128 and is cut at 8192 into pieces of 64 and 2936 bytes.
        for (uint64_t r = 0; r < lines; ++r) {
            uint64_t at = start + r * pitch, end = at + line;
            while (at < end) {
                // The next boundary is strictly above at even when at is already aligned (8192
                // gives 12288), so the loop moves on every time.
                uint64_t stop = std::min(end, (at / 4096 + 1) * 4096);
                pieces.emplace_back(at, static_cast<uint32_t>(stop - at));
                at = stop;
            }
        }
        ASSERT_EQ(t.size(), pieces.size() + 1);
        EXPECT_LE(t.size(), c.buffer(0, 0).descriptors_allocated);
        for (size_t k = 0; k < pieces.size(); ++k) {
            const DMA_DESCRIPTOR& d = t[k];
            EXPECT_EQ(d.word[3] & 0x0FFFFFFF, pieces[k].second) << k;
            // Write through the descriptor's bus address and find the byte at the piece's user address.
            uint64_t bus = d.word[0] | (uint64_t{d.word[1]} << 32);
            // k + 1 gives each piece its own nonzero marker, so a descriptor aimed at another
            // piece's memory shows up.
            uint8_t marker = static_cast<uint8_t>(k + 1);
            ASSERT_TRUE(c.f.host->dma().dma_write(bus, &marker, 1));
            EXPECT_EQ(*reinterpret_cast<uint8_t*>(pieces[k].first), marker) << "piece " << k;
        }
        EXPECT_EQ(t[pieces.size() - 1].word[3] & 0xF0000000, 0x50000000u);
        ASSERT_EQ(dma_stop(*c.h, 0), STATUS_SUCCESS);
    }
}
