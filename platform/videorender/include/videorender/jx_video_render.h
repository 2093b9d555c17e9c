// LibJXVideoRender: draws camera frames into an OpenGL framebuffer (the viewer's OpenGL displayer uses it).
//
// A renderer converts one pixel format of one frame size (fixed at JXInitRender), scales the frame to the view
// and draws an optional overlay picture (a focus cross) on top. Conversion runs in GLSL 1.20 shaders over
// OpenGL 2.1 or later, reached through Qt's OpenGL function resolver: one texture upload per frame, rows packed
// (unpack alignment 1).
//
// Threads and contexts:
// - JXCreateVideoRender, JXDestoryVideoRender, JXIsSupportOpenGL and the three JXOSD* calls need no OpenGL
//   context and may run on any thread.
// - JXInitRender, JXRenderFrame and JXDestoryFrameBuffer need the caller's OpenGL context current on the calling
//   thread. The GL objects of a renderer belong to the context that was current at JXInitRender; call
//   JXDestoryFrameBuffer with that context current before the context goes. A renderer destroyed without it
//   forgets its GL objects (they go with their context).
// - One renderer is used by one thread at a time; different renderers are independent.
//
// Handles: a handle names a renderer in a process-wide table; 0 is never a renderer. Every call checks its
// handle: an unknown or destroyed handle gets JX_RENDER_BAD_HANDLE, never a crash.
//
// Frames: the layout of each format code is the GenICam PFNC one (samples of more than 8 bits in 16-bit
// little-endian words, least significant bits used; rows packed). The caller guarantees that the buffer passed
// to JXRenderFrame holds width x height pixels of the initialised format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t JXRenderHandle;

// Results of the calls that return an int.
enum JXRenderResult {
    JX_RENDER_OK = 0,
    JX_RENDER_BAD_HANDLE = -1,
    JX_RENDER_BAD_ARGUMENT = -2,   // null record or buffer, size 0 or too large, unknown format code
    JX_RENDER_NO_CONTEXT = -3,     // no OpenGL context current, or not the one the renderer was set up in
    JX_RENDER_GL_FAILED = -4,      // shader compile or link failed, OpenGL older than 2.1, or OpenGL ES
    JX_RENDER_NOT_READY = -5       // JXRenderFrame before a successful JXInitRender
};

// Format codes.
enum JXRenderFormat {
    JX_FMT_BGR8 = 1, JX_FMT_RGBA8 = 2, JX_FMT_RGB10 = 3, JX_FMT_BGRA8 = 4, JX_FMT_YUV422_8 = 10,
    JX_FMT_BGR10 = 21, JX_FMT_BGR12 = 22, JX_FMT_BGR14 = 23, JX_FMT_BGR16 = 24, JX_FMT_RGB8 = 51,
    JX_FMT_MONO8 = 101, JX_FMT_MONO10 = 102, JX_FMT_MONO12 = 103, JX_FMT_MONO14 = 104, JX_FMT_MONO16 = 105,
    // Bayer: pattern base + 1 .. 5 for 8, 10, 12, 14, 16 bits. The pattern names the first two pixels of row 0.
    JX_FMT_BAYER_BG = 200, JX_FMT_BAYER_GB = 300, JX_FMT_BAYER_GR = 400, JX_FMT_BAYER_RG = 500
};

// Set-up of a renderer, 80 bytes, little-endian.
typedef struct JXRenderInitInfo {
    uint8_t flags;               // 0: the viewer passes 1
    uint8_t reserved0[3];        // 1
    int32_t format;              // 4: a JXRenderFormat code
    int32_t width;               // 8: frame width in pixels
    int32_t height;              // 12: frame height in pixels
    int32_t reserved1;           // 16: 0
    int32_t option_a;            // 20: the viewer passes 1; not used by this library
    int32_t reserved2;           // 24: 0
    int32_t option_b;            // 28: the viewer passes 2; not used by this library
    int32_t option_c;            // 32: the viewer passes 2; not used by this library
    uint8_t reserved3[28];       // 36
    const uint8_t* osd_image;    // 64: overlay picture, osd_width x osd_height pixels of bytes B, G, R, A, rows
                                 //     top to bottom; copied by JXInitRender (the caller may free it after). May be
                                 //     null: no overlay.
    int32_t osd_width;           // 72
    int32_t osd_height;          // 76
} JXRenderInitInfo;

