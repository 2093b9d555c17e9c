// Fuzzes the repair with arbitrary side files. The media file beside each side file holds, for every record the
// harness reads, sample bytes as the muxer writes them (so that the replay reaches the rebuild), and the results are
// checked: the file header and the samples before the new movie box keep their bytes, and a second repair changes
// nothing.
#include "mp4.h"

#include <cxp_testing/temp_folder.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// The run's folder, removed at its end.
std::string Folder() {
    static const cxp::test::temp_folder folder("mp4_repair_fuzz");
    return folder.path().string();
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

constexpr size_t kMaxMedia = 1 << 20;

struct SideReader {
    const uint8_t* p;
    size_t size;
    size_t at = 0;
    bool Has(size_t n) const { return size - at >= n; }
    uint64_t Be(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[at++];
        return v;
    }
    bool Skip(size_t n) {
        if (!Has(n)) return false;
        at += n;
        return true;
    }
    bool Field() { return Has(4) && Skip(Be(4)); }
};

void Be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Sample bytes for the records of the side file, as far as they can be read.
void AppendSamples(const uint8_t* data, size_t size, std::vector<uint8_t>& media) {
    SideReader r{data, size, size < 5 ? size : 5};  // after the flags byte and the mdat position
    int codec = -1;
    while (r.Has(1) && media.size() < kMaxMedia) {
        const uint8_t type = static_cast<uint8_t>(r.Be(1));
        uint64_t sample = 0;
        switch (type) {
        case 1:
            if (!r.Skip(1) || !r.Field() || !r.Field() || !r.Field()) return;
            continue;
        case 2:
            if (!r.Has(18)) return;
            r.Skip(12);
            codec = static_cast<int>(r.Be(1));
            r.Skip(4);
            if (codec == 0 && (!r.Field() || !r.Field())) return;
            if (codec == 1 && (!r.Field() || !r.Field() || !r.Field())) return;
            if (codec == 2 && !r.Skip(1)) return;
            continue;
        case 3: if (!r.Skip(18)) return; continue;
        case 6: if (!r.Skip(5)) return; continue;
        case 8: if (!r.Skip(17)) return; continue;
        case 4: {
            if (!r.Has(21)) return;
            r.Skip(16);
            const bool key = r.Be(1) != 0;
            sample = r.Be(4);
            if (sample > kMaxMedia) return;
            const size_t start = media.size();
            if ((codec == 0 || codec == 1) && sample >= 5) {
                // One NAL unit of the whole sample: an IDR or a non-IDR slice.
                Be32(media, static_cast<uint32_t>(sample - 4));
                if (codec == 0) media.push_back(key ? 0x65 : 0x41);
                else media.push_back(key ? 0x26 : 0x02);
            } else if (codec == 2 && sample >= 8) {
                // A ProRes frame header: the frame's size and "icpf".
                Be32(media, static_cast<uint32_t>(sample));
                media.insert(media.end(), {'i', 'c', 'p', 'f'});
            }
            media.resize(start + sample, 0x5A);
            continue;
        }
        case 5:
            if (!r.Has(12)) return;
            r.Skip(8);
            sample = r.Be(4);
            if (sample > kMaxMedia) return;
            media.resize(media.size() + sample, 0x21);
            continue;
        case 7: {
            if (!r.Has(12)) return;
            r.Skip(8);
            sample = r.Be(4);
            if (sample > kMaxMedia) return;
            const size_t start = media.size();
            if (sample >= 8) {
                Be32(media, static_cast<uint32_t>(sample));
                media.insert(media.end(), {'c', 'd', 'a', 't'});
            }
            media.resize(start + sample, 0x80);
            continue;
        }
        case 9:
            if (!r.Has(4)) return;
            Be32(media, static_cast<uint32_t>(r.Be(4)));
            continue;
        default: return;
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // ftyp, free, the mdat header (a large one when the side file says so) and the samples.
    std::vector<uint8_t> media = {0, 0, 0, 28, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                  'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'm', 'p', '4', '1', 0, 0, 0, 8,
                                  'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
    if (size > 0 && (data[0] & MP4_FLAG_LARGE_FILE)) {
        media[39] = 1;
        media.insert(media.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    }
    AppendSamples(data, size, media);
    // A partly written last sample.
    media.insert(media.end(), 64, 0x33);
    const std::string path = Folder() + "/media.mp4";
    WriteAll(path, media);
    WriteAll(path + ".info", std::vector<uint8_t>(data, data + size));
    const int rc = mp4_repair_file_ex(path.c_str(), 0);
    const std::vector<uint8_t> repaired = ReadAll(path);
    if (repaired != media) {
        // Rebuilt, completely or up to the first unusable record: only the mdat size changed before the movie box.
        const bool large = media[39] == 1;
        const size_t data_start = large ? 52 : 44;
        uint64_t mdat_size = 0;
        for (size_t i = large ? 44 : 36; i < (large ? 52u : 40u) && i < repaired.size(); ++i)
            mdat_size = (mdat_size << 8) | repaired[i];
        const uint64_t moov = 36 + mdat_size;
        if (repaired.size() < data_start || moov < data_start || moov > repaired.size() || moov > media.size() ||
            !std::equal(media.begin(), media.begin() + 36, repaired.begin()) ||
            !std::equal(media.begin() + static_cast<long>(data_start), media.begin() + static_cast<long>(moov),
                        repaired.begin() + static_cast<long>(data_start))) {
            std::fprintf(stderr, "the repair (result %d) changed bytes before its movie box\n", rc);
            std::abort();
        }
    }
    mp4_repair_file_ex(path.c_str(), 0);
    if (ReadAll(path) != repaired) {
        std::fprintf(stderr, "repairing a repaired file changed it\n");
        std::abort();
    }
    mp4_get_file_duration_ex(path.c_str());
    return 0;
}
