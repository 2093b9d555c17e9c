// The stream window under the test display through the real producer and the driver host serving the default
// simulated boards: the window on the first camera of the quad CXP-6 board shows the camera's pattern (checked
// pixel by pixel in both renderers, the window saved as screenshots), switches from OpenGL to the software
// renderer and back with the zoom, and a continuous shot of 10 frames writes 10 files that decode to the pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>

#include <opencv2/imgcodecs.hpp>

#include <cxp_sim/board.h>
#include <vantio_render/gdi_render.h>
#include <vantio_render/video_displayer.h>

#include "app_config.h"
#include "real_host.h"
#include "stream_window_testing.h"
#include "test_support.h"
#include "vantio_api.h"
#include "vantio_stream/render_widget.h"

namespace fs = std::filesystem;

namespace {

QApplication& application()
{
    static int argc = 1;
    static char name[] = "viewer_stream_window_real_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

void screenshot(QWidget& w, const char* name)
{
    QApplication::processEvents();
    QDir().mkpath(VTVW_SCREENSHOT_DIR);
    w.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name);
}

// The pattern's frame number (modulo 256) of a frame whose byte (0, 0) is `first` (31 x 223 = 1 modulo 256).
uint32_t pattern_frame(uint8_t first) { return (first * 223u) & 0xFF; }

// Pixels of a picture (gray value: the red channel) that differ from the camera's pattern for the image pixel
// at (x / step, y / step) of one frame, sampled at the centre of each step x step block. The frame is the one
// whose pattern the picture's first pixel shows.
int64_t pattern_mismatches(const QImage& picture, int step, int tolerance)
{
    if (picture.isNull()) {
        return -1;
    }
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const uint32_t frame = pattern_frame(static_cast<uint8_t>(qRed(rgb.pixel(step / 2, step / 2))));
    int64_t wrong = 0;
    for (int y = step / 2; y < rgb.height(); y += step) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = step / 2; x < rgb.width(); x += step) {
            const int want = cxp_sim::pattern_byte(frame, static_cast<uint32_t>(y / step), static_cast<uint32_t>(x / step));
            const QRgb p = line[x];
            if (std::abs(qRed(p) - want) > tolerance || qRed(p) != qGreen(p) || qRed(p) != qBlue(p)) {
                ++wrong;
            }
        }
    }
    return wrong;
}

