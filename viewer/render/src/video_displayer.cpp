/*
 * An OpenGL widget hands frames to the JX rendering library, and free functions decide whether the
 * machine's OpenGL suits it. render stores a frame pointer under a lock and emits a signal; a
 * queued connection turns that into an update, and paintGL draws the latest pointer or clears to
 * black. The library handle is created in the constructor, set up in initializeGL and destroyed
 * after its GL objects were freed with the context current.
 */
#include "vantio_render/video_displayer.h"

#include <algorithm>
#include <cstdio>

#include <QEvent>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include "vantio_render/pixel_formats.h"
#include "vtvw_log.h"

using namespace vantio_render;

namespace {
const uint32_t s_log = log_register_module("vtvw_uir");
}

// Draws a cross through the middle of an n x n picture of 4-byte pixels. The bars are one pixel
// wide for odd n and two for even n, which keeps them centred: n = 7 gives index 3, n = 8 gives 3
// and 4.
std::vector<uint8_t> make_focus_image(int n)
{
    if (n <= 0)
        return {};
    const int first = n % 2 == 0 ? n / 2 - 1 : n / 2;
    const int last = n / 2;
    std::vector<uint8_t> image(std::size_t(n) * std::size_t(n) * 4, 0);
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            const bool on = (col >= first && col <= last) || (row >= first && row <= last);
            uint8_t* px = &image[(std::size_t(row) * std::size_t(n) + std::size_t(col)) * 4];
            px[2] = px[3] = on ? 255 : 0;
        }
    return image;
}

CJXVideoDisplayer::CJXVideoDisplayer(const char* pixel_format, int width, int height, QWidget* parent)
    : QOpenGLWidget(parent), width_(width), height_(height)
{
    const char* name = pixel_format ? pixel_format : "";
    handle_ = JXCreateVideoRender();
    format_code_ = render_format_code(name);
    // Names outside the table are drawn as Mono8.
    frame_bpp_ = find_pixel_format(name) ? bytes_per_pixel(name) : 1;
    if (!handle_)
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVideoDisplayer::CJXVideoDisplayer", "no renderer");
    // Queued, so a render call from another thread only posts an event and the update runs in the
    // widget's own thread.
    connect(this, &CJXVideoDisplayer::repaint_signal, this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

CJXVideoDisplayer::~CJXVideoDisplayer()
{
    // The base class destroys the context after this body: no call back into this part of the object then.
    if (context())
        disconnect(context(), nullptr, this, nullptr);
    // This call needs a live handle, so it comes before the handle is destroyed.
    release_gl();
    if (handle_)
        JXDestoryVideoRender(handle_);
}

// Runs from the destructor and from the context's aboutToBeDestroyed signal. A widget that was
// never shown has no context and nothing to free.
void CJXVideoDisplayer::release_gl()
{
    if (!handle_ || !context())
        return;
    makeCurrent();
    JXDestoryFrameBuffer(handle_);
    doneCurrent();
}

// Keeps only the pointer, so the buffer must stay readable for as long as a paint may use it. A
// frame shorter than the picture needs is stored as null, which makes the next paint black instead
// of reading past the end.
void CJXVideoDisplayer::render(const void* frame, uint64_t frame_size)
{
    if (!handle_)
        return;
    const uint64_t need = width_ > 0 && height_ > 0 ? uint64_t(width_) * uint64_t(height_) * uint64_t(frame_bpp_) : 0;
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        frame_ = need > 0 && frame_size >= need ? frame : nullptr;
    }
    emit repaint_signal();
}

void CJXVideoDisplayer::set_osd_pos(float x, float y, float sx, float sy)
{
    osd_x_ = x;
    osd_y_ = y;
    osd_sx_ = sx;
    osd_sy_ = sy;
    if (handle_)
        JXOSDSetPos(handle_, x, y, sx, sy);
}

void CJXVideoDisplayer::osd_pos(float& x, float& y, float& sx, float& sy) const
{
    x = osd_x_;
    y = osd_y_;
    sx = osd_sx_;
    sy = osd_sy_;
}

void CJXVideoDisplayer::osd_show(bool show)
{
    if (handle_)
        JXOSDSetShow(handle_, show);
}

bool CJXVideoDisplayer::osd_is_show() const
{
    return handle_ && JXOSDIsShow(handle_) != 0;
}

bool CJXVideoDisplayer::event(QEvent* e)
{
    if (e->type() == QEvent::Enter)
        mouse_inside_ = true;
    else if (e->type() == QEvent::Leave)
        mouse_inside_ = false;
    return QOpenGLWidget::event(e);
}

void CJXVideoDisplayer::initializeGL()
{
    // The context goes when the widget moves to another window: free the library's objects with it current.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &CJXVideoDisplayer::release_gl,
            Qt::UniqueConnection);
    if (!handle_)
        return;
    // Has to live until JXInitRender returns, because info holds a bare pointer into it.
    std::vector<uint8_t> focus = make_focus_image(focus_size);
    JXRenderInitInfo info{};
    info.flags = 1;
    info.format = format_code_;
    info.width = width_;
    info.height = height_;
    info.option_a = init_a_;
    info.option_b = init_b_;
    info.option_c = init_c_;
    info.osd_image = focus.data();
    info.osd_width = focus_size;
    info.osd_height = focus_size;
    const int result = JXInitRender(handle_, &info, 0, true);
    if (result != JX_RENDER_OK)
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVideoDisplayer::initializeGL", "renderer set-up failed (%d) for %dx%d code %d",
                 result, width_, height_, format_code_);
}

