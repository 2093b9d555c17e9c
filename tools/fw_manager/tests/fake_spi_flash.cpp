/*
 * Turns register accesses into chip-select frames and carries them out as flash commands. A
 * transmit write shifts one to four bytes into the open frame and stores the answer for the next
 * receive read. Programming, erasing, register writes and mode changes take effect only when chip
 * select is released and the frame ends. Program and erase then keep the flash busy for a set
 * number of status reads. Memory is a sparse map of 4 KiB sectors.
 */
#include "fake_spi_flash.h"

#include <algorithm>

namespace {
constexpr uint8_t WIP = 0x01;
constexpr uint8_t WEL = 0x02;
} // namespace

uint8_t fake_spi_flash::byte(uint32_t address) const
{
    address %= SIZE;
    const auto it = sectors_.find(address / 4096);
    return it == sectors_.end() ? 0xFF : it->second[address % 4096];
}

void fake_spi_flash::set_bytes(uint32_t address, const uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const uint32_t a = static_cast<uint32_t>((address + i) % SIZE);
        auto [it, added] = sectors_.try_emplace(a / 4096);
        // A new sector starts as zeros, so it is filled first; otherwise the bytes not set here
        // would read 0x00 and not as erased.
        if (added)
            it->second.fill(0xFF);
        it->second[a % 4096] = data[i];
    }
}

std::vector<uint8_t> fake_spi_flash::bytes(uint32_t address, std::size_t length) const
{
    std::vector<uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = byte(static_cast<uint32_t>(address + i));
    return out;
}

uint32_t fake_spi_flash::frame_address() const
{
    uint32_t a = 0;
    // The address follows the command byte, highest byte first: 01 02 03 gives 0x010203. Callers
    // must make sure that the frame holds all address bytes.
    for (unsigned i = 0; i < address_length(); ++i)
        a = (a << 8) | frame_[1 + i];
    return a % SIZE;
}

uint8_t fake_spi_flash::respond(std::size_t position) const
{
    if (position == 0)
        return 0xFF;   // nothing driven while the command goes out
    switch (frame_[0]) {
    case 0x9F:
        return position <= 3 ? static_cast<uint8_t>(jedec_id >> (8 * (position - 1))) : 0xFF;
    case 0x05:
        return static_cast<uint8_t>(status | (busy_left_ ? WIP : 0));
    case 0x15:
        return config;
    case 0x03: {
        const std::size_t header = 1 + address_length();
        if (position < header)
            return 0xFF;
        return byte(static_cast<uint32_t>(frame_address() + (position - header)));
    }
    default:
        return 0xFF;
    }
}

void fake_spi_flash::reg_write(uint32_t reg, uint32_t value)
{
    traffic.push_back({'W', reg, value});
    const uint32_t base = SPI_FLASH_MASTER;
    if (reg == base + SPI_REG_TRANSFER) {
        count_ = (value & 3) + 1;
    } else if (reg == base + SPI_REG_SELECT) {
        // The select bit is active low. Only a change of level counts, so writing the same level
        // again neither clears the frame nor runs it twice.
        const bool select = (value & 1) == 0;
        if (select && !selected_)
            frame_.clear();
        if (!select && selected_)
            end_frame();
        selected_ = select;
    } else if (reg == base + SPI_REG_TX) {
        uint32_t rx = 0;
        for (unsigned i = 0; i < count_; ++i) {
            uint8_t in = 0xFF;
            if (selected_) {
                frame_.push_back(static_cast<uint8_t>(value >> (8 * i)));
                in = respond(frame_.size() - 1);
            }
            rx |= static_cast<uint32_t>(in) << (8 * i);
        }
        rx_ = rx;
    }
}

uint32_t fake_spi_flash::reg_read(uint32_t reg)
{
    uint32_t value = 0;
    if (reg == SPI_FLASH_MASTER + SPI_REG_RX)
        value = absent ? absent_rx : rx_;
    traffic.push_back({'R', reg, value});
    return value;
}

void fake_spi_flash::end_frame()
{
    if (absent || frame_.empty())
        return;
    const uint8_t code = frame_[0];
    const bool busy = busy_left_ > 0;
    if (code == 0x05) {
        // Counted once per frame, at its end: with busy_reads at 3, three status frames show write
        // in progress and the fourth is clear.
        if (busy_left_)
            --busy_left_;
        return;
    }
    if (busy)
        return;   // a busy flash ignores everything but status reads
    const std::size_t header = 1 + address_length();
    switch (code) {
    case 0x06: status |= WEL; break;
    case 0x04: status &= ~WEL; break;
    case 0xB7: four_byte_mode = true; break;
    case 0xE9: four_byte_mode = false; break;
    case 0x02: {
        if (!(status & WEL) || frame_.size() <= header)
            break;
        const uint32_t address = frame_address();
        const uint32_t page = address & ~0xFFu;
        const std::size_t n = frame_.size() - header;
        for (std::size_t i = 0; i < n; ++i) {
            // Only the low 8 address bits advance: four bytes from 0x1FE go to 0x1FE, 0x1FF, 0x100
            // and 0x101.
            const uint32_t a = page + ((address + i) & 0xFF);
            uint8_t b = static_cast<uint8_t>(byte(a) & frame_[header + i]);
            if (a == stuck_address)
                b |= 1;
            set_bytes(a, &b, 1);
        }
        commands.push_back({code, address, static_cast<uint32_t>(n)});
        status &= ~WEL;
        busy_left_ = busy_reads;
        break;
    }
    case 0x20:
    case 0xD8: {
        if (!(status & WEL) || frame_.size() != header)
            break;
        const uint32_t size = code == 0x20 ? 0x1000 : 0x10000;
        const uint32_t start = frame_address() & ~(size - 1);
        // Dropping the map entries is the erase, since a missing sector reads as 0xFF.
        for (uint32_t s = start; s < start + size; s += 4096)
            sectors_.erase(s / 4096);
        commands.push_back({code, frame_address(), 0});
        status &= ~WEL;
        busy_left_ = busy_reads;
        break;
    }
    case 0x01:
        if (!(status & WEL) || frame_.size() < 2)
            break;
        // The two low bits belong to the flash and cannot be written. The second data byte, if
        // sent, goes to the configuration register.
        status = static_cast<uint8_t>(frame_[1] & ~(WIP | WEL));
        if (frame_.size() >= 3)
            config = frame_[2];
        commands.push_back({code, 0, static_cast<uint32_t>(frame_.size() - 1)});
        status &= ~WEL;
        break;
    default:
        break;
    }
}
