/*
 * Sends card enumeration and record building through a replaceable pair of functions, which starts
 * out as the board library's. Each call takes a copy of the pair under the mutex and runs it after
 * the lock is released. A source installed meanwhile therefore counts from the next call on.
 */
#include "card_source.h"

#include "gentl_base.h"

#include <cxp_board/board_log.h>
#include <cxp_board/card_manager.h>

#include <algorithm>
#include <array>
#include <memory>

#include <mutex>

namespace cxp::producer {
namespace {

// The board library's log lines go through the producer's log.
void board_sink(int level, int language, const char* text) {
    // The fixed "%s" keeps percent signs in the text from being read as format codes.
    gentl_log(level, language, nullptr, 0, "%s", text);
}

bool board_enumerate() {
    // The sink goes in first, so that lines logged during the enumeration reach it.
    set_board_log_sink(&board_sink);
    return enum_cards();
}

uint32_t board_build_records(CardInterfaceRecord* records, uint32_t max) {
    // The leading :: picks the board library's constant; the bare name would be the producer's
    // own.
    auto board_records = std::make_unique<std::array<interface_record, ::kMaxInterfaceRecords>>();
    const uint32_t count = std::min<uint32_t>(::build_interface_records(nullptr, *board_records), max);
    for (uint32_t i = 0; i < count && i < board_records->size(); ++i) {
        const interface_record& from = (*board_records)[i];
        CardInterfaceRecord& to = records[i];
        // owning_system is not set in this loop and keeps the value the caller's record had.
        to.interface_id = from.interface_id;
        to.vendor = from.vendor;
        to.model = from.model;
        to.display_model = from.display_model;
        to.card_index = from.card_index;
        to.board_type_text = from.board_type_text;
        to.product_id = from.product_id;
        to.fpga_version = from.fpga_version_text;
        to.board_type = from.board_type;
        to.board_index = from.board_index;
        to.device_count = from.device_count;
        to.user_set_key = from.userset_key;
    }
    return count;
}

std::mutex g_mutex;
CardSource g_source{&board_enumerate, &board_build_records};

CardSource current() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_source;
}

}  // namespace

CardSource default_card_source() { return CardSource{&board_enumerate, &board_build_records}; }

CardSource set_card_source(CardSource source) {
    std::lock_guard<std::mutex> hold(g_mutex);
    CardSource before = g_source;
    // A source lacking either function installs the default instead, so current() has no null
    // pointer to hand out.
    g_source = source.enumerate && source.build_records ? source : default_card_source();
    return before;
}

bool enumerate_cards() { return current().enumerate(); }

uint32_t build_interface_records(CardInterfaceRecord* records, uint32_t max) {
    return current().build_records(records, max);
}

}  // namespace cxp::producer
