// The memory files clients pass to the host.
#include <kdf_host/memory_file.h>

#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace kdf_host {

bool is_memory_file(int fd)
{
    char link[256] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    struct stat st {};
    return n > 0 && std::strncmp(link, "/memfd:", 7) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace kdf_host
