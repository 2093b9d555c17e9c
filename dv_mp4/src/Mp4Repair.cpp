#include "Mp4Repair.h"

#include "Mp4Log.h"
#include "Mp4Muxer.h"
#include "SideFile.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace box;

namespace {
// Why the replay ended: at the end of the side file, or at the first record it could not use.
struct Stop {
    enum Kind {
        kEnd,        // every record was replayed
        kCut,        // a record cut off by the end of the side file
        kOutside,    // a sample that lies outside the media data
        kMismatch,   // a sample whose bytes do not match its record
        kBadRecord,  // an unknown or unusable record, or a side file that cannot be read
    } kind;
    std::string why;
    int code = MP4_ERR_FAILED;  // the result of a replay that ended at a mismatch or a bad record
};
// Media bytes compared at a time, and the read-ahead window they come from.
constexpr uint32_t kSpan = 1u << 20;
constexpr size_t kWindow = size_t{4} << 20;
// More top-level boxes than any file of ours has: such a file is not taken as complete.
constexpr int kMaxTopLevelBoxes = 1024;

uint32_t Be32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
uint64_t Be64(const uint8_t* b) { return (uint64_t{Be32(b)} << 32) | Be32(b + 4); }
}  // namespace

CMp4Repair::~CMp4Repair() {
    ReleaseRecordBuffers();
    m_moov.reset();
    m_info.Close();
    m_media.Close();
}

void CMp4Repair::ReleaseRecordBuffers() {
    for (RefBuffer* b : m_buffers) ReleaseRefBuffer(b);
    m_buffers.clear();
}

uint8_t CMp4Repair::U8() {
    uint8_t v;
    m_info.Read(&v, 1);
    return v;
}
uint32_t CMp4Repair::U32() {
    uint8_t b[4];
    m_info.Read(b, 4);
    return Be32(b);
}

const uint8_t* CMp4Repair::Field(uint32_t max, bool text, uint32_t& length) {
    length = U32();
    if (length > max) throw Stop{Stop::kBadRecord, fmt::format("a field of {} bytes (at most {})", length, max)};
    if (length > static_cast<uint64_t>(m_info.FileSize()) - m_info.Tell())
        throw Stop{Stop::kCut, "the record is cut off by the end of the side file"};
    RefBuffer* b = m_pool.GetBuffer(length + 1);
    m_buffers.push_back(b);
    m_info.Read(b->data, length);
    b->data[length] = 0;  // every field is usable as a terminated string
    if (text && length > 0 && b->data[length - 1] != 0) throw Stop{Stop::kBadRecord, "a text field without its end"};
    return b->data;
}

bool CMp4Repair::Fits(uint32_t size) {
    if (m_data_pos + size > m_data_end) {
        MP4_WARN("frame size {} too larger, position:{}, file len:{}", size, m_data_pos, m_media_length);
        return false;
    }
    return true;
}

namespace {
void Outside(const char* what, uint32_t size, uint64_t at, uint64_t end) {
    throw Stop{Stop::kOutside,
               fmt::format("the {} sample of {} bytes at {} runs past the end of the media data at {}", what, size, at, end)};
}
void Mismatch(const char* what, uint32_t size, uint64_t at) {
    throw Stop{Stop::kMismatch,
               fmt::format("the {} sample of {} bytes at {} does not match the media data", what, size, at)};
}
}  // namespace

void CMp4Repair::ReplayVideoFrame() {
    const side::VideoFrame f = side::ReadVideoFrame(*this);
    if (!m_video_read) throw Stop{Stop::kBadRecord, "a video sample before any video track record"};
    if (!Fits(f.size)) Outside("video", f.size, m_data_pos, m_data_end);
    if (!VideoSampleMatches(f.size, f.key)) Mismatch("video", f.size, m_data_pos);
    m_moov->AddVideoSample(m_data_pos, f.size, f.pts, f.dts, f.key);
    Replayed(f.size, true);
}

void CMp4Repair::ReplayAudioFrame() {
    const side::TimedSample f = side::ReadAudioFrame(*this);
    if (!m_audio_read) throw Stop{Stop::kBadRecord, "an audio sample before any audio track record"};
    if (!Fits(f.size)) Outside("audio", f.size, m_data_pos, m_data_end);
    m_moov->AddAudioSample(m_data_pos, f.size, f.time);
    Replayed(f.size, false);  // raw AAC frames carry nothing to compare
}

