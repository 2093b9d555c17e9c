// Repair of an interrupted recording from its side file, and the duration query of an existing file.
#pragma once

#include "BaseIO.h"
#include "SideFile.h"
#include "moov.h"

class IVideoNalParser;

#include <list>
#include <memory>
#include <vector>

// The replay runs until the first record it cannot use: a record that is cut off or unknown, or a sample that lies
// outside the media data or does not match the bytes there. The movie is rebuilt from the samples replayed before
// it, so the file plays up to that point. Nothing is written when the side file does not belong to the media file
// (no mdat header where it says, or a first checked sample that does not match), when no sample could be replayed,
// or when the file's own movie box already indexes the replayed samples. Media bytes before the new movie box are
// never changed, except the mdat size. Without a side file, a file that holds a whole index (as safe mode keeps one)
// keeps it and ends with it; any other file is left as it was.
class CMp4Repair : private side::FieldSource {
public:
    CMp4Repair() = default;
    ~CMp4Repair();
    CMp4Repair(const CMp4Repair&) = delete;
    CMp4Repair& operator=(const CMp4Repair&) = delete;

    int Repair(const wchar_t* media_path, int delete_info);

private:
    // Reads one side-file record and applies it; ends the replay by throwing a Stop.
    void ReadNextPacket();
    void ReplayVideoFrame();
    void ReplayAudioFrame();
    void ReplayCaptionSample();
    void ReplayTimeCodeSample();
    // The sample of the size at the data position is in the new index; checked: its bytes were compared.
    void Replayed(uint32_t size, bool checked);
    // The side file as the records' field source.
    uint8_t U8() override;
    uint32_t U32() override;
    const uint8_t* Field(uint32_t max, bool text, uint32_t& length) override;
    // False (and a warning) when a sample of the size does not fit into the media data.
    bool Fits(uint32_t size);
    void ReleaseRecordBuffers();

    // Reads media-file bytes at a position; false when they are not all there.
    bool ReadMedia(uint64_t pos, void* dst, uint32_t len);
    // Media bytes [pos, pos + len) through the read-ahead window (len at most kSpan); nullptr when not all there.
    const uint8_t* MediaSpan(uint64_t pos, uint32_t len);
    // The bytes at the data position against the record: H.264 and HEVC, a chain of length-prefixed NAL units that
    // ends at the sample's end, each unit well-formed (no forbidden bit, no 00 00 00, 00 00 01 or 00 00 02 inside,
    // not ending in a zero byte), with a key picture exactly when the record says so; ProRes, a key frame whose
    // frame header states the sample's size.
    bool VideoSampleMatches(uint32_t size, bool key);
    // Caption samples are whole cdat, cdt2 or ccdp boxes.
    bool SubtitleSampleMatches(uint32_t size);
    // End of the media data: the end the mdat header states when it is a real size inside the file, else the file.
    uint64_t MediaDataEnd(uint64_t mdat, bool header_before, bool large);
    // Samples the file's first movie box indexes when the file is a complete box sequence with a moov; -1 otherwise.
    int64_t IndexedSamples();
    // Samples a movie box (its payload [from, to)) indexes when it is a whole index: a movie header, and tracks
    // whose sample sizes and chunk offsets are there with every chunk inside [data_begin, data_end); -1 otherwise.
    int64_t MovieSamples(uint64_t from, uint64_t to, uint64_t data_begin, uint64_t data_end);
    // Without a side file: keeps the last whole index of the file (the one mdat points at, or a whole one written
    // right after it, which mdat is then made to point at) and cuts what follows it. The result, or -1 when the
    // file holds no such index (nothing is touched then).
    int RepairFromOwnIndex();
    struct BoxWalk;
    // Writes the new index; restores the overwritten bytes when a write fails.
    int Rebuild(uint64_t mdat, bool large, uint64_t data_start, uint64_t& end_of_moov);

    std::unique_ptr<CMp4MoovAtom> m_moov;
    std::unique_ptr<IVideoNalParser> m_nal;
    CAppendFileWriter m_media;
    CFastFileReader m_info;
    bool m_video_read = false;
    bool m_audio_read = false;
    uint64_t m_data_pos = 0;
    uint64_t m_total = 0;
    uint64_t m_samples = 0;
    uint64_t m_checked = 0;  // samples whose bytes were compared with their record
    uint64_t m_record = 0;   // records read so far (1 = the first after the header)
    uint64_t m_record_at = 0;  // side-file position of the current record
    uint8_t m_record_type = 0;
    uint64_t m_media_length = 0;
    uint64_t m_data_end = 0;
    std::vector<uint8_t> m_window;
    uint64_t m_window_at = 0;
    CReadBufferPool m_pool;
    std::list<RefBuffer*> m_buffers;
};

// Cuts the file at the length; false when that failed.
bool TruncateFile(const wchar_t* path, uint64_t length);
// Duration in milliseconds from the movie header of an existing file; 0 when it cannot be read.
uint64_t GetFileDuration(const wchar_t* path);
