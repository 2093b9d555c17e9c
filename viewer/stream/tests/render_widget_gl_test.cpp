// The stream window under the test display with OpenGL: the renderer follows the zoom (software when the scaled
// picture passes the OpenGL limits, OpenGL again when zoomed out) and the status line names the one in use.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QLabel>

#include <vantio_render/gdi_render.h>
#include <vantio_render/video_displayer.h>

#include "app_config.h"
#include "fake_capture.h"
#include "stream_window_testing.h"
#include "test_support.h"
#include "vantio_stream/render_widget.h"

TEST(StreamWindowGl, TheRendererFollowsTheZoomAndTheStatusLineNamesIt)
{
    static int argc = 1;
    static char name[] = "viewer_stream_window_gl_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    TempFolder folder;
    vtvw_config::set_program_folder_for_tests(folder.path().string());
    CJXAppConfig::set_language(0);
    const opengl_caps& caps = query_opengl_caps();
    if (!caps.valid || !opengl_version_supported(caps.version.c_str())) {
        GTEST_SKIP() << "no OpenGL 2.1 context on this display";
    }
    FakeCapture capture("Mono8", 2048, 1536, 1);
    capture.start();
    capture.start_timer(std::chrono::milliseconds(20), 20000);
    {
        CJXRenderWidget window("gl");
        window.set_remote_geometry_source(fixed_geometry);
        window.show();
        ASSERT_TRUE(window.start_display(&capture.ctx, true));
        EXPECT_TRUE(window.opengl_in_use());
        EXPECT_NE(dynamic_cast<CJXVideoDisplayer*>(window.renderer()), nullptr);
        auto* status = window.findChild<QLabel*>("lab_status");
        ASSERT_TRUE(pump_until([&] { return status->text().startsWith(" OpenGL 2048x1536, Mono8,"); }))
            << status->text().toStdString();

        // 2048 x 1000 % is beyond any OpenGL limit here: the software renderer takes over.
        const int too_large = 1000;
        ASSERT_FALSE(is_support_opengl(2048, 1536, 2048 * too_large / 100, 1536 * too_large / 100));
        window.scale_select(7);
        EXPECT_FALSE(window.opengl_in_use());
        EXPECT_NE(dynamic_cast<CJXGdiRender*>(window.renderer()), nullptr);
        ASSERT_TRUE(pump_until([&] { return status->text().startsWith(" GDI 2048x1536"); }))
            << status->text().toStdString();

        // Back to 25 %: OpenGL again, and frames keep coming.
        window.scale_select(1);
        EXPECT_TRUE(window.opengl_in_use());
        const uint64_t drawn = window.frames_drawn();
        ASSERT_TRUE(pump_until([&] { return window.frames_drawn() > drawn + 3; }));
        ASSERT_TRUE(pump_until([&] { return status->text().startsWith(" OpenGL"); }));
        QDir().mkpath(VTVW_SCREENSHOT_DIR);
        window.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/stream_window_opengl.png");
        window.stop_display();
    }
    capture.stop_timer();
    EXPECT_EQ(capture.held(), 0);
    vtvw_config::set_program_folder_for_tests("");
}

