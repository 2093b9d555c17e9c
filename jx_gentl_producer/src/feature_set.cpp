#include "feature_set.h"

#include "gentl_base.h"
#include "library.h"
#include "status_text.h"

#include <cxp_gentl/gentl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace cxp::producer {
namespace {

constexpr const char* kSaverKey = "saver";
constexpr const char* kSaverValue = "vantio_1_0";
constexpr const char* kOtherSaverValue = "quorvale_1_0";
constexpr const char* kCommandValue = "vantio_command";
constexpr const char* kOtherCommandValue = "quorvale_command";
constexpr const char* kConnectionConfig = "ConnectionConfig";
// Texts are read into 256 bytes with the terminator, 255 given as the size.
constexpr size_t kTextBuffer = 256;
constexpr size_t kTextReadSize = 255;
constexpr double kFloatTolerance = 1e-5;

// The result arrays, one per module handle, until GCCloseLib.
std::map<void*, std::unique_ptr<jx_feature_entry[]>>& result_cache() {
    static auto* const cache = new std::map<void*, std::unique_ptr<jx_feature_entry[]>>;
    return *cache;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a feature-set file for reading: only a regular file, and without waiting (a FIFO with no writer would
// block the open, and with it every call that waits for the library's locks). Null when it cannot be read.
File open_for_reading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    File file(::fdopen(fd, "rb"));
    if (!file) ::close(fd);
    return file;
}

// A feature-set file being saved: written to a new file in the same folder and renamed over the target only once
// the whole file is written, so a failed save leaves the previous file as it was. The target must be a regular
// file or not exist (a FIFO or a device would block or take the text away).
class SavedFile {
public:
    // False when the target is not a regular file or the new file cannot be made.
    bool open(const char* path) {
        struct stat target {};
        const bool exists = ::stat(path, &target) == 0;
        if (exists && !S_ISREG(target.st_mode)) return false;
        static std::atomic<unsigned> serial{0};
        for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
            temp_ = std::string(path) + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
            const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return false;
            }
            if (exists) static_cast<void>(::fchmod(fd, target.st_mode & 07777));
            file_.reset(::fdopen(fd, "wb"));
            if (!file_) {
                ::close(fd);
                ::unlink(temp_.c_str());
                return false;
            }
        }
        path_ = path;
        return file_ != nullptr;
    }
    std::FILE* get() const { return file_.get(); }
    // Completes the save: the new file's data reach the disk and it takes the target's name. False (and the
    // target untouched) when anything fails.
    bool commit() {
        bool ok = std::fflush(file_.get()) == 0 && ::fsync(::fileno(file_.get())) == 0;
        ok = std::fclose(file_.release()) == 0 && ok;
        ok = ok && ::rename(temp_.c_str(), path_.c_str()) == 0;
        if (!ok) ::unlink(temp_.c_str());
        temp_.clear();
        return ok;
    }
    ~SavedFile() {
        file_.reset();
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

private:
    File file_;
    std::string temp_;
    std::string path_;
};

bool is_blank(char c) { return c == ' '; }
bool is_trailing_blank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a text of at most kFeatureSetMaxText bytes with its terminator into a 256-byte field.
void copy_field(char (&field)[256], std::string_view text) {
    const size_t n = std::min(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The group-A reads and writes of an application: their failures become the library's last error.
int32_t stored(int32_t status) { return set_last_error(status); }

bool text_equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

// ---------------------------------------------------------------- writing

bool format_integer_entry(const char* name, int64_t value, std::string* line) {
    if (!name || std::strlen(name) > kFeatureSetMaxText) return false;
    char number[32];
    const auto [end, error] = std::to_chars(number, number + sizeof number, value);
    if (error != std::errc()) return false;
    *line = ",\"" + std::string(name) + "\":" + std::string(number, end);
    return line->size() <= kFeatureSetMaxLine;
}

bool format_float_entry(const char* name, double value, std::string* line) {
    if (!name || std::strlen(name) > kFeatureSetMaxText || !std::isfinite(value)) return false;
    // Fixed notation with six decimals, whatever the process locale.
    char number[400];
    const auto [end, error] = std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, 6);
    if (error != std::errc()) return false;
    *line = ",\"" + std::string(name) + "\":" + std::string(number, end);
    return line->size() <= kFeatureSetMaxLine;
}

bool format_text_entry(const char* name, const char* value, std::string* line) {
    if (!name || !value || std::strlen(name) > kFeatureSetMaxText || std::strlen(value) > kFeatureSetMaxText)
        return false;
    // The format has no escapes: a double quote in the text would end it early.
    if (std::strchr(value, '"')) return false;
    *line = ",\"" + std::string(name) + "\":\"" + std::string(value) + "\"";
    return line->size() <= kFeatureSetMaxLine;
}

namespace {

// Writes one node's value; the read's status (a failed read writes nothing). Types without a value
// (commands, registers, categories) and entries that could not be read back are passed over with 0.
int32_t write_feature_entry(std::FILE* file, const FeatureTarget& target, const char* name, int32_t type) {
    std::string line;
    bool writable = false;
    switch (type) {
    case JX_TYPE_INTEGER:
    case JX_TYPE_BOOLEAN: {
        int64_t value = 0;
        if (int32_t status = stored(feature_get_integer(target, name, &value))) return status;
        writable = format_integer_entry(name, value, &line);
        break;
    }
    case JX_TYPE_FLOAT: {
        double value = 0;
        if (int32_t status = stored(feature_get_float(target, name, &value))) return status;
        writable = format_float_entry(name, value, &line);
        break;
    }
    case JX_TYPE_STRING:
    case JX_TYPE_ENUMERATION: {
        char value[kTextBuffer] = {};
        size_t size = kTextReadSize;
        if (int32_t status = stored(feature_get_string(target, name, value, &size))) return status;
        writable = format_text_entry(name, value, &line);
        break;
    }
    default: return 0;
    }
    if (!writable) {
        GENTL_LOGN(LOG_WARN, "feature set: %s left out (its value cannot be written so that it reads back)\n", name);
        return 0;
    }
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) return GC_ERR_IO;
    return 0;
}

// One pass over the root features: the RW nodes of each root category whose is_subject flag matches.
int32_t save_pass(std::FILE* file, const FeatureTarget& target, const std::vector<jx_feature_record>& roots,
                  bool subjects) {
    std::vector<jx_node_record> nodes(kFeatureSetNodesPerCategory);
    for (const jx_feature_record& root : roots) {
        if (root.access < JX_ACCESS_WO) continue;
        size_t count = nodes.size();
        jx_node_record* array = nodes.data();
        if (int32_t status = feature_get_nodes(target, root.name, &array, &count)) {
            GENTL_LOGN(LOG_WARN, "jx_get_features fail return %d\n", status);
            return status;
        }
        for (size_t i = 0; i < count; ++i) {
            const jx_node_record& node = nodes[i];
            const char* name = nullptr;
            int32_t type = 0;
            std::memcpy(&name, reinterpret_cast<const char*>(&node) + offsetof(jx_node_record, name), sizeof name);
            std::memcpy(&type, reinterpret_cast<const char*>(&node) + offsetof(jx_node_record, type), sizeof type);
            int32_t access = 0;
            if (int32_t status = feature_get_access(target, name, &access)) return status;
            if (access != JX_ACCESS_RW || (node.is_subject != 0) != subjects) continue;
            GENTL_LOGN(LOG_DEBUG, subjects ? "is_subject %s\n" : "not is_subject %s\n", name);
            if (int32_t status = write_feature_entry(file, target, name, type)) return status;
        }
    }
    return 0;
}

}  // namespace

int32_t save_feature_file(const FeatureTarget& target, const char* path) {
    if (!path) return GC_ERR_INVALID_PARAMETER;
    jx_xml_info info{};
    if (int32_t status = feature_get_xml_info(target, &info)) {
        GENTL_LOGN(LOG_WARN, "jx_get_xml_info return %d\n", status);
        return status;
    }
    SavedFile file;
    if (!file.open(path)) {
        GENTL_LOGN(LOG_WARN, "_wfopen fail\n");
        return GC_ERR_IO;
    }
    const std::string header = std::string("{\"") + kSaverKey + "\":\"" + kSaverValue + "\"";
    int32_t status = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size() ? 0 : GC_ERR_IO;
    std::vector<jx_feature_record> roots;
    if (status == 0) {
        size_t count = kFeatureSetEntries;
        status = feature_get_features(target, nullptr, &count);
        if (status == 0) {
            roots.resize(count);
            jx_feature_record* array = roots.data();
            status = feature_get_features(target, &array, &count);
            roots.resize(std::min(count, roots.size()));
        }
        if (status != 0) GENTL_LOGN(LOG_WARN, "jx_get_features fail return %d\n", status);
    }
    // Pass 1 writes the nodes flagged is_subject, pass 2 the others (this producer flags none).
    if (status == 0) status = save_pass(file.get(), target, roots, true);
    if (status == 0) status = save_pass(file.get(), target, roots, false);
    if (std::fputs("}", file.get()) < 0 && status == 0) status = GC_ERR_IO;
    // Only a complete file replaces the previous one; after a failure the previous file stays as it was.
    if (status == 0 && !file.commit()) status = GC_ERR_IO;
    return status;
}

// ---------------------------------------------------------------- reading

int32_t scan_feature_entry(const char* text, int32_t length, jx_feature_entry* entry) {
    if (length <= 0) return length;
    const int32_t n = length;
    int32_t i = 0;
    // The key.
    while (i < n && text[i] != '"') ++i;
    if (i >= n) return 0;
    const int32_t key_start = ++i;
    while (i < n && text[i] != '"') {
        if (i - key_start >= static_cast<int32_t>(kFeatureSetMaxText)) return -1;
        ++i;
    }
    if (i >= n) return 0;
    const std::string_view key(text + key_start, static_cast<size_t>(i - key_start));
    ++i;
    // Blanks up to the colon.
    while (i < n && is_blank(text[i])) ++i;
    if (i >= n) return 0;
    if (text[i] != ':') return -1;
    ++i;
    // The value's start.
    bool negative = false;
    while (i < n && (is_blank(text[i]) || text[i] == '-')) {
        if (text[i] == '-') negative = true;
        ++i;
    }
    if (i >= n) return 0;
    std::string_view value;
    bool is_text = false, is_float = false;
    if (text[i] == '"') {
        if (negative) return -1;
        const int32_t start = ++i;
        while (i < n && text[i] != '"') {
            if (i - start >= static_cast<int32_t>(kFeatureSetMaxText)) return -1;
            ++i;
        }
        if (i >= n) return 0;
        value = std::string_view(text + start, static_cast<size_t>(i - start));
        is_text = true;
        ++i;
    } else if (is_digit(text[i])) {
        const int32_t start = i;
        while (i < n) {
            const char c = text[i];
            if (is_digit(c)) {
                ++i;
            } else if (c == '.') {
                if (is_float) return -1;
                is_float = true;
                ++i;
            } else if (c == ' ' || c == ',' || c == '}' || is_trailing_blank(c)) {
                break;
            } else {
                return -1;
            }
        }
        if (i >= n) return 0;
        value = std::string_view(text + start, static_cast<size_t>(i - start));
    } else {
        return -1;
    }
    // Blanks up to the comma or closing brace, which is consumed.
    while (i < n && is_trailing_blank(text[i])) ++i;
    if (i >= n) return 0;
    if (text[i] != ',' && text[i] != '}') return -1;
    ++i;

    jx_feature_entry scanned{};
    copy_field(scanned.key, key);
    if (is_text) {
        scanned.kind = JX_ENTRY_TEXT;
        copy_field(scanned.value.text, value);
    } else if (is_float) {
        double number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end != value.data() + value.size()) return -1;
        scanned.kind = JX_ENTRY_FLOAT;
        scanned.value.f = negative ? -number : number;
    } else {
        uint64_t magnitude = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
        if (error != std::errc() || end != value.data() + value.size()) return -1;
        constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
        if (magnitude > kLargest + (negative ? 1 : 0)) return -1;
        scanned.kind = JX_ENTRY_INTEGER;
        scanned.value.i = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    scanned.status = 0;
    *entry = scanned;
    return i;
}

int32_t apply_feature_entry(const FeatureTarget& target, jx_feature_entry* entry) {
    const char* key = entry->key;
    switch (entry->kind) {
    case JX_ENTRY_INTEGER: {
        if (text_equals(key, kConnectionConfig)) return 0;
        int64_t current = 0;
        if ((entry->status = stored(feature_get_integer(target, key, &current))) != 0) return -1;
        if (current == entry->value.i) return 1;
        if ((entry->status = stored(feature_set_integer(target, key, entry->value.i))) != 0) return -1;
        if ((entry->status = stored(feature_get_integer(target, key, &current))) != 0) return -1;
        return current == entry->value.i ? 1 : 0;
    }
    case JX_ENTRY_FLOAT: {
        if (text_equals(key, kConnectionConfig)) return 0;
        auto same = [&](double v) { return std::fabs(v - entry->value.f) < kFloatTolerance; };
        double current = 0;
        if ((entry->status = stored(feature_get_float(target, key, &current))) != 0) return -1;
        if (same(current)) return 1;
        if ((entry->status = stored(feature_set_float(target, key, entry->value.f))) != 0) return -1;
        if ((entry->status = stored(feature_get_float(target, key, &current))) != 0) return -1;
        return same(current) ? 1 : 0;
    }
    case JX_ENTRY_TEXT: {
        const char* value = entry->value.text;
        if (text_equals(value, kCommandValue) || text_equals(value, kOtherCommandValue)) {
            stored(feature_call_command(target, key));
            return 1;
        }
        if (text_equals(key, kConnectionConfig)) return 0;
        char current[kTextBuffer] = {};
        size_t size = kTextReadSize;
        if ((entry->status = stored(feature_get_string(target, key, current, &size))) != 0) return -1;
        if (text_equals(current, value)) return 1;
        if ((entry->status = stored(feature_set_string(target, key, value))) != 0) return -1;
        size = kTextReadSize;
        std::memset(current, 0, sizeof current);
        if ((entry->status = stored(feature_get_string(target, key, current, &size))) != 0) return -1;
        return text_equals(current, value) ? 1 : 0;
    }
    default: return 0;
    }
}

namespace {

// Reads the whole file into the entries: the header, then up to kFeatureSetEntries pairs. 0 with the count,
// or FEATURE_ERR_NOT_CARD_FILE for a bad header, a syntax error or a pair that does not fit the window.
int32_t read_feature_file(std::FILE* file, jx_feature_entry* entries, uint32_t* read_count) {
    std::vector<char> window(kFeatureSetWindow);
    size_t filled = std::fread(window.data(), 1, window.size(), file);
    bool at_end = filled < window.size();
    size_t position = 0;

    const int32_t header = scan_feature_entry(window.data(), static_cast<int32_t>(filled), &entries[0]);
    if (header <= 0 || !text_equals(entries[0].key, kSaverKey) || entries[0].kind != JX_ENTRY_TEXT ||
        (!text_equals(entries[0].value.text, kSaverValue) && !text_equals(entries[0].value.text, kOtherSaverValue)))
        return FEATURE_ERR_NOT_CARD_FILE;
    position = static_cast<size_t>(header);

    uint32_t count = 0;
    while (count < kFeatureSetEntries) {
        const int32_t scanned = scan_feature_entry(window.data() + position, static_cast<int32_t>(filled - position),
                                                   &entries[count]);
        if (scanned < 0) return FEATURE_ERR_NOT_CARD_FILE;
        if (scanned > 0) {
            position += static_cast<size_t>(scanned);
            ++count;
            continue;
        }
        // The pair is not complete in the window.
        if (at_end) break;
        if (position == 0) {
            // The window is full with one unfinished pair. At the file's end it is an incomplete last pair
            // (ignored); otherwise the pair can never be scanned.
            const int next = std::fgetc(file);
            if (next == EOF) break;
            std::ungetc(next, file);
            GENTL_LOGN(LOG_WARN, "feature set: a pair is longer than the %zu-byte read window\n", window.size());
            return FEATURE_ERR_NOT_CARD_FILE;
        }
        std::memmove(window.data(), window.data() + position, filled - position);
        filled -= position;
        position = 0;
        const size_t more = std::fread(window.data() + filled, 1, window.size() - filled, file);
        filled += more;
        at_end = filled < window.size();
    }
    *read_count = count;
    return 0;
}

}  // namespace

int32_t load_feature_file(void* handle, const FeatureTarget& target, const char* path, jx_feature_entry** results,
                          uint32_t* count) {
    if (!path) return GC_ERR_INVALID_PARAMETER;
    const bool hand_out = results && count;
    auto& cache = result_cache();
    const auto cached = cache.find(handle);
    std::unique_ptr<jx_feature_entry[]> fresh;
    jx_feature_entry* array = nullptr;
    if (cached != cache.end()) {
        array = cached->second.get();
    } else {
        fresh.reset(new (std::nothrow) jx_feature_entry[kFeatureSetEntries]);
        if (!fresh) return GC_ERR_IO;
        std::memset(static_cast<void*>(fresh.get()), 0, sizeof(jx_feature_entry) * kFeatureSetEntries);
        array = fresh.get();
    }
    if (hand_out) {
        *count = 0;
        *results = array;
    }
    auto fail = [&](int32_t status) {
        if (hand_out) *results = nullptr;
        return status;
    };

    uint32_t read = 0;
    {
        File file = open_for_reading(path);
        if (!file) return fail(GC_ERR_IO);
        if (int32_t status = read_feature_file(file.get(), array, &read)) return fail(status);
    }

    bool all_applied = true;
    for (uint32_t i = 0; i < read; ++i)
        if (apply_feature_entry(target, &array[i]) <= 0) all_applied = false;
    if (!all_applied)
        for (uint32_t i = 0; i < read; ++i) apply_feature_entry(target, &array[i]);

    if (hand_out) {
        *count = read;
        *results = array;
        if (fresh) {
            try {
                cache.emplace(handle, std::move(fresh));
            } catch (const std::bad_alloc&) {
                *results = nullptr;
                *count = 0;
                return GC_ERR_OUT_OF_MEMORY;
            }
        }
    }
    return 0;
}

void release_feature_results() { result_cache().clear(); }

// ---------------------------------------------------------------- the modules' user sets

int32_t genapi_load_ini(void* module, const std::string& path) {
    CGenTLAutoLock hold(&library().library_lock);
    try {
        FeatureTarget target;
        if (int32_t status = feature_target_of(module, &target)) return set_last_error(status);
        return set_last_error(load_feature_file(module, target, path.c_str(), nullptr, nullptr));
    } catch (...) {
        return set_last_error(FEATURE_ERR_EXCEPTION);
    }
}

int32_t genapi_save_ini(void* module, const std::string& path) {
    CGenTLAutoLock hold(&library().library_lock);
    try {
        FeatureTarget target;
        if (int32_t status = feature_target_of(module, &target)) return set_last_error(status);
        return set_last_error(save_feature_file(target, path.c_str()));
    } catch (...) {
        return set_last_error(FEATURE_ERR_EXCEPTION);
    }
}

}  // namespace cxp::producer
