// Status texts, the log filters with a captured backend, events and the card-code mapping.
#include "gentl_base.h"
#include "status_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace cxp::producer;

// The cases sit on both edges of the two code ranges, -1001 to -1023 and -10001 to -10014, and on
// the neighbours just outside them, where an off-by-one in the lookup would show.
TEST(StatusText, TableAndEveryValueOutsideIt) {
    struct Case {
        int32_t status;
        const char* text;
    } cases[] = {
        {0, "No error"},
        {-1001, "Unspecified runtime error"},
        {-1006, "Given handle does not support the operation"},
        {-1016, "A provided buffer is too small"},
        {-1023, "The required operation cannot be executed unambiguously in given context"},
        {-10001, "feature is not command"},
        {-10013, "feature has exception"},
        {-10014, "this is not card's file"},
        {1, "Unknown status code"},
        {12345, "Unknown status code"},
        {-1, "Unknown status code"},
        {-1000, "Unknown status code"},
        {-1024, "Unknown status code"},
        {-10000, "Unknown status code"},
        {-10015, "Unknown status code"},
        {INT32_MIN, "Unknown status code"},
    };
    for (const Case& c : cases) EXPECT_STREQ(status_text(c.status), c.text) << c.status;
    // Every GenTL code has its own text.
    for (int32_t s = -1001; s >= -1023; --s) EXPECT_STRNE(status_text(s), "Unknown status code") << s;
}

TEST(StatusText, TimeoutTextCarriesTheTwoByteApostrophe) {
    // strlen counts bytes, so the apostrophe takes two of the 65, at offsets 12 and 13, with the
    // "s" at 14. Re-encoding the source that holds this text would change both checks.
    const char* text = status_text(-1011);
    EXPECT_EQ(std::strlen(text), 65u);
    EXPECT_EQ(std::string(text).substr(12, 3), std::string("\xA1\xAF" "s"));
}

namespace {

struct Captured {
    int level;
    std::string text;
};
// The backend is a plain function pointer and cannot carry a test object, so the lines go into
// this shared list. It has no lock of its own, and each test has to start from an empty one.
std::vector<Captured>& captured() {
    static std::vector<Captured> lines;
    return lines;
}
// The text is copied into a std::string, so the pointer need not outlive the call.
void capture(int level, const char* text) { captured().push_back({level, text}); }

// The log settings are global to the process. The fixture swaps in the capturing backend and puts
// language and level back, so that a test may change them freely without affecting the next one.
class LogFilter : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = set_log_backend(&capture);
        captured().clear();
        saved_language_ = log_state().language;
        saved_level_ = log_state().level;
    }
    // The output mode is not saved but set to LOG_MODE_FILE, which covers a test that ends between
    // log_start and log_stop.
    void TearDown() override {
        set_log_backend(previous_);
        log_state().language = saved_language_;
        log_state().level = saved_level_;
        log_state().output_mode = LOG_MODE_FILE;
    }
    LogBackend previous_ = nullptr;
    int32_t saved_language_ = 0, saved_level_ = 0;
};

}  // namespace

