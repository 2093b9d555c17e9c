// The snapshot writer of a stream window: file names (by local time or by a running index), exclusive file
// creation, and the writing of one frame as raw bytes (".qrd") or as an OpenCV-encoded picture (".jpg", ".bmp",
// ".png", ".tiff").
//
// Threads: a window's shot thread calls these; shot_file_lock() serialises the name search of every window in
// the process. Nothing here touches widgets or the configuration record (callers pass a copy of the settings).
// Failures are reported, never hidden: a write, an encode or a close that fails gives -1 and the partial file is
// removed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"

namespace vtvw_stream {

// The local time a file name shows.
struct local_time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
local_time local_time_now();

// The picture types (shot_picture_type): the name extension ("qrd", "jpg", "bmp", "png", "tiff") and the name
// filter of the save dialog ("*.qrd" ...); null outside 0..4.
const char* shot_extension(int picture_type);
const char* shot_name_filter(int picture_type);

// A window title as one folder name: '/' and '\\' become '_', and a name that is empty or only dots (".", "..")
// gets its dots replaced, so the folder always lies directly inside the save folder.
std::string safe_folder_name(std::string_view title);

// "<folder>/<prefix>YYYY_MM_DD_hh_mm_ss_mmm.<ext>", with "_<k>" before the extension for k >= 2.
std::string time_file_name(const std::string& folder, const std::string& prefix, const local_time& t, int k,
                           const char* extension);
// "<folder>/<prefix><n>.<ext>".
std::string index_file_name(const std::string& folder, const std::string& prefix, int n, const char* extension);

// The process-wide lock of the name search (test and create).
std::mutex& shot_file_lock();
// Creates the file exclusively under shot_file_lock: the open descriptor, or -1 with error 0 when the name
// exists already (another shot or process made it), -1 with error -1 on any other failure.
int create_shot_file(const std::string& path, int& error);
// True when the file exists.
bool shot_file_exists(const std::string& path);

// One frame as the writer sees it.
struct frame_view {
    const void* data = nullptr;
    uint64_t size = 0;              // payload bytes
    const char* pixel_format = "";
    int width = 0, height = 0;
};

// Writes the frame into the open file: ".qrd" the payload bytes as they are, the other extensions (with the dot)
// encoded by OpenCV with the pixel format's depth rules (16-bit samples shifted left into ".png" and ".tiff",
// shifted right into 8-bit ".jpg" and ".bmp"). 1 written; -1 refused (format that cannot be encoded, frame
// smaller than width x height x bytes per pixel, encoder failure, write failure). `scratch` grows as needed
// and is kept by the caller between shots.
int save_picture(int fd, const char* extension, const frame_view& frame, std::vector<uint8_t>& scratch);

// Closes the file; a result that is not positive, or a failed close, removes the file. Returns the result, or
// -1 when the close failed.
int finish_shot_file(int fd, const std::string& path, int result);

// Names, creates and writes one snapshot by the settings: > 0 saved (the path in *saved_path when given), 0 not
// saved but no error (no free index name in 100 tries, or no time given: try again later), -1 error.
// `folder` is the window's shot folder (shot_folder); `index_counter` the window's running index.
int save_picture_by_config(const frame_view& frame, const local_time* time, const shot_config_t& settings,
                           const std::string& folder, int& index_counter, std::vector<uint8_t>& scratch,
                           std::string* saved_path = nullptr);

// The window's shot folder: "<save path>/<safe title>" (no fixed-size buffers; empty when the save path is not
// valid UTF-16).
std::string shot_folder(const char16_t* save_path, const std::string& title);
// Creates the window's shot folder (and the save folder) when missing. True when it exists afterwards.
bool make_shot_dir(const char16_t* save_path, const std::string& title);

}  // namespace vtvw_stream
