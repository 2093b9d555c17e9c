/*
 * Shows single-channel raw frames as a grey picture through OpenGL. A render_video links the
 * shader program, then builds the vertex and texture objects, which it keeps from one frame to the
 * next. Each draw uploads the frame into the texture and draws two textured triangles, the shader
 * scaling every sample by a gain fixed at construction. Creation, drawing and destruction all need
 * the same OpenGL context current, since the object names mean nothing without it.
 */
#include "video.h"

#include <ezgui/gl_loader.h>

#include <iostream>

namespace {

// Positions go out unchanged as clip coordinates, so only the vertex data and the viewport decide
// where the picture lands.
const char* const VERTEX_SHADER = R"(#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec2 aTexCoord;
out vec2 TexCoord;
void main()
{
    gl_Position = vec4(aPos, 1.0);
    TexCoord = aTexCoord;
}
)";

const char* const FRAGMENT_SHADER = R"(#version 330 core
in vec2 TexCoord;
out vec4 FragColor;
uniform sampler2D FragTexture0;
uniform float gain;
void main()
{
    float r = texture(FragTexture0, TexCoord).r * gain;
    FragColor = vec4(r, r, r, 1.0);
}
)";

// GetError hands out and clears one flag per call, hence the loop. The bound of 64 ends it even if
// GetError keeps returning an error.
void drain_errors()
{
    for (int i = 0; i < 64 && ezgui_gl.GetError() != GL_NO_ERROR; ++i)
        ;
}

// Draining first means that an error reported afterwards belongs to this call; errors left by
// earlier unguarded calls are dropped unreported.
#define GL_GUARDED(call)                             \
    do {                                             \
        drain_errors();                              \
        call;                                        \
        gl_check_error(#call, __FILE__, __LINE__);   \
    } while (0)

// Failures are only printed: the caller carries on with the object either way.
void check_compile(GLuint object, const char* type, bool program)
{
    GLint ok = 0;
    GLchar log[1024] = {};
    if (program) {
        ezgui_gl.GetProgramiv(object, GL_LINK_STATUS, &ok);
        if (!ok) {
            ezgui_gl.GetProgramInfoLog(object, sizeof log, nullptr, log);
            std::cout << "ERROR::PROGRAM_LINKING_ERROR of type: " << type << "\n"
                      << log << "\n -- --------------------------------------------------- -- " << std::endl;
        }
    } else {
        ezgui_gl.GetShaderiv(object, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            ezgui_gl.GetShaderInfoLog(object, sizeof log, nullptr, log);
            std::cout << "ERROR::SHADER_COMPILATION_ERROR of type: " << type << "\n"
                      << log << "\n -- --------------------------------------------------- -- " << std::endl;
        }
    }
}

GLuint compile(GLenum stage, const char* text, const char* type)
{
    const GLuint shader = ezgui_gl.CreateShader(stage);
    ezgui_gl.ShaderSource(shader, 1, &text, nullptr);
    ezgui_gl.CompileShader(shader);
    check_compile(shader, type, false);
    return shader;
}

} // namespace

// Takes a single error off the context and prints its code in decimal, so GL_INVALID_ENUM (0x0500)
// appears as 1280.
bool gl_check_error(const char* call, const char* file, int line)
{
    const GLenum error = ezgui_gl.GetError();
    if (error == GL_NO_ERROR)
        return true;
    std::cout << "[OpenGL Error] (" << error << "): " << call << " " << file << ":" << line << std::endl;
    return false;
}

// Depths not listed, 8 included, give kind 0, the one kind that upload reads as one byte per
// pixel.
int32_t video_kind_for_bit_depth(uint32_t bit_depth)
{
    switch (bit_depth) {
    case 10: return 1;
    case 12: return 2;
    case 14: return 3;
    case 16: return 4;
    default: return 0;
    }
}

// Samples sit in the low bits of 16-bit words, and the gain is 2^(16 - depth). A full 10-bit
// sample, 1023, is read by the shader as 1023 / 65535 = 0.0156; times 64 it becomes 0.999, nearly
// white.
float video_gain(int32_t kind)
{
    switch (kind) {
    case 1: return 64.0f;
    case 2: return 16.0f;
    case 3: return 4.0f;
    default: return 1.0f;
    }
}

vertex_video::vertex_video()
{
    GL_GUARDED(ezgui_gl.GenVertexArrays(1, &VAO));
    GL_GUARDED(ezgui_gl.GenBuffers(1, &VBO));
    GL_GUARDED(ezgui_gl.GenBuffers(1, &EBO));
    GL_GUARDED(ezgui_gl.BindVertexArray(VAO));
    GL_GUARDED(ezgui_gl.BindBuffer(GL_ARRAY_BUFFER, VBO));
    GL_GUARDED(ezgui_gl.BufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_STATIC_DRAW));
    // The vertex array records this binding, so it must be bound first; draw then needs to bind
    // only the vertex array.
    GL_GUARDED(ezgui_gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, EBO));
    GL_GUARDED(ezgui_gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW));
    // Each vertex is five floats, 20 bytes: the position at offset 0 and the texture coordinate at
    // offset 12.
    GL_GUARDED(ezgui_gl.VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), nullptr));
    GL_GUARDED(ezgui_gl.VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float),
                                            reinterpret_cast<const void*>(3 * sizeof(float))));
    GL_GUARDED(ezgui_gl.EnableVertexAttribArray(0));
    GL_GUARDED(ezgui_gl.EnableVertexAttribArray(1));
    GL_GUARDED(ezgui_gl.BindVertexArray(0));
}

