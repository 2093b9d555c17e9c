/*
 * Holds the viewer's settings in one in-memory record and moves them between that record, a binary
 * file and a text ini file. load_file fills the record from disk or from defaults; the setters
 * change it under s_record_lock, then write the file or the ini; the getters copy values out,
 * first repairing the save folder where they hand it out. Language and polling work differently:
 * the ini file decides them, and reading them refreshes the record. The record, the test seams and
 * the language cache have a mutex each, and none is taken while another is held.
 */
#include "app_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cxp_os/profile.h>

#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_app");

constexpr std::size_t kPathBufferSize = 1024;  // the configuration file's path, terminator included
constexpr std::size_t kProfileValueMax = 255;
constexpr std::size_t kCreatePathMax = 512;    // paths of this many characters or more are not created

// The process-wide record and its lock (a leaf lock: nothing else is taken while it is held).
std::mutex s_record_lock;
// Zero until load_file or a setter fills it; load_file leaves it untouched when no configuration
// path can be built.
app_config_t s_record{};

// Guards both values below. Readers copy the value out and release the lock before using it, so a
// dpi source runs with no lock held.
std::mutex s_seam_lock;
std::string s_program_folder_override;
vtvw_config::dpi_source_fn s_dpi_source = nullptr;

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <std::size_t N>
void copy_utf16(char16_t (&target)[N], const std::u16string& text) {
    // The whole field is cleared first because write_file stores the record byte for byte:
    // otherwise the tail of a longer earlier text would stay in the file. The clearing also
    // supplies the terminator, as at most N - 1 units are copied: 600 units going into save_path
    // are cut to 511.
    std::memset(target, 0, sizeof target);
    const std::size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.data(), n, target);
}

std::string ini_path() { return vtvw_config::program_folder() + "/" + kGlobalIniName; }

// The configuration file's path, or empty (logged) when there is no producer folder or it is too long.
std::string config_path(int level_when_missing) {
    const std::string folder = vtvw_config::producer_folder();
    if (folder.empty()) {
        VTVW_LOG(s_log, level_when_missing, "CJXAppConfig::config_path", "not find cti path");
        return {};
    }
    // The folder value is a bare prefix, so "/opt/cti/" becomes "/opt/cti/consumer.config"; no
    // separator is added here.
    std::string path = folder + kConfigFileName;
    if (path.size() >= kPathBufferSize) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::config_path", "config path longer than %zu bytes",
                 kPathBufferSize - 1);
        return {};
    }
    return path;
}

// What tells a changed settings file: a file that is missing has the empty stamp.
struct file_stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    static file_stamp of(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return {};
        }
        // Seconds and nanoseconds become one 64-bit number: 5 s and 20 ns give 5000000020. The
        // change time is kept too because a program can set the modification time back, while
        // doing so moves the change time.
        return {true,
                st.st_dev,
                st.st_ino,
                st.st_size,
                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    }
    bool operator==(const file_stamp&) const = default;

    // Old enough that a later write cannot leave the same modification time.
    bool settled() const {
        constexpr int64_t kSettledNs = 3'000'000'000;
        // A missing file has no time to wait for; once it appears, exists differs and the stamps
        // no longer match.
        if (!exists) {
            return true;
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // A modification time in the future gives a negative age, so such a file counts as
        // unsettled and is read on every call.
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - modified_ns > kSettledNs;
    }
};

// The language last read from global.ini, with the file's stamp at that read (a leaf lock of its own).
struct language_cache {
    std::string path;
    file_stamp stamp;
    int language;
};
std::mutex s_language_lock;
std::optional<language_cache> s_language_cache;

// Called after set_language has written the ini file, so the next get_language reads it instead of
// using an entry made before the write.
void forget_language() {
    std::lock_guard<std::mutex> hold(s_language_lock);
    s_language_cache.reset();
}

