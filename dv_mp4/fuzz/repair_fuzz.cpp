// Fuzzes the repair with arbitrary side files against a fixed media file.
#include "mp4.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
char g_folder[64] = "";

void Cleanup() {
    const std::string f = g_folder;
    std::remove((f + "/media.mp4").c_str());
    std::remove((f + "/media.mp4.info").c_str());
    rmdir(g_folder);
}

std::string Folder() {
    if (!g_folder[0]) {
        std::strcpy(g_folder, "/tmp/mp4_repair_fuzz_XXXXXX");
        if (!mkdtemp(g_folder)) std::strcpy(g_folder, "/tmp");
        else std::atexit(Cleanup);
    }
    return g_folder;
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