vertex_video::~vertex_video()
{
    GL_GUARDED(ezgui_gl.DeleteVertexArrays(1, &VAO));
    GL_GUARDED(ezgui_gl.DeleteBuffers(1, &VBO));
    GL_GUARDED(ezgui_gl.DeleteBuffers(1, &EBO));
}

texture_video::texture_video(int32_t kind_, const uint32_t* program_) : kind(kind_), program(program_)
{
    GL_GUARDED(ezgui_gl.GenTextures(1, &texture0));
    ezgui_gl.ActiveTexture(GL_TEXTURE0);
    ezgui_gl.BindTexture(GL_TEXTURE_2D, texture0);
    ezgui_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    ezgui_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    const GLfloat border[4] = {1.0f, 1.0f, 0.0f, 1.0f};
    ezgui_gl.TexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    ezgui_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    ezgui_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Uniform calls act on the program in use, which must already be linked. The values stay with
    // the program, so draw need not set them again.
    ezgui_gl.UseProgram(*program);
    ezgui_gl.Uniform1i(ezgui_gl.GetUniformLocation(*program, "FragTexture0"), 0);
    ezgui_gl.Uniform1f(ezgui_gl.GetUniformLocation(*program, "gain"), video_gain(kind));
}

texture_video::~texture_video()
{
    GL_GUARDED(ezgui_gl.DeleteTextures(1, &texture0));
}

// The data must hold width x height samples, of one byte for kind 0 and two otherwise. Null data
// or an empty size leaves the previous image in place, and draw shows that again.
void texture_video::upload(const void* data, int32_t width, int32_t height)
{
    if (!data || width <= 0 || height <= 0)
        return;
    const bool bytes = kind == 0;
    const int64_t row_bytes = int64_t{width} * (bytes ? 1 : 2);
    ezgui_gl.ActiveTexture(GL_TEXTURE0);
    ezgui_gl.BindTexture(GL_TEXTURE_2D, texture0);
    ezgui_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, width);
    // Rows follow each other without padding: rows of a byte count that is not a multiple of 4 would otherwise
    // be read from the wrong places.
    ezgui_gl.PixelStorei(GL_UNPACK_ALIGNMENT, row_bytes % 4 == 0 ? 4 : 1);
    ezgui_gl.TexImage2D(GL_TEXTURE_2D, 0, bytes ? GL_R8 : GL_R16, width, height, 0, GL_RED,
                        bytes ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT, data);
    ezgui_gl.GenerateMipmap(GL_TEXTURE_2D);
    // Pixel store settings belong to the context, so the defaults are put back for other texture
    // uploads.
    ezgui_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    ezgui_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

render_video::render_video(int32_t kind) : program(std::make_unique<uint32_t>(0))
{
    const GLuint vs = compile(GL_VERTEX_SHADER, VERTEX_SHADER, "VERTEX");
    const GLuint fs = compile(GL_FRAGMENT_SHADER, FRAGMENT_SHADER, "FRAGMENT");
    *program = ezgui_gl.CreateProgram();
    ezgui_gl.AttachShader(*program, vs);
    ezgui_gl.AttachShader(*program, fs);
    ezgui_gl.LinkProgram(*program);
    check_compile(*program, "PROGRAM", true);
    // Shaders still attached are only flagged here and go away with the program.
    ezgui_gl.DeleteShader(vs);
    ezgui_gl.DeleteShader(fs);
    vertex = std::make_unique<vertex_video>();
    // Comes after linking because the texture's constructor sets uniforms through this program
    // pointer.
    texture = std::make_unique<texture_video>(kind, program.get());
}

render_video::~render_video()
{
    // A program still in use is only flagged for deletion: stop using it so that it goes now.
    ezgui_gl.UseProgram(0);
    ezgui_gl.DeleteProgram(*program);
    vertex.reset();
    texture.reset();
}

void render_video::draw(const void* data, int32_t width, int32_t height)
{
    ezgui_gl.UseProgram(*program);
    GL_GUARDED(ezgui_gl.BindVertexArray(vertex->VAO));
    texture->upload(data, width, height);
    // Six indices make two triangles; the null pointer is offset 0 in the vertex array's element
    // buffer.
    GL_GUARDED(ezgui_gl.DrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr));
    ezgui_gl.BindVertexArray(0);
}
