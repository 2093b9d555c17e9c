// A host's view of a board's CoaXPress links for the link-layer tests: builds command packets in a link's
// transmit registers and takes acknowledges apart from its receive FIFO, word by word, as the board's register
// map describes them.
#pragma once

#include "cxp_sim/board.h"
#include "cxp_sim/board_factory.h"
#include "cxp_sim/camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace camlink_test {

inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

inline uint32_t bank_reg(unsigned bank, uint32_t r) { return 0x4000 + 0x400 * bank + 4 * r; }

// A command as its words go into register 0x18.
struct command_words {
    std::vector<uint32_t> words;
};

inline command_words read_cmd(uint32_t address, uint32_t size)
{
    return {{bswap(size & 0xFFFFFF), bswap(address)}};
}

// Data bytes in memory order; each word holds four of them, the first in bits 0-7.
inline command_words write_cmd(uint32_t address, const std::vector<uint8_t>& data, uint32_t size_field)
{
    command_words c{{bswap(1u << 24 | (size_field & 0xFFFFFF)), bswap(address)}};
    for (std::size_t i = 0; i < data.size(); i += 4) {
        uint32_t w = 0;
        for (std::size_t k = 0; k < 4 && i + k < data.size(); ++k)
            w |= static_cast<uint32_t>(data[i + k]) << (8 * k);
        c.words.push_back(w);
    }
    return c;
}

inline command_words write_reg_cmd(uint32_t address, uint32_t value)
{
    return write_cmd(address, {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)},
                     4);
}

// Sends a packet through the transmitter of a bank (type 2, or 5 with the tag).
inline void send(cxp_sim::board& b, unsigned bank, const command_words& c, int tag = -1, uint32_t type = 0)
{
    b.write32(bank_reg(bank, 0x15), 1);
    b.write32(bank_reg(bank, 0x16), type ? type : (tag < 0 ? 2u : 5u));
    if (tag >= 0)
        b.write32(bank_reg(bank, 0x17), static_cast<uint32_t>(tag));
    for (uint32_t w : c.words)
        b.write32(bank_reg(bank, 0x18), w);
    b.write32(bank_reg(bank, 0x19), 1);
}

