/*
 * Builds the stsd box, which tells a player how to decode a track. The base class writes the
 * header and a count of one, then calls WriteEntry of the track's own class, which adds the codec
 * boxes it needs: avcC or hvcC for video, esds or wave for audio. Codec, parameter sets and audio
 * configuration must be set before Write, since the video boxes throw an int when a parameter set
 * they need is absent. Writing keeps the stored settings, so it can be repeated.
 */
#include "stsd.h"

#include "Mp4Log.h"

#include <cstdio>

using namespace box;

// ---- avcC ----

bool CMp4AvccAtom::SetParamSets(const uint8_t* sps, int16_t sps_len, const uint8_t* pps, int16_t pps_len) {
    // Cleared before the length check, so a refused call also drops the sets of an earlier one. A
    // null pointer leaves its set empty and still returns true; the gap shows only when Write
    // throws.
    m_sps.clear();
    m_pps.clear();
    if (sps_len < 0 || pps_len < 0) return false;
    if (sps) m_sps.assign(sps, sps + sps_len);
    if (pps) m_pps.assign(pps, pps + pps_len);
    return true;
}

void CMp4AvccAtom::Write(IBaseIO& s) {
    // Bytes 1 to 3 of the SPS are copied into the header below, so it must hold at least four
    // bytes.
    if (m_sps.size() <= 3 || m_pps.empty()) {
        std::printf("LibMp4 : Error - Invalid sps(%d) or pps(%d) size !\n", static_cast<int>(m_sps.size()),
                    static_cast<int>(m_pps.size()));
        throw 49;
    }
    WriteBox(s, "avcC", [&](IBaseIO& s) {
        U8(s, 1);
        // Profile, compatibility flags and level, which follow the one-byte NAL header in the SPS.
        U8(s, m_sps[1]);
        U8(s, m_sps[2]);
        U8(s, m_sps[3]);
        // Six reserved one bits and the length size minus one: 3 means that each NAL unit in a
        // sample has a four-byte length prefix.
        U8(s, 0xFF);
        // Three reserved one bits and the number of SPS, here 1.
        U8(s, 0xE1);
        U16(s, static_cast<uint16_t>(m_sps.size()));
        Bytes(s, m_sps.data(), static_cast<uint32_t>(m_sps.size()));
        U8(s, 1);
        U16(s, static_cast<uint16_t>(m_pps.size()));
        Bytes(s, m_pps.data(), static_cast<uint32_t>(m_pps.size()));
    });
}

// ---- hvcC ----

bool CMp4HvccAtom::SetParamSets(const uint8_t* vps, int16_t vps_len, const uint8_t* sps, int16_t sps_len,
                                const uint8_t* pps, int16_t pps_len) {
    // A new parser each time keeps sets of an earlier call out of the arrays that Write puts out.
    m_parser = std::make_unique<CHevcParamSetParser>();
    m_vps.clear();
    m_sps.clear();
    m_pps.clear();
    bool ok = true;
    struct Item {
        const uint8_t* data;
        int16_t len;
        std::vector<uint8_t>* copy;
        const char* name;
    } items[] = {{vps, vps_len, &m_vps, "vps"}, {sps, sps_len, &m_sps, "sps"}, {pps, pps_len, &m_pps, "pps"}};
    for (auto& it : items) {
        // An absent set is skipped without failing the call, so a true result does not mean that
        // all three are there; Write checks that itself.
        if (!it.data || it.len == 0) continue;
        if (it.len > 0) it.copy->assign(it.data, it.data + it.len);
        // The parser gets the stored copy and not the caller's buffer, which may go away after the
        // call. The length test comes first, so a negative length never reaches the parser.
        if (it.len < 0 || !m_parser->AddNalUnit(it.copy->data(), static_cast<int32_t>(it.copy->size()))) {
            std::printf("LibMp4 : Error - Parse hevc %s fail !\n", it.name);
            it.copy->clear();
            ok = false;
        }
    }
    return ok;
}

