// The XML URL a camera names in its bootstrap registers: "local:<name>;<address>;<size>" or
// "file:<path>;<address>;<size>", address and size in hexadecimal.
#pragma once

#include <cstdint>
#include <string>

namespace cxp::producer {

// The largest camera description the producer accepts from a camera.
inline constexpr uint64_t kMaxCameraXmlBytes = 64ull << 20;

struct CameraXmlLocation {
    uint64_t address = 0;
    uint64_t size = 0;
};

// Splits a camera's URL; 0, or -1 (the reason logged) for a URL without its two ';', with another scheme,
// with a field that is no hexadecimal number, or with a "local:" size of 0 or above kMaxCameraXmlBytes.
// The URL comes from the camera: nothing in it is trusted.
int32_t parse_camera_url(const std::string& url, CameraXmlLocation* location);

}  // namespace cxp::producer
