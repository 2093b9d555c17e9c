// Test support: one of the service tools run as a program (under Xvfb) for a number of frames with a screenshot
// at its end, on a runtime folder of the test's choosing.
#pragma once

#include <gl_display.h>
#include <host_process.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>

namespace ezgui_testing {

#if defined(__SANITIZE_ADDRESS__)
// GLFW unloads the OpenGL library at its end and with it Mesa's driver modules; the blocks their globals held
// then look leaked to the leak check at exit. Keeping the modules loaded for the whole run lets it see them.
struct keep_gl_modules {
    keep_gl_modules()
    {
        std::string preload;
        for (const char* m : {"/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            if (std::filesystem::exists(m))
                preload += std::string(preload.empty() ? "" : " ") + m;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        const char* old = std::getenv("ASAN_OPTIONS");
        saved = old ? old : "";
        had = old != nullptr;
        ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    }
    ~keep_gl_modules()
    {
        ::unsetenv("LD_PRELOAD");
        if (had)
            ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    std::string saved;
    bool had = false;
};
#else
struct keep_gl_modules {};
#endif

// Runs the tool `program` with `args` on the runtime folder devdir for `frames` frames; the screenshot goes to
// shot, the program's output to a log in work. Exit code -3: the program did not start; -2: it did not end
// within four minutes (it is killed).
inline host_testing::run_result run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& devdir, const std::filesystem::path& work,
                                         const std::string& shot, unsigned frames)
{
    ::setenv("CXP_TOOL_FRAMES", std::to_string(frames).c_str(), 1);
    ::setenv("CXP_TOOL_SCREENSHOT", shot.c_str(), 1);
    const std::filesystem::path log = work / (program.filename().string() + ".log");
    host_testing::run_result r{-3, ""};
    pid_t pid = -1;
    {
        [[maybe_unused]] keep_gl_modules keep;
        pid = host_testing::spawn(program, args, devdir, log);
    }
    if (pid > 0)
        r.exit_code = cxp::test::wait_child(pid, std::chrono::seconds(240)).code();
    r.output = host_testing::read_text(log);
    ::unsetenv("CXP_TOOL_FRAMES");
    ::unsetenv("CXP_TOOL_SCREENSHOT");
    return r;
}

} // namespace ezgui_testing
