// Test helper: a scripted camera behind the in-memory driver stand-in. It collects the command packets that
// software builds in a link's transmit registers and serves the link's receive FIFOs (coax words or whole fibre
// packets) with whatever acknowledges the test pushes. A default responder answers reads and writes from a
// byte memory, like a camera whose registers and memory are one address space.
#pragma once

#include "fake_pcie.h"

#include <cxp_os/event.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace fake_camera_words {
inline constexpr uint32_t start = 0xFBFBFBFB;
inline constexpr uint32_t end = 0xFDFDFDFD;
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
} // namespace fake_camera_words

class fake_camera {
public:
    struct command {
        uint32_t link = 0;
        uint32_t type = 0;                 // 2 command, 5 tagged command
        uint32_t tag = 0;
        std::vector<uint32_t> words;       // as written to the transmit FIFO
        bool write() const { return words.size() >= 1 && (fake_camera_words::swap32(words[0]) >> 24) == 1; }
        uint32_t size() const { return words.empty() ? 0 : fake_camera_words::swap32(words[0]) & 0xFFFFFF; }
        uint32_t address() const { return words.size() < 2 ? 0 : fake_camera_words::swap32(words[1]); }
        // The data bytes of a write, in memory order.
        std::vector<uint8_t> data() const
        {
            std::vector<uint8_t> out;
            for (size_t i = 2; i < words.size(); ++i)
                for (int b = 0; b < 4; ++b)
                    out.push_back(static_cast<uint8_t>(words[i] >> (8 * b)));
            out.resize(std::min<size_t>(out.size(), size()));
            return out;
        }
    };

    // The acknowledge of a command as the coax FIFO holds it (start word to end word).
    static std::vector<uint32_t> ack(const command& c, uint8_t code, const std::vector<uint8_t>& data = {},
                                     uint32_t crc_status = 0, int64_t size_field = -1)
    {
        return ack_words(c.type == 5, static_cast<uint8_t>(c.tag), code, data, crc_status, size_field);
    }
    static std::vector<uint32_t> ack_words(bool tagged, uint8_t tag, uint8_t code, const std::vector<uint8_t>& data,
                                           uint32_t crc_status = 0, int64_t size_field = -1)
    {
        using namespace fake_camera_words;
        auto rep = [](uint8_t b) { return 0x01010101u * b; };
        std::vector<uint32_t> w{start, rep(tagged ? 6 : 3)};
        if (tagged)
            w.push_back(rep(tag));
        w.push_back(rep(code));
        if (code == 0x00 || code == 0x04) {
            w.push_back(swap32(size_field >= 0 ? static_cast<uint32_t>(size_field)
                                               : static_cast<uint32_t>(data.size())));
            for (size_t i = 0; i < data.size(); i += 4) {
                uint32_t v = 0;
                std::memcpy(&v, data.data() + i, std::min<size_t>(4, data.size() - i));
                w.push_back(v);
            }
            w.push_back(crc_status);
        }
        w.push_back(end);
        return w;
    }
    static std::vector<uint8_t> big_endian(uint32_t v)
    {
        return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
    }

    // Installs itself on board `index` of the stand-in. fibre: acknowledges go to the fibre FIFO.
    explicit fake_camera(size_t index, bool fibre = false) : index_(index), fibre_(fibre)
    {
        auto& b = fake_pcie::get().boards.at(index_);
        b.read_hook = [this](uint32_t i, uint32_t& v) { return on_read(i, v); };
        b.write_hook = [this](uint32_t i, uint32_t v) { on_write(i, v); };
        respond = [this](const command& c) { push(c.link, answer_from_memory(c)); };
    }
    ~fake_camera()
    {
        auto& boards = fake_pcie::get().boards;
        if (index_ < boards.size()) {
            boards[index_].read_hook = nullptr;
            boards[index_].write_hook = nullptr;
        }
    }
    fake_camera(const fake_camera&) = delete;
    fake_camera& operator=(const fake_camera&) = delete;

    // Called for every command sent; the default answers from `memory`.
    std::function<void(const command&)> respond;
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
    std::vector<command> commands;
    cxp::os::Event* interrupt = nullptr;   // set for every acknowledge pushed, when given
    std::map<uint32_t, uint32_t> idle;     // per-link idle counters (0 by default)

