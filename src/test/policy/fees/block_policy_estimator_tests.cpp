/*
 * Tests the fee bucket grid and one TxConfirmStats record at a time, without an estimator around
 * it. Most tests build the grid, make a record with one horizon's parameters, feed it
 * confirmations, waiting transactions and removals, and then read its cells or ask for a median.
 * The later tests put a record through a temporary file, either written by the record itself or
 * laid out by hand so that one part is wrong. Feerate 1000 recurs because it falls in bucket 48,
 * which lets the expected cells be named directly.
 */
#include <policy/fees/block_policy_estimator.h>

#include <logging.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/log_capture.h>
#include <util/double_bits.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** The estimator's grid, shared by reference with the records of a test. */
struct Grid {
    // The records keep references to these two members, so a Grid has to outlive every record made
    // from it. The tests declare it first, and it is therefore destroyed last.
    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;
    Grid() { BuildFeeBuckets(buckets, bucketMap); }
};

// The returned record still points into the grid passed in, so a temporary Grid must not be used
// here. The horizon decides the number of rows, the decay and the blocks per row; the medium one,
// for example, has 24 rows of 2 blocks and so follows 48 blocks.
TxConfirmStats MakeRecord(const Grid& grid, FeeEstimateHorizon horizon)
{
    const HorizonParams& p{GetHorizonParams(horizon)};
    return TxConfirmStats{grid.buckets, grid.bucketMap, p.periods, p.decay, p.scale};
}

// Doubles are compared exactly. This works because the tests that use it expect grid bounds or
// whole counts that have not been decayed.
bool SameBucket(const EstimatorBucket& a, const EstimatorBucket& b)
{
    return a.start == b.start && a.end == b.end && a.withinTarget == b.withinTarget && a.totalConfirmed == b.totalConfirmed &&
           a.inMempool == b.inMempool && a.leftMempool == b.leftMempool;
}

// Seeks to the end to learn the size, then rewinds and reads everything. The position is left at
// the end, so a caller that wants to read the file again must seek back first.
std::vector<std::byte> FileBytes(AutoFile& file)
{
    file.seek(0, 2);
    std::vector<std::byte> bytes(static_cast<size_t>(file.tell()));
    file.seek(0, 0);
    EXPECT_EQ(file.ReadRaw(bytes), bytes.size());
    return bytes;
}

} // namespace

TEST(FeeBuckets, GridHasRepeatedMultiplicationBoundsAndSentinel)
{
    const Grid grid;
    ASSERT_EQ(grid.buckets.size(), 237u);
    ASSERT_EQ(grid.bucketMap.size(), grid.buckets.size());
    EXPECT_EQ(grid.buckets[0], 100.0);
    EXPECT_EQ(grid.buckets[1], 105.0);
    EXPECT_EQ(grid.buckets[2], 110.25);
    // The decimal 115.7625 need not equal the product of three rounded multiplications bit for
    // bit, hence the tolerant comparison here.
    EXPECT_DOUBLE_EQ(grid.buckets[3], 115.7625);
    double bound{100.0};
    // The bounds must come from multiplying step by step, since computing a power directly could
    // round differently in the last bits. Files store the bounds as exact doubles, so even such a
    // small change would alter them.
    for (size_t i{0}; i < 236; ++i, bound *= 1.05) EXPECT_EQ(grid.buckets[i], bound) << i;
    EXPECT_NEAR(grid.buckets[235], 9'538'614.152175432, 1e-6);
    EXPECT_EQ(grid.buckets[236], 1e99);
    // The map has to be the inverse of the vector: looking up a bound gives the index at which
    // that same bound is stored.
    for (const auto& [b, i] : grid.bucketMap) EXPECT_EQ(grid.buckets[i], b);
}

