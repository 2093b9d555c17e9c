// The movie box: the whole index of a recording, built once with all four possible tracks and written any number
// of times from the current sample state.
#pragma once

#include "ilst.h"
#include "trak.h"

class CMp4MoovAtom : public CMp4Atom {
public:
    // stream: where Write emits the box. With fast_header the stream is a CBufferIO that is filled in memory and
    // then handed to writer in one write.
    CMp4MoovAtom(IBaseIO* stream, bool fast_header, IBaseIO* writer);

    // Track set-ups: each gives the track the next track id. False when the record is refused (parameter sets
    // that cannot be described, a time-code timescale of 0).
    bool SetVideoTrack(const mp4_video_track& rec);
    void SetAudioTrack(const mp4_audio_track& rec);
    void SetSubtitleTrack(uint32_t codec, uint32_t timescale);
    bool SetTimeCodeTrack(const mp4_time_code_track& rec);

    void EnableVersion1();
    void SetCo64(bool on);
    void SetQuickTime(bool on);
    void SetKeysForm(bool on) { keys_meta.keys_form = on; }

    // Sample adds; a sample opens a new chunk when the previous sample added belonged to another track.
    void AddVideoSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts, bool sync);
    void AddAudioSample(uint64_t offset, uint32_t size, uint64_t time);
    void AddSubtitleSample(uint64_t offset, uint32_t size, uint64_t time);
    void AddTimeCodeSample(uint64_t offset);

    // Writes at the stream's position (fast header: into the buffer, then one write to the writer).
    void Write();
    void Write(IBaseIO&) override { Write(); }
    // Writes the whole box at a file position and returns to the previous position (safe mode); the size written.
    uint64_t WriteAt(uint64_t position);
    // Counted by writing the box to a counting stream.
    uint32_t GetSize() override;

    // Movie duration in milliseconds as mvhd states it.
    uint64_t MovieDurationMs();

    int32_t track_counter = 0;
    CMp4MvhdAtom mvhd;
    CMp4VideoTrakAtom video;
    CMp4AudioTrakAtom audio;
    CMp4TCTrakAtom timecode;
    CMp4SubtitleTrakAtom subtitle;
    uint32_t last_track = 0;
    CMp4UdtaAtom udta;
    CMp4MetaAtom keys_meta;
    bool keys_used = false;

private:
    uint32_t NextId();
    // A chunk offset beyond 32 bits switches every table to 64-bit offsets, so that no offset wraps.
    void NoteOffset(uint64_t offset);
    void PrepareForWrite();
    // Writes the box at the stream's current position; returns the bytes written.
    uint64_t WriteBody(IBaseIO& s, bool captions_before_timecode);

    IBaseIO* m_stream;
    bool m_fast_header;
    IBaseIO* m_writer;
};
