// Byte-level tests of the movie box tree: layouts, sizes, tables, sample descriptions and metadata.
#include "Mp4Log.h"
#include "moov.h"
#include "param_sets.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace mp4test;

namespace {

// AvcConfigurationBytes depends on these exact contents. Bytes 1 to 3 (0x64, 0x00, 0x28) must
// reappear near the front of avcC, and the lengths 13 and 4 enter the expected box size. Changing
// either array changes what that test has to find.
const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84, 0x00};
const uint8_t kPps[] = {0x68, 0xEB, 0xE3, 0xCB};

// The returned track only points at the static arrays above, so it can be copied and altered
// freely. Value initialisation leaves the fields not set here at zero. A duration of 0 means that
// none is configured, and the length of the last sample then has to come from the sample times.
mp4_video_track H264Track(uint32_t timescale = 90000, uint64_t duration = 3000) {
    mp4_video_track t{};
    t.timescale = timescale;
    t.sample_duration = duration;
    t.codec = 0;
    t.width = 1920;
    t.height = 1080;
    t.sps = {kSps, sizeof kSps};
    t.pps = {kPps, sizeof kPps};
    return t;
}

// A movie box writing into memory.
struct Movie {
    // The logger has to exist before a box can report anything, so tests that inspect captured log
    // lines create a Movie first or call EnsureLogger themselves.
    Movie() {
        mp4log::EnsureLogger();
        buf.Attach(nullptr, 0);
    }
    // Attaching again empties the buffer, so each call yields one complete movie box rather than
    // appending to the previous one. The result is a separate copy: the bytes member, which At
    // reads, is left as it was.
    std::vector<uint8_t> Bytes() {
        buf.Attach(nullptr, 0);
        moov.Write();
        return std::vector<uint8_t>(buf.Data(), buf.Data() + buf.Size());
    }
    // Stores the fresh bytes in the member before walking them, because the offsets in the
    // returned list are relative to that member. A second call replaces the bytes and usually the
    // caller's list too, so Box pointers and At pointers taken earlier must be looked up again.
    std::vector<Box> Boxes() {
        bytes = Bytes();
        std::vector<Box> b;
        EXPECT_TRUE(WalkBoxes(bytes, b));
        return b;
    }
    // The offset counts from the start of the box, size field included. For a box with version and
    // flags the payload therefore begins at 12, and for a plain box at 8. A null box is not
    // checked here, so callers assert on the FindBox result first wherever the box may be absent.
    const uint8_t* At(const Box* b, size_t off = 0) const { return &bytes[b->offset + off]; }
    CBufferIO buf;
    // Declared after buf because it is given the address of buf. Members are destroyed in reverse
    // order, so the buffer is still alive while the movie box is torn down.
    CMp4MoovAtom moov{&buf, false, nullptr};
    std::vector<uint8_t> bytes;
};

// Reads n big-endian words that lie back to back. There is no bounds check, so the caller must
// know that 4 * n bytes follow p.
std::vector<uint32_t> Words(const uint8_t* p, size_t n) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i < n; ++i) w.push_back(Be32(p + 4 * i));
    return w;
}

