// The configuration record, its file, global.ini, the screen scale and folder checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app_config.h"
#include "test_support.h"

namespace {

// A file that can't be opened gives an empty vector, so a test that expects content fails on the
// comparison or on the size check.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the value low byte first, so 10 becomes 0a 00 00 00 and -1 becomes four ff bytes. The
// cast to unsigned comes before the shift to keep negative values well defined. Nothing is
// bounds-checked: the vector must already reach offset + 4.
void put_i32(std::vector<uint8_t>& bytes, std::size_t offset, int32_t value) {
    for (int n = 0; n < 4; ++n) {
        bytes[offset + n] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * n));
    }
}

// Writes each UTF-16 unit low byte first and adds no terminator. What follows the text is whatever
// the buffer was filled with: zeros end the string, while the 0xff fill of the damaged-file test
// leaves it running on.
void put_utf16(std::vector<uint8_t>& bytes, std::size_t offset, const std::u16string& text) {
    for (std::size_t n = 0; n < text.size(); ++n) {
        bytes[offset + 2 * n] = static_cast<uint8_t>(text[n] & 0xff);
        bytes[offset + 2 * n + 1] = static_cast<uint8_t>(text[n] >> 8);
    }
}

std::u16string u16(const std::string& text) { return vtvw_config::utf8_to_utf16(text); }
// A failed conversion turns into "<bad>", so the comparison fails with a readable value instead of
// an exception from an empty optional.
std::string u8(const char16_t* text) { return vtvw_config::utf16_to_utf8(text, 4096).value_or("<bad>"); }

class ConfigTest : public ::testing::Test {
protected:
    // The record is shared by the whole process, so each test starts from a zeroed one. The
    // members below are constructed before this runs, so the environment variables and folders are
    // already in place.
    void SetUp() override {
        vtvw_config::replace_record_for_tests(app_config_t{});
        vtvw_config::set_program_folder_for_tests(program_.path().string());
    }
    void TearDown() override {
        vtvw_config::set_program_folder_for_tests("");
        vtvw_config::set_dpi_source(nullptr);
    }
    // The record's file lives in the folder named by the producer variable, not in the program
    // folder, which holds global.ini.
    std::filesystem::path config_file() const { return producer_.path() / kConfigFileName; }

    // Order matters: brenly_ takes its value from producer_, so the folder must be declared first.
    // Destruction runs in reverse, which ends the environment override before the folder object
    // goes.
    TempFolder producer_;
    TempFolder program_;
    ScopedEnv brenly_{"GENICAM_GENTL64_PATH_BRENLY", producer_.slash()};
    ScopedEnv second_{"GENICAM_GENTL64_PATH_2ND", std::nullopt};
    LogCapture log_;
};

TEST_F(ConfigTest, DefaultsAreWrittenAsTheGoldenBytes) {
    CJXAppConfig config;  // no file yet: defaults in memory, nothing written
    EXPECT_TRUE(log_.has("open config file"));
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    int32_t render = 0;
    // Setting the render index to 0 leaves the defaults as they are, but the setter writes the
    // complete record, and this is what brings the file into being.
    config.set_render_config(&render);

    // Offsets are spelled out as numbers rather than taken from the structs, so a change of layout
    // fails here. The language takes 4 bytes, the snapshot settings 1576 from offset 4, and the
    // render index and polling 4 each at 1580 and 1584, which makes 1588.
    std::vector<uint8_t> golden(1588, 0);
    put_i32(golden, 0, 1);
    put_utf16(golden, 4, u16(producer_.slash()));
    put_i32(golden, 4 + 1536, 1);  // JPEG
    // These two fields are one byte wide. The next integer starts at 1552, so bytes 1550 and 1551
    // are padding and have to be zero in the file as well.
    golden[4 + 1548] = 1;
    golden[4 + 1549] = 1;
    put_i32(golden, 4 + 1552, 1);
    put_i32(golden, 4 + 1556, 10);
    put_i32(golden, 4 + 1560, 1);
    put_i32(golden, 4 + 1568, 1);
    put_i32(golden, 4 + 1572, 1);
    EXPECT_EQ(read_file(config_file()), golden);
}

