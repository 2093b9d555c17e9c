// Source streams made by ffmpeg for the recording tests and the benchmark, split into the frames a camera
// application would hand to the muxer.
#pragma once

#include "mp4.h"
#include "test_util.h"

#include <string>
#include <vector>

namespace mp4test {

struct SourceStreams {
    std::vector<std::vector<uint8_t>> video;  // access units (Annex B) or ProRes frames
    std::vector<std::vector<uint8_t>> audio;  // ADTS frames
    fs::path video_file, audio_file;          // what ffmpeg decodes as the reference
    std::string error;
};

// codec: "h264", "hevc" or "prores"; frames at 25 fps, 320x240, key frame every 12 frames.
SourceStreams MakeSources(const fs::path& dir, const std::string& codec, int frames, bool audio);

// The tracks of those streams: video 320x240 at 25 fps on a 90 kHz clock, ADTS audio frames of 1024 samples at
// 48 kHz.
inline mp4_video_track SourceVideoTrack(uint32_t codec = MP4_VIDEO_H264) {
    mp4_video_track v{};
    v.timescale = 90000;
    v.sample_duration = 3600;
    v.codec = codec;
    v.width = 320;
    v.height = 240;
    return v;
}
inline mp4_audio_track SourceAudioTrack() {
    mp4_audio_track a{};
    a.timescale = 48000;
    a.sample_duration = 1024;
    a.codec = MP4_AUDIO_ADTS;
    return a;
}

}  // namespace mp4test
