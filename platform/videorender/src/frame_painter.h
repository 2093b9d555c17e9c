// One renderer of the library: the format's shader, the frame texture and the overlay.
// Used by one thread at a time (see the public header); the GL calls need the set-up context current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QOpenGLFunctions>

#include "videorender/jx_video_render.h"

class QOpenGLContext;

namespace jxrender {

// How a format code's frame becomes a texture and how its shader reads it.
enum class texture_layout { gray8, gray16, rgb8, rgba8, rgb16, luma_alpha8 };
enum class shader_kind { mono, colour, yuyv, bayer_bilinear, bayer_nearest };
enum class bayer_pattern { rg, bg, gb, gr };

struct format_layout {
    texture_layout texture;
    shader_kind kind;
    int shift = 0;          // left shift of each 16-bit sample before display (10-bit data: 6)
    bool swap_rb = false;   // samples stored B, G, R
    bayer_pattern pattern = bayer_pattern::rg;
    int bytes_per_pixel = 1;
};

// False for an unknown code.
bool layout_of(int32_t format, format_layout& out);

// Nearest-neighbour sampling of a frame edge of frame_size pixels onto view_size pixels: per view pixel, the
// frame pixel it shows. The view pixel's centre maps into the frame in 16.16 fixed point (as Qt's raster
// painter scales pixmaps), an exact border going to the pixel before it.
std::vector<uint16_t> sampling_map(int frame_size, int view_size);

// The fragment shader of a layout (GLSL 1.20); exposed for the library's own tests.
std::string fragment_shader_source(const format_layout& layout);

class frame_painter {
public:
    frame_painter() = default;
    frame_painter(const frame_painter&) = delete;
    frame_painter& operator=(const frame_painter&) = delete;
    ~frame_painter();

    int init(const JXRenderInitInfo& info);
    int draw(const void* frame, const JXRenderView& view, uint32_t fbo);
    // Frees the GL objects when their context is current, else forgets them. Safe to call twice.
    int free_gl();

    void set_osd_pos(float x, float y, float sx, float sy);
    void set_osd_show(bool show) { osd_show_ = show; }
    bool osd_shown() const { return osd_show_; }

private:
    bool build_programs(QOpenGLFunctions& gl);
    void upload_frame(QOpenGLFunctions& gl, const void* frame);
    void upload_map(QOpenGLFunctions& gl, const std::vector<uint16_t>& map);
    void draw_osd(QOpenGLFunctions& gl);

    QOpenGLContext* context_ = nullptr;   // owner of the GL objects below; null when there are none
    format_layout layout_{};
    int width_ = 0, height_ = 0;
    bool ready_ = false;
    bool texture_allocated_ = false;
    GLuint frame_program_ = 0, osd_program_ = 0;
    GLuint frame_texture_ = 0, osd_texture_ = 0;
    GLuint columns_texture_ = 0, rows_texture_ = 0;   // sampling maps: view column / row -> frame column / row
    int mapped_view_width_ = 0, mapped_view_height_ = 0;
    GLint view_uniform_ = -1;
    GLuint frame_vbo_ = 0, osd_vbo_ = 0;

    std::vector<uint8_t> osd_pixels_;      // B, G, R, A rows, copied at init
    int osd_width_ = 0, osd_height_ = 0;
    float osd_x_ = 0.0f, osd_y_ = 0.0f, osd_sx_ = 0.0f, osd_sy_ = 0.0f;
    bool osd_show_ = false;
};

}  // namespace jxrender
