// The firmware manager: lists the boards, reports what the selected one runs, and writes its boot image and
// stage-2 selection into its configuration flash.
//
// Tests run it through the hooks of ezgui/run.h; its script (ezgui/script.h) has the actions "screenshot FILE" and
// "close" (the window's close box), and it ends with its script.
#include "fw_manager/main_window.h"

#include <ezgui/ezgui.h>
#include <ezgui/run.h>
#include <ezgui/log_console.h>
#include <fw_flash/flash_log.h>

#include <cxp_board/card_handle.h>

#include <memory>
#include <string>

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
    ezgui_run_options options = ezgui_run_options::from_environment("fw_manager");
    {
        ezgui_menu_main main_window(device.get());
        if (options.script)
            options.script->add_action("close", [&](const std::string&) {
                main_window.open = false;
                return true;
            });
        // A close during a flash job waits for the user's answer (and then for the job).
        const auto go_on = [&] {
            const bool close_wish = !main_window.open || window.close_requested();
            if (close_wish)
                window.keep_open();
            return !main_window.close_now(close_wish);
        };
        ezgui_run(window, ui, main_window, options, {go_on, nullptr});
        ui.shutdown();
        window.destroy();
    }   // the main window waits for a running boot-image write, then closes the board
    log_set_sink(nullptr);
    return 0;
}
