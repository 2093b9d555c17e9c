// The muxer through its C interface: file layout, handles, I/O modes, frames, captions, the side file, safe mode
// and the result codes.
#include "Mp4Log.h"
#include "Mp4Muxer.h"
#include "mp4.h"
#include "param_sets.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

using namespace mp4test;

namespace {

// Bare NAL units without a start code, as the track structure takes them. The low five bits of the
// first bytes are the types 7 and 8.
const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84, 0x00};
const uint8_t kPps[] = {0x68, 0xEB, 0xE3, 0xCB};

// 25 frames per second: 90000 / 3600. The sets point at static arrays and so stay valid for any
// use of the returned copy. Without them the track has to learn its sets from the frames.
mp4_video_track H264(bool with_sets = true) {
    mp4_video_track t{};
    t.timescale = 90000;
    t.sample_duration = 3600;
    t.codec = MP4_VIDEO_H264;
    t.width = 320;
    t.height = 240;
    if (with_sets) {
        t.sps = {kSps, sizeof kSps};
        t.pps = {kPps, sizeof kPps};
    }
    return t;
}

// An Annex-B frame: start code + NAL units of the given types and sizes.
std::vector<uint8_t> Frame(const std::vector<std::pair<uint8_t, size_t>>& units, bool four_byte = true) {
    std::vector<uint8_t> f;
    for (const auto& [header, size] : units) {
        if (four_byte) f.push_back(0);
        f.insert(f.end(), {0, 0, 1, header});
        // The size counts the header byte, so {0x67, 5} gives 67 81 82 83 84. The filler has its
        // top bit set and is never zero, so it cannot form a start code by accident.
        for (size_t i = 1; i < size; ++i) f.push_back(static_cast<uint8_t>(0x80 | (i & 0x7F)));
    }
    return f;
}

// Builds one AAC frame with rate index 3 (48000) and two channels. The 13-bit length counts the
// header as well and is spread over three bytes: for 20 bytes without CRC it is 27, stored as 0,
// 27 >> 3 = 3 and (27 & 7) << 5 | 0x1F = 0x7F.
std::vector<uint8_t> Adts(size_t payload, bool crc) {
    const size_t header = crc ? 9 : 7;
    const size_t len = header + payload;
    std::vector<uint8_t> f = {0xFF, static_cast<uint8_t>(crc ? 0xF0 : 0xF1), static_cast<uint8_t>((1 << 6) | (3 << 2)),
                              static_cast<uint8_t>((2 << 6) | ((len >> 11) & 3)), static_cast<uint8_t>(len >> 3),
                              static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    if (crc) f.insert(f.end(), {0xAB, 0xCD});
    // The payload starts with 0x20, which the header stripping test looks for at the start of each
    // sample.
    for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(0x20 + i));
    return f;
}

// Every test gets its own folder and an empty log capture, so files and log lines of one test do
// not leak into the next.
class Muxer : public ::testing::Test {
protected:
    void SetUp() override { mp4log::ClearCaptured(); }
    std::wstring P(const std::string& name) { return (dir / name).wstring(); }
    mp4_handle Open(const std::string& name, int flags = 0) {
        mp4_handle h = nullptr;
        EXPECT_EQ(mp4_create_file(P(name).c_str(), flags, &h), 0);
        return h;
    }
    // Replaces bytes with the file just read. Box offsets index into that buffer, so boxes from an
    // earlier call must not be used with it after a second call.
    std::vector<Box> Boxes(const std::string& name) {
        bytes = ReadFile(dir / name);
        std::vector<Box> b;
        EXPECT_TRUE(WalkBoxes(bytes, b));
        return b;
    }
    TempDir dir;
    std::vector<uint8_t> bytes;
};

TEST_F(Muxer, EmptyRecordingHasTheFileHeaderAndAMovieIndex) {
    mp4_handle h = Open("a.mp4");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mp4_close_file(h), 0);
    auto boxes = Boxes("a.mp4");
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    EXPECT_EQ(boxes[0].size, 28u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[8]), 4), "isom");
    EXPECT_EQ(boxes[1].type, "free");
    EXPECT_EQ(boxes[2].type, "mdat");
    // 28 bytes of ftyp and 8 of free. The empty mdat is nothing but its 8-byte header.
    EXPECT_EQ(boxes[2].offset, 36u);
    EXPECT_EQ(boxes[2].size, 8u);
    EXPECT_NE(FindBox(boxes, "moov/mvhd"), nullptr);
    EXPECT_NE(FindBox(boxes, "moov/udta"), nullptr);
}

TEST_F(Muxer, QuickTimeModeFollowsTheMovExtensionOnly) {
    // Letter case does not matter, but the final extension alone decides: neither a folder called
    // movies nor a name such as e.mov.mp4 may switch the mode.
    struct Case {
        std::string folder, file;
        bool qt;
    } cases[] = {{"movies", "a.mp4", false}, {"x", "b.MOV", true}, {"x", "c.mov", true},
                 {"Movies", "d.mp4", false}, {"x", "mov.mp4", false}, {"x", "e.mov.mp4", false}};
    for (const auto& c : cases) {
        fs::create_directories(dir / c.folder);
        const auto name = c.folder + "/" + c.file;
        mp4_handle h = Open(name);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mp4_close_file(h), 0);
        auto boxes = Boxes(name);
        EXPECT_EQ(boxes[0].size, c.qt ? 20u : 28u) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[8]), 4), c.qt ? "qt  " : "isom") << name;
        EXPECT_EQ(boxes[1].type, c.qt ? "wide" : "free") << name;
    }
}

TEST_F(Muxer, HandlesAreCheckedAndCloseTwiceFails) {
    // A valid address that is not a muxer. It has to be refused just like null, and each case has
    // its own log text.
    int dummy = 0;
    EXPECT_EQ(mp4_close_file(nullptr), 2);
    EXPECT_EQ(mp4_write_video_frame(nullptr, nullptr, 0, 0), 2);
    // This call returns the result code where it would otherwise return the duration.
    EXPECT_EQ(mp4_get_duration_ms(nullptr), 2);
    EXPECT_EQ(mp4_set_metadata(&dummy, "title", "x"), 2);
    EXPECT_TRUE(mp4log::HasLine("invalid handle", spdlog::level::err));
    EXPECT_TRUE(mp4log::HasLine("null handle", spdlog::level::err));
    mp4_handle h = Open("a.mp4");
    EXPECT_EQ(mp4_close_file(h), 0);
    // The value of a closed handle is no longer accepted, so a second close is an error and not a
    // second release.
    EXPECT_EQ(mp4_close_file(h), 2);
    mp4_safe_param p{};
    h = Open("b.mp4");
    EXPECT_EQ(mp4_get_safe_param(h, &p), 0);
    // The defaults: steps from 10 MiB to 100 MiB and a threshold of 1 GiB.
    EXPECT_EQ(p.strategy, 1u);
    EXPECT_EQ(p.min_step, 10485760u);
    EXPECT_EQ(p.max_step, 104857600u);
    EXPECT_EQ(p.threshold, 1073741824u);
    // Ten is the smallest interval accepted.
    EXPECT_EQ(mp4_repair_set_flush_interval(h, 9), 4);
    EXPECT_EQ(mp4_repair_set_flush_interval(h, 10), 0);
    EXPECT_EQ(mp4_close_file(h), 0);
}

