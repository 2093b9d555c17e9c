// Test support of the stream window's tests: the GUI thread's event pump with a bound, and the remote device's
// geometry taken from the fake capture's own size.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QApplication>

#include "vantio_api.h"
#include "vantio_stream/render_widget.h"

// Runs the GUI thread's events until the condition holds; false when the bound passes first.
inline bool pump_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A remote-geometry source for CJXRenderWidget: the capture's size, which is also the maximum size.
inline bool fixed_geometry(capture_ctx_t* capture, remote_geometry& g)
{
    g.width = g.max_width = capture->width.load();
    g.height = g.max_height = capture->height.load();
    return true;
}
