/*
 * Owns a tool's GLFW window and its OpenGL context, from creation through the frame loop to
 * destruction. create either succeeds completely and sets the state to running, or undoes its
 * steps and returns -1. Each frame runs from begin_frame, which clears, to end_frame, which swaps,
 * polls events and holds the frame rate down, or turns a close request into the closing state.
 * OpenGL is called through the ezgui_gl table, which is filled in create and emptied in destroy.
 * All of this shares GLFW's process-wide state, which destroy terminates.
 */
#include "ezgui/ezgui.h"
#include "ezgui/gl_loader.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <stb/stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <vector>

namespace {

void glfw_error(int code, const char* description)
{
    std::fprintf(stderr, "Glfw Error %d: %s\n", code, description ? description : "");
}

void framebuffer_resized(GLFWwindow*, int width, int height)
{
    // The callback is registered before the OpenGL functions are loaded, so the pointer can still
    // be null here.
    if (ezgui_gl.Viewport)
        ezgui_gl.Viewport(0, 0, width, height);
}

ezgui_gl_proc glfw_lookup(const char* name)
{
    return glfwGetProcAddress(name);
}

void fail_line(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

ezgui_window::~ezgui_window()
{
    if (state != no_window)
        destroy();
}

int ezgui_window::create(const char* title, bool vsync, bool hidden, bool floating)
{
    glfwSetErrorCallback(glfw_error);
    if (!glfwInit()) {
        fail_line("初始化GLFW失败！");
        return -1;
    }
    // Hints act only on windows created after them, so both must be set before glfwCreateWindow.
    if (hidden)
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    if (floating)
        glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    monitor = glfwGetPrimaryMonitor();
    video_mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!monitor || !video_mode) {
        fail_line("获取监视器失败！");
        glfwTerminate();
        // GLFW owns the monitor and its video mode, and glfwTerminate ends their lifetime, so the
        // pointers are dropped along with it.
        monitor = nullptr;
        video_mode = nullptr;
        return -1;
    }
    // Half the screen each way: a 1920x1080 mode gives a 960x540 window.
    window = glfwCreateWindow(video_mode->width / 2, video_mode->height / 2, title ? title : "", nullptr, nullptr);
    std::string why = "the window and its OpenGL context could not be created";
    bool loaded = false;
    if (window) {
        // The context must be current before the swap interval is set and the functions are looked
        // up, since both act on the current context.
        glfwMakeContextCurrent(window);
        glfwSwapInterval(vsync ? 1 : 0);
        vsync_ = vsync;
        // A quarter above the refresh rate: 60 Hz gives a cap of 75 frames a second. A rate that
        // GLFW does not know counts as 60.
        cap_hz_ = 1.25 * (video_mode->refreshRate > 0 ? video_mode->refreshRate : 60);
        last_frame_ = std::chrono::steady_clock::now();
        glfwSetFramebufferSizeCallback(window, framebuffer_resized);
        loaded = ezgui_gl_load(glfw_lookup, &why);
    }
    if (!loaded) {
        // A window without a usable context is as good as none: nothing is left behind.
        fail_line("初始化GLAD失败！");
        std::fprintf(stderr, "OpenGL: %s\n", why.c_str());
        if (window)
            glfwDestroyWindow(window);
        window = nullptr;
        glfwTerminate();
        monitor = nullptr;
        video_mode = nullptr;
        return -1;
    }
    std::fprintf(stderr, "OpenGL Vendor %s\n", reinterpret_cast<const char*>(ezgui_gl.GetString(GL_VENDOR)));
    std::fprintf(stderr, "OpenGL Verison %s\n", reinterpret_cast<const char*>(ezgui_gl.GetString(GL_VERSION)));
    state = running;
    return 0;
}

void ezgui_window::begin_frame(float red, float green, float blue, float alpha)
{
    if (!ezgui_gl.Clear)
        return;
    ezgui_gl.ClearColor(red, green, blue, alpha);
    ezgui_gl.Clear(GL_COLOR_BUFFER_BIT);
}

bool ezgui_window::close_requested() const
{
    return window && glfwWindowShouldClose(window);
}

void ezgui_window::keep_open()
{
    if (window)
        glfwSetWindowShouldClose(window, GLFW_FALSE);
}

void ezgui_window::end_frame()
{
    if (!window)
        return;
    // A close request skips the swap and the polling and only changes the state. To refuse it,
    // keep_open has to clear the flag before this call.
    if (glfwWindowShouldClose(window)) {
        state = closing;
        return;
    }
    glfwSwapBuffers(window);
    glfwPollEvents();
    if (!vsync_)
        return;
    // A swap that paces the loop never lets a frame come sooner than the cap allows, so this wait costs nothing
    // on a real display; where the swap returns at once it keeps an idle tool from drawing flat out.
    const auto due = last_frame_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(1.0 / cap_hz_));
    // With a cap of 75 a frame is due about 13.3 ms after the last one; one that took 5 ms sleeps
    // for the other 8.3.
    if (std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_until(due);
    // Taken after the wait, so a slow frame moves the schedule on and the following ones do not
    // rush to catch up.
    last_frame_ = std::chrono::steady_clock::now();
}

int ezgui_window::destroy()
{
    if (window)
        glfwDestroyWindow(window);
    window = nullptr;
    glfwTerminate();
    // The table's addresses belonged to the context just destroyed; emptying it lets the null
    // checks in this file stop later calls.
    ezgui_gl_unload();
    monitor = nullptr;
    video_mode = nullptr;
    state = no_window;
    return 0;
}

void ezgui_window::set_min_size(int width, int height)
{
    if (!window)
        return;
    // A minimum larger than the screen could not be met: 2560x1440 asked for on a 1920x1080 screen
    // becomes 1920x1080.
    if (video_mode) {
        width = std::min(width, video_mode->width);
        height = std::min(height, video_mode->height);
    }
    glfwSetWindowSizeLimits(window, width, height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    // The limits may leave the present size as it is, so a window that is too small is enlarged
    // here. A side that is already large enough keeps its length.
    if (w < width || h < height)
        glfwSetWindowSize(window, std::max(w, width), std::max(h, height));
}

bool ezgui_window::save_screenshot(const std::string& path) const
{
    if (!window || !ezgui_gl.ReadPixels)
        return false;
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    if (width <= 0 || height <= 0)
        return false;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<unsigned char> pixels(row * static_cast<std::size_t>(height));
    ezgui_gl.Finish();
    // Rows must follow each other without padding to match the buffer. With an alignment of 8, a
    // width of 3 would take 16 bytes a row instead of 12 and overrun it.
    ezgui_gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    // The frame is read from the back buffer, so this must run after rendering and before
    // end_frame swaps, after which its contents are undefined.
    ezgui_gl.ReadBuffer(GL_BACK);
    ezgui_gl.ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL rows run bottom-up; the file's top-down. The window is opaque.
    std::vector<unsigned char> flipped(pixels.size());
    for (int y = 0; y < height; ++y) {
        // With a height of 3, output row 0 takes source row 2 and output row 2 takes source row 0.
        const unsigned char* src = pixels.data() + row * static_cast<std::size_t>(height - 1 - y);
        unsigned char* dst = flipped.data() + row * static_cast<std::size_t>(y);
        for (std::size_t x = 0; x < row; x += 4) {
            dst[x] = src[x];
            dst[x + 1] = src[x + 1];
            dst[x + 2] = src[x + 2];
            dst[x + 3] = 255;
        }
    }
    return stbi_write_png(path.c_str(), width, height, 4, flipped.data(), static_cast<int>(row)) != 0;
}
