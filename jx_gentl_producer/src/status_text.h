// The producer's statuses and their fixed English texts.
#pragma once

#include <cstdint>

namespace cxp::producer {

// Statuses of the name-based feature access, beside the GenTL codes.
enum FeatureError : int32_t {
    FEATURE_ERR_NOT_COMMAND = -10001,
    FEATURE_ERR_NOT_INTEGER = -10002,
    FEATURE_ERR_NOT_BOOLEAN = -10003,
    FEATURE_ERR_NOT_ENUM = -10004,
    FEATURE_ERR_NOT_FLOAT = -10005,
    FEATURE_ERR_NOT_STRING = -10006,
    FEATURE_ERR_NOT_READABLE = -10007,
    FEATURE_ERR_NOT_WRITABLE = -10008,
    FEATURE_ERR_FILE_OPEN = -10009,
    FEATURE_ERR_GENAPI_NOT_FOUND = -10010,
    FEATURE_ERR_NOT_FOUND = -10011,
    FEATURE_ERR_NO_ACCESS = -10012,
    FEATURE_ERR_EXCEPTION = -10013,
    FEATURE_ERR_NOT_CARD_FILE = -10014,
};

// The text of a status; "Unknown status code" for any value outside the table. Never null.
const char* status_text(int32_t status);

}  // namespace cxp::producer
