// A second GenTL consumer process: loads the producer named on the command line, starts it and prints
// the status of GCInitLib. Used to check that only one process at a time holds the producer.
#include <cxp_gentl/gentl.h>

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("load failed: %s\n", dlerror());
        return 3;
    }
    auto init = reinterpret_cast<PGCInitLib>(dlsym(library, "GCInitLib"));
    auto close = reinterpret_cast<PGCCloseLib>(dlsym(library, "GCCloseLib"));
    if (!init || !close) return 4;
    const GC_ERROR status = init();
    std::printf("\nstatus=%d\n", status);
    close();
    return 0;
}