TEST_F(Muxer, IoModesAndCreateFailures) {
    mp4_handle h = nullptr;
    // Modes 1 and 3 are refused with 10 before any file appears.
    for (int mode : {1, 3}) {
        EXPECT_EQ(mp4_create_file_adv(P("m.mp4").c_str(), 0, 0, 0, mode, nullptr, &h), 10);
        EXPECT_FALSE(fs::exists(dir / "m.mp4"));
    }
    // Mode 2 sends the output through callbacks and so cannot work without a table.
    EXPECT_EQ(mp4_create_file_adv(P("n.mp4").c_str(), MP4_FLAG_INFO_FILE, 0, 0, 2, nullptr, &h), 4);
    EXPECT_FALSE(fs::exists(dir / "n.mp4.info"));  // the side file opened first is removed again
    mp4_io_callbacks refuse{};
    // A table whose open refuses ends with the same code as no table.
    refuse.open = [](void**, const wchar_t*, int32_t, int32_t) { return false; };
    EXPECT_EQ(mp4_create_file_adv(P("n.mp4").c_str(), 0, 0, 0, 2, &refuse, &h), 4);
    EXPECT_EQ(mp4_create_file(L"/nonexistent-dir/x.mp4", 0, &h), 12);
    // The older entry point has no result code to return, so failure shows as a null handle.
    EXPECT_EQ(jx_mp4_open("/nonexistent-dir/x.mp4"), nullptr);
    // Path lengths of the multibyte create.
    std::string longname = "/nonexistent-dir";
    while (longname.size() < 1022) longname += "/" + std::string(std::min<size_t>(99, 1022 - longname.size() - 1), 'a');
    // Built from folder names of at most 99 characters, so that no single name is too long for a
    // file system and the total length alone is tested.
    ASSERT_EQ(longname.size(), 1022u);
    EXPECT_EQ(mp4_create_file_ex(longname.c_str(), 0, &h), 12);  // the length passes, the folder is missing
    // One character more, 1023, fails with the path code 1 where 1022 still reached the file
    // system and got 12.
    EXPECT_EQ(mp4_create_file_ex((longname + "b").c_str(), 0, &h), 1);
    EXPECT_TRUE(mp4log::HasLine("file path reach the max path size 1024", spdlog::level::err));
    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the path cannot be
    // converted.
    EXPECT_EQ(mp4_create_file_ex("\xC3\x28", 0, &h), 1);
    // The side file needs the media path plus ".info" within 1024 characters.
    std::wstring deep = P("") + std::wstring(1019 - P("").size(), L'b');
    // 1019 characters and the 5 of .info make 1024, and the create is refused with 4.
    EXPECT_EQ(mp4_create_file(deep.c_str(), MP4_FLAG_INFO_FILE, &h), 4);
    // Without a place for the handle nothing is created (a muxer nobody could close).
    const auto narrow = (dir / "o.mp4").string();
    // All four create functions are tried, two with a narrow and two with a wide path, and none
    // may leave a file behind.
    EXPECT_EQ(mp4_create_file_ex(narrow.c_str(), MP4_FLAG_INFO_FILE, nullptr), 4);
    EXPECT_EQ(mp4_create_file(P("o.mp4").c_str(), 0, nullptr), 4);
    EXPECT_EQ(mp4_create_file_adv(P("o.mp4").c_str(), 0, 0, 0, 0, nullptr, nullptr), 4);
    EXPECT_EQ(mp4_create_file_adv_ex(narrow.c_str(), 0, 0, 0, 0, nullptr, nullptr), 4);
    EXPECT_FALSE(fs::exists(dir / "o.mp4"));
    EXPECT_FALSE(fs::exists(dir / "o.mp4.info"));
}

// Output through callbacks into memory.
struct MemoryFile {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    bool fail_writes = false;
    std::function<void(uint64_t pos, uint32_t n)> before_write;  // sees each write before it lands
    // The callbacks are lambdas without captures, as plain function pointers require. They find
    // their file through the user pointer that open takes from current, so current must be set
    // before each create call. An already open file keeps its own pointer.
    static mp4_io_callbacks Table() {
        mp4_io_callbacks t{};
        t.open = [](void** user, const wchar_t*, int32_t, int32_t) {
            *user = current;
            return true;
        };
        t.close = [](void*) {};
        t.tell = [](void* u) { return static_cast<int64_t>(static_cast<MemoryFile*>(u)->pos); };
        // Origin 0 counts from the start, 1 from the current position and any other value from the
        // end.
        t.seek = [](void* u, int64_t off, int32_t origin) {
            auto* m = static_cast<MemoryFile*>(u);
            m->pos = static_cast<uint64_t>(origin == 0 ? off : origin == 1 ? int64_t(m->pos) + off
                                                                           : int64_t(m->data.size()) + off);
        };
        t.flush = [](void*) {};
        // Reports that nothing was read; the recordings made with this table have to manage with
        // writes alone.
        t.read = [](void*, void*, uint32_t) { return int32_t{0}; };
        t.write = [](void* u, const void* b, uint32_t n) {
            auto* m = static_cast<MemoryFile*>(u);
            // Imitates a full disk: errno is set and 0 returned, with neither data nor position
            // changed.
            if (m->fail_writes) {
                errno = ENOSPC;
                return int32_t{0};
            }
            if (m->before_write) m->before_write(m->pos, n);
            // Grows only when the write passes the end, so patching an earlier header leaves the
            // rest of the data in place.
            if (m->data.size() < m->pos + n) m->data.resize(m->pos + n);
            std::memcpy(m->data.data() + m->pos, b, n);
            m->pos += n;
            // Success is 1 and not the number of bytes.
            return int32_t{1};
        };
        return t;
    }
    static inline MemoryFile* current = nullptr;
};

