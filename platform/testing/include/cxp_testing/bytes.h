// Test support: byte strings for tests of memory that is written and read back (a flash, a buffer): a pattern with
// no erased byte (0xFF) in it, and where two strings first differ, in one line a test can print in place of two
// dumps of megabytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cxp::test {

// n bytes from position `first` of a pattern that never holds 0xFF; two steps or salts give patterns that differ at
// most positions.
inline std::vector<uint8_t> byte_pattern(uint64_t first, size_t n, uint32_t step, uint32_t salt)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(((first + i) * step + salt) % 251);
    return v;
}

// Where two byte strings first differ ("at byte 17: 3 for 255"), or an empty text when they are the same.
inline std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected)
{
    if (got.size() != expected.size())
        return "size " + std::to_string(got.size()) + " for " + std::to_string(expected.size());
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin());
    if (g == got.end())
        return {};
    return "at byte " + std::to_string(g - got.begin()) + ": " + std::to_string(*g) + " for " + std::to_string(*e);
}

} // namespace cxp::test
