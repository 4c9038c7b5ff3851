/*
 * Checks how a fee filter rounder builds its grid and how Round picks from it. The grid is 0, then
 * half the minimum rate, then steps of 1.1. Round gives one of the two entries around a fee, cut
 * to an integer, and takes the lower about two times in three. LowerShare counts those draws, with
 * deterministic contexts so that the shares repeat from run to run.
 */
#include <policy/fees/fee_filter_rounder.h>

#include <policy/feerate.h>
#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

/** How often Round gives the lower of its two values in n calls, as a fraction. */
double LowerShare(FeeFilterRounder& rounder, CAmount fee, CAmount lower, CAmount upper, int n)
{
    int lows{0};
    for (int i{0}; i < n; ++i) {
        const CAmount r{rounder.Round(fee)};
        EXPECT_TRUE(r == lower || r == upper) << r;
        lows += r == lower;
    }
    return static_cast<double>(lows) / n;
}

} // namespace

TEST(FeeFilterRounder, GridStartsAtHalfTheMinimum)
{
    FastRandomContext rng{true};
    const FeeFilterRounder rounder{CFeeRate{1000}, rng};
    const std::vector<double>& grid{rounder.FeeSet()};
    ASSERT_EQ(grid.size(), 105u);
    EXPECT_EQ(grid[0], 0.0);
    EXPECT_EQ(grid[1], 500.0);
    EXPECT_EQ(grid[2], 550.0);
    EXPECT_DOUBLE_EQ(grid[3], 605.0);
    EXPECT_DOUBLE_EQ(grid[4], 665.5);
    double v{500};
    // Exact equality needs a grid built by the same repeated multiplication; 500 * pow(1.1, i - 1)
    // could differ in the last bits.
    for (size_t i{1}; i < grid.size(); ++i, v *= 1.1) EXPECT_EQ(grid[i], v);
    EXPECT_NEAR(grid.back(), 9'170'997.512, 1e-3);

    // Half of 3 is cut to 1 and half of 0 is raised to 1; a first step of 0 would stay 0 however
    // often it is multiplied.
    for (const CAmount min : {0, 3}) {
        const FeeFilterRounder small{CFeeRate{min}, rng};
        ASSERT_GE(small.FeeSet().size(), 4u);
        EXPECT_EQ(small.FeeSet()[0], 0.0);
        EXPECT_EQ(small.FeeSet()[1], 1.0);
        EXPECT_DOUBLE_EQ(small.FeeSet()[2], 1.1);
        EXPECT_DOUBLE_EQ(small.FeeSet()[3], 1.21);
    }
}

TEST(FeeFilterRounder, RoundsDownTwoTimesInThree)
{
    FastRandomContext rng{true};
    FeeFilterRounder rounder{CFeeRate{1000}, rng};
    // 500 is itself a grid entry, yet it still goes down to 0 two times in three.
    EXPECT_NEAR(LowerShare(rounder, 500, 0, 500, 30'000), 2.0 / 3, 0.01);
    EXPECT_NEAR(LowerShare(rounder, 501, 500, 550, 30'000), 2.0 / 3, 0.01);

    FeeFilterRounder small{CFeeRate{3}, rng};
    EXPECT_NEAR(LowerShare(small, 1, 0, 1, 3'000), 2.0 / 3, 0.05);
    // 2 lies between 1.9487 and 2.1435: both truncate.
    EXPECT_NEAR(LowerShare(small, 2, 1, 2, 3'000), 2.0 / 3, 0.05);
}

TEST(FeeFilterRounder, ZeroAndAboveTheGridDrawNothing)
{
    FastRandomContext rng{true};
    FastRandomContext twin{true};
    FeeFilterRounder rounder{CFeeRate{1000}, rng};
    EXPECT_EQ(rounder.Round(10'000'000), 9'170'997);
    EXPECT_EQ(rounder.Round(0), 0);
    // Both contexts start in the same state, so an equal next word shows that nothing above drew
    // from rng.
    EXPECT_EQ(rng.Next64(), twin.Next64());
}

TEST(FeeFilterRounder, ConcurrentCallersGetGridValues)
{
    FastRandomContext rng{true};
    FeeFilterRounder rounder{CFeeRate{1000}, rng};
    std::vector<double> grid{rounder.FeeSet()};
    std::atomic<int> off_grid{0};
    std::vector<std::thread> threads;
    for (int t{0}; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i{0}; i < 5'000; ++i) {
                // Fees run from 400 to 20399; those below 500 give 0 or 500.
                const CAmount r{rounder.Round(400 + (i * 37 + t) % 20'000)};
                const bool on_grid{std::any_of(grid.begin(), grid.end(), [&](double g) { return static_cast<CAmount>(g) == r; })};
                if (!on_grid) ++off_grid;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(off_grid.load(), 0);
}
