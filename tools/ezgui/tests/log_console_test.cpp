// The log console in a headless ImGui context: line starts, filter, copy, clear, auto-scroll, labels.
#include <ezgui/log_console.h>

#include <ezgui_headless.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using lines = std::vector<std::string>;

// Line starts are offsets into the whole text. "a\nb" and "c\n" join to "a\nbc\n": the lines start
// at 0 and 2, and the open, empty last line at 5. A piece without a line feed extends the open
// line, whatever the number of appends.
TEST(LogConsoleText, LinesEndAtTheirLineFeedAndTheLastOneStaysOpen)
{
    const struct {
        const char* name;
        std::vector<std::string> appends;
        lines expected;
        std::vector<int32_t> starts;
    } cases[] = {
        {"empty console shows one empty line", {}, {""}, {0}},
        {"a\\nb then c\\n", {"a\nb", "c\n"}, {"a", "bc", ""}, {0, 2, 5}},
        {"empty lines count", {"\n\n"}, {"", "", ""}, {0, 1, 2}},
        {"an open line grows", {"x", "y", "z"}, {"xyz"}, {0}},
    };
    for (const auto& c : cases) {
        log_console console;
        for (const auto& a : c.appends)
            console.append(a);
        EXPECT_EQ(console.lines(), c.expected) << c.name;
        EXPECT_EQ(console.line_starts(), c.starts) << c.name;
    }
}

TEST(LogConsoleText, PrintfFormatsLongLinesWhole)
{
    log_console console;
    // Long enough to show up a formatter that cuts its output at a small fixed buffer.
    const std::string long_word(2000, 'w');
    console.printf("%s %d\n", long_word.c_str(), 42);
    EXPECT_EQ(console.lines(), (lines{long_word + " 42", ""}));
}

// Four writers of 500 lines give 2000 lines plus the empty open one, hence 2001. The order between
// threads is left open; a line that does not begin with "writer " would show that two calls had
// mixed.
TEST(LogConsoleText, AppendsFromManyThreadsKeepEveryLineWhole)
{
    log_console console;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&console, t] {
            for (int i = 0; i < 500; ++i)
                console.printf("writer %d line %d\n", t, i);
        });
    for (auto& w : writers)
        w.join();
    const lines got = console.lines();
    ASSERT_EQ(got.size(), 2001u);
    // Stops before the last line, which is the empty open one.
    for (std::size_t i = 0; i + 1 < got.size(); ++i)
        EXPECT_EQ(got[i].rfind("writer ", 0), 0u) << got[i];
}

// The sink works on the shared console instance and a global switch, so the test clears the
// console before and after and turns the switch back on. The first write relies on the switch
// being on at the start.
TEST(LogConsoleSink, WritesToStandardOutputWhenLogToWindowIsOff)
{
    log_console_instance().clear();
    log_console_sink("kept\n", 5);
    g_log_to_window = false;
    testing::internal::CaptureStdout();
    log_console_sink("printed\n", 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed\n");
    g_log_to_window = true;
    // "printed" must be missing here: with the switch off, text goes to standard output instead of
    // the console, not to both.
    EXPECT_EQ(log_console_instance().lines(), (lines{"kept", ""}));
    log_console_instance().clear();
}

// Draws a console of its own in a headless context. ui is declared first, so the ImGui context
// exists before the console is built and outlives it.
class LogConsoleDraw : public ::testing::Test {
protected:
    ezgui_testing::headless_ui ui{800, 600};
    log_console console;
    // Position and size are set on every frame, which keeps the window at 300 pixels high and
    // makes the long texts below overflow it.
    std::function<void()> body = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 300));
        console.draw("Log", nullptr, true);
    };
    // The language switch is global; setting it on both sides keeps the Chinese test from
    // affecting others.
    void SetUp() override { g_english = true; }
    void TearDown() override { g_english = true; }

    // ImGui puts the parent's name and a slash before a child window's own name, hence the search
    // for a part of it. The child exists only after a first frame; until then the result is null.
    ImGuiWindow* scroll_child() const
    {
        for (ImGuiWindow* w : GImGui->Windows)
            if (std::string(w->Name).find("/scrolling_") != std::string::npos)
                return w;
        return nullptr;
    }
};