// Recomputes the overlay's size, replacing one given to set_osd_pos, and keeps its position. The
// view counts as 2 units across, so a width of 640 gives focus_size / 320 and the cross keeps its
// size in pixels.
void CJXVideoDisplayer::resizeGL(int w, int h)
{
    osd_sx_ = focus_size * 2.0f / float(w > 0 ? w : 1);
    osd_sy_ = focus_size * 2.0f / float(h > 0 ? h : 1);
    if (handle_)
        JXOSDSetPos(handle_, osd_x_, osd_y_, osd_sx_, osd_sy_);
}

void CJXVideoDisplayer::paintGL()
{
    const void* frame;
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        frame = frame_;
    }
    if (handle_ && frame) {
        // Widget sizes are in logical pixels, the framebuffer's in device pixels: a width of 101
        // at ratio 1.5 is 151.5 and rounds to 152.
        const qreal ratio = devicePixelRatioF();
        JXRenderView view{};
        view.view_width = int(width() * ratio + 0.5);
        view.view_height = int(height() * ratio + 0.5);
        view.frame_width = width_;
        view.frame_height = height_;
        view.options[0] = 0;
        view.options[1] = 40;
        view.options[2] = 40;
        view.options[3] = 0;
        view.option_values[0] = 0.0f;
        view.option_values[1] = 1.0f;
        view.option_values[2] = 1.0f;
        if (JXRenderFrame(handle_, frame, &view, 0, defaultFramebufferObject(), false) == JX_RENDER_OK)
            return;
    }
    // Nothing to draw: black.
    QOpenGLFunctions* gl = context()->functions();
    gl->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl->glClear(GL_COLOR_BUFFER_BIT);
}

// Only the first two numbers count: "2.1" gives 210 and passes, "2.0.1" gives 200 and fails. Text
// that does not start with a number is refused.
bool opengl_version_supported(const char* version)
{
    int major = 0, minor = 0;
    if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2)
        return false;
    return major * 100 + minor * 10 > 208;
}

const opengl_caps& query_opengl_caps()
{
    // Without a GUI application there is no platform to ask yet: answer "no OpenGL" without caching it.
    static const opengl_caps none;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return none;
    // The lambda runs once, even with several first callers at the same time. A failed context is
    // cached too and not tried again.
    static const opengl_caps caps = [] {
        opengl_caps c;
        QOffscreenSurface surface;
        surface.create();
        QOpenGLContext context;
        if (!context.create() || !context.makeCurrent(&surface)) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "is_support_opengl", "no OpenGL context");
            return c;
        }
        QOpenGLFunctions* gl = context.functions();
        const char* version = reinterpret_cast<const char*>(gl->glGetString(GL_VERSION));
        c.version = version ? version : "";
        GLint texture = 0, viewport[2] = {0, 0};
        gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
        gl->glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
        c.max_texture_size = texture;
        c.max_viewport_width = viewport[0];
        c.max_viewport_height = viewport[1];
        // On a screen of fewer than 8 bits a colour (a 16-bit X screen) the toolkit composes an OpenGL picture
        // into its window as black, while the rest of the window draws: the software renderer shows it there.
        const QSurfaceFormat format = context.format();
        const int colour_bits =
            std::min({format.redBufferSize(), format.greenBufferSize(), format.blueBufferSize()});
        c.valid = !context.isOpenGLES() && colour_bits >= 8;
        context.doneCurrent();
        VTVW_LOG(s_log, VTVW_LOG_INF, "is_support_opengl", "open gl version(%s), %d bits a colour%s",
                 c.version.c_str(), colour_bits, colour_bits >= 8 ? "" : ": not used");
        return c;
    }();
    return caps;
}

// The picture (w, h) must fit the texture limit and the view (sw, sh) the viewport limit.
bool is_support_opengl(const opengl_caps& caps, int w, int h, int sw, int sh)
{
    if (!JXIsSupportOpenGL(w, h, sw, sh) || !caps.valid)
        return false;
    if (caps.max_texture_size < w || caps.max_texture_size < h)
        return false;
    if (caps.max_viewport_width < sw || caps.max_viewport_height < sh)
        return false;
    return opengl_version_supported(caps.version.c_str());
}

// The library is asked first, so its refusal saves creating a context for the query.
bool is_support_opengl(int w, int h, int sw, int sh)
{
    if (!JXIsSupportOpenGL(w, h, sw, sh))
        return false;
    return is_support_opengl(query_opengl_caps(), w, h, sw, sh);
}
