// Clocks and timers, pool fault injection, client memory probing and handle tables.
#include <kdf/kdf.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

using namespace kdf;
using namespace std::chrono_literals;

TEST(KdfTimer, ManualClockFiresWhenDue)
{
    manual_clock clock;
    int fired = 0;
    timer t(clock, [&] { ++fired; });
    EXPECT_FALSE(t.start(100ms));
    clock.advance(99ms);
    EXPECT_EQ(fired, 0);
    // Re-arming replaces the old deadline. At 99 ms the timer is set for 199 ms, so the next 99 ms
    // pass the first deadline without firing and the last 1 ms makes it due.
    EXPECT_TRUE(t.start(100ms)) << "re-arming a pending timer reports it was pending";
    clock.advance(99ms);
    EXPECT_EQ(fired, 0);
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
    clock.advance(1h);
    EXPECT_EQ(fired, 1) << "one-shot";

    t.start(10ms);
    // The stop finds the timer pending and cancels it, so the hour that follows leaves the count
    // at 1.
    EXPECT_TRUE(t.stop(true));
    clock.advance(1h);
    EXPECT_EQ(fired, 1);
}

TEST(KdfTimer, TimerMayRearmItselfFromItsCallback)
{
    manual_clock clock;
    int fired = 0;
    // The callback needs the timer, which does not exist yet when the lambda is written; the
    // pointer is filled in before the first start.
    timer* self = nullptr;
    timer t(clock, [&] {
        if (++fired < 3)
            self->start(10ms);
    });
    self = &t;
    t.start(10ms);
    // A single advance has to run the timers that the callback arms along the way. The third call
    // does not re-arm, which ends the chain.
    clock.advance(1s);
    EXPECT_EQ(fired, 3);
}

TEST(KdfTimer, SystemClockFires)
{
    // Declared before the timer, so it is destroyed after it and the callback does not outlive the
    // event it sets.
    kernel_event done(false);
    timer t(system_clock(), [&] { done.set(); });
    t.start(1ms);
    EXPECT_EQ(done.wait(10s), STATUS_SUCCESS);
}

TEST(KdfEvents, KernelAndCountingEvents)
{
    kernel_event sync(true);
    EXPECT_EQ(sync.wait(0ms), STATUS_TIMEOUT);
    sync.set();
    EXPECT_EQ(sync.wait(0ms), STATUS_SUCCESS);
    EXPECT_EQ(sync.wait(0ms), STATUS_TIMEOUT) << "a synchronization event wakes one wait";
    kernel_event note(false);
    note.set();
    EXPECT_EQ(note.wait(0ms), STATUS_SUCCESS);
    EXPECT_EQ(note.wait(0ms), STATUS_SUCCESS) << "a notification event stays set";

    counting_event ev;
    ev.signal();
    ev.signal();
    EXPECT_EQ(ev.signals(), 2u);
    EXPECT_TRUE(ev.wait(0ms));
    // Two signals before any wait release one wait only, while the total used by wait_for_signals
    // stays at 2.
    EXPECT_FALSE(ev.wait(0ms));
    EXPECT_TRUE(ev.wait_for_signals(2, 0ms));
    EXPECT_FALSE(ev.wait_for_signals(3, 1ms));
}

