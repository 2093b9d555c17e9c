/*
 * Sets up ImGui on a GLFW window with OpenGL 3, and runs the start and end of each of its frames.
 * init creates the context, loads fonts and a colour style, then attaches the two back ends;
 * new_frame and render bracket the drawing of widgets, and shutdown takes everything down again.
 * Fonts come from fixed system paths, and a font that is not found costs only a message on
 * standard error. A script installed for the tool feeds its input in new_frame.
 */
#include "ezgui/ezgui.h"
#include "ezgui/script.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstdio>
#include <fstream>

namespace {

// Candidates in order of preference; the first readable file is used.
const char* const CJK_FONT_FILES[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};
const char* const ICON_FONT_FILES[] = {
    "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf",
    "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf",
};

// The icons of the tools' buttons and list rows lie in this range.
const ImWchar ICON_RANGES[] = {0xF002, 0xF1C9, 0};

bool readable(const char* path)
{
    // The peek makes an empty file count as unreadable, since opening one succeeds.
    std::ifstream f(path, std::ios::binary);
    return f.good() && f.peek() != std::ifstream::traits_type::eof();
}

template <std::size_t N> const char* first_readable(const char* const (&files)[N])
{
    for (const char* f : files)
        if (readable(f))
            return f;
    return nullptr;
}

} // namespace

bool ezgui_has_viewports()
{
#if defined(IMGUI_HAS_DOCK) && defined(IMGUI_HAS_VIEWPORT)
    return true;
#else
    return false;
#endif
}

void ezgui_apply_style(uint32_t style)
{
    switch (style) {
    case ezgui_imgui::style_dark: ImGui::StyleColorsDark(); break;
    case ezgui_imgui::style_light: ImGui::StyleColorsLight(); break;
    default: ImGui::StyleColorsClassic(); break;
    }
}

ezgui_font_report ezgui_add_fonts(bool cjk, float font_px)
{
    ImGuiIO& io = ImGui::GetIO();
    ezgui_font_report report;
    ImFont* font = nullptr;
    if (cjk) {
        if (const char* file = first_readable(CJK_FONT_FILES)) {
            ImFontConfig cfg;
            // A .ttc file holds several faces; 0 takes the first.
            cfg.FontNo = 0;
            font = io.Fonts->AddFontFromFileTTF(file, font_px, &cfg, io.Fonts->GetGlyphRangesChineseFull());
            if (font)
                report.text_font = file;
        }
        if (!font)
            std::fprintf(stderr, "ezgui: no CJK font found; Chinese texts will not show\n");
    }
    // Some text font has to be added before the icons, because the merge below needs a font to
    // merge into. ImGui's built-in one stands in when cjk is false or no CJK file loads.
    if (!font) {
        ImFontConfig cfg;
        cfg.SizePixels = font_px;
        io.Fonts->AddFontDefault(&cfg);
    }
    if (const char* file = first_readable(ICON_FONT_FILES)) {
        ImFontConfig cfg;
        // Merging adds the icon glyphs to the font added just before, so a label can mix icons and
        // text without switching fonts. The order of the two steps therefore matters.
        cfg.MergeMode = true;
        cfg.PixelSnapH = true;
        cfg.GlyphMinAdvanceX = font_px;   // icons as wide as a line is high, so labels line up
        if (io.Fonts->AddFontFromFileTTF(file, font_px, &cfg, ICON_RANGES))
            report.icon_font = file;
    }
    if (report.icon_font.empty())
        std::fprintf(stderr, "ezgui: no icon font found; buttons show their texts only\n");
    return report;
}

bool ezgui_imgui::init(GLFWwindow* window, uint32_t style, bool docking_viewports, bool cjk, float font_px)
{
    // Hints for windows made afterwards: the extra platform windows of multi-viewports.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No imgui.ini: ImGui would keep its window layout in the folder the tool was started in.
    io.IniFilename = nullptr;
#if defined(IMGUI_HAS_DOCK) && defined(IMGUI_HAS_VIEWPORT)
    if (docking_viewports) {
        io.ConfigFlags |= ImGuiConfigFlags_DockingEnable | ImGuiConfigFlags_ViewportsEnable;
        io.ConfigViewportsNoAutoMerge = true;
    }
#else
    (void)docking_viewports;
    (void)io;
#endif
    ezgui_add_fonts(cjk, font_px);
    ezgui_apply_style(style);
    // From here on a failure undoes what has been set up, newest first, and leaves initialised_
    // unset, so a later shutdown does nothing.
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
        std::printf("ImGui GLFW back end failed\n");
        ImGui::DestroyContext();
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        std::printf("ImGui OpenGL back end failed\n");
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        return false;
    }
    initialised_ = true;
    return true;
}

void ezgui_imgui::new_frame()
{
    // Both back ends go before ImGui::NewFrame, which uses the display size, time and input they
    // provide. Script input applied after NewFrame would miss this frame.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    if (ezgui_script* script = ezgui_current_script())
        script->apply_input();   // after the back end has read the real mouse
    ImGui::NewFrame();
}

void ezgui_imgui::render()
{
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
#if defined(IMGUI_HAS_DOCK) && defined(IMGUI_HAS_VIEWPORT)
    if (ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_ViewportsEnable) {
        // Rendering the extra platform windows makes their contexts current. The caller's context
        // is put back, or later OpenGL calls, such as reading back the frame, would go to another
        // window.
        GLFWwindow* current = glfwGetCurrentContext();
        ImGui::UpdatePlatformWindows();
        ImGui::RenderPlatformWindowsDefault();
        glfwMakeContextCurrent(current);
    }
#endif
}

void ezgui_imgui::shutdown()
{
    // Makes a second call, or one after a failed init, harmless: the back ends must not be shut
    // down without having been started.
    if (!initialised_)
        return;
    // The back ends go before the context, because they keep their data in it.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    initialised_ = false;
}
