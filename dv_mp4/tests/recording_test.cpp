// Whole recordings through the C interface, read back by ffmpeg: frames decode equal to the source, durations and
// key frames as ffprobe reports them, captions, time code and metadata present.
#include "mp4.h"
#include "recording_util.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace mp4test;

namespace {

// The codec is matched by text: "h264" and "hevc" pick those tracks, and other values are treated
// as ProRes. The extension only shapes the output name, and the flags go unchanged to
// mp4_create_file.
struct Case {
    std::string codec;
    std::string ext;
    int flags;
};

// Empty lines are dropped, so a result always has at least one character.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

class Recording : public ::testing::TestWithParam<Case> {};

TEST_P(Recording, DecodesFrameForFrameWithDurationsKeyFramesAndSideTracks) {
    // All four encoders are checked in every case, although a case uses one video encoder, so a
    // single missing encoder skips the whole suite.
    for (const char* enc : {"libx264", "libx265", "prores_ks", "aac"})
        if (!HaveEncoder(enc)) GTEST_SKIP() << "ffmpeg/ffprobe with " << enc << " not available";
    const Case& c = GetParam();
    TempDir dir;
    const int frames = 30;
    auto src = MakeSources(dir.path(), c.codec, frames, true);
    ASSERT_TRUE(src.error.empty()) << src.error;
    // The write loop indexes src.video by frame number, so a splitter that returned fewer units
    // must stop the test here.
    ASSERT_EQ(src.video.size(), size_t(frames));

    const auto out = dir / ("rec." + c.ext);
    mp4_handle h = nullptr;
    ASSERT_EQ(mp4_create_file(out.wstring().c_str(), c.flags, &h), 0);
    mp4_video_track v =
        SourceVideoTrack(c.codec == "h264" ? MP4_VIDEO_H264 : c.codec == "hevc" ? MP4_VIDEO_HEVC : MP4_VIDEO_PRORES);
    // Matches the "-profile:v 2" that MakeSources passes to prores_ks.
    if (v.codec == MP4_VIDEO_PRORES) v.prores_kind = 2;
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);  // H.264 and HEVC take their parameter sets from the stream
    mp4_audio_track a = SourceAudioTrack();
    ASSERT_EQ(mp4_set_audio_track(h, &a), 0);
    mp4_subtitle_track cc{MP4_SUBTITLE_CEA608, 90000};
    ASSERT_EQ(mp4_set_subtitle_track(h, &cc), 0);
    mp4_time_code_track tc{25, 1, 25, 0};
    ASSERT_EQ(mp4_set_time_code_track(h, &tc), 0);
    ASSERT_EQ(mp4_set_metadata(h, "title", "grabber recording"), 0);
    ASSERT_EQ(mp4_set_metadata(h, "camera_serial", "CXP-0042"), 0);