TEST(KdfPool, NthAllocationFailsOnce)
{
    const auto before = outstanding_resources();
    // Counting starts here: the third allocation fails and the fourth works again. The failed one
    // is counted as seen, which gives 4 seen but 3 blocks outstanding.
    fault::fail_nth_allocation(3);
    void* a = pool_alloc(16);
    void* b = pool_alloc(16);
    void* c = pool_alloc(16);
    void* d = pool_alloc(16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(fault::allocations_seen(), 4u);
    fault::clear();
    EXPECT_EQ(outstanding_resources().pool_blocks, before.pool_blocks + 3);
    for (void* p : {a, b, d})
        pool_free(p);
    EXPECT_EQ(outstanding_resources(), before);

    fault::fail_nth_allocation(1);
    // The descriptor draws on the same failure counter as the pool. The address is not touched, so
    // any value will do.
    mdl* list = allocate_mdl(0x1000, 0x1000);
    fault::clear();
    EXPECT_EQ(list, nullptr);
}

TEST(KdfUserMemory, ProbeFollowsTheProcessMap)
{
    auto memory = local_user_memory();
    std::vector<uint8_t> heap(10000);
    const auto at = [](const void* p) { return reinterpret_cast<uint64_t>(p); };
    EXPECT_EQ(memory->probe(at(heap.data()), heap.size(), true), STATUS_SUCCESS);
    static const char text[] = "read-only";
    EXPECT_EQ(memory->probe(at(text), sizeof text, false), STATUS_SUCCESS);
    // The array lies in a mapping without write permission, so the same range passes for reading
    // and fails for writing.
    EXPECT_EQ(memory->probe(at(text), sizeof text, true), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(memory->probe(0, 16, true), STATUS_ACCESS_VIOLATION);
    // The start is 2^64 - 9, so adding 16 wraps to 7. The probe must refuse it rather than see a
    // range that ends below its start.
    EXPECT_EQ(memory->probe(~0ull - 8, 16, true), STATUS_ACCESS_VIOLATION);

    // Two pages with a hole after the first.
    auto* pages = static_cast<uint8_t*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    munmap(pages + 4096, 4096);
    EXPECT_EQ(memory->probe(at(pages), 4096, true), STATUS_SUCCESS);
    // One byte more than the page reaches into the hole.
    EXPECT_EQ(memory->probe(at(pages), 4097, true), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(memory->probe(at(pages + 2 * 4096), 4096, true), STATUS_SUCCESS);
    mprotect(pages + 2 * 4096, 4096, PROT_NONE);
    // The page is still listed in the map but without read permission, so this covers a different
    // refusal from the hole.
    EXPECT_EQ(memory->probe(at(pages + 2 * 4096), 1, false), STATUS_ACCESS_VIOLATION);
    // The two pages are unmapped separately, because something else may have been mapped into the
    // hole in the meantime.
    munmap(pages, 4096);
    munmap(pages + 2 * 4096, 4096);
}

TEST(KdfUserMemory, LockedRangesAreCounted)
{
    const auto before = outstanding_resources();
    client_process process;
    std::vector<uint8_t> data(8192);
    mdl* list = allocate_mdl(reinterpret_cast<uint64_t>(data.data()), data.size());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(probe_and_lock_pages(list, process, true), STATUS_SUCCESS);
    EXPECT_TRUE(pages_locked(list));
    EXPECT_EQ(mdl_system_address(list), data.data());
    EXPECT_EQ(outstanding_resources().locked_ranges, before.locked_ranges + 1);
    free_mdl(list);   // unlocks too
    EXPECT_EQ(outstanding_resources(), before);
}

// How many of the pages of [at, at + length) are present (the range page-aligned).
size_t present_pages(uint8_t* at, size_t length)
{
    // mincore fills one byte per page, and only its lowest bit says whether the page is resident.
    // A failed call counts as no pages.
    std::vector<unsigned char> pages(length / 4096);
    if (mincore(at, length, pages.data()) != 0)
        return 0;
    size_t n = 0;
    for (unsigned char p : pages)
        n += p & 1;
    return n;
}

// A locked range is present in memory as the lock returns: a device's first write into a page of a fresh memory
// file (the producer's own buffers) or of untouched memory then finds it there rather than paying its first touch
// while frames arrive; a page that cannot be made present (past the end of its file) fails the lock.
TEST(KdfUserMemory, LockedRangesArePresent)
{
    constexpr size_t pages = 64, bytes = pages * 4096;
    const int file = memfd_create("kdf_lock_test", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, bytes), 0);
    auto* shared = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    auto* anonymous = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    ASSERT_NE(anonymous, MAP_FAILED);
    client_process process;
    for (uint8_t* memory : {shared, anonymous}) {
        // Nothing may be present beforehand, or the count after the lock would prove nothing.
        ASSERT_EQ(present_pages(memory, bytes), 0u);
        // From the middle of the first page to the middle of the last one.
        mdl* list = allocate_mdl(reinterpret_cast<uint64_t>(memory) + 100, bytes - 4096);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(probe_and_lock_pages(list, process, true), STATUS_SUCCESS);
        // The range starts 100 bytes into page 0 and is 63 pages long, so it ends 100 bytes into
        // page 63: all 64 pages are touched, the first and last only in part.
        EXPECT_EQ(present_pages(memory, bytes), pages);
        free_mdl(list);
    }

    // The last mapped page lies past the end of the file.
    ASSERT_EQ(ftruncate(file, bytes - 4096), 0);
    const auto before = outstanding_resources();
    mdl* list = allocate_mdl(reinterpret_cast<uint64_t>(shared), bytes);
    ASSERT_NE(list, nullptr);
    // The mapping still has 64 pages and the process map still lists them, so the probe passes.
    // The failure comes from making the last page present, since the file now ends after 63.
    EXPECT_EQ(probe_and_lock_pages(list, process, true), STATUS_ACCESS_VIOLATION);
    EXPECT_FALSE(pages_locked(list));
    // The failed lock must leave the list unlocked and without an address, so that freeing it
    // balances the counters.
    EXPECT_EQ(mdl_system_address(list), nullptr);
    free_mdl(list);
    EXPECT_EQ(outstanding_resources(), before);
    munmap(shared, bytes);
    munmap(anonymous, bytes);
    close(file);
}

TEST(KdfHandles, EventReferencesNeedAValidHandleAndAccess)
{
    client_process process;
    auto event = std::make_shared<counting_event>();
    uint64_t full = process.insert_handle(event);
    // The same event under a second handle whose access lacks the right to modify its state, so
    // the refusal below depends on the handle and not on the object.
    uint64_t limited = process.insert_handle(event, 0x100000);
    std::shared_ptr<event_object> out;
    EXPECT_EQ(process.reference_event(full, EVENT_MODIFY_STATE, out), STATUS_SUCCESS);
    EXPECT_EQ(out, event);
    EXPECT_EQ(process.reference_event(limited, EVENT_MODIFY_STATE, out), STATUS_ACCESS_DENIED);
    EXPECT_EQ(process.reference_event(0x7777, EVENT_MODIFY_STATE, out), STATUS_INVALID_HANDLE);
    process.insert_handle_at(42, event);
    EXPECT_EQ(process.reference_event(42, EVENT_MODIFY_STATE, out), STATUS_SUCCESS);
    process.close_handle(42);
    // The event itself is still alive through the local pointer; it is the closed handle that no
    // longer resolves.
    EXPECT_EQ(process.reference_event(42, EVENT_MODIFY_STATE, out), STATUS_INVALID_HANDLE);

    // A reference outlives the handle and is counted while held.
    const auto before = outstanding_resources();
    {
        event_reference ref(event);
        // Closed while the reference is held: the signal must still reach the event, and the
        // reference count drops back when the scope ends.
        process.close_handle(full);
        ref.signal();
        EXPECT_EQ(outstanding_resources().event_references, before.event_references + 1);
    }
    EXPECT_EQ(event->signals(), 1u);
    EXPECT_EQ(outstanding_resources(), before);
}

TEST(KdfDebug, CaptureCollectsFormattedMessages)
{
    // Created before the prints, since it has to be in place to collect them.
    debug_capture log;
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, value %d\n", "01:00:0", 7);
    debug_print(DEBUG_TRACE, "trace\n");
    EXPECT_TRUE(log.contains("pcie_dma: fpga:01:00:0, value 7\n"));
    // Two calls give two entries, and the trace message is collected along with the error.
    EXPECT_EQ(log.lines().size(), 2u);
}
