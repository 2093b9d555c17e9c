/*
 * Gathers the values of an HEVC decoder configuration from a stream's parameter sets and packs the
 * two-byte AAC configuration. AddNalUnit removes the escape bytes, reads the unit header, lists
 * the unit and passes video, sequence and picture parameter sets to parsers that share one bit
 * reader. Most fields have no fixed position, so even unwanted ones must be consumed at their
 * exact width or everything behind them is misread. Parse errors are thrown as plain integers and
 * end as a false result of AddNalUnit. Values merge across units, so Finalize belongs after the
 * last one.
 */
#include "CodecConfig.h"

#include <algorithm>

// ---- bit reader ----

uint32_t CBitReader::ReadBit() {
    if (m_pos >= m_size) throw 16;
    // Bits come most significant first: position 10 is byte 1, shifted right by 5.
    uint32_t bit = (m_data[m_pos / 8] >> (7 - (m_pos % 8))) & 1u;
    ++m_pos;
    return bit;
}

uint64_t CBitReader::ReadBits(uint32_t n) {
    // At most 63 bits fit one call; wider fields have to be skipped or read in parts.
    if (n >= 64) throw 28;
    uint64_t start = m_pos;
    // The position moves before the check, so after a throw it lies past the end.
    m_pos += n;
    if (m_pos > m_size) throw 16;
    uint64_t v = 0;
    for (uint64_t i = start; i < m_pos; ++i) v = (v << 1) | ((m_data[i / 8] >> (7 - (i % 8))) & 1u);
    return v;
}

void CBitReader::Skip(uint64_t n) {
    m_pos += n;
    if (m_pos > m_size) throw 16;
}

uint64_t CBitReader::ReadUe() {
    uint32_t zeros = 0;
    while (ReadBit() == 0) {
        ++zeros;
        // The limit keeps the prefix within what ReadBits and the 64-bit shift below can handle.
        if (zeros > 63) throw 28;
    }
    if (zeros == 0) return 0;
    uint64_t rest = ReadBits(zeros);
    // Exp-Golomb: the bits 00101 give two zeros and the rest 01, so (4 - 1) + 1 = 4.
    return ((uint64_t{1} << zeros) - 1) + rest;
}

int64_t CBitReader::ReadSe() {
    uint64_t k = ReadUe();
    // Odd codes are positive, even ones zero or negative: 3 becomes 2, 4 becomes -2.
    if (k & 1) return static_cast<int64_t>((k + 1) / 2);
    return -static_cast<int64_t>(k / 2);
}

// ---- emulation prevention ----

std::vector<uint8_t> ExtractRbsp(const uint8_t* nal, uint32_t len) {
    std::vector<uint8_t> out;
    out.reserve(len);
    uint32_t i = 0;
    // The two NAL header bytes are copied as they are; the search for escapes starts behind them.
    for (; i < 2 && i < len; ++i) out.push_back(nal[i]);
    while (i + 2 < len) {
        // The 3 is an escape byte inserted after two zeros: 00 00 03 01 becomes 00 00 01. Jumping
        // over all three bytes starts the next search with a fresh zero count.
        if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
            out.push_back(0);
            out.push_back(0);
            i += 3;
        } else {
            out.push_back(nal[i]);
            ++i;
        }
    }
    for (; i < len; ++i) out.push_back(nal[i]);
    return out;
}

// ---- HEVC parameter sets ----

bool CHevcParamSetParser::AddNalUnit(const uint8_t* nal, int32_t length) {
    // The record stores NAL lengths in 16 bits: longer units cannot be described and are refused.
    if (!nal || length < 2 || length > 0xFFFF) return false;
    // The unescaped copy serves parsing only; the array entry is made from the original bytes and
    // length.
    std::vector<uint8_t> rbsp;
    try {
        rbsp = ExtractRbsp(nal, static_cast<uint32_t>(length));
    } catch (...) {
        return false;
    }
    try {
        CBitReader br;
        br.Init(rbsp.data(), rbsp.size());
        // Header layout: 1 zero bit, 6 bits of type, then 9 bits of layer and temporal ids, 16 in
        // all.
        br.Skip(1);
        auto type = static_cast<uint8_t>(br.ReadBits(6));
        if (type > 40) throw 36;
        br.Skip(9);
        // Listing comes before the body is parsed, so a unit with a broken body gives false but
        // stays in its array.
        AddToArray(type, nal, static_cast<uint16_t>(length));
        switch (type) {
        case 32: {
            br.Skip(12);
            auto max_sub_layers_minus1 = static_cast<uint32_t>(br.ReadBits(3));
            numTemporalLayers = std::max<uint8_t>(numTemporalLayers, static_cast<uint8_t>(max_sub_layers_minus1 + 1));
            br.Skip(17);
            ParsePtl(br, max_sub_layers_minus1);
            break;
        }
        case 33: ParseSps(br); break;
        case 34: ParsePps(br); break;
        default: break;
        }
    } catch (...) {
        return false;
    }
    return true;
}

