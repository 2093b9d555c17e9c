// Firmware files below the system folder.
#include <kdf/kdf.h>

#include <cxp_os/system_root.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace kdf {

// Opens, reads and closes firmware files named by a backslash path under \SystemRoot\. local_path
// turns the name into a local path or refuses it; system_file_open then opens that path and checks
// the resulting descriptor, not the name, for type, place and size. Success hands the caller a
// heap-allocated system_file that owns the descriptor until system_file_close. Reads carry their
// own offset, so they share no file position.
class system_file {
public:
    int fd = -1;
};

namespace {
constexpr std::string_view SYSTEM_ROOT_PREFIX = "\\SystemRoot\\";

bool prefix_matches(std::string_view path)
{
    if (path.size() < SYSTEM_ROOT_PREFIX.size())
        return false;
    for (size_t i = 0; i < SYSTEM_ROOT_PREFIX.size(); ++i) {
        char a = path[i], b = SYSTEM_ROOT_PREFIX[i];
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b))
            return false;
    }
    return true;
}

NTSTATUS status_of_errno(int error)
{
    switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOMEM: return STATUS_NO_MEMORY;
    default: return STATUS_UNSUCCESSFUL;
    }
}
// True when the open file lies below the system folder: a link in the tree may point elsewhere inside it,
// never out of it.
bool inside_system_root(const std::string& system_root, int fd)
{
    char root[PATH_MAX];
    if (!::realpath(system_root.c_str(), root))
        return false;
    char opened[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating null, so the view below takes its length from n.
    ssize_t n = ::readlink(self.c_str(), opened, sizeof opened - 1);
    if (n <= 0)
        return false;
    std::string_view file(opened, static_cast<size_t>(n));
    // The closing slash makes the match end at a folder boundary: with the root /a/sys, the file
    // /a/system/x does not begin with /a/sys/. realpath leaves a trailing slash only on / itself.
    std::string folder = root;
    if (folder.back() != '/')
        folder += '/';
    return file.size() > folder.size() && file.substr(0, folder.size()) == folder;
}

// The file's local path below the root, or an empty text when the path is refused.
std::string local_path(const std::string& system_root, std::string_view system_path)
{
    if (!prefix_matches(system_path))
        return {};
    std::string relative;
    std::string_view rest = system_path.substr(SYSTEM_ROOT_PREFIX.size());
    // One component per turn: \SystemRoot\fw\a.bin leaves fw\a.bin, which gives "fw/" and then
    // "a.bin", where no further backslash ends the loop.
    while (true) {
        size_t cut = rest.find('\\');
        std::string_view part = rest.substr(0, cut);
        // The empty-part test also refuses the bare prefix, a doubled backslash and a trailing
        // one. A slash inside a part would become an extra separator, and a null would cut the
        // name short in open.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return {};
        relative.append(part);
        if (cut == std::string_view::npos)
            break;
        relative += '/';
        rest = rest.substr(cut + 1);
    }
    // No separator is added here, so system_root has to end with one.
    return system_root + relative;
}
} // namespace

std::string system_file_local_path(std::string_view system_path)
{
    return local_path(cxp::os::system_root(), system_path);
}

NTSTATUS system_file_open(std::string_view system_path, system_file** out, uint64_t* size)
{
    *out = nullptr;
    *size = 0;
    const std::string root = cxp::os::system_root();
    std::string local = local_path(root, system_path);
    if (local.empty())
        return STATUS_OBJECT_NAME_INVALID;
    // Non-blocking, so that a FIFO or a device in the tree cannot hold the caller; only regular files pass.
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        NTSTATUS status = status_of_errno(errno);
        // A missing folder on the way is a path failure, a missing last component a name failure.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            std::string folder = local.substr(0, local.rfind('/'));
            struct stat st {};
            if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                status = STATUS_OBJECT_PATH_NOT_FOUND;
        }
        return status;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Read before close, which may overwrite errno.
        NTSTATUS status = status_of_errno(errno);
        ::close(fd);
        return status;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Asking about the descriptor resolves links and covers the very file that will be read,
    // whatever the path names later.
    if (!inside_system_root(root, fd)) {
        ::close(fd);
        return STATUS_ACCESS_DENIED;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (static_cast<uint64_t>(st.st_size) > SYSTEM_FILE_MAX_BYTES) {
        ::close(fd);
        return STATUS_FILE_TOO_LARGE;
    }
    auto* file = new system_file;
    file->fd = fd;
    *out = file;
    *size = static_cast<uint64_t>(st.st_size);
    return STATUS_SUCCESS;
}

// Repeats pread until length bytes have arrived or the file ends, and a short result is still a
// success: asking for 100 bytes where 60 remain gives STATUS_SUCCESS with *read at 60. After an
// error, *read still counts the bytes already stored.
NTSTATUS system_file_read(system_file* file, uint64_t offset, void* buffer, size_t length, size_t* read)
{
    *read = 0;
    if (!file || file->fd < 0)
        return STATUS_INVALID_HANDLE;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (*read < length) {
        ssize_t n = ::pread(file->fd, bytes + *read, length - *read, static_cast<off_t>(offset + *read));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return status_of_errno(errno);
        }
        if (n == 0)
            break;
        *read += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
}

// Accepts null; otherwise it ends the ownership begun in system_file_open, and the pointer is
// invalid afterwards.
void system_file_close(system_file* file)
{
    if (!file)
        return;
    if (file->fd >= 0)
        ::close(file->fd);
    delete file;
}

} // namespace kdf
