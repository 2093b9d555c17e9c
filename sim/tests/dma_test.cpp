// The DMA engine and frame source, driven the way a host driver drives them: descriptor tables in bus memory,
// address latch and arm, completion FIFO, interrupt status.
#include "cxp_sim/board_core.h"
#include "fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

using namespace cxp_sim_test;
using cxp_sim::pattern_byte;

namespace {

constexpr uint32_t ch_reg(unsigned ch, uint32_t r) { return 0x80 + 0x40 * ch + r; }
constexpr uint32_t RUN = 0x00, STATUS = 0x04, ADDR_LO = 0x08, ADDR_HI = 0x0C, ARM = 0x10, LAST = 0x14,
                   COMPLETION = 0x18, FIFO = 0x1C;
// Per-channel stream registers, given as register word indices as the host library names them.
constexpr uint32_t stream_reg(unsigned ch, uint32_t word) { return (word + 0x100 * ch) * 4; }

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = make_board();
        board->attach(&mem, &sink);
    }
    void TearDown() override { board->attach(nullptr, nullptr); }

    void set_lines(unsigned ch, uint32_t lines) { board->write32(stream_reg(ch, 0x2015), lines); }

    void arm(unsigned ch, uint64_t table, uint32_t count)
    {
        board->write32(ch_reg(ch, ADDR_LO), static_cast<uint32_t>(table));
        board->write32(ch_reg(ch, ADDR_HI), static_cast<uint32_t>(table >> 32));
        board->write32(ch_reg(ch, ARM), count | 0x80000000u);
    }

    // Checks `len` bytes at bus address `bus` against rows of the pattern.
    ::testing::AssertionResult holds_rows(uint64_t bus, uint32_t frame, uint32_t first_row, uint32_t rows,
                                          uint32_t line, uint32_t pitch)
    {
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* p = mem.at(bus + uint64_t(r) * pitch, line);
            if (!p)
                return ::testing::AssertionFailure() << "row " << r << " not mapped";
            for (uint32_t c = 0; c < line; ++c) {
                if (p[c] != pattern_byte(frame, first_row + r, c))
                    return ::testing::AssertionFailure() << "frame " << frame << " row " << first_row + r << " column "
                                                         << c << ": " << int(p[c]) << " != "
                                                         << int(pattern_byte(frame, first_row + r, c));
            }
        }
        return ::testing::AssertionSuccess();
    }

    fake_memory mem;
    fake_sink sink;
    std::unique_ptr<cxp_sim::board> board;
};

} // namespace

