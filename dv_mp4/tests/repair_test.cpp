// Interrupted recordings: a recorder child killed at random points, the repair from the side file, and side files
// that are cut off or corrupted.
#include "Mp4Log.h"
#include "mp4.h"
#include "recording_util.h"

#include <cxp_testing/child.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

using namespace mp4test;

namespace {

bool HaveTools() { return HaveEncoder("libx264") && HaveEncoder("aac"); }

// Forks a child that runs `child` with the write end of a pipe (and never returns from there); the parent gets the
// read end. The child's process id, or -1 with nothing left open when the pipe or the fork failed.
pid_t ForkWithPipe(const std::function<void(int)>& child, int& read_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = cxp::test::fork_child([&] {
        close(fds[0]);
        child(fds[1]);
        return 127;
    });
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    read_fd = fds[0];
    return pid;
}

// Records the source cyclically until killed; one byte on the pipe after each video frame.
[[noreturn]] void RecordForever(const fs::path& path, int flags, const SourceStreams& src, int pipe_fd) {
    mp4_handle h = nullptr;
    if (mp4_create_file(path.wstring().c_str(), flags, &h) != 0) _exit(2);
    mp4_video_track v = SourceVideoTrack();
    mp4_audio_track a = SourceAudioTrack();
    if (mp4_set_video_track(h, &v) || mp4_set_audio_track(h, &a)) _exit(3);
    mp4_repair_set_flush_interval(h, 10);
    mp4_safe_param p{0, 64 * 1024, 64 * 1024, 1u << 30};
    mp4_set_safe_param(h, &p);
    mp4_set_metadata_ex(h, "camera_serial", "CXP-0042", 0, 1, nullptr);
    uint64_t ai = 0;
    for (uint64_t i = 0;; ++i) {
        const auto& f = src.video[i % src.video.size()];
        if (mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), i * 3600)) _exit(4);
        while (ai * 1024 * 25 < (i + 1) * 48000) {
            const auto& af = src.audio[ai % src.audio.size()];
            if (mp4_write_audio_frame(h, af.data(), static_cast<uint32_t>(af.size()), ai * 1024)) _exit(5);
            ++ai;
        }
        const char b = 'f';
        if (write(pipe_fd, &b, 1) != 1) _exit(6);
    }
}

// Starts the recorder and kills it after `frames` video frames were written.
bool RecordAndKill(const fs::path& path, int flags, const SourceStreams& src, int frames) {
    int fd = -1;
    const pid_t pid = ForkWithPipe([&](int out) { RecordForever(path, flags, src, out); }, fd);
    if (pid < 0) return false;
    int seen = 0;
    bool ok = true;
    while (seen < frames) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 60000) <= 0) {
            ok = false;  // the recorder stopped or hangs
            break;
        }
        char buf[64];
        const ssize_t n = read(fd, buf, std::min<size_t>(sizeof buf, size_t(frames - seen)));
        if (n <= 0) {
            ok = false;
            break;
        }
        seen += static_cast<int>(n);
    }
    cxp::test::stop_child(pid, SIGKILL);
    close(fd);
    return ok;
}

struct KillCase {
    std::string ext;
    int flags;
};

