// The window and its OpenGL context on a display (Xvfb with Mesa), and the failures that end a tool with a
// message instead of a crash.
#include <ezgui/ezgui.h>
#include <ezgui/gl_loader.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gl_display.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using ezgui_testing::have_display;

TEST(Window, OpensAContextOf33OrNewerClearsAndCloses)
{
    if (!have_display())
        GTEST_SKIP() << "no display";
    ezgui_window window;
    testing::internal::CaptureStderr();
    ASSERT_EQ(window.create("ezgui window test", false, false, false), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("OpenGL Vendor "), std::string::npos) << err;
    EXPECT_NE(err.find("OpenGL Verison "), std::string::npos) << err;
    EXPECT_EQ(window.state, ezgui_window::running);
    int w = 0, h = 0;
    glfwGetWindowSize(window.window, &w, &h);
    EXPECT_EQ(w, window.video_mode->width / 2);
    EXPECT_EQ(h, window.video_mode->height / 2);

    window.begin_frame(1.0f, 0.0f, 0.0f, 1.0f);
    std::filesystem::create_directories(CXP_SCREENSHOT_DIR);
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/ezgui_window_red.png";
    EXPECT_TRUE(window.save_screenshot(shot));
    EXPECT_GT(std::filesystem::file_size(shot), 0u);
    unsigned char pixel[4] = {};
    ezgui_gl.ReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    window.end_frame();
    EXPECT_EQ(window.state, ezgui_window::running);

    // The operating system's close request: state closing, no swap.
    glfwSetWindowShouldClose(window.window, GLFW_TRUE);
    window.end_frame();
    EXPECT_EQ(window.state, ezgui_window::closing);
    EXPECT_EQ(window.destroy(), 0);
    EXPECT_EQ(window.state, ezgui_window::no_window);
    EXPECT_EQ(ezgui_gl.Clear, nullptr);
}

// Under Xvfb the swap interval does not pace the loop: end_frame does, at most at the cap. The bound is a floor
// only (a slower machine takes longer, never shorter), and a window without vsync is not held back.
TEST(Window, WithVsyncFramesComeNoFasterThanTheCap)
{
    if (!have_display())
        GTEST_SKIP() << "no display";
    ezgui_window window;
    testing::internal::CaptureStderr();
    const int created = window.create("ezgui pacing test", true, true, false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(created, 0) << err;
    const double cap = window.frame_rate_cap();
    ASSERT_GT(cap, 0.0);
    constexpr int frames = 30;
    window.end_frame();   // the first frame sets the clock
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        window.begin_frame(0, 0, 0, 1);
        window.end_frame();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, (frames - 1) / cap);
    window.destroy();

    ezgui_window free_running;
    testing::internal::CaptureStderr();
    const int free_created = free_running.create("ezgui no vsync", false, true, false);
    const std::string free_err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(free_created, 0) << free_err;
    EXPECT_EQ(free_running.frame_rate_cap(), 0.0);
    free_running.destroy();
}

TEST(Window, ThatGlfwCannotCreateEndsWithTheLoaderMessage)
{
    if (!have_display())
        GTEST_SKIP() << "no display";
    // A context version no driver offers: GLFW makes no window.
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 9);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 9);
    ezgui_window window;
    testing::internal::CaptureStdout();
    EXPECT_EQ(window.create("impossible", false, true, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "初始化GLAD失败！\n");
    EXPECT_EQ(window.state, ezgui_window::no_window);
    EXPECT_EQ(window.window, nullptr);
}

TEST(Window, WithoutADisplayEndsWithTheInitialisationMessage)
{
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string saved_wayland = wayland ? wayland : "";
    unsetenv("WAYLAND_DISPLAY");
    ezgui_window window;
    testing::internal::CaptureStdout();
    EXPECT_EQ(window.create("no display", false, true, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "初始化GLFW失败！\n");
    EXPECT_EQ(window.state, ezgui_window::no_window);
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    if (wayland)
        setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

} // namespace
