// Shared pieces of the operating-system service tests (children and temporary folders: cxp_testing).
#pragma once

#include <cxp_testing/child.h>
#include <cxp_testing/temp_folder.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace cxp::os::test {

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

// Generous bound for anything another thread or process is expected to do.
inline constexpr std::chrono::milliseconds kLongWait{30000};

}  // namespace cxp::os::test
