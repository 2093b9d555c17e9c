// Linked into the viewer's test programs that run under the test display (X11 platform, OpenGL through Mesa).
// Sanitizer builds: the X11 platform's D-Bus connection, fontconfig and the OpenGL driver keep one-time
// allocations until the process ends (stacks through modules without symbols, so they cannot be suppressed one
// by one). Leak checking is left to the offscreen tests; address and undefined-behaviour checks stay on.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
