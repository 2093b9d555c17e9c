// The OpenGL displayer under Xvfb with Mesa, read back with grabFramebuffer and compared pixel by pixel with
// the software renderer's picture of the same frame (or, for names the software renderer does not draw, with
// a reference picture). Screenshots land in build/screenshots.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWheelEvent>

#include "render_reference.h"
#include "vantio_render/gdi_render.h"
#include "vantio_render/pixel_formats.h"
#include "vantio_render/video_displayer.h"

namespace {

QString screenshot_path(const std::string& file)
{
    const QString dir = QStringLiteral(CXP_BIN_DIR "/../screenshots");
    QDir().mkpath(dir);
    return dir + "/" + QString::fromStdString(file);
}

bool gl_available()
{
    return query_opengl_caps().valid;
}

// The displayer's picture of a frame in a view of view_w x view_h.
QImage draw_gl(const std::string& name, const void* frame, uint64_t size, int w, int h, int view_w, int view_h,
               const std::function<void(CJXVideoDisplayer&)>& setup = {})
{
    CJXVideoDisplayer d(name.c_str(), w, h);
    d.resize(view_w, view_h);
    d.show();
    if (!QTest::qWaitForWindowExposed(&d, 10000))
        return {};
    if (setup)
        setup(d);
    d.render(frame, size);
    QCoreApplication::processEvents();
    return d.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
}

QImage draw_software(const std::string& name, const void* frame, uint64_t size, int w, int h, int view_w, int view_h)
{
    CJXGdiRender r(name.c_str(), w, h);
    r.resize(view_w, view_h);
    r.render(frame, size);
    return r.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Largest difference of one colour channel between the pictures, and where it is.
struct difference {
    int most = 0;
    int x = -1, y = -1;
    int pixels_over_one = 0;
};
difference compare(const QImage& a, const QImage& b)
{
    difference d;
    if (a.size() != b.size()) {
        d.most = 256;
        return d;
    }
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int m = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            if (m > 1)
                ++d.pixels_over_one;
            if (m > d.most) {
                d.most = m;
                d.x = x;
                d.y = y;
            }
        }
    return d;
}

std::string describe(const difference& d, const QImage& a, const QImage& b)
{
    if (d.x < 0)
        return "sizes differ";
    char text[160];
    std::snprintf(text, sizeof text, "most %d at (%d,%d): opengl %08x other %08x; %d pixels over 1", d.most, d.x,
                  d.y, a.pixel(d.x, d.y), b.pixel(d.x, d.y), d.pixels_over_one);
    return text;
}

class OpenGlDisplayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gl_available())
            GTEST_SKIP() << "no OpenGL context on this display";
    }
};

}  // namespace

