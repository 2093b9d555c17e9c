// The fw_manager program under Xvfb against a driver host program: it starts, shows its window for a number of
// frames, saves a screenshot and ends with status 0; without a display it ends with its message and status 1.
#include <cxp_sim/firmware_gen.h>
#include <host_process.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::path(CXP_BIN_DIR) / "fw_manager"; }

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

// Runs fw_manager for the given frames with the runtime folder devdir; the screenshot goes to shot.
run run_program(const fs::path& devdir, const fs::path& work, const std::string& shot, unsigned frames = 60)
{
    ::setenv("CXP_TOOL_FRAMES", std::to_string(frames).c_str(), 1);
    ::setenv("CXP_TOOL_SCREENSHOT", shot.c_str(), 1);
    const fs::path log = work / "fw_manager.log";
    run r{-3, ""};
    pid_t pid = -1;
    {
        [[maybe_unused]] keep_gl_modules keep;
        pid = host_testing::spawn(program(), {}, devdir, log);
    }
    if (pid > 0)
        r.exit_code = host_testing::wait_exit(pid, std::chrono::seconds(240));
    if (r.exit_code == -2)
        ::kill(pid, SIGKILL), host_testing::wait_exit(pid, std::chrono::seconds(30));
    r.output = host_testing::read_text(log);
    ::unsetenv("CXP_TOOL_FRAMES");
    ::unsetenv("CXP_TOOL_SCREENSHOT");
    return r;
}

bool have_display()
{
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_display())
            GTEST_SKIP() << "no display";
        fs::create_directories(CXP_SCREENSHOT_DIR);
        sysroot = folder.path() / "sysroot";
        cxp_sim::tree_spec spec;
        spec.sysroot = sysroot;
        spec.variants = {*cxp_sim::parse_variant_spec("1d1s"), *cxp_sim::parse_variant_spec("4d4s")};
        cxp_sim::write_firmware_tree(spec);
        ::setenv("CORVANE_CXP_SYSROOT", sysroot.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("CORVANE_CXP_SYSROOT"); }
    host_testing::private_folder folder;
    fs::path sysroot;
};

TEST_F(Program, ShowsTheBoardAndItsFirmwareAndEndsCleanly)
{
    cxp_sim::flash_spec flash;
    flash.content = cxp_sim::flash_content::boot_info;
    flash.name = "4d4s";
    cxp_sim::write_flash_file(folder.path() / "flash.bin", flash);
    const std::string profile =
        R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 1, "port_version": 1,
"devices": {"flash": {"file": "flash.bin"}, "serial": "CVQ4C06A2600017"}})";
    host_testing::host_process host({profile}, [&](const fs::path&, const fs::path& runtime_dir) {
        fs::create_hard_link(folder.path() / "flash.bin", runtime_dir / "flash.bin");
    });
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/fw_manager_board.png";
    fs::remove(shot);
    const run r = run_program(host.dir(), folder.path(), shot);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("OpenGL Verison"), std::string::npos) << r.output;
    ASSERT_TRUE(fs::exists(shot)) << r.output;
    EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(Program, WithoutBoardsSaysSoAndEndsCleanly)
{
    const fs::path empty = folder.path() / "nodevices";
    fs::create_directories(empty);
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/fw_manager_no_board.png";
    fs::remove(shot);
    const run r = run_program(empty, folder.path(), shot, 20);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

TEST_F(Program, WithoutADisplayEndsWithItsMessageAndAFailure)
{
    const std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    const run r = run_program(folder.path(), folder.path(), (folder.path() / "none.png").string(), 5);
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("初始化GLFW失败！"), std::string::npos) << r.output;
}

} // namespace
