/*
 * Writes a captured frame to disk, either as raw bytes or as an encoded picture, under a name
 * built from the user's settings. save_picture_by_config leads the way: it finds a free name,
 * reserves it by creating the file, has save_picture fill it and finish_shot_file close it or
 * remove it after a failure. Results are positive for a saved file, 0 for nothing saved and
 * negative for a failure. The index counter and the scratch buffer belong to the caller and carry
 * over between calls. The folder must exist beforehand, so make_shot_dir comes first.
 */
#include "vantio_stream/snapshot_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vantio_render/pixel_formats.h>

#include "vtvw_log.h"

namespace vtvw_stream {

namespace {

const uint32_t s_log = log_register_module("vtvw_uis");

// Limits the index names tried in one call. The counter keeps its place, so a later call tries the
// numbers after these.
constexpr int kIndexTries = 100;
// The last suffix tried, inclusive: the bare time stamp, then _2 up to _1000.
constexpr int kTimeSuffixLast = 1000;

// Loops because write may take only part of the data. A call interrupted by a signal is repeated,
// and a return of 0 counts as failure so the loop cannot run forever. A size of 0 succeeds without
// writing.
bool write_all(int fd, const void* data, uint64_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // One call is kept to 1 GiB, well inside what a single write can transfer.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, 1u << 30));
        const ssize_t n = ::write(fd, p, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

// Text that cannot be converted becomes an empty string: an empty prefix is left out of the name,
// and an empty save path gives no folder.
std::string u16_to_utf8(const char16_t* text, std::size_t max_units)
{
    auto s = vtvw_config::utf16_to_utf8(text, max_units);
    return s ? *s : std::string();
}

}  // namespace

local_time local_time_now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    const time_t seconds = tv.tv_sec;
    // localtime_r fills the caller's own struct, which matters because both the GUI thread and the
    // shot thread come here.
    localtime_r(&seconds, &tm);
    // tm counts years from 1900 and months from 0, so 123 becomes 2023 and month 0 becomes 1.
    // Microseconds are cut down, not rounded: 456789 gives 456 ms.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(tv.tv_usec / 1000)};
}

// Returns null outside 0 to 4, which callers must rule out before building a string from it. The
// order must match shot_name_filter, since the position of the chosen filter is used as the
// picture type.
const char* shot_extension(int picture_type)
{
    static constexpr const char* table[] = {"qrd", "jpg", "bmp", "png", "tiff"};
    return picture_type >= 0 && picture_type < 5 ? table[picture_type] : nullptr;
}

const char* shot_name_filter(int picture_type)
{
    static constexpr const char* table[] = {"*.qrd", "*.jpg", "*.bmp", "*.png", "*.tiff"};
    return picture_type >= 0 && picture_type < 5 ? table[picture_type] : nullptr;
}

// Makes the title a single path component: a/b becomes a_b. A title of dots alone would name the
// current or parent folder, so .. becomes __, and an empty title becomes one underscore.
std::string safe_folder_name(std::string_view title)
{
    std::string name(title);
    for (char& c : name) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    if (name.find_first_not_of('.') == std::string::npos) {
        name.assign(name.empty() ? 1 : name.size(), '_');
    }
    return name;
}

std::string time_file_name(const std::string& folder, const std::string& prefix, const local_time& t, int k,
                           const char* extension)
{
    // Large enough for any values: seven ints of up to 11 characters and six underscores make 83.
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d_%02d_%02d_%02d_%02d_%02d_%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    std::string name = folder + "/" + prefix + stamp;
    // The first try, k = 1, has no suffix; k = 2 adds _2.
    if (k >= 2) {
        name += "_" + std::to_string(k);
    }
    return name + "." + extension;
}

std::string index_file_name(const std::string& folder, const std::string& prefix, int n, const char* extension)
{
    return folder + "/" + prefix + std::to_string(n) + "." + extension;
}

std::mutex& shot_file_lock()
{
    // Created on first use, which the language makes thread-safe, and shared by every caller in
    // the process.
    static std::mutex lock;
    return lock;
}

int create_shot_file(const std::string& path, int& error)
{
    std::lock_guard<std::mutex> hold(shot_file_lock());
    error = 0;
    // O_EXCL joins the test for an existing file and its creation in one step, so a file another
    // program has just made is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A taken name returns -1 with error left at 0, telling the caller to try the next one. Other
    // failures, such as a missing folder, set error, as another name would not help.
    if (fd < 0 && errno != EEXIST) {
        error = -1;
    }
    return fd;
}

bool shot_file_exists(const std::string& path)
{
    // A quick filter only: the file may appear right after this test, and create_shot_file settles
    // that case.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Returns 1 or -1 and leaves fd open in both cases; closing it is finish_shot_file's part. The
// extension must include its dot.
int save_picture(int fd, const char* extension, const frame_view& frame, std::vector<uint8_t>& scratch)
{
    if (frame.data == nullptr) {
        return -1;
    }
    // The raw type writes the whole payload as it is, ahead of the format checks, so it also works
    // for pixel formats that cannot be encoded.
    if (std::strcmp(extension, ".qrd") == 0) {
        if (!write_all(fd, frame.data, frame.size)) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture", "write fail (%s)", std::strerror(errno));
            return -1;
        }
        return 1;
    }
    const vantio_render::snapshot_view view = vantio_render::snapshot_format(frame.pixel_format);
    if (!view.saved) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXRenderWidget::save_picture", "unknow fmt %s", frame.pixel_format);
        return -1;
    }
    const uint64_t need = vantio_render::frame_bytes(frame.pixel_format, frame.width, frame.height);
    // The matrix below reads width times height pixels straight from the buffer, so a short frame
    // must be refused here. Extra bytes at the end do no harm.
    if (need == 0 || frame.size < need) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXRenderWidget::save_picture", "frame of %llu bytes is short of %llu",
                 static_cast<unsigned long long>(frame.size), static_cast<unsigned long long>(need));
        return -1;
    }
    // PNG and TIFF can hold 16-bit samples; the other encoded types are brought down to 8.
    const bool keep16 = std::strcmp(extension, ".png") == 0 || std::strcmp(extension, ".tiff") == 0;
    const int type = keep16 ? view.mat_type_16 : view.mat_type_8;
    const int channels = CV_MAT_CN(type);
    // Sample width follows from pixel size: one channel in 2 bytes means 16-bit samples, while
    // three channels in 3 bytes, against 6, means 8-bit.
    const bool samples16 = vantio_render::bytes_per_pixel(frame.pixel_format) == 2 * channels;
    const void* data = frame.data;
    if (samples16) {
        const uint64_t samples = need / 2;
        const auto* in = static_cast<const uint16_t*>(frame.data);
        try {
            if (keep16 && view.shift_left_16 > 0) {
                // The buffer grows but never shrinks, so repeated shots of one size allocate once.
                scratch.resize(std::max<uint64_t>(scratch.size(), samples * 2));
                auto* out = reinterpret_cast<uint16_t*>(scratch.data());
                for (uint64_t i = 0; i < samples; ++i) {
                    // Moves the samples up to fill the 16-bit range, or a 12-bit picture would
                    // look almost black: with a shift of 4, 4095 becomes 65520.
                    out[i] = static_cast<uint16_t>(in[i] << view.shift_left_16);
                }
                data = scratch.data();
            } else if (!keep16) {
                scratch.resize(std::max<uint64_t>(scratch.size(), samples));
                for (uint64_t i = 0; i < samples; ++i) {
                    // Keeps the top bits of the sample: with a shift of 4, 4095 becomes 255.
                    scratch[i] = static_cast<uint8_t>(in[i] >> view.shift_right_8);
                }
                data = scratch.data();
            }
        } catch (const std::bad_alloc&) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture", "no memory for %llu samples",
                     static_cast<unsigned long long>(samples));
            return -1;
        }
    }
    std::vector<uchar> encoded;
    try {
        // The matrix wraps the data without copying and assumes rows with no padding, so the frame
        // or scratch must stay unchanged until encoding is done. The const_cast only satisfies the
        // constructor; conversion writes to another matrix.
        cv::Mat picture(frame.height, frame.width, type, const_cast<void*>(data));
        cv::Mat converted;
        if (view.cv_conversion >= 0) {
            cv::cvtColor(picture, converted, view.cv_conversion);
        } else {
            converted = picture;
        }
        // Encoding goes to memory because the file is already open under its reserved name and is
        // written through fd.
        if (!cv::imencode(extension, converted, encoded)) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture", "encode %s fail", extension);
            return -1;
        }
    } catch (const cv::Exception& e) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture", "encode %s fail: %s", extension, e.what());
        return -1;
    }
    if (!write_all(fd, encoded.data(), encoded.size())) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture", "write fail (%s)", std::strerror(errno));
        return -1;
    }
    return 1;
}

