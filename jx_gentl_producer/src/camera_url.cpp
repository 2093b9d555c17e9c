/*
 * Cuts the URL at its first two semicolons, checks the scheme in front of them and reads the two
 * fields behind them as hexadecimal. The result is gathered in a local and copied out after the
 * last check, so a failed parse leaves *location as it was.
 */
#include "camera_url.h"

#include "gentl_base.h"

#include <cxp_gentl/gentl.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace cxp::producer {

int32_t parse_camera_url(const std::string& url, CameraXmlLocation* location) {
    const size_t first = url.find(';');
    if (first == std::string::npos) {
        GENTL_LOG2(LOG_ERROR, "sep url error: %d\n", "sep url error: %d\n", 0);
        return -1;
    }
    const size_t second = url.find(';', first + 1);
    if (second == std::string::npos) {
        GENTL_LOG2(LOG_ERROR, "sep sub_str error: %d\n", "sep sub_str error: %d\n", 0);
        return -1;
    }
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Six characters are enough to tell the schemes apart, since "local:" is the longer one.
    // Lowering them makes "LOCAL:" match too.
    const std::string scheme = lower(url.substr(0, std::min<size_t>(first, 6)));
    const bool local = scheme.rfind("local:", 0) == 0;
    if (!local && scheme.rfind("file:", 0) != 0) {
        GENTL_LOGN(LOG_ERROR, "camera url has no local: or file: scheme: %s\n", url.c_str());
        return -1;
    }
    auto hex = [](const std::string& field, uint64_t& value) {
        // strtoull would skip leading spaces and take a sign, so the first character must be a
        // digit. Sixteen hexadecimal digits just fill 64 bits.
        if (field.empty() || field.size() > 16 || !std::isxdigit(static_cast<unsigned char>(field[0]))) return false;
        value = std::strtoull(field.c_str(), nullptr, 16);
        return true;
    };
    CameraXmlLocation parsed;
    if (!hex(url.substr(first + 1, second - first - 1), parsed.address) || !hex(url.substr(second + 1), parsed.size)) {
        std::printf("parse xml_url error\n");
        return -1;
    }
    // A "file:" size is not checked here, so 0 passes through to the caller.
    if (local && (parsed.size == 0 || parsed.size > kMaxCameraXmlBytes)) {
        GENTL_LOGN(LOG_ERROR, "camera xml size 0x%" PRIx64 " out of range\n", parsed.size);
        return -1;
    }
    *location = parsed;
    return GC_ERR_SUCCESS;
}

}  // namespace cxp::producer
