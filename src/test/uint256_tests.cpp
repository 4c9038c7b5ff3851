/*
 * Pins down how fixed-width hash blobs turn into text, compare, parse and serialize. The common
 * thread is byte order: text shows the last byte first, while comparison starts at the first byte,
 * so sorting blobs differs from sorting the numbers they spell. A helper that sets a single byte
 * makes each expected position visible. Parsing is covered for both the strict form of 64 digits
 * and the lenient form with prefix and padding.
 */
#include <uint256.h>

#include <arith_uint256.h>
#include <streams.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

// `pos` must be below 32. It counts in storage order, so position 0 ends up as the last two digits
// of the text and position 31 as the first two.
uint256 WithByte(size_t pos, unsigned char value)
{
    std::vector<unsigned char> bytes(32, 0);
    bytes[pos] = value;
    return uint256{bytes};
}

/** The number whose little-endian words are the blob's bytes. */
arith_uint256 AsNumber(const uint256& blob)
{
    arith_uint256 n;
    // Starting at byte 31 and shifting by 8 bits each time leaves byte 0 as the lowest.
    // WithByte(0, 1) becomes 1, and WithByte(31, 1) becomes 2 to the power of 248.
    for (int i = 31; i >= 0; i--) n = (n << 8) | arith_uint256{blob.data()[i]};
    return n;
}

TEST(Uint256, TextIsTheReversedBytes)
{
    std::vector<unsigned char> bytes(20);
    std::iota(bytes.begin(), bytes.end(), 0);
    const uint160 h{bytes};
    EXPECT_EQ(h.ToString(), "131211100f0e0d0c0b0a09080706050403020100");
    EXPECT_EQ(h.ToHex(), h.ToString());

    EXPECT_EQ(uint256{}.ToString(), std::string(64, '0'));
    EXPECT_EQ(WithByte(0, 1).ToString(), std::string(63, '0') + "1");
    EXPECT_EQ(WithByte(31, 0xab).ToString(), "ab" + std::string(62, '0'));
}

TEST(Uint256, OrderIsBytewiseNotNumeric)
{
    const uint256 first_set{WithByte(0, 1)};
    const uint256 last_set{WithByte(31, 1)};
    // The comparison is decided at byte 0, where 1 is greater than 0. As numbers the two are the
    // other way round, as the AsNumber check below shows.
    EXPECT_EQ(first_set.Compare(last_set), 1);
    EXPECT_EQ(last_set.Compare(first_set), -1);
    EXPECT_EQ(first_set.Compare(first_set), 0);
    EXPECT_TRUE(last_set < first_set);
    EXPECT_EQ(AsNumber(first_set).CompareTo(AsNumber(last_set)), -1);

    // Differences of more than one in a byte still give -1 or 1.
    EXPECT_EQ(WithByte(5, 0xff).Compare(WithByte(5, 0x01)), 1);
    EXPECT_EQ(WithByte(5, 0x01).Compare(WithByte(5, 0xff)), -1);
    EXPECT_TRUE(WithByte(3, 7) == WithByte(3, 7));
    EXPECT_TRUE(WithByte(3, 7) != WithByte(4, 7));
}

TEST(Uint256, NullMeansAllZero)
{
    uint256 v;
    EXPECT_TRUE(v.IsNull());
    v = WithByte(17, 1);
    EXPECT_FALSE(v.IsNull());
    v.SetNull();
    EXPECT_TRUE(v.IsNull());
}

TEST(Uint256, FromHexTakesExactlySixtyFourDigits)
{
    const std::string one{"01" + std::string(62, '0')};
    const auto parsed{uint256::FromHex(one)};
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->data()[31], 1);
    EXPECT_EQ(*parsed, WithByte(31, 1));

    const std::string mixed{"ABCDEF" + std::string(56, '0') + "aB"};
    const auto upper{uint256::FromHex(mixed)};
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->data()[0], 0xab);
    EXPECT_EQ(upper->data()[31], 0xab);
    EXPECT_EQ(upper->ToString(), "abcdef" + std::string(56, '0') + "ab");

    // Several of these are exactly 64 characters long, such as the ones with a space, "0x", "-1"
    // or a trailing NUL, so a length check alone would let them through.
    for (const std::string& bad : {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + "g", std::string(),
                                   " " + std::string(63, '0'), "0x" + std::string(62, '0'), std::string(62, '0') + "-1",
                                   std::string(63, '0') + std::string(1, '\0')}) {
        EXPECT_FALSE(uint256::FromHex(bad)) << bad;
    }

    const uint256 random_looking{WithByte(9, 0x5c)};
    EXPECT_EQ(uint256::FromHex(random_looking.ToString()), random_looking);
}

TEST(Uint256, SerializesAsRawBytes)
{
    std::vector<unsigned char> bytes(32);
    std::iota(bytes.begin(), bytes.end(), 0x40);
    const uint256 value{bytes};
    DataStream ds;
    ds << value;
    // 32 bytes means that no length prefix is written, so the reader must know the width from the
    // type.
    EXPECT_EQ(ds.size(), 32u);
    EXPECT_EQ(std::memcmp(ds.data(), bytes.data(), 32), 0);
    uint256 back;
    ds >> back;
    EXPECT_EQ(back, value);
    EXPECT_EQ(GetSerializeSize(uint160{}), 20u);
}

TEST(Uint256DeathTest, ConstructionFromAnotherLengthStops)
{
    const std::vector<unsigned char> short_bytes(31);
    // One input is too short and the other too long for its type. EXPECT_DEATH runs the statement
    // in a child process, so the failed assertion does not end the test run.
    EXPECT_DEATH(uint256{short_bytes}, "Assertion `vch.size\\(\\) == WIDTH' failed");
    const std::vector<unsigned char> long_bytes(21);
    EXPECT_DEATH(uint160{long_bytes}, "Assertion `vch.size\\(\\) == WIDTH' failed");
}

TEST(Uint256, FromPaddedHexStripsLowerCase0xAndPadsOnTheLeft)
{
    const std::string digits64{"0123456789abcdefFEDCBA98765432100123456789abcdefFEDCBA9876543210"};
    const uint256 full{*uint256::FromHex(digits64)};
    struct Case {
        std::string input;
        std::optional<uint256> expected;
    };
    // The limit of 64 digits applies after the prefix is removed: "0x" plus 64 digits passes, and
    // one digit more fails. A short input such as "1" fills the low end, which is byte 0.
    const Case cases[]{
        {"", uint256{}},
        {"0x", uint256{}},
        {"1", WithByte(0, 1)},
        {"0x1", WithByte(0, 1)},
        {"0X1", std::nullopt},
        {"0x" + digits64, full},
        {digits64, full},
        {digits64 + "0", std::nullopt},
        {"0x" + digits64 + "0", std::nullopt},
        {"12g", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(uint256::FromPaddedHex(c.input), c.expected);
    }
    // The strict parser stays strict.
    EXPECT_EQ(uint256::FromHex("1"), std::nullopt);
    // Two digits are cut off so that the text is 64 characters long with its prefix. The refusal
    // is therefore due to the "x" and not to the length.
    EXPECT_EQ(uint256::FromHex("0x" + digits64.substr(2)), std::nullopt);
}

} // namespace
