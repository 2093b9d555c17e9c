// Fuzzes the duration query with arbitrary files.
#include "mp4.h"

#include <cxp_testing/temp_folder.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the folder and path are made once per process and each input overwrites the same
    // file.
    static const cxp::test::temp_folder folder("mp4_duration_fuzz");
    static const std::string path = (folder / "in.mp4").string();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    // An empty input still leaves an empty file to query.
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    mp4_get_file_duration_ex(path.c_str());
    return 0;
}
