// The display a GUI test runs on (cmake/run_on_xvfb.sh): it is the test's own, it serves a program that closes
// its connection and opens a new one at once, and commands started at the same moment get a server each.
#include <gtest/gtest.h>

#include <X11/Xlib.h>   // after gtest: its macros (None, Bool) name gtest's own types

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// A window closed and the next one made straight after: each is a connection of its own, and the second one
// reaches the server while it still handles the end of the first.
TEST(OwnDisplay, AConnectionClosedAndOpenedAgainAtOnceIsServedEveryTime)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs through cmake/run_on_xvfb.sh";
    for (int round = 0; round < 200; ++round) {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "round " << round;
        XSync(display, False);
        XCloseDisplay(display);
    }
}

// As CTest starts GUI tests: many at the same moment. Each runs the test above on its own server.
TEST(OwnDisplay, CommandsStartedTogetherEachHaveAServerOfTheirOwn)
{
    constexpr int commands = 12;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string line = "'" CXP_SOURCE_DIR "/cmake/run_on_xvfb.sh' sh -c 'echo \"$DISPLAY\"; exec \"$0\" "
                             "--gtest_filter=OwnDisplay.AConnectionClosed*' '" + self + "' 2>&1";
    std::vector<FILE*> running;
    for (int i = 0; i < commands; ++i) {
        FILE* f = popen(line.c_str(), "r");
        ASSERT_NE(f, nullptr);
        running.push_back(f);
    }
    std::set<std::string> displays;
    for (FILE* f : running) {
        std::string out;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, f) != nullptr)
            out += buffer;
        const int status = pclose(f);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        displays.insert(out.substr(0, out.find('\n')));
    }
    EXPECT_EQ(displays.size(), static_cast<size_t>(commands));
}

} // namespace