// Every name at 1:1 in an odd and an even size, and scaled up 2x: the OpenGL picture equals the software
// renderer's within one grey level (the 16-bit pictures round to 8 bits in two places).
TEST_F(OpenGlDisplayer, DrawsEveryFormatLikeTheSoftwareRenderer)
{
    const struct { int w, h, scale; } sizes[] = {{37, 23, 1}, {36, 22, 1}, {19, 13, 2}};
    for (const char* name : render_ref::all_names) {
        const bool software = vantio_render::software_format(name).converter != vantio_render::converter_kind::none;
        for (const auto& s : sizes) {
            if (!software && s.scale != 1)
                continue;
            SCOPED_TRACE(std::string(name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " x" +
                         std::to_string(s.scale));
            const auto frame = render_ref::test_frame(name, s.w, s.h, uint32_t(s.w * 7 + s.h));
            const int vw = s.w * s.scale, vh = s.h * s.scale;
            const QImage gl = draw_gl(name, frame.data(), frame.size(), s.w, s.h, vw, vh);
            ASSERT_FALSE(gl.isNull());
            const QImage other = software ? draw_software(name, frame.data(), frame.size(), s.w, s.h, vw, vh)
                                          : render_ref::display_reference(name, frame, s.w, s.h);
            // An odd-width YUV 4:2:2 row ends in half a pair: its last pixel has no V sample of its own (OpenCV
            // takes the next row's), so that column is left out.
            const bool half_pair = std::string(name) == "YUV422_8" && s.w % 2;
            const QRect rect(0, 0, vw - (half_pair ? 1 : 0), vh);
            const difference d = compare(gl.copy(rect), other.copy(rect));
            EXPECT_LE(d.most, 1) << describe(d, gl.copy(rect), other.copy(rect));
        }
    }
}

// A test chart per name at 320 x 240: the pictures saved for people to look at, compared as above.
TEST_F(OpenGlDisplayer, DrawsTheTestChartOfEveryFormat)
{
    const int w = 320, h = 240;
    for (const char* name : render_ref::all_names) {
        SCOPED_TRACE(name);
        const bool software = vantio_render::software_format(name).converter != vantio_render::converter_kind::none;
        const auto frame = render_ref::chart_frame(name, w, h);
        const QImage gl = draw_gl(name, frame.data(), frame.size(), w, h, w, h);
        ASSERT_FALSE(gl.isNull());
        const QImage other = software ? draw_software(name, frame.data(), frame.size(), w, h, w, h)
                                      : render_ref::display_reference(name, frame, w, h);
        gl.save(screenshot_path(std::string("render_chart_") + name + "_opengl.png"));
        other.save(screenshot_path(std::string("render_chart_") + name + (software ? "_software.png" : "_reference.png")));
        const difference d = compare(gl, other);
        EXPECT_LE(d.most, 1) << describe(d, gl, other);
    }
}

// Zoomed in and out by factors that put view pixel centres exactly on frame pixel borders (50 %, 150 %) and
// by uneven ones: both renderers pick the same frame pixel for every view pixel.
TEST_F(OpenGlDisplayer, ZoomedPicturesMatchTheSoftwareRenderer)
{
    const struct { int w, h, vw, vh; } zooms[] = {
        {40, 30, 20, 15}, {37, 23, 55, 34}, {40, 30, 30, 22}, {100, 60, 33, 20}, {10, 6, 33, 23}};
    for (const char* name : render_ref::all_names) {
        if (vantio_render::software_format(name).converter == vantio_render::converter_kind::none)
            continue;
        for (const auto& z : zooms) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(z.w) + "x" + std::to_string(z.h) + " in " +
                         std::to_string(z.vw) + "x" + std::to_string(z.vh));
            const auto frame = render_ref::test_frame(name, z.w, z.h, uint32_t(z.vw));
            const QImage gl = draw_gl(name, frame.data(), frame.size(), z.w, z.h, z.vw, z.vh);
            const QImage sw = draw_software(name, frame.data(), frame.size(), z.w, z.h, z.vw, z.vh);
            const difference d = compare(gl, sw);
            EXPECT_LE(d.most, 1) << describe(d, gl, sw);
        }
    }
}