TEST(MovieBox, EmptyMovieHoldsHeaderAndEmptyUserData) {
    Movie m;
    auto boxes = m.Boxes();
    ASSERT_EQ(m.bytes.size(), m.moov.GetSize());
    const Box* mvhd = FindBox(boxes, "moov/mvhd");
    // The header fields are found by position in the version 0 layout: 12 bytes of box header and
    // version, then creation and modification time, the timescale at 20 and the duration at 24.
    // The next track id is the last word, at 104 of 108 bytes, and is 2 even though no track
    // exists.
    ASSERT_NE(mvhd, nullptr);
    EXPECT_EQ(mvhd->size, 108u);
    EXPECT_EQ(Be32(m.At(mvhd, 12 + 4 + 4)), 1000u);     // timescale
    EXPECT_EQ(Be32(m.At(mvhd, 12 + 12)), 0u);           // duration
    EXPECT_EQ(Be32(m.At(mvhd, 104)), 2u);               // next track id
    const Box* udta = FindBox(boxes, "moov/udta");
    ASSERT_NE(udta, nullptr);
    // 61 is 8 for udta plus 53 for meta, and those 53 are 12 for its own header, 33 for hdlr and 8
    // for an ilst without items.
    EXPECT_EQ(udta->size, 61u);
    EXPECT_EQ(CountBoxes(boxes, "moov/trak"), 0u);
    EXPECT_EQ(FindBox(boxes, "moov/meta"), nullptr);
    // The exact bytes of the empty item-list metadata.
    const uint8_t expect_udta[61] = {0, 0, 0, 61, 'u', 'd', 't', 'a', 0, 0, 0, 53, 'm', 'e', 't', 'a', 0, 0, 0, 0,
                                     0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r',
                                     'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 'i', 'l', 's', 't'};
    EXPECT_EQ(0, std::memcmp(m.At(udta), expect_udta, 61));
}

TEST(MovieBox, VideoDurationsFollowTheMediaAndMovieTimescales) {
    // Both passes must give the same result. With 3000 configured the last sample has a known
    // length. With 0 there is no following sample to measure against, so the previous delta of
    // 3000 is repeated.
    for (uint64_t configured : {uint64_t{3000}, uint64_t{0}}) {
        Movie m;
        ASSERT_TRUE(m.moov.SetVideoTrack(H264Track(90000, configured)));
        for (uint64_t i = 0; i < 100; ++i) m.moov.AddVideoSample(1000 + i * 10, 10, i * 3000, i * 3000, i == 0);
        auto boxes = m.Boxes();
        const Box* mdhd = FindBox(boxes, "moov/trak/mdia/mdhd");
        const Box* tkhd = FindBox(boxes, "moov/trak/tkhd");
        const Box* elst = FindBox(boxes, "moov/trak/edts/elst");
        ASSERT_TRUE(mdhd && tkhd && elst);
        EXPECT_EQ(Be32(m.At(mdhd, 20)), 90000u);
        EXPECT_EQ(Be32(m.At(mdhd, 24)), 300000u) << configured;  // last delta 3000 when not configured
        // 100 samples of 3000 ticks make 300000 ticks at 90000 per second, which is 3333.33 ms.
        // The track header, edit list and movie header use the movie timescale of 1000 and hold
        // the truncated value, while mdhd keeps the full tick count.
        EXPECT_EQ(Be32(m.At(tkhd, 28)), 3333u);
        EXPECT_EQ(Be32(m.At(elst, 16)), 3333u);
        EXPECT_EQ(Be32(m.At(FindBox(boxes, "moov/mvhd"), 24)), 3333u);
        EXPECT_EQ(Be32(m.At(tkhd, 12 + 8)), 1u);  // track id
        EXPECT_EQ(Be16(m.At(tkhd, 44)), 0u);      // video volume
        // The width is a 16.16 fixed-point number, so the pixel count sits in the upper half of
        // the word.
        EXPECT_EQ(Be32(m.At(tkhd, 84)), 1920u << 16);
        // Time-to-sample: one run of 100 x 3000.
        const Box* stts = FindBox(boxes, "moov/trak/mdia/minf/stbl/stts");
        EXPECT_EQ(Words(m.At(stts, 12), 3), (std::vector<uint32_t>{1, 100, 3000}));
        const Box* stss = FindBox(boxes, "moov/trak/mdia/minf/stbl/stss");
        // One sync sample, number 1. Sample numbers in this table start at 1, so the key frame
        // added at index 0 is listed as 1.
        EXPECT_EQ(Words(m.At(stss, 12), 2), (std::vector<uint32_t>{1, 1}));
    }
}

TEST(MovieBox, TrackHeadersOfEachKind) {
    Movie m;
    // Ids are handed out in the order of these setup calls: video 1, audio 2, time code 3,
    // captions 4. Changing the order changes the ids expected below.
    ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
    m.moov.SetAudioTrack(AacTrack());
    mp4_time_code_track tc{30000, 1001, 30, 0};
    ASSERT_TRUE(m.moov.SetTimeCodeTrack(tc));
    m.moov.SetSubtitleTrack(1, 0);
    // The positions follow on without gaps: 100 plus 10 bytes, 110 plus 5, 115 plus the 4 bytes of
    // a time-code sample, then 119.
    m.moov.AddVideoSample(100, 10, 0, 0, true);
    m.moov.AddAudioSample(110, 5, 0);
    m.moov.AddTimeCodeSample(115);
    m.moov.AddSubtitleSample(119, 10, 0);
    auto boxes = m.Boxes();
    ASSERT_EQ(CountBoxes(boxes, "moov/trak"), 4u);
    struct Expect {
        uint32_t flags, id;
        uint16_t alt, volume;
        const char* handler;
    } expect[] = {{3, 1, 0, 0, "vide"}, {3, 2, 1, 0x100, "soun"}, {2, 3, 0, 0x100, "tmcd"}, {3, 4, 0, 0x100, "clcp"}};
    // The flags come from the low 24 bits of the word at 8, since the top byte is the version.
    // Only the time-code track has 2 instead of 3, meaning it is part of the movie but not
    // enabled. Only video has volume 0; the others carry 0x100, which is 1.0 in 8.8 fixed point.
    for (size_t i = 0; i < 4; ++i) {
        const Box* tkhd = FindBox(boxes, "moov/trak/tkhd", i);
        const Box* hdlr = FindBox(boxes, "moov/trak/mdia/hdlr", i);
        ASSERT_TRUE(tkhd && hdlr);
        EXPECT_EQ(Be32(m.At(tkhd, 8)) & 0xFFFFFF, expect[i].flags);
        EXPECT_EQ(Be32(m.At(tkhd, 20)), expect[i].id);
        EXPECT_EQ(Be16(m.At(tkhd, 42)), expect[i].alt);
        EXPECT_EQ(Be16(m.At(tkhd, 44)), expect[i].volume);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(hdlr, 16)), 4), expect[i].handler);
    }
    // Time code: the video references it, MP4 mode uses nmhd; next track id 5.
    const Box* tref = FindBox(boxes, "moov/trak/tref");
    ASSERT_NE(tref, nullptr);
    // 20 bytes are the 8-byte tref header and one reference of 12: size, type tmcd and the track
    // id at 16. The reference sits in the video track and names track 3.
    EXPECT_EQ(tref->size, 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(tref, 12)), 4), "tmcd");
    EXPECT_EQ(Be32(m.At(tref, 16)), 3u);
    EXPECT_NE(FindBox(boxes, "moov/trak/mdia/minf/nmhd"), nullptr);
    EXPECT_EQ(FindBox(boxes, "moov/trak/mdia/minf/nmhd")->size, 76u);
    EXPECT_EQ(FindBox(boxes, "moov/trak/mdia/minf/gmhd")->size, 130u);  // captions
    EXPECT_EQ(Be32(m.At(FindBox(boxes, "moov/mvhd"), 104)), 5u);
    // Order: video, audio, time code, captions.
    const Box* tc_hdlr = FindBox(boxes, "moov/trak/mdia/hdlr", 2);
    EXPECT_EQ(tc_hdlr->size, 48u);

    // Setting up the time code twice adds a second reference with the new id.
    ASSERT_TRUE(m.moov.SetTimeCodeTrack(tc));
    boxes = m.Boxes();
    // The earlier pointer refers to the list just replaced, so the box is looked up again. Ids 1
    // to 4 are taken, so the repeated setup gets 5. The second 12-byte reference starts at 20,
    // which puts its id at 28 and brings the box to 32 bytes.
    tref = FindBox(boxes, "moov/trak/tref");
    EXPECT_EQ(tref->size, 32u);
    EXPECT_EQ(Be32(m.At(tref, 28)), 5u);
}

TEST(MovieBox, SixtyFourBitTimesOnlyInMovieVideoAndAudio) {
    Movie m;
    m.moov.EnableVersion1();
    ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
    m.moov.SetAudioTrack(AacTrack());
    mp4_time_code_track tc{30000, 1001, 30, 0};
    ASSERT_TRUE(m.moov.SetTimeCodeTrack(tc));
    m.moov.SetSubtitleTrack(2, 1000);
    m.moov.AddVideoSample(100, 10, 0, 0, true);
    m.moov.AddAudioSample(110, 5, 0);
    m.moov.AddTimeCodeSample(115);
    m.moov.AddSubtitleSample(119, 10, 0);
    auto boxes = m.Boxes();
    // Version 1 widens creation time, modification time and duration from 4 to 8 bytes each. That
    // adds 12 bytes, so the movie header grows from 108 to 120.
    EXPECT_EQ(FindBox(boxes, "moov/mvhd")->size, 120u);
    // In track order: video, audio, time code, captions. The first two gain 12 bytes in tkhd and
    // mdhd and 8 in elst, where duration and media time widen. The last two keep the version 0
    // sizes even though the switch is on for the movie.
    const uint64_t tkhd[] = {104, 104, 92, 92}, elst[] = {36, 36, 28, 28}, mdhd[] = {44, 44, 32, 32};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FindBox(boxes, "moov/trak/tkhd", i)->size, tkhd[i]) << i;
        EXPECT_EQ(FindBox(boxes, "moov/trak/edts/elst", i)->size, elst[i]) << i;
        EXPECT_EQ(FindBox(boxes, "moov/trak/mdia/mdhd", i)->size, mdhd[i]) << i;
    }
    EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
}