class KillHarness : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillHarness, KilledRecordingsPlayOrAreRepairedUpToTheLastCompleteSample) {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe with libx264 and aac not available";
    const KillCase& c = GetParam();
    TempDir dir;
    auto src = MakeSources(dir.path(), "h264", 30, true);
    ASSERT_TRUE(src.error.empty()) << src.error;
    const auto ref = FrameMd5(src.video_file);
    ASSERT_EQ(ref.size(), 30u);
    const bool info = c.flags & MP4_FLAG_INFO_FILE;
    std::mt19937 rng(static_cast<unsigned>(c.flags * 7919 + c.ext.size()));
    // Safe mode alone is playable once the first movie box was placed (64 KiB of data).
    const int low = info ? 1 : 60;
    for (int round = 0; round < 3; ++round) {
        const int frames = std::uniform_int_distribution<int>(low, 300)(rng);
        const auto path = dir / ("kill" + std::to_string(round) + "." + c.ext);
        ASSERT_TRUE(RecordAndKill(path, c.flags, src, frames)) << frames;
        if (info) {
            const auto killed = ReadFile(path);
            const int rc = mp4_repair_file(path.wstring().c_str(), 0);
            // Before the first flush after ten frames the side file may hold no sample: nothing is rebuilt then.
            if (frames >= 20) {
                ASSERT_EQ(rc, 0) << frames;
            }
            if (rc != 0) {
                EXPECT_EQ(rc, 1) << frames;
                EXPECT_EQ(ReadFile(path), killed) << frames;
            } else {
                const auto once = ReadFile(path);
                ASSERT_EQ(mp4_repair_file(path.wstring().c_str(), 1), 0);
                EXPECT_EQ(ReadFile(path), once) << "repairing twice changed the file";
                EXPECT_FALSE(fs::exists(path.string() + ".info"));
            }
        }
        ProcResult oracle;
        const auto got = FrameMd5(path, "v:0", &oracle);
        ASSERT_GE(oracle.status, 0) << "the oracle did not run: " << oracle.err;
        if (frames >= 20) {
            EXPECT_GE(got.size(), 10u) << frames << " frames written; ffmpeg status " << oracle.status << ": "
                                       << oracle.err;
        }
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], ref[i % ref.size()]) << "frame " << i;
        auto decode = RunProcess({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"});
        if (!got.empty()) {
            EXPECT_EQ(decode.err, "") << frames;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, KillHarness,
    ::testing::Values(KillCase{"mp4", MP4_FLAG_INFO_FILE}, KillCase{"mov", MP4_FLAG_INFO_FILE | MP4_FLAG_LARGE_FILE},
                      KillCase{"mp4", MP4_FLAG_INFO_FILE | MP4_FLAG_FAST_HEADER | MP4_FLAG_64BIT_TIMES},
                      KillCase{"mov", MP4_FLAG_SAFE_MODE}, KillCase{"mp4", MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE},
                      KillCase{"mp4", MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE}),
    [](const testing::TestParamInfo<KillCase>& i) { return i.param.ext + "_" + std::to_string(i.param.flags); });

// Output through the I/O callbacks, held in memory and put into the file at the close. Once armed with a budget,
// the process puts into the file what it has written so far and kills itself when the writes since then reach the
// budget; the write that crosses it lands only up to the budget, as when a kill ends a write part-way, except a
// write of a box size or header (16 bytes or less), which one system call puts in place whole or not at all.
struct KillingFile {
    fs::path path;
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    bool armed = false;
    uint64_t budget = 0;
    std::vector<std::pair<uint64_t, uint32_t>> writes;  // position and length of each armed write
    static inline KillingFile* current = nullptr;

    void Put(const void* b, uint64_t n) {
        if (data.size() < pos + n) data.resize(pos + n);
        std::memcpy(data.data() + pos, b, n);
        pos += n;
    }
    static mp4_io_callbacks Table() {
        mp4_io_callbacks t{};
        t.open = [](void** user, const wchar_t*, int32_t, int32_t) {
            *user = current;
            return true;
        };
        t.close = [](void* u) {
            auto* f = static_cast<KillingFile*>(u);
            WriteFile(f->path, f->data);
        };
        t.tell = [](void* u) { return static_cast<int64_t>(static_cast<KillingFile*>(u)->pos); };
        t.seek = [](void* u, int64_t off, int32_t origin) {
            auto* f = static_cast<KillingFile*>(u);
            f->pos = static_cast<uint64_t>(origin == 0 ? off : origin == 1 ? int64_t(f->pos) + off
                                                                           : int64_t(f->data.size()) + off);
        };
        t.flush = [](void*) {};
        t.read = [](void*, void*, uint32_t) { return int32_t{0}; };
        t.write = [](void* u, const void* b, uint32_t n) {
            auto* f = static_cast<KillingFile*>(u);
            if (f->armed) {
                f->writes.emplace_back(f->pos, n);
                if (n > f->budget) {
                    if (n > 16) f->Put(b, f->budget);
                    WriteFile(f->path, f->data);
                    kill(getpid(), SIGKILL);
                }
                f->budget -= n;
            }
            f->Put(b, n);
            return int32_t{1};
        };
        return t;
    }
};

// Records `frames` video frames (the source repeated, audio between them) with the movie box moved every `step`
// bytes, then arms the file with `budget` and closes. `before_close`, when given, receives the file as it stood
// just before the close. False when a call failed.
bool RecordAndClose(const fs::path& path, int flags, const SourceStreams& src, int frames, uint32_t step,
                    KillingFile& file, uint64_t budget, std::vector<uint8_t>* before_close) {
    file.path = path;
    KillingFile::current = &file;
    const mp4_io_callbacks table = KillingFile::Table();
    mp4_handle h = nullptr;
    if (mp4_create_file_adv(path.wstring().c_str(), flags, 0, 0, 2, &table, &h) != 0) return false;
    mp4_video_track v = SourceVideoTrack();
    mp4_audio_track a = SourceAudioTrack();
    mp4_safe_param p{0, step, step, 1u << 30};
    if (mp4_set_video_track(h, &v) || mp4_set_audio_track(h, &a) || mp4_set_safe_param(h, &p)) return false;
    uint64_t ai = 0;
    for (int i = 0; i < frames; ++i) {
        const auto& f = src.video[static_cast<size_t>(i) % src.video.size()];
        if (mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600ull * i)) return false;
        while (ai * 1024 * 25 < (i + 1) * 48000ull) {
            const auto& af = src.audio[ai % src.audio.size()];
            if (mp4_write_audio_frame(h, af.data(), static_cast<uint32_t>(af.size()), ai * 1024)) return false;
            ++ai;
        }
    }
    if (before_close) *before_close = file.data;
    file.armed = true;
    file.budget = budget;
    return mp4_close_file(h) == 0;
}

// The same recording in a child process killed `budget` bytes into the close; false when it was not killed there.
bool RecordAndKillInClose(const fs::path& path, int flags, const SourceStreams& src, int frames, uint32_t step,
                          uint64_t budget) {
    int fd = -1;
    const pid_t pid = ForkWithPipe(
        [&](int) {
            KillingFile file;
            _exit(RecordAndClose(path, flags, src, frames, step, file, budget, nullptr) ? 0 : 1);
        },
        fd);
    if (pid < 0) return false;
    // The pipe ends when the child does; a child that hangs is killed after a generous bound.
    pollfd pfd{fd, POLLIN, 0};
    const bool ended = poll(&pfd, 1, 120000) > 0;
    const auto end = ended ? cxp::test::wait_child(pid, std::chrono::seconds(30)) : cxp::test::stop_child(pid, SIGKILL);
    close(fd);
    return ended && end.ended() && end.signal == SIGKILL;
}

class KillDuringClose : public ::testing::TestWithParam<KillCase> {};

// A safe-mode recording killed at byte positions inside the close's write of the final movie box and between its
// writes: the file still plays at least the frames it played before the close, and the repair, with or without the
// side file, gives a file that ends with its movie box and plays the same or more.
TEST_P(KillDuringClose, TheRecordingPlaysWhereverTheCloseIsCut) {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe with libx264 and aac not available";
    const KillCase& c = GetParam();
    const bool info = c.flags & MP4_FLAG_INFO_FILE;
    constexpr int kFrames = 3000;
    constexpr uint32_t kStep = 64 * 1024;
    TempDir dir;
    auto src = MakeSources(dir.path(), "h264", 30, true);
    ASSERT_TRUE(src.error.empty()) << src.error;
    const auto ref = FrameMd5(src.video_file);
    ASSERT_EQ(ref.size(), 30u);
    auto frames_of = [&](const fs::path& p) {
        ProcResult run;
        const auto got = FrameMd5(p, "v:0", &run);
        EXPECT_GE(run.status, 0) << "the oracle did not run: " << run.err;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], ref[i % ref.size()]) << p.filename() << " frame " << i;
            if (got[i] != ref[i % ref.size()]) break;
        }
        // ffprobe finds the same number of frames in the index.
        auto probe = RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=nb_frames", "-of", "default=nw=1:nk=1", p.string()});
        EXPECT_EQ(probe.status, 0) << p.filename() << ": " << probe.err;
        EXPECT_EQ(probe.out, std::to_string(got.size()) + "\n") << p.filename() << ": " << probe.err;
        return got.size();
    };

    // The whole close once, to find where its writes go.
    const auto whole = dir / ("whole." + c.ext);
    KillingFile file;
    std::vector<uint8_t> before;
    ASSERT_TRUE(RecordAndClose(whole, c.flags, src, kFrames, kStep, file, UINT64_MAX, &before));
    const auto before_path = dir / ("before." + c.ext);
    WriteFile(before_path, before);
    const size_t played_before = frames_of(before_path);
    ASSERT_GT(played_before, 0u);
    EXPECT_EQ(frames_of(whole), static_cast<size_t>(kFrames));
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(ReadFile(whole), boxes));
    ASSERT_EQ(FindBox(boxes, "mdat")->offset + FindBox(boxes, "mdat")->size, FindBox(boxes, "moov")->offset);
    EXPECT_EQ(FindBox(boxes, "moov")->offset + FindBox(boxes, "moov")->size, fs::file_size(whole));

    // Kill points: several bytes inside the box, and each point where the close goes from the box to the file
    // header or back.
    const uint64_t header_end = FindBox(boxes, "mdat")->offset + 16;
    uint64_t total = 0, box_bytes = 0;
    std::vector<uint64_t> points = {0};
    for (size_t i = 0; i < file.writes.size(); ++i) {
        const auto [at, n] = file.writes[i];
        if (i > 0 && (at >= header_end) != (file.writes[i - 1].first >= header_end)) points.push_back(total);
        total += n;
        if (at >= header_end) box_bytes = total;
    }
    ASSERT_GT(box_bytes, 64u * 1024) << "the movie box is smaller than the kill points inside it";
    for (uint64_t at : {uint64_t{1}, uint64_t{4096}, uint64_t{40960}, uint64_t{65536}, box_bytes / 2, box_bytes - 1})
        points.push_back(at);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    for (const uint64_t point : points) {
        SCOPED_TRACE("killed " + std::to_string(point) + " bytes into the close's " + std::to_string(total));
        const auto path = dir / ("cut" + std::to_string(point) + "." + c.ext);
        ASSERT_TRUE(RecordAndKillInClose(path, c.flags, src, kFrames, kStep, point));
        const size_t played = frames_of(path);
        EXPECT_GE(played, played_before);
        const int rc = mp4_repair_file(path.wstring().c_str(), 1);
        ASSERT_EQ(rc, 0);
        const auto repaired = ReadFile(path);
        std::vector<Box> b;
        ASSERT_TRUE(WalkBoxes(repaired, b));
        const Box* moov = FindBox(b, "moov");
        ASSERT_NE(moov, nullptr);
        EXPECT_EQ(FindBox(b, "mdat")->offset + FindBox(b, "mdat")->size, moov->offset);
        EXPECT_EQ(moov->offset + moov->size, repaired.size());
        // The side file gives back every frame; without it the repair keeps what the last whole index describes.
        const size_t expect = info || point >= box_bytes ? kFrames : played_before;
        EXPECT_EQ(frames_of(path), expect);
        ASSERT_EQ(mp4_repair_file(path.wstring().c_str(), 1), 0);
        EXPECT_EQ(ReadFile(path), repaired) << "repairing twice changed the file";
        fs::remove(path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, KillDuringClose,
    ::testing::Values(KillCase{"mp4", MP4_FLAG_SAFE_MODE}, KillCase{"mp4", MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE},
                      KillCase{"mp4", MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE},
                      KillCase{"mov", MP4_FLAG_SAFE_MODE | MP4_FLAG_LARGE_FILE | MP4_FLAG_INFO_FILE |
                                          MP4_FLAG_FAST_HEADER}),
    [](const testing::TestParamInfo<KillCase>& i) { return i.param.ext + "_" + std::to_string(i.param.flags); });

// A recording cut off after 20 frames: the media file and side file as they stood, copied while recording.
class CutRecording : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe with libx264 and aac not available";
        src = MakeSources(dir.path(), "h264", 30, true);
        ASSERT_TRUE(src.error.empty()) << src.error;
        const auto live = dir / "live.mp4";
        mp4_handle h = nullptr;
        ASSERT_EQ(mp4_create_file(live.wstring().c_str(), MP4_FLAG_INFO_FILE, &h), 0);
        mp4_video_track v = SourceVideoTrack();
        ASSERT_EQ(mp4_set_video_track(h, &v), 0);
        mp4_audio_track a = SourceAudioTrack();
        ASSERT_EQ(mp4_set_audio_track(h, &a), 0);
        ASSERT_EQ(mp4_repair_set_flush_interval(h, 10), 0);
        const int32_t rating = 4;
        ASSERT_EQ(mp4_set_metadata_ex(h, "rating", &rating, 4, 21, nullptr), 0);
        auto write = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                ASSERT_EQ(mp4_write_video_frame(h, src.video[i].data(),
                                                static_cast<uint32_t>(src.video[i].size()), 3600ull * i),
                          0);
                ASSERT_EQ(mp4_write_audio_frame(h, src.audio[i].data(),
                                                static_cast<uint32_t>(src.audio[i].size()), 1024ull * i),
                          0);
            }
        };
        write(0, 20);
        // The repair of a file that is still being recorded is refused.
        ASSERT_EQ(mp4_repair_file(live.wstring().c_str(), 0), 14);
        media = ReadFile(live);
        info = ReadFile(live.string() + ".info");
        write(20, 30);
        full_info = ReadFile(live.string() + ".info");
        ASSERT_EQ(mp4_close_file(h), 0);
        complete = ReadFile(live);
        ref = FrameMd5(src.video_file);
    }
    fs::path Put(const std::string& name, const std::vector<uint8_t>& side) { return Put(name, media, side); }
    fs::path Put(const std::string& name, const std::vector<uint8_t>& file, const std::vector<uint8_t>& side) {
        auto p = dir / name;
        WriteFile(p, file);
        WriteFile(p.string() + ".info", side);
        return p;
    }
    // Puts `file` with `side` beside it, repairs it and checks that the file was left byte for byte; the result of
    // the repair (its log lines are the only ones captured).
    int RepairLeavesFile(const std::string& name, const std::vector<uint8_t>& file, const std::vector<uint8_t>& side,
                         int delete_info) {
        const auto p = Put(name, file, side);
        mp4log::ClearCaptured();
        const int rc = mp4_repair_file(p.wstring().c_str(), delete_info);
        EXPECT_EQ(ReadFile(p), file) << name;
        return rc;
    }
    TempDir dir;
    SourceStreams src;
    std::vector<uint8_t> media, info;          // the recording after 20 frames, as it stood
    std::vector<uint8_t> complete, full_info;  // the same recording closed after 30 frames, and its side file then
    std::vector<std::string> ref;
};

