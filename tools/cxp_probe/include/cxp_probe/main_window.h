// The board tester's main window "Win Main" and its command line.
//
// GUI thread only. The window owns its panels; the trigger panel is owned but not among the window's components
// (it is neither ticked nor drawn), and so is the grabber panel. The monitor window stands at the right edge of the program's window, the
// main window fills the rest.
#pragma once

#include "cxp_probe/grabber.h"
#include "cxp_probe/monitors.h"
#include "cxp_probe/panels.h"

#include <ezgui/ezgui.h>

#include <cstdint>
#include <memory>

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
    std::unique_ptr<ezgui_ctrl_grabber> grabber;   // owned, not among the components (like the trigger panel)
    std::unique_ptr<ezgui_connection_test> connection;
    std::unique_ptr<ezgui_menu_monitor> monitor;
    std::unique_ptr<ezgui_menu_cxp_event> recorder;

    explicit ezgui_menu_probe_main(card_handle* card);
    ~ezgui_menu_probe_main() override;

    // Hands the CXP panel's device to the connection test, and the hd panel's switches to the test and the
    // recorder.
    void on_tick() override;
    void before_begin() override;
};
