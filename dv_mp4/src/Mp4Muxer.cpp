/*
 * Writes an MP4 or QuickTime file while frames arrive: header boxes first, then media bytes inside
 * mdat, with the offset, size and timing of samples collected for the movie box. Create comes
 * first, a track is set up before its frames, and Close finishes the sizes and the index. The
 * sample writers share m_data_pos, the running file offset. Annex B video is split into NAL units
 * and stored with length prefixes. Optionally an .info side file receives matching records, and
 * safe mode keeps a complete movie box ahead of the growing data.
 */
#include "Mp4Muxer.h"

#include "CodecConfig.h"
#include "Mp4Log.h"
#include "SideFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace box;

namespace {

constexpr size_t kMaxPath = 1024;

// The steady clock does not jump when the system time is set, so differences between two calls are
// usable as durations; the value itself is no time of day.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Compares just the last four characters and ignores case, so "clip.MOV" matches and "clip.mp4"
// does not. The answer selects the brands in ftyp and the type of the placeholder box.
bool IsQuickTimePath(const std::wstring& path) {
    if (path.size() < 4) return false;
    const std::wstring ext = path.substr(path.size() - 4);
    return ext[0] == L'.' && std::towlower(ext[1]) == L'm' && std::towlower(ext[2]) == L'o' &&
           std::towlower(ext[3]) == L'v';
}

// ---- external writer ----

bool ExternalWriter::Close() {
    // The state field is 0 when closed, -1 after a successful Init and 1 after a failed transfer.
    // Dropping the table below means a second Close does not call the callback again, and later
    // reads and writes return without doing anything.
    state = 0;
    if (m_table && m_table->close) m_table->close(m_user);
    m_table = nullptr;
    m_user = nullptr;
    return true;
}

// A missing callback and a negative answer both read as offset 0, so a caller cannot tell them
// from the real start of the stream.
uint64_t ExternalWriter::Tell() {
    if (!m_table || !m_table->tell) return 0;
    const int64_t p = m_table->tell(m_user);
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

void ExternalWriter::Seek(int64_t offset, int32_t origin) {
    if (m_table && m_table->seek) m_table->seek(m_user, offset, origin);
}

void ExternalWriter::Flush() {
    if (m_table && m_table->flush) m_table->flush(m_user);
}

// The callback must return exactly 1 for success. errno is cleared first so that a value found
// afterwards comes from this call; a callback that fails without setting it is reported as EIO.
// The failure is stored in state and error before the throw, which lets OutputState report it on
// later calls.
void ExternalWriter::Read(void* dst, uint32_t len) {
    if (!m_table) return;
    errno = 0;
    if (!m_table->read || m_table->read(m_user, dst, len) != 1) {
        const int err = errno ? errno : EIO;
        std::printf("ExternalWriter : Error - read of %u bytes failed: %s\n", len, ErrText(err).c_str());
        state = 1;
        error = err;
        throw jx_mp4_exception(err);
    }
}

// Follows the same contract as Read: 1 is success, and anything else marks the stream as failed
// and throws the errno value, or EIO.
void ExternalWriter::Write(const void* src, uint32_t len) {
    if (!m_table) return;
    errno = 0;
    if (!m_table->write || m_table->write(m_user, src, len) != 1) {
        const int err = errno ? errno : EIO;
        std::printf("ExternalWriter : Error - write of %u bytes failed: %s\n", len, ErrText(err).c_str());
        state = 1;
        error = err;
        throw jx_mp4_exception(err);
    }
}

// The open callback receives the address of m_user, so it can store its own handle there for the
// other callbacks. A zero return is a refusal and leaves state as it was.
int32_t ExternalWriter::Init(const wchar_t* path, int32_t arg1, int32_t arg2) {
    if (!m_table || !m_table->open || !m_table->open(&m_user, path, arg1, arg2)) return MP4_ERR_ARGUMENT;
    state = -1;
    return MP4_OK;
}

// ---- Annex-B split ----

namespace {
// First i in [from, last] with the start code 00 00 01 at data[i], or a value above last. Reads up to data[last + 2].
// Zero pairs followed by another byte are common in high-rate video (about one in 500 bytes), so the vector scans
// test all three bytes and stop only at a start code.
uint32_t FindStartCodeScalar(const uint8_t* data, uint32_t i, uint32_t last) {
    for (; i <= last; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return i;
}

#if defined(__x86_64__)
// Sixteen positions at a time: a start code at i makes (data[i] | data[i + 1] | (data[i + 2] ^ 1)) zero.
uint32_t FindStartCodeSse2(const uint8_t* data, uint32_t i, uint32_t last) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // Testing i <= last first keeps the unsigned subtraction from wrapping. The third load reads
    // up to data[i + 17], which is within the permitted data[last + 2] because at least 16
    // positions remain before last.
    while (i <= last && last - i >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        const __m128i hit = _mm_cmpeq_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_xor_si128(c, one)), zero);
        // Bit k of the mask stands for position i + k, so the lowest set bit is the first start
        // code. Bytes 05 00 00 01 at i set bit 1 and give i + 1.
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
        if (mask) return i + static_cast<uint32_t>(__builtin_ctz(mask));
        i += 16;
    }
    return FindStartCodeScalar(data, i, last);
}

// Thirty-two positions of the AVX2 scan: 0xFF where a start code begins.
__attribute__((target("avx2"), always_inline)) inline __m256i StartCodesAvx2(const uint8_t* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    return _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_xor_si256(c, _mm256_set1_epi8(1))),
                             _mm256_setzero_si256());
}

// The same, 64 positions at a time.
__attribute__((target("avx2"))) uint32_t FindStartCodeAvx2(const uint8_t* data, uint32_t i, uint32_t last) {
    // The furthest byte loaded is data[i + 65], inside the readable range while last - i is at
    // least 64. Shorter remainders go to the 16-byte scan, which passes its own tail to the scalar
    // loop.
    while (i <= last && last - i >= 64) {
        const __m256i p0 = StartCodesAvx2(data + i);
        const __m256i p1 = StartCodesAvx2(data + i + 32);
        const __m256i any = _mm256_or_si256(p0, p1);
        if (!_mm256_testz_si256(any, any)) {
            // The lower half is examined first, since a hit there precedes any hit in the upper
            // half. If m0 is zero, p1 must hold the hit, so its mask is not zero and __builtin_ctz
            // is defined.
            const auto m0 = static_cast<uint32_t>(_mm256_movemask_epi8(p0));
            if (m0) return i + static_cast<uint32_t>(__builtin_ctz(m0));
            return i + 32 + static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(_mm256_movemask_epi8(p1))));
        }
        i += 64;
    }
    return FindStartCodeSse2(data, i, last);
}