void CMp4Repair::ReplayCaptionSample() {
    const side::TimedSample f = side::ReadCaptionSample(*this);
    if (!Fits(f.size)) Outside("caption", f.size, m_data_pos, m_data_end);
    if (!SubtitleSampleMatches(f.size)) Mismatch("caption", f.size, m_data_pos);
    m_moov->AddSubtitleSample(m_data_pos, f.size, f.time);
    Replayed(f.size, f.size > 0);
}

void CMp4Repair::ReplayTimeCodeSample() {
    const uint32_t value = side::ReadTimeCodeSample(*this);
    if (!Fits(4)) Outside("time code", 4, m_data_pos, m_data_end);
    uint8_t stored[4];
    if (!ReadMedia(m_data_pos, stored, 4) || Be32(stored) != value) Mismatch("time code", 4, m_data_pos);
    m_moov->AddTimeCodeSample(m_data_pos);
    Replayed(4, true);
}

void CMp4Repair::Replayed(uint32_t size, bool checked) {
    m_data_pos += size;
    m_total += size;
    ++m_samples;
    if (checked) ++m_checked;
}

bool CMp4Repair::ReadMedia(uint64_t pos, void* dst, uint32_t len) {
    if (pos > m_media_length || len > m_media_length - pos) return false;
    const int fd = fileno(m_media.File());
    auto* out = static_cast<uint8_t*>(dst);
    while (len > 0) {
        const ssize_t n = pread(fd, out, len, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        pos += static_cast<uint64_t>(n);
        len -= static_cast<uint32_t>(n);
    }
    return true;
}

const uint8_t* CMp4Repair::MediaSpan(uint64_t pos, uint32_t len) {
    if (pos >= m_window_at && pos - m_window_at <= m_window.size() && len <= m_window.size() - (pos - m_window_at))
        return m_window.data() + (pos - m_window_at);
    if (len > kWindow || pos > m_media_length || len > m_media_length - pos) return nullptr;
    m_window.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, m_media_length - pos)));
    if (!ReadMedia(pos, m_window.data(), static_cast<uint32_t>(m_window.size()))) {
        m_window.clear();
        return nullptr;
    }
    m_window_at = pos;
    return m_window.data();
}

namespace {
// Walks length-prefixed NAL units fed in pieces and checks the byte rules every NAL unit obeys.
class NalChain {
public:
    explicit NalChain(const IVideoNalParser& nal) : m_nal(nal) {}
    bool Feed(const uint8_t* p, const uint8_t* end) {
        while (p < end) {
            if (m_left == 0) {  // the 32-bit length of the next unit
                m_length = (m_length << 8) | *p++;
                if (++m_length_bytes < 4) continue;
                if (m_length == 0) return false;
                m_left = m_length;
                m_length = 0;
                m_length_bytes = 0;
                m_zeros = 0;
                m_header = true;
                continue;
            }
            if (m_header) {
                if (*p & 0x80) return false;  // forbidden_zero_bit
                if (m_nal.IsKey(m_nal.NalType(*p))) m_key = true;
                m_header = false;
            }
            const uint8_t* stop = p + static_cast<size_t>(std::min<uint64_t>(m_left, static_cast<uint64_t>(end - p)));
            m_left -= static_cast<uint64_t>(stop - p);
            if (!Payload(p, stop)) return false;
            p = stop;
            if (m_left == 0 && m_zeros > 0) return false;  // a unit never ends in a zero byte
        }
        return true;
    }
    // The chain ended with a whole unit.
    bool Complete() const { return m_left == 0 && m_length_bytes == 0; }
    bool Key() const { return m_key; }

private:
    // No 00 00 00, 00 00 01 or 00 00 02 inside a unit (the encoder escapes them).
    bool Payload(const uint8_t* p, const uint8_t* end) {
        while (p < end) {
            if (m_zeros == 0) {
                const auto* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
                if (!z) return true;
                p = z + 1;
                m_zeros = 1;
                continue;
            }
            const uint8_t b = *p++;
            if (m_zeros >= 2 && b <= 2) return false;
            m_zeros = b == 0 ? m_zeros + 1 : 0;
        }
        return true;
    }
    const IVideoNalParser& m_nal;
    uint32_t m_length = 0;
    int m_length_bytes = 0;
    uint64_t m_left = 0;
    int m_zeros = 0;
    bool m_header = false;
    bool m_key = false;
};
}  // namespace

