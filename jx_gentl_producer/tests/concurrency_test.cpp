// Handle walks against list updates: threads that resolve handles (port calls under the library lock,
// information calls under the API lock) while others open and close the system and refill its interface
// list. Meant for the sanitizer build, where a walk over a freed list is reported.
#include "frame_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace cxp::producer;
using namespace cxp::producer::test;

TEST_F(ProducerFrame, HandleWalksAndListUpdatesExcludeEachOther) {
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    constexpr int kCycles = 1500;
    std::atomic<int> cyclers_left{2};
    std::atomic<int> opened{0};
    std::atomic<long> walks{0};
    std::vector<std::thread> threads;

    // Two threads open the system, fill its interface list and close it again.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCycles; ++i) {
                TL_HANDLE system = nullptr;
                if (TLOpen(&system) != GC_ERR_SUCCESS) continue;
                ++opened;
                char id[64];
                size_t size = sizeof id;
                TLGetInterfaceID(system, 1, id, &size);
                uint32_t count = 0;
                TLGetNumInterfaces(system, &count);
                bool8_t changed = 0;
                TLUpdateInterfaceList(system, &changed, 100);
                TLClose(system);
            }
            --cyclers_left;
        });
    }
    // Six threads resolve handles that no module owns: every call walks the whole interface list.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            int local = 0;
            char buffer[16];
            while (cyclers_left.load() > 0) {
                size_t size = sizeof buffer;
                INFO_DATATYPE type = 0;
                if (t % 2 == 0)
                    GCReadPort(&local, 0, buffer, &size);
                else
                    IFGetInfo(&local, INTERFACE_INFO_ID, &type, buffer, &size);
                ++walks;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(opened.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_EQ(library().system, nullptr);
}