TEST_F(Muxer, ExternalOutputAndAFailedOutputKeepTheirErrorAndTheSideFile) {
    MemoryFile mem;
    MemoryFile::current = &mem;
    auto table = MemoryFile::Table();
    mp4_handle h = nullptr;
    ASSERT_EQ(mp4_create_file_adv(P("ext.mp4").c_str(), MP4_FLAG_INFO_FILE, 0, 0, 2, &table, &h), 0);
    auto v = H264();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    auto f = Frame({{0x65, 100}});
    ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 0), 0);
    mem.fail_writes = true;
    // The first failed write gives 16.
    EXPECT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600), 16);
    mem.fail_writes = false;
    // The output works again, yet the error sticks: later frames, metadata and the close keep
    // returning 16. Carrying on would leave a gap that the sample tables know nothing about.
    EXPECT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 7200), 16);
    EXPECT_EQ(mp4_set_metadata(h, "title", "x"), 16);
    EXPECT_EQ(mp4_close_file(h), 16);
    // A failed recording keeps its side file, whereas a successful close deletes it.
    EXPECT_TRUE(fs::exists(dir / "ext.mp4.info"));

    // A clean recording through callbacks is a complete file.
    MemoryFile ok;
    // The same table now leads to another file, because open reads current at the moment it is
    // called.
    MemoryFile::current = &ok;
    ASSERT_EQ(mp4_create_file_adv(P("ok.mp4").c_str(), 0, 0, 0, 2, &table, &h), 0);
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 0), 0);
    ASSERT_EQ(mp4_close_file(h), 0);
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(ok.data, boxes));
    EXPECT_NE(FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1"), nullptr);
}

TEST_F(Muxer, FramesAreSplitIntoLengthPrefixedUnits) {
    mp4_handle h = Open("v.mp4");
    auto v = H264();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    // 00 00 00 01 67.. 00 00 00 01 68.. 00 00 01 65..
    std::vector<uint8_t> f = Frame({{0x67, 5}, {0x68, 3}});
    // The three-byte start code checks that both lengths are recognised within one frame.
    auto idr = Frame({{0x65, 6}}, false);
    f.insert(f.end(), idr.begin(), idr.end());
    ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 0), 0);
    auto p = Frame({{0x41, 4}});
    ASSERT_EQ(mp4_write_video_frame(h, p.data(), static_cast<uint32_t>(p.size()), 3600), 0);
    // An empty frame returns 0, whereas bytes without any start code return 8.
    EXPECT_EQ(mp4_write_video_frame(h, nullptr, 0, 1), 0);
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(mp4_write_video_frame(h, junk, 5, 7200), 8);
    ASSERT_EQ(mp4_close_file(h), 0);
    auto boxes = Boxes("v.mp4");
    // Each start code, whether of three or four bytes, becomes a four-byte length: 5, 3 and 6. The
    // sample is 9 + 7 + 10 = 26 bytes.
    const uint8_t expect[] = {0, 0, 0, 5, 0x67, 0x81, 0x82, 0x83, 0x84, 0, 0, 0, 3, 0x68, 0x81, 0x82,
                              0, 0, 0, 6, 0x65, 0x81, 0x82, 0x83, 0x84, 0x85};
    // The data starts at 44: 28 for ftyp, 8 for free and 8 for the mdat header.
    EXPECT_EQ(0, std::memcmp(&bytes[44], expect, sizeof expect));
    const Box* stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz");
    // In stsz the common sample size is at offset 12, the count at 16 and the table at 20. The
    // second entry is 8, a 4-byte length and 4 bytes of data.
    EXPECT_EQ(Be32(&bytes[stsz->offset + 20]), sizeof expect);
    EXPECT_EQ(Be32(&bytes[stsz->offset + 24]), 8u);
    const Box* stss = FindBox(boxes, "moov/trak/mdia/minf/stbl/stss");
    // One sync sample: the type 5 unit makes the first frame a key frame, and the second frame has
    // none.
    EXPECT_EQ(Be32(&bytes[stss->offset + 12]), 1u);
    // A frame before any video track.
    h = Open("w.mp4");
    EXPECT_EQ(mp4_write_video_frame(h, p.data(), static_cast<uint32_t>(p.size()), 0), 9);
    mp4_close_file(h);
}

TEST_F(Muxer, InBandParameterSetsCompleteTheTrackAndBadSetsAreRefused) {
    mp4_handle h = Open("ib.mp4", MP4_FLAG_INFO_FILE);
    auto v = H264(false);
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    auto p = Frame({{0x41, 4}});
    // Returns 0 although the frame is lost; the warning in the log is what tells the caller.
    EXPECT_EQ(mp4_write_video_frame(h, p.data(), static_cast<uint32_t>(p.size()), 0), 0);  // dropped
    EXPECT_TRUE(mp4log::HasLine("no codec data, drop frame", spdlog::level::warn));
    std::vector<uint8_t> key;
    // The arrays have become pointers here, so sizeof on ps would give the size of a pointer.
    // Comparing ps with kSps picks the right length.
    for (const uint8_t* ps : {kSps, kPps}) {
        key.insert(key.end(), {0, 0, 0, 1});
        key.insert(key.end(), ps, ps + (ps == kSps ? sizeof kSps : sizeof kPps));
    }
    auto idr = Frame({{0x65, 10}});
    key.insert(key.end(), idr.begin(), idr.end());
    ASSERT_EQ(mp4_write_video_frame(h, key.data(), static_cast<uint32_t>(key.size()), 3600), 0);
    ASSERT_EQ(mp4_close_file(h), 0);
    auto boxes = Boxes("ib.mp4");
    const Box* stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz");
    // The dropped frame has no entry.
    EXPECT_EQ(Be32(&bytes[stsz->offset + 16]), 1u);
    // A single sample puts its size into the common size field: 13 + 4 + 10 bytes and three 4-byte
    // lengths make 39. The SPS ends in a zero followed by a four-byte start code, and that zero
    // has to survive the split for the sum to be right.
    EXPECT_EQ(Be32(&bytes[stsz->offset + 12]), sizeof kSps + sizeof kPps + 10 + 12);

    // Parameter sets that cannot be written are refused when they arrive, not at close.
    h = Open("bad.mp4");
    auto bad = H264();
    // The AVC configuration takes profile, compatibility and level from bytes 1 to 3, so three
    // bytes are one too few.
    bad.sps.size = 3;
    EXPECT_EQ(mp4_set_video_track(h, &bad), 4);
    mp4_video_track hevc{};
    hevc.codec = MP4_VIDEO_HEVC;
    auto vps = MakeVps({}), sps = MakeSps({}), pps = MakePps(false, false);
    // Nine bytes end in the middle of the profile and level fields.
    sps.resize(9);
    hevc.vps = {vps.data(), static_cast<int16_t>(vps.size())};
    hevc.sps = {sps.data(), static_cast<int16_t>(sps.size())};
    hevc.pps = {pps.data(), static_cast<int16_t>(pps.size())};
    EXPECT_EQ(mp4_set_video_track(h, &hevc), 4);
    mp4_video_track prores{};
    prores.codec = MP4_VIDEO_PRORES;
    prores.prores_kind = 6;
    EXPECT_EQ(mp4_set_video_track(h, &prores), 4);
    mp4_video_track other{};
    other.codec = 3;
    // An unknown codec has its own code, 5, while bad data for a known codec gives 4. The older
    // function below answers the same codec number with 10.
    EXPECT_EQ(mp4_set_video_track(h, &other), 5);
    jx_mp4_video old{};
    old.codec = 3;
    EXPECT_EQ(jx_mp4_set_video(h, &old), 10);
    EXPECT_EQ(mp4_close_file(h), 0);
    auto closed = Boxes("bad.mp4");
    // None of the refused set-ups may leave a half-made track in the movie box.
    EXPECT_EQ(CountBoxes(closed, "moov/trak"), 0u);
}

