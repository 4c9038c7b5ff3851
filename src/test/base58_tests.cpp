/*
 * Tests plain and checksummed base58 coding in both directions: leading zeros, white space, length
 * limits, damaged text and agreement with stored vectors. The output limit counts decoded bytes,
 * without the checksum in the checked form. Random round trips at the end cover lengths the fixed
 * cases leave out.
 */
#include <base58.h>

#include <crypto/hex_base.h>
#include <random.h>
#include <test/data/base58_vectors.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

TEST(Base58, EncodesAndDecodesLeadingZerosAndWhiteSpace)
{
    EXPECT_EQ(EncodeBase58(Bytes{0x00, 0x00, 0x01}), "112");
    EXPECT_EQ(EncodeBase58(Bytes{}), "");
    EXPECT_EQ(EncodeBase58(Bytes{0x00}), "1");
    Bytes out;
    ASSERT_TRUE(DecodeBase58(" \t112 \r\n", out, 100));
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x01}));
    ASSERT_TRUE(DecodeBase58("", out, 100));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(DecodeBase58("1", out, 100));
    EXPECT_EQ(out, Bytes{0x00});
    for (const char* bad : {"11 2", "0", "l", "O", "I", "1+"}) EXPECT_FALSE(DecodeBase58(bad, out, 100)) << bad;
    // Three '1' characters decode to three zero bytes, one above the limit.
    EXPECT_FALSE(DecodeBase58("111", out, 2));
    EXPECT_TRUE(DecodeBase58("11", out, 2));
    // A value longer than the limit stops the decoder.
    EXPECT_FALSE(DecodeBase58(EncodeBase58(Bytes(3, 0xff)), out, 2));
}

TEST(Base58, RejectsTextWithAZeroByte)
{
    const std::string valid = EncodeBase58Check(Bytes{1, 2, 3});
    Bytes out;
    ASSERT_TRUE(DecodeBase58Check(valid, out, 100));
    // A decoder that stopped at the zero byte would see only the valid part and accept it.
    const std::string with_zero = valid + std::string(1, '\0') + "abc";
    EXPECT_FALSE(DecodeBase58(with_zero, out, 100));
    EXPECT_FALSE(DecodeBase58Check(with_zero, out, 100));
    // The explicit length keeps the zero byte, which the plain text constructor would cut off.
    EXPECT_FALSE(DecodeBase58(std::string("1\0", 2), out, 100));
}

TEST(Base58, CheckedDecodingRejectsChangesAndLengths)
{
    const Bytes payload = ParseHex("00112233445566778899aabbccddeeff0011223344");
    std::string text = EncodeBase58Check(payload);
    Bytes out;
    ASSERT_TRUE(DecodeBase58Check(text, out, 21));
    EXPECT_EQ(out, payload);
    // Both replacements belong to the alphabet and one always differs, so the failure comes from
    // the checksum and not from a bad character.
    text[5] = text[5] == 'z' ? 'y' : 'z';
    // Filled beforehand so that the check below proves the output is cleared on failure.
    out = {1, 2, 3};
    EXPECT_FALSE(DecodeBase58Check(text, out, 21));
    EXPECT_TRUE(out.empty());
    // A decoded value of 3 bytes has no room for the checksum.
    EXPECT_FALSE(DecodeBase58Check(EncodeBase58(Bytes{1, 2, 3}), out, 21));
    // 21 payload bytes pass the limit 21, 22 do not.
    const Bytes twenty_two(22, 0x42);
    EXPECT_FALSE(DecodeBase58Check(EncodeBase58Check(twenty_two), out, 21));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(DecodeBase58Check(EncodeBase58Check(twenty_two), out, 22));
    // The limit near the int maximum does not overflow.
    EXPECT_TRUE(DecodeBase58Check(EncodeBase58Check(payload), out, std::numeric_limits<int>::max()));
}

TEST(Base58, AgreesWithAnIndependentEncoder)
{
    for (const auto& v : BASE58_VECTORS) {
        const Bytes bytes = ParseHex(v.hex);
        EXPECT_EQ(EncodeBase58(bytes), v.text);
        Bytes out;
        ASSERT_TRUE(DecodeBase58(v.text, out, 256));
        EXPECT_EQ(out, bytes);
    }
    FastRandomContext rng{true};
    for (int i = 0; i < 200; ++i) {
        // Seven random bits give 0 to 127 bytes, within the limit of 128.
        Bytes bytes(rng.Bits(7));
        rng.FillBytes(bytes);
        // Forces a leading zero in about half the cases; by chance it would be rare.
        if (!bytes.empty() && rng.Bits(1)) bytes[0] = 0;
        Bytes out;
        ASSERT_TRUE(DecodeBase58Check(EncodeBase58Check(bytes), out, 128));
        EXPECT_EQ(out, bytes);
    }
}
