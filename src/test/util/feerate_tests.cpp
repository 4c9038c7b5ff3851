/*
 * Tests the comparison of chunk diagrams and the fraction type FeePerUnit. A diagram is a list of
 * {fee, size} chunks whose running sums trace a curve of fee against size; one diagram beats
 * another if it is nowhere lower and somewhere higher, and the two are unordered if each is higher
 * somewhere. Orderings are compared by name so that a failure prints readable words.
 */
#include <util/feerate.h>

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using Diagram = std::vector<FeeRate>;
// Two chunks with this fee already sum past the int64_t range, so the extreme cases need wider
// arithmetic.
constexpr int64_t MAX_FEE{std::numeric_limits<int64_t>::max()};
constexpr int64_t MIN_FEE{std::numeric_limits<int64_t>::min()};

std::string Name(std::partial_ordering order)
{
    if (order == std::partial_ordering::less) return "less";
    if (order == std::partial_ordering::greater) return "greater";
    if (order == std::partial_ordering::equivalent) return "equivalent";
    return "unordered";
}

std::partial_ordering Reversed(std::partial_ordering order)
{
    if (order == std::partial_ordering::less) return std::partial_ordering::greater;
    if (order == std::partial_ordering::greater) return std::partial_ordering::less;
    // Equivalent and unordered read the same from either side.
    return order;
}

TEST(CompareChunkDiagrams, OrdersDiagramsBothWays)
{
    // In the crossing case {10,10},{0,10} against {6,10},{6,10}, the fees are 10 against 6 at size
    // 10 but 10 against 12 at size 20, hence unordered. For {9,3},{3,3} against {10,4},{2,2}, size
    // 3 gives 9 against an interpolated 7.5, and sizes 4 and 6 tie at 10 and 12, hence greater.
    const struct {
        Diagram dia0;
        Diagram dia1;
        std::partial_ordering expected;
    } cases[]{
        {{}, {}, std::partial_ordering::equivalent},
        {{{10, 5}}, {}, std::partial_ordering::greater},
        {{{0, 5}}, {}, std::partial_ordering::equivalent},
        {{{-3, 5}}, {}, std::partial_ordering::less},
        // A point on the other diagram's segment is no improvement.
        {{{10, 10}}, {{5, 5}, {5, 5}}, std::partial_ordering::equivalent},
        {{{20, 10}}, {{10, 5}, {10, 5}}, std::partial_ordering::equivalent},
        {{{10, 10}}, {{6, 5}, {4, 5}}, std::partial_ordering::less},
        {{{10, 10}, {0, 10}}, {{6, 10}, {6, 10}}, std::partial_ordering::unordered},
        // The shorter diagram continues flat beyond its end.
        {{{10, 10}, {5, 10}}, {{10, 10}}, std::partial_ordering::greater},
        {{{10, 10}, {-1, 10}}, {{10, 10}}, std::partial_ordering::less},
        // Points at unequal sizes are compared against the other diagram's segment.
        {{{9, 3}, {3, 3}}, {{10, 4}, {2, 2}}, std::partial_ordering::greater},
        {{{5, 2}, {1, 8}}, {{4, 3}, {4, 4}}, std::partial_ordering::unordered},
        // Differences and products beyond 64 bits are compared exactly.
        {{{MAX_FEE, 1}}, {{MAX_FEE - 1, 1}}, std::partial_ordering::greater},
        {{{MIN_FEE, 1}}, {{MAX_FEE, 1}}, std::partial_ordering::less},
        {{{MAX_FEE, 1}, {MAX_FEE, 1}}, {{MAX_FEE, 2}}, std::partial_ordering::greater},
        {{{MAX_FEE, 2}}, {{MAX_FEE - 1, 1}, {1, 1}}, std::partial_ordering::less},
        {{{MIN_FEE, std::numeric_limits<int32_t>::max()}}, {{MIN_FEE, std::numeric_limits<int32_t>::max()}}, std::partial_ordering::equivalent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Name(c.expected));
        EXPECT_EQ(Name(CompareChunkDiagrams(c.dia0, c.dia1)), Name(c.expected));
        // Swapping the arguments must mirror the result, which catches a comparison that checks
        // only one diagram's points.
        EXPECT_EQ(Name(CompareChunkDiagrams(c.dia1, c.dia0)), Name(Reversed(c.expected)));
    }
}

} // namespace

namespace {

using FeePerWeight = FeePerUnit<WeightTag>;

TEST(FeePerUnit, ComparesAndAddsExactFractions)
{
    // Equality is by rate, not by parts: the cross products 100 * 10 and 1 * 1000 match. One more
    // unit of fee gives 1010 against 1000.
    EXPECT_EQ(FeePerWeight(100, 1000), FeePerWeight(1, 10));
    EXPECT_GT(FeePerWeight(101, 1000), FeePerWeight(1, 10));
    // Cross products beyond 64 bits still order exactly.
    EXPECT_LT(FeePerWeight(MAX_FEE - 1, 1'000'000), FeePerWeight(MAX_FEE, 1'000'000));
    EXPECT_LT(FeePerWeight(MIN_FEE, 3), FeePerWeight(MIN_FEE + 1, 3));
    // The empty fraction is a neutral start for sums and equal to every rate.
    EXPECT_EQ(FeePerWeight(0, 0), FeePerWeight(7, 3));
    EXPECT_EQ(FeePerWeight(0, 0), FeePerWeight(-7, 3));
    const FeePerWeight sum{FeePerWeight{} + FeePerWeight{3, 2} + FeePerWeight{5, 4}};
    // Fees and sizes add separately: 3 + 5 = 8 and 2 + 4 = 6. SameAs compares both parts, where ==
    // would also accept {4, 3}.
    EXPECT_TRUE(sum.SameAs(FeePerWeight{8, 6}));
    EXPECT_TRUE((sum - FeePerWeight{3, 2}).SameAs(FeePerWeight{5, 4}));
    EXPECT_TRUE((-sum).SameAs(FeePerWeight{-8, -6}));
    // Both rates are 1, so the tie goes to the smaller size, which ranks higher.
    EXPECT_TRUE(CompareRateThenSmaller(FeePerWeight{1, 1}, FeePerWeight{2, 2}) > 0);
}

TEST(FeePerUnit, DiagramsCompareLikePlainPairs)
{
    const std::vector<FeePerWeight> higher{{10, 5}, {3, 5}};
    const std::vector<FeePerWeight> lower{{9, 5}, {3, 5}};
    EXPECT_EQ(Name(CompareChunkDiagrams(higher, lower)), "greater");
    EXPECT_EQ(Name(CompareChunkDiagrams(lower, higher)), "less");
    EXPECT_EQ(Name(CompareChunkDiagrams(higher, higher)), "equivalent");
    const std::vector<FeePerWeight> merged{{13, 10}};
    // Both reach 13 at size 10, but at size 5 the split diagram has 10 where the merged one
    // interpolates to 6.5.
    EXPECT_EQ(Name(CompareChunkDiagrams(higher, merged)), "greater");
}

} // namespace
