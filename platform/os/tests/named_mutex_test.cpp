#include "cxp_os/named_mutex.h"

#include "cxp_os/runtime_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace cxp::os {
namespace {

using test::kLongWait;

// Each test keeps its lock files in a private runtime folder.
class NamedMutexTest : public testing::Test {
protected:
    void SetUp() override { ::setenv("CORVANE_CXP_DEVDIR", (dir_.path() / "run").c_str(), 1); }
    void TearDown() override { ::unsetenv("CORVANE_CXP_DEVDIR"); }
    cxp::test::temp_folder dir_;
};

TEST_F(NamedMutexTest, SecondHolderInTheSameProcessIsRefusedUntilRelease) {
    NamedMutex first;
    ASSERT_EQ(first.acquire("Corvane Cxp"), NamedMutex::Result::acquired) << first.error().message();
    EXPECT_TRUE(first.held());

    NamedMutex second;
    EXPECT_EQ(second.acquire("Corvane Cxp"), NamedMutex::Result::already_held);
    EXPECT_FALSE(second.held());
    NamedMutex other_name;
    EXPECT_EQ(other_name.acquire("Corvane_Cxp"), NamedMutex::Result::acquired) << "names stay distinct";

    first.release();
    EXPECT_EQ(second.acquire("Corvane Cxp"), NamedMutex::Result::acquired);

    NamedMutex moved(std::move(second));
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(first.acquire("Corvane Cxp"), NamedMutex::Result::already_held) << "the lock moved with the object";

    auto lock_file = NamedMutex::lock_file_path("Corvane Cxp");
    EXPECT_EQ(lock_file.parent_path(), dir_.path() / "run");
    EXPECT_TRUE(std::filesystem::exists(lock_file));
}

TEST_F(NamedMutexTest, RefusedToAnotherProcessAndFreedWhenTheHolderIsKilled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = cxp::test::fork_child([&] {
        ::close(ready[0]);
        NamedMutex m;
        char answer = m.acquire("Corvane Cxp") == NamedMutex::Result::acquired ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1) {
            return 1;
        }
        ::alarm(300);  // never outlives a broken test
        ::pause();
        return 0;
    });
    ASSERT_GT(holder, 0);
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    NamedMutex mine;
    EXPECT_EQ(mine.acquire("Corvane Cxp"), NamedMutex::Result::already_held);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    auto end = cxp::test::wait_child(holder, kLongWait);
    ASSERT_TRUE(end.ended());
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_EQ(mine.acquire("Corvane Cxp"), NamedMutex::Result::acquired);

    // And the other way round: a second process is refused while we hold it.
    pid_t second = cxp::test::fork_child([] {
        NamedMutex m;
        return m.acquire("Corvane Cxp") == NamedMutex::Result::already_held ? 0 : 1;
    });
    end = cxp::test::wait_child(second, kLongWait);
    ASSERT_TRUE(end.ended());
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(NamedMutexTest, FailsWhenTheRuntimeFolderCannotBeMade) {
    test::write_file(dir_.path() / "file", "not a folder");
    ::setenv("CORVANE_CXP_DEVDIR", (dir_.path() / "file").c_str(), 1);
    NamedMutex m;
    EXPECT_EQ(m.acquire("Corvane Cxp"), NamedMutex::Result::failed);
    EXPECT_TRUE(m.error());
    EXPECT_EQ(m.acquire(""), NamedMutex::Result::failed);
}

TEST(RuntimeDir, FollowsTheEnvironmentAndIsCreatedPrivate) {
    cxp::test::temp_folder dir;
    const char* saved_xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string xdg_value = saved_xdg != nullptr ? saved_xdg : "";
    const std::string devdir = (dir.path() / "dev" / "nested").string();
    const std::string xdg = (dir.path() / "xdg").string();
    struct Case {
        const char* devdir;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {devdir.c_str(), dir.path() / "dev" / "nested"},
        {"", dir.path() / "xdg" / "corvane_cxp"},  // empty counts as unset
        {nullptr, dir.path() / "xdg" / "corvane_cxp"},
    };
    std::filesystem::create_directory(dir.path() / "xdg");
    for (const Case& c : cases) {
        if (c.devdir != nullptr) {
            ::setenv("CORVANE_CXP_DEVDIR", c.devdir, 1);
        } else {
            ::unsetenv("CORVANE_CXP_DEVDIR");
        }
        ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        EXPECT_EQ(runtime_dir_path(), c.expected);
        EXPECT_EQ(runtime_dir(), c.expected);
        struct stat st {};
        ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ::unsetenv("CORVANE_CXP_DEVDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(runtime_dir_path(), std::filesystem::path("/tmp/corvane_cxp-" + std::to_string(::geteuid())));
    if (saved_xdg != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", xdg_value.c_str(), 1);
    }
}

}  // namespace
}  // namespace cxp::os
