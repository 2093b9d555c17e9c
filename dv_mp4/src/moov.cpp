/*
 * Keeps the index of a recording in memory and writes it as the moov box. Track set-ups hand out
 * ids, the sample adds file each sample in its track and decide where chunks begin, and every
 * write first refreshes the durations from the samples, then emits the parts through WriteBody.
 * last_track links the sample adds, so they must be called in the order in which the samples lie
 * in the file. Write puts the box at the stream's current position, WriteAt at a chosen one.
 */
#include "moov.h"

#include "Mp4Log.h"

using namespace box;

CMp4MoovAtom::CMp4MoovAtom(IBaseIO* stream, bool fast_header, IBaseIO* writer)
    : m_stream(stream), m_fast_header(fast_header), m_writer(writer) {}

// Ids run from 1 in the order of the set-up calls, so a track kind has no fixed id; the duration
// code takes id 0 as a track that was not set up.
uint32_t CMp4MoovAtom::NextId() {
    ++track_counter;
    mvhd.track_count = static_cast<uint32_t>(track_counter);
    return static_cast<uint32_t>(track_counter);
}

bool CMp4MoovAtom::SetVideoTrack(const mp4_video_track& rec) {
    video.id = NextId();
    return video.SetVideoTrack(rec);
}

void CMp4MoovAtom::SetAudioTrack(const mp4_audio_track& rec) {
    audio.id = NextId();
    audio.SetAudioTrack(rec);
}

void CMp4MoovAtom::SetSubtitleTrack(uint32_t codec, uint32_t timescale) {
    subtitle.id = NextId();
    subtitle.SetSubtitleTrack(codec, timescale);
}

bool CMp4MoovAtom::SetTimeCodeTrack(const mp4_time_code_track& rec) {
    // Refused before an id is taken, so the track count stays as it was.
    if (rec.timescale == 0) return false;
    timecode.id = NextId();
    timecode.SetTimeCodeTrack(rec);
    video.AddTimeCodeRef(timecode.id);
    return true;
}

void CMp4MoovAtom::EnableVersion1() {
    mvhd.version1 = true;
    video.EnableVersion1();
    audio.EnableVersion1();
}

void CMp4MoovAtom::SetCo64(bool on) {
    video.Stbl().co64_enabled = on;
    audio.Stbl().co64_enabled = on;
    timecode.Stbl().co64_enabled = on;
}

void CMp4MoovAtom::SetQuickTime(bool on) {
    audio.Stbl().stsd.quicktime = on;
    timecode.mdia.minf.mp4_mode = !on;
}

void CMp4MoovAtom::NoteOffset(uint64_t offset) {
    if (offset <= 0xFFFFFFFFull) return;
    SetCo64(true);
    subtitle.Stbl().co64_enabled = true;
}

void CMp4MoovAtom::AddVideoSample(uint64_t offset, uint32_t size, uint64_t pts, uint64_t dts, bool sync) {
    NoteOffset(offset);
    // Samples of one track that follow each other share a chunk: video, video, audio, video gives
    // video chunks of two samples and one. The count test opens the first chunk even when
    // last_track already equals the id, as when both are 0.
    const bool new_chunk = last_track != video.id || video.SampleCount() == 0;
    video.AddSample(offset, size, pts, dts, sync, new_chunk);
    last_track = video.id;
}

void CMp4MoovAtom::AddAudioSample(uint64_t offset, uint32_t size, uint64_t time) {
    NoteOffset(offset);
    const bool new_chunk = last_track != audio.id || audio.SampleCount() == 0;
    audio.AddSample(offset, size, time, new_chunk);
    last_track = audio.id;
}

void CMp4MoovAtom::AddSubtitleSample(uint64_t offset, uint32_t size, uint64_t time) {
    NoteOffset(offset);
    const bool new_chunk = last_track != subtitle.id || subtitle.SampleCount() == 0;
    subtitle.AddSample(offset, size, time, new_chunk);
    last_track = subtitle.id;
}

