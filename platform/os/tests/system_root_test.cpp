/*
 * Checks how the system root folder is chosen and for how long a choice lasts. The path rule is
 * tested alone with a table of inputs; the process-wide value is tested in a freshly started
 * helper program, because it is read from the environment once and this process cannot start over.
 * The last test replaces the value for a scope and expects the earlier one back when the scope
 * ends.
 */
#include "cxp_os/process.h"
#include "cxp_os/system_root.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace cxp::os {
namespace {

TEST(SystemRoot, NamedOrBesideTheProgramAlwaysWithATrailingSlash) {
    struct Case {
        const char* named;
        const char* program_folder;
        const char* expected;
    };
    const Case cases[] = {
        {"/srv/firmware", "/opt/cxp/bin", "/srv/firmware/"},
        {"/srv/firmware/", "/opt/cxp/bin", "/srv/firmware/"},
        {"C:\\firmware\\root\\", "/opt/cxp/bin", "C:/firmware/root/"},  // backslashes become '/'
        {"relative", "/opt/cxp/bin", "relative/"},
        {"", "/opt/cxp/bin", "/opt/cxp/bin/sysroot/"},  // empty counts as unset
        {"", "", "sysroot/"},                            // the program's folder unknown
    };
    for (const Case& c : cases) {
        EXPECT_EQ(system_root_path(c.named, c.program_folder), c.expected) << '"' << c.named << '"';
    }
}

// A program's root comes from its environment as it started, beside the program when the variable is unset or
// empty; a later change of the environment does not move it.
TEST(SystemRoot, AProgramReadsItsEnvironmentOnce) {
    cxp::test::temp_folder dir;
    // Based on the helper's folder, since the root belongs to the program that env starts and not
    // to this test.
    const std::string beside = std::filesystem::path(CXP_OS_TEST_HELPER).parent_path().string() + "/sysroot/";
    struct Case {
        std::vector<std::string> env_args;  // for /usr/bin/env, before the program
        std::string expected;
    };
    const Case cases[] = {
        {{"CORVANE_CXP_SYSROOT=/srv/firmware"}, "/srv/firmware/"},
        {{"CORVANE_CXP_SYSROOT="}, beside},
        {{"-u", "CORVANE_CXP_SYSROOT"}, beside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env_args.front());
        const auto out = dir.path() / "root.txt";
        std::vector<std::string> args = c.env_args;
        args.insert(args.end(), {CXP_OS_TEST_HELPER, "sysroot", out.string()});
        std::error_code ec;
        ChildProcess child = ChildProcess::start("/usr/bin/env", args, ec);
        ASSERT_FALSE(ec) << ec.message();
        const auto end = child.wait(test::kLongWait);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->exit_code, 0);
        // The helper writes its root, sets the variable to another path and writes the root again;
        // two equal lines show that the change had no effect.
        EXPECT_EQ(test::read_file(out), c.expected + "\n" + c.expected + "\n");
    }
}

TEST(SystemRoot, AScopedRootIsSeenByEveryThreadUntilItEnds) {
    const std::string process_root = system_root();
    // Joining before the return makes sure the thread's write to root is complete.
    const auto on_another_thread = [] {
        std::string root;
        std::thread([&] { root = system_root(); }).join();
        return root;
    };
    {
        scoped_system_root outer("/srv/outer");
        EXPECT_EQ(on_another_thread(), "/srv/outer/");
        {
            // The inner scope hides the outer one, and its end must bring back the outer root and
            // not the process's own.
            scoped_system_root inner("C:\\inner");
            EXPECT_EQ(system_root(), "C:/inner/");
            EXPECT_EQ(on_another_thread(), "C:/inner/");
        }
        EXPECT_EQ(system_root(), "/srv/outer/");
    }
    EXPECT_EQ(system_root(), process_root);
}

}  // namespace
}  // namespace cxp::os
