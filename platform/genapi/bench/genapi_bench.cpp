// Load time of the largest camera descriptions and the cost of a feature read, against aravis on the
// same files in the same run. Prints each time (median of several runs) and the ratio ours / aravis.
#include <GenApi/GenApi.h>

#include <benchmark/benchmark.h>

#ifdef CXP_HAVE_ARAVIS
#include "aravis_oracle.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times each call of f on its own and returns the middle of the sorted times, so a few slow runs
// don't shift the result: with 15 runs it is t[7], the eighth smallest. An even count gives the
// upper of the two middle times. runs must be at least 1, or there is no element to return.
double medianMs(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int k = 0; k < runs; ++k) {
        const auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Stands in for a device: reads fill the buffer with zeros and writes are dropped, so a timed
// feature read includes no transport.
class ZeroPort : public GenApi::IPort {
public:
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }
    void Read(void* b, int64_t, int64_t n) override { std::memset(b, 0, static_cast<size_t>(n)); }
    void Write(const void*, int64_t, int64_t) override {}
};

#ifdef CXP_HAVE_ARAVIS
// Gives aravis the same all-zero registers that ZeroPort gives our node map, which keeps the two
// sides comparable.
int zeroRead(void*, uint64_t, uint32_t size, void* buf) {
    std::memset(buf, 0, size);
    return 0;
}
int ignoreWrite(void*, uint64_t, uint32_t, const void*) { return 0; }
#endif

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(CXP_TESTDATA_DIR) / "genicam";
    std::vector<fs::path> files;
    std::error_code ec;
    // With ec passed, a folder that can't be opened yields an empty range instead of an exception,
    // and ends in the message below.
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".xml") files.push_back(e.path());
    if (files.empty()) {
        std::printf("no camera descriptions under %s\n", dir.c_str());
        return 0;
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
    // The min matters: with fewer than three files, a plain resize to 3 would add empty paths.
    files.resize(std::min<size_t>(files.size(), 3));

    std::printf("%-34s %10s %12s %14s %8s\n", "file (largest first)", "bytes", "ours ms", "aravis ms", "ratio");
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string xml = ss.str();
        // The timed part is parsing, building the map and deleting it; the file is already in
        // memory.
        const double ours = medianMs(15, [&] {
            GenApi::CNodeMapFactory factory(GenApi::ContentType_Xml, xml.data(), xml.size(), GenApi::CacheUsage_Ignore);
            GenApi::INodeMap* map = factory.CreateNodeMap();
            benchmark::DoNotOptimize(map);
            delete map;
        });
#ifdef CXP_HAVE_ARAVIS
        const double theirs = medianMs(15, [&] {
            OracleMap* m = oracle_load(xml.data(), xml.size(), nullptr, zeroRead, ignoreWrite);
            benchmark::DoNotOptimize(m);
            oracle_free(m);
        });
        std::printf("%-34s %10zu %12.2f %14.2f %8.2f\n", f.filename().c_str(), xml.size(), ours, theirs, ours / theirs);
#else
        std::printf("%-34s %10zu %12.2f %14s %8s\n", f.filename().c_str(), xml.size(), ours, "n/a", "n/a");
#endif
    }

    // Feature read: an integer feature of the largest file, through the cache and past it.
    std::ifstream in(files[0], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string xml = ss.str();
    GenApi::CNodeMapRef map;
    map._LoadXMLFromString(xml.c_str());
    ZeroPort port;
    map._Connect(&port);
    const char* feature = "Width";
    auto* width = dynamic_cast<GenApi::IInteger*>(map._GetNode(feature));
    // The cast gives null both for a missing node and for one that isn't an integer; the program
    // then ends with only the load table printed.
    if (!width) return 0;
    constexpr int kReads = 100000;
    const double cached = medianMs(5, [&] {
        for (int k = 0; k < kReads; ++k) benchmark::DoNotOptimize(width->GetValue());
    }) * 1e6 / kReads;
    const double uncached = medianMs(5, [&] {
        // The second argument asks GetValue to ignore the cached value.
        for (int k = 0; k < kReads; ++k) benchmark::DoNotOptimize(width->GetValue(false, true));
    }) * 1e6 / kReads;
    // The line is left open here; the aravis figures or a bare newline finish it.
    std::printf("\nread of %s in %s: ours %.0f ns (cached), %.0f ns (past the cache)", feature, files[0].filename().c_str(), cached, uncached);
#ifdef CXP_HAVE_ARAVIS
    OracleMap* m = oracle_load(xml.data(), xml.size(), nullptr, zeroRead, ignoreWrite);
    const double theirs = medianMs(5, [&] {
        int64_t v;
        for (int k = 0; k < kReads; ++k) {
            oracle_get_int(m, feature, &v);
            benchmark::DoNotOptimize(v);
        }
    }) * 1e6 / kReads;
    oracle_free(m);
    // Both ratios divide by the same aravis time, so below 1 means ours is faster.
    std::printf(", aravis %.0f ns, ratio %.2f (cached) %.2f (past the cache)\n", theirs, cached / theirs, uncached / theirs);
#else
    std::printf("\n");
#endif
    return 0;
}
