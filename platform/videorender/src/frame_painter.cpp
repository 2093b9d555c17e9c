/*
 * Draws a camera frame as a quad whose fragment shader is generated for the pixel format. init
 * checks the record, lets layout_of choose texture and shader kind, builds the programs and
 * creates textures and vertex buffers. draw uploads the frame, renews a sampling map when its view
 * edge changed, draws the frame and then the overlay if shown. Frame pixels are fetched by whole
 * row and column, not by texture filtering. The GL names belong to the context remembered at init:
 * draw refuses another one, and free_gl deletes them there or merely forgets them.
 */
#include "frame_painter.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include <QOpenGLContext>
#include <QtDebug>

#ifndef GL_LUMINANCE8
// Desktop OpenGL names that the included headers can leave out; a header's own definition wins.
#define GL_LUMINANCE8 0x8040
#endif
#ifndef GL_LUMINANCE16
#define GL_LUMINANCE16 0x8042
#endif
#ifndef GL_LUMINANCE8_ALPHA8
#define GL_LUMINANCE8_ALPHA8 0x8045
#endif
#ifndef GL_RGB16
#define GL_RGB16 0x8054
#endif
#ifndef GL_RGB8
#define GL_RGB8 0x8051
#endif
#ifndef GL_RGBA8
#define GL_RGBA8 0x8058
#endif
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace jxrender {

namespace {

// Both programs are linked with these two slots, so vertex_attributes serves either without
// looking locations up.
constexpr GLuint attr_position = 0;
constexpr GLuint attr_texcoord = 1;

// Splits a Bayer code into pattern and depth. 8- and 16-bit samples fill their word and take the
// bilinear shader with no shift; the depths between take the nearest-neighbour shader with a
// shift.
bool bayer_layout(int32_t format, format_layout& out)
{
    // Integer division drops the last two digits: 403 gives base 400 and depth 3, which is GR with
    // 12-bit samples and a shift of 4.
    int base = format / 100 * 100;
    int depth = format - base;   // 1 .. 5: 8, 10, 12, 14, 16 bits
    bayer_pattern pattern;
    switch (base) {
    case JX_FMT_BAYER_BG: pattern = bayer_pattern::bg; break;
    case JX_FMT_BAYER_GB: pattern = bayer_pattern::gb; break;
    case JX_FMT_BAYER_GR: pattern = bayer_pattern::gr; break;
    case JX_FMT_BAYER_RG: pattern = bayer_pattern::rg; break;
    default: return false;
    }
    // A bare pattern base such as 200 has depth 0 and names no format.
    if (depth < 1 || depth > 5)
        return false;
    out = {};
    out.pattern = pattern;
    if (depth == 1) {
        out.texture = texture_layout::gray8;
        out.kind = shader_kind::bayer_bilinear;
        out.bytes_per_pixel = 1;
    } else if (depth == 5) {
        out.texture = texture_layout::gray16;
        out.kind = shader_kind::bayer_bilinear;
        out.bytes_per_pixel = 2;
    } else {
        out.texture = texture_layout::gray16;
        out.kind = shader_kind::bayer_nearest;
        out.shift = (5 - depth) * 2;   // 10 bits: 6, 12: 4, 14: 2
        out.bytes_per_pixel = 2;
    }
    return true;
}

// Nearest-neighbour 2 x 2 demosaic of 10- to 14-bit data. A block is anchored at an odd row i and an odd
// column j and covers (i, j), (i+1, j), (i, j+1), (i+1, j+1). For each of those four pixels (index
// row step x 2 + column step) and each of R, G, B: the (row, column) offset from (i, j) of the sample it takes.
struct site { int row, col; };
// The first index is the numeric value of bayer_pattern, so the order RG, BG, GB, GR here and in
// red_site must follow that enum. No offset goes beyond one pixel from the anchor, which is why
// the shader's border test is enough to keep the samples inside the frame. Example for RG: with
// the anchor at (1, 1), pixel (1, 1) takes red from (0, 0), green from (0, 1) and blue from
// itself.
constexpr site nearest_sites[4][4][3] = {
    // RG: the anchor is a blue site
    {{{-1, -1}, {-1, 0}, {0, 0}}, {{-1, 1}, {0, 1}, {0, 0}}, {{1, -1}, {1, 0}, {0, 0}}, {{1, 1}, {0, 1}, {0, 0}}},
    // BG: the anchor is a red site
    {{{0, 0}, {-1, 0}, {-1, -1}}, {{0, 0}, {0, 1}, {-1, 1}}, {{0, 0}, {1, 0}, {1, -1}}, {{0, 0}, {0, 1}, {1, 1}}},
    // GB: the anchor is a green site on a red row
    {{{0, -1}, {0, 0}, {-1, 0}}, {{0, 1}, {-1, 1}, {-1, 0}}, {{0, -1}, {0, 0}, {1, 0}}, {{0, 1}, {1, 1}, {1, 0}}},
    // GR: the anchor is a green site on a blue row
    {{{-1, 0}, {0, 0}, {0, -1}}, {{-1, 0}, {-1, 1}, {0, 1}}, {{1, 0}, {0, 0}, {0, -1}}, {{1, 0}, {1, 1}, {0, 1}}},
};
// The row and column parity of a red site per pattern (for the bilinear shader).
constexpr site red_site[4] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};

// Shared by the frame and the overlay program. Positions pass through unchanged, so the vertex
// buffers must already hold clip-space coordinates.
const char* vertex_shader_source =
    "#version 120\n"
    "attribute vec2 a_position;\n"
    "attribute vec2 a_texcoord;\n"
    "varying vec2 v_tex;\n"
    "void main() {\n"
    "    gl_Position = vec4(a_position, 0.0, 1.0);\n"
    "    v_tex = a_texcoord;\n"
    "}\n";

// The picture's alpha is passed on because draw_osd blends with it.
const char* osd_fragment_source =
    "#version 120\n"
    "uniform sampler2D u_osd;\n"
    "varying vec2 v_tex;\n"
    "void main() { gl_FragColor = texture2D(u_osd, v_tex); }\n";

// Writes a GLSL vec2 literal, x first. A site holds the row first, so callers pass col before row.
std::string vec2_text(float x, float y)
{
    char text[64];
    std::snprintf(text, sizeof text, "vec2(%.1f, %.1f)", x, y);
    return text;
}

// Returns a shader the caller must delete, or 0 after logging the compiler's message.
GLuint compile(QOpenGLFunctions& gl, GLenum type, const char* source)
{
    GLuint shader = gl.glCreateShader(type);
    gl.glShaderSource(shader, 1, &source, nullptr);
    gl.glCompileShader(shader);
    GLint ok = 0;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        gl.glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
        qWarning("JXVideoRender: shader compile failed: %s", log);
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Builds a program the caller owns, or returns 0 with no shader or program left over. Both shaders
// are compiled before the check, so one run logs the errors of both.
GLuint link(QOpenGLFunctions& gl, const char* fragment_source)
{
    GLuint vs = compile(gl, GL_VERTEX_SHADER, vertex_shader_source);
    GLuint fs = compile(gl, GL_FRAGMENT_SHADER, fragment_source);
    if (!vs || !fs) {
        if (vs) gl.glDeleteShader(vs);
        if (fs) gl.glDeleteShader(fs);
        return 0;
    }
    GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, vs);
    gl.glAttachShader(program, fs);
    // Attribute locations take effect at the next link, so they must be bound before
    // glLinkProgram.
    gl.glBindAttribLocation(program, attr_position, "a_position");
    gl.glBindAttribLocation(program, attr_texcoord, "a_texcoord");
    gl.glLinkProgram(program);
    // An attached shader is only marked here and lives on until its program is deleted.
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    GLint ok = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        gl.glGetProgramInfoLog(program, sizeof log - 1, nullptr, log);
        qWarning("JXVideoRender: shader link failed: %s", log);
        gl.glDeleteProgram(program);
        return 0;
    }
    return program;
}

