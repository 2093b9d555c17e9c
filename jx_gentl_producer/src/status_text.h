// The producer's statuses and their fixed English texts.
#pragma once

#include <corvane_cxp/jx_extensions.h>

#include <cstdint>

namespace cxp::producer {

// Statuses of the name-based feature access, beside the GenTL codes (the FEATURE_ERR_* values of the
// consumer's header).
using FeatureError = ::jx_feature_status;

// The text of a status; "Unknown status code" for any value outside the table. Never null.
const char* status_text(int32_t status);

}  // namespace cxp::producer