uint32_t FindStartCode(const uint8_t* data, uint32_t from, uint32_t last) {
    using Scan = uint32_t (*)(const uint8_t*, uint32_t, uint32_t);
    // The processor is asked once, on the first call; the static keeps the chosen function for
    // later calls, so the AVX2 code runs only where the instructions exist.
    static const Scan scan = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? Scan{FindStartCodeAvx2} : Scan{FindStartCodeSse2};
    }();
    return scan(data, from, last);
}
#else
uint32_t FindStartCode(const uint8_t* data, uint32_t from, uint32_t last) {
    return FindStartCodeScalar(data, from, last);
}
#endif
}  // namespace

// Splits an Annex B buffer into NAL units without their start codes. The slices point into data
// and are valid only as long as the caller's buffer. For 00 00 00 01 67 AA 00 00 00 01 68 BB the
// start codes are found at 1 and 7, giving two slices of two bytes at offsets 4 and 10. Bytes
// before the first start code are ignored.
bool CVideoFrameParser::Parse(const uint8_t* data, uint32_t size) {
    slices.clear();
    // Below four bytes there is no room for a start code and one payload byte, and size - 4 would
    // wrap around.
    if (!data || size < 4) return false;
    const uint8_t* open = nullptr;
    // Start codes 00 00 01 at positions 0 .. size - 4.
    const uint32_t last = size - 4;
    uint32_t p = 0;
    while (p <= last) {
        const uint32_t q = FindStartCode(data, p, last);
        if (q > last) break;
        if (open) {
            // One zero byte before a start code belongs to a four-byte start code.
            const uint32_t end = (q > 0 && data[q - 1] == 0) ? q - 1 : q;
            const auto begin = static_cast<uint32_t>(open - data);
            // Two start codes in a row enclose nothing, and such empty units are left out. Callers
            // rely on this when they read data[0] of a slice to get its type.
            if (end > begin) slices.push_back({end - begin, open});
        }
        open = data + q + 3;
        p = q + 3;
    }
    // The last unit has no start code behind it and runs to the end of the buffer.
    if (open && data + size > open) slices.push_back({static_cast<uint32_t>(data + size - open), open});
    return !slices.empty();
}

// ---- file header boxes ----

void CMp4FtypAtom::Write(IBaseIO& s) {
    Patch p(s, "ftyp");
    if (quicktime) {
        FourCC(s, "qt  ");
        U32(s, 0x20050300);
        FourCC(s, "qt  ");
    } else {
        FourCC(s, "isom");
        U32(s, 0x00000200);
        FourCC(s, "isom");
        FourCC(s, "iso2");
        FourCC(s, "mp41");
    }
    p.End();
}

// With an empty body the box is just its 8-byte header, written directly before mdat.
// PatchMdatSize may later overwrite it to gain room for a 64-bit size.
void CMp4FreeAtom::Write(IBaseIO& s) {
    WriteBox(s, quicktime ? "wide" : "free", [](IBaseIO&) {});
}

// Remembers where the header begins, because box sizes count from there and not from the payload.
// The large form puts 1 in the 32-bit field, which announces a 64-bit size behind the type. Both
// sizes are provisional until PatchMdatSize fills in the real one.
void CMp4MdatAtom::Write(IBaseIO& s) {
    start = s.Tell();
    if (large) {
        Header(s, 1, "mdat");
        U64(s, 1);
    } else {
        Header(s, 8, "mdat");
    }
}