bool CMp4Repair::VideoSampleMatches(uint32_t size, bool key) {
    if (!m_nal) {
        // ProRes: every frame is a key frame and begins with its own size and "icpf".
        const uint8_t* h = size >= 8 ? MediaSpan(m_data_pos, 8) : nullptr;
        return key && h && Be32(h) == size && std::memcmp(h + 4, "icpf", 4) == 0;
    }
    NalChain chain(*m_nal);
    const uint64_t end = m_data_pos + size;
    for (uint64_t at = m_data_pos; at < end;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kSpan, end - at));
        const uint8_t* p = MediaSpan(at, n);
        if (!p || !chain.Feed(p, p + n)) return false;
        at += n;
    }
    return chain.Complete() && chain.Key() == key;
}

bool CMp4Repair::SubtitleSampleMatches(uint32_t size) {
    const uint64_t end = m_data_pos + size;
    for (uint64_t at = m_data_pos; at < end;) {
        uint8_t head[8];
        if (end - at < 8 || !ReadMedia(at, head, 8)) return false;
        const uint32_t length = Be32(head);
        if (length < 8 || length > end - at) return false;
        if (std::memcmp(head + 4, "cdat", 4) != 0 && std::memcmp(head + 4, "cdt2", 4) != 0 &&
            std::memcmp(head + 4, "ccdp", 4) != 0)
            return false;
        at += length;
    }
    return true;
}

uint64_t CMp4Repair::MediaDataEnd(uint64_t mdat, bool header_before, bool large) {
    const uint64_t data_start = mdat + (large ? 16 : 8);
    uint64_t end = 0;
    uint8_t b[8];
    if (header_before) {
        // A 16-byte header eight bytes before the position: the 64-bit size follows at the position.
        if (ReadMedia(mdat, b, 8)) end = mdat - 8 + Be64(b);
    } else if (ReadMedia(mdat, b, 4)) {
        const uint32_t size = Be32(b);
        if (size == 0) end = m_media_length;  // runs to the end of the file
        else if (size != 1) end = mdat + size;
        else if (ReadMedia(mdat + 8, b, 8)) end = mdat + Be64(b);
    }
    // An empty mdat is the recorder's placeholder, unless a movie box follows it (a repaired file without
    // samples); a size past the file says nothing about where the data ends either.
    if (end == data_start && ReadMedia(data_start + 4, b, 4) && std::memcmp(b, "moov", 4) == 0) return end;
    if (end <= data_start || end > m_media_length) return m_media_length;
    return end;
}

// Box walker over the media file.
struct CMp4Repair::BoxWalk {
    CMp4Repair& r;
    int boxes = 0;
    // Calls visit(type, payload start, end) for each box of [begin, end); false when one does not fit or visit
    // answers false.
    bool Boxes(uint64_t begin, uint64_t end, const std::function<bool(const uint8_t*, uint64_t, uint64_t)>& visit) {
        for (uint64_t at = begin; at < end;) {
            if (++boxes > kMaxTopLevelBoxes * 16) return false;
            uint8_t h[16];
            if (end - at < 8 || !r.ReadMedia(at, h, 8)) return false;
            uint64_t size = Be32(h);
            uint64_t header = 8;
            if (size == 1) {
                if (end - at < 16 || !r.ReadMedia(at + 8, h + 8, 8)) return false;
                size = Be64(h + 8);
                header = 16;
            } else if (size == 0) {
                size = end - at;
            }
            if (size < header || size > end - at) return false;
            if (!visit(h + 4, at + header, at + size)) return false;
            at += size;
        }
        return true;
    }
    bool Count(uint64_t begin, uint64_t end, int depth, uint64_t& samples) {
        static const char* const kPath[] = {"trak", "mdia", "minf", "stbl", "stsz"};
        return Boxes(begin, end, [&](const uint8_t* type, uint64_t from, uint64_t to) {
            if (std::memcmp(type, kPath[depth], 4) != 0) return true;
            if (depth < 4) return Count(from, to, depth + 1, samples);
            uint8_t f[12];  // version and flags, sample size, sample count
            if (to - from < 12 || !r.ReadMedia(from, f, 12)) return false;
            samples += Be32(f + 8);
            return true;
        });
    }
};