TEST_F(ConfigTest, TheFileIsReadBackFieldByField) {
    // The stored values differ from the defaults wherever they are checked, for example 77 against
    // a default total_num of 10, so a field that was skipped or left at its default shows up.
    std::vector<uint8_t> bytes(1588, 0);
    put_i32(bytes, 0, 0);
    put_utf16(bytes, 4, u16(producer_.slash() + "shots"));
    put_utf16(bytes, 4 + 1024, u"前缀_");
    put_i32(bytes, 4 + 1536, 3);
    put_i32(bytes, 4 + 1540, 1);
    put_i32(bytes, 4 + 1556, 77);
    put_i32(bytes, 4 + 1572, 3);
    put_i32(bytes, 1580, 4);
    put_i32(bytes, 1584, 1);
    write_bytes(config_file(), bytes);
    CJXAppConfig config;
    app_config_t all{};
    config.get_all_config(&all);
    EXPECT_EQ(all.language, 0);
    EXPECT_EQ(u8(all.shot.save_path), producer_.slash() + "shots");
    EXPECT_EQ(u8(all.shot.prefix), "前缀_");
    EXPECT_EQ(all.shot.picture_type, SHOT_PNG);
    EXPECT_EQ(all.shot.name_type, 1);
    EXPECT_EQ(all.shot.total_num, 77);
    EXPECT_EQ(all.shot.total_time_unit, 3);
    EXPECT_EQ(all.render_fps_index, 4);
    EXPECT_EQ(all.polling, 1);
    // Reading the snapshot settings created the configured folder.
    EXPECT_TRUE(std::filesystem::is_directory(producer_.path() / "shots"));
}

TEST_F(ConfigTest, AShortFileIsUsedAsFarAsItGoesAndTheTailStaysZero) {
    // Ten bytes cover the language and the first three units of save_path. Language 0 differs from
    // the default 1, which proves that the short content was used; total_num 0 instead of 10
    // proves that defaults don't fill the rest.
    std::vector<uint8_t> bytes(10, 0);
    put_i32(bytes, 0, 0);
    write_bytes(config_file(), bytes);
    CJXAppConfig config;
    EXPECT_TRUE(log_.has("read file ret 10 != 1588"));
    app_config_t all{};
    config.get_all_config(&all);
    EXPECT_EQ(all.language, 0);
    EXPECT_EQ(all.shot.total_num, 0);
    EXPECT_EQ(all.render_fps_index, 0);
    EXPECT_EQ(all.shot.picture_type, 0);
}

// A damaged file: texts are terminated and every index outside its range is put back to its default.
TEST_F(ConfigTest, ADamagedFileIsRepairedBeforeUse) {
    struct field_case {
        const char* name;
        std::size_t offset;
        int32_t stored;
        // Exactly one of the two member pointers is set in a case: top for a field of the record
        // itself, shot for one inside its snapshot settings. The check picks whichever isn't null.
        int32_t app_config_t::*top;
        int32_t shot_config_t::*shot;
        int32_t expected;
    };
    // Most stored values lie just past the upper limit: render rate 6 falls back to 0 while 5 is
    // kept. The fallback is the field's own default, not simply zero, so language, picture type
    // and total-time unit go back to 1.
    const field_case cases[] = {
        {"language", 0, 7, &app_config_t::language, nullptr, 1},
        {"picture type", 4 + 1536, 5, nullptr, &shot_config_t::picture_type, 1},
        {"picture type negative", 4 + 1536, -1, nullptr, &shot_config_t::picture_type, 1},
        {"naming scheme", 4 + 1540, 2, nullptr, &shot_config_t::name_type, 0},
        {"continuous mode", 4 + 1544, 9, nullptr, &shot_config_t::cont_mode, 0},
        {"every-time unit", 4 + 1564, 4, nullptr, &shot_config_t::every_time_unit, 0},
        {"total-time unit", 4 + 1572, 4, nullptr, &shot_config_t::total_time_unit, 1},
        {"render rate", 1580, 6, &app_config_t::render_fps_index, nullptr, 0},
        {"polling", 1584, 2, &app_config_t::polling, nullptr, 0},
        {"in range stays", 1580, 5, &app_config_t::render_fps_index, nullptr, 5},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(1588, 0xff);  // texts without a terminator anywhere
        put_utf16(bytes, 4, u16(producer_.slash()));
        put_i32(bytes, c.offset, c.stored);
        write_bytes(config_file(), bytes);
        // Clears what the previous case loaded, so a load that did nothing can't pass on old
        // values.
        vtvw_config::replace_record_for_tests(app_config_t{});
        CJXAppConfig config;
        app_config_t all{};
        config.get_all_config(&all);
        EXPECT_EQ(c.top != nullptr ? all.*c.top : all.shot.*c.shot, c.expected);
        EXPECT_EQ(all.shot.save_path[511], u'\0');
        EXPECT_EQ(all.shot.prefix[255], u'\0');
        // The prefix was 256 units of 0xffff. A length of 255 shows that only the last unit was
        // given up for the terminator and the rest of the text was kept.
        EXPECT_EQ(std::char_traits<char16_t>::length(all.shot.prefix), 255u);
    }
}

