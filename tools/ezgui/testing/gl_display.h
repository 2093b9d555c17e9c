// Test support for the tools' tests on the test display (Xvfb with Mesa): whether there is a display, and in
// sanitizer builds Mesa's driver modules kept loaded for the whole run of the test program.
#pragma once

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#endif

namespace ezgui_testing {

inline bool have_display()
{
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

#if defined(__SANITIZE_ADDRESS__)
// GLFW unloads the OpenGL library at its end and with it Mesa's driver modules; the blocks their globals held
// then look leaked to the leak check at exit. Keeping the modules loaded lets it see them.
inline const bool gl_modules_kept = [] {
    for (const char* m : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(m, RTLD_NOW | RTLD_NODELETE);
    return true;
}();
#endif

} // namespace ezgui_testing
