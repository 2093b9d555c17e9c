/*
 * Turns environment settings into run options and drives a tool's frame loop until the window
 * closes, a callback stops it, the frame limit is reached or the script ends. Each pass ticks the
 * menu tree, draws it in an ImGui frame, then handles the screenshot and script before ending the
 * frame.
 */
#include "ezgui/run.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ezgui_run_options ezgui_run_options::from_environment(std::string tool)
{
    return parse(std::move(tool), std::getenv("CXP_TOOL_FRAMES"), std::getenv("CXP_TOOL_SCREENSHOT"),
                 std::getenv("CXP_TOOL_SCRIPT"));
}

ezgui_run_options ezgui_run_options::parse(std::string tool, const char* frames, const char* screenshot,
                                           const char* script_file)
{
    ezgui_run_options options;
    options.tool = std::move(tool);
    // Text that does not start with a number, "-1" included, leaves the default frame count;
    // "12abc" counts as 12.
    if (frames && *frames) {
        unsigned long n = 0;
        if (std::from_chars(frames, frames + std::strlen(frames), n).ec == std::errc())
            options.frames = n;
    }
    if (screenshot)
        options.screenshot = screenshot;
    if (script_file && *script_file)
        options.script = ezgui_script::from_file(script_file);
    return options;
}

unsigned long ezgui_run(ezgui_window& window, ezgui_imgui& ui, ezgui_menu& root, ezgui_run_options& options,
                        const ezgui_frame_start& start)
{
    ezgui_script* script = options.script.get();
    if (script) {
        ezgui_set_script(script);
        script->add_screenshot_action(window);
    }
    unsigned long drawn = 0;
    while (window.state == ezgui_window::running) {
        // Asked before anything is drawn, so a refused pass is not counted in the result.
        if (start.go_on && !start.go_on())
            break;
        if (!start.clear || start.clear())
            window.begin_frame(ezgui_background[0], ezgui_background[1], ezgui_background[2], ezgui_background[3]);
        // Ticks and pre-frame hooks run before the ImGui frame starts, so they must not submit
        // widgets.
        root.tick_all();
        root.pre_frame_all();
        ui.new_frame();
        root.draw_all();
        ui.render();
        ++drawn;
        // drawn already includes this frame: with a limit of 3 the third pass is the last. A limit
        // of 0 means none.
        bool last = options.frames != 0 && drawn >= options.frames;
        if (last && !options.screenshot.empty() && !window.save_screenshot(options.screenshot))
            std::fprintf(stderr, "%s: could not save the screenshot %s\n", options.tool.c_str(),
                         options.screenshot.c_str());
        if (script) {
            script->after_frame();
            last = last || script->finished();
        }
        window.end_frame();
        if (last)
            window.state = ezgui_window::closing;
    }
    // The options keep owning the script; only the global pointer to it is dropped.
    if (script)
        ezgui_set_script(nullptr);
    return drawn;
}
