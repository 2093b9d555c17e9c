// The host side of the SPI master, as the flash software drives it (test helper).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace cxp_sim::test {

// Drives an SPI flash chip through two register callbacks, which must be set before any other
// call. Every command is one select, one or more transfers of up to four bytes, and one release.
// Erase and program split a range into such commands and run each through write_command, stopping
// at the first that returns false.
struct spi_host {
    std::function<uint32_t(uint32_t)> read_reg;         // byte offset -> value
    std::function<void(uint32_t, uint32_t)> write_reg;  // byte offset, value
    uint32_t poll_limit = 1000;
    uint32_t last_busy_polls = 0;  // status reads with write in progress during the last write command

    static constexpr uint32_t cfg = 0x3C10, ctl = 0x3C20, cs = 0x3C30, tx = 0x3C40, rx = 0x3C60;

    void init() { write_reg(cfg, 0x21000002); }
    void select() { write_reg(cs, 0); }
    void release() { write_reg(cs, 1); }
    // n must be 1 to 4: the control word carries n - 1 and is written before the data word.
    void send(uint32_t word, uint32_t n)
    {
        write_reg(ctl, 0x10000000 + (n - 1));
        write_reg(tx, word);
    }
    void send_bytes(const uint8_t* p, uint32_t len)
    {
        while (len) {
            const uint32_t n = len < 4 ? len : 4;
            uint32_t w = 0;
            for (uint32_t i = 0; i < n; ++i)
                w |= uint32_t{p[i]} << (8 * i);
            send(w, n);
            p += n;
            len -= n;
        }
    }
    void recv_bytes(uint8_t* p, uint32_t len)
    {
        while (len) {
            const uint32_t n = len < 4 ? len : 4;
            send(0, n);
            const uint32_t w = read_reg(rx);
            for (uint32_t i = 0; i < n; ++i)
                p[i] = static_cast<uint8_t>(w >> (8 * i));
            p += n;
            len -= n;
        }
    }
    // The byte received while op goes out lands in bits 0-7, so callers shift right by 8; with n =
    // 4, three reply bytes remain.
    uint32_t frame_read(uint8_t op, uint32_t n)
    {
        select();
        send(op, n);
        release();
        return read_reg(rx);
    }
    uint32_t read_id() { return frame_read(0x9F, 4) >> 8; }
    uint8_t read_status() { return static_cast<uint8_t>(frame_read(0x05, 2) >> 8); }
    uint8_t read_config() { return static_cast<uint8_t>(frame_read(0x15, 2) >> 8); }
    void simple(uint8_t op)
    {
        select();
        send(op, 1);
        release();
    }
    void write_enable(bool on) { simple(on ? 0x06 : 0x04); }
    void set_4byte(bool on) { simple(on ? 0xB7 : 0xE9); }
    void send_address(uint32_t a)
    {
        // Bit 31 is a flag and is not sent: it selects four address bytes, so 0x80123456 goes out
        // as 00 12 34 56, while 0x123456 goes out as 12 34 56.
        if (a & 0x80000000u)
            send(((a >> 24) & 0x7F) | ((a >> 16) & 0xFF) << 8 | ((a >> 8) & 0xFF) << 16 | (a & 0xFF) << 24, 4);
        else
            send(((a >> 16) & 0xFF) | ((a >> 8) & 0xFF) << 8 | (a & 0xFF) << 16, 3);
    }
    std::vector<uint8_t> read(uint32_t a, uint32_t n)
    {
        std::vector<uint8_t> out(n);
        select();
        send(0x03, 1);
        send_address(a);
        recv_bytes(out.data(), n);
        release();
        return out;
    }
    // Write discipline: latch loop, command, busy poll. False when a poll runs out.
    bool write_command(uint8_t op, uint32_t a, const uint8_t* data, uint32_t n)
    {
        uint32_t polls = 0;
        // Status bit 1 is the write enable latch; it is read again after each enable, and the
        // command goes out only once it is set.
        while (!(read_status() & 2)) {
            if (++polls > poll_limit)
                return false;
            write_enable(true);
        }
        select();
        send(op, 1);
        send_address(a);
        if (data)
            send_bytes(data, n);
        release();
        last_busy_polls = 0;
        while (read_status() & 1)
            if (++last_busy_polls > poll_limit)
                return false;
        return true;
    }
    bool page_program(uint32_t a, const uint8_t* data, uint32_t n) { return write_command(0x02, a, data, n); }
    bool erase_4k(uint32_t a) { return write_command(0x20, a, nullptr, 0); }
    bool erase_64k(uint32_t a) { return write_command(0xD8, a, nullptr, 0); }
    bool erase(uint32_t a, uint32_t len)
    {
        // The bounds widen to whole 4 KiB sectors, so neighbouring data in them is erased too.
        // With a = 0x1F000 and len = 0x11000 this gives one 4 KiB erase, then one 64 KiB erase at
        // 0x20000.
        uint32_t start = a & ~0xFFFu;
        const uint32_t end = (a + len + 4095) & ~0xFFFu;
        while (start != end) {
            const bool big = (start & 0xFFFF) == 0 && end - start >= 0x10000;
            if (!(big ? erase_64k(start) : erase_4k(start)))
                return false;
            start += big ? 0x10000 : 0x1000;
        }
        return true;
    }
    bool program(uint32_t a, const uint8_t* data, uint32_t len)
    {
        // A page program wraps inside its 256-byte page, so the first piece stops at the boundary:
        // a = 0x1F0 and len = 288 give pieces of 16, 256 and 16 bytes.
        uint32_t first = 256 - (a % 256);
        while (len) {
            const uint32_t n = len < first ? len : first;
            if (!page_program(a, data, n))
                return false;
            data += n;
            a += n;
            len -= n;
            first = 256;
        }
        return true;
    }
    // Returns without polling, so a caller that needs the result must wait for status bit 0 to
    // clear.
    void write_status_config(uint8_t status, uint8_t config)
    {
        write_enable(true);
        select();
        send(0x01, 1);
        send(status, 1);
        send(config, 1);
        release();
    }
};

} // namespace cxp_sim::test
