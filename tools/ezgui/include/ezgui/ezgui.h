// The service tools' application framework: one GLFW window with its OpenGL context, the Dear ImGui context
// drawn into it, and components that update at a bounded rate and draw inside menus (ImGui windows).
//
// Everything here runs on the one GUI thread: create, the frame calls and every component operation. A component
// that starts a worker thread hands its results to the GUI thread through its own fields; no framework call is
// made from another thread.
//
// Calling order in a tool:
//   window.create(...); ui.init(window.window, ...);
//   while (window.state == ezgui_window::running) {
//       window.begin_frame(r, g, b, a); root.tick_all(); root.pre_frame_all();
//       ui.new_frame(); root.draw_all(); ui.render(); window.end_frame();
//   }
//   ui.shutdown(); window.destroy();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct GLFWwindow;
struct GLFWmonitor;
struct GLFWvidmode;

// ---- time ----

// Seconds on the clock components are timed by: GLFW's time, or the source a test installs.
double ezgui_time();
// Installs a time source (nullptr: GLFW's time again). Tests drive component timing without a window.
void ezgui_set_time_source(double (*source)());

// ---- window ----

class ezgui_window {
public:
    enum : uint32_t { running = 0, closing = 1, no_window = 2 };

    uint32_t state = no_window;
    GLFWmonitor* monitor = nullptr;
    const GLFWvidmode* video_mode = nullptr;
    GLFWwindow* window = nullptr;

    ezgui_window() = default;
    virtual ~ezgui_window();
    ezgui_window(const ezgui_window&) = delete;
    ezgui_window& operator=(const ezgui_window&) = delete;

    // Makes the window (half the primary monitor's size) and its OpenGL context and loads the OpenGL functions
    // (at least OpenGL 3.3). 0 and state running on success; -1 with a message on standard output, GLFW
    // terminated and state no_window otherwise.
    int create(const char* title, bool vsync, bool hidden, bool floating);
    // Sets the clear colour and clears the colour buffer.
    void begin_frame(float red, float green, float blue, float alpha);
    // Swaps buffers and polls events; when GLFW reports a close request, sets state closing and does nothing else.
    // With vsync the swap paces the loop to the display; where it does not (a virtual X server such as Xvfb
    // returns at once), end_frame waits so that frames follow each other at most at frame_rate_cap().
    void end_frame();
    // The OS window's close button was pressed (GLFW's close flag); keep_open clears the request, so that the
    // tool can ask first.
    bool close_requested() const;
    void keep_open();
    // 1.25 x the monitor's refresh rate (60 Hz when it reports none); 0 without vsync (no cap).
    double frame_rate_cap() const { return vsync_ ? cap_hz_ : 0; }
    // Destroys the window, terminates GLFW, state no_window. 0.
    int destroy();

    // Keeps the window at least width x height (as far as the monitor allows), growing it now when smaller.
    void set_min_size(int width, int height);

    // Saves the colour buffer drawn so far (call before end_frame) as a PNG file. False when there is no window
    // or the file cannot be written.
    bool save_screenshot(const std::string& path) const;

private:
    bool vsync_ = false;
    double cap_hz_ = 75;
    std::chrono::steady_clock::time_point last_frame_{};
};

// ---- ImGui context ----

class ezgui_imgui {
public:
    enum : uint32_t { style_dark = 0, style_classic = 1, style_light = 2 };

    ezgui_imgui() = default;
    virtual ~ezgui_imgui() = default;   // shutdown must have been called

    // Creates the ImGui context with its fonts, style and back ends; ImGui keeps no settings file. Docking and multi-viewports are switched on
    // only where the ImGui build provides them (ezgui_has_viewports). The CJK font and the icon font come from
    // the system's font files; a missing file falls back to ImGui's own font (without icons), never a failure.
    // False (context destroyed again, a line on standard output) when a back end cannot start.
    bool init(GLFWwindow* window, uint32_t style, bool docking_viewports, bool cjk, float font_px);
    void new_frame();
    // Renders the frame, including the extra platform windows of multi-viewports.
    void render();
    // Shuts the back ends down and destroys the context; nothing when init did not succeed.
    void shutdown();

private:
    bool initialised_ = false;
};

// True when the ImGui build has docking and multi-viewports (an ImGui window may have its own OS window).
bool ezgui_has_viewports();

// The ImGui style a style number selects: 0 dark, 2 light, any other value classic (applied to the current
// context).
void ezgui_apply_style(uint32_t style);

// Adds the fonts to the current context's atlas: the CJK font (cjk) or ImGui's default font at font_px pixels,
// with the icon font merged into it. Returns what was found; missing files fall back.
struct ezgui_font_report {
    std::string text_font;   // the file used for text; empty: ImGui's built-in font
    std::string icon_font;   // the icon font file merged; empty: none found
};
ezgui_font_report ezgui_add_fonts(bool cjk, float font_px);

// ---- components ----

class ezgui_com {
public:
    double period;    // seconds between two updates at least
    double last;      // time of the last update
    bool visible;     // false: the owning menu skips pre_frame (draw is still called)

    ezgui_com(float period_s = 1.0f, float start_s = 0.0f, bool visible_ = true)
        : period(period_s), last(start_s), visible(visible_)
    {
    }
    virtual ~ezgui_com() = default;

    // Rate limiter: calls update when at least period has passed since last (an elapsed time equal to the
    // period updates), then sets last to now.
    virtual void tick();
    virtual void update() {}
    // Before the ImGui frame begins (uploads such as textures).
    virtual void pre_frame() {}
    // The component's widgets, inside its menu's window.
    virtual void draw() {}
};

// One ImGui window with an ordered list of named child components. The menu does not own its children: whoever
// adds one keeps it alive for the menu's lifetime.
class ezgui_menu : public ezgui_com {
public:
    std::string title;   // the ImGui window name
    bool open = true;    // the window's close box clears it; the tool decides what that means
    uint32_t flags;      // ImGui window flags
    bool shown = true;   // false: tick_all, pre_frame_all and draw_all do nothing at all
    std::vector<std::pair<std::string, ezgui_com*>> children;

    ezgui_menu(std::string title_, uint32_t flags_) : ezgui_com(1.0f, 0.0f, true), title(std::move(title_)), flags(flags_)
    {
    }

    // on_tick, then every child's tick (children are not filtered by visible).
    virtual void tick_all();
    // on_pre_frame, then pre_frame of every visible child.
    virtual void pre_frame_all();
    // before_begin, window begin, draw_body, every child's draw (whatever begin returned), window end,
    // after_end.
    virtual void draw_all();
    virtual void on_tick() {}
    virtual void on_pre_frame() {}
    virtual void draw_body() {}
    virtual void before_begin() {}
    virtual void after_end() {}
    virtual void add_component(const std::string& name, ezgui_com* component);

    void tick() override { tick_all(); }
    void pre_frame() override { pre_frame_all(); }
    void draw() override { draw_all(); }
};