TEST_F(LogConsoleDraw, CopyTakesEveryLineEvenThoseScrolledOutOfView)
{
    for (int i = 0; i < 300; ++i)
        console.printf("line %d\n", i);
    // A click looks its label up among the widgets of the last frame, so one frame has to be drawn
    // first.
    ui.frame(body);
    ASSERT_TRUE(ui.click("Copy", body));
    EXPECT_NE(ui.clipboard.find("line 0\n"), std::string::npos);
    EXPECT_NE(ui.clipboard.find("line 150\n"), std::string::npos);
    // Searched without a line feed, which leaves open how the copied text ends.
    EXPECT_NE(ui.clipboard.find("line 299"), std::string::npos);
}

TEST_F(LogConsoleDraw, FilterDrawsAndCopiesOnlyPassingLines)
{
    console.append("flash erase ok\nboard open failed\nprogram ok\nverify failed\n");
    ui.frame(body);
    // Typing clicks the field first to give it the keyboard, then sends the characters; the filter
    // is active from that frame on.
    ASSERT_TRUE(ui.type("Text Filter", "failed", body));
    EXPECT_TRUE(console.filter.IsActive());
    ASSERT_TRUE(ui.click("Copy", body));
    EXPECT_NE(ui.clipboard.find("board open failed"), std::string::npos);
    EXPECT_NE(ui.clipboard.find("verify failed"), std::string::npos);
    EXPECT_EQ(ui.clipboard.find("erase ok"), std::string::npos) << ui.clipboard;
    EXPECT_EQ(ui.clipboard.find("program ok"), std::string::npos) << ui.clipboard;
    // The text itself is untouched by the filter.
    EXPECT_EQ(console.lines().size(), 5u);
    // An emptied filter draws (and copies) everything again.
    console.filter.Clear();
    ASSERT_TRUE(ui.click("Copy", body));
    EXPECT_NE(ui.clipboard.find("erase ok"), std::string::npos);
}

TEST_F(LogConsoleDraw, ClearRemovesEveryLineIncludingAnOpenOne)
{
    console.append("one\ntwo\npartial");
    ui.frame(body);
    ASSERT_TRUE(ui.click("Clear", body));
    EXPECT_EQ(console.lines(), (lines{""}));
    EXPECT_EQ(console.text(), "");
}

// The probe reports the same English labels in both languages, so scripts and tests find the
// buttons whichever is shown.
TEST_F(LogConsoleDraw, ChineseLabelsWorkTheSameButtons)
{
    g_english = false;
    console.append("one\n");
    ui.frame(body);
    ASSERT_TRUE(ui.click("Clear", body));
    EXPECT_EQ(console.lines(), (lines{""}));
    ImGuiWindow* log = ImGui::FindWindowByName("Log");
    ASSERT_NE(log, nullptr);
    // An ImGui identifier is hashed from the label, so this proves that the button clicked was the
    // one drawn with the Chinese text.
    EXPECT_EQ(GImGui->LastActiveId, log->GetID("清空"));
    // The options pop-up keeps its identifier in both languages and holds the Scroll Lock check box.
    ASSERT_TRUE(ui.click("Options", body));
    EXPECT_TRUE(ImGui::IsPopupOpen(log->GetID("Options"), ImGuiPopupFlags_None));
    // One more frame with the pop-up open, so that its contents are among the reported items.
    ui.frame(body);
    ASSERT_TRUE(ui.has("Scroll Lock"));
    ASSERT_TRUE(ui.click("Scroll Lock", body));
    EXPECT_FALSE(console.auto_scroll);
}

TEST_F(LogConsoleDraw, FollowsNewLinesAtTheEndAndStaysWhereTheUserScrolled)
{
    for (int i = 0; i < 200; ++i)
        console.printf("line %d\n", i);
    // ImGui works out the scroll range from the content of the previous frame and applies a scroll
    // request in a later one, so the view needs a few frames to settle.
    for (int i = 0; i < 3; ++i)
        ui.frame(body);
    ImGuiWindow* child = scroll_child();
    ASSERT_NE(child, nullptr);
    ASSERT_GT(child->ScrollMax.y, 0.0f);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y);
    // New lines while at the end: the view follows.
    for (int i = 0; i < 50; ++i)
        console.printf("more %d\n", i);
    for (int i = 0; i < 3; ++i)
        ui.frame(body);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y);
    // Scrolled up: the view stays.
    ImGui::SetScrollY(child, 100.0f);
    // Lets the scroll request take effect before the new line arrives; otherwise the console would
    // still see the view at its end.
    ui.frame(body);
    console.printf("newest\n");
    for (int i = 0; i < 3; ++i)
        ui.frame(body);
    // Exactly the position set above: the new line lengthened the text but did not move the view.
    EXPECT_EQ(child->Scroll.y, 100.0f);
}

} // namespace