// A bucket holds the rates above the previous bound up to and including its own. Rate 1000 lies
// above bound 47 (about 990.6) and not above bound 48 (about 1040.1), so it gets 48. A rate just
// above bound 235 falls through to the sentinel at 236.
TEST(FeeBuckets, LookupFindsSmallestBoundNotBelowRate)
{
    const Grid grid;
    const struct {
        double rate;
        unsigned int bucket;
    } cases[]{{100, 0}, {100.5, 1}, {0, 0}, {1000, 48}, {9'538'614.16, 236}, {1e98, 236}, {1e99, 236}};
    for (const auto& c : cases) EXPECT_EQ(FindBucketIndex(grid.bucketMap, c.rate), c.bucket) << c.rate;

    // Bounds loaded from a file may end with a finite bound: a higher rate takes the last bucket.
    const std::map<double, unsigned int> finite{{100, 0}, {200, 1}};
    EXPECT_EQ(FindBucketIndex(finite, 200), 1u);
    EXPECT_EQ(FindBucketIndex(finite, 300), 1u);
    EXPECT_EQ(FindBucketIndex(finite, std::numeric_limits<double>::infinity()), 1u);
}

TEST(TxConfirmStats, HorizonsGiveMaxConfirms)
{
    const Grid grid;
    EXPECT_EQ(MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE).MaxConfirms(), 12u);
    EXPECT_EQ(MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE).MaxConfirms(), 48u);
    EXPECT_EQ(MakeRecord(grid, FeeEstimateHorizon::LONG_HALFLIFE).MaxConfirms(), 1008u);
}

// EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
// Block counts are grouped into periods by the scale, which is why a zero must stop construction.
TEST(TxConfirmStatsDeathTest, ZeroScaleStops)
{
    const Grid grid;
    EXPECT_DEATH(TxConfirmStats(grid.buckets, grid.bucketMap, 12, 0.962, 0), "_scale must be non-zero");
}

TEST(TxConfirmStats, ResizeCountersKeepsCellsAndZeroesNewOnes)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    stats.AddUnconfirmed(5, 1000);
    stats.AddUnconfirmed(5, 1000);
    stats.AddUnconfirmed(11, 1e9);
    // Rotating at height 11 moves row 11 into the old counts. The resize is thus checked on both
    // the ring and the old counts, the latter through the 1e9 transaction in the last bucket.
    stats.RotateBlock(11);
    stats.AddUnconfirmed(7, 100);
    stats.ResizeCounters(300);
    EXPECT_EQ(stats.UnconfCount(5, 48), 2);
    EXPECT_EQ(stats.UnconfCount(7, 0), 1);
    EXPECT_EQ(stats.OldUnconfCount(236), 1);
    // Indices 237 to 299 exist only after the resize, and they must start at zero in the old
    // counts and in each of the 12 ring rows.
    for (unsigned int b{237}; b < 300; ++b) {
        EXPECT_EQ(stats.OldUnconfCount(b), 0);
        for (unsigned int row{0}; row < 12; ++row) EXPECT_EQ(stats.UnconfCount(row, b), 0);
    }
}

// The blocks are rounded up to periods, and the transaction counts in the row of its period and in
// all later rows. With 2 blocks per period, 3 blocks make period 2, so row 0 stays 0 and rows 1 to
// 23 get 1. Zero or negative blocks are refused outright.
TEST(TxConfirmStats, RecordConfirmedAddsToRowsFromItsPeriod)
{
    const Grid grid;
    const struct {
        FeeEstimateHorizon horizon;
        int blocks;
        size_t first_row; // 0-based; rows from here to the last get 1
        // Tells whether the transaction enters the bucket's count and feerate sum. At 13 blocks
        // the short horizon has no row left for it but still counts it, so it lowers the success
        // share of every row.
        bool counted;
    } cases[]{
        {FeeEstimateHorizon::MED_HALFLIFE, 1, 0, true},
        {FeeEstimateHorizon::MED_HALFLIFE, 2, 0, true},
        {FeeEstimateHorizon::MED_HALFLIFE, 3, 1, true},
        {FeeEstimateHorizon::MED_HALFLIFE, 48, 23, true},
        {FeeEstimateHorizon::SHORT_HALFLIFE, 12, 11, true},
        {FeeEstimateHorizon::SHORT_HALFLIFE, 13, 12, true},
        {FeeEstimateHorizon::SHORT_HALFLIFE, 0, 12, false},
        {FeeEstimateHorizon::SHORT_HALFLIFE, -1, 12, false},
    };
    for (const auto& c : cases) {
        TxConfirmStats stats{MakeRecord(grid, c.horizon)};
        stats.RecordConfirmed(c.blocks, 1000);
        const auto& conf{stats.ConfAvg()};
        for (size_t row{0}; row < conf.size(); ++row) {
            for (size_t b{0}; b < grid.buckets.size(); ++b) {
                const double expected{b == 48 && row >= c.first_row ? 1.0 : 0.0};
                EXPECT_EQ(conf[row][b], expected) << c.blocks << " row " << row << " bucket " << b;
            }
        }
        EXPECT_EQ(stats.TxCountAvg()[48], c.counted ? 1.0 : 0.0) << c.blocks;
        EXPECT_EQ(stats.FeerateSumAvg()[48], c.counted ? 1000.0 : 0.0) << c.blocks;
    }
}