TEST_F(OpenGlDisplayer, LargeFrameZoomedToAWindowMatchesTheSoftwareRenderer)
{
    // A 2448 x 2048 sensor shown smaller and larger than itself (50 % and 150 % among them): the fixed-point
    // steps add up over thousands of pixels in both renderers alike.
    const int w = 2448, h = 2048;
    std::vector<uint8_t> frame(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame[std::size_t(y) * w + x] = uint8_t((x * 7) ^ (y * 13));
    for (QSize view : {QSize(1000, 837), QSize(1224, 1024), QSize(2600, 2100), QSize(3672, 3072)}) {
        SCOPED_TRACE(view.width());
        const QImage gl = draw_gl("Mono8", frame.data(), frame.size(), w, h, view.width(), view.height());
        const QImage sw = draw_software("Mono8", frame.data(), frame.size(), w, h, view.width(), view.height());
        const difference d = compare(gl, sw);
        EXPECT_EQ(d.most, 0) << describe(d, gl, sw);
    }
}

TEST_F(OpenGlDisplayer, EightBitFormatsMatchExactly)
{
    for (const char* name : {"Mono8", "BGR8", "RGBa8", "BGRa8", "BayerRG8", "BayerGB8", "BayerGR8", "BayerBG8"}) {
        SCOPED_TRACE(name);
        const auto frame = render_ref::test_frame(name, 33, 17, 3);
        const QImage gl = draw_gl(name, frame.data(), frame.size(), 33, 17, 33, 17);
        const QImage sw = draw_software(name, frame.data(), frame.size(), 33, 17, 33, 17);
        const difference d = compare(gl, sw);
        EXPECT_EQ(d.most, 0) << describe(d, gl, sw);
    }
}

TEST_F(OpenGlDisplayer, NameOutsideTheTableIsDrawnAsMono8)
{
    const auto frame = render_ref::test_frame("Mono8", 21, 9, 11);
    CJXVideoDisplayer d("Confetti8", 21, 9);
    EXPECT_EQ(d.format_code(), 101);
    const QImage gl = draw_gl("Confetti8", frame.data(), frame.size(), 21, 9, 21, 9);
    const QImage sw = draw_software("Mono8", frame.data(), frame.size(), 21, 9, 21, 9);
    EXPECT_EQ(compare(gl, sw).most, 0);
}

TEST_F(OpenGlDisplayer, ShortFrameIsNotDrawn)
{
    const auto frame = render_ref::test_frame("BGR8", 16, 8, 1);
    const std::vector<uint8_t> white(frame.size(), 0xFF);
    const QImage gl = draw_gl("BGR8", white.data(), white.size() - 1, 16, 8, 16, 8);
    ASSERT_FALSE(gl.isNull());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(gl.pixel(x, y), qRgb(0, 0, 0)) << x << "," << y;
}

TEST_F(OpenGlDisplayer, FocusOverlayIsDrawnAtItsPlaceWhenShown)
{
    // A grey 256 x 192 picture; the overlay's centre in the middle of the picture.
    const int w = 256, h = 192;
    std::vector<uint8_t> frame(w * h, 100);
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        bool reported = !shown;
        const QImage gl = draw_gl("Mono8", frame.data(), frame.size(), w, h, w, h, [&](CJXVideoDisplayer& d) {
            d.osd_show(shown);
            reported = d.osd_is_show();
            float x, y, sx, sy;
            d.osd_pos(x, y, sx, sy);
            d.set_osd_pos(0.0f, 0.0f, sx, sy);
        });
        EXPECT_EQ(reported, shown);
        gl.save(screenshot_path(shown ? "render_focus_overlay_on.png" : "render_focus_overlay_off.png"));
        // The 64 x 64 focus picture spans columns 96 .. 159 and rows 64 .. 127; its cross is two pixels wide
        // through its middle: columns 127, 128 and rows 95, 96.
        int red = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool on_cross = ((x == 127 || x == 128) && y >= 64 && y < 128) ||
                                      ((y == 95 || y == 96) && x >= 96 && x < 160);
                const QRgb want = shown && on_cross ? qRgb(255, 0, 0) : qRgb(100, 100, 100);
                if (gl.pixel(x, y) == qRgb(255, 0, 0))
                    ++red;
                ASSERT_EQ(gl.pixel(x, y), want) << x << "," << y;
            }
        EXPECT_EQ(red, shown ? 2 * 64 + 2 * 64 - 4 : 0);
    }
}

TEST_F(OpenGlDisplayer, OverlayMovesWithItsPosition)
{
    // x = -0.5, y = 0.5: a quarter of the picture from the left, three quarters from the top.
    const int w = 200, h = 160;
    std::vector<uint8_t> frame(w * h, 0);
    const QImage gl = draw_gl("Mono8", frame.data(), frame.size(), w, h, w, h, [&](CJXVideoDisplayer& d) {
        d.osd_show(true);
        d.set_osd_pos(-0.5f, 0.5f, 128.0f / w, 128.0f / h);
    });
    // Centre (50, 120): vertical bar at columns 49, 50; horizontal bar at rows 119, 120.
    EXPECT_EQ(gl.pixel(49, 100), qRgb(255, 0, 0));
    EXPECT_EQ(gl.pixel(50, 140), qRgb(255, 0, 0));
    EXPECT_EQ(gl.pixel(30, 119), qRgb(255, 0, 0));
    EXPECT_EQ(gl.pixel(70, 120), qRgb(255, 0, 0));
    EXPECT_EQ(gl.pixel(100, 80), qRgb(0, 0, 0));
}

