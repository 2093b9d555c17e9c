// The fw_manager program under Xvfb against a driver host program: it starts, shows its window for a number of
// frames, saves a screenshot and ends with status 0; without a display it ends with its message and status 1.
#include <cxp_sim/firmware_gen.h>
#include <host_process.h>
#include <tool_program.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::path(CXP_BIN_DIR) / "fw_manager"; }

// Runs fw_manager for the given frames with the runtime folder devdir; the screenshot goes to shot.
host_testing::run_result run_program(const fs::path& devdir, const fs::path& work, const std::string& shot,
                                     unsigned frames = 60, const host_testing::environment_entries& environment = {})
{
    return ezgui_testing::run_tool(program(), {}, devdir, work, shot, frames, environment);
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ezgui_testing::have_display())
            GTEST_SKIP() << "no display";
        fs::create_directories(CXP_SCREENSHOT_DIR);
        sysroot = folder.path() / "sysroot";
        cxp_sim::tree_spec spec;
        spec.sysroot = sysroot;
        spec.variants = {*cxp_sim::parse_variant_spec("1d1s"), *cxp_sim::parse_variant_spec("4d4s")};
        cxp_sim::write_firmware_tree(spec);
    }
    // The variable that names the system root to the programs of a test: the firmware tree `root`.
    static host_testing::environment_entries system_root(const fs::path& root)
    {
        return {{"CORVANE_CXP_SYSROOT", root.string()}};
    }
    // A driver host with one quad CXP-6 board whose flash names the stage-2 design 4d4s, on the firmware tree `root`.
    std::unique_ptr<host_testing::host_process> board_with_flash(const fs::path& root)
    {
        cxp_sim::flash_spec flash;
        flash.content = cxp_sim::flash_content::boot_info;
        flash.name = "4d4s";
        cxp_sim::write_flash_file(folder.path() / "flash.bin", flash);
        const std::string profile =
            R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 1, "port_version": 1,
"devices": {"flash": {"file": "flash.bin"}, "serial": "CVQ4C06A2600017"}})";
        return std::make_unique<host_testing::host_process>(
            std::vector<std::string>{profile},
            [&](const fs::path&, const fs::path& runtime_dir) {
                fs::create_hard_link(folder.path() / "flash.bin", runtime_dir / "flash.bin");
            },
            host_testing::program_limits{}, system_root(root));
    }
    cxp::test::temp_folder folder;
    fs::path sysroot;
};

TEST_F(Program, ShowsTheBoardAndItsFirmwareAndEndsCleanly)
{
    auto host_ptr = board_with_flash(sysroot);
    host_testing::host_process& host = *host_ptr;
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/fw_manager_board.png";
    fs::remove(shot);
    const auto r = run_program(host.dir(), folder.path(), shot, 60, system_root(sysroot));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("OpenGL Verison"), std::string::npos) << r.output;
    ASSERT_TRUE(fs::exists(shot)) << r.output;
    EXPECT_GT(fs::file_size(shot), 1000u);
}

// A boot-image job in the program: its progress shows while it runs, a close during it asks first, and "Close
// when the job ends" ends the program once the job has ended (not before, and not as a hidden process).
TEST_F(Program, AFlashJobShowsItsProgressAndClosingWaitsForIt)
{
    // A boot image of 64 KiB: a job of some seconds through the driver host.
    cxp_sim::tree_spec spec;
    spec.sysroot = folder.path() / "sysroot64k";
    spec.variants = {*cxp_sim::parse_variant_spec("1d1s")};
    spec.payload_words = 16384;
    cxp_sim::write_firmware_tree(spec);
    auto host_ptr = board_with_flash(spec.sysroot);
    host_testing::host_process& host = *host_ptr;
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string job_shot = std::string(CXP_SCREENSHOT_DIR) + "/fw_manager_flash_job.png";
    const std::string ask_shot = std::string(CXP_SCREENSHOT_DIR) + "/fw_manager_close_question.png";
    fs::remove(job_shot);
    fs::remove(ask_shot);
    const fs::path script = folder.path() / "script.txt";
    std::ofstream(script) << "click boot row 0\nclick Config Boot Firmware\nwait job progress\nframes 5\n"
                          << "screenshot " << job_shot << "\nclose\nwait Close when the job ends\n"
                          << "screenshot " << ask_shot << "\nclick Close when the job ends\n"
                          << "# the program ends with the job, before this step does\nseconds 200\n";
    host_testing::environment_entries environment = system_root(spec.sysroot);
    environment.emplace_back("CXP_TOOL_SCRIPT", script.string());
    const auto r = run_program(host.dir(), folder.path(), "", 0, environment);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The answer was given (whether the job ended just before or after it), and the program ended with the job,
    // not with its script.
    EXPECT_NE(r.output.find("script: step 9: click Close when the job ends"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("script: done"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("timed out"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Boot Firmware File Config Success!"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(job_shot)) << r.output;
    EXPECT_TRUE(fs::exists(ask_shot)) << r.output;
}

TEST_F(Program, WithoutBoardsSaysSoAndEndsCleanly)
{
    const fs::path empty = folder.path() / "nodevices";
    fs::create_directories(empty);
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/fw_manager_no_board.png";
    fs::remove(shot);
    const auto r = run_program(empty, folder.path(), shot, 20, system_root(sysroot));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

TEST_F(Program, WithoutADisplayEndsWithItsMessageAndAFailure)
{
    const std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    const auto r =
        run_program(folder.path(), folder.path(), (folder.path() / "none.png").string(), 5, system_root(sysroot));
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("初始化GLFW失败！"), std::string::npos) << r.output;
}

} // namespace
