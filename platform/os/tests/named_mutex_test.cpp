/*
 * Checks that a named lock admits one holder at a time, within one process and across forked ones,
 * and that its lock file goes into the given runtime folder. Separate objects built on one folder
 * compete for a name, and the tests follow the lock as it is released, moved to another object or
 * freed by the death of its process. The last test covers how that folder is chosen from the
 * environment and created with owner-only access. Order matters in the fork test, where a pipe and
 * a bounded wait fix who holds the lock at each check.
 */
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
    // The run folder is not created here, so the first acquire has to make it. Objects from
    // separate calls share nothing but the path, which makes them true rivals for a name.
    NamedMutex make() const { return NamedMutex(dir_.path() / "run"); }
    cxp::test::temp_folder dir_;
};

TEST_F(NamedMutexTest, SecondHolderInTheSameProcessIsRefusedUntilRelease) {
    NamedMutex first = make();
    ASSERT_EQ(first.acquire("Corvane Cxp"), NamedMutex::Result::acquired) << first.error().message();
    EXPECT_TRUE(first.held());

    NamedMutex second = make();
    EXPECT_EQ(second.acquire("Corvane Cxp"), NamedMutex::Result::already_held);
    EXPECT_FALSE(second.held());
    // The two names differ only in a blank against an underscore, so a file name that merely
    // replaced blanks would make them collide.
    NamedMutex other_name = make();
    EXPECT_EQ(other_name.acquire("Corvane_Cxp"), NamedMutex::Result::acquired) << "names stay distinct";

    first.release();
    EXPECT_EQ(second.acquire("Corvane Cxp"), NamedMutex::Result::acquired);

    NamedMutex moved(std::move(second));
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(first.acquire("Corvane Cxp"), NamedMutex::Result::already_held) << "the lock moved with the object";

    auto lock_file = moved.lock_file_path("Corvane Cxp");
    EXPECT_EQ(lock_file.parent_path(), dir_.path() / "run");
    EXPECT_TRUE(std::filesystem::exists(lock_file));
}

TEST_F(NamedMutexTest, RefusedToAnotherProcessAndFreedWhenTheHolderIsKilled) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = cxp::test::fork_child([&] {
        ::close(ready[0]);
        NamedMutex m = make();
        // This one byte tells the parent that the attempt is over, so the parent's own acquire
        // cannot run before the child holds the lock.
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
    // With the parent's write end closed, a child that dies early gives end of file, so the read
    // returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    NamedMutex mine = make();
    EXPECT_EQ(mine.acquire("Corvane Cxp"), NamedMutex::Result::already_held);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    // kill only sends the signal; the lock is sure to be free only once the child has ended, so
    // the wait must come before the next acquire.
    auto end = cxp::test::wait_child(holder, kLongWait);
    ASSERT_TRUE(end.ended());
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_EQ(mine.acquire("Corvane Cxp"), NamedMutex::Result::acquired);

    // And the other way round: a second process is refused while we hold it.
    pid_t second = cxp::test::fork_child([&] {
        NamedMutex m = make();
        return m.acquire("Corvane Cxp") == NamedMutex::Result::already_held ? 0 : 1;
    });
    end = cxp::test::wait_child(second, kLongWait);
    ASSERT_TRUE(end.ended());
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(NamedMutexTest, FailsWhenTheRuntimeFolderCannotBeMade) {
    test::write_file(dir_.path() / "file", "not a folder");
    NamedMutex m(dir_.path() / "file");
    EXPECT_EQ(m.acquire("Corvane Cxp"), NamedMutex::Result::failed);
    EXPECT_TRUE(m.error());
    EXPECT_EQ(m.acquire(""), NamedMutex::Result::failed);
}

TEST(RuntimeDir, FollowsTheEnvironmentAndIsCreatedPrivate) {
    cxp::test::temp_folder dir;
    const std::string devdir = (dir.path() / "dev" / "nested").string();
    const std::string xdg = (dir.path() / "xdg").string();
    const uid_t uid = ::geteuid();
    struct Case {
        runtime_env env;
        std::filesystem::path expected;
        bool create;  // the /tmp fallback is shared with the user's own programs: only its path is checked
    };
    const Case cases[] = {
        {{devdir, xdg, uid}, dir.path() / "dev" / "nested", true},
        {{"", xdg, uid}, dir.path() / "xdg" / "corvane_cxp", true},  // empty counts as unset
        {{"", "", uid}, "/tmp/corvane_cxp-" + std::to_string(uid), false},
        {{"", "", 4242}, "/tmp/corvane_cxp-4242", false},
        {runtime_env::folder(devdir), dir.path() / "dev" / "nested", true},
    };
    // Only xdg is made beforehand; both levels of dev/nested are left for runtime_dir to create.
    std::filesystem::create_directory(dir.path() / "xdg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(runtime_dir_path(c.env), c.expected);
        if (!c.create) {
            continue;
        }
        std::error_code ec;
        EXPECT_EQ(runtime_dir(c.env, ec), c.expected);
        EXPECT_FALSE(ec) << ec.message();
        struct stat st {};
        ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

}  // namespace
}  // namespace cxp::os