TEST_F(CutRecording, RepairRebuildsTheIndexRightAfterTheLastSample) {
    const auto p = Put("cut.mp4", info);
    ASSERT_EQ(mp4_repair_file(p.wstring().c_str(), 0x100), 0);
    EXPECT_TRUE(fs::exists(p.string() + ".info"));  // the low byte of delete_info is 0
    const auto fixed = ReadFile(p);
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(fixed, boxes));
    const Box* mdat = FindBox(boxes, "mdat");
    const Box* moov = FindBox(boxes, "moov");
    ASSERT_TRUE(mdat && moov);
    EXPECT_EQ(mdat->offset, 36u);
    EXPECT_EQ(moov->offset, mdat->offset + mdat->size);
    EXPECT_EQ(moov->offset + moov->size, fixed.size());
    EXPECT_NE(FindBox(boxes, "moov/meta/keys"), nullptr);  // the custom key is back
    const auto got = FrameMd5(p);
    ASSERT_EQ(got.size(), 20u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], ref[i]);
    EXPECT_EQ(std::vector<uint8_t>(fixed.begin(), fixed.begin() + 36),
              std::vector<uint8_t>(media.begin(), media.begin() + 36));
    EXPECT_EQ(mp4_get_file_duration(p.wstring().c_str()), 800u);
}

