// What the display benches measure on a stream window: frames handed to the renderer per second, frames painted
// per second, and the CPU load of the display thread and of the GUI thread (percent of one core) while the
// GUI thread runs its event loop.
#pragma once

#include <cstdint>
#include <ctime>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "vantio_stream/render_widget.h"

namespace display_bench {

// The CPU time of the calling thread, or of the whole process, in seconds.
inline double cpu_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
inline double thread_cpu() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// Runs the GUI thread's event loop for `ms` milliseconds, as the program runs it: waiting for events between them
// (a loop of processEvents calls would poll without waiting and count that spinning as GUI work).
inline void run_events(QApplication&, double ms)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(ms), &loop, &QEventLoop::quit);
    loop.exec();
}

struct figures {
    double seconds = 0;       // the time measured
    double drawn = 0;         // frames handed to the renderer per second
    double painted = 0;       // paints of the renderer per second
    double display_cpu = 0;   // percent of one core
    double gui_cpu = 0;       // percent of one core (the calling thread)
    double process_cpu = 0;   // percent of one core: every thread of the process (capture, display, GUI, the
                              // workers that convert a paint's rows, the OpenGL driver's threads)
};

// Counts the renderer's paints while it lives; begin() takes the start readings, end() the figures since then.
// Called on the GUI thread.
class meter : public QObject {
public:
    explicit meter(CJXRenderWidget& window) : window_(window) { window_.renderer()->installEventFilter(this); }
    ~meter() override { window_.renderer()->removeEventFilter(this); }
    meter(const meter&) = delete;
    meter& operator=(const meter&) = delete;

    void begin()
    {
        drawn0_ = window_.frames_drawn();
        paints0_ = paints_;
        display0_ = window_.display_thread_cpu_seconds();
        gui0_ = thread_cpu();
        process0_ = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        timer_.start();
    }
    figures end() const
    {
        figures f;
        f.seconds = static_cast<double>(timer_.elapsed()) / 1000.0;
        f.drawn = static_cast<double>(window_.frames_drawn() - drawn0_) / f.seconds;
        f.painted = static_cast<double>(paints_ - paints0_) / f.seconds;
        f.display_cpu = (window_.display_thread_cpu_seconds() - display0_) / f.seconds * 100.0;
        f.gui_cpu = (thread_cpu() - gui0_) / f.seconds * 100.0;
        f.process_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0_) / f.seconds * 100.0;
        return f;
    }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints_;
        }
        return false;
    }

private:
    CJXRenderWidget& window_;
    int paints_ = 0;
    int paints0_ = 0;
    uint64_t drawn0_ = 0;
    double display0_ = 0;
    double gui0_ = 0;
    double process0_ = 0;
    QElapsedTimer timer_;
};

}  // namespace display_bench
