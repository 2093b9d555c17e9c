// A system-wide mutex known by name: one holder at a time on the machine.
//
// The mutex is a lock file in the runtime folder (runtime_dir.h) held with flock.  A second acquire is
// refused whether it comes from another process or from the same one, and the system releases the lock
// when the holding process ends, however it ends.  The descriptor is close-on-exec, so programs started
// by the holder do not inherit the lock (a child made by fork alone shares it until it exits or execs).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace cxp::os {

class NamedMutex {
public:
    enum class Result { acquired, already_held, failed };

    NamedMutex() noexcept = default;
    // The mutexes of another runtime folder than the process's.
    explicit NamedMutex(std::filesystem::path folder) noexcept : folder_(std::move(folder)) {}
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    // Takes the mutex of that name without waiting.  An object that holds a mutex already releases it
    // first.  On failed, error() says why.
    Result acquire(std::string_view name);
    void release() noexcept;

    bool held() const noexcept { return fd_ >= 0; }
    const std::error_code& error() const noexcept { return error_; }

    // The lock file that stands for the name in this object's runtime folder.
    std::filesystem::path lock_file_path(std::string_view name) const;

private:
    std::filesystem::path folder_;   // empty: the process's runtime folder
    int fd_ = -1;
    std::error_code error_;
};

}  // namespace cxp::os
