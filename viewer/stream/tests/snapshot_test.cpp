// Snapshots written into a temporary folder and read back by outside decoders (OpenCV's imread, ffprobe).
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_config.h"
#include "vantio_stream/snapshot_writer.h"

namespace fs = std::filesystem;
using namespace vtvw_stream;

namespace {

// Fixture shared by the tests below. GoogleTest builds a new fixture object for each test, so each
// one starts with its own folder and scratch buffer, and files left by one test can't take names
// in another.
class SnapshotTest : public ::testing::Test {
protected:
    // Builds the snapshot settings that point at the test's folder. In the calls below name_type 0
    // names files by time and 1 by a running index; the tests also pass values outside the known
    // ones to provoke errors.
    shot_config_t settings(int picture_type, int name_type, const std::string& prefix = "shot_") const
    {
        // Value-initialised so that the units after the copied text stay zero; the two copies
        // write no terminator themselves.
        shot_config_t s{};
        const std::u16string path = vtvw_config::utf8_to_utf16(dir_);
        std::copy(path.begin(), path.end(), s.save_path);
        const std::u16string p = vtvw_config::utf8_to_utf16(prefix);
        std::copy(p.begin(), p.end(), s.prefix);
        s.picture_type = picture_type;
        s.name_type = name_type;
        return s;
    }

    // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
    // its path from this one.
    cxp::test::temp_folder folder_{"vtvw_snapshot"};
    const std::string dir_ = folder_.path().string();
    // Handed by reference to each save in a test, so one buffer is reused across formats and
    // sizes.
    std::vector<uint8_t> scratch_;
};

// A frame of 16-bit samples v(x, y) = (x * 7 + y * 13) masked to `bits`.
std::vector<uint16_t> ramp16(int w, int h, int channels, int bits)
{
    std::vector<uint16_t> v(static_cast<size_t>(w) * h * channels);
    for (size_t i = 0; i < v.size(); ++i) {
        // i counts samples from the start of the buffer, not from the start of the row. With w =
        // 33 and 12 bits, sample 34 (x = 1, y = 1) is 34 * 7 + 1 * 13 = 251. The unsigned shift
        // also works for bits = 16, where the mask is 65535.
        v[i] = static_cast<uint16_t>((i * 7 + (i / w) * 13) & ((1u << bits) - 1));
    }
    return v;
}

// Returns what the command prints on standard output. If the pipe can't be opened the result is
// empty, which makes the caller's text comparison fail.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    // fgets takes at most 255 characters at a time, so a longer line arrives in pieces and is
    // joined here.
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}

// Encodes a frame straight into a named file, without the naming and folder logic of
// save_picture_by_config. The descriptor and the result of save_picture both go to
// finish_shot_file, so nothing is closed here. An open failure gives -2, a value the tests expect
// from no save, so it stands out in a failure message.
int save_to(const std::string& path, const char* ext, const frame_view& f, std::vector<uint8_t>& scratch)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return -2;
    }
    return finish_shot_file(fd, path, save_picture(fd, ext, f, scratch));
}

}  // namespace

TEST_F(SnapshotTest, RawFilesAreThePayloadBytesWithoutAHeader)
{
    // An odd width and height, so that row padding or a swapped dimension would show in the size
    // or the bytes.
    const int w = 37, h = 11;
    const auto frame = ramp16(w, h, 1, 12);
    const frame_view f{frame.data(), frame.size() * 2, "Mono12", w, h};
    const std::string path = dir_ + "/a.qrd";
    ASSERT_EQ(save_to(path, ".qrd", f, scratch_), 1);
    // 37 * 11 samples of two bytes make 814 bytes; an exact match leaves no room for a header or
    // row padding.
    ASSERT_EQ(fs::file_size(path), static_cast<uintmax_t>(w * h * 2));
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(w * h * 2);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(std::memcmp(bytes.data(), frame.data(), bytes.size()), 0);
}

