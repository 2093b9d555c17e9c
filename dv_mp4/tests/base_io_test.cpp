/*
 * Checks the stream classes, the buffer pool and the path conversions against exact sizes,
 * positions and error codes. Failures are observed in two ways: Init returns a result code, while
 * reads, writes and seeks throw an exception whose code ThrownCode extracts. Several tests also
 * check the state field after a failure, and use a fresh object for each failing case so that one
 * error cannot affect the next. File tests work in temporary folders, apart from two fixed paths
 * that provoke a missing file and a full disk.
 */
#include "BaseIO.h"
#include "Mp4Log.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>

using namespace mp4test;

namespace {

// Returns the code of a library exception, or -1 if nothing was thrown. Checks against "not -1"
// therefore accept any code. Other exception types are not caught and fail the test by themselves.
int ThrownCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const jx_mp4_exception& e) {
        return e.code;
    }
    return -1;
}

TEST(BufferIO, GrowsToTwiceTheNeedRoundedToOneKiB) {
    struct Case {
        uint32_t first, second;
        // Capacity is twice the needed size, rounded up to 1024: 1025 gives 2050 and then 3072. In
        // the case 1000 + 25 the first write already yields 2048, so the second one fits; in 1 +
        // 1024 the block of 1024 is too small and grows for 1025 bytes.
        uint64_t capacity;
    } cases[] = {{1, 0, 1024}, {1025, 0, 3072}, {1000, 25, 2048}, {1, 1024, 3072}, {512, 0, 1024}, {513, 0, 2048}};
    for (const auto& c : cases) {
        CBufferIO b;
        b.Attach(nullptr, 0);
        std::vector<uint8_t> bytes(c.first + c.second, 0x5A);
        b.Write(bytes.data(), c.first);
        if (c.second) b.Write(bytes.data(), c.second);
        EXPECT_EQ(b.Capacity(), c.capacity) << c.first << "+" << c.second;
        EXPECT_EQ(b.Size(), uint64_t{c.first} + c.second);
        EXPECT_EQ(0, std::memcmp(b.Data(), bytes.data(), bytes.size()));
    }
}

TEST(BufferIO, SeekStaysWithinTheContentAndFailsWithoutMoving) {
    CBufferIO b;
    b.Attach(nullptr, 0);
    const char text[] = "0123456789";
    b.Write(text, 10);
    b.Seek(10, 0);
    EXPECT_EQ(b.Tell(), 10u);
    // Origins follow fseek: 0 is the start, 1 the current position and 2 the end. This step goes
    // from 10 to 6, and the next one from the end back to 0.
    b.Seek(-4, 1);
    EXPECT_EQ(b.Tell(), 6u);
    b.Seek(-10, 2);
    EXPECT_EQ(b.Tell(), 0u);

    struct Bad {
        int64_t off;
        // Each target lies one byte outside the content of 10 bytes. The position is 0 when they
        // run, so origins 0 and 1 lead to the same targets.
        int32_t origin;
    } bad[] = {{11, 0}, {-1, 0}, {11, 1}, {-1, 1}, {1, 2}, {-11, 2}};
    for (const auto& c : bad) {
        // A failed seek leaves state at 1, so each case gets its own buffer.
        CBufferIO s;
        s.Attach(nullptr, 0);
        s.Write(text, 10);
        s.Seek(0, 0);
        EXPECT_EQ(ThrownCode([&] { s.Seek(c.off, c.origin); }), EINVAL) << c.off << "/" << c.origin;
        EXPECT_EQ(s.Tell(), 0u);
        EXPECT_EQ(s.state, 1);
    }
    // Reading past the content fails; a read within it copies.
    b.Seek(8, 0);
    char out[4] = {};
    b.Read(out, 2);
    EXPECT_EQ(std::string(out, 2), "89");
    EXPECT_NE(ThrownCode([&] { b.Read(out, 1); }), -1);
}

// The buffer is attached to another buffer as its sink, so what Flush passes on can be counted.
// Size and position return to 0 while the capacity of 64 stays, so the block can be filled again.
TEST(BufferIO, FlushHandsTheContentToAnOpenSinkAndKeepsTheBlock) {
    CBufferIO sink;
    sink.Attach(nullptr, 0);
    CBufferIO b;
    b.Attach(&sink, 64);
    b.Write("abc", 3);
    b.Flush();
    EXPECT_EQ(sink.Size(), 3u);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Tell(), 0u);
    EXPECT_EQ(b.Capacity(), 64u);

    // A sink in its error state: the content is discarded without a write.
    b.Write("def", 3);
    sink.state = 1;
    b.Flush();
    EXPECT_EQ(sink.Size(), 3u);
    EXPECT_EQ(b.Size(), 0u);
}

