// The side file's records: what each writer emits is what its reader returns, byte layouts pinned by a few cases.
#include "SideFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Reads the fields of a record from the bytes a writer left in a memory stream.
class BytesSource : public side::FieldSource {
public:
    // Copies the bytes, so a source has to be built after the last writer has run; later writes to
    // the stream do not reach it.
    explicit BytesSource(const CBufferIO& b) : m_data(b.Data(), b.Data() + b.Size()) {}
    uint8_t U8() override {
        Need(1);
        return m_data[m_at++];
    }
    // Big-endian: each pass moves the earlier bytes up by eight bits, so 0, 0, 0x0B, 0xB8 gives
    // 0x0BB8 = 3000.
    uint32_t U32() override {
        Need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | m_data[m_at++];
        return v;
    }
    // A field is a four-byte length and then that many bytes. The length is held against the
    // caller's limit before it is used, and a text must end with a zero that its length counts, so
    // "abc" arrives with length 4. An empty text passes with length 0.
    const uint8_t* Field(uint32_t max, bool text, uint32_t& length) override {
        length = U32();
        if (length > max) throw std::runtime_error("field too long");
        Need(length);
        m_fields.emplace_back(m_data.begin() + static_cast<long>(m_at), m_data.begin() + static_cast<long>(m_at + length));
        // An extra zero goes behind the field without being counted in length, so even an empty
        // field yields a readable empty string. It has to be added before data() is taken, because
        // growing the vector may move its bytes.
        m_fields.back().push_back(0);
        m_at += length;
        if (text && length > 0 && m_fields.back()[length - 1] != 0) throw std::runtime_error("text without its zero");
        return m_fields.back().data();
    }
    size_t Left() const { return m_data.size() - m_at; }

private:
    // Each read calls this before it moves m_at, so m_at stays within the data and the subtraction
    // cannot wrap.
    void Need(size_t n) {
        if (m_data.size() - m_at < n) throw std::runtime_error("record cut off");
    }
    std::vector<uint8_t> m_data;
    size_t m_at = 0;
    // Owns the bytes behind the pointers that Field hands out. When the outer vector grows, the
    // inner ones are moved and keep their buffers, so earlier pointers stay valid while the source
    // lives.
    std::vector<std::vector<uint8_t>> m_fields;
};

// Collects the output of one or more writers. Kind has to run once before each reader, since the
// readers start on the first field after the kind byte.
struct Written {
    CBufferIO io;
    Written() { io.Attach(nullptr, 0); }
    std::vector<uint8_t> Bytes() const { return {io.Data(), io.Data() + io.Size()}; }
    // The kind byte, then a source positioned on the fields.
    side::Record Kind(BytesSource& src) { return static_cast<side::Record>(src.U8()); }
};