TEST_F(OpenGlDisplayer, ResizeScalesTheOverlayToTheWidget)
{
    CJXVideoDisplayer d("Mono8", 64, 64);
    d.resize(640, 480);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 10000));
    d.grabFramebuffer();
    float x, y, sx, sy;
    d.osd_pos(x, y, sx, sy);
    EXPECT_FLOAT_EQ(sx, 0.2f);
    EXPECT_FLOAT_EQ(sy, 128.0f / 480.0f);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 0.0f);
}

namespace {
class counting_displayer : public CJXVideoDisplayer {
public:
    using CJXVideoDisplayer::CJXVideoDisplayer;
    int paints = 0;
    bool wheel_passed_on = false;

protected:
    void paintGL() override
    {
        ++paints;
        CJXVideoDisplayer::paintGL();
    }
    void wheelEvent(QWheelEvent* e) override
    {
        wheel_passed_on = true;
        e->ignore();
    }
};
}  // namespace

TEST_F(OpenGlDisplayer, RenderFromTheDisplayThreadRepaintsOnTheGuiThread)
{
    counting_displayer d("Mono8", 8, 8);
    d.resize(8, 8);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 10000));
    QTest::qWait(0);
    const int before = d.paints;
    const std::vector<uint8_t> frame(64, 77);
    std::thread display([&] { d.render(frame.data(), frame.size()); });
    display.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.paints > before; }, 10000));
    EXPECT_EQ(d.grabFramebuffer().convertToFormat(QImage::Format_RGB32).pixel(3, 3), qRgb(77, 77, 77));
}

TEST_F(OpenGlDisplayer, EventsReachTheBaseWidgetAndTheMouseIsTracked)
{
    counting_displayer d("Mono8", 8, 8);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&d, &enter);
    EXPECT_TRUE(d.mouse_inside());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&d, &leave);
    EXPECT_FALSE(d.mouse_inside());
    // Wheel events go on to the widget (and from there to the stream window's scroll area).
    QWheelEvent wheel(QPointF(2, 2), QPointF(2, 2), QPoint(0, 0), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&d, &wheel);
    EXPECT_TRUE(d.wheel_passed_on);
}

TEST_F(OpenGlDisplayer, OversizeFramesAndViewsAreNotSupported)
{
    const opengl_caps& caps = query_opengl_caps();
    ASSERT_GT(caps.max_texture_size, 0);
    EXPECT_TRUE(is_support_opengl(1920, 1080, 1920, 1080));
    EXPECT_FALSE(is_support_opengl(caps.max_texture_size + 1, 100, 100, 100));
    EXPECT_FALSE(is_support_opengl(100, caps.max_texture_size + 1, 100, 100));
    EXPECT_FALSE(is_support_opengl(100, 100, caps.max_viewport_width + 1, 100));
    EXPECT_FALSE(is_support_opengl(100, 100, 100, caps.max_viewport_height + 1));
    EXPECT_FALSE(is_support_opengl(0, 100, 100, 100));
    // The same limits with an old version text.
    opengl_caps old = caps;
    old.version = "2.0 Mesa";
    EXPECT_FALSE(is_support_opengl(old, 100, 100, 100, 100));
    // One context for the process: the second query hands back the same record.
    EXPECT_EQ(&query_opengl_caps(), &caps);
}

TEST_F(OpenGlDisplayer, RendererSwitchesFreeAndRebuildCleanly)
{
    // The stream window deletes one displayer and makes another at each switch; reparenting recreates the
    // context. Both keep drawing correctly.
    const auto frame = render_ref::test_frame("BayerRG12", 24, 16, 9);
    const QImage first = draw_gl("BayerRG12", frame.data(), frame.size(), 24, 16, 24, 16);
    QWidget holder;
    holder.resize(24, 16);
    auto d = std::make_unique<CJXVideoDisplayer>("BayerRG12", 24, 16);
    d->resize(24, 16);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get(), 10000));
    d->render(frame.data(), frame.size());
    d->grabFramebuffer();
    d->setParent(&holder);   // a new top-level: a new context
    d->move(0, 0);
    holder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder, 10000));
    d->show();
    d->render(frame.data(), frame.size());
    const QImage again = d->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    d.reset();
    EXPECT_EQ(compare(first, again).most, 0);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
