/*
 * Builds the program's main window and connects its panels. The constructor creates the panels for
 * one card and registers them as components, and on_tick passes the current device and switches
 * between them each frame. The panels point into one another, so the destructor takes them down in
 * a fixed order. The free functions read the command line and load the register lists into the
 * grabber's two register windows.
 */
#include "cxp_probe/main_window.h"

#include <imgui.h>

#include <ezgui/item_probe.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

// Looks at the first character of each argument, so "12" selects board 1. A missing argument or
// one that starts with another character, such as channel "8", keeps the default.
probe_args parse_probe_args(int argc, const char* const* argv)
{
    probe_args a;
    if (argc > 1 && argv[1] && argv[1][0] >= '0' && argv[1][0] <= '9')
        a.board = static_cast<uint32_t>(argv[1][0] - '0');
    if (argc > 2 && argv[2] && argv[2][0] >= '0' && argv[2][0] <= '7')
        a.channel = static_cast<uint32_t>(argv[2][0] - '0');
    return a;
}

ezgui_menu_probe_main::ezgui_menu_probe_main(card_handle* card_)
    : ezgui_menu("Win Main", ImGuiWindowFlags_NoTitleBar), card(card_)
{
    hd = std::make_unique<ezgui_ctrl_hd>(card);
    cxp = std::make_unique<ezgui_ctrl_cxp>(card);
    trigger = std::make_unique<ezgui_ctrl_trigger>(card);
    status = std::make_unique<ezgui_ctrl_status>(card);
    // Needs cxp to exist already, since it takes the device from it.
    grabber = std::make_unique<ezgui_ctrl_grabber>(card, cxp->device.get());
    connection = std::make_unique<ezgui_connection_test>(card);
    monitor = std::make_unique<ezgui_menu_monitor>(card);
    recorder = std::make_unique<ezgui_menu_cxp_event>(card);
    // The components are raw pointers; the members own the panels.
    add_component("C_ezgui_ctrl_hd", hd.get());
    add_component("C_ezgui_ctrl_cxp", cxp.get());
    add_component("C_ezgui_ctrl_status", status.get());
    add_component("C_ezgui_ctrl_trigger", trigger.get());
    add_component("C_ezgui_ctrl_grabber", grabber.get());
    add_component("C_ezgui_connection_test", connection.get());
    add_component("C_MenuMonitor", monitor.get());
    add_component("C_MenuCxpEvent", recorder.get());
}

ezgui_menu_probe_main::~ezgui_menu_probe_main()
{
    connection.reset();   // stops the test (camera out of test mode) while the device exists
    hd.reset();
    cxp.reset();   // joins a running negotiation, then releases the links
    trigger.reset();
    status.reset();
    grabber.reset();   // stops a running capture
    monitor.reset();
    recorder.reset();
}

void ezgui_menu_probe_main::on_tick()
{
    // Passed on every tick, so that both panels follow the device cxp holds now, including none.
    grabber->device = cxp->device.get();
    connection->device = grabber->device;
    connection->run_switch = hd->rxtx_self_test;
    // Lets the hd panel open and close the recorder through its open flag.
    hd->recorder_open = &recorder->open;
}

void ezgui_menu_probe_main::before_begin()
{
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    // Leaves PROBE_MONITOR_WIDTH at the right for the monitor window, but stays at least 200 wide
    // in a narrow display.
    ImGui::SetNextWindowSize(ImVec2(std::max(display.x - PROBE_MONITOR_WIDTH, 200.0f), display.y), ImGuiCond_Always);
    // While capturing, the video is the program window's background: the panels let it show through.
    if (grabber->capturing)
        ImGui::SetNextWindowBgAlpha(0.35f);
}

void ezgui_menu_probe_main::draw_body()
{
    if (board_open)
        return;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0.3f, 0.3f, 1));
    ImGui::TextWrapped("%s", board_not_open_text(board_index).c_str());
    ImGui::PopStyleColor();
    ezgui_probe_item("board not open");
}

std::string board_not_open_text(uint32_t board)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "Board %u did not open: there is no such board, or its driver does not answer. The panels show no "
                  "values and cannot negotiate or capture.",
                  board);
    return text;
}

namespace {

// Returns false and prints a message when the file cannot be opened or the window rejects its
// text. The state of in tells the two cases apart in the message.
bool load_list(reg_access& window, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || !window.load(text.str().c_str())) {
        std::printf("Register list %s %s: the %s register window stays empty.\n", path.c_str(),
                    in ? "is not a register list" : "was not found", window.window_name.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}

} // namespace

bool load_register_lists(ezgui_ctrl_grabber& grabber, const std::string& folder)
{
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    // Both lists are loaded before the results are combined, so a missing card list does not keep
    // the camera list from loading. An empty folder gives paths relative to the working directory.
    const bool card = load_list(grabber.card_registers, base + PROBE_CARD_REGISTERS);
    const bool camera = load_list(grabber.camera_registers, base + PROBE_CAMERA_REGISTERS);
    return card && camera;
}
