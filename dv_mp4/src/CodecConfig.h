// Codec configuration records: the bit reader, the HEVC parameter-set parser that fills the HEVC decoder
// configuration record, and the AAC AudioSpecificConfig builder.
#pragma once

#include <cstdint>
#include <vector>

class CBitReader {
public:
    void Init(const uint8_t* data, uint64_t bytes) {
        m_data = data;
        m_size = bytes * 8;
        m_pos = 0;
    }
    uint32_t ReadBit();
    uint64_t ReadBits(uint32_t n);
    uint64_t ReadUe();
    int64_t ReadSe();
    void Skip(uint64_t n);
    uint64_t BitsLeft() const { return m_pos >= m_size ? 0 : m_size - m_pos; }
    uint64_t Position() const { return m_pos; }

private:
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    uint64_t m_pos = 0;
};

// Removes the emulation prevention bytes (00 00 03 -> 00 00) after the two-byte NAL header.
std::vector<uint8_t> ExtractRbsp(const uint8_t* nal, uint32_t len);

struct HevcNalEntry {
    uint16_t nalUnitLength;
    const uint8_t* nalUnit;  // not owned
};

struct HevcNalArray {
    uint8_t array_completeness;
    uint8_t NAL_unit_type;
    std::vector<HevcNalEntry> nalus;
};

class CHevcParamSetParser {
public:
    CHevcParamSetParser() = default;
    ~CHevcParamSetParser() { Clear(); }

    // One NAL unit without start code (two-byte header first). The bytes are referenced, not copied.
    bool AddNalUnit(const uint8_t* nal, int32_t length);
    void Finalize();
    void Clear() { arrays.clear(); }

    uint8_t configurationVersion = 1;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint32_t general_profile_compatibility_flags = 0xFFFFFFFF;
    uint64_t general_constraint_indicator_flags = 0xFFFFFFFFFFFFull;
    uint8_t general_level_idc = 0;
    uint16_t min_spatial_segmentation_idc = 4097;
    uint8_t parallelismType = 0;
    uint8_t chromaFormat = 0;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
    uint16_t avgFrameRate = 0;
    uint8_t constantFrameRate = 0;
    uint8_t numTemporalLayers = 0;
    uint8_t temporalIdNested = 0;
    uint8_t lengthSizeMinusOne = 3;
    std::vector<HevcNalArray> arrays;

private:
    void AddToArray(uint8_t type, const uint8_t* nal, uint16_t len);
    void ParsePtl(CBitReader& br, uint32_t max_sub_layers_minus1);
    void ParseSps(CBitReader& br);
    void ParsePps(CBitReader& br);
    void ParseRps(CBitReader& br, uint32_t index, uint32_t count, uint32_t* num_delta_pocs);
    void SkipScalingListData(CBitReader& br);
    void ParseVui(CBitReader& br, uint32_t max_sub_layers_minus1);
    void SkipHrdParameters(CBitReader& br, bool common_inf_present, uint32_t max_sub_layers_minus1);
};

// Two-byte AudioSpecificConfig: object type (5 bits), sampling-frequency index (4), channel configuration (4),
// then three zero bits. A rate outside the standard's table gives the index of 44100 Hz.
void MakeAudioSpecificConfig(uint32_t object_type, uint32_t sample_rate, uint32_t channels, uint8_t out[2]);
// Index of the rate in the standard's table of thirteen rates, or -1.
int AacSamplingIndex(uint32_t sample_rate);
extern const uint32_t kAacSampleRates[13];
