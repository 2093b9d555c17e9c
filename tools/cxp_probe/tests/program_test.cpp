// cxp_probe under Xvfb: a few hundred frames against a driver host program, and with no board at all; both end
// with status 0 and leave a screenshot.
#include <host_process.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct run {
    int exit_code;
    std::string output;
};

#if defined(__SANITIZE_ADDRESS__)
// GLFW unloads the OpenGL library at its end and with it Mesa's driver modules; the blocks their globals held
// then look leaked to the leak check at exit. Keeping the modules loaded for the whole run lets it see them.
struct keep_gl_modules {
    keep_gl_modules()
    {
        std::string preload;
        for (const char* m : {"/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
            if (fs::exists(m))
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

run run_probe(const fs::path& devdir, const fs::path& work, const std::string& shot, unsigned frames)
{
    ::setenv("CXP_TOOL_FRAMES", std::to_string(frames).c_str(), 1);
    ::setenv("CXP_TOOL_SCREENSHOT", shot.c_str(), 1);
    const fs::path log = work / "cxp_probe.log";
    run r{-3, ""};
    pid_t pid = -1;
    {
        [[maybe_unused]] keep_gl_modules keep;
        pid = host_testing::spawn(fs::path(CXP_BIN_DIR) / "cxp_probe", {"0", "0"}, devdir, log);
    }
    if (pid > 0)
        r.exit_code = host_testing::wait_exit(pid, std::chrono::seconds(240));
    if (r.exit_code == -2) {
        ::kill(pid, SIGKILL);
        host_testing::wait_exit(pid, std::chrono::seconds(30));
    }
    r.output = host_testing::read_text(log);
    ::unsetenv("CXP_TOOL_FRAMES");
    ::unsetenv("CXP_TOOL_SCREENSHOT");
    return r;
}

class ProbeProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d)
            GTEST_SKIP() << "no display";
        fs::create_directories(CXP_SCREENSHOT_DIR);
    }
    host_testing::private_folder folder;
};

TEST_F(ProbeProgram, RunsAgainstTheDriverHostAndEndsCleanly)
{
    host_testing::host_process host({host_testing::profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_board.png";
    fs::remove(shot);
    const run r = run_probe(host.dir(), folder.path(), shot, 300);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

TEST_F(ProbeProgram, RunsWithoutABoardAndEndsCleanly)
{
    const fs::path empty = folder.path() / "nodevices";
    fs::create_directories(empty);
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_no_board.png";
    fs::remove(shot);
    const run r = run_probe(empty, folder.path(), shot, 120);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

} // namespace
