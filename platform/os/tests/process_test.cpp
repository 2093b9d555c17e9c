/*
 * Starts the helper program as a child and checks what it received and how it ended. The tests go
 * from start, which reports failure through an error code, to a bounded wait whose empty result
 * means the child is still running or never started. Arguments are proved by having the helper
 * write them to a file that is read back after it exits.
 */
#include "cxp_os/process.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace cxp::os {
namespace {

using namespace std::chrono_literals;
using test::kLongWait;

TEST(ChildProcess, ArgumentsReachTheProgramUntouchedByAnyShell) {
    cxp::test::temp_folder dir;
    auto out = dir.path() / "args.txt";
    const std::vector<std::string> args = {"two words", "'single' \"double\"", "$HOME;|&>x", "*", ""};
    std::vector<std::string> all = {"write", out.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::error_code ec;
    ChildProcess child = ChildProcess::start(CXP_OS_TEST_HELPER, all, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(child.valid());
    auto end = child.wait(kLongWait);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_code, 0);
    // The empty last argument shows as the empty line at the end, so an argument dropped on the
    // way would be noticed.
    EXPECT_EQ(test::read_file(out), "two words\n'single' \"double\"\n$HOME;|&>x\n*\n\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(ChildProcess, ReportsExitCodesSignalsAndTimeouts) {
    std::error_code ec;
    ChildProcess exits = ChildProcess::start(CXP_OS_TEST_HELPER, {"exit", "7"}, ec);
    ASSERT_FALSE(ec);
    auto end = exits.wait(kLongWait);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_code, 7);
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(exits.wait(0ms)->exit_code, 7) << "the answer stays";

    ChildProcess paused = ChildProcess::start(CXP_OS_TEST_HELPER, {"pause"}, ec);
    ASSERT_FALSE(ec);
    // A zero bound only polls, and running out of time leaves the child alive, so it can still be
    // signalled below.
    EXPECT_FALSE(paused.wait(0ms).has_value());
    EXPECT_FALSE(paused.wait(50ms).has_value());
    ASSERT_TRUE(paused.send_signal(SIGTERM));
    end = paused.wait(kLongWait);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_code, -1);
    EXPECT_EQ(end->signal, SIGTERM);
    EXPECT_FALSE(paused.send_signal(SIGTERM)) << "a reaped child is not signalled";
}

TEST(ChildProcess, MissingProgramIsAnError) {
    cxp::test::temp_folder dir;
    std::error_code ec;
    ChildProcess child = ChildProcess::start(dir.path() / "no-such-program", {}, ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(child.valid());
    EXPECT_FALSE(child.wait(0ms).has_value());

    // This file exists but has no execute permission, so the failure comes from running it and not
    // from finding it.
    test::write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    child = ChildProcess::start(dir.path() / "not-executable", {}, ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(child.valid());
}

}  // namespace
}  // namespace cxp::os
