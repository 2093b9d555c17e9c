// Components and menus in a headless ImGui context: hook order, visibility, rate-limited updates, styles.
#include <ezgui/ezgui.h>

#include <ezgui_headless.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Time the components see while a clock_scope is alive; tests set it directly instead of sleeping.
double g_now = 0.0;
double test_clock() { return g_now; }

// Installs the test clock for one scope and puts the default source back at its end, so that later
// tests do not run on a frozen time.
struct clock_scope {
    clock_scope(double start) { g_now = start; ezgui_set_time_source(test_clock); }
    ~clock_scope() { ezgui_set_time_source(nullptr); }
};

// Shared by the recording types below in call order, so a single comparison checks both which
// hooks ran and their sequence.
std::vector<std::string> g_calls;

struct recording_com : ezgui_com {
    std::string name;
    recording_com(std::string n, bool visible_ = true) : ezgui_com(1.0f, 0.0f, visible_), name(std::move(n)) {}
    void tick() override { g_calls.push_back(name + ".tick"); }
    void pre_frame() override { g_calls.push_back(name + ".pre_frame"); }
    void draw() override { g_calls.push_back(name + ".draw"); }
};

// Overrides the hooks around the menu's own walk, not the walk itself, so the log shows where the
// walk calls them.
struct recording_menu : ezgui_menu {
    recording_menu() : ezgui_menu("Recorder", 0) {}
    void on_tick() override { g_calls.push_back("on_tick"); }
    void on_pre_frame() override { g_calls.push_back("on_pre_frame"); }
    void draw_body() override { g_calls.push_back("draw_body"); }
    void before_begin() override { g_calls.push_back("before_begin"); }
    void after_end() override { g_calls.push_back("after_end"); }
};

using calls = std::vector<std::string>;

class Menu : public ::testing::Test {
protected:
    // The log is global and would otherwise start with the calls of the previous test.
    void SetUp() override { g_calls.clear(); }
    ezgui_testing::headless_ui ui;
};

// before_begin comes ahead of the window, where settings for the next window belong, and after_end
// follows it.
TEST_F(Menu, WithoutChildrenStillCallsItsHooksAroundItsWindow)
{
    recording_menu menu;
    ui.frame([&] { menu.draw_all(); });
    EXPECT_EQ(g_calls, (calls{"before_begin", "draw_body", "after_end"}));
    EXPECT_NE(ImGui::FindWindowByName("Recorder"), nullptr);
}

TEST_F(Menu, WalksChildrenInInsertionOrderAndSkipsPreFrameOfInvisibleOnes)
{
    recording_menu menu;
    recording_com a("a"), hidden("hidden", false), b("b");
    menu.add_component("a", &a);
    menu.add_component("hidden", &hidden);
    menu.add_component("b", &b);
    menu.tick_all();
    EXPECT_EQ(g_calls, (calls{"on_tick", "a.tick", "hidden.tick", "b.tick"}));
    g_calls.clear();
    menu.pre_frame_all();
    EXPECT_EQ(g_calls, (calls{"on_pre_frame", "a.pre_frame", "b.pre_frame"}));
    g_calls.clear();
    ui.frame([&] { menu.draw_all(); });
    // The invisible child is still drawn and ticked; only pre_frame is skipped. A component that
    // wants to vanish has to look at its visibility in its own draw.
    EXPECT_EQ(g_calls, (calls{"before_begin", "draw_body", "a.draw", "hidden.draw", "b.draw", "after_end"}));
}

// Differs from an invisible component: a menu that is not shown skips its own hooks and all its
// children in each of the three walks.
TEST_F(Menu, NotShownDoesNothingAtAll)
{
    recording_menu menu;
    recording_com a("a");
    menu.add_component("a", &a);
    menu.shown = false;
    ui.frame([&] {
        menu.tick_all();
        menu.pre_frame_all();
        menu.draw_all();
    });
    EXPECT_TRUE(g_calls.empty());
    // The fixture makes a new context for each test, so a missing window means that it was never
    // begun.
    EXPECT_EQ(ImGui::FindWindowByName("Recorder"), nullptr);
}

TEST_F(Menu, NestedMenuIsAComponentOfItsParent)
{
    recording_menu inner;
    ezgui_menu outer("Outer", 0);
    outer.add_component("inner", &inner);
    // Goes through the entry points any component has, which for a menu lead to its walk: the
    // parent's tick reaches the inner menu's on_tick.
    outer.tick();
    outer.pre_frame();
    EXPECT_EQ(g_calls, (calls{"on_tick", "on_pre_frame"}));
}

