/*
 * Checks three pieces of codec setup code against values worked out by hand: the bit reader, the
 * HEVC parameter set parser and the AudioSpecificConfig builder. The parser tests build NAL units,
 * feed them one by one to a parser and then read the public fields it has merged from them. State
 * builds up inside a parser, so the order of the units matters and a case that needs a clean start
 * makes a new one. The parser stores pointers to the bytes it was given, so each unit's buffer
 * must outlive the checks on the stored arrays.
 */
#include "CodecConfig.h"

#include <gtest/gtest.h>

#include <cstring>

#include "param_sets.h"

using namespace mp4test;

namespace {

// Pass a named vector, not a temporary: the parser keeps nal.data() itself, as the pointer
// comparisons below show.
bool Add(CHevcParamSetParser& p, const std::vector<uint8_t>& nal) {
    return p.AddNalUnit(nal.data(), static_cast<int32_t>(nal.size()));
}

TEST(BitReader, ReadsBitsAndExpGolombCodes) {
    // The leading bits are the codes: 1 reads as 0, 010 as 1 and 011 as 2. Signed reading maps 1
    // to +1 and 2 to -1.
    const uint8_t data[] = {0x80, 0x40, 0x60, 0xFF};
    CBitReader br;
    br.Init(data, 1);
    EXPECT_EQ(br.ReadUe(), 0u);
    br.Init(data + 1, 1);
    EXPECT_EQ(br.ReadUe(), 1u);
    br.Init(data + 2, 1);
    EXPECT_EQ(br.ReadUe(), 2u);
    br.Init(data + 1, 1);
    EXPECT_EQ(br.ReadSe(), 1);
    br.Init(data + 2, 1);
    EXPECT_EQ(br.ReadSe(), -1);

    br.Init(data, 4);
    EXPECT_EQ(br.ReadBits(0), 0u);
    EXPECT_EQ(br.Position(), 0u);
    // Twelve bits of 80 40 are 0x804, which leaves 32 - 12 = 20 bits.
    EXPECT_EQ(br.ReadBits(12), 0x804u);
    EXPECT_EQ(br.BitsLeft(), 20u);
    try {
        // Only 20 bits are left, yet the code is 28 and not the 16 for running out of data, so the
        // width limit is what gets reported.
        br.ReadBits(64);
        FAIL();
    } catch (int e) {
        EXPECT_EQ(e, 28);
    }
    br.Skip(20);
    try {
        br.ReadBit();
        FAIL();
    } catch (int e) {
        EXPECT_EQ(e, 16);
    }
    // 72 zero bits, so the limit on leading zeros is hit before the data ends.
    const uint8_t zeros[9] = {};
    br.Init(zeros, 9);
    try {
        br.ReadUe();
        FAIL();
    } catch (int e) {
        EXPECT_EQ(e, 28);  // more than 63 leading zeros
    }
}

TEST(HevcParser, RefusesShortAndUnknownUnitsAndStoresOthersByType) {
    CHevcParamSetParser p;
    const uint8_t one[] = {0x40};
    EXPECT_FALSE(p.AddNalUnit(one, 1));
    // The type sits in bits 1 to 6 of the first header byte, hence the shift.
    const uint8_t type41[] = {41 << 1, 0x01, 0x00};
    EXPECT_FALSE(p.AddNalUnit(type41, 3));
    EXPECT_TRUE(p.arrays.empty());

    const uint8_t slice[] = {1 << 1, 0x01, 0xAF, 0x00};
    EXPECT_TRUE(p.AddNalUnit(slice, 4));
    ASSERT_EQ(p.arrays.size(), 1u);
    EXPECT_EQ(p.arrays[0].NAL_unit_type, 1);
    EXPECT_EQ(p.arrays[0].array_completeness, 0);
    EXPECT_TRUE(p.AddNalUnit(slice, 4));
    EXPECT_EQ(p.arrays[0].nalus.size(), 2u);

    auto vps = MakeVps({});
    EXPECT_TRUE(Add(p, vps));
    ASSERT_EQ(p.arrays.size(), 2u);
    EXPECT_EQ(p.arrays[1].NAL_unit_type, 32);
    EXPECT_EQ(p.arrays[1].array_completeness, 1);
    EXPECT_EQ(p.arrays[1].nalus[0].nalUnit, vps.data());
}

TEST(HevcParser, UnitsLongerThanTheSixteenBitLengthAreRefused) {
    // The length must fit 16 bits, at most 65535. The header is a valid type 1, so size alone
    // causes the refusal.
    std::vector<uint8_t> big(70000, 0xAA);
    big[0] = 1 << 1;
    big[1] = 1;
    CHevcParamSetParser p;
    EXPECT_FALSE(Add(p, big));
    EXPECT_TRUE(p.arrays.empty());
}

TEST(HevcParser, MergesTierLevelAndFlagsAcrossParameterSets) {
    // The higher tier wins and brings its own level, even a lower one: tier 0 level 150 followed
    // by tier 1 level 120 gives 120. Within one tier the higher level stays.
    struct Case {
        int tier1, level1, tier2, level2;
        int tier, level;
    } cases[] = {{0, 150, 1, 120, 1, 120}, {0, 120, 0, 150, 0, 150}, {1, 120, 0, 150, 1, 150}, {1, 150, 1, 120, 1, 150}};
    for (const auto& c : cases) {
        CHevcParamSetParser p;
        SpsOptions a, b;
        a.ptl.tier = c.tier1;
        a.ptl.level = c.level1;
        b.ptl.tier = c.tier2;
        b.ptl.level = c.level2;
        auto sa = MakeSps(a), sb = MakeSps(b);
        ASSERT_TRUE(Add(p, sa));
        ASSERT_TRUE(Add(p, sb));
        EXPECT_EQ(p.general_tier_flag, c.tier);
        EXPECT_EQ(p.general_level_idc, c.level) << c.tier1 << c.level1 << c.tier2 << c.level2;
        ASSERT_EQ(p.arrays.size(), 1u);
        EXPECT_EQ(p.arrays[0].nalus.size(), 2u);
    }
    // Flags are combined with AND, since a stream may claim only what all its sets claim: 0x6 &
    // 0x4 = 0x4 and 0xB & 0x9 = 0x9 in the top digit.
    CHevcParamSetParser p;
    Ptl a, b;
    a.compat = 0x60000000;
    b.compat = 0x40000000;
    a.profile = 1;
    b.profile = 2;
    a.constraints = 0xB00000000000ull;
    b.constraints = 0x900000000000ull;
    auto va = MakeVps(a), vb = MakeVps(b, 2);
    ASSERT_TRUE(Add(p, va));
    ASSERT_TRUE(Add(p, vb));
    EXPECT_EQ(p.general_profile_compatibility_flags, 0x40000000u);
    EXPECT_EQ(p.general_constraint_indicator_flags, 0x900000000000ull);
    EXPECT_EQ(p.general_profile_idc, 2);
    EXPECT_EQ(p.numTemporalLayers, 3);
}

TEST(HevcParser, ReadsSpsFieldsAndFinalizesSegmentation) {
    SpsOptions o;
    o.chroma = 2;
    o.luma_minus8 = 2;
    o.chroma_minus8 = 2;
    o.short_term_sets = 2;
    {
        CHevcParamSetParser p;
        auto sps = MakeSps(o);
        auto pps = MakePps(false, true);
        ASSERT_TRUE(Add(p, sps));
        ASSERT_TRUE(Add(p, pps));
        EXPECT_EQ(p.chromaFormat, 2);
        EXPECT_EQ(p.bitDepthLumaMinus8, 2);
        EXPECT_EQ(p.bitDepthChromaMinus8, 2);
        EXPECT_EQ(p.temporalIdNested, 1);
        EXPECT_EQ(p.parallelismType, 3);
        // 4097 is one above the largest legal value, 4096, and marks that no set has given one.
        // Finalize turns it into 0 and then clears the parallelism type too.
        EXPECT_EQ(p.min_spatial_segmentation_idc, 4097);
        p.Finalize();
        EXPECT_EQ(p.min_spatial_segmentation_idc, 0);
        EXPECT_EQ(p.parallelismType, 0);
    }
    {
        o.vui_restriction = true;
        o.min_spatial = 100;
        CHevcParamSetParser p;
        auto sps = MakeSps(o);
        ASSERT_TRUE(Add(p, sps));
        // One parser takes all four in turn, so each PPS replaces the previous type. The last one
        // gives 1, which Finalize keeps because the segmentation value is 100 and not 0.
        struct Pps {
            bool tiles, sync;
            int type;
        } pps_cases[] = {{true, true, 0}, {false, true, 3}, {true, false, 2}, {false, false, 1}};
        for (const auto& c : pps_cases) {
            auto pps = MakePps(c.tiles, c.sync);
            ASSERT_TRUE(Add(p, pps));
            EXPECT_EQ(p.parallelismType, c.type);
        }
        p.Finalize();
        EXPECT_EQ(p.min_spatial_segmentation_idc, 100);
        EXPECT_EQ(p.parallelismType, 1);
    }
}

TEST(HevcParser, ParsesTheCleanedBytesAndKeepsTheOnesPassedIn) {
    SpsOptions o;
    o.ptl.compat = 0;  // zero bytes that need emulation prevention
    o.ptl.constraints = 0;
    o.ptl.level = 1;
    auto rbsp = MakeSps(o);
    auto nal = AddEmulationPrevention(rbsp);
    // Without an inserted byte the rest of the test would prove nothing.
    ASSERT_NE(nal.size(), rbsp.size());
    bool has_0301 = false;
    for (size_t i = 0; i + 3 < nal.size(); ++i)
        if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3 && nal[i + 3] <= 1) has_0301 = true;
    EXPECT_TRUE(has_0301);
    EXPECT_EQ(ExtractRbsp(nal.data(), static_cast<uint32_t>(nal.size())), rbsp);