// The ring has one row per height modulo 12, so height 100 uses row 4. When height 112 comes round
// to the same row, the row's counts must first move to the old counts, or they would mix with
// those of new entries.
TEST(TxConfirmStats, UnconfirmedRingRotatesIntoOldCounts)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    const unsigned int h{100};
    const unsigned int bucket{stats.AddUnconfirmed(h, 1000)};
    EXPECT_EQ(bucket, 48u);
    EXPECT_EQ(stats.UnconfCount(h % 12, bucket), 1);
    // Heights 101 to 111 clear rows 5 to 11 and 0 to 3, which leaves row 4 untouched.
    for (unsigned int height{h + 1}; height < h + 12; ++height) stats.RotateBlock(height);
    EXPECT_EQ(stats.UnconfCount(h % 12, bucket), 1);
    stats.RotateBlock(h + 12);
    EXPECT_EQ(stats.UnconfCount(h % 12, bucket), 0);
    EXPECT_EQ(stats.OldUnconfCount(bucket), 1);
    // The transaction has waited 12 blocks, the full length of the ring, so the removal has to
    // look in the old counts and not in row 4.
    stats.removeTx(h, h + 12, bucket, true);
    EXPECT_EQ(stats.OldUnconfCount(bucket), 0);
    // Never below zero.
    stats.removeTx(h, h + 12, bucket, true);
    EXPECT_EQ(stats.OldUnconfCount(bucket), 0);
}

// A removal without confirmation is a failure for each period the transaction has fully outlasted,
// so here the division rounds down, unlike for confirmations. After 5 blocks the medium horizon
// with its scale of 2 records 5 / 2 = 2 failed periods, rows 0 and 1.
TEST(TxConfirmStats, RemoveTxCountsFailuresOnlyFromScaleBlocks)
{
    const Grid grid;
    {
        // No block seen yet: no failure, taken from the row of the entry height.
        TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
        const unsigned int b{stats.AddUnconfirmed(30, 1000)};
        stats.removeTx(30, 0, b, false);
        EXPECT_EQ(stats.UnconfCount(30 % 48, b), 0);
        for (const auto& row : stats.FailAvg()) EXPECT_EQ(row[b], 0.0);
    }
    {
        TxConfirmStats medium{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
        TxConfirmStats longer{MakeRecord(grid, FeeEstimateHorizon::LONG_HALFLIFE)};
        for (TxConfirmStats* stats : {&medium, &longer}) {
            const unsigned int b{stats->AddUnconfirmed(200, 1000)};
            // The same 5 blocks do not fill a single period of the long horizon, so that record
            // gets no failure, though the waiting count is taken back in both.
            stats->removeTx(200, 205, b, false);
            EXPECT_EQ(stats->UnconfCount(200 % stats->MaxConfirms(), b), 0);
        }
        for (size_t row{0}; row < 24; ++row) EXPECT_EQ(medium.FailAvg()[row][48], row < 2 ? 1.0 : 0.0) << row;
        for (const auto& row : longer.FailAvg()) EXPECT_EQ(row[48], 0.0);
    }
    {
        // Confirmed in a block: no failure however long it waited.
        TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
        const unsigned int b{stats.AddUnconfirmed(200, 1000)};
        stats.removeTx(200, 230, b, true);
        for (const auto& row : stats.FailAvg()) EXPECT_EQ(row[b], 0.0);
    }
}

// Bad removals are logged and must not drive a counter wrong. A best height below the entry height
// leaves the cell as it was; a second removal of the same transaction finds its cell at zero and
// leaves it there.
TEST(TxConfirmStats, RemoveTxReportsImpossibleRemovals)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
    LogCategoryOn category{KXLog::ESTIMATEFEE};
    LogCapture log;
    ASSERT_TRUE(log.started());
    const unsigned int b{stats.AddUnconfirmed(100, 1000)};
    stats.removeTx(100, 99, b, false);
    EXPECT_EQ(log.Count("Blockpolicy error, blocks ago is negative for mempool tx"), 1u);
    EXPECT_EQ(stats.UnconfCount(100 % 48, b), 1);
    // Height 100 maps to row 100 % 48 = 4, the blockIndex in the expected message. One block of
    // waiting is less than the scale of 2, so neither of these two calls records a failure.
    stats.removeTx(100, 101, b, false);
    stats.removeTx(100, 101, b, false);
    EXPECT_EQ(log.Count("Blockpolicy error, mempool tx removed from blockIndex=4,bucketIndex=48 already"), 1u);
    EXPECT_EQ(stats.UnconfCount(100 % 48, b), 0);
    for (const auto& row : stats.FailAvg()) EXPECT_EQ(row[b], 0.0);
}

