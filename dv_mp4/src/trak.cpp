/*
 * Writes the movie header and the box tree of each track, and gathers the timing those boxes need.
 * A track is set up by its setter, fed through AddSample and written last, because
 * CMp4TrakAtom::Write works out the duration from the times that NoteSample recorded. That
 * duration goes out in two units: the movie timescale in tkhd and elst, and the media timescale in
 * mdhd, which WriteMdia fills just before the mdia tree is written. The box classes hold plain
 * fields and write whatever these contain at that moment, so a value has to be stored before the
 * Write of its box.
 */
#include "trak.h"

#include "CodecConfig.h"
#include "Mp4Log.h"

using namespace box;

namespace {
// Version-dependent time fields: 32 bits in version 0, 64 bits in version 1.
void Time(IBaseIO& s, bool v1, uint64_t t) {
    // Version 0 keeps only the low 32 bits. At a timescale of 90000 that is enough for just over
    // 13 hours (4294967296 / 90000 is about 47721 seconds), so longer durations need version 1.
    // The FullHeader version and this flag must agree, or a reader takes the wrong field widths.
    if (v1) U64(s, t);
    else U32(s, static_cast<uint32_t>(t));
}
}  // namespace

void CMp4MvhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "mvhd", [&](IBaseIO& s) {
        FullHeader(s, version1 ? 1 : 0, 0);
        Time(s, version1, 0);
        Time(s, version1, 0);
        // The movie timescale is fixed at 1000 units per second, so duration is in milliseconds.
        // It has to match movie_timescale in the tracks, whose default is also 1000.
        U32(s, 1000);
        Time(s, version1, duration);
        // Playback rate as 16.16 fixed point, where 0x00010000 is 1.0; the volume after it is 8.8
        // fixed point, where 0x0100 is 1.0.
        U32(s, 0x00010000);
        U16(s, 0x0100);
        U16(s, 0);
        U32(s, 0);
        U32(s, 0);
        Matrix(s);
        for (int i = 0; i < 6; ++i) U32(s, 0);
        // Next free track id. With two tracks numbered 1 and 2 this writes 3, which holds as long
        // as ids run from 1 without gaps.
        U32(s, track_count + 1);
    });
}

void CMp4TkhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "tkhd", [&](IBaseIO& s) {
        // Flag bit 0 means enabled and bit 1 means used in the movie, so a disabled track (2)
        // still belongs to the movie but is not played by default.
        FullHeader(s, version1 ? 1 : 0, disabled ? 2 : 3);
        Time(s, version1, 0);
        Time(s, version1, 0);
        U32(s, track_id);
        U32(s, 0);
        Time(s, version1, duration);
        U32(s, 0);
        U32(s, 0);
        U16(s, 0);
        U16(s, alternate_group);
        // Volume in 8.8 fixed point. A width of 0 marks a track without a picture, which gets full
        // volume, while a track with a width gets 0.
        U16(s, width == 0 ? 0x0100 : 0);
        U16(s, 0);
        Matrix(s);
        // Sizes are 16.16 fixed point: 1920 becomes 0x07800000. Only the low 16 bits of the pixel
        // count survive the shift.
        U32(s, width << 16);
        U32(s, height << 16);
    });
}

void CMp4ElstAtom::Write(IBaseIO& s) {
    WriteBox(s, "elst", [&](IBaseIO& s) {
        FullHeader(s, version1 ? 1 : 0, 0);
        // A single edit covers the whole track: it starts at media time 0 and runs at rate 1.0 for
        // segment_duration.
        U32(s, 1);
        Time(s, version1, segment_duration);
        Time(s, version1, 0);
        U32(s, 0x00010000);
    });
}

void CMp4EdtsAtom::Write(IBaseIO& s) {
    WriteBox(s, "edts", [&](IBaseIO& s) {
        elst.Write(s);
    });
}

void CMp4RefTrackTypeAtom::Write(IBaseIO& s) {
    WriteBox(s, "tmcd", [&](IBaseIO& s) {
        for (uint32_t id : ids) U32(s, id);
    });
}


