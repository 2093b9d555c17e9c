/*
 * Reads and writes whole files in binary mode, so tests compare exact bytes, line endings
 * included; a write replaces the earlier content.
 */
#include "test_support.h"

#include <fstream>
#include <sstream>

namespace cxp::os::test {

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace cxp::os::test