// OpenGL 2.1 or later, desktop profile.
bool context_usable(QOpenGLContext* context, QOpenGLFunctions& gl)
{
    if (context->isOpenGLES())
        return false;
    // The version string starts with major.minor, so "4.6.0" reads as 4 and 6. A null or
    // unreadable string counts as unusable.
    const char* version = reinterpret_cast<const char*>(gl.glGetString(GL_VERSION));
    int major = 0, minor = 0;
    if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2)
        return false;
    return major > 2 || (major == 2 && minor >= 1);
}

// Describes vertices of four floats, x, y, u, v: 16 bytes apart, with the texture coordinates at
// byte 8. The pointers are offsets into the buffer bound at this moment, so bind the vertex buffer
// first.
void vertex_attributes(QOpenGLFunctions& gl)
{
    gl.glEnableVertexAttribArray(attr_position);
    gl.glEnableVertexAttribArray(attr_texcoord);
    gl.glVertexAttribPointer(attr_position, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
    gl.glVertexAttribPointer(attr_texcoord, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float),
                             reinterpret_cast<const void*>(2 * sizeof(float)));
}

// Leaves the texture bound on the active unit. Nearest filtering matters twice: map entries are
// indices and Bayer samples belong to different colours, so mixing neighbours would give wrong
// values; and the default minifying filter would need mipmaps, which are not made.
void set_up_texture(QOpenGLFunctions& gl, GLuint texture)
{
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

// Gives for each view pixel along one edge the index of the frame pixel it shows. Example: a frame
// edge of 4 on a view edge of 2 has a step of 131072 and a start of 65535, which gives indices 0
// and 2; on a view edge of 8 the result is 0, 0, 1, 1, 2, 2, 3, 3.
std::vector<uint16_t> sampling_map(int frame_size, int view_size)
{
    std::vector<uint16_t> map(std::size_t(view_size > 0 ? view_size : 0));
    if (frame_size <= 0 || view_size <= 0)
        return map;
    // 16.16 fixed point: the step is truncated and the start sits just below half a step, so a view pixel whose
    // centre falls exactly on a frame pixel border takes the frame pixel before it.
    const uint32_t step = uint32_t(65536.0 / (double(view_size) / double(frame_size)));
    // Needs a step of at least 2, or the subtraction wraps. Edges within JX_RENDER_MAX_EDGE keep
    // to that: a frame edge of 1 on a view edge of 32768 gives exactly 2 and a start of 0.
    uint64_t at = step / 2 - 1;
    for (int i = 0; i < view_size; ++i, at += step)
        map[std::size_t(i)] = uint16_t(std::min<uint64_t>(at >> 16, uint64_t(frame_size - 1)));
    return map;
}

// The one place where a format code becomes upload layout, shader kind, shift, channel swap and
// pixel size. The shift lifts a sample's top bit to bit 15, so 12-bit data gets 4. Blue-first
// formats are uploaded as if red came first and swapped in the shader. Returns false for an
// unknown code.
bool layout_of(int32_t format, format_layout& out)
{
    out = {};
    switch (format) {
    case JX_FMT_BGR8: out = {texture_layout::rgb8, shader_kind::colour, 0, true, {}, 3}; return true;
    case JX_FMT_RGB8: out = {texture_layout::rgb8, shader_kind::colour, 0, false, {}, 3}; return true;
    case JX_FMT_RGBA8: out = {texture_layout::rgba8, shader_kind::colour, 0, false, {}, 4}; return true;
    case JX_FMT_BGRA8: out = {texture_layout::rgba8, shader_kind::colour, 0, true, {}, 4}; return true;
    case JX_FMT_RGB10: out = {texture_layout::rgb16, shader_kind::colour, 6, false, {}, 6}; return true;
    case JX_FMT_BGR10: out = {texture_layout::rgb16, shader_kind::colour, 6, true, {}, 6}; return true;
    case JX_FMT_BGR12: out = {texture_layout::rgb16, shader_kind::colour, 4, true, {}, 6}; return true;
    case JX_FMT_BGR14: out = {texture_layout::rgb16, shader_kind::colour, 2, true, {}, 6}; return true;
    case JX_FMT_BGR16: out = {texture_layout::rgb16, shader_kind::colour, 0, true, {}, 6}; return true;
    // Two bytes per pixel: the upload puts luminance into the red channel and the alternating U or
    // V into alpha, where the yuyv shader looks for them.
    case JX_FMT_YUV422_8: out = {texture_layout::luma_alpha8, shader_kind::yuyv, 0, false, {}, 2}; return true;
    case JX_FMT_MONO8: out = {texture_layout::gray8, shader_kind::mono, 0, false, {}, 1}; return true;
    case JX_FMT_MONO10: out = {texture_layout::gray16, shader_kind::mono, 6, false, {}, 2}; return true;
    case JX_FMT_MONO12: out = {texture_layout::gray16, shader_kind::mono, 4, false, {}, 2}; return true;
    case JX_FMT_MONO14: out = {texture_layout::gray16, shader_kind::mono, 2, false, {}, 2}; return true;
    case JX_FMT_MONO16: out = {texture_layout::gray16, shader_kind::mono, 0, false, {}, 2}; return true;
    default: return bayer_layout(format, out);
    }
}

// Assembles the shader text: first the helpers common to all kinds, then a main for the layout's
// kind. Helpers must stay ahead of main, since GLSL wants a function declared before its use.
std::string fragment_shader_source(const format_layout& layout)
{
    const bool wide = layout.texture == texture_layout::gray16 || layout.texture == texture_layout::rgb16;
    std::string s =
        "#version 120\n"
        "uniform sampler2D u_frame;\n"
        "uniform vec2 u_size;\n"   // frame width, height
        "varying vec2 v_tex;\n"
        "vec4 texel(vec2 p) { return texture2D(u_frame, (p + 0.5) / u_size); }\n"
        // The frame pixel under this fragment (nearest neighbour): the view column and row (from the top) look
        // their frame column and row up in the sampling maps, so that the choice is exact at every scale.
        "uniform sampler2D u_columns;\n"
        "uniform sampler2D u_rows;\n"
        "uniform vec2 u_view;\n"
        "vec2 pixel() {\n"
        "    float x = floor(gl_FragCoord.x), y = u_view.y - 1.0 - floor(gl_FragCoord.y);\n"
        "    float c = floor(texture2D(u_columns, vec2((x + 0.5) / u_view.x, 0.5)).r * 65535.0 + 0.5);\n"
        "    float r = floor(texture2D(u_rows, vec2((y + 0.5) / u_view.y, 0.5)).r * 65535.0 + 0.5);\n"
        "    return clamp(vec2(c, r), vec2(0.0), u_size - 1.0);\n"
        "}\n"
        // An 8- or 16-bit sample as the integer it holds.
        "float whole(float t, float top) { return floor(t * top + 0.5); }\n";
    // A texture read yields sample / top, so whole(t, top) gets the stored integer back.
    s += "const float top = " + std::string(wide ? "65535.0" : "255.0") + ";\n";
    // A 16-bit sample shifted left within its 16-bit word, as a display value 0 .. 1.
    char scale[96];
    // GLSL 1.20 has no integer shift, so the sample is multiplied by a power of two and mod drops
    // what leaves the word. A 10-bit sample of 1023 becomes 1023 x 64 = 65472, shown as about
    // 0.999.
    std::snprintf(scale, sizeof scale, "float shifted(float v) { return mod(v * %.1f, 65536.0) / 65535.0; }\n",
                  double(1 << layout.shift));
    s += scale;

    switch (layout.kind) {
    case shader_kind::mono:
        s += "void main() {\n"
             "    float t = texel(pixel()).r;\n";
        // An 8-bit texture read is already the display value; wide samples must first become
        // integers to be shifted.
        s += wide ? "    float v = shifted(whole(t, top));\n" : "    float v = t;\n";
        s += "    gl_FragColor = vec4(v, v, v, 1.0);\n"
             "}\n";
        break;
    case shader_kind::colour:
        s += "void main() {\n"
             "    vec3 c = texel(pixel()).rgb;\n";
        if (wide)
            s += "    c = vec3(shifted(whole(c.r, top)), shifted(whole(c.g, top)), shifted(whole(c.b, top)));\n";
        // c.bgr puts the colours right for layouts that were uploaded with blue in the red
        // channel.
        s += layout.swap_rb ? "    gl_FragColor = vec4(c.bgr, 1.0);\n" : "    gl_FragColor = vec4(c, 1.0);\n";
        s += "}\n";
        break;
    // Pixel 5 takes U from column 4 and V from column 5; the min keeps the last column of an
    // odd-width frame inside it. With both chroma bytes at 128, luminance 16 gives 0, and 235
    // gives 219 x 1.164 = 254.9, rounded to 255.
    case shader_kind::yuyv:
        // Y0 U Y1 V: luminance from the pixel, U from the even pixel of its pair, V from the odd one. ITU-R
        // BT.601 with video range, as 20-bit fixed-point coefficients.
        s += "void main() {\n"
             "    vec2 p = pixel();\n"
             "    vec2 even = vec2(p.x - mod(p.x, 2.0), p.y);\n"
             "    vec2 odd = vec2(min(even.x + 1.0, u_size.x - 1.0), p.y);\n"
             "    float y = max(0.0, whole(texel(p).r, 255.0) - 16.0) * (1220542.0 / 1048576.0);\n"
             "    float u = whole(texel(even).a, 255.0) - 128.0;\n"
             "    float v = whole(texel(odd).a, 255.0) - 128.0;\n"
             "    float r = y + v * (1673527.0 / 1048576.0);\n"
             "    float g = y - u * (409993.0 / 1048576.0) - v * (852492.0 / 1048576.0);\n"
             "    float b = y + u * (2116026.0 / 1048576.0);\n"
             "    vec3 c = clamp(floor(vec3(r, g, b) + 0.5), 0.0, 255.0) / 255.0;\n"
             "    gl_FragColor = vec4(c, 1.0);\n"
             "}\n";
        break;
    // The clamp moves a border pixel one step inwards before anything is read, so all eight
    // neighbours exist: with a width of 5, columns 0 and 4 show the results of columns 1 and 3.
    // Adding half the divisor before floor rounds halves up, so 10 and 11 average to 11.
    case shader_kind::bayer_bilinear: {
        // Bilinear demosaic: the missing colours are the rounded means of the two or four nearest samples of
        // that colour; the border rows and columns repeat their inner neighbours; below 3 x 3 all black.
        const site red = red_site[int(layout.pattern)];
        s += "float at(vec2 q) { return whole(texel(q).r, top); }\n"
             "void main() {\n"
             "    if (u_size.x < 3.0 || u_size.y < 3.0) { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); return; }\n"
             "    vec2 q = clamp(pixel(), vec2(1.0), u_size - 2.0);\n"
             "    vec2 parity = mod(q, 2.0);\n";
        // Parities are compared as (column, row). For GB red sits at row 1, column 0, so this
        // becomes vec2(0.0, 1.0).
        s += "    vec2 red = " + vec2_text(float(red.col), float(red.row)) + ";\n";
        // Blue lies diagonally opposite red in each 2 x 2 cell, so its parity is the complement.
        // What remains is green: on a red row the red neighbours are left and right and the blue
        // ones above and below, on a blue row the reverse.
        s += "    vec2 blue = vec2(1.0) - red;\n"
             "    float c = at(q);\n"
             "    float l = at(q + vec2(-1.0, 0.0)), r = at(q + vec2(1.0, 0.0));\n"
             "    float u = at(q + vec2(0.0, -1.0)), d = at(q + vec2(0.0, 1.0));\n"
             "    float cross = floor((l + r + u + d + 2.0) / 4.0);\n"
             "    float diag = floor((at(q + vec2(-1.0, -1.0)) + at(q + vec2(1.0, -1.0)) + at(q + vec2(-1.0, 1.0))\n"
             "                        + at(q + vec2(1.0, 1.0)) + 2.0) / 4.0);\n"
             "    float across = floor((l + r + 1.0) / 2.0);\n"
             "    float down = floor((u + d + 1.0) / 2.0);\n"
             "    vec3 rgb;\n"
             "    if (parity == red) rgb = vec3(c, cross, diag);\n"
             "    else if (parity == blue) rgb = vec3(diag, cross, c);\n"
             "    else if (parity.y == red.y) rgb = vec3(across, c, down);\n"
             "    else rgb = vec3(down, c, across);\n"
             "    gl_FragColor = vec4(rgb / top, 1.0);\n"
             "}\n";
        break;
    }
    // The anchor is the nearest odd coordinate at or below the pixel: both 3 and 4 give 3. In a
    // frame 6 wide, column 5 would anchor a block reaching column 6, so it stays white; in one 5
    // wide, the block at 3 still covers column 4.
    case shader_kind::bayer_nearest: {
        // Blocks at odd rows and columns; row 0, column 0 and an uncovered last row or column stay white.
        s += "float at(vec2 q) { return shifted(whole(texel(q).r, top)); }\n"
             "void main() {\n"
             "    vec2 p = pixel();\n"
             "    vec2 anchor = p - mod(p + 1.0, 2.0);\n"
             "    if (p.x < 1.0 || p.y < 1.0 || anchor.x + 1.0 > u_size.x - 1.0 || anchor.y + 1.0 > u_size.y - 1.0)"
             " {\n"
             "        gl_FragColor = vec4(1.0); return;\n"
             "    }\n"
             "    vec2 step = p - anchor;\n"
             "    vec3 rgb;\n";
        const auto& sites = nearest_sites[int(layout.pattern)];
        // The low bit of k is the column step and the high bit the row step, matching the table's
        // second index: k = 2 tests vec2(0.0, 1.0), the pixel below the anchor. Four branches
        // cover every step, so rgb is set on each path.
        for (int k = 0; k < 4; ++k) {
            char line[512];
            const site* c = sites[k];
            std::snprintf(line, sizeof line,
                          "    %sif (step == vec2(%d.0, %d.0)) rgb = vec3(at(anchor + %s), at(anchor + %s), "
                          "at(anchor + %s));\n",
                          k ? "else " : "", k & 1, k >> 1, vec2_text(float(c[0].col), float(c[0].row)).c_str(),
                          vec2_text(float(c[1].col), float(c[1].row)).c_str(),
                          vec2_text(float(c[2].col), float(c[2].row)).c_str());
            s += line;
        }
        s += "    gl_FragColor = vec4(rgb, 1.0);\n"
             "}\n";
        break;
    }
    }
    return s;
}

// Deletes the GL objects if their context is current here; otherwise free_gl only forgets the
// names.
frame_painter::~frame_painter()
{
    free_gl();
}

// Stores the values without touching OpenGL; draw_osd rebuilds its quad from them, so the next
// draw shows the change.
void frame_painter::set_osd_pos(float x, float y, float sx, float sy)
{
    osd_x_ = x;
    osd_y_ = y;
    osd_sx_ = sx;
    osd_sy_ = sy;
}

// The record and the presence of a context are checked before free_gl, so those refusals leave an
// earlier set-up usable. Failures after it leave the painter not ready until another init
// succeeds.
int frame_painter::init(const JXRenderInitInfo& info)
{
    format_layout layout;
    if (!layout_of(info.format, layout) || info.width <= 0 || info.height <= 0 ||
        info.width > JX_RENDER_MAX_EDGE || info.height > JX_RENDER_MAX_EDGE)
        return JX_RENDER_BAD_ARGUMENT;
    // The overlay's size counts only when there is a picture. The limit of 4096 per edge bounds
    // the copy to 64 MiB.
    if (info.osd_image && (info.osd_width <= 0 || info.osd_height <= 0 || info.osd_width > 4096 ||
                           info.osd_height > 4096))
        return JX_RENDER_BAD_ARGUMENT;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return JX_RENDER_NO_CONTEXT;

    // Must run while context_ still names the old context; otherwise old names could be deleted in
    // a context they do not belong to.
    free_gl();
    layout_ = layout;
    width_ = info.width;
    height_ = info.height;
    if (info.osd_image) {
        osd_width_ = info.osd_width;
        osd_height_ = info.osd_height;
        osd_pixels_.assign(info.osd_image, info.osd_image + size_t(osd_width_) * size_t(osd_height_) * 4);
    } else {
        osd_width_ = osd_height_ = 0;
        osd_pixels_.clear();
    }

    QOpenGLFunctions& gl = *context->functions();
    // context_ is null at this point, so returning leaves no GL object to free.
    if (!context_usable(context, gl))
        return JX_RENDER_GL_FAILED;
    // Set before the programs are built, because free_gl does nothing without it and could not
    // clean up a half-finished set-up.
    context_ = context;
    if (!build_programs(gl)) {
        free_gl();
        return JX_RENDER_GL_FAILED;
    }

    gl.glGenTextures(1, &frame_texture_);
    set_up_texture(gl, frame_texture_);
    // The texture has a name but no storage yet; the first upload_frame allocates it.
    texture_allocated_ = false;
    gl.glGenTextures(1, &columns_texture_);
    set_up_texture(gl, columns_texture_);
    gl.glGenTextures(1, &rows_texture_);
    set_up_texture(gl, rows_texture_);
    // No valid view edge is 0, so the first draw fills both maps.
    mapped_view_width_ = mapped_view_height_ = 0;

    if (!osd_pixels_.empty()) {
        gl.glGenTextures(1, &osd_texture_);
        gl.glBindTexture(GL_TEXTURE_2D, osd_texture_);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Naming the source order GL_BGRA lets the upload sort the channels, so the overlay shader
        // needs no swap.
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, osd_width_, osd_height_, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                        osd_pixels_.data());
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    }
    gl.glBindTexture(GL_TEXTURE_2D, 0);

    // The frame fills the view: row 0 of the frame at the top.
    const float quad[] = {-1.f, -1.f, 0.f, 1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 0.f};
    // The frame shader finds its pixel from gl_FragCoord, so this quad's task is to cover the
    // whole view with fragments.
    gl.glGenBuffers(1, &frame_vbo_);
    gl.glBindBuffer(GL_ARRAY_BUFFER, frame_vbo_);
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    gl.glGenBuffers(1, &osd_vbo_);
    gl.glBindBuffer(GL_ARRAY_BUFFER, osd_vbo_);
    // Reserves 64 bytes without contents; draw_osd writes the same amount at each overlay draw.
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof quad, nullptr, GL_DYNAMIC_DRAW);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Set last, so draw refuses to work on a partly built set-up.
    ready_ = true;
    return JX_RENDER_OK;
}

