// Movie boxes checked by an outside oracle: real streams made by ffmpeg's encoders in the test are written into
// an MP4 or MOV file through the box classes, and ffprobe/ffmpeg read the result back: every box it parses has
// the size we wrote, codec parameters match the source, and the decoded frames equal the source's.
#include "Mp4Log.h"
#include "moov.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace mp4test;

namespace {

// True when the splitter finds at least one unit, so it also fails on a start code with nothing
// usable after it.
bool HasStartCode(const std::vector<uint8_t>& au) { return !SplitNals(au).empty(); }

// The instances at the end of the suite fill this by position, so reordering or inserting a field
// changes the meaning of every list there.
struct Recording {
    std::string video;  // "h264", "hevc", "prores", or empty
    // The profile goes to the encoder and the kind to the box classes. Both must name the same
    // flavour, or ffprobe's profile will differ from the source's.
    int prores_profile = 3;
    int prores_kind = 3;
    bool audio = false;
    bool quicktime = false;
    // Selects 64-bit chunk offsets and the 16-byte mdat header together.
    bool large = false;
    bool v1 = false;
    bool timecode = false;
    bool captions = false;
};

// Each parameter runs one path: encode a source with ffmpeg, mux it with the box classes, then
// compare what ffprobe and ffmpeg report for the source and the result. All files live in the
// fixture's temporary folder under fixed names, which the steps share.
class OracleTest : public ::testing::TestWithParam<Recording> {
protected:
    void SetUp() override {
        mp4log::EnsureLogger();
        // All four encoders are required for every parameter, even for one that uses a single
        // codec. The skip in SetUp keeps the test body from running.
        for (const char* enc : {"libx264", "libx265", "prores_ks", "aac"})
            if (!HaveEncoder(enc)) GTEST_SKIP() << "ffmpeg/ffprobe with " << enc << " not available";
    }

