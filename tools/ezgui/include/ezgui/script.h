// A tool driven by a script, for tests that run the tools as programs: CXP_TOOL_SCRIPT=FILE (ezgui/run.h) names a
// text file of steps, one a line, run one after another on the GUI thread. Each step has a bound; a step that does
// not finish within it ends the script with a line on standard output, and so does an unknown step.
//
//   click LABEL         clicks the widget drawn under LABEL (ezgui_probe_item), once one is drawn where it can
//                       be seen (its window is scrolled to it): its window comes to the front, the mouse moves
//                       there, is pressed in the next frame and released in the one after
//   wait LABEL          waits until a widget under LABEL is drawn
//   frames N            lets N frames pass
//   seconds S           lets S seconds pass (frames go on)
//   ACTION [ARGUMENT]   an action the tool registered under that name; it is called once a frame until it
//                       answers true
//   # ...               a comment; empty lines are skipped
//
// Standard output gets "script: step N: <line>" when a step starts, "script: done" after the last one, and
// "script: step N timed out: <line>" or "script: step N unknown: <line>" when the script ends early. When the
// script has ended the tool closes (finished() is true).
//
// Calling order, GUI thread only: the tool calls apply_input() between the platform back end's new frame and
// ImGui's new frame (ezgui_imgui::new_frame does it for the installed script), and after_frame() once the frame
// is rendered and before the buffers are swapped (an action may read the frame back then).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ezgui_script {
public:
    // Answers true when the action is done; called once a frame until then.
    using action = std::function<bool(const std::string& argument)>;

    // The script in the file (a file that cannot be read gives a script that ends at once with its message).
    static std::unique_ptr<ezgui_script> from_file(const std::string& path);
    explicit ezgui_script(const std::vector<std::string>& lines);
    ~ezgui_script();
    ezgui_script(const ezgui_script&) = delete;
    ezgui_script& operator=(const ezgui_script&) = delete;

    void add_action(const std::string& name, action a);
    // "screenshot FILE": the frame just rendered as a PNG file (a file that cannot be written is reported on
    // standard error and the script goes on).
    void add_screenshot_action(const class ezgui_window& window);
    void set_step_bound(std::chrono::milliseconds bound) { bound_ = bound; }

    void apply_input();
    void after_frame();
    bool finished() const { return state_ != running; }
    bool succeeded() const { return state_ == done; }

private:
    enum { running, done, failed } state_ = running;
    struct rect {
        float x0, y0, x1, y1;
        void* window;   // the ImGui window it was drawn in
    };
    void start_step();
    void end(const char* why);
    static void probe(void* user, const char* label, float x0, float y0, float x1, float y1);

    std::vector<std::string> lines_;
    std::size_t step_ = 0;
    bool step_started_ = false;
    std::chrono::steady_clock::time_point step_start_;
    std::chrono::milliseconds bound_{std::chrono::seconds(120)};
    unsigned frames_ = 0;           // frames of the current step
    int click_phase_ = 0;           // 0 none, 1 hover, 2 pressed, 3 released
    rect click_at_{};
    std::map<std::string, action> actions_;
    std::map<std::string, rect> drawing_;   // widgets the frame drew where they can be seen, by probe label
    std::string wanted_;                    // the label the step looks for
};

// The script whose input ezgui_imgui::new_frame applies (nullptr: none). GUI thread only.
void ezgui_set_script(ezgui_script* script);
ezgui_script* ezgui_current_script();
