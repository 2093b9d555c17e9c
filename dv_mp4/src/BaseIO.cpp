/*
 * Moves bytes between callers and memory or files through one interface, and adds path conversion
 * and a pool of reference-counted buffers. Opening returns a result code and sets state to -1; a
 * later failure goes through FailWrite, FailSeek or FailEof, which set state to 1, keep the code
 * in error and throw, and Close sets state to 0. CBufferIO gathers output until Flush hands it to
 * its sink. CFileWriter buffers small writes and sends them out before a seek, a flush or the
 * close, so bytes reach the file in call order. CFastFileReader reads forward only, through a
 * window that slides over the file.
 */
#include "BaseIO.h"

#include "Mp4Log.h"
#include "mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <algorithm>

// kEndOfData counts as success: a reader that runs out of data has ended normally. Codes without a
// case, such as ENOMEM, become MP4_ERR_FAILED.
int32_t MapErrno(int32_t err) {
    switch (err) {
    case kEndOfData: return MP4_OK;
    case EPERM: return MP4_ERR_EPERM;
    case ENOENT: return MP4_ERR_ENOENT;
    case EACCES: return MP4_ERR_EACCES;
    case EBUSY: return MP4_ERR_EBUSY;
    case EMFILE: return MP4_ERR_EMFILE;
    case ENOSPC: return MP4_ERR_ENOSPC;
    case EROFS: return MP4_ERR_EROFS;
    default: return MP4_ERR_FAILED;
    }
}

