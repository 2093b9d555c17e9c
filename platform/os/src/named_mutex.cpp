#include "cxp_os/named_mutex.h"

#include "cxp_os/runtime_dir.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cxp::os {

namespace {

// Maps a name onto a file name one to one: letters, digits, '-' and '.' stay, every other byte
// becomes '_' and two hex digits ("Corvane Cxp" -> "Corvane_20Cxp").
std::string file_name_for(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    (c == '.' && !out.empty());
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + ".lock";
}

}  // namespace

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
    }
    return *this;
}

NamedMutex::~NamedMutex() { release(); }

std::filesystem::path NamedMutex::lock_file_path(std::string_view name) const {
    return (folder_.empty() ? runtime_dir_path() : folder_) / file_name_for(name);
}

NamedMutex::Result NamedMutex::acquire(std::string_view name) {
    release();
    error_.clear();
    if (name.empty()) {
        error_ = std::make_error_code(std::errc::invalid_argument);
        return Result::failed;
    }
    std::filesystem::path dir =
        folder_.empty() ? runtime_dir(error_) : runtime_dir(runtime_env::folder(folder_), error_);
    if (error_) {
        return Result::failed;
    }
    std::filesystem::path file = dir / file_name_for(name);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = {errno, std::generic_category()};
        return Result::failed;
    }
    // The file is never removed: removing it while another process opens it would let two
    // processes hold locks on two different files of the same name.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return Result::already_held;
        }
        error_ = {err, std::generic_category()};
        return Result::failed;
    }
    // The holder's pid, for whoever looks at the file; the lock does not depend on it.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    fd_ = fd;
    return Result::acquired;
}

void NamedMutex::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the only descriptor of the open file drops the flock
        fd_ = -1;
    }
}

}  // namespace cxp::os
