// The feature-set file's scanner and entry writer: what one pair scans to, where the window ends a pair,
// which texts cannot be written so that they read back, and numbers under a decimal-comma locale.
#include "feature_set.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
        // Packed members are copied out before they are compared (no reference to a misaligned field).
        case JX_ENTRY_INTEGER: EXPECT_EQ(int64_t{entry.value.i}, c.integer); break;
        case JX_ENTRY_FLOAT: EXPECT_DOUBLE_EQ(double{entry.value.f}, c.real); break;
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
    EXPECT_EQ(double{entry.value.f}, 1234.5);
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
    EXPECT_EQ(double{entry.value.f}, 1.5);
}

// ---------------------------------------------------------------- files over fixture maps

namespace {

std::string description(const std::string& body) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Fixture" VendorName="Test" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="00000000-0000-0000-0000-000000000011" VersionGuid="00000000-0000-0000-0000-000000000012"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
)" + body + "\n</RegisterDescription>\n";
}

// A module of every value type: Width bounded by WidthMax (set later in a file), a float, an enumeration, a
// text, a boolean, ConnectionConfig, a command and a text that holds a double quote.
const std::string kModule = description(R"(
  <Category Name="Root"><pFeature>Values</pFeature></Category>
  <Category Name="Values">
    <pFeature>Width</pFeature><pFeature>WidthMax</pFeature><pFeature>Gain</pFeature><pFeature>Mode</pFeature>
    <pFeature>Name</pFeature><pFeature>Flag</pFeature><pFeature>ConnectionConfig</pFeature>
    <pFeature>Start</pFeature><pFeature>Quoted</pFeature><pFeature>Fixed</pFeature>
  </Category>
  <Integer Name="WidthMax"><Value>64</Value></Integer>
  <Integer Name="Width"><Value>16</Value><Min>8</Min><pMax>WidthMax</pMax></Integer>
  <Float Name="Gain"><Value>1.500004</Value><Min>-10</Min><Max>10</Max></Float>
  <Integer Name="ModeValue"><Value>0</Value></Integer>
  <Enumeration Name="Mode"><pValue>ModeValue</pValue>
    <EnumEntry Name="Off"><Value>0</Value></EnumEntry><EnumEntry Name="On"><Value>1</Value></EnumEntry>
  </Enumeration>
  <String Name="Name"><Value>first</Value></String>
  <Integer Name="FlagValue"><Value>0</Value></Integer>
  <Boolean Name="Flag"><pValue>FlagValue</pValue><OnValue>1</OnValue><OffValue>0</OffValue></Boolean>
  <Integer Name="ConnectionConfig"><Value>7</Value></Integer>
  <Integer Name="Started"><Value>0</Value></Integer>
  <Command Name="Start"><pValue>Started</pValue><CommandValue>1</CommandValue></Command>
  <String Name="Quoted"><Value>say "hi"</Value></String>
  <Integer Name="Fixed"><Value>5</Value><ImposedAccessMode>RO</ImposedAccessMode></Integer>
)");

class FeatureSetFile : public ::testing::Test {
protected:
    FeatureTarget target(const std::string& xml) {
        map_ = NodeMapHolder();
        map_._LoadXMLFromString(xml.c_str());
        cache_ = FeatureCache{};
        FeatureTarget t;
        t.kind = 2;
        t.map = &map_;
        t.cache = &cache_;
        return t;
    }
    std::string file(const char* name) const { return dir_ + "/" + name; }
    static std::string read(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::string text;
        if (!f) return text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
        return text;
    }
    static void write(const std::string& path, const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    int64_t integer(const FeatureTarget& t, const char* name) {
        int64_t value = 0;
        EXPECT_EQ(feature_get_integer(t, name, &value), 0) << name;
        return value;
    }

    cxp::test::temp_folder folder_{"cxp_feature_set"};
    const std::string dir_ = folder_.path().string();
    NodeMapHolder map_;
    FeatureCache cache_;
    int handle_ = 0;
};

}  // namespace

TEST_F(FeatureSetFile, SavesTheRwValuesOfEveryTypeOnOneLine) {
    const FeatureTarget t = target(kModule);
    ASSERT_EQ(save_feature_file(t, file("module.json").c_str()), 0);
    // The quoted text is left out (it could not be read back), the read-only and the command are not values.
    EXPECT_EQ(read(file("module.json")),
              "{\"saver\":\"vantio_1_0\",\"Width\":16,\"WidthMax\":64,\"Gain\":1.500004,\"Mode\":\"Off\","
              "\"Name\":\"first\",\"Flag\":0,\"ConnectionConfig\":7}");
}

