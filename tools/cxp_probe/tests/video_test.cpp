// The raw video classes under Xvfb: frames of each kind drawn over the window and read back with glReadPixels
// (grey levels, orientation, an odd width), and what deleting a render_video leaves.
#include "easy_opengl/video.h"

#include <ezgui/ezgui.h>
#include <ezgui/gl_loader.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gl_display.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each test gets a real window with a current OpenGL context, draws raw frames through
// render_video and reads single pixels back to compare them with the source samples. The window
// must exist before a render_video is made and must outlive it, since the GL objects belong to its
// context. No test swaps buffers, so the pixels are read from the frame just drawn.
class RawVideo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ezgui_testing::have_display())
            GTEST_SKIP() << "no display";
        ASSERT_EQ(window.create("raw video test", false, false, false), 0);
        // Pixel reads and the viewport count framebuffer pixels, which can differ from the window
        // size on a scaled display.
        glfwGetFramebufferSize(window.window, &fb_width, &fb_height);
        ezgui_gl.Viewport(0, 0, fb_width, fb_height);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there may be no window to
        // destroy.
        if (window.state != ezgui_window::no_window)
            window.destroy();
    }
    // The grey level drawn at the centre of texel (column, row) of a width x height frame (row 0 at the top).
    int grey_at(int column, int row, int width, int height)
    {
        // The half aims at the middle of the texel, away from its edges: with 1000 pixels for 5
        // columns, column 4 is sampled at x = 900.
        const int x = static_cast<int>((column + 0.5) * fb_width / width);
        const int y_top = static_cast<int>((row + 0.5) * fb_height / height);
        unsigned char pixel[4] = {};
        // OpenGL counts rows from the bottom, so the top-based y is mirrored; y_top 0 reads row
        // fb_height - 1.
        ezgui_gl.ReadPixels(x, fb_height - 1 - y_top, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        EXPECT_EQ(pixel[0], pixel[1]);
        EXPECT_EQ(pixel[1], pixel[2]);
        return pixel[0];
    }
    ezgui_window window;
    int fb_width = 0, fb_height = 0;
};

TEST_F(RawVideo, EightBitFrameOfAnOddWidthShowsEverySampleInPlace)
{
    // 5 x 3 bytes: rows of 5 bytes, not a multiple of 4.
    const int w = 5, h = 3;
    // Levels rise by 20 per column and 80 per row, so a flip or shift changes them. If rows were
    // taken as padded to 8 bytes, row 1 would start at byte 8 and show 150 instead of 90.
    std::vector<uint8_t> frame(w * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            frame[r * w + c] = static_cast<uint8_t>(r * 80 + c * 20 + 10);
    render_video video(0);
    window.begin_frame(0, 0, 0, 1);
    video.draw(frame.data(), w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            EXPECT_NEAR(grey_at(c, r, w, h), frame[r * w + c], 1) << "column " << c << " row " << r;
    std::vector<uint8_t> white(w * h, 255);
    // The same object draws a second frame of the same size; the last texel was 250 before, so 255
    // proves that the new data arrived.
    video.draw(white.data(), w, h);
    EXPECT_EQ(grey_at(4, 2, w, h), 255);
}

TEST_F(RawVideo, DeepSamplesAreScaledByTheirBitDepth)
{
    const struct {
        uint32_t depth;
        uint16_t top;   // the largest sample of the depth
        uint16_t half;
    } cases[] = {{10, 1023, 512}, {12, 4095, 2048}, {14, 16383, 8192}, {16, 65535, 32768}};
    // Samples sit in the low bits of 16-bit words. Unscaled, a 10-bit maximum of 1023 would show
    // as about grey 4 of 255.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const int32_t kind = video_kind_for_bit_depth(c.depth);
        render_video video(kind);
        // 3 x 2 samples of two bytes: rows of 6 bytes.
        const uint16_t frame[6] = {c.top, c.half, 0, 0, c.top, c.half};
        window.begin_frame(0, 0, 0, 1);
        video.draw(frame, 3, 2);
        EXPECT_GE(grey_at(0, 0, 3, 2), 254) << "the top of the range shows white";
        EXPECT_NEAR(grey_at(1, 0, 3, 2), 128, 2);
        EXPECT_EQ(grey_at(2, 0, 3, 2), 0);
        EXPECT_EQ(grey_at(0, 1, 3, 2), 0);
        EXPECT_GE(grey_at(1, 1, 3, 2), 254);
    }
    EXPECT_EQ(video_kind_for_bit_depth(8), 0);
    EXPECT_EQ(video_kind_for_bit_depth(9), 0);
    EXPECT_EQ(video_gain(7), 1.0f);
}

TEST_F(RawVideo, DeletingTheVideoRemovesItsObjectsAndLeavesTheUnpackStateAlone)
{
    // The names are copied out because they are checked after the object that holds them is gone.
    GLuint program = 0, vao = 0, vbo = 0, ebo = 0, texture = 0;
    {
        render_video video(1);
        const uint16_t frame[3] = {1, 2, 3};
        // Drawing comes before the checks because a generated texture name counts as a texture
        // only once it has been bound.
        video.draw(frame, 3, 1);
        program = *video.program;
        vao = video.vertex->VAO;
        vbo = video.vertex->VBO;
        ebo = video.vertex->EBO;
        texture = video.texture->texture0;
        EXPECT_TRUE(ezgui_gl.IsProgram(program));
        EXPECT_TRUE(ezgui_gl.IsTexture(texture));
        GLint alignment = 0, row_length = -1;
        ezgui_gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        ezgui_gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
        // These are OpenGL's defaults, so an upload of 6-byte rows must leave no changed setting
        // behind for other texture code.
        EXPECT_EQ(alignment, 4);
        EXPECT_EQ(row_length, 0);
    }
    // A deleted program that is still in use stays a program, so this also requires that it is no
    // longer current.
    EXPECT_FALSE(ezgui_gl.IsProgram(program));
    EXPECT_FALSE(ezgui_gl.IsVertexArray(vao));
    EXPECT_FALSE(ezgui_gl.IsBuffer(vbo));
    EXPECT_FALSE(ezgui_gl.IsBuffer(ebo));
    EXPECT_FALSE(ezgui_gl.IsTexture(texture));
    testing::internal::CaptureStdout();
    // With no GL error pending the check returns true and prints nothing, so drawing and deletion
    // raised none that is still queued.
    EXPECT_TRUE(gl_check_error("nothing", "here", 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
