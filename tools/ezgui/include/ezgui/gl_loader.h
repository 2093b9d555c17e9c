// The OpenGL functions the tools call, loaded through an address lookup (GLFW's for the current context).
//
// ezgui_gl_load fills the table and checks the context: every function must resolve and the context must be
// OpenGL 3.3 or newer; otherwise the table is left empty and the load fails. Only the GUI thread that owns the
// context uses the table.
#pragma once

#include <GL/gl.h>

#include <string>

using ezgui_gl_proc = void (*)();
using ezgui_gl_lookup = ezgui_gl_proc (*)(const char* name);

struct ezgui_gl_functions {
    void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*Clear)(GLbitfield) = nullptr;
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    const GLubyte* (*GetString)(GLenum) = nullptr;
    void (*GetIntegerv)(GLenum, GLint*) = nullptr;
    GLenum (*GetError)() = nullptr;
    void (*PixelStorei)(GLenum, GLint) = nullptr;
    void (*ReadBuffer)(GLenum) = nullptr;
    void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) = nullptr;
    void (*Finish)() = nullptr;
    // Shaders, buffers and textures (the board tester's raw video).
    GLuint (*CreateShader)(GLenum) = nullptr;
    void (*ShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*) = nullptr;
    void (*CompileShader)(GLuint) = nullptr;
    void (*GetShaderiv)(GLuint, GLenum, GLint*) = nullptr;
    void (*GetShaderInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*) = nullptr;
    void (*DeleteShader)(GLuint) = nullptr;
    GLuint (*CreateProgram)() = nullptr;
    void (*AttachShader)(GLuint, GLuint) = nullptr;
    void (*LinkProgram)(GLuint) = nullptr;
    void (*GetProgramiv)(GLuint, GLenum, GLint*) = nullptr;
    void (*GetProgramInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*) = nullptr;
    void (*DeleteProgram)(GLuint) = nullptr;
    void (*UseProgram)(GLuint) = nullptr;
    GLboolean (*IsProgram)(GLuint) = nullptr;
    GLint (*GetUniformLocation)(GLuint, const GLchar*) = nullptr;
    void (*Uniform1i)(GLint, GLint) = nullptr;
    void (*Uniform1f)(GLint, GLfloat) = nullptr;
    void (*GenVertexArrays)(GLsizei, GLuint*) = nullptr;
    void (*BindVertexArray)(GLuint) = nullptr;
    void (*DeleteVertexArrays)(GLsizei, const GLuint*) = nullptr;
    GLboolean (*IsVertexArray)(GLuint) = nullptr;
    void (*GenBuffers)(GLsizei, GLuint*) = nullptr;
    void (*BindBuffer)(GLenum, GLuint) = nullptr;
    void (*BufferData)(GLenum, GLsizeiptr, const void*, GLenum) = nullptr;
    void (*DeleteBuffers)(GLsizei, const GLuint*) = nullptr;
    GLboolean (*IsBuffer)(GLuint) = nullptr;
    void (*VertexAttribPointer)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*) = nullptr;
    void (*EnableVertexAttribArray)(GLuint) = nullptr;
    void (*GenTextures)(GLsizei, GLuint*) = nullptr;
    void (*BindTexture)(GLenum, GLuint) = nullptr;
    void (*DeleteTextures)(GLsizei, const GLuint*) = nullptr;
    GLboolean (*IsTexture)(GLuint) = nullptr;
    void (*ActiveTexture)(GLenum) = nullptr;
    void (*TexParameteri)(GLenum, GLenum, GLint) = nullptr;
    void (*TexParameterfv)(GLenum, GLenum, const GLfloat*) = nullptr;
    void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
    void (*GenerateMipmap)(GLenum) = nullptr;
    void (*DrawElements)(GLenum, GLsizei, GLenum, const void*) = nullptr;
};

// The loaded table (all null before a successful load).
extern ezgui_gl_functions ezgui_gl;

constexpr int EZGUI_GL_MIN_MAJOR = 3;
constexpr int EZGUI_GL_MIN_MINOR = 3;

// Loads the table through lookup. True on success; false (table empty, reason in *why when given) when a
// function is missing, there is no current context, or the context is older than 3.3.
bool ezgui_gl_load(ezgui_gl_lookup lookup, std::string* why = nullptr);
void ezgui_gl_unload();

// Parses the major and minor numbers at the start of a GL_VERSION text ("4.5 (Compatibility Profile) Mesa",
// "OpenGL ES 3.2 ..."). False when it holds none.
bool ezgui_gl_parse_version(const char* text, int* major, int* minor);