// Treats each wchar_t as one whole code point; a null path gives an empty string. U+20AC, for
// example, takes the three-byte branch and becomes E2 82 AC.
std::string WideToUtf8(const wchar_t* path) {
    std::string out;
    if (!path) return out;
    for (; *path; ++path) {
        auto c = static_cast<uint32_t>(*path);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            if (c > 0x10FFFF) c = 0xFFFD;
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Strict decoder: malformed input returns false, with out holding the characters decoded up to
// that point. Null also returns false, with out empty.
bool Utf8ToWide(const char* text, std::wstring& out) {
    out.clear();
    if (!text) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        int extra = 0;
        if (c < 0x80) extra = 0;
        else if ((c & 0xE0) == 0xC0) { extra = 1; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; c &= 0x07; }
        else return false;
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            // The terminating zero is not a continuation byte either, so a sequence cut short at
            // the end of the text stops here and is not read past.
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0, below
        // the 0x80 that a two-byte form must reach, and fails.
        if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out += static_cast<wchar_t>(c);
    }
    return true;
}

std::string ErrText(int err) {
    char buf[256];
    // This relies on the GNU strerror_r, which returns the text and may leave buf unused; reading
    // buf instead could give garbage.
    return std::string(strerror_r(err, buf, sizeof buf));
}

// ---- IBaseIO ----

bool IBaseIO::Close() {
    state = 0;
    return true;
}

// Does not return. Callers depend on that and continue without a check of their own; line is only
// a label for the message.
void IBaseIO::FailWrite(int line, int err) {
    state = 1;
    error = err;
    std::printf("BaseIO : Error - [line %d] Write error %s !\n\n", line, ErrText(err).c_str());
    throw jx_mp4_exception(err);
}

void IBaseIO::FailSeek(int line, int err) {
    state = 1;
    error = err;
    std::printf("BaseIO : Error - [line %d] Seek error %s !\n\n", line, ErrText(err).c_str());
    throw jx_mp4_exception(err);
}

// Unlike the other two, its code may be kEndOfData, which is no errno value, so no error text is
// printed.
void IBaseIO::FailEof(int line, int code) {
    state = 1;
    error = code;
    std::printf("[line %d] Read EOF !\n", line);
    throw jx_mp4_exception(code);
}

// ---- CBufferIO ----

CBufferIO::~CBufferIO() { std::free(data); }

// Drops any earlier content. A failed or skipped allocation is no error here, as Reserve allocates
// on the first write. The sink is borrowed: neither Close nor the destructor frees it.
void CBufferIO::Attach(IBaseIO* s, uint64_t cap) {
    std::free(data);
    data = nullptr;
    capacity = 0;
    if (cap > 0 && cap < 0x80000000u) {
        data = static_cast<uint8_t*>(std::malloc(cap));
        if (data) capacity = cap;
    }
    sink = s;
    position = 0;
    size = 0;
    state = -1;
}

// Makes room for len bytes at the cursor, or empties the buffer and throws. Afterwards data may
// have moved, so no pointer into it may be kept across a write.
void CBufferIO::Reserve(uint32_t len) {
    uint32_t needed = static_cast<uint32_t>(position) + len;
    if (needed < len || position + len > 0xFFFFFFFFull) needed = 0xFFFFFFFFu;  // wrapped: treat as too large
    if (needed <= capacity) return;
    if (needed >= 0x80000000u) {
        std::free(data);
        data = nullptr;
        capacity = 0;
        position = 0;
        size = 0;
        FailWrite(369, ENOMEM);
    }
    // Doubling keeps repeated small writes from reallocating each time: position 1000 and len 500
    // need 1500, and 3000 + 1023 rounded down to a multiple of 1024 gives 3072.
    uint32_t grown = (2 * needed + 1023) & ~1023u;
    auto* p = static_cast<uint8_t*>(std::realloc(data, grown));
    if (!p) {
        // A failed realloc leaves the old block allocated, so it has to be freed here.
        std::free(data);
        data = nullptr;
        capacity = 0;
        position = 0;
        size = 0;
        FailWrite(369, ENOMEM);
    }
    data = p;
    capacity = grown;
}

void CBufferIO::Write(const void* src, uint32_t len) {
    if (len == 0) return;
    Reserve(len);
    std::memcpy(data + position, src, len);
    position += len;
    // Writing after a seek back overwrites in place; size grows only when the cursor passes the
    // old end, so a header can be patched without cutting off what follows.
    if (position > size) size = position;
}

void CBufferIO::Read(void* dst, uint32_t len) {
    // Checked before copying, so a failed read moves neither data nor cursor.
    if (position + len > size) FailEof(339, EIO);
    if (len) std::memcpy(dst, data + position, len);
    position += len;
}

// The cursor must stay within 0 to size, so no write can leave a gap of unset bytes. An origin
// other than 0, 1 or 2 is ignored.
void CBufferIO::Seek(int64_t offset, int32_t origin) {
    const auto sz = static_cast<int64_t>(size);
    const auto pos = static_cast<int64_t>(position);
    switch (origin) {
    case 0:
        if (offset < 0 || offset > sz) FailSeek(298, EINVAL);
        position = static_cast<uint64_t>(offset);
        break;
    case 1:
        if (pos + offset < 0 || pos + offset > sz) FailSeek(306, EINVAL);
        position = static_cast<uint64_t>(pos + offset);
        break;
    case 2:
        if (offset > 0 || sz + offset < 0) FailSeek(314, EINVAL);
        position = static_cast<uint64_t>(sz + offset);
        break;
    default: break;
    }
}

// Passes on all content up to size, wherever the cursor stands, and keeps the memory for reuse.
// Without a sink the content stays. If the sink's Write throws, the reset below is not reached.
void CBufferIO::Flush() {
    if (!sink) return;
    if (sink->IsOpen() && size > 0) {
        // Content below 2 GiB by construction, so one write covers it.
        sink->Write(data, static_cast<uint32_t>(size));
    }
    position = 0;
    size = 0;
}

// Unflushed content is discarded, so Flush has to come first when the sink should get it.
bool CBufferIO::Close() {
    state = 0;
    std::free(data);
    data = nullptr;
    capacity = 0;
    position = 0;
    size = 0;
    return true;
}

// ---- CCountIO ----

void CCountIO::Seek(int64_t offset, int32_t origin) {
    const int64_t base = origin == 1 ? static_cast<int64_t>(position) : origin == 2 ? static_cast<int64_t>(size) : 0;
    if (base + offset < 0 || base + offset > static_cast<int64_t>(size)) FailSeek(__LINE__, EINVAL);
    position = static_cast<uint64_t>(base + offset);
}

// Only a position and a size are counted, with no bytes kept, so there is nothing to read back.
void CCountIO::Read(void*, uint32_t) { FailEof(__LINE__, EIO); }

// ---- IFileIOBase ----

IFileIOBase::~IFileIOBase() {
    if (file) std::fclose(file);
}

bool IFileIOBase::Close() {
    state = 0;
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    return true;
}

// Returns 0 both for a closed file and for a failed ftello.
uint64_t IFileIOBase::Tell() {
    if (!file) return 0;
    off_t p = ftello(file);
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

void IFileIOBase::Seek(int64_t offset, int32_t origin) {
    // With no file, no call has set errno, so EBADF stands in for it.
    if (!file || fseeko(file, offset, origin) != 0) FailSeek(533, file ? errno : EBADF);
}

void IFileIOBase::Flush() {
    if (!file || std::fflush(file) != 0) FailWrite(539, file ? errno : EBADF);
}

void IFileIOBase::Read(void* dst, uint32_t len) {
    if (len == 0) return;
    // fread does not set errno at the end of the file; clearing it first lets a short read be
    // reported as EIO instead of a stale error. Reading one item of len bytes makes a partial read
    // a failure too.
    errno = 0;
    if (!file || std::fread(dst, len, 1, file) != 1) FailEof(549, errno ? errno : EIO);
}

void IFileIOBase::Write(const void* src, uint32_t len) {
    if (len == 0) return;
    if (!file || std::fwrite(src, len, 1, file) != 1) FailWrite(555, file && errno ? errno : EIO);
}

namespace {
void LogOpenFailure(const char* func, const std::string& why) {
    auto* lg = spdlog::default_logger_raw();
    if (lg->should_log(spdlog::level::err))
        lg->log(spdlog::source_loc{"BaseIO", __LINE__, func}, spdlog::level::err, "open file failed, error:{}", why);
}
}  // namespace

// Opens an existing file without creating or truncating it. On failure it returns null with err
// set, EINVAL meaning a directory, FIFO or other non-regular file. On success the caller owns the
// stream, and fclose also closes the descriptor.
FILE* OpenRegularFile(const std::string& path, bool write, int& err) {
    // Non-blocking, so that a FIFO cannot hold the open; the type is known before the first read.
    const int fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = EINVAL;
        close(fd);
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    // Ordinary blocking behaviour is restored once the type is known.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, write ? "rb+" : "rb");
    if (!f) {
        err = errno;
        // The descriptor passes to the stream only if fdopen succeeds; until then it must be
        // closed by hand.
        close(fd);
    }
    return f;
}

int32_t IFileIOBase::Open(const wchar_t* path, const char* mode, const char* func, bool log) {
    Close();
    const std::string p = WideToUtf8(path);
    int err = 0;
    // Modes starting with 'r' need an existing file and get the regular-file check; other modes go
    // straight to fopen. A failed open leaves state at the 0 set by Close.
    const bool existing = mode[0] == 'r';
    if (existing) {
        file = OpenRegularFile(p, std::strchr(mode, '+') != nullptr, err);
    } else {
        file = std::fopen(p.c_str(), mode);
        if (!file) err = errno;
    }
    if (!file) {
        if (log) LogOpenFailure(func, existing && err == EINVAL ? std::string("not a regular file") : ErrText(err));
        return existing && err == EINVAL ? MP4_ERR_ARGUMENT : MapErrno(err);
    }
    state = -1;
    error = 0;
    return MP4_OK;
}

int32_t CFileReader::Init(const wchar_t* path, int32_t, int32_t) {
    return Open(path, "rb", "CFileReader::Init", true);
}

int32_t CAppendFileWriter::Init(const wchar_t* path, int32_t, int32_t) {
    // "rb+" keeps the content and starts at offset 0, not at the end, so appending needs a seek
    // first.
    return Open(path, "rb+", "CAppendFileWriter::Init", true);
}

// ---- CFileWriter ----

CFileWriter::~CFileWriter() {
    // Close may still write from m_buffer, so the buffer is freed only afterwards.
    CFileWriter::Close();
    std::free(m_buffer);
}

int32_t CFileWriter::Init(const wchar_t* path, int32_t, int32_t) {
    Close();
    // The buffer survives Close and is reused when the same object opens another file.
    if (!m_buffer) {
        m_buffer = static_cast<uint8_t*>(std::malloc(m_capacity));
        if (!m_buffer) {
            LogOpenFailure("CFileWriter::Init", ErrText(ENOMEM));
            return MapErrno(ENOMEM);
        }
    }
    // As fopen "wbe": created or emptied, close-on-exec.
    m_fd = open(WideToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        const int err = errno;
        LogOpenFailure("CFileWriter::Init", ErrText(err));
        return MapErrno(err);
    }
    m_position = 0;
    m_pending = 0;
    state = -1;
    error = 0;
    return MP4_OK;
}

bool CFileWriter::Close() {
    // After a failed write state is 1, so the buffered rest is not tried again.
    if (m_fd >= 0) {
        // What is still buffered goes to the file as fclose would write it; a failure here is not reported.
        if (state == -1 && m_pending) {
            // Close also runs in the destructor, where an escaping exception would end the
            // program.
            try {
                WriteOut(nullptr, 0, 539);
            } catch (const jx_mp4_exception&) {
            }
        }
        close(m_fd);
        m_fd = -1;
    }
    m_pending = 0;
    m_position = 0;
    state = 0;
    return true;
}

// Sends the buffered bytes and then the parts in one gathered sequence, so older data stays in
// front. Returns only when everything is written, otherwise throws. m_position counts bytes the
// kernel has taken, not those still buffered.
void CFileWriter::WriteOut(const Span* parts, uint32_t count, int line) {
    m_iov.clear();
    if (m_pending) m_iov.push_back({m_buffer, m_pending});
    for (uint32_t i = 0; i < count; ++i)
        if (parts[i].size) m_iov.push_back({const_cast<void*>(parts[i].data), parts[i].size});
    size_t at = 0;
    while (at < m_iov.size()) {
        // writev rejects more than IOV_MAX pieces, so longer lists go out in several calls.
        const int n = static_cast<int>(std::min<size_t>(m_iov.size() - at, IOV_MAX));
        const ssize_t r = writev(m_fd, &m_iov[at], n);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 is treated as EIO, since retrying it could loop forever.
        if (r <= 0) {
            const int err = r < 0 ? errno : EIO;
            // Cleared before the throw so that a later call cannot write the same bytes a second
            // time.
            m_pending = 0;
            FailWrite(line, err);
        }
        m_position += static_cast<uint64_t>(r);
        // Step over what was written; a part written in half is resumed where it stopped.
        auto left = static_cast<size_t>(r);
        while (left > 0 && left >= m_iov[at].iov_len) left -= m_iov[at++].iov_len;
        // With parts of 100 and 400 bytes and r = 250, the first is done and the second resumes at
        // its byte 150 with 250 left.
        if (left > 0) {
            m_iov[at].iov_base = static_cast<uint8_t*>(m_iov[at].iov_base) + left;
            m_iov[at].iov_len -= left;
        }
    }
    m_pending = 0;
}

// Takes several pieces as one write. They are either all copied into the buffer or all sent out
// together; the caller may reuse their memory on return.
void CFileWriter::WriteV(const Span* parts, uint32_t count) {
    if (m_fd < 0) FailWrite(555, EIO);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += parts[i].size;
    if (total == 0) return;
    // For a capacity of 1000 with 700 pending, 300 bytes still fit. A total of 400 empties the
    // buffer and is then copied into it; 600 reaches half the capacity and goes out directly
    // behind the 700.
    if (total > m_capacity - m_pending) {
        // Large pieces go out with the buffer in front of them, without being copied.
        if (total >= m_capacity / 2) return WriteOut(parts, count, 555);
        // Leaves the buffer empty, and total is below half its capacity, so the copies below
        // cannot overrun it.
        WriteOut(nullptr, 0, 555);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (parts[i].size) std::memcpy(m_buffer + m_pending, parts[i].data, parts[i].size);
        m_pending += parts[i].size;
    }
}

void CFileWriter::Write(const void* src, uint32_t len) {
    const Span one{src, len};
    WriteV(&one, 1);
}

void CFileWriter::Seek(int64_t offset, int32_t origin) {
    if (m_fd < 0) FailSeek(533, EBADF);
    // Pending bytes belong at the old offset and would land at the new one if the descriptor moved
    // first.
    if (m_pending) WriteOut(nullptr, 0, 533);
    const off_t r = lseek(m_fd, static_cast<off_t>(offset), origin);
    if (r < 0) FailSeek(533, errno);
    m_position = static_cast<uint64_t>(r);
}

// Hands the buffer to the kernel; it does not force the data onto the disk.
void CFileWriter::Flush() {
    if (m_fd < 0) FailWrite(539, EBADF);
    if (m_pending) WriteOut(nullptr, 0, 539);
}

void CFileWriter::Read(void*, uint32_t len) {
    if (len) FailEof(549, EBADF);  // opened for writing only
}

// ---- CFastFileReader ----

CFastFileReader::~CFastFileReader() {
    std::free(buffer);
    if (file) std::fclose(file);
}

// Opens the file and loads its first window at once, so a file no larger than capacity is held in
// memory whole.
int32_t CFastFileReader::Init(const wchar_t* path) {
    Close();
    std::free(buffer);
    buffer = nullptr;
    const std::string p = WideToUtf8(path);
    int err = 0;
    file = OpenRegularFile(p, false, err);
    if (!file) return err == EINVAL ? MP4_ERR_ARGUMENT : MapErrno(err);
    if (fseeko(file, 0, SEEK_END) != 0) {
        const int err = errno;
        Close();
        return MapErrno(err);
    }
    file_size = ftello(file);
    if (file_size < 0) file_size = 0;
    if (static_cast<uint64_t>(file_size) < capacity) capacity = static_cast<uint32_t>(file_size);
    fseeko(file, 0, SEEK_SET);
    // malloc(0) may return null, which would look like a failure for an empty file.
    buffer = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
    if (!buffer) {
        Close();
        return MapErrno(ENOMEM);
    }
    size_t got = capacity ? std::fread(buffer, 1, capacity, file) : 0;
    window_start = 0;
    // window_end is the offset of the last loaded byte, inclusive, so an empty file gives -1.
    window_end = static_cast<int64_t>(got) - 1;
    position = 0;
    state = -1;
    error = 0;
    return MP4_OK;
}

// Serves from the window and refills it when the request reaches beyond. len must not exceed
// capacity, because the whole request has to fit in one window.
void CFastFileReader::Read(void* dst, uint32_t len) {
    auto in_window = [&] {
        return position >= window_start &&
               static_cast<int64_t>(position + len) - 1 <= window_end;
    };
    if (len == 0) return;
    if (!in_window()) {
        // The window already reaches the end of the file, so a refill could add nothing.
        if (!file || window_end + 1 >= file_size) FailEof(667, kEndOfData);
        // Move the unread rest to the front and fill the remainder of the buffer.
        uint64_t keep = 0;
        if (static_cast<int64_t>(position) <= window_end) {
            // With a window of 0 to 99, position 90 and len 30, 10 bytes move to the front, up to
            // 90 new ones follow, and the window becomes 90 to 189.
            keep = static_cast<uint64_t>(window_end) + 1 - position;
            std::memmove(buffer, buffer + (position - window_start), keep);
        } else if (position > static_cast<uint64_t>(window_end + 1)) {
            // The cursor lies past the window, so the stream, which stands just behind the window,
            // is moved to it and nothing is kept.
            fseeko(file, static_cast<off_t>(position), SEEK_SET);
        }
        window_start = position;
        size_t got = std::fread(buffer + keep, 1, capacity - keep, file);
        window_end = static_cast<int64_t>(window_start + keep + got) - 1;
        if (!in_window()) FailEof(676, kEndOfData);
    }
    std::memcpy(dst, buffer + (position - window_start), len);
    position += len;
}

// Seeking, flushing and writing are refused with an exception.
void CFastFileReader::Seek(int64_t, int32_t) { FailSeek(649, ESPIPE); }
void CFastFileReader::Flush() { FailWrite(653, EBADF); }
void CFastFileReader::Write(const void*, uint32_t) { FailWrite(661, EBADF); }

bool CFastFileReader::Close() {
    state = 0;
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    return true;
}

// ---- CReadBufferPool ----

void ReleaseRefBuffer(RefBuffer* b) {
    if (!b) return;
    if (b->count <= 0) {  // already returned: never below 0, never returned twice
        b->count = 0;
        return;
    }
    // The last release hands the buffer back to its pool for reuse, so the caller must not touch
    // it afterwards. The pool has to outlive its buffers.
    if (--b->count == 0 && b->owner) b->owner->ReturnBuffer(b);
}

// Returns a buffer of at least sz bytes with one reference for the caller, preferring the one
// returned last. Its old bytes are not cleared. Failures are thrown as plain int values.
RefBuffer* CReadBufferPool::GetBuffer(uint32_t sz) {
    RefBuffer* b = nullptr;
    if (!free_list.empty()) {
        b = free_list.back();
        free_list.pop_back();
    } else {
        b = new (std::nothrow) RefBuffer;
        if (!b) throw 83;
        b->owner = this;
        // Counts buffers created, not buffers in use; reuse leaves it unchanged.
        ++outstanding;
    }
    if (b->capacity < sz) {
        auto* p = static_cast<uint8_t*>(std::realloc(b->data, sz));
        if (!p) {
            // The buffer goes back to the list empty but consistent, so it stays usable and the
            // destructor still finds it.
            std::free(b->data);
            b->data = nullptr;
            b->capacity = 0;
            free_list.push_back(b);
            throw 33;
        }
        b->data = p;
        b->capacity = sz;
    }
    ++b->count;
    return b;
}

void CReadBufferPool::ReturnBuffer(RefBuffer* b) { free_list.push_back(b); }

CReadBufferPool::~CReadBufferPool() {
    for (RefBuffer* b : free_list) {
        std::free(b->data);
        delete b;
        --outstanding;
    }
    // Each buffer on the free list lowered the count, so a remainder means some were never
    // released; they are reported, not freed.
    if (outstanding != 0) std::printf("\n!!! Memory LEAK in CReadBufferPool !\n\n");
}
