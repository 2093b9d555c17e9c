#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cxp::os::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cxp_os_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

std::optional<ChildEnd> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) {
                ::close(static_cast<int>(pidfd));
            }
            ChildEnd e;
            if (WIFEXITED(status)) {
                e.exit_code = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                e.signal = WTERMSIG(status);
            }
            return e;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (r < 0 || left.count() <= 0) {
            if (pidfd >= 0) {
                ::close(static_cast<int>(pidfd));
            }
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd p{static_cast<int>(pidfd), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(10000);
        }
    }
}

}  // namespace cxp::os::test
