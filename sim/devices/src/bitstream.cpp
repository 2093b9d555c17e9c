/*
 * Builds and checks FPGA configuration images in memory: a fixed header, a generated payload and a
 * closing CRC-32, all as big-endian 32-bit words. build_image and parse_image are two halves of
 * one layout, so a field moved in one must move in the other. The CRC can also be computed word by
 * word with crc32_update. Nothing is kept between calls.
 */
#include "cxp_sim/bitstream.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace cxp_sim {

namespace {

void put_be(std::vector<uint8_t>& out, uint32_t word)
{
    out.push_back(static_cast<uint8_t>(word >> 24));
    out.push_back(static_cast<uint8_t>(word >> 16));
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(static_cast<uint8_t>(word));
}

uint32_t get_be(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Stores the reason if the caller gave a string. Callers in parse_image discard the false result
// through a comma expression and return nullopt.
bool fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

const char* image_kind_name(image_kind kind)
{
    switch (kind) {
    case image_kind::stage2: return "stage2";
    case image_kind::clearing: return "clearing";
    case image_kind::partial: return "partial";
    case image_kind::full: return "full";
    }
    return "unknown";
}

// Compares against image_kind_name, so both directions share one spelling; a new kind has to join
// this list as well as the switch there.
std::optional<image_kind> image_kind_from_name(std::string_view name)
{
    for (auto k : {image_kind::stage2, image_kind::clearing, image_kind::partial, image_kind::full})
        if (name == image_kind_name(k))
            return k;
    return std::nullopt;
}

// Start with crc 0 and pass each result back in. The word is split high byte first, as put_be
// stores it, so the running value equals one crc32 over the same bytes.
uint32_t crc32_update(uint32_t crc, uint32_t word)
{
    const uint8_t b[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    return static_cast<uint32_t>(::crc32(crc, b, 4));
}

std::vector<uint8_t> build_image(const image_header& h, uint32_t payload_words)
{
    if (h.variant.size() > bitstream_variant_bytes)
        throw std::invalid_argument("variant name longer than 64 bytes");
    if (payload_words > bitstream_max_payload_words)
        throw std::invalid_argument("payload too large");
    std::vector<uint8_t> out;
    out.reserve((bitstream_header_words + payload_words + 1) * 4);
    put_be(out, bitstream_magic);
    put_be(out, bitstream_format_version << 24 | uint32_t{static_cast<uint8_t>(h.kind)} << 16 | h.device_id);
    put_be(out, h.fpga_version);
    put_be(out, h.stage2_id);
    put_be(out, h.topology);
    // Zero filling pads short names with NULs; a 64-byte name fills the field and has no
    // terminator.
    uint8_t name[bitstream_variant_bytes] = {};
    std::memcpy(name, h.variant.data(), h.variant.size());
    out.insert(out.end(), name, name + sizeof name);
    put_be(out, payload_words);
    // Filler: a simple generator seeded by the header, so images of different designs differ throughout.
    uint32_t x = h.stage2_id * 2654435761u ^ h.fpga_version ^ uint32_t{static_cast<uint8_t>(h.kind)} << 8 ^ h.device_id;
    for (uint32_t i = 0; i < payload_words; ++i) {
        x = x * 1664525u + 1013904223u;
        put_be(out, x);
    }
    // The checksum covers every byte so far, magic included, and is computed before its own word
    // is appended.
    put_be(out, static_cast<uint32_t>(::crc32(0, out.data(), static_cast<uInt>(out.size()))));
    return out;
}

std::optional<parsed_image> parse_image(const std::vector<uint8_t>& bytes, std::string* error)
{
    const size_t min_size = (bitstream_header_words + 1) * 4;
    // Guarantees that the fixed-offset header reads below stay inside the buffer.
    if (bytes.size() < min_size || bytes.size() % 4 != 0)
        return fail(error, "image size " + std::to_string(bytes.size()) + " is not a whole image"), std::nullopt;
    const uint8_t* p = bytes.data();
    if (get_be(p) != bitstream_magic)
        return fail(error, "bad magic"), std::nullopt;
    const uint32_t w1 = get_be(p + 4);
    if (w1 >> 24 != bitstream_format_version)
        return fail(error, "unknown format version"), std::nullopt;
    const uint32_t kind = (w1 >> 16) & 0xFF;
    if (kind < 1 || kind > 4)
        return fail(error, "unknown image kind"), std::nullopt;
    parsed_image r;
    r.header.kind = static_cast<image_kind>(kind);
    r.header.device_id = static_cast<uint16_t>(w1);
    r.header.fpga_version = get_be(p + 8);
    r.header.stage2_id = get_be(p + 12);
    r.header.topology = get_be(p + 16);
    const char* name = reinterpret_cast<const char*>(p + 20);
    // strnlen stops at the field's end, since a full-length name carries no NUL.
    r.header.variant.assign(name, strnlen(name, bitstream_variant_bytes));
    r.payload_words = get_be(p + 84);
    // The count must account for the exact size: 64 payload words need (22 + 64 + 1) * 4 = 348
    // bytes. The 64-bit sum cannot wrap on a huge count.
    if (r.payload_words > bitstream_max_payload_words ||
        bytes.size() != (bitstream_header_words + uint64_t{r.payload_words} + 1) * 4)
        return fail(error, "payload count does not match the file length"), std::nullopt;
    const size_t body = bytes.size() - 4;
    if (static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(body))) != get_be(p + body))
        return fail(error, "CRC mismatch"), std::nullopt;
    return r;
}

} // namespace cxp_sim
