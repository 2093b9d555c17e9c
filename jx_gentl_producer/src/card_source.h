// Where the system module learns about the boards: the card enumeration run at library start and the
// interface records built from its table.
#pragma once

#include <cstdint>
#include <string>

namespace cxp::producer {

class CTLSystem;

// What the producer keeps of one board found at start-up.
struct CardInterfaceRecord {
    std::string interface_id;   // "<model>(<product id>)"
    std::string vendor;
    std::string model;
    std::string display_model;
    uint32_t card_index = 0;
    CTLSystem* owning_system = nullptr;
    std::string board_type_text;
    std::string product_id;
    std::string fpga_version;
    uint32_t board_type = 0;
    uint8_t board_index = 0;
    uint32_t device_count = 1;  // topology code: 1, 2, 4 or 8
    std::string user_set_key;
};

inline constexpr uint32_t kMaxInterfaceRecords = 32;

// The two calls into the board library. Tests install their own source.
struct CardSource {
    bool (*enumerate)();                                                    // false fails the start
    uint32_t (*build_records)(CardInterfaceRecord* records, uint32_t max);  // returns the card count
};

CardSource default_card_source();
// Installs a source for later calls; returns the one installed before.
CardSource set_card_source(CardSource source);

bool enumerate_cards();
uint32_t build_interface_records(CardInterfaceRecord* records, uint32_t max);

}  // namespace cxp::producer
