// The library with a real context (Xvfb with Mesa): set-up of every format code, argument checks, drawing
// into a framebuffer object and freeing with the context current.
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>

#include "frame_painter.h"
#include "videorender/jx_video_render.h"

namespace {

// Every code here must be known to layout_of, since the ASSERT_TRUE in the loop below ends the
// whole test at the first unknown one. Neighbours such as 200 and 206 are left out on purpose:
// RefusesBadRecords expects them to be refused.
const int32_t all_codes[] = {1, 2, 3, 4, 10, 21, 22, 23, 24, 51, 101, 102, 103, 104, 105,
                             201, 202, 203, 204, 205, 301, 302, 303, 304, 305,
                             401, 402, 403, 404, 405, 501, 502, 503, 504, 505};

// Gives each test its own context, current on an offscreen surface, because the library works on
// whatever context is current. Where no context can be had, the tests are skipped rather than
// failed.
class VideoRenderGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The surface has to exist before makeCurrent can use it. A skip raised in SetUp also
        // keeps the test body from running.
        surface_.create();
        if (!context_.create() || !context_.makeCurrent(&surface_))
            GTEST_SKIP() << "no OpenGL context on this display";
    }
    void TearDown() override { context_.doneCurrent(); }

    // The record starts zeroed, so a test that sets no overlay fields passes a null picture of
    // size 0 by 0.
    JXRenderInitInfo info(int32_t code, int w, int h)
    {
        JXRenderInitInfo i{};
        i.flags = 1;
        i.format = code;
        i.width = w;
        i.height = h;
        i.option_a = 1;
        i.option_b = 2;
        i.option_c = 2;
        return i;
    }

    // Declared before the context so that it is destroyed after it.
    QOffscreenSurface surface_;
    QOpenGLContext context_;
};

}  // namespace

