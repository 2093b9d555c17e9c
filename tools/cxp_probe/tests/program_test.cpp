// cxp_probe under Xvfb against a driver host program: a few hundred frames on a board, with no board at all, and
// driven by a script on the default board 0 of sim/profiles/default (negotiation, capture checked against the
// board's pattern, the event recorder and the connection test). Each run ends with status 0 and leaves a
// screenshot.
#include <cxp_sim/board.h>
#include <host_process.h>
#include <tool_program.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

host_testing::run_result run_probe(const fs::path& devdir, const fs::path& work, const std::string& shot,
                                   unsigned frames, const host_testing::environment_entries& environment = {})
{
    return ezgui_testing::run_tool(fs::path(CXP_BIN_DIR) / "cxp_probe", {"0", "0"}, devdir, work, shot, frames,
                                   environment);
}

class ProbeProgram : public ::testing::Test {
protected:
    // Runs the tester driven by the script steps (it ends with them) on the runtime folder devdir.
    host_testing::run_result run_script(const fs::path& devdir, const std::vector<std::string>& steps)
    {
        const fs::path script = folder.path() / "script.txt";
        std::ofstream out(script);
        for (const std::string& s : steps)
            out << s << "\n";
        out.close();
        return run_probe(devdir, folder.path(), "", 0, {{"CXP_TOOL_SCRIPT", script.string()}});
    }
    void SetUp() override
    {
        if (!ezgui_testing::have_display())
            GTEST_SKIP() << "no display";
        fs::create_directories(CXP_SCREENSHOT_DIR);
    }
    cxp::test::temp_folder folder;
};

TEST_F(ProbeProgram, RunsAgainstTheDriverHostAndEndsCleanly)
{
    host_testing::host_process host({host_testing::profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_board.png";
    fs::remove(shot);
    const auto r = run_probe(host.dir(), folder.path(), shot, 300);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

TEST_F(ProbeProgram, RunsWithoutABoardSaysSoAndEndsCleanly)
{
    const fs::path empty = folder.path() / "nodevices";
    fs::create_directories(empty);
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_no_board.png";
    fs::remove(shot);
    // The window says so too (its text is drawn, and a negotiation click names the missing board).
    const auto r = run_script(empty, {"wait board not open", "click start negotiation", "frames 3",
                                      "screenshot " + shot});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("script: done"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Board 0 did not open"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("PCIe Device was not found!"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;
}

// A PGM file as the grabber writes it: 8-bit samples, rows back to back.
struct pgm {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> data;
};

bool read_pgm(const fs::path& path, pgm& out)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned max = 0;
    if (!(in >> magic >> out.width >> out.height >> max) || magic != "P5" || max != 255)
        return false;
    in.get();
    out.data.resize(std::size_t{out.width} * out.height);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data.data()), std::streamsize(out.data.size())));
}

// The numbers of the connection test's last report on link 0: uplink errors and packets (camera side), receive
// errors and packets (board side), packets the camera sent.
struct link_report {
    uint64_t up_errors = 0, up_packets = 0, rx_errors = 0, rx_packets = 0, camera_sent = 0;
    bool seen = false;
};

link_report last_report(const std::string& output)
{
    link_report r;
    std::smatch m;
    const std::regex up("通道 0 上传错误计数 ([0-9]+) 上传数据包计数 ([0-9]+)");
    const std::regex rx("通道 0 接收错误计数 ([0-9]+) 接收数据包计数 ([0-9]+)");
    const std::regex sent("通道 0 相机端下发数据包计数 ([0-9]+)");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, up)) {
            r.up_errors = std::stoull(m[1]);
            r.up_packets = std::stoull(m[2]);
        } else if (std::regex_search(line, m, rx)) {
            r.rx_errors = std::stoull(m[1]);
            r.rx_packets = std::stoull(m[2]);
        } else if (std::regex_search(line, m, sent)) {
            r.camera_sent = std::stoull(m[1]);
            r.seen = true;
        }
    }
    return r;
}

