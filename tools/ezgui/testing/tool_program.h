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

namespace ezgui_testing {

// Variables of the tool's environment beyond the ones the test names.
inline host_testing::environment_entries gl_module_entries()
{
#if defined(__SANITIZE_ADDRESS__)
    // GLFW unloads the OpenGL library at its end and with it Mesa's driver modules; the blocks their globals held
    // then look leaked to the leak check at exit. Keeping the modules loaded for the whole run lets it see them.
    std::string preload;
    for (const char* m : {"/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        if (std::filesystem::exists(m))
            preload += std::string(preload.empty() ? "" : " ") + m;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    return {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
#else
    return {};
#endif
}

// Runs the tool `program` with `args` on the runtime folder devdir for `frames` frames; the screenshot goes to
// shot, the program's output to a log in work; `environment` names further variables of the tool's own (its
// script, its system root). Exit code -3: the program did not start; -2: it did not end within four minutes (it is
// killed).
inline host_testing::run_result run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& devdir, const std::filesystem::path& work,
                                         const std::string& shot, unsigned frames,
                                         const host_testing::environment_entries& environment = {})
{
    host_testing::environment_entries entries = {{"CXP_TOOL_FRAMES", std::to_string(frames)},
                                                 {"CXP_TOOL_SCREENSHOT", shot}};
    entries.insert(entries.end(), environment.begin(), environment.end());
    for (auto& entry : gl_module_entries())
        entries.push_back(std::move(entry));
    const std::filesystem::path log = work / (program.filename().string() + ".log");
    host_testing::run_result r{-3, ""};
    const pid_t pid = host_testing::spawn(program, args, devdir, log, 0, 0, entries);
    if (pid > 0)
        r.exit_code = cxp::test::wait_child(pid, std::chrono::seconds(240)).code();
    r.output = host_testing::read_text(log);
    return r;
}

} // namespace ezgui_testing