// The 7 x 5 frame is odd on purpose. At one byte per pixel it is 35 tightly packed bytes, while
// GL's default unpack alignment of 4 would step 8 bytes per row and read up to byte 39, past the
// end of the buffer.
TEST_F(VideoRenderGl, EveryFormatCodeSetsUpAndDraws)
{
    QOpenGLFramebufferObject fbo(16, 8);
    for (int32_t code : all_codes) {
        SCOPED_TRACE(code);
        jxrender::format_layout layout;
        ASSERT_TRUE(jxrender::layout_of(code, layout));
        const JXRenderHandle h = JXCreateVideoRender();
        JXRenderInitInfo i = info(code, 7, 5);
        ASSERT_EQ(JXInitRender(h, &i, 0, true), JX_RENDER_OK);
        std::vector<uint8_t> frame(7 * 5 * layout.bytes_per_pixel, 0x55);
        JXRenderView view{16, 8, 7, 5, {0, 40, 40, 0}, {0.0f, 1.0f, 1.0f}};
        EXPECT_EQ(JXRenderFrame(h, frame.data(), &view, 0, fbo.handle(), false), JX_RENDER_OK);
        EXPECT_EQ(JXDestoryFrameBuffer(h), JX_RENDER_OK);
        // The GL objects are already freed by the call above, so this one only has the handle to
        // remove.
        EXPECT_EQ(JXDestoryVideoRender(h), JX_RENDER_OK);
    }
    // GL keeps an error flag until it is read, so one check covers the whole loop. It does not
    // tell which code raised the error; the trace is out of scope here.
    EXPECT_EQ(context_.functions()->glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(VideoRenderGl, RefusesBadRecords)
{
    const JXRenderHandle h = JXCreateVideoRender();
    // The first four rows have a bad code with a good size, the last three a good code with a bad
    // size. 32769 is one above the largest edge.
    const struct { int32_t code, w, h; } bad[] = {{0, 4, 4}, {999, 4, 4}, {206, 4, 4}, {200, 4, 4}, {101, 0, 4},
                                                  {101, 4, -1}, {101, 32769, 4}};
    for (const auto& b : bad) {
        JXRenderInitInfo i = info(b.code, b.w, b.h);
        EXPECT_EQ(JXInitRender(h, &i, 0, true), JX_RENDER_BAD_ARGUMENT) << b.code << " " << b.w << "x" << b.h;
    }
    // The same handle is used again: refused records must not stop a later good one from being
    // accepted.
    JXRenderInitInfo i = info(JX_FMT_MONO8, 4, 4);
    ASSERT_EQ(JXInitRender(h, &i, 0, true), JX_RENDER_OK);
    const uint8_t frame[16] = {};
    // The view record holds the view size first, then the frame size. Here the frame is given as 5
    // x 4 although 4 x 4 was set up.
    JXRenderView other_size{8, 8, 5, 4, {}, {}};
    EXPECT_EQ(JXRenderFrame(h, frame, &other_size, 0, 0, false), JX_RENDER_BAD_ARGUMENT);
    JXRenderView empty_view{0, 8, 4, 4, {}, {}};
    EXPECT_EQ(JXRenderFrame(h, frame, &empty_view, 0, 0, false), JX_RENDER_BAD_ARGUMENT);
    JXRenderView view{8, 8, 4, 4, {}, {}};
    EXPECT_EQ(JXRenderFrame(h, nullptr, &view, 0, 0, false), JX_RENDER_BAD_ARGUMENT);
    // Freeing the GL objects keeps the handle valid but undoes the set-up, so the next draw
    // reports not ready instead of a bad handle.
    JXDestoryFrameBuffer(h);
    EXPECT_EQ(JXRenderFrame(h, frame, &view, 0, 0, false), JX_RENDER_NOT_READY);
    JXDestoryVideoRender(h);
}

TEST_F(VideoRenderGl, DrawsScaledIntoTheGivenFramebufferAndRestoresState)
{
    // A 2 x 2 Mono8 frame drawn into an 8 x 4 framebuffer object: each sample covers 4 x 2 pixels; row 0 at the top.
    QOpenGLFramebufferObject fbo(8, 4);
    const JXRenderHandle h = JXCreateVideoRender();
    JXRenderInitInfo i = info(JX_FMT_MONO8, 2, 2);
    ASSERT_EQ(JXInitRender(h, &i, 0, true), JX_RENDER_OK);
    const uint8_t frame[4] = {10, 20, 30, 40};
    JXRenderView view{8, 4, 2, 2, {0, 40, 40, 0}, {0.0f, 1.0f, 1.0f}};
    ASSERT_EQ(JXRenderFrame(h, frame, &view, 0, fbo.handle(), false), JX_RENDER_OK);
    const QImage image = fbo.toImage().convertToFormat(QImage::Format_RGB32);
    // One pixel is checked in each sample's block. Pixel (7, 1) lies in column 7 / 4 = 1 and row 1
    // / 2 = 0, which is sample 1 with value 20; toImage has already turned GL's bottom-up rows
    // over.
    EXPECT_EQ(image.pixel(0, 0), qRgb(10, 10, 10));
    EXPECT_EQ(image.pixel(7, 1), qRgb(20, 20, 20));
    EXPECT_EQ(image.pixel(3, 2), qRgb(30, 30, 30));
    EXPECT_EQ(image.pixel(4, 3), qRgb(40, 40, 40));

    QOpenGLFunctions& gl = *context_.functions();
    // Start values differ from the expected ones, so a query that writes nothing cannot pass. The
    // expected values are GL's defaults, which a draw has to leave behind for the caller's own GL
    // code.
    GLint program = -1, texture = -1, buffer = -1, alignment = 0;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    gl.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(texture, 0);
    EXPECT_EQ(buffer, 0);
    EXPECT_EQ(alignment, 4);
    EXPECT_FALSE(gl.glIsEnabled(GL_BLEND));
    JXDestoryVideoRender(h);
}

TEST_F(VideoRenderGl, OverlayPictureIsCopiedAtSetUp)
{
    // A 2 x 2 overlay of opaque blue (bytes B, G, R, A) over a black frame, covering the whole view.
    QOpenGLFramebufferObject fbo(4, 4);
    const JXRenderHandle h = JXCreateVideoRender();
    // On the heap, so that the reset below really frees the bytes and an address sanitizer would
    // catch a later read of them.
    auto osd = std::make_unique<uint8_t[]>(16);
    for (int k = 0; k < 4; ++k) {
        osd[4 * k] = 255;
        osd[4 * k + 1] = 0;
        osd[4 * k + 2] = 0;
        osd[4 * k + 3] = 255;
    }
    JXRenderInitInfo i = info(JX_FMT_MONO8, 4, 4);
    i.osd_image = osd.get();
    i.osd_width = 2;
    i.osd_height = 2;
    ASSERT_EQ(JXInitRender(h, &i, 0, true), JX_RENDER_OK);
    osd.reset();   // the caller may free it after set-up
    JXOSDSetShow(h, true);
    // With these values the overlay covers the whole view, which the loop over all 16 pixels
    // relies on.
    JXOSDSetPos(h, 0.0f, 0.0f, 2.0f, 2.0f);
    const uint8_t frame[16] = {};
    JXRenderView view{4, 4, 4, 4, {}, {}};
    ASSERT_EQ(JXRenderFrame(h, frame, &view, 0, fbo.handle(), false), JX_RENDER_OK);
    const QImage image = fbo.toImage().convertToFormat(QImage::Format_RGB32);
    // Black would mean that the overlay was not drawn, and red that the first and third bytes were
    // swapped.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(image.pixel(x, y), qRgb(0, 0, 255)) << x << "," << y;
    JXDestoryVideoRender(h);
}

TEST_F(VideoRenderGl, GlObjectsOfAnotherContextAreLeftToIt)
{
    const JXRenderHandle h = JXCreateVideoRender();
    JXRenderInitInfo i = info(JX_FMT_MONO8, 4, 4);
    ASSERT_EQ(JXInitRender(h, &i, 0, true), JX_RENDER_OK);
    // Created without sharing, so its object names are separate: the same number may name a
    // different object here, and deleting by number could hit the wrong one.
    QOpenGLContext other;
    ASSERT_TRUE(other.create());
    ASSERT_TRUE(other.makeCurrent(&surface_));
    const uint8_t frame[16] = {};
    JXRenderView view{4, 4, 4, 4, {}, {}};
    EXPECT_EQ(JXRenderFrame(h, frame, &view, 0, 0, false), JX_RENDER_NO_CONTEXT);
    // The first call cannot delete the objects from here, so it reports that and forgets them.
    // That is why the second call finds nothing to do and succeeds.
    EXPECT_EQ(JXDestoryFrameBuffer(h), JX_RENDER_NO_CONTEXT);
    EXPECT_EQ(JXDestoryFrameBuffer(h), JX_RENDER_OK);   // nothing left: safe twice
    other.doneCurrent();
    // The fixture's context is made current again before the handle goes and TearDown runs.
    ASSERT_TRUE(context_.makeCurrent(&surface_));
    JXDestoryVideoRender(h);
}

// Sanitizer builds: Mesa's driver and the X11 platform's D-Bus connection keep one-time allocations until the
// process ends (stacks through modules without symbols, so they cannot be suppressed one by one). Leak checking
// is left to the tests without an OpenGL driver; address and undefined-behaviour checks stay on.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    // Qt needs the application object before any surface or context is created, and it must
    // outlive them; the fixtures live only inside RUN_ALL_TESTS.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
