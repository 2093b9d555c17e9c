// cxp_probe under Xvfb: a few hundred frames against a driver host program, and with no board at all; both end
// with status 0 and leave a screenshot.
#include <host_process.h>
#include <tool_program.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

host_testing::run_result run_probe(const fs::path& devdir, const fs::path& work, const std::string& shot,
                                   unsigned frames)
{
    return ezgui_testing::run_tool(fs::path(CXP_BIN_DIR) / "cxp_probe", {"0", "0"}, devdir, work, shot, frames);
}

class ProbeProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ezgui_testing::have_display())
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
    const auto r = run_probe(host.dir(), folder.path(), shot, 300);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

TEST_F(ProbeProgram, RunsWithoutABoardAndEndsCleanly)
{
    const fs::path empty = folder.path() / "nodevices";
    fs::create_directories(empty);
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_no_board.png";
    fs::remove(shot);
    const auto r = run_probe(empty, folder.path(), shot, 120);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

} // namespace
