// Test support for the firmware manager: a firmware tree of its own, simulated boards served in process
// behind the driver client (with a gate and a bit-dropping fault on the configuration flash), a request
// counter, and the log console as the log sink.
#pragma once

#include <ezgui/log_console.h>
#include <fw_flash/flash_log.h>

#include <cxp_devif/devif.h>
#include <cxp_os/system_root.h>
#include <cxp_sim/board.h>
#include <cxp_sim/board_devices.h>
#include <cxp_sim/board_factory.h>
#include <cxp_sim/firmware_gen.h>
#include <cxp_sim/forwarding_board.h>
#include <cxp_sim/spi_flash.h>
#include <forwarding_backend.h>
#include <host_process.h>
#include <kdf_host/inprocess.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fw_testing {

namespace fs = std::filesystem;

// Boot images of odd sizes, a different pattern per boot version.
inline std::vector<uint8_t> boot_image_bytes(uint32_t version, std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + version * 31 + (i >> 8)) | 1);   // never 0: a dropped bit shows
    return bytes;
}

// A firmware tree under a private system root (the process's system root while the object lives):
// generic quad CXP-6 boards, boot versions v1 and v2, stage-2 folders 1d1s and 4d4s with their descriptions,
// boot images of 70001 (v1) and 4099 (v2) bytes.
class firmware_tree {
public:
    firmware_tree()
    {
        cxp_sim::tree_spec spec;
        spec.sysroot = sysroot;
        spec.device_ids = {0x80, 0x81};
        spec.port_versions = {1, 2};
        spec.variants = {{"1d1s", 1, 0}, {"4d4s", 4, 0}};
        for (auto& v : spec.variants)
            v = *cxp_sim::parse_variant_spec(v.name);
        cxp_sim::write_firmware_tree(spec);
        for (uint32_t v : {1u, 2u}) {
            images[v] = boot_image_bytes(v, v == 1 ? 70001 : 4099);
            cxp_sim::write_file_bytes(boot_image(v), images[v]);
        }
    }
    fs::path kind_folder() const { return cxp_sim::board_kind_folder(sysroot, 0x80); }
    fs::path boot_image(uint32_t version) const { return cxp_sim::boot_image_path(sysroot, 0x80, version); }
    fs::path stage2_folder(uint32_t version, const std::string& name) const
    {
        return kind_folder() / ("v" + std::to_string(version)) / name;
    }

    cxp::test::temp_folder folder;
    const fs::path sysroot = folder.path() / "sysroot";
    std::vector<uint8_t> images[3];

private:
    const cxp::os::scoped_system_root root_{sysroot.string()};
};

// A board whose configuration-flash traffic a test can hold (gate) or spoil (one programmed bit dropped).
// Everything else goes to the board as it is.
class faulty_flash_board final : public cxp_sim::forwarding_board {
public:
    using forwarding_board::forwarding_board;

    // While closed, every access to the SPI master waits.
    void close_gate()
    {
        std::lock_guard lock(gate_lock_);
        gate_open_ = false;
    }
    void open_gate()
    {
        {
            std::lock_guard lock(gate_lock_);
            gate_open_ = true;
        }
        gate_cv_.notify_all();
    }
    // Accesses that waited at the closed gate so far.
    bool someone_waits() const { return waiting_.load() > 0; }
    // The next page program loses the lowest set bit of its first data byte that has one.
    void drop_next_programmed_bit() { drop_armed_ = true; }
    bool bit_dropped() const { return dropped_.load(); }

    uint32_t read32(uint32_t offset) override
    {
        wait_gate(offset);
        return forwarding_board::read32(offset);
    }
    void write32(uint32_t offset, uint32_t value) override
    {
        wait_gate(offset);
        if (offset == cxp_sim::spi_master::reg_select)
            select(value);
        else if (offset == cxp_sim::spi_master::reg_transfer)
            transfer_bytes_ = (value & 3) + 1;
        else if (offset == cxp_sim::spi_master::reg_tx)
            value = shift_out(value);
        forwarding_board::write32(offset, value);
    }

private:
    void wait_gate(uint32_t offset)
    {
        if (!cxp_sim::spi_master::handles(offset))
            return;
        std::unique_lock lock(gate_lock_);
        if (gate_open_)
            return;
        ++waiting_;
        gate_cv_.wait(lock, [this] { return gate_open_; });
        --waiting_;
    }
    void select(uint32_t value)
    {
        if ((value & 1) == 0) {
            frame_position_ = 0;
        } else if (frame_position_ > 0) {
            if (opcode_ == 0xB7)
                four_byte_ = true;
            else if (opcode_ == 0xE9)
                four_byte_ = false;
        }
    }
    uint32_t shift_out(uint32_t value)
    {
        for (uint32_t i = 0; i < transfer_bytes_; ++i, ++frame_position_) {
            const auto byte = static_cast<uint8_t>(value >> (8 * i));
            if (frame_position_ == 0) {
                opcode_ = byte;
                continue;
            }
            const bool program = opcode_ == 0x02 || opcode_ == 0x12;
            const uint32_t address_bytes = (opcode_ == 0x12 || four_byte_) ? 4 : 3;
            if (program && frame_position_ > address_bytes && drop_armed_ && byte != 0) {
                const uint8_t lowest = static_cast<uint8_t>(byte & -byte);
                value &= ~(uint32_t{lowest} << (8 * i));
                drop_armed_ = false;
                dropped_ = true;
            }
        }
        return value;
    }

