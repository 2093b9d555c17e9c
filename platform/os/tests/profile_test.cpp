/*
 * Reads and writes ini-style settings files and checks both the values returned and the exact
 * bytes left on disk. The read tests share a fixture that writes one sample file afresh for each
 * test; the conversion table feeds the integer parser directly, and the write tests build their
 * own files. A read that finds no file, section or key gives the caller's default, while a refused
 * write returns false and must leave the file as it was.
 */
#include "cxp_os/profile.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <sys/stat.h>

namespace cxp::os {
namespace {

using test::read_file;
using cxp::test::temp_folder;
using test::write_file;

// Interface appears twice and CXP_Mode three times (2, 9, 3), so a lookup that ignored sections,
// took the last value or stopped at the first Interface block would give a wrong answer to one of
// the cases below.
const char kSettings[] =
    "; per-card settings\n"
    "[Interface]\n"
    "PocxpDefault = 0\n"
    "CXP_Mode=2\n"
    "Quoted = \"hello world\"\n"
    "Single='x'\n"
    "Unbalanced=\"open\n"
    "Empty=\n"
    "Hex=0x40048\n"
    "Neg=-5\n"
    "Plus=+12\n"
    "Trail=102abc\n"
    "Words=abc\n"
    "Wrap=4294967297\n"
    "Spaces =   padded value   \n"
    "NoEquals\n"
    "[ SystemInfo ]\n"
    "OpenUserSet=1\n"
    "CXP_Mode=9\n"
    "[Interface]\n"
    "CXP_Mode=3\n"
    "Late=7\n";

class ProfileRead : public testing::Test {
protected:
    void SetUp() override { write_file(file_, kSettings); }
    temp_folder dir_;
    // Built from dir_, so it must stay declared after it: members are initialized in declaration
    // order.
    std::filesystem::path file_ = dir_.path() / "corvane_cxp_ini.dll";
};

TEST_F(ProfileRead, StringsMatchNamesWithoutCaseAndFallBackToTheDefault) {
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"Interface", "PocxpDefault", "0"},
        {"INTERFACE", "pocxpdefault", "0"},
        {"Interface", "Quoted", "hello world"},
        {"Interface", "Single", "x"},
        {"Interface", "Unbalanced", "\"open"},
        {"Interface", "Empty", ""},
        {"Interface", "Spaces", "padded value"},
        {"SystemInfo", "OpenUserSet", "1"},        // blanks inside the brackets do not count
        {"SystemInfo", "CXP_Mode", "9"},           // keys belong to their own section
        {"Interface", "CXP_Mode", "2"},            // the first occurrence counts
        {"Interface", "Late", "7"},                // a repeated section is searched too
        {"Interface", "NoEquals", "dflt"},         // a line without '=' is no entry
        {"Interface", "Missing", "dflt"},
        {"Nowhere", "PocxpDefault", "dflt"},
        {"", "PocxpDefault", "dflt"},
        {"Interface", "", "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(read_profile_string(file_, c.section, c.key, "dflt"), c.expected);
    }
    EXPECT_EQ(read_profile_string(dir_.path() / "absent.ini", "Interface", "CXP_Mode", "dflt"), "dflt");
    // The limit counts characters of text with no place kept for a terminator: 5 leaves all of
    // hello.
    EXPECT_EQ(read_profile_string(file_, "Interface", "Quoted", "", 5), "hello") << "cut to the caller's room";
}

TEST_F(ProfileRead, IntegersParseLikeThePlatformAndMissingOrEmptyGiveTheDefault) {
    struct Case {
        const char* key;
        int expected;
    };
    const Case cases[] = {
        {"PocxpDefault", 0}, {"CXP_Mode", 2}, {"Hex", 0x40048}, {"Neg", -5}, {"Plus", 12},
        {"Trail", 102},      // digits up to the first other character
        {"Words", 0},        // no digits at all: 0, not the default
        {"Wrap", 1},         // modulo 2^32
        {"Empty", 77},       // empty value: the default
        {"Missing", 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The default of 77 equals none of the stored numbers, so a fallback cannot be mistaken
        // for a parsed value.
        EXPECT_EQ(read_profile_int(file_, "interface", c.key, 77), c.expected);
    }
    EXPECT_EQ(read_profile_int(dir_.path() / "absent.ini", "Interface", "CXP_Mode", 1), 1);
}

TEST(ProfileInt, ConversionTable) {
    struct Case {
        const char* text;
        int value;
        bool digits;
    };
    // A lone 0x still counts as digits because of its leading 0, while a lone sign does not.
    // Values wrap modulo 2^32 into a signed int: 2147483648 is 2^31 and becomes -2^31, spelled as
    // -2147483647 - 1 because the positive literal does not fit an int; -4294967297 is -(2^32 + 1)
    // and becomes -1.
    const Case cases[] = {
        {"262216", 262216, true}, {"  42", 42, true},   {"-0x10", -16, true},   {"0XfF", 255, true},
        {"0x", 0, true},          {"0xg", 0, true},     {"-", 0, false},        {"abc", 0, false},
        {"", 0, false},           {"2147483648", -2147483647 - 1, true},        {"-4294967297", -1, true},
        {"12 34", 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected answer, so a parser that never sets the flag
        // fails the check.
        bool digits = !c.digits;
        EXPECT_EQ(parse_profile_int(c.text, &digits), c.value);
        EXPECT_EQ(digits, c.digits);
    }
}

TEST(ProfileWrite, CreatesTheFileAndTheSection) {
    temp_folder dir;
    auto file = dir.path() / "global.ini";
    ASSERT_TRUE(write_profile_string(file, "Setting", "Language", "English"));
    EXPECT_EQ(read_file(file), "[Setting]\nLanguage=English\n");
    ASSERT_TRUE(write_profile_string(file, "Setting", "Polling", "Button"));
    ASSERT_TRUE(write_profile_string(file, "Other", "A", "1"));
    EXPECT_EQ(read_file(file), "[Setting]\nLanguage=English\nPolling=Button\n\n[Other]\nA=1\n");
    EXPECT_EQ(read_profile_string(file, "setting", "polling", "Auto"), "Button");
}

TEST(ProfileWrite, UpdatesInPlaceAndKeepsEverythingElse) {
    temp_folder dir;
    auto file = dir.path() / "corvane_cxp_ini.dll";
    write_file(file,
               "; keep me\n"
               "[Interface]\n"
               "  PocxpDefault = 2   \n"
               "# and me\n"
               "\n"
               "[SystemInfo]\n"
               "OpenUserSet=1\n"
               "\n"
               "; trailing comment\n");
    ::chmod(file.c_str(), 0640);

    // The name is matched without case but the file's own spelling stays, while the blanks around
    // the key and value go.
    ASSERT_TRUE(write_profile_string(file, "INTERFACE", "pocxpdefault", "0"));
    // A new key goes right after the last entry of its section, ahead of the comments and blank
    // lines that follow, so CXP_Mode lands before the "# and me" line.
    ASSERT_TRUE(write_profile_string(file, "interface", "CXP_Mode", "1"));
    ASSERT_TRUE(write_profile_string(file, "SystemInfo", "open_userset_dev_6", "1"));
    EXPECT_EQ(read_file(file),
              "; keep me\n"
              "[Interface]\n"
              "PocxpDefault=0\n"
              "CXP_Mode=1\n"
              "# and me\n"
              "\n"
              "[SystemInfo]\n"
              "OpenUserSet=1\n"
              "open_userset_dev_6=1\n"
              "\n"
              "; trailing comment\n");

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions survive the rewrite";
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ProfileWrite, KeepsWindowsLineEndingsAndOverlongLines) {
    temp_folder dir;
    auto file = dir.path() / "crlf.ini";
    // With the four characters of "Big=" the line is longer than the limit by four; it cannot be
    // read as an entry, yet the rewrite must carry it over whole.
    std::string overlong = "Big=" + std::string(kProfileMaxLineLength, 'v');
    write_file(file, "[A]\r\n" + overlong + "\r\nK=1\r\n");
    ASSERT_TRUE(write_profile_string(file, "A", "K", "2"));
    ASSERT_TRUE(write_profile_string(file, "B", "K", "3"));
    // The added section and its separating blank line take the line ending the file already uses.
    EXPECT_EQ(read_file(file), "[A]\r\n" + overlong + "\r\nK=2\r\n\r\n[B]\r\nK=3\r\n");
    EXPECT_EQ(read_profile_string(file, "A", "Big", "none"), "none") << "an overlong line is no entry";
}

TEST(ProfileWrite, RefusesWhatCannotBeWrittenAndLeavesTheFileAlone) {
    temp_folder dir;
    auto file = dir.path() / "s.ini";
    const std::string original = "[S]\nK=1\n";
    write_file(file, original);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Written out, such parts would read back as something else: a ] closes the header early, a
    // line break starts a new line, K=2 splits into a key and a value, and [K looks like a header.
    // A key of blanks alone counts as empty.
    const Case cases[] = {
        {"", "K", "v"},     {"S", "", "v"},      {"S", "  ", "v"},    {"S]x", "K", "v"},
        {"S\nT", "K", "v"}, {"S", "K=2", "v"},   {"S", "K\r", "v"},   {"S", "[K", "v"},
        {"S", "K", "a\nb"}, {"S", "K", "a\rb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section << "/" << c.key << "/" << c.value);
        EXPECT_FALSE(write_profile_string(file, c.section, c.key, c.value));
    }
    EXPECT_FALSE(write_profile_string(dir.path() / "no" / "such" / "folder.ini", "S", "K", "v"));
    EXPECT_EQ(read_file(file), original);

    auto big = dir.path() / "big.ini";
    std::string huge = "[S]\nK=1\n" + std::string(kProfileMaxFileSize, ';');
    write_file(big, huge);
    EXPECT_FALSE(write_profile_string(big, "S", "K", "2")) << "a file beyond the limit is not rewritten";
    EXPECT_EQ(read_profile_int(big, "S", "K", 9), 9) << "nor read";
    EXPECT_EQ(read_file(big).size(), huge.size());
}

TEST(ProfileWrite, ConcurrentWritersOfOneProcessLoseNothing) {
    temp_folder dir;
    auto file = dir.path() / "many.ini";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each call rewrites one shared file, so two overlapping calls could each save a
                // copy without the other's key. Keys differ by thread: t = 3, i = 4 writes k304=4
                // into S1.
                write_profile_string(file, "S" + std::to_string(t % 2), "k" + std::to_string(t * 100 + i),
                                     std::to_string(i));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(read_profile_int(file, "S" + std::to_string(t % 2), "k" + std::to_string(t * 100 + i), -1), i);
        }
    }
}

}  // namespace
}  // namespace cxp::os