// Save-folder repair, with the record's lock held.
void repair_save_path_locked() {
    // Works in place on the shared record, so the caller must hold s_record_lock. Only memory
    // changes; the repaired folder reaches the file with the next write_file.
    char16_t* path = s_record.shot.save_path;
    path[511] = u'\0';
    // A folder passes if it exists or can be created now, so merely asking for the settings can
    // create folders on disk. A path starting with '.' is refused before that. path_is_valid does
    // not take the record's lock, or calling it here would block.
    bool valid = path[0] != u'\0' && path[0] != u'.' && CJXAppConfig::path_is_valid(path, true) == 1;
    if (valid) {
        return;
    }
    const std::string folder = vtvw_config::producer_folder();
    VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::get_shot_config", "shot_path is not valid use %s",
             folder.c_str());
    copy_utf16(s_record.shot.save_path, vtvw_config::utf8_to_utf16(folder.empty() ? std::string(".") : folder));
}

// The prefix terminated within its field and without path separators, whichever way it came in.
void sanitize_prefix(shot_config_t& shot) {
    // Terminate first: the string built on the next line reads up to the first zero unit and would
    // run past the field if it were full.
    shot.prefix[255] = u'\0';
    std::u16string prefix(shot.prefix);
    if (vtvw_config::strip_prefix_separators(prefix)) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::sanitize_prefix", "prefix takes no path separator");
        copy_utf16(shot.prefix, prefix);
    }
}

}  // namespace

namespace vtvw_config {

// The first variable wins as soon as it is set, even to an empty text; the second is looked at
// only when the first does not exist.
std::string producer_folder() {
    const char* value = std::getenv("GENICAM_GENTL64_PATH_BRENLY");
    if (value == nullptr) {
        value = std::getenv("GENICAM_GENTL64_PATH_2ND");
    }
    return value != nullptr ? std::string(value) : std::string();
}

std::string program_folder() {
    {
        std::lock_guard<std::mutex> hold(s_seam_lock);
        if (!s_program_folder_override.empty()) {
            return s_program_folder_override;
        }
    }
    std::error_code error;
    // The link names the running executable, so global.ini is found whatever the current folder
    // is. Only when the link cannot be read does the current folder stand in.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return ".";
    }
    return exe.parent_path().string();
}

void set_program_folder_for_tests(const std::string& folder) {
    std::lock_guard<std::mutex> hold(s_seam_lock);
    s_program_folder_override = folder;
}

void set_dpi_source(dpi_source_fn source) {
    std::lock_guard<std::mutex> hold(s_seam_lock);
    s_dpi_source = source;
}

void replace_record_for_tests(const app_config_t& record) {
    std::lock_guard<std::mutex> hold(s_record_lock);
    s_record = record;
}

// Zero-initialising gives an empty prefix and clears the reserved bytes, which go to the file too.
// The indices set here equal the fallbacks in sanitize_record, so change both together.
app_config_t default_record() {
    app_config_t record{};
    record.language = 1;
    copy_utf16(record.shot.save_path, utf8_to_utf16(producer_folder()));
    record.shot.picture_type = SHOT_JPEG;
    record.shot.name_type = 0;
    record.shot.cont_mode = 0;
    record.shot.stop_by_num = 1;
    record.shot.stop_by_time = 1;
    record.shot.every_num = 1;
    record.shot.total_num = 10;
    record.shot.every_time = 1;
    record.shot.every_time_unit = 0;
    record.shot.total_time = 1;
    record.shot.total_time_unit = 1;
    record.render_fps_index = 0;
    record.polling = 0;
    return record;
}

bool strip_prefix_separators(std::u16string& prefix) {
    const std::size_t before = prefix.size();
    // Removes both kinds wherever they stand, so a/b\c becomes abc; the change in length is what
    // tells the caller.
    std::erase_if(prefix, [](char16_t c) { return c == u'/' || c == u'\\'; });
    return prefix.size() != before;
}