void CHevcParamSetParser::AddToArray(uint8_t type, const uint8_t* nal, uint16_t len) {
    for (auto& a : arrays) {
        if (a.NAL_unit_type == type) {
            a.nalus.push_back({len, nal});
            return;
        }
    }
    HevcNalArray a;
    // Marks the array complete for the three parameter set types 32 to 34 only; other units, such
    // as SEI, may also occur in the stream.
    a.array_completeness = (type >= 32 && type <= 34) ? 1 : 0;
    a.NAL_unit_type = type;
    a.nalus.push_back({len, nal});
    arrays.push_back(std::move(a));
}

void CHevcParamSetParser::ParsePtl(CBitReader& br, uint32_t max_sub_layers_minus1) {
    auto profile_space = static_cast<uint8_t>(br.ReadBits(2));
    auto tier = static_cast<uint8_t>(br.ReadBits(1));
    auto profile_idc = static_cast<uint8_t>(br.ReadBits(5));
    auto compat = static_cast<uint32_t>(br.ReadBits(32));
    uint64_t constraints = br.ReadBits(48);
    auto level = static_cast<uint8_t>(br.ReadBits(8));

    general_profile_space = profile_space;
    // Levels of different tiers do not compare, so a higher tier brings its own level: stored tier
    // 0, level 120 and new tier 1, level 93 give 93. This must run before general_tier_flag is
    // updated.
    if (tier > general_tier_flag)
        general_level_idc = level;
    else
        general_level_idc = std::max(general_level_idc, level);
    general_tier_flag = std::max(general_tier_flag, tier);
    // AND only clears bits, so a flag survives only if each parsed set carries it.
    general_profile_compatibility_flags &= compat;
    general_constraint_indicator_flags &= constraints;
    general_profile_idc = std::max(general_profile_idc, profile_idc);

    uint8_t profile_present[8] = {};
    uint8_t level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = static_cast<uint8_t>(br.ReadBit());
        level_present[i] = static_cast<uint8_t>(br.ReadBit());
    }
    // With sub-layers present the flag pairs are padded to eight, 16 bits in total; without any,
    // nothing is stored.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.Skip(2);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer profile is 2 + 1 + 5 + 32 + 48 = 88 bits, the same layout as the general one
        // without its level.
        if (profile_present[i]) br.Skip(88);
        if (level_present[i]) br.Skip(8);
    }
}

void CHevcParamSetParser::ParseSps(CBitReader& br) {
    br.Skip(4);
    auto max_sub_layers_minus1 = static_cast<uint32_t>(br.ReadBits(3));
    numTemporalLayers = std::max<uint8_t>(numTemporalLayers, static_cast<uint8_t>(max_sub_layers_minus1 + 1));
    temporalIdNested = static_cast<uint8_t>(br.ReadBit());
    ParsePtl(br, max_sub_layers_minus1);

    br.ReadUe();  // sps_seq_parameter_set_id
    chromaFormat = static_cast<uint8_t>(br.ReadUe());
    if (chromaFormat == 3) br.Skip(1);
    br.ReadUe();
    br.ReadUe();
    if (br.ReadBit()) {
        for (int i = 0; i < 4; ++i) br.ReadUe();
    }
    bitDepthLumaMinus8 = static_cast<uint8_t>(br.ReadUe());
    bitDepthChromaMinus8 = static_cast<uint8_t>(br.ReadUe());
    uint64_t log2_max_poc_lsb_minus4 = br.ReadUe();

    bool ordering_all = br.ReadBit() != 0;
    // Without the flag only the highest sub-layer has its three values stored, so the loop runs
    // once.
    for (uint32_t i = ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
        br.ReadUe();
        br.ReadUe();
        br.ReadUe();
    }
    for (int i = 0; i < 6; ++i) br.ReadUe();

    if (br.ReadBit()) {        // scaling_list_enabled_flag
        if (br.ReadBit()) SkipScalingListData(br);
    }
    br.Skip(2);
    if (br.ReadBit()) {  // pcm_enabled_flag
        br.Skip(8);
        br.ReadUe();
        br.ReadUe();
        br.Skip(1);
    }
    uint64_t num_st_rps = br.ReadUe();
    // Bounds the index into num_delta_pocs, which has 64 entries.
    if (num_st_rps > 64) throw 283;
    uint32_t num_delta_pocs[64] = {};
    // Sets are parsed in order because a predicted set takes its entry count from the one before.
    for (uint32_t i = 0; i < num_st_rps; ++i) ParseRps(br, i, static_cast<uint32_t>(num_st_rps), num_delta_pocs);

    if (br.ReadBit()) {  // long_term_ref_pics_present_flag
        uint64_t n = br.ReadUe();
        if (n > 31) throw 293;
        // The long-term picture values are as wide as the picture order count's low part: a coded
        // 4 means 8 bits.
        uint64_t bits = std::min<uint64_t>(log2_max_poc_lsb_minus4 + 4, 16);
        for (uint64_t i = 0; i < n; ++i) {
            br.Skip(bits);
            br.Skip(1);
        }
    }
    br.Skip(2);
    if (br.ReadBit()) ParseVui(br, max_sub_layers_minus1);
}