TEST(BufferIO, GrowthBeyondTwoGiBFailsAndEmptiesTheBuffer) {
    CBufferIO b;
    b.Attach(nullptr, 0);
    b.Write("x", 1);
    // 0x80000000 is exactly 2 GiB. The failed request also drops the block that was already there,
    // so the earlier byte is gone.
    EXPECT_EQ(ThrownCode([&] { b.Reserve(0x80000000u); }), ENOMEM);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Tell(), 0u);
    EXPECT_EQ(b.state, 1);
}

class FastReader : public ::testing::Test {
protected:
    std::wstring Make(size_t n) {
        std::vector<uint8_t> bytes(n);
        // Byte i holds i modulo 256, so a lost, repeated or misplaced byte after a refill shows up
        // at its index.
        std::iota(bytes.begin(), bytes.end(), uint8_t{0});
        auto p = dir / ("f" + std::to_string(n));
        WriteFile(p, bytes);
        return p.wstring();
    }
    TempDir dir;
};

TEST_F(FastReader, EmptyFileEndsAtTheFirstRead) {
    CFastFileReader r;
    // Opening an empty file succeeds; the end is reported only by the first read.
    ASSERT_EQ(r.Init(Make(0).c_str()), 0);
    uint8_t b;
    EXPECT_EQ(ThrownCode([&] { r.Read(&b, 1); }), kEndOfData);
}

TEST_F(FastReader, DeliversEveryByteThroughRefillsAndEndsWith1000) {
    struct Case {
        size_t file;
        // The pair 41 and 8 leaves one byte that no full read can deliver. A window of 7 with
        // reads of 3 makes reads straddle a refill, and the large window holds its whole file at
        // once.
        uint32_t capacity, chunk;
    } cases[] = {{100, 0x1800000, 4}, {40, 16, 8}, {41, 16, 8}, {1000, 7, 3}};
    for (const auto& c : cases) {
        CFastFileReader r;
        // Set before Init so that the window is in place from the first read.
        r.capacity = c.capacity;
        ASSERT_EQ(r.Init(Make(c.file).c_str()), 0);
        std::vector<uint8_t> got;
        uint8_t buf[16];
        size_t reads = 0;
        while (got.size() + c.chunk <= c.file) {
            r.Read(buf, c.chunk);
            got.insert(got.end(), buf, buf + c.chunk);
            ++reads;
        }
        EXPECT_EQ(reads, c.file / c.chunk);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << c.file << " @" << i;
        // A short tail is not delivered in part: with 41 bytes, five reads return 40, the sixth
        // throws and Tell stays at 40.
        EXPECT_EQ(ThrownCode([&] { r.Read(buf, c.chunk); }), kEndOfData);
        EXPECT_EQ(r.Tell(), got.size());
    }
}

TEST_F(FastReader, ReadLongerThanTheWindowFailsAndWritesAreRefused) {
    CFastFileReader r;
    r.capacity = 8;
    ASSERT_EQ(r.Init(Make(64).c_str()), 0);
    uint8_t buf[16];
    // The file has 64 bytes, so it is the window of 8 that cannot hold a read of 9. The error is
    // the same as at the end of the data.
    EXPECT_EQ(ThrownCode([&] { r.Read(buf, 9); }), kEndOfData);
    // A separate reader, so that the refusal comes from the write itself and not from the failed
    // read above.
    CFastFileReader w;
    ASSERT_EQ(w.Init(Make(4).c_str()), 0);
    EXPECT_NE(ThrownCode([&] { w.Write(buf, 1); }), -1);
    EXPECT_NE(ThrownCode([&] { w.Seek(0, 0); }), -1);
}

TEST(FileIO, MissingFileLogsAndMapsENOENT) {
    // The logger must exist before the failing open, and older lines are cleared so that the match
    // below comes from this test.
    mp4log::EnsureLogger();
    mp4log::ClearCaptured();
    CFileReader r;
    EXPECT_EQ(r.Init(L"/nonexistent-folder/x.mp4"), 12);
    EXPECT_TRUE(mp4log::HasLine("open file failed, error:", spdlog::level::err));
    EXPECT_FALSE(r.IsOpen());
    CFastFileReader f;
    EXPECT_EQ(f.Init(L"/nonexistent-folder/x.mp4"), 12);
}

TEST(FileIO, WriterPatchAndAppendWriterRoundTrip) {
    TempDir dir;
    const auto p = (dir / "a.bin").wstring();
    {
        CFileWriter w;
        ASSERT_EQ(w.Init(p.c_str()), 0);
        w.Write("hello world", 11);
        w.Seek(0, 0);
        w.Write("J", 1);
        w.Seek(0, 2);
        // Replacing the first byte did not lengthen the file, so the end is still at 11.
        EXPECT_EQ(w.Tell(), 11u);
        w.Close();
    }
    {
        CAppendFileWriter a;
        ASSERT_EQ(a.Init(p.c_str()), 0);
        // Despite the class name, writing happens at the position set by Seek and replaces what is
        // there. The closing brace destroys the writer before the file is read back.
        a.Seek(6, 0);
        a.Write("W", 1);
    }
    CFileReader r;
    ASSERT_EQ(r.Init(p.c_str()), 0);
    char buf[12] = {};
    r.Read(buf, 11);
    EXPECT_STREQ(buf, "Jello World");
    EXPECT_NE(ThrownCode([&] { r.Read(buf, 1); }), -1);
    EXPECT_EQ(r.state, 1);
    // An existing file cannot be opened "rb+" when it is missing.
    CAppendFileWriter missing;
    EXPECT_EQ(missing.Init((dir / "none").wstring().c_str()), 12);
}

