// The CoaXPress control channel: command packets, acknowledge parsers, the acknowledge wait and the
// transactions with their retries.
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_control.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> g_diagnostics{false};

// Per-link registers of the control channel (per-link bank).
constexpr uint32_t lk_rx_words = 0x10;      // coax receive FIFO: words waiting (bits 0-15)
constexpr uint32_t lk_rx_word = 0x11;       // coax receive FIFO: next word
constexpr uint32_t lk_rx_reset = 0x12;      // coax receive FIFO reset: 1, then 0
constexpr uint32_t lk_tx_open = 0x15;
constexpr uint32_t lk_tx_type = 0x16;
constexpr uint32_t lk_tx_tag = 0x17;
constexpr uint32_t lk_tx_word = 0x18;
constexpr uint32_t lk_tx_send = 0x19;
constexpr uint32_t lk_idle = 0x21;          // idle counter; above 1000 the camera is not answering
constexpr uint32_t lk_rx_packets = 0x34;    // packets waiting (bits 0-15)
constexpr uint32_t lk_fibre_status = 0x70;  // bit 16 packet ready, bit 17 CRC error, bits 0-15 words
constexpr uint32_t lk_fibre_start = 0x71;
constexpr uint32_t lk_fibre_word = 0x73;
constexpr uint32_t lk_fibre_control = 0x7F; // 0 after a packet, 1 empties the FIFO

constexpr uint32_t packet_type_command = 2;
constexpr uint32_t packet_type_tagged_command = 5;
constexpr uint32_t ack_type = 3;
constexpr uint32_t ack_type_tagged = 6;
constexpr uint32_t start_word = 0xFBFBFBFB;
constexpr uint32_t end_word = 0xFDFDFDFD;

constexpr uint8_t ack_read_done = 0x00;
constexpr uint8_t ack_write_done = 0x01;
constexpr uint8_t ack_wait = 0x04;
constexpr uint8_t ack_final_error = 0x40;

constexpr uint32_t initial_budget = 200;      // passes (about ms) before a command counts as unanswered
constexpr uint32_t max_budget = 10200;        // the most that wait acknowledges can extend it to
constexpr uint32_t deadline_slack_ms = 200;   // on top of the budget for the time the passes themselves take
constexpr int tries = 3;
constexpr uint32_t max_words = sizeof(cxp_packet::data) / sizeof(uint32_t);

constexpr uint32_t bootstrap_connection_reset = 0x4000;

constexpr uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

bool fibre(const cxp_packet* rx) { return rx->receive_mode == cxp_fibre_receive_mode; }

bool ack_event_valid(const card_handle* card) { return card->ack_event && card->ack_event->valid(); }

// Parser steps; 0 (searching) is cxp_rx_progress's idle value.
enum : uint8_t { step_search = 0, step_type, step_tag, step_code, step_size, step_data, step_crc, step_end };

void begin_ack(cxp_packet* rx, cxp_rx_progress& p)
{
    rx->size = 0;
    rx->crc_status = 0;
    p.data_words = 0;
    p.data_seen = 0;
    p.step = step_type;
}

// Feeds one word of an acknowledge's body (type word to CRC status). False when the type is not an
// acknowledge's; p.step becomes step_end once the body is complete.
bool feed_body(cxp_packet* rx, cxp_rx_progress& p, uint32_t word, bool fibre_framing, uint32_t fibre_status)
{
    switch (p.step) {
    case step_type:
        if ((word & 0xFF) == ack_type) {
            rx->tagged = 0;
            p.step = step_code;
        } else if ((word & 0xFF) == ack_type_tagged) {
            rx->tagged = 1;
            p.step = step_tag;
        } else {
            return false;
        }
        return true;
    case step_tag:
        rx->tag = static_cast<uint8_t>(word);
        p.step = step_code;
        return true;
    case step_code:
        rx->ack_code = static_cast<uint8_t>(word);
        p.step = rx->ack_code == ack_read_done || rx->ack_code == ack_wait ? step_size : step_end;
        return true;
    case step_size:
        rx->size = swap32(word);
        // Data travels in whole words: a size that is not a multiple of 4 is padded to the next word.
        p.data_words = static_cast<uint32_t>((uint64_t{rx->size} + 3) / 4);
        p.data_seen = 0;
        p.step = p.data_words ? step_data : step_crc;
        return true;
    case step_data:
        if (p.data_seen < max_words)
            rx->data[p.data_seen] = word;
        if (++p.data_seen == p.data_words)
            p.step = step_crc;
        return true;
    case step_crc:
        rx->crc_status = fibre_framing ? ((fibre_status >> 17) & 1) : word;
        p.step = step_end;
        return true;
    default:
        return false;
    }
}