// One physically contiguous 20 MiB buffer: data descriptors of 8, 8 and 4 MiB, the last with the buffer index,
// then the ring link. Every byte is the pattern; the completion shows in last index, FIFO, status and line.
TEST_F(DmaTest, ContiguousBufferIsFilledWithThePatternAndCompleted)
{
    const uint64_t buf = 0x1'0000'0000ull, table = 0x2000;
    const uint32_t line = 4096, lines = 5 * 1024; // 20 MiB
    mem.map(buf, 20u << 20);
    mem.map(table, 0x1000);
    write_table(mem, table, {data_desc(buf, 8u << 20), data_desc(buf + (8u << 20), 8u << 20),
                             last_desc(buf + (16u << 20), 4u << 20, 3), link_desc(table, 4, false)});
    set_lines(1, lines);
    board->write32(ch_reg(1, RUN), 1);
    arm(1, table, 4);
    EXPECT_EQ((board->read32(ch_reg(1, STATUS)) >> 8) & 0xFFF, 1u) << "one table armed";

    std::vector<std::pair<uint64_t, std::size_t>> writes;
    mem.on_write = [&](uint64_t bus, std::size_t len) { writes.emplace_back(bus, len); };
    board->step_frames(1);
    mem.on_write = nullptr;

    // Descriptors that continue each other on the bus go out as one burst: its writes (large stretches) follow
    // each other without a gap and run across the descriptors' ends.
    uint64_t at = buf;
    for (const auto& [bus, len] : writes) {
        EXPECT_EQ(bus, at);
        if (bus + len != buf + (20u << 20)) {
            EXPECT_GE(len, 1u << 20) << "only the last piece of the burst is short";
        }
        at = bus + len;
        EXPECT_TRUE(at == buf + (20u << 20) || (at != buf + (8u << 20) && at != buf + (16u << 20)))
            << "a write ends where a descriptor ends";
    }
    EXPECT_EQ(at, buf + (20u << 20));
    EXPECT_EQ(board->read32(stream_reg(1, 0x2020)), 1u);
    EXPECT_TRUE(holds_rows(buf, 1, 0, lines, line, line));
    EXPECT_EQ(board->dma_errors(), 0u);
    EXPECT_EQ(board->read32(ch_reg(1, LAST)), 3u);
    EXPECT_EQ(board->read32(ch_reg(1, COMPLETION)), 0x00010001u); // one waiting, one completed
    EXPECT_EQ(board->read32(0x000), 0x2u);
    EXPECT_TRUE(sink.level());
    EXPECT_EQ(board->read32(ch_reg(1, STATUS)) & 0xFFF01, 0u) << "idle, nothing armed";

    // A read of the FIFO register pops it.
    EXPECT_EQ(board->read32(ch_reg(1, FIFO)), 3u);
    EXPECT_EQ(board->read32(ch_reg(1, FIFO)), 0xFFFFFFFFu);
    EXPECT_EQ(board->read32(ch_reg(1, COMPLETION)), 0x00000001u);
    EXPECT_EQ(board->read32(ch_reg(1, LAST)), 3u) << "the last index is not popped";

    // Nothing armed: the next frame is counted and lost.
    board->step_frames(1);
    EXPECT_EQ(board->read32(stream_reg(1, 0x2020)), 2u);
    EXPECT_EQ(board->frames_lost(1), 1u);
    EXPECT_EQ(board->read32(ch_reg(1, STATUS)) >> 20, 1u);
}

// A buffer scattered over shuffled pages, in line order with a pitch larger than the line: every line's
// pieces land where the descriptors say, the gaps between lines stay untouched.
TEST_F(DmaTest, FragmentedLineChainWritesEachPieceInStreamOrder)
{
    const uint32_t page = 4096, line = 3000, pitch = 4096 + 904, lines = 37;
    const uint32_t length = pitch * lines;
    const uint32_t pages = (length + page - 1) / page;
    std::vector<uint64_t> page_bus(pages);
    std::vector<uint32_t> order(pages);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i = 0; i < pages; ++i) {
        page_bus[i] = 0x40'0000'0000ull + uint64_t(order[i]) * 0x10000; // far apart, shuffled
        mem.map(page_bus[i], page);
    }
    auto bus_of = [&](uint32_t off) { return page_bus[off / page] + off % page; };

    std::vector<descriptor> table;
    for (uint32_t r = 0; r < lines; ++r) {
        uint32_t off = r * pitch, left = line;
        while (left) {
            const uint32_t n = std::min(left, page - off % page);
            table.push_back(data_desc(bus_of(off), n));
            off += n;
            left -= n;
        }
    }
    table.back() = last_desc(table.back().w[0] | uint64_t(table.back().w[1]) << 32, table.back().w[3], 9);
    const uint64_t tbus = 0x9000;
    table.push_back(link_desc(tbus, uint32_t(table.size() + 1), false));
    mem.map(tbus, table.size() * 16);
    write_table(mem, tbus, table);

    set_lines(0, lines);
    board->write32(stream_reg(0, 0x2020), 41); // the frame counter can be preset
    board->write32(ch_reg(0, RUN), 1);
    arm(0, tbus, uint32_t(table.size()));
    board->step_frames(1);

    ASSERT_EQ(board->dma_errors(), 0u);
    EXPECT_EQ(board->read32(ch_reg(0, FIFO)), 9u);
    for (uint32_t off = 0; off < length; ++off) {
        const uint32_t r = off / pitch, c = off % pitch;
        const uint8_t expected = c < line ? pattern_byte(42, r, c) : 0xEE;
        ASSERT_EQ(*mem.at(bus_of(off)), expected) << "row " << r << " column " << c;
    }
}