// Sets the size so that mdat ends at the absolute offset end, choosing between three layouts. It
// leaves the stream positioned in the header, so callers must seek back before writing on.
void PatchMdatSize(IBaseIO& s, uint64_t start, bool large, uint64_t end) {
    if (!s.IsOpen()) return;
    if (large) {
        s.Seek(static_cast<int64_t>(start + 8), 0);
        U64(s, end - start);
    } else if (end - start <= 0xFFFFFFFFull || start < 8) {
        s.Seek(static_cast<int64_t>(start), 0);
        U32(s, static_cast<uint32_t>(end - start));
    } else {
        // Too large for 32 bits: the placeholder box before mdat and the mdat header become one 16-byte header,
        // written at once so that no reader ever finds half of it.
        uint8_t header[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
        // The size now counts from the placeholder. With start 36 and end 5000000036 the new
        // header lies at 28 and holds 5000000008. Its 16 bytes end at 44, where the payload
        // already began, so recorded sample offsets stay valid.
        const uint64_t size = end - (start - 8);
        for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
        s.Seek(static_cast<int64_t>(start - 8), 0);
        Bytes(s, header, sizeof header);
    }
}

// Used while recording continues, so the write position is saved and restored; otherwise the next
// sample would land in the header.
void CMp4MdatAtom::SetEnd(IBaseIO& s, uint64_t position) {
    if (!s.IsOpen()) return;
    const uint64_t saved = s.Tell();
    PatchMdatSize(s, start, large, position);
    s.Seek(static_cast<int64_t>(saved), 0);
}

// ---- muxer ----

CMp4Muxer::CMp4Muxer() = default;

// Does not finish the recording: the final movie box and the removal of the .info file belong to
// Close. Without a Close, an existing .info file stays on disk.
CMp4Muxer::~CMp4Muxer() {
    m_info.Close();
    if (m_lock_fd >= 0) close(m_lock_fd);
}

// Gate for the set-up and write calls. It separates an output that was never created, or was
// already closed, from one whose stream has failed; the latter yields its stored error on each
// call.
int CMp4Muxer::OutputState() {
    if (!m_output) {
        MP4_ERROR("file not open!");
        return MP4_ERR_NO_OUTPUT;
    }
    if (!m_output->IsOpen()) return MapErrno(m_output->error);
    return MP4_OK;
}

// Runs one write against the side file, and counts as success when that file is not open. A
// failure closes it and is returned once; later records are then skipped with MP4_OK, so trouble
// with the side file does not end the media recording. Flushing the output inside the callback is
// covered by the same handling.
template <typename F>
int CMp4Muxer::InfoRecord(F&& write) {
    if (!m_info.IsOpen()) return MP4_OK;
    try {
        write(static_cast<IBaseIO&>(m_info));
    } catch (const jx_mp4_exception& e) {
        m_info.Close();
        return MapErrno(e.code);
    } catch (...) {
        m_info.Close();
        return MP4_ERR_FAILED;
    }
    return MP4_OK;
}

// Opens the side file first, so that its flags record precedes all others, then the output, then
// writes ftyp, the placeholder and mdat in that order. PatchMdatSize depends on the placeholder
// being directly before mdat. The failure paths undo what was opened up to that point.
int CMp4Muxer::Create(const wchar_t* path, int32_t arg1, int32_t arg2, int flags, int io_mode,
                      const mp4_io_callbacks* callbacks) {
    m_data_pos = 0;
    MP4_INFO("mp4 flag is {}", flags);
    m_safe = (flags & MP4_FLAG_SAFE_MODE) != 0;
    if (m_safe) MP4_INFO("safe mode open");
    m_fast_header = (flags & MP4_FLAG_FAST_HEADER) != 0;
    MP4_INFO(m_fast_header ? "fast header write enabled" : "fast header write disabled");
    if (!path) return MP4_ERR_ARGUMENT;
    const std::wstring wpath(path);

    if (flags & MP4_FLAG_INFO_FILE) {
        // Six characters are reserved for ".info" and a terminator: a path of 1018 characters
        // passes and one of 1019 is refused.
        if (wpath.size() + 6 > kMaxPath) return MP4_ERR_ARGUMENT;
        m_info_path = wpath + L".info";
        int rc = m_info.Init(m_info_path.c_str());
        if (rc != MP4_OK) {
            // Cleared before Close, which would otherwise delete the file at this path although it
            // was not opened here.
            m_info_path.clear();
            Close();
            return rc;
        }
        rc = InfoRecord([&](IBaseIO& s) { side::WriteFlags(s, static_cast<uint8_t>(flags)); });
        if (rc != MP4_OK) {
            m_info.Close();
            unlink(WideToUtf8(m_info_path.c_str()).c_str());
            m_info_path.clear();
            return rc;
        }
    }
    m_path = wpath;

    switch (io_mode) {
    case MP4_IO_FILE: {
        auto writer = std::make_unique<CFileWriter>();
        const int rc = writer->Init(path, arg1, arg2);
        if (rc != MP4_OK) {
            MP4_ERROR("init CFileWriter writer failed");
            // No output exists yet, so Close skips the boxes, sees no error and also removes the
            // .info file.
            Close();
            return rc;
        }
        // Held while recording, so that a repair cannot cut the file under the muxer.
        m_lock_fd = open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
        // LOCK_NB makes a conflicting lock fail at once instead of blocking Create, and recording
        // goes on without the lock in that case. The lock belongs to this separate descriptor and
        // lasts until m_lock_fd is closed.
        if (m_lock_fd >= 0) flock(m_lock_fd, LOCK_SH | LOCK_NB);
        m_output = std::move(writer);
        break;
    }
    case MP4_IO_DIRECT:
        MP4_ERROR("windows platform do not support direct io");
        Close();
        return MP4_ERR_UNSUPPORTED;
    case MP4_IO_EXTERNAL: {
        if (!callbacks) {
            MP4_ERROR("error: pFunc should not be null when use external io mode");
            Close();
            return MP4_ERR_ARGUMENT;
        }
        auto writer = std::make_unique<ExternalWriter>(callbacks);
        if (writer->Init(path, arg1, arg2) != 0) {
            MP4_ERROR("init external writer failed");
            Close();
            return MP4_ERR_ARGUMENT;
        }
        m_output = std::move(writer);
        break;
    }
    default: Close(); return MP4_ERR_UNSUPPORTED;
    }

    m_quicktime = IsQuickTimePath(wpath);
    m_ftyp = std::make_unique<CMp4FtypAtom>();
    m_free = std::make_unique<CMp4FreeAtom>();
    m_mdat = std::make_unique<CMp4MdatAtom>();
    m_mdat->large = (flags & MP4_FLAG_LARGE_FILE) != 0;
    // The movie box works on raw pointers; m_output and m_fast_buffer keep the ownership and must
    // outlive its writes. In fast-header mode its stream is the memory buffer attached to the
    // output.
    if (m_fast_header) {
        m_fast_buffer = std::make_unique<CBufferIO>();
        m_fast_buffer->Attach(m_output.get(), 0);
        m_moov = std::make_unique<CMp4MoovAtom>(m_fast_buffer.get(), true, m_output.get());
    } else {
        m_moov = std::make_unique<CMp4MoovAtom>(m_output.get(), false, nullptr);
    }
    // Sample data past 4 GB needs 64-bit chunk offsets as well as the 64-bit mdat size, so one
    // flag turns on both.
    if (flags & MP4_FLAG_LARGE_FILE) m_moov->SetCo64(true);
    if (flags & MP4_FLAG_64BIT_TIMES) m_moov->EnableVersion1();
    m_ftyp->quicktime = m_quicktime;
    m_free->quicktime = m_quicktime;
    m_moov->SetQuickTime(m_quicktime);
    m_moov->SetKeysForm(true);
    try {
        m_ftyp->Write(*m_output);
        m_free->Write(*m_output);
        m_mdat->Write(*m_output);
    } catch (const jx_mp4_exception& e) {
        const int rc = MapErrno(e.code);
        Close();
        return rc;
    }
    // Comes after the header boxes because mdat's start is known only once it is written. The
    // output is flushed ahead of the side file, so a recorded position refers to a header already
    // handed on.
    int rc = InfoRecord([&](IBaseIO& s) {
        side::WriteMdatPosition(s, static_cast<uint32_t>(m_mdat->start));
        m_output->Flush();
        s.Flush();
    });
    if (rc != MP4_OK) {
        Close();
        return rc;
    }
    // Taken after the headers, this is the offset of the first sample. From here on the writers
    // add the bytes they wrote instead of asking the stream.
    m_data_pos = m_output->Tell();
    return MP4_OK;
}

// Checks a track before any state depends on it; both SetVideoTrack and GetVideoCodecData go
// through here. ProRes needs only a kind from 0 to 5. The other codecs need SPS and PPS, and a
// negative size, which GetVideoCodecData uses for an oversized set, is refused.
int ValidateVideoTrack(uint32_t codec, const mp4_param_set& vps, const mp4_param_set& sps, const mp4_param_set& pps,
                       int32_t prores_kind) {
    if (codec == MP4_VIDEO_PRORES) {
        if (prores_kind < 0 || prores_kind > 5) {
            MP4_ERROR("invalid prores format {}", prores_kind);
            return MP4_ERR_ARGUMENT;
        }
        return MP4_OK;
    }
    if (sps.size < 0 || pps.size < 0 || (codec == MP4_VIDEO_HEVC && vps.size < 0) || !sps.data || !pps.data) {
        MP4_ERROR("invalid video parameter sets");
        return MP4_ERR_ARGUMENT;
    }
    if (codec == MP4_VIDEO_H264) {
        // An SPS must reach beyond its NAL header byte and the three bytes of profile, constraints
        // and level that follow it.
        if (sps.size <= 3 || pps.size == 0) {
            MP4_ERROR("invalid sps({}) or pps({}) size", sps.size, pps.size);
            return MP4_ERR_ARGUMENT;
        }
        return MP4_OK;
    }
    // The parser is discarded afterwards; only its acceptance of each set counts. It references
    // the bytes without copying them, which is enough within this call.
    CHevcParamSetParser parser;
    const mp4_param_set* sets[] = {&vps, &sps, &pps};
    for (const auto* ps : sets) {
        if (!ps->data || !parser.AddNalUnit(ps->data, ps->size)) {
            MP4_ERROR("invalid hevc parameter set of {} bytes", ps->size);
            return MP4_ERR_ARGUMENT;
        }
    }
    return MP4_OK;
}

// Describes the track from the copies in m_video, not from the caller's buffers. The pointers in t
// refer to those vectors and are used only during this call. The 16-bit cast fits because sets
// enter m_video with a size of at most 32767.
int CMp4Muxer::InfoVideoTrack() {
    const int rc = InfoRecord([&](IBaseIO& s) {
        auto set = [](const std::vector<uint8_t>& ps) {
            return mp4_param_set{ps.data(), static_cast<int16_t>(ps.size())};
        };
        mp4_video_track t = m_video.Track();
        if (m_video.codec == MP4_VIDEO_PRORES) {
            t.prores_kind = m_video.prores_kind;
        } else {
            t.sps = set(m_video.sps);
            t.pps = set(m_video.pps);
            t.vps = set(m_video.vps);
        }
        side::WriteVideoTrack(s, t);
        // Track records are rare and needed by every repair: they reach the file at once.
        m_output->Flush();
        s.Flush();
    });
    return rc;
}

// Works in two ways. With all parameter sets given, the track is validated, copied and announced
// at once. If a required set has size 0, only the timing, codec and dimensions are kept, and
// WriteVideoFrame looks for the sets in the stream.
int CMp4Muxer::SetVideoTrack(const mp4_video_track* t) {
    int rc = OutputState();
    if (rc) return rc;
    if (!t) return MP4_ERR_ARGUMENT;
    if (t->codec > 2) {
        MP4_ERROR("invalid codec type {}", t->codec);
        // An accepted track keeps its NAL handler, so a refused second call does not stop its
        // frames from being written.
        if (!m_video_set) m_nal.reset();
        return MP4_ERR_VIDEO_CODEC;
    }
    // A recording has one video track: a second set-up would leave the side file with two track records.
    if (m_video_set) {
        MP4_ERROR("video track is already set up");
        return MP4_ERR_ARGUMENT;
    }
    bool ready = true;
    if (t->codec == MP4_VIDEO_H264) ready = t->sps.size != 0 && t->pps.size != 0;
    else if (t->codec == MP4_VIDEO_HEVC) ready = t->vps.size != 0 && t->sps.size != 0 && t->pps.size != 0;
    if (ready) {
        rc = ValidateVideoTrack(t->codec, t->vps, t->codec == MP4_VIDEO_PRORES ? mp4_param_set{} : t->sps, t->pps,
                           t->codec == MP4_VIDEO_PRORES ? t->prores_kind : 0);
        if (rc) return rc;
    }
    if (t->codec == MP4_VIDEO_H264) m_nal = std::make_unique<CH264Nal>();
    else if (t->codec == MP4_VIDEO_HEVC) m_nal = std::make_unique<CHevcNal>();
    else m_nal.reset();
    // Reached only after validation, so refused parameter sets leave the earlier record untouched.
    m_video = VideoRecord{};
    m_video.timescale = t->timescale;
    m_video.sample_duration = t->sample_duration;
    m_video.codec = t->codec;
    m_video.width = t->width;
    m_video.height = t->height;
    m_video_ready = ready;
    m_video_set = true;
    if (!ready) {
        MP4_INFO("no codec data in video track info, try to find it in stream");
        return MP4_OK;
    }
    if (t->codec == MP4_VIDEO_PRORES) {
        m_video.prores_kind = t->prores_kind;
    } else {
        auto copy = [](const mp4_param_set& ps, std::vector<uint8_t>& out) {
            if (ps.data && ps.size > 0) out.assign(ps.data, ps.data + ps.size);
        };
        copy(t->sps, m_video.sps);
        copy(t->pps, m_video.pps);
        if (t->codec == MP4_VIDEO_HEVC) copy(t->vps, m_video.vps);
    }
    m_moov->SetVideoTrack(*t);
    return InfoVideoTrack();
}

// Looks for the parameter sets in the frame just parsed and completes the track from them. A
// result of -1 means the frame lacks a set and the search continues with the next frame;
// MP4_ERR_ARGUMENT means the sets were found but refused. It needs the slices in m_frame, so Parse
// must have run on the same data.
int CMp4Muxer::GetVideoCodecData() {
    if (m_video.codec > 1) {
        MP4_ERROR("unknown codec type {}", m_video.codec);
        return -1;
    }
    const bool hevc = m_video.codec == MP4_VIDEO_HEVC;
    const _VIDEO_SLICE *vps = nullptr, *sps = nullptr, *pps = nullptr;
    // HEVC numbers VPS, SPS and PPS 32, 33 and 34; H.264 uses 7 for SPS and 8 for PPS. If a type
    // occurs twice in the frame, the later unit wins.
    for (const auto& s : m_frame.slices) {
        const int type = m_nal->NalType(s.data[0]);
        if (hevc ? type == 32 : false) vps = &s;
        if (type == (hevc ? 33 : 7)) sps = &s;
        if (type == (hevc ? 34 : 8)) pps = &s;
    }
    if (!sps || !pps || (hevc && !vps)) return -1;
    auto set = [](const _VIDEO_SLICE* s) {
        mp4_param_set p{};
        // The limit is tested before the cast because a plain cast could look valid: 70000 would
        // become 4464 and a cut-off set would pass. The -1 below makes ValidateVideoTrack refuse
        // it.
        if (s && s->size <= 0x7FFF) {
            p.data = s->data;
            p.size = static_cast<int16_t>(s->size);
        } else if (s) {
            p.data = s->data;
            p.size = -1;  // does not fit the record's 16-bit length
        }
        return p;
    };
    mp4_video_track t = m_video.Track();
    t.sps = set(sps);
    t.pps = set(pps);
    t.vps = set(vps);
    const int rc = ValidateVideoTrack(t.codec, t.vps, t.sps, t.pps, 0);
    if (rc) return rc;
    // Copied only after validation, as the slices point into the caller's frame. After a refusal
    // m_video_ready stays false and the next frame is tried.
    m_video.sps.assign(sps->data, sps->data + sps->size);
    m_video.pps.assign(pps->data, pps->data + pps->size);
    if (vps) m_video.vps.assign(vps->data, vps->data + vps->size);
    m_video_ready = true;
    MP4_INFO("found video codec data in stream, set video track info");
    m_moov->SetVideoTrack(t);
    const int info = InfoVideoTrack();
    return info;
}

// Parses the frame, makes room in safe mode, writes the sample, then indexes it and records it in
// the side file. Empty input is ignored with MP4_OK. ProRes data is stored unchanged and always
// marked as a key frame; other codecs are rebuilt from their NAL units.
int CMp4Muxer::WriteVideoFrame(const uint8_t* data, uint32_t size, uint64_t pts, uint64_t dts) {
    int rc = OutputState();
    if (rc) return rc;
    if (!data || size == 0) {
        MP4_WARN("write video frame with empty data");
        return MP4_OK;
    }
    const bool prores = m_video.codec == MP4_VIDEO_PRORES;
    uint64_t sample_size = size;
    if (!prores) {
        if (!m_frame.Parse(data, size)) {
            MP4_ERROR("Parse video frame fail !");
            return MP4_ERR_NO_START_CODE;
        }
        // The stored size differs from the input size because each start code gives way to a
        // 4-byte length: units of 10 and 1000 bytes make a sample of 14 + 1004 = 1018 bytes.
        sample_size = 0;
        for (const auto& s : m_frame.slices) sample_size += 4 + uint64_t{s.size};
    }
    if (!m_nal && !prores) {
        MP4_ERROR("invalid video track!");
        return MP4_ERR_NO_VIDEO_TRACK;
    }
    try {
        // Must precede the sample's write, since it may have to move the movie box out of the way
        // first.
        CheckSafeWrite(static_cast<int64_t>(sample_size));
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        return MP4_ERR_FAILED;
    }
    CMAutoLock lock(&m_lock);
    if (!m_video_ready) {
        // Without parameter sets the track cannot be described, so frames are dropped with MP4_OK
        // until one brings them.
        rc = GetVideoCodecData();
        if (rc < 0) {
            MP4_WARN("no codec data, drop frame");
            return MP4_OK;
        }
        if (rc == MP4_ERR_ARGUMENT) return rc;  // parameter sets refused: the frame is dropped
    }
    bool key = false;
    try {
        if (prores) {
            Bytes(*m_output, data, size);
            key = true;
        } else {
            // Each unit behind its 32-bit length, handed to the stream in one gathered write.
            const size_t n = m_frame.slices.size();
            // Both arrays get their full size before the loop because the spans keep pointers into
            // m_lengths; growing it later could move the bytes they refer to.
            m_lengths.resize(4 * n);
            m_spans.resize(2 * n);
            for (size_t i = 0; i < n; ++i) {
                const _VIDEO_SLICE& s = m_frame.slices[i];
                uint8_t* length = &m_lengths[4 * i];
                length[0] = static_cast<uint8_t>(s.size >> 24);
                length[1] = static_cast<uint8_t>(s.size >> 16);
                length[2] = static_cast<uint8_t>(s.size >> 8);
                length[3] = static_cast<uint8_t>(s.size);
                m_spans[2 * i] = Span{length, 4};
                m_spans[2 * i + 1] = Span{s.data, s.size};
                // One unit of a key type is enough to make the whole sample a key frame, whatever
                // parameter sets or other units surround it.
                key = key || m_nal->IsKey(m_nal->NalType(s.data[0]));
            }
            if (m_output->IsOpen()) m_output->WriteV(m_spans.data(), static_cast<uint32_t>(m_spans.size()));
        }
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        MP4_ERROR("exception when write file");
        return MP4_ERR_FAILED;
    }
    // Indexed only after the write succeeded. A throw above leaves the sample table and m_data_pos
    // as they were.
    m_moov->AddVideoSample(m_data_pos, static_cast<uint32_t>(sample_size), pts, dts, key);
    m_data_pos += sample_size;
    rc = InfoRecord([&](IBaseIO& s) {
        side::WriteVideoFrame(s, side::VideoFrame{pts, dts, key, static_cast<uint32_t>(sample_size)});
    });
    if (rc == MP4_OK && m_info.IsOpen()) {
        ++m_info_video_records;
        // Counts video records since the last flush: with an interval of 10, every tenth one
        // flushes both files. Audio and subtitle records do not count but are flushed along with
        // them. A failure here closes the side file and does not change the result of the frame.
        if (m_info_video_records - m_info_last_flush >= m_flush_interval) {
            m_info_last_flush = m_info_video_records;
            try {
                // The media data first: the side file never describes bytes the media file does not hold.
                m_output->Flush();
                m_info.Flush();
            } catch (...) {
                m_info.Close();
            }
        }
    }
    return rc;
}

int CMp4Muxer::InfoAudioTrack() {
    return InfoRecord([&](IBaseIO& s) {
        side::WriteAudioTrack(s, m_audio);
        m_output->Flush();
        s.Flush();
    });
}

// AAC tracks are complete on arrival and announced at once. ADTS tracks wait, since their rate,
// object type and channels come from the first frame header in WriteAudioFrame. Object type 31 is
// refused because the standard uses that value as an escape to a longer form.
int CMp4Muxer::SetAudioTrack(const mp4_audio_track* t) {
    int rc = OutputState();
    if (rc) return rc;
    if (!t) return MP4_ERR_ARGUMENT;
    if (t->codec != MP4_AUDIO_AAC && t->codec != MP4_AUDIO_ADTS) {
        MP4_ERROR("invalid audio codec type {}", t->codec);
        return MP4_ERR_ARGUMENT;
    }
    if (m_audio_set) {
        MP4_ERROR("audio track is already set up");
        return MP4_ERR_ARGUMENT;
    }
    if (t->codec == MP4_AUDIO_AAC && (t->channels == 0 || t->sample_rate == 0)) {
        MP4_ERROR("invalid audio channel({}) or sample rate({})", t->channels, t->sample_rate);
        return MP4_ERR_ARGUMENT;
    }
    // The AudioSpecificConfig holds the object type in 5 bits and the channel configuration in 4.
    if (t->codec == MP4_AUDIO_AAC && (t->channels > 15 || t->aac_object_type == 0 || t->aac_object_type > 30)) {
        MP4_ERROR("invalid audio channel({}) or object type({})", t->channels, t->aac_object_type);
        return MP4_ERR_ARGUMENT;
    }
    m_audio_ready = true;
    m_audio_set = true;
    if (t->codec == MP4_AUDIO_ADTS) {
        MP4_INFO("audio codec is adts, wait audio stream to get meta data");
        m_audio_ready = false;
    }
    // Kept as a copy, which WriteAudioFrame later completes for an ADTS track.
    m_audio = *t;
    if (!m_audio_ready) return MP4_OK;
    m_moov->SetAudioTrack(*t);
    return InfoAudioTrack();
}

// Stores the frame without its ADTS header. The header is recognised by the bytes themselves and
// not by the track's codec, so it is also removed on a track set up as AAC.
int CMp4Muxer::WriteAudioFrame(const uint8_t* data, uint32_t size, uint64_t timestamp) {
    int rc = OutputState();
    if (rc) return rc;
    if (!data || size == 0) {
        MP4_WARN("write audio frame with empty data");
        return MP4_OK;
    }
    const bool adts = size > 7 && data[0] == 0xFF && data[1] >= 0xF0;
    // Without CRC the header is 7 bytes, with CRC (protection_absent 0) 9.
    const uint32_t header = adts ? ((data[1] & 1) ? 7 : 9) : 0;
    // Only the 9-byte header can fail here, as more than 7 bytes are already present. With 8 bytes
    // the subtraction below would wrap.
    if (adts && size <= header) {
        MP4_ERROR("invalid ADTS stream, please check it.");
        return MP4_ERR_ADTS;
    }
    const uint32_t payload = size - header;
    try {
        CheckSafeWrite(payload);
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        return MP4_ERR_FAILED;
    }
    if (!m_audio_ready && m_audio.codec == MP4_AUDIO_ADTS) {
        // The header fields are read only from a frame that holds an ADTS header (more than 7 bytes).
        const uint32_t index = adts ? (data[2] >> 2) & 0xF : 0;
        if (!adts || index > 12) {
            MP4_ERROR("invalid ADTS stream, please check it.");
            return MP4_ERR_ADTS;
        }
        m_audio.sample_rate = static_cast<uint16_t>(kAacSampleRates[index]);
        // The header stores the object type minus one, and the channel configuration is split over
        // two bytes. For data[2] = 0x50 and data[3] = 0x80 this gives object type 2, rate index 4
        // and 2 channels.
        m_audio.aac_object_type = static_cast<uint8_t>((data[2] >> 6) + 1);
        m_audio.channels = static_cast<uint16_t>(((data[2] & 1) << 2) | (data[3] >> 6));
        MP4_INFO("ADTS stream, get and set audio track");
        m_moov->SetAudioTrack(m_audio);
        m_audio_ready = true;
        rc = InfoAudioTrack();
        if (rc) return rc;
    }
    CMAutoLock lock(&m_lock);
    try {
        Bytes(*m_output, data + header, payload);
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        MP4_ERROR("write buffer exception, buffer size {}", payload);
        return MP4_ERR_FAILED;
    }
    // Offset and size describe the payload alone, so the removed header leaves no gap: m_data_pos
    // advances by the same payload size.
    m_moov->AddAudioSample(m_data_pos, payload, timestamp);
    m_data_pos += payload;
    return InfoRecord([&](IBaseIO& s) {
        side::WriteAudioFrame(s, side::TimedSample{timestamp, payload});
    });
}

int CMp4Muxer::SetSubtitleTrack(const mp4_subtitle_track* t) {
    int rc = OutputState();
    if (rc) return rc;
    if (!t) return MP4_ERR_ARGUMENT;
    m_subtitle = *t;
    m_moov->SetSubtitleTrack(t->codec, t->timescale);
    return InfoRecord([&](IBaseIO& s) {
        // A timescale of 0 is recorded as 1000 in the side file.
        side::WriteCaptionTrack(s, side::CaptionTrack{t->timescale ? t->timescale : 1000, static_cast<uint8_t>(t->codec)});
    });
}

// Turns the caption triplets behind a 3-byte prefix into small boxes of 8 header and 2 data bytes.
// A packet of 9 bytes holds two triplets; with fields 0 and 1 they become one cdat and one cdt2,
// so written is 20. Triplets with types 2 and 3 are skipped, and a malformed packet writes
// nothing.
int CMp4Muxer::WriteCC608(const uint8_t* data, uint32_t size, uint32_t& written) {
    written = 0;
    if (!data || size < 6 || data[0] != 0x61 || data[1] != 0x02) {
        MP4_ERROR("subtitle 608 frame format error");
        return MP4_OK;
    }
    const uint32_t triplets = (size - 3) / 3;
    for (uint32_t i = 0; i < triplets; ++i) {
        const uint8_t* t = data + 3 + 3 * i;
        const int field = t[0] & 3;
        if (field > 1) continue;
        Header(*m_output, 10, field == 0 ? "cdat" : "cdt2");
        U8(*m_output, t[1]);
        U8(*m_output, t[2]);
        written += 10;
    }
    return MP4_OK;
}

// Wraps the packet's data in a single ccdp box. The third byte gives the data length and must fit
// in what follows it; size is checked first so that size - 3 cannot wrap. A length of 20 makes a
// box of 28 bytes, and input beyond that length is not stored.
int CMp4Muxer::WriteCC708(const uint8_t* data, uint32_t size, uint32_t& written) {
    written = 0;
    if (!data || size < 3 || data[0] != 0x61 || data[1] != 0x01 || data[2] > size - 3) {
        MP4_ERROR("subtitle 708 frame format error");
        return MP4_OK;
    }
    const uint32_t n = data[2];
    Header(*m_output, n + 8, "ccdp");
    Bytes(*m_output, data + 3, n);
    written = n + 8;
    return MP4_OK;
}

int CMp4Muxer::WriteSubtitleFrame(const uint8_t* data, uint32_t size, uint64_t timestamp) {
    int rc = OutputState();
    if (rc) return rc;
    // Upper bound of the bytes the packet turns into: ten per three input bytes, or the packet plus a header.
    const int64_t bound = data ? (int64_t{size} / 3) * 10 + 16 : 0;
    // For 300 input bytes the bound is 1016, while the 99 possible triplets take at most 990.
    // Reserving by this bound works before the packet has been examined.
    try {
        CheckSafeWrite(bound);
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        return MP4_ERR_FAILED;
    }
    CMAutoLock lock(&m_lock);
    uint32_t written = 0;
    try {
        if (m_subtitle.codec == MP4_SUBTITLE_CEA608) WriteCC608(data, size, written);
        else if (m_subtitle.codec == MP4_SUBTITLE_CEA708) WriteCC708(data, size, written);
        else {
            MP4_ERROR("unknown subtitle codec type {}", m_subtitle.codec);
            return MP4_ERR_SUBTITLE_CODEC;
        }
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        return MP4_ERR_FAILED;
    }
    // All boxes made from one packet form a single sample, so the index needs just the first
    // offset and their total size.
    m_moov->AddSubtitleSample(m_data_pos, written, timestamp);
    m_data_pos += written;
    return InfoRecord([&](IBaseIO& s) {
        side::WriteCaptionSample(s, side::TimedSample{timestamp, written});
    });
}

int CMp4Muxer::SetTimeCodeTrack(const mp4_time_code_track* t) {
    int rc = OutputState();
    if (rc) return rc;
    if (!t) return MP4_ERR_ARGUMENT;
    if (!m_moov->SetTimeCodeTrack(*t)) {
        MP4_ERROR("invalid time code timescale {}", t->timescale);
        return MP4_ERR_ARGUMENT;
    }
    return InfoRecord([&](IBaseIO& s) {
        side::WriteTimeCodeTrack(s, *t);
    });
}

// Each time code is a 4-byte sample of its own. The lock is held across CheckSafeWrite, which
// takes m_lock again, so that lock must be re-entrant within a thread.
int CMp4Muxer::WriteTimeCode(int32_t value) {
    CMAutoLock lock(&m_lock);
    int rc = OutputState();
    if (rc) return rc;
    try {
        CheckSafeWrite(4);
        U32(*m_output, static_cast<uint32_t>(value));
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code);
    } catch (...) {
        return MP4_ERR_FAILED;
    }
    m_moov->AddTimeCodeSample(m_data_pos);
    m_data_pos += 4;
    return InfoRecord([&](IBaseIO& s) {
        side::WriteTimeCodeSample(s, static_cast<uint32_t>(value));
    });
}

