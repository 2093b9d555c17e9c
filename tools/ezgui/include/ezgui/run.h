// The frame loop of a service tool, and the hooks by which tests run a tool as a program:
//
//   CXP_TOOL_FRAMES=N        the tool ends after N frames (unset, empty or 0: no limit)
//   CXP_TOOL_SCREENSHOT=FILE with CXP_TOOL_FRAMES, the last frame is saved as a PNG file
//   CXP_TOOL_SCRIPT=FILE     the tool is driven by the script in FILE (ezgui/script.h) and ends with it
//
// A tool reads these once, at its start (ezgui_run_options::from_environment), registers its script actions on
// the options' script and hands window, ImGui context and root menu to ezgui_run. GUI thread only.
#pragma once

#include <ezgui/ezgui.h>
#include <ezgui/script.h>

#include <functional>
#include <memory>
#include <string>

struct ezgui_run_options {
    std::string tool;                       // the program's name, the prefix of its messages
    unsigned long frames = 0;               // frames before the tool ends; 0: no limit
    std::string screenshot;                 // the last frame's PNG file when frames ends the run; empty: none
    std::unique_ptr<ezgui_script> script;   // null: not driven

    // The options of the hooks above. A frame count is read as a decimal number; text that is none counts as no
    // limit.
    static ezgui_run_options from_environment(std::string tool);
    // The same from the variables' values (null: unset).
    static ezgui_run_options parse(std::string tool, const char* frames, const char* screenshot,
                                   const char* script_file);
};

// What a tool does at the start of each frame, before the root ticks.
struct ezgui_frame_start {
    // False ends the run before the frame is drawn. Null: the run goes on while the window is running.
    std::function<bool()> go_on;
    // False leaves the frame uncleared (the tool draws its own background in its pre-frame step). Null: every frame
    // starts cleared with the tools' background colour.
    std::function<bool()> clear;
};

// The tools' background colour.
inline constexpr float ezgui_background[4] = {0.45f, 0.55f, 0.60f, 1.0f};

// Runs frames until the window closes, start.go_on answers false, the frame limit is reached or the script has
// ended. Each frame: start, root tick_all and pre_frame_all, ImGui frame with root draw_all, render; the
// screenshot after the last frame of a limited run, the script's step after each frame; then the swap. The script
// is installed for the run (with its "screenshot FILE" action) and removed at its end. Returns the number of
// frames drawn. The window stays open and the context initialised: the caller shuts them down.
unsigned long ezgui_run(ezgui_window& window, ezgui_imgui& ui, ezgui_menu& root, ezgui_run_options& options,
                        const ezgui_frame_start& start = {});