TEST_F(CutRecording, CutOffAndCorruptedSideFilesNeverTouchTheFileHeader) {
    std::mt19937 rng(1234);
    std::vector<std::vector<uint8_t>> variants;
    const size_t cut_variants = 8;
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{6}, size_t{40}, info.size() / 2,
                       info.size() - 1})
        variants.emplace_back(info.begin(), info.begin() + static_cast<long>(std::min(cut, info.size())));
    for (int i = 0; i < 24; ++i) {
        auto v = info;
        const size_t at = std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng);
        v[at] ^= static_cast<uint8_t>(1u << (i % 8));
        variants.push_back(v);
    }
    auto wrong_mdat = info;
    wrong_mdat[4] = 0x30;  // mdat said to be at 48
    variants.push_back(wrong_mdat);
    int index = 0;
    for (const auto& side : variants) {
        const auto p = Put("v" + std::to_string(index) + ".mp4", side);
        const int rc = mp4_repair_file(p.wstring().c_str(), 0);
        const auto after = ReadFile(p);
        ASSERT_GE(after.size(), 44u) << index;
        // ftyp, free and the mdat type stay; only the mdat size field may change.
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 36),
                  std::vector<uint8_t>(media.begin(), media.begin() + 36))
            << index;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[40]), 4), "mdat") << index;
        if (after != media) {
            // Rebuilt, completely or up to a damaged record: the samples before the movie box are untouched.
            std::vector<Box> boxes;
            EXPECT_TRUE(WalkBoxes(after, boxes)) << index;
            const Box* moov = FindBox(boxes, "moov");
            ASSERT_NE(moov, nullptr) << index;
            EXPECT_EQ(std::vector<uint8_t>(after.begin() + 44, after.begin() + static_cast<long>(moov->offset)),
                      std::vector<uint8_t>(media.begin() + 44, media.begin() + static_cast<long>(moov->offset)))
                << index;
            if (size_t(index) < cut_variants) {
                // A cut-off side file repairs into the samples it still describes (a flipped time stamp, in
                // the other variants, only reorders the frames).
                const auto got = FrameMd5(p);
                EXPECT_FALSE(got.empty()) << index;
                for (size_t i = 0; i < got.size() && i < ref.size(); ++i) EXPECT_EQ(got[i], ref[i]) << index;
            }
        } else {
            EXPECT_NE(rc, 0) << "the file was left as it was, variant " << index;
        }
        // A second run changes nothing.
        mp4_repair_file(p.wstring().c_str(), 0);
        EXPECT_EQ(ReadFile(p), after) << "a second repair changed variant " << index;
        ++index;
    }
    // No track record at all: nothing to repair, the file stays as it was.
    EXPECT_EQ(RepairLeavesFile("header_only.mp4", media, std::vector<uint8_t>(info.begin(), info.begin() + 5), 0), 1);
    EXPECT_TRUE(mp4log::HasLine("no enough info to repair mp4, repair failed", spdlog::level::err));
    EXPECT_EQ(RepairLeavesFile("wrong.mp4", media, wrong_mdat, 0), 1);
}

