// The firmware manager: lists the boards, reports what the selected one runs, and writes its boot image and
// stage-2 selection into its configuration flash.
//
// For tests, CXP_TOOL_FRAMES=N ends the program after N frames and CXP_TOOL_SCREENSHOT=FILE saves the window's
// last frame as a PNG file.
#include "fw_manager/main_window.h"

#include <ezgui/ezgui.h>
#include <ezgui/log_console.h>
#include <fw_flash/flash_log.h>

#include <cxp_board/card_handle.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

unsigned long frame_limit()
{
    const char* text = std::getenv("CXP_TOOL_FRAMES");
    return text && *text ? std::strtoul(text, nullptr, 10) : 0;
}

} // namespace

int main()
{
    if (g_log_to_window.load())
        log_set_sink(&log_console_sink);
    auto device = std::make_unique<card_handle>();
    ezgui_window window;
    ezgui_imgui ui;
    // Without multi-viewports the program's own OS window shows the main window: visible, not always on top.
    const bool viewports = ezgui_has_viewports();
    if (window.create(FW_MANAGER_TITLE, true, viewports, viewports) != 0)
        return 1;
    // Half a small screen cannot hold the lists, the description and the log together.
    window.set_min_size(FW_MANAGER_MIN_WIDTH, FW_MANAGER_MIN_HEIGHT);
    if (!ui.init(window.window, ezgui_imgui::style_classic, true, true, 15.0f)) {
        window.destroy();
        return 1;
    }
    const unsigned long frames = frame_limit();
    const char* screenshot = std::getenv("CXP_TOOL_SCREENSHOT");
    {
        ezgui_menu_main main_window(device.get());
        for (unsigned long frame = 1; window.state == ezgui_window::running; ++frame) {
            window.begin_frame(0.45f, 0.55f, 0.60f, 1.00f);
            window.state = main_window.open ? ezgui_window::running : ezgui_window::closing;
            main_window.tick_all();
            main_window.pre_frame_all();
            ui.new_frame();
            main_window.draw_all();
            ui.render();
            const bool last = frames != 0 && frame >= frames;
            if (last && screenshot && *screenshot && !window.save_screenshot(screenshot))
                std::fprintf(stderr, "fw_manager: could not save the screenshot %s\n", screenshot);
            window.end_frame();
            if (last)
                window.state = ezgui_window::closing;
        }
        ui.shutdown();
        window.destroy();
    }   // the main window waits for a running boot-image write, then closes the board
    log_set_sink(nullptr);
    return 0;
}
