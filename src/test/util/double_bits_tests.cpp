/*
 * Checks EncodeDoubleBits and DecodeDoubleBits against fixed 64-bit patterns and against
 * std::bit_cast, which shows the machine's own layout. NaNs are tested apart from the round trips,
 * because encoding folds them into one pattern and so loses their original bits.
 */
#include <util/double_bits.h>

#include <random.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using limits = std::numeric_limits<double>;

TEST(EncodeDoubleBits, KnownPatterns)
{
    struct Case {
        double value;
        uint64_t bits;
    };
    // For example, -2.5 is -1.25 * 2^1: the sign bit with exponent 1023 + 1 = 0x400 gives 0xc00,
    // and the fraction 0.25 gives a leading hex digit of 4.
    const Case cases[]{
        {1.0, 0x3ff0000000000000},
        {-0.0, 0x8000000000000000},
        {0.0, 0},
        {std::ldexp(1.0, -1074), 1},
        {-limits::infinity(), 0xfff0000000000000},
        {limits::infinity(), 0x7ff0000000000000},
        {limits::max(), 0x7fefffffffffffff},
        {limits::min(), 0x0010000000000000},
        {-2.5, 0xc004000000000000},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeDoubleBits(c.value), c.bits) << c.value;
}

TEST(EncodeDoubleBits, EveryNanBecomesTheCanonicalQuietNan)
{
    for (const uint64_t nan : {0x7ff8000000000000ULL, 0xfff8000000000000ULL, 0x7ff0000000000001ULL, 0x7fffffffffffffffULL}) {
        EXPECT_EQ(EncodeDoubleBits(std::bit_cast<double>(nan)), 0x7ff8000000000000ULL) << std::hex << nan;
    }
}

TEST(DecodeDoubleBits, SpecialPatterns)
{
    for (const uint64_t nan : {0x7ff0000000000001ULL, 0xfff8000000000000ULL, 0x7ff8000000000000ULL}) {
        const double decoded{DecodeDoubleBits(nan)};
        EXPECT_TRUE(std::isnan(decoded));
        // The mask is the top fraction bit, which marks a quiet NaN. The first input lacks it, so
        // decoding has to set it.
        EXPECT_EQ(std::bit_cast<uint64_t>(decoded) & 0x0008000000000000ULL, 0x0008000000000000ULL) << "quiet";
    }
    const double negative_zero{DecodeDoubleBits(0x8000000000000000)};
    EXPECT_EQ(negative_zero, 0.0);
    // -0.0 compares equal to 0.0, so only signbit can show that the sign survived.
    EXPECT_TRUE(std::signbit(negative_zero));
    EXPECT_EQ(DecodeDoubleBits(1), std::ldexp(1.0, -1074));
    EXPECT_EQ(DecodeDoubleBits(0xfff0000000000000), -limits::infinity());
}

TEST(DoubleBits, MatchesTheMachinePatternAndRoundTrips)
{
    const auto check = [](uint64_t bits) {
        const double value{std::bit_cast<double>(bits)};
        if (std::isnan(value)) return;
        ASSERT_EQ(EncodeDoubleBits(value), bits) << std::hex << bits;
        ASSERT_EQ(std::bit_cast<uint64_t>(DecodeDoubleBits(bits)), bits) << std::hex << bits;
    };
    // Around every boundary: zero, the subnormal/normal edge, one, the largest finite, infinity.
    for (const uint64_t edge : {0x0ULL, 0x000fffffffffffffULL, 0x0010000000000000ULL, 0x3ff0000000000000ULL,
                                0x7fefffffffffffffULL, 0x7ff0000000000000ULL}) {
        for (const uint64_t sign : {0ULL, 0x8000000000000000ULL}) {
            // Edge 0 with a negative delta wraps: -3 gives 0xfffffffffffffffd, masked to
            // 0x7ffffffffffffffd, a NaN that check skips.
            for (int delta{-3}; delta <= 3; ++delta) check(sign | ((edge + delta) & 0x7fffffffffffffffULL));
        }
    }
    for (int shift{0}; shift < 52; ++shift) check(uint64_t{1} << shift); // subnormals of every width
    FastRandomContext rng{true};
    for (int i{0}; i < 100'000; ++i) check(rng.Next64());
}

} // namespace