void finish_ack(cxp_packet* rx, const cxp_rx_progress& p)
{
    if (!rx->swap)
        return;
    const uint32_t stored = std::min(p.data_words, max_words);
    for (uint32_t i = 0; i < stored; ++i)
        rx->data[i] = swap32(rx->data[i]);
}

int32_t transaction(cxp_packet* tx, cxp_packet* rx, bool write)
{
    if (!tx || !rx || !rx->card || !tx->card)
        return CXP_CTRL_NO_ACK;
    card_handle* card = rx->card;
    if (ack_event_valid(card) && read_link_reg(card, rx->link, lk_idle) > 1000)
        return CXP_CTRL_LINK_DOWN;
    tx->write = write ? 1 : 0;
    clear_link_read_buffer(rx);
    int crc_failures = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        send_packet(tx);
        const int32_t r = wait_ack(tx, rx);
        if (r == CXP_CTRL_OK) {
            if (write || rx->crc_status == 0)
                return CXP_CTRL_OK;
            ++crc_failures;
            if (g_diagnostics)
                std::printf("Read cmd CRC check failed %d !\n", crc_failures);
            continue;
        }
        if (r == CXP_CTRL_ERROR_ACK && rx->ack_code == ack_final_error)
            return CXP_CTRL_ERROR_ACK;
    }
    return !write && crc_failures == tries ? CXP_CTRL_CRC : CXP_CTRL_NO_ACK;
}

} // namespace

void set_cxp_diagnostics(bool on)
{
    g_diagnostics = on;
}

bool cxp_diagnostics()
{
    return g_diagnostics;
}

void send_packet(cxp_packet* tx)
{
    if (!tx || !card_is_open(tx->card))
        return;
    const uint32_t data_words = tx->write ? static_cast<uint32_t>((uint64_t{tx->size} + 3) / 4) : 0;
    if (data_words > max_words || tx->size > 0xFFFFFF)
        return;   // does not fit the record (or the command's 24-bit size field): never sent
    card_handle* card = tx->card;
    const uint32_t link = tx->link;
    write_link_reg(card, link, lk_tx_open, 1);
    write_link_reg(card, link, lk_tx_type, tx->tagged ? packet_type_tagged_command : packet_type_command);
    if (tx->tagged) {
        write_link_reg(card, link, lk_tx_tag, tx->tag);
        tx->sent_tag = tx->tag;
        ++tx->tag;
    }
    write_link_reg(card, link, lk_tx_word, swap32((uint32_t{tx->write} << 24) + tx->size));
    write_link_reg(card, link, lk_tx_word, swap32(tx->address));
    if (data_words) {
        uint32_t words[max_words];
        for (uint32_t i = 0; i < data_words; ++i)
            words[i] = tx->swap ? swap32(tx->data[i]) : tx->data[i];
        const uint32_t fifo = cxp_reg::link_bank_base + link * cxp_reg::link_bank_stride + lk_tx_word;
        if (!ioctl_write_block(card, fifo, words, data_words, 0))
            for (uint32_t i = 0; i < data_words; ++i)
                write_link_reg(card, link, lk_tx_word, words[i]);
    }
    write_link_reg(card, link, lk_tx_send, 1);
}

bool recv_packet(cxp_packet* rx)
{
    if (!rx || !card_is_open(rx->card))
        return false;
    card_handle* card = rx->card;
    cxp_rx_progress& p = rx->progress;
    if (p.step != step_search && p.link != rx->link)
        p = cxp_rx_progress{};   // a part-read acknowledge of another link is given up
    if (p.step == step_search) {
        rx->size = 0;
        rx->crc_status = 0;
    }
    uint32_t count = read_link_reg(card, rx->link, lk_rx_words) & 0xFFFF;
    while (count--) {
        const uint32_t word = read_link_reg(card, rx->link, lk_rx_word);
        switch (p.step) {
        case step_search:
            if (word == start_word) {
                begin_ack(rx, p);
                p.link = rx->link;
            }
            break;
        case step_end:
            if (word == end_word) {
                finish_ack(rx, p);
                p = cxp_rx_progress{};
                return true;
            }
            p.step = step_search;
            if (word == start_word)
                begin_ack(rx, p);
            break;
        default:
            if (p.step == step_type && word == start_word)
                break;   // a repeated start word: the type word is still to come
            if (!feed_body(rx, p, word, false, 0))
                p.step = step_search;
            break;
        }
    }
    return false;
}