    std::mutex gate_lock_;
    std::condition_variable gate_cv_;
    bool gate_open_ = true;
    std::atomic<int> waiting_{0};
    // SPI decoding (accesses come one at a time from the board's request queue).
    uint32_t transfer_bytes_ = 1;
    uint32_t frame_position_ = 0;
    uint8_t opcode_ = 0;
    bool four_byte_ = false;
    std::atomic<bool> drop_armed_{false};
    std::atomic<bool> dropped_{false};
};

// A quad CXP-6 board profile (device id as given) whose flash lives in the named file; the file is named inside
// the boards' state folder, which inprocess_host takes from the file's folder.
inline std::string board_profile(const fs::path& flash_file, unsigned device_id = 0x80, unsigned port_version = 1,
                                 const std::string& serial = "CVQ4C06A2600017")
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  R"({"device_id": "0x%X", "vendor_id": "0x1DED", "links": 4, "topology": 1, "port_version": %u,
"devices": {"flash": {"file": "%s"}, "serial": "%s"}})",
                  device_id, port_version, flash_file.filename().c_str(), serial.c_str());
    return text;
}

// Simulated boards served in process behind the driver client while the object lives; board i is wrapped in a
// faulty_flash_board.
class inprocess_host {
public:
    // state_dir: the folder of the profiles' flash files.
    inprocess_host(const std::vector<std::string>& profiles, const fs::path& state_dir)
    {
        std::vector<std::unique_ptr<cxp_sim::board>> boards;
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            auto wrapped = std::make_unique<faulty_flash_board>(
                cxp_sim::board_from_profile_text(profiles[i], "profile " + std::to_string(i), {state_dir}));
            faulty.push_back(wrapped.get());
            boards.push_back(std::move(wrapped));
        }
        served = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
        counter = std::make_shared<host_testing::counting_backend>(served);
        previous_ = cxp::devif::set_backend(counter);
    }
    ~inprocess_host()
    {
        for (faulty_flash_board* b : faulty)
            b->open_gate();
        // Without a backend of its own before, the process would fall back to the device folder, where a suite the
        // user started may be serving boards: the boards are gone instead.
        cxp::devif::set_backend(previous_ ? previous_
                                          : std::make_shared<kdf_host::inprocess_boards>(
                                                std::vector<std::unique_ptr<cxp_sim::board>>{}));
    }
    inprocess_host(const inprocess_host&) = delete;
    inprocess_host& operator=(const inprocess_host&) = delete;

    // The flash chip of board i, under its master's lock.
    template <class F> void with_flash(std::size_t i, F&& f)
    {
        cxp_sim::board_devices* d = cxp_sim::devices_of(faulty.at(i)->inner());
        ASSERT_NE(d, nullptr);
        d->spi.with_flash(std::forward<F>(f));
    }
    std::vector<uint8_t> flash_bytes(std::size_t i, uint32_t address, std::size_t length)
    {
        std::vector<uint8_t> out(length);
        with_flash(i, [&](cxp_sim::nor_flash& f) { f.image().read(address, out.data(), length); });
        return out;
    }

    std::shared_ptr<kdf_host::inprocess_boards> served;
    std::shared_ptr<host_testing::counting_backend> counter;
    std::vector<faulty_flash_board*> faulty;

private:
    std::shared_ptr<cxp::devif::backend> previous_;
};

// The tool's console as the log sink while the object lives; cleared at both ends.
class console_log {
public:
    console_log()
    {
        log_console_instance().clear();
        previous_ = log_set_sink(&log_console_sink);
    }
    ~console_log()
    {
        log_set_sink(previous_);
        log_console_instance().clear();
    }
    std::string text() const { return log_console_instance().text(); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    std::size_t count(const std::string& s) const
    {
        const std::string t = text();
        std::size_t n = 0;
        for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            ++n;
        return n;
    }

private:
    log_sink_fn previous_ = nullptr;
};

} // namespace fw_testing
