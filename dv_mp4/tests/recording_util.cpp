/*
 * Runs ffmpeg to encode a synthetic test picture, and optionally a sine tone, into files in the
 * caller's directory, then splits those files into single frames for the muxer. The encoded files
 * stay on disk as the decoding reference. A failed ffmpeg run ends up as text in the error field,
 * so callers must check that before using the frames.
 */
#include "recording_util.h"

namespace mp4test {

SourceStreams MakeSources(const fs::path& dir, const std::string& codec, int frames, bool audio) {
    SourceStreams s;
    const std::string src = "testsrc2=size=320x240:rate=25";
    const std::string n = std::to_string(frames);
    ProcResult r;
    if (codec == "h264") {
        s.video_file = dir / "src.h264";
        // Without B-frames, decoding order equals display order, so a caller can time frame i as i
        // * 3600. The delimiters requested by aud=1 mark where each access unit starts.
        r = RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v", n, "-c:v", "libx264",
                        "-preset", "ultrafast", "-bf", "0", "-g", "12", "-pix_fmt", "yuv420p", "-x264-params",
                        "aud=1", "-f", "h264", s.video_file.string()});
        if (r.status == 0) s.video = SplitAccessUnits(ReadFile(s.video_file), false);
    } else if (codec == "hevc") {
        s.video_file = dir / "src.hevc";
        // Closed groups of at most 12 frames put key frames at 0, 12 and 24 in a 30-frame source.
        r = RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v", n, "-c:v", "libx265",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                        "bframes=0:aud=1:keyint=12:open-gop=0:log-level=error", "-f", "hevc", s.video_file.string()});
        if (r.status == 0) s.video = SplitAccessUnits(ReadFile(s.video_file), true);
    } else {
        s.video_file = dir / "src_prores.mov";
        r = RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v", n, "-c:v",
                        "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le", s.video_file.string()});
        if (r.status == 0) {
            auto raw = dir / "src.prores";
            // Copying without re-encoding strips the container but keeps the frame bytes, so they
            // still match the reference file. Reusing r lets the check below catch a failure of
            // either run.
            r = RunProcess({"ffmpeg", "-v", "error", "-y", "-i", s.video_file.string(), "-c", "copy", "-f",
                            "rawvideo", raw.string()});
            if (r.status == 0) s.video = SplitProRes(ReadFile(raw));
        }
    }
    if (r.status != 0) {
        s.error = r.err;
        return s;
    }
    if (audio) {
        s.audio_file = dir / "src.aac";
        // Matches the video length: 30 frames give 1.2 seconds.
        const double seconds = frames / 25.0;
        r = RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "2", "-c:a",
                        "aac", "-f", "adts", s.audio_file.string()});
        if (r.status != 0) s.error = r.err;
        else s.audio = SplitAdts(ReadFile(s.audio_file));
    }
    return s;
}

}  // namespace mp4test
