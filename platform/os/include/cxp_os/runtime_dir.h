// The runtime folder shared by the driver host and its clients: device sockets and named-mutex lock
// files live there.
//
// CORVANE_CXP_DEVDIR when set, else $XDG_RUNTIME_DIR/corvane_cxp, else /tmp/corvane_cxp-<uid>.  The folder
// is created with mode 0700 when missing (with its missing parents).  A folder under /tmp that is not a
// real directory owned by the user is refused, so that nobody else can plant it.
#pragma once

#include <filesystem>
#include <system_error>

namespace cxp::os {

// The folder's path, without creating or checking it.
std::filesystem::path runtime_dir_path();

// The folder, created when missing.  The first form throws std::system_error on failure, the second
// returns an empty path and sets the error.
std::filesystem::path runtime_dir();
std::filesystem::path runtime_dir(std::error_code& error) noexcept;

}  // namespace cxp::os
