// The software renderer of a stream window: converts a frame on the GUI thread and paints it scaled to the
// widget.
//
// Threads: render() runs on the display thread (under the stream window's renderer lock); mouse_inside() may be
// read from any thread; everything else runs on the GUI thread.
// Frame hand-over: render() stores the frame pointer and its size together under frame_lock_; paintEvent reads
// the pair under the same lock and converts that buffer outside it. The buffer must stay readable until the
// next render() call plus one repaint (the capture keeps the two newest frames).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <QPixmap>
#include <QWidget>

#include "vantio_render/pixel_formats.h"

class CJXGdiRender : public QWidget {
    Q_OBJECT
public:
    // pixel_format: the capture's GenICam pixel-format name; width, height: the frame size.
    CJXGdiRender(const char* pixel_format, int width, int height, QWidget* parent = nullptr);
    ~CJXGdiRender() override;

    // Display thread: hands over a frame and asks for a repaint. Returns at once. A frame smaller than
    // width x height x bytes per pixel is not drawn (the widget shows nothing until a whole frame comes).
    void render(const void* frame, uint64_t frame_size);

    // True while the mouse is over the widget.
    bool mouse_inside() const { return mouse_inside_.load(); }

    // False when the name is outside the software renderer's table or the scratch buffer could not be had:
    // the widget then paints nothing.
    bool can_draw() const { return view_.converter != vantio_render::converter_kind::none; }

    // The image data of the current frame as the next paint would show it (null: nothing to show). GUI thread;
    // for tests and the benchmark.
    QImage current_image();

signals:
    void redraw_signal();

public slots:
    void redraw_process();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void select_format();

    char pixel_format_[256] = {};
    vantio_render::software_view view_;
    int frame_bpp_ = 0;
    int width_ = 0, height_ = 0;

    std::mutex frame_lock_;          // guards frame_ and frame_size_ (a leaf lock: nothing is called under it)
    const void* frame_ = nullptr;
    uint64_t frame_size_ = 0;

    std::unique_ptr<uint8_t[]> scratch_;
    std::atomic<bool> mouse_inside_{false};
    QPixmap picture_;
};
