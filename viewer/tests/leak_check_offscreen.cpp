// Linked into the viewer's test programs that run on the offscreen platform. Sanitizer builds: fontconfig's
// caches and the offscreen platform's screen objects live until the process ends; the leak check leaves those
// alone and checks everything else.
#include "leak_check_offscreen.h"

extern "C" const char* __lsan_default_suppressions() { return VTVW_OFFSCREEN_LEAK_SUPPRESSIONS; }
