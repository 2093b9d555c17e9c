// Source streams made by ffmpeg for the recording tests and the benchmark, split into the frames a camera
// application would hand to the muxer.
#pragma once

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

}  // namespace mp4test