int64_t CMp4Repair::IndexedSamples() {
    BoxWalk walk{*this};
    int top = 0;
    bool moov = false;
    uint64_t samples = 0;
    // Players read the first movie box; one after it (a move or a close cut off before mdat pointed at it) adds
    // nothing they play.
    const bool whole = walk.Boxes(0, m_media_length, [&](const uint8_t* type, uint64_t from, uint64_t to) {
        if (++top > kMaxTopLevelBoxes) return false;
        if (moov || std::memcmp(type, "moov", 4) != 0) return true;
        moov = true;
        return walk.Count(from, to, 0, samples);
    });
    if (!whole || !moov || samples > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(samples);
}

int64_t CMp4Repair::MovieSamples(uint64_t from, uint64_t to, uint64_t data_begin, uint64_t data_end) {
    BoxWalk walk{*this};
    bool header = false;
    int tracks = 0;
    uint64_t samples = 0;
    std::vector<uint8_t> table;
    // A track counts when its sample sizes and chunk offsets are there, and every chunk lies inside the data.
    auto track = [&](uint64_t begin, uint64_t end) {
        uint64_t count = 0;
        uint64_t chunks = 0;
        bool sizes = false, offsets = false;
        std::function<bool(const uint8_t*, uint64_t, uint64_t)> visit = [&](const uint8_t* type, uint64_t f,
                                                                          uint64_t t) {
            if (std::memcmp(type, "mdia", 4) == 0 || std::memcmp(type, "minf", 4) == 0 ||
                std::memcmp(type, "stbl", 4) == 0)
                return walk.Boxes(f, t, visit);
            const bool co64 = std::memcmp(type, "co64", 4) == 0;
            if (std::memcmp(type, "stsz", 4) == 0) {
                uint8_t b[12];  // version and flags, sample size, sample count
                if (sizes || t - f < 12 || !ReadMedia(f, b, 12)) return false;
                count = Be32(b + 8);
                sizes = true;
            } else if (co64 || std::memcmp(type, "stco", 4) == 0) {
                uint8_t b[8];  // version and flags, entry count
                if (offsets || t - f < 8 || !ReadMedia(f, b, 8)) return false;
                chunks = Be32(b + 4);
                const uint64_t width = co64 ? 8 : 4;
                if (chunks > (t - f - 8) / width) return false;
                // The offsets in pieces of at most 8192 entries.
                for (uint64_t first = 0; first < chunks; first += 8192) {
                    const uint64_t n = std::min<uint64_t>(8192, chunks - first);
                    table.resize(static_cast<size_t>(n * width));
                    if (!ReadMedia(f + 8 + first * width, table.data(), static_cast<uint32_t>(table.size())))
                        return false;
                    for (uint64_t i = 0; i < n; ++i) {
                        const uint64_t at = co64 ? Be64(&table[i * 8]) : Be32(&table[i * 4]);
                        if (at < data_begin || at >= data_end) return false;
                    }
                }
                offsets = true;
            }
            return true;
        };
        if (!walk.Boxes(begin, end, visit) || !sizes || !offsets || (count > 0) != (chunks > 0)) return false;
        ++tracks;
        samples += count;
        return true;
    };
    const bool whole = walk.Boxes(from, to, [&](const uint8_t* type, uint64_t f, uint64_t t) {
        if (std::memcmp(type, "mvhd", 4) == 0) header = true;
        return std::memcmp(type, "trak", 4) != 0 || track(f, t);
    });
    if (!whole || !header || tracks == 0 || samples == 0 || samples > static_cast<uint64_t>(INT64_MAX)) return -1;
    return static_cast<int64_t>(samples);
}

int CMp4Repair::RepairFromOwnIndex() {
    try {
        m_media.Seek(0, 2);
        m_media_length = m_media.Tell();
    } catch (const jx_mp4_exception&) {
        return -1;
    }
    // The boxes before mdat, then mdat; a size that runs to the end of the file leaves no room for an index.
    uint64_t at = 0, mdat = 0, mdat_end = 0;
    bool large = false;
    for (int top = 0;; ++top) {
        uint8_t h[16];
        if (top == kMaxTopLevelBoxes || m_media_length - at < 8 || !ReadMedia(at, h, 8)) return -1;
        uint64_t size = Be32(h);
        uint64_t header = 8;
        if (size == 1) {
            if (m_media_length - at < 16 || !ReadMedia(at + 8, h + 8, 8)) return -1;
            size = Be64(h + 8);
            header = 16;
        }
        if (size < header || size > m_media_length - at) return -1;
        if (std::memcmp(h + 4, "mdat", 4) == 0) {
            mdat = at;
            mdat_end = at + size;
            large = header == 16;
            break;
        }
        at += size;
    }
    // The movie box mdat points at, then any whole one written right after it (a move or a close that was cut off
    // before mdat pointed at it). Every index describes samples below the first box.
    const uint64_t data_begin = mdat + (large ? 16 : 8);
    uint64_t found = 0, found_end = 0;
    int64_t samples = -1;
    for (uint64_t box = mdat_end; m_media_length - box >= 8;) {
        uint8_t h[8];
        if (!ReadMedia(box, h, 8) || std::memcmp(h + 4, "moov", 4) != 0) break;
        const uint64_t size = Be32(h);
        if (size < 8 || size > m_media_length - box) break;
        // A larger mdat that its header cannot state keeps the box it points at.
        if (box != mdat_end && !large && box - mdat > 0xFFFFFFFFull) break;
        const int64_t n = MovieSamples(box + 8, box + size, data_begin, mdat_end);
        if (n < 0) break;
        found = box;
        found_end = box + size;
        samples = n;
        box += size;
    }
    if (samples < 0) return -1;
    MP4_WARN("no side file: the file's own movie box at {} indexes {} samples; the file ends with it", found,
             samples);
    try {
        if (found != mdat_end) {
            PatchMdatSize(m_media, mdat, large, found);
            m_media.Flush();
        }
    } catch (const jx_mp4_exception& e) {
        return MapErrno(e.code) ? MapErrno(e.code) : MP4_ERR_FAILED;
    }
    if (found_end < m_media_length && ftruncate(fileno(m_media.File()), static_cast<off_t>(found_end)) != 0)
        MP4_WARN("cutting the repaired file failed: {}", ErrText(errno));
    return MP4_OK;
}

void CMp4Repair::ReadNextPacket() {
    m_record_at = m_info.Tell();
    if (m_record_at >= static_cast<uint64_t>(m_info.FileSize())) throw Stop{Stop::kEnd, {}};
    ++m_record;
    const uint8_t kind = U8();
    m_record_type = kind;
    auto bad = [](std::string why) { return Stop{Stop::kBadRecord, std::move(why)}; };
    switch (static_cast<side::Record>(kind)) {
    case side::Record::kMetadata: {
        const side::Metadata m = side::ReadMetadata(*this);
        if (m.key_length == 0) throw bad("a metadata record without a key");
        const uint32_t length = m.data_type == 1 ? 0 : m.value_length;
        if (m.data_type != 1 && m.value_length == 0) throw bad("a metadata record without a value");
        if (!m_moov->udta.meta.AddItem(m.key, m.value, length, m.data_type, m.name_space) &&
            m_moov->keys_meta.AddItem(m.key, m.value, length, m.data_type, m.name_space))
            m_moov->keys_used = true;
        break;
    }
    case side::Record::kVideoTrack: {
        if (m_video_read) throw bad("a second video track record");
        mp4_video_track t{};
        if (!side::ReadVideoTrack(*this, t)) throw bad(fmt::format("a video track record of codec {}", t.codec));
        // The same check as when the track was set up: a record that does not describe a usable track ends the
        // replay.
        const bool prores = t.codec == MP4_VIDEO_PRORES;
        if (ValidateVideoTrack(t.codec, t.vps, prores ? mp4_param_set{} : t.sps, t.pps, prores ? t.prores_kind : 0) !=
                MP4_OK ||
            !m_moov->SetVideoTrack(t))
            throw bad("a video track record without usable parameters");
        m_video_read = true;
        if (t.codec == MP4_VIDEO_H264) m_nal = std::make_unique<CH264Nal>();
        else if (t.codec == MP4_VIDEO_HEVC) m_nal = std::make_unique<CHevcNal>();
        break;
    }
    case side::Record::kAudioTrack: {
        if (m_audio_read) throw bad("a second audio track record");
        const mp4_audio_track t = side::ReadAudioTrack(*this);
        if (t.codec != MP4_AUDIO_AAC && t.codec != MP4_AUDIO_ADTS)
            throw bad(fmt::format("an audio track record of codec {}", t.codec));
        m_moov->SetAudioTrack(t);
        m_audio_read = true;
        break;
    }
    case side::Record::kVideoFrame: ReplayVideoFrame(); break;
    case side::Record::kAudioFrame: ReplayAudioFrame(); break;
    case side::Record::kCaptionTrack: {
        const side::CaptionTrack t = side::ReadCaptionTrack(*this);
        m_moov->SetSubtitleTrack(t.codec, t.timescale);
        break;
    }
    case side::Record::kCaptionSample: ReplayCaptionSample(); break;
    case side::Record::kTimeCodeTrack:
        if (!m_moov->SetTimeCodeTrack(side::ReadTimeCodeTrack(*this))) throw bad("a time-code track of timescale 0");
        break;
    case side::Record::kTimeCodeSample: ReplayTimeCodeSample(); break;
    default: MP4_ERROR("unknown packet type {}", kind); throw bad(fmt::format("unknown packet type {}", kind));
    }
}

int CMp4Repair::Repair(const wchar_t* media_path, int delete_info) {
    if (!media_path) return MP4_ERR_ARGUMENT;
    const std::wstring path(media_path);
    if (path.size() + 6 > 1024) return MP4_ERR_ARGUMENT;
    const std::wstring info_path = path + L".info";

    int rc = m_media.Init(path.c_str());
    if (rc) return rc;
    // A muxer that still records this file holds a shared lock on it.
    if (flock(fileno(m_media.File()), LOCK_EX | LOCK_NB) != 0) {
        MP4_ERROR("file is still being written, repair refused");
        return MapErrno(EBUSY);
    }
    m_info.capacity = 0x1800000;
    rc = m_info.Init(info_path.c_str());
    if (rc == MP4_ERR_ENOENT) {
        // Without its side file a recording keeps what the index it holds describes (safe mode keeps one whole at
        // every moment).
        const int own = RepairFromOwnIndex();
        if (own >= 0) return own;
    }
    if (rc) return rc;

    m_moov = std::make_unique<CMp4MoovAtom>(&m_media, false, nullptr);
    m_moov->SetQuickTime(IsQuickTimePath(path));
    m_moov->SetKeysForm(true);

    uint8_t flags = 0;
    uint64_t mdat = 0;
    try {
        flags = U8();
        mdat = U32();
        m_media.Seek(0, 2);
        m_media_length = m_media.Tell();
    } catch (const jx_mp4_exception&) {
        return MP4_ERR_FAILED;
    }
    const bool large = (flags & MP4_FLAG_LARGE_FILE) != 0;
    if (large) m_moov->SetCo64(true);
    if (flags & MP4_FLAG_64BIT_TIMES) m_moov->EnableVersion1();
    if (m_media_length < mdat + 8 || mdat < 8) return MP4_ERR_FAILED;

    // The side file must describe this media file: an mdat header stands where it says (or, for data beyond
    // 32 bits, the 16-byte header that begins eight bytes earlier).
    uint8_t head[16] = {};
    if (!ReadMedia(mdat - 8, head, 16)) return MP4_ERR_FAILED;
    const bool at_m = std::memcmp(head + 12, "mdat", 4) == 0;
    const bool before_m =
        std::memcmp(head + 4, "mdat", 4) == 0 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1;
    if (!at_m && !before_m) {
        MP4_ERROR("side file does not match the media file: no mdat at {}", mdat);
        return MP4_ERR_FAILED;
    }
    m_data_end = MediaDataEnd(mdat, !at_m, large);

    // Replay into the new index up to the first record that cannot be used; the media file is only read.
    const uint64_t data_start = mdat + (large ? 16 : 8);
    m_video_read = m_audio_read = false;
    m_total = 0;
    m_samples = 0;
    m_checked = 0;
    m_data_pos = data_start;
    Stop stop{Stop::kEnd, {}};
    try {
        for (;;) {
            ReadNextPacket();
            ReleaseRecordBuffers();
        }
    } catch (Stop& e) {
        stop = std::move(e);
    } catch (const jx_mp4_exception& e) {
        if (e.code == kEndOfData) {
            stop = Stop{Stop::kCut, "the record is cut off by the end of the side file"};
        } else {
            const int mapped = MapErrno(e.code);
            stop = Stop{Stop::kBadRecord, "reading the side file failed: " + ErrText(e.code),
                        mapped ? mapped : MP4_ERR_FAILED};
        }
    } catch (...) {
        stop = Stop{Stop::kBadRecord, "the record could not be replayed"};
    }
    ReleaseRecordBuffers();
    // A replay that ended at a mismatch or an unusable record gives a partial repair: the movie holds the samples
    // before it, and the result says that the side file was not replayed to its end.
    const bool partial = stop.kind == Stop::kMismatch || stop.kind == Stop::kBadRecord;
    if (stop.kind != Stop::kEnd) {
        const auto level = partial ? spdlog::level::err : spdlog::level::warn;
        MP4_LOG(level, "repair stopped at side-file record {} (type {}, byte {}): {}; {} samples were replayed before it",
                m_record, m_record_type, m_record_at, stop.why, m_samples);
    }
    if (!m_video_read && !m_audio_read) {
        MP4_ERROR("no enough info to repair mp4, repair failed");
        return MP4_ERR_FAILED;
    }
    if (m_samples == 0) {
        MP4_ERROR("no sample of the side file could be replayed, repair failed; the file is left as it was");
        return partial ? stop.code : MP4_ERR_FAILED;
    }
    if (partial && m_checked == 0) {
        // The first samples that carry something to compare did not match: the side file is another recording's.
        MP4_ERROR("side file does not describe the media file, repair failed; the file is left as it was");
        return stop.code;
    }

    const int64_t indexed = IndexedSamples();
    if (indexed >= 0 && static_cast<uint64_t>(indexed) >= m_samples) {
        MP4_INFO("the file's movie box already indexes its {} samples, nothing to repair", indexed);
    } else {
        uint64_t end_of_moov = 0;
        rc = Rebuild(mdat, large, data_start, end_of_moov);
        if (rc != MP4_OK) {
            m_moov.reset();
            m_info.Close();
            m_media.Close();
            return rc;
        }
        if (partial) {
            // What follows the new movie box stays in the file as free space, and the side file is kept.
            MP4_WARN("partial repair: the movie holds the {} samples before side-file record {}", m_samples, m_record);
        } else if (ftruncate(fileno(m_media.File()), static_cast<off_t>(end_of_moov)) != 0) {
            // The file ends right after the new movie box; the lock is still held while it is cut.
            MP4_WARN("cutting the repaired file failed: {}", ErrText(errno));
        }
    }
    m_moov.reset();
    m_info.Close();
    m_media.Close();
    if (partial) return stop.code;
    if (delete_info & 0xFF) {
        MP4_INFO("delete repair file");
        unlink(WideToUtf8(info_path.c_str()).c_str());
    }
    return MP4_OK;
}

int CMp4Repair::Rebuild(uint64_t mdat, bool large, uint64_t data_start, uint64_t& end_of_moov) {
    // What the rebuild may overwrite: the mdat header and the bytes after the last sample up to the end of the
    // new movie box and the free-box header behind it.
    const uint64_t header_at = mdat - 8;
    std::vector<uint8_t> header(32);
    const uint64_t tail_at = data_start + m_total;
    std::vector<uint8_t> tail;
    try {
        header.resize(static_cast<size_t>(std::min<uint64_t>(32, m_media_length - header_at)));
        if (!ReadMedia(header_at, header.data(), static_cast<uint32_t>(header.size()))) return MP4_ERR_FAILED;
        const uint64_t span = std::min<uint64_t>(uint64_t{m_moov->GetSize()} + 8, m_media_length - tail_at);
        tail.resize(static_cast<size_t>(span));
        if (!ReadMedia(tail_at, tail.data(), static_cast<uint32_t>(span))) return MP4_ERR_FAILED;
    } catch (...) {
        return MapErrno(ENOMEM);
    }

    int result = MP4_OK;
    try {
        PatchMdatSize(m_media, mdat, large, tail_at);
        m_media.Seek(static_cast<int64_t>(tail_at), 0);
        m_moov->Write();
        end_of_moov = m_media.Tell();
        if (end_of_moov + 8 <= m_media_length) {
            box::U32(m_media, static_cast<uint32_t>(m_media_length - end_of_moov));
            FourCC(m_media, "free");
        }
        m_media.Flush();
    } catch (const jx_mp4_exception& e) {
        result = MapErrno(e.code) ? MapErrno(e.code) : MP4_ERR_FAILED;
    } catch (...) {
        result = MP4_ERR_FAILED;
    }
    if (result == MP4_OK) return MP4_OK;

    // Put back what was there. The stream's unwritten buffer is dropped first, so that closing it cannot write
    // over the restored bytes.
    const int fd = fileno(m_media.File());
    __fpurge(m_media.File());
    auto put_back = [fd](uint64_t at, const std::vector<uint8_t>& bytes) {
        return bytes.empty() ||
               pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
    };
    if (!put_back(header_at, header) || !put_back(tail_at, tail) ||
        ftruncate(fd, static_cast<off_t>(m_media_length)) != 0)
        MP4_ERROR("restoring the media file after a failed repair failed: {}", ErrText(errno));
    return result;
}

bool TruncateFile(const wchar_t* path, uint64_t length) {
    const int fd = open(WideToUtf8(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, static_cast<off_t>(length)) == 0;
    close(fd);
    return ok;
}

uint64_t GetFileDuration(const wchar_t* path) {
    CFileReader f;
    if (f.Init(path) != 0) return 0;
    struct stat st {};
    if (fstat(fileno(f.File()), &st) != 0) return 0;
    const auto file_size = static_cast<uint64_t>(st.st_size);
    try {
        // Every box header moves the position forward by at least 8 bytes: the search ends at the file's end.
        while (f.Tell() + 8 <= file_size) {
            uint8_t h[8];
            f.Read(h, 8);
            const uint32_t s = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
            uint64_t rest = 0;
            if (s == 1) {
                uint8_t x[8];
                f.Read(x, 8);
                uint64_t big = 0;
                for (uint8_t b : x) big = (big << 8) | b;
                if (big != 0 && big < 16) return 0;  // a size that would step backwards
                rest = big ? big - 16 : s - 8;
            } else {
                rest = static_cast<uint32_t>(s - 8);
            }
            if (std::memcmp(h + 4, "moov", 4) == 0) continue;
            if (std::memcmp(h + 4, "mvhd", 4) == 0) {
                uint8_t vf[4];
                f.Read(vf, 4);
                uint64_t ts = 0, duration = 0;
                auto r32 = [&] {
                    uint8_t b[4];
                    f.Read(b, 4);
                    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
                };
                auto r64 = [&] {
                    const uint64_t hi = r32();
                    return (hi << 32) | r32();
                };
                if (vf[0] == 0) {
                    r32();
                    r32();
                    ts = r32();
                    duration = r32();
                } else if (vf[0] == 1) {
                    r64();
                    r64();
                    ts = r32();
                    duration = r64();
                } else {
                    return 0;
                }
                if (ts == 0) return 0;
                const double ms = static_cast<double>(duration) * 1000.0 / static_cast<double>(ts);
                // Beyond the range of the result the header cannot describe a real recording.
                if (!(ms < 18446744073709551616.0)) return 0;
                return static_cast<uint64_t>(ms);
            }
            if (rest > file_size - std::min(file_size, f.Tell())) return 0;  // the box runs past the end
            f.Seek(static_cast<int64_t>(rest), 1);
        }
    } catch (...) {
        return 0;
    }
    return 0;
}
