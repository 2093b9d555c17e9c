// The software renderer of a stream window: paints a frame scaled to the widget on the GUI thread.
//
// A paint converts only what it shows: for each view pixel of the painted (visible) part, the frame pixel that
// nearest sampling of the whole converted frame scaled to the widget would show there, converted pixel by pixel
// exactly as the whole-frame converters do. A window that fits a large frame in it converts about one frame
// pixel per view pixel, and a zoomed-in window only the frame pixels it shows; the picture is the same as that
// of converting the whole frame and drawing it scaled.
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
#include <vector>

#include <QImage>
#include <QRect>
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

    // The whole current frame converted, the picture the paints cut their part from (null: nothing to show).
    // GUI thread; for tests and the benchmark.
    QImage current_image();

    // The part `shown` (widget coordinates) of the picture as a paint draws it: the frame pixels that fall on
    // those view pixels, converted, one image pixel per view pixel (null: nothing to show). GUI thread.
    QImage shown_part(const QRect& shown);

signals:
    void redraw_signal();

public slots:
    void redraw_process();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void select_format();
    // The whole frame converted into the scratch buffer (allocated on first need); null when refused.
    const void* whole_frame(const void* frame, uint64_t frame_size);
    QImage part_of(const void* frame, uint64_t frame_size, const QRect& shown);

    char pixel_format_[256] = {};
    vantio_render::software_view view_;
    int frame_bpp_ = 0;
    int width_ = 0, height_ = 0;

    std::mutex frame_lock_;          // guards frame_ and frame_size_ (a leaf lock: nothing is called under it)
    const void* frame_ = nullptr;
    uint64_t frame_size_ = 0;

    std::unique_ptr<uint8_t[]> scratch_;   // a whole converted frame, only where a paint needs one (see whole_frame)
    std::atomic<bool> mouse_inside_{false};

    // The paint's working memory, kept between paints (GUI thread): the frame column and row of each shown view
    // column and row, the distinct ones, the index of each view column and row among them, the converted
    // distinct pixels and the shown part at view size.
    std::vector<int> map_x_, map_y_, cols_, rows_, col_at_, row_at_;
    std::vector<uint8_t> converted_, shown_;
};
