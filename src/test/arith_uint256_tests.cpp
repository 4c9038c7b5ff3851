/*
 * Checks 256-bit arithmetic against fixed results, then against the compiler's 128-bit integers,
 * and finally runs the same template at 6144 bits. Operands are mostly built from the shared
 * constants and Pow2, so an expected value can be read as a power of two or one less. From128 and
 * Low128 carry values between the two number types in the randomised test. Results wrap modulo
 * 2^256, and many of the expected values rest on that.
 */
#include <arith_uint256.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

using u128 = unsigned __int128;

const arith_uint256 ZERO{0};
const arith_uint256 ONE{1};
// Complementing a default-constructed number gives 2^256 - 1, which relies on the default being
// zero.
const arith_uint256 MAX{~arith_uint256{}};

arith_uint256 Pow2(unsigned int n) { return ONE << n; }

// The upper half is widened before it is shifted; shifting the 64-bit value itself by 64 would be
// undefined.
arith_uint256 From128(u128 v) { return (arith_uint256{static_cast<uint64_t>(v >> 64)} << 64) | arith_uint256{static_cast<uint64_t>(v)}; }

// Bits 128 and above are dropped, so a match here says nothing about them; tests that care check
// the upper part separately.
u128 Low128(const arith_uint256& a) { return (u128{(a >> 64).Low64()} << 64) | a.Low64(); }

TEST(ArithUint256, DivisionByZeroThrowsAndKeepsTheDividend)
{
    // Zero is tried as a dividend too, because 0 / 0 must throw rather than give a quick zero
    // quotient.
    for (uint64_t dividend : {uint64_t{0}, uint64_t{5}}) {
        arith_uint256 value{dividend};
        try {
            value /= ZERO;
            FAIL() << "no exception";
        } catch (const uint_error& e) {
            EXPECT_STREQ(e.what(), "Division by zero");
        }
        // The throw must come before the value is modified, since the division works in place.
        EXPECT_EQ(value, arith_uint256{dividend});
    }
    EXPECT_THROW(MAX / ZERO, uint_error);
}

