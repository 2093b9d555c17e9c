// The board's configuration flash: a 64 MiB serial NOR flash behind the FPGA's SPI master.
//
// flash_image   the flash array, kept in a sparse 64 MiB file: the file holds the flash bytes at their
//               addresses, and regions the file leaves as holes read as erased (0xFF).
// nor_flash     the flash chip as an SPI device (command decoding, write-enable latch, write in progress,
//               3- and 4-byte addressing).
// spi_master    the FPGA's SPI master registers in BAR0, with a nor_flash behind it or with no flash at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace cxp_sim {

class flash_image {
public:
    static constexpr uint32_t size = 64u * 1024u * 1024u;

    // Opens a flash file, creating a blank one when it does not exist. A shorter file is extended with erased
    // bytes; a longer one is refused. An empty path gives an unnamed temporary file. Throws
    // std::runtime_error with the path and the reason on failure.
    static std::unique_ptr<flash_image> open(const std::filesystem::path& path);
    // Creates (or truncates to) a blank flash file.
    static std::unique_ptr<flash_image> create_blank(const std::filesystem::path& path);

    ~flash_image();
    flash_image(const flash_image&) = delete;
    flash_image& operator=(const flash_image&) = delete;

    // Addresses wrap at the end of the array. Not synchronised: the owner serialises calls.
    void read(uint32_t address, void* out, size_t length);
    void store(uint32_t address, const void* data, size_t length);    // bytes replace the content
    void program(uint32_t address, const void* data, size_t length);  // NOR programming: content &= data
    void erase(uint32_t address, size_t length);                      // to 0xFF
    void sync();

    // Bytes of the file that hold data (not holes), for tests of sparseness.
    uint64_t allocated_bytes() const;
    // The file was new (or empty) when opened: the flash is blank and has never been written.
    bool was_empty() const { return was_empty_; }

private:
    flash_image(int fd, std::filesystem::path path);
    void scan_extents();
    void load_chunk(uint32_t index, uint8_t* buffer);
    void store_chunk(uint32_t index, const uint8_t* buffer);
    template <class F> void modify(uint32_t address, size_t length, F&& f);

    int fd_;
    std::filesystem::path path_;
    uint32_t chunk_;                   // unit of the data/hole map: at least 4 KiB and the file system block
    std::vector<bool> data_;           // per chunk: the file holds data there
    std::vector<uint8_t> cache_;       // the last chunk read
    int64_t cache_index_ = -1;
    bool was_empty_ = false;
};

struct nor_flash_settings {
    uint8_t jedec_id[3] = {0xC2, 0x20, 0x1A};  // manufacturer, memory type, capacity (512 Mbit)
    uint8_t status = 0x00;                     // status register at power-up (bits 7-2)
    uint8_t config = 0x07;                     // configuration register at power-up
    // Write in progress lasts for this many status-register reads after the operation starts (0 = done at
    // once); the status byte of each of those reads has bit 0 set.
    uint32_t program_polls = 2;
    uint32_t erase_4k_polls = 3;
    uint32_t erase_64k_polls = 6;
    uint32_t write_status_polls = 1;
    bool stuck_busy = false;  // write in progress never ends (fault knob)
};

// One command frame as the flash saw it (chip select low to high).
struct flash_command {
    uint8_t opcode = 0;
    uint32_t address = 0;   // for addressed commands
    uint32_t length = 0;    // data bytes after the address (read or programmed), or data bytes of 0x01
    bool executed = false;  // a write command found the latch set and started; a read delivered data
};

class nor_flash {
public:
    static constexpr uint8_t sr_wip = 0x01, sr_wel = 0x02;
    static constexpr uint8_t cr_four_byte = 0x20;  // read-only mirror of the address mode

    nor_flash(std::unique_ptr<flash_image> image, const nor_flash_settings& settings = {});

    // SPI bus side. Not synchronised: the SPI master serialises calls.
    void select();
    void deselect();
    uint8_t transfer(uint8_t mosi);

    flash_image& image() { return *image_; }
    uint8_t status() const;
    uint8_t config() const;
    bool four_byte_mode() const { return four_byte_; }

    // Fault knobs: write in progress never ends / ends now.
    void set_stuck_busy(bool on) { stuck_busy_ = on; }
    void finish_busy();

    std::deque<flash_command> commands() const { return log_; }  // the last 4096 frames
    void clear_commands() { log_.clear(); }

private:
    uint32_t address_bytes() const { return four_byte_ ? 4 : 3; }
    void start_busy(uint32_t polls);
    uint8_t status_poll();

    std::unique_ptr<flash_image> image_;
    nor_flash_settings settings_;
    uint8_t status_bits_;    // bits 7-2 as written
    uint8_t config_;
    bool wel_ = false;
    bool busy_ = false;
    bool stuck_busy_ = false;
    uint32_t busy_left_ = 0;
    bool four_byte_ = false;

    bool selected_ = false;
    uint32_t frame_bytes_ = 0;   // bytes clocked in the current frame, opcode included
    uint8_t opcode_ = 0;
    bool ignored_ = false;       // the frame's command is not executed (unknown, or refused while busy)
    uint32_t address_ = 0;
    uint32_t data_bytes_ = 0;
    uint8_t page_[256] = {};
    bool page_used_[256] = {};
    uint8_t wrsr_[2] = {};

    std::deque<flash_command> log_;
};

struct spi_master_settings {
    uint8_t idle_miso = 0xFF;  // what the master shifts in with no flash selected or fitted
};

class spi_master {
public:
    static constexpr uint32_t base = 0x3C00;  // register word 0xF00
    static constexpr uint32_t reg_config = base + 4 * 4;
    static constexpr uint32_t reg_transfer = base + 4 * 8;
    static constexpr uint32_t reg_select = base + 4 * 12;
    static constexpr uint32_t reg_tx = base + 4 * 16;
    static constexpr uint32_t reg_rx = base + 4 * 24;
    static constexpr uint32_t offsets[] = {reg_config, reg_transfer, reg_select, reg_tx, reg_rx};

    // flash == nullptr: a board without a flash.
    explicit spi_master(std::unique_ptr<nor_flash> flash, const spi_master_settings& settings = {});

    static bool handles(uint32_t bar_offset);
    uint32_t read(uint32_t bar_offset);
    void write(uint32_t bar_offset, uint32_t value);

    bool has_flash() const { return flash_ != nullptr; }
    // Runs f(nor_flash&) under the master's lock (for tests and knobs); nothing without a flash.
    template <class F> void with_flash(F&& f)
    {
        std::lock_guard lock(mutex_);
        if (flash_)
            f(*flash_);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<nor_flash> flash_;
    spi_master_settings settings_;
    uint32_t config_ = 0, transfer_ = 0, select_ = 1, rx_ = 0;
};

} // namespace cxp_sim
