// Fuzzes the duration query with arbitrary files.
#include "mp4.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char tmpl[] = "/tmp/mp4_duration_fuzz_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) return std::string("/tmp/mp4_duration_fuzz_in.mp4");
        static std::string folder(d);
        std::atexit([] {
            std::remove((folder + "/in.mp4").c_str());
            rmdir(folder.c_str());
        });
        return folder + "/in.mp4";
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    mp4_get_file_duration_ex(path.c_str());
    return 0;
}