TEST_F(Muxer, AdtsHeadersAreStrippedWithAndWithoutCrc) {
    mp4_handle h = Open("a.mp4");
    // Sample rate, channels and object type stay zero: for ADTS they are taken from the header of
    // the frames, as the checks on the sample entry show.
    mp4_audio_track a{};
    a.timescale = 48000;
    a.sample_duration = 1024;
    a.codec = MP4_AUDIO_ADTS;
    ASSERT_EQ(mp4_set_audio_track(h, &a), 0);
    // No sync word at the start, so the frame is refused before any audio has defined the format.
    const uint8_t not_adts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(mp4_write_audio_frame(h, not_adts, sizeof not_adts, 0), 7);
    // Frames too short for a header are refused without reading past them (the sanitizer build checks the reads).
    for (size_t n = 1; n <= 7; ++n) {
        const std::vector<uint8_t> shorter(n, 0xFF);
        EXPECT_EQ(mp4_write_audio_frame(h, shorter.data(), static_cast<uint32_t>(n), 0), 7) << n;
    }
    auto f1 = Adts(20, false), f2 = Adts(20, true);
    ASSERT_EQ(mp4_write_audio_frame(h, f1.data(), static_cast<uint32_t>(f1.size()), 0), 0);
    ASSERT_EQ(mp4_write_audio_frame(h, f2.data(), static_cast<uint32_t>(f2.size()), 1024), 0);
    ASSERT_EQ(mp4_close_file(h), 0);
    auto boxes = Boxes("a.mp4");
    // Two payloads of 20 bytes; the headers of 7 and 9 bytes are not stored.
    EXPECT_EQ(FindBox(boxes, "mdat")->size, 8u + 40);
    EXPECT_EQ(bytes[44], 0x20);
    // The second sample starts at 44 + 20. A CRC taken for payload would put 0xAB here.
    EXPECT_EQ(bytes[64], 0x20);  // the CRC bytes are gone too
    const Box* mp4a = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a");
    ASSERT_NE(mp4a, nullptr);
    // The rate is a 16.16 number in the last four bytes of the 36-byte sample entry. The esds box
    // follows at 36, and the two configuration bytes lie 43 bytes into it.
    EXPECT_EQ(Be32(&bytes[mp4a->offset + 32]), 48000u << 16);
    // Object type 2, rate index 3, channels 2.
    EXPECT_EQ(bytes[mp4a->offset + 36 + 43], 0x11);
    EXPECT_EQ(bytes[mp4a->offset + 36 + 44], 0x90);

    h = Open("b.mp4");
    mp4_audio_track raw{};
    raw.codec = MP4_AUDIO_AAC;
    // Raw AAC has no header to supply the missing rate and channels, so they must be given here.
    EXPECT_EQ(mp4_set_audio_track(h, &raw), 4);
    raw.sample_rate = 48000;
    raw.channels = 16;
    raw.aac_object_type = 2;
    EXPECT_EQ(mp4_set_audio_track(h, &raw), 4);  // does not fit the four-bit channel field
    mp4_close_file(h);
}

TEST_F(Muxer, CaptionPacketsBecomeCaptionBoxes) {
    // For codec 1 the second byte counts triples. With a count of 2 the FC pair goes into a cdat
    // box, the FD pair into cdt2, and the third triple leaves no trace. For codec 2 the third byte
    // is the length of the data for one ccdp box. A length beyond the end of the packet, or a
    // first byte other than 0x61, writes nothing.
    struct Case {
        uint32_t codec;
        std::vector<uint8_t> packet;
        std::vector<uint8_t> written;
    } cases[] = {
        {1, {0x61, 0x02, 0x00, 0xFC, 'a', 'b', 0xFD, 'c', 'd', 0xFE, 'e', 'f'},
         {0, 0, 0, 10, 'c', 'd', 'a', 't', 'a', 'b', 0, 0, 0, 10, 'c', 'd', 't', '2', 'c', 'd'}},
        {2, {0x61, 0x01, 0x03, 'x', 'y', 'z'}, {0, 0, 0, 11, 'c', 'c', 'd', 'p', 'x', 'y', 'z'}},
        {2, {0x61, 0x01, 0x05, 'x'}, {}},
        {1, {0x62, 0x02, 0, 0xFC, 1, 2}, {}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "cc" + std::to_string(i++) + ".mp4";
        mp4_handle h = Open(name);
        mp4_subtitle_track t{c.codec, 1000};
        ASSERT_EQ(mp4_set_subtitle_track(h, &t), 0);
        // Returns 0 for the malformed packets as well: a bad caption must not end the recording.
        ASSERT_EQ(mp4_write_subtitle_frame(h, c.packet.data(), static_cast<uint32_t>(c.packet.size()), 40), 0);
        ASSERT_EQ(mp4_close_file(h), 0);
        auto boxes = Boxes(name);
        EXPECT_EQ(FindBox(boxes, "mdat")->size, 8 + c.written.size()) << name;
        if (!c.written.empty()) {
            EXPECT_EQ(0, std::memcmp(&bytes[44], c.written.data(), c.written.size())) << name;
        }
        const Box* stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz");
        ASSERT_NE(stsz, nullptr) << name;
        // With one sample at most, the common size field alone gives its size.
        EXPECT_EQ(Be32(&bytes[stsz->offset + 12]), c.written.size()) << name;
    }
    mp4_handle h = Open("none.mp4");
    const uint8_t pkt[] = {0x61, 0x01, 0};
    // There is no subtitle track in this file, hence code 6.
    EXPECT_EQ(mp4_write_subtitle_frame(h, pkt, 3, 0), 6);
    mp4_close_file(h);
}

TEST_F(Muxer, SideFileRecordsAndFlushes) {
    mp4_handle h = Open("s.mp4", 0x12);
    auto info = dir / "s.mp4.info";
    auto head = ReadFile(info);
    ASSERT_GE(head.size(), 5u);
    // These five bytes are the header; the records start at offset 5.
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 5), (std::vector<uint8_t>{0x12, 0, 0, 0, 0x24}));
    ASSERT_EQ(mp4_set_metadata(h, "title", "abc"), 0);
    auto v = H264();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);  // track records reach the file at once
    auto all = ReadFile(info);
    // Text is stored with a big-endian length that counts the closing zero: 6 for title and 4 for
    // abc. The whole record takes 24 bytes.
    const std::vector<uint8_t> meta = {1, 1, 0, 0, 0, 6, 't', 'i', 't', 'l', 'e', 0, 0, 0, 0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 0};
    ASSERT_GE(all.size(), 5 + meta.size());
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 5, all.begin() + 5 + static_cast<long>(meta.size())), meta);
    // The track record starts with 2, followed by the timescale (4 bytes), the sample duration (8)
    // and the codec at 13. The SPS length is at 18 and its bytes at 22, directly followed by the
    // PPS length.
    const uint8_t* tr = &all[5 + meta.size()];
    EXPECT_EQ(tr[0], 2);
    EXPECT_EQ(Be32(tr + 1), 90000u);
    EXPECT_EQ(Be64(tr + 5), 3600u);
    EXPECT_EQ(tr[13], 0);
    EXPECT_EQ(Be32(tr + 18), sizeof kSps);
    EXPECT_EQ(0, std::memcmp(tr + 22, kSps, sizeof kSps));
    EXPECT_EQ(Be32(tr + 22 + sizeof kSps), sizeof kPps);

    ASSERT_EQ(mp4_repair_set_flush_interval(h, 10), 0);
    const auto base = fs::file_size(info);
    // The three units give a sample of 10 + 20 + 30 bytes plus three lengths, 72 in all, which the
    // record below must show.
    auto f = Frame({{0x65, 10}, {0x06, 20}, {0x01, 30}});
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3000 * i), 0);
        const auto size = fs::file_size(info);
        // Records wait in memory until the tenth. Each takes 1 + 8 + 8 + 1 + 4 = 22 bytes, so the
        // file grows by 220 at once. Up to 9 frames can be lost if the process dies.
        if (i < 10) {
            EXPECT_EQ(size, base) << i;
        }
        if (i == 10 || i == 20) {
            EXPECT_EQ(size, base + 22u * i) << i;
        }
    }
    auto rec = ReadFile(info);
    const uint8_t* s = &rec[base];
    EXPECT_EQ(s[0], 4);
    EXPECT_EQ(Be64(s + 1), 3000u);
    EXPECT_EQ(Be64(s + 9), 3000u);
    // Kind 4, two 64-bit times, the key frame flag and the size, in this order.
    EXPECT_EQ(s[17], 1);
    EXPECT_EQ(Be32(s + 18), 72u);
    ASSERT_EQ(mp4_close_file(h), 0);
    // After a clean close there is nothing left to repair, so the side file goes.
    EXPECT_FALSE(fs::exists(info));
}