void sanitize_record(app_config_t& record) {
    record.shot.save_path[511] = u'\0';
    sanitize_prefix(record.shot);
    struct range_t {
        int32_t* field;
        int32_t last;
        int32_t fallback;
    };
    // Each entry allows 0 to last, and a value outside becomes the fallback: render_fps_index 9 is
    // above 5 and turns into 0, picture_type -1 turns into SHOT_JPEG. If an index gains a value,
    // its last must be raised here, or the new value is reset at the next load.
    const range_t ranges[] = {
        {&record.language, 1, 1},
        {&record.shot.picture_type, SHOT_TIFF, SHOT_JPEG},
        {&record.shot.name_type, 1, 0},
        {&record.shot.cont_mode, 1, 0},
        {&record.shot.every_time_unit, 3, 0},
        {&record.shot.total_time_unit, 3, 1},
        {&record.render_fps_index, 5, 0},
        {&record.polling, 1, 0},
    };
    for (const range_t& range : ranges) {
        if (*range.field < 0 || *range.field > range.last) {
            *range.field = range.fallback;
        }
    }
}

void decode_record(const uint8_t* bytes, std::size_t size, app_config_t& record) {
    // Texts are terminated and indices range-checked before anyone reads the record.
    std::memcpy(&record, bytes, std::min(size, sizeof record));
    sanitize_record(record);
}

// Decodes one sequence per pass: the lead byte gives the first bits and the number of continuation
// bytes, which add six bits each. F0 9F 98 80 goes through 0, 1F, 7D8 and 1F600, and comes out as
// the pair D83D DE00. A broken sequence gives U+FFFD instead of an error.
std::u16string utf8_to_utf16(const std::string& text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        }
        bool ok = c < 0x80 || extra > 0;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
            // After an error only the lead byte is skipped, and the bytes behind it are decoded
            // again on their own: C3 41 gives U+FFFD and then 'A'.
            extra = 0;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Stops at the first zero unit or after max_units, so a field without a terminator is not overrun.
// Unlike the opposite direction it fails on bad input: a lone surrogate gives nullopt, where a
// replacement character would make a path name a different folder.
std::optional<std::string> utf16_to_utf8(const char16_t* text, std::size_t max_units) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < max_units && text[i] != u'\0'; ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= max_units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            // In hexadecimal, D83D DE00 gives 10000 + F400 + 200 = 1F600; the increment below then
            // steps over the second half of the pair.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace vtvw_config

CJXAppConfig::CJXAppConfig() { load_file(); }

void CJXAppConfig::load_file() {
    const std::string path = config_path(VTVW_LOG_WRN);
    if (path.empty()) {
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXAppConfig::load_file", "config path %s", path.c_str());
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXAppConfig::load_file", "open config file %s fail", path.c_str());
        app_config_t defaults = vtvw_config::default_record();
        std::lock_guard<std::mutex> hold(s_record_lock);
        s_record = defaults;
        return;
    }
    uint8_t bytes[sizeof(app_config_t)];
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    // A short file is only logged: decode_record takes the bytes that came, and the fields behind
    // them keep what the record held before.
    if (got != sizeof bytes) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::load_file", "read file ret %d != %d", static_cast<int>(got),
                 static_cast<int>(sizeof bytes));
    }
    std::lock_guard<std::mutex> hold(s_record_lock);
    vtvw_config::decode_record(bytes, got, s_record);
}

void CJXAppConfig::write_file() {
    const std::string path = config_path(VTVW_LOG_WRN);
    if (path.empty()) {
        return;
    }
    // Held over the whole write, so the bytes on disk come from one state of the record and two
    // threads cannot mix their output. Callers must have released it, since std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(s_record_lock);
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::write_file", "open config file %s fail", path.c_str());
        return;
    }
    const std::size_t put = std::fwrite(&s_record, 1, sizeof s_record, file);
    const bool closed = std::fclose(file) == 0;
    if (put != sizeof s_record || !closed) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::write_file", "update config path %s fail", path.c_str());
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXAppConfig::write_file", "update config path %s", path.c_str());
}

