/*
 * Works out the folder for locks and sockets, creates it and checks it. runtime_dir_path() only
 * builds the path: devdir wins over xdg, and without either it is a per-user folder under /tmp.
 * runtime_dir() then makes the folders and, in the /tmp case alone, also checks the owner.
 */
#include "cxp_os/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace cxp::os {

namespace {

// A std::string must not be built from null, so an unset variable looks the same as an empty one.
std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

bool is_tmp_fallback(const runtime_env& env) { return env.devdir.empty() && env.xdg.empty(); }

// Creates the folder and its missing parents, each with mode 0700.
std::error_code make_folders(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    // For /a/b this tries /, /a and /a/b. EEXIST only says that something has that name, so
    // runtime_dir() tests the type afterwards.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return {errno, std::generic_category()};
        }
    }
    return {};
}

}  // namespace

runtime_env runtime_env::folder(const std::filesystem::path& dir) {
    return {dir.string(), {}, ::geteuid()};
}

const runtime_env& process_runtime_env() {
    // Filled on the first call; later changes to the environment have no effect.
    static const runtime_env env{env_value("CORVANE_CXP_DEVDIR"), env_value("XDG_RUNTIME_DIR"), ::geteuid()};
    return env;
}

std::filesystem::path runtime_dir_path(const runtime_env& env) {
    if (!env.devdir.empty()) {
        return env.devdir;
    }
    if (!env.xdg.empty()) {
        return std::filesystem::path(env.xdg) / "corvane_cxp";
    }
    return std::filesystem::path("/tmp") / ("corvane_cxp-" + std::to_string(env.uid));
}

std::filesystem::path runtime_dir_path() { return runtime_dir_path(process_runtime_env()); }

std::filesystem::path runtime_dir(const runtime_env& env, std::error_code& error) noexcept {
    error.clear();
    try {
        std::filesystem::path dir = runtime_dir_path(env);
        if (auto ec = make_folders(dir)) {
            error = ec;
            return {};
        }
        struct stat st {};
        bool shared_tmp = is_tmp_fallback(env);
        // lstat does not follow a link in the last place, so a symlink in /tmp fails the directory
        // test below, where stat would describe its target.
        int rc = shared_tmp ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st);
        if (rc != 0) {
            error = {errno, std::generic_category()};
            return {};
        }
        if (!S_ISDIR(st.st_mode)) {
            error = std::make_error_code(std::errc::not_a_directory);
            return {};
        }
        if (shared_tmp && st.st_uid != env.uid) {
            // Someone else made the folder in the shared /tmp: do not put our locks and sockets there.
            error = std::make_error_code(std::errc::permission_denied);
            return {};
        }
        return dir;
    } catch (...) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return {};
    }
}

std::filesystem::path runtime_dir(std::error_code& error) noexcept {
    return runtime_dir(process_runtime_env(), error);
}

std::filesystem::path runtime_dir() {
    std::error_code ec;
    auto dir = runtime_dir(ec);
    if (ec) {
        throw std::system_error(ec, "runtime folder " + runtime_dir_path().string());
    }
    return dir;
}

}  // namespace cxp::os
