// Settings in private-profile text files ("ini" files):
//
//     ; comment
//     [Section]
//     Key=Value
//
// Sections and keys are matched without regard to ASCII case, and blanks around names and values are
// ignored; a value enclosed in a matching pair of double or single quotes is read without them.  The first
// section of a name and the first key of a name in it count.  Lines that are neither section headers nor
// "key=value" entries (comments, blank lines) are kept as they are when the file is rewritten.
//
// Limits: a file larger than kProfileMaxFileSize is not read (readers get their defaults, writers fail,
// and the file is left alone); a line longer than kProfileMaxLineLength is neither a section header nor
// an entry, but is kept on rewrite.
//
// Writes replace the file atomically (a temporary file in the same folder renamed over it), keeping its
// permissions and its line endings (CRLF when its first line ends so).  Writes from the threads of one
// process are serialised; concurrent writers in different processes may lose one another's update.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cxp::os {

inline constexpr std::size_t kProfileMaxFileSize = 4u << 20;
inline constexpr std::size_t kProfileMaxLineLength = 32767;

// The value of the key, or the default when the file, the section or the key is missing.  The result is
// cut to max_length bytes (callers that kept values in a buffer of N characters pass N - 1).
std::string read_profile_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                                std::string_view default_value, std::size_t max_length = kProfileMaxLineLength);

// The value of the key as an integer, or the default when the file, the section or the key is missing or
// the value is empty.  The text is converted as parse_profile_int does.
int read_profile_int(const std::filesystem::path& file, std::string_view section, std::string_view key,
                     int default_value);

// Integer conversion of a profile value: leading blanks, an optional sign, then decimal digits, or hex
// digits after "0x"/"0X"; the conversion stops at the first other character ("102abc" gives 102) and wraps
// modulo 2^32 like a 32-bit register.  Text without any digit gives 0.  has_digits tells the two cases of
// 0 apart for callers that treat a non-numeric value as missing.
int parse_profile_int(std::string_view text, bool* has_digits = nullptr);

// Sets the key to the value, creating the file, the section and the key as needed.  False when the
// names or the value cannot be written as one line (empty names, line breaks, '=' in a key, ']' in a
// section), when the file is too large or cannot be read, or when writing fails; the file is then
// unchanged.
bool write_profile_string(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view value);

}  // namespace cxp::os
