#include "cxp_probe/main_window.h"

#include <imgui.h>

#include <algorithm>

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
    grabber = std::make_unique<ezgui_ctrl_grabber>(card, cxp->device.get());
    connection = std::make_unique<ezgui_connection_test>(card);
    monitor = std::make_unique<ezgui_menu_monitor>(card);
    recorder = std::make_unique<ezgui_menu_cxp_event>(card);
    add_component("C_ezgui_ctrl_hd", hd.get());
    add_component("C_ezgui_ctrl_cxp", cxp.get());
    add_component("C_ezgui_ctrl_status", status.get());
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
    grabber->device = cxp->device.get();
    grabber->camera->device = grabber->device;
    connection->device = grabber->device;
    connection->run_switch = hd->rxtx_self_test;
    hd->recorder_open = &recorder->open;
}

void ezgui_menu_probe_main::before_begin()
{
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(std::max(display.x - PROBE_MONITOR_WIDTH, 200.0f), display.y), ImGuiCond_Always);
}
