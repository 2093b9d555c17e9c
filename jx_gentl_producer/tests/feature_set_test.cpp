// The feature-set file's scanner and entry writer: what one pair scans to, where the window ends a pair,
// which texts cannot be written so that they read back, and numbers under a decimal-comma locale.
#include "feature_set.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using namespace cxp::producer;

namespace {

struct ScanCase {
    const char* what;
    std::string text;
    int32_t result;  // bytes consumed, 0 for an unfinished pair, -1 for a syntax error
    uint32_t kind;
    const char* key;
    int64_t integer;
    double real;
    const char* value;
};

int32_t scan(const std::string& text, jx_feature_entry* entry) {
    return scan_feature_entry(text.data(), static_cast<int32_t>(text.size()), entry);
}

}  // namespace

TEST(FeatureSetScan, OnePairScansToItsEntry) {
    const std::string long_key(255, 'k');
    const ScanCase cases[] = {
        {"header", "{\"saver\":\"vantio_1_0\",", 22, JX_ENTRY_TEXT, "saver", 0, 0, "vantio_1_0"},
        {"integer", ",\"Width\":640,", 13, JX_ENTRY_INTEGER, "Width", 640, 0, nullptr},
        {"64-bit integer", ",\"Big\":5000000000}", 18, JX_ENTRY_INTEGER, "Big", 5000000000LL, 0, nullptr},
        {"negative integer", ",\"Offset\": -3 ,", 15, JX_ENTRY_INTEGER, "Offset", -3, 0, nullptr},
        {"negative float", ",\"Gain\":-2.25}", 14, JX_ENTRY_FLOAT, "Gain", 0, -2.25, nullptr},
        {"blanks before colon", "\"Gain\"  :1.5\r\n\t,", 16, JX_ENTRY_FLOAT, "Gain", 0, 1.5, nullptr},
        {"text with a backslash", ",\"Name\":\"a\\b\",", 14, JX_ENTRY_TEXT, "Name", 0, 0, "a\\b"},
        {"key of 255 bytes", ",\"" + long_key + "\":1,", 261, JX_ENTRY_INTEGER, long_key.c_str(), 1, 0, nullptr},
        {"smallest integer", ",\"M\":-9223372036854775808,", 26, JX_ENTRY_INTEGER, "M", INT64_MIN, 0, nullptr},
        {"empty", "", 0, 0, nullptr, 0, 0, nullptr},
        {"no quote", "   \r\n", 0, 0, nullptr, 0, 0, nullptr},
        {"key unfinished", ",\"Wid", 0, 0, nullptr, 0, 0, nullptr},
        {"number at the window's end", ",\"Width\":64", 0, 0, nullptr, 0, 0, nullptr},
        {"no comma yet", ",\"Width\":640  ", 0, 0, nullptr, 0, 0, nullptr},
        {"letter in a number", ",\"Width\":12a,", -1, 0, nullptr, 0, 0, nullptr},
        {"two decimal points", ",\"Gain\":1.2.3,", -1, 0, nullptr, 0, 0, nullptr},
        {"no colon", ",\"Width\" 640,", -1, 0, nullptr, 0, 0, nullptr},
        {"value of a letter", ",\"Width\":x,", -1, 0, nullptr, 0, 0, nullptr},
        {"key of 256 bytes", ",\"" + std::string(256, 'k') + "\":1,", -1, 0, nullptr, 0, 0, nullptr},
        {"text of 256 bytes", ",\"Name\":\"" + std::string(256, 't') + "\",", -1, 0, nullptr, 0, 0, nullptr},
        {"integer beyond 64 bits", ",\"Big\":9223372036854775808,", -1, 0, nullptr, 0, 0, nullptr},
        {"garbage after a value", ",\"Width\":640 x", -1, 0, nullptr, 0, 0, nullptr},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        jx_feature_entry entry{};
        entry.status = 77;
        ASSERT_EQ(scan(c.text, &entry), c.result);
        if (c.result <= 0) {
            EXPECT_EQ(entry.status, 77) << "entry untouched";
            continue;
        }
        EXPECT_STREQ(entry.key, c.key);
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_EQ(entry.status, 0);
        switch (c.kind) {
        case JX_ENTRY_INTEGER: EXPECT_EQ(entry.value.i, c.integer); break;
        case JX_ENTRY_FLOAT: EXPECT_DOUBLE_EQ(entry.value.f, c.real); break;
        default: EXPECT_STREQ(entry.value.text, c.value); break;
        }
    }
}

TEST(FeatureSetWrite, EntriesThatCannotReadBackAreRefused) {
    std::string line;
    EXPECT_TRUE(format_integer_entry("Width", -5000000000LL, &line));
    EXPECT_EQ(line, ",\"Width\":-5000000000");
    EXPECT_TRUE(format_float_entry("Gain", -2.25, &line));
    EXPECT_EQ(line, ",\"Gain\":-2.250000");
    EXPECT_TRUE(format_text_entry("Name", "a\\b", &line));
    EXPECT_EQ(line, ",\"Name\":\"a\\b\"");
    // A double quote would end the text early; a key or text over 255 bytes could not be scanned.
    EXPECT_FALSE(format_text_entry("Name", "say \"hi\"", &line));
    EXPECT_FALSE(format_text_entry("Name", std::string(256, 't').c_str(), &line));
    EXPECT_FALSE(format_integer_entry(std::string(256, 'k').c_str(), 1, &line));
    // An entry over the line limit of 511 characters.
    EXPECT_FALSE(format_text_entry(std::string(255, 'k').c_str(), std::string(255, 't').c_str(), &line));
    EXPECT_FALSE(format_float_entry("Gain", std::numeric_limits<double>::infinity(), &line));

    // Every written entry scans back to its value.
    ASSERT_TRUE(format_float_entry("Gain", 1234.5, &line));
    jx_feature_entry entry{};
    const std::string pair = line + "}";
    ASSERT_EQ(scan(pair, &entry), static_cast<int32_t>(pair.size()));
    EXPECT_EQ(entry.value.f, 1234.5);
}

TEST(FeatureSetWrite, NumbersIgnoreADecimalCommaLocale) {
    setenv("LOCPATH", CXP_TEST_LOCALE_DIR, 1);
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale in " << CXP_TEST_LOCALE_DIR;
    char check[16];
    std::snprintf(check, sizeof check, "%.1f", 1.5);
    EXPECT_STREQ(check, "1,5") << "the locale writes a decimal comma";
    std::string line;
    EXPECT_TRUE(format_float_entry("Gain", 1.5, &line));
    jx_feature_entry entry{};
    const int32_t scanned = scan(line + ",", &entry);
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(line, ",\"Gain\":1.500000");
    ASSERT_GT(scanned, 0);
    EXPECT_EQ(entry.value.f, 1.5);
}
