// The service tools' log console: one process-wide text that every part of a tool appends to, drawn with a text
// filter, Clear and Copy buttons and automatic scrolling.
//
// Lock: one mutex guards the text and its line starts; append and clear take it, and draw holds it while it reads
// them. Any thread may append (a tool's worker threads do); draw runs on the GUI thread. Nothing else is locked
// while it is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>

// English labels and messages (true, the start value) or Chinese ones, for the whole tool.
extern std::atomic<bool> g_english;
// The console sink appends to the console (true, the start value) or writes to standard output.
extern std::atomic<bool> g_log_to_window;

// The text of the language in force.
inline const char* ezgui_tr(const char* english, const char* chinese)
{
    return g_english.load(std::memory_order_relaxed) ? english : chinese;
}

class log_console {
public:
    log_console();

    // Appends text; every line feed in it starts a new line after it. A final line without a line feed stays
    // open and grows with the next append.
    void append(const char* text, std::size_t length);
    void append(const std::string& text) { append(text.data(), text.size()); }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Empties the text; one empty line remains.
    void clear();

    // Snapshot for tests and tools: the lines (without their line feeds), at least one.
    std::vector<std::string> lines() const;
    std::string text() const;
    std::vector<int32_t> line_starts() const;

    // Draws the console for one frame. own_window: inside its own ImGui window named title (p_open is its close
    // flag); otherwise into the current window.
    void draw(const char* title, bool* p_open, bool own_window);

    bool auto_scroll = true;   // "Scroll Lock": the view follows new lines while it is at the end
    ImGuiTextFilter filter;

private:
    void clear_locked();
    void draw_line(int index) const;

    mutable std::mutex lock_;   // guards text_ and starts_
    std::string text_;
    std::vector<int32_t> starts_;
};

// The tool's console.
log_console& log_console_instance();
// Draws the tool's console.
void log_window_draw(const char* title, bool* p_open, bool own_window);
// A log sink for the tools' log_printf: appends to the tool's console, or writes to standard output when
// g_log_to_window is false.
void log_console_sink(const char* text, std::size_t length);
