// Muxer throughput against named references, all measured in one run on the same 1080p H.264 stream:
//   plain write  - the same sample bytes written sequentially to a file in the same folder (the floor)
//   ffmpeg copy  - "ffmpeg -c copy" of the stream into MP4
//   muxer        - mp4_write_video_frame fed from memory, normal and safe mode with side file
// plus the small-frame rate (3 KB frames) beside a plain write of the same frames. Each figure is the best of several
// interleaved rounds. Usage: mp4_bench [folder] [frames]
#include "mp4.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Access units start at each access unit delimiter.
std::vector<std::pair<size_t, size_t>> AccessUnits(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if ((s[i + 3] & 0x1F) == 9) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t k = 0; k < starts.size(); ++k)
        out.push_back({starts[k], (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]});
    return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Figure {
    const char* name;
    double seconds;
    double bytes;
    double frames;
};

void Print(const Figure& f, double floor_mbps) {
    const double mbps = f.bytes / 1e6 / f.seconds;
    std::printf("%-28s %9.1f MB/s %11.0f frames/s  %.3fx plain write\n", f.name, mbps, f.frames / f.seconds,
                floor_mbps > 0 ? mbps / floor_mbps : 0.0);
}

double Mux(const fs::path& out, int flags, const std::vector<uint8_t>& stream,
           const std::vector<std::pair<size_t, size_t>>& units) {
    mp4_handle h = nullptr;
    const auto t0 = Clock::now();
    if (mp4_create_file(out.wstring().c_str(), flags, &h) != 0) return -1;
    mp4_video_track v{};
    v.timescale = 90000;
    v.sample_duration = 3600;
    v.codec = MP4_VIDEO_H264;
    v.width = 1920;
    v.height = 1080;
    mp4_set_video_track(h, &v);
    for (size_t i = 0; i < units.size(); ++i)
        mp4_write_video_frame(h, stream.data() + units[i].first, static_cast<uint32_t>(units[i].second), i * 3600);
    const int rc = mp4_close_file(h);
    const auto t1 = Clock::now();
    return rc == 0 ? Seconds(t0, t1) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "mp4_bench";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 250;
    fs::create_directories(dir);
    const fs::path src = dir / "src.h264";
    std::printf("making a 1080p H.264 stream of %d frames with ffmpeg...\n", frames);
    if (Spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-vf", "noise=alls=12:allf=t", "-frames:v",
               std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-bf", "0", "-g", "25",
               "-x264-params", "aud=1", "-f", "h264", src.string()}) != 0) {
        std::fprintf(stderr, "ffmpeg with libx264 is needed\n");
        return 1;
    }
    const auto stream = ReadAll(src);
    const auto units = AccessUnits(stream);
    std::printf("stream: %.1f MB, %zu frames\n\n", stream.size() / 1e6, units.size());
    const double bytes = static_cast<double>(stream.size());
    const double n = static_cast<double>(units.size());

    // Best of five rounds of each, interleaved, so that the machine's noise hits all alike. Every output is removed
    // right after it was written. The writer that follows ffmpeg is slowed down on a busy virtual machine (new pages
    // for the page cache cost it several times more), so the three writers take turns in that place.
    const fs::path plain = dir / "plain.bin";
    double plain_s = 1e30, ffmpeg_s = 1e30, normal = 1e30, safe = 1e30;
    int ff = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        ff = Spawn({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-r", "25", "-i", src.string(), "-c", "copy",
                    (dir / "ffmpeg.mp4").string()});
        ffmpeg_s = std::min(ffmpeg_s, Seconds(t0, Clock::now()));
        fs::remove(dir / "ffmpeg.mp4");
        for (int turn = 0; turn < 3; ++turn) {
            switch ((round + turn) % 3) {
            case 0: {
                // The floor: the same bytes written sequentially through the C library.
                t0 = Clock::now();
                FILE* f = std::fopen(plain.c_str(), "wb");
                if (!f) return 1;
                std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
                for (const auto& u : units) std::fwrite(stream.data() + u.first, 1, u.second, f);
                std::fclose(f);
                plain_s = std::min(plain_s, Seconds(t0, Clock::now()));
                fs::remove(plain);
                break;
            }
            case 1: {
                const double a = Mux(dir / "muxer.mp4", 0, stream, units);
                fs::remove(dir / "muxer.mp4");
                if (a < 0) return 1;
                normal = std::min(normal, a);
                break;
            }
            default: {
                const double b = Mux(dir / "safe.mp4", MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE, stream, units);
                fs::remove(dir / "safe.mp4");
                if (b < 0) return 1;
                safe = std::min(safe, b);
                break;
            }
            }
        }
    }
    const Figure floor{"plain write", plain_s, bytes, n};
    const double floor_mbps = bytes / 1e6 / floor.seconds;
    const Figure ffmpeg{"ffmpeg -c copy", ffmpeg_s, bytes, n};

    // Small frames: 100,000 frames of 3 KB, best of three, beside a plain write of the same frames.
    std::vector<uint8_t> small(3000, 0x55);
    const uint8_t head[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41};
    std::memcpy(small.data(), head, sizeof head);
    const int small_frames = 100000;
    double small_s = 1e30, small_plain_s = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        FILE* f = std::fopen(plain.c_str(), "wb");
        if (!f) return 1;
        for (int i = 0; i < small_frames; ++i) std::fwrite(small.data(), 1, small.size(), f);
        std::fclose(f);
        small_plain_s = std::min(small_plain_s, Seconds(t0, Clock::now()));
        fs::remove(plain);

        mp4_handle h = nullptr;
        t0 = Clock::now();
        mp4_create_file((dir / "small.mp4").wstring().c_str(), 0, &h);
        const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};
        const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
        mp4_video_track v{};
        v.timescale = 90000;
        v.codec = MP4_VIDEO_H264;
        v.sps = {sps, sizeof sps};
        v.pps = {pps, sizeof pps};
        mp4_set_video_track(h, &v);
        for (int i = 0; i < small_frames; ++i) mp4_write_video_frame(h, small.data(), 3000, i * 3600ull);
        mp4_close_file(h);
        small_s = std::min(small_s, Seconds(t0, Clock::now()));
        fs::remove(dir / "small.mp4");
    }
    const Figure small_fig{"muxer, 3 KB frames", small_s, 3000.0 * small_frames, small_frames};
    const Figure small_plain{"plain write, 3 KB frames", small_plain_s, 3000.0 * small_frames, small_frames};
    fs::remove(src);

    Print(floor, floor_mbps);
    if (ff == 0) Print(ffmpeg, floor_mbps);
    else std::printf("ffmpeg -c copy failed\n");
    if (normal > 0) Print({"muxer (memory-fed)", normal, bytes, n}, floor_mbps);
    if (safe > 0) Print({"muxer safe mode + side file", safe, bytes, n}, floor_mbps);
    Print(small_plain, floor_mbps);
    Print(small_fig, floor_mbps);
    std::printf("\nmuxer / plain write        %.3f (target >= 0.8)\n", floor.seconds / normal);
    if (ff == 0) std::printf("muxer / ffmpeg -c copy     %.2f\n", ffmpeg.seconds / normal);
    std::printf("safe+side file / plain mux %.3f (target >= 0.9)\n", normal / safe);
    std::printf("small frames per second    %.0f (target >= 1000000; a plain write of them: %.0f)\n",
                small_frames / small_fig.seconds, small_frames / small_plain.seconds);
    return 0;
}
