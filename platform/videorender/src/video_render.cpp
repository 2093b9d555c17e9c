// The library's C interface: one gate that turns a handle into its renderer.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "frame_painter.h"
#include "videorender/jx_video_render.h"

namespace {

// Process-wide table of renderers. The lock only guards the table; a renderer itself is used by one thread at
// a time (the caller's promise), and a shared_ptr keeps it alive while a call runs even if another thread
// destroys the handle meanwhile.
std::mutex table_lock;
std::unordered_map<JXRenderHandle, std::shared_ptr<jxrender::frame_painter>> table;
JXRenderHandle next_handle = 1;

std::shared_ptr<jxrender::frame_painter> find(JXRenderHandle handle)
{
    std::lock_guard<std::mutex> lock(table_lock);
    auto it = table.find(handle);
    return it == table.end() ? nullptr : it->second;
}

template <class F>
int with_renderer(JXRenderHandle handle, F&& work)
{
    auto renderer = find(handle);
    if (!renderer)
        return JX_RENDER_BAD_HANDLE;
    return work(*renderer);
}

}  // namespace

extern "C" {

JXRenderHandle JXCreateVideoRender(void)
{
    try {
        auto renderer = std::make_shared<jxrender::frame_painter>();
        std::lock_guard<std::mutex> lock(table_lock);
        JXRenderHandle handle = next_handle++;
        table.emplace(handle, std::move(renderer));
        return handle;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int JXInitRender(JXRenderHandle handle, const JXRenderInitInfo* info, int32_t, bool)
{
    return with_renderer(handle, [&](jxrender::frame_painter& r) {
        return info ? r.init(*info) : int(JX_RENDER_BAD_ARGUMENT);
    });
}

int JXRenderFrame(JXRenderHandle handle, const void* frame, const JXRenderView* view, int32_t, uint32_t fbo, bool)
{
    return with_renderer(handle, [&](jxrender::frame_painter& r) {
        return view ? r.draw(frame, *view, fbo) : int(JX_RENDER_BAD_ARGUMENT);
    });
}

int JXOSDSetPos(JXRenderHandle handle, float x, float y, float sx, float sy)
{
    return with_renderer(handle, [&](jxrender::frame_painter& r) {
        r.set_osd_pos(x, y, sx, sy);
        return int(JX_RENDER_OK);
    });
}

int JXOSDSetShow(JXRenderHandle handle, bool show)
{
    return with_renderer(handle, [&](jxrender::frame_painter& r) {
        r.set_osd_show(show);
        return int(JX_RENDER_OK);
    });
}

int JXOSDIsShow(JXRenderHandle handle)
{
    auto renderer = find(handle);
    return renderer && renderer->osd_shown() ? 1 : 0;
}

bool JXIsSupportOpenGL(int32_t width, int32_t height, int32_t view_width, int32_t view_height)
{
    auto fits = [](int32_t v) { return v > 0 && v <= JX_RENDER_MAX_EDGE; };
    return fits(width) && fits(height) && fits(view_width) && fits(view_height);
}

int JXDestoryFrameBuffer(JXRenderHandle handle)
{
    return with_renderer(handle, [](jxrender::frame_painter& r) { return r.free_gl(); });
}

int JXDestoryVideoRender(JXRenderHandle handle)
{
    std::shared_ptr<jxrender::frame_painter> renderer;
    {
        std::lock_guard<std::mutex> lock(table_lock);
        auto it = table.find(handle);
        if (it == table.end())
            return JX_RENDER_BAD_HANDLE;
        renderer = std::move(it->second);
        table.erase(it);
    }
    renderer->free_gl();
    return JX_RENDER_OK;
}

}  // extern "C"
