#include "ezgui/gl_loader.h"

#include <cstdio>
#include <cstring>

ezgui_gl_functions ezgui_gl;

namespace {

template <class F> bool resolve(ezgui_gl_lookup lookup, const char* name, F& out, std::string& missing)
{
    out = reinterpret_cast<F>(lookup(name));
    if (!out && missing.empty())
        missing = name;
    return out != nullptr;
}

} // namespace

bool ezgui_gl_parse_version(const char* text, int* major, int* minor)
{
    if (!text)
        return false;
    // OpenGL ES texts start with "OpenGL ES " (and a profile word); desktop texts with the numbers.
    const char* p = text;
    while (*p && !(*p >= '0' && *p <= '9'))
        ++p;
    int a = 0, b = 0;
    if (std::sscanf(p, "%d.%d", &a, &b) != 2)
        return false;
    *major = a;
    *minor = b;
    return true;
}

bool ezgui_gl_load(ezgui_gl_lookup lookup, std::string* why)
{
    ezgui_gl_unload();
    if (!lookup) {
        if (why)
            *why = "no address lookup";
        return false;
    }
    ezgui_gl_functions t;
    std::string missing;
    resolve(lookup, "glClearColor", t.ClearColor, missing);
    resolve(lookup, "glClear", t.Clear, missing);
    resolve(lookup, "glViewport", t.Viewport, missing);
    resolve(lookup, "glGetString", t.GetString, missing);
    resolve(lookup, "glGetIntegerv", t.GetIntegerv, missing);
    resolve(lookup, "glGetError", t.GetError, missing);
    resolve(lookup, "glPixelStorei", t.PixelStorei, missing);
    resolve(lookup, "glReadBuffer", t.ReadBuffer, missing);
    resolve(lookup, "glReadPixels", t.ReadPixels, missing);
    resolve(lookup, "glFinish", t.Finish, missing);
    if (!missing.empty()) {
        if (why)
            *why = "missing " + missing;
        return false;
    }
    // Without a current context glGetString gives null.
    const auto* version = reinterpret_cast<const char*>(t.GetString(GL_VERSION));
    int major = 0, minor = 0;
    if (!ezgui_gl_parse_version(version, &major, &minor)) {
        if (why)
            *why = version ? std::string("unreadable version \"") + version + "\"" : "no current context";
        return false;
    }
    if (major < EZGUI_GL_MIN_MAJOR || (major == EZGUI_GL_MIN_MAJOR && minor < EZGUI_GL_MIN_MINOR)) {
        if (why)
            *why = std::string("OpenGL ") + version + " is older than 3.3";
        return false;
    }
    ezgui_gl = t;
    return true;
}

void ezgui_gl_unload()
{
    ezgui_gl = ezgui_gl_functions{};
}