TEST_F(SnapshotTest, DepthRulesReadBackUnchanged)
{
    // A width of 33 isn't a multiple of four, so 8-bit BMP rows need padding to 36 bytes, and a
    // padding mistake would shift the pixels compared below.
    const int w = 33, h = 17;
    // Expected scaling per format and file type. In 16-bit files the sample moves to the top bits:
    // 10 bits use 2^(16 - 10) = 64, so 1023 becomes 65472. In 8-bit files the low bits are
    // dropped: 1023 >> 2 = 255. Only lossless types are listed, because each pixel is compared
    // exactly.
    struct Case {
        const char* format;
        int bits;
        const char* ext;
        int depth;     // CV_8U or CV_16U as decoded
        int factor;    // decoded = sample * factor (16 bits) or sample >> shift (8 bits)
        int shift;
    } cases[] = {
        {"Mono10", 10, ".png", CV_16U, 64, 0},
        {"Mono12", 12, ".png", CV_16U, 16, 0},
        {"Mono14", 14, ".tiff", CV_16U, 4, 0},
        {"Mono16", 16, ".png", CV_16U, 1, 0},
        {"Mono10", 10, ".bmp", CV_8U, 0, 2},
        {"Mono12", 12, ".bmp", CV_8U, 0, 4},
        {"Mono16", 16, ".bmp", CV_8U, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + c.ext);
        const auto frame = ramp16(w, h, 1, c.bits);
        const frame_view f{frame.data(), frame.size() * 2, c.format, w, h};
        const std::string path = dir_ + "/" + c.format + c.ext;
        ASSERT_EQ(save_to(path, c.ext, f, scratch_), 1);
        // IMREAD_UNCHANGED keeps the stored depth and channel count; the default mode would turn
        // the picture into 8-bit colour and hide what was written.
        const cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(m.rows, h);
        ASSERT_EQ(m.cols, w);
        // Checked before the pixel loop because at<> must be used with the element type the matrix
        // really has.
        ASSERT_EQ(m.depth(), c.depth);
        ASSERT_EQ(m.channels(), 1);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int sample = frame[static_cast<size_t>(y) * w + x];
                const int got = c.depth == CV_16U ? m.at<uint16_t>(y, x) : m.at<uint8_t>(y, x);
                const int want = c.depth == CV_16U ? sample * c.factor : sample >> c.shift;
                // ASSERT ends the test at the first wrong pixel instead of reporting up to 561 of
                // them per case.
                ASSERT_EQ(got, want) << x << "," << y;
            }
        }
    }
}