TEST(TxConfirmStats, DecayAveragesScalesEveryCell)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
    stats.RecordConfirmed(1, 1000);
    stats.RecordConfirmed(5, 1e7);
    const unsigned int b{stats.AddUnconfirmed(10, 500)};
    // Leaving after 20 blocks fills 10 failure rows, which gives the failure averages something to
    // decay.
    stats.removeTx(10, 30, b, false);
    const TxConfirmStats before{stats};
    stats.DecayAverages();
    const double d{stats.Decay()};
    for (size_t row{0}; row < 24; ++row) {
        for (size_t i{0}; i < grid.buckets.size(); ++i) {
            // Exact equality is right here because the expected value is made with the same single
            // multiplication.
            EXPECT_EQ(stats.ConfAvg()[row][i], before.ConfAvg()[row][i] * d);
            EXPECT_EQ(stats.FailAvg()[row][i], before.FailAvg()[row][i] * d);
        }
    }
    for (size_t i{0}; i < grid.buckets.size(); ++i) {
        EXPECT_EQ(stats.TxCountAvg()[i], before.TxCountAvg()[i] * d);
        EXPECT_EQ(stats.FeerateSumAvg()[i], before.FeerateSumAvg()[i] * d);
    }
    // Guards the test itself: if no failure had been recorded, the comparisons of the failure
    // averages would only have compared zeros.
    EXPECT_GT(before.FailAvg()[0][b], 0.0);
}

// With no data no range is ever judged. The pass range keeps its default values, while the fail
// range spans the whole grid from 0 to the sentinel with zero counts. Decay and scale are filled
// in even though there is no answer.
TEST(TxConfirmStats, EstimateWithoutDataIsMinusOne)
{
    const Grid grid;
    const TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
    EstimationResult result;
    EXPECT_EQ(stats.EstimateMedianVal(2, 0.1, 0.85, 500, &result), -1);
    EXPECT_TRUE(SameBucket(result.pass, EstimatorBucket{}));
    EXPECT_TRUE(SameBucket(result.fail, EstimatorBucket{0, 1e99, 0, 0, 0, 0}));
    EXPECT_EQ(result.decay, 0.9952);
    EXPECT_EQ(result.scale, 2u);
}

