/*
 * Checks the arithmetic, text and ordering of fee rates kept as a fee over a size. Two reference
 * functions redo the divisions in 128 bits, and a grid of fees, sizes and vbyte counts is compared
 * with them. Fees for a size round up while the rate per thousand rounds down, so the two have
 * separate references. Rates built with a size of zero or less become empty, count as zero, and
 * recur throughout as the special case.
 */
#include <policy/feerate.h>

#include <util/int128.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// The lowest value has no positive counterpart in CAmount, so code that negates a rate before
// printing it would overflow here.
constexpr CAmount MIN_AMOUNT{std::numeric_limits<CAmount>::min()};

/** Ceiling of fee × vbytes / size with the rule that a negative rate never asks exactly 0. */
CAmount ReferenceFee(CAmount fee, int32_t size, int32_t vbytes)
{
    const Int128 product{Int128{fee} * vbytes};
    Int128 quotient{product / size};
    // Division drops the fraction towards zero, so only a positive remainder needs a step up: 4 /
    // 3 gives 1, then 2. A negative quotient is already rounded up.
    if (quotient * size < product) ++quotient;
    // -5 × 100 / 1000 is -0.5 and truncates to 0, which this turns into -1.
    if (quotient == 0 && vbytes != 0 && fee < 0) return -1;
    return static_cast<CAmount>(quotient);
}

/** Floor of fee × 1000 / size. */
CAmount ReferencePerK(CAmount fee, int32_t size)
{
    const Int128 product{Int128{fee} * 1000};
    Int128 quotient{product / size};
    // The mirror case: -1000 / 3 truncates to -333, and since -999 is above -1000 the floor is
    // -334.
    if (quotient * size > product) --quotient;
    return static_cast<CAmount>(quotient);
}