TEST_F(SnapshotTest, FfprobeConfirmsSizeAndPixelFormatOfEachPictureType)
{
    // The shell exits non-zero when the tool isn't found, and the test is then skipped rather than
    // failed.
    if (system("command -v ffprobe >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    const int w = 64, h = 48;
    std::vector<uint8_t> mono8(w * h), bgr8(w * h * 3);
    // The cast wraps at 256, so the 3072 samples repeat the values 0 to 255 twelve times.
    for (size_t i = 0; i < mono8.size(); ++i) mono8[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < bgr8.size(); ++i) bgr8[i] = static_cast<uint8_t>(i * 3);
    const auto mono12 = ramp16(w, h, 1, 12);
    // size is in bytes, hence the doubling for 16-bit samples. The Bayer rows reuse the mono
    // buffers, since a Bayer frame also has one sample per pixel, and must come out as colour. PNG
    // stores 16-bit samples big-endian, while the TIFF files are expected little-endian. JPEG is 8
    // bits here, so Mono12 is reported as plain gray.
    struct Case {
        const char* format;
        const void* data;
        uint64_t size;
        const char* ext;
        const char* pix_fmt;
    } cases[] = {
        {"Mono8", mono8.data(), mono8.size(), ".jpg", "gray"},
        {"Mono8", mono8.data(), mono8.size(), ".bmp", "pal8"},
        {"Mono8", mono8.data(), mono8.size(), ".png", "gray"},
        {"Mono8", mono8.data(), mono8.size(), ".tiff", "gray"},
        {"Mono12", mono12.data(), mono12.size() * 2, ".png", "gray16be"},
        {"Mono12", mono12.data(), mono12.size() * 2, ".tiff", "gray16le"},
        {"Mono12", mono12.data(), mono12.size() * 2, ".jpg", "gray"},
        {"BGR8", bgr8.data(), bgr8.size(), ".bmp", "bgr24"},
        {"BGR8", bgr8.data(), bgr8.size(), ".png", "rgb24"},
        {"BayerRG8", mono8.data(), mono8.size(), ".png", "rgb24"},
        {"BayerRG12", mono12.data(), mono12.size() * 2, ".png", "rgb48be"},
        {"BayerRG12", mono12.data(), mono12.size() * 2, ".tiff", "rgb48le"},
        {"BayerRG12", mono12.data(), mono12.size() * 2, ".jpg", "yuvj420p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + c.ext);
        const std::string path = dir_ + "/" + c.format + c.ext;
        ASSERT_EQ(save_to(path, c.ext, frame_view{c.data, c.size, c.format, w, h}, scratch_), 1);
        // csv=p=0 drops the section name, leaving a line such as 64,48,gray. The single quotes
        // keep the shell from splitting the path.
        const std::string out = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,pix_fmt "
                                    "-of csv=p=0 '" + path + "'");
        EXPECT_EQ(out, "64,48," + std::string(c.pix_fmt) + "\n");
    }
}

TEST_F(SnapshotTest, FormatsWithoutAPictureAreRefusedButKeptAsRaw)
{
    const int w = 8, h = 4;
    std::vector<uint16_t> bgr10(w * h * 3, 1000);
    const frame_view f{bgr10.data(), bgr10.size() * 2, "BGR10", w, h};
    int index = 0;
    const std::string folder = shot_folder(settings(SHOT_PNG, 1).save_path, "cam");
    // Made before the saves; fs::is_empty below would throw on a missing folder.
    ASSERT_TRUE(make_shot_dir(settings(SHOT_PNG, 1).save_path, "cam"));
    for (int type : {SHOT_JPEG, SHOT_BMP, SHOT_PNG, SHOT_TIFF}) {
        EXPECT_EQ(save_picture_by_config(f, nullptr, settings(type, 1), folder, index, scratch_), -1);
    }
    EXPECT_TRUE(fs::is_empty(folder)) << "refused pictures leave no file";
    std::string saved;
    EXPECT_EQ(save_picture_by_config(f, nullptr, settings(SHOT_RAW, 1), folder, index, scratch_, &saved), 1);
    // Three 16-bit samples per pixel: 8 * 4 * 6 = 192 bytes.
    EXPECT_EQ(fs::file_size(saved), uintmax_t{w * h * 6});

    // Unknown names and short frames are refused as pictures too (never read past the buffer).
    EXPECT_EQ(save_picture_by_config(frame_view{bgr10.data(), bgr10.size() * 2, "Mono99", w, h}, nullptr,
                                     settings(SHOT_PNG, 1), folder, index, scratch_), -1);
    // The view declares 10 bytes where an 8 x 4 Mono16 frame needs 64.
    EXPECT_EQ(save_picture_by_config(frame_view{bgr10.data(), 10, "Mono16", w, h}, nullptr, settings(SHOT_PNG, 1),
                                     folder, index, scratch_), -1);
    // The single entry is the raw file saved above, so the last two refusals left nothing behind
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SnapshotTest, NamesByTimeAndByIndex)
{
    std::vector<uint8_t> frame(16, 7);
    const frame_view f{frame.data(), frame.size(), "Mono8", 4, 4};
    const std::string folder = shot_folder(settings(SHOT_RAW, 0).save_path, "BS1_dev0_ds0");
    ASSERT_TRUE(make_shot_dir(settings(SHOT_RAW, 0).save_path, "BS1_dev0_ds0"));
    EXPECT_EQ(folder, dir_ + "/BS1_dev0_ds0");

    // Two shots in the same millisecond: ..._987 then ..._987_2.
    const local_time t{2026, 3, 4, 5, 6, 7, 987};
    int index = 0;
    std::string a, b;
    ASSERT_EQ(save_picture_by_config(f, &t, settings(SHOT_RAW, 0), folder, index, scratch_, &a), 1);
    ASSERT_EQ(save_picture_by_config(f, &t, settings(SHOT_RAW, 0), folder, index, scratch_, &b), 1);
    EXPECT_EQ(a, folder + "/shot_2026_03_04_05_06_07_987.qrd");
    EXPECT_EQ(b, folder + "/shot_2026_03_04_05_06_07_987_2.qrd");
    // No time: not saved, no error.
    EXPECT_EQ(save_picture_by_config(f, nullptr, settings(SHOT_RAW, 0), folder, index, scratch_), 0);
    // An unknown name type or picture type is an error.
    shot_config_t odd = settings(SHOT_RAW, 2);
    EXPECT_EQ(save_picture_by_config(f, &t, odd, folder, index, scratch_), -1);
    // The name type is valid this time, so the error comes from the picture type alone.
    odd = settings(7, 1);
    EXPECT_EQ(save_picture_by_config(f, &t, odd, folder, index, scratch_), -1);

    // Index naming skips the numbers that exist and never overwrites them.
    std::ofstream(folder + "/idx_1.qrd") << "someone else's";
    std::ofstream(folder + "/idx_2.qrd") << "someone else's";
    index = 0;
    std::vector<std::string> names;
    // Starting at 0, the first shot takes idx_0. The second finds 1 and 2 taken and becomes idx_3,
    // the third becomes idx_4, and the counter is left at 5, one past the last name used.
    for (int i = 0; i < 3; ++i) {
        std::string s;
        ASSERT_EQ(save_picture_by_config(f, nullptr, settings(SHOT_RAW, 1, "idx_"), folder, index, scratch_, &s), 1);
        names.push_back(fs::path(s).filename());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"idx_0.qrd", "idx_3.qrd", "idx_4.qrd"}));
    EXPECT_EQ(index, 5);
    // Still the 14 characters written above; a snapshot would have made it 16 bytes.
    EXPECT_EQ(fs::file_size(folder + "/idx_1.qrd"), 14u);

    // A hundred taken names in a row: 0 (try again later), the counter moved on.
    index = 100;
    for (int n = 100; n < 200; ++n) {
        std::ofstream(folder + "/full_" + std::to_string(n) + ".qrd") << "x";
    }
    // One call gives up after the names 100 to 199. Because the counter is left at 200, the next
    // call starts past the taken block and succeeds at once.
    EXPECT_EQ(save_picture_by_config(f, nullptr, settings(SHOT_RAW, 1, "full_"), folder, index, scratch_), 0);
    EXPECT_EQ(index, 200);
    EXPECT_EQ(save_picture_by_config(f, nullptr, settings(SHOT_RAW, 1, "full_"), folder, index, scratch_), 1);
}