// The scan goes from the highest bucket down and judges a range once it holds 0.5 / (1 - 0.962),
// about 13.2, transactions. The 20 at rate 1000 reach that in bucket 48, so the passing range runs
// from bound 47 to the sentinel. The answer is the average rate in the median bucket, 20000 / 20 =
// 1000. The empty buckets below form the fail range.
TEST(TxConfirmStats, EstimateFindsMedianOfPassingRangeAndLogs)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    for (int i{0}; i < 20; ++i) stats.RecordConfirmed(1, 1000);
    LogCategoryOn category{KXLog::ESTIMATEFEE};
    LogCapture log;
    ASSERT_TRUE(log.started());
    EstimationResult result;
    EXPECT_EQ(stats.EstimateMedianVal(1, 0.5, 0.85, 100, &result), 1000);
    EXPECT_EQ(result.pass.start, grid.buckets[47]);
    EXPECT_NEAR(result.pass.start, 990.597, 1e-3);
    EXPECT_TRUE(SameBucket(result.pass, EstimatorBucket{grid.buckets[47], 1e99, 20, 20, 0, 0}));
    EXPECT_TRUE(SameBucket(result.fail, EstimatorBucket{0, grid.buckets[47], 0, 0, 0, 0}));
    EXPECT_EQ(log.Count("FeeEst: 1 > 85% decay 0.96200: feerate: 1000 from (990.597 - 1e+99) 100.00% 20.0/(20.0 0 mem 0.0 out) "
                        "Fail: (0 - 990.597) 0.00% 0.0/(0.0 0 mem 0.0 out)"),
              1u);
}

// The required share is inclusive: 17 of 20 is exactly 0.85 and passes, 16 of 20 is 0.8 and fails.
// The quotient 17 / 20 rounds to the same double as the literal 0.85, so no tolerance is needed.
TEST(TxConfirmStats, EstimatePassesAtExactlyTheSuccessRate)
{
    const Grid grid;
    const struct {
        int within;
        double expected;
    } cases[]{{17, 1000}, {16, -1}};
    for (const auto& c : cases) {
        TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
        for (int i{0}; i < 20; ++i) stats.RecordConfirmed(i < c.within ? 1 : 2, 1000);
        EstimationResult result;
        EXPECT_EQ(stats.EstimateMedianVal(1, 0.5, 0.85, 100, &result), c.expected) << c.within;
        if (c.expected < 0) {
            EXPECT_EQ(result.fail.withinTarget, c.within);
        }
    }
}

// Decay 0.5 makes the threshold a whole number, 5 / (1 - 0.5) = 10. Ten transactions are just
// enough to be judged, while nine leave the range open down to the lowest bucket and give -1.
TEST(TxConfirmStats, EstimateJudgesFromTheDataThreshold)
{
    const Grid grid;
    for (const int count : {10, 9}) {
        TxConfirmStats stats{grid.buckets, grid.bucketMap, 12, 0.5, 1};
        for (int i{0}; i < count; ++i) stats.RecordConfirmed(1, 1000);
        EXPECT_EQ(stats.EstimateMedianVal(1, 5, 0.85, 100), count == 10 ? 1000 : -1) << count;
    }
}

// At height 100 with target 2, entries from 98 and 93 have already missed the target and count
// against the range. The entry from 99 has waited one block and may still make it, so it is left
// out. One such transaction gives 20 / 21, still above 0.85, so the count shows up in the pass
// range.
TEST(TxConfirmStats, EstimateCountsTransactionsWaitingAtLeastTheTarget)
{
    const Grid grid;
    const unsigned int height{100};
    const int target{2};
    for (const unsigned int entered : {height - target, height - target - 5, height - target + 1}) {
        TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
        for (int i{0}; i < 20; ++i) stats.RecordConfirmed(1, 1000);
        stats.AddUnconfirmed(entered, 1000);
        EstimationResult result;
        stats.EstimateMedianVal(target, 0.5, 0.85, height, &result);
        EXPECT_EQ(result.pass.inMempool, entered + target <= height ? 1 : 0) << entered;
    }
}

