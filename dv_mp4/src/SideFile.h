// The repair side file (<media>.info) written while recording: the create flags byte, the 32-bit position of the
// mdat header, then records, each a kind byte followed by its big-endian fields. Every record kind has its writer
// (used by the muxer) beside its reader (used by the repair), so that the two cannot drift apart.
#pragma once

#include "BaseIO.h"
#include "mp4.h"

#include <cstdint>

namespace side {

enum class Record : uint8_t {
    kMetadata = 1,        // data type, key, value, namespace
    kVideoTrack = 2,      // timescale, sample duration, codec, size, then parameter sets or the ProRes kind
    kAudioTrack = 3,      // timescale, sample duration, codec, sample rate, channels, AAC object type
    kVideoFrame = 4,      // presentation time, decoding time, key flag, sample size
    kAudioFrame = 5,      // time, sample size
    kCaptionTrack = 6,    // timescale, codec
    kCaptionSample = 7,   // time, sample size
    kTimeCodeTrack = 8,   // timescale, frame duration, number of frames, flags
    kTimeCodeSample = 9,  // the value (its four bytes are also the sample in mdat)
};

// Longest key or namespace, and longest metadata value, that a reader accepts.
constexpr uint32_t kMaxKey = 0x10000;
constexpr uint32_t kMaxValue = 0x1000000;
// Longest parameter set: the track record keeps its size in 16 bits.
constexpr uint32_t kMaxParamSet = 0x7FFF;

// Where a reader takes the fields of a record from. Reads throw when the source ends or is broken.
class FieldSource {
public:
    virtual uint8_t U8() = 0;
    virtual uint32_t U32() = 0;
    uint16_t U16() {
        const uint8_t hi = U8();
        return static_cast<uint16_t>((hi << 8) | U8());
    }
    uint64_t U64() {
        const uint64_t hi = U32();
        return (hi << 32) | U32();
    }
    // A 32-bit length and that many bytes, at most max of them; a text field must end with its zero. The bytes
    // (followed by a zero) stay valid until the record has been applied.
    virtual const uint8_t* Field(uint32_t max, bool text, uint32_t& length) = 0;

protected:
    ~FieldSource() = default;
};

struct Metadata {
    int32_t data_type = 0;
    const char* key = nullptr;
    uint32_t key_length = 0;  // with the terminating zero
    const uint8_t* value = nullptr;
    uint32_t value_length = 0;
    const char* name_space = nullptr;  // nullptr when absent
};

struct VideoFrame {
    uint64_t pts = 0;
    uint64_t dts = 0;
    bool key = false;
    uint32_t size = 0;
};

// An audio frame or a caption sample.
struct TimedSample {
    uint64_t time = 0;
    uint32_t size = 0;
};

struct CaptionTrack {
    uint32_t timescale = 0;
    uint8_t codec = 0;
};

// The file header: the create flags, then (once the file header is written) the mdat position.
void WriteFlags(IBaseIO& s, uint8_t flags);
void WriteMdatPosition(IBaseIO& s, uint32_t position);

// Writers emit the kind byte and the fields; readers are called after the kind byte was read.
// Metadata: a text value (data type 1) is written with its zero; a binary value of length 0 is written as four
// bytes, never read past the caller's text.
void WriteMetadata(IBaseIO& s, const char* key, const void* value, uint32_t length, int data_type,
                   const char* name_space);
Metadata ReadMetadata(FieldSource& in);

// The parameter sets of H.264 (SPS, PPS) and HEVC (VPS, SPS, PPS), or the ProRes kind. The reader refuses any other
// codec (false) and leaves the parameter sets pointing into the source's fields.
void WriteVideoTrack(IBaseIO& s, const mp4_video_track& t);
bool ReadVideoTrack(FieldSource& in, mp4_video_track& t);

void WriteAudioTrack(IBaseIO& s, const mp4_audio_track& t);
mp4_audio_track ReadAudioTrack(FieldSource& in);

void WriteVideoFrame(IBaseIO& s, const VideoFrame& f);
VideoFrame ReadVideoFrame(FieldSource& in);

void WriteAudioFrame(IBaseIO& s, const TimedSample& f);
TimedSample ReadAudioFrame(FieldSource& in);

void WriteCaptionTrack(IBaseIO& s, const CaptionTrack& t);
CaptionTrack ReadCaptionTrack(FieldSource& in);

void WriteCaptionSample(IBaseIO& s, const TimedSample& f);
TimedSample ReadCaptionSample(FieldSource& in);

void WriteTimeCodeTrack(IBaseIO& s, const mp4_time_code_track& t);
mp4_time_code_track ReadTimeCodeTrack(FieldSource& in);

void WriteTimeCodeSample(IBaseIO& s, uint32_t value);
uint32_t ReadTimeCodeSample(FieldSource& in);

}  // namespace side