TEST_F(Menu, CloseBoxClearsOpenAndNothingElse)
{
    // Fixes the window's place, so that the close box stays put over the frames of a click.
    struct placed_menu : ezgui_menu {
        placed_menu() : ezgui_menu("Closable", 0) {}
        void before_begin() override
        {
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::SetNextWindowSize(ImVec2(300, 200));
        }
    } menu;
    // Never connected to the menu; its untouched state shows that closing a menu does not close
    // the application window.
    ezgui_window window;
    ui.frame([&] { menu.draw_all(); });
    ImGuiWindow* w = ImGui::FindWindowByName("Closable");
    ASSERT_NE(w, nullptr);
    // The close box sits at the right end of the title bar.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float size = ImGui::GetFontSize();
    // ImGui's close button is as wide as the font is high and sits one frame padding from the
    // edge. With the default style and the 13 pixel font this is 310 - 4 - 6.5 = 299.5.
    const float x = w->Pos.x + w->Size.x - style.FramePadding.x - size / 2;
    const float y = w->Pos.y + w->TitleBarHeight() / 2;
    // The close box has no probe label, so a small rectangle is entered by hand. click() copies it
    // before its first frame clears the items.
    ui.items["close"] = {x - 1, y - 1, x + 1, y + 1};
    ASSERT_TRUE(ui.click("close", [&] { menu.draw_all(); }));
    EXPECT_FALSE(menu.open);
    EXPECT_EQ(window.state, ezgui_window::no_window);
}

struct counting_com : ezgui_com {
    int updates = 0;
    using ezgui_com::ezgui_com;
    void update() override { ++updates; }
};

// An update is due once the time since the last one, or since the start value, reaches the period.
// It then counts from the moment it ran and not from a fixed grid: after a late update at 3.5 with
// period 1, 4.0 is too early and 4.5 is due. Missed periods are not made up.
TEST(Component, UpdatesAtMostOncePerPeriodFromTheStartValue)
{
    struct step {
        double now;
        int updates;   // total after the tick at `now`
    };
    struct table {
        const char* name;
        float period;
        float start;
        std::vector<step> steps;
    };
    const table cases[] = {
        {"period 1 waits for the first second", 1.0f, 0.0f, {{0.0, 0}, {0.5, 0}, {0.999, 0}, {1.0, 1}, {1.5, 1}, {2.0, 2}}},
        {"an elapsed time equal to the period updates", 0.5f, 0.0f, {{0.5, 1}, {1.0, 2}}},
        {"period 0 updates on every tick", 0.0f, 0.0f, {{0.0, 1}, {0.0, 2}, {0.1, 3}}},
        {"a start value delays the first update", 1.0f, 5.0f, {{1.0, 0}, {5.5, 0}, {6.0, 1}}},
        {"a frame without a tick delays the update", 1.0f, 0.0f, {{3.5, 1}, {4.0, 1}, {4.5, 2}}},
    };
    for (const table& c : cases) {
        // Made before the component and anew for each row, so every row starts at time 0.
        clock_scope clock(0.0);
        counting_com com(c.period, c.start, true);
        for (const step& s : c.steps) {
            g_now = s.now;
            com.tick();
            EXPECT_EQ(com.updates, s.updates) << c.name << " at " << s.now;
        }
    }
}

TEST(Style, NumbersSelectDarkClassicOrLight)
{
    ezgui_testing::headless_ui ui;
    // Fills a fresh style through ImGui's own function, which gives the expected colour without
    // touching the current style.
    auto colours_of = [](void (*apply)(ImGuiStyle*)) {
        ImGuiStyle s;
        apply(&s);
        return s.Colors[ImGuiCol_WindowBg];
    };
    const ImVec4 dark = colours_of([](ImGuiStyle* s) { ImGui::StyleColorsDark(s); });
    const ImVec4 classic = colours_of([](ImGuiStyle* s) { ImGui::StyleColorsClassic(s); });
    const ImVec4 light = colours_of([](ImGuiStyle* s) { ImGui::StyleColorsLight(s); });
    const struct {
        uint32_t style;
        ImVec4 expected;
    } cases[] = {{0, dark}, {1, classic}, {2, light}, {3, classic}, {0xFFFFFFFF, classic}};
    for (const auto& c : cases) {
        ezgui_apply_style(c.style);
        const ImVec4 got = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        EXPECT_TRUE(got.x == c.expected.x && got.y == c.expected.y && got.z == c.expected.z && got.w == c.expected.w)
            << "style " << c.style;
    }
}

// Passes with or without the fonts installed, since the report tells which were found. The context
// is made by hand because headless_ui would add a font of its own and upset the count below.
TEST(Fonts, TheCjkAndIconFontsComeFromTheSystemOrFallBack)
{
    ImGui::CreateContext();
    const ezgui_font_report report = ezgui_add_fonts(true, 15.0f);
    ImGuiIO& io = ImGui::GetIO();
    // One font even with icons: they are merged into the text font, so a single font draws both.
    ASSERT_EQ(io.Fonts->Fonts.Size, 1);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Builds the atlas; glyphs can be looked up only after that.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImFont* font = io.Fonts->Fonts[0];
    if (report.text_font.empty()) {
        std::printf("no CJK font installed: the fallback font is used\n");
    } else {
        EXPECT_NE(font->FindGlyphNoFallback(0x56FA), nullptr) << report.text_font;   // a Chinese character
        EXPECT_EQ(font->FontSize, 15.0f);
    }
    if (!report.icon_font.empty()) {
        // The lookup without fallback returns null for an absent glyph, where the usual one would
        // hand back a substitute and hide the gap.
        for (ImWchar icon : {0xF002, 0xF021, 0xF07C, 0xF0C7, 0xF15B})
            EXPECT_NE(font->FindGlyphNoFallback(icon), nullptr) << std::hex << icon;
    }
    ImGui::DestroyContext();
}

} // namespace