// A message passes the language filter when it is neutral or in the current language; with neutral
// as the current language, English and Chinese messages are both dropped. The level is checked as
// well: at LOG_WARN, LOG_INFO is dropped and 5 passes. Levels without a name of their own (5, 0,
// -3) print as "[INFO]  " but reach the backend with their own number.
TEST_F(LogFilter, LanguageAndLevelTable) {
    struct Case {
        int32_t current_language, current_level, language, level;
        bool passes;
        const char* prefix;
        int backend_level;
    } cases[] = {
        {LANG_ENGLISH, LOG_DEBUG, LANG_CHINESE, LOG_INFO, false, "", 0},
        {LANG_ENGLISH, LOG_DEBUG, LANG_ENGLISH, LOG_INFO, true, "[INFO]  ", LOG_INFO},
        {LANG_ENGLISH, LOG_DEBUG, LANG_NEUTRAL, LOG_DEBUG, true, "[DEBUG] ", LOG_DEBUG},
        {LANG_CHINESE, LOG_DEBUG, LANG_ENGLISH, LOG_ERROR, false, "", 0},
        {LANG_NEUTRAL, LOG_DEBUG, LANG_ENGLISH, LOG_ERROR, false, "", 0},
        {LANG_NEUTRAL, LOG_DEBUG, LANG_CHINESE, LOG_ERROR, false, "", 0},
        {LANG_NEUTRAL, LOG_DEBUG, LANG_NEUTRAL, LOG_ERROR, true, "[ERROR] ", LOG_ERROR},
        {LANG_ENGLISH, LOG_WARN, LANG_ENGLISH, LOG_DEBUG, false, "", 0},
        {LANG_ENGLISH, LOG_WARN, LANG_ENGLISH, LOG_INFO, false, "", 0},
        {LANG_ENGLISH, LOG_WARN, LANG_ENGLISH, LOG_WARN, true, "[WARN]  ", LOG_WARN},
        {LANG_ENGLISH, LOG_WARN, LANG_ENGLISH, LOG_ERROR, true, "[ERROR] ", LOG_ERROR},
        {LANG_ENGLISH, LOG_WARN, LANG_ENGLISH, 5, true, "[INFO]  ", 5},
        {LANG_ENGLISH, LOG_WARN, LANG_ENGLISH, 0, false, "", 0},
        {LANG_ENGLISH, LOG_DEBUG, LANG_ENGLISH, 0, false, "", 0},
        {LANG_ENGLISH, LOG_ALL, LANG_ENGLISH, 0, true, "[INFO]  ", 0},
        {LANG_ENGLISH, LOG_ALL, LANG_ENGLISH, -3, true, "[INFO]  ", -3},
    };
    for (const Case& c : cases) {
        captured().clear();
        log_state().language = c.current_language;
        log_state().level = c.current_level;
        gentl_log(c.level, c.language, nullptr, 0, "value %d\n", 42);
        if (!c.passes) {
            EXPECT_TRUE(captured().empty()) << c.current_language << "/" << c.current_level << " " << c.level;
            continue;
        }
        // An ASSERT, because the next lines index the first entry.
        ASSERT_EQ(captured().size(), 1u) << c.current_language << "/" << c.current_level << " " << c.level;
        EXPECT_EQ(captured()[0].text, std::string(c.prefix) + "value 42\n");
        EXPECT_EQ(captured()[0].level, c.backend_level);
    }
}

TEST_F(LogFilter, SourcePositionAndLongMessagesAreKept) {
    log_state().language = LANG_ENGLISH;
    log_state().level = LOG_DEBUG;
    // The position follows the message's own newline on a second line, and a null file name, as in
    // the next call, adds none. The 10000 characters of that call show that no fixed buffer cuts a
    // message.
    gentl_log(LOG_INFO, LANG_NEUTRAL, "card.cpp", 17, "x\n");
    const std::string big(10000, 'a');
    gentl_log(LOG_INFO, LANG_NEUTRAL, nullptr, 0, "%s", big.c_str());
    ASSERT_EQ(captured().size(), 2u);
    EXPECT_EQ(captured()[0].text, "[INFO]  x\n\t : card.cpp(17)\n");
    EXPECT_EQ(captured()[1].text, "[INFO]  " + big);
}