// Side-file bytes from the first record on (after the flags byte and the mdat position).
constexpr size_t kSideHeader = 5;

// The offset of the nth record of a type in a side file written by the muxer (video frames and audio frames only
// after the track records), or 0.
size_t FindRecord(const std::vector<uint8_t>& side, uint8_t type, int nth) {
    size_t at = kSideHeader;
    while (at < side.size()) {
        const uint8_t t = side[at];
        if (t == type && nth-- == 0) return at;
        switch (t) {
        case 1: {  // data type, then key, value and namespace with 32-bit lengths
            size_t p = at + 2;
            for (int f = 0; f < 3 && p + 4 <= side.size(); ++f) p += 4 + Be32(&side[p]);
            at = p;
            break;
        }
        case 2: {  // H.264 track: fixed fields, then SPS and PPS
            size_t p = at + 1 + 4 + 8 + 1 + 2 + 2;
            for (int f = 0; f < 2 && p + 4 <= side.size(); ++f) p += 4 + Be32(&side[p]);
            at = p;
            break;
        }
        case 3: at += 1 + 4 + 8 + 1 + 2 + 2 + 1; break;
        case 4: at += 1 + 8 + 8 + 1 + 4; break;
        case 5: at += 1 + 8 + 4; break;
        default: return 0;
        }
    }
    return 0;
}

