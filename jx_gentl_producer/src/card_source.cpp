#include "card_source.h"

#include "gentl_base.h"

#include <mutex>

namespace cxp::producer {
namespace {

// The board library's card enumeration is not part of this build yet: no board can be opened.
bool board_enumerate() {
    GENTL_LOG2(LOG_ERROR, "\xCE\xDE\xB7\xA8\xB4\xB4\xBD\xA8 PCIe \xC9\xE8\xB1\xB8!\n", "Can't create PCIe Device!\n");
    return false;
}

uint32_t board_build_records(CardInterfaceRecord* /*records*/, uint32_t /*max*/) { return 0; }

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
    g_source = source.enumerate && source.build_records ? source : default_card_source();
    return before;
}

bool enumerate_cards() { return current().enumerate(); }

uint32_t build_interface_records(CardInterfaceRecord* records, uint32_t max) {
    return current().build_records(records, max);
}

}  // namespace cxp::producer