void CMp4HvccAtom::Write(IBaseIO& s) {
    if (m_vps.empty() || m_sps.empty() || m_pps.empty() || !m_parser) {
        std::printf("LibMp4 : Error - NULL hevc head !\n");
        throw 71;
    }
    CHevcParamSetParser& p = *m_parser;
    // Has to run before the fields below are read.
    p.Finalize();
    WriteBox(s, "hvcC", [&](IBaseIO& s) {
        U8(s, p.configurationVersion);
        // Two bits of profile space, one of tier and five of profile: space 0, tier 0 and profile
        // 1 give 0x01.
        U8(s, static_cast<uint8_t>((p.general_profile_space << 6) | ((p.general_tier_flag & 1) << 5) |
                                   (p.general_profile_idc & 0x1F)));
        U32(s, p.general_profile_compatibility_flags);
        // The constraint flags are 48 bits wide: the upper 32 go first, then the lower 16.
        U32(s, static_cast<uint32_t>(p.general_constraint_indicator_flags >> 16));
        U16(s, static_cast<uint16_t>(p.general_constraint_indicator_flags));
        U8(s, p.general_level_idc);
        // The one bits here and in the next four values are reserved bits the format wants set. A
        // bit depth of 10 is stored as 2 and written as 0xFA.
        U16(s, static_cast<uint16_t>(0xF000 | p.min_spatial_segmentation_idc));
        U8(s, static_cast<uint8_t>(0xFC | p.parallelismType));
        U8(s, static_cast<uint8_t>(0xFC | p.chromaFormat));
        U8(s, static_cast<uint8_t>(0xF8 | p.bitDepthLumaMinus8));
        U8(s, static_cast<uint8_t>(0xF8 | p.bitDepthChromaMinus8));
        U16(s, p.avgFrameRate);
        // Constant frame rate 0, one temporal layer, nesting 1 and length size 3 give 0x08 | 0x04
        // | 0x03 = 0x0F.
        U8(s, static_cast<uint8_t>((p.constantFrameRate << 6) | ((p.numTemporalLayers & 7) << 3) |
                                   ((p.temporalIdNested & 1) << 2) | (p.lengthSizeMinusOne & 3)));
        U8(s, static_cast<uint8_t>(p.arrays.size()));
        for (const auto& a : p.arrays) {
            // A complete array of VPS units, type 32, gives 0x80 | 0x20 = 0xA0.
            U8(s, static_cast<uint8_t>((a.array_completeness << 7) | (a.NAL_unit_type & 0x3F)));
            U16(s, static_cast<uint16_t>(a.nalus.size()));
            for (const auto& n : a.nalus) {
                U16(s, n.nalUnitLength);
                Bytes(s, n.nalUnit, n.nalUnitLength);
            }
        }
    });
}

// ---- esds ----

namespace {
// Writes seven bits per byte, with the top bit set on all but the last. The length takes four
// bytes even when small, 34 becoming 80 80 80 22 in hex, so a descriptor header is 5 bytes
// wherever sizes are added up.
void DescLen(IBaseIO& s, uint32_t len) {
    U8(s, static_cast<uint8_t>(0x80 | ((len >> 21) & 0x7F)));
    U8(s, static_cast<uint8_t>(0x80 | ((len >> 14) & 0x7F)));
    U8(s, static_cast<uint8_t>(0x80 | ((len >> 7) & 0x7F)));
    U8(s, static_cast<uint8_t>(len & 0x7F));
}
}  // namespace


