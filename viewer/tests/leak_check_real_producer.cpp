// Linked into the viewer's test programs that run through the real producer. Sanitizer builds: the producer keeps
// objects made by GCInitLib and by the module opens below TLOpen in its static data past GCCloseLib; once the
// library is unloaded they count as leaked, and its stack frames are gone by then, so only the consumer's frame
// that called it can be named. The consumer's own records are leak-checked by the tests over the fake producer.
// The offscreen platform's process-lifetime objects are left alone as in leak_check_offscreen.cpp.
#include "leak_check_offscreen.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:CJXVantioAPI::init_sdk\nleak:CJXVantioAPI::open_system\n" VTVW_OFFSCREEN_LEAK_SUPPRESSIONS;
}
