/*
 * Checks the image format from both ends: one test builds an image and parses it back, the other
 * damages a good image in one place at a time and expects a specific error for each. An image is a
 * run of big-endian 32-bit words: a 22-word header, the payload and one closing CRC word.
 */
#include <gtest/gtest.h>

#include "cxp_sim/bitstream.h"

using namespace cxp_sim;

TEST(bitstream, BuildsBigEndianWordsAndParsesBack)
{
    image_header h;
    h.kind = image_kind::partial;
    h.device_id = 0x81;
    h.fpga_version = 0x00020007;
    h.stage2_id = 0x01ABCDEF;
    h.topology = 4;
    h.variant = "4d4s";
    const auto bytes = build_image(h, 10);
    ASSERT_EQ(bytes.size(), (22u + 10u + 1u) * 4u);
    // Bytes 0-3 are the magic, byte 4 the format version, byte 5 the kind, and bytes 6-7 the
    // device id, 0x81 stored as 00 81.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)),
              (std::vector<uint8_t>{0x43, 0x56, 0x46, 0x42, 0x01, 0x03, 0x00, 0x81}));
    EXPECT_EQ(bytes[20], '4');
    EXPECT_EQ(build_image(h, 10), bytes) << "deterministic";

    std::string err;
    const auto p = parse_image(bytes, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(p->header.kind, image_kind::partial);
    EXPECT_EQ(p->header.device_id, 0x81);
    EXPECT_EQ(p->header.fpga_version, 0x00020007u);
    EXPECT_EQ(p->header.stage2_id, 0x01ABCDEFu);
    EXPECT_EQ(p->header.topology, 4u);
    EXPECT_EQ(p->header.variant, "4d4s");
    EXPECT_EQ(p->payload_words, 10u);
}

TEST(bitstream, ParseRefusesDamagedImages)
{
    image_header h;
    h.kind = image_kind::stage2;
    const auto good = build_image(h, 4);
    struct damage {
        const char* what;
        size_t at;        // byte to flip, or SIZE_MAX to cut the last word
        const char* error;
    };
    // The good image is (22 + 4 + 1) * 4 = 108 bytes. Byte 87 is the low byte of the count, so the
    // flip turns 4 into 132; byte 90 lies in the first payload word. Cutting the CRC word must
    // report the length, so that check comes before the CRC.
    for (const auto& d : std::vector<damage>{{"magic", 0, "bad magic"},
                                             {"version", 4, "unknown format version"},
                                             {"kind", 5, "unknown image kind"},
                                             {"count", 87, "payload count does not match the file length"},
                                             {"payload", 90, "CRC mismatch"},
                                             {"crc", good.size() - 1, "CRC mismatch"},
                                             {"cut", SIZE_MAX, "payload count does not match the file length"}}) {
        SCOPED_TRACE(d.what);
        auto b = good;
        if (d.at == SIZE_MAX)
            b.resize(b.size() - 4);
        else
            b[d.at] ^= 0x80;
        std::string err;
        EXPECT_FALSE(parse_image(b, &err));
        EXPECT_EQ(err, d.error);
    }
    // Ten bytes cannot hold the 88-byte header, and the error pointer may be left out.
    EXPECT_FALSE(parse_image(std::vector<uint8_t>(10, 0)));
    image_header long_name = h;
    long_name.variant = std::string(65, 'x');
    EXPECT_THROW(build_image(long_name, 0), std::invalid_argument);
    EXPECT_EQ(image_kind_from_name("clearing"), image_kind::clearing);
    EXPECT_FALSE(image_kind_from_name("bogus"));
}
