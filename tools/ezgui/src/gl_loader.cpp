/*
 * Fills the global table of OpenGL function pointers through which the tools call OpenGL.
 * ezgui_gl_load looks up each name with the caller's lookup function, then checks the version of
 * the current context, and only then publishes the table. On failure the table stays empty and the
 * reason goes to why, if the caller passed one. The addresses are meant for the context that was
 * current during the load, so the table is to be unloaded when that context goes.
 */
#include "ezgui/gl_loader.h"

#include <cstdio>
#include <cstring>

ezgui_gl_functions ezgui_gl;

namespace {

// Stores the address found under name, null included, and keeps only the first missing name. If
// glFinish and glUseProgram both fail in that order, missing stays "glFinish". The callers below
// ignore the result and test missing once at the end.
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
    // Skipping to the first digit serves both forms: "4.6.0" and "OpenGL ES 3.2" give 4 and 6, and
    // 3 and 2. A text without digits ends at its terminator and fails the scan below.
    while (*p && !(*p >= '0' && *p <= '9'))
        ++p;
    int a = 0, b = 0;
    // Both numbers are required, so "4" alone fails. The outputs are written only on success; a
    // caller's values survive a failure.
    if (std::sscanf(p, "%d.%d", &a, &b) != 2)
        return false;
    *major = a;
    *minor = b;
    return true;
}

bool ezgui_gl_load(ezgui_gl_lookup lookup, std::string* why)
{
    // Emptied first, so that no failure below leaves the pointers of an earlier load in place.
    ezgui_gl_unload();
    if (!lookup) {
        if (why)
            *why = "no address lookup";
        return false;
    }
    // Everything is gathered in a local table and copied to the global one as the last step, so a
    // load that fails halfway never shows there.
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
    resolve(lookup, "glCreateShader", t.CreateShader, missing);
    resolve(lookup, "glShaderSource", t.ShaderSource, missing);
    resolve(lookup, "glCompileShader", t.CompileShader, missing);
    resolve(lookup, "glGetShaderiv", t.GetShaderiv, missing);
    resolve(lookup, "glGetShaderInfoLog", t.GetShaderInfoLog, missing);
    resolve(lookup, "glDeleteShader", t.DeleteShader, missing);
    resolve(lookup, "glCreateProgram", t.CreateProgram, missing);
    resolve(lookup, "glAttachShader", t.AttachShader, missing);
    resolve(lookup, "glLinkProgram", t.LinkProgram, missing);
    resolve(lookup, "glGetProgramiv", t.GetProgramiv, missing);
    resolve(lookup, "glGetProgramInfoLog", t.GetProgramInfoLog, missing);
    resolve(lookup, "glDeleteProgram", t.DeleteProgram, missing);
    resolve(lookup, "glUseProgram", t.UseProgram, missing);
    resolve(lookup, "glIsProgram", t.IsProgram, missing);
    resolve(lookup, "glGetUniformLocation", t.GetUniformLocation, missing);
    resolve(lookup, "glUniform1i", t.Uniform1i, missing);
    resolve(lookup, "glUniform1f", t.Uniform1f, missing);
    resolve(lookup, "glGenVertexArrays", t.GenVertexArrays, missing);
    resolve(lookup, "glBindVertexArray", t.BindVertexArray, missing);
    resolve(lookup, "glDeleteVertexArrays", t.DeleteVertexArrays, missing);
    resolve(lookup, "glIsVertexArray", t.IsVertexArray, missing);
    resolve(lookup, "glGenBuffers", t.GenBuffers, missing);
    resolve(lookup, "glBindBuffer", t.BindBuffer, missing);
    resolve(lookup, "glBufferData", t.BufferData, missing);
    resolve(lookup, "glDeleteBuffers", t.DeleteBuffers, missing);
    resolve(lookup, "glIsBuffer", t.IsBuffer, missing);
    resolve(lookup, "glVertexAttribPointer", t.VertexAttribPointer, missing);
    resolve(lookup, "glEnableVertexAttribArray", t.EnableVertexAttribArray, missing);
    resolve(lookup, "glGenTextures", t.GenTextures, missing);
    resolve(lookup, "glBindTexture", t.BindTexture, missing);
    resolve(lookup, "glDeleteTextures", t.DeleteTextures, missing);
    resolve(lookup, "glIsTexture", t.IsTexture, missing);
    resolve(lookup, "glActiveTexture", t.ActiveTexture, missing);
    resolve(lookup, "glTexParameteri", t.TexParameteri, missing);
    resolve(lookup, "glTexParameterfv", t.TexParameterfv, missing);
    resolve(lookup, "glTexImage2D", t.TexImage2D, missing);
    resolve(lookup, "glGenerateMipmap", t.GenerateMipmap, missing);
    resolve(lookup, "glDrawElements", t.DrawElements, missing);
    // This test has to come before the version check, which already calls through t.GetString.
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
    // The minor number counts only when the major ones are equal: against a minimum of 3.3, 3.2 is
    // refused while 4.0 passes. The message spells out 3.3, so it has to change together with the
    // constants.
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
    // A value-initialised table has null pointers, which is what callers test before they use a
    // function.
    ezgui_gl = ezgui_gl_functions{};
}