TEST(MovieBox, MovieDurationTakesTheLongerTrack) {
    struct Case {
        int video_frames, audio_frames;
        uint64_t expect_ms;
    } cases[] = {{0, 47, 1002}, {25, 0, 1000}, {50, 47, 2000}, {25, 94, 2005}};
    for (const auto& c : cases) {
        Movie m;
        // A track with no frames is not set up at all. Setting it up and leaving it empty is a
        // different case, which logs an error and is tested below.
        if (c.video_frames) {
            ASSERT_TRUE(m.moov.SetVideoTrack(H264Track(90000, 3600)));
        }
        if (c.audio_frames) m.moov.SetAudioTrack(AacTrack());
        for (int i = 0; i < c.video_frames; ++i) m.moov.AddVideoSample(100, 10, i * 3600u, i * 3600u, i == 0);
        for (int i = 0; i < c.audio_frames; ++i) m.moov.AddAudioSample(100, 10, i * 1024u);
        EXPECT_EQ(m.moov.MovieDurationMs(), c.expect_ms) << c.video_frames << "/" << c.audio_frames;
        auto boxes = m.Boxes();
        EXPECT_EQ(CountBoxes(boxes, "moov/trak"), size_t(!!c.video_frames + !!c.audio_frames));
    }
}

TEST(MovieBox, TrackSetUpButNeverFedIsOmittedWithAnErrorAndIdsKeepGaps) {
    Movie m;
    // Drops lines captured earlier, so the HasLine checks below judge only what this movie logs.
    mp4log::ClearCaptured();
    ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
    m.moov.SetAudioTrack(AacTrack());
    m.moov.AddAudioSample(100, 10, 0);
    auto boxes = m.Boxes();
    EXPECT_EQ(CountBoxes(boxes, "moov/trak"), 1u);
    // The audio track keeps id 2 although it is the only one written. Ids are fixed at setup and
    // are not renumbered when another track is left out.
    EXPECT_EQ(Be32(m.At(FindBox(boxes, "moov/trak/tkhd"), 20)), 2u);
    EXPECT_TRUE(mp4log::HasLine("audio track samples 0", spdlog::level::err));
    // GetSize has to leave out the unfed track just as Write does. If only one of them did, the
    // two sizes would differ and the mismatch line checked next would be logged.
    EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
    EXPECT_FALSE(mp4log::HasLine("not equal to moov real size"));
}

TEST(MovieBox, TimeCodeTimescaleZeroIsRefused) {
    Movie m;
    mp4_time_code_track tc{0, 1001, 30, 0};
    // The refusal must come before anything is changed. The id stays 0 and the video track gets no
    // reference, so a later write cannot point at a time-code track that was never created.
    EXPECT_FALSE(m.moov.SetTimeCodeTrack(tc));
    EXPECT_EQ(m.moov.timecode.id, 0u);
    EXPECT_FALSE(m.moov.video.references_present);
}