class StreamWindowReal : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        ASSERT_NO_FATAL_FAILURE(host_.start());

        app_config_t record = vtvw_config::default_record();
        const std::u16string path = vtvw_config::utf8_to_utf16(shots_.path().string());
        std::fill(std::begin(record.shot.save_path), std::end(record.shot.save_path), u'\0');
        std::copy(path.begin(), path.end(), record.shot.save_path);
        std::fill(std::begin(record.shot.prefix), std::end(record.shot.prefix), u'\0');
        record.shot.picture_type = SHOT_PNG;
        record.shot.name_type = 1;
        record.shot.cont_mode = 0;
        record.shot.every_num = 1;
        record.shot.stop_by_num = 1;
        record.shot.stop_by_time = 0;
        record.shot.total_num = 10;
        record.render_fps_index = 0;
        record.language = 0;
        vtvw_config::replace_record_for_tests(record);
        vtvw_config::set_program_folder_for_tests(program_.path().string());
        CJXAppConfig::set_language(0);

        api_ = std::make_unique<CJXVantioAPI>(0);
        ASSERT_TRUE(api_->initialised());
        api_->set_update_list(true);
        ASSERT_GE(api_->updata(), 0);
    }
    void TearDown() override
    {
        api_.reset();
        host_.stop();
        vtvw_config::set_program_folder_for_tests("");
    }

    std::vector<fs::path> shot_files()
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(shots_.path())) {
            if (e.is_regular_file()) {
                files.push_back(e.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    TempFolder shots_;
    TempFolder program_;
    RealHost host_;
    std::unique_ptr<CJXVantioAPI> api_;
};

}  // namespace

TEST_F(StreamWindowReal, ShowsTheCameraPatternInBothRenderersAndShootsTenDecodableFrames)
{
    ds_info_t* stream = api_->stream_record(0, 0, 0);
    ASSERT_NE(stream, nullptr);
    capture_ctx_t* capture = &stream->capture;
    ASSERT_EQ(start_capture(capture, 8), 0);
    {
        CJXRenderWidget window("SIM00000001_dev0_stream0");
        window.show();
        ASSERT_TRUE(window.start_display(capture, true));  // the camera's geometry read through the producer
        ASSERT_EQ(capture->width.load(), 2048);
        ASSERT_EQ(capture->height.load(), 1536);
        auto* status = window.findChild<QLabel*>("lab_status");
        ASSERT_NE(status, nullptr);
        ASSERT_TRUE(pump_until([&] { return status->text().contains("capture frames"); }, std::chrono::seconds(60)))
            << status->text().toStdString();
        screenshot(window, "stream_window_real_fit.png");

        // At 100 % the picture is the frame pixel for pixel: render paused on one frame, then compared.
        window.scale_select(4);
        const bool opengl = window.opengl_in_use();
        uint64_t drawn = window.frames_drawn();
        ASSERT_TRUE(pump_until([&] { return window.frames_drawn() > drawn + 2; }, std::chrono::seconds(60)));
        window.fps_select(5);  // render rate "0": the picture stays
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        screenshot(window, opengl ? "stream_window_real_opengl.png" : "stream_window_real_software.png");
        const QImage shown = window.renderer()->grab().toImage();
        ASSERT_EQ(shown.width(), 2048);
        ASSERT_EQ(shown.height(), 1536);
        EXPECT_EQ(pattern_mismatches(shown, 1, opengl ? 1 : 0), 0) << (opengl ? "OpenGL" : "software");
        window.fps_select(0);

        // 1000 %: beyond the OpenGL limits, so the software renderer draws; its picture is the frame, and the
        // window's top-left corner shows 10 x 10 blocks of it.
        window.scale_select(7);
        EXPECT_FALSE(window.opengl_in_use());
        auto* gdi = dynamic_cast<CJXGdiRender*>(window.renderer());
        ASSERT_NE(gdi, nullptr);
        drawn = window.frames_drawn();
        ASSERT_TRUE(pump_until([&] { return window.frames_drawn() > drawn + 2 && !gdi->current_image().isNull(); },
                               std::chrono::seconds(60)));
        window.fps_select(5);
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(pattern_mismatches(gdi->current_image(), 1, 0), 0) << "software renderer's picture";
        EXPECT_EQ(pattern_mismatches(gdi->grab(QRect(0, 0, 640, 400)).toImage(), 10, 0), 0)
            << "software renderer at 1000 %";
        screenshot(window, "stream_window_real_software_1000.png");
        window.fps_select(0);

        // Back to 100 %: the renderer it started with draws again.
        window.scale_select(4);
        EXPECT_EQ(window.opengl_in_use(), opengl);
        if (opengl) {
            EXPECT_NE(dynamic_cast<CJXVideoDisplayer*>(window.renderer()), nullptr);
        }
        drawn = window.frames_drawn();
        ASSERT_TRUE(pump_until([&] { return window.frames_drawn() > drawn + 2; }, std::chrono::seconds(60)));

        // A continuous shot of the next 10 frames (PNG, every frame, stopped by the count).
        window.slot_act_cont_shot_clicked();
        window.slot_but_cont_shot_clicked();
        ASSERT_TRUE(pump_until([&] { return !window.cont_running(); }, std::chrono::seconds(120)));
        window.stop_display();
        EXPECT_EQ(window.held_frames(), 0);
    }
    EXPECT_TRUE(stop_capture(capture));

    const std::vector<fs::path> files = shot_files();
    ASSERT_EQ(files.size(), 10u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(file.extension(), ".png");
        const cv::Mat picture = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(picture.empty());
        ASSERT_EQ(picture.cols, 2048);
        ASSERT_EQ(picture.rows, 1536);
        ASSERT_EQ(picture.type(), CV_8UC1);
        const uint32_t frame = pattern_frame(picture.at<uint8_t>(0, 0));
        int64_t wrong = 0;
        for (int y = 0; y < picture.rows; ++y) {
            const uint8_t* line = picture.ptr<uint8_t>(y);
            for (int x = 0; x < picture.cols; ++x) {
                wrong += line[x] != cxp_sim::pattern_byte(frame, static_cast<uint32_t>(y), static_cast<uint32_t>(x));
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}
