// The firmware manager: lists the boards, reports what the selected one runs, and writes its boot image and
// stage-2 selection into its configuration flash.
//
// For tests, CXP_TOOL_FRAMES=N ends the program after N frames and CXP_TOOL_SCREENSHOT=FILE saves the window's
// last frame as a PNG file; CXP_TOOL_SCRIPT=FILE drives it (ezgui/script.h) with the actions "screenshot FILE"
// and "close" (the window's close box), and it ends with its script.
#include "fw_manager/main_window.h"

#include <ezgui/ezgui.h>
#include <ezgui/script.h>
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
    std::unique_ptr<ezgui_script> script = ezgui_script::from_environment();
    {
        ezgui_menu_main main_window(device.get());
        if (script) {
            ezgui_set_script(script.get());
            script->add_screenshot_action(window);
            script->add_action("close", [&](const std::string&) {
                main_window.open = false;
                return true;
            });
        }
        for (unsigned long frame = 1; window.state == ezgui_window::running; ++frame) {
            window.begin_frame(0.45f, 0.55f, 0.60f, 1.00f);
            // A close during a flash job waits for the user's answer (and then for the job).
            const bool close_wish = !main_window.open || window.close_requested();
            if (close_wish)
                window.keep_open();
            window.state = main_window.close_now(close_wish) ? ezgui_window::closing : ezgui_window::running;
            if (window.state == ezgui_window::closing)
                break;
            main_window.tick_all();
            main_window.pre_frame_all();
            ui.new_frame();
            main_window.draw_all();
            ui.render();
            bool last = frames != 0 && frame >= frames;
            if (last && screenshot && *screenshot && !window.save_screenshot(screenshot))
                std::fprintf(stderr, "fw_manager: could not save the screenshot %s\n", screenshot);
            if (script) {
                script->after_frame();
                last = last || script->finished();
            }
            window.end_frame();
            if (last)
                window.state = ezgui_window::closing;
        }
        ezgui_set_script(nullptr);
        ui.shutdown();
        window.destroy();
    }   // the main window waits for a running boot-image write, then closes the board
    log_set_sink(nullptr);
    return 0;
}