int CMp4Muxer::SetMetadata(const char* key, const void* value, uint32_t length, int data_type,
                           const char* name_space) {
    int rc = OutputState();
    if (rc) return rc;
    if (!key || !value) {
        MP4_ERROR("invalid meta data");
        return MP4_ERR_ARGUMENT;
    }
    if (length == 0 && (data_type == 0 || data_type == 21)) {
        MP4_ERROR("invalid meta({}) data length 0", key);
        return MP4_ERR_ARGUMENT;
    }
    // The user-data list is tried first, and a key it refuses is offered to the keys list.
    // keys_used is set only when that second list accepts an item. If both refuse, no side record
    // is written.
    if (!m_moov->udta.meta.AddItem(key, value, length, data_type, name_space)) {
        if (m_moov->keys_meta.AddItem(key, value, length, data_type, name_space)) {
            m_moov->keys_used = true;
        } else {
            if (data_type == 1) MP4_ERROR("invalid meta key {} data {}", key, static_cast<const char*>(value));
            else MP4_ERROR("invalid meta key {} data {} bytes", key, length);
            return MP4_ERR_ARGUMENT;
        }
    }
    return InfoRecord(
        [&](IBaseIO& s) { side::WriteMetadata(s, key, value, length, data_type, name_space); });
}