void CMp4MoovAtom::AddTimeCodeSample(uint64_t offset) {
    NoteOffset(offset);
    const bool new_chunk = last_track != timecode.id || timecode.SampleCount() == 0;
    timecode.AddSample(offset, new_chunk);
    last_track = timecode.id;
}

uint64_t CMp4MoovAtom::MovieDurationMs() {
    // An absent track counts as 0 ms, and 1000 keeps its division valid. Video of 450450 ticks at
    // 90000 gives 5005 ms, audio of 240000 at 48000 gives 5000, and the longer, 5005, wins.
    // Captions and time code do not count.
    const uint64_t vts = video.id ? video.MediaTimescale() : 1000;
    const uint64_t ats = audio.id ? audio.MediaTimescale() : 1000;
    const uint64_t vd = video.id ? video.Duration() : 0;
    const uint64_t ad = audio.id ? audio.Duration() : 0;
    const uint64_t vms = vd * 1000 / vts;
    const uint64_t ams = ad * 1000 / ats;
    return ams < vms ? vms : ams;
}

void CMp4MoovAtom::PrepareForWrite() {
    mvhd.duration = MovieDurationMs();
    video.movie_timescale = 1000;
    audio.movie_timescale = 1000;
    subtitle.movie_timescale = 1000;
    timecode.movie_timescale = 1000;
    timecode.first_time = 0;
    const uint64_t vts = video.id ? video.MediaTimescale() : 1000;
    const uint64_t vd = video.id ? video.Duration() : 0;
    // The video length in time-code ticks: 450450 at 90000 becomes 150150 at 30000.
    timecode.last_time = vts ? vd * timecode.record.timescale / vts : 0;
}

uint32_t CMp4MoovAtom::GetSize() {
    CCountIO count;
    return static_cast<uint32_t>(WriteBody(count, false));
}

uint64_t CMp4MoovAtom::WriteBody(IBaseIO& s, bool captions_before_timecode) {
    PrepareForWrite();
    Patch p(s, "moov");
    mvhd.Write(s);
    video.Write(s);
    audio.Write(s);
    if (captions_before_timecode) {
        subtitle.Write(s);
        timecode.Write(s);
    } else {
        timecode.Write(s);
        subtitle.Write(s);
    }
    if (keys_used) keys_meta.Write(s);
    udta.Write(s);
    // End puts the real size into the header and returns to the end of the box, which is why Tell
    // can give the length afterwards.
    p.End();
    return s.IsOpen() ? s.Tell() - p.Start() : 0;
}

void CMp4MoovAtom::Write() {
    if (m_fast_header) {
        auto* buf = static_cast<CBufferIO*>(m_stream);
        // The size is widened to 64 bits before the spare 1024 is added, so the sum cannot wrap.
        buf->Attach(m_writer, uint64_t{GetSize()} + 1024);
        const uint64_t written = WriteBody(*buf, false);
        MP4_INFO("moov update size finished");
        buf->Flush();
        MP4_INFO("moov flush finished, size:{}", written);
        return;
    }
    if (!m_stream->IsOpen()) return;
    WriteBody(*m_stream, false);
    MP4_INFO("moov update size finished");
}

uint64_t CMp4MoovAtom::WriteAt(uint64_t position) {
    IBaseIO& out = m_fast_header ? *m_writer : *m_stream;
    if (!out.IsOpen()) return 0;
    const uint64_t saved = out.Tell();
    if (position != saved) out.Seek(static_cast<int64_t>(position), 0);
    uint64_t written = 0;
    if (m_fast_header) {
        // The buffer cannot stand at a file position: build the box in memory and hand it over at the position.
        auto* buf = static_cast<CBufferIO*>(m_stream);
        buf->Attach(m_writer, uint64_t{GetSize()} + 1024);
        // Unlike Write, this path puts the captions before the time code; the boxes are the same,
        // only their order differs.
        written = WriteBody(*buf, true);
        MP4_INFO("moov update size finished");
        buf->Flush();
    } else {
        written = WriteBody(out, true);
        MP4_INFO("moov update size finished");
    }
    out.Seek(static_cast<int64_t>(saved), 0);
    return written;
}
