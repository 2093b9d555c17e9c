// Helpers shared by the muxer tests: temporary folders, child processes without a shell (ffmpeg, ffprobe),
// a small box walker over MP4 bytes, and Annex-B / ADTS / ProRes stream splitting of encoder output.
#pragma once

#include "mp4.h"

#include <cxp_testing/temp_folder.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mp4test {

namespace fs = std::filesystem;

// A fresh folder removed at destruction.
using TempDir = cxp::test::temp_folder;

struct ProcResult {
    int status = -1;  // exit code, or -1 when it could not run
    std::string out;  // standard output
    std::string err;  // standard error, then why the program did not run or end by itself
};

// Runs a program (looked up in PATH) with arguments, no shell, and collects its output.
ProcResult RunProcess(const std::vector<std::string>& argv);
bool HaveTool(const std::string& name);
// True when ffmpeg and ffprobe exist and ffmpeg has the encoder.
bool HaveEncoder(const std::string& encoder);

std::vector<uint8_t> ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes);

uint32_t Be32(const uint8_t* p);
uint64_t Be64(const uint8_t* p);
uint16_t Be16(const uint8_t* p);

struct Box {
    std::string type;
    std::string path;  // e.g. moov/trak/mdia
    uint64_t offset;
    uint64_t size;
    uint64_t header;  // 8 or 16
};

// Walks the boxes of a byte range; descends into the usual container boxes. Returns false on a box that does
// not fit its parent.
bool WalkBoxes(const std::vector<uint8_t>& data, std::vector<Box>& out, uint64_t begin = 0, uint64_t end = 0,
               const std::string& parent = "");
// First box with the path (e.g. "moov/trak/mdia/minf/stbl/stsd"), or nullptr.
const Box* FindBox(const std::vector<Box>& boxes, const std::string& path, size_t nth = 0);
size_t CountBoxes(const std::vector<Box>& boxes, const std::string& path);

// Splits an Annex-B stream into NAL units (without start codes).
std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& stream);
// Splits an Annex-B stream into access units at access unit delimiters (H.264 type 9, HEVC type 35), start codes
// kept.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream, bool hevc);
// Splits an ADTS stream into frames (headers kept).
std::vector<std::vector<uint8_t>> SplitAdts(const std::vector<uint8_t>& stream);
// Splits raw ProRes frames (each starts with its 32-bit size and "icpf").
std::vector<std::vector<uint8_t>> SplitProRes(const std::vector<uint8_t>& stream);

// The AAC track the tests record: AAC LC, stereo, 1024 samples a frame, timed in samples.
inline mp4_audio_track AacTrack(uint16_t rate = 48000) {
    mp4_audio_track a{};
    a.timescale = rate;
    a.sample_duration = 1024;
    a.codec = MP4_AUDIO_AAC;
    a.sample_rate = rate;
    a.channels = 2;
    a.aac_object_type = 2;
    return a;
}

// Boxes that ffprobe's trace reports as "type:'xxxx' parent:'yyyy' sz: size ...".
struct TraceBox {
    std::string type, parent;
    uint64_t size;
};
std::vector<TraceBox> ParseTrace(const std::string& trace);

// framemd5 lines of the decoded video (hash column only). `run`, when given, receives ffmpeg's run (status, error
// text), so that a caller can tell an unreadable file from an oracle that did not run (status -1).
std::vector<std::string> FrameMd5(const fs::path& input, const std::string& stream_spec = "v:0",
                                  ProcResult* run = nullptr);

}  // namespace mp4test
