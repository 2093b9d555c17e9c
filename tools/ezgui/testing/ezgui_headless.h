// Test support: an ImGui context without a window or OpenGL. Frames are run by hand, the mouse is moved and
// clicked on widgets found by their probe labels, and the clipboard is captured; a bounded wait that ticks.
#pragma once

#include <ezgui/item_probe.h>

#include <imgui.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace ezgui_testing {

struct rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class headless_ui {
public:
    explicit headless_ui(float width = 1280, float height = 800)
    {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(width, height);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
        io.SetClipboardTextFn = [](void* user, const char* text) {
            static_cast<headless_ui*>(user)->clipboard = text ? text : "";
        };
        io.GetClipboardTextFn = [](void* user) { return static_cast<headless_ui*>(user)->clipboard.c_str(); };
        io.ClipboardUserData = this;
        ezgui_set_item_probe(
            [](void* user, const char* label, float x0, float y0, float x1, float y1) {
                static_cast<headless_ui*>(user)->items[label] = rect{x0, y0, x1, y1};
            },
            this);
    }
    ~headless_ui()
    {
        ezgui_set_item_probe(nullptr, nullptr);
        ImGui::DestroyContext();
    }
    headless_ui(const headless_ui&) = delete;
    headless_ui& operator=(const headless_ui&) = delete;

    // One frame: body draws between NewFrame and Render.
    void frame(const std::function<void()>& body)
    {
        items.clear();
        ImGui::NewFrame();
        body();
        ImGui::Render();
    }

    bool has(const std::string& label) const { return items.count(label) != 0; }

    // Clicks the widget drawn under the label in the last frame: the press and the release each take a frame.
    // False when no such widget was drawn.
    bool click(const std::string& label, const std::function<void()>& body)
    {
        auto it = items.find(label);
        if (it == items.end())
            return false;
        const rect r = it->second;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        frame(body);   // hover
        io.MouseDown[0] = true;
        frame(body);
        io.MouseDown[0] = false;
        frame(body);
        io.MousePos = ImVec2(-1, -1);
        return true;
    }

    // Types text into the widget under the label (click, characters, one frame).
    bool type(const std::string& label, const std::string& text, const std::function<void()>& body)
    {
        if (!click(label, body))
            return false;
        ImGuiIO& io = ImGui::GetIO();
        io.AddInputCharactersUTF8(text.c_str());
        frame(body);
        return true;
    }

    std::map<std::string, rect> items;
    std::string clipboard;
};

// Runs `done` (which may tick a panel or draw a frame) about every millisecond until it answers true; false
// when the bound passes first.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(120))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace ezgui_testing
