// Module loading, debugger output, counters, memory status and the recursive lock.
#include "cxp_os/clock.h"
#include "cxp_os/critical_section.h"
#include "cxp_os/debug_output.h"
#include "cxp_os/event.h"
#include "cxp_os/memory_status.h"
#include "cxp_os/module.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cxp::os {
namespace {

using namespace std::chrono_literals;

TEST(Module, LoadsByPathAndFindsExports) {
    Module m;
    ASSERT_TRUE(m.load(CXP_OS_TEST_MODULE)) << m.error();
    auto answer = m.function<int (*)()>("cxp_os_test_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(m.symbol("no_such_symbol"), nullptr);

    Module moved(std::move(m));
    // The move hands the loaded library over: the source reports itself unloaded, and symbols are
    // now found through the new object.
    EXPECT_FALSE(m.loaded());
    EXPECT_NE(moved.symbol("cxp_os_test_answer"), nullptr);

    Module missing;
    cxp::test::temp_folder dir;
    EXPECT_FALSE(missing.load(dir.path() / "absent.cti"));
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(missing.symbol("cxp_os_test_answer"), nullptr);
    // An existing file that is no library makes the loading itself fail, unlike the absent path
    // above.
    test::write_file(dir.path() / "garbage.cti", "not a shared library");
    EXPECT_FALSE(missing.load(dir.path() / "garbage.cti"));
    EXPECT_FALSE(missing.error().empty());
}

TEST(DebugOutput, SinkCapturesTextUntilTheDefaultIsRestored) {
    std::vector<std::string> seen;
    // The call returns the sink it replaces, so an empty result means none was set before. The
    // lambda holds a reference to seen, so it must be removed before seen goes out of scope.
    EXPECT_FALSE(set_debug_output_sink([&](std::string_view t) { seen.emplace_back(t); }));
    debug_output("[INFO]  first\n");
    debug_output("second");
    DebugOutputSink previous = set_debug_output_sink({});
    EXPECT_TRUE(previous);
    debug_output("dropped");
    EXPECT_EQ(seen, (std::vector<std::string>{"[INFO]  first\n", "second"}));
}

TEST(PerformanceCounter, MeasuresATimedWait) {
    // Nothing sets this event, so the wait runs its full 20 ms.
    Event never(ResetMode::manual);
    std::int64_t t0 = performance_counter();
    never.wait(20ms);
    std::int64_t t1 = performance_counter();
    EXPECT_GE(static_cast<double>(t1 - t0) / static_cast<double>(performance_frequency()), 0.020);
}

TEST(MemoryStatus, ReportsPlausiblePhysicalMemory) {
    auto s = memory_status();
    ASSERT_TRUE(s.has_value());
    EXPECT_GT(s->total_physical, 16ull << 20);
    EXPECT_GT(s->available_physical, 0u);
    EXPECT_LE(s->available_physical, s->total_physical);
    EXPECT_LE(s->load_percent, 100u);
}

TEST(CriticalSection, IsRecursiveForItsOwnerAndExcludesOthers) {
    CriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // counter is a plain long, so only the lock keeps increments from being lost; 4
                // threads times 10000 rounds must give exactly 40000. The inner release must leave
                // the outer hold in place.
                ScopedLock outer(cs);
                ScopedLock inner(cs);  // the owner takes it again
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);

    ScopedLock held(cs);
    std::atomic<bool> other_got_it{true};
    // Tried from another thread because the owner's own try would succeed by recursion.
    std::thread([&] { other_got_it = cs.try_lock(); }).join();
    EXPECT_FALSE(other_got_it);
}

}  // namespace
}  // namespace cxp::os
