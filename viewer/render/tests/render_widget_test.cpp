// The software renderer as a widget: painting, events and the frame hand-over from the display thread.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include "render_reference.h"
#include "vantio_render/gdi_render.h"
#include "vantio_render/pixel_formats.h"
#include "vtvw_log.h"

namespace {

// Counts the events the base class handles, to see which ones the renderer passes on.
class counting_render : public CJXGdiRender {
public:
    using CJXGdiRender::CJXGdiRender;
    int shows = 0, resizes = 0, paints = 0;

protected:
    void showEvent(QShowEvent* e) override
    {
        ++shows;
        CJXGdiRender::showEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override
    {
        ++resizes;
        CJXGdiRender::resizeEvent(e);
    }
    void paintEvent(QPaintEvent* e) override
    {
        ++paints;
        CJXGdiRender::paintEvent(e);
    }
};

class wheel_counter : public QWidget {
public:
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent* e) override
    {
        ++wheels;
        e->accept();
    }
};

void send_wheel(QWidget* target)
{
    QWheelEvent wheel(QPointF(5, 5), target->mapToGlobal(QPoint(5, 5)), QPoint(0, 0), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

// The reference picture: the whole converted frame made a pixmap and drawn scaled into the view.
QImage whole_frame_drawn(const QImage& whole, QSize view)
{
    if (whole.isNull())
        return {};
    QPixmap target(view);
    target.fill(Qt::black);
    QPainter painter(&target);
    const QPixmap picture = QPixmap::fromImage(whole);
    painter.drawPixmap(QRect(QPoint(0, 0), view), picture, picture.rect());
    painter.end();
    return target.toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(SoftwareRenderer, Mono12FullScaleIsPaintedAs16BitGrey65520)
{
    CJXGdiRender r("Mono12", 2, 1);
    const uint16_t frame[2] = {4095, 0};
    r.render(frame, sizeof frame);
    const QImage image = r.current_image();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_Grayscale16);
    EXPECT_EQ(image.pixelColor(0, 0).rgba64().red(), 65520);
    EXPECT_EQ(image.pixelColor(1, 0).rgba64().red(), 0);
    EXPECT_EQ(r.objectName(), "GDIRender");
}

TEST(SoftwareRenderer, ColourFormatsShowTheRightColours)
{
    // One pixel of pure red in each byte order, followed by a green one.
    const struct { const char* name; std::vector<uint8_t> frame; } cases[] = {
        {"BGR8", {0, 0, 255, 0, 255, 0}},
        {"BGR8Packed", {0, 0, 255, 0, 255, 0}},
        {"RGBa8", {255, 0, 0, 255, 0, 255, 0, 255}},
        {"BGRa8", {0, 0, 255, 255, 0, 255, 0, 255}},
        {"RGB10", {0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJXGdiRender r(c.name, 2, 1);
        r.render(c.frame.data(), c.frame.size());
        const QImage image = r.current_image().convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
        EXPECT_EQ(image.pixel(1, 0), qRgb(0, 255, 0));
    }
}

TEST(SoftwareRenderer, OddWidthBgr8PaintsWithoutShear)
{
    // 1001 pixels a row: rows are packed (3003 bytes), not padded to 4 bytes.
    const int w = 1001, h = 3;
    std::vector<uint8_t> frame(w * h * 3, 0);
    for (int y = 0; y < h; ++y) {   // the last pixel of each row is red, the first blue
        frame[(y * w + w - 1) * 3 + 2] = 255;
        frame[(y * w) * 3] = 255;
    }
    CJXGdiRender r("BGR8", w, h);
    r.render(frame.data(), frame.size());
    const QImage image = r.current_image().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(image.pixel(w - 1, y), qRgb(255, 0, 0)) << y;
        EXPECT_EQ(image.pixel(0, y), qRgb(0, 0, 255)) << y;
        EXPECT_EQ(image.pixel(1, y), qRgb(0, 0, 0)) << y;
    }
}

TEST(SoftwareRenderer, PaintsTheFrameScaledToTheWidget)
{
    CJXGdiRender r("Mono8", 2, 2);
    const uint8_t frame[4] = {0, 255, 255, 0};
    r.resize(40, 20);
    r.render(frame, sizeof frame);
    const QImage shot = r.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(40, 20));
    EXPECT_EQ(shot.pixel(5, 5), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(35, 5), qRgb(255, 255, 255));
    EXPECT_EQ(shot.pixel(5, 15), qRgb(255, 255, 255));
    EXPECT_EQ(shot.pixel(35, 15), qRgb(0, 0, 0));
}

// The picture a paint draws is the whole converted frame drawn scaled into the widget (the way the renderer
// painted before it converted only what it shows): pixel for pixel, for every name, zoomed in (100 % and up,
// with odd factors) and out, whole and in a part that a scrolled window shows.
TEST(SoftwareRenderer, PaintsThePartItShowsExactlyAsTheWholeFrameDrawnScaled)
{
    const struct { int w, h; } frames[] = {{37, 23}, {36, 22}, {5, 4}, {2, 2}};
    const double scales[] = {1.0, 1.5, 2.11, 10.0, 0.5, 0.18, 0.89};
    for (const char* name : render_ref::all_names) {
        if (vantio_render::software_format(name).converter == vantio_render::converter_kind::none)
            continue;
        for (const auto& f : frames) {
            const auto frame = render_ref::test_frame(name, f.w, f.h, uint32_t(f.w * 3 + f.h));
            CJXGdiRender r(name, f.w, f.h);
            r.render(frame.data(), frame.size());
            for (double scale : scales) {
                const QSize view(std::max(1, int(f.w * scale)), std::max(1, int(f.h * scale)));
                SCOPED_TRACE(std::string(name) + " " + std::to_string(f.w) + "x" + std::to_string(f.h) + " in " +
                             std::to_string(view.width()) + "x" + std::to_string(view.height()));
                r.resize(view);
                const QImage reference = whole_frame_drawn(r.current_image(), view);
                ASSERT_FALSE(reference.isNull());
                const QRect part(view.width() / 3, view.height() / 4, std::max(1, view.width() / 2),
                                 std::max(1, view.height() / 2));
                for (const QRect& shown : {QRect(QPoint(0, 0), view), part}) {
                    const QImage painted = r.grab(shown).toImage().convertToFormat(QImage::Format_RGB32);
                    ASSERT_EQ(painted.size(), shown.size());
                    for (int y = 0; y < shown.height(); ++y)
                        for (int x = 0; x < shown.width(); ++x)
                            ASSERT_EQ(painted.pixel(x, y), reference.pixel(shown.x() + x, shown.y() + y))
                                << "view pixel " << shown.x() + x << "," << shown.y() + y;
                }
            }
        }
    }
}

// A large frame: the part a fitted window shows is one image pixel per view pixel, and a part of a zoomed-in
// window shows the frame pixels under it.
TEST(SoftwareRenderer, ShownPartsOfALargeFrameFitAndZoomedIn)
{
    const int w = 4096, h = 3072;
    std::vector<uint8_t> frame(std::size_t(w) * h);
    for (std::size_t k = 0; k < frame.size(); ++k)
        frame[k] = uint8_t(k * 2654435761u >> 24);
    CJXGdiRender r("BayerRG8", w, h);
    r.render(frame.data(), frame.size());
    r.resize(737, 553);   // fit into a 1024 x 620 window
    QImage part = r.shown_part(QRect(0, 0, 737, 553));
    EXPECT_EQ(part.size(), QSize(737, 553));
    r.resize(w * 4, h * 4);   // 400 %: a 1000 x 600 part shows 250 x 150 frame pixels
    part = r.shown_part(QRect(8000, 6000, 1000, 600));
    EXPECT_EQ(part.size(), QSize(1000, 600));
    const QImage whole = r.current_image();
    for (int y = 0; y < 600; y += 7)
        for (int x = 0; x < 1000; x += 3)
            ASSERT_EQ(part.pixel(x, y), whole.pixel((8000 + x) / 4, (6000 + y) / 4)) << x << "," << y;
}

TEST(SoftwareRenderer, UnknownFormatsAndShortFramesPaintNothing)
{
    const std::vector<uint8_t> frame(64 * 64 * 3, 0x00);   // black: any painted pixel would show
    struct { const char* name; uint64_t size; } cases[] = {
        {"Coord3D_ABC32f", frame.size()}, {"RGB8", frame.size()}, {"Mono8", 16 * 16 - 1}, {"BGR8", 16 * 16 * 3 - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        parent.setAutoFillBackground(true);
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, QColor(10, 200, 30));
        parent.setPalette(palette);
        parent.resize(16, 16);
        CJXGdiRender r(c.name, 16, 16, &parent);
        r.setGeometry(0, 0, 16, 16);
        r.render(frame.data(), c.size);
        EXPECT_TRUE(r.current_image().isNull());
        const QImage shot = parent.grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(shot.pixel(x, y), qRgb(10, 200, 30)) << x << "," << y;
    }
}

TEST(SoftwareRenderer, ZeroSizedFramesAreNeverDrawn)
{
    const uint8_t frame[16] = {};
    for (auto size : {QSize(0, 4), QSize(4, 0), QSize(-1, 4)}) {
        CJXGdiRender r("Mono8", size.width(), size.height());
        EXPECT_FALSE(r.can_draw());
        r.render(frame, sizeof frame);
        EXPECT_TRUE(r.current_image().isNull());
        r.grab();   // paints without reading anything
    }
}

TEST(SoftwareRenderer, WheelStopsAtThePictureButNotAtItsMargin)
{
    wheel_counter margin;
    margin.resize(200, 200);
    CJXGdiRender r("Mono8", 4, 4, &margin);
    r.setGeometry(50, 50, 100, 100);
    send_wheel(&r);
    EXPECT_EQ(margin.wheels, 0);
    send_wheel(&margin);
    EXPECT_EQ(margin.wheels, 1);
}

TEST(SoftwareRenderer, ShowResizePolishAndPaintReachTheWidget)
{
    counting_render r("Mono8", 4, 4);
    const uint8_t frame[16] = {};
    r.render(frame, sizeof frame);
    r.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&r, 10000));
    r.resize(300, 200);
    QTest::qWait(0);
    EXPECT_GE(r.shows, 1);
    EXPECT_GE(r.resizes, 1);
    EXPECT_TRUE(r.testAttribute(Qt::WA_WState_Polished));
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.paints > 0; }, 10000));
}

