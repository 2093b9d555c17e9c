// CoaXPress control packets on the wire: the bytes a link carries between the board and the camera.
//
// A control packet is K27.7 x 4, the packet type byte x 4, for tagged packets the tag byte x 4, the body, the
// CRC (four bytes) and K29.7 x 4. The CRC is CRC-32 with the Ethernet polynomial, seed 0xFFFFFFFF, bits taken
// least significant first and no final inversion, over everything between the type bytes and the CRC (tag
// bytes included); its register value goes on the wire least significant byte first.
//
// Command body (host to camera): command byte (0 read, 1 write), 24-bit size (big-endian), address
// (big-endian), for writes the data bytes padded with zeros to a multiple of 4.
// Acknowledge body (camera to host): code byte x 4; after the codes 0x00 (read done) and 0x04 (wait) only:
// size (big-endian), data padded to a multiple of 4, then the CRC. Acknowledges with other codes carry no
// CRC: their body ends with the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace cxp_sim::wire {

constexpr uint8_t k27_7 = 0xFB; // start of packet
constexpr uint8_t k29_7 = 0xFD; // end of packet

constexpr uint8_t type_command = 2;
constexpr uint8_t type_ack = 3;
constexpr uint8_t type_tagged_command = 5;
constexpr uint8_t type_tagged_ack = 6;

constexpr uint8_t ack_read_done = 0x00;
constexpr uint8_t ack_write_done = 0x01;
constexpr uint8_t ack_wait = 0x04;
constexpr uint8_t ack_invalid_address = 0x40;
constexpr uint8_t ack_invalid_data = 0x41;
constexpr uint8_t ack_invalid_opcode = 0x42;
constexpr uint8_t ack_read_only = 0x43;
constexpr uint8_t ack_write_only = 0x44;
constexpr uint8_t ack_size_too_large = 0x45;
constexpr uint8_t ack_size_mismatch = 0x46;

// CRC register after the bytes (seed 0xFFFFFFFF, no final inversion).
uint32_t crc(const uint8_t* data, std::size_t len, uint32_t reg = 0xFFFFFFFFu);

// ---- Board transmitter -> camera

// Frames the transmit buffer of a link as the board sends it: each word least significant byte first.
std::vector<uint8_t> frame_command(uint8_t type, uint8_t tag, const std::vector<uint32_t>& words);

// A command as the camera decodes it.
struct command {
    bool tagged = false;
    uint8_t tag = 0;
    uint8_t opcode = 0;            // 0 read, 1 write, anything else is invalid
    uint32_t size = 0;             // 24-bit size field
    uint32_t address = 0;
    std::vector<uint8_t> data;     // the data bytes sent (whole words, padding included)
    bool header_complete = false;  // the packet held the command byte, size and address
};

enum class decode_status {
    ok,
    not_a_command, // no start, unknown packet type, no end: the camera ignores the packet
    bad_crc,       // the camera drops it
};

struct decoded_command {
    decode_status status = decode_status::not_a_command;
    command cmd;
};

decoded_command decode_command(const std::vector<uint8_t>& packet);

// ---- Camera -> board receiver

// Builds an acknowledge. `data` is used for the codes 0x00 and 0x04 only (size = data.size()).
std::vector<uint8_t> build_ack(bool tagged, uint8_t tag, uint8_t code, const std::vector<uint8_t>& data);

// Whether an acknowledge of this code carries size, data and CRC.
constexpr bool ack_has_body(uint8_t code) { return code == ack_read_done || code == ack_wait; }

// Flips one bit after the CRC was computed, so that the receiver's check fails (a data bit when there are
// data, else a CRC bit). False when the packet carries no CRC.
bool corrupt_ack(std::vector<uint8_t>& packet);

// The receiver's view of an acknowledge: the words its FIFO stores (four wire bytes a word, the first in
// bits 0-7) in the coax framing (start word, type, tag, code, size, data, CRC status, end word) and in the
// fibre framing (type, tag, code, size, data, CRC word, end word), and whether the CRC was right.
struct received_ack {
    std::vector<uint32_t> coax_words;
    std::vector<uint32_t> fibre_words;
    bool crc_ok = true;
    bool has_crc = false;
};

// Parses an acknowledge as the board's receiver does; nullopt when the bytes are not a well-formed
// acknowledge (the receiver drops them).
std::optional<received_ack> receive_ack(const std::vector<uint8_t>& packet);

} // namespace cxp_sim::wire
