// Muxer throughput against named references, all measured in one run on the same 1080p H.264 stream:
//   plain write  - the same sample bytes written sequentially to a file in the same folder (the floor)
//   ffmpeg copy  - "ffmpeg -c copy" of the stream into MP4
//   muxer        - mp4_write_video_frame fed from memory, normal and safe mode with side file
// plus the small-frame rate (3 KB frames) beside a plain write of the same frames. Each figure is the best of several
// interleaved rounds; the CPU time of each writer (user + system) is printed beside it, as it is less moved by other
// work on a shared machine than the wall time. Usage: mp4_bench [folder] [frames]
#include "mp4.h"

#include <cxp_testing/child.h>
#include <cxp_testing/temp_folder.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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
    return cxp::test::wait_child(pid, std::chrono::minutes(10)).code();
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

// User + system time of this process and of its ended children (ffmpeg) so far.
double CpuSeconds() {
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += s(u.ru_utime) + s(u.ru_stime);
    }
    return total;
}

// The best wall time and the best CPU time of the runs of one writer.
struct Best {
    double wall = 1e30;
    double cpu = 1e30;
};

// Runs `write` (which returns false on failure), keeps its times if they are the best so far and removes the file
// it wrote, untimed.
template <typename F>
bool Timed(Best& best, const fs::path& out, F&& write) {
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    const bool ok = write();
    const auto t1 = Clock::now();
    const double c1 = CpuSeconds();
    fs::remove(out);
    if (!ok) return false;
    best.wall = std::min(best.wall, Seconds(t0, t1));
    best.cpu = std::min(best.cpu, c1 - c0);
    return true;
}

struct Figure {
    const char* name;
    Best best;
    double bytes;
    double frames;
};

void Print(const Figure& f, double floor_mbps) {
    const double mbps = f.bytes / 1e6 / f.best.wall;
    std::printf("%-28s %9.1f MB/s %11.0f frames/s  %.3fx plain write   CPU %7.1f ms\n", f.name, mbps,
                f.frames / f.best.wall, floor_mbps > 0 ? mbps / floor_mbps : 0.0, f.best.cpu * 1e3);
}

void PrintLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

bool Mux(const fs::path& out, int flags, const std::vector<uint8_t>& stream,
         const std::vector<std::pair<size_t, size_t>>& units) {
    mp4_handle h = nullptr;
    if (mp4_create_file(out.wstring().c_str(), flags, &h) != 0) return false;
    mp4_video_track v{};
    v.timescale = 90000;
    v.sample_duration = 3600;
    v.codec = MP4_VIDEO_H264;
    v.width = 1920;
    v.height = 1080;
    mp4_set_video_track(h, &v);
    for (size_t i = 0; i < units.size(); ++i)
        mp4_write_video_frame(h, stream.data() + units[i].first, static_cast<uint32_t>(units[i].second), i * 3600);
    return mp4_close_file(h) == 0;
}

