// Fuzzes the H.264 and HEVC parameter-set handling: the HEVC parser and the avcC/hvcC records built from
// arbitrary parameter sets. Input: up to three NAL units separated by the bytes 00 00 01.
#include "BaseIO.h"
#include "CodecConfig.h"
#include "stsd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> units(1);
    for (size_t i = 0; i < size; ++i) {
        // Only the first two separators split; once there are three units, a further 00 00 01
        // stays in the third as data.
        if (i + 2 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && units.size() < 3) {
            units.emplace_back();
            // Together with the loop's ++i this steps over all three separator bytes.
            i += 2;
            continue;
        }
        units.back().push_back(data[i]);
    }
    while (units.size() < 3) units.emplace_back();

    CHevcParamSetParser parser;
    for (const auto& u : units) parser.AddNalUnit(u.data(), static_cast<int32_t>(u.size()));
    parser.Finalize();

    // SetParamSets gets 16-bit signed lengths; without the clamp to 32767 a longer unit would
    // arrive with a negative or wrapped length.
    auto len = [](const std::vector<uint8_t>& v) {
        return static_cast<int16_t>(v.size() > 0x7FFF ? 0x7FFF : v.size());
    };
    CBufferIO out;
    // No sink and no initial memory: the first write allocates.
    out.Attach(nullptr, 0);
    try {
        CMp4HvccAtom hvcc;
        hvcc.SetParamSets(units[0].data(), len(units[0]), units[1].data(), len(units[1]), units[2].data(),
                          len(units[2]));
        const uint64_t before = out.Tell();
        hvcc.Write(out);
        // The size an atom announces must equal the bytes it writes; the trap turns a mismatch
        // into a crash the fuzzer reports.
        if (out.Tell() - before != hvcc.GetSize()) __builtin_trap();
    } catch (int) {
    } catch (const jx_mp4_exception&) {
    }
    try {
        CMp4AvccAtom avcc;
        avcc.SetParamSets(units[0].data(), len(units[0]), units[1].data(), len(units[1]));
        // The first atom's bytes may still be in the buffer, so the check compares a difference,
        // not the absolute position.
        const uint64_t before = out.Tell();
        avcc.Write(out);
        if (out.Tell() - before != avcc.GetSize()) __builtin_trap();
    } catch (int) {
    } catch (const jx_mp4_exception&) {
    }
    return 0;
}