TEST_F(Muxer, EachTrackIsSetUpOnceWithACodecItDefines) {
    mp4_handle h = Open("once.mp4", MP4_FLAG_INFO_FILE);
    auto v = H264();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    // A second set-up is refused even when it is identical, and the first one stays in force.
    EXPECT_EQ(mp4_set_video_track(h, &v), 4);
    EXPECT_TRUE(mp4log::HasLine("video track is already set up", spdlog::level::err));
    mp4_audio_track a = AacTrack();
    // A refused codec must not use up the one set-up, so the valid call after the loop still
    // succeeds.
    for (uint32_t codec : {0u, 3u, 255u}) {
        a.codec = codec;
        EXPECT_EQ(mp4_set_audio_track(h, &a), 4) << codec;
    }
    a.codec = MP4_AUDIO_AAC;
    ASSERT_EQ(mp4_set_audio_track(h, &a), 0);
    a.codec = MP4_AUDIO_ADTS;
    EXPECT_EQ(mp4_set_audio_track(h, &a), 4);
    ASSERT_EQ(mp4_repair_set_flush_interval(h, 10), 0);
    auto key = Frame({{0x65, 40}});
    const uint8_t aac[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
    // Twelve frames with an interval of ten leave the last ones unflushed on purpose, so the
    // repaired file has to be shorter than the closed one.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(mp4_write_video_frame(h, key.data(), static_cast<uint32_t>(key.size()), 3600ull * i), 0);
        ASSERT_EQ(mp4_write_audio_frame(h, aac, sizeof aac, 1024ull * i), 0);
    }
    // The recording as a kill would leave it repairs into both tracks, with the ids a normal close gives.
    const auto media = ReadFile(dir / "once.mp4");
    // Both files are read while the handle is open, since the close finishes the media file and
    // deletes this one.
    const auto info = ReadFile(dir / "once.mp4.info");
    ASSERT_EQ(mp4_close_file(h), 0);
    const auto closed = Boxes("once.mp4");
    ASSERT_EQ(CountBoxes(closed, "moov/trak"), 2u);
    for (size_t t = 0; t < 2; ++t) {
        const Box* tkhd = FindBox(closed, "moov/trak/tkhd", t);
        ASSERT_NE(tkhd, nullptr);
        EXPECT_EQ(Be32(&bytes[tkhd->offset + 20]), t + 1);  // version 0: the id after the two times
    }
    WriteFile(dir / "cut.mp4", media);
    // The repair gets only the media path and finds the side file by its name, so the copy must be
    // called cut.mp4.info.
    WriteFile(dir / "cut.mp4.info", info);
    ASSERT_EQ(mp4_repair_file(P("cut.mp4").c_str(), 0), 0);
    const auto repaired = Boxes("cut.mp4");
    EXPECT_EQ(CountBoxes(repaired, "moov/trak"), 2u);
    const Box* stsz = FindBox(repaired, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_NE(stsz, nullptr);
    EXPECT_EQ(Be32(&bytes[stsz->offset + 16]), 10u);  // the frames the side file held at its last flush
}

TEST_F(Muxer, MetadataInBothForms) {
    mp4_handle h = Open("m.mp4");
    EXPECT_EQ(mp4_set_metadata(h, "title", "abc"), 0);
    const int32_t rating = 5;
    // Type 21 is the QuickTime code for a signed integer. Binary values need an explicit size, and
    // the same call with size 0 is refused.
    EXPECT_EQ(mp4_set_metadata_ex(h, "rating", &rating, 4, 21, nullptr), 0);
    EXPECT_EQ(mp4_set_metadata_ex(h, "rating", &rating, 0, 21, nullptr), 4);
    EXPECT_EQ(mp4_set_metadata(h, "title", nullptr), 4);
    EXPECT_EQ(mp4_set_metadata_ex(h, "k", "v", 0, 1, "toolong"), 4);
    ASSERT_EQ(mp4_close_file(h), 0);
    auto boxes = Boxes("m.mp4");
    EXPECT_NE(FindBox(boxes, "moov/meta/keys"), nullptr);
    EXPECT_NE(FindBox(boxes, "moov/udta/meta/ilst"), nullptr);
    // One item fills the list: 8 bytes of item header and a data box of 8 + 4 + 4 + 3 bytes for
    // abc make 27. The rating therefore does not appear in this form.
    EXPECT_EQ(FindBox(boxes, "moov/udta/meta/ilst")->size, 8u + 27);
}

TEST_F(Muxer, SafeModeKeepsAPlayableIndexAheadOfTheData) {
    mp4_handle h = Open("safe.mp4", MP4_FLAG_SAFE_MODE);
    auto v = H264();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    // One fault per row: an unknown strategy, a smallest step of zero, a smallest step above the
    // largest, and a threshold of zero.
    mp4_safe_param bad[] = {{5, 1 << 20, 2 << 20, 1 << 30}, {1, 0, 2 << 20, 1 << 30}, {1, 4 << 20, 2 << 20, 1 << 30},
                            {1, 1 << 20, 2 << 20, 0}};
    for (const auto& p : bad) EXPECT_EQ(mp4_set_safe_param(h, &p), 4);
    EXPECT_EQ(mp4_set_safe_param(h, nullptr), 4);
    // Strategy 0 with equal steps of 1 MiB makes the position of the movie box easy to predict.
    mp4_safe_param p{0, 1 << 20, 1 << 20, 1 << 30};
    ASSERT_EQ(mp4_set_safe_param(h, &p), 0);
    // Frames of 400 KiB: the movie box moves at the third frame; one frame larger than the step still fits.
    auto f = Frame({{0x65, 400 * 1024}});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600u * i), 0);
    // Two frames take 819208 bytes and fit below 1 MiB; the third brings the total to 1228812. The
    // file is read with the handle still open, as a player would find it after a crash.
    auto mid = ReadFile(dir / "safe.mp4");
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(mid, boxes));
    const Box* mdat = FindBox(boxes, "mdat");
    const Box* moov = FindBox(boxes, "moov");
    ASSERT_TRUE(mdat && moov);
    // The size of mdat covers the unused reserve too, so a reader that steps from box to box lands
    // exactly on the movie box.
    EXPECT_EQ(moov->offset, mdat->offset + mdat->size);
    EXPECT_GT(moov->offset, 2u * f.size());
    // Three times the step, so a single step would put the movie box inside this frame.
    auto huge = Frame({{0x41, 3 << 20}});
    ASSERT_EQ(mp4_write_video_frame(h, huge.data(), static_cast<uint32_t>(huge.size()), 3 * 3600), 0);
    mid = ReadFile(dir / "safe.mp4");
    boxes.clear();
    ASSERT_TRUE(WalkBoxes(mid, boxes));
    moov = FindBox(boxes, "moov");
    // 44 bytes of headers and all four frames must lie before the box.
    EXPECT_GE(moov->offset, 44 + 3 * (f.size()) + huge.size());
    ASSERT_EQ(mp4_close_file(h), 0);

    // A short recording with the defaults closes into an mdat reaching 10 MiB and the movie box there.
    h = Open("short.mp4", MP4_FLAG_SAFE_MODE);
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 0), 0);
    ASSERT_EQ(mp4_close_file(h), 0);
    auto b = Boxes("short.mp4");
    EXPECT_EQ(FindBox(b, "mdat")->offset + FindBox(b, "mdat")->size, 10485760u);
    EXPECT_EQ(FindBox(b, "moov")->offset, 10485760u);
}

