// Extraction of the description from a zip archive, bounded in size and expansion ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace GenApi::detail {

// The first entry whose name ends with ".xml" (else the first file entry), unpacked and checked
// against its CRC. Throws GenICam::RuntimeException for a broken or over-limit archive.
std::string unzipDescription(const uint8_t* data, size_t size);

}  // namespace GenApi::detail
