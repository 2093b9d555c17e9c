// Test support: a fresh private folder (mode 0700) under the system's temporary folder, removed with everything in
// it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cxp::test {

class temp_folder {
public:
    // The folder's name starts with the prefix. Throws std::runtime_error when no folder can be made.
    explicit temp_folder(std::string_view prefix = "cxp_test");
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // Writes the text into a file of the folder: its path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view text) const;

private:
    std::filesystem::path path_;
};

}  // namespace cxp::test
