// The muxer behind one mp4_handle: output stream, file header, track set-ups, sample writes into mdat with the
// index kept in the movie box, the repair side file, safe-mode placement of the movie box, and close.
#pragma once

#include "BaseIO.h"
#include "moov.h"
#include "mp4.h"

#include <cxp_os/critical_section.h>

#include <memory>
#include <string>
#include <vector>

// The muxer's own lock (a recursive critical section). Lock order: the library's global lock (mp4.cpp) is
// always taken before this one.
class CMLock {
public:
    virtual ~CMLock() = default;
    void Enter() { m_section.lock(); }
    void Leave() { m_section.unlock(); }

private:
    cxp::os::CriticalSection m_section;
};

class CMAutoLock {
public:
    explicit CMAutoLock(CMLock* lock) : m_lock(lock) { m_lock->Enter(); }
    virtual ~CMAutoLock() { m_lock->Leave(); }
    CMAutoLock(const CMAutoLock&) = delete;
    CMAutoLock& operator=(const CMAutoLock&) = delete;

private:
    CMLock* m_lock;
};

// Output through the caller's callback table.
class ExternalWriter : public IFileIO {
public:
    explicit ExternalWriter(const mp4_io_callbacks* table) : m_table(table) {}
    bool Close() override;
    uint64_t Tell() override;
    void Seek(int64_t offset, int32_t origin) override;
    void Flush() override;
    bool IsLocal() override { return false; }
    void Read(void* dst, uint32_t len) override;
    void Write(const void* src, uint32_t len) override;
    int32_t Init(const wchar_t* path, int32_t arg1, int32_t arg2) override;

private:
    const mp4_io_callbacks* m_table;
    void* m_user = nullptr;
};

struct _VIDEO_SLICE {
    uint32_t size;
    const uint8_t* data;
};

class IVideoNalParser {
public:
    virtual ~IVideoNalParser() = default;
    virtual int NalType(uint8_t first_byte) const = 0;
    virtual bool IsPictureData(int type) const = 0;
    virtual bool IsKey(int type) const = 0;
};

class CH264Nal : public IVideoNalParser {
public:
    int NalType(uint8_t b) const override { return b & 0x1F; }
    bool IsPictureData(int t) const override { return t < 6 || t > 9; }
    bool IsKey(int t) const override { return t == 5; }
};

class CHevcNal : public IVideoNalParser {
public:
    int NalType(uint8_t b) const override { return (b >> 1) & 0x3F; }
    bool IsPictureData(int t) const override { return t < 22 || t == 39; }
    bool IsKey(int t) const override { return t == 19 || t == 20; }
};

// Splits an Annex-B frame into NAL units (start codes removed); the slices point into the frame.
class CVideoFrameParser {
public:
    virtual ~CVideoFrameParser() = default;
    bool Parse(const uint8_t* data, uint32_t size);
    std::vector<_VIDEO_SLICE> slices;
};

class CMp4FtypAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    bool quicktime = false;
};

// The 8-byte placeholder before mdat ("free" in MP4 mode, "wide" in QuickTime mode); it becomes the first half of
// a 16-byte mdat header when the media data outgrows 32 bits.
class CMp4FreeAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;
    bool quicktime = false;
};

class CMp4MdatAtom : public CMp4Atom {
public:
    void Write(IBaseIO& s) override;  // the header, at the stream's position
    // The header alone (the samples follow it as the muxer writes them); Write also notes where it stands.
    uint32_t GetSize() override { return large ? 16 : 8; }
    // Makes the size reach the position and returns to where the stream was.
    void SetEnd(IBaseIO& s, uint64_t position);
    uint64_t start = 0;
    bool large = false;
};

// Writes the mdat size for data ending at end: 32 bits at start, the 64-bit field at start + 8 for a large
// header, or, when a 32-bit header cannot describe it, a 16-byte large header over the placeholder before it.
void PatchMdatSize(IBaseIO& s, uint64_t start, bool large, uint64_t end);

class CMp4Muxer {
public:
    CMp4Muxer();
    ~CMp4Muxer();
    CMp4Muxer(const CMp4Muxer&) = delete;
    CMp4Muxer& operator=(const CMp4Muxer&) = delete;

