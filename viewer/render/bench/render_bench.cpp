// Frame rates of the viewer's frame rendering in one run:
// - the software renderer's conversion of a frame (what its paint does before drawing) against OpenCV's
//   cvtColor alone on the same frame (the reference: Bayer demosaic to 32 or 64 bits per pixel for Bayer names,
//   grey or BGR to BGRA for the others), with the ratio of their times (target: at most 1.2 for the names whose
//   conversion is OpenCV's);
// - the same conversion plus the pixmap the paint makes from it (the GUI thread's cost per frame);
// - the OpenGL path: one JXRenderFrame (texture upload, conversion shader, draw into a 1920 x 1080 framebuffer)
//   and glFinish, on the machine's OpenGL (Mesa's software rasteriser under Xvfb);
// - a paint of the software renderer at the stream window's fit scale (the frame zoomed to fit a 1024 x 576 view,
//   18 % for 4096 x 3072), which converts only the frame pixels it shows, against the reference: the whole frame
//   converted, made a pixmap and drawn scaled into the same view (how the renderer painted before), with the
//   ratio of their times (target: at least 10 for 4096 x 3072 in every format).
// Usage: render_bench [seconds per measurement, default 0.4] [pixel format: only that one]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QPixmap>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vantio_render/converters.h"
#include "vantio_render/gdi_render.h"
#include "vantio_render/pixel_formats.h"
#include "videorender/jx_video_render.h"

using namespace vantio_render;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_per_measurement = 0.4;

