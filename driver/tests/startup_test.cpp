// Device add, hardware preparation, power-up and power-down.
#include "driver_fixture.h"

using namespace driver_test;
using namespace kdf;

TEST(Startup, HardwareIdAndLocation)
{
    struct row {
        const char* hardware_id;
        uint8_t bus, device, function;
        NTSTATUS status;
        const char* text;   // fpga name on success, message on failure
        uint32_t vendor;
    };
    // Bus and device are expected as two hex digits and function as one, so 0x1a, 3, 1 gives
    // "1a:03:1". On failure the text need only occur within the log, which is why the last row can
    // stop before the SUBSYS part.
    const row rows[] = {
        {"PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01", 1, 0, 0, STATUS_SUCCESS, "01:00:0", 0x1DED},
        {"PCI\\VEN_10EE&DEV_0080", 0x1a, 3, 1, STATUS_SUCCESS, "1a:03:1", 0x10EE},
        {"PCI\\VEN_1DED&SUBSYS_00000000", 1, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR,
         "pcie_dma: bad DevicePropertyHardwareID, no device id in: PCI\\VEN_1DED&SUBSYS_00000000", 0},
        {"PCI\\DEV_0080&SUBSYS_00000000", 1, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR,
         "pcie_dma: bad DevicePropertyHardwareID, no vendor id in: PCI\\DEV_0080", 0},
    };
    for (const row& r : rows) {
        auto profile = quad_profile();
        profile.hardware_id = r.hardware_id;
        profile.bus = r.bus;
        profile.device = r.device;
        profile.function = r.function;
        board_fixture f(profile);
        // Capturing begins before the start, because the refusal message is written during it.
        debug_capture log;
        ASSERT_EQ(f.start(), r.status) << r.hardware_id;
        if (r.status == STATUS_SUCCESS) {
            EXPECT_STREQ(f.ext()->fpga_name, r.text);
            EXPECT_EQ(f.ext()->device_id, 0x80u);
            EXPECT_EQ(f.ext()->vendor_id, r.vendor);
            EXPECT_EQ(f.host->interfaces(), std::vector<std::string>{PCIE_DEVICE_INTERFACE_CLASS});
        } else {
            EXPECT_TRUE(log.contains(r.text)) << r.hardware_id;
            EXPECT_FALSE(f.host->started());
            EXPECT_EQ(f.host->open(), nullptr);
        }
    }
}

TEST(Startup, ConfigurationPortVersionAbove15FailsTheDevice)
{
    // The two starts sit on either side of the limit: 16 is refused, 15 is accepted and stored.
    auto profile = quad_profile();
    profile.port_version = 16;
    board_fixture f(profile);
    EXPECT_EQ(f.start(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(f.host->started());

    profile.port_version = 15;
    board_fixture g(profile);
    EXPECT_EQ(g.start(), STATUS_SUCCESS);
    EXPECT_EQ(g.ext()->port_version, 15u);
}

TEST(Startup, ConfiguredQuadBoardKeepsItsDesign)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    EXPECT_EQ(f.ext()->fpga_version_copy, 0x00010005u);
    EXPECT_EQ(f.ext()->stage2_id_copy, 1u);
    EXPECT_STREQ(f.ext()->variant_name, "");   // no load ran, so no name was taken
    EXPECT_EQ(f.ext()->capability_offset, 0x340u);
    EXPECT_EQ(f.ext()->saved_control, 0xDEADDEADu);
}

TEST(Startup, VariantNameFromTopology)
{
    // Only 1, 2, 4 and 8 have names here. Other values, zero included, give "unknown" without
    // failing the start.
    const std::pair<uint32_t, const char*> rows[] = {
        {1, "1d1s"}, {2, "2d2s"}, {4, "4d4s"}, {8, "8d8s"}, {3, "unknown"}, {0, "unknown"}};
    for (auto [topology, name] : rows) {
        auto profile = quad_profile();
        profile.device_id = 0x82;
        profile.hardware_id = "PCI\\VEN_1DED&DEV_0082&SUBSYS_00000000&REV_01";
        // Zero state and stage-2 id make this an unconfigured board. A configured one would keep
        // its design and leave the name empty.
        profile.config_state = 0;
        profile.stage2_id = 0;
        profile.topology = topology;
        board_fixture f(profile);
        ASSERT_EQ(f.start(), STATUS_SUCCESS);
        EXPECT_EQ(f.ext()->device_id, 0x82u);
        EXPECT_STREQ(f.ext()->variant_name, name) << topology;
    }
}

TEST(Startup, PowerCyclesReuseTheOneWireMaster)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    void* master = f.ext()->one_wire;
    ASSERT_NE(master, nullptr);
    // The snapshot follows the first start, so it already counts the master. A power cycle that
    // allocated another, or lost something, would change the totals.
    auto before = outstanding_resources();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(f.host->power_down(), STATUS_SUCCESS);
        ASSERT_EQ(f.host->power_up(), STATUS_SUCCESS);
    }
    EXPECT_EQ(f.ext()->one_wire, master);
    EXPECT_EQ(outstanding_resources(), before) << to_string(outstanding_resources());
    f.host->remove();
    // Power-down keeps the master's block and removal gives it back, hence exactly one pool block
    // fewer than in the snapshot.
    EXPECT_EQ(outstanding_resources().pool_blocks, before.pool_blocks - 1);
}