// With the second stream id set, the camera sends its two zones interleaved: with 5 lines the transfer holds
// rows 0, 4, 1, 3 in that order (the middle row is not sent).
TEST_F(DmaTest, TwoZoneCameraSendsRowsFromBothEnds)
{
    const uint32_t line = 64;
    const uint64_t buf = 0x100000, tbus = 0x200000;
    mem.map(buf, line * 4);
    mem.map(tbus, 0x100);
    write_table(mem, tbus, {data_desc(buf, line), data_desc(buf + line, line), data_desc(buf + 2 * line, line),
                            last_desc(buf + 3 * line, line, 0), link_desc(tbus, 5, false)});
    set_lines(2, 5);
    board->write32(stream_reg(2, 0x2014), 1);
    board->write32(ch_reg(2, RUN), 1);
    arm(2, tbus, 5);
    board->step_frames(1);
    const uint32_t rows_in_order[] = {0, 4, 1, 3};
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_TRUE(holds_rows(buf + k * line, 1, rows_in_order[k], 1, line, line)) << "transfer line " << k;
}

// Tables are taken from the arm queue in order; a ring link marked continuous carries the engine on into the
// next table without an arm, a plain one does not.
TEST_F(DmaTest, ArmQueueOrderAndRingLinks)
{
    const uint32_t size = 1024;
    const uint64_t bufs = 0x10'0000, tables = 0x20'0000;
    mem.map(bufs, 3 * size);
    mem.map(tables, 3 * 32);
    auto build = [&](bool continuous) {
        for (uint32_t i = 0; i < 3; ++i)
            write_table(mem, tables + i * 32,
                        {last_desc(bufs + i * size, size, i), link_desc(tables + ((i + 1) % 3) * 32, 2, continuous)});
    };
    set_lines(4, 1);
    board->write32(ch_reg(4, RUN), 1);

    build(false);
    arm(4, tables + 2 * 32, 2);
    arm(4, tables + 0 * 32, 2);
    EXPECT_EQ((board->read32(ch_reg(4, STATUS)) >> 8) & 0xFFF, 2u);
    board->step_frames(3);
    EXPECT_EQ(board->read32(ch_reg(4, FIFO)), 2u);
    EXPECT_EQ(board->read32(ch_reg(4, FIFO)), 0u);
    EXPECT_EQ(board->read32(ch_reg(4, FIFO)), 0xFFFFFFFFu);
    EXPECT_EQ(board->frames_lost(4), 1u);

    build(true);
    board->write32(ch_reg(4, STATUS), 6); // flush arm queue, clear FIFO and counters
    arm(4, tables + 1 * 32, 2);
    board->step_frames(4);
    for (uint32_t expected : {1u, 2u, 0u, 1u})
        EXPECT_EQ(board->read32(ch_reg(4, FIFO)), expected);
    EXPECT_EQ(board->frames_lost(4), 0u);
    EXPECT_EQ(board->read32(ch_reg(4, COMPLETION)), 4u);
    EXPECT_TRUE(holds_rows(bufs + 1 * size, 7, 0, 1, size, size)) << "buffer 1 holds the latest frame, 7";

    // A status write of 6 also forgets the continuation: nothing more is written.
    board->write32(ch_reg(4, STATUS), 6);
    board->step_frames(1);
    EXPECT_EQ(board->read32(ch_reg(4, COMPLETION)), 0u);
    EXPECT_EQ(board->read32(ch_reg(4, LAST)), 0xFFFFFFFFu);
}

TEST_F(DmaTest, FrameCounterWrapsAt24Bits)
{
    const uint64_t buf = 0x10000, tbus = 0x20000;
    mem.map(buf, 256);
    mem.map(tbus, 32);
    write_table(mem, tbus, {last_desc(buf, 256, 0), link_desc(tbus, 2, true)});
    set_lines(3, 2);
    board->write32(stream_reg(3, 0x2020), 0xFFFFFFFE); // only 24 bits stick
    EXPECT_EQ(board->read32(stream_reg(3, 0x2020)), 0xFFFFFEu);
    board->write32(ch_reg(3, RUN), 1);
    arm(3, tbus, 2);
    board->step_frames(1);
    EXPECT_EQ(board->read32(stream_reg(3, 0x2020)), 0xFFFFFFu);
    EXPECT_TRUE(holds_rows(buf, 0xFFFFFF, 0, 2, 128, 128));
    board->step_frames(1);
    EXPECT_EQ(board->read32(stream_reg(3, 0x2020)), 0u);
    EXPECT_TRUE(holds_rows(buf, 0, 0, 2, 128, 128));
}