int finish_shot_file(int fd, const std::string& path, int result)
{
    // Takes over fd. Some file systems report a delayed write error only at close, so a failure
    // here turns a finished save into a failed one.
    if (::close(fd) != 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture", "close fail (%s)", std::strerror(errno));
        result = -1;
    }
    // The name was reserved by creating the file, so a failed save must remove it or leave an
    // empty or partial picture behind.
    if (result <= 0) {
        ::unlink(path.c_str());
    }
    return result;
}

int save_picture_by_config(const frame_view& frame, const local_time* time, const shot_config_t& settings,
                           const std::string& folder, int& index_counter, std::vector<uint8_t>& scratch,
                           std::string* saved_path)
{
    const char* ext = shot_extension(settings.picture_type);
    if (ext == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXRenderWidget::save_picture_by_config", "unknow picture type %d",
                 settings.picture_type);
        return -1;
    }
    const std::string prefix = u16_to_utf8(settings.prefix, 256);
    std::string path;
    int fd = -1;
    int error = 0;
    if (settings.name_type == 1) {
        for (int tries = 0; tries < kIndexTries && fd < 0; ++tries) {
            // The counter moves on whatever the outcome. With the counter at 7 and files 7 and 8
            // present, the shot is saved as 9 and the counter ends at 10.
            const int n = index_counter++;
            path = index_file_name(folder, prefix, n, ext);
            if (shot_file_exists(path)) {
                continue;
            }
            fd = create_shot_file(path, error);
            if (error != 0) {
                VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXRenderWidget::save_picture_by_config",
                         "not get filename to save picture");
                return -1;
            }
        }
        // All the tries hit taken names. This is 0 rather than a failure, so the caller can call
        // again and continue with higher numbers.
        if (fd < 0) {
            return 0;
        }
    } else if (settings.name_type == 0) {
        if (time == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::save_picture_by_config", "invalid param");
            return 0;
        }
        // Two shots in the same millisecond share a stamp, so the second gets _2. The loop also
        // ends at once on an error other than a taken name.
        for (int k = 1; k <= kTimeSuffixLast && fd < 0 && error == 0; ++k) {
            path = time_file_name(folder, prefix, *time, k, ext);
            fd = create_shot_file(path, error);
        }
        // Running out of suffixes is a failure here, unlike in index mode, since the same time
        // would give the same names again.
        if (fd < 0) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXRenderWidget::save_picture_by_config",
                     "not get filename to save picture");
            return -1;
        }
    } else {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXRenderWidget::save_picture_by_config", "unknow shot picture name type %d",
                 settings.name_type);
        return -1;
    }
    // Both the comparisons in save_picture and cv::imencode expect the extension with its dot.
    const std::string dotted = std::string(".") + ext;
    const int result = finish_shot_file(fd, path, save_picture(fd, dotted.c_str(), frame, scratch));
    if (result > 0 && saved_path != nullptr) {
        *saved_path = path;
    }
    return result;
}

std::string shot_folder(const char16_t* save_path, const std::string& title)
{
    std::string base = u16_to_utf8(save_path, 512);
    if (base.empty()) {
        return {};
    }
    // Trailing slashes go, so /shots// and cam give /shots/cam; the size test keeps a lone / from
    // becoming empty.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base + "/" + safe_folder_name(title);
}

bool make_shot_dir(const char16_t* save_path, const std::string& title)
{
    const std::string folder = shot_folder(save_path, title);
    if (folder.empty()) {
        return false;
    }
    // The folder is built in UTF-8 and turned back into UTF-16 because path_is_valid takes wide
    // text.
    const std::u16string wide = vtvw_config::utf8_to_utf16(folder);
    return CJXAppConfig::path_is_valid(wide.c_str(), true) == 1;
}

}  // namespace vtvw_stream
