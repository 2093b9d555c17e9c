/*
 * Holds one probe and its user pointer, and passes it the label and screen rectangle of the widget
 * ImGui drew last.
 */
#include "ezgui/item_probe.h"

#include <imgui.h>

namespace {

ezgui_item_probe_fn g_probe = nullptr;
void* g_user = nullptr;

} // namespace

void ezgui_set_item_probe(ezgui_item_probe_fn probe, void* user)
{
    g_probe = probe;
    g_user = user;
}

void ezgui_probe_item(const char* label)
{
    if (!g_probe)
        return;
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    g_probe(g_user, label, a.x, a.y, b.x, b.y);
}
