// The library as a process sees it: logging set-up on the first create, the locale left alone, only the C
// interface exported, and handles that stay valid while another thread uses them.
#include "Mp4Log.h"
#include "mp4.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <clocale>
#include <sstream>
#include <thread>

using namespace mp4test;

namespace {

// Runs first in this program (no logger installed by the test harness here).
TEST(Library, FirstCreateLogsTheVersionThenInstallsItsLoggerAndLeavesTheLocale) {
    std::setlocale(LC_ALL, "C");
    const std::string before = std::setlocale(LC_ALL, nullptr);
    TempDir dir;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mp4_handle h = nullptr;
    ASSERT_EQ(mp4_create_file((dir / "a.mp4").wstring().c_str(), 0, &h), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The version goes to whatever default logger the process had (spdlog's own writes to standard output).
    EXPECT_NE((out + err).find("quorvale mp4 library 1.0.1.23322"), std::string::npos) << out << err;
    EXPECT_NE(err.find("mp4 flag is 0"), std::string::npos);  // the library's logger writes to standard error
    EXPECT_TRUE(mp4log::HasLine("mp4 flag is 0", spdlog::level::info));
    EXPECT_FALSE(mp4log::HasLine("quorvale mp4 library"));  // logged before the library's logger existed
    EXPECT_EQ(spdlog::default_logger()->name(), "msvc_logger");
    EXPECT_EQ(mp4_close_file(h), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mp4_create_file((dir / "b.mp4").wstring().c_str(), 0, &h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("quorvale mp4 library"), std::string::npos);
    EXPECT_FALSE(mp4log::HasLine("quorvale mp4 library"));
    EXPECT_EQ(mp4_close_file(h), 0);
    // Narrow paths, repair and duration queries do not change the locale either.
    mp4_create_file_ex((dir / "c.mp4").string().c_str(), 0, &h);
    mp4_close_file(h);
    mp4_repair_file_ex((dir / "c.mp4").string().c_str(), 0);
    mp4_get_file_duration_ex((dir / "c.mp4").string().c_str());
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
}

TEST(Library, ExportsOnlyTheCInterface) {
    const std::string lib = std::string(CXP_BIN_DIR) + "/libjx_mp4.so";
    if (!HaveTool("nm")) GTEST_SKIP() << "nm not available";
    auto r = RunProcess({"nm", "-D", "--defined-only", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    std::stringstream ss(r.out);
    std::string line;
    int exported = 0;
    while (std::getline(ss, line)) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(name.rfind("mp4_", 0) == 0 || name.rfind("jx_mp4_", 0) == 0) << name;
        ++exported;
    }
    EXPECT_EQ(exported, 37);
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char* fn : {"mp4_create_file", "mp4_close_file", "mp4_repair_file", "jx_mp4_open", "jx_mp4_repair_ex"})
        EXPECT_NE(dlsym(h, fn), nullptr) << fn;
    dlclose(h);
}

TEST(Library, ConcurrentCallsAndACloseRacingWritesStaySafe) {
    TempDir dir;
    const uint8_t sps[] = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};
    const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
    std::vector<uint8_t> frame(2000, 0x55);
    const uint8_t head[] = {0, 0, 0, 1, 0x65};
    std::memcpy(frame.data(), head, sizeof head);
    for (int round = 0; round < 5; ++round) {
        mp4_handle a = nullptr, b = nullptr;
        ASSERT_EQ(mp4_create_file((dir / ("a" + std::to_string(round) + ".mp4")).wstring().c_str(), 0x10, &a), 0);
        ASSERT_EQ(mp4_create_file((dir / ("b" + std::to_string(round) + ".mp4")).wstring().c_str(), 0x08, &b), 0);
        mp4_video_track v{};
        v.timescale = 90000;
        v.codec = MP4_VIDEO_H264;
        v.sps = {sps, sizeof sps};
        v.pps = {pps, sizeof pps};
        ASSERT_EQ(mp4_set_video_track(a, &v), 0);
        ASSERT_EQ(mp4_set_video_track(b, &v), 0);
        std::atomic<int> bad{0};
        auto writer = [&](mp4_handle h) {
            for (int i = 0; i < 300; ++i) {
                const int rc = mp4_write_video_frame(h, frame.data(), static_cast<uint32_t>(frame.size()), i * 3600ull);
                if (rc != 0 && rc != 2) ++bad;
                mp4_get_duration_ms(h);
            }
        };
        std::thread t1(writer, a), t2(writer, b), t3(writer, a);
        std::thread closer([&] { EXPECT_EQ(mp4_close_file(a), 0); });
        t1.join();
        t2.join();
        t3.join();
        closer.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(mp4_close_file(b), 0);
        EXPECT_EQ(mp4_close_file(a), 2);
    }
}

}  // namespace