// The same bytes written sequentially through the C library with its default buffering, as a program would write
// a file (frames larger than the buffer go to the kernel in one call each).
bool PlainWrite(const fs::path& out, const std::vector<uint8_t>& stream,
                const std::vector<std::pair<size_t, size_t>>& units) {
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (const auto& u : units) ok = std::fwrite(stream.data() + u.first, 1, u.second, f) == u.second && ok;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The files go to the folder given, else to a temporary folder of the run.
    std::optional<cxp::test::temp_folder> temp;
    if (argc <= 1) temp.emplace("mp4_bench");
    const fs::path dir = temp ? temp->path() : fs::path(argv[1]);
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

    PrintLoad("at the start");
    // ffmpeg first, best of three.
    Best ffmpeg_best;
    int ff = 0;
    for (int round = 0; round < 3 && ff == 0; ++round) {
        const fs::path out = dir / "ffmpeg.mp4";
        Timed(ffmpeg_best, out, [&] {
            ff = Spawn({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-r", "25", "-i", src.string(), "-c", "copy",
                        out.string()});
            return true;
        });
    }
    // The first write after a pause or after other work gets its page-cache pages at several times the cost of the
    // following ones on a virtual machine that hands free memory back to its host (570 MB: ~0.9 s instead of
    // ~0.1 s after two idle seconds). So one untimed write of the same bytes comes first, and each timed writer then
    // follows the write and removal of a file of the same size. Nine rounds: each writer takes each place in the
    // order three times; each figure is the best of its nine runs.
    const fs::path plain = dir / "plain.bin";
    const bool warm = PlainWrite(plain, stream, units);
    fs::remove(plain);
    if (!warm) return 1;
    Best plain_best, normal_best, safe_best;
    for (int round = 0; round < 9; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            bool ok = true;
            switch ((round + turn) % 3) {
            case 0: ok = Timed(plain_best, plain, [&] { return PlainWrite(plain, stream, units); }); break;
            case 1: {
                const fs::path out = dir / "muxer.mp4";
                ok = Timed(normal_best, out, [&] { return Mux(out, 0, stream, units); });
                break;
            }
            default: {
                const fs::path out = dir / "safe.mp4";  // its side file is removed by the close
                ok = Timed(safe_best, out,
                           [&] { return Mux(out, MP4_FLAG_SAFE_MODE | MP4_FLAG_INFO_FILE, stream, units); });
                break;
            }
            }
            if (!ok) return 1;
        }
    }
    const Figure floor{"plain write", plain_best, bytes, n};
    const double floor_mbps = bytes / 1e6 / floor.best.wall;
    const Figure ffmpeg{"ffmpeg -c copy", ffmpeg_best, bytes, n};

    // Small frames: 100,000 frames of 3 KB, best of three, beside a plain write of the same frames.
    std::vector<uint8_t> small(3000, 0x55);
    const uint8_t head[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41};
    std::memcpy(small.data(), head, sizeof head);
    const int small_frames = 100000;
    const auto small_mux = [&] {
        mp4_handle h = nullptr;
        if (mp4_create_file((dir / "small.mp4").wstring().c_str(), 0, &h) != 0) return false;
        const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};
        const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
        mp4_video_track v{};
        v.timescale = 90000;
        v.codec = MP4_VIDEO_H264;
        v.sps = {sps, sizeof sps};
        v.pps = {pps, sizeof pps};
        mp4_set_video_track(h, &v);
        for (int i = 0; i < small_frames; ++i) mp4_write_video_frame(h, small.data(), 3000, i * 3600ull);
        return mp4_close_file(h) == 0;
    };
    const std::vector<std::pair<size_t, size_t>> small_units(small_frames, {0, small.size()});
    Best small_best, small_plain_best;
    for (int round = 0; round < 3; ++round) {
        if (!Timed(small_plain_best, plain, [&] { return PlainWrite(plain, small, small_units); })) return 1;
        if (!Timed(small_best, dir / "small.mp4", small_mux)) return 1;
    }
    const Figure small_fig{"muxer, 3 KB frames", small_best, 3000.0 * small_frames, small_frames};
    const Figure small_plain{"plain write, 3 KB frames", small_plain_best, 3000.0 * small_frames, small_frames};
    fs::remove(src);

    std::printf("\n");
    Print(floor, floor_mbps);
    if (ff == 0) Print(ffmpeg, floor_mbps);
    else std::printf("ffmpeg -c copy failed\n");
    Print({"muxer (memory-fed)", normal_best, bytes, n}, floor_mbps);
    Print({"muxer safe mode + side file", safe_best, bytes, n}, floor_mbps);
    Print(small_plain, floor_mbps);
    Print(small_fig, floor_mbps);
    std::printf("\nmuxer / plain write        %.3f (target >= 0.8; in CPU time %.3f)\n",
                plain_best.wall / normal_best.wall, plain_best.cpu / normal_best.cpu);
    if (ff == 0) std::printf("muxer / ffmpeg -c copy     %.2f\n", ffmpeg_best.wall / normal_best.wall);
    std::printf("safe+side file / plain mux %.3f (target >= 0.9; in CPU time %.3f)\n",
                normal_best.wall / safe_best.wall, normal_best.cpu / safe_best.cpu);
    std::printf("small frames per second    %.0f (target >= 1000000; a plain write of them: %.0f)\n",
                small_frames / small_best.wall, small_frames / small_plain_best.wall);
    PrintLoad("at the end");
    return 0;
}