TEST(SideFile, EveryRecordReadsBackWhatItsWriterWrote) {
    {
        Written w;
        side::WriteVideoFrame(w.io, {0x0102030405060708ull, 3000, true, 72});
        // 22 bytes: the kind, eight of pts, eight of dts (3000 is 0x0BB8), one for the key flag
        // and four of size. The pts bytes all differ, so a swapped pair would show.
        EXPECT_EQ(w.Bytes(), (std::vector<uint8_t>{4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0x0B, 0xB8, 1,
                                                   0, 0, 0, 72}));
        BytesSource src(w.io);
        ASSERT_EQ(w.Kind(src), side::Record::kVideoFrame);
        const auto f = side::ReadVideoFrame(src);
        EXPECT_EQ(f.pts, 0x0102030405060708ull);
        EXPECT_EQ(f.dts, 3000u);
        EXPECT_TRUE(f.key);
        EXPECT_EQ(f.size, 72u);
        EXPECT_EQ(src.Left(), 0u);
    }
    {
        Written w;
        // Several records go back to back into one stream; a reader that took a byte too many or
        // too few would make the next kind check fail.
        side::WriteAudioFrame(w.io, {1024, 371});
        side::WriteCaptionSample(w.io, {77, 20});
        side::WriteTimeCodeSample(w.io, 0xDEADBEEF);
        BytesSource src(w.io);
        ASSERT_EQ(w.Kind(src), side::Record::kAudioFrame);
        auto a = side::ReadAudioFrame(src);
        EXPECT_EQ(a.time, 1024u);
        EXPECT_EQ(a.size, 371u);
        ASSERT_EQ(w.Kind(src), side::Record::kCaptionSample);
        a = side::ReadCaptionSample(src);
        EXPECT_EQ(a.time, 77u);
        EXPECT_EQ(a.size, 20u);
        ASSERT_EQ(w.Kind(src), side::Record::kTimeCodeSample);
        EXPECT_EQ(side::ReadTimeCodeSample(src), 0xDEADBEEFu);
        EXPECT_EQ(src.Left(), 0u);
    }
    {
        Written w;
        // The zero inside sps shows that the field is carried by its length and is not cut at the
        // first zero byte.
        const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xAC}, pps[] = {0x68, 0xEB};
        mp4_video_track v{};
        v.timescale = 90000;
        v.sample_duration = 3600;
        v.codec = MP4_VIDEO_H264;
        v.width = 320;
        v.height = 240;
        v.sps = {sps, 5};
        v.pps = {pps, 2};
        side::WriteVideoTrack(w.io, v);
        mp4_video_track p{};
        p.codec = MP4_VIDEO_PRORES;
        p.prores_kind = 3;
        side::WriteVideoTrack(w.io, p);
        mp4_audio_track a{48000, 1024, MP4_AUDIO_AAC, 48000, 2, 2};
        side::WriteAudioTrack(w.io, a);
        side::WriteCaptionTrack(w.io, {1000, MP4_SUBTITLE_CEA708});
        mp4_time_code_track tc{30000, 1001, 30, 1};
        side::WriteTimeCodeTrack(w.io, tc);

        BytesSource src(w.io);
        ASSERT_EQ(w.Kind(src), side::Record::kVideoTrack);
        mp4_video_track rv{};
        ASSERT_TRUE(side::ReadVideoTrack(src, rv));
        EXPECT_EQ(rv.timescale, 90000u);
        EXPECT_EQ(rv.sample_duration, 3600u);
        EXPECT_EQ(rv.codec, uint32_t{MP4_VIDEO_H264});
        EXPECT_EQ(rv.width, 320);
        EXPECT_EQ(rv.height, 240);
        // The size is asserted first, which ends the test on a mismatch, so memcmp does not run
        // past a shorter field.
        ASSERT_EQ(rv.sps.size, 5);
        EXPECT_EQ(std::memcmp(rv.sps.data, sps, 5), 0);
        ASSERT_EQ(rv.pps.size, 2);
        EXPECT_EQ(std::memcmp(rv.pps.data, pps, 2), 0);
        ASSERT_EQ(w.Kind(src), side::Record::kVideoTrack);
        // rv still holds the H.264 track here, so the codec check also shows that the reader
        // overwrites what was there.
        ASSERT_TRUE(side::ReadVideoTrack(src, rv));
        EXPECT_EQ(rv.codec, uint32_t{MP4_VIDEO_PRORES});
        EXPECT_EQ(rv.prores_kind, 3);
        ASSERT_EQ(w.Kind(src), side::Record::kAudioTrack);
        const auto ra = side::ReadAudioTrack(src);
        EXPECT_EQ(ra.timescale, 48000u);
        EXPECT_EQ(ra.sample_duration, 1024u);
        EXPECT_EQ(ra.codec, uint32_t{MP4_AUDIO_AAC});
        EXPECT_EQ(ra.sample_rate, 48000);
        EXPECT_EQ(ra.channels, 2);
        EXPECT_EQ(ra.aac_object_type, 2);
        ASSERT_EQ(w.Kind(src), side::Record::kCaptionTrack);
        const auto rc = side::ReadCaptionTrack(src);
        EXPECT_EQ(rc.timescale, 1000u);
        EXPECT_EQ(rc.codec, MP4_SUBTITLE_CEA708);
        ASSERT_EQ(w.Kind(src), side::Record::kTimeCodeTrack);
        const auto rt = side::ReadTimeCodeTrack(src);
        EXPECT_EQ(rt.timescale, 30000u);
        EXPECT_EQ(rt.frame_duration, 1001u);
        EXPECT_EQ(rt.number_of_frames, 30);
        EXPECT_EQ(rt.flags, 1u);
        EXPECT_EQ(src.Left(), 0u);
    }
}

TEST(SideFile, MetadataKeepsTextsBinaryValuesAndTheMissingNamespace) {
    Written w;
    side::WriteMetadata(w.io, "title", "abc", 0, 1, nullptr);
    const int32_t rating = 4;
    side::WriteMetadata(w.io, "rating", &rating, 4, 21, "com.example");
    side::WriteMetadata(w.io, "tag", "xy", 0, 0, nullptr);  // no length: four bytes, never past the text
    BytesSource src(w.io);
    ASSERT_EQ(w.Kind(src), side::Record::kMetadata);
    auto m = side::ReadMetadata(src);
    EXPECT_EQ(m.data_type, 1);
    EXPECT_STREQ(m.key, "title");
    // The lengths read back include the closing zero: five letters and one for the key, three and
    // one for the value below.
    EXPECT_EQ(m.key_length, 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.value), "abc");
    EXPECT_EQ(m.value_length, 4u);
    // A null namespace has to come back as null, distinct from an empty text.
    EXPECT_EQ(m.name_space, nullptr);
    ASSERT_EQ(w.Kind(src), side::Record::kMetadata);
    m = side::ReadMetadata(src);
    EXPECT_EQ(m.data_type, 21);
    ASSERT_EQ(m.value_length, 4u);
    EXPECT_EQ(std::memcmp(m.value, &rating, 4), 0);
    EXPECT_STREQ(m.name_space, "com.example");
    ASSERT_EQ(w.Kind(src), side::Record::kMetadata);
    m = side::ReadMetadata(src);
    ASSERT_EQ(m.value_length, 4u);
    // "xy" and its own zero make three bytes; the fourth is filled with zero.
    EXPECT_EQ(std::memcmp(m.value, "xy\0\0", 4), 0);
    EXPECT_EQ(src.Left(), 0u);
}

}  // namespace
