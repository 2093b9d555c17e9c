/*
 * Turns tracks, samples and metadata into the flat byte records of the side file and back. A
 * writer puts out a kind byte and then its fields in a fixed order; the matching reader starts
 * after that byte, so the caller must have consumed it and chosen the reader by it. Nothing in a
 * record states its total length, so a writer and its reader must change together: one field added
 * or swapped on one side shifts all that follows. Variable fields carry a 32-bit length in front,
 * and the readers take them through the field source, which is given a maximum for them.
 */
#include "SideFile.h"

#include "atom.h"

#include <algorithm>
#include <cstring>

using namespace box;

namespace side {
namespace {
void Kind(IBaseIO& s, Record r) { U8(s, static_cast<uint8_t>(r)); }

// A string with its terminating zero.
void Text(IBaseIO& s, const char* text) {
    // The length counts the zero: "abc" is stored as 4 and four bytes, an empty string as 1 and
    // one byte. The text must not be null.
    const auto n = static_cast<uint32_t>(std::strlen(text) + 1);
    U32(s, n);
    Bytes(s, text, n);
}

void ParamSet(IBaseIO& s, const mp4_param_set& ps) {
    // A null pointer or a size of zero or less becomes length 0, so the field is still present and
    // the reader stays in step.
    const uint32_t n = ps.data && ps.size > 0 ? static_cast<uint32_t>(ps.size) : 0;
    U32(s, n);
    Bytes(s, ps.data, n);
}

void ParamSet(FieldSource& in, mp4_param_set& ps) {
    uint32_t length = 0;
    ps.data = in.Field(kMaxParamSet, false, length);
    ps.size = static_cast<int16_t>(length);
}
}  // namespace

// These two values have no kind byte, so a reader can tell them only by their place in the file.
void WriteFlags(IBaseIO& s, uint8_t flags) { U8(s, flags); }
void WriteMdatPosition(IBaseIO& s, uint32_t position) { U32(s, position); }

void WriteMetadata(IBaseIO& s, const char* key, const void* value, uint32_t length, int data_type,
                   const char* name_space) {
    Kind(s, Record::kMetadata);
    U8(s, static_cast<uint8_t>(data_type));
    Text(s, key);
    if (data_type == 1) {
        // For type 1 the passed length is ignored; the text's own terminator decides.
        Text(s, static_cast<const char*>(value));
    } else if (length) {
        U32(s, length);
        Bytes(s, value, length);
    } else {
        // With length 0 the value is read as text and stored as exactly four bytes, zero-padded:
        // "ab" gives 'a', 'b', 0, 0, while "abcd" fills all four and has no terminator. The value
        // must not be null here.
        uint8_t four[4] = {};
        const auto* text = static_cast<const char*>(value);
        std::memcpy(four, text, std::min<size_t>(4, strnlen(text, 4) + 1));
        U32(s, 4);
        Bytes(s, four, 4);
    }
    if (name_space) Text(s, name_space);
    else U32(s, 0);
}

// The pointers in the result are the ones the field source returned; nothing is copied here, so
// they last only as long as its buffers.
Metadata ReadMetadata(FieldSource& in) {
    Metadata m;
    m.data_type = in.U8();
    m.key = reinterpret_cast<const char*>(in.Field(kMaxKey, true, m.key_length));
    m.value = in.Field(kMaxValue, m.data_type == 1, m.value_length);
    uint32_t ns_length = 0;
    const uint8_t* ns = in.Field(kMaxKey, true, ns_length);
    m.name_space = ns_length ? reinterpret_cast<const char*>(ns) : nullptr;
    return m;
}

void WriteVideoTrack(IBaseIO& s, const mp4_video_track& t) {
    Kind(s, Record::kVideoTrack);
    U32(s, t.timescale);
    U64(s, t.sample_duration);
    U8(s, static_cast<uint8_t>(t.codec));
    U16(s, t.width);
    U16(s, t.height);
    if (t.codec == MP4_VIDEO_H264) {
        ParamSet(s, t.sps);
        ParamSet(s, t.pps);
    } else if (t.codec == MP4_VIDEO_HEVC) {
        ParamSet(s, t.vps);
        ParamSet(s, t.sps);
        ParamSet(s, t.pps);
    } else {
        U8(s, static_cast<uint8_t>(t.prores_kind));
    }
}

bool ReadVideoTrack(FieldSource& in, mp4_video_track& t) {
    // Clears what an earlier use left behind, so parameter sets that the codec's branch does not
    // read stay empty.
    t = mp4_video_track{};
    t.timescale = in.U32();
    t.sample_duration = in.U64();
    t.codec = in.U8();
    t.width = in.U16();
    t.height = in.U16();
    if (t.codec == MP4_VIDEO_H264) {
        ParamSet(in, t.sps);
        ParamSet(in, t.pps);
    } else if (t.codec == MP4_VIDEO_HEVC) {
        ParamSet(in, t.vps);
        ParamSet(in, t.sps);
        ParamSet(in, t.pps);
    } else if (t.codec == MP4_VIDEO_PRORES) {
        t.prores_kind = in.U8();
    } else {
        // Without a known codec the length of the rest of the record is unknown, so the caller
        // cannot go on to a next record from here.
        return false;
    }
    return true;
}

void WriteAudioTrack(IBaseIO& s, const mp4_audio_track& t) {
    Kind(s, Record::kAudioTrack);
    U32(s, t.timescale);
    U64(s, t.sample_duration);
    U8(s, static_cast<uint8_t>(t.codec));
    U16(s, t.sample_rate);
    U16(s, t.channels);
    U8(s, t.aac_object_type);
}

mp4_audio_track ReadAudioTrack(FieldSource& in) {
    mp4_audio_track a{};
    a.timescale = in.U32();
    a.sample_duration = in.U64();
    a.codec = in.U8();
    a.sample_rate = in.U16();
    a.channels = in.U16();
    a.aac_object_type = in.U8();
    return a;
}

// The record holds the sample's size but neither its bytes nor its file position; a reader has to
// find the position by adding up sizes in record order.
void WriteVideoFrame(IBaseIO& s, const VideoFrame& f) {
    Kind(s, Record::kVideoFrame);
    U64(s, f.pts);
    U64(s, f.dts);
    U8(s, f.key ? 1 : 0);
    U32(s, f.size);
}

VideoFrame ReadVideoFrame(FieldSource& in) {
    VideoFrame f;
    f.pts = in.U64();
    f.dts = in.U64();
    // Any nonzero byte counts as a key frame, though the writer stores only 1 or 0.
    f.key = in.U8() != 0;
    f.size = in.U32();
    return f;
}

namespace {
// Audio and caption samples share this layout and differ only in the kind byte, so a change here
// alters both records.
void WriteTimed(IBaseIO& s, Record r, const TimedSample& f) {
    Kind(s, r);
    U64(s, f.time);
    U32(s, f.size);
}
TimedSample ReadTimed(FieldSource& in) {
    TimedSample f;
    f.time = in.U64();
    f.size = in.U32();
    return f;
}
}  // namespace

void WriteAudioFrame(IBaseIO& s, const TimedSample& f) { WriteTimed(s, Record::kAudioFrame, f); }
TimedSample ReadAudioFrame(FieldSource& in) { return ReadTimed(in); }

void WriteCaptionTrack(IBaseIO& s, const CaptionTrack& t) {
    Kind(s, Record::kCaptionTrack);
    U32(s, t.timescale);
    U8(s, t.codec);
}

CaptionTrack ReadCaptionTrack(FieldSource& in) {
    CaptionTrack t;
    t.timescale = in.U32();
    t.codec = in.U8();
    return t;
}

void WriteCaptionSample(IBaseIO& s, const TimedSample& f) { WriteTimed(s, Record::kCaptionSample, f); }
TimedSample ReadCaptionSample(FieldSource& in) { return ReadTimed(in); }

void WriteTimeCodeTrack(IBaseIO& s, const mp4_time_code_track& t) {
    Kind(s, Record::kTimeCodeTrack);
    U32(s, t.timescale);
    U64(s, t.frame_duration);
    U8(s, t.number_of_frames);
    U32(s, t.flags);
}

mp4_time_code_track ReadTimeCodeTrack(FieldSource& in) {
    mp4_time_code_track t{};
    t.timescale = in.U32();
    t.frame_duration = in.U64();
    t.number_of_frames = in.U8();
    t.flags = in.U32();
    return t;
}

// The value is the whole sample: unlike the other sample records, this one stores no time and no
// size.
void WriteTimeCodeSample(IBaseIO& s, uint32_t value) {
    Kind(s, Record::kTimeCodeSample);
    U32(s, value);
}

uint32_t ReadTimeCodeSample(FieldSource& in) { return in.U32(); }

}  // namespace side