    CHevcParamSetParser p;
    ASSERT_TRUE(Add(p, nal));
    EXPECT_EQ(p.general_level_idc, 1);
    EXPECT_EQ(p.general_profile_compatibility_flags, 0u);
    ASSERT_EQ(p.arrays.size(), 1u);
    // The fields come from the cleaned copy, but the stored unit is the caller's buffer with its
    // escape bytes.
    EXPECT_EQ(p.arrays[0].nalus[0].nalUnit, nal.data());
    EXPECT_EQ(p.arrays[0].nalus[0].nalUnitLength, nal.size());
}

TEST(HevcParser, TruncatedOrOutOfRangeSpsFailsButStaysStored) {
    SpsOptions o;
    auto sps = MakeSps(o);
    // Twelve bytes end before the general level byte, at index 14.
    sps.resize(12);
    CHevcParamSetParser p;
    EXPECT_FALSE(Add(p, sps));
    EXPECT_EQ(p.arrays.size(), 1u);  // stored before the parse failed

    // HEVC allows at most 64 short-term sets.
    o.short_term_sets = 65;
    auto many = MakeSps(o);
    CHevcParamSetParser q;
    EXPECT_FALSE(Add(q, many));
}

TEST(AudioSpecificConfig, BuildsTheTwoBytesFromTheStandardTable) {
    // The bytes are object << 3 | index >> 1 and (index & 1) << 7 | channels << 3. For 2, 48000
    // (index 3), 2 that is 0x10 | 1 = 0x11 and 0x80 | 0x10 = 0x90. 50000 is not in the table and
    // gets the bytes of 44100.
    struct Case {
        uint32_t object, rate, channels;
        uint8_t b0, b1;
    } cases[] = {
        {2, 48000, 2, 0x11, 0x90}, {2, 44100, 2, 0x12, 0x10}, {2, 50000, 2, 0x12, 0x10},
        {2, 7350, 1, 0x16, 0x08},  {5, 96000, 6, 0x28, 0x30}, {2, 8000, 2, 0x15, 0x90},
    };
    for (const auto& c : cases) {
        uint8_t out[2];
        MakeAudioSpecificConfig(c.object, c.rate, c.channels, out);
        EXPECT_EQ(out[0], c.b0) << c.rate;
        EXPECT_EQ(out[1], c.b1) << c.rate;
    }
    EXPECT_EQ(AacSamplingIndex(7350), 12);
    // The lookup itself reports an unknown rate as -1; the fallback to 44100 belongs to the
    // builder.
    EXPECT_EQ(AacSamplingIndex(50000), -1);
}

}  // namespace
