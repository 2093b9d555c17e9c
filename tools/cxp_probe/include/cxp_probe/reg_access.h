// Register editors of the board tester: named registers, each with its address, a value, and Write and Read
// buttons; card_reg_access reaches board registers, camera_reg_access camera registers over the control channel
// through the board library's camera memory access (the card handle's camera connection, under its camera lock).
// A read that fails leaves the value as it was and says "Read failed" beside the register until a read of it
// succeeds.
//
// The register list comes from a JSON document: an array of {"name": text, "address": number or "0x..." text}.
// Without a document, or with an empty list, the window shows nothing. GUI thread only.
#pragma once

#include <ezgui/ezgui.h>

#include <cstdint>
#include <string>
#include <vector>

struct card_handle;
struct cJSON;

class reg_access : public ezgui_com {
public:
    struct entry {
        std::string name;
        uint32_t address;
    };
    static constexpr std::size_t MAX_REGISTERS = 1024;
    static constexpr std::size_t MAX_NAME = 64;

    card_handle* card;
    std::string window_name;   // appended to every widget label ("card", "camera")
    cJSON* document = nullptr;
    std::vector<entry> registers;
    std::vector<int32_t> values;
    std::vector<uint8_t> read_failed;   // one per register entry: its last read failed

    explicit reg_access(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    ~reg_access() override;
    reg_access(const reg_access&) = delete;
    reg_access& operator=(const reg_access&) = delete;

    // Takes a register list; false (nothing kept) for a text that is not such a list or holds more than
    // MAX_REGISTERS entries, a name longer than MAX_NAME or an address that is not a 32-bit number.
    bool load(const char* json_text);
    void draw() override;
    virtual void write(uint32_t address, uint32_t value) = 0;
    // False when the read failed (value untouched).
    virtual bool read(uint32_t address, uint32_t* value) = 0;
};

class card_reg_access : public reg_access {
public:
    using reg_access::reg_access;
    void write(uint32_t address, uint32_t value) override;
    bool read(uint32_t address, uint32_t* value) override;   // fails while the board is not open
};

class camera_reg_access : public reg_access {
public:
    using reg_access::reg_access;
    void write(uint32_t address, uint32_t value) override;
    bool read(uint32_t address, uint32_t* value) override;
};