class ProbeOnTheDefaultBoard : public ProbeProgram {
protected:
    // Board 0 of the default profiles; its first camera's test packets have an error rate of error_ppm.
    std::string default_board(uint32_t error_ppm) const
    {
        std::ifstream in(fs::path(CXP_SOURCE_DIR) / "sim/profiles/default/board0_quad_cxp6.json");
        std::stringstream text;
        text << in.rdbuf();
        std::string profile = text.str();
        const std::string first = R"("serial": "SIM00000001")";
        const auto at = profile.find(first);
        if (at != std::string::npos && error_ppm)
            profile.insert(at + first.size(), R"(, "faults": {"test_error_ppm": )" + std::to_string(error_ppm) + "}");
        return profile;
    }
    // Negotiates, picks the camera table the simulated cameras answer and starts a capture.
    static std::vector<std::string> negotiate_and_capture()
    {
        return {"click start negotiation", "wait 协商结束.", "click DaHua", "click Start Capture"};
    }
};

TEST_F(ProbeOnTheDefaultBoard, NegotiatesCapturesThePatternAndStops)
{
    host_testing::host_process host({default_board(0)});
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_capturing.png";
    const fs::path frame = folder.path() / "frame.pgm";
    fs::remove(shot);
    std::vector<std::string> steps = negotiate_and_capture();
    const std::string registers = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_registers.png";
    steps.insert(steps.end(), {"save_frame " + frame.string(), "frames 10", "screenshot " + shot,
                               "click RegisterAccessOpen", "click Read FPGA revision card",
                               "click Read Revision camera", "frames 3", "screenshot " + registers,
                               "click RegisterAccessOpen", "click Stop Capture", "frames 3"});
    const auto r = run_script(host.dir(), steps);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_NE(r.output.find("script: done"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("CXP Discovery Failed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("failed!"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("* Stopping PCIe DMA"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;

    // The frame on screen holds the board's pattern: the camera (2048 x 1536) cut the 4096 x 3072 asked for,
    // the lines are the stride (4096) long, and every byte of the camera's width is the pattern's.
    pgm image;
    ASSERT_TRUE(read_pgm(frame, image)) << r.output;
    EXPECT_EQ(image.width, 4096u);
    EXPECT_EQ(image.height, 1536u);
    const uint32_t number = image.data[0] * 223u & 0xFF;   // 223 x 31 = 1 (mod 256): the frame number's low byte
    uint64_t wrong = 0;
    for (uint32_t row = 0; row < image.height; ++row)
        for (uint32_t col = 0; col < 2048; ++col)
            wrong += image.data[std::size_t{row} * image.width + col] != cxp_sim::pattern_byte(number, row, col);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(ProbeOnTheDefaultBoard, EventRecorderAndConnectionTestShowRealFigures)
{
    host_testing::host_process host({default_board(1000)});
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string shot = std::string(CXP_SCREENSHOT_DIR) + "/cxp_probe_events.png";
    const fs::path events = folder.path() / "events.txt";
    fs::remove(shot);
    std::vector<std::string> steps = negotiate_and_capture();
    steps.insert(steps.end(), {"click event tool", "click frame_sof", "click event refresh",
                               "save_events " + events.string(), "screenshot " + shot, "click connection test",
                               "seconds 3.5", "click connection test", "click Stop Capture", "frames 3"});
    const auto r = run_script(host.dir(), steps);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_NE(r.output.find("script: done"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(shot)) << r.output;

    // Frame starts one frame period apart: 30 frames a second on the default board (the first line shows 0).
    std::ifstream in(events);
    std::vector<double> intervals;
    std::smatch m;
    const std::regex line("Index ([0-9]+) frame_sof_etime +is ([0-9.]+) us");
    for (std::string text; std::getline(in, text);)
        if (std::regex_search(text, m, line))
            intervals.push_back(std::stod(m[2]));
    ASSERT_GE(intervals.size(), 3u) << r.output;
    EXPECT_EQ(intervals[0], 0.0);
    for (std::size_t i = 1; i < intervals.size(); ++i)
        EXPECT_NEAR(intervals[i] / 33333.33, std::round(intervals[i] / 33333.33), 0.01)
            << "a frame start not a whole number of periods after the one before";
    EXPECT_NEAR(intervals[1], 33333.33, 1.0);

    // The connection test's last report: packets both ways, and errors at the camera's rate of 1 in 1000.
    const link_report report = last_report(r.output);
    ASSERT_TRUE(report.seen) << r.output;
    EXPECT_GT(report.rx_packets, 10000u);
    EXPECT_NEAR(double(report.rx_errors), report.rx_packets / 1000.0, 2.0);
    EXPECT_GT(report.camera_sent, report.rx_packets) << "the board counted part of what the camera sent";
    EXPECT_GT(report.up_packets, 100u);
    EXPECT_LE(report.up_errors, report.up_packets / 1000 + 1);
}

} // namespace