int CJXAppConfig::get_screen_scale() {
    vtvw_config::dpi_source_fn source;
    {
        std::lock_guard<std::mutex> hold(s_seam_lock);
        source = s_dpi_source;
    }
    std::optional<int> dpi = source != nullptr ? source() : std::nullopt;
    if (!dpi) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::get_screen_scale", "no screen to ask for its dpi");
        return 100;
    }
    if (*dpi < 96) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXAppConfig::get_screen_scale", "GetDeviceCaps fail");
        return 100;
    }
    // Integer division rounds down: 96 gives 100, 120 gives 125 and 110 gives 114.
    const int scale = *dpi * 100 / 96;
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXAppConfig::get_screen_scale", "now screen_scale %d", scale);
    return scale;
}

// Only 0 means English. Another number enters the record as given but is written to the ini as
// Chinese, and the next get_language brings the record back to 0 or 1. The binary file is not
// written here.
void CJXAppConfig::set_language(int language) {
    {
        std::lock_guard<std::mutex> hold(s_record_lock);
        s_record.language = language;
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXAppConfig::set_language", "set language to %s",
             language == 0 ? "english" : "chinese");
    cxp::os::write_profile_string(ini_path(), "Setting", "Language", language == 0 ? "English" : "Chinese");
    forget_language();
}

// Windows look at the language on every paint: the file is read again only when its identity, size or times
// changed since the last read.  File times are coarse (a tick of the kernel's clock, whole seconds on some
// file systems), so two writes close together can leave the same times and size: a file modified within the
// last few seconds is read every time until it is older than that.
int CJXAppConfig::get_language() {
    const std::string path = ini_path();
    // The stamp is taken before the file is read. If the file changes in between, the value is
    // cached under the older stamp and the next call reads again; a stamp taken afterwards could
    // hide an outdated value.
    const file_stamp stamp = file_stamp::of(path);
    int language = 1;
    bool cached = false;
    {
        std::lock_guard<std::mutex> hold(s_language_lock);
        if (s_language_cache && s_language_cache->path == path && s_language_cache->stamp == stamp &&
            stamp.settled()) {
            language = s_language_cache->language;
            cached = true;
        }
    }
    if (!cached) {
        const std::string value =
            cxp::os::read_profile_string(path, "Setting", "Language", "Chinese", kProfileValueMax);
        // Only the exact text "English" gives 0; any other text gives 1.
        language = value == "English" ? 0 : 1;
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXAppConfig::get_language", "language %s read from %s",
                 language == 0 ? "english" : "chinese", path.c_str());
        std::lock_guard<std::mutex> hold(s_language_lock);
        s_language_cache = language_cache{path, stamp, language};
    }
    // The cache lock has been released on both ways to this point, so the two locks are never
    // nested.
    std::lock_guard<std::mutex> hold(s_record_lock);
    s_record.language = language;
    return language;
}

void CJXAppConfig::set_polling_config(int mode) {
    {
        std::lock_guard<std::mutex> hold(s_record_lock);
        s_record.polling = mode;
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXAppConfig::set_polling_config", "set polling to %s",
             mode == 0 ? "auto polling" : "button polling");
    cxp::os::write_profile_string(ini_path(), "Setting", "Polling", mode == 0 ? "Auto" : "Button");
}

int CJXAppConfig::get_polling_config() {
    const std::string value = cxp::os::read_profile_string(ini_path(), "Setting", "Polling", "Auto", kProfileValueMax);
    // The opposite of the language test: only the exact text "Auto" gives 0 and unknown text means
    // 1. There is no cache, so each call reads the ini.
    const int mode = value == "Auto" ? 0 : 1;
    std::lock_guard<std::mutex> hold(s_record_lock);
    s_record.polling = mode;
    return mode;
}

void CJXAppConfig::set_shot_config(const shot_config_t* shot) {
    if (shot == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(s_record_lock);
        if (shot != &s_record.shot) {
            s_record.shot = *shot;
        }
        s_record.shot.save_path[511] = u'\0';
        sanitize_prefix(s_record.shot);
    }
    // The block above ends before this call because write_file takes the same lock and would
    // otherwise block on it. A change another thread makes in the gap is written too, since the
    // record as it then stands goes out.
    write_file();
}

