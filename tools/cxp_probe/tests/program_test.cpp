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

run run_probe(const fs::path& devdir, const fs::path& work, const std::string& shot, unsigned frames)
{
    ::setenv("CXP_TOOL_FRAMES", std::to_string(frames).c_str(), 1);
    ::setenv("CXP_TOOL_SCREENSHOT", shot.c_str(), 1);
    const fs::path log = work / "cxp_probe.log";
    run r{-3, ""};
    const pid_t pid = host_testing::spawn(fs::path(CXP_BIN_DIR) / "cxp_probe", {"0", "0"}, devdir, log);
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
