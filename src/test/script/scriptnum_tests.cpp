/*
 * Checks how script numbers turn into stack bytes and back: little-endian magnitude, with the top
 * bit of the last byte as the sign. Tables pin both directions, and a sweep feeds serialize's
 * output to the decoding constructor. That constructor takes the element, whether the minimal form
 * is required and a length limit, and throws scriptnum_error when it refuses. The remaining tests
 * cover arithmetic, clamping, the stops on int64_t overflow and the truth value of raw elements.
 */
#include <script/scriptnum.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An extra byte appears when the magnitude already uses the top bit of its last byte. 128 is 0x80,
// which alone would read as negative zero, so it becomes 80 00, and -128 becomes 80 80. 256 ends
// in 0x01 and needs no extra byte. INT64_MIN takes nine bytes because its magnitude, 2^63, fills
// the sign bit of the eighth.
TEST(CScriptNum, SerializeIsMinimalSignMagnitude)
{
    const struct {
        int64_t value;
        Bytes encoded;
    } cases[] = {
        {0, {}},
        {1, {0x01}},
        {-1, {0x81}},
        {127, {0x7f}},
        {-127, {0xff}},
        {128, {0x80, 0x00}},
        {-128, {0x80, 0x80}},
        {255, {0xff, 0x00}},
        {256, {0x00, 0x01}},
        {4, {0x04}},                                  // the genesis coinbase's second push
        {486604799, {0xff, 0xff, 0x00, 0x1d}},        // and its first
        {-2147483647, {0xff, 0xff, 0xff, 0xff}},
        {2147483648, {0x00, 0x00, 0x00, 0x80, 0x00}},
        {-2147483648, {0x00, 0x00, 0x00, 0x80, 0x80}},
        {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
        {INT64_MIN, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CScriptNum::serialize(c.value), c.encoded) << c.value;
        EXPECT_EQ(CScriptNum{c.value}.getvch(), c.encoded) << c.value;
    }
}

// A last byte holding nothing but a sign is minimal only if the byte before it has its top bit
// set: 80 00 passes as 128, while 01 00 is refused as a longer form of 1. Zero has one minimal
// form, the empty element.
TEST(CScriptNum, DecodesWithAndWithoutMinimalRule)
{
    const struct {
        Bytes element;
        size_t max_size;
        int64_t value;
        bool minimal; // accepted under the minimal rule
    } cases[] = {
        {{}, 4, 0, true},
        {{0x00}, 4, 0, false},
        {{0x80}, 4, 0, false},
        {{0x00, 0x80}, 4, 0, false},
        {{0x01, 0x00}, 4, 1, false},
        {{0x80, 0x00}, 4, 128, true},
        {{0x80, 0x80}, 4, -128, true},
        {{0x7f}, 4, 127, true},
        {{0xff}, 4, -127, true},
        {{0x81}, 4, -1, true},
        {{0xff, 0xff, 0xff, 0x7f}, 4, 2147483647, true},
        {{0xff, 0xff, 0xff, 0xff}, 4, -2147483647, true},
        {{0x00, 0x00, 0x00, 0x80, 0x00}, 5, 2147483648, true},
        {{0xff, 0xff, 0xff, 0xff, 0x7f}, 5, 549755813887, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CScriptNum(c.element, false, c.max_size).GetInt64(), c.value);
        if (c.minimal) {
            EXPECT_EQ(CScriptNum(c.element, true, c.max_size).GetInt64(), c.value);
        } else {
            try {
                CScriptNum(c.element, true, c.max_size);
                ADD_FAILURE() << "accepted a non-minimal element of value " << c.value;
            } catch (const scriptnum_error& e) {
                EXPECT_STREQ(e.what(), "non-minimally encoded script number");
            }
        }
    }
}

TEST(CScriptNum, OverflowIsCheckedBeforeTheMinimalRule)
{
    // The second element is also non-minimal: the length limit must win.
    for (const Bytes& element : {Bytes{0x00, 0x00, 0x00, 0x80, 0x00}, Bytes{0x00, 0x00, 0x00, 0x00, 0x00}}) {
        for (bool minimal : {false, true}) {
            try {
                CScriptNum(element, minimal, 4);
                ADD_FAILURE() << "five bytes accepted with a limit of four";
            } catch (const scriptnum_error& e) {
                EXPECT_STREQ(e.what(), "script number overflow");
            }
        }
    }
    // With a limit of zero even a minimal single byte is too long.
    EXPECT_THROW(CScriptNum(Bytes{0x01}, true, 0), scriptnum_error);
}

TEST(CScriptNum, EveryMinimalEncodingRoundTrips)
{
    // Sweeps across the byte boundaries where the extra sign byte appears and disappears.
    for (int64_t magnitude : {int64_t{1}, int64_t{0x7f}, int64_t{0x80}, int64_t{0xff}, int64_t{0x7fff}, int64_t{0x8000},
                              int64_t{0x7fffff}, int64_t{0x800000}, int64_t{0x7fffffff}}) {
        // The largest value here, 0x80000000, needs four magnitude bytes plus a sign byte, hence
        // the limit of five below.
        for (int64_t value : {magnitude - 1, magnitude, magnitude + 1, -magnitude + 1, -magnitude, -magnitude - 1}) {
            const Bytes encoded = CScriptNum::serialize(value);
            EXPECT_EQ(CScriptNum(encoded, true, 5).GetInt64(), value);
        }
    }
}

TEST(CScriptNum, ArithmeticAndClampingConversion)
{
    const CScriptNum a{2147483647};
    EXPECT_EQ((a + 1).GetInt64(), 2147483648);
    // GetInt64 gives the full sum, while getint clamps to the range of int: 2147483648 becomes
    // 2147483647, and -2147483649 on the next line becomes -2147483648.
    EXPECT_EQ((a + 1).getint(), 2147483647);
    EXPECT_EQ((-a - 2).getint(), -2147483647 - 1);
    EXPECT_EQ((CScriptNum{5} - CScriptNum{7}).GetInt64(), -2);
    CScriptNum b{10};
    b += 5;
    b -= CScriptNum{20};
    EXPECT_EQ(b, -5);
    EXPECT_TRUE(b < CScriptNum{0} && b <= -5 && b >= -5 && b != 5 && CScriptNum{1} > b);
    EXPECT_EQ((-CScriptNum{0}).getvch(), Bytes{});
}

TEST(CScriptNumDeathTest, NegatingTheMinimumStops)
{
    // The negated value, 2^63, does not fit in int64_t. The pattern is a regular expression, so
    // its parentheses are escaped.
    EXPECT_DEATH((void)-CScriptNum{INT64_MIN}, "m_value != std::numeric_limits<int64_t>::min\\(\\)");
    CScriptNum n{INT64_MAX};
    EXPECT_DEATH(n += 1, "rhs == 0");
}

// A 0x80 byte counts as a sign only in last place. 00 80 is therefore negative zero and false,
// while 80 00 is 128 and true.
TEST(CastToBool, NegativeZeroIsFalse)
{
    const struct {
        Bytes element;
        bool truth;
    } cases[] = {
        {{}, false},
        {{0x00}, false},
        {{0x00, 0x00}, false},
        {{0x80}, false},
        {{0x00, 0x80}, false},
        {{0x00, 0x00, 0x80}, false},
        {{0x80, 0x00}, true},
        {{0x01}, true},
        {{0x00, 0x00, 0x01}, true},
        {{0x80, 0x80}, true},
        {{0x81}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CastToBool(c.element), c.truth) << ::testing::PrintToString(c.element);
    }
}

} // namespace