int CMp4Muxer::SetSafeParam(const mp4_safe_param* p) {
    if (!p) {
        MP4_ERROR("params is NULL when set safe param");
        return MP4_ERR_ARGUMENT;
    }
    // Parameters that cannot place the movie box ahead of the data are refused.
    if (p->strategy > 2 || p->min_step == 0 || p->max_step < p->min_step || p->threshold == 0) {
        MP4_ERROR("invalid safe param strategy {} min {} max {} threshold {}", p->strategy, p->min_step,
                  p->max_step, p->threshold);
        return MP4_ERR_ARGUMENT;
    }
    // The checks above uphold what CalcNextMoovPosition needs: steps that move forward, a maximum
    // not below the minimum and a threshold that can be a divisor. New values apply from the next
    // move; a box already placed stays where it is.
    m_safe_param = *p;
    return MP4_OK;
}

int CMp4Muxer::GetSafeParam(mp4_safe_param* out) {
    if (out) *out = m_safe_param;
    return MP4_OK;
}

// The interval counts video records. A short one costs more flushes, a long one leaves more
// records unflushed after a crash; values below 10 are refused.
int CMp4Muxer::SetInfoFlushInterval(uint32_t n) {
    if (n < 10) {
        std::printf("ERROR:info file flush interval(%d) too small\n", static_cast<int>(n));
        return MP4_ERR_ARGUMENT;
    }
    std::printf("change info file flush interval from %d to %d\n", static_cast<int>(m_flush_interval),
                static_cast<int>(n));
    m_flush_interval = n;
    return MP4_OK;
}