void CMp4EsdsAtom::Write(IBaseIO& s) {
    const auto n = static_cast<uint32_t>(config.size());
    // Without a configuration the whole descriptor is left out, header included.
    const uint32_t dsi = n ? 5 + n : 0;
    WriteBox(s, "esds", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U8(s, 0x03);
        // 3 bytes of ID and flags, the nested decoder descriptor with its header, and 6 bytes for
        // the closing descriptor. Two configuration bytes make dsi 7, so 3 + 25 + 6 = 34. A field
        // added below must be added here too.
        DescLen(s, 3 + (5 + 13 + dsi) + 6);  // 34 with the two-byte configuration
        U16(s, es_id);
        U8(s, 0);
        U8(s, 0x04);
        DescLen(s, 13 + dsi);  // 20 with the two-byte configuration
        // MPEG-4 audio, then the audio stream type 5 shifted left by two with the reserved low bit
        // set: 0x14 | 1 = 0x15. With the zero buffer size and bit rates this makes the 13 fixed
        // bytes.
        U8(s, 0x40);
        U8(s, 0x15);
        U24(s, 0);
        U32(s, 0);
        U32(s, 0);
        if (n) {
            U8(s, 0x05);
            DescLen(s, n);
            Bytes(s, config.data(), n);
        }
        U8(s, 0x06);
        DescLen(s, 1);
        U8(s, 2);
    });
}

void CMp4WaveAtom::Write(IBaseIO& s) {
    WriteBox(s, "wave", [&](IBaseIO& s) {
        WriteBox(s, "frma", [](IBaseIO& s) { FourCC(s, "mp4a"); });
        WriteBox(s, "mp4a", [](IBaseIO& s) { U32(s, 0); });
        esds.Write(s);
        WriteBox(s, uint32_t{0}, [](IBaseIO&) {});  // the terminator
    });
}

// ---- stsd ----

void CMp4StsdAtom::Write(IBaseIO& s) {
    WriteBox(s, "stsd", [&](IBaseIO& s) {
        FullHeader(s, 0, 0);
        U32(s, 1);
        WriteEntry(s);
    });
}

namespace {
struct ProResKind {
    const char* fourcc;
    const char* name;
};
constexpr ProResKind kProRes[6] = {
    {"apco", "Apple ProRes 422 Proxy"}, {"apcs", "Apple ProRes 422 LT"}, {"apcn", "Apple ProRes 422"},
    {"apch", "Apple ProRes 422 HQ"},    {"ap4h", "Apple ProRes 4444"},   {"ap4x", "Apple ProRes 4444 XQ"},
};
}  // namespace

bool CMp4VideoStsdAtom::SetProRes(int32_t kind) {
    // Set before the range check, so a bad kind still leaves H.264 or HEVC. The type then falls
    // back to the last accepted ProRes kind, or to 0 if there was none, and with 0 IsProRes is
    // false.
    m_codec = 2;
    if (kind < 0 || kind > 5) {
        MP4_ERROR("invalid prores format {}", kind);
        m_4cc = m_prores4cc.empty() ? 0 : Fourcc32(m_prores4cc.c_str());
        return false;
    }
    m_prores4cc = kProRes[kind].fourcc;
    m_compressor = kProRes[kind].name;
    m_4cc = Fourcc32(m_prores4cc.c_str());
    return true;
}

void CMp4VideoStsdAtom::WriteEntry(IBaseIO& s) {
    const bool prores = IsProRes();
    WriteBox(s, m_4cc, [&](IBaseIO& s) {
        for (int i = 0; i < 6; ++i) U8(s, 0);
        U16(s, 1);
        U16(s, 0);
        U16(s, 0);
        // Qualified because the member function FourCC() would hide the one in box.
        if (prores) box::FourCC(s, "appl");
        else U32(s, 0);
        U32(s, 0);
        U32(s, 0);
        U16(s, static_cast<uint16_t>(width));
        U16(s, static_cast<uint16_t>(height));
        // 72 dpi as 16.16 fixed point, horizontal and vertical.
        U32(s, 0x00480000);
        U32(s, 0x00480000);
        U32(s, 0);
        U16(s, 1);
        uint8_t name[32] = {};
        if (prores) {
            // The field is always 32 bytes: a length byte and up to 31 characters. "Apple ProRes
            // 422 HQ" stores 19 first, and other codecs leave it all zero.
            const size_t n = std::min<size_t>(m_compressor.size(), 31);
            name[0] = static_cast<uint8_t>(n);
            std::memcpy(name + 1, m_compressor.data(), n);
        }
        Bytes(s, name, 32);
        const bool deep = m_4cc == Fourcc32("ap4h") || m_4cc == Fourcc32("ap4x");
        // Depth 32 marks the two 4444 kinds, which can carry alpha.
        U16(s, deep ? 32 : 24);
        U16(s, 0xFFFF);
        if (prores) {
            WriteBox(s, "fiel", [](IBaseIO& s) {
                U8(s, 1);
                U8(s, 0);
            });
            WriteBox(s, "pasp", [](IBaseIO& s) {
                U32(s, 1);
                U32(s, 1);
            });
        }
        // Chosen by the type code, so ProRes gets neither box.
        if (m_4cc == Fourcc32("hvc1")) hvcc.Write(s);
        else if (m_4cc == Fourcc32("avc1")) avcc.Write(s);
    });
}