void CMp4RefTrakAtom::Write(IBaseIO& s) {
    WriteBox(s, "tref", [&](IBaseIO& s) {
        for (auto& e : entries) e.Write(s);
    });
}

void CMp4MdhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "mdhd", [&](IBaseIO& s) {
        FullHeader(s, version1 ? 1 : 0, 0);
        Time(s, version1, 0);
        Time(s, version1, 0);
        U32(s, timescale);
        Time(s, version1, duration);
        // Packed language code for "und" (undetermined): each letter less 0x60 takes five bits, so
        // 21, 14 and 4 give 21 * 1024 + 14 * 32 + 4 = 0x55C4.
        U16(s, 0x55C4);
        U16(s, 0);
    });
}

void CMp4HdlrAtom::Write(IBaseIO& s) {
    WriteBox(s, "hdlr", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        // The derived class supplies two four-character codes, the component type and its subtype.
        // They sit at a fixed place before the three zero words, so an override must write exactly
        // eight bytes.
        WriteHandlerType(s);
        U32(s, 0);
        U32(s, 0);
        U32(s, 0);
        WriteHandlerName(s);
    });
}

// The name goes out as a length byte followed by the characters, with no terminating zero:
// "VideoHandler" is 12 and then 12 bytes. One byte holds the length, so a name may have at most
// 255 bytes.
void CMp4HdlrAtom::WriteHandlerName(IBaseIO& s) {
    const std::string name = Name();
    U8(s, static_cast<uint8_t>(name.size()));
    Bytes(s, name.data(), static_cast<uint32_t>(name.size()));
}

void CMp4VideoHdlrAtom::WriteHandlerType(IBaseIO& s) {
    FourCC(s, "mhlr");
    FourCC(s, "vide");
}
void CMp4AudioHdlrAtom::WriteHandlerType(IBaseIO& s) {
    FourCC(s, "mhlr");
    FourCC(s, "soun");
}
void CMp4SubtHdlrAtom::WriteHandlerType(IBaseIO& s) {
    FourCC(s, "mhlr");
    FourCC(s, "tmcd");
}
void CMp4SubtitleHdlrAtom::WriteHandlerType(IBaseIO& s) {
    FourCC(s, "mhlr");
    FourCC(s, "clcp");
}
void CMp4UrlHdlrAtom::WriteHandlerType(IBaseIO& s) {
    FourCC(s, "dhlr");
    FourCC(s, "url ");
}

void CMp4VmhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "vmhd", [&](IBaseIO& s) {
        FullHeader(s, 0, 1);
        U16(s, 0);
        U16(s, 0);
        U16(s, 0);
        U16(s, 0);
    });
}

void CMp4SmhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "smhd", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U16(s, 0);
        U16(s, 0);
    });
}

void CMp4GminAtom::Write(IBaseIO& s) {
    WriteBox(s, "gmin", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U16(s, 0x0040);
        U16(s, 0x8000);
        U16(s, 0x8000);
        U16(s, 0x8000);
        U16(s, 0);
        U16(s, 0);
    });
}

void CMp4TextAtom::Write(IBaseIO& s) {
    WriteBox(s, "text", [&](IBaseIO& s) {
        Matrix(s);
    });
}

void CMp4TcmiAtom::Write(IBaseIO& s) {
    WriteBox(s, "tmcd", [&](IBaseIO& s) {
        WriteBox(s, "tcmi", [&](IBaseIO& s) {
            FullHeader(s, 0, 0);
            U16(s, 0);
            U16(s, 1);
            U16(s, 12);
            U16(s, 0);
            U16(s, 0xFFFF);
            U16(s, 0xFFFF);
            U16(s, 0xFFFF);
            U16(s, 0);
            U16(s, 0);
            U16(s, 0);
            // Length byte of the font name. It must equal the number of bytes written next, so
            // both 13s change together with the string.
            U8(s, 13);
            Bytes(s, "Lucida Grande", 13);
        });
    });
}

