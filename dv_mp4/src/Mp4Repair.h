// Repair of an interrupted recording from its side file, and the duration query of an existing file.
#pragma once

#include "BaseIO.h"
#include "moov.h"

#include <list>
#include <memory>

class CMp4Repair {
public:
    CMp4Repair() = default;
    ~CMp4Repair();
    CMp4Repair(const CMp4Repair&) = delete;
    CMp4Repair& operator=(const CMp4Repair&) = delete;

    int Repair(const wchar_t* media_path, int delete_info);

private:
    void ReadNextPacket();
    void ReadVideoFrame();
    void ReadAudioFrame();
    void ReadSubtitleData();
    uint8_t R8();
    uint16_t R16();
    uint32_t R32();
    uint64_t R64();
    // A length-prefixed field of at most max bytes; text fields must end with their zero.
    RefBuffer* ReadField(uint32_t max, bool text, uint32_t& length);
    // False (and a warning) when a sample of the size does not fit into the media file.
    bool Fits(uint32_t size);
    void ReleaseRecordBuffers();

    std::unique_ptr<CMp4MoovAtom> m_moov;
    CAppendFileWriter m_media;
    CFastFileReader m_info;
    bool m_video_read = false;
    bool m_audio_read = false;
    uint64_t m_data_pos = 0;
    uint64_t m_total = 0;
    uint64_t m_media_length = 0;
    CReadBufferPool m_pool;
    std::list<RefBuffer*> m_buffers;
};

// Cuts the file at the length; false when that failed.
bool TruncateFile(const wchar_t* path, uint64_t length);
// Duration in milliseconds from the movie header of an existing file; 0 when it cannot be read.
uint64_t GetFileDuration(const wchar_t* path);
