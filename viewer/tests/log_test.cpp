// The log facility: module table, print levels, line composition and the two outputs.
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cxp_os/debug_output.h>

#include "vtvw_log.h"

namespace {

// Checks that log lines are composed, filtered and delivered as expected, by catching what the
// logger sends to the debug output sink. SetUp resets the log state and then installs a sink that
// appends to lines_, so a test registers modules first, sets levels and the prefix switch next,
// and then prints and compares lines(). The sink can run on several printing threads at once,
// which is why lock_ guards lines_. One test also redirects the process's standard output to a
// file to look at the second output.
class LogTest : public ::testing::Test {
protected:
    // The reset comes first so that module ids start again at 1; the tests below compare literal
    // ids and would otherwise depend on which test ran before.
    void SetUp() override {
        log_reset_for_tests();
        cxp::os::set_debug_output_sink([this](std::string_view text) {
            std::lock_guard<std::mutex> hold(lock_);
            // The view is copied into an owned string, so the stored line does not depend on how
            // long the logger keeps its buffer.
            lines_.emplace_back(text);
        });
    }
    void TearDown() override {
        // The sink captures this fixture, so it is replaced by an empty one before the fixture is
        // destroyed; a later log line would otherwise write into a dead object.
        cxp::os::set_debug_output_sink({});
        log_reset_for_tests();
    }
    // Returns a copy taken under the lock, so a test can compare it without holding the lock.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

