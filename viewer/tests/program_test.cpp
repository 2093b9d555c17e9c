// The program itself under the test display: its start-up order and its console lines.
#include <cxp_testing/child.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "fake_producer_client.h"
#include "test_support.h"

extern char** environ;

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ViewerProgram, StartsInOrderShowsItsWindowAndPrintsNoDebugLines) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    TempFolder folder;
    ScopedEnv producer("GENICAM_GENTL64_PATH_BRENLY", FakeProducer::folder());
    const std::filesystem::path out = folder.path() / "console.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, CXP_BIN_DIR);  // its icons are under res/ there
    const std::string program = std::string(CXP_BIN_DIR) + "/vantio_viewer";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The window exists and the producer is loaded once the first connection ran.
    const bool started = wait_until([&] { return read_text(out).find("load sdk success") != std::string::npos; },
                                    std::chrono::seconds(60));
    EXPECT_FALSE(cxp::test::child_ended(pid)) << "the program ended by itself";
    cxp::test::stop_child(pid, SIGTERM, std::chrono::seconds(60));
    const std::string console = read_text(out);
    ASSERT_TRUE(started) << console;
    // Configuration, then the main window, then the producer; prefixed lines; no debug lines.
    const std::size_t config = console.find("config path ");
    const std::size_t window = console.find("CJXVantioViewerAPP::init_app:");
    const std::size_t loaded = console.find("load sdk success");
    EXPECT_LT(config, window);
    EXPECT_LT(window, loaded);
    EXPECT_NE(console.find("[INF] pid["), std::string::npos);
    EXPECT_EQ(console.find("[DBG]"), std::string::npos);
    EXPECT_EQ(console.find("not connect to device"), std::string::npos);
}

}  // namespace