TEST(TxConfirmStats, EstimateSumsTheSameRingCellsAtEveryHeight)
{
    // The ring scan is split into runs; compare it with the plain per-cell rule, including the
    // heights below MaxConfirms where H - c wraps in 32 bits.
    const Grid grid;
    // The fixed seed makes the random entries the same in each run, so a failing height and target
    // can be reproduced.
    FastRandomContext rng{true};
    for (const auto horizon : {FeeEstimateHorizon::SHORT_HALFLIFE, FeeEstimateHorizon::MED_HALFLIFE, FeeEstimateHorizon::LONG_HALFLIFE}) {
        TxConfirmStats stats{MakeRecord(grid, horizon)};
        const unsigned int bins{stats.MaxConfirms()};
        for (int i{0}; i < 3000; ++i) stats.AddUnconfirmed(rng.Below(5000u), 100.0 * (1 + rng.Below(100)));
        // Moves one row into the old counts so that they take part in the sums as well.
        stats.RotateBlock(7);
        for (const unsigned int height : {0u, 1u, 5u, bins - 2, bins - 1, bins, bins + 3, 4321u, 4999u}) {
            for (const int target : {1, 2, 3, static_cast<int>(bins) - 1, static_cast<int>(bins)}) {
                int64_t expected{0};
                for (unsigned int b{0}; b < grid.buckets.size(); ++b) {
                    // The subtraction is unsigned and wraps before the modulo. At height 0 with c
                    // = 1 and 12 rows the cell is 4294967295 % 12 = 3, not 11, and the scan must
                    // pick the same one. When the target equals the row count this loop is empty
                    // and only the old counts remain.
                    for (unsigned int c{static_cast<unsigned int>(target)}; c < bins; ++c) expected += stats.UnconfCount((height - c) % bins, b);
                    expected += stats.OldUnconfCount(b);
                }
                EstimationResult result;
                // Nothing is confirmed, so the data threshold is never reached and all buckets end
                // up in one range reported as fail. Its mempool count is therefore the total over
                // the grid.
                EXPECT_EQ(stats.EstimateMedianVal(target, 1e9, 0.85, height, &result), -1);
                EXPECT_EQ(result.fail.inMempool, static_cast<double>(expected)) << bins << " " << height << " " << target;
            }
        }
    }
}

// The 14 transactions at 2000 are enough to be judged alone, and 11 / 14 is too low. The range
// then stays open and grows downward; with the 20 at 1000 it has 31 / 34, about 0.91, and passes.
// The median of the 34 lies in the lower bucket, so the answer is 1000.
TEST(TxConfirmStats, EstimateMergesFailingRangeIntoNextOneDown)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    // 14 at 2000 with 11 in time fail (0.79); with 20 in time at 1000 below they pass together.
    for (int i{0}; i < 14; ++i) stats.RecordConfirmed(i < 11 ? 1 : 3, 2000);
    for (int i{0}; i < 20; ++i) stats.RecordConfirmed(1, 1000);
    EstimationResult result;
    EXPECT_EQ(stats.EstimateMedianVal(1, 0.5, 0.85, 100, &result), 1000);
    const unsigned int b1000{FindBucketIndex(grid.bucketMap, 1000)};
    // The failing range reached from the top bucket down to 2000's; merged, it ends at the top.
    EXPECT_TRUE(SameBucket(result.pass, EstimatorBucket{grid.buckets[b1000 - 1], 1e99, 31, 34, 0, 0}));
    // The earlier failure at 2000 is now inside the passing range, so the reported fail range must
    // be the empty one below it.
    EXPECT_EQ(result.fail.end, grid.buckets[b1000 - 1]);
}

namespace {

/** A record as the file holds it, each part adjustable to make it corrupt. */
struct RawRecord {
    // The defaults form a valid medium record. Each count has its own field so that a case can
    // break one of them and leave the rest consistent.
    double decay{0.9952};
    uint32_t scale{2};
    size_t sum_count{237};
    size_t tx_count{237};
    uint64_t conf_rows{24};
    size_t conf_row_size{237};
    uint64_t fail_rows{24};
    size_t fail_row_size{237};
    /** Bad value placed as the first value of: 0 sums, 1 counts, 2 a conf row, 3 a fail row. */
    std::optional<std::pair<int, double>> bad_value;
    /** Stop after the conf row count. */
    bool stop_after_conf_count{false};