// The movie box the file points at (the one at the end of mdat) is what a player or a repair finds after a crash,
// so no write may touch it until the size of mdat points at its successor, the close's final box included. A new
// box is placed beyond the current one even when the sample needs less room: with samples of varying sizes the step
// often ends inside it.
TEST_F(Muxer, SafeModeNeverWritesOverTheMovieBoxTheFileStillPointsAt) {
    // Both header forms, because the size that points at the movie box is 32 bits wide in one and
    // 64 in the other.
    for (const int flags : {MP4_FLAG_SAFE_MODE, MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE}) {
        MemoryFile mem;
        MemoryFile::current = &mem;
        int placed = 0, overwritten = 0;
        uint64_t pointed_at = 0;
        // Runs before each write lands and works out from the bytes alone where the file points at
        // that moment, as a reader would. It knows nothing of the muxer's own state, so a wrong
        // idea inside the muxer cannot hide an overwrite.
        mem.before_write = [&](uint64_t pos, uint32_t n) {
            const auto& d = mem.data;
            if (d.size() < 64) return;
            const uint64_t mdat = Be32(&d[0]) + 8;  // after ftyp and the 8-byte placeholder
            const uint64_t size = Be32(&d[mdat]) == 1 ? Be64(&d[mdat + 8]) : Be32(&d[mdat]);
            const uint64_t moov = mdat + size;
            // There is no movie box where mdat ends, so this write has nothing to destroy.
            if (moov + 8 > d.size() || std::memcmp(&d[moov + 4], "moov", 4) != 0) return;
            // Counts each new place once, however many writes happen while the file points there.
            if (moov != pointed_at) ++placed;
            pointed_at = moov;
            // Two half-open ranges overlap when each starts before the other ends. A write that
            // ends exactly at the box, or starts right behind it, does not count.
            if (pos < moov + Be32(&d[moov]) && pos + n > moov) ++overwritten;
        };
        auto table = MemoryFile::Table();
        mp4_handle h = nullptr;
        ASSERT_EQ(mp4_create_file_adv(P("safe.mp4").c_str(), flags, 0, 0, 2, &table, &h), 0);
        auto v = H264();
        ASSERT_EQ(mp4_set_video_track(h, &v), 0);
        // Audio between the frames makes a chunk of each sample, so the box grows by some 30 bytes a frame.
        const mp4_audio_track a = AacTrack();
        ASSERT_EQ(mp4_set_audio_track(h, &a), 0);
        const std::vector<uint8_t> sound(300, 0x21);
        mp4_safe_param p{0, 64 * 1024, 64 * 1024, 1u << 30};
        ASSERT_EQ(mp4_set_safe_param(h, &p), 0);
        // A fixed seed, so that a failure can be repeated with the same sizes.
        std::mt19937 rng(7);
        for (int i = 0; i < 600; ++i) {
            // Small frames and, now and then, one of half the step or more (a key frame, a scene change).
            const bool big = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
            // The upper end lies above the step of 65536 bytes, so some samples need more than one
            // step.
            const size_t size = big ? std::uniform_int_distribution<size_t>(20000, 80000)(rng)
                                    : std::uniform_int_distribution<size_t>(200, 3000)(rng);
            auto f = Frame({{big ? 0x65 : 0x41, size}});
            ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600ull * i), 0);
            // 48000 / 25 = 1920 audio samples per video frame.
            ASSERT_EQ(mp4_write_audio_frame(h, sound.data(), static_cast<uint32_t>(sound.size()), 1920ull * i), 0);
        }
        // Shows that the hook really saw the box move; otherwise a count of zero overwrites would
        // mean nothing.
        EXPECT_GT(placed, 50) << flags;
        // A copy, because the close changes the data and the old end is needed for the comparison
        // below.
        const auto before_close = mem.data;
        ASSERT_EQ(mp4_close_file(h), 0);
        // The close too: its box goes right after the last one, which stays inside mdat.
        EXPECT_EQ(overwritten, 0) << flags;
        std::vector<Box> boxes;
        ASSERT_TRUE(WalkBoxes(mem.data, boxes));
        EXPECT_EQ(FindBox(boxes, "mdat")->offset + FindBox(boxes, "mdat")->size, FindBox(boxes, "moov")->offset);
        // The final box starts where the file ended before the close, directly behind the previous
        // box. That one becomes unused space inside mdat.
        EXPECT_EQ(FindBox(boxes, "moov")->offset, before_close.size()) << flags;
        EXPECT_EQ(FindBox(boxes, "moov")->offset + FindBox(boxes, "moov")->size, mem.data.size()) << flags;
    }
}