void CHevcParamSetParser::ParseRps(CBitReader& br, uint32_t index, uint32_t count, uint32_t* num_delta_pocs) {
    // Set 0 has no predecessor, so its prediction flag is not in the stream and must not be read.
    if (index > 0 && br.ReadBit()) {
        if (index >= count) throw 501;
        br.Skip(1);
        br.ReadUe();
        num_delta_pocs[index] = 0;
        // A predicted set has one flag group per entry of the previous set plus one. With 2
        // entries before, the groups 1, 01 and 00 are read and the new count is 2.
        for (uint32_t j = 0; j <= num_delta_pocs[index - 1]; ++j) {
            uint32_t used = br.ReadBit();
            uint32_t use_delta = 0;
            if (!used) use_delta = br.ReadBit();
            if (used || use_delta) ++num_delta_pocs[index];
        }
    } else {
        uint64_t neg = br.ReadUe();
        uint64_t pos = br.ReadUe();
        // An entry takes at least two bits, one for the shortest code and one flag: with 10 bits
        // left, six entries are refused.
        if ((neg + pos) * 2 > br.BitsLeft()) throw 543;
        num_delta_pocs[index] = static_cast<uint32_t>(neg + pos);
        for (uint64_t i = 0; i < neg + pos; ++i) {
            br.ReadUe();
            br.Skip(1);
        }
    }
}

void CHevcParamSetParser::SkipScalingListData(CBitReader& br) {
    for (int size_id = 0; size_id < 4; ++size_id) {
        for (int matrix_id = 0; matrix_id < (size_id == 3 ? 2 : 6); ++matrix_id) {
            if (!br.ReadBit()) {
                br.ReadUe();
            } else {
                if (size_id > 1) br.ReadSe();
                // Coefficient counts are 16, 64, 64 and 64: the two largest sizes send an 8x8 list
                // plus the separate DC value read above.
                int coefs = std::min(64, 1 << (4 + 2 * size_id));
                for (int i = 0; i < coefs; ++i) br.ReadSe();
            }
        }
    }
}

void CHevcParamSetParser::ParseVui(CBitReader& br, uint32_t max_sub_layers_minus1) {
    if (br.ReadBit()) {
        // 255 means an explicit aspect ratio, two 16-bit numbers, follows.
        if (br.ReadBits(8) == 255) br.Skip(32);
    }
    if (br.ReadBit()) br.Skip(1);
    if (br.ReadBit()) {
        br.Skip(4);
        if (br.ReadBit()) br.Skip(24);
    }
    if (br.ReadBit()) {
        br.ReadUe();
        br.ReadUe();
    }
    br.Skip(3);
    if (br.ReadBit()) {
        for (int i = 0; i < 4; ++i) br.ReadUe();
    }
    if (br.ReadBit()) {  // vui_timing_info_present_flag
        br.Skip(64);
        if (br.ReadBit()) br.ReadUe();
        if (br.ReadBit()) SkipHrdParameters(br, true, max_sub_layers_minus1);
    }
    if (br.ReadBit()) {  // bitstream_restriction_flag
        br.Skip(3);
        uint64_t v = br.ReadUe();
        // Keeps the smallest value over the sequence sets, the one that holds for the whole
        // stream.
        min_spatial_segmentation_idc =
            static_cast<uint16_t>(std::min<uint64_t>(min_spatial_segmentation_idc, v));
        for (int i = 0; i < 4; ++i) br.ReadUe();
    }
}

