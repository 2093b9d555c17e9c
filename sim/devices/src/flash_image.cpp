/*
 * Backs the 64 MiB flash with a sparse file, in which regions that were never written can stay
 * holes and read as 0xFF instead of the zeros the file system returns. The constructor brings the
 * file to full size and picks a chunk size, then scan_extents() marks in data_ which chunks hold
 * data. Reads go through a cache of one chunk, while store, program and erase go through modify(),
 * which hands whole chunks to store_chunk(). The file, data_ and the cache must stay in step,
 * because load_chunk() consults the last two before it reads the file.
 */
#include "cxp_sim/spi_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace cxp_sim {

namespace {

// Appends the text for errno unless errno is 0, so callers whose failure is no system error clear
// errno first.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what)
{
    throw std::runtime_error("flash file " + (path.empty() ? std::string("(temporary)") : path.string()) + ": " + what +
                             (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

// Loops because pwrite may write fewer bytes than asked and may be interrupted by a signal. The
// offset is passed on each call, so the file position that lseek() moves elsewhere does not matter
// here.
void write_all(int fd, const uint8_t* p, size_t n, off_t at, const std::filesystem::path& path)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail(path, "write failed");
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
}

void read_all(int fd, uint8_t* p, size_t n, off_t at, const std::filesystem::path& path)
{
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail(path, "read failed");
        if (r == 0) {  // beyond the end: cannot happen for a file of full size, read as erased
            std::memset(p, 0xFF, n);
            return;
        }
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
}

// Returns a descriptor, or a negative value with the reason in errno. An empty path asks for a
// temporary file that has no name and vanishes when its descriptor is closed.
int open_file(const std::filesystem::path& path, bool truncate)
{
    errno = 0;
    if (path.empty()) {
        const char* dir = std::getenv("TMPDIR");
        std::string d = dir && *dir ? dir : "/tmp";
        int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        // O_TMPFILE is not supported by every file system. The fallback creates a named file and
        // unlinks it at once, which leaves the open descriptor usable.
        std::string tmpl = d + "/cxp_flash_XXXXXX";
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(tmpl.c_str());
        return fd;
    }
    // Never through a link: a link planted where the flash file belongs would send the board's writes elsewhere.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0), 0644);
}

} // namespace

std::unique_ptr<flash_image> flash_image::open(const std::filesystem::path& path)
{
    int fd = open_file(path, false);
    if (fd < 0 && errno == ELOOP) {
        // Clearing errno keeps fail() from adding the system's own text for ELOOP to this message.
        errno = 0;
        fail(path, "is a link; links are not followed");
    }
    if (fd < 0)
        fail(path, "cannot open");
    return std::unique_ptr<flash_image>(new flash_image(fd, path));
}

std::unique_ptr<flash_image> flash_image::create_blank(const std::filesystem::path& path)
{
    int fd = open_file(path, true);
    if (fd < 0)
        fail(path, "cannot create");
    return std::unique_ptr<flash_image>(new flash_image(fd, path));
}

// Takes over fd. A constructor that throws runs no destructor, so the failure paths here close fd
// themselves.
flash_image::flash_image(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path))
{
    struct stat st {};
    errno = 0;
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fail(path_, "cannot stat");
    }
    // Doubles from 4096 until the chunk covers the file system's block size, up to 1 MiB: a block
    // size of 131072 gives 131072 after five doublings. The result is a power of two and divides
    // the flash size, so no chunk crosses the end.
    chunk_ = 4096;
    while (chunk_ < static_cast<uint32_t>(std::max<blksize_t>(st.st_blksize, 0)) && chunk_ < (1u << 20))
        chunk_ <<= 1;
    if (st.st_size > static_cast<off_t>(size)) {
        ::close(fd_);
        errno = 0;
        fail(path_, "larger than the 64 MiB flash");
    }
    const off_t old_size = st.st_size;
    was_empty_ = old_size == 0;
    if (old_size < static_cast<off_t>(size)) {
        // The bytes added here must read as erased. In the chunk where old data ends they are written; beyond
        // it they stay a hole, unless the file system reports no holes, in which case they are written too.
        if (::ftruncate(fd_, size) != 0) {
            ::close(fd_);
            fail(path_, "cannot set the file size");
        }
        // Rounds the old end up to a chunk boundary. With 4096-byte chunks an old size of 5000
        // gives 8192, so 3192 bytes of 0xFF are written from offset 5000.
        const off_t aligned = (old_size + chunk_ - 1) / chunk_ * chunk_;
        std::vector<uint8_t> ff(chunk_, 0xFF);
        try {
            if (aligned > old_size)
                write_all(fd_, ff.data(), static_cast<size_t>(aligned - old_size), old_size, path_);
            const off_t d = ::lseek(fd_, aligned, SEEK_DATA);
            if (d >= 0 && d < static_cast<off_t>(size))
                for (off_t at = aligned; at < static_cast<off_t>(size); at += chunk_)
                    write_all(fd_, ff.data(), chunk_, at, path_);
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    scan_extents();
    cache_.resize(chunk_);
}

flash_image::~flash_image()
{
    ::close(fd_);
}

// Walks the file from data extent to data extent. A failing SEEK_DATA ends the walk, which is also
// how lseek reports that no data follows.
void flash_image::scan_extents()
{
    data_.assign(size / chunk_, false);
    off_t at = 0;
    while (at < static_cast<off_t>(size)) {
        const off_t d = ::lseek(fd_, at, SEEK_DATA);
        if (d < 0 || d >= static_cast<off_t>(size))
            break;
        off_t h = ::lseek(fd_, d, SEEK_HOLE);
        if (h < 0 || h > static_cast<off_t>(size))
            h = size;
        // Rounds the start down and the end up, so a chunk that holds data only in part counts as
        // data. With 65536-byte chunks an extent from 4096 to 69632 marks chunks 0 and 1.
        for (off_t c = d / chunk_; c < (h + chunk_ - 1) / chunk_; ++c)
            data_[static_cast<size_t>(c)] = true;
        at = h;
    }
}

void flash_image::load_chunk(uint32_t index, uint8_t* buffer)
{
    if (cache_index_ == index) {
        std::memcpy(buffer, cache_.data(), chunk_);
        return;
    }
    if (!data_[index])
        std::memset(buffer, 0xFF, chunk_);
    else
        read_all(fd_, buffer, chunk_, static_cast<off_t>(index) * chunk_, path_);
}

// Writes the file first: if that throws, data_ and the cache have not been touched.
void flash_image::store_chunk(uint32_t index, const uint8_t* buffer)
{
    write_all(fd_, buffer, chunk_, static_cast<off_t>(index) * chunk_, path_);
    data_[index] = true;
    std::memcpy(cache_.data(), buffer, chunk_);
    cache_index_ = index;
}

// Splits the range at chunk borders and calls f for each piece; f fills the chunk buffer and
// returns whether it must be stored. Addresses wrap at the flash end: two bytes from 0x3FFFFFF
// become one byte in the last chunk and one at address 0.
template <class F> void flash_image::modify(uint32_t address, size_t length, F&& f)
{
    std::vector<uint8_t> buf(chunk_);
    uint32_t pos = address % size;
    size_t done = 0;
    while (done < length) {
        const uint32_t index = pos / chunk_, off = pos % chunk_;
        const size_t n = std::min<size_t>(length - done, chunk_ - off);
        if (f(index, buf.data(), off, done, n))
            store_chunk(index, buf.data());
        done += n;
        pos = static_cast<uint32_t>((uint64_t{pos} + n) % size);
    }
}

void flash_image::read(uint32_t address, void* out, size_t length)
{
    auto* dst = static_cast<uint8_t*>(out);
    uint32_t pos = address % size;
    size_t done = 0;
    while (done < length) {
        const uint32_t index = pos / chunk_, off = pos % chunk_;
        const size_t n = std::min<size_t>(length - done, chunk_ - off);
        if (cache_index_ != index) {
            load_chunk(index, cache_.data());
            cache_index_ = index;
        }
        std::memcpy(dst + done, cache_.data() + off, n);
        done += n;
        pos = static_cast<uint32_t>((uint64_t{pos} + n) % size);
    }
}

// Replaces bytes whatever they held before, unlike program(), which can only clear bits.
void flash_image::store(uint32_t address, const void* data, size_t length)
{
    const auto* src = static_cast<const uint8_t*>(data);
    modify(address, length, [&](uint32_t index, uint8_t* buf, uint32_t off, size_t done, size_t n) {
        load_chunk(index, buf);
        std::memcpy(buf + off, src + done, n);
        return true;
    });
}

void flash_image::program(uint32_t address, const void* data, size_t length)
{
    const auto* src = static_cast<const uint8_t*>(data);
    modify(address, length, [&](uint32_t index, uint8_t* buf, uint32_t off, size_t done, size_t n) {
        load_chunk(index, buf);
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            // Programming can turn ones into zeros but not back: 0xF0 programmed with 0x3C gives
            // 0x30. If no byte changes, the chunk is not stored, so programming 0xFF over a hole
            // leaves the hole in place.
            const uint8_t v = buf[off + i] & src[done + i];
            changed |= v != buf[off + i];
            buf[off + i] = v;
        }
        return changed;
    });
}

void flash_image::erase(uint32_t address, size_t length)
{
    modify(address, length, [&](uint32_t index, uint8_t* buf, uint32_t off, size_t, size_t n) {
        if (!data_[index])
            return false;  // a hole already reads as erased
        load_chunk(index, buf);
        // Erased data is written out as 0xFF; the chunk stays marked as data and does not become a
        // hole again.
        std::memset(buf + off, 0xFF, n);
        return true;
    });
}

void flash_image::sync()
{
    ::fsync(fd_);
}

uint64_t flash_image::allocated_bytes() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return 0;
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so holes are
    // not included.
    return static_cast<uint64_t>(st.st_blocks) * 512u;
}

} // namespace cxp_sim