TEST_F(SnapshotTest, CreationIsExclusive)
{
    const std::string path = dir_ + "/taken.qrd";
    std::ofstream(path) << "made by another process";
    // Starts at a value the calls don't report, so the 0 checked below must have been written by
    // create_shot_file.
    int error = 5;
    EXPECT_EQ(create_shot_file(path, error), -1);
    // A taken name is told apart from a real failure by this value: -1 with error 0 means the name
    // exists, and -1 with error -1, as for the missing folder below, means the file can't be
    // created.
    EXPECT_EQ(error, 0);
    EXPECT_EQ(fs::file_size(path), 23u);
    EXPECT_EQ(create_shot_file(dir_ + "/missing/x.qrd", error), -1);
    EXPECT_EQ(error, -1);
    const int fd = create_shot_file(dir_ + "/new.qrd", error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(finish_shot_file(fd, dir_ + "/new.qrd", 1), 1);
    EXPECT_TRUE(shot_file_exists(dir_ + "/new.qrd"));
    EXPECT_FALSE(shot_file_exists(dir_ + "/none.qrd"));
}

TEST_F(SnapshotTest, AFullDiskFailsTheShotAndRemovesThePartialFile)
{
    const int w = 256, h = 256;
    std::vector<uint8_t> frame(w * h, 3);
    const frame_view f{frame.data(), frame.size(), "Mono8", w, h};
    // A device that is always full.
    {
        // On Linux, writes to /dev/full fail with "no space left". The block closes the descriptor
        // itself, since finish_shot_file isn't used for it.
        const int fd = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(save_picture(fd, ".qrd", f, scratch_), -1);
        EXPECT_EQ(save_picture(fd, ".bmp", f, scratch_), -1);
        ::close(fd);
    }
    // A file-size limit stands in for a full disk on a real file: every picture type fails and leaves no file.
    const std::string folder = shot_folder(settings(SHOT_RAW, 1).save_path, "full");
    ASSERT_TRUE(make_shot_dir(settings(SHOT_RAW, 1).save_path, "full"));
    struct sigaction ignore {}, old {};
    // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write returns an error that the saving code can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 65536-byte
    // frame is far above 4096, so neither file can be completed.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int index = 0;
    // Results are kept and checked only after the limit is restored, because it applies to the
    // whole process, including a log file that failure messages might go to.
    int results[2] = {};
    results[0] = save_picture_by_config(f, nullptr, settings(SHOT_RAW, 1), folder, index, scratch_);
    results[1] = save_picture_by_config(f, nullptr, settings(SHOT_BMP, 1), folder, index, scratch_);
    // The limit goes back first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SnapshotTest, WindowTitlesBecomeOneFolderInsideTheSaveFolder)
{
    // Separators of both kinds become underscores, and a name of only one or two dots has its dots
    // replaced too, since those mean the current and parent folder. Dots inside a longer name
    // stay. An empty title still gives a usable name.
    struct Case {
        const char* title;
        const char* folder;
    } cases[] = {
        {"CVQ4C06A2600017_Device0_Stream0", "CVQ4C06A2600017_Device0_Stream0"},
        {"../../etc", ".._.._etc"},
        {"a/b\\c", "a_b_c"},
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        {"v1..2", "v1..2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_folder_name(c.title), c.folder) << c.title;
    }
    const shot_config_t s = settings(SHOT_RAW, 1);
    ASSERT_TRUE(make_shot_dir(s.save_path, "../escape"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/.._escape"));
    EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape"));
    // A long title and save path are not cut by a fixed buffer.
    const std::string long_title(300, 't');
    // Cut to 250 because common file systems allow 255 bytes per name. The full 300 characters are
    // used only to build a path string, which needs no folder on disk.
    ASSERT_TRUE(make_shot_dir(s.save_path, long_title.substr(0, 250)));
    EXPECT_EQ(shot_folder(s.save_path, long_title), dir_ + "/" + long_title);
}

// A prefix that climbs out of the folder, read from the configuration file: the snapshot still lands in the
// window's shot folder.
TEST_F(SnapshotTest, APrefixFromTheConfigurationFileStaysInTheShotFolder)
{
    app_config_t stored{};
    // The extra levels keep a file that climbs out inside the temporary folder, where the scan at
    // the end can find it.
    const std::u16string path = vtvw_config::utf8_to_utf16(dir_ + "/a/b");   // two folders up is still dir_
    std::copy(path.begin(), path.end(), stored.shot.save_path);
    const std::u16string prefix = u"../../escaped_";
    std::copy(prefix.begin(), prefix.end(), stored.shot.prefix);
    stored.shot.picture_type = SHOT_RAW;
    stored.shot.name_type = 1;
    std::vector<uint8_t> bytes(sizeof stored);
    // The record is passed to decode_record as its raw bytes, so the prefix takes the loading path
    // instead of being set directly in the settings.
    std::memcpy(bytes.data(), &stored, sizeof stored);
    app_config_t record{};
    vtvw_config::decode_record(bytes.data(), bytes.size(), record);   // what loading the file does
    // Makes the decoded record the one that get_shot_config reads on the next lines.
    vtvw_config::replace_record_for_tests(record);
    shot_config_t s{};
    CJXAppConfig::get_shot_config(&s);

    std::vector<uint8_t> frame(16, 7);
    const frame_view f{frame.data(), frame.size(), "Mono8", 4, 4};
    const std::string folder = shot_folder(s.save_path, "cam");
    ASSERT_TRUE(make_shot_dir(s.save_path, "cam"));
    int index = 0;
    std::string saved;
    ASSERT_EQ(save_picture_by_config(f, nullptr, s, folder, index, scratch_, &saved), 1);
    EXPECT_EQ(fs::path(saved).parent_path(), fs::path(folder));
    // The slashes are dropped from the prefix, not turned into underscores as in folder names:
    // "../../escaped_" becomes "....escaped_", followed by index 0.
    EXPECT_EQ(fs::path(saved).filename(), "....escaped_0.qrd");
    // Walks the whole temporary tree, so a stray file is caught at whichever level it landed;
    // entries directly in the shot folder are exempt.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        if (entry.path().parent_path() != fs::path(folder)) {
            EXPECT_EQ(entry.path().filename().string().find("escaped_"), std::string::npos) << entry.path();
        }
    }
}