// Frames land byte-exact whatever the frame number and geometry: short lines with many rows per descriptor,
// long lines, a line longer than the writer's internal chunk, frames of more rows than the pattern's 256-row
// period (written in stretches from a source of two periods), and a transfer too large for its frame cache.
TEST_F(DmaTest, PatternHoldsForEveryFrameNumberAndGeometry)
{
    const struct {
        uint32_t lines, line;
    } cases[] = {{1, 300000}, {64, 100}, {7, 1}, {3, 70000}, {1, 9u << 20}, {256, 96}, {257, 96}, {3000, 1000},
                 {1300, 4096}, {1100, 65536}};
    for (auto g : cases) {
        SCOPED_TRACE(testing::Message() << g.lines << " lines of " << g.line);
        const uint32_t size = g.lines * g.line;
        const uint64_t buf = 0x1000'0000, tbus = 0x2000'0000;
        mem.map(buf, size);
        mem.map(tbus, 64);
        // Split in two descriptors at an odd place to cross line boundaries inside a descriptor.
        const uint32_t first = size / 3 + 1;
        write_table(mem, tbus, {data_desc(buf, first), last_desc(buf + first, size - first, 0), link_desc(tbus, 3, true)});
        set_lines(5, g.lines);
        board->write32(stream_reg(5, 0x2020), 250);
        board->write32(ch_reg(5, RUN), 1);
        arm(5, tbus, 3);
        for (uint32_t f = 251; f < 251 + 3; ++f) {
            board->step_frames(1);
            ASSERT_TRUE(holds_rows(buf, f & 0xFFFFFF, 0, g.lines, g.line, g.line));
        }
        board->write32(ch_reg(5, RUN), 0);
        board->write32(ch_reg(5, STATUS), 6);
        mem.unmap(buf);
        mem.unmap(tbus);
    }
}

// DMA into memory the host does not map is counted, never fatal: the frame is dropped (no completion, no
// interrupt) and the channel goes on with the next one.
TEST_F(DmaTest, UnmappedMemoryIsCountedAndTheFrameDropped)
{
    const uint64_t buf = 0x10000, tbus = 0x20000, missing = 0x7777'0000;
    mem.map(buf, 512);
    mem.map(tbus, 64);
    set_lines(0, 1);
    board->write32(ch_reg(0, RUN), 1);

    const struct {
        const char* what;
        std::vector<descriptor> table;
        uint64_t table_bus;
    } cases[] = {
        {"data range partly unmapped", {last_desc(buf + 256, 512, 1), link_desc(tbus, 2, false)}, tbus},
        {"data address unmapped", {data_desc(buf, 256), last_desc(missing, 256, 1), link_desc(tbus, 3, false)}, tbus},
        {"table unmapped", {}, missing},
    };
    uint64_t errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.table.empty())
            write_table(mem, tbus, c.table);
        arm(0, c.table_bus, c.table.empty() ? 2 : uint32_t(c.table.size()));
        board->step_frames(1);
        EXPECT_EQ(board->dma_errors(), ++errors);
        EXPECT_EQ(board->read32(ch_reg(0, COMPLETION)), 0u);
        EXPECT_EQ(board->read32(0x000), 0u);
        EXPECT_EQ(board->read32(ch_reg(0, STATUS)) & 1, 0u);
    }

    // The knob sends a channel's data to unmapped bus space.
    write_table(mem, tbus, {last_desc(buf, 512, 4), link_desc(tbus, 2, false)});
    board->set_unmapped_dma(0, true);
    arm(0, tbus, 2);
    board->step_frames(1);
    EXPECT_EQ(board->dma_errors(), ++errors);
    board->set_unmapped_dma(0, false);
    arm(0, tbus, 2);
    board->step_frames(1);
    EXPECT_EQ(board->dma_errors(), errors);
    EXPECT_EQ(board->read32(ch_reg(0, FIFO)), 4u);
    EXPECT_TRUE(holds_rows(buf, 5, 0, 1, 512, 512));
}

