// Display-thread figures of the stream window with a fake capture source (no producer): a 4096 x 3072 BayerRG8
// camera at 60 frames per second, shown by the OpenGL and by the software renderer in a 1024 x 620 window.
// Prints, per renderer: frames handed to the renderer per second, frames painted per second, and the CPU load of
// the display thread and of the GUI thread (percent of one core).
// Usage (needs a display; under Xvfb): xvfb-run -a display_bench [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "app_config.h"
#include "../tests/fake_capture.h"
#include "display_meter.h"
#include "vantio_stream/render_widget.h"

namespace {

bool geometry(capture_ctx_t* c, remote_geometry& g)
{
    g.width = g.max_width = c->width.load();
    g.height = g.max_height = c->height.load();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    QApplication app(argc, argv);
    std::printf("display_bench: fake capture source, 4096x3072 BayerRG8 at 60 fps, window 1024x620, %.1f s each\n",
                seconds);
    std::printf("%-10s %12s %12s %14s %14s %8s\n", "renderer", "drawn fps", "painted fps", "display CPU %",
                "GUI CPU %", "scale");
    for (const bool opengl : {true, false}) {
        FakeCapture capture("BayerRG8", 4096, 3072, 1, 8, 2);
        // A fixed test picture: every frame the same bytes (the rate, not the content, is measured).
        capture.start();
        capture.start_timer(std::chrono::microseconds(16667), 16667);
        CJXRenderWidget window("bench");
        window.set_remote_geometry_source(geometry);
        window.show();
        app.processEvents();
        if (!window.start_display(&capture.ctx, opengl)) {
            std::printf("%-10s start_display failed\n", opengl ? "opengl" : "software");
            continue;
        }
        {
            display_bench::meter meter(window);
            display_bench::run_events(app, 500);   // warm-up
            meter.begin();
            display_bench::run_events(app, seconds * 1000);
            const display_bench::figures f = meter.end();
            std::printf("%-10s %12.1f %12.1f %14.1f %14.1f %7d%%\n", window.opengl_in_use() ? "opengl" : "software",
                        f.drawn, f.painted, f.display_cpu, f.gui_cpu, window.scale());
        }
        window.stop_display();
        capture.stop_timer();
    }
    return 0;
}
