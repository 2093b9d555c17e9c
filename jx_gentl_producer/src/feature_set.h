// Feature-set files: a module's features saved to and loaded from a file (the user sets of the interface
// and device modules). The file format is not part of this build yet: both calls answer
// GC_ERR_NOT_IMPLEMENTED and touch nothing, so a user set that is asked for is logged as not loaded.
#pragma once

#include <cstdint>
#include <string>

namespace cxp::producer {

// Loads the features of the file into the module's node map; 0 or a status.
int32_t genapi_load_ini(void* module, const std::string& path);
// Saves the module's features into the file; 0 or a status.
int32_t genapi_save_ini(void* module, const std::string& path);

}  // namespace cxp::producer
