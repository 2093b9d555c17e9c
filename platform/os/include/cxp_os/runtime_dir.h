// The runtime folder shared by the driver host and its clients: device sockets and named-mutex lock
// files live there.
//
// CORVANE_CXP_DEVDIR when set, else $XDG_RUNTIME_DIR/corvane_cxp, else /tmp/corvane_cxp-<uid>.  The folder
// is created with mode 0700 when missing (with its missing parents).  A folder under /tmp that is not a
// real directory owned by the user is refused, so that nobody else can plant it.
//
// The process reads the two variables once; a program that wants another folder than its environment names passes
// its own runtime_env (an empty value counts as unset).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <sys/types.h>

namespace cxp::os {

// What the folder is computed from.
struct runtime_env {
    std::string devdir;   // CORVANE_CXP_DEVDIR
    std::string xdg;      // XDG_RUNTIME_DIR
    uid_t uid = 0;        // the effective user, whose name the /tmp fallback carries

    // A folder named outright (as CORVANE_CXP_DEVDIR names it), for the calling user.
    static runtime_env folder(const std::filesystem::path& dir);
};

// This process's values, read from its environment once, the first time they are asked for (the environment of a
// running program is not changed under its threads: a program that wants another folder passes its own values).
const runtime_env& process_runtime_env();

// The folder's path, without creating or checking it.
std::filesystem::path runtime_dir_path(const runtime_env& env);
std::filesystem::path runtime_dir_path();

// The folder, created when missing.  The throwing forms throw std::system_error on failure, the others
// return an empty path and set the error.
std::filesystem::path runtime_dir(const runtime_env& env, std::error_code& error) noexcept;
std::filesystem::path runtime_dir(std::error_code& error) noexcept;
std::filesystem::path runtime_dir();

}  // namespace cxp::os