void CMp4GmhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "gmhd", [&](IBaseIO& s) {
        gmin.Write(s);
        text.Write(s);
        tcmi.Write(s);
    });
}

void CMp4NmhdAtom::Write(IBaseIO& s) {
    WriteBox(s, "nmhd", [&](IBaseIO& s) {
        gmin.Write(s);
        text.Write(s);
    });
}

void CMp4DrefAtom::Write(IBaseIO& s) {
    WriteBox(s, "dref", [](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, 1);
        // Flag 1 says that the media data is in this same file, which is why the url box carries
        // no location string.
        WriteBox(s, "url ", [](IBaseIO& s) { FullHeader(s, 0, 1); });
    });
}

void CMp4DinfAtom::Write(IBaseIO& s) {
    WriteBox(s, "dinf", [&](IBaseIO& s) {
        dref.Write(s);
    });
}


// The box stays open while the children are written, and End comes after the last one so that the
// box covers them all. The virtual calls supply the media header and the sample table; the rest is
// the same for video, audio and captions.
void CMp4MinfAtom::Write(IBaseIO& s) {
    Patch p(s, "minf");
    WriteMediaHeader(s);
    m_url.Write(s);
    m_dinf.Write(s);
    Stbl().Write(s);
    p.End();
}


void CMp4BaseMinfAtom::Write(IBaseIO& s) {
    Patch p(s, "minf");
    // Exactly one media header is written. The choice changes the box type and also the size,
    // since only gmhd carries the tmcd child.
    if (mp4_mode) m_nmhd.Write(s);
    else m_gmhd.Write(s);
    m_url.Write(s);
    m_dinf.Write(s);
    stbl.Write(s);
    p.End();
}

void CMp4MdiaAtom::Write(IBaseIO& s) {
    Patch p(s, "mdia");
    // mdhd.duration must already be set here; the WriteMdia overrides of the tracks do that before
    // they call this method.
    mdhd.Write(s);
    Hdlr().Write(s);
    Minf().Write(s);
    p.End();
}

// ---- tracks ----

void CMp4TrakAtom::EnableVersion1() {
    tkhd.version1 = true;
    edts.elst.version1 = true;
}

uint64_t CMp4TrakAtom::Duration() {
    // Nothing follows the last sample to show how long it lasts, so without a declared duration
    // the gap before it is reused and stored. Samples at 0, 3600 and 7200 give 7200 - 0 + 3600 =
    // 10800.
    if (last_sample_duration == 0) last_sample_duration = last_delta;
    return last_time - first_time + last_sample_duration;
}

uint64_t CMp4TrakAtom::DurationMs() {
    const uint32_t ts = MediaTimescale();
    // A duration of 10800 at timescale 90000 gives 120 ms. A timescale of 0 yields 0 instead of a
    // division by zero.
    return ts ? Duration() * 1000 / ts : 0;
}

double CMp4TrakAtom::BitRate() {
    const uint64_t d = Duration();
    if (d == 0) return 0;
    // Byte total per second, divided by 1024: a total of 1024000 over 10 seconds gives 100.
    // Dividing by the duration in media units and multiplying by the timescale avoids rounding to
    // whole seconds.
    return static_cast<double>(MediaByteTotal() * MediaTimescale()) / static_cast<double>(d * 1024);
}

void CMp4TrakAtom::NoteSample(uint64_t time) {
    ++m_sample_count;
    // The gap has to be taken before last_time is overwritten. For the first sample it is measured
    // from the initial last_time.
    last_delta = static_cast<uint32_t>(time - last_time);
    last_time = time;
}


