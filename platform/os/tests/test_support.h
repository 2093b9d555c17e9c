// Shared pieces of the operating-system service tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace cxp::os::test {

// A fresh folder, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);

// Runs the function in a forked child, whose exit code is the function's result.
pid_t fork_child(const std::function<int()>& body);

struct ChildEnd {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
};
// Waits for a forked child to end, at most the timeout.
std::optional<ChildEnd> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Generous bound for anything another thread or process is expected to do.
inline constexpr std::chrono::milliseconds kLongWait{30000};

}  // namespace cxp::os::test