void CJXAppConfig::set_render_config(const int32_t* render) {
    if (render == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(s_record_lock);
        s_record.render_fps_index = *render;
    }
    write_file();
}

shot_config_t* CJXAppConfig::get_shot_config(shot_config_t* out) {
    thread_local shot_config_t t_copy;
    shot_config_t* target = out != nullptr ? out : &t_copy;
    // Covers repair and copy together, so the caller gets the folder just checked. The repair
    // touches the disk, and other users of the record wait meanwhile.
    std::lock_guard<std::mutex> hold(s_record_lock);
    repair_save_path_locked();
    *target = s_record.shot;
    return target;
}

int32_t* CJXAppConfig::get_render_config(int32_t* out) {
    thread_local int32_t t_copy;
    int32_t* target = out != nullptr ? out : &t_copy;
    std::lock_guard<std::mutex> hold(s_record_lock);
    *target = s_record.render_fps_index;
    return target;
}

app_config_t* CJXAppConfig::get_all_config(app_config_t* out) {
    thread_local app_config_t t_copy;
    app_config_t* target = out != nullptr ? out : &t_copy;
    std::lock_guard<std::mutex> hold(s_record_lock);
    repair_save_path_locked();
    *target = s_record;
    return target;
}

// The test for an existing folder comes first, so an existing relative path is accepted although
// creating one needs an absolute path. With create false, 0 means that the folder is not there but
// its path has a form that could be created; a path without that form gives -1 either way.
int CJXAppConfig::path_is_valid(const char16_t* path, bool create) {
    if (path == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::path_is_valid", "path is NULL");
        return -1;
    }
    std::optional<std::string> narrow = vtvw_config::utf16_to_utf8(path, kCreatePathMax);
    if (!narrow) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::path_is_valid", "path is not valid UTF-16");
        return -1;
    }
    if (!narrow->empty() && is_directory(*narrow)) {
        return 1;
    }
    if (!directory_can_create(path)) {
        return -1;
    }
    if (!create) {
        return 0;
    }
    if (create_directory_p(path)) {
        return 1;
    }
    VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::path_is_valid", "create file");
    return -1;
}

// A folder can be created where the path names its root: on this system an absolute path, whose root
// folder must be reachable.
bool CJXAppConfig::directory_can_create(const char16_t* path) {
    if (path == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::directory_can_create", "path is NULL");
        return false;
    }
    if (path[0] != u'/') {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::directory_can_create", "not disk");
        return false;
    }
    return is_directory("/") && ::access("/", X_OK) == 0;
}

// Creates every folder along the path.  Each prefix before a '/' must exist or be created; the result is
// that of creating the whole path, so a path that ends with '/' or names an existing folder gives false.
bool CJXAppConfig::create_directory_p(const char16_t* path) {
    if (path == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXAppConfig::create_directory_p", "path is NULL");
        return false;
    }
    std::size_t units = 0;
    while (units < kCreatePathMax && path[units] != u'\0') {
        ++units;
    }
    if (units >= kCreatePathMax) {
        return false;
    }
    std::optional<std::string> narrow = vtvw_config::utf16_to_utf8(path, units);
    if (!narrow || narrow->empty()) {
        return false;
    }
    const std::string& full = *narrow;
    // Starting at 1 skips the root's own '/'. For "/a/b/c" the loop handles "/a" and "/a/b", and
    // the last mkdir makes "/a/b/c". Comparing bytes is enough, as UTF-8 uses no byte below 0x80
    // inside a multi-byte character. Folders made before a failure stay in place.
    for (std::size_t i = 1; i < full.size(); ++i) {
        if (full[i] != '/') {
            continue;
        }
        const std::string prefix = full.substr(0, i);
        if (is_directory(prefix)) {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            return false;
        }
    }
    return ::mkdir(full.c_str(), 0777) == 0;
}
