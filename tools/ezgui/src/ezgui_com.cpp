/*
 * Passes a tool's tick, pre-frame and draw steps from a menu on to its child components, in the
 * order they were added. A menu that is not shown skips all three. Times come from glfwGetTime
 * unless a replacement source is installed.
 */
#include "ezgui/ezgui.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>

#include <atomic>

namespace {

std::atomic<double (*)()> g_time_source{nullptr};

} // namespace

double ezgui_time()
{
    if (double (*source)() = g_time_source.load())
        return source();
    return glfwGetTime();
}

void ezgui_set_time_source(double (*source)())
{
    g_time_source.store(source);
}

void ezgui_com::tick()
{
    // One clock reading serves both the test and last. With a period of 1.0 and last at 10.0, a
    // tick at 10.4 returns and one at 11.0 updates.
    const double now = ezgui_time();
    if (period > now - last)
        return;
    update();
    last = now;
}

void ezgui_menu::tick_all()
{
    if (!shown)
        return;
    on_tick();
    for (auto& child : children)
        child.second->tick();
}

void ezgui_menu::pre_frame_all()
{
    if (!shown)
        return;
    on_pre_frame();
    for (auto& child : children)
        if (child.second->visible)
            child.second->pre_frame();
}

void ezgui_menu::draw_all()
{
    if (!shown)
        return;
    before_begin();
    ImGui::Begin(title.c_str(), &open, static_cast<ImGuiWindowFlags>(flags));
    draw_body();
    for (auto& child : children)
        child.second->draw();
    // ImGui wants End after every Begin, even when Begin reports a collapsed window.
    ImGui::End();
    after_end();
}

void ezgui_menu::add_component(const std::string& name, ezgui_com* component)
{
    children.emplace_back(name, component);
}