    // Next audio packet, and also its time: packet ai starts at sample ai * 1024. The loop below
    // tests ai * 1024 / 48000 < (i + 1) / 25 cross-multiplied, which avoids rounding. At i = 0 the
    // limit is 48000 / 25600 = 1.875, so packets 0 and 1 are written.
    size_t ai = 0;
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(mp4_write_time_code(h, i), 0);
        const auto& f = src.video[i];
        // 3600 ticks of the 90 kHz clock are 40 ms, one frame at 25 fps.
        ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600ull * i), 0) << i;
        const uint8_t packet[] = {0x61, 0x02, 0x00, 0xFC, 0x94, 0x2C};
        ASSERT_EQ(mp4_write_subtitle_frame(h, packet, sizeof packet, 3600ull * i), 0);
        // Audio runs ahead of the video by up to two frames.
        while (ai < src.audio.size() && ai * 1024 * 25 < (i + 1) * 48000ull) {
            ASSERT_EQ(mp4_write_audio_frame(h, src.audio[ai].data(), static_cast<uint32_t>(src.audio[ai].size()),
                                            ai * 1024),
                      0);
            ++ai;
        }
    }
    // The longer track sets the duration. Video gives 30 * 40 = 1200 ms; if the source has enough
    // packets, the loop ends at ai = 57 and audio gives 57 * 1024 / 48 = 1216 ms.
    const int64_t audio_ms = static_cast<int64_t>(ai * 1024 * 1000 / 48000);
    EXPECT_EQ(mp4_get_duration_ms(h), std::max<int64_t>(1200, audio_ms));
    ASSERT_EQ(mp4_close_file(h), 0);
    // Two of the cases keep a side file while recording; a normal close has to remove it.
    EXPECT_FALSE(fs::exists(out.string() + ".info"));

    EXPECT_EQ(FrameMd5(out), FrameMd5(src.video_file));
    auto audio_ref = FrameMd5(src.audio_file, "a:0");
    // The source may hold more packets than were written. Without this check, resize could
    // lengthen a short reference with empty strings instead of trimming it.
    ASSERT_GE(audio_ref.size(), ai);
    audio_ref.resize(ai);
    EXPECT_EQ(FrameMd5(out, "a:0"), audio_ref);
    auto probe = RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=duration,nb_frames:packet=flags", "-of", "default=nw=1", out.string()});
    EXPECT_NE(probe.out.find("duration=1.200000"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("nb_frames=30"), std::string::npos) << probe.out;
    std::vector<int> keys;
    int index = 0;
    // Only packet lines start with "flags=", so the stream lines do not shift the frame index. The
    // prefix is six characters long, which puts the key frame mark at l[6].
    for (const auto& l : Lines(probe.out))
        if (l.rfind("flags=", 0) == 0) {
            if (l[6] == 'K') keys.push_back(index);
            ++index;
        }
    // Each ProRes frame is a key frame, while the other encoders run with a key frame interval of
    // 12.
    if (c.codec == "prores") {
        EXPECT_EQ(keys.size(), size_t(frames));
    } else {
        EXPECT_EQ(keys, (std::vector<int>{0, 12, 24}));
    }
    auto streams = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_type,codec_tag_string:stream_tags=timecode:format_tags=title,camera_serial",
                               "-of", "default=nw=1", out.string()});
    EXPECT_NE(streams.out.find("codec_tag_string=c608"), std::string::npos) << streams.out;
    EXPECT_NE(streams.out.find("codec_tag_string=tmcd"), std::string::npos) << streams.out;
    EXPECT_NE(streams.out.find("TAG:timecode=00:00:00:00"), std::string::npos) << streams.out;
    EXPECT_NE(streams.out.find("TAG:title=grabber recording"), std::string::npos) << streams.out;
    EXPECT_NE(streams.out.find("TAG:camera_serial=CXP-0042"), std::string::npos) << streams.out;
    // Reading the closed file must give the same duration as the open handle reported before the
    // close.
    EXPECT_EQ(mp4_get_file_duration(out.wstring().c_str()), static_cast<uint64_t>(std::max<int64_t>(1200, audio_ms)));
}

// Test names may hold only letters, digits and underscores, and must be unique: the first case
// becomes "h264_mp4_0".
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return info.param.codec + "_" + info.param.ext + "_" + std::to_string(info.param.flags);
}

INSTANTIATE_TEST_SUITE_P(Streams, Recording,
                         ::testing::Values(Case{"h264", "mp4", 0}, Case{"h264", "mov", MP4_FLAG_INFO_FILE},
                                           Case{"hevc", "mp4", MP4_FLAG_64BIT_TIMES | MP4_FLAG_LARGE_FILE |
                                                                   MP4_FLAG_FAST_HEADER},
                                           Case{"prores", "mov", MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE},
                                           Case{"hevc", "mov", MP4_FLAG_SAFE_MODE | MP4_FLAG_FAST_HEADER}),
                         CaseName);

}  // namespace