TEST(SafeMode, NextPositionByStrategy) {
    // Strategy 1 grows the step evenly from the smallest to the largest: at 512 MiB, half the
    // threshold, it is 10 + 90 / 2 = 55 MiB, which gives 567. From the threshold on it stays at
    // 100. Strategy 0 uses the smallest step for its case. Strategy 2 uses the smallest near the
    // start and the largest at the threshold.
    struct Case {
        uint32_t strategy;
        int64_t pos, next;
    } cases[] = {
        {1, 512ll << 20, 567ll << 20},
        {1, (5ll << 30) / 4, (5ll << 30) / 4 + (100ll << 20)},
        {1, 1ll << 30, (1ll << 30) + (100ll << 20)},
        {1, 0, 10ll << 20},
        {0, 12345, 12345 + (10ll << 20)},
        {2, 100, 100 + (10ll << 20)},
        {2, 1ll << 30, (1ll << 30) + (100ll << 20)},
    };
    for (const auto& c : cases) {
        // No file is opened: the calculation needs nothing but the parameters and the given
        // position.
        CMp4Muxer m;
        mp4_safe_param p{c.strategy, 0x00A00000, 0x06400000, 0x40000000};
        ASSERT_EQ(m.SetSafeParam(&p), 0);
        EXPECT_EQ(m.CalcNextMoovPosition(c.pos), c.next) << c.strategy << " " << c.pos;
    }
}

TEST_F(Muxer, DurationsBitRatesAndSizeQueries) {
    mp4_handle h = Open("d.mp4");
    auto v = H264();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    auto f = Frame({{0x65, 1000}});
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600u * i), 0);
    // 25 * 3600 ticks at 90000 per second is one second; the last frame counts with its full
    // duration.
    EXPECT_EQ(mp4_get_duration_ms(h), 1000);
    double rate = 0;
    EXPECT_EQ(mp4_get_video_bitrate(h, &rate), 0);
    // Each sample is 1004 bytes with its length field, so 25 in one second give 24.51. The result
    // is in KiB per second, not in bits.
    EXPECT_NEAR(rate, 25.0 * 1004 / 1024, 0.01);
    // A missing audio track is no error; the rate is simply 0.
    EXPECT_EQ(mp4_get_audio_bitrate(h, &rate), 0);
    EXPECT_EQ(rate, 0);
    const uint32_t moov_size = mp4_get_moov_size(h);
    // Unlike video and audio, the time code track may be set a second time.
    for (int t = 0; t < 2; ++t) {
        mp4_time_code_track tc{25, 1, 25, 0};
        ASSERT_EQ(mp4_set_time_code_track(h, &tc), 0);
    }
    mp4_time_code_track zero{0, 1, 25, 0};
    // A first field of zero is refused.
    EXPECT_EQ(mp4_set_time_code_track(h, &zero), 4);
    EXPECT_EQ(mp4_write_time_code(h, 7), 0);
    ASSERT_EQ(mp4_close_file(h), 0);
    auto boxes = Boxes("d.mp4");
    EXPECT_GT(FindBox(boxes, "moov")->size, moov_size);
    EXPECT_EQ(mp4_get_file_duration((dir / "d.mp4").wstring().c_str()), 1000u);
    EXPECT_EQ(mp4_get_file_duration_ex((dir / "d.mp4").string().c_str()), 1000u);
    // This query returns a duration and no result code, so a file that cannot be opened gives 0.
    EXPECT_EQ(mp4_get_file_duration(L"/nonexistent"), 0u);
}

