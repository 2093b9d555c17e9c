// The OpenGL renderer of a stream window: hands each frame, untouched, to the renderer library, which converts,
// scales and draws it into the widget's framebuffer with the focus-cross overlay on top when shown.
//
// Threads: render() runs on the display thread (under the stream window's renderer lock); mouse_inside() may be
// read from any thread; everything else, every library call included, runs on the GUI thread.
// Frame hand-over: render() stores the frame pointer under frame_lock_ (a leaf lock) and posts a repaint;
// paintGL reads it under the same lock and draws that buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <QOpenGLWidget>

#include "videorender/jx_video_render.h"

class CJXVideoDisplayer : public QOpenGLWidget {
    Q_OBJECT
public:
    static constexpr int focus_size = 64;   // edge of the focus picture in pixels

    CJXVideoDisplayer(const char* pixel_format, int width, int height, QWidget* parent = nullptr);
    ~CJXVideoDisplayer() override;

    // Display thread: hands over a frame and asks for a repaint. Ignored without a renderer handle. A frame
    // smaller than width x height x bytes per pixel of the format is not drawn: the widget shows black until
    // a whole frame comes.
    void render(const void* frame, uint64_t frame_size);

    // Places the overlay (see JXOSDSetPos) and remembers the values.
    void set_osd_pos(float x, float y, float sx, float sy);
    // Shows or hides the overlay; false / no effect without a renderer handle.
    void osd_show(bool show);
    bool osd_is_show() const;
    // The overlay placement last passed to the library.
    void osd_pos(float& x, float& y, float& sx, float& sy) const;

    bool mouse_inside() const { return mouse_inside_.load(); }
    int format_code() const { return format_code_; }

signals:
    void repaint_signal();

protected:
    bool event(QEvent* e) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void release_gl();

    std::atomic<bool> mouse_inside_{false};
    JXRenderHandle handle_ = 0;
    int format_code_ = 101;
    int frame_bpp_ = 0;
    int width_ = 0, height_ = 0;
    int init_a_ = 1, init_b_ = 2, init_c_ = 2;

    std::mutex frame_lock_;           // guards frame_
    const void* frame_ = nullptr;

    float osd_x_ = 0.0f, osd_y_ = 0.0f;
    float osd_sx_ = 1.0f, osd_sy_ = 0.0f;
};

// The focus picture: n x n pixels of bytes 0, 0, v, v (rows top to bottom), v = 255 on a cross through the
// centre (columns and rows n/2 - 1 .. n/2 for an even n, n/2 for an odd n), 0 elsewhere.
std::vector<uint8_t> make_focus_image(int n);

// The OpenGL limits of this machine, read once from a context on an offscreen surface (GUI thread, once the
// QGuiApplication exists; before that the answer is an invalid record, not cached).
struct opengl_caps {
    bool valid = false;          // false: no context could be made current, or one of fewer than 8 bits a colour
    std::string version;         // GL_VERSION text
    int max_texture_size = 0;
    int max_viewport_width = 0, max_viewport_height = 0;
};
const opengl_caps& query_opengl_caps();

// True when a GL_VERSION text names OpenGL 2.1 or later ("2.1 Mesa ..." yes, "2.0" no, unreadable no).
bool opengl_version_supported(const char* version);

// Whether the OpenGL renderer can show a frame of w x h scaled to sw x sh on this machine: the library accepts
// the sizes, the texture and viewport limits hold them and OpenGL is 2.1 or later. GUI thread. The limits come
// from query_opengl_caps (one context for the process, not one per call).
bool is_support_opengl(int w, int h, int sw, int sh);
// The same test against given limits.
bool is_support_opengl(const opengl_caps& caps, int w, int h, int sw, int sh);
