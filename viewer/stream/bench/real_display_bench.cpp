// Display-thread figures of the stream window through the real producer and a driver host: one board with a
// four-link 4096 x 3072 BayerRG8 camera at 60 frames per second, captured by the viewer's capture thread and
// shown by the OpenGL and by the software renderer in a 1024 x 620 window (zoom: fit).
// Prints, per renderer: frames captured per second, frames handed to the renderer per second, frames painted per
// second, and the CPU load of the display thread, of the GUI thread and of the whole process (percent of one core).
// The reference for the display is the capture rate (every captured frame shown: ratio 1).
// Usage (needs a display; under Xvfb): xvfb-run -a vantio_real_display_bench [seconds] [opengl|software]
// (a renderer named: only that one, for profiling it alone)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>

#include <host_process.h>
#include <program_folder.h>

#include "app_config.h"
#include "display_meter.h"
#include "vantio_api.h"
#include "vantio_stream/render_widget.h"

namespace {

const char* kProfile = R"({"device_id": "0x83", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 2,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020001", "stage2_id": 2}, "frame_rate": 60,
"cameras": [{"links": [0, 1, 2, 3], "model": "CXP-Sim-12M", "max_speed": "0x58", "sensor_width": 4096,
"sensor_height": 3072, "frame_rate": 60, "pixel_formats": ["BayerRG8"]}]})";

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::string only = argc > 2 ? argv[2] : "";
    QApplication app(argc, argv);
    host_testing::host_process host({kProfile});
    if (!host.ready()) {
        std::fprintf(stderr, "the driver host did not start:\n%s\n", host.log().c_str());
        return 1;
    }
    setenv("GENICAM_GENTL64_PATH_BRENLY", CXP_BIN_DIR "/", 1);
    setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR "/", 1);
    auto api = std::make_unique<CJXVantioAPI>(0);
    api->set_update_list(true);
    if (!api->initialised() || api->updata() < 0 || api->stream_record(0, 0, 0) == nullptr) {
        std::fprintf(stderr, "the camera did not open\n%s\n", host.log().c_str());
        return 1;
    }
    capture_ctx_t* capture = &api->stream_record(0, 0, 0)->capture;
    std::printf("real_display_bench: driver host, 4096x3072 BayerRG8 camera at 60 fps, window 1024x620, %.1f s each\n",
                seconds);
    std::printf("%-10s %12s %12s %12s %14s %14s %14s %8s %s\n", "renderer", "capture fps", "drawn fps", "painted fps",
                "display CPU %", "GUI CPU %", "process CPU %", "scale", "ratio drawn/captured");
    for (const bool opengl : {true, false}) {
        if (!only.empty() && only != (opengl ? "opengl" : "software"))
            continue;
        if (start_capture(capture, 8) != 0) {
            std::fprintf(stderr, "start_capture failed\n");
            return 1;
        }
        {
            CJXRenderWidget window("bench");
            window.show();
            app.processEvents();
            if (!window.start_display(capture, opengl)) {
                std::printf("%-10s start_display failed\n", opengl ? "opengl" : "software");
                stop_capture(capture);
                continue;
            }
            {
                display_bench::meter meter(window);
                display_bench::run_events(app, 1000);   // warm-up
                const int64_t captured0 = capture->delivered.load();
                meter.begin();
                display_bench::run_events(app, seconds * 1000);
                const display_bench::figures f = meter.end();
                const double captured = static_cast<double>(capture->delivered.load() - captured0) / f.seconds;
                std::printf("%-10s %12.1f %12.1f %12.1f %14.1f %14.1f %14.1f %7d%% %.2f (%s)\n",
                            window.opengl_in_use() ? "opengl" : "software", captured, f.drawn, f.painted,
                            f.display_cpu, f.gui_cpu, f.process_cpu, window.scale(), captured > 0 ? f.drawn / captured : 0.0,
                            capture->pixel_format);
            }
            window.stop_display();
        }
        stop_capture(capture);
    }
    api.reset();
    return 0;
}