// One draw, 32 bytes.
typedef struct JXRenderView {
    int32_t view_width;          // 0: target size in device pixels; the frame is scaled to fill it
    int32_t view_height;         // 4
    int32_t frame_width;         // 8: must equal the initialised size
    int32_t frame_height;        // 12
    uint8_t options[4];          // 16: the viewer passes 0, 40, 40, 0; not used by this library
    float option_values[3];      // 20: the viewer passes 0.0, 1.0, 1.0; not used by this library
} JXRenderView;

#ifdef __cplusplus
static_assert(sizeof(JXRenderInitInfo) == 80, "init record layout");
static_assert(offsetof(JXRenderInitInfo, format) == 4, "init record layout");
static_assert(offsetof(JXRenderInitInfo, option_c) == 32, "init record layout");
static_assert(offsetof(JXRenderInitInfo, osd_image) == 64, "init record layout");
static_assert(offsetof(JXRenderInitInfo, osd_height) == 76, "init record layout");
static_assert(sizeof(JXRenderView) == 32, "view record layout");
static_assert(offsetof(JXRenderView, options) == 16, "view record layout");
static_assert(offsetof(JXRenderView, option_values) == 20, "view record layout");
#endif

// Largest frame edge and view edge the library accepts (the context's own limits may be lower).
#define JX_RENDER_MAX_EDGE 32768

// A new renderer, not yet set up; 0 when out of memory. No context needed.
JXRenderHandle JXCreateVideoRender(void);

// Sets the renderer up for the record's format and size with the current context: builds the shaders, the
// frame texture and the overlay texture. A second call frees the previous set-up first (same context) or
// forgets it (the old context went). `reserved` is 0 and `use_current_context` true in the viewer.
int JXInitRender(JXRenderHandle handle, const JXRenderInitInfo* info, int32_t reserved, bool use_current_context);

// Uploads the frame (one texture upload) and draws it scaled to the view into the framebuffer object `fbo`
// (0 = the window's), then the overlay when shown. Leaves the program, texture, buffer bindings, blending and
// unpack alignment as OpenGL's defaults. `reserved` is 0 and `reserved_flag` false in the viewer.
int JXRenderFrame(JXRenderHandle handle, const void* frame, const JXRenderView* view, int32_t reserved,
                  uint32_t fbo, bool reserved_flag);

// Places the overlay: (x, y) its centre in the picture's normalised coordinates (-1 left / top .. 1 right /
// bottom), (sx, sy) its width and height relative to the view (2.0 = the whole view).
int JXOSDSetPos(JXRenderHandle handle, float x, float y, float sx, float sy);
int JXOSDSetShow(JXRenderHandle handle, bool show);
// Non-zero when the overlay is shown (hidden at creation); 0 also for a bad handle.
int JXOSDIsShow(JXRenderHandle handle);

// True when the library can draw a frame of width x height into a view of view_width x view_height: every
// value positive and at most JX_RENDER_MAX_EDGE. No context needed; the context's texture and viewport limits
// are the caller's to check.
bool JXIsSupportOpenGL(int32_t width, int32_t height, int32_t view_width, int32_t view_height);

// Frees the renderer's GL objects; the context of JXInitRender must be current. Safe to call twice.
int JXDestoryFrameBuffer(JXRenderHandle handle);
// Destroys the renderer; the handle becomes unknown.
int JXDestoryVideoRender(JXRenderHandle handle);

#ifdef __cplusplus
}
#endif