bool recv_packet_fifo(cxp_packet* rx)
{
    if (!rx || !card_is_open(rx->card))
        return false;
    card_handle* card = rx->card;
    const uint32_t status = read_link_reg(card, rx->link, lk_fibre_status);
    if (!(status & (1u << 16)))
        return false;
    cxp_rx_progress p;
    begin_ack(rx, p);
    write_link_reg(card, rx->link, lk_fibre_start, 0);
    const uint32_t count = status & 0xFFFF;
    bool error = false, ended = false;
    for (uint32_t i = 0; i < count && !error && !ended; ++i) {
        const uint32_t word = read_link_reg(card, rx->link, lk_fibre_word);
        if (p.step == step_end)
            ended = word == end_word, error = !ended;
        else
            error = !feed_body(rx, p, word, true, status);
    }
    write_link_reg(card, rx->link, lk_fibre_control, 0);
    if (error || !ended)
        return false;
    finish_ack(rx, p);
    return true;
}

int32_t wait_ack(cxp_packet* tx, cxp_packet* rx)
{
    using clock = std::chrono::steady_clock;
    if (!tx || !rx || !card_is_open(rx->card))
        return CXP_CTRL_NO_ACK;
    card_handle* card = rx->card;
    uint32_t budget = initial_budget;
    // One deadline for the whole wait, however the camera answers: the budget in milliseconds plus slack.
    const auto start = clock::now();
    auto deadline = [&] { return start + std::chrono::milliseconds(budget + deadline_slack_ms); };

    for (uint32_t pass = 0; pass < budget; ++pass) {
        if (!ack_event_valid(card)) {
            sleep_ms(1);
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - clock::now());
            const auto wait = std::min(left, std::chrono::milliseconds(budget));
            if (wait.count() <= 0 || card->ack_event->wait(wait) != cxp::os::WaitResult::signalled)
                break;
        }
        const uint32_t first = rx->scan_links ? rx->first_link : rx->link;
        const uint32_t last = rx->scan_links ? rx->last_link : rx->link;
        for (uint32_t link = first; link <= last && link < 256; ++link) {
            rx->link = static_cast<uint8_t>(link);
            const uint32_t packets = read_link_reg(card, link, lk_rx_packets) & 0xFFFF;
            for (uint32_t i = 0; i < packets; ++i) {
                if (!(fibre(rx) ? recv_packet_fifo(rx) : recv_packet(rx)))
                    break;
                if (tx->tagged && rx->tagged && rx->tag != tx->sent_tag)
                    continue;   // the acknowledge of another command
                const uint8_t code = rx->ack_code;
                if ((tx->write && code == ack_write_done) || (!tx->write && code == ack_read_done)) {
                    // Fewer data bytes than asked for: the try failed, the rest of the buffer would be stale.
                    if (!tx->write && rx->size < tx->size)
                        return CXP_CTRL_NO_ACK;
                    return CXP_CTRL_OK;
                }
                if (code == ack_wait) {
                    const uint32_t ms = rx->size >= 4 ? (rx->swap ? rx->data[0] : swap32(rx->data[0])) : 0;
                    if (g_diagnostics)
                        std::printf("Acknowledgment message wait: %d ms \n", static_cast<int>(ms));
                    if (uint64_t{budget} + ms > max_budget) {
                        std::printf("[WARING] Camera Ack message show: wait %u ms !\n", ms);
                        budget = max_budget;
                    } else {
                        budget += ms;
                        if (g_diagnostics)
                            std::printf("[WARING] Camera Ack message show: wait %u ms \n", ms);
                    }
                } else if (code > ack_wait) {
                    if (g_diagnostics)
                        std::printf("Cmd Ack error is 0x%02X \n", code);
                    return CXP_CTRL_ERROR_ACK;
                }
            }
        }
        if (clock::now() >= deadline())
            break;
    }
    if (g_diagnostics)
        std::printf(tx->write ? "Write cmd failed!\n" : "Read cmd failed!\n");
    return CXP_CTRL_NO_ACK;
}