TEST(CFeeRate, AsksRoundedUpFeesAndRoundedDownPerK)
{
    const struct {
        CFeeRate rate;
        int32_t vbytes;
        CAmount fee;
    } cases[]{
        {CFeeRate{1, 3}, 1, 1},
        {CFeeRate{1, 3}, 3, 1},
        {CFeeRate{1, 3}, 4, 2},
        {CFeeRate{1000}, 250, 250},
        {CFeeRate{1000}, 0, 0},
        {CFeeRate{500, 0}, 1000, 0},
        {CFeeRate{500, -7}, 1000, 0},
        {CFeeRate{-5, 1000}, 100, -1},
        {CFeeRate{-5, 1000}, 0, 0},
        {CFeeRate{-5, 1000}, 1000, -5},
        {CFeeRate{CAmount{1} << 40, 7}, 3, 471'219'269'047},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rate.GetFee(c.vbytes), c.fee) << c.rate.Fee() << "/" << c.rate.Size() << " for " << c.vbytes;
    }
    // 1000 / 3 rounds down to 333 here, whereas GetFee(1000) on the same rate would round up to
    // 334.
    EXPECT_EQ(CFeeRate(1, 3).GetFeePerK(), 333);
    // A size that is not positive discards the fee too, so 500 is not kept.
    for (const CFeeRate& empty : {CFeeRate{500, 0}, CFeeRate{500, -7}, CFeeRate{}}) {
        EXPECT_EQ(empty.Fee(), 0);
        EXPECT_EQ(empty.Size(), 0);
        EXPECT_EQ(empty.GetFeePerK(), 0);
    }
    // Kept as built, never reduced.
    EXPECT_EQ(CFeeRate(500, 250).Fee(), 500);
    EXPECT_EQ(CFeeRate(500, 250).Size(), 250);
}

TEST(CFeeRate, BothPathsMatchWideArithmetic)
{
    // Below 2^33 a fee times any non-negative int32 count fits in 64 unsigned bits; the values
    // around that point test both sides of it.
    const CAmount fees[]{0, 1, 7, 999, (CAmount{1} << 33) - 1, CAmount{1} << 33, (CAmount{1} << 33) + 1,
                         (CAmount{1} << 40) + 12345, std::numeric_limits<CAmount>::max() / 1000,
                         -1, -999, -(CAmount{1} << 33), -(CAmount{1} << 33) - 1, MIN_AMOUNT / 1000};
    const int32_t sizes[]{1, 3, 7, 250, 1000, 99'991, std::numeric_limits<int32_t>::max()};
    const int32_t vbytes_list[]{0, 1, 2, 141, 1000, 65'537};
    for (const CAmount fee : fees) {
        for (const int32_t size : sizes) {
            const CFeeRate rate{fee, size};
            EXPECT_EQ(rate.GetFeePerK(), ReferencePerK(fee, size)) << fee << "/" << size;
            for (const int32_t vbytes : vbytes_list) {
                EXPECT_EQ(rate.GetFee(vbytes), ReferenceFee(fee, size, vbytes)) << fee << "/" << size << " for " << vbytes;
            }
        }
    }
}

TEST(CFeeRate, ReadsInBothUnits)
{
    // For -5 the whole part is 0, so the sign must be written separately or "-0.005" would lose
    // it. 1/3 prints 0.333 because it starts from the rounded 333 per thousand.
    const struct {
        CFeeRate rate;
        std::string per_kvb;
        std::string per_vb;
    } cases[]{
        {CFeeRate{1, 3}, "0.00000333 ZLT/kvB", "0.333 zlet/vB"},
        {CFeeRate{1000, 1000}, "0.00001000 ZLT/kvB", "1.000 zlet/vB"},
        {CFeeRate{-5, 1000}, "-0.00000005 ZLT/kvB", "-0.005 zlet/vB"},
        {CFeeRate{-1500, 1000}, "-0.00001500 ZLT/kvB", "-1.500 zlet/vB"},
        {CFeeRate{}, "0.00000000 ZLT/kvB", "0.000 zlet/vB"},
        {CFeeRate{MIN_AMOUNT}, "-92233720368.54775808 ZLT/kvB", "-9223372036854775.808 zlet/vB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rate.ToString(), c.per_kvb);
        EXPECT_EQ(c.rate.ToString(FeeRateFormat::ZLT_KVB), c.per_kvb);
        EXPECT_EQ(c.rate.ToString(FeeRateFormat::ZLET_VB), c.per_vb);
    }
    // The fee times 1000 does not fit in 64 bits before it is divided by the size of 1000.
    EXPECT_EQ(CFeeRate{MIN_AMOUNT}.GetFeePerK(), MIN_AMOUNT);
}

TEST(CFeeRate, ComparesFractionsWithEmptyAsZero)
{
    // Equality is by value, 100 × 10 = 1 × 1000, even though Fee() and Size() differ.
    EXPECT_EQ(CFeeRate(100, 1000), CFeeRate(1, 10));
    EXPECT_GT(CFeeRate(101, 1000), CFeeRate(1, 10));
    EXPECT_LT(CFeeRate(1, 10), CFeeRate(101, 1000));

    const CFeeRate empty;
    EXPECT_EQ(empty, CFeeRate(0, 1000));
    EXPECT_LT(empty, CFeeRate(1, 1000));
    EXPECT_GT(CFeeRate(1, 1000), empty);
    EXPECT_GT(empty, CFeeRate(-5, 1000));
    // Plain cross-multiplication would give 0 × 3 = 7 × 0 and call these equal, so an empty rate
    // needs its own handling.
    EXPECT_NE(empty, CFeeRate(7, 3));

    // With empty rates among them the order stays a strict weak order: sorting agrees with the
    // order of the per-unit values and every adjacent pair is non-decreasing.
    std::vector<CFeeRate> rates{CFeeRate{5, 3}, CFeeRate{}, CFeeRate{-5, 1000}, CFeeRate{0, 7}, CFeeRate{},
                                CFeeRate{1, 1000}, CFeeRate{10, 6}, CFeeRate{-1, 1}, CFeeRate{500, -7}};
    // std::sort has undefined behaviour unless the comparison is a strict weak order.
    std::sort(rates.begin(), rates.end());
    for (size_t i{1}; i < rates.size(); ++i) {
        EXPECT_FALSE(rates[i] < rates[i - 1]);
        // An empty rate has size 0; raising the divisor to 1 makes it count as 0 here.
        EXPECT_LE(static_cast<double>(rates[i - 1].Fee()) / std::max(rates[i - 1].Size(), 1),
                  static_cast<double>(rates[i].Fee()) / std::max(rates[i].Size(), 1));
    }
    for (const CFeeRate& a : rates) {
        EXPECT_FALSE(a < a);
        for (const CFeeRate& b : rates) {
            for (const CFeeRate& c : rates) {
                // 5/3 and 10/6 are equal without being identical, and 0/7 equals the empty rates,
                // so this check has real pairs to work on.
                if (a == b && b == c) {
                    EXPECT_EQ(a, c);
                }
                if (a < b && b < c) {
                    EXPECT_LT(a, c);
                }
            }
        }
    }
}

} // namespace
