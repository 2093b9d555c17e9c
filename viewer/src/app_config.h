// The viewer's persistent settings.
//
// One process-wide record, app_config_t, stored byte for byte in "consumer.config" in the producer
// folder (the value of GENICAM_GENTL64_PATH_BRENLY, else GENICAM_GENTL64_PATH_2ND, used as a prefix that
// ends with a separator), and the text file "global.ini" next to the program ([Setting] Language and
// Polling).  CJXAppConfig has no state of its own; its operations work on the process-wide record.
//
// Threads: the record is read by the display and snapshot threads and written by the main thread.  Every
// operation takes the record's lock and copies in or out under it; a caller never holds a pointer into
// the record itself.  The lock is a leaf: nothing else is locked while it is held (log lines are
// lock-free).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#pragma pack(push, 1)
struct shot_config_t {
    char16_t save_path[512];      // UTF-16, terminated; at most 511 characters
    char16_t prefix[256];         // UTF-16, terminated; at most 255 characters
    int32_t picture_type;         // shot_picture_type
    int32_t name_type;            // 0 time stamp, 1 running index
    int32_t cont_mode;            // 0 by frame count, 1 by time
    uint8_t stop_by_num;          // a series by frames stops after total_num pictures
    uint8_t stop_by_time;         // a series by time stops after the total time
    uint8_t reserved[2];
    int32_t every_num;
    int32_t total_num;
    int32_t every_time;
    int32_t every_time_unit;      // 0 ms, 1 s, 2 min
    int32_t total_time;
    int32_t total_time_unit;      // 0 ms, 1 s, 2 min, 3 hour
};

struct app_config_t {
    int32_t language;             // 0 English, 1 Chinese
    shot_config_t shot;
    int32_t render_fps_index;     // 0 automatic, 1 "60", 2 "30", 3 "10", 4 "5", 5 "0" (paused)
    int32_t polling;              // 0 automatic, 1 by button
};
#pragma pack(pop)

// The file is the record's bytes: the layout is fixed here, and the host must be little-endian.
static_assert(std::endian::native == std::endian::little, "consumer.config is little-endian");
static_assert(sizeof(char16_t) == 2);
static_assert(sizeof(shot_config_t) == 1576);
static_assert(offsetof(shot_config_t, prefix) == 1024);
static_assert(offsetof(shot_config_t, picture_type) == 1536);
static_assert(offsetof(shot_config_t, name_type) == 1540);
static_assert(offsetof(shot_config_t, cont_mode) == 1544);
static_assert(offsetof(shot_config_t, stop_by_num) == 1548);
static_assert(offsetof(shot_config_t, stop_by_time) == 1549);
static_assert(offsetof(shot_config_t, every_num) == 1552);
static_assert(offsetof(shot_config_t, total_num) == 1556);
static_assert(offsetof(shot_config_t, every_time) == 1560);
static_assert(offsetof(shot_config_t, every_time_unit) == 1564);
static_assert(offsetof(shot_config_t, total_time) == 1568);
static_assert(offsetof(shot_config_t, total_time_unit) == 1572);
static_assert(sizeof(app_config_t) == 1588);
static_assert(offsetof(app_config_t, shot) == 4);
static_assert(offsetof(app_config_t, render_fps_index) == 1580);
static_assert(offsetof(app_config_t, polling) == 1584);

enum shot_picture_type : int32_t { SHOT_RAW = 0, SHOT_JPEG = 1, SHOT_BMP = 2, SHOT_PNG = 3, SHOT_TIFF = 4 };

inline constexpr const char* kConfigFileName = "consumer.config";
inline constexpr const char* kGlobalIniName = "global.ini";

// Every operation is static: it works on the process-wide record, so callers need no object.  The one
// object (the application's) loads the file when it is constructed.
class CJXAppConfig {
public:
    CJXAppConfig();  // load_file

    // Reads the record from the file, or sets the defaults when the file cannot be opened.
    static void load_file();
    // Writes the whole record to the file.
    static void write_file();

    // Screen scale in percent: logical dots per inch x 100 / 96; 100 when no screen answers or below 96.
    static int get_screen_scale();

    static void set_language(int language);
    static int get_language();
    static void set_polling_config(int mode);
    static int get_polling_config();

    // Copies the block in and writes the file.
    static void set_shot_config(const shot_config_t* shot);
    static void set_render_config(const int32_t* render);
    // Repair the save folder, then copy out.  With a null out pointer the copy goes to storage of the
    // calling thread, which stays valid until that thread's next call of the same operation.
    static shot_config_t* get_shot_config(shot_config_t* out);
    static int32_t* get_render_config(int32_t* out);
    static app_config_t* get_all_config(app_config_t* out);

    // 1 the folder exists or was created; 0 it does not exist and create is false; -1 error.
    static int path_is_valid(const char16_t* path, bool create);
    static bool create_directory_p(const char16_t* path);
    static bool directory_can_create(const char16_t* path);
};

// Seams and helpers, also used by tests.
namespace vtvw_config {

// The producer folder as the environment gives it (no check that it ends with a separator); empty when
// neither variable is set.
std::string producer_folder();
// Where global.ini lives: the running program's folder, or the folder a test has set.
std::string program_folder();
void set_program_folder_for_tests(const std::string& folder);  // empty: the program's own folder again

// The source of the logical dots per inch of the desktop; nullopt when there is no screen.
using dpi_source_fn = std::optional<int> (*)();
void set_dpi_source(dpi_source_fn source);

// Copies the whole record in (no file write): tests set a state to look at.
void replace_record_for_tests(const app_config_t& record);
// The defaults (save folder from the producer folder).
app_config_t default_record();
// Takes the path separators ('/' and '\\') out of a snapshot file-name prefix, so that a prefix can never
// move a snapshot out of its folder; true when there were any.  Every way into the record (the file, the
// settings dialog, set_shot_config) passes through it.
bool strip_prefix_separators(std::u16string& prefix);
// Terminates the texts, strips the prefix's separators and puts out-of-range indices back to their defaults.
void sanitize_record(app_config_t& record);
// The file's bytes over the record: a short file fills what it holds and the rest keeps its contents;
// bytes past the record are ignored; then sanitize_record.
void decode_record(const uint8_t* bytes, std::size_t size, app_config_t& record);

std::u16string utf8_to_utf16(const std::string& text);
std::optional<std::string> utf16_to_utf8(const char16_t* text, std::size_t max_units);

}  // namespace vtvw_config
