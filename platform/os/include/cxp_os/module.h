// Loading a shared library by path and finding its exported symbols by name.
#pragma once

#include <filesystem>
#include <string>

namespace cxp::os {

class Module {
public:
    Module() noexcept = default;
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();  // unloads

    // Loads the library (all its symbols resolved now, kept local to it).  False on failure, with the
    // loader's reason in error().  A module that was loaded is unloaded first.
    bool load(const std::filesystem::path& path);
    void unload() noexcept;

    bool loaded() const noexcept { return handle_ != nullptr; }
    const std::string& error() const noexcept { return error_; }

    // The address of the exported symbol, or null when the module does not export it.
    void* symbol(const char* name) const noexcept;

    template <typename Function>
    Function function(const char* name) const noexcept {
        return reinterpret_cast<Function>(symbol(name));
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace cxp::os
