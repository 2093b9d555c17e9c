// Fuzzes the repair with arbitrary side files against a fixed media file.
#include "mp4.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::string Folder() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/mp4_repair_fuzz_XXXXXX";
        const char* d = mkdtemp(tmpl);
        std::string made(d ? d : "");
        if (!made.empty())
            std::atexit([] {
                const std::string f = Folder();
                std::remove((f + "/media.mp4").c_str());
                std::remove((f + "/media.mp4.info").c_str());
                rmdir(f.c_str());
            });
        return made.empty() ? std::string("/tmp") : made;
    }();
    return dir;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // ftyp, free, an mdat header and 4 KiB of samples.
    std::vector<uint8_t> media = {0, 0, 0, 28, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                  'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'm', 'p', '4', '1', 0, 0, 0, 8,
                                  'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
    for (int i = 0; i < 4096; ++i) media.push_back(static_cast<uint8_t>(i * 7));
    const std::string path = Folder() + "/media.mp4";
    WriteAll(path, media);
    WriteAll(path + ".info", std::vector<uint8_t>(data, data + size));
    mp4_repair_file_ex(path.c_str(), 0);
    mp4_get_file_duration_ex(path.c_str());
    return 0;
}