// Busy reads 1 while a frame is being written (and the board's lock is free meanwhile); a stop (run 0) lets
// the frame finish, then busy clears and no further frame starts. The stuck-busy knob holds the bit.
TEST_F(DmaTest, BusyWhileWritingAndStopLetsTheFrameFinish)
{
    const uint64_t buf = 0x10000, tbus = 0x20000;
    mem.map(buf, 8192);
    mem.map(tbus, 64);
    // Two pieces apart on the bus: two bursts, busy during each.
    write_table(mem, tbus, {data_desc(buf, 2048), last_desc(buf + 4096, 2048, 0), link_desc(tbus, 3, true)});
    set_lines(6, 4);
    board->write32(ch_reg(6, RUN), 1);
    arm(6, tbus, 3);

    std::vector<uint32_t> status_seen;
    mem.on_write = [&](uint64_t, std::size_t) {
        status_seen.push_back(board->read32(ch_reg(6, STATUS)) & 1);
        board->write32(ch_reg(6, RUN), 0);
    };
    board->step_frames(1);
    mem.on_write = nullptr;
    EXPECT_EQ(status_seen, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(board->read32(ch_reg(6, STATUS)) & 1, 0u);
    EXPECT_EQ(board->read32(ch_reg(6, FIFO)), 0u) << "the frame under way completes";
    board->step_frames(2);
    EXPECT_EQ(board->read32(ch_reg(6, COMPLETION)) >> 16, 0u) << "no frame after run 0";
    EXPECT_EQ(board->read32(stream_reg(6, 0x2020)), 1u);

    board->set_stuck_busy(6, true);
    EXPECT_EQ(board->read32(ch_reg(6, STATUS)) & 1, 1u);
    board->set_stuck_busy(6, false);
    EXPECT_EQ(board->read32(ch_reg(6, STATUS)) & 1, 0u);
}

TEST_F(DmaTest, NothingRunsWithoutRunOrWithoutDmaTarget)
{
    const uint64_t buf = 0x10000, tbus = 0x20000;
    mem.map(buf, 64);
    mem.map(tbus, 32);
    write_table(mem, tbus, {last_desc(buf, 64, 0), link_desc(tbus, 2, false)});
    arm(7, tbus, 2);
    board->step_frames(1); // not running
    EXPECT_EQ(board->read32(stream_reg(7, 0x2020)), 0u);
    board->write32(ch_reg(7, RUN), 1);
    board->attach(nullptr, &sink);
    board->step_frames(1); // no DMA target
    EXPECT_EQ(board->read32(stream_reg(7, 0x2020)), 0u);
    EXPECT_EQ(mem.writes, 0u);
    board->attach(&mem, &sink);
    board->step_frames(1);
    EXPECT_EQ(board->read32(ch_reg(7, FIFO)), 0u);
}

// Free-running: frames come from the board's own thread; a host that services each interrupt and re-arms the
// buffer sees frames keep coming until free-running is switched off.
TEST_F(DmaTest, FreeRunningProducesFramesFromItsOwnThread)
{
    auto fast = make_board(R"(, "frame_rate": 2000)");
    const uint64_t buf = 0x10000, tbus = 0x20000;
    mem.map(buf, 1024);
    mem.map(tbus, 32);
    write_table(mem, tbus, {last_desc(buf, 1024, 0), link_desc(tbus, 2, false)});
    std::atomic<int> completions{0};
    fast->write32(stream_reg(0, 0x2015), 1);
    sink.on_assert = [&] {
        const uint32_t s = fast->read32(0x000);
        fast->write32(0x000, s);
        while (fast->read32(0x80 + FIFO) != 0xFFFFFFFFu) {
            ++completions;
            fast->write32(0x80 + ADDR_LO, uint32_t(tbus));
            fast->write32(0x80 + ADDR_HI, 0);
            fast->write32(0x80 + ARM, 0x80000002u);
        }
    };
    fast->attach(&mem, &sink);
    fast->write32(0x80 + RUN, 1);
    fast->write32(0x80 + ADDR_LO, uint32_t(tbus));
    fast->write32(0x80 + ARM, 0x80000002u);
    fast->set_free_running(true);
    EXPECT_TRUE(sink.wait_assertions(5));
    fast->set_free_running(false);
    fast->attach(nullptr, nullptr);
    EXPECT_GE(completions.load(), 5);
    const uint32_t frame = fast->read32(stream_reg(0, 0x2020));
    EXPECT_TRUE(holds_rows(buf, frame, 0, 1, 1024, 1024));
}

// A free-running source ticks only while something runs: a trigger generator's periods are counted, then the
// source waits (an idle board used to run its full frame rate for nothing); a channel that starts wakes it.
TEST_F(DmaTest, FreeRunningSourceDoesNotTickWhileNothingRuns)
{
    using namespace std::chrono_literals;
    auto fast = make_board(R"(, "frame_rate": 100000)");
    auto* core = cxp_sim::core_of(*fast);
    ASSERT_NE(core, nullptr);
    auto wait_for = [](auto&& done) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return done();
    };
    fast->attach(&mem, &sink);
    fast->set_free_running(true);

    fast->write32(4 * 0x2800, 1);   // port 0: board trigger, three triggers
    fast->write32(4 * 0x2804, 3);
    fast->write32(4 * 0x2805, 1);
    ASSERT_TRUE(wait_for([&] { return !core->trigger(0).running; }));
    EXPECT_EQ(core->trigger(0).sent, 3u);
    const uint64_t periods = core->frame_periods();
    EXPECT_GE(periods, 3u);
    // Nothing runs now: however long we look, no period goes by (at this rate the old source made thousands).
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(core->frame_periods(), periods + 1);

    fast->write32(ch_reg(0, RUN), 1);   // nothing armed: each period counts a lost frame
    EXPECT_TRUE(wait_for([&] { return fast->frames_lost(0) >= 3; })) << "a running channel wakes the source";
    fast->write32(ch_reg(0, RUN), 0);
    fast->set_free_running(false);
    fast->attach(nullptr, nullptr);
}

