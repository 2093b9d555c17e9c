#include "vantio_render/gdi_render.h"

#include <cstring>
#include <new>

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>

#include "vantio_render/converters.h"
#include "vtvw_log.h"

using namespace vantio_render;

namespace {

const uint32_t s_log = log_register_module("vtvw_uir");

int image_bytes_per_pixel(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Grayscale8: return 1;
    case QImage::Format_Grayscale16: return 2;
    case QImage::Format_BGR888: return 3;
    case QImage::Format_RGBX64: return 8;
    default: return 4;   // RGB32, ARGB32, RGBA8888
    }
}

}  // namespace

CJXGdiRender::CJXGdiRender(const char* pixel_format, int width, int height, QWidget* parent)
    : QWidget(parent), width_(width), height_(height)
{
    if (pixel_format)
        std::strncpy(pixel_format_, pixel_format, sizeof pixel_format_ - 1);
    select_format();
    setObjectName("GDIRender");
    // Every paint covers the painted area (the picture, or the view's colour when there is none), so the window
    // does not paint the backgrounds under the renderer first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(0, 0, 1280, 720);
    connect(this, &CJXGdiRender::redraw_signal, this, &CJXGdiRender::redraw_process);
}

CJXGdiRender::~CJXGdiRender() = default;

void CJXGdiRender::select_format()
{
    view_ = software_format(pixel_format_);
    frame_bpp_ = bytes_per_pixel(pixel_format_);
    if (view_.converter == converter_kind::none) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXGdiRender::select_format", "pixel format %s is not drawn", pixel_format_);
        return;
    }
    if (width_ <= 0 || height_ <= 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXGdiRender::select_format", "bad frame size %dx%d", width_, height_);
        view_ = {};
        return;
    }
}

const void* CJXGdiRender::whole_frame(const void* frame, uint64_t frame_size)
{
    if (view_.scratch_bytes_per_pixel > 0 && !scratch_) {
        const std::size_t bytes = std::size_t(width_) * std::size_t(height_) * std::size_t(view_.scratch_bytes_per_pixel);
        scratch_.reset(new (std::nothrow) uint8_t[bytes]);
        if (!scratch_) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXGdiRender::whole_frame", "no memory for %zu bytes", bytes);
            return nullptr;
        }
        if (view_.scratch_filled_white)
            std::memset(scratch_.get(), 0xFF, bytes);
    }
    return convert_frame(view_, frame_bpp_, frame, frame_size, scratch_.get(), width_, height_);
}

void CJXGdiRender::render(const void* frame, uint64_t frame_size)
{
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        frame_ = frame;
        frame_size_ = frame_size;
    }
    emit redraw_signal();
}

void CJXGdiRender::redraw_process()
{
    update();
}

bool CJXGdiRender::event(QEvent* e)
{
    switch (e->type()) {
    case QEvent::Enter:
        mouse_inside_ = true;
        break;
    case QEvent::Leave:
        mouse_inside_ = false;
        break;
    case QEvent::Wheel:
        // Zooming belongs to the margin around the picture: wheel events over it stop here.
        e->accept();
        return true;
    default:
        break;
    }
    return QWidget::event(e);
}

QImage CJXGdiRender::current_image()
{
    const void* frame;
    uint64_t frame_size;
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        frame = frame_;
        frame_size = frame_size_;
    }
    const void* data = can_draw() ? whole_frame(frame, frame_size) : nullptr;
    if (!data)
        return {};
    return QImage(static_cast<const uchar*>(data), width_, height_,
                  qsizetype(width_) * image_bytes_per_pixel(view_.image_format), view_.image_format);
}

QImage CJXGdiRender::shown_part(const QRect& shown)
{
    const void* frame;
    uint64_t frame_size;
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        frame = frame_;
        frame_size = frame_size_;
    }
    return part_of(frame, frame_size, shown & rect());
}