// The prefix becomes part of every snapshot's file name: whichever way it comes in (the file, a caller of
// set_shot_config), it loses its path separators, so that no snapshot can leave its folder.
TEST_F(ConfigTest, APrefixNeverKeepsAPathSeparator) {
    const struct {
        const char* name;
        // Only the separators are dropped and the dots stay: "../../escaped_" loses two slashes
        // and becomes "....escaped_", which is a single file name.
        std::u16string stored;
        std::string expected;
    } cases[] = {
        {"climbs two folders", u"../../escaped_", "....escaped_"},
        {"absolute", u"/tmp/abs_", "tmpabs_"},
        {"backslashes", u"..\\..\\win_", "....win_"},
        {"only separators", u"///", ""},
        {"plain stays", u"前缀_", "前缀_"},
        {"dots alone stay (a name, not a folder)", u"..", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(1588, 0);
        put_utf16(bytes, 4, u16(producer_.slash()));
        put_utf16(bytes, 4 + 1024, c.stored);
        write_bytes(config_file(), bytes);
        CJXAppConfig::load_file();
        shot_config_t shot{};
        CJXAppConfig::get_shot_config(&shot);
        EXPECT_EQ(u8(shot.prefix), c.expected) << "from the file";

        // Starts from the valid settings just read but puts the raw prefix back, since shot
        // already holds the cleaned one. The array is zeroed first because the copy brings no
        // terminator.
        shot_config_t given = shot;
        std::fill(std::begin(given.prefix), std::end(given.prefix), u'\0');
        std::copy(c.stored.begin(), c.stored.end(), given.prefix);
        CJXAppConfig::set_shot_config(&given);
        CJXAppConfig::get_shot_config(&shot);
        EXPECT_EQ(u8(shot.prefix), c.expected) << "through set_shot_config";
        // Decodes the bytes on disk into a separate record, so this looks at what set_shot_config
        // wrote and not at the record in memory. The size is asserted first because a file of
        // another length would make the decoded fields meaningless.
        const std::vector<uint8_t> written = read_file(config_file());
        ASSERT_EQ(written.size(), 1588u);
        app_config_t reread{};
        vtvw_config::decode_record(written.data(), written.size(), reread);
        EXPECT_EQ(u8(reread.shot.prefix), c.expected) << "as written";
    }
    EXPECT_TRUE(log_.has("prefix takes no path separator"));
}

TEST_F(ConfigTest, SaveFolderRepair) {
    struct repair_case {
        const char* name;
        std::string stored;
        bool env;
        std::string expected;  // "<producer>" for the producer folder
    };
    // Neither "new" nor "deeper" exists yet, so the repair has to create more than one level.
    const std::string creatable = producer_.slash() + "new/deeper";
    const repair_case cases[] = {
        {"empty", "", true, "<producer>"},
        {"begins with a dot", "./pictures", true, "<producer>"},
        {"relative and missing", "pictures", true, "<producer>"},
        {"existing folder stays", program_.path().string(), true, program_.path().string()},
        {"missing absolute folder is created and stays", creatable, true, creatable},
        {"no producer folder gives the current folder", "", false, "."},
    };
    // Constructed once, before the loop, because the constructor loads the record and would
    // overwrite the one each case puts in place.
    CJXAppConfig ops;  // loads the defaults (no file)
    for (const repair_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives until the end of the iteration, so the variable is missing during the read and the
        // fixture's setting is back for whatever follows.
        std::optional<ScopedEnv> unset;
        if (!c.env) {
            unset.emplace("GENICAM_GENTL64_PATH_BRENLY", std::nullopt);
        }
        app_config_t record = vtvw_config::default_record();
        // The default path has to be cleared first: the copy below adds no terminator, so a short
        // text such as "pictures" would otherwise keep the tail of the longer producer path.
        std::memset(record.shot.save_path, 0, sizeof record.shot.save_path);
        std::u16string stored = u16(c.stored);
        std::copy(stored.begin(), stored.end(), record.shot.save_path);
        vtvw_config::replace_record_for_tests(record);
        // Without this, a message logged by an earlier case would count for one that should log
        // nothing.
        log_.clear();
        shot_config_t shot{};
        ops.get_shot_config(&shot);
        EXPECT_EQ(u8(shot.save_path), c.expected == "<producer>" ? producer_.slash() : c.expected);
        // The message is expected exactly when the path gets replaced. The marker "<producer>"
        // equals none of the stored texts, so those cases expect it, while a folder that exists or
        // can be created expects silence.
        EXPECT_EQ(log_.has("shot_path is not valid use"), c.expected != c.stored);
    }
    EXPECT_TRUE(std::filesystem::is_directory(creatable));
    // The repair is not written.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(ConfigTest, LanguageAndPollingComeFromGlobalIniNextToTheProgram) {
    CJXAppConfig ops;
    EXPECT_EQ(ops.get_language(), 1);  // no file: Chinese
    EXPECT_EQ(ops.get_polling_config(), 0);
    // Both settings share one file, so the second setter must keep the key written by the first.
    // The checks on both values and on the text below would catch a lost Language line.
    ops.set_language(0);
    ops.set_polling_config(1);
    EXPECT_EQ(ops.get_language(), 0);
    EXPECT_EQ(ops.get_polling_config(), 1);
    const std::filesystem::path ini = program_.path() / kGlobalIniName;
    std::ifstream in(ini);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Language=English"), std::string::npos) << text;
    EXPECT_NE(text.find("Polling=Button"), std::string::npos) << text;

    struct value_case {
        const char* value;
        int language;
        int polling;
    };
    // Values are matched with their exact case. Only "English" gives language 0 and only "Auto"
    // gives polling 0; anything else gives 1, so "english" counts as Chinese. A missing file
    // differs for polling, which is then 0.
    for (const value_case& c : {value_case{"English", 0, 1}, value_case{"english", 1, 1}, value_case{"Chinese", 1, 1},
                                value_case{"Auto", 1, 0}, value_case{"auto", 1, 1}}) {
        SCOPED_TRACE(c.value);
        std::ofstream out(ini);
        out << "[Setting]\nLanguage=" << c.value << "\nPolling=" << c.value << "\n";
        // Closed before the getters run, since the text may still sit in the stream's buffer.
        out.close();
        EXPECT_EQ(ops.get_language(), c.language);
        EXPECT_EQ(ops.get_polling_config(), c.polling);
    }
}

// Windows look at the language on every paint: global.ini is read again only when it changed, whoever
// changed it (a file changed within the last seconds is read every time, since file times are coarse).
TEST_F(ConfigTest, TheLanguageIsReadAgainOnlyWhenGlobalIniChanged) {
    const std::filesystem::path ini = program_.path() / kGlobalIniName;
    // Counts actual reads through their log message; the returned language alone couldn't tell a
    // cached answer from a fresh one.
    auto reads = [&] { return log_.count(" read from " + ini.string()); };
    // Sets the file time back an hour, out of the span in which a recent file is read on every
    // call. Without it the count below would keep growing.
    auto age = [&] {
        std::filesystem::last_write_time(ini, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    };
    EXPECT_EQ(CJXAppConfig::get_language(), 1);  // no file
    for (int n = 0; n < 20; ++n) {
        ASSERT_EQ(CJXAppConfig::get_language(), 1);
    }
    // One read for 21 calls: the absence of the file is remembered too, and isn't looked up anew
    // on each paint.
    EXPECT_EQ(reads(), 1);

    std::ofstream(ini) << "[Setting]\nLanguage=English\n";  // written by someone else, in place
    age();
    EXPECT_EQ(CJXAppConfig::get_language(), 0);
    const int settled = reads();
    for (int n = 0; n < 20; ++n) {
        ASSERT_EQ(CJXAppConfig::get_language(), 0);
    }
    EXPECT_EQ(reads(), settled);

    // "English" and "Chinese" both have seven letters, so the size can't reveal this change; the
    // file time, now instead of an hour ago, has to.
    std::ofstream(ini) << "[Setting]\nLanguage=Chinese\n";  // the same size, at once
    EXPECT_EQ(CJXAppConfig::get_language(), 1);
    CJXAppConfig::set_language(0);  // this process's own write
    EXPECT_EQ(CJXAppConfig::get_language(), 0);
    std::filesystem::remove(ini);
    EXPECT_EQ(CJXAppConfig::get_language(), 1);
}

// The source is a plain function without arguments, so the value it reports has to live outside
// the test.
std::optional<int> s_dpi;
std::optional<int> test_dpi() { return s_dpi; }

TEST_F(ConfigTest, ScreenScaleFromTheLogicalDpi) {
    vtvw_config::set_dpi_source(test_dpi);
    CJXAppConfig ops;
    // The scale is the DPI as a percentage of 96: 144 * 100 / 96 = 150. The result doesn't drop
    // below 100, so 72 gives 100 and not 75, and an unknown DPI gives 100 as well.
    const std::pair<std::optional<int>, int> cases[] = {
        {144, 150}, {120, 125}, {96, 100}, {72, 100}, {192, 200}, {std::nullopt, 100}};
    for (const auto& [dpi, scale] : cases) {
        s_dpi = dpi;
        EXPECT_EQ(ops.get_screen_scale(), scale) << dpi.value_or(-1);
    }
    vtvw_config::set_dpi_source(nullptr);
    EXPECT_EQ(ops.get_screen_scale(), 100);
}

TEST_F(ConfigTest, PathChecksNeverMoveTheCurrentFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    const std::u16string existing = u16(program_.path().string());
    const std::u16string missing = u16(producer_.slash() + "a");
    // The second argument asks for a missing folder to be created. The results are 1 for a folder
    // that exists or was just made, 0 for one that is missing when no creation was asked for, and
    // -1 for a path that is refused or can't be created.
    EXPECT_EQ(CJXAppConfig::path_is_valid(nullptr, true), -1);
    EXPECT_TRUE(log_.has("path is NULL"));
    EXPECT_EQ(CJXAppConfig::path_is_valid(existing.c_str(), false), 1);
    EXPECT_EQ(CJXAppConfig::path_is_valid(missing.c_str(), false), 0);
    EXPECT_FALSE(std::filesystem::exists(producer_.path() / "a"));
    EXPECT_EQ(CJXAppConfig::path_is_valid(u"no_such_relative_folder_vtvw", true), -1);
    EXPECT_TRUE(log_.has("not disk"));
    EXPECT_EQ(CJXAppConfig::path_is_valid(missing.c_str(), true), 1);
    EXPECT_TRUE(std::filesystem::is_directory(producer_.path() / "a"));
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST_F(ConfigTest, CreatingAPathThatEndsWithASeparatorCreatesEveryLevelAndStillFails) {
    const std::u16string two_levels = u16(producer_.slash() + "one/two/");
    // False doesn't mean that nothing was created: with the closing separator both levels exist
    // afterwards. A caller that needs the folder has to look for it rather than trust the result.
    EXPECT_FALSE(CJXAppConfig::create_directory_p(two_levels.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(producer_.path() / "one" / "two"));
    const std::u16string fresh = u16(producer_.slash() + "three/four");
    EXPECT_TRUE(CJXAppConfig::create_directory_p(fresh.c_str()));
    EXPECT_FALSE(CJXAppConfig::create_directory_p(fresh.c_str()));  // exists already
    // The name alone is longer than the 512 units of save_path, before the producer folder in
    // front of it is counted.
    const std::u16string too_long = u16(producer_.slash() + std::string(520, 'x'));
    EXPECT_FALSE(CJXAppConfig::create_directory_p(too_long.c_str()));
    // A file in the way.
    std::ofstream(producer_.path() / "file").put('x');
    // "file" is a regular file, so no folder can be made below it, and path_is_valid reports -1
    // instead of 0 because creation was asked for.
    const std::u16string blocked = u16(producer_.slash() + "file/below");
    EXPECT_EQ(CJXAppConfig::path_is_valid(blocked.c_str(), true), -1);
    EXPECT_TRUE(log_.has("create file"));
}

// Display and snapshot threads read the record while the main thread replaces it: every copy they get
// is one whole record, never half of one and half of another.
TEST_F(ConfigTest, ReadersAlwaysGetAWholeRecord) {
    CJXAppConfig ops;
    // Called with nullptr, get_shot_config hands the settings back through its return value; they
    // are copied at once so that later calls can't affect a and b.
    shot_config_t a = *ops.get_shot_config(nullptr);
    shot_config_t b = a;
    // Each record carries its own mark: a has 1 in both numbers and no prefix, b has 2 in both and
    // a prefix of b's. A copy with every_num 2 and total_num 1, or with 1 and a b prefix, can only
    // be a mixture.
    a.every_num = 1;
    a.total_num = 1;
    b.every_num = 2;
    b.total_num = 2;
    std::u16string prefix_b(255, u'b');
    std::copy(prefix_b.begin(), prefix_b.end(), b.prefix);
    // Has to come before the readers start: in the default record total_num is 10 and every_num
    // isn't, so a reader would count it as torn.
    ops.set_shot_config(&a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                app_config_t copy{};
                ops.get_all_config(&copy);
                const shot_config_t* shot = ops.get_shot_config(nullptr);
                // The whole record is tested for equal numbers and for a prefix that fits them;
                // the separately fetched snapshot settings for equal numbers only. The two aren't
                // compared with each other, as a replacement may fall between the calls.
                const bool whole = copy.shot.every_num == copy.shot.total_num &&
                                   (copy.shot.prefix[0] == u'b') == (copy.shot.every_num == 2) &&
                                   shot->every_num == shot->total_num;
                torn += whole ? 0 : 1;
            }
        });
    }
    // Alternates b and a so that every call really changes the record; repeating the same one
    // would hide a torn copy.
    for (int n = 0; n < 200; ++n) {
        ops.set_shot_config(n % 2 == 0 ? &b : &a);
    }
    // Must be set before the joins, because the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

TEST(ConfigTextTest, Utf16ConversionRoundTripsAndRefusesBrokenSurrogates) {
    // The last character lies outside the 16-bit range, so it takes a surrogate pair in UTF-16 and
    // four bytes in UTF-8; the round trip covers that path along with the shorter forms.
    const std::string text = "/data/图像/𝄞";
    const std::u16string wide = vtvw_config::utf8_to_utf16(text);
    EXPECT_EQ(vtvw_config::utf16_to_utf8(wide.c_str(), 100), text);
    // 0xD800 opens a surrogate pair, but a plain letter follows. The conversion gives no value at
    // all rather than the part before the break.
    const char16_t broken[] = {u'a', 0xD800, u'b', 0};
    EXPECT_FALSE(vtvw_config::utf16_to_utf8(broken, 100).has_value());
}

}  // namespace