void CMp4TrakAtom::Write(IBaseIO& s) {
    // An id of 0 marks a track that is not in use, so it is left out without a message. A track
    // with an id but no samples is left out as well, but is logged unless Counting(s) is true.
    if (id == 0) return;
    if (SampleCount() < 1) {
        if (!Counting(s)) MP4_ERROR("audio track samples {}", SampleCount());
        return;
    }
    Patch p(s, "trak");
    const uint64_t d = Duration();
    const uint32_t ts = MediaTimescale();
    // Converts from media to movie units, rounding down: 10800 at 90000 becomes 1000 * 10800 /
    // 90000 = 120. Equal timescales need no conversion, and a media timescale of 0 passes the
    // value through so that nothing divides by it.
    const uint64_t movie_d = (ts == movie_timescale || ts == 0) ? d : uint64_t{movie_timescale} * d / ts;
    tkhd.track_id = id;
    tkhd.duration = movie_d;
    edts.elst.segment_duration = movie_d;
    tkhd.Write(s);
    edts.Write(s);
    WriteTrackReferences(s);
    // Takes the unconverted duration, because mdhd counts in the media timescale.
    WriteMdia(s, d);
    p.End();
}

// video

bool CMp4VideoTrakAtom::SetVideoTrack(const mp4_video_track& rec) {
    record = rec;
    if (record.timescale == 0) record.timescale = 1000;
    tkhd.width = rec.width;
    tkhd.height = rec.height;
    auto& stsd = Stbl().stsd;
    stsd.width = rec.width;
    stsd.height = rec.height;
    mdia.mdhd.timescale = record.timescale;
    Stbl().stts.default_duration = static_cast<uint32_t>(rec.sample_duration);
    // Duration adds this value after the last sample. If the record gives 0, the gap before the
    // last sample is used instead.
    last_sample_duration = static_cast<uint32_t>(rec.sample_duration);
    // The caller's parameter sets are copied; the record must not keep pointers to them.
    record.sps = {};
    record.pps = {};
    record.vps = {};
    // The parameter sets are read from rec, since those in record have just been cleared. An
    // unknown codec returns false, with the sizes and the timescale already stored.
    switch (rec.codec) {
    case 0:
        stsd.SetAvc();
        return stsd.avcc.SetParamSets(rec.sps.data, rec.sps.size, rec.pps.data, rec.pps.size);
    case 1:
        stsd.SetHevc();
        return stsd.hvcc.SetParamSets(rec.vps.data, rec.vps.size, rec.sps.data, rec.sps.size, rec.pps.data,
                                      rec.pps.size);
    case 2:
        record.prores_kind = rec.prores_kind;
        return stsd.SetProRes(rec.prores_kind);
    default: return false;
    }
}

void CMp4VideoTrakAtom::AddSample(uint64_t chunk_offset, uint32_t size, uint64_t pts, uint64_t dts, bool sync,
                                  bool new_chunk) {
    NoteSample(pts);
    Stbl().AddSample(chunk_offset, size, pts, dts, new_chunk);
    if (sync) {
        // NoteSample has already raised the count, so it is the number of this sample counted from
        // 1, as the sync sample table expects. Calling NoteSample later would shift every entry by
        // one.
        Stbl().stss.Add(static_cast<uint32_t>(m_sample_count));
        if (m_sample_count == 1) first_time = pts;
    }
}

void CMp4VideoTrakAtom::AddTimeCodeRef(uint32_t track_id) {
    CMp4RefTrackTypeAtom e;
    e.type = 10;
    e.ids.push_back(track_id);
    tref.entries.push_back(std::move(e));
    // Without this flag no tref box is written. Each call adds another entry, which becomes its
    // own child box.
    references_present = true;
}

void CMp4VideoTrakAtom::EnableVersion1() {
    CMp4TrakAtom::EnableVersion1();
    mdia.mdhd.version1 = true;
}

void CMp4VideoTrakAtom::WriteMdia(IBaseIO& s, uint64_t duration) {
    mdia.mdhd.duration = duration;
    mdia.Write(s);
}

void CMp4VideoTrakAtom::WriteTrackReferences(IBaseIO& s) {
    if (references_present) tref.Write(s);
}

// audio