    int Create(const wchar_t* path, int32_t arg1, int32_t arg2, int flags, int io_mode,
               const mp4_io_callbacks* callbacks);
    int SetVideoTrack(const mp4_video_track* track);
    int SetAudioTrack(const mp4_audio_track* track);
    int SetSubtitleTrack(const mp4_subtitle_track* track);
    int SetTimeCodeTrack(const mp4_time_code_track* track);
    int SetMetadata(const char* key, const void* value, uint32_t length, int data_type, const char* name_space);
    int SetSafeParam(const mp4_safe_param* param);
    int GetSafeParam(mp4_safe_param* out);
    int SetInfoFlushInterval(uint32_t n);
    int WriteVideoFrame(const uint8_t* data, uint32_t size, uint64_t pts, uint64_t dts);
    int WriteAudioFrame(const uint8_t* data, uint32_t size, uint64_t timestamp);
    int WriteSubtitleFrame(const uint8_t* data, uint32_t size, uint64_t timestamp);
    int WriteTimeCode(int32_t value);
    int64_t GetDurationMS();
    uint32_t GetMoovSize();
    double GetVideoBitrate();
    double GetAudioBitrate();
    int Close();

    // Safe mode: keeps the movie box ahead of the coming sample; false when nothing could be placed.
    bool CheckSafeWrite(int64_t size);
    int64_t CalcNextMoovPosition(int64_t pos) const;
    int64_t NextMoovPosition() const { return m_next_moov; }
    uint32_t FlushInterval() const { return m_flush_interval; }

private:
    int OutputState();
    int GetVideoCodecData();
    int WriteCC608(const uint8_t* data, uint32_t size, uint32_t& written);
    int WriteCC708(const uint8_t* data, uint32_t size, uint32_t& written);
    void PrepareFastHeader();
    // Side-file records; each returns 0 or the mapped error (the side file is then closed).
    template <typename F>
    int InfoRecord(F&& write);
    int InfoVideoTrack();
    int InfoAudioTrack();

    std::unique_ptr<IFileIO> m_output;
    bool m_safe = false;
    int64_t m_next_moov = -1;
    uint64_t m_moov_end = 0;  // safe mode: one past the movie box at m_next_moov
    mp4_safe_param m_safe_param{1, 0x00A00000, 0x06400000, 0x40000000};
    CFileWriter m_info{1u << 16};
    uint32_t m_info_video_records = 0;
    uint32_t m_info_last_flush = 0;
    uint32_t m_flush_interval = 900;
    std::wstring m_info_path;
    std::wstring m_path;
    uint64_t m_data_pos = 0;
    struct VideoRecord {
        uint32_t timescale = 0;
        uint64_t sample_duration = 0;
        uint32_t codec = 0;
        uint16_t width = 0, height = 0;
        int32_t prores_kind = 0;
        std::vector<uint8_t> sps, pps, vps;
        // The track record without parameter sets.
        mp4_video_track Track() const {
            mp4_video_track t{};
            t.timescale = timescale;
            t.sample_duration = sample_duration;
            t.codec = codec;
            t.width = width;
            t.height = height;
            return t;
        }
    } m_video;
    bool m_video_ready = true;
    bool m_video_set = false;  // a video track was set up (one per recording)
    mp4_audio_track m_audio{};
    bool m_audio_ready = false;
    bool m_audio_set = false;
    mp4_subtitle_track m_subtitle{};
    std::unique_ptr<CMp4FtypAtom> m_ftyp;
    std::unique_ptr<CMp4FreeAtom> m_free;
    std::unique_ptr<CMp4MdatAtom> m_mdat;
    std::unique_ptr<CMp4MoovAtom> m_moov;
    std::unique_ptr<CBufferIO> m_fast_buffer;
    bool m_fast_header = false;
    std::unique_ptr<IVideoNalParser> m_nal;
    CVideoFrameParser m_frame;
    std::vector<uint8_t> m_lengths;  // the 32-bit lengths of the frame's units, big-endian
    std::vector<Span> m_spans;       // length, unit, length, unit, ... of the frame being written
    CMLock m_lock;
    bool m_quicktime = false;
    int m_lock_fd = -1;
};

// The check of a video track's set-up, for the muxer and for the repair's replay: the codec's parameter sets (H.264:
// an SPS of more than 3 bytes and a PPS; HEVC: VPS, SPS and PPS that parse) or a ProRes kind of 0 to 5. MP4_OK or
// MP4_ERR_ARGUMENT with an error log.
int ValidateVideoTrack(uint32_t codec, const mp4_param_set& vps, const mp4_param_set& sps, const mp4_param_set& pps,
                       int32_t prores_kind);

// True when the path names a QuickTime file: its extension is ".mov" in any case.
bool IsQuickTimePath(const std::wstring& path);