    // Writes in the order Read expects: decay, scale, sums, counts, confirmation rows, failure
    // rows. Doubles go out as their 64 bits, and each vector is preceded by its CompactSize
    // length.
    void WriteTo(AutoFile& file) const
    {
        const auto values = [&](int part, size_t n) {
            WriteCompactSize(file, n);
            for (size_t i{0}; i < n; ++i) {
                const double v{bad_value && bad_value->first == part && i == 0 ? bad_value->second : 1.5};
                ser_writedata64(file, EncodeDoubleBits(v));
            }
        };
        ser_writedata64(file, EncodeDoubleBits(decay));
        ser_writedata32(file, scale);
        values(0, sum_count);
        values(1, tx_count);
        WriteCompactSize(file, conf_rows);
        // Lets a case announce a million rows without supplying them. The reader must then
        // complain about the count itself and not about the end of the file.
        if (stop_after_conf_count) return;
        for (uint64_t r{0}; r < conf_rows; ++r) values(2, conf_row_size);
        WriteCompactSize(file, fail_rows);
        for (uint64_t r{0}; r < fail_rows; ++r) values(3, fail_row_size);
    }
};

// Turns a change to the default record into a single expression, so each case in the table shows
// just what it breaks.
template <typename Change>
RawRecord Raw(Change change)
{
    RawRecord raw;
    change(raw);
    return raw;
}

// Returns the text of the error, or an empty string if the record was accepted. Stream failures
// are runtime errors as well, so a record that ends too early shows up as an unexpected text and
// not as a pass.
std::string ReadError(const RawRecord& raw)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    AutoFile file{std::tmpfile()};
    raw.WriteTo(file);
    file.seek(0, 0);
    try {
        stats.Read(file, 237);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(TxConfirmStats, WriteAndReadRoundTripByteExact)
{
    const Grid grid;
    TxConfirmStats medium{MakeRecord(grid, FeeEstimateHorizon::MED_HALFLIFE)};
    FastRandomContext rng{true};
    for (int i{0}; i < 500; ++i) {
        // The waits of 1 to 60 blocks run past the 48 that are tracked, so transactions without
        // any confirmation row are part of the round trip too.
        medium.RecordConfirmed(1 + rng.Below(60), 100.0 + rng.Below(100'000));
        const unsigned int b{medium.AddUnconfirmed(1000, 50.0 + rng.Below(1'000'000))};
        medium.removeTx(1000, 1000 + rng.Below(60), b, false);
        if (i % 50 == 0) medium.DecayAverages();
    }
    AutoFile first{std::tmpfile()};
    medium.Write(first);
    const std::vector<std::byte> written{FileBytes(first)};
    // decay, scale, 237 sums and counts, 2 × 24 rows of 237, each count one byte.
    EXPECT_EQ(written.size(), 8u + 4 + 2 * (1 + 237 * 8) + 2 * (1 + 24 * (1 + 237 * 8)));

    // Starts as a short record on purpose: the decay, the scale and the number of rows checked
    // below can then have come only from the file.
    TxConfirmStats loaded{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    LogCategoryOn category{KXLog::ESTIMATEFEE};
    LogCapture log;
    ASSERT_TRUE(log.started());
    first.seek(0, 0);
    loaded.Read(first, 237);
    EXPECT_EQ(log.Count("Reading estimates: 237 buckets counting confirms up to 48 blocks"), 1u);
    EXPECT_EQ(loaded.Decay(), 0.9952);
    EXPECT_EQ(loaded.Scale(), 2u);
    EXPECT_EQ(loaded.MaxConfirms(), 48u);
    EXPECT_EQ(loaded.ConfAvg(), medium.ConfAvg());
    EXPECT_EQ(loaded.FailAvg(), medium.FailAvg());
    // The ring follows the new row count.
    loaded.AddUnconfirmed(47, 1000);
    EXPECT_EQ(loaded.UnconfCount(47, 48), 1);

    AutoFile second{std::tmpfile()};
    loaded.Write(second);
    // Equal bytes show that each average survives reading and writing bit for bit.
    EXPECT_EQ(FileBytes(second), written);
}

TEST(TxConfirmStats, ReadRejectsCorruptRecords)
{
    const std::string decay_text{"Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"};
    const std::string confirms_text{"Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"};
    const std::string averages_text{"Corrupt estimates file. Averages must be finite and not negative"};
    const double nan{std::numeric_limits<double>::quiet_NaN()};
    const double inf{std::numeric_limits<double>::infinity()};
    // The limits are tried from both sides: 24 x 43 = 1032 blocks is too many, 1 x 1008 is just
    // allowed. Scale 0x80000001 with 2 rows is 4294967298 blocks, which would wrap to a harmless
    // looking 2 in 32 bits. NaN has its own cases because it compares false with everything and
    // slips through a check for values out of range. Negative zero is not below zero and is
    // accepted.
    const struct {
        const char* what;
        RawRecord raw;
        std::string error;
    } cases[]{
        {"valid", RawRecord{}, ""},
        {"decay 0", Raw([&](RawRecord& r) { r.decay = 0; }), decay_text},
        {"decay 1", Raw([&](RawRecord& r) { r.decay = 1; }), decay_text},
        {"decay NaN", Raw([&](RawRecord& r) { r.decay = nan; }), decay_text},
        {"scale 0", Raw([&](RawRecord& r) { r.scale = 0; }), "Corrupt estimates file. Scale must be non-zero"},
        {"sums", Raw([&](RawRecord& r) { r.sum_count = 236; }), "Corrupt estimates file. Mismatch in feerate average bucket count"},
        {"counts", Raw([&](RawRecord& r) { r.tx_count = 238; }), "Corrupt estimates file. Mismatch in tx count bucket count"},
        {"24 x 43", Raw([&](RawRecord& r) { r.scale = 24; r.conf_rows = 43; r.fail_rows = 43; }), confirms_text},
        {"1 x 1008", Raw([&](RawRecord& r) { r.scale = 1; r.conf_rows = 1008; r.fail_rows = 1008; }), ""},
        {"no rows", Raw([&](RawRecord& r) { r.conf_rows = 0; r.fail_rows = 0; }), confirms_text},
        {"conf row", Raw([&](RawRecord& r) { r.conf_row_size = 236; }), "Corrupt estimates file. Mismatch in feerate conf average bucket count"},
        {"fail rows", Raw([&](RawRecord& r) { r.fail_rows = 23; }), "Corrupt estimates file. Mismatch in confirms tracked for failures"},
        {"fail row", Raw([&](RawRecord& r) { r.fail_row_size = 1; }), "Corrupt estimates file. Mismatch in one of failure average bucket counts"},
        // Mends: the product in 64 bits, the row count before any row, and only sane averages.
        {"wrapping scale", Raw([&](RawRecord& r) { r.scale = 0x80000001; r.conf_rows = 2; r.fail_rows = 2; }), confirms_text},
        {"huge row count", Raw([&](RawRecord& r) { r.scale = 1; r.conf_rows = 1'000'000; r.stop_after_conf_count = true; }), confirms_text},
        {"NaN sum", Raw([&](RawRecord& r) { r.bad_value = std::pair{0, nan}; }), averages_text},
        {"infinite count", Raw([&](RawRecord& r) { r.bad_value = std::pair{1, inf}; }), averages_text},
        {"negative conf", Raw([&](RawRecord& r) { r.bad_value = std::pair{2, -1.0}; }), averages_text},
        {"NaN fail", Raw([&](RawRecord& r) { r.bad_value = std::pair{3, nan}; }), averages_text},
        {"negative zero", Raw([&](RawRecord& r) { r.bad_value = std::pair{3, -0.0}; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadError(c.raw), c.error) << c.what;
}

// The file ends after a valid decay of 0.5. The old 0.962 must remain, so Read may not store the
// new decay before the rest has arrived.
TEST(TxConfirmStats, ShortFileRaisesStreamError)
{
    const Grid grid;
    TxConfirmStats stats{MakeRecord(grid, FeeEstimateHorizon::SHORT_HALFLIFE)};
    AutoFile file{std::tmpfile()};
    ser_writedata64(file, EncodeDoubleBits(0.5));
    file.seek(0, 0);
    EXPECT_THROW(stats.Read(file, 237), std::ios_base::failure);
    EXPECT_EQ(stats.Decay(), 0.962);
}
