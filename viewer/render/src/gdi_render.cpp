#include "vantio_render/gdi_render.h"

#include <cstring>
#include <new>

#include <QEvent>
#include <QPainter>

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
    if (view_.scratch_bytes_per_pixel > 0) {
        const std::size_t bytes = std::size_t(width_) * std::size_t(height_) * std::size_t(view_.scratch_bytes_per_pixel);
        scratch_.reset(new (std::nothrow) uint8_t[bytes]);
        if (!scratch_) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXGdiRender::select_format", "no memory for %zu bytes", bytes);
            view_ = {};
            return;
        }
        if (view_.scratch_filled_white)
            std::memset(scratch_.get(), 0xFF, bytes);
    }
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
    const void* data = convert_frame(view_, frame_bpp_, frame, frame_size, scratch_.get(), width_, height_);
    if (!data)
        return {};
    return QImage(static_cast<const uchar*>(data), width_, height_,
                  qsizetype(width_) * image_bytes_per_pixel(view_.image_format), view_.image_format);
}

void CJXGdiRender::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QImage image = current_image();
    if (image.isNull())
        return;
    picture_ = QPixmap::fromImage(image);
    painter.drawPixmap(QRect(0, 0, width(), height()), picture_, QRect(0, 0, picture_.width(), picture_.height()));
}