TEST(MovieBox, TimeCodeWithoutVideoSpansZeroAndThreeSamplesShareOneRun) {
    Movie m;
    mp4_time_code_track tc{30000, 1001, 30, 0};
    ASSERT_TRUE(m.moov.SetTimeCodeTrack(tc));
    for (int i = 0; i < 3; ++i) m.moov.AddTimeCodeSample(100 + 4 * i);
    auto boxes = m.Boxes();
    const Box* stts = FindBox(boxes, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_NE(stts, nullptr);
    // One run of three samples with delta 0. The time-code track takes its length from the video,
    // and with no video there is nothing to spread over the samples.
    EXPECT_EQ(Words(m.At(stts, 12), 3), (std::vector<uint32_t>{1, 3, 0}));
    const Box* stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz");
    // Time-code samples are 4 bytes each, so stsz stores the common size 4 and the count 3 and
    // needs no list: 12 bytes of header plus two words make 20.
    EXPECT_EQ(stsz->size, 20u);
    EXPECT_EQ(Words(m.At(stsz, 12), 2), (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(Be32(m.At(FindBox(boxes, "moov/trak/mdia/mdhd"), 24)), 0u);
    // The time-code table orders stsc before stsz.
    std::vector<std::string> order;
    // Keeps the boxes inside stbl in file order. The trailing slash in the second test drops the
    // children of stsd but not stsd itself.
    for (const auto& b : boxes)
        if (b.path.rfind("moov/trak/mdia/minf/stbl/", 0) == 0 && b.path.find("stsd/") == std::string::npos)
            order.push_back(b.type);
    EXPECT_EQ(order, (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
}

TEST(SampleTables, TimeToSampleRuns) {
    struct Case {
        std::vector<uint64_t> times;
        uint32_t configured;
        // The last sample has no successor, so it repeats the previous delta, or takes the
        // configured duration when it is the only sample. For times 0, 10, 20, 25, 30, 35 the
        // deltas are 10, 10, 5, 5, 5 and a repeated 5, giving runs of 2 x 10 and 4 x 5.
        std::vector<uint32_t> entries;  // count, delta pairs
    } cases[] = {
        {{0}, 3000, {1, 3000}},
        {{0, 10, 20, 30}, 0, {4, 10}},
        {{0, 10, 20, 25, 30, 35}, 0, {2, 10, 4, 5}},
        {{0, 10, 20, 25}, 0, {2, 10, 2, 5}},
        {{100, 90}, 0, {2, 0xFFFFFFF6u}},  // a backwards time is kept as its unsigned delta
    };
    for (const auto& c : cases) {
        CMp4SttsAtom stts;
        stts.default_duration = c.configured;
        for (auto t : c.times) stts.AddTime(t);
        CBufferIO b;
        b.Attach(nullptr, 0);
        stts.Write(b);
        ASSERT_EQ(b.Size(), stts.GetSize());
        // The box is written on its own here: the number of runs is at 12 and the count and delta
        // pairs start at 16.
        EXPECT_EQ(Be32(b.Data() + 12), c.entries.size() / 2);
        EXPECT_EQ(Words(b.Data() + 16, c.entries.size()), c.entries);
    }
    // Writing twice with one more sample in between replaces the pending entry.
    CMp4SttsAtom stts;
    // The first write closes the table with an assumed length for the last sample, giving 2 x 10.
    // That entry must stay provisional: once time 20 arrives the real delta is known, and the
    // result has to be 3 x 10 rather than an extra run after the old one.
    stts.AddTime(0);
    stts.AddTime(10);
    CBufferIO b;
    b.Attach(nullptr, 0);
    stts.Write(b);
    stts.AddTime(20);
    b.Attach(nullptr, 0);
    stts.Write(b);
    EXPECT_EQ(Words(b.Data() + 12, 3), (std::vector<uint32_t>{1, 3, 10}));
}

TEST(SampleTables, ChunksFollowTheInterleavingOfTracks) {
    struct Case {
        std::string order;  // V video, A audio
        // Each list is the entry count followed by triples of first chunk, samples per chunk and
        // description index. A chunk is a run of samples of one track that the other track does
        // not interrupt. In VAVV the video has a chunk of one and then a chunk of two, so chunk 1
        // starts a triple with 1 and chunk 2 a triple with 2.
        std::vector<uint32_t> video_stsc, audio_stsc;
        // File positions of the chunks, not of the samples. In VVAVV the second video chunk
        // follows three samples of 10 bytes, hence 30.
        std::vector<uint32_t> video_offsets;
    } cases[] = {
        {"VAVA", {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 20}},
        {"VVAVV", {1, 1, 2, 1}, {1, 1, 1, 1}, {0, 30}},
        {"VAVV", {2, 1, 1, 1, 2, 2, 1}, {1, 1, 1, 1}, {0, 20}},
    };
    for (const auto& c : cases) {
        Movie m;
        ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
        m.moov.SetAudioTrack(AacTrack());
        uint64_t pos = 0, vt = 0, at = 0;
        for (char k : c.order) {
            if (k == 'V') {
                m.moov.AddVideoSample(pos, 10, vt, vt, vt == 0);
                vt += 3000;
            } else {
                m.moov.AddAudioSample(pos, 10, at);
                at += 1024;
            }
            pos += 10;
        }
        auto boxes = m.Boxes();
        const Box* vstsc = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsc", 0);
        const Box* astsc = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsc", 1);
        // The count word at 12 decides how many words to read: itself plus three per entry.
        // Comparing the whole vector therefore also catches surplus entries.
        std::vector<uint32_t> v = Words(m.At(vstsc, 12), 1 + 3 * Be32(m.At(vstsc, 12)));
        std::vector<uint32_t> a = Words(m.At(astsc, 12), 1 + 3 * Be32(m.At(astsc, 12)));
        EXPECT_EQ(v, c.video_stsc) << c.order;
        EXPECT_EQ(a, c.audio_stsc) << c.order;
        const Box* stco = FindBox(boxes, "moov/trak/mdia/minf/stbl/stco", 0);
        EXPECT_EQ(Words(m.At(stco, 16), c.video_offsets.size()), c.video_offsets) << c.order;
    }
}

TEST(SampleTables, SizesCompactWhenEqualAndLargeFilesUse64BitOffsets) {
    Movie m;
    m.moov.SetCo64(true);
    ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
    m.moov.SetSubtitleTrack(1, 1000);
    m.moov.AddVideoSample(1000, 10, 0, 0, true);
    m.moov.AddVideoSample(1010, 12, 3000, 3000, false);
    m.moov.AddSubtitleSample(1022, 10, 0);
    auto boxes = m.Boxes();
    const Box* co64 = FindBox(boxes, "moov/trak/mdia/minf/stbl/co64");
    ASSERT_NE(co64, nullptr);
    // Two video samples but one chunk, because 1010 follows directly on 1000 plus 10 bytes and no
    // other track comes between them.
    EXPECT_EQ(Be32(m.At(co64, 12)), 1u);
    EXPECT_EQ(Be64(m.At(co64, 16)), 1000u);
    // With the large-file flag the captions keep 32-bit offsets while they fit.
    const Box* stco = FindBox(boxes, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_NE(stco, nullptr);
    EXPECT_EQ(Be32(m.At(stco, 16)), 1022u);
    const Box* stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz");
    // Sizes 10 and 12 differ, so the common size is 0 and a list follows: 20 bytes plus two words
    // make 28. The single caption sample counts as equal sizes and stays at 20.
    EXPECT_EQ(stsz->size, 28u);
    EXPECT_EQ(Words(m.At(stsz, 12), 4), (std::vector<uint32_t>{0, 2, 10, 12}));
    const Box* cap_stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz", 1);
    EXPECT_EQ(cap_stsz->size, 20u);
    EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
}

TEST(SampleTables, OffsetsBeyondThirtyTwoBitsSwitchEveryTableTo64Bits) {
    Movie m;  // no large-file flag
    ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
    m.moov.SetSubtitleTrack(1, 1000);
    m.moov.AddVideoSample(1000, 10, 0, 0, true);
    m.moov.AddSubtitleSample(1010, 10, 0);
    // The movie is written once while the offsets still fit, so the switch to 64 bits has to work
    // for tables that have already been written in the short form.
    EXPECT_EQ(CountBoxes(m.Boxes(), "moov/trak/mdia/minf/stbl/co64"), 0u);
    // Needs 33 bits. Cut to 32 it would read 0x23456789, which the comparison below would expose.
    const uint64_t far = 0x123456789ull;
    m.moov.AddVideoSample(far, 10, 3000, 3000, false);
    m.moov.AddSubtitleSample(far + 10, 10, 40);
    auto boxes = m.Boxes();
    EXPECT_EQ(CountBoxes(boxes, "moov/trak/mdia/minf/stbl/co64"), 2u);
    EXPECT_EQ(CountBoxes(boxes, "moov/trak/mdia/minf/stbl/stco"), 0u);
    const Box* vco64 = FindBox(boxes, "moov/trak/mdia/minf/stbl/co64", 0);
    // 64-bit entries start at 16 and take 8 bytes each, so the second chunk is at 24.
    EXPECT_EQ(Be64(m.At(vco64, 24)), far);
    const Box* cco64 = FindBox(boxes, "moov/trak/mdia/minf/stbl/co64", 1);
    EXPECT_EQ(Be64(m.At(cco64, 24)), far + 10);
    EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
}

TEST(SampleDescriptions, AvcConfigurationBytes) {
    Movie m;
    ASSERT_TRUE(m.moov.SetVideoTrack(H264Track()));
    m.moov.AddVideoSample(100, 10, 0, 0, true);
    auto boxes = m.Boxes();
    const Box* avc1 = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1");
    ASSERT_NE(avc1, nullptr);
    // Offsets count from the start of the sample entry. The fixed visual part takes 86 bytes, and
    // the configuration box begins right after it.
    const uint8_t* e = m.At(avc1);
    EXPECT_EQ(Be16(e + 14), 1u);  // data reference index
    EXPECT_EQ(Be16(e + 32), 1920u);
    EXPECT_EQ(Be16(e + 34), 1080u);
    // 72 dots per inch as a 16.16 fixed-point number.
    EXPECT_EQ(Be32(e + 36), 0x00480000u);
    EXPECT_EQ(e[50], 0);  // empty compressor name
    EXPECT_EQ(Be16(e + 82), 24u);
    EXPECT_EQ(Be16(e + 84), 0xFFFFu);
    const uint8_t* c = e + 86;
    // 19 is the overhead around the two sets: 8 for the box header, 6 fixed bytes, 2 for the SPS
    // length, 1 for the PPS count and 2 for the PPS length. With 13 and 4 bytes of data the box is
    // 36 bytes long.
    ASSERT_EQ(Be32(c), sizeof kSps + sizeof kPps + 19);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 4), 4), "avcC");
    // Version 1, then bytes 1 to 3 of the SPS. 0xFF is six set reserved bits with length size
    // minus one equal to 3, so NAL units have 4-byte lengths. 0xE1 is three reserved bits and a
    // count of one SPS, whose 16-bit length follows.
    const uint8_t head[] = {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, sizeof kSps};
    EXPECT_EQ(0, std::memcmp(c + 8, head, sizeof head));
    EXPECT_EQ(0, std::memcmp(c + 16, kSps, sizeof kSps));
    const uint8_t* p = c + 16 + sizeof kSps;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(Be16(p + 1), sizeof kPps);
    EXPECT_EQ(0, std::memcmp(p + 3, kPps, sizeof kPps));
}

TEST(SampleDescriptions, UnusableParameterSetsRaiseTheirErrorsAtWrite) {
    // Writing the movie box throws the code and logs the text.
    auto expect_write_error = [](Movie& m, int code, const std::string& text) {
        // Google Test allows one stdout capture at a time, so a caller must have ended its own
        // capture before using this helper. Only an int is caught: an exception of another type
        // escapes and fails the test by itself.
        testing::internal::CaptureStdout();
        try {
            m.Bytes();
            ADD_FAILURE() << "written without error " << code;
        } catch (int e) {
            EXPECT_EQ(e, code);
        }
        EXPECT_NE(testing::internal::GetCapturedStdout().find(text), std::string::npos) << text;
    };
    {
        Movie m;
        auto t = H264Track();
        // Three bytes pass the setup and are rejected only when the box is written. The PPS named
        // in the message has its usual 4 bytes.
        t.sps.size = 3;
        ASSERT_TRUE(m.moov.SetVideoTrack(t));
        m.moov.AddVideoSample(100, 10, 0, 0, true);
        expect_write_error(m, 49, "Invalid sps(3) or pps(4) size");
    }
    {
        Movie m;
        mp4_video_track t{};
        t.codec = 1;
        auto sps = MakeSps({});
        sps.resize(10);  // truncated: the parser refuses it
        auto vps = MakeVps({});
        auto pps = MakePps(false, false);
        t.vps = {vps.data(), static_cast<int16_t>(vps.size())};
        t.sps = {sps.data(), static_cast<int16_t>(sps.size())};
        t.pps = {pps.data(), static_cast<int16_t>(pps.size())};
        testing::internal::CaptureStdout();
        EXPECT_FALSE(m.moov.SetVideoTrack(t));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Parse hevc sps fail"), std::string::npos);
        // The refused setup still leaves a track that takes samples. Only the write then fails,
        // because there is no parsed HEVC header to build the configuration from.
        m.moov.AddVideoSample(100, 10, 0, 0, true);
        expect_write_error(m, 71, "NULL hevc head");
    }
    {
        // Negative parameter-set lengths are refused instead of being cut to 16 bits.
        Movie m;
        auto t = H264Track();
        // As an unsigned 16-bit length, -5 would turn into 65531.
        t.sps.size = -5;
        EXPECT_FALSE(m.moov.SetVideoTrack(t));
    }
}

TEST(SampleDescriptions, HevcConfigurationRecord) {
    Movie m;
    SpsOptions o;
    o.ptl.level = 120;
    o.vui_restriction = true;
    o.min_spatial = 0;
    auto vps = MakeVps(o.ptl), sps = MakeSps(o), pps = MakePps(false, true);
    mp4_video_track t{};
    t.codec = 1;
    t.timescale = 90000;
    t.width = 1280;
    t.height = 720;
    t.vps = {vps.data(), static_cast<int16_t>(vps.size())};
    t.sps = {sps.data(), static_cast<int16_t>(sps.size())};
    t.pps = {pps.data(), static_cast<int16_t>(pps.size())};
    ASSERT_TRUE(m.moov.SetVideoTrack(t));
    // The caller's buffers may go away: the track keeps its own copies.
    std::fill(vps.begin(), vps.end(), 0);
    m.moov.AddVideoSample(100, 10, 0, 0, true);
    auto boxes = m.Boxes();
    const Box* hvc1 = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/hvc1");
    ASSERT_NE(hvc1, nullptr);
    const uint8_t* c = m.At(hvc1, 86);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 4), 4), "hvcC");
    // The record starts 8 bytes into the box, after size and type. Bytes 14 to 19 hold the
    // constraint flags, which are not checked, so the level is at 20.
    EXPECT_EQ(c[8], 1);
    EXPECT_EQ(c[9], 0x01);                  // space 0, tier 0, profile 1
    EXPECT_EQ(Be32(c + 10), 0x60000000u);   // compatibility
    EXPECT_EQ(c[20], 120);                  // level
    // The field has 12 bits below four reserved bits that are set, so a value of 0 reads 0xF000.
    // The two bytes checked next also carry six set reserved bits above their values 0 and 1.
    EXPECT_EQ(Be16(c + 21), 0xF000u);       // min spatial segmentation 0
    EXPECT_EQ(c[23], 0xFC);                 // parallelism 0 with segmentation 0
    EXPECT_EQ(c[24], 0xFD);                 // chroma 4:2:0
    EXPECT_EQ(c[29], (1 << 3) | (1 << 2) | 3);  // one layer, nested, 4-byte lengths
    EXPECT_EQ(c[30], 3);                    // three arrays
    // The top bit marks the array as complete and 32 is the NAL unit type of a VPS. One unit
    // follows, with its length at 34 and its data from 36.
    EXPECT_EQ(c[31], 0x80 | 32);
    EXPECT_EQ(Be16(c + 32), 1u);
    EXPECT_EQ(Be16(c + 34), vps.size());
    EXPECT_EQ(c[36], 0x40);  // copy of the VPS, not the caller's cleared buffer
    const Box* stsd = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd");
    EXPECT_EQ(stsd->size, m.moov.video.Stbl().stsd.GetSize());
    EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
}