void CMp4AudioTrakAtom::SetAudioTrack(const mp4_audio_track& rec) {
    record = rec;
    if (record.timescale == 0) record.timescale = 1000;
    mdia.mdhd.timescale = record.timescale;
    auto& stsd = Stbl().stsd;
    stsd.sample_rate = rec.sample_rate;
    // The track id is copied into the descriptors here, so id must be assigned before this call.
    stsd.esds.es_id = static_cast<uint16_t>(id);
    stsd.wave.esds.es_id = static_cast<uint16_t>(id);
    Stbl().stts.default_duration = static_cast<uint32_t>(rec.sample_duration);
    last_sample_duration = static_cast<uint32_t>(rec.sample_duration);
    // Both codec values share the mp4a entry and get a two-byte configuration built from object
    // type, sample rate and channels. Other values leave the entry type and configuration as they
    // are.
    if (rec.codec == 1 || rec.codec == 2) {
        stsd.fourcc = Fourcc32("mp4a");
        uint8_t asc[2];
        MakeAudioSpecificConfig(rec.aac_object_type, rec.sample_rate, rec.channels, asc);
        stsd.SetConfig(static_cast<uint16_t>(id), asc, 2);
    }
}

void CMp4AudioTrakAtom::AddSample(uint64_t chunk_offset, uint32_t size, uint64_t time, bool new_chunk) {
    NoteSample(time);
    // Audio is stored in the order it is presented, so one time serves as both presentation and
    // decode time.
    Stbl().AddSample(chunk_offset, size, time, time, new_chunk);
    if (m_sample_count == 1) first_time = time;
}

void CMp4AudioTrakAtom::EnableVersion1() {
    CMp4TrakAtom::EnableVersion1();
    mdia.mdhd.version1 = true;
}

void CMp4AudioTrakAtom::WriteMdia(IBaseIO& s, uint64_t duration) {
    mdia.mdhd.duration = duration;
    mdia.Write(s);
}

// time code

bool CMp4TCTrakAtom::SetTimeCodeTrack(const mp4_time_code_track& rec) {
    // Checked before anything is stored, so a refused record leaves the track as it was.
    if (rec.timescale == 0) return false;
    record = rec;
    mdia.mdhd.timescale = rec.timescale;
    auto& stsd = Stbl().stsd;
    stsd.timescale = rec.timescale;
    stsd.frame_duration = static_cast<uint32_t>(rec.frame_duration);
    stsd.flags = rec.flags;
    stsd.number_of_frames = rec.number_of_frames;
    return true;
}

void CMp4TCTrakAtom::AddSample(uint64_t chunk_offset, bool new_chunk) {
    // No time is passed in and NoteSample is not called, so the duration of this track depends on
    // its public time fields rather than on its samples.
    ++m_sample_count;
    Stbl().AddSample(chunk_offset, new_chunk);
}

void CMp4TCTrakAtom::WriteMdia(IBaseIO& s, uint64_t duration) {
    mdia.mdhd.duration = duration;
    // The default sample duration becomes the length of the whole track, which is known only at
    // write time. A single time code sample therefore spans all of it.
    Stbl().stts.default_duration = static_cast<uint32_t>(duration);
    mdia.Write(s);
}

// captions

void CMp4SubtitleTrakAtom::SetSubtitleTrack(uint32_t c, uint32_t ts) {
    codec = c;
    timescale = ts ? ts : 1000;
    mdia.mdhd.timescale = timescale;
    // Captions have no declared sample duration. last_sample_duration is not set here either, so
    // Duration falls back to the gap between the last two captions.
    Stbl().stts.default_duration = 0;
    Stbl().stsd.SetCodec(c);
}

void CMp4SubtitleTrakAtom::AddSample(uint64_t chunk_offset, uint32_t size, uint64_t time, bool new_chunk) {
    NoteSample(time);
    Stbl().AddSample(chunk_offset, size, time, time, new_chunk);
    if (m_sample_count == 1) first_time = time;
}

void CMp4SubtitleTrakAtom::WriteMdia(IBaseIO& s, uint64_t duration) {
    mdia.mdhd.duration = duration;
    mdia.Write(s);
}
