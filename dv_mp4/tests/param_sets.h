// Builders of HEVC parameter sets for tests: a bit writer with Exp-Golomb codes and VPS, SPS and PPS makers
// with the fields the parser reads.
#pragma once

#include <cstdint>
#include <vector>

namespace mp4test {

// Writes bits most significant first, with Exp-Golomb codes, for building parameter sets.
class BitWriter {
public:
    void Bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
    }
    void Bit(uint64_t b) {
        if (m_bit == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_bit);
        m_bit = (m_bit + 1) % 8;
    }
    void Ue(uint64_t v) {
        uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(x, len + 1);
    }
    void Se(int64_t v) { Ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
    std::vector<uint8_t> Finish() {
        Bit(1);  // rbsp stop bit
        while (m_bit) Bit(0);
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    int m_bit = 0;
};

// Inserts emulation prevention bytes after the two-byte header.
inline std::vector<uint8_t> AddEmulationPrevention(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out(rbsp.begin(), rbsp.begin() + 2);
    int zeros = 0;
    for (size_t i = 2; i < rbsp.size(); ++i) {
        if (zeros >= 2 && rbsp[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(rbsp[i]);
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct Ptl {
    int tier = 0;
    int profile = 1;
    uint32_t compat = 0x60000000;
    uint64_t constraints = 0x900000000000ull;
    int level = 93;
};

inline void WritePtl(BitWriter& w, const Ptl& p) {
    w.Bits(0, 2);
    w.Bits(p.tier, 1);
    w.Bits(p.profile, 5);
    w.Bits(p.compat, 32);
    w.Bits(p.constraints, 48);
    w.Bits(p.level, 8);
}

inline std::vector<uint8_t> MakeVps(const Ptl& p, int max_sub_layers_minus1 = 0) {
    BitWriter w;
    w.Bits(0x4001, 16);
    w.Bits(0, 4);
    w.Bits(3, 2);
    w.Bits(0, 6);
    w.Bits(max_sub_layers_minus1, 3);
    w.Bits(1, 1);
    w.Bits(0xFFFF, 16);
    WritePtl(w, p);
    if (max_sub_layers_minus1 > 0) {
        for (int i = 0; i < max_sub_layers_minus1; ++i) w.Bits(0, 2);
        for (int i = max_sub_layers_minus1; i < 8; ++i) w.Bits(0, 2);
    }
    w.Bits(0, 32);  // rest of the VPS, not parsed
    return w.Finish();
}

struct SpsOptions {
    Ptl ptl;
    int chroma = 1;
    int luma_minus8 = 0, chroma_minus8 = 0;
    bool vui_restriction = false;
    int min_spatial = 0;
    int short_term_sets = 0;
};

inline std::vector<uint8_t> MakeSps(const SpsOptions& o) {
    BitWriter w;
    w.Bits(0x4201, 16);
    w.Bits(0, 4);
    w.Bits(0, 3);
    w.Bits(1, 1);
    WritePtl(w, o.ptl);
    w.Ue(0);
    w.Ue(o.chroma);
    if (o.chroma == 3) w.Bit(0);
    w.Ue(1920);
    w.Ue(1080);
    w.Bit(0);
    w.Ue(o.luma_minus8);
    w.Ue(o.chroma_minus8);
    w.Ue(4);
    w.Bit(1);
    w.Ue(1);
    w.Ue(0);
    w.Ue(0);
    for (int i = 0; i < 6; ++i) w.Ue(1);
    w.Bit(0);      // scaling lists
    w.Bits(0, 2);  // amp, sao
    w.Bit(0);      // pcm
    w.Ue(o.short_term_sets);
    for (int i = 0; i < o.short_term_sets; ++i) {
        if (i > 0) w.Bit(0);  // no inter prediction
        w.Ue(1);
        w.Ue(0);
        w.Ue(0);
        w.Bit(1);
    }
    w.Bit(0);      // long-term
    w.Bits(0, 2);  // temporal mvp, strong intra smoothing
    if (o.vui_restriction) {
        w.Bit(1);  // vui present
        w.Bit(0);  // aspect ratio
        w.Bit(0);  // overscan
        w.Bit(0);  // video signal type
        w.Bit(0);  // chroma loc
        w.Bits(0, 3);
        w.Bit(0);  // default display window
        w.Bit(0);  // timing
        w.Bit(1);  // bitstream restriction
        w.Bits(0, 3);
        w.Ue(o.min_spatial);
        for (int i = 0; i < 4; ++i) w.Ue(1);
    } else {
        w.Bit(0);
    }
    w.Bit(0);  // extension
    return w.Finish();
}

inline std::vector<uint8_t> MakePps(bool tiles, bool entropy_sync) {
    BitWriter w;
    w.Bits(0x4401, 16);
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 7);
    w.Ue(0);
    w.Ue(0);
    w.Se(0);
    w.Bits(0, 2);
    w.Bit(1);
    w.Ue(0);
    w.Se(0);
    w.Se(0);
    w.Bits(0, 4);
    w.Bit(tiles);
    w.Bit(entropy_sync);
    w.Bits(0, 8);
    return w.Finish();
}

}  // namespace mp4test