TEST(SampleDescriptions, ProResKinds) {
    struct Case {
        int32_t kind;
        const char* fourcc;
        const char* name;
        uint16_t depth;
    } cases[] = {{0, "apco", "Apple ProRes 422 Proxy", 24}, {2, "apcn", "Apple ProRes 422", 24},
                 {4, "ap4h", "Apple ProRes 4444", 32},       {5, "ap4x", "Apple ProRes 4444 XQ", 32}};
    for (const auto& c : cases) {
        Movie m;
        mp4_video_track t{};
        t.codec = 2;
        t.prores_kind = c.kind;
        t.width = 640;
        t.height = 480;
        ASSERT_TRUE(m.moov.SetVideoTrack(t));
        m.moov.AddVideoSample(100, 10, 0, 0, true);
        auto boxes = m.Boxes();
        const Box* e = FindBox(boxes, std::string("moov/trak/mdia/minf/stbl/stsd/") + c.fourcc);
        ASSERT_NE(e, nullptr) << c.fourcc;
        // The fixed 86 bytes, then 10 for fiel and 16 for pasp, which are the 26 bytes compared as
        // the tail below.
        EXPECT_EQ(e->size, 112u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(e, 20)), 4), "appl");
        // The compressor name is a counted string: the length is at 50 and the characters start at
        // 51.
        EXPECT_EQ(*m.At(e, 50), std::strlen(c.name));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(e, 51)), std::strlen(c.name)), c.name);
        EXPECT_EQ(Be16(m.At(e, 82)), c.depth);
        const uint8_t tail[] = {0, 0, 0, 10, 'f', 'i', 'e', 'l', 1, 0, 0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 1, 0, 0, 0, 1};
        EXPECT_EQ(0, std::memcmp(m.At(e, 86), tail, sizeof tail));
    }
    mp4log::ClearCaptured();
    CMp4VideoStsdAtom stsd;
    // The kinds used in this file run from 0 to 5, so 6 is the first value above them. A refused
    // kind leaves the description without a type code.
    EXPECT_FALSE(stsd.SetProRes(6));
    EXPECT_TRUE(mp4log::HasLine("invalid prores format 6", spdlog::level::err));
    EXPECT_EQ(stsd.FourCC(), 0u);
}

