#include <arith_uint256.h>

#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

/** The number whose 64-digit text (most significant first) is given, padded on the left. */
arith_uint256 Number(const std::string& hex)
{
    return UintToArith256(*uint256::FromHex(std::string(64 - hex.size(), '0') + hex));
}

TEST(CompactTarget, DecodesWithSignAndOverflowFlags)
{
    struct Case {
        uint32_t compact;
        std::string value; // hex, most significant first
        bool negative;
        bool overflow;
        uint32_t normalised; // GetCompact(negative) of the decoded value
    };
    const Case cases[] = {
        {0x1d00ffff, "ffff" + std::string(52, '0'), false, false, 0x1d00ffff},
        // Small sizes keep only the top bytes of the mantissa.
        {0x00123456, "0", false, false, 0x00000000},
        {0x01003456, "0", false, false, 0x00000000},
        {0x02000056, "0", false, false, 0x00000000},
        {0x01123456, "12", false, false, 0x01120000},
        {0x02123456, "1234", false, false, 0x02123400},
        {0x03123456, "123456", false, false, 0x03123456},
        {0x04123456, "12345600", false, false, 0x04123456},
        // The sign bit with a non-zero mantissa: the same number, flagged negative.
        {0x04923456, "12345600", true, false, 0x04923456},
        {0x01fedcba, "7e", true, false, 0x01fe0000},
        // A zero mantissa sets neither flag, whatever the size and sign.
        {0x00800000, "0", false, false, 0x00000000},
        {0xff800000, "0", false, false, 0x00000000},
        // Overflow starts at size 33 above two mantissa bytes, 34 above one, 35 for any.
        {0x207fffff, "7fffff" + std::string(58, '0'), false, false, 0x207fffff},
        {0x2100ffff, "ffff" + std::string(60, '0'), false, false, 0x2100ffff},
        {0x21018000, "8" + std::string(63, '0'), false, true, 0x21008000},
        {0x220000ff, "ff" + std::string(62, '0'), false, false, 0x2100ff00},
        {0x22000100, "0", false, true, 0x00000000},
        {0x23000001, "0", false, true, 0x00000000},
    };
    for (const Case& c : cases) {
        bool negative = !c.negative;
        bool overflow = !c.overflow;
        arith_uint256 number;
        number.SetFromCompact(c.compact, &negative, &overflow);
        EXPECT_EQ(number, Number(c.value)) << std::hex << c.compact;
        EXPECT_EQ(negative, c.negative) << std::hex << c.compact;
        EXPECT_EQ(overflow, c.overflow) << std::hex << c.compact;
        EXPECT_EQ(number.GetCompact(c.negative), c.normalised) << std::hex << c.compact;
        EXPECT_EQ(arith_uint256{}.SetFromCompact(c.compact), number) << "flags are optional";
    }
}

TEST(CompactTarget, EncodingNeverSetsTheSignForAPositiveNumber)
{
    struct Case {
        uint64_t value;
        uint32_t compact;
    };
    const Case cases[] = {
        {0, 0x00000000},
        {0x12, 0x01120000},
        {0x7f, 0x017f0000},
        {0x80, 0x02008000},
        {0x7fffff, 0x037fffff},
        {0x800000, 0x04008000},
        {0x123456789a, 0x05123456},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arith_uint256{c.value}.GetCompact(), c.compact) << std::hex << c.value;
        // negative is honoured only for a non-zero mantissa.
        EXPECT_EQ(arith_uint256{c.value}.GetCompact(true), c.value ? c.compact | 0x00800000 : 0u) << std::hex << c.value;
    }
    EXPECT_EQ(arith_uint256{~arith_uint256{}}.GetCompact(), 0x2100ffffu);
}

TEST(CompactTarget, BlobConversionIsLittleEndianAndRoundTrips)
{
    const arith_uint256 top = arith_uint256{1} << 248;
    EXPECT_EQ(ArithToUint256(top).ToString(), "01" + std::string(62, '0'));

    std::vector<unsigned char> bytes(32);
    for (int i = 0; i < 32; i++) bytes[i] = static_cast<unsigned char>(i + 1);
    const uint256 blob{bytes};
    const arith_uint256 number = UintToArith256(blob);
    EXPECT_EQ(number.Low64(), 0x0807060504030201u); // byte 0 is the least significant
    EXPECT_EQ(ArithToUint256(number), blob);
    EXPECT_EQ(UintToArith256(ArithToUint256(top * 3 + 5)), top * 3 + 5);
}

} // namespace
