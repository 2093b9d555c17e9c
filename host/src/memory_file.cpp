// The memory files clients pass to the host.
#include <kdf_host/memory_file.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdf_host {

namespace {

// True when the descriptor is a memory file (memfd_create).
bool is_memory_file(int fd)
{
    char link[256] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not terminate its result: the zeroed buffer and the byte held back do.
    ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    struct stat st {};
    return n > 0 && std::strncmp(link, "/memfd:", 7) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Returns nullptr when the file is accepted, else the caller's text for the first test that fails.
const char* memory_file_refusal(int fd, uint64_t bytes, const memory_file_texts& texts)
{
    if (!is_memory_file(fd))
        return texts.not_memory_file;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
        return texts.not_read_write;
    // The shrink seal cannot be taken off again, so the size checked below stays a lower bound.
    // Without it the client could truncate the file later, and touching the lost pages through a
    // mapping would raise SIGBUS.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        return texts.not_sealed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < bytes)
        return texts.too_short;
    return nullptr;
}

} // namespace kdf_host