bool frame_painter::build_programs(QOpenGLFunctions& gl)
{
    const std::string source = fragment_shader_source(layout_);
    frame_program_ = link(gl, source.c_str());
    osd_program_ = link(gl, osd_fragment_source);
    // If just one program linked, its name stays in the member and init deletes it through
    // free_gl.
    if (!frame_program_ || !osd_program_)
        return false;
    // glUniform calls act on the program in use. The unit numbers 0, 1 and 2 must match the units
    // on which draw binds the frame, column and row textures.
    gl.glUseProgram(frame_program_);
    gl.glUniform1i(gl.glGetUniformLocation(frame_program_, "u_frame"), 0);
    gl.glUniform2f(gl.glGetUniformLocation(frame_program_, "u_size"), float(width_), float(height_));
    gl.glUniform1i(gl.glGetUniformLocation(frame_program_, "u_columns"), 1);
    gl.glUniform1i(gl.glGetUniformLocation(frame_program_, "u_rows"), 2);
    // The view size can differ from draw to draw, so its location is kept instead of a value being
    // set here.
    view_uniform_ = gl.glGetUniformLocation(frame_program_, "u_view");
    gl.glUseProgram(osd_program_);
    gl.glUniform1i(gl.glGetUniformLocation(osd_program_, "u_osd"), 0);
    gl.glUseProgram(0);
    return true;
}