    // Returns the file that ffprobe can open as the reference. For ProRes that is the MOV, while
    // the raw frames go to src.prores, which Mux opens by name.
    fs::path Encode(const Recording& r) {
        const std::string src = "testsrc2=size=320x240:rate=25";
        if (r.video == "h264") {
            auto out = dir / "src.h264";
            // No B-frames means that decoding order equals display order, so Mux can pass the same
            // value for both times. The group length of 12 puts several key frames into the 30
            // frames, which exercises the sync sample table.
            auto res = RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", src, "-frames:v", "30", "-c:v", "libx264",
                            "-preset", "ultrafast", "-bf", "0", "-g", "12", "-pix_fmt", "yuv420p", "-x264-params", "aud=1", "-f", "h264",
                            out.string()});
            EXPECT_EQ(res.status, 0) << res.err;
            return out;
        }
        if (r.video == "hevc") {
            auto out = dir / "src.hevc";
            // Closed groups make the later key frames IDR pictures (types 19 and 20). An open
            // group would start with a CRA picture, type 21, which Mux does not count as a key
            // frame.
            auto res = RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", src, "-frames:v", "30", "-c:v", "libx265",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params", "bframes=0:aud=1:keyint=12:open-gop=0:log-level=error", "-f",
                            "hevc", out.string()});
            EXPECT_EQ(res.status, 0) << res.err;
            return out;
        }
        // ProRes: a reference file from ffmpeg, then its raw frames.
        auto ref = dir / "src.mov";
        // Profiles 4 and up are 4:4:4 and need a 4:4:4 source format; the lower ones take 4:2:2.
        // The format chosen here carries no alpha plane in either case.
        const bool alpha = r.prores_profile >= 4;
        auto res = RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", src, "-frames:v", "10", "-c:v", "prores_ks",
                        "-profile:v", std::to_string(r.prores_profile), "-pix_fmt",
                        alpha ? "yuv444p10le" : "yuv422p10le", ref.string()});
        EXPECT_EQ(res.status, 0) << res.err;
        auto raw = dir / "src.prores";
        // A stream copy to rawvideo writes the packets back to back without a container, so the
        // frames stay bit-identical to those in the reference.
        res = RunProcess({"ffmpeg", "-v", "error", "-i", ref.string(), "-c", "copy", "-f", "rawvideo", raw.string()});
        EXPECT_EQ(res.status, 0) << res.err;
        return ref;
    }

    fs::path EncodeAudio() {
        auto out = dir / "src.aac";
        // 1.2 seconds is the length of 30 frames at 25 per second. ADTS gives each frame its own
        // header, from which the stream can be cut into frames again.
        auto res = RunProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.2",
                        "-ac", "2", "-c:a", "aac", "-f", "adts", out.string()});
        EXPECT_EQ(res.status, 0) << res.err;
        return out;
    }

    // Writes ftyp, (free,) mdat and moov with the box classes.
    fs::path Mux(const Recording& r, const fs::path& video_src, const fs::path& audio_src) {
        auto path = dir / (r.quicktime ? "out.mov" : "out.mp4");
        CFileWriter file;
        EXPECT_EQ(file.Init(path.wstring().c_str()), 0);
        CBufferIO staging;
        CMp4MoovAtom moov(&file, false, nullptr);
        moov.SetQuickTime(r.quicktime);
        moov.SetKeysForm(true);
        moov.SetCo64(r.large);
        if (r.v1) moov.EnableVersion1();
        using namespace box;
        if (r.quicktime) {
            // 20 bytes: the 8-byte header, major brand, version and one compatible brand. The
            // other form has three compatible brands, which makes 28.
            Header(file, 20, "ftyp");
            FourCC(file, "qt  ");
            U32(file, 0x20050300);
            FourCC(file, "qt  ");
        } else {
            Header(file, 28, "ftyp");
            FourCC(file, "isom");
            U32(file, 0x200);
            FourCC(file, "isom");
            FourCC(file, "iso2");
            FourCC(file, "mp41");
            Header(file, 8, "free");
        }
        // Remembered because the size in this header is unknown until the samples are written, and
        // is patched afterwards.
        const uint64_t mdat = file.Tell();
        if (r.large) {
            // A 32-bit size of 1 announces a 64-bit size right after the type; the zero holds its
            // place.
            Header(file, 1, "mdat");
            U64(file, 0);
        } else {
            Header(file, 0, "mdat");
        }

        std::vector<std::vector<uint8_t>> frames;
        const bool hevc = r.video == "hevc";
        if (r.video == "prores") {
            // Reads the raw frames by name, since video_src is the MOV for this codec.
            frames = SplitProRes(ReadFile(dir / "src.prores"));
        } else if (!r.video.empty()) {
            frames = SplitAccessUnits(ReadFile(video_src), hevc);
        }
        std::vector<std::vector<uint8_t>> audio;
        if (r.audio) audio = SplitAdts(ReadFile(audio_src));

        if (!r.video.empty()) {
            mp4_video_track t{};
            // 90000 ticks per second over 25 frames gives 3600 ticks per frame, the step used for
            // the sample times below.
            t.timescale = 90000;
            t.sample_duration = 3600;
            t.width = 320;
            t.height = 240;
            std::vector<uint8_t> vps, sps, pps;
            if (r.video == "prores") {
                t.codec = 2;
                t.prores_kind = r.prores_kind;
            } else {
                t.codec = hevc ? 1 : 0;
                // The first access unit must carry the parameter sets, and at() throws if the
                // split found no frame at all.
                for (const auto& n : SplitNals(frames.at(0))) {
                    const int type = hevc ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
                    // No unit has type -1, so for H.264 the VPS stays empty.
                    if (type == (hevc ? 32 : -1)) vps = n;
                    if (type == (hevc ? 33 : 7)) sps = n;
                    if (type == (hevc ? 34 : 8)) pps = n;
                }
                // t borrows the bytes from the three vectors, which therefore have to stay alive
                // across SetVideoTrack.
                t.sps = {sps.data(), static_cast<int16_t>(sps.size())};
                t.pps = {pps.data(), static_cast<int16_t>(pps.size())};
                t.vps = {vps.data(), static_cast<int16_t>(vps.size())};
            }
            EXPECT_TRUE(moov.SetVideoTrack(t));
        }
        if (r.audio) {
            mp4_audio_track a = AacTrack();
            a.codec = MP4_AUDIO_ADTS;
            moov.SetAudioTrack(a);
        }
        if (r.timecode) {
            mp4_time_code_track tc{25, 1, 25, 0};
            EXPECT_TRUE(moov.SetTimeCodeTrack(tc));
        }
        if (r.captions) moov.SetSubtitleTrack(1, 90000);

        size_t ai = 0;
        // Runs to the longer of the two lists, so the audio left after the last video frame, or an
        // audio-only recording, is still written.
        for (size_t i = 0; i < std::max(frames.size(), audio.size()); ++i) {
            if (i < frames.size()) {
                const uint64_t at = file.Tell();
                uint32_t size = 0;
                bool key = r.video == "prores";
                if (r.video == "prores") {
                    Bytes(file, frames[i].data(), static_cast<uint32_t>(frames[i].size()));
                    size = static_cast<uint32_t>(frames[i].size());
                } else {
                    EXPECT_TRUE(HasStartCode(frames[i]));
                    for (const auto& n : SplitNals(frames[i])) {
                        // MP4 samples have a four-byte length in place of the start code, so each
                        // unit adds its size plus 4 to the sample.
                        U32(file, static_cast<uint32_t>(n.size()));
                        Bytes(file, n.data(), static_cast<uint32_t>(n.size()));
                        size += 4 + static_cast<uint32_t>(n.size());
                        const int type = hevc ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
                        // One IDR unit is enough; delimiters, parameter sets and other units
                        // beside it do not reset the flag.
                        key = key || (hevc ? (type == 19 || type == 20) : type == 5);
                    }
                }
                moov.AddVideoSample(at, size, i * 3600, i * 3600, key);
                if (r.timecode) {
                    const uint64_t tc_at = file.Tell();
                    U32(file, static_cast<uint32_t>(i));
                    moov.AddTimeCodeSample(tc_at);
                }
                if (r.captions) {
                    const uint64_t cc_at = file.Tell();
                    // The 8-byte box header and two data bytes make 10, the size also given to the
                    // sample table.
                    Header(file, 10, "cdat");
                    U8(file, 0x80);
                    U8(file, 0x80);
                    moov.AddSubtitleSample(cc_at, 10, i * 3600);
                }
            }
            // Two audio frames per video frame keep the audio a little ahead.
            for (int k = 0; k < 2 && ai < audio.size(); ++k, ++ai) {
                const auto& f = audio[ai];
                // The low bit of the second byte says that there is no CRC: set means a 7-byte
                // header, clear means 9. The sample is the payload without either.
                const size_t header = (f[1] & 1) ? 7 : 9;
                const uint64_t at = file.Tell();
                Bytes(file, f.data() + header, static_cast<uint32_t>(f.size() - header));
                // An AAC frame holds 1024 samples, so frame n starts at n * 1024.
                moov.AddAudioSample(at, static_cast<uint32_t>(f.size() - header), ai * 1024);
            }
        }
        const uint64_t end = file.Tell();
        if (r.large) {
            // The 64-bit size follows the 4-byte size and the 4-byte type. It counts from the
            // start of the box, so the 16 header bytes are included.
            file.Seek(static_cast<int64_t>(mdat + 8), 0);
            U64(file, end - mdat);
        } else {
            file.Seek(static_cast<int64_t>(mdat), 0);
            U32(file, static_cast<uint32_t>(end - mdat));
        }
        // Patching moved the position; without this the movie box would overwrite the start of
        // mdat.
        file.Seek(static_cast<int64_t>(end), 0);
        // Cleared first, so that a size complaint found below can come only from this Write.
        mp4log::ClearCaptured();
        moov.Write();
        EXPECT_FALSE(mp4log::HasLine("not equal to moov real size"));
        // The size announced by the class must equal the bytes it really wrote.
        EXPECT_EQ(file.Tell() - end, moov.GetSize());
        file.Close();
        return path;
    }

    // Collects ffprobe's key=value lines for the selected streams. A later stream overwrites the
    // values of an earlier one, so the selector should match a single stream.
    std::map<std::string, std::string> StreamInfo(const fs::path& file, const std::string& sel) {
        auto res = RunProcess({"ffprobe", "-v", "error", "-select_streams", sel, "-show_entries",
                        "stream=codec_name,codec_tag_string,profile,width,height,pix_fmt,sample_rate,channels,nb_frames,"
                        "duration_ts",
                        "-of", "default=nw=1", file.string()});
        std::map<std::string, std::string> m;
        std::stringstream ss(res.out);
        std::string line;
        while (std::getline(ss, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }

    TempDir dir;
};

TEST_P(OracleTest, FfprobeSeesEveryBoxAndFfmpegDecodesTheSourceFrames) {
    const Recording& r = GetParam();
    fs::path video_src, audio_src;
    if (!r.video.empty()) video_src = Encode(r);
    if (r.audio) audio_src = EncodeAudio();
    // The helpers record failures with EXPECT and return all the same. This stops before a missing
    // or broken source is muxed.
    ASSERT_FALSE(HasFailure());
    const fs::path out = Mux(r, video_src, audio_src);

    // Box sizes: every box the demuxer parses is one we wrote, with the same size and parent.
    const auto bytes = ReadFile(out);
    std::vector<Box> ours;
    ASSERT_TRUE(WalkBoxes(bytes, ours));
    auto trace = RunProcess({"ffprobe", "-v", "trace", "-i", out.string()});
    ASSERT_EQ(trace.status, 0) << trace.err;
    auto seen = ParseTrace(trace.err);
    // If the trace format could not be parsed, the loop below would have nothing to compare and
    // would pass.
    ASSERT_GT(seen.size(), 20u);
    // Boxes are matched by type and size. The parent from the trace serves the exclusions and the
    // message.
    std::multiset<std::pair<std::string, uint64_t>> ours_set;
    for (const auto& b : ours) ours_set.insert({b.type, b.size});
    for (const auto& t : seen) {
        if (t.type == "data" || t.parent == "ilst" || t.parent == "stsd" || t.parent == "wave" ||
            t.parent == "mp4a" || t.type == "frma")
            continue;  // items and entries: checked byte for byte by the unit tests
        // The demuxer reports a 64-bit box size without the 8 bytes of its large-size field.
        const bool found = ours_set.count({t.type, t.size}) || (t.type == "mdat" && ours_set.count({t.type, t.size + 8}));
        EXPECT_TRUE(found) << t.type << " in " << t.parent << " size " << t.size;
    }
    for (const char* word : {"error", "Error", "invalid", "Invalid", "broken", "truncated"})
        EXPECT_EQ(trace.err.find(word), std::string::npos) << word << "\n" << trace.err.substr(0, 4000);

    if (!r.video.empty()) {
        auto src = StreamInfo(video_src, "v:0");
        auto got = StreamInfo(out, "v:0");
        for (const char* k : {"codec_name", "profile", "width", "height", "pix_fmt"})
            EXPECT_EQ(got[k], src[k]) << k;
        // Hashes of decoded frames, so a wrong offset, size or parameter set shows up even where
        // the boxes look right.
        auto ref = FrameMd5(video_src);
        ASSERT_FALSE(ref.empty());
        EXPECT_EQ(FrameMd5(out), ref);
        EXPECT_EQ(got["nb_frames"], std::to_string(ref.size()));
        // In ticks of 90000: 30 frames give 108000, and the 10 ProRes frames give 36000.
        EXPECT_EQ(got["duration_ts"], std::to_string(ref.size() * 3600));
    }
    if (r.audio) {
        auto src = StreamInfo(audio_src, "a:0");
        auto got = StreamInfo(out, "a:0");
        for (const char* k : {"codec_name", "profile", "sample_rate", "channels"}) EXPECT_EQ(got[k], src[k]) << k;
        EXPECT_EQ(FrameMd5(out, "a:0"), FrameMd5(audio_src, "a:0"));
    }
    if (r.timecode) {
        auto tc = StreamInfo(out, "d");
        EXPECT_EQ(tc["codec_tag_string"], "tmcd");
    }
    if (r.captions) {
        // Searches the tags of all streams, so neither the position nor the kind of the caption
        // stream matters.
        auto all = RunProcess({"ffprobe", "-v", "error", "-show_entries", "stream=codec_tag_string", "-of", "csv=p=0",
                        out.string()});
        EXPECT_NE(all.out.find("c608"), std::string::npos) << all.out;
    }
}

// Test names have to be unique and made of letters, digits and underscores. The fourth entry below
// becomes prores3_mov and the last one audio_mp4.
std::string Name(const testing::TestParamInfo<Recording>& info) {
    const Recording& r = info.param;
    std::string n = r.video.empty() ? "audio" : r.video;
    if (r.video == "prores") n += std::to_string(r.prores_kind);
    if (r.audio && !r.video.empty()) n += "_aac";
    n += r.quicktime ? "_mov" : "_mp4";
    if (r.large) n += "_large";
    if (r.v1) n += "_v1";
    if (r.timecode) n += "_tc";
    if (r.captions) n += "_cc";
    return n;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OracleTest,
    ::testing::Values(Recording{"h264", 3, 3, true, false, false, false, false, false},
                      Recording{"hevc", 3, 3, true, false, true, true, false, false},
                      Recording{"h264", 3, 3, true, true, false, false, true, true},
                      Recording{"prores", 3, 3, false, true, false, false, false, false},
                      Recording{"prores", 4, 4, true, true, true, false, false, false},
                      Recording{"", 3, 3, true, false, false, false, false, false}),
    Name);

}  // namespace