// The side file with every record from the first video frame on overwritten with 0xFF (the track records stand).
std::vector<uint8_t> FramesDestroyed(const std::vector<uint8_t>& side) {
    auto damaged = side;
    const size_t first_frame = FindRecord(side, 4, 0);
    EXPECT_NE(first_frame, 0u);
    if (first_frame) std::fill(damaged.begin() + static_cast<long>(first_frame), damaged.end(), 0xFF);
    return damaged;
}

TEST_F(CutRecording, SideFilesThatDoNotDescribeTheMediaLeaveItByteForByte) {
    // A second recording of other content (starting at another key frame) whose side file is put beside this one.
    const auto other = dir / "other.mp4";
    mp4_handle h = nullptr;
    ASSERT_EQ(mp4_create_file(other.wstring().c_str(), MP4_FLAG_INFO_FILE, &h), 0);
    mp4_video_track v = SourceVideoTrack();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    ASSERT_EQ(mp4_repair_set_flush_interval(h, 10), 0);
    for (int i = 0; i < 12; ++i) {
        const auto& f = src.video[(i + 12) % src.video.size()];
        ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600ull * i), 0);
    }
    const auto other_info = ReadFile(other.string() + ".info");
    ASSERT_EQ(mp4_close_file(h), 0);

    const size_t first_frame = FindRecord(info, 4, 0);
    ASSERT_NE(first_frame, 0u);
    auto key_flag = info;  // a key frame said to be none
    key_flag[first_frame + 17] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> side;
    };
    const Case cases[] = {{"damaged", FramesDestroyed(info)},
                          {"other_recording", other_info},
                          {"key_flag", key_flag}};
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ".mp4";
        EXPECT_NE(RepairLeavesFile(name, media, c.side, 1), 0) << c.name;
        EXPECT_TRUE(fs::exists((dir / name).string() + ".info")) << c.name;
        EXPECT_TRUE(mp4log::HasLine("repair failed", spdlog::level::err)) << c.name;
    }
}

TEST_F(CutRecording, AFrameRecordThatDoesNotMatchEndsTheReplayAndTheFramesBeforeItPlay) {
    auto size_off = info;  // the third frame said to be 4 bytes longer
    const size_t third_frame = FindRecord(info, 4, 2);
    ASSERT_NE(third_frame, 0u);
    size_off[third_frame + 21] += 4;
    const auto p = Put("size_off.mp4", size_off);
    mp4log::ClearCaptured();
    EXPECT_EQ(mp4_repair_file(p.wstring().c_str(), 1), 1);  // partial: the side file stays
    EXPECT_TRUE(fs::exists(p.string() + ".info"));
    EXPECT_TRUE(mp4log::HasLine("the video sample of", spdlog::level::err));
    EXPECT_TRUE(mp4log::HasLine("repair stopped at side-file record", spdlog::level::err));
    const auto fixed = ReadFile(p);
    const auto got = FrameMd5(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], ref[0]);
    EXPECT_EQ(got[1], ref[1]);
    EXPECT_EQ(mp4_repair_file(p.wstring().c_str(), 1), 0);  // the movie now covers the data it can describe
    EXPECT_EQ(ReadFile(p), fixed);
}

TEST_F(CutRecording, ACompleteFileIsLeftAsItIs) {
    auto half = full_info;
    half.resize(half.size() / 2);
    auto huge_frame = full_info;  // the 11th frame claims 4 GiB
    const size_t frame = FindRecord(full_info, 4, 10);
    ASSERT_NE(frame, 0u);
    for (int i = 0; i < 4; ++i) huge_frame[frame + 18 + i] = 0xFF;
    struct Case {
        const char* name;
        std::vector<uint8_t> side;
    };
    const Case cases[] = {{"own_side_file", full_info},
                          {"side_file_of_20_frames", info},
                          {"cut_in_half", half},
                          {"frame_of_4GiB", huge_frame}};
    for (const auto& c : cases) {
        const auto p = dir / (std::string(c.name) + ".mp4");
        EXPECT_EQ(RepairLeavesFile(p.filename(), complete, c.side, 1), 0) << c.name;
        EXPECT_FALSE(fs::exists(p.string() + ".info")) << c.name;
        EXPECT_EQ(FrameMd5(p).size(), 30u) << c.name;
    }
    // A damaged side file is refused and leaves the complete file as well.
    EXPECT_NE(RepairLeavesFile("damaged.mp4", complete, FramesDestroyed(full_info), 1), 0);
}

