// The card manager: finds the boards once at library start, checks that each booted a usable FPGA design, and
// keeps what it learned per board in the process-wide card table. Also the link configuration codes by which the
// producer names a CXP link set-up.
#pragma once

#include <cxp_driver/pcie_requests.h>

#include <array>
#include <cstdint>
#include <string>

inline constexpr uint32_t kMaxCards = 8;
inline constexpr uint32_t kMaxBoardScan = 128;

// Card identity record, written by the board's maker at offset 0 of the flash information window.
struct card_id_record {
    uint32_t magic;      // kCardIdMagic
    uint32_t offset;     // offset of the record's data in the window
    uint32_t length;     // bytes of the record (216)
    char vendor[64];     // NUL-terminated (read up to the field's end when not)
    char model[64];
    uint8_t reserved[68];
    uint64_t checksum;   // sum of the first length / 4 - 2 u32 words, magic included
};
static_assert(sizeof(card_id_record) == 216);

inline constexpr uint32_t kCardIdMagic = 0xFF000165;
inline constexpr uint32_t kFlashInfoWindow = 0x100000;

struct card_entry {
    cxp_driver::PCIE_BOARD_INFO board_info;   // product id cut at its first blank
    cxp_driver::PCIE_FPGA_STATUS fpga_status;
    card_id_record id_record;                 // all zero when the board has none or it failed the check
};

// Filled by enum_cards, read afterwards without a lock.
struct card_table_t {
    uint32_t count = 0;
    std::array<card_entry, kMaxCards> cards{};
};
extern card_table_t card_table;

// The text of a fixed-size char field: up to its first NUL or its end.
std::string bounded_text(const char* field, std::size_t size);
// The card's product id (empty for a position outside the table).
std::string card_product_id(uint32_t card_index);

// The start-up scan. False when no board opens, a board's boot version is not 1 or 2, or a board has no stage-2
// design; the card count is then left as it was.
bool enum_cards();
bool check_card_record(const card_id_record& record);

class CTLSystem;

struct interface_record {
    std::string interface_id;   // board model "(" product id ")"
    std::string vendor;
    std::string model;
    std::string display_model;  // the board information's model text
    uint32_t card_index = 0;
    CTLSystem* system = nullptr;   // set by the system module when it opens the interface
    std::string board_type_text;
    std::string product_id;
    std::string fpga_version_text;   // "major.minor"
    uint32_t board_type = 0;
    uint8_t board_index = 0;
    uint32_t device_count = 1;       // topology code, 1 when the board reports 0
    std::string userset_key;
};
inline constexpr uint32_t kMaxInterfaceRecords = 32;

// One record per card; returns the card count.
uint32_t build_interface_records(CTLSystem* system, std::array<interface_record, kMaxInterfaceRecords>& records);
// Model text of a board type, for cards without an identity record ("" for unknown types).
const char* board_type_model(uint32_t board_type);

// Link configuration code: link count << 16 | speed code; 0 Default, 1 Auto.
enum : uint32_t {
    BR_CXP_1 = 0x28,
    BR_CXP_2 = 0x30,
    BR_CXP_3 = 0x38,
    BR_CXP_5 = 0x40,
    BR_CXP_6 = 0x48,
    BR_CXP_10 = 0x50,
    BR_CXP_12 = 0x58,
};
inline constexpr uint32_t kLinkConfigDefault = 0;
inline constexpr uint32_t kLinkConfigAuto = 1;
constexpr uint32_t link_config_code(uint32_t links, uint32_t speed) { return links << 16 | speed; }

// "Default", "Auto", "CXP6_X4", ... or "Unknown configuration".
const char* link_config_name(uint32_t code);