TEST(SampleDescriptions, AudioEntriesInBothModes) {
    struct Case {
        bool quicktime;
        uint16_t rate;
        uint32_t rate_field;
    } cases[] = {{false, 48000, 0xBB800000u}, {true, 48000, 0xBB800000u}};
    for (const auto& c : cases) {
        Movie m;
        m.moov.SetQuickTime(c.quicktime);
        m.moov.SetAudioTrack(AacTrack(c.rate));
        m.moov.AddAudioSample(100, 10, 0);
        auto boxes = m.Boxes();
        const Box* mp4a = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a");
        ASSERT_NE(mp4a, nullptr);
        // QuickTime mode writes a version 1 sound entry, which has four more words and so is 52
        // bytes long instead of 36. The word at 28 is 0xFFFE, or -2 as a signed number, in that
        // mode only.
        EXPECT_EQ(Be16(m.At(mp4a, 16)), c.quicktime ? 1u : 0u);
        EXPECT_EQ(Be16(m.At(mp4a, 24)), 2u);
        EXPECT_EQ(Be16(m.At(mp4a, 26)), 16u);
        EXPECT_EQ(Be16(m.At(mp4a, 28)), c.quicktime ? 0xFFFEu : 0u);
        EXPECT_EQ(Be32(m.At(mp4a, 32)), c.rate_field);
        // In MP4 mode esds follows the fixed part directly. In QuickTime mode it lies inside wave,
        // behind 8 bytes of header and two boxes of 12, which makes 32.
        const uint8_t* esds = m.At(mp4a, c.quicktime ? 52 + 32 : 36);
        if (c.quicktime) {
            // The 40 bytes around the 51 of esds are the wave header of 8, frma and mp4a of 12
            // each and the closing terminator of 8. Together with esds they give the wave size of
            // 91.
            EXPECT_EQ(mp4a->size, 52u + 40 + 51);
            const uint8_t wave_head[] = {0, 0, 0, 91, 'w', 'a', 'v', 'e', 0, 0, 0, 12, 'f', 'r', 'm', 'a',
                                         'm', 'p', '4', 'a', 0, 0, 0, 12, 'm', 'p', '4', 'a', 0, 0, 0, 0};
            EXPECT_EQ(0, std::memcmp(m.At(mp4a, 52), wave_head, sizeof wave_head));
            const uint8_t terminator[] = {0, 0, 0, 8, 0, 0, 0, 0};
            EXPECT_EQ(0, std::memcmp(m.At(mp4a, mp4a->size - 8), terminator, 8));
        } else {
            EXPECT_EQ(mp4a->size, 36u + 51);
        }
        // The descriptors nest, so their lengths depend on each other. The innermost has 2 bytes;
        // with its 5 bytes of tag and length and 13 fixed bytes the level above has 20. The outer
        // one has 3 fixed bytes, then 5 plus 20 and 5 plus 1, which is 34.
        const uint8_t expect_esds[51] = {0, 0, 0, 51, 'e', 's', 'd', 's', 0, 0, 0, 0,
                                         0x03, 0x80, 0x80, 0x80, 34, 0, 1, 0,
                                         0x04, 0x80, 0x80, 0x80, 20, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0x05, 0x80, 0x80, 0x80, 2, 0x11, 0x90,
                                         0x06, 0x80, 0x80, 0x80, 1, 2};
        EXPECT_EQ(0, std::memcmp(esds, expect_esds, 51));
        EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
    }
    CMp4AudioStsdAtom high;
    high.sample_rate = 96000;
    high.fourcc = box::Fourcc32("mp4a");
    CBufferIO b;
    b.Attach(nullptr, 0);
    high.Write(b);
    // The rate field is 16.16, so its whole part ends at 65535. 96000 does not fit and is written
    // as 0 rather than cut. The extra 16 skips the stsd header and entry count, as this box is
    // written without its parents.
    EXPECT_EQ(Be32(b.Data() + 16 + 32), 0u);
}

