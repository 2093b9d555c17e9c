#include "feature_set.h"

#include <cxp_gentl/gentl.h>

namespace cxp::producer {

int32_t genapi_load_ini(void*, const std::string&) { return GC_ERR_NOT_IMPLEMENTED; }
int32_t genapi_save_ini(void*, const std::string&) { return GC_ERR_NOT_IMPLEMENTED; }

}  // namespace cxp::producer