// Fills the texture bound on the active unit with a one-row map. Index i is stored as i / 65535,
// and the shader multiplies and rounds to get i back, which needs the 16-bit format.
void frame_painter::upload_map(QOpenGLFunctions& gl, const std::vector<uint16_t>& map)
{
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE16, GLsizei(map.size()), 1, 0, GL_LUMINANCE, GL_UNSIGNED_SHORT,
                    map.data());
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Needs the frame texture bound on the active unit. It reads width_ x height_ pixels from frame,
// so the buffer must match the layout chosen at init.
void frame_painter::upload_frame(QOpenGLFunctions& gl, const void* frame)
{
    GLint internal = GL_LUMINANCE8;
    GLenum format = GL_LUMINANCE, type = GL_UNSIGNED_BYTE;
    switch (layout_.texture) {
    case texture_layout::gray8: break;
    case texture_layout::gray16: internal = GL_LUMINANCE16; type = GL_UNSIGNED_SHORT; break;
    case texture_layout::rgb8: internal = GL_RGB8; format = GL_RGB; break;
    case texture_layout::rgba8: internal = GL_RGBA8; format = GL_RGBA; break;
    case texture_layout::rgb16: internal = GL_RGB16; format = GL_RGB; type = GL_UNSIGNED_SHORT; break;
    case texture_layout::luma_alpha8: internal = GL_LUMINANCE8_ALPHA8; format = GL_LUMINANCE_ALPHA; break;
    }
    // Rows are packed: an RGB8 row of 5 pixels has 15 bytes, while the default alignment of 4
    // would step 16 and shear the picture.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Size and format are fixed between inits, so later frames overwrite the existing storage
    // instead of allocating it again.
    if (!texture_allocated_) {
        gl.glTexImage2D(GL_TEXTURE_2D, 0, internal, width_, height_, 0, format, type, frame);
        texture_allocated_ = true;
    } else {
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, format, type, frame);
    }
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Every check comes before the first state change, so a refused call leaves the bindings and the
// framebuffer as they were.
int frame_painter::draw(const void* frame, const JXRenderView& view, uint32_t fbo)
{
    if (!ready_)
        return JX_RENDER_NOT_READY;
    if (!frame || view.view_width <= 0 || view.view_height <= 0 || view.view_width > JX_RENDER_MAX_EDGE ||
        view.view_height > JX_RENDER_MAX_EDGE || view.frame_width != width_ || view.frame_height != height_)
        return JX_RENDER_BAD_ARGUMENT;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    // GL names mean something only in their own context; in another they could denote foreign
    // objects.
    if (!context || context != context_)
        return JX_RENDER_NO_CONTEXT;
    QOpenGLFunctions& gl = *context->functions();
    GLint max_texture = 0;
    gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    if (view.view_width > max_texture || view.view_height > max_texture)
        return JX_RENDER_BAD_ARGUMENT;   // the sampling maps are one texture row each

    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.glViewport(0, 0, view.view_width, view.view_height);
    // Other users of the context may have left these on, which could blend, hide or clip the
    // frame.
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glActiveTexture(GL_TEXTURE1);
    gl.glBindTexture(GL_TEXTURE_2D, columns_texture_);
    // A map depends on one frame edge and one view edge, so it is rebuilt only when that view edge
    // changes, into the texture bound just before.
    if (view.view_width != mapped_view_width_)
        upload_map(gl, sampling_map(width_, view.view_width));
    gl.glActiveTexture(GL_TEXTURE2);
    gl.glBindTexture(GL_TEXTURE_2D, rows_texture_);
    if (view.view_height != mapped_view_height_)
        upload_map(gl, sampling_map(height_, view.view_height));
    mapped_view_width_ = view.view_width;
    mapped_view_height_ = view.view_height;
    // Back to unit 0, where upload_frame and later draw_osd expect to work.
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, frame_texture_);
    upload_frame(gl, frame);

    gl.glUseProgram(frame_program_);
    // The shader uses the height to count rows from the top: in a view 100 high, the lowest
    // fragment has y = 0.5 and becomes row 99.
    gl.glUniform2f(view_uniform_, float(view.view_width), float(view.view_height));
    gl.glBindBuffer(GL_ARRAY_BUFFER, frame_vbo_);
    vertex_attributes(gl);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // Drawn after the frame, so that it blends over it; without a picture there is no texture and
    // showing has no effect.
    if (osd_show_ && osd_texture_)
        draw_osd(gl);

    gl.glDisableVertexAttribArray(attr_position);
    gl.glDisableVertexAttribArray(attr_texcoord);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glUseProgram(0);
    // Unit 0 comes last, so it is also the active unit afterwards.
    for (GLenum unit : {GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0}) {
        gl.glActiveTexture(unit);
        gl.glBindTexture(GL_TEXTURE_2D, 0);
    }
    return JX_RENDER_OK;
}