namespace {

// The distinct values of a map that never decreases, and for each entry the index of its value among them.
void distinct(const std::vector<int>& map, std::vector<int>& values, std::vector<int>& index)
{
    values.clear();
    index.resize(map.size());
    for (std::size_t k = 0; k < map.size(); ++k) {
        if (values.empty() || values.back() != map[k])
            values.push_back(map[k]);
        index[k] = int(values.size()) - 1;
    }
}

}  // namespace

QImage CJXGdiRender::part_of(const void* frame, uint64_t frame_size, const QRect& shown)
{
    if (!can_draw() || !frame || shown.isEmpty())
        return {};
    map_x_.resize(std::size_t(shown.width()));
    map_y_.resize(std::size_t(shown.height()));
    sample_positions(width_, width(), shown.left(), shown.width(), map_x_.data());
    sample_positions(height_, height(), shown.top(), shown.height(), map_y_.data());
    distinct(map_x_, cols_, col_at_);
    distinct(map_y_, rows_, row_at_);

    const int bpp = image_bytes_per_pixel(view_.image_format);
    const int nx = int(cols_.size()), ny = int(rows_.size());
    const std::size_t stride = std::size_t(nx) * std::size_t(bpp);
    converted_.resize(stride * std::size_t(ny));
    if (!convert_pixels(view_, frame_bpp_, frame, frame_size, width_, height_, cols_.data(), nx, rows_.data(), ny,
                        converted_.data(), stride)) {
        // No pixel-wise form (a Bayer frame too small for it) or a short frame: the same pixels of the whole
        // frame converted, when it converts at all.
        const void* whole = whole_frame(frame, frame_size);
        software_view as_is = view_;
        as_is.converter = converter_kind::pass_through;
        const uint64_t whole_size = uint64_t(width_) * uint64_t(height_) * uint64_t(bpp);
        if (!whole || !convert_pixels(as_is, bpp, whole, whole_size, width_, height_, cols_.data(), nx, rows_.data(),
                                      ny, converted_.data(), stride))
            return {};
    }
    if (nx == shown.width() && ny == shown.height())
        return QImage(converted_.data(), nx, ny, qsizetype(stride), view_.image_format);

    // Zoomed in: each converted pixel covers several view pixels.
    const std::size_t shown_stride = std::size_t(shown.width()) * std::size_t(bpp);
    shown_.resize(shown_stride * std::size_t(shown.height()));
    for (int v = 0; v < shown.height(); ++v) {
        uint8_t* out = shown_.data() + std::size_t(v) * shown_stride;
        if (v > 0 && row_at_[std::size_t(v)] == row_at_[std::size_t(v) - 1]) {
            std::memcpy(out, out - shown_stride, shown_stride);
            continue;
        }
        const uint8_t* in = converted_.data() + std::size_t(row_at_[std::size_t(v)]) * stride;
        for (int u = 0; u < shown.width(); ++u)
            std::memcpy(out + std::size_t(u) * std::size_t(bpp), in + std::size_t(col_at_[std::size_t(u)]) * std::size_t(bpp),
                        std::size_t(bpp));
    }
    return QImage(shown_.data(), shown.width(), shown.height(), qsizetype(shown_stride), view_.image_format);
}

void CJXGdiRender::paintEvent(QPaintEvent* e)
{
    QPainter painter(this);
    const QRect shown = e->rect() & rect();
    const void* frame;
    uint64_t frame_size;
    {
        std::lock_guard<std::mutex> lock(frame_lock_);
        frame = frame_;
        frame_size = frame_size_;
    }
    const QImage part = part_of(frame, frame_size, shown);
    if (part.isNull()) {
        // The widget paints all of its area (the window does not paint what lies under it): with nothing to
        // show, the colour of the view around the picture.
        const QWidget* around = parentWidget() ? parentWidget() : this;
        painter.fillRect(shown, around->palette().color(around->backgroundRole()));
        return;
    }
    // Drawn unscaled as it is: the same pixels as the image made a pixmap first (the tests compare the two), without
    // a new pixmap's memory and copy on every paint.
    painter.drawImage(shown.topLeft(), part);
}
