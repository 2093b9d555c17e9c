// The board tester's main window "Win Main" and its command line.
//
// GUI thread only. The window owns its panels and lists them all, the trigger and grabber panels after the status
// panel. The monitor window stands at the right edge of the program's window, the main window fills the rest.
// When the board did not open, the window says so above the panels.
#pragma once

#include "cxp_probe/grabber.h"
#include "cxp_probe/monitors.h"
#include "cxp_probe/panels.h"

#include <ezgui/ezgui.h>

#include <cstdint>
#include <memory>
#include <string>

struct card_handle;

// Board index ('0' to '9') and DMA channel ('0' to '7'), from the first character of arguments 1 and 2; 0 when
// missing or outside the range.
struct probe_args {
    uint32_t board = 0;
    uint32_t channel = 0;
};
probe_args parse_probe_args(int argc, const char* const* argv);

// Width kept free at the right edge for the monitor window.
constexpr float PROBE_MONITOR_WIDTH = 380.0f;

class ezgui_menu_probe_main : public ezgui_menu {
public:
    card_handle* card;
    std::unique_ptr<ezgui_ctrl_hd> hd;
    std::unique_ptr<ezgui_ctrl_cxp> cxp;
    std::unique_ptr<ezgui_ctrl_trigger> trigger;
    std::unique_ptr<ezgui_ctrl_status> status;
    std::unique_ptr<ezgui_ctrl_grabber> grabber;
    std::unique_ptr<ezgui_connection_test> connection;
    std::unique_ptr<ezgui_menu_monitor> monitor;
    std::unique_ptr<ezgui_menu_cxp_event> recorder;

    explicit ezgui_menu_probe_main(card_handle* card);
    ~ezgui_menu_probe_main() override;

    // Hands the CXP panel's device to the connection test, and the hd panel's switches to the test and the
    // recorder.
    void on_tick() override;
    void before_begin() override;
    void draw_body() override;

    // Set by main: the board asked for, and whether it opened.
    uint32_t board_index = 0;
    bool board_open = true;
};

// The register lists of the two register windows, from the files that ship beside the program
// (PROBE_CARD_REGISTERS and PROBE_CAMERA_REGISTERS in `folder`). A file that is missing or not a register list
// leaves its window empty and says so on standard output. True when both loaded.
constexpr const char* PROBE_CARD_REGISTERS = "cxp_probe_card_registers.json";
constexpr const char* PROBE_CAMERA_REGISTERS = "cxp_probe_camera_registers.json";
bool load_register_lists(ezgui_ctrl_grabber& grabber, const std::string& folder);

// The console line and the window text for a board that did not open.
std::string board_not_open_text(uint32_t board);