void CHevcParamSetParser::SkipHrdParameters(CBitReader& br, bool common_inf_present, uint32_t max_sub_layers_minus1) {
    uint32_t nal_hrd = 0, vcl_hrd = 0, sub_pic = 0;
    if (common_inf_present) {
        nal_hrd = br.ReadBit();
        vcl_hrd = br.ReadBit();
        // The shared timing fields exist only if at least one of the two HRD kinds is present;
        // sub_pic also decides the entry layout further down.
        if (nal_hrd || vcl_hrd) {
            sub_pic = br.ReadBit();
            if (sub_pic) br.Skip(19);
            br.Skip(8);
            if (sub_pic) br.Skip(4);
            br.Skip(15);
        }
    }
    for (uint32_t i = 0; i <= max_sub_layers_minus1; ++i) {
        uint32_t fixed_general = br.ReadBit();
        // A rate fixed in general is also fixed within the sequence, so the second flag is then
        // absent and counts as 1.
        uint32_t fixed_within_cvs = 1;
        if (!fixed_general) fixed_within_cvs = br.ReadBit();
        uint32_t low_delay = 0;
        if (fixed_within_cvs)
            br.ReadUe();
        else
            low_delay = br.ReadBit();
        uint64_t cpb_cnt_minus1 = 0;
        if (!low_delay) {
            cpb_cnt_minus1 = br.ReadUe();
            if (cpb_cnt_minus1 >= 32) throw 703;
        }
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0 ? !nal_hrd : !vcl_hrd) continue;
            // The stored count is one less than the number of entries, so 0 still means one entry
            // for each HRD kind present.
            for (uint64_t k = 0; k <= cpb_cnt_minus1; ++k) {
                br.ReadUe();
                br.ReadUe();
                if (sub_pic) {
                    br.ReadUe();
                    br.ReadUe();
                }
                br.Skip(1);
            }
        }
    }
}

void CHevcParamSetParser::ParsePps(CBitReader& br) {
    br.ReadUe();
    br.ReadUe();
    br.Skip(7);
    br.ReadUe();
    br.ReadUe();
    br.ReadSe();
    br.Skip(2);
    if (br.ReadBit()) br.ReadUe();
    br.ReadSe();
    br.ReadSe();
    br.Skip(4);
    uint32_t tiles = br.ReadBit();
    uint32_t entropy_sync = br.ReadBit();
    // Both tools together count as mixed, 0; wavefront alone is 3, tiles alone 2, neither 1 for
    // slices. This is an assignment, so the last picture set parsed decides.
    if (tiles && entropy_sync)
        parallelismType = 0;
    else if (entropy_sync)
        parallelismType = 3;
    else if (tiles)
        parallelismType = 2;
    else
        parallelismType = 1;
}

void CHevcParamSetParser::Finalize() {
    // The order matters: a value above 4096, say 5000, becomes 0 here, and the next line then
    // resets parallelismType too.
    if (min_spatial_segmentation_idc > 4096) min_spatial_segmentation_idc = 0;
    if (min_spatial_segmentation_idc == 0) parallelismType = 0;
}

// ---- AAC ----

const uint32_t kAacSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

int AacSamplingIndex(uint32_t sample_rate) {
    for (int i = 0; i < 13; ++i)
        if (kAacSampleRates[i] == sample_rate) return i;
    return -1;
}

void MakeAudioSpecificConfig(uint32_t object_type, uint32_t sample_rate, uint32_t channels, uint8_t out[2]) {
    int index = AacSamplingIndex(sample_rate);
    // A rate outside the table is written as index 4, 44100 Hz.
    if (index < 0) index = 4;
    // Five bits of object type, four of rate index, four of channels, three zero bits. Type 2,
    // 48000 Hz (index 3) and 2 channels give 0x11 0x90; the index is split across the bytes. The
    // type must stay below 32 and the channels below 16, or bits are lost or overlap.
    out[0] = static_cast<uint8_t>((object_type << 3) | (static_cast<uint32_t>(index) >> 1));
    out[1] = static_cast<uint8_t>(((static_cast<uint32_t>(index) & 1) << 7) | (channels << 3));
}
