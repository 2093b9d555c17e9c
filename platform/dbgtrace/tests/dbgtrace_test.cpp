/*
 * Exercises the logger through its C interface and judges it by reading the log files back from a
 * temporary folder. The tests cover line format, level filtering, switching between files, and
 * many threads writing while the log is reopened. Files are read after log_relase, when the
 * writing is finished. The logger is shared by the whole process, so the fixture releases it after
 * each test.
 */
#include "dbgtrace/dbgtrace.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class DbgTrace : public testing::Test {
protected:
    // Runs also when an ASSERT ends a test early, so no logger carries over into the next test,
    // and it runs before dir_ is destroyed.
    void TearDown() override { log_relase(); }

    static std::vector<std::string> lines_of(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    cxp::test::temp_folder dir_{"dbgtrace_test"};
};

// "[2024-03-05 07:08:09.123] [thread] " before the message.
std::string message_part(const std::string& line) {
    // For "[2024-03-05 07:08:09.123] [77] hi", first is 24, the search resumes at 27 inside the
    // thread number, second is 29 and the message starts at 31. A line without both brackets gives
    // an empty string.
    auto first = line.find("] [");
    auto second = first == std::string::npos ? first : line.find("] ", first + 3);
    return second == std::string::npos ? std::string() : line.substr(second + 2);
}

TEST_F(DbgTrace, MessagesReachTheFileAsOneLineEachWithTheirPosition) {
    // The test does not create the logs folder; log_init has to succeed all the same.
    auto file = dir_ / "logs" / "producer.log";
    ASSERT_EQ(log_init(file.c_str(), 1, false), 0);
    logDebug("[DEBUG] first\n", "gentl_base.h", 120);
    logInfo("[INFO]  second\r\n", "gentl_base.h", 121);
    logWarn("[WARN]  third", nullptr, 0);
    // An empty file name counts as no position, like a null one, and the braces must come through
    // unformatted.
    logError("[ERROR] fourth {} braces", "", 0);
    // This null message and the one after the release are both dropped, which leaves four lines of
    // six calls.
    logInfo(nullptr, "x", 1);
    log_relase();
    logError("after release", nullptr, 0);

    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(message_part(lines[0]), "[DEBUG] first (gentl_base.h:120)");
    EXPECT_EQ(message_part(lines[1]), "[INFO]  second (gentl_base.h:121)");
    EXPECT_EQ(message_part(lines[2]), "[WARN]  third");
    EXPECT_EQ(message_part(lines[3]), "[ERROR] fourth {} braces");
    EXPECT_EQ(lines[0].front(), '[');
}

TEST_F(DbgTrace, TheLevelAtInitFiltersMessages) {
    struct Case {
        int level;
        const char* kept;  // initials of the messages that reach the file
    };
    const Case cases[] = {{1, "DIWE"}, {2, "IWE"}, {3, "WE"}, {4, "E"}, {99, "DIWE"}, {0, "DIWE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        auto file = dir_ / ("level" + std::to_string(c.level) + ".log");
        ASSERT_EQ(log_init(file.c_str(), c.level, true), 0);
        logDebug("D", nullptr, 0);
        logInfo("I", nullptr, 0);
        logWarn("W", nullptr, 0);
        logError("E", nullptr, 0);
        log_relase();
        std::string kept;
        for (const auto& line : lines_of(file)) {
            kept += message_part(line);
        }
        EXPECT_EQ(kept, c.kept);
    }
}

TEST_F(DbgTrace, InitSwitchesFilesAppendsOrTruncatesAndReportsFailure) {
    auto first = dir_ / "first.log";
    auto second = dir_ / "second.log";
    {
        std::ofstream(second) << "old line\n";
    }
    ASSERT_EQ(log_init(first.c_str(), 2, false), 0);
    logInfo("to first", nullptr, 0);
    ASSERT_EQ(log_init(second.c_str(), 2, false), 0);
    logInfo("to second", nullptr, 0);

    // A regular file stands where the path needs a folder, so this log_init fails while opening;
    // the null and empty paths are turned away before that. After all three failures the second
    // file must still be in use.
    std::ofstream(dir_ / "plain") << "a file, not a folder";
    EXPECT_NE(log_init((dir_ / "plain" / "x.log").c_str(), 2, false), 0);
    EXPECT_NE(log_init(nullptr, 2, false), 0);
    EXPECT_NE(log_init("", 2, false), 0);
    logInfo("still to second", nullptr, 0);
    log_relase();

    auto a = lines_of(first);
    auto b = lines_of(second);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(message_part(a[0]), "to first");
    // The three lines are the old one, "to second" and "still to second".
    ASSERT_EQ(b.size(), 3u) << "appended to the old content";
    EXPECT_EQ(b[0], "old line");
    EXPECT_EQ(message_part(b[2]), "still to second");

    ASSERT_EQ(log_init(second.c_str(), 2, true), 0);
    log_relase();
    EXPECT_TRUE(lines_of(second).empty()) << "truncated";
}

TEST_F(DbgTrace, ConcurrentWritersNeverMixLines) {
    auto file = dir_ / "busy.log";
    ASSERT_EQ(log_init(file.c_str(), 1, false), 0);
    const int kThreads = 8;
    const int kPerThread = 400;
    const std::string payload(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The payload has no spaces, so the check below can read it back as a single word;
                // the line end is dropped by the logger.
                std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + payload + "\n";
                // Uses all four levels; the log is opened at level 1, so none is filtered and the
                // count stays exact.
                switch (i % 4) {
                    case 0: logDebug(text.c_str(), "w.cpp", t); break;
                    case 1: logInfo(text.c_str(), "w.cpp", t); break;
                    case 2: logWarn(text.c_str(), "w.cpp", t); break;
                    default: logError(text.c_str(), "w.cpp", t); break;
                }
            }
        });
    }
    // Switching the file while others write must neither lose the writers' safety nor crash.
    std::thread switcher([&] {
        for (int k = 0; k < 20; ++k) {
            // Reopens the same path without truncating, so messages written through an old or a
            // new logger all land in one file and none are erased.
            log_init(file.c_str(), 1, false);
        }
    });
    for (auto& w : writers) {
        w.join();
    }
    switcher.join();
    log_relase();

    std::map<int, int> next_of_thread;
    auto lines = lines_of(file);
    // 8 writers with 400 messages each must give 3200 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& line : lines) {
        std::istringstream in(message_part(line));
        char t_mark = 0;
        char n_mark = 0;
        int t = -1;
        int i = -1;
        std::string body;
        std::string position;
        in >> t_mark >> t >> n_mark >> i >> body >> position;
        ASSERT_EQ(t_mark, 't') << line;
        ASSERT_EQ(n_mark, 'n') << line;
        ASSERT_EQ(body, payload) << line;
        ASSERT_EQ(position, "(w.cpp:" + std::to_string(t) + ")") << line;
        // A missing map entry starts at 0, so each thread's numbers must run 0, 1, 2 and so on
        // without a gap or repeat, even across a switch of logger.
        EXPECT_EQ(i, next_of_thread[t]++) << "each writer's lines arrive whole and in order";
    }
}

}  // namespace
