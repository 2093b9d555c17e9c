/*
 * Collects log text from any thread and draws it as a filterable, scrolling list. The text is one
 * string, with a parallel list of the offsets at which its lines start; append extends both and
 * clear resets both under the same lock, so they always agree. Drawing finds each line through the
 * offsets without copying it. log_console_sink is the way in for the tools' log output and chooses
 * between the shared console and standard output.
 */
#include "ezgui/log_console.h"
#include "ezgui/item_probe.h"

#include <cstdarg>
#include <cstdio>

std::atomic<bool> g_english{true};
std::atomic<bool> g_log_to_window{true};

log_console::log_console()
{
    starts_.push_back(0);
}

void log_console::append(const char* text, std::size_t length)
{
    if (!text || length == 0)
        return;
    std::lock_guard lock(lock_);
    const std::size_t old_length = text_.size();
    text_.append(text, length);
    // Only the new bytes are scanned. Appending "a\nb" to an empty text gives the starts 0 and 2;
    // a line feed at the very end opens an empty last line.
    for (std::size_t i = old_length; i < text_.size(); ++i)
        if (text_[i] == '\n')
            starts_.push_back(static_cast<int32_t>(i + 1));
}

void log_console::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // n leaves out the terminating zero, so 511 characters still fit the buffer and 512 take the
    // second pass with 513 bytes. A negative n is a formatting error and appends nothing.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        append(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        std::string large(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, again);
        append(large.data(), static_cast<std::size_t>(n));
    }
    va_end(again);
}

void log_console::clear()
{
    std::lock_guard lock(lock_);
    clear_locked();
}

// The caller holds lock_. draw needs this form because it already has the mutex, which must not be
// locked twice by one thread.
void log_console::clear_locked()
{
    text_.clear();
    starts_.assign(1, 0);
}

std::vector<std::string> log_console::lines() const
{
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
        const std::size_t begin = static_cast<std::size_t>(starts_[i]);
        // The next line's start less one leaves out the line feed. For "a\nbc" the starts are 0
        // and 2, so the lines span 0 to 1 and 2 to 4.
        const std::size_t end = i + 1 < starts_.size() ? static_cast<std::size_t>(starts_[i + 1]) - 1 : text_.size();
        out.push_back(text_.substr(begin, end - begin));
    }
    return out;
}

std::string log_console::text() const
{
    std::lock_guard lock(lock_);
    return text_;
}

std::vector<int32_t> log_console::line_starts() const
{
    std::lock_guard lock(lock_);
    return starts_;
}

// Caller holds lock_.
void log_console::draw_line(int index) const
{
    const char* base = text_.c_str();
    const char* begin = base + starts_[static_cast<std::size_t>(index)];
    const char* end = static_cast<std::size_t>(index) + 1 < starts_.size()
                          ? base + starts_[static_cast<std::size_t>(index) + 1] - 1
                          : base + text_.size();
    if (!filter.IsActive() || filter.PassFilter(begin, end))
        ImGui::TextUnformatted(begin, end);
}

void log_console::draw(const char* title, bool* p_open, bool own_window)
{
    // ImGui needs End even when Begin returns false; the rest is then skipped for a collapsed
    // window.
    if (own_window && !ImGui::Begin(title, p_open)) {
        ImGui::End();
        return;
    }
    // The pop-up keeps the identifier "Options" in both languages.
    if (ImGui::BeginPopup("Options")) {
        ImGui::Checkbox(ezgui_tr("Scroll Lock", "滚动锁定"), &auto_scroll);
        ezgui_probe_item("Scroll Lock");
        ImGui::EndPopup();
    }
    if (ImGui::Button(ezgui_tr("Options", "选项")))
        ImGui::OpenPopup("Options");
    ezgui_probe_item("Options");
    ImGui::SameLine();
    // The Clear and Copy presses are only noted here and carried out further down, once the lock
    // is held and the lines are about to be drawn.
    const bool clear_pressed = ImGui::Button(ezgui_tr("Clear", "清空"));
    ezgui_probe_item("Clear");
    ImGui::SameLine();
    const bool copy_pressed = ImGui::Button(ezgui_tr("Copy", "复制"));
    ezgui_probe_item("Copy");
    ImGui::SameLine();
    filter.Draw(ezgui_tr("Text Filter", "文本过滤"), ImGui::GetContentRegionAvail().x - 100.0f);
    ezgui_probe_item("Text Filter");

    ImGui::Separator();
    ImGui::BeginChild("scrolling", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    {
        // Held until the last line is drawn, because draw_line passes pointers into text_ that an
        // append could invalidate by reallocating. Threads that append wait that long.
        std::lock_guard lock(lock_);
        if (clear_pressed)
            clear_locked();
        // ImGui copies the text drawn between this call and LogFinish, so Copy takes just the
        // lines that pass the filter. The list clipper does not clip while this is active.
        if (copy_pressed)
            ImGui::LogToClipboard();
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        const int count = static_cast<int>(starts_.size());
        // The clipper expects each index to yield a row of equal height. Filtered-out lines yield
        // none, so with a filter each line is tested in turn; without one only the visible rows
        // are drawn.
        if (filter.IsActive()) {
            for (int i = 0; i < count; ++i)
                draw_line(i);
        } else {
            ImGuiListClipper clipper;
            clipper.Begin(count);
            while (clipper.Step())
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                    draw_line(i);
            clipper.End();
        }
        ImGui::PopStyleVar();
        if (copy_pressed)
            ImGui::LogFinish();
    }
    // Follows new lines only if the view was already at the end; a user who has scrolled up stays
    // there.
    if (auto_scroll && ImGui::GetScrollY() >= ImGui::GetScrollMaxY())
        ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    if (own_window)
        ImGui::End();
}

log_console& log_console_instance()
{
    // Created on first use; C++ makes this initialisation run once even if several threads arrive
    // together.
    static log_console console;
    return console;
}

void log_window_draw(const char* title, bool* p_open, bool own_window)
{
    log_console_instance().draw(title, p_open, own_window);
}

void log_console_sink(const char* text, std::size_t length)
{
    if (g_log_to_window.load()) {
        log_console_instance().append(text, length);
    } else {
        std::fwrite(text, 1, length, stdout);
        // Flushed after each write so the output appears at once, even when it goes to a pipe or
        // file.
        std::fflush(stdout);
    }
}