// Median seconds of one call, over repeated calls for about seconds_per_measurement (at least 5).
double time_of(const std::function<void()>& work)
{
    work();   // warm-up
    std::vector<double> times;
    const auto start = clock_type::now();
    while (times.size() < 5 ||
           std::chrono::duration<double>(clock_type::now() - start).count() < seconds_per_measurement) {
        const auto t0 = clock_type::now();
        work();
        times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (times.size() >= 2000)
            break;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median seconds of two calls measured in turns (a, b, b, a, a, b, ...), so that load from other processes on the
// machine falls on both alike.
std::pair<double, double> time_pair(const std::function<void()>& a, const std::function<void()>& b)
{
    a();
    b();
    std::vector<double> ta, tb;
    const auto start = clock_type::now();
    while (ta.size() < 7 ||
           std::chrono::duration<double>(clock_type::now() - start).count() < 2 * seconds_per_measurement) {
        // Alternate which one runs first, so that neither always finds the frame warm in the caches.
        auto run = [](const std::function<void()>& f, std::vector<double>& times) {
            const auto t0 = clock_type::now();
            f();
            times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        };
        if (ta.size() % 2) {
            run(a, ta);
            run(b, tb);
        } else {
            run(b, tb);
            run(a, ta);
        }
        if (ta.size() >= 2000)
            break;
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

std::vector<uint8_t> random_frame(const char* name, int w, int h)
{
    const int bpp = bytes_per_pixel(name);
    const int bits = std::string(name).find("12") != std::string::npos ? 12 : 16;
    std::vector<uint8_t> f(std::size_t(w) * h * bpp);
    std::mt19937 rng(1);
    if (bpp == 2) {
        auto* words = reinterpret_cast<uint16_t*>(f.data());
        for (std::size_t k = 0; k < f.size() / 2; ++k)
            words[k] = uint16_t(rng() & ((1u << bits) - 1));
    } else {
        for (auto& b : f)
            b = uint8_t(rng());
    }
    return f;
}

// The OpenCV reference conversion of the same frame.
void reference(const char* name, const std::vector<uint8_t>& frame, cv::Mat& out, int w, int h)
{
    const std::string n = name;
    void* data = const_cast<uint8_t*>(frame.data());
    if (n == "Mono8")
        cv::cvtColor(cv::Mat(h, w, CV_8UC1, data), out, cv::COLOR_GRAY2BGRA);
    else if (n == "Mono12")
        cv::cvtColor(cv::Mat(h, w, CV_16UC1, data), out, cv::COLOR_GRAY2BGRA);
    else if (n == "BayerRG8")
        cv::cvtColor(cv::Mat(h, w, CV_8UC1, data), out, cv::COLOR_BayerBG2BGRA);
    else if (n == "BayerRG12")
        cv::cvtColor(cv::Mat(h, w, CV_16UC1, data), out, cv::COLOR_BayerBG2RGBA);
    else
        cv::cvtColor(cv::Mat(h, w, CV_8UC3, data), out, cv::COLOR_BGR2BGRA);
}

int image_bytes_per_pixel(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Grayscale8: return 1;
    case QImage::Format_Grayscale16: return 2;
    case QImage::Format_BGR888: return 3;
    case QImage::Format_RGBX64: return 8;
    default: return 4;
    }
}

// The stream window's fit scale (percent) of a frame in a view: the smaller of the two ratios, rounded up, at
// most 100.
int fit_scale(int w, int h, int view_w, int view_h)
{
    const int a = std::max(1, (view_w * 100 + 99) / w), b = std::max(1, (view_h * 100 + 99) / h);
    return std::min(100, std::min(a, b));
}

struct gl_bench {
    QOffscreenSurface surface;
    QOpenGLContext context;
    std::unique_ptr<QOpenGLFramebufferObject> fbo;
    bool ok = false;
    std::string version;

    gl_bench()
    {
        surface.create();
        if (!context.create() || !context.makeCurrent(&surface))
            return;
        fbo = std::make_unique<QOpenGLFramebufferObject>(1920, 1080);
        version = reinterpret_cast<const char*>(context.functions()->glGetString(GL_VERSION));
        const char* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
        version += std::string(", ") + (renderer ? renderer : "?");
        ok = true;
    }

    double seconds(const char* name, const std::vector<uint8_t>& frame, int w, int h)
    {
        const JXRenderHandle handle = JXCreateVideoRender();
        JXRenderInitInfo info{};
        info.flags = 1;
        info.format = render_format_code(name);
        info.width = w;
        info.height = h;
        if (JXInitRender(handle, &info, 0, true) != JX_RENDER_OK) {
            JXDestoryVideoRender(handle);
            return -1.0;
        }
        JXRenderView view{1920, 1080, w, h, {0, 40, 40, 0}, {0.0f, 1.0f, 1.0f}};
        QOpenGLFunctions* gl = context.functions();
        const double t = time_of([&] {
            JXRenderFrame(handle, frame.data(), &view, 0, fbo->handle(), false);
            gl->glFinish();
        });
        JXDestoryFrameBuffer(handle);
        JXDestoryVideoRender(handle);
        return t;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        seconds_per_measurement = std::max(0.05, std::atof(argv[1]));
    const std::string only = argc > 2 ? argv[2] : "";
    QApplication app(argc, argv);
    gl_bench gl;

    std::printf("render_bench: frames per second (median of repeated runs, %.2f s each); OpenCV %s with %d threads\n",
                seconds_per_measurement, CV_VERSION, cv::getNumThreads());
    std::printf("OpenGL: %s\n", gl.ok ? gl.version.c_str() : "no context (run under xvfb-run): OpenGL column empty");
    std::printf("%-10s %-10s %12s %12s %12s %14s %12s %14s %12s %9s\n", "size", "format", "convert", "cvtColor",
                "ratio", "convert+pixmap", "opengl", "whole@fit", "paint@fit", "x faster");

    const struct { int w, h; } sizes[] = {{1920, 1080}, {2448, 2048}, {4096, 3072}};
    const char* const names[] = {"Mono8", "Mono12", "BayerRG8", "BayerRG12", "BGR8"};
    for (const auto& s : sizes)
        for (const char* name : names) {
            if (!only.empty() && only != name)
                continue;
            const auto frame = random_frame(name, s.w, s.h);
            const software_view view = software_format(name);
            std::vector<uint8_t> scratch(std::size_t(s.w) * s.h * view.scratch_bytes_per_pixel,
                                         view.scratch_filled_white ? 0xFF : 0);
            const int bpp = bytes_per_pixel(name);
            const void* data = nullptr;
            cv::Mat out;
            const auto [convert, ref] = time_pair(
                [&] { data = convert_frame(view, bpp, frame.data(), frame.size(), scratch.data(), s.w, s.h); },
                [&] { reference(name, frame, out, s.w, s.h); });
            if (!data) {
                std::fprintf(stderr, "%s: conversion refused\n", name);
                return 1;
            }
            const double paint = time_of([&] {
                const void* d = convert_frame(view, bpp, frame.data(), frame.size(), scratch.data(), s.w, s.h);
                QImage image(static_cast<const uchar*>(d), s.w, s.h,
                             qsizetype(s.w) * image_bytes_per_pixel(view.image_format), view.image_format);
                QPixmap pixmap = QPixmap::fromImage(image);
            });
            const double opengl = gl.ok ? gl.seconds(name, frame, s.w, s.h) : -1.0;
            // The paint at fit scale against the whole frame drawn scaled into the same view.
            const int scale = fit_scale(s.w, s.h, 1024, 576);
            const QSize fit(s.w * scale / 100, s.h * scale / 100);
            CJXGdiRender renderer(name, s.w, s.h);
            renderer.resize(fit);
            renderer.render(frame.data(), frame.size());
            QPixmap target(fit);
            const auto [whole_at_fit, paint_at_fit] = time_pair(
                [&] {
                    const void* d = convert_frame(view, bpp, frame.data(), frame.size(), scratch.data(), s.w, s.h);
                    QImage image(static_cast<const uchar*>(d), s.w, s.h,
                                 qsizetype(s.w) * image_bytes_per_pixel(view.image_format), view.image_format);
                    const QPixmap picture = QPixmap::fromImage(image);
                    QPainter painter(&target);
                    painter.drawPixmap(QRect(QPoint(0, 0), fit), picture, picture.rect());
                },
                [&] { static_cast<QWidget&>(renderer).render(&target); });
            char size_text[32];
            std::snprintf(size_text, sizeof size_text, "%dx%d", s.w, s.h);
            char gl_text[32] = "-";
            if (opengl > 0)
                std::snprintf(gl_text, sizeof gl_text, "%.1f", 1.0 / opengl);
            const bool none = view.converter == converter_kind::pass_through;
            char convert_text[32] = "none", ratio_text[32] = "-";
            if (!none) {
                std::snprintf(convert_text, sizeof convert_text, "%.1f", 1.0 / convert);
                std::snprintf(ratio_text, sizeof ratio_text, "%.3f", convert / ref);
            }
            std::printf("%-10s %-10s %12s %12.1f %12s %14.1f %12s %14.1f %12.1f %9.1f\n", size_text, name,
                        convert_text, 1.0 / ref, ratio_text, 1.0 / paint, gl_text, 1.0 / whole_at_fit,
                        1.0 / paint_at_fit, whole_at_fit / paint_at_fit);
            std::fflush(stdout);
        }
    std::printf("ratio = conversion time / cvtColor time on the same frame; the software renderer's conversion is "
                "cvtColor itself for BayerRG8, a shift for Mono12, the own demosaic for BayerRG12, none for Mono8 "
                "and BGR8.\n");
    std::printf("whole@fit = the whole frame converted, made a pixmap and drawn scaled into the fit-scale view (the "
                "reference); paint@fit = the software renderer's paint of the same view; x faster = their ratio.\n");
    return 0;
}