TEST(FileIO, FullDiskEntersTheErrorStateWithENOSPC) {
    CFileWriter w;
    // On Linux every write to this device fails with ENOSPC, but opening it works. Buffering can
    // delay the error, so the loop sends 4 MiB (64 blocks of 64 KiB) and then flushes.
    ASSERT_EQ(w.Init(L"/dev/full"), 0);
    std::vector<uint8_t> block(1 << 16, 1);
    int code = ThrownCode([&] {
        for (int i = 0; i < 64; ++i) w.Write(block.data(), static_cast<uint32_t>(block.size()));
        w.Flush();
    });
    EXPECT_EQ(code, ENOSPC);
    EXPECT_EQ(w.state, 1);
    EXPECT_EQ(w.error, ENOSPC);
    EXPECT_EQ(MapErrno(w.error), 16);
}

TEST(FileIO, ErrorNumbersMapToResultCodes) {
    struct Case {
        // Errors without a code of their own, such as EIO and also 0, map to 1. The end of the
        // data maps to 0, so it does not count as a failure.
        int err, result;
    } cases[] = {{EPERM, 11}, {ENOENT, 12}, {EACCES, 13}, {EBUSY, 14}, {EMFILE, 15},
                 {ENOSPC, 16}, {EROFS, 17}, {kEndOfData, 0}, {EIO, 1},  {0, 1}};
    for (const auto& c : cases) EXPECT_EQ(MapErrno(c.err), c.result) << c.err;
}

TEST(ReadBufferPool, ReusesTheLastReturnedRecordAndReportsLeaks) {
    {
        CReadBufferPool pool;
        RefBuffer* a = pool.GetBuffer(10);
        RefBuffer* b = pool.GetBuffer(100);
        EXPECT_EQ(pool.Outstanding(), 2u);
        ReleaseRefBuffer(a);
        ReleaseRefBuffer(b);
        // The record released last comes back first, and its 100 bytes already cover the 50
        // requested, so its capacity stays.
        RefBuffer* c = pool.GetBuffer(50);
        EXPECT_EQ(c, b);  // last in, first out
        EXPECT_EQ(c->capacity, 100u);
        // The remaining record had 10 bytes and has to grow; it gets 20 exactly, without the
        // doubling seen in CBufferIO.
        RefBuffer* d = pool.GetBuffer(20);
        EXPECT_EQ(d, a);
        EXPECT_EQ(d->capacity, 20u);  // grown to exactly the size
        ReleaseRefBuffer(c);
        ReleaseRefBuffer(d);
        ReleaseRefBuffer(d);  // a count never goes below 0
        EXPECT_EQ(d->count, 0);
    }
    // Capture starts after the first pool is gone, so only the second pool can add to the text.
    testing::internal::CaptureStdout();
    RefBuffer* held = nullptr;
    {
        CReadBufferPool pool;
        held = pool.GetBuffer(8);
        // Returned at once, so just one of the two records is still held when the pool is
        // destroyed, and one report is expected.
        ReleaseRefBuffer(pool.GetBuffer(8));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The data block is released with free and the record with delete, and the block goes first
    // because its pointer is inside the record.
    std::free(held->data);  // the pool does not free records still held
    delete held;
    size_t n = 0;
    for (size_t p = out.find("Memory LEAK in CReadBufferPool"); p != std::string::npos;
         p = out.find("Memory LEAK in CReadBufferPool", p + 1))
        ++n;
    EXPECT_EQ(n, 1u);
}

TEST(Paths, WideAndUtf8RoundTripAndInvalidUtf8IsRefused) {
    // Mixes characters that take one, two and three bytes in UTF-8, so each of these lengths is
    // converted both ways.
    const wchar_t* w = L"/tmp/caf\u00e9/\u5f55\u50cf.mp4";
    std::wstring back;
    ASSERT_TRUE(Utf8ToWide(WideToUtf8(w).c_str(), back));
    EXPECT_EQ(back, w);
    // 0xC3 starts a two-byte sequence and needs a second byte from 0x80 to 0xBF; 0x28 is outside
    // that range.
    EXPECT_FALSE(Utf8ToWide("\xC3\x28", back));
    EXPECT_FALSE(Utf8ToWide("\xC0\x80", back));  // overlong
}

}  // namespace
