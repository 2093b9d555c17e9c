// Starting another program directly (no shell), with its arguments, and watching it end.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace cxp::os {

struct ProcessExit {
    int exit_code = -1;  // the program's exit status, or -1 when a signal ended it
    int signal = 0;      // the signal that ended it, or 0
};

class ChildProcess {
public:
    ChildProcess() noexcept = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is left to run; it is reaped in the background when it ends.
    ~ChildProcess();

    // Runs the program at that path with the arguments (not counting the program name, which the child
    // gets as argv[0]) and this process's environment.  Nothing passes through a shell, so the arguments
    // reach the program exactly as given.  On failure (no such program, not executable) the object stays
    // empty and error is set.
    static ChildProcess start(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::error_code& error);

    bool valid() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }

    // Waits for the child to end; nullopt on time-out (or when there is no child).  Once it has ended,
    // later calls give the same answer.
    std::optional<ProcessExit> wait(std::chrono::milliseconds timeout);
    bool send_signal(int signal) noexcept;

private:
    void close() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ProcessExit> exit_;
};

}  // namespace cxp::os