// Without a side file the repair keeps the index the file holds and cuts what follows it; a file without a whole
// index (a recording cut off outside safe mode, a movie box cut short or pointing outside the data) is left as it
// was, and the answer stays that the side file is missing.
TEST_F(CutRecording, WithoutASideFileTheFilesOwnIndexIsKept) {
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(complete, boxes));
    const Box* stco = FindBox(boxes, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_NE(stco, nullptr);
    auto outside = complete;  // the first chunk of the video said to lie past the data
    outside[stco->offset + 16] = 0x7F;
    auto moov_cut = complete;
    moov_cut.resize(moov_cut.size() - 100);
    auto trailing = complete;  // what a move or a close cut short leaves after the box
    trailing.insert(trailing.end(), {0, 0, 0, 0, 'm', 'o', 'o', 'v', 0, 0, 0, 0x6C, 'm', 'v', 'h', 'd'});
    trailing.resize(trailing.size() + 3000, 0x5A);
    struct Case {
        const char* name;
        const std::vector<uint8_t>& file;
        int rc;
        const std::vector<uint8_t>& after;
        size_t frames;
    };
    const Case cases[] = {
        {"closed", complete, 0, complete, 30},   {"trailing", trailing, 0, complete, 30},
        {"cut_off", media, MP4_ERR_ENOENT, media, 0}, {"outside", outside, MP4_ERR_ENOENT, outside, 0},
        {"moov_cut", moov_cut, MP4_ERR_ENOENT, moov_cut, 0},
    };
    for (const auto& c : cases) {
        const auto p = dir / (std::string(c.name) + ".mp4");
        WriteFile(p, c.file);
        EXPECT_EQ(mp4_repair_file(p.wstring().c_str(), 1), c.rc) << c.name;
        EXPECT_EQ(ReadFile(p), c.after) << c.name;
        if (c.frames) {
            EXPECT_EQ(FrameMd5(p).size(), c.frames) << c.name;
        }
    }
}

// A recording with video, captions and audio cut off after 65 frames (the side file flushed after 60), then
// damaged as a power loss or a bad disk would leave it.
TEST(DamagedRecording, RepairsUpToTheFirstUnusableRecordAndThatPartPlays) {
    if (!HaveTools()) GTEST_SKIP() << "ffmpeg/ffprobe with libx264 and aac not available";
    TempDir dir;
    const auto src = MakeSources(dir.path(), "h264", 65, true);
    ASSERT_TRUE(src.error.empty()) << src.error;
    const auto ref = FrameMd5(src.video_file);
    ASSERT_EQ(ref.size(), 65u);
    const auto live = dir / "live.mp4";
    mp4_handle h = nullptr;
    ASSERT_EQ(mp4_create_file(live.wstring().c_str(), MP4_FLAG_INFO_FILE, &h), 0);
    mp4_video_track v = SourceVideoTrack();
    ASSERT_EQ(mp4_set_video_track(h, &v), 0);
    mp4_audio_track a = SourceAudioTrack();
    ASSERT_EQ(mp4_set_audio_track(h, &a), 0);
    mp4_subtitle_track cc{MP4_SUBTITLE_CEA608, 90000};
    ASSERT_EQ(mp4_set_subtitle_track(h, &cc), 0);
    ASSERT_EQ(mp4_repair_set_flush_interval(h, 10), 0);
    size_t ai = 0;
    for (int i = 0; i < 65; ++i) {
        const auto& f = src.video[i];
        ASSERT_EQ(mp4_write_video_frame(h, f.data(), static_cast<uint32_t>(f.size()), 3600ull * i), 0);
        const uint8_t packet[] = {0x61, 0x02, 0x00, 0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80};
        ASSERT_EQ(mp4_write_subtitle_frame(h, packet, sizeof packet, 3600ull * i), 0);
        while (ai < src.audio.size() && ai * 1024 * 25 < (i + 1) * 48000ull) {
            ASSERT_EQ(mp4_write_audio_frame(h, src.audio[ai].data(), static_cast<uint32_t>(src.audio[ai].size()),
                                            ai * 1024),
                      0);
            ++ai;
        }
    }
    // What a kill leaves: the bytes the process had handed to the system.
    const auto media = ReadFile(live);
    const auto info = ReadFile(live.string() + ".info");
    mp4_close_file(h);
    ASSERT_GT(media.size(), 94096u + 16384u);

    struct Case {
        const char* name;
        std::vector<uint8_t> media, info;
        int rc;                 // 1: partial, the replay stopped at a damaged record
        const char* log;        // what the log says about the record where it stopped
        size_t min_frames, max_frames;
    };
    auto hole = media;  // 4 KiB of zeros inside the described samples
    std::fill(hole.begin() + 90000, hole.begin() + 94096, 0);
    auto tail = media;  // the last 16 KiB never reached the disk
    std::fill(tail.end() - 16384, tail.end(), 0);
    auto zeros = info;
    zeros.insert(zeros.end(), 4096, 0);
    auto newline = info;
    newline.push_back(0x0A);
    // The last 16 KiB of the samples the side file describes lost as well: where the intact copy's repair ends
    // the media data.
    const auto intact = dir / "intact.mp4";
    WriteFile(intact, media);
    WriteFile(intact.string() + ".info", info);
    ASSERT_EQ(mp4_repair_file(intact.wstring().c_str(), 1), 0);
    const uint64_t described_end = 36 + Be32(&ReadFile(intact)[36]);
    ASSERT_GT(described_end, 16384u + 44);
    auto lost = media;
    std::fill(lost.begin() + static_cast<long>(described_end - 16384), lost.begin() + static_cast<long>(described_end), 0);
    const Case cases[] = {
        {"hole", hole, info, 1, "does not match the media data", 1, 59},
        {"tail", tail, info, -1, nullptr, 1, 60},
        {"described_tail", lost, info, 1, "does not match the media data", 1, 59},
        {"zeros_appended", media, zeros, 1, "unknown packet type 0", 60, 60},
        {"newline_appended", media, newline, 1, "unknown packet type 10", 60, 60},
    };
    for (const auto& c : cases) {
        const auto p = dir / (std::string(c.name) + ".mp4");
        WriteFile(p, c.media);
        WriteFile(p.string() + ".info", c.info);
        mp4log::ClearCaptured();
        const int rc = mp4_repair_file(p.wstring().c_str(), 1);
        if (c.rc >= 0) {
            EXPECT_EQ(rc, c.rc) << c.name;
        } else {
            EXPECT_TRUE(rc == 0 || rc == 1) << c.name << ": " << rc;
        }
        if (rc != 0) {
            EXPECT_TRUE(mp4log::HasLine("repair stopped at side-file record", spdlog::level::err)) << c.name;
            EXPECT_TRUE(fs::exists(p.string() + ".info")) << c.name;
        }
        if (c.log) {
            EXPECT_TRUE(mp4log::HasLine(c.log, spdlog::level::err)) << c.name;
        }
        const auto fixed = ReadFile(p);
        std::vector<Box> boxes;
        ASSERT_TRUE(WalkBoxes(fixed, boxes)) << c.name;
        const Box* moov = FindBox(boxes, "moov");
        ASSERT_NE(moov, nullptr) << c.name;
        // Only the mdat size changed before the new movie box.
        auto expect = std::vector<uint8_t>(c.media.begin(), c.media.begin() + static_cast<long>(moov->offset));
        std::copy(fixed.begin() + 36, fixed.begin() + 40, expect.begin() + 36);
        EXPECT_EQ(std::vector<uint8_t>(fixed.begin(), fixed.begin() + static_cast<long>(moov->offset)), expect)
            << c.name;
        ProcResult run;
        const auto got = FrameMd5(p, "v:0", &run);
        EXPECT_GE(got.size(), c.min_frames) << c.name << ": " << run.err;
        EXPECT_LE(got.size(), c.max_frames) << c.name;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], ref[i]) << c.name << " frame " << i;
        auto probe = RunProcess({"ffprobe", "-v", "error", "-show_entries", "stream=codec_tag_string", "-of",
                                 "default=nw=1", p.string()});
        EXPECT_EQ(probe.status, 0) << c.name << ": " << probe.err;
        EXPECT_NE(probe.out.find("codec_tag_string=c608"), std::string::npos) << c.name << ": " << probe.out;
        mp4_repair_file(p.wstring().c_str(), 0);
        EXPECT_EQ(ReadFile(p), fixed) << "a second repair changed " << c.name;
    }
}