TEST(SampleDescriptions, CaptionAndTimeCodeEntries) {
    struct Case {
        uint32_t codec;
        const char* fourcc;
    } cases[] = {{1, "c608"}, {2, "c708"}};
    for (const auto& c : cases) {
        CMp4SubtitleStsdAtom s;
        ASSERT_TRUE(s.SetCodec(c.codec));
        CBufferIO b;
        b.Attach(nullptr, 0);
        s.Write(b);
        // 16 bytes of stsd header and count, then a 16-byte entry with no fields of its own, whose
        // type code is therefore at 20.
        ASSERT_EQ(b.Size(), 32u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data() + 20), 4), c.fourcc);
    }
    mp4log::ClearCaptured();
    CMp4SubtitleStsdAtom s;
    EXPECT_FALSE(s.SetCodec(3));
    EXPECT_EQ(s.fourcc, 0u);
    EXPECT_TRUE(mp4log::HasLine("unknown subtitle codec 3", spdlog::level::err));

    CMp4TMCDStsdAutom t;
    t.timescale = 25;
    t.frame_duration = 1;
    t.flags = 2;
    t.number_of_frames = 25;
    CBufferIO b;
    b.Attach(nullptr, 0);
    t.Write(b);
    ASSERT_EQ(b.Size(), 52u);
    const uint8_t entry[36] = {0, 0, 0, 36, 't', 'm', 'c', 'd', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                               0, 0, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 1, 25, 0, 0, 0};
    // After the common 16 bytes and a reserved word the entry holds flags, timescale and frame
    // duration as 32-bit words, then the number of frames in a single byte and padding up to 36.
    EXPECT_EQ(0, std::memcmp(b.Data() + 16, entry, 36));
}

TEST(Metadata, ItemListValuesByNameOrAtomCode) {
    Movie m;
    // Taken by reference, because the items have to land in the movie that is written below.
    auto& meta = m.moov.udta.meta;
    // With a text type and size 0 the length comes from the terminating zero of the string.
    ASSERT_TRUE(meta.AddItem("title", "xyz", 0, 1, nullptr));
    ASSERT_TRUE(meta.AddItem("title", "abc", 0, 1, nullptr));  // replaces
    ASSERT_TRUE(meta.AddItem("album_artist", "D", 0, 1, nullptr));
    auto boxes = m.Boxes();
    const Box* ilst = FindBox(boxes, "moov/udta/meta/ilst");
    ASSERT_NE(ilst, nullptr);
    const uint8_t title[27] = {0, 0, 0, 27, 0xA9, 'n', 'a', 'm', 0, 0, 0, 19, 'd', 'a', 't', 'a',
                               0, 0, 0, 1,  0,    0,   0,   0,   'a', 'b', 'c'};
    EXPECT_EQ(0, std::memcmp(m.At(ilst, 8), title, 27));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(ilst, 8 + 27 + 4)), 4), "aART");
    // The title item is 8 bytes around a data box of 16 plus 3 characters, so 27; the one-letter
    // artist item is 25. Adding the title twice must leave one item, otherwise another 27 bytes
    // would appear here.
    EXPECT_EQ(ilst->size, 8u + 27 + 25);

    // The atom code selects the same row; a null value removes the item.
    ASSERT_TRUE(meta.AddItem("\xA9nam", "q", 0, 1, nullptr));
    EXPECT_EQ(meta.ilst.Rows()[0].value, "q");
    ASSERT_TRUE(meta.AddItem("title", nullptr, 0, 1, nullptr));
    boxes = m.Boxes();
    EXPECT_EQ(FindBox(boxes, "moov/udta/meta/ilst")->size, 8u + 25);
    // Without the keys form only names from the fixed rows are accepted. The same name is accepted
    // in the keys form in the next test.
    EXPECT_FALSE(meta.AddItem("rating", "x", 0, 1, nullptr));

    // A binary value for a text row is bounded by its length, never read past it.
    const char raw[4] = {'a', 'b', 'c', 'd'};
    ASSERT_TRUE(meta.AddItem("comment", raw, 2, 0, nullptr));
    EXPECT_EQ(meta.ilst.Rows()[7].value, "ab");
}

TEST(Metadata, KeysFormItemsAndTheirIndexes) {
    Movie m;
    m.moov.SetKeysForm(true);
    auto& keys = m.moov.keys_meta;
    const int32_t five = 5;
    ASSERT_TRUE(keys.AddItem("rating", &five, 4, 21, nullptr));
    ASSERT_TRUE(keys.AddItem("camera", "cxp", 0, 1, nullptr));
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(keys.AddItem("blob", blob, 5, 0, "abcd"));
    m.moov.keys_used = true;
    auto boxes = m.Boxes();
    // The keys meta precedes udta.
    std::vector<std::string> top;
    // 5 is the length of the prefix, so a path with no further slash after it is a direct child of
    // the movie box.
    for (const auto& b : boxes)
        if (b.path.rfind("moov/", 0) == 0 && b.path.find('/', 5) == std::string::npos) top.push_back(b.type);
    EXPECT_EQ(top, (std::vector<std::string>{"mvhd", "meta", "udta"}));
    const Box* kbox = FindBox(boxes, "moov/meta/keys");
    ASSERT_NE(kbox, nullptr);
    EXPECT_EQ(Be32(m.At(kbox, 12)), 3u);
    // A key entry is a 4-byte size, a 4-byte namespace and the name without a terminator, so
    // rating and camera take 14 bytes each. With no namespace given, mdta is used.
    EXPECT_EQ(Be32(m.At(kbox, 16)), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(kbox, 20)), 10), "mdtarating");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(kbox, 16 + 14 + 14 + 4)), 8), "abcdblob");
    const Box* hdlr = FindBox(boxes, "moov/meta/hdlr");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.At(hdlr, 16)), 4), "mdta");
    const Box* ilst = FindBox(boxes, "moov/meta/ilst");
    const uint8_t* it = m.At(ilst, 8);
    // The item's type field holds the position of its key, counted from 1, in place of a type
    // code. The integer is stored big-endian behind type 21, and the total is 8 for the item, 16
    // for the data header and 4 for the value.
    const uint8_t rating[28] = {0, 0, 0, 28, 0, 0, 0, 1, 0, 0, 0, 20, 'd', 'a', 't', 'a', 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(0, std::memcmp(it, rating, 28));
    EXPECT_EQ(Be32(it + 28), 27u);
    EXPECT_EQ(Be32(it + 28 + 4), 2u);
    // Items follow in key order, so the third starts after 28 and 27 bytes. Its 29 bytes are 24 of
    // headers plus the five raw ones.
    const uint8_t* b3 = it + 28 + 27;
    EXPECT_EQ(Be32(b3), 29u);
    EXPECT_EQ(Be32(b3 + 4), 3u);
    EXPECT_EQ(Be32(b3 + 16), 1u);  // bytes are labelled UTF-8 as well
    EXPECT_EQ(0, std::memcmp(b3 + 24, blob, 5));
    EXPECT_EQ(m.bytes.size(), m.moov.GetSize());
}