// Relies on draw for the framebuffer, the viewport and active unit 0, where the overlay replaces
// the frame texture.
void frame_painter::draw_osd(QOpenGLFunctions& gl)
{
    // The overlay's centre in clip space (the picture's y runs downwards, clip space's upwards).
    const float cx = osd_x_, cy = -osd_y_, hw = osd_sx_ / 2.0f, hh = osd_sy_ / 2.0f;
    // Sizes are halved around the centre. Position (0.5, 0.5) with size 0.2 x 0.2 covers x from
    // 0.4 to 0.6 and y from -0.6 to -0.4, right of and below the middle.
    const float quad[] = {cx - hw, cy - hh, 0.f, 1.f, cx + hw, cy - hh, 1.f, 1.f,
                          cx - hw, cy + hh, 0.f, 0.f, cx + hw, cy + hh, 1.f, 0.f};
    gl.glBindBuffer(GL_ARRAY_BUFFER, osd_vbo_);
    gl.glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof quad, quad);
    gl.glUseProgram(osd_program_);
    gl.glBindTexture(GL_TEXTURE_2D, osd_texture_);
    vertex_attributes(gl);
    // Enabled for this one draw call: alpha 0 leaves the frame visible and full alpha covers it.
    gl.glEnable(GL_BLEND);
    gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl.glDisable(GL_BLEND);
}