    std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST_F(LogTest, SixNamesRegisteredBySixteenFilesFillSixEntries) {
    const char* files[16] = {"vtvw_app", "vtvw_app", "vtvw_cap", "vtvw_cap", "vtvw_cap", "vtvw_gui",
                             "vtvw_uis", "vtvw_uis", "vtvw_uis", "vtvw_uis", "vtvw_uim", "vtvw_uim",
                             "vtvw_uir", "vtvw_uir", "vtvw_uir", "vtvw_cap"};
    std::vector<uint32_t> ids;
    for (const char* name : files) {
        ids.push_back(log_register_module(name));
    }
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(ids[2], 2u);
    EXPECT_EQ(ids[15], 2u);
    // vtvw_uir is the sixth distinct name in order of first appearance, after app, cap, gui, uis
    // and uim.
    EXPECT_EQ(ids[12], 6u);
    // A seventh name gets the seventh entry: six were used.
    EXPECT_EQ(log_register_module("another"), 7u);
}

TEST_F(LogTest, NamesAreCutToFifteenCharacters) {
    const uint32_t id = log_register_module("abcdefghijklmnopqrstuvwxyz");
    // Both names shorten to "abcdefghijklmno" and share an entry; the next name has only 14
    // characters and stays distinct.
    EXPECT_EQ(log_register_module("abcdefghijklmnoXYZ"), id);
    EXPECT_NE(log_register_module("abcdefghijklmn"), id);
}

TEST_F(LogTest, A129thNameGetsIdZeroAndIdZeroPrintsNothing) {
    for (int n = 0; n < 128; ++n) {
        ASSERT_EQ(log_register_module(("m" + std::to_string(n)).c_str()), static_cast<uint32_t>(n + 1));
    }
    EXPECT_EQ(log_register_module("one too many"), 0u);
    // A full table still finds names it already holds: m5 was registered sixth, so it keeps id 6.
    EXPECT_EQ(log_register_module("m5"), 6u);
    log_set_print_level(0, VTVW_LOG_DBG);
    EXPECT_FALSE(log_print(0, VTVW_LOG_ERR, " pid[%d] x:%d", 1, "hello"));
    // Ids end at 128, so 129 is refused with false just like id 0.
    EXPECT_FALSE(log_print(129, VTVW_LOG_ERR, " pid[%d] x:%d", 1, "hello"));
    EXPECT_TRUE(lines().empty());
}

TEST_F(LogTest, PrintLevelsFilterPerModuleAndIdZeroSetsAll) {
    const uint32_t a = log_register_module("a");
    const uint32_t b = log_register_module("b");
    EXPECT_TRUE(log_set_print_level(0, VTVW_LOG_INF));
    // Only ids 1 and 2 exist here, so 3 is refused and no level changes.
    EXPECT_FALSE(log_set_print_level(3, VTVW_LOG_DBG));  // above the count
    EXPECT_TRUE(log_print(a, VTVW_LOG_DBG, nullptr, 0, "hidden"));  // filtered: true, nothing written
    EXPECT_TRUE(log_print(a, VTVW_LOG_INF, nullptr, 0, "shown"));
    // Level 0 is not a valid level for a message: the call returns false, unlike a filtered
    // message, which returns true.
    EXPECT_FALSE(log_print(a, 0, nullptr, 0, "level zero"));
    EXPECT_TRUE(log_set_print_level(b, VTVW_LOG_DBG));
    EXPECT_TRUE(log_print(b, VTVW_LOG_DBG, nullptr, 0, "b debug"));
    log_set_print_level(0, VTVW_LOG_DBG);
    EXPECT_TRUE(log_print(a, VTVW_LOG_DBG, nullptr, 0, "a debug"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[INF]shown\n", "[DBG]b debug\n", "[DBG]a debug\n"}));
}

struct line_case {
    const char* name;
    bool prefix;
    std::string message;
    // Expected both as the return value of log_print and as whether a line reaches the sink.
    bool written;
    std::string expected;  // the whole line; "*" for "the message with a line feed" of long cases
};

TEST_F(LogTest, LineRules) {
    const uint32_t id = log_register_module("vtvw_cap");
    log_set_print_level(0, VTVW_LOG_DBG);
    // The prefix's first %d is filled by log_print with the calling thread's id, so the expected
    // text needs this thread's id.
    const std::string tid = std::to_string(static_cast<int>(::syscall(SYS_gettid)));
    const line_case cases[] = {
        {"tag directly followed by the message without prefix", false, "hello", true, "[WRN]hello\n"},
        {"a message ending in a line feed gets no second one", false, "done\n", true, "[WRN]done\n"},
        {"a message ending in byte 14 gets no line feed", false, "x\x0e", true, "[WRN]x\x0e"},
        {"a message ending in a carriage return gets a line feed", false, "x\r", true, "[WRN]x\r\n"},
        {"999 bytes without prefix are written", false, std::string(999, 'a'), true, "*"},
        {"1000 bytes without prefix are dropped", false, std::string(1000, 'a'), false, ""},
        {"an empty message is dropped", false, "", false, ""},
        {"the prefix carries the thread id and the line", true, "msg", true,
         "[WRN] pid[" + tid + "] CJXVantioAPI::open_system:42 | msg\n"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        log_show_prefix(c.prefix ? 1 : 0);
        // The caller passes only the line number, 42, for the second %d; the message goes through
        // "%s" so that its bytes are not read as a format.
        const bool result = log_print(id, VTVW_LOG_WRN, " pid[%d] CJXVantioAPI::open_system:%d", 42, "%s",
                                      c.message.c_str());
        EXPECT_EQ(result, c.written);
        const std::vector<std::string> got = lines();
        if (!c.written) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        // For the 999-byte case the whole line is 1005 bytes: the five-byte tag and the line feed
        // do not count towards the limit.
        EXPECT_EQ(got[0], c.expected == "*" ? "[WRN]" + c.message + "\n" : c.expected);
    }
}

TEST_F(LogTest, WithThePrefixTheMessageGetsWhatIsLeftOfTheLine) {
    const uint32_t id = log_register_module("vtvw_cap");
    log_set_print_level(0, VTVW_LOG_DBG);
    log_show_prefix(1);
    const std::string prefix = " pid[%d] p:%d";
    // The 3 is the " | " between prefix and message. With thread id 12345 the prefix is 15
    // characters, which makes 18.
    const int prefix_length = std::snprintf(nullptr, 0, prefix.c_str(),
                                             static_cast<int>(::syscall(SYS_gettid)), 7) + 3;
    // Prefix, separator and message share the 999 bytes a message has alone: with a length of 18,
    // 981 bytes fit and 982 are dropped whole, not shortened.
    const std::size_t fits = 1000 - prefix_length - 1;
    EXPECT_TRUE(log_print(id, VTVW_LOG_ERR, prefix.c_str(), 7, "%s", std::string(fits, 'b').c_str()));
    EXPECT_FALSE(log_print(id, VTVW_LOG_ERR, prefix.c_str(), 7, "%s", std::string(fits + 1, 'b').c_str()));
    // A prefix of 512 characters or more is refused.
    const std::string long_prefix = std::string(520, 'p') + "%d%d";
    EXPECT_FALSE(log_print(id, VTVW_LOG_ERR, long_prefix.c_str(), 7, "short"));
    // Only the message that fitted arrived; both refused calls left nothing behind.
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LogTest, StandardOutputGetsTheLineByItsExactLength) {
    const uint32_t id = log_register_module("vtvw_app");
    log_set_print_level(0, VTVW_LOG_INF);
    // Text still buffered in stdout is flushed to its real target first, or it could end up in the
    // file and spoil the comparison.
    std::fflush(stdout);
    const cxp::test::temp_folder folder("vtvw_log_stdout");
    const int file = ::open((folder.path() / "stdout").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Keeps the real standard output so it can be put back before any check reports a failure.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    log_print(id, VTVW_LOG_ERR, nullptr, 0, "first");
    log_print(id, VTVW_LOG_INF, nullptr, 0, "second %d\n", 2);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text(64, '\0');
    // Reads from offset 0 explicitly, because the writes through the duplicated descriptor moved
    // the shared file position to the end.
    const ssize_t n = ::pread(file, text.data(), text.size(), 0);
    ::close(file);
    // Cuts the buffer to the bytes read, 25 when both lines are right; a failed read gives an
    // empty text. An extra byte, such as a terminating zero, would make the comparison fail.
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(text, "[ERR]first\n[INF]second 2\n");
}

TEST_F(LogTest, LinesFromManyThreadsNeverMix) {
    const uint32_t id = log_register_module("vtvw_cap");
    log_set_print_level(0, VTVW_LOG_DBG);
    log_show_prefix(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([id, t] {
            for (int n = 0; n < 200; ++n) {
                // Each thread has its own letter and length, 100 for 'a' up to 450 for 'h', so a
                // line mixed from two threads shows in its content or its size.
                log_print(id, VTVW_LOG_DBG, " pid[%d] t:%d", t, "%s", std::string(100 + t * 50, char('a' + t)).c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> got = lines();
    // The threads are joined before this, so the count is final: 1600 lines, none lost. Their
    // order across threads is not checked.
    ASSERT_EQ(got.size(), 8u * 200u);
    for (const std::string& line : got) {
        const std::size_t bar = line.find(" | ");
        ASSERT_NE(bar, std::string::npos);
        const std::string message = line.substr(bar + 3);
        const char letter = message[0];
        // The first letter tells which thread wrote the message; length, content and the t: number
        // in the prefix must then all agree with it. A line starting with 'c', for example, needs
        // 200 letters and " t:2 | ".
        const int t = letter - 'a';
        EXPECT_EQ(message, std::string(100 + t * 50, letter) + "\n");
        EXPECT_NE(line.find(" t:" + std::to_string(t) + " | "), std::string::npos) << line;
    }
}

}  // namespace
