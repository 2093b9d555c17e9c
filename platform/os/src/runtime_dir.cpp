#include "cxp_os/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace cxp::os {

namespace {

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool is_tmp_fallback() { return env_value("CORVANE_CXP_DEVDIR") == nullptr && env_value("XDG_RUNTIME_DIR") == nullptr; }

// Creates the folder and its missing parents, each with mode 0700.
std::error_code make_folders(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return {errno, std::generic_category()};
        }
    }
    return {};
}

}  // namespace

std::filesystem::path runtime_dir_path() {
    if (const char* dir = env_value("CORVANE_CXP_DEVDIR")) {
        return dir;
    }
    if (const char* xdg = env_value("XDG_RUNTIME_DIR")) {
        return std::filesystem::path(xdg) / "corvane_cxp";
    }
    return std::filesystem::path("/tmp") / ("corvane_cxp-" + std::to_string(::geteuid()));
}

std::filesystem::path runtime_dir(std::error_code& error) noexcept {
    error.clear();
    try {
        std::filesystem::path dir = runtime_dir_path();
        if (auto ec = make_folders(dir)) {
            error = ec;
            return {};
        }
        struct stat st {};
        bool shared_tmp = is_tmp_fallback();
        int rc = shared_tmp ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st);
        if (rc != 0) {
            error = {errno, std::generic_category()};
            return {};
        }
        if (!S_ISDIR(st.st_mode)) {
            error = std::make_error_code(std::errc::not_a_directory);
            return {};
        }
        if (shared_tmp && st.st_uid != ::geteuid()) {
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

std::filesystem::path runtime_dir() {
    std::error_code ec;
    auto dir = runtime_dir(ec);
    if (ec) {
        throw std::system_error(ec, "runtime folder " + runtime_dir_path().string());
    }
    return dir;
}

}  // namespace cxp::os