int32_t write_transaction(cxp_packet* tx, cxp_packet* rx)
{
    return transaction(tx, rx, true);
}

int32_t read_transaction(cxp_packet* tx, cxp_packet* rx)
{
    return transaction(tx, rx, false);
}

void connection_reset(cxp_packet* tx, uint32_t link)
{
    if (!tx)
        return;
    tx->tagged = 0;
    tx->tag = 0;
    tx->write = 1;
    tx->swap = 1;
    tx->link = static_cast<uint8_t>(link);
    tx->address = bootstrap_connection_reset;
    tx->size = 4;
    tx->data[0] = 1;
    send_packet(tx);
}

void clear_link_read_buffer(cxp_packet* rx)
{
    if (!rx)
        return;
    rx->progress = cxp_rx_progress{};
    if (!card_is_open(rx->card))
        return;
    card_handle* card = rx->card;
    const uint32_t first = rx->scan_links ? rx->first_link : rx->link;
    const uint32_t last = rx->scan_links ? rx->last_link : rx->link;
    for (uint32_t link = first; link <= last && link < 256; ++link) {
        if (g_diagnostics) {
            const uint32_t packets = read_link_reg(card, link, lk_rx_packets) & 0xFFFF;
            const uint32_t words = read_link_reg(card, link, fibre(rx) ? lk_fibre_status : lk_rx_words) & 0xFFFF;
            if (packets || words) {
                std::printf("Clear Link %d Read Buffer Packets num : %d \n", static_cast<int>(link),
                            static_cast<int>(packets));
                std::printf("Clear Link %d Read Buffer Dword num: %d \n", static_cast<int>(link),
                            static_cast<int>(words));
            }
        }
        if (!fibre(rx)) {
            write_link_reg(card, link, lk_rx_reset, 1);
            write_link_reg(card, link, lk_rx_reset, 0);
        }
    }
    if (fibre(rx))
        write_link_reg(card, first, lk_fibre_control, 1);
}

int32_t remote_device_write_reg(cxp_device* camera, uint32_t address, uint32_t value)
{
    if (!camera)
        return CXP_CTRL_NO_ACK;
    camera->tx.address = address;
    camera->tx.size = 4;
    camera->tx.data[0] = value;
    camera->tx.swap = 1;
    camera->rx.swap = 1;
    return write_transaction(&camera->tx, &camera->rx);
}

int32_t remote_device_read_reg(cxp_device* camera, uint32_t address, uint32_t* value)
{
    if (!camera)
        return CXP_CTRL_NO_ACK;
    camera->tx.address = address;
    camera->tx.size = 4;
    camera->tx.swap = 1;
    camera->rx.swap = 1;
    const int32_t r = read_transaction(&camera->tx, &camera->rx);
    if (r == CXP_CTRL_OK && value)
        *value = camera->rx.data[0];
    return r;
}

int32_t cxp_device::write_mem(uint32_t address, const void* data, uint32_t size, bool swap)
{
    if (size > discovery_.control_payload_size || size > cxp_packet_data_bytes)
        return CXP_CTRL_TOO_LARGE;
    if (size && !data)
        return CXP_CTRL_NO_ACK;
    const uint32_t whole = size / 4, rest = size % 4;
    if (whole)
        std::memcpy(tx.data, data, whole * 4);
    if (rest) {
        tx.data[whole] = 0;
        std::memcpy(&tx.data[whole], static_cast<const uint8_t*>(data) + whole * 4, rest);
    }
    tx.address = address;
    tx.size = size;
    tx.swap = swap ? 1 : 0;
    rx.swap = tx.swap;
    return write_transaction(&tx, &rx);
}

int32_t cxp_device::read_mem(uint32_t address, void* buffer, uint32_t size, bool swap)
{
    if (size > discovery_.control_payload_size || size > cxp_packet_data_bytes)
        return CXP_CTRL_TOO_LARGE;
    if (size && !buffer)
        return CXP_CTRL_NO_ACK;
    tx.address = address;
    tx.size = size;
    tx.swap = swap ? 1 : 0;
    rx.swap = tx.swap;
    const int32_t r = read_transaction(&tx, &rx);
    // The bytes go to the caller whatever the result (the caller reads the result first).
    if (size)
        std::memcpy(buffer, rx.data, size);
    return r;
}