// Can be called repeatedly, since a null context_ means there is nothing to free. It also cleans
// up after a partial init, because names still at 0 are skipped.
int frame_painter::free_gl()
{
    ready_ = false;
    texture_allocated_ = false;
    if (!context_)
        return JX_RENDER_OK;
    QOpenGLContext* current = QOpenGLContext::currentContext();
    int result = JX_RENDER_OK;
    if (current == context_) {
        QOpenGLFunctions& gl = *current->functions();
        if (frame_program_) gl.glDeleteProgram(frame_program_);
        if (osd_program_) gl.glDeleteProgram(osd_program_);
        if (frame_texture_) gl.glDeleteTextures(1, &frame_texture_);
        if (osd_texture_) gl.glDeleteTextures(1, &osd_texture_);
        if (columns_texture_) gl.glDeleteTextures(1, &columns_texture_);
        if (rows_texture_) gl.glDeleteTextures(1, &rows_texture_);
        if (frame_vbo_) gl.glDeleteBuffers(1, &frame_vbo_);
        if (osd_vbo_) gl.glDeleteBuffers(1, &osd_vbo_);
    } else {
        // Not our context: the objects go with their own context.
        result = JX_RENDER_NO_CONTEXT;
    }
    // Cleared in both cases, so that a name from a lost context is never used or deleted in a
    // later one.
    frame_program_ = osd_program_ = 0;
    frame_texture_ = osd_texture_ = columns_texture_ = rows_texture_ = 0;
    frame_vbo_ = osd_vbo_ = 0;
    context_ = nullptr;
    return result;
}

}  // namespace jxrender
