// Byte streams of the muxer library: the stream interface, the growable memory buffer, the FILE-based readers and
// writers, the read-ahead reader and the pool of reference-counted read buffers. Failed operations throw
// jx_mp4_exception after putting the stream into its error state.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>
#include <string>

// The I/O error: the C library error number at the failure (1000 = normal end of data of the read-ahead reader).
class jx_mp4_exception {
public:
    explicit jx_mp4_exception(int32_t c) : code(c) {}
    int32_t code;
};

constexpr int32_t kEndOfData = 1000;

// Maps a C library error number (or the end-of-data code) to a library result code.
int32_t MapErrno(int32_t err);

// Wide-character path handling: the library keeps paths as wchar_t at its interface and as UTF-8 inside.
std::string WideToUtf8(const wchar_t* path);
// Converts UTF-8 to wide characters; false on invalid UTF-8.
bool Utf8ToWide(const char* text, std::wstring& out);
// Thread-safe text of an error number.
std::string ErrText(int err);
// Opens an existing regular file for reading (or reading and writing), close-on-exec. A FIFO, device or folder is
// refused with EINVAL in err without blocking; other failures leave the open's errno in err.
FILE* OpenRegularFile(const std::string& path, bool write, int& err);

// One piece of a gathered write.
struct Span {
    const void* data;
    uint32_t size;
};

class IBaseIO {
public:
    virtual ~IBaseIO() = default;
    virtual bool Close();
    virtual uint64_t Tell() = 0;
    virtual void Seek(int64_t offset, int32_t origin) = 0;
    virtual void Flush() = 0;
    virtual bool IsLocal() { return true; }
    virtual void Read(void* dst, uint32_t len) = 0;
    virtual void Write(const void* src, uint32_t len) = 0;
    // The pieces one after the other, as that many Write calls would put them.
    virtual void WriteV(const Span* parts, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            if (parts[i].size) Write(parts[i].data, parts[i].size);
    }

    bool IsOpen() const { return state == -1; }

    int32_t state = 0;  // -1 open, 0 closed, 1 error
    int32_t error = 0;  // errno when the stream entered the error state

protected:
    // Enters the error state, prints the diagnostic line and throws.
    [[noreturn]] void FailWrite(int line, int err);
    [[noreturn]] void FailSeek(int line, int err);
    [[noreturn]] void FailEof(int line, int code);
};

class CBufferIO : public IBaseIO {
public:
    CBufferIO() = default;
    ~CBufferIO() override;
    CBufferIO(const CBufferIO&) = delete;
    CBufferIO& operator=(const CBufferIO&) = delete;

    void Attach(IBaseIO* sink, uint64_t capacity);
    virtual void Reserve(uint32_t len);

    bool Close() override;
    uint64_t Tell() override { return position; }
    void Seek(int64_t offset, int32_t origin) override;
    void Flush() override;
    void Read(void* dst, uint32_t len) override;
    void Write(const void* src, uint32_t len) override;

    const uint8_t* Data() const { return data; }
    uint64_t Size() const { return size; }
    uint64_t Capacity() const { return capacity; }
    IBaseIO* Sink() const { return sink; }

private:
    uint8_t* data = nullptr;
    uint64_t capacity = 0;
    uint64_t size = 0;
    uint64_t position = 0;
    IBaseIO* sink = nullptr;
};

// Counts the bytes written to it (with seeks inside what was written), for sizes needed before the bytes are.
class CCountIO : public IBaseIO {
public:
    CCountIO() { state = -1; }
    uint64_t Tell() override { return position; }
    void Seek(int64_t offset, int32_t origin) override;
    void Flush() override {}
    void Read(void* dst, uint32_t len) override;
    void Write(const void*, uint32_t len) override {
        position += len;
        if (position > size) size = position;
    }
    uint64_t Size() const { return size; }

private:
    uint64_t position = 0;
    uint64_t size = 0;
};

class IFileIO : public IBaseIO {
public:
    // Opens the stream on the path; returns a library result code.
    virtual int32_t Init(const wchar_t* path, int32_t arg1 = 0, int32_t arg2 = 0) = 0;
};