TEST_F(Muxer, OffsetsBeyondFourGiBSwitchToSixtyFourBitsWithoutTheFlag) {
    // A sparse in-memory file: only the first and last bytes are kept.
    struct Sparse {
        std::map<uint64_t, uint8_t> bytes;
        uint64_t pos = 0, size = 0;
        std::vector<std::pair<uint64_t, uint32_t>> header_writes;  // writes into the first 64 bytes
    } sparse;
    // The callbacks cannot capture anything, but they may name a static variable, which leads them
    // to the local object.
    static Sparse* cur = nullptr;
    cur = &sparse;
    mp4_io_callbacks t{};
    t.open = [](void** u, const wchar_t*, int32_t, int32_t) {
        *u = cur;
        return true;
    };
    t.close = [](void*) {};
    t.tell = [](void* u) { return static_cast<int64_t>(static_cast<Sparse*>(u)->pos); };
    t.seek = [](void* u, int64_t off, int32_t origin) {
        auto* s = static_cast<Sparse*>(u);
        s->pos = static_cast<uint64_t>(origin == 0 ? off : origin == 1 ? int64_t(s->pos) + off : int64_t(s->size) + off);
    };
    t.flush = [](void*) {};
    t.read = [](void*, void*, uint32_t) { return int32_t{0}; };
    t.write = [](void* u, const void* b, uint32_t n) {
        auto* s = static_cast<Sparse*>(u);
        const auto* p = static_cast<const uint8_t*>(b);
        if (s->pos < 64) s->header_writes.emplace_back(s->pos, n);
        // 66 frames of 64 MiB are 4224 MiB, just past the 4096 MiB that 32 bits can address. With
        // the headers in front, the last few sample bytes fall behind this mark as well.
        const uint64_t keep_from = 66ull * (64u << 20);  // the end of the samples and the movie box
        for (uint64_t i = 0; i < n && s->pos + i < 4096; ++i) s->bytes[s->pos + i] = p[i];
        // Skips the part of the write in front of the mark. For a write that ends before it, i
        // starts at n and nothing is kept.
        for (uint64_t i = s->pos >= keep_from ? 0 : std::min<uint64_t>(n, keep_from - s->pos); i < n; ++i)
            s->bytes[s->pos + i] = p[i];
        s->pos += n;
        s->size = std::max(s->size, s->pos);
        return int32_t{1};
    };
    mp4_handle h = nullptr;
    // No flag asks for large files; the muxer has to switch on its own. The extension selects the
    // QuickTime layout.
    ASSERT_EQ(mp4_create_file_adv(P("big.mov").c_str(), 0, 0, 0, 2, &t, &h), 0);
    mp4_video_track v{};
    v.codec = MP4_VIDEO_PRORES;
    v.prores_kind = 2;
    v.timescale = 25;
    v.sample_duration = 1;
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    std::vector<uint8_t> frame(64u << 20, 0x11);
    for (int i = 0; i < 66; ++i)
        ASSERT_EQ(mp4_write_video_frame(h, frame.data(), static_cast<uint32_t>(frame.size()), i), 0);
    ASSERT_EQ(mp4_close_file(h), 0);
    // at() throws for a byte that was not kept, so a wrong position fails the test instead of
    // reading as zero.
    auto at = [&](uint64_t p) { return sparse.bytes.at(p); };
    auto be32 = [&](uint64_t p) { return (uint32_t(at(p)) << 24) | (uint32_t(at(p + 1)) << 16) | (uint32_t(at(p + 2)) << 8) | at(p + 3); };
    // QuickTime header: ftyp (20), then the 16-byte large mdat header in place of wide + mdat.
    EXPECT_EQ(be32(20), 1u);
    EXPECT_EQ(be32(24), 0x6D646174u);
    const uint64_t mdat_size = (uint64_t(be32(28)) << 32) | be32(32);
    // The total includes the 16-byte header, which now takes the place of two 8-byte ones, so no
    // sample had to move.
    EXPECT_EQ(mdat_size, 16 + 66ull * frame.size());
    // The large header replaces the placeholder and the 32-bit header in one write: no reader finds half of it.
    ASSERT_FALSE(sparse.header_writes.empty());
    // The last write into the first 64 bytes starts at 20 and covers all 16 bytes.
    EXPECT_EQ(sparse.header_writes.back(), (std::pair<uint64_t, uint32_t>{20, 16}));
    // The movie box at the end has 64-bit chunk offsets.
    const uint64_t moov = 20 + mdat_size;
    EXPECT_EQ(be32(moov + 4), 0x6D6F6F76u);
    bool co64 = false;
    // Searches for the name and does not walk the boxes, because the data in between is not
    // stored.
    for (uint64_t p = moov; p + 4 < sparse.size; ++p)
        if (at(p) == 'c' && at(p + 1) == 'o' && at(p + 2) == '6' && at(p + 3) == '4') co64 = true;
    EXPECT_TRUE(co64);
}

}  // namespace

namespace {

// The byte-by-byte rule: start codes at positions 0 .. n - 4, one zero before a start code dropped.
std::vector<std::vector<uint8_t>> NaiveSplit(const std::vector<uint8_t>& d) {
    // Example: 00 00 01 41 00 00 01 42 gives the two units 41 and 42. This slow version is the
    // reference for the parser, so it has to stay simple enough to check by eye.
    std::vector<std::vector<uint8_t>> out;
    // Index of the first byte of the current unit, or -1 while no start code has been found. Bytes
    // in front of the first start code are ignored.
    long open = -1;
    for (size_t p = 0; p + 4 <= d.size(); ++p) {
        if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            if (open >= 0) {
                // The zero belongs to a four-byte start code. Just one is removed; any further
                // zeros stay with the unit.
                size_t end = (p > 0 && d[p - 1] == 0) ? p - 1 : p;
                // Two start codes in a row enclose nothing and give no unit.
                if (end > size_t(open)) out.emplace_back(d.begin() + open, d.begin() + long(end));
            }
            open = long(p + 3);
            // Together with the loop's own step this passes all three bytes of the start code.
            p += 2;
        }
    }
    // The last unit runs to the end of the data and keeps its trailing zeros.
    if (open >= 0 && size_t(open) < d.size()) out.emplace_back(d.begin() + open, d.end());
    return out;
}

TEST(FrameParser, SplitsLikeTheByteByByteRule) {
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
        // Short frames of small values; longer ones where zeros are rare (the scan skips ahead there); and long
        // frames of large values with start codes and near misses (00 00 02, 00 00 03, 00 00 00 00, 00 01) put at
        // random places, so that they fall on every position of the vector blocks.
        const int kind = round % 3;
        std::vector<uint8_t> d(std::uniform_int_distribution<size_t>(0, kind == 0 ? 64 : kind == 1 ? 512 : 2048)(rng));
        for (auto& b : d) {
            const int v = std::uniform_int_distribution<int>(0, kind == 0 ? 3 : 24)(rng);
            // Kind 0 keeps the values 0 to 3. Kind 1 keeps them in about 4 of 25 bytes and lifts
            // the others above 0x80. Kind 2 has no byte below 0x80, so every zero in it comes from
            // the marks added next.
            b = static_cast<uint8_t>(kind != 0 && v > 3 ? 0x80 + v : kind == 2 ? 0x80 : v);
        }
        if (kind == 2 && d.size() > 8) {
            static const std::vector<std::vector<uint8_t>> marks = {
                {0, 0, 1}, {0, 0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 0, 0}, {0, 1}, {0, 0}};
            const int count = std::uniform_int_distribution<int>(0, 12)(rng);
            for (int k = 0; k < count; ++k) {
                const auto& m = marks[std::uniform_int_distribution<size_t>(0, marks.size() - 1)(rng)];
                // The size check above keeps this range valid for the longest mark. Marks may
                // overlap, which produces further mixed patterns.
                const size_t at = std::uniform_int_distribution<size_t>(0, d.size() - m.size())(rng);
                std::copy(m.begin(), m.end(), d.begin() + long(at));
            }
        }
        CVideoFrameParser parser;
        const bool ok = parser.Parse(d.data(), static_cast<uint32_t>(d.size()));
        const auto expect = d.size() >= 4 ? NaiveSplit(d) : std::vector<std::vector<uint8_t>>{};
        // Parse must succeed exactly when at least one unit results, so data without any unit
        // counts as a failure.
        ASSERT_EQ(ok, !expect.empty()) << round;
        ASSERT_EQ(parser.slices.size(), expect.size()) << round;
        for (size_t i = 0; i < expect.size(); ++i)
            ASSERT_EQ(std::vector<uint8_t>(parser.slices[i].data, parser.slices[i].data + parser.slices[i].size),
                      expect[i])
                << round;
    }
}

}  // namespace