    // An acknowledge answering the command from memory: read data or write done.
    std::vector<uint32_t> answer_from_memory(const command& c)
    {
        if (c.address() + c.size() > memory.size())
            return ack(c, 0x40);
        if (c.write()) {
            const auto bytes = c.data();
            std::memcpy(memory.data() + c.address(), bytes.data(), bytes.size());
            return ack(c, 0x01);
        }
        return ack(c, 0x00, std::vector<uint8_t>(memory.begin() + c.address(),
                                                 memory.begin() + c.address() + c.size()));
    }

    // Appends acknowledge words to a link's receive FIFO (a whole packet each call on fibre; fibre_crc_bad marks
    // it as failing the board's CRC check).
    void push(uint32_t link, const std::vector<uint32_t>& words, bool fibre_crc_bad = false)
    {
        std::lock_guard lock(mutex_);
        auto& l = links_[link];
        if (fibre_) {
            std::vector<uint32_t> packet(words.begin() + (!words.empty() && words[0] == fake_camera_words::start),
                                         words.end());
            l.fibre.push_back({packet, fibre_crc_bad});
        } else {
            l.coax.insert(l.coax.end(), words.begin(), words.end());
        }
        if (interrupt)
            interrupt->set();
    }
    size_t words_waiting(uint32_t link)
    {
        std::lock_guard lock(mutex_);
        return links_[link].coax.size();
    }
    size_t commands_sent() const { return commands.size(); }

private:
    struct fibre_packet {
        std::vector<uint32_t> words;
        bool crc_bad = false;
    };
    struct link_state {
        std::deque<uint32_t> coax;
        std::deque<fibre_packet> fibre;
        size_t fibre_pos = 0;
        command building;
    };

    static bool link_register(uint32_t index, uint32_t& link, uint32_t& r)
    {
        if (index < 0x1000 || index >= 0x2000)
            return false;
        link = (index - 0x1000) / 0x100;
        r = (index - 0x1000) % 0x100;
        return true;
    }

    bool on_read(uint32_t index, uint32_t& value)
    {
        uint32_t link, r;
        if (!link_register(index, link, r))
            return false;
        std::lock_guard lock(mutex_);
        auto& l = links_[link];
        switch (r) {
        case 0x10:
            value = static_cast<uint32_t>(l.coax.size());
            return true;
        case 0x11:
            value = 0;
            if (!l.coax.empty()) {
                value = l.coax.front();
                l.coax.pop_front();
            }
            return true;
        case 0x34:
            if (fibre_) {
                value = static_cast<uint32_t>(l.fibre.size());
            } else {
                value = 0;
                for (uint32_t w : l.coax)
                    value += w == fake_camera_words::end;
            }
            return true;
        case 0x21:
            value = idle.count(link) ? idle[link] : 0;
            return true;
        case 0x70:
            value = 0;
            if (!l.fibre.empty())
                value = (1u << 16) | (l.fibre.front().crc_bad ? 1u << 17 : 0) |
                        static_cast<uint32_t>(l.fibre.front().words.size());
            return true;
        case 0x73:
            value = 0;
            if (!l.fibre.empty() && l.fibre_pos < l.fibre.front().words.size())
                value = l.fibre.front().words[l.fibre_pos++];
            return true;
        default:
            return false;
        }
    }

    void on_write(uint32_t index, uint32_t value)
    {
        uint32_t link, r;
        if (!link_register(index, link, r))
            return;
        command sent;
        {
            std::lock_guard lock(mutex_);
            auto& l = links_[link];
            switch (r) {
            case 0x12:
                if (value == 1)
                    l.coax.clear();
                return;
            case 0x71:
                l.fibre_pos = 0;
                return;
            case 0x7F:
                if (value == 1) {
                    l.fibre.clear();
                } else if (!l.fibre.empty()) {
                    l.fibre.pop_front();
                }
                l.fibre_pos = 0;
                return;
            case 0x15:
                l.building = command{};
                l.building.link = link;
                return;
            case 0x16:
                l.building.type = value;
                return;
            case 0x17:
                l.building.tag = value;
                return;
            case 0x18:
                l.building.words.push_back(value);
                return;
            case 0x19:
                sent = l.building;
                break;
            default:
                return;
            }
        }
        commands.push_back(sent);
        if (respond)
            respond(sent);
    }

    size_t index_;
    bool fibre_;
    std::mutex mutex_;
    std::map<uint32_t, link_state> links_;
};