TEST(SoftwareRenderer, EnterAndLeaveTrackTheMouse)
{
    CJXGdiRender r("Mono8", 4, 4);
    EXPECT_FALSE(r.mouse_inside());
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&r, &enter);
    EXPECT_TRUE(r.mouse_inside());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&r, &leave);
    EXPECT_FALSE(r.mouse_inside());
}

TEST(SoftwareRenderer, RenderFromTheDisplayThreadRepaintsOnTheGuiThread)
{
    counting_render r("Mono8", 4, 4);
    r.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&r, 10000));
    QTest::qWait(0);
    const int before = r.paints;
    const uint8_t frame[16] = {};
    std::thread display([&] { r.render(frame, sizeof frame); });
    display.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.paints > before; }, 10000));
}

TEST(SoftwareRenderer, FramePointerAndSizeAreHandedOverTogether)
{
    // Two frames: a whole one and a tiny one whose size says so. A painter that paired the whole frame's size
    // with the tiny buffer would read past it (the sanitizer build catches that); a painter that paired the
    // tiny size with the whole buffer would refuse it. Either mix shows as a wrong picture here.
    const int w = 64, h = 64;
    std::vector<uint8_t> whole(w * h, 200);
    auto tiny = std::make_unique<uint8_t[]>(1);
    tiny[0] = 1;
    CJXGdiRender r("Mono8", w, h);
    std::atomic<bool> stop{false};
    std::thread display([&] {
        for (int k = 0; !stop.load(); ++k) {
            if (k % 2)
                r.render(whole.data(), whole.size());
            else
                r.render(tiny.get(), 1);
        }
    });
    int whole_seen = 0;
    for (int k = 0; k < 2000; ++k) {
        const QImage image = r.current_image();
        if (image.isNull())
            continue;
        ++whole_seen;
        ASSERT_EQ(image.bits()[0], 200);
        ASSERT_EQ(image.constBits()[w * h - 1], 200);
    }
    stop = true;
    display.join();
    QCoreApplication::removePostedEvents(&r);
    SUCCEED() << whole_seen << " whole frames seen";
}

TEST(SoftwareRenderer, UnknownFormatIsLoggedUnderTheRenderersModule)
{
    log_set_print_level(log_register_module("vtvw_uir"), VTVW_LOG_DBG);
    ::testing::internal::CaptureStdout();
    CJXGdiRender r("Confetti8", 4, 4);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("pixel format Confetti8 is not drawn"), std::string::npos) << out;
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
