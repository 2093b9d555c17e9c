// A register-level model of the FPGA's SPI master with a serial NOR flash behind it, written from the usual
// SPI NOR conventions: JEDEC identification, status register with write in progress (bit 0) and write-enable
// latch (bit 1), 3- and 4-byte address modes, 4 KiB and 64 KiB sector erase to 0xFF, page program that can
// only clear bits and wraps inside its 256-byte page, write-enable latch cleared at the end of every write.
// It records every register access and every write command the flash executed.
#pragma once

#include "fw_flash/spi_flash.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

class fake_spi_flash {
public:
    struct access {
        char op;   // 'W' write, 'R' read
        uint32_t reg;
        uint32_t value;
        bool operator==(const access&) const = default;
    };
    struct command {
        uint8_t code;
        uint32_t address;   // flash address (without the 4-byte flag)
        uint32_t length;    // data bytes (page program), else 0
        bool operator==(const command&) const = default;
    };

    static constexpr uint32_t SIZE = 64u << 20;

    uint32_t jedec_id = 0x1A20C2;        // bytes C2 20 1A on the wire
    uint8_t status = 0;
    uint8_t config = 0;
    bool four_byte_mode = false;
    unsigned busy_reads = 3;             // status reads that still show write in progress after a write
    bool absent = false;                 // no flash: the receive word always reads absent_rx
    uint32_t absent_rx = 0;
    uint32_t stuck_address = UINT32_MAX; // a byte whose bit 0 cannot be programmed to 0

    std::vector<access> traffic;
    std::vector<command> commands;

    spi_reg_hooks hooks() { return {this, &hook_write, &hook_read}; }

    uint8_t byte(uint32_t address) const;
    void set_bytes(uint32_t address, const uint8_t* data, std::size_t length);
    std::vector<uint8_t> bytes(uint32_t address, std::size_t length) const;

    void reg_write(uint32_t reg, uint32_t value);
    uint32_t reg_read(uint32_t reg);

private:
    static int hook_write(void* self, uint32_t reg, uint32_t value)
    {
        static_cast<fake_spi_flash*>(self)->reg_write(reg, value);
        return 0;
    }
    static int hook_read(void* self, uint32_t reg, uint32_t* value)
    {
        *value = static_cast<fake_spi_flash*>(self)->reg_read(reg);
        return 0;
    }

    uint8_t respond(std::size_t position) const;
    void end_frame();
    unsigned address_length() const { return four_byte_mode ? 4 : 3; }
    uint32_t frame_address() const;

    std::map<uint32_t, std::array<uint8_t, 4096>> sectors_;   // absent sector = erased
    unsigned count_ = 1;
    bool selected_ = false;
    std::vector<uint8_t> frame_;   // bytes sent since chip select
    uint32_t rx_ = 0;
    unsigned busy_left_ = 0;
};