// One step gives every running channel its frame, each with its own counter, completion and status bit.
TEST_F(DmaTest, EveryRunningChannelGetsEachFrame)
{
    const uint64_t bufs = 0x100000, tables = 0x200000;
    mem.map(bufs, 8 * 256);
    mem.map(tables, 8 * 32);
    for (unsigned ch : {0u, 5u, 7u}) {
        write_table(mem, tables + ch * 32, {last_desc(bufs + ch * 256, 256, ch + 10), link_desc(tables + ch * 32, 2, true)});
        set_lines(ch, 2);
        board->write32(ch_reg(ch, RUN), 1);
        arm(ch, tables + ch * 32, 2);
    }
    board->write32(ch_reg(7, RUN), 0);
    board->step_frames(2);
    EXPECT_EQ(board->read32(0x000), 0x21u);
    for (unsigned ch = 0; ch < 8; ++ch) {
        const bool running = ch == 0 || ch == 5;
        EXPECT_EQ(board->read32(stream_reg(ch, 0x2020)), running ? 2u : 0u) << ch;
        EXPECT_EQ(board->read32(ch_reg(ch, COMPLETION)) >> 16, running ? 2u : 0u) << ch;
        if (running) {
            EXPECT_EQ(board->read32(ch_reg(ch, LAST)), ch + 10);
            EXPECT_TRUE(holds_rows(bufs + ch * 256, 2, 0, 2, 128, 128));
        }
    }
}

