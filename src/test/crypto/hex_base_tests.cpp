/*
 * Checks hex encoding against a literal string and single-digit decoding against a value worked
 * out from the three digit ranges.
 */
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

TEST(HexEncode, LowerCaseDigitPairsInByteOrder)
{
    const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(HexEncode(bytes), "000fa0ff");
    EXPECT_EQ(HexEncode({}), "");
}

TEST(HexDigitValue, EveryCharValue)
{
    // Plain char is signed here: codes 128-255 arrive as negative values and must still map to -1.
    for (int i = CHAR_MIN; i <= CHAR_MAX; ++i) {
        // The counter has to be an int: a char can never exceed CHAR_MAX, so with a char counter
        // the loop would not end.
        const char c{static_cast<char>(i)};
        int expected{-1};
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(c), expected) << "code " << i;
    }
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
    EXPECT_EQ(HexDigitValue('\0'), -1);
}

} // namespace
