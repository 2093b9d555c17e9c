// CoaXPress control packets on the wire.
#include "cxp_wire.h"

#include <array>

namespace cxp_sim::wire {
namespace {

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int b = 0; b < 8; ++b)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

void put4x(std::vector<uint8_t>& out, uint8_t b) { out.insert(out.end(), 4, b); }

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Reads a character sent four times; the receiver takes the majority so that one bad copy is tolerated.
bool take4x(const std::vector<uint8_t>& in, std::size_t& at, uint8_t& out)
{
    if (in.size() - at < 4)
        return false;
    const uint8_t a = in[at], b = in[at + 1], c = in[at + 2], d = in[at + 3];
    out = static_cast<uint8_t>((a & b & c) | (a & b & d) | (a & c & d) | (b & c & d));
    at += 4;
    return true;
}

constexpr uint32_t rep4(uint8_t b) { return 0x01010101u * b; }

// Appends the CRC of everything after the type characters (offset 8: past K27.7 x 4 and type x 4).
void append_crc(std::vector<uint8_t>& packet) { put_le32(packet, crc(packet.data() + 8, packet.size() - 8)); }

} // namespace

uint32_t crc(const uint8_t* data, std::size_t len, uint32_t reg)
{
    for (std::size_t i = 0; i < len; ++i)
        reg = crc_table[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

std::vector<uint8_t> frame_command(uint8_t type, uint8_t tag, const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> p;
    p.reserve(28 + 4 * words.size());
    put4x(p, k27_7);
    put4x(p, type);
    if (type == type_tagged_command)
        put4x(p, tag);
    for (uint32_t w : words)
        put_le32(p, w);
    append_crc(p);
    put4x(p, k29_7);
    return p;
}

decoded_command decode_command(const std::vector<uint8_t>& packet)
{
    decoded_command out;
    std::size_t at = 0;
    uint8_t start = 0, type = 0;
    if (!take4x(packet, at, start) || start != k27_7 || !take4x(packet, at, type))
        return out;
    if (type != type_command && type != type_tagged_command)
        return out;
    command& c = out.cmd;
    c.tagged = type == type_tagged_command;
    if (c.tagged && !take4x(packet, at, c.tag))
        return out;
    // Body, CRC and end characters: the end is the last four bytes.
    if (packet.size() < at + 8 || (packet.size() - at) % 4 != 0)
        return out;
    std::size_t end_at = packet.size() - 4;
    std::size_t e = end_at;
    uint8_t end = 0;
    if (!take4x(packet, e, end) || end != k29_7)
        return out;
    const std::size_t crc_at = end_at - 4;
    if (crc(packet.data() + 8, crc_at - 8) != le32(packet.data() + crc_at)) {
        out.status = decode_status::bad_crc;
        return out;
    }
    out.status = decode_status::ok;
    const std::size_t body = crc_at - at;
    if (body >= 8) {
        const uint32_t head = be32(packet.data() + at);
        c.opcode = static_cast<uint8_t>(head >> 24);
        c.size = head & 0xFFFFFFu;
        c.address = be32(packet.data() + at + 4);
        c.header_complete = true;
        c.data.assign(packet.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      packet.begin() + static_cast<std::ptrdiff_t>(crc_at));
    } else if (body >= 4) {
        c.opcode = packet[at];
        c.size = be32(packet.data() + at) & 0xFFFFFFu;
    }
    return out;
}

std::vector<uint8_t> build_ack(bool tagged, uint8_t tag, uint8_t code, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> p;
    p.reserve(32 + data.size());
    put4x(p, k27_7);
    put4x(p, tagged ? type_tagged_ack : type_ack);
    if (tagged)
        put4x(p, tag);
    put4x(p, code);
    if (ack_has_body(code)) {
        put_be32(p, static_cast<uint32_t>(data.size()));
        p.insert(p.end(), data.begin(), data.end());
        p.insert(p.end(), (4 - data.size() % 4) % 4, 0);
        append_crc(p);
    }
    put4x(p, k29_7);
    return p;
}

bool corrupt_ack(std::vector<uint8_t>& packet)
{
    // Layout: start 4, type 4, [tag 4], code 4, size 4, data, CRC 4, end 4.
    if (packet.size() < 8)
        return false;
    const bool tagged = packet[4] == type_tagged_ack;
    const std::size_t code_at = tagged ? 12 : 8;
    if (packet.size() < code_at + 16 || !ack_has_body(packet[code_at]))
        return false;
    const std::size_t data_at = code_at + 8;
    const std::size_t crc_at = packet.size() - 8;
    if (crc_at > data_at)
        packet[crc_at - 1] ^= 0x01; // last data byte sent (a padding byte when the size is not a multiple of 4)
    else
        packet[crc_at] ^= 0x01;
    return true;
}

std::optional<received_ack> receive_ack(const std::vector<uint8_t>& packet)
{
    std::size_t at = 0;
    uint8_t start = 0, type = 0, tag = 0, code = 0;
    if (!take4x(packet, at, start) || start != k27_7 || !take4x(packet, at, type))
        return std::nullopt;
    if (type != type_ack && type != type_tagged_ack)
        return std::nullopt;
    received_ack r;
    std::vector<uint32_t> body; // words between the type word and the CRC, as stored
    if (type == type_tagged_ack) {
        if (!take4x(packet, at, tag))
            return std::nullopt;
        body.push_back(rep4(tag));
    }
    if (!take4x(packet, at, code))
        return std::nullopt;
    body.push_back(rep4(code));
    uint32_t crc_word = 0;
    if (ack_has_body(code)) {
        if (packet.size() - at < 4)
            return std::nullopt;
        const uint32_t size = be32(packet.data() + at);
        const std::size_t padded = (static_cast<std::size_t>(size) + 3) / 4 * 4;
        if (packet.size() - at < 4 + padded + 4)
            return std::nullopt;
        for (std::size_t i = at; i < at + 4 + padded; i += 4)
            body.push_back(le32(packet.data() + i));
        at += 4 + padded;
        crc_word = le32(packet.data() + at);
        r.has_crc = true;
        r.crc_ok = crc(packet.data() + 8, at - 8) == crc_word;
        at += 4;
    }
    uint8_t end = 0;
    if (!take4x(packet, at, end) || end != k29_7 || at != packet.size())
        return std::nullopt;

    const uint32_t type_word = rep4(type);
    r.coax_words.reserve(body.size() + 4);
    r.coax_words.push_back(rep4(k27_7));
    r.coax_words.push_back(type_word);
    r.coax_words.insert(r.coax_words.end(), body.begin(), body.end());
    if (r.has_crc)
        r.coax_words.push_back(r.crc_ok ? 0u : 1u);
    r.coax_words.push_back(rep4(k29_7));

    r.fibre_words.reserve(body.size() + 3);
    r.fibre_words.push_back(type_word);
    r.fibre_words.insert(r.fibre_words.end(), body.begin(), body.end());
    if (r.has_crc)
        r.fibre_words.push_back(crc_word);
    r.fibre_words.push_back(rep4(k29_7));
    return r;
}

} // namespace cxp_sim::wire