TEST_F(FeatureSetFile, LoadAppliesInFileOrderWithASecondPassForDependentEntries) {
    const FeatureTarget t = target(kModule);
    // Width 100 only fits once WidthMax, later in the file, is 128; ConnectionConfig is skipped; Gain 1.5
    // counts as held (within 1e-5 of 1.500004); Start runs.
    write(file("load.json"), "{\"saver\":\"vantio_1_0\",\"Width\":100,\"Gain\":1.5,\"WidthMax\":128,\"Mode\":\"On\","
                             "\"Name\":\"second\",\"Flag\":1,\"ConnectionConfig\":9,\"Start\":\"quorvale_command\"}");
    jx_feature_entry* results = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(load_feature_file(&handle_, t, file("load.json").c_str(), &results, &count), 0);
    ASSERT_EQ(count, 8u);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(results[i].status, 0) << results[i].key;
    EXPECT_EQ(integer(t, "Width"), 100);
    EXPECT_EQ(integer(t, "WidthMax"), 128);
    EXPECT_EQ(integer(t, "ModeValue"), 1);
    EXPECT_EQ(integer(t, "FlagValue"), 1);
    EXPECT_EQ(integer(t, "ConnectionConfig"), 7);
    EXPECT_EQ(integer(t, "Started"), 1);
    double gain = 0;
    ASSERT_EQ(feature_get_float(t, "Gain", &gain), 0);
    EXPECT_DOUBLE_EQ(gain, 1.500004) << "an equal value is not written";

    // A value that cannot take keeps the failed step's status; the same array serves the next load.
    write(file("fail.json"), "{\"saver\":\"vantio_1_0\",\"Width\":4,\"Fixed\":6}");
    jx_feature_entry* again = nullptr;
    ASSERT_EQ(load_feature_file(&handle_, t, file("fail.json").c_str(), &again, &count), 0);
    EXPECT_EQ(again, results);
    ASSERT_EQ(count, 2u);
    EXPECT_NE(results[0].status, 0);
    EXPECT_EQ(results[1].status, FEATURE_ERR_NOT_WRITABLE);
    EXPECT_EQ(integer(t, "Width"), 100);
    release_feature_results();
}

TEST_F(FeatureSetFile, TheReadWindowEndsALoadOnlyForAPairThatCannotFit) {
    const FeatureTarget t = target(kModule);
    const std::string header = "{\"saver\":\"vantio_1_0\"";
    // Pairs spread over several windows are read whole; a last pair cut short by the file's end is ignored,
    // also when the file ends exactly at a window's end.
    std::string spread = header;
    for (int i = 0; i < 200; ++i) spread += ",\"Width\":32   ";
    // The second window holds exactly the file's last 2048 bytes: blanks and an unfinished pair.
    const std::string tail = std::string(2048 - 9, ' ') + "\"Name\":\"x";
    ASSERT_EQ(tail.size(), 2048u);
    const std::string exact = header + ",\"Width\":24," + tail;
    const struct {
        const char* what;
        std::string text;
        int32_t status;
        uint32_t count;
        int64_t width;
    } cases[] = {
        {"pairs across windows", spread + "}", 0, 200, 32},
        {"cut short at a window's end", exact, 0, 1, 24},
        {"one pair longer than the window", header + ",\"Width\":40," + std::string(2100, ' ') + "\"Name\":\"y\"}",
         FEATURE_ERR_NOT_CARD_FILE, 0, 24},
    };
    for (const auto& c : cases) {
        write(file("window.json"), c.text);
        jx_feature_entry* results = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(load_feature_file(&handle_, t, file("window.json").c_str(), &results, &count), c.status) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(integer(t, "Width"), c.width) << c.what;
    }
    release_feature_results();
}

TEST_F(FeatureSetFile, SavingStopsAtTheLimitsAndKeepsThePreviousFile) {
    std::string big = "<Category Name=\"Root\"><pFeature>Small</pFeature><pFeature>Big</pFeature></Category>"
                      "<Category Name=\"Small\"><pFeature>S</pFeature></Category><Integer Name=\"S\"><Value>1</Value></Integer>"
                      "<Category Name=\"Big\">";
    std::string values;
    for (int i = 0; i < 65; ++i) {
        big += "<pFeature>V" + std::to_string(i) + "</pFeature>";
        values += "<Integer Name=\"V" + std::to_string(i) + "\"><Value>" + std::to_string(i) + "</Value></Integer>";
    }
    big += "</Category>" + values;
    const FeatureTarget many = target(description(big));
    // A save that fails leaves the previous file as it was (and makes none where there was none).
    write(file("big.json"), "previous");
    EXPECT_EQ(save_feature_file(many, file("big.json").c_str()), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(read(file("big.json")), "previous");

    // A readable feature under Root that is no category has no node list.
    const FeatureTarget loose = target(description(
        "<Category Name=\"Root\"><pFeature>Small</pFeature><pFeature>Loose</pFeature></Category>"
        "<Category Name=\"Small\"><pFeature>S</pFeature></Category><Integer Name=\"S\"><Value>1</Value></Integer>"
        "<Integer Name=\"Loose\"><Value>2</Value></Integer>"));
    EXPECT_EQ(save_feature_file(loose, file("loose.json").c_str()), FEATURE_ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(file("loose.json")));
    EXPECT_EQ(save_feature_file(loose, nullptr), GC_ERR_INVALID_PARAMETER);
}
