// The host side of the FPGA configuration port, as the driver runs it (test helper).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cxp_sim/fpga_config_port.h"

namespace cxp_sim::test {

// The host side of the port, as a driver runs it. Returns false where the driver's sequence fails.
struct port_host {
    std::function<uint32_t(uint32_t)> read_cfg;         // configuration-space offset -> value
    std::function<void(uint32_t, uint32_t)> write_cfg;

    // Keeps a reference, so the port must outlive this host.
    explicit port_host(fpga_config_port& port)
        : read_cfg([&port](uint32_t off) { return port.read(off); }),
          write_cfg([&port](uint32_t off, uint32_t v) { port.write(off, v); })
    {
    }
    port_host(std::function<uint32_t(uint32_t)> r, std::function<void(uint32_t, uint32_t)> w)
        : read_cfg(std::move(r)), write_cfg(std::move(w))
    {
    }

    uint32_t rd(uint32_t n) { return read_cfg(0x340 + 4 * n); }
    void wr(uint32_t n, uint32_t v) { write_cfg(0x340 + 4 * n, v); }

    // Status bit 24 means busy. If it is set, access is requested with 0x101 and the status read
    // up to six more times. The request bits stay set on return, so callers write or restore
    // control themselves.
    bool busy_wait()
    {
        if (!(rd(4) & (1u << 24)))
            return true;
        wr(5, rd(5) | 0x101);
        for (int i = 0; i < 6; ++i)
            if (!(rd(4) & (1u << 24)))
                return true;
        return false;
    }

    // Succeeds only if the reset bits 0x30 read back and the error bit is clear while they are
    // held; control is put back either way.
    bool reset_sequence()
    {
        const uint32_t before = rd(5);
        if (!busy_wait()) {
            wr(5, before);
            return false;
        }
        const uint32_t c = rd(5);
        wr(5, c | 0x131);
        const uint32_t f = rd(5), s = rd(4);
        wr(5, c);
        return (f & 0x30) == 0x30 && !(s & 1);
    }

    // The first file byte goes to the top of the word: 11 22 33 44 is sent as 0x11223344. One to
    // three leftover bytes are not sent.
    void send(const std::vector<uint8_t>& file)
    {
        for (size_t i = 0; i + 4 <= file.size(); i += 4)
            wr(6, uint32_t{file[i]} << 24 | uint32_t{file[i + 1]} << 16 | uint32_t{file[i + 2]} << 8 | file[i + 3]);
    }

    bool end_of_startup()
    {
        for (int i = 0; i < 11; ++i)
            if (rd(4) & 2)
                return true;
        return false;
    }

    bool start()
    {
        if (!busy_wait()) {
            wr(5, 0x100);
            return false;
        }
        return !(rd(4) & 0x111);
    }

    bool after_words()
    {
        (void)rd(5);
        if (rd(4) & 0x101) {
            // Written before the reset sequence, which restores the control word it finds, so a
            // failed download ends at 0x100.
            wr(5, 0x100);
            reset_sequence();
            return false;
        }
        return true;
    }

    bool load_full(const std::vector<uint8_t>& file)
    {
        if (!start())
            return false;
        // Clears the read enable (0x02) and reset (0x30) bits, then opens the write session.
        wr(5, (rd(5) & ~0x32u) | 0x10101);
        send(file);
        if (!after_words())
            return false;
        const bool ok = end_of_startup();
        wr(5, ok ? 0x1100 : 0x100);
        return ok;
    }

    bool wait_ready()
    {
        wr(5, 0x100);
        for (int i = 0; i < 5; ++i)
            if (!(rd(4) & (1u << 24)))
                return true;
        return false;
    }

    // A part that is not last opens the session, adds 100 filler words and leaves the session
    // open. The last part sends into that open session, so it must follow one, and only it waits
    // for the end of startup.
    bool load_part(const std::vector<uint8_t>& file, bool last)
    {
        if (!start())
            return false;
        if (!last)
            wr(5, (rd(5) & ~0x32u) | 0x10101);
        send(file);
        if (!last)
            for (int i = 0; i < 100; ++i)
                wr(6, 0x02000000);
        if (!after_words())
            return false;
        if (!last)
            return true;
        const bool ok = end_of_startup();
        wr(5, ok ? 0x1100 : 0x100);
        return ok;
    }

    void release() { wr(5, (rd(5) & ~0x100u) | 0x1000); }
};

} // namespace cxp_sim::test
