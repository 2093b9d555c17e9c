/*
 * Plays a text script against the user interface, one step per line, to click widgets, wait for
 * them or for time, and run named actions. The item probe records the visible widgets while a
 * frame is drawn; after_frame() then advances the current step from that record, and apply_input()
 * turns a pending click into mouse state for the next frame. apply_input() therefore has to run
 * before ImGui::NewFrame, and after_frame() after drawing. A step that is unknown or takes too
 * long ends the script as failed.
 */
#include "ezgui/script.h"

#include "ezgui/ezgui.h"
#include "ezgui/item_probe.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Not owned; the script's destructor clears it if it still points there.
ezgui_script* g_script = nullptr;

// Also drops the carriage return that getline leaves on lines ending in CR LF.
std::string trimmed(const std::string& s)
{
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return {};
    const auto b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Splits "verb rest" at the first blank.
void split(const std::string& line, std::string* verb, std::string* rest)
{
    // Without a blank, space is npos and the whole line is the verb. Only the first blank splits,
    // so "click Text Filter" keeps the label "Text Filter".
    const auto space = line.find_first_of(" \t");
    *verb = line.substr(0, space);
    *rest = space == std::string::npos ? std::string() : trimmed(line.substr(space));
}

} // namespace

void ezgui_set_script(ezgui_script* script)
{
    g_script = script;
}

ezgui_script* ezgui_current_script()
{
    return g_script;
}

std::unique_ptr<ezgui_script> ezgui_script::from_file(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A file that cannot be opened becomes a script with one step of an unknown verb, so that it
    // fails instead of passing as an empty script. The read loop below then adds nothing.
    if (!in) {
        lines.push_back("# the script file " + path + " cannot be read");
        lines.push_back("unreadable-script-file");
    }
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return std::make_unique<ezgui_script>(lines);
}

ezgui_script::ezgui_script(const std::vector<std::string>& lines)
{
    for (const std::string& l : lines) {
        const std::string t = trimmed(l);
        if (!t.empty() && t[0] != '#')
            lines_.push_back(t);
    }
    // The probe holds this object's address until the destructor removes it, so the script must
    // stay where it was built.
    ezgui_set_item_probe(&ezgui_script::probe, this);
    // With no steps the script is done at once; after_frame() would otherwise index an empty list.
    if (lines_.empty())
        end(nullptr);
}

ezgui_script::~ezgui_script()
{
    ezgui_set_item_probe(nullptr, nullptr);
    if (g_script == this)
        g_script = nullptr;
}

void ezgui_script::add_action(const std::string& name, action a)
{
    // A later action of the same name replaces the earlier one. The built-in verbs are tested
    // first, so an action named "click" is never reached. An action that returns false is called
    // again after the next frame.
    actions_[name] = std::move(a);
}

void ezgui_script::add_screenshot_action(const ezgui_window& window)
{
    // The window is captured by reference and must outlive the script's last step.
    add_action("screenshot", [&window](const std::string& file) {
        if (!window.save_screenshot(file))
            std::fprintf(stderr, "script: could not save the screenshot %s\n", file.c_str());
        // A picture that could not be saved is reported but does not fail the script.
        return true;
    });
}

void ezgui_script::probe(void* user, const char* label, float x0, float y0, float x1, float y1)
{
    auto* self = static_cast<ezgui_script*>(user);
    // Only what can be seen can be clicked: a widget the step wants that lies outside its window's view is
    // scrolled into it, as a user would, and counts from the next frame on.
    if (!ImGui::IsItemVisible()) {
        if (self->wanted_ == label)
            ImGui::SetScrollHereY(0.5f);
        return;
    }
    // When two visible widgets share a label, the one drawn last wins.
    self->drawing_[label] = rect{x0, y0, x1, y1, ImGui::GetCurrentWindow()};
}

void ezgui_script::end(const char* why)
{
    if (why) {
        // Only the failing branch may read lines_[step_]: after the last step step_ equals the
        // number of lines.
        std::printf("script: step %zu %s: %s\n", step_ + 1, why, lines_[step_].c_str());
        state_ = failed;
    } else {
        std::printf("script: done\n");
        state_ = done;
    }
    std::fflush(stdout);
}

void ezgui_script::start_step()
{
    step_started_ = true;
    step_start_ = std::chrono::steady_clock::now();
    frames_ = 0;
    click_phase_ = 0;
    std::printf("script: step %zu: %s\n", step_ + 1, lines_[step_].c_str());
    std::fflush(stdout);
}

void ezgui_script::apply_input()
{
    if (state_ != running)
        return;
    drawing_.clear();   // the coming frame reports what it draws
    ImGuiIO& io = ImGui::GetIO();
    // While a script runs, the mouse is the script's: a real cursor over the window changes nothing.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (bool& down : io.MouseDown)
        down = false;
    // Phase 1 hovers, 2 holds the button down and 3 releases it, each for one frame, so that ImGui
    // sees a press and a release on the same widget.
    if (click_phase_ >= 1 && click_phase_ <= 3) {
        io.MousePos = ImVec2((click_at_.x0 + click_at_.x1) / 2, (click_at_.y0 + click_at_.y1) / 2);
        io.MouseDown[0] = click_phase_ == 2;
    }
}

void ezgui_script::after_frame()
{
    if (state_ != running)
        return;
    if (!step_started_)
        start_step();
    // The frame that starts a step counts as its first.
    ++frames_;
    const std::string& line = lines_[step_];
    std::string verb, rest;
    split(line, &verb, &rest);
    // Read by the probe during the next frame to decide what to scroll into view.
    wanted_ = verb == "click" || verb == "wait" ? rest : std::string();
    bool finished_step = false;
    if (verb == "click") {
        // The frame that finds the widget sets phase 1. The next three calls raise it to 2, 3 and
        // 4, and 4 finishes the step once the release frame has been drawn.
        if (click_phase_ == 0) {
            auto it = drawing_.find(rest);
            if (it != drawing_.end()) {
                click_at_ = it->second;
                click_phase_ = 1;
                // The widget's window comes to the front first, as a user's click on it would bring it.
                if (click_at_.window)
                    ImGui::FocusWindow(static_cast<ImGuiWindow*>(click_at_.window));
            }
        } else if (++click_phase_ > 3) {
            finished_step = true;
        }
    } else if (verb == "wait") {
        finished_step = drawing_.count(rest) != 0;
    } else if (verb == "frames") {
        // "frames 3" finishes when frames_ reaches 4, three frames after the one that started the
        // step. Text that is no number counts as 0 and finishes at once.
        finished_step = frames_ > std::strtoul(rest.c_str(), nullptr, 10);
    } else if (verb == "seconds") {
        finished_step = std::chrono::steady_clock::now() - step_start_ >=
                        std::chrono::duration<double>(std::strtod(rest.c_str(), nullptr));
    } else if (auto it = actions_.find(verb); it != actions_.end()) {
        finished_step = it->second(rest);
    } else {
        end("unknown");
        return;
    }
    if (finished_step) {
        step_started_ = false;
        // The next step starts in the next call, so at most one step finishes per frame.
        if (++step_ == lines_.size())
            end(nullptr);
        return;
    }
    // Checked only for an unfinished step: one that succeeds late still passes, while a "seconds"
    // step longer than the bound fails.
    if (std::chrono::steady_clock::now() - step_start_ > bound_)
        end("timed out");
}