// Picks the next place for the movie box from the current write position. Strategy 0 always adds
// min_step, 1 grows the step linearly up to the threshold, and 2 switches from min_step to
// max_step there. An unknown strategy gives -1.
int64_t CMp4Muxer::CalcNextMoovPosition(int64_t pos) const {
    const int64_t min = m_safe_param.min_step, max = m_safe_param.max_step, thr = m_safe_param.threshold;
    switch (m_safe_param.strategy) {
    case 0: return pos + min;
    case 1:
        if (pos > thr) return pos + max;
        // Multiplying before dividing keeps the fraction. With min 10, max 50 and threshold 100,
        // position 50 gives 50 + 10 + 40 * 50 / 100 = 80. At the threshold the step reaches
        // max_step, so it joins the branch above without a jump.
        return pos + min + static_cast<int64_t>(static_cast<uint32_t>(max - min)) * pos / thr;
    case 2:
        // Stepped: min_step below the threshold, max_step from it on.
        return pos >= thr ? pos + max : pos + min;
    default: MP4_ERROR("unsupported strategy {}", m_safe_param.strategy); return -1;
    }
}

// Called before a sample is written, to keep a whole movie box beyond the data in safe mode. If
// the sample would come too close, a new box is written further on and mdat is stretched up to it.
// The old box then lies inside mdat, where later samples overwrite it.
bool CMp4Muxer::CheckSafeWrite(int64_t size) {
    if (!m_safe) return true;
    CMAutoLock lock(&m_lock);
    if (!m_output || !m_output->IsOpen()) return false;
    const auto pos = static_cast<int64_t>(m_output->Tell());
    // Twice the size is required, so a sample that passes leaves at least its own length free
    // before the box. With min_step 1000, strategy 0, position 900 and size 100, end is 1100,
    // which exceeds the first limit of 1000, and the box goes to 1900.
    const uint64_t end = static_cast<uint64_t>(pos) + 2 * static_cast<uint64_t>(size < 0 ? 0 : size);
    const uint64_t limit = m_next_moov < 0 ? m_safe_param.min_step : static_cast<uint64_t>(m_next_moov);
    if (end <= limit) return true;
    int64_t next = CalcNextMoovPosition(pos);
    if (next < 0) return false;
    // A sample larger than the step must still end below the movie box.
    if (static_cast<uint64_t>(next) < end) next = static_cast<int64_t>(end);
    // The box the file points at stays whole until mdat points at the new one: a crash in between leaves it.
    if (m_next_moov >= 0 && static_cast<uint64_t>(next) < m_moov_end) next = static_cast<int64_t>(m_moov_end);
    m_next_moov = next;
    MP4_INFO("update moov header to {}", next);
    m_moov_end = static_cast<uint64_t>(next) + m_moov->WriteAt(static_cast<uint64_t>(next));
    // This flush must come before SetEnd: mdat's size decides where a reader looks for the movie
    // box, so the new box has to be handed over before the size leads to it.
    m_output->Flush();
    m_mdat->SetEnd(*m_output, static_cast<uint64_t>(next));
    m_output->Flush();
    return true;
}