// Calls that wait for callbacks refuse to run from inside one rather than hang.
TEST_F(DmaTest, WaitingCallsFromInsideACallbackAreRefused)
{
    int refused = 0;
    auto expect_refused = [&](auto&& call) {
        try {
            call();
        } catch (const std::logic_error&) {
            ++refused;
        }
    };
    sink.on_assert = [&] {
        expect_refused([&] { board->step_frames(1); });
        expect_refused([&] { board->attach(nullptr, nullptr); });
        expect_refused([&] { board->set_free_running(true); });
        board->write32(0x000, board->read32(0x000));
    };
    const uint64_t buf = 0x10000, tbus = 0x20000;
    mem.map(buf, 64);
    mem.map(tbus, 32);
    write_table(mem, tbus, {last_desc(buf, 64, 0), link_desc(tbus, 2, false)});
    mem.on_write = [&](uint64_t, std::size_t) { expect_refused([&] { board->step_frames(1); }); };
    board->write32(ch_reg(0, RUN), 1);
    arm(0, tbus, 2);
    board->step_frames(1);
    EXPECT_EQ(refused, 4);
    EXPECT_FALSE(sink.level());
    mem.on_write = nullptr;
    sink.on_assert = nullptr;
}

// The camera side's frame gate decides per frame period whether a running channel gets a frame: a closed gate
// counts nothing and loses nothing. The query names the channel's port, the port's links and the port's trigger.
TEST_F(DmaTest, FrameGateHoldsBackFramesAndSeesThePortItsLinksAndItsTrigger)
{
    auto* core = cxp_sim::core_of(*board);
    ASSERT_NE(core, nullptr);
    std::vector<cxp_sim::frame_gate_query> asked;
    bool open = false;
    core->set_frame_gate([&](const cxp_sim::frame_gate_query& q) {
        asked.push_back(q);
        return open;
    });
    board->write32(stream_reg(2, 0x2008), 2);               // channel 2 serves port 2
    for (unsigned l = 0; l < 4; ++l)
        board->write32(4 * (0xA10 + l), l >= 2 ? 2 : 0);     // links 2 and 3 belong to port 2
    board->write32(4 * (0x2800 + 0x100 * 2), 1);            // port 2: board trigger, two triggers
    board->write32(4 * (0x2804 + 0x100 * 2), 2);
    board->write32(4 * (0x2805 + 0x100 * 2), 1);
    board->write32(ch_reg(2, RUN), 1);

    board->step_frames(3);
    ASSERT_EQ(asked.size(), 3u) << "asked once per period for the one running channel";
    for (size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked[i].channel, 2u);
        EXPECT_EQ(asked[i].port, 2u);
        EXPECT_EQ(asked[i].port_links, 0x0Cu);
        EXPECT_EQ(asked[i].triggered, i < 2);
    }
    EXPECT_EQ(board->read32(stream_reg(2, 0x2020)), 0u) << "a closed gate counts no frame";
    EXPECT_EQ(board->frames_lost(2), 0u);

    open = true;
    board->step_frames(1);
    EXPECT_EQ(board->read32(stream_reg(2, 0x2020)), 1u);
    EXPECT_EQ(board->frames_lost(2), 1u) << "an open gate with nothing armed loses the frame as before";

    core->set_frame_gate(nullptr);
    board->step_frames(1);
    EXPECT_EQ(board->read32(stream_reg(2, 0x2020)), 2u);
}

TEST(BoardLinkListener, IsToldEveryCompletedResetWithTheSpeed)
{
    auto board = make_board();
    auto* core = cxp_sim::core_of(*board);
    ASSERT_NE(core, nullptr);
    std::vector<std::pair<unsigned, uint32_t>> told;
    core->set_link_listener([&](unsigned link, uint32_t speed) { told.emplace_back(link, speed); });
    board->write32(4 * 0xA00, 0x48);
    board->write32(4 * 0xA01, 0x58);
    for (uint32_t step = 0; step < 4; ++step)
        board->write32(4 * (0x108 + step), 0x3);
    EXPECT_EQ(told, (std::vector<std::pair<unsigned, uint32_t>>{{0, 0x48}, {1, 0x58}}));
    board->write32(4 * 0x10A, 0x1);                           // steps 3 and 4 alone reset nothing
    board->write32(4 * 0x10B, 0x1);
    EXPECT_EQ(told.size(), 2u);
}
