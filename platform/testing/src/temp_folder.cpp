/*
 * Makes a uniquely named folder with mkdtemp, writes files into it and removes the whole tree on
 * destruction.
 */
#include "cxp_testing/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace cxp::test {

temp_folder::temp_folder(std::string_view prefix) {
    // mkdtemp replaces the six X in place, so pattern must be writable and then holds the real
    // name.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder " + pattern);
    }
    path_ = pattern;
}

temp_folder::~temp_folder() {
    // Takes the error of a failed removal, which would otherwise throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temp_folder::write(const std::filesystem::path& name, std::string_view text) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
    return file;
}

}  // namespace cxp::test