// Runs the call in a child process: its result, or -1 when it did not return within a generous bound (a hang).
int InChild(const std::function<int()>& call) {
    int fd = -1;
    const pid_t pid = ForkWithPipe(
        [&](int out) {
            const int rc = call();
            const ssize_t n = write(out, &rc, sizeof rc);
            _exit(n == sizeof rc ? 0 : 1);
        },
        fd);
    if (pid < 0) return -2;
    int rc = -1;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 60000) > 0 && read(fd, &rc, sizeof rc) != sizeof rc) rc = -1;
    cxp::test::stop_child(pid, SIGKILL);
    close(fd);
    return rc;
}

TEST(RepairInputs, FifosAndDevicesAreRefusedWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir / "pipe.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(InChild([&] { return static_cast<int>(mp4_get_file_duration_ex(fifo.c_str())); }), 0);
    EXPECT_EQ(InChild([] { return static_cast<int>(mp4_get_file_duration_ex("/dev/zero")); }), 0);
    EXPECT_EQ(InChild([&] { return mp4_repair_file_ex(fifo.c_str(), 0); }), MP4_ERR_ARGUMENT);

    // A media file whose side file is a FIFO.
    const auto media = dir / "media.mp4";
    std::vector<uint8_t> bytes = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
    bytes.resize(4096, 0x11);
    WriteFile(media, bytes);
    ASSERT_EQ(mkfifo((media.string() + ".info").c_str(), 0600), 0);
    EXPECT_EQ(InChild([&] { return mp4_repair_file_ex(media.c_str(), 1); }), MP4_ERR_ARGUMENT);
    EXPECT_EQ(ReadFile(media), bytes);
    EXPECT_TRUE(fs::exists(media.string() + ".info"));
}

}  // namespace
