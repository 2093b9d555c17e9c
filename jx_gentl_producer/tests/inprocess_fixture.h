// In-process fixture of the device and stream tests: the exported functions over simulated boards served
// inside the test (the same driver and requests as through the driver host), so that a test can turn the
// camera's fault knobs while a device is open and look at the board's registers.
#pragma once

#include "device.h"
#include "library.h"

#include <cxp_devif/devif.h>
#include <cxp_gentl/gentl.h>
#include <cxp_sim/board.h>
#include <cxp_sim/board_core.h>
#include <cxp_sim/board_factory.h>
#include <cxp_sim/camera.h>
#include <kdf_host/inprocess.h>
#include <program_folder.h>

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace cxp::producer::test {

namespace fs = std::filesystem;

// A standard quad CXP-6 board with one camera on link 0.
inline std::string board_profile(const std::string& camera_extra = "") {
    return R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1},
"cameras": [{"links": [0], "serial": "SIMDEV0001")" + camera_extra + "}]}";
}

class DeviceInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A producer folder of the test's own, so that the settings file beside the producer is the test's.
        folder_ = runtime_dir_ / "producer";
        fs::create_directories(folder_);
        fs::create_symlink(fs::path(CXP_BIN_DIR) / "corvane_cxp.cti", folder_ / "corvane_cxp.cti");
        fs::create_directory_symlink(fs::path(CXP_BIN_DIR) / "xml", folder_ / "xml");
        setenv("GENICAM_GENTL64_PATH", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (library().system && library().initialised) TLClose(library().system);
        GCCloseLib();
        if (backend_) cxp::devif::set_backend(previous_);
        backend_.reset();
    }

    void write_settings(const std::string& text) { std::ofstream(folder_ / "corvane_cxp_ini.dll") << text; }
    std::string settings() const {
        std::ifstream in(folder_ / "corvane_cxp_ini.dll");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Serves the board, opens the library, the system, the interface and device0.
    void open(const std::string& profile = board_profile()) {
        std::vector<std::unique_ptr<cxp_sim::board>> boards;
        boards.push_back(cxp_sim::board_from_profile_text(profile, "device test", {runtime_dir_}));
        backend_ = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
        ASSERT_EQ(backend_->size(), 1u);
        previous_ = cxp::devif::set_backend(backend_);
        camera_ = cxp_sim::cameras_of(*cxp_sim::core_of(backend_->server(0).board())).at(0);
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpen(&system_), GC_ERR_SUCCESS);
        ASSERT_EQ(TLUpdateInterfaceList(system_, nullptr, 1000), GC_ERR_SUCCESS);
        char id[256];
        size_t size = sizeof id;
        ASSERT_EQ(TLGetInterfaceID(system_, 0, id, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpenInterface(system_, id, &iface_), GC_ERR_SUCCESS);
        ASSERT_EQ(IFUpdateDeviceList(iface_, nullptr, 1000), GC_ERR_SUCCESS);
        ASSERT_EQ(IFOpenDevice(iface_, "device0", DEVICE_ACCESS_CONTROL, &device_), GC_ERR_SUCCESS);
    }
    void connect_remote() { ASSERT_EQ(DevGetPort(device_, &remote_), GC_ERR_SUCCESS); }

    template <class T>
    int32_t read(PORT_HANDLE port, uint64_t address, T* value, size_t size = sizeof(T)) {
        return GCReadPort(port, address, value, &size);
    }
    template <class T>
    int32_t write(PORT_HANDLE port, uint64_t address, T value, size_t size = sizeof(T)) {
        return GCWritePort(port, address, &value, &size);
    }
    // A board register of the device's slot, read beside the device (through the interface's own handle).
    uint32_t board_register(uint32_t index) {
        uint32_t value = 0;
        EXPECT_EQ(read(iface_, index, &value), GC_ERR_SUCCESS) << std::hex << index;
        return value;
    }
    CGentlDevice& device() { return *static_cast<CGentlDevice*>(device_); }

    cxp::test::temp_folder runtime_folder_{"cxp_device_test"};
    const fs::path runtime_dir_ = runtime_folder_.path();
    fs::path folder_;
    std::shared_ptr<kdf_host::inprocess_boards> backend_;
    std::shared_ptr<cxp::devif::backend> previous_;
    std::shared_ptr<cxp_sim::sim_camera> camera_;
    TL_HANDLE system_ = nullptr;
    IF_HANDLE iface_ = nullptr;
    DEV_HANDLE device_ = nullptr;
    PORT_HANDLE remote_ = nullptr;
};

}  // namespace cxp::producer::test