TEST(Metadata, ValuesThatDoNotFitTheirFieldsAreRefused) {
    CMp4MetaAtom keys;
    keys.keys_form = true;
    const int64_t wide = 7;
    EXPECT_FALSE(keys.AddItem("n", &wide, 8, 21, nullptr));     // integer items are four bytes
    EXPECT_FALSE(keys.AddItem("n", &wide, 2, 21, nullptr));     // and never read past the data
    EXPECT_FALSE(keys.AddItem("n", "v", 0, 1, "toolong"));      // the namespace field is four bytes
    EXPECT_FALSE(keys.AddItem("n", nullptr, 0, 1, nullptr));
    // A refused item must leave nothing behind. A key without its value would shift the numbers
    // that tie later items to their keys.
    EXPECT_EQ(keys.keys.Count(), 0u);
    EXPECT_FALSE(keys.keys_present);
    // An item of an unknown type is stored but only logged when written.
    ASSERT_TRUE(keys.AddItem("odd", "v", 0, 7, nullptr));
    mp4log::EnsureLogger();
    mp4log::ClearCaptured();
    CBufferIO b;
    b.Attach(nullptr, 0);
    keys.Write(b);
    // Whatever the write does with an item of unknown type, GetSize has to count it the same way,
    // or the sizes of the enclosing boxes would be off.
    EXPECT_EQ(b.Size(), keys.GetSize());
    EXPECT_TRUE(mp4log::HasLine("unknown meta data type:7", spdlog::level::err));
}

// GetSize equals the bytes written in every combination of modes, codecs, flags and metadata, and writing twice
// without new samples gives identical bytes.
TEST(MovieBox, ComputedSizeEqualsWrittenBytesInEveryCombination) {
    auto vps = MakeVps({}), sps = MakeSps({}), pps = MakePps(true, false);
    for (int combo = 0; combo < 64; ++combo) {
        const bool qt = combo & 1, v1 = combo & 2, large = combo & 4, meta = combo & 8;
        // Bits 4 and 5 choose the codec and bit 5 also adds the extra tracks. Values 0 to 15 run
        // H.264 and 16 to 31 HEVC without them, 32 to 47 ProRes and 48 to 63 H.264 with them.
        const int codec = (combo >> 4) % 3;
        const bool extra_tracks = combo & 32;
        Movie m;
        mp4log::ClearCaptured();
        m.moov.SetQuickTime(qt);
        m.moov.SetKeysForm(true);
        if (v1) m.moov.EnableVersion1();
        if (large) m.moov.SetCo64(true);
        mp4_video_track t = H264Track();
        if (codec == 1) {
            t.codec = 1;
            t.vps = {vps.data(), static_cast<int16_t>(vps.size())};
            t.sps = {sps.data(), static_cast<int16_t>(sps.size())};
            t.pps = {pps.data(), static_cast<int16_t>(pps.size())};
        } else if (codec == 2) {
            // Starts from an empty track, so no H.264 parameter sets are passed along with the
            // ProRes kind.
            t = mp4_video_track{};
            t.codec = 2;
            t.prores_kind = 3;
        }
        ASSERT_TRUE(m.moov.SetVideoTrack(t));
        m.moov.SetAudioTrack(AacTrack(44100));
        if (extra_tracks) {
            mp4_time_code_track tc{30000, 1001, 30, 0};
            ASSERT_TRUE(m.moov.SetTimeCodeTrack(tc));
            m.moov.SetSubtitleTrack(1, 0);
        }
        if (meta) {
            ASSERT_TRUE(m.moov.udta.meta.AddItem("title", "recording", 0, 1, nullptr));
            const int32_t v = 1;
            ASSERT_TRUE(m.moov.keys_meta.AddItem("custom", &v, 4, 21, nullptr));
            m.moov.keys_used = true;
        }
        uint64_t pos = 44;
        for (int i = 0; i < 20; ++i) {
            // Video sizes differ from frame to frame and audio sizes are equal, so both forms of
            // the size table occur. Switching tracks after each sample also gives every sample its
            // own chunk.
            m.moov.AddVideoSample(pos, 100 + i, i * 3000u, i * 3000u, i % 10 == 0);
            pos += 100 + i;
            m.moov.AddAudioSample(pos, 50, i * 1024u);
            pos += 50;
            if (extra_tracks) {
                m.moov.AddTimeCodeSample(pos);
                pos += 4;
                m.moov.AddSubtitleSample(pos, 20, i * 40u);
                pos += 20;
            }
        }
        auto first = m.Bytes();
        EXPECT_EQ(first.size(), m.moov.GetSize()) << combo;
        std::vector<Box> boxes;
        EXPECT_TRUE(WalkBoxes(first, boxes)) << combo;
        // Closing the tables during the first write must not leave entries behind, or the second
        // result would be longer.
        EXPECT_EQ(m.Bytes(), first) << combo;
        EXPECT_FALSE(mp4log::HasLine("not equal to moov real size")) << combo;
        // Adding a sample after two writes checks that neither the tables nor the computed size
        // were frozen by them.
        m.moov.AddVideoSample(pos, 7, 20 * 3000u, 20 * 3000u, false);
        auto second = m.Bytes();
        EXPECT_EQ(second.size(), m.moov.GetSize()) << combo;
        EXPECT_GT(second.size(), first.size());
    }
}

TEST(MovieBox, FastHeaderBuildsInMemoryAndWritesOnce) {
    CBufferIO file;
    file.Attach(nullptr, 0);
    file.Write("0123", 4);
    // This buffer only collects the box. The bytes reach the file in one piece, with the sizes
    // already filled in.
    CBufferIO staging;
    CMp4MoovAtom moov(&staging, true, &file);
    ASSERT_TRUE(moov.SetVideoTrack(H264Track()));
    moov.AddVideoSample(4, 10, 0, 0, true);
    moov.Write();
    // The four bytes written beforehand must still come first, so the movie box starts at 4 and
    // its type at 8.
    ASSERT_EQ(file.Size(), 4u + moov.GetSize());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Data() + 8), 4), "moov");

    // Positioned writes return to where the stream was.
    file.Seek(0, 2);
    const uint64_t end = file.Tell();
    // Reserves exactly the space the box needs, filled with a letter that shows up if it is not
    // overwritten. The temporary string lives until the end of the statement, so its data stays
    // valid during the write.
    file.Write(std::string(moov.GetSize(), 'x').data(), moov.GetSize());
    file.Seek(static_cast<int64_t>(end), 0);
    moov.WriteAt(end);
    // Without returning to its earlier place the stream would stand behind the box, at end plus
    // its size.
    EXPECT_EQ(file.Tell(), end);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Data() + end + 4), 4), "moov");
}

}  // namespace