TEST_F(LogFilter, LanguageSwitchKeepsOnlyOneTwin) {
    struct Case {
        int32_t set;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"[INFO]  english\n", "[INFO]  neutral\n"}},
        {1, {"[INFO]  chinese\n", "[INFO]  neutral\n"}},
        {7, {"[INFO]  neutral\n"}},
    };
    log_state().level = LOG_DEBUG;
    for (const Case& c : cases) {
        captured().clear();
        log_set_language(c.set);
        // GENTL_LOG2 takes the Chinese text first, then the English one. Language 0 lets the
        // second through, 1 the first, and 7 neither, while the neutral line appears each time.
        GENTL_LOG2(LOG_INFO, "chinese\n", "english\n");
        GENTL_LOGN(LOG_INFO, "neutral\n");
        std::vector<std::string> texts;
        for (const Captured& line : captured()) texts.push_back(line.text);
        EXPECT_EQ(texts, c.expected) << c.set;
    }
}

TEST_F(LogFilter, StartInDebuggerModeLogsThroughEveryOutput) {
    log_state().language = LANG_ENGLISH;
    // A null first argument selects the debugger mode. The backend still receives the start line,
    // and log_stop logs its own line and returns the mode to LOG_MODE_FILE.
    log_start(nullptr, LOG_ALL);
    EXPECT_EQ(log_state().output_mode.load(), LOG_MODE_DEBUGGER);
    EXPECT_EQ(log_state().level.load(), LOG_ALL);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].text, "[INFO]  Start log(windbg mode):0\n");
    log_stop();
    EXPECT_EQ(log_state().output_mode.load(), LOG_MODE_FILE);
    EXPECT_EQ(captured().back().text, "[INFO]  Stop log\n");
}

TEST_F(LogFilter, SettingsChangeSafelyWhileOtherThreadsLog) {
    // At LOG_ERROR each of the 1500 debug messages must be dropped. They are neutral, so the
    // language that thread 0 keeps switching never decides the outcome, and the unlocked list is
    // not touched by several threads.
    log_state().level = LOG_ERROR;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (t == 0) log_set_language(i % 3);
                else gentl_log(LOG_DEBUG, LANG_NEUTRAL, nullptr, 0, "dropped %d\n", i);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(captured().empty());
}

TEST(GentlEvent, WaitAndWaitNoError) {
    // Without Create there is nothing to wait on or set, and each call returns false instead of
    // blocking.
    CGentlEvent none;
    EXPECT_FALSE(none.Wait(1));
    EXPECT_FALSE(none.WaitNoError(1));
    EXPECT_FALSE(none.Set());

    CGentlEvent event;
    ASSERT_TRUE(event.Create(false, false));
    const int fd = event.Fd();
    // The second Create reports success but its arguments have no effect: the descriptor stays the
    // same and the next Wait still times out.
    EXPECT_TRUE(event.Create(true, true));  // keeps the first event
    EXPECT_EQ(event.Fd(), fd);
    EXPECT_FALSE(event.Wait(5));
    // Unlike Wait, WaitNoError counts a timeout as success; above, it returned false because there
    // was no event. A true result therefore does not mean that the event was signalled.
    EXPECT_TRUE(event.WaitNoError(5));
    ASSERT_TRUE(event.Set());
    EXPECT_TRUE(event.Wait(1000));
    EXPECT_FALSE(event.Wait(0));  // auto-reset: consumed
}

TEST(GentlBase, CardVersionMapAndFileExists) {
    // Neighbouring codes can share a version, as 0x182 and 0x183 do, and code 0 gives the same
    // 0x301 as 0x181. A failure prints the code in decimal, so 0x181 appears as 385.
    const std::pair<uint32_t, int32_t> cases[] = {{0x181, 0x301}, {0x182, 0x302}, {0x183, 0x302}, {0x184, 0x303},
                                                  {0x185, 0x303}, {0x186, 0x304}, {0x190, 0x310}, {0, 0x301}};
    for (auto [code, expected] : cases) EXPECT_EQ(map_card_version(code), expected) << code;
    // This path exists on Linux for any running process, so the test needs no file of its own.
    EXPECT_TRUE(file_exists("/proc/self/status"));
    EXPECT_FALSE(file_exists("/nonexistent/file"));
    EXPECT_FALSE(file_exists(nullptr));
}
