// The CoaXPress control channel of a camera connection: command packets built word by word in a link's transmit
// registers, acknowledges parsed out of the link's receive FIFO (coax or fibre framing), the acknowledge wait
// with the camera's "wait" extension, and the write and read transactions with their retries.
//
// A connection's two packet records are used by one transaction at a time: callers hold the card handle's
// camera lock or run the link bring-up on a single thread.
#pragma once

#include <cxp_board/card_handle.h>

#include <cstdint>

// Where the coax parser stands inside an acknowledge whose words have not all arrived yet, so that the next
// pass goes on from there (the words already read are gone from the FIFO).
struct cxp_rx_progress {
    uint8_t step = 0;           // 0 = searching for a start word (nothing pending)
    uint8_t link = 0;           // the link whose FIFO the pending acknowledge is on
    uint32_t data_words = 0;    // data words of the acknowledge (its size rounded up to whole words)
    uint32_t data_seen = 0;     // data words read so far
};

// One packet record: the transmit record uses write ... tag, address, size, data, card, receive_mode; the receive
// record swap ... tag, ack_code, size, data, crc_status, card, receive_mode and the link scan.
struct cxp_packet {
    uint8_t write = 0;          // transmit: 1 = write command, 0 = read command
    uint8_t swap = 0;           // 1 = data words byte-reversed on the wire (4-byte register access)
    uint8_t link = 0;           // the link that carries the packet (receive: the link read, moved by a scan)
    uint8_t tagged = 0;         // transmit: tagged commands (CoaXPress 2.0 on); receive: the last ack was tagged
    uint8_t tag = 0;            // transmit: the next tag (wraps at 256); receive: tag of the last ack
    uint8_t ack_code = 0;       // receive: code of the last acknowledge
    uint32_t address = 0;       // transmit: camera address
    uint32_t size = 0;          // data size in bytes
    uint32_t data[512] = {};
    uint32_t crc_status = 0;    // receive: 0 = CRC correct
    card_handle* card = nullptr;
    uint32_t receive_mode = 0;  // 512 = fibre receive FIFO, anything else = coax receive FIFO
    uint32_t scan_links = 0;    // receive: non-zero = take acknowledges from every link first_link ... last_link
    uint32_t first_link = 0;
    uint32_t last_link = 0;
    uint8_t sent_tag = 0;       // transmit: tag of the last tagged command sent (its acknowledge carries it)
    cxp_rx_progress progress;   // receive: a partly read coax acknowledge
};

constexpr uint32_t cxp_packet_data_bytes = sizeof(cxp_packet::data);

constexpr uint32_t cxp_fibre_receive_mode = 512;

// Results of the transactions.
enum : int32_t {
    CXP_CTRL_OK = 0,
    CXP_CTRL_NO_ACK = -1,        // no acknowledge after three tries
    CXP_CTRL_ERROR_ACK = -2,     // the camera answered with an error code
    CXP_CTRL_CRC = -3,           // every try of a read failed its CRC check
    CXP_CTRL_LINK_DOWN = -4,     // the link is not answering (idle counter above 1000)
    CXP_CTRL_TOO_LARGE = -7,     // memory access larger than the control payload
};

// Diagnostic lines on standard output (the board tester switches them on; off by default).
void set_cxp_diagnostics(bool on);
bool cxp_diagnostics();

// Builds the command packet in the transmit registers of tx->link and sends it; data words go in one block
// request (one by one when the block request fails). A write larger than the record is not sent.
void send_packet(cxp_packet* tx);
// Reads one acknowledge out of rx->link's coax FIFO (recv_packet) or fibre FIFO (recv_packet_fifo). False when
// none is complete yet; a partly arrived coax acknowledge is finished by a later call.
bool recv_packet(cxp_packet* rx);
bool recv_packet_fifo(cxp_packet* rx);
// Waits for the acknowledge of the command just sent: CXP_CTRL_OK, CXP_CTRL_NO_ACK (none within the budget) or
// CXP_CTRL_ERROR_ACK.
int32_t wait_ack(cxp_packet* tx, cxp_packet* rx);
// Up to three tries of send and wait: CXP_CTRL_OK, CXP_CTRL_NO_ACK, CXP_CTRL_ERROR_ACK, CXP_CTRL_CRC (reads
// only) or CXP_CTRL_LINK_DOWN.
int32_t write_transaction(cxp_packet* tx, cxp_packet* rx);
int32_t read_transaction(cxp_packet* tx, cxp_packet* rx);
// Sends ConnectionReset on the link (no acknowledge awaited) and goes back to untagged packets.
void connection_reset(cxp_packet* tx, uint32_t link);
// Empties the receive FIFO of rx->link, or of first_link ... last_link while scanning.
void clear_link_read_buffer(cxp_packet* rx);

class cxp_device;
// 4-byte bootstrap register access (big-endian on the camera): 0 or a transaction result.
int32_t remote_device_write_reg(cxp_device* camera, uint32_t address, uint32_t value);
int32_t remote_device_read_reg(cxp_device* camera, uint32_t address, uint32_t* value);