TEST(ArithUint256, KnownQuotientsProductsAndShifts)
{
    const arith_uint256 seven{7}, nine{9};
    const arith_uint256 x{(arith_uint256{0x1234567890abcdefULL} << 130) + arith_uint256{99}};
    struct Case {
        const char* what;
        arith_uint256 got;
        arith_uint256 expected;
    };
    // The wrapping rows follow from MAX being -1 modulo 2^256: MAX * 2 is -2, which is MAX - 1,
    // and MAX * MAX is 1. Shifts by 256 or more must give zero.
    const Case cases[] = {
        {"7 / 9", seven / nine, ZERO},
        {"9 / 7", nine / seven, ONE},
        {"x / x", x / x, ONE},
        {"2^255 / 1", Pow2(255) / ONE, Pow2(255)},
        {"max / 2^128", MAX / Pow2(128), Pow2(128) - ONE},
        {"max * 2", MAX * 2, MAX - ONE},
        {"max * max", MAX * MAX, ONE},
        {"2^255 * 2", Pow2(255) * 2, ZERO},
        {"2^255 * value 2", Pow2(255) * arith_uint256{2}, ZERO},
        {"2^128 * 2^128", Pow2(128) * Pow2(128), ZERO},
        {"1 << 255", ONE << 255, arith_uint256{0x8000000000000000ULL} << 192},
        {"1 << 256", ONE << 256, ZERO},
        {"1 << 300", ONE << 300, ZERO},
        {"max >> 256", MAX >> 256, ZERO},
        {"2^255 >> 255", Pow2(255) >> 255, ONE},
        {"max >> 1 << 1", (MAX >> 1) << 1, MAX - ONE},
        {"0 - 1", ZERO - ONE, MAX},
        {"-1", -ONE, MAX},
        {"max + 1", MAX + ONE, ZERO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what << ": " << c.got.ToString();
    }
}

TEST(ArithUint256, BitsCountsToTheHighestSetBit)
{
    EXPECT_EQ(ZERO.bits(), 0u);
    EXPECT_EQ(ONE.bits(), 1u);
    // Bits 31, 32 and 33 straddle a 32-bit boundary, where an error in a word index would show.
    EXPECT_EQ(Pow2(31).bits(), 32u);
    EXPECT_EQ(Pow2(32).bits(), 33u);
    EXPECT_EQ(Pow2(33).bits(), 34u);
    EXPECT_EQ(MAX.bits(), 256u);
}

TEST(ArithUint256, IncrementAndDecrementCarryThroughAllWords)
{
    arith_uint256 v{MAX};
    const arith_uint256 old{v++};
    EXPECT_EQ(old, MAX);
    EXPECT_EQ(v, ZERO);
    EXPECT_EQ(v--, ZERO);
    EXPECT_EQ(v, MAX);

    // 2^96 - 1 is 24 hex digits of f, so the borrow has to pass through 96 zero bits.
    arith_uint256 w{Pow2(96)};
    --w;
    EXPECT_EQ(w.ToString(), std::string(40, '0') + std::string(24, 'f'));
    ++w;
    EXPECT_EQ(w, Pow2(96));
}

TEST(ArithUint256, EqualToAndGetDouble)
{
    const arith_uint256 words_one_one{(arith_uint256{1} << 32) | arith_uint256{1}};
    EXPECT_TRUE(words_one_one.EqualTo((uint64_t{1} << 32) + 1));
    EXPECT_TRUE(ZERO.EqualTo(0));
    // The low 64 bits of 2^64 are zero, so a comparison that ignored the upper bits would wrongly
    // match.
    EXPECT_FALSE(Pow2(64).EqualTo(0));
    EXPECT_FALSE((Pow2(200) | ONE).EqualTo(1));

    EXPECT_EQ(Pow2(64).GetDouble(), 18446744073709551616.0);
    EXPECT_EQ(ZERO.GetDouble(), 0.0);
    EXPECT_NEAR(MAX.GetDouble() / 1.157920892373162e77, 1.0, 1e-12);
}

TEST(ArithUint256, HexTextIsMostSignificantFirst)
{
    EXPECT_EQ(ONE.ToHex(), std::string(63, '0') + "1");
    EXPECT_EQ(ONE.ToString(), ONE.ToHex());
    EXPECT_EQ(Pow2(255).ToHex(), "8" + std::string(63, '0'));
    EXPECT_EQ(arith_uint256{0xabcdef0123456789ULL}.ToHex(), std::string(48, '0') + "abcdef0123456789");
    EXPECT_EQ(ZERO.size(), 32u);
}

TEST(ArithUint256, OrderIsNumeric)
{
    EXPECT_EQ(Pow2(200).CompareTo(Pow2(199)), 1);
    EXPECT_EQ(Pow2(199).CompareTo(Pow2(200)), -1);
    EXPECT_EQ(Pow2(199).CompareTo(Pow2(199)), 0);
    EXPECT_LT(arith_uint256{0xffffffffffffffffULL}, Pow2(64));
    EXPECT_GT(MAX, MAX - ONE);
}

// Operands below 2^128 checked against the compiler's 128-bit arithmetic.
TEST(ArithUint256, AgreesWithNativeArithmeticOnSmallOperands)
{
    std::mt19937_64 rng{7};
    for (int i = 0; i < 2000; i++) {
        // Random bit lengths from 1 to 128 mix short and long operands, and keep the right shifts
        // below within 0 to 127.
        const int a_bits = 1 + static_cast<int>(rng() % 128);
        const int b_bits = 1 + static_cast<int>(rng() % 128);
        u128 a = (u128{rng()} << 64 | rng()) >> (128 - a_bits);
        u128 b = (u128{rng()} << 64 | rng()) >> (128 - b_bits);
        if (b == 0) b = 1;
        const arith_uint256 A{From128(a)}, B{From128(b)};
        ASSERT_EQ(Low128(A / B), a / b);
        ASSERT_EQ(A / B < Pow2(128), true);
        ASSERT_EQ(Low128(A + B), a + b);
        // A native sum that wrapped is smaller than its operand; the wide sum must then hold that
        // carry in bit 128.
        ASSERT_EQ(((A + B) >> 128).Low64(), (a + b < a) ? 1u : 0u);
        // When a < b both sides wrap, and their low 128 bits still agree because 2^128 divides
        // 2^256.
        ASSERT_EQ(Low128(A - B), a - b);
        const uint64_t a64 = static_cast<uint64_t>(a), b64 = static_cast<uint64_t>(b);
        ASSERT_EQ(Low128(arith_uint256{a64} * arith_uint256{b64}), u128{a64} * b64);
        ASSERT_EQ(Low128(arith_uint256{a64} * static_cast<uint32_t>(b64)), u128{a64} * static_cast<uint32_t>(b64));
        const unsigned int shift = rng() % 128;
        ASSERT_EQ(Low128(A >> shift), a >> shift);
        ASSERT_EQ(Low128(A << shift), a << shift);
        // A is below 2^128 and the shift at most 127, so no bit leaves the top and the round trip
        // is exact.
        ASSERT_EQ((A << shift) >> shift, A) << shift;
        ASSERT_EQ(A.CompareTo(B), a < b ? -1 : (a > b ? 1 : 0));
    }
}

TEST(ArithUint6144, MultipliesDividesAndCountsBits)
{
    using wide = arith_uint<6144>;
    wide a{0xfedcba9876543210ULL};
    for (int i = 0; i < 90; i++) a *= wide{0xfedcba9876543210ULL}; // 91 factors of 64 bits: 5824 bits
    EXPECT_EQ(a.bits(), 5824u);
    wide back{a};
    for (int i = 0; i < 90; i++) back /= wide{0xfedcba9876543210ULL};
    EXPECT_EQ(back.bits(), 64u);
    wide expected{0xfedcba9876543210ULL};
    EXPECT_EQ(back, expected);
    // The square cannot wrap to zero: the factor ends in four zero bits, so 182 factors put the
    // lowest set bit at 728. The division below therefore has a non-zero divisor.
    a *= a; // wraps modulo 2^6144
    EXPECT_LE(a.bits(), 6144u);
    wide one{1};
    EXPECT_EQ((a / a), one);
}

} // namespace
