// A tool's frame loop and the options tests run it with: the frame limit and its screenshot, the script that
// drives the loop and ends it, and a tool's own end of the run.
#include <ezgui/run.h>

#include <gl_display.h>
#include <host_process.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ezgui_testing::have_display;

TEST(RunOptions, AreReadFromTheHooksValues)
{
    struct row {
        const char* frames;
        unsigned long limit;
    };
    for (const row& r : {row{nullptr, 0}, row{"", 0}, row{"12", 12}, row{"0", 0}, row{"none", 0}, row{"-3", 0},
                         row{"7 frames", 7}}) {
        SCOPED_TRACE(r.frames ? r.frames : "(unset)");
        const ezgui_run_options options = ezgui_run_options::parse("tool", r.frames, nullptr, nullptr);
        EXPECT_EQ(options.frames, r.limit);
        EXPECT_EQ(options.tool, "tool");
        EXPECT_TRUE(options.screenshot.empty());
        EXPECT_EQ(options.script, nullptr);
    }
    EXPECT_EQ(ezgui_run_options::parse("tool", "5", "/tmp/shot.png", "").screenshot, "/tmp/shot.png");
    EXPECT_EQ(ezgui_run_options::parse("tool", "5", nullptr, "").script, nullptr);
    // A script file that cannot be read is a script that fails (see Run.AScriptDrivesTheRunAndEndsIt).
    EXPECT_NE(ezgui_run_options::parse("tool", nullptr, nullptr, "/nonexistent/script").script, nullptr);
}

// A root menu that counts its frames and notes whether a script was installed while it ran.
struct counting_menu : ezgui_menu {
    counting_menu() : ezgui_menu("Counter", 0) {}
    void on_tick() override { ++ticks; }
    void draw_body() override
    {
        ++draws;
        scripted = scripted || ezgui_current_script() != nullptr;
    }
    int ticks = 0;
    int draws = 0;
    bool scripted = false;
};

class Run : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_display())
            GTEST_SKIP() << "no display";
        testing::internal::CaptureStderr();
        const int created = window.create("ezgui run test", true, true, false);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(created, 0) << err;
        ASSERT_TRUE(ui.init(window.window, ezgui_imgui::style_classic, false, false, 13.0f));
    }
    void TearDown() override
    {
        ui.shutdown();
        window.destroy();
    }
    cxp::test::temp_folder folder;
    ezgui_window window;
    ezgui_imgui ui;
    counting_menu root;
};

TEST_F(Run, EndsAfterTheFrameLimitWithTheLastFrameSaved)
{
    const std::filesystem::path shot = folder.path() / "last.png";
    std::filesystem::remove(shot);
    ezgui_run_options options = ezgui_run_options::parse("test", "4", shot.c_str(), nullptr);
    EXPECT_EQ(ezgui_run(window, ui, root, options), 4u);
    EXPECT_EQ(root.ticks, 4);
    EXPECT_EQ(root.draws, 4);
    EXPECT_EQ(window.state, ezgui_window::closing);
    ASSERT_TRUE(std::filesystem::exists(shot));
    EXPECT_GT(std::filesystem::file_size(shot), 0u);
}

TEST_F(Run, AScriptDrivesTheRunAndEndsIt)
{
    const std::filesystem::path file = folder.path() / "script.txt";
    std::ofstream(file) << "frames 3\nnoted\n";
    ezgui_run_options options = ezgui_run_options::parse("test", nullptr, nullptr, file.c_str());
    int noted = 0;
    options.script->add_action("noted", [&](const std::string&) { return ++noted == 2; });
    testing::internal::CaptureStdout();
    const unsigned long frames = ezgui_run(window, ui, root, options);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("script: done"), std::string::npos) << out;
    EXPECT_TRUE(options.script->succeeded());
    EXPECT_EQ(noted, 2);
    EXPECT_EQ(frames, unsigned(root.draws));
    EXPECT_GE(frames, 5u);
    EXPECT_TRUE(root.scripted);
    EXPECT_EQ(ezgui_current_script(), nullptr) << "the script stays installed after the run";
    EXPECT_EQ(window.state, ezgui_window::closing);

    // A script file that cannot be read ends the run after its first frame.
    window.state = ezgui_window::running;
    ezgui_run_options unreadable = ezgui_run_options::parse("test", nullptr, nullptr, "/nonexistent/script");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ezgui_run(window, ui, root, unreadable), 1u);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("unknown: unreadable-script-file"), std::string::npos) << said;
    EXPECT_FALSE(unreadable.script->succeeded());
}

// The tool's own end (its close question answered): the run ends before the frame is drawn, the window open.
TEST_F(Run, EndsBeforeAFrameTheToolDoesNotWant)
{
    ezgui_run_options options = ezgui_run_options::parse("test", "100", nullptr, nullptr);
    int starts = 0, clears = 0;
    const ezgui_frame_start start{[&] { return ++starts <= 2; }, [&] { return ++clears, false; }};
    EXPECT_EQ(ezgui_run(window, ui, root, options, start), 2u);
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(clears, 2);
    EXPECT_EQ(root.ticks, 2);
    EXPECT_EQ(window.state, ezgui_window::running);
}

// ImGui keeps no settings file: none is left in the folder the tool was started in.
TEST_F(Run, LeavesNoSettingsFileInTheFolderItRunsIn)
{
    const std::filesystem::path started_in = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    ezgui_run_options options = ezgui_run_options::parse("test", "3", nullptr, nullptr);
    EXPECT_EQ(ezgui_run(window, ui, root, options), 3u);
    ui.shutdown();   // where ImGui would save its settings
    std::filesystem::current_path(started_in);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "imgui.ini"));
}

} // namespace
