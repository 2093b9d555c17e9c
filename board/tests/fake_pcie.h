// A stand-in for the driver-interface wrappers: boards kept in memory, every request recorded, failures on
// demand. Lets the library above the wrappers be tested without a driver host.
#pragma once

#include <cxp_driver/pcie_requests.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake_pcie {

struct board {
    cxp_driver::PCIE_BOARD_INFO info{};
    cxp_driver::PCIE_FPGA_STATUS status{};
    std::vector<uint8_t> flash;   // start of the information window; a read past it fails
    std::map<uint32_t, uint32_t> regs;
    std::set<uint32_t> event_slots;
    // Registers with behaviour (FIFOs, strobes): a read hook that returns true answers the read itself; the
    // write hook sees every register write (single or block) after it is stored.
    std::function<bool(uint32_t index, uint32_t& value)> read_hook;
    std::function<void(uint32_t index, uint32_t value)> write_hook;
};

struct request {
    std::string what;   // "write", "read", "block" (start, count; its words are also logged as writes), "dma_start", "dma_stop", "add_buf", "get_buf", "set_param", "claim", ...
    uint32_t board = 0;
    uint32_t a = 0, b = 0;
    std::vector<uint32_t> args;
};

struct state {
    std::vector<board> boards;
    std::vector<request> log;
    std::set<intptr_t> open_handles;
    bool fail_dma_start = false;
    bool fail_set_param = false;
    bool fail_add_buf = false;
    bool fail_claim = false;
    bool fail_register = false;
    bool fail_block = false;   // block writes are refused (nothing written)
    uint32_t get_buf_index = 0xFFFFFFFF, get_buf_count = 0;
};

// The state of the stand-in; reset() empties it.
state& get();
void reset();
// A board of the given device id with a usable boot image and stage-2 design.
board make_board(uint32_t device_id, const char* product_id);
// Requests of one kind, in order.
std::vector<request> requests(const std::string& what);

} // namespace fake_pcie