// Returns the longer of the video and audio durations; a track whose id is 0 counts as absent.
// Subtitles and time codes are not considered.
int64_t CMp4Muxer::GetDurationMS() {
    if (!m_output || !m_output->IsOpen()) {
        MP4_ERROR("no open file, can't get duration");
        return 0;
    }
    CMAutoLock lock(&m_lock);
    if (!m_moov) return 0;
    const uint64_t v = m_moov->video.id ? m_moov->video.DurationMs() : 0;
    const uint64_t a = m_moov->audio.id ? m_moov->audio.DurationMs() : 0;
    return static_cast<int64_t>(std::max(v, a));
}

// Before Create and after Close there is no movie box: the size then reads as 0 and both bitrates
// as -1.
uint32_t CMp4Muxer::GetMoovSize() { return m_moov ? m_moov->GetSize() : 0; }
double CMp4Muxer::GetVideoBitrate() { return m_moov ? m_moov->video.BitRate() : -1; }
double CMp4Muxer::GetAudioBitrate() { return m_moov ? m_moov->audio.BitRate() : -1; }

// Finishes the file and releases everything, also after a failed Create, when some or all of the
// boxes are missing. The side file is closed first, the index is written next, and the output is
// closed only after its last flush.
int CMp4Muxer::Close() {
    // An error stored in the stream earlier becomes the result, so a recording that broke off does
    // not end in a successful Close.
    int result = (m_output && !m_output->IsOpen()) ? MapErrno(m_output->error) : 0;
    CMAutoLock lock(&m_lock);
    if (m_info.IsOpen()) m_info.Close();
    if (m_output && m_moov && m_mdat) {
        try {
            const int64_t t0 = NowMs();
            if (m_safe) {
                // As in a move while recording: the final box goes where it overlaps neither the data nor the box
                // the file points at, and mdat points at it only once it is whole, so that a kill at any byte of
                // the close leaves the file with one complete index.
                uint64_t at = m_next_moov < 0 ? m_safe_param.min_step : m_moov_end;
                // With the last box ending at 2400 and data at 1700, the final box goes to 2400.
                // If no box was written yet, min_step is used, or the end of the data if that is
                // further.
                if (at < m_data_pos) at = m_data_pos;
                m_next_moov = static_cast<int64_t>(at);
                MP4_INFO("mdat end update to {}", at);
                m_moov->WriteAt(at);
                m_output->Flush();
                m_mdat->SetEnd(*m_output, at);
                MP4_INFO("Muxer - Close - moov write takes {} ms", NowMs() - t0);
            } else {
                // Without safe mode mdat ends exactly at the last written byte. Its size is
                // patched first, and the seek back is needed because the patch left the stream in
                // the header; the movie box is then appended there.
                const uint64_t end = m_output->IsOpen() ? m_output->Tell() : m_data_pos;
                PatchMdatSize(*m_output, m_mdat->start, m_mdat->large, end);
                if (m_output->IsOpen()) m_output->Seek(static_cast<int64_t>(end), 0);
                MP4_INFO("Muxer - Close - mdat finish takes {} ms", NowMs() - t0);
                const int64_t t1 = NowMs();
                m_moov->Write();
                MP4_INFO("Muxer - Close - moov write takes {} ms", NowMs() - t1);
            }
            // A failure to hand the last bytes to the file is a failed close.
            if (m_output->IsOpen()) m_output->Flush();
        } catch (const jx_mp4_exception& e) {
            // The first error is kept, as it is closer to the cause than one that follows from it.
            if (result == MP4_OK) result = MapErrno(e.code);
        } catch (...) {
            result = MP4_ERR_FAILED;
        }
    }
    // The side file is deleted only when the media file was finished without error. After a
    // failure it stays, because a repair needs its records.
    if (result == MP4_OK && !m_info_path.empty()) {
        const int64_t t = NowMs();
        unlink(WideToUtf8(m_info_path.c_str()).c_str());
        MP4_INFO("Muxer - Close - remove info file takes {} ms", NowMs() - t);
    }
    m_next_moov = -1;
    const int64_t t = NowMs();
    if (m_output) {
        const bool was_open = m_output->IsOpen();
        m_output->Close();
        (void)was_open;
    }
    // Released after the output is closed, so a repair waiting for the lock does not start while
    // the last bytes are still being written.
    if (m_lock_fd >= 0) {
        close(m_lock_fd);
        m_lock_fd = -1;
    }
    MP4_INFO("Muxer - Close - uninit takes {} ms", NowMs() - t);
    m_fast_buffer.reset();
    m_moov.reset();
    m_output.reset();
    m_ftyp.reset();
    m_free.reset();
    m_mdat.reset();
    return result;
}
