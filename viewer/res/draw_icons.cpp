// Draws the viewer's icon set into the folder given as the only argument (viewer/res).
// Build with `cmake --build build --target vantio_draw_icons`, run `build/bin/vantio_draw_icons viewer/res`.
#include <cmath>
#include <functional>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

namespace {

// The figures below use absolute coordinates on this 48-pixel grid, centred on (24, 24). They do
// not scale with the constant, so a smaller value would crop them and a larger one leave them
// off-centre.
constexpr int kSize = 48;
const QColor kInk(0x26, 0x3a, 0x52);
const QColor kAccent(0x1e, 0x88, 0xc8);
const QColor kGo(0x2e, 0xa0, 0x4f);
const QColor kStop(0xd2, 0x3b, 0x2f);
const QColor kPaper(0xf4, 0xf7, 0xfa);

using painter_fn = std::function<void(QPainter&)>;

// Fits a camera into r: the top 22 % is the viewfinder, the rest the body with a lens at its
// centre. For a height of 32 the body is 24.96 high and the lens radius about 8. The ink pen and
// accent brush stay set afterwards, so callers choose their own before drawing more.
void camera_body(QPainter& p, const QRectF& r) {
    p.setPen(QPen(kInk, 2.5));
    p.setBrush(kPaper);
    QRectF body(r.left(), r.top() + r.height() * 0.22, r.width(), r.height() * 0.78);
    p.drawRoundedRect(body, 5, 5);
    p.drawRect(QRectF(r.left() + r.width() * 0.3, r.top(), r.width() * 0.4, r.height() * 0.22));
    p.setBrush(kAccent);
    const QPointF centre = body.center();
    const double radius = body.height() * 0.32;
    p.drawEllipse(centre, radius, radius);
}

// Runs draw at once on a fresh canvas and writes the result; the file format follows from the
// suffix in name. Opaque icons get a white ground and no alpha channel, the others a transparent
// one. The folder must already exist, since saving does not create it.
void save(const QString& folder, const char* name, const painter_fn& draw, bool opaque = false) {
    QImage image(kSize, kSize, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the ground must be filled before anything is drawn
    // on it.
    image.fill(opaque ? QColor(Qt::white) : QColor(Qt::transparent));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    // Painting has to end before the image is saved, so that the file holds the finished drawing.
    p.end();
    image.save(folder + "/" + name);
}

void triangle(QPainter& p, bool outline) {
    QPainterPath path;
    path.moveTo(14, 9);
    path.lineTo(40, 24);
    path.lineTo(14, 39);
    path.closeSubpath();
    p.setPen(QPen(kGo.darker(130), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without a brush just the darker edge is drawn and the ground shows through the inside.
    p.setBrush(outline ? QBrush(Qt::NoBrush) : QBrush(kGo));
    p.drawPath(path);
}

void square(QPainter& p, bool outline) {
    p.setPen(QPen(kStop.darker(130), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(outline ? QBrush(Qt::NoBrush) : QBrush(kStop));
    // Spans 11 to 37 on both axes, which centres it on 24.
    p.drawRoundedRect(QRectF(11, 11, 26, 26), 3, 3);
}

void gear(QPainter& p) {
    p.setPen(QPen(kInk, 2));
    p.setBrush(kAccent);
    QPainterPath path;
    const int teeth = 8;
    // Sixteen points, 22.5 degrees apart, alternate between radius 20 and 15 to form eight teeth.
    // Point 0 lies at (44, 24), point 1 at about (37.9, 29.7).
    for (int n = 0; n < teeth * 2; ++n) {
        const double angle = n * M_PI / teeth;
        const double radius = (n % 2 == 0) ? 20.0 : 15.0;
        const QPointF point(24 + radius * std::cos(angle), 24 + radius * std::sin(angle));
        // A new path starts at (0, 0), so the first point must be a move; a line would add a
        // stroke from the corner.
        n == 0 ? path.moveTo(point) : path.lineTo(point);
    }
    path.closeSubpath();
    p.drawPath(path);
    // The hub is painted over the gear in the paper colour, not cut out, so it stays opaque on a
    // transparent ground.
    p.setBrush(kPaper);
    p.drawEllipse(QPointF(24, 24), 6, 6);
}

void chevron(QPainter& p, bool right) {
    p.setPen(QPen(kInk, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    // The two directions mirror each other about x = 24: 32 becomes 16 and 18 becomes 30.
    const double tip = right ? 32 : 16;
    const double tail = right ? 18 : 30;
    path.moveTo(tail, 10);
    path.lineTo(tip, 24);
    path.lineTo(tail, 38);
    p.drawPath(path);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt needs the application object before fonts can be used, as the digit in one icon does.
    QGuiApplication application(argc, argv);
    // Without an argument the icons go to the current directory.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");

    save(folder, "main_widget_icon.png", [](QPainter& p) {
        // A frame grabber card with a lens on its bracket.
        p.setPen(QPen(kInk, 2.5));
        p.setBrush(kInk);
        p.drawRoundedRect(QRectF(4, 12, 40, 24), 4, 4);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(17, 24), 8, 8);
        p.setBrush(kPaper);
        p.drawEllipse(QPointF(17, 24), 3, 3);
        p.setPen(QPen(QColor(0xe0, 0xb0, 0x30), 2));
        // Four contacts at x = 28, 32, 36 and 40, starting at y = 38, just below the card's lower
        // edge at 36.
        for (int x = 28; x <= 40; x += 4) {
            p.drawLine(QPointF(x, 38), QPointF(x, 43));
        }
    });
    save(folder, "render_widget_icon.png", [](QPainter& p) {
        // A monitor showing a picture.
        p.setPen(QPen(kInk, 2.5));
        p.setBrush(kPaper);
        p.drawRoundedRect(QRectF(4, 6, 40, 28), 3, 3);
        p.drawLine(QPointF(24, 34), QPointF(24, 41));
        p.drawLine(QPointF(14, 42), QPointF(34, 42));
        // Turning the pen off keeps the stand's ink outline from being drawn round the hills.
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        QPainterPath hills;
        hills.moveTo(8, 30);
        hills.lineTo(18, 18);
        hills.lineTo(26, 26);
        hills.lineTo(32, 20);
        hills.lineTo(40, 30);
        hills.closeSubpath();
        p.drawPath(hills);
    });
    save(folder, "shot_file.png", [](QPainter& p) {
        // A camera above a disk.
        camera_body(p, QRectF(6, 4, 28, 24));
        p.setPen(QPen(kInk, 2));
        p.setBrush(kAccent.lighter(140));
        // The disk's top edge at y = 28 meets the bottom of the camera's rectangle, 4 + 24.
        p.drawRect(QRectF(24, 28, 18, 16));
        p.setBrush(kPaper);
        p.drawRect(QRectF(28, 28, 10, 6));
    });
    save(folder, "shot_one.png", [](QPainter& p) {
        camera_body(p, QRectF(4, 8, 40, 32));
        // Text is drawn with the pen, so this sets the digit's colour; the width has no effect on
        // it.
        p.setPen(QPen(kPaper, 3));
        QFont font;
        // A size in pixels keeps the digit the same whatever the screen resolution, unlike a size
        // in points.
        font.setPixelSize(14);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRectF(4, 18, 40, 28), Qt::AlignCenter, "1");
    });
    // Draws from back to front: two sheets, then the camera over them, so the order decides what
    // is hidden. The running state adds a red dot spanning 32 to 46 on both axes, which overlaps
    // the camera's corner and still fits the canvas.
    auto stacked = [](QPainter& p, bool running) {
        p.setPen(QPen(kInk, 2));
        p.setBrush(kPaper.darker(110));
        p.drawRoundedRect(QRectF(14, 4, 30, 22), 3, 3);
        p.drawRoundedRect(QRectF(9, 10, 30, 22), 3, 3);
        camera_body(p, QRectF(4, 16, 30, 28));
        if (running) {
            p.setPen(Qt::NoPen);
            p.setBrush(kStop);
            p.drawEllipse(QPointF(39, 39), 7, 7);
        }
    };
    // Capturing stacked by reference works because save calls the function before it returns and
    // does not keep it.
    save(folder, "cont_shot.png", [&](QPainter& p) { stacked(p, false); });
    save(folder, "cont_shot_click.bmp", [&](QPainter& p) { stacked(p, true); }, true);
    save(folder, "but_select.png", [](QPainter& p) {
        // A cross-hair.
        p.setPen(QPen(kInk, 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(24, 24), 14, 14);
        // Each arm runs from 4 to 16 pixels inwards, crossing the circle's edge at 10 and stopping
        // 8 short of the centre, which leaves a gap round the dot of radius 3.
        p.drawLine(QPointF(24, 4), QPointF(24, 16));
        p.drawLine(QPointF(24, 32), QPointF(24, 44));
        p.drawLine(QPointF(4, 24), QPointF(16, 24));
        p.drawLine(QPointF(32, 24), QPointF(44, 24));
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(24, 24), 3, 3);
    });
    save(folder, "start_stream_icon.png", [](QPainter& p) { triangle(p, false); });
    save(folder, "start_stream_icon2.png", [](QPainter& p) { triangle(p, true); });
    save(folder, "stop_stream_icon.png", [](QPainter& p) { square(p, false); });
    save(folder, "stop_stream_icon2.png", [](QPainter& p) { square(p, true); });
    save(folder, "config_widget_icon.png", [](QPainter& p) { gear(p); });
    save(folder, "button_next_page.png", [](QPainter& p) { chevron(p, true); });
    save(folder, "button_prev_page.png", [](QPainter& p) { chevron(p, false); });
    save(folder, "preview_window.png", [](QPainter& p) {
        // A gallery of thumbnails.
        p.setPen(QPen(kInk, 2));
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 2; ++col) {
                // Tiles of 18 pixels at a pitch of 20 leave gaps of 2; equal row and column picks
                // the diagonal for the accent colour.
                p.setBrush(row == col ? kAccent : kPaper);
                p.drawRoundedRect(QRectF(5 + col * 20, 5 + row * 20, 18, 18), 2, 2);
            }
        }
    });
    return 0;
}