class IFileIOBase : public IFileIO {
public:
    ~IFileIOBase() override;
    bool Close() override;
    uint64_t Tell() override;
    void Seek(int64_t offset, int32_t origin) override;
    void Flush() override;
    void Read(void* dst, uint32_t len) override;
    void Write(const void* src, uint32_t len) override;
    FILE* File() const { return file; }

protected:
    int32_t Open(const wchar_t* path, const char* mode, const char* func, bool log);
    FILE* file = nullptr;
};

// Reading of an existing regular file ("rb"); a FIFO, device or folder is refused with result 4.
class CFileReader : public IFileIOBase {
public:
    int32_t Init(const wchar_t* path, int32_t = 0, int32_t = 0) override;
};

// Read and write of an existing regular file ("rb+"), used to patch a media file in place.
class CAppendFileWriter : public IFileIOBase {
public:
    int32_t Init(const wchar_t* path, int32_t = 0, int32_t = 0) override;
};

// A new file ("wb"; an existing file of that name is replaced), written through a buffer of its own: small writes
// are gathered until the buffer is full, larger ones go to the file together with what is buffered in one writev,
// without a copy. Flush hands everything buffered to the operating system; Seek flushes first.
class CFileWriter : public IFileIO {
public:
    explicit CFileWriter(uint32_t buffer_size = 1u << 20) : m_capacity(buffer_size) {}
    ~CFileWriter() override;
    CFileWriter(const CFileWriter&) = delete;
    CFileWriter& operator=(const CFileWriter&) = delete;

    int32_t Init(const wchar_t* path, int32_t = 0, int32_t = 0) override;
    bool Close() override;
    uint64_t Tell() override { return m_position + m_pending; }
    void Seek(int64_t offset, int32_t origin) override;
    void Flush() override;
    void Read(void* dst, uint32_t len) override;
    void Write(const void* src, uint32_t len) override;
    void WriteV(const Span* parts, uint32_t count) override;
    int Fd() const { return m_fd; }

private:
    // Writes the buffer and then the parts, all of them, with as few system calls as the kernel allows.
    void WriteOut(const Span* parts, uint32_t count, int line);
    int m_fd = -1;
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity;
    uint32_t m_pending = 0;   // bytes in the buffer, to be written at m_position
    uint64_t m_position = 0;  // file position of the first buffered byte
    std::vector<iovec> m_iov;
};

// Forward-only reader with a read-ahead window over an existing regular file (others: result 4).
class CFastFileReader : public IBaseIO {
public:
    ~CFastFileReader() override;
    virtual int32_t Init(const wchar_t* path);
    bool Close() override;
    uint64_t Tell() override { return position; }
    void Seek(int64_t offset, int32_t origin) override;
    void Flush() override;
    void Read(void* dst, uint32_t len) override;
    void Write(const void* src, uint32_t len) override;

    uint32_t capacity = 0x1800000;  // set by the owner before Init
    int64_t FileSize() const { return file_size; }

private:
    uint64_t position = 0;
    uint64_t window_start = 0;
    int64_t window_end = -1;
    int64_t file_size = 0;
    uint8_t* buffer = nullptr;
    FILE* file = nullptr;
};

struct RefBuffer;

class IRefBufferSink {
public:
    virtual void ReturnBuffer(RefBuffer* buffer) = 0;

protected:
    ~IRefBufferSink() = default;
};

struct RefBuffer {
    int32_t count = 0;
    IRefBufferSink* owner = nullptr;
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
};

// Drops one reference; the holder that brings the count to 0 hands the record back to its pool.
void ReleaseRefBuffer(RefBuffer* buffer);

class CReadBufferPool : public IRefBufferSink {
public:
    CReadBufferPool() = default;
    CReadBufferPool(const CReadBufferPool&) = delete;
    CReadBufferPool& operator=(const CReadBufferPool&) = delete;
    ~CReadBufferPool();
    RefBuffer* GetBuffer(uint32_t size);
    void ReturnBuffer(RefBuffer* buffer) override;
    uint32_t Outstanding() const { return outstanding; }

private:
    std::list<RefBuffer*> free_list;
    uint32_t outstanding = 0;
};
