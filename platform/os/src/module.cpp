/*
 * Owns one dlopen handle, closed on unload, reload, move assignment or destruction. Pointers
 * obtained from symbol() must not be used after that.
 */
#include "cxp_os/module.h"

#include <utility>

#include <dlfcn.h>

namespace cxp::os {

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

Module::~Module() { unload(); }

bool Module::load(const std::filesystem::path& path) {
    // The old module goes first, so a failed load leaves the object empty, with the reason in
    // error_.
    unload();
    error_.clear();
    if (path.empty()) {
        error_ = "empty module path";
        return false;
    }
    // A bare file name would make the loader search its own folders; a path means this file.
    std::filesystem::path p = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not a later
    // call; RTLD_LOCAL keeps the module's symbols from libraries loaded afterwards.
    handle_ = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot load " + p.string();
        return false;
    }
    return true;
}

void Module::unload() noexcept {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void* Module::symbol(const char* name) const noexcept {
    if (handle_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(handle_, name);
}

}  // namespace cxp::os