// Polls register 0x34 of the link until it shows at least n packets; bounded.
inline bool wait_packets(cxp_sim::board& b, unsigned link, uint32_t n, int timeout_ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((b.read32(bank_reg(link, 0x34)) & 0xFFFF) < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every word waiting in the coax FIFO of a link.
inline std::vector<uint32_t> drain_coax(cxp_sim::board& b, unsigned link)
{
    std::vector<uint32_t> out;
    uint32_t n = b.read32(bank_reg(link, 0x10)) & 0xFFFF;
    while (n--)
        out.push_back(b.read32(bank_reg(link, 0x11)));
    return out;
}

// An acknowledge taken apart.
struct ack {
    uint8_t type = 0;
    int tag = -1;
    uint8_t code = 0xFF;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    uint32_t crc_status = 0; // coax: the status word; fibre: bit 17 of 0x70
    uint32_t crc_word = 0;   // fibre: the CRC word as stored
    bool has_body() const { return code == 0x00 || code == 0x04; }
    uint32_t value() const // a 4-byte register read
    {
        return data.size() >= 4 ? uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3] : 0;
    }
};

// Parses the coax words of one or more acknowledges; fails the test on framing errors.
inline std::vector<ack> parse_coax(const std::vector<uint32_t>& words)
{
    std::vector<ack> out;
    std::size_t i = 0;
    auto next = [&]() -> uint32_t {
        if (i >= words.size()) {
            ADD_FAILURE() << "acknowledge cut short";
            return 0;
        }
        return words[i++];
    };
    while (i < words.size()) {
        ack a;
        EXPECT_EQ(next(), 0xFBFBFBFBu) << "start word";
        const uint32_t type = next();
        a.type = static_cast<uint8_t>(type);
        EXPECT_EQ(type, 0x01010101u * a.type) << "type byte four times";
        if (a.type == 6) {
            const uint32_t tag = next();
            EXPECT_EQ(tag, 0x01010101u * (tag & 0xFF));
            a.tag = static_cast<int>(tag & 0xFF);
        }
        const uint32_t code = next();
        a.code = static_cast<uint8_t>(code);
        EXPECT_EQ(code, 0x01010101u * a.code);
        if (a.has_body()) {
            a.size = bswap(next());
            for (uint32_t k = 0; k < (a.size + 3) / 4; ++k) {
                const uint32_t w = next();
                for (int s = 0; s < 32; s += 8)
                    a.data.push_back(static_cast<uint8_t>(w >> s));
            }
            a.data.resize(a.size);
            a.crc_status = next();
        }
        EXPECT_EQ(next(), 0xFDFDFDFDu) << "end word";
        if (::testing::Test::HasFailure())
            break;
        out.push_back(a);
    }
    return out;
}

// Reads the ready packet of a fibre FIFO (without dropping it) as words.
inline std::vector<uint32_t> fibre_packet(cxp_sim::board& b, unsigned link, uint32_t& status)
{
    status = b.read32(bank_reg(link, 0x70));
    std::vector<uint32_t> out;
    if (!(status >> 16 & 1))
        return out;
    b.write32(bank_reg(link, 0x71), 0);
    for (uint32_t k = 0; k < (status & 0xFFFF); ++k)
        out.push_back(b.read32(bank_reg(link, 0x73)));
    return out;
}

// Takes the ready fibre packet apart and drops it.
inline ack pop_fibre(cxp_sim::board& b, unsigned link)
{
    uint32_t status = 0;
    std::vector<uint32_t> w = fibre_packet(b, link, status);
    ack a;
    if (w.empty()) {
        ADD_FAILURE() << "no fibre packet ready on link " << link;
        return a;
    }
    std::size_t i = 0;
    a.type = static_cast<uint8_t>(w[i++]);
    if (a.type == 6)
        a.tag = static_cast<int>(w[i++] & 0xFF);
    a.code = static_cast<uint8_t>(w[i++]);
    if (a.has_body()) {
        a.size = bswap(w[i++]);
        for (uint32_t k = 0; k < (a.size + 3) / 4 && i < w.size(); ++k) {
            for (int s = 0; s < 32; s += 8)
                a.data.push_back(static_cast<uint8_t>(w[i] >> s));
            ++i;
        }
        a.data.resize(a.size);
        a.crc_word = i < w.size() ? w[i++] : 0;
    }
    EXPECT_EQ(i + 1, w.size()) << "one end word after the body";
    EXPECT_EQ(w.back(), 0xFDFDFDFDu);
    a.crc_status = status >> 17 & 1;
    b.write32(bank_reg(link, 0x7F), 0);
    return a;
}

// Runs the board's link reset sequence (steps 1 to 4) on the links of mask at a speed code.
inline void reset_links(cxp_sim::board& b, uint32_t mask, uint32_t speed)
{
    for (unsigned l = 0; l < 8; ++l)
        if (mask >> l & 1)
            b.write32(0x2800 + 4 * l, speed);
    for (uint32_t off : {0x420u, 0x424u, 0x428u, 0x42Cu})
        b.write32(off, mask);
}

// A board from profile text with the given device id, link count and "cameras" array.
inline std::unique_ptr<cxp_sim::board> board_with(const std::string& cameras, unsigned device_id = 0x80,
                                                  unsigned links = 4)
{
    const std::string text = "{\"device_id\": " + std::to_string(device_id) +
                             ", \"vendor_id\": \"0x1DED\", \"links\": " + std::to_string(links) +
                             ", \"topology\": 4, \"port_version\": 1, \"cameras\": " + cameras + "}";
    return cxp_sim::board_from_profile_text(text, "test profile");
}

inline std::shared_ptr<cxp_sim::sim_camera> camera(cxp_sim::board& b, unsigned index = 0)
{
    auto cams = cxp_sim::cameras_of(*cxp_sim::core_of(b));
    return index < cams.size() ? cams[index] : nullptr;
}

// Bus memory: 64 KiB at bus address 0.
struct bus_memory : cxp_sim::dma_target {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    bool dma_write(uint64_t bus, const void* data, std::size_t len) override
    {
        if (bus > bytes.size() || len > bytes.size() - bus)
            return false;
        std::memcpy(bytes.data() + bus, data, len);
        return true;
    }
    bool dma_read(uint64_t bus, void* data, std::size_t len) override
    {
        if (bus > bytes.size() || len > bytes.size() - bus)
            return false;
        std::memcpy(data, bytes.data() + bus, len);
        return true;
    }
    void put32(uint64_t bus, uint32_t v) { std::memcpy(bytes.data() + bus, &v, 4); }
};

// Channel 0 serves port 0 with one armed 256-byte buffer (at bus 0x2000); returns the buffers it completed after
// one step of the frame source.
inline uint32_t frame_period(cxp_sim::board& b, bus_memory& mem)
{
    mem.put32(0x1000, 0x2000);
    mem.put32(0x1004, 0);
    mem.put32(0x1008, 0);
    mem.put32(0x100C, 256 | 1u << 30 | 1u << 28);
    b.write32(0x080, 0);
    b.write32(0x084, 1u << 2); // clear the completion state
    b.write32(0x088, 0x1000);
    b.write32(0x08C, 0);
    b.write32(0x090, 1u << 31 | 1);
    b.write32(0x8020, 0);
    b.write32(0x080, 1);
    b.step_frames(1);
    const uint32_t done = b.read32(0x098) & 0xFFFF;
    b.write32(0x080, 0);
    b.write32(0x084, 1u << 1); // flush what is still armed
    return done;
}

// A command on link 0 (write of one register); its acknowledge code.
inline uint8_t write_camera(cxp_sim::board& b, uint32_t address, uint32_t value)
{
    send(b, 0, write_reg_cmd(address, value));
    const auto acks = parse_coax(drain_coax(b, 0));
    return acks.size() == 1 ? acks[0].code : 0xFF;
}

inline uint32_t read_camera(cxp_sim::board& b, uint32_t address)
{
    send(b, 0, read_cmd(address, 4));
    const auto acks = parse_coax(drain_coax(b, 0));
    return acks.size() == 1 && acks[0].code == 0 ? acks[0].value() : 0xDEADBEEF;
}

struct event {
    uint64_t time;
    uint32_t kind;
};

// Takes every event out of the board's FIFO the way the tester reads it: time high, time low, then the kind.
inline std::vector<event> drain_events(cxp_sim::board& b)
{
    std::vector<event> out;
    for (uint32_t n = b.read32(0x100C); n > 0; --n) {
        const uint64_t high = b.read32(0x1004);
        const uint64_t low = b.read32(0x1000);
        out.push_back({high << 32 | low, b.read32(0x1008)});
    }
    return out;
}

// Channel ch with `tables` one-buffer tables armed, all at the 256-byte buffer at bus 0x2000 + 0x100 ch, serving
// `port`, running; its lines-per-frame register set to `lines`.
inline void run_channel(cxp_sim::board& b, bus_memory& mem, unsigned tables, uint32_t lines = 1, unsigned ch = 0,
                        uint32_t port = 0)
{
    const uint64_t table = 0x1000 + 0x10 * ch;
    mem.put32(table, 0x2000 + 0x100 * ch);
    mem.put32(table + 4, 0);
    mem.put32(table + 8, 0);
    mem.put32(table + 12, 256 | 1u << 30 | 1u << 28);
    const uint32_t stream = 0x8000 + 0x400 * ch, control = 0x080 + 0x40 * ch;
    b.write32(stream + 0x20, port);
    b.write32(stream + 0x54, lines);
    b.write32(control + 0x08, static_cast<uint32_t>(table));
    b.write32(control + 0x0C, 0);
    for (unsigned i = 0; i < tables; ++i)
        b.write32(control + 0x10, 1u << 31 | 1);
    b.write32(stream + 0x80, 0);
    b.write32(control, 1);
}

} // namespace camlink_test
