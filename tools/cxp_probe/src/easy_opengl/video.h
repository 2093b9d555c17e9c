// Raw video: one monochrome frame from host memory drawn over the whole window (a quad, a single-channel
// texture refreshed from the frame, and a GLSL 3.30 program that scales the sample by the bit depth's gain).
//
// Created, used and deleted on the thread that owns the current OpenGL context, before the context goes. The
// OpenGL functions are the window's loader's (ezgui_gl).
#pragma once

#include <cstdint>
#include <memory>

// Reads one pending OpenGL error; prints "[OpenGL Error] (code): call file:line" and returns false when there
// is one.
bool gl_check_error(const char* call, const char* file, int line);

// Texture kinds by bit depth: 0 (8 bits, one byte a sample), 1 (10), 2 (12), 3 (14), 4 (16), two bytes a sample.
int32_t video_kind_for_bit_depth(uint32_t bit_depth);
float video_gain(int32_t kind);

class vertex_video {
public:
    uint32_t VAO = 0, VBO = 0, EBO = 0;
    float vertices[20] = {-1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, -1, 0, 1, 1, -1, -1, 0, 0, 1};
    uint32_t indices[6] = {0, 1, 3, 1, 2, 3};

    vertex_video();
    virtual ~vertex_video();
    vertex_video(const vertex_video&) = delete;
    vertex_video& operator=(const vertex_video&) = delete;
};

class texture_video {
public:
    uint32_t texture0 = 0;
    int32_t kind;
    const uint32_t* program;

    texture_video(int32_t kind, const uint32_t* program);
    virtual ~texture_video();
    texture_video(const texture_video&) = delete;
    texture_video& operator=(const texture_video&) = delete;
    // Specifies the texture anew from width x height samples, rows back to back. Rows whose byte count is not a
    // multiple of 4 are read with an unpack alignment of 1. Nothing for a size of 0 or below.
    virtual void upload(const void* data, int32_t width, int32_t height);
};

class render_video {
public:
    std::unique_ptr<uint32_t> program;
    std::unique_ptr<vertex_video> vertex;
    std::unique_ptr<texture_video> texture;

    explicit render_video(int32_t kind);
    virtual ~render_video();
    render_video(const render_video&) = delete;
    render_video& operator=(const render_video&) = delete;
    virtual void draw(const void* data, int32_t width, int32_t height);
};