void CMp4AudioStsdAtom::SetConfig(uint16_t es_id, const uint8_t* cfg, size_t n) {
    // Both copies are filled, so quicktime may be set before or after this call.
    esds.es_id = es_id;
    wave.esds.es_id = es_id;
    esds.config.assign(cfg, cfg + n);
    wave.esds.config.assign(cfg, cfg + n);
}

void CMp4AudioStsdAtom::WriteEntry(IBaseIO& s) {
    if (quicktime) WriteQtEntry(s);
    else WriteIsoEntry(s);
}

void CMp4AudioStsdAtom::WriteIsoEntry(IBaseIO& s) {
    WriteBox(s, fourcc, [&](IBaseIO& s) {
        for (int i = 0; i < 6; ++i) U8(s, 0);
        U16(s, 1);
        U16(s, 0);
        U16(s, 0);
        U32(s, 0);
        // Channel count and sample size are constants here and do not follow the track.
        U16(s, 2);
        U16(s, 16);
        U16(s, 0);
        U16(s, 0);
        // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000, and a rate of 65536 or more
        // does not fit and is written as 0. The cast comes before the shift because that value
        // would overflow a signed int.
        U32(s, sample_rate > 0 && sample_rate < 65536 ? static_cast<uint32_t>(sample_rate) << 16 : 0);
        esds.Write(s);
    });
}

void CMp4AudioStsdAtom::WriteQtEntry(IBaseIO& s) {
    WriteBox(s, fourcc, [&](IBaseIO& s) {
        for (int i = 0; i < 6; ++i) U8(s, 0);
        U16(s, 1);
        // Version 1 of the sound description, which adds the four 32-bit fields written after the
        // rate. The esds box goes inside wave here instead of directly into the entry.
        U16(s, 1);
        U16(s, 0);
        U32(s, 0);
        U16(s, 2);
        U16(s, 16);
        U16(s, 0xFFFE);
        U16(s, 0);
        U32(s, sample_rate > 0 && sample_rate < 65536 ? static_cast<uint32_t>(sample_rate) << 16 : 0);
        for (int i = 0; i < 4; ++i) U32(s, 0);
        wave.Write(s);
    });
}

bool CMp4SubtitleStsdAtom::SetCodec(uint32_t codec) {
    if (codec == 1) fourcc = Fourcc32("c608");
    else if (codec == 2) fourcc = Fourcc32("c708");
    else {
        MP4_ERROR("unknown subtitle codec {}", codec);
        return false;
    }
    return true;
}

void CMp4SubtitleStsdAtom::WriteEntry(IBaseIO& s) {
    WriteBox(s, fourcc, [&](IBaseIO& s) {
        for (int i = 0; i < 6; ++i) U8(s, 0);
        U16(s, 1);
    });
}

void CMp4TMCDStsdAutom::WriteEntry(IBaseIO& s) {
    WriteBox(s, "tmcd", [&](IBaseIO& s) {
        for (int i = 0; i < 6; ++i) U8(s, 0);
        U16(s, 1);
        U32(s, 0);
        U32(s, flags);
        U32(s, timescale);
        // Ticks per frame, to be read with the timescale: the defaults 30000 and 1001 give about
        // 29.97 frames per second.
        U32(s, frame_duration);
        U8(s, number_of_frames);
        U8(s, 0);
        U16(s, 0);
    });
}
