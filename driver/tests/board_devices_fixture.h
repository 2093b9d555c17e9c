// A simulated board with its devices (configuration port, flash, 1-Wire EEPROM, temperature and fan) behind a
// recorder of the driver's register and configuration-space writes, test firmware trees and flash files in a
// private folder, and the driver in the in-process host.
#pragma once

#include "driver_fixture.h"

#include <cxp_os/system_root.h>
#include <cxp_testing/temp_folder.h>

#include <cxp_sim/board_devices.h>
#include <cxp_sim/firmware_gen.h>
#include <cxp_sim/forwarding_board.h>

#include <filesystem>
#include <mutex>
#include <utility>

namespace driver_test {

// Forwards everything to the wrapped board and records the writes.
class recording_board final : public cxp_sim::forwarding_board {
public:
    using forwarding_board::forwarding_board;
    void write32(uint32_t offset, uint32_t value) override
    {
        {
            std::lock_guard lock(mutex_);
            bar_writes_.emplace_back(offset, value);
        }
        forwarding_board::write32(offset, value);
    }
    void config_write32(uint32_t offset, uint32_t value) override
    {
        {
            std::lock_guard lock(mutex_);
            config_writes_.emplace_back(offset, value);
        }
        forwarding_board::config_write32(offset, value);
    }

    using writes = std::vector<std::pair<uint32_t, uint32_t>>;
    writes bar_writes() const { std::lock_guard lock(mutex_); return bar_writes_; }
    writes config_writes() const { std::lock_guard lock(mutex_); return config_writes_; }
    // Values written to one offset, in order.
    std::vector<uint32_t> bar_values(uint32_t offset) const { return values(bar_writes(), offset); }
    std::vector<uint32_t> config_values(uint32_t offset) const { return values(config_writes(), offset); }
    void clear()
    {
        std::lock_guard lock(mutex_);
        bar_writes_.clear();
        config_writes_.clear();
    }

private:
    static std::vector<uint32_t> values(const writes& w, uint32_t offset)
    {
        std::vector<uint32_t> v;
        for (auto& [o, value] : w)
            if (o == offset)
                v.push_back(value);
        return v;
    }
    mutable std::mutex mutex_;
    writes bar_writes_, config_writes_;
};

inline constexpr uint32_t PORT_DATA_OFFSET = 0x340 + 4 * 6;
inline constexpr uint32_t PORT_CONTROL_OFFSET = 0x340 + 4 * 5;

// A private folder, removed with the object; the system root (the firmware tree's) is its "sysroot" while it lives.
class scratch_folder {
    cxp::test::temp_folder folder_{"cxp_driver_test"};

public:
    scratch_folder() { std::filesystem::create_directories(sysroot); }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const std::filesystem::path path = folder_.path();
    const std::filesystem::path sysroot = path / "sysroot";

private:
    const cxp::os::scoped_system_root root_{sysroot.string()};
};

// A quad board whose FPGA runs only its first-stage design: the driver loads stage-2 and the variant.
inline cxp_sim::board_profile unconfigured_quad_profile(uint16_t device_id = 0x80)
{
    cxp_sim::board_profile p = quad_profile();
    p.device_id = device_id;
    p.hardware_id = device_id == 0x80 ? "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01"
                                      : "PCI\\VEN_1DED&DEV_0081&SUBSYS_00000000&REV_01";
    p.config_state = 0;
    p.stage2_id = 0;
    return p;
}

class device_board {
public:
    device_board(const cxp_sim::board_profile& profile, const cxp_sim::devices_settings& settings,
                 kdf::host_options options = {})
    {
        auto devices = cxp_sim::attach_devices(cxp_sim::board::from_profile(profile), profile, settings);
        auto recorder = std::make_unique<recording_board>(std::move(devices));
        rec = recorder.get();
        board = std::move(recorder);
        host = std::make_unique<kdf::device_host>(*board, DriverEntry, options);
    }
    ~device_board() { host.reset(); }
    NTSTATUS start() { return host->start(); }
    DEVICE_EXTENSION* ext() const { return pcie_get_extension(host->kdf_device()); }
    cxp_sim::board_devices& devices() const { return *cxp_sim::devices_of(rec->inner()); }

    std::unique_ptr<cxp_sim::board> board;
    recording_board* rec = nullptr;
    std::unique_ptr<kdf::device_host> host;
};

// Device settings with a flash file of the given content in the folder.
inline cxp_sim::devices_settings settings_with_flash(const std::filesystem::path& file, const cxp_sim::flash_spec& spec)
{
    cxp_sim::write_flash_file(file, spec);
    cxp_sim::devices_settings s;
    s.flash_file = file;
    return s;
}

inline cxp_sim::flash_spec boot_flash(const std::string& variant)
{
    cxp_sim::flash_spec spec;
    spec.content = cxp_sim::flash_content::boot_info;
    spec.name = variant;
    return spec;
}

} // namespace driver_test