TEST(Startup, RequestsWaitForPowerUp)
{
    board_fixture f;
    ASSERT_EQ(f.start(), STATUS_SUCCESS);
    auto h = f.open();
    ASSERT_EQ(f.host->power_down(), STATUS_SUCCESS);
    std::vector<uint8_t> out(4);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The callback may run on another thread, so the flag is guarded by the mutex. The output
    // buffer and these locals must outlive the request.
    h->submit_control(IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{0x2015, 0}), out, [&](control_result) {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    {
        // This scope drops the lock before power-up. The callback needs the same mutex, so holding
        // it across power_up could block the request's completion.
        std::unique_lock lock(m);
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; }));
    }
    ASSERT_EQ(f.host->power_up(), STATUS_SUCCESS);
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}

// Each round fails one later allocation, until a start succeeds without reaching the chosen one.
// If a start makes k allocations, round k + 1 sees only k, so nothing is injected and the loop
// ends.
TEST(Startup, EveryAllocationFailureDuringStartUnwinds)
{
    const auto baseline = outstanding_resources();
    for (uint64_t n = 1;; ++n) {
        board_fixture f;
        // Armed once the fixture exists, so that the failure is aimed at the start and not at
        // building the fixture.
        fault::fail_nth_allocation(n);
        debug_capture log;
        NTSTATUS status = f.start();
        // Taken before the clear, while the count still belongs to this start.
        bool injected = fault::allocations_seen() >= n;
        fault::clear();
        if (status == STATUS_SUCCESS) {
            if (!injected)
                break;
            // The only allocation power-up survives: the 1-Wire master (the serial then reads empty).
            EXPECT_EQ(f.ext()->one_wire, nullptr) << "allocation " << n << " failed but the start succeeded";
            continue;
        }
        EXPECT_TRUE(injected);
        EXPECT_FALSE(log.lines().empty()) << "allocation " << n << " failed without a message";
        // Destroying the host releases what it still holds, so the comparison shows only what the
        // failed start left behind.
        f.host.reset();
        EXPECT_EQ(outstanding_resources(), baseline) << "allocation " << n << ": " << to_string(outstanding_resources());
        // Bounds the loop should starts keep failing.
        ASSERT_LT(n, 200u);
    }
    // Rounds whose start succeeded skipped the check above. Their fixtures are gone by now, so
    // this covers them too.
    EXPECT_EQ(outstanding_resources(), baseline);
}
