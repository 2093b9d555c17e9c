// How long opening a device takes on the four-link CXP-12 camera of the enhanced default board, through a
// driver host process: IFOpenDevice (camera connection, XML URL, device node map) and the first DevGetPort
// (the camera's description read over the control channel and its node map), with the number of driver
// requests each needs. Every request the device-interface client sends is counted by a transport wrapped
// around the runtime folder's sockets. Reference: the round trip of one board register read in the same run.
#include <cxp_devif/devif.h>
#include <cxp_gentl/gentl.h>
#include <forwarding_backend.h>
#include <host_process.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace devif = cxp::devif;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main() {
    std::ifstream in(std::string(CXP_SOURCE_DIR) + "/sim/profiles/default/board1_quad_cxp12_enhanced.json");
    const std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    host_testing::host_process host({profile});
    if (!host.ready()) {
        std::fprintf(stderr, "driver host did not start:\n%s\n", host.log().c_str());
        return 1;
    }
    setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR, 1);
    std::vector<std::string> paths;
    devif::list_interfaces(paths);
    const auto counter = std::make_shared<host_testing::counting_backend>(devif::set_backend(nullptr));
    devif::set_backend(counter);

    TL_HANDLE system = nullptr;
    IF_HANDLE iface = nullptr;
    char id[256];
    size_t size = sizeof id;
    if (GCInitLib() != 0 || TLOpen(&system) != 0 || TLUpdateInterfaceList(system, nullptr, 1000) != 0 ||
        TLGetInterfaceID(system, 0, id, &size) != 0 || TLOpenInterface(system, id, &iface) != 0 ||
        IFUpdateDeviceList(iface, nullptr, 1000) != 0) {
        std::fprintf(stderr, "the board does not open\n%s\n", host.log().c_str());
        return 1;
    }

    // Reference: one register read through the host.
    constexpr int kReads = 2000;
    uint32_t value = 0;
    auto t0 = clock_type::now();
    for (int i = 0; i < kReads; ++i) {
        size = sizeof value;
        GCReadPort(iface, 0x10, &value, &size);
    }
    const double round_trip_ms = ms_since(t0) / kReads;

    constexpr int kRuns = 5;
    std::vector<double> open_ms, port_ms;
    uint64_t open_requests = 0, port_requests = 0, xml_bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        DEV_HANDLE device = nullptr;
        PORT_HANDLE remote = nullptr;
        const uint64_t r0 = counter->requests;
        t0 = clock_type::now();
        if (IFOpenDevice(iface, "device0", DEVICE_ACCESS_CONTROL, &device) != 0) {
            std::fprintf(stderr, "device0 does not open\n");
            return 1;
        }
        open_ms.push_back(ms_since(t0));
        const uint64_t r1 = counter->requests;
        t0 = clock_type::now();
        if (DevGetPort(device, &remote) != 0) {
            std::fprintf(stderr, "the remote device does not connect\n");
            return 1;
        }
        port_ms.push_back(ms_since(t0));
        open_requests = r1 - r0;
        port_requests = counter->requests - r1;
        char url[512] = {};
        size = sizeof url;
        GCGetPortURL(remote, url, &size);
        const std::string text = url;
        xml_bytes = std::strtoull(text.substr(text.rfind(';') + 1).c_str(), nullptr, 16);
        DevClose(device);
    }
    std::sort(open_ms.begin(), open_ms.end());
    std::sort(port_ms.begin(), port_ms.end());
    const double total = open_ms[kRuns / 2] + port_ms[kRuns / 2];
    const uint64_t requests = open_requests + port_requests;
    std::printf("four-link CXP-12 camera through the driver host (median of %d):\n", kRuns);
    std::printf("  IFOpenDevice          %8.1f ms, %6llu driver requests\n", open_ms[kRuns / 2],
                static_cast<unsigned long long>(open_requests));
    std::printf("  first DevGetPort      %8.1f ms, %6llu driver requests (camera XML %llu bytes)\n", port_ms[kRuns / 2],
                static_cast<unsigned long long>(port_requests), static_cast<unsigned long long>(xml_bytes));
    std::printf("  open with XML read    %8.1f ms, %6llu driver requests\n", total, static_cast<unsigned long long>(requests));
    std::printf("  reference: one register read round trip %.3f ms; open = %.1f round trips, %.2f x the time of "
                "its requests as plain register reads\n",
                round_trip_ms, total / round_trip_ms, total / (static_cast<double>(requests) * round_trip_ms));
    IFClose(iface);
    TLClose(system);
    GCCloseLib();
    return 0;
}
