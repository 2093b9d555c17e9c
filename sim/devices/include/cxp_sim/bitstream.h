// Configuration images of the simulated FPGA.
//
// The simulated board does not run real Xilinx bitstreams. Its images use a small format of its own, a sequence
// of big-endian 32-bit words (the configuration port receives file bytes b0 b1 b2 b3 as the word
// b0<<24 | b1<<16 | b2<<8 | b3, so the words below are exactly what reaches the port):
//
//   word 0        magic 0x43564642 ("CVFB")
//   word 1        format version (bits 31-24, currently 1) | image kind (bits 23-16) | PCI device id (bits 15-0)
//   word 2        FPGA version the design reports in board register 0x444
//   word 3        stage-2 id the design reports in board register 0x448 (0 = no variant loaded yet)
//   word 4        topology code the design reports in board register 0x458 (1, 2, 4, 8)
//   words 5-20    variant name, 64 bytes, NUL padded (file byte order)
//   word 21       payload word count N (at most max_payload_words)
//   words 22..    N payload words (filler standing in for configuration frames)
//   last word     CRC-32 (the zlib polynomial) of every byte before it, magic included
//
// Kinds: stage-2 (the static design loaded over PCIe at power-up), clearing (removes the current partial
// region), partial (loads one firmware variant into the cleared region) and full (a whole design, as the boot
// image in flash). Between images the port skips no-operation pad words (0x02000000 and 0x20000000).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cxp_sim {

enum class image_kind : uint8_t { stage2 = 1, clearing = 2, partial = 3, full = 4 };

constexpr uint32_t bitstream_magic = 0x43564642u;
constexpr uint32_t bitstream_format_version = 1;
constexpr uint32_t bitstream_header_words = 22;
constexpr uint32_t bitstream_max_payload_words = 16u * 1024u * 1024u;  // 64 MiB of payload
constexpr uint32_t bitstream_pad_word = 0x02000000u;
constexpr uint32_t bitstream_noop_word = 0x20000000u;
constexpr uint32_t bitstream_variant_bytes = 64;

// The configuration-state word that a loaded stage-2 (or full) design shows in board register 0x420.
constexpr uint32_t config_state_loaded = 0x1ACF9527u;

struct image_header {
    image_kind kind = image_kind::full;
    uint16_t device_id = 0x80;
    uint32_t fpga_version = 0;
    uint32_t stage2_id = 0;
    uint32_t topology = 0;
    std::string variant;  // at most 63 characters when built; parsing keeps up to 64 bytes
};

const char* image_kind_name(image_kind kind);
std::optional<image_kind> image_kind_from_name(std::string_view name);

// The file bytes of one image. payload_words filler words follow the header; their values are a deterministic
// function of the header and the word index, so two builds of the same header are identical.
std::vector<uint8_t> build_image(const image_header& header, uint32_t payload_words);

struct parsed_image {
    image_header header;
    uint32_t payload_words = 0;
};

// Parses a whole image file. Returns nothing and sets `error` for a short file, a bad magic, version or kind,
// a payload count that does not match the file length, or a CRC mismatch.
std::optional<parsed_image> parse_image(const std::vector<uint8_t>& bytes, std::string* error = nullptr);

// CRC-32 (zlib) of big-endian words, for streaming checks.
uint32_t crc32_update(uint32_t crc, uint32_t big_endian_word);

} // namespace cxp_sim
