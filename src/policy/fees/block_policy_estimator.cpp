// In order: the bucket grid; TxConfirmStats (counting, decay, the median search, its file record);
// then the estimator: the pool and block listener side, the horizon combinations behind the smart
// and raw estimates, and reading and writing "fee_estimates.dat".
#include <policy/fees/block_policy_estimator.h>

#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/double_bits.h>

#include <common/args.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>

// Fills the list and the map side by side, so the value stored for a bound is that bound's
// position in the list. A bound is the upper end of its bucket, and the final INF_FEERATE bucket
// takes in rates above the last regular bound.
void BuildFeeBuckets(std::vector<double>& buckets, std::map<double, unsigned int>& bucketMap)
{
    buckets.clear();
    bucketMap.clear();
    // Repeated multiplication, not a power: the stored bounds depend on the exact rounding.
    for (double bound{MIN_BUCKET_FEERATE}; bound <= MAX_BUCKET_FEERATE; bound *= FEE_SPACING) {
        bucketMap.emplace(bound, static_cast<unsigned int>(buckets.size()));
        buckets.push_back(bound);
    }
    bucketMap.emplace(INF_FEERATE, static_cast<unsigned int>(buckets.size()));
    buckets.push_back(INF_FEERATE);
    // The map drops a repeated key while the list keeps it, so equal sizes show that all bounds
    // are distinct.
    Assert(bucketMap.size() == buckets.size());
}

// A rate belongs to the first bucket whose bound is not below it. With bounds 1000 and 1050, a
// rate of 1000 gives bucket 0 and 1000.5 gives bucket 1.
unsigned int FindBucketIndex(const std::map<double, unsigned int>& bucketMap, double feerate)
{
    Assert(!bucketMap.empty());
    const auto it{bucketMap.lower_bound(feerate)};
    // Bounds loaded from a file may end below some rate: such a rate belongs to the last bucket.
    if (it == bucketMap.end()) return std::prev(it)->second;
    return it->second;
}

// The averages hold one row per period of _scale blocks and one column per bucket. The counters of
// waiting transactions are sized last, because ResizeCounters asks MaxConfirms() for their row
// count.
TxConfirmStats::TxConfirmStats(const std::vector<double>& defaultBuckets, const std::map<double, unsigned int>& defaultBucketMap,
                               unsigned int maxPeriods, double _decay, unsigned int _scale)
    : buckets{defaultBuckets}, bucketMap{defaultBucketMap}, decay{_decay}, scale{_scale}
{
    // The scale divides block counts in RecordConfirmed, removeTx and EstimateMedianVal.
    Assert(_scale != 0 && "_scale must be non-zero");
    confAvg.assign(maxPeriods, std::vector<double>(buckets.size()));
    failAvg.assign(maxPeriods, std::vector<double>(buckets.size()));
    txCountAvg.assign(buckets.size(), 0.0);
    feerateSumAvg.assign(buckets.size(), 0.0);
    ResizeCounters(buckets.size());
}

// The waiting counts are one flat array in which each bucket owns ring_rows neighbouring cells:
// with 12 rows, row 5 of bucket 2 is cell 2 * 12 + 5 = 29. This lets the median search add up a
// bucket's rows as contiguous runs. Cells and buckets that are new start at zero.
void TxConfirmStats::ResizeCounters(size_t newbuckets)
{
    const unsigned int new_rows{MaxConfirms()};
    const size_t old_buckets{oldUnconfCounts.size()};
    std::vector<int> resized(newbuckets * new_rows, 0);
    const unsigned int keep_rows{std::min(ring_rows, new_rows)};
    for (size_t b{0}; b < std::min(old_buckets, newbuckets); ++b) {
        std::copy_n(unconfCounts.begin() + b * ring_rows, keep_rows, resized.begin() + b * new_rows);
    }
    unconfCounts = std::move(resized);
    // Changed after the copy, since the loop above still steps through the old array by the old
    // row count.
    ring_rows = new_rows;
    oldUnconfCounts.resize(newbuckets, 0);
}

// The row of the new height still holds the transactions that entered ring_rows blocks earlier.
// With 12 rows, height 100 maps to row 4, last used by height 88. Those counts move to
// oldUnconfCounts before the row is reused, which matches removeTx: at height 100 an entry from 88
// has age 12 and is looked for there.
void TxConfirmStats::RotateBlock(unsigned int nBlockHeight)
{
    const unsigned int row{nBlockHeight % ring_rows};
    for (unsigned int b{0}; b < oldUnconfCounts.size(); ++b) {
        int& cell{UnconfCell(row, b)};
        oldUnconfCounts[b] += cell;
        cell = 0;
    }
}

// The returned bucket must be kept by the caller and handed back to removeTx, which finds the cell
// from it and the entry height.
unsigned int TxConfirmStats::AddUnconfirmed(unsigned int nBlockHeight, double val)
{
    const unsigned int bucketindex{FindBucketIndex(bucketMap, val)};
    ++UnconfCell(nBlockHeight % ring_rows, bucketindex);
    return bucketindex;
}

// A confirmation counts as a success for its own period and every longer one. With a scale of 2, a
// wait of 3 blocks is period 2, so row 0 is left alone and rows 1 and up are raised. A wait beyond
// the last row raises no success row but still enters the totals below, which lowers the success
// share of every target.
void TxConfirmStats::RecordConfirmed(int blocksToConfirm, double val)
{
    if (blocksToConfirm < 1) return;
    // Widened to 64 bits before adding the scale, so that rounding up cannot overflow for a very
    // large wait.
    const int64_t periodsToConfirm{(int64_t{blocksToConfirm} + scale - 1) / scale};
    const unsigned int bucketindex{FindBucketIndex(bucketMap, val)};
    for (size_t i{static_cast<size_t>(periodsToConfirm)}; i <= confAvg.size(); ++i) {
        confAvg[i - 1][bucketindex]++;
    }
    txCountAvg[bucketindex]++;
    feerateSumAvg[bucketindex] += val;
}

// Takes back what AddUnconfirmed counted and, when the transaction left without being mined,
// records a failure. Both heights must be on the same footing as the last RotateBlock, because the
// age decides whether the count now sits in the ring or in oldUnconfCounts.
void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketindex, bool inBlock)
{
    int blocksAgo{0};
    // A best height of 0 means no block has been seen, and the age stays 0. Otherwise an entry
    // height above the best height wraps in unsigned arithmetic and becomes negative in the cast,
    // for example 5 - 7 gives -2, which the next check turns away.
    if (nBestSeenHeight != 0) blocksAgo = static_cast<int>(nBestSeenHeight - entryHeight);
    if (blocksAgo < 0) {
        LogDebug(KXLog::ESTIMATEFEE, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    if (static_cast<unsigned int>(blocksAgo) >= ring_rows) {
        if (oldUnconfCounts[bucketindex] > 0) oldUnconfCounts[bucketindex]--;
    } else {
        const unsigned int row{entryHeight % ring_rows};
        int& cell{UnconfCell(row, bucketindex)};
        if (cell > 0) {
            cell--;
        } else {
            LogDebug(KXLog::ESTIMATEFEE, "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n",
                     row, bucketindex);
        }
    }
    // Only whole periods of waiting count as failures. With a scale of 2 and an age of 5,
    // periodsAgo is 2, so rows 0 and 1 are raised, while the third period was not finished and
    // says nothing. A transaction that left before one full period is no evidence for any target.
    if (!inBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        const unsigned int periodsAgo{static_cast<unsigned int>(blocksAgo) / scale};
        for (size_t i{0}; i < periodsAgo && i < failAvg.size(); ++i) {
            failAvg[i][bucketindex]++;
        }
    }
}

// All four tables shrink by the same factor, so shares and mean rates keep their value while old
// blocks lose weight. The waiting counts are not touched: they are live numbers that removeTx must
// be able to take back one by one.
void TxConfirmStats::DecayAverages()
{
    Assert(confAvg.size() == failAvg.size());
    for (auto* rows : {&confAvg, &failAvg}) {
        for (auto& row : *rows) {
            for (double& cell : row) cell *= decay;
        }
    }
    for (double& cell : txCountAvg) cell *= decay;
    for (double& cell : feerateSumAvg) cell *= decay;
}

namespace {
/** The ring rows the median search adds for one bucket, as at most two contiguous runs. */
struct RingRuns {
    // Both runs are half-open, so the default zeros add nothing. That is the case when the target
    // equals MaxConfirms and no ring row is old enough to count.
    unsigned int first_begin{0}, first_end{0}, second_begin{0}, second_end{0};
};

int64_t SumRuns(const int* bucket_rows, const RingRuns& runs)
{
    int64_t sum{0};
    for (unsigned int r{runs.first_begin}; r < runs.first_end; ++r) sum += bucket_rows[r];
    for (unsigned int r{runs.second_begin}; r < runs.second_end; ++r) sum += bucket_rows[r];
    return sum;
}

// The walk runs from high rates to low, so near usually has the larger index; either order is
// accepted. The range starts at the bound of the next cheaper bucket: with bounds 1000, 1050 and
// 1102.5, near 2 and far 1 give 1000 to 1102.5.
void FillRange(EstimatorBucket& range, const std::vector<double>& buckets, unsigned int near, unsigned int far)
{
    const unsigned int lo{std::min(near, far)};
    const unsigned int hi{std::max(near, far)};
    range.start = lo > 0 ? buckets[lo - 1] : 0;
    range.end = buckets[hi];
}

// The same share that the median search compares with its break point, as a percentage. A range
// that was never filled has a total of zero and reports 0 instead of dividing by it.
double PassPercent(const EstimatorBucket& range)
{
    const double total{range.totalConfirmed + range.inMempool + range.leftMempool};
    return total != 0 ? 100 * range.withinTarget / total : 0;
}
} // namespace

// Walks from the highest rates down, merging neighbouring buckets until they hold enough data, and
// then compares the share confirmed within the target with successBreakPoint. A passing range
// becomes the best so far and a new range starts below it; a failing one keeps growing downwards.
// The answer is the median rate of the last range that passed, which is the cheapest, or -1 when
// none did. The caller must hold the lock that guards these tables.
double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int nBlockHeight, EstimationResult* result) const
{
    // A target of 0 would give period 0, and periodTarget - 1 would wrap when used as a row index;
    // a target above the limit would reach past the last row.
    Assert(confTarget >= 1 && static_cast<unsigned int>(confTarget) <= MaxConfirms());
    double nConf{0}, totalNum{0}, failNum{0}, partialNum{0};
    int64_t extraNum{0};
    // Rounded up to whole periods: with a scale of 2, a target of 3 blocks is period 2 and reads
    // row 1.
    const unsigned int periodTarget{(static_cast<unsigned int>(confTarget) + scale - 1) / scale};
    const unsigned int maxbucketindex{static_cast<unsigned int>(buckets.size() - 1)};
    const unsigned int bins{ring_rows};
    // sufficientTxVal is an average number of transactions per block, while the tables hold
    // decayed sums. A steady x per block settles at x / (1 - decay), so 0.5 per block with a decay
    // of 0.95 asks for a sum of 10.
    const double threshold{sufficientTxVal / (1 - decay)};

    // Rows (H - c) mod bins for c from the target to MaxConfirms - 1, H - c taken in 32 bits. Unless
    // that wraps, the rows form one circular run, split at most once at the end of the ring.
    const unsigned int maxConfirms{MaxConfirms()};
    // The largest c is MaxConfirms - 1, so from that height on no subtraction goes below zero.
    const bool contiguous{nBlockHeight >= maxConfirms - 1};
    RingRuns runs;
    std::vector<unsigned int> scattered;
    // Traced with 12 rows, height 100 and target 3: count is 9 and begin is 89 % 12 = 5. The first
    // run covers rows 5 to 11, seven rows, and the second the remaining two, rows 0 and 1, which
    // belong to heights 96 and 97.
    if (contiguous && static_cast<unsigned int>(confTarget) < maxConfirms) {
        const unsigned int count{maxConfirms - static_cast<unsigned int>(confTarget)};
        const unsigned int begin{(nBlockHeight - (maxConfirms - 1)) % bins};
        runs.first_begin = begin;
        runs.first_end = std::min(bins, begin + count);
        runs.second_begin = 0;
        runs.second_end = count - (runs.first_end - begin);
    } else if (!contiguous) {
        // Near the start of the chain H - c wraps around 2^32, where the remainder need not
        // continue in sequence, so each row is listed by itself.
        for (unsigned int c{static_cast<unsigned int>(confTarget)}; c < maxConfirms; ++c) {
            scattered.push_back((nBlockHeight - c) % bins);
        }
    }

    unsigned int curNearBucket{maxbucketindex}, bestNearBucket{maxbucketindex};
    unsigned int curFarBucket{maxbucketindex}, bestFarBucket{maxbucketindex};
    bool newBucketRange{true}, passing{true}, foundAnswer{false};
    EstimatorBucket passBucket, failBucket;

    for (int bucket{static_cast<int>(maxbucketindex)}; bucket >= 0; --bucket) {
        const auto b{static_cast<unsigned int>(bucket)};
        if (newBucketRange) {
            curNearBucket = b;
            newBucketRange = false;
        }
        curFarBucket = b;
        nConf += confAvg[periodTarget - 1][b];
        partialNum += txCountAvg[b];
        totalNum += txCountAvg[b];
        failNum += failAvg[periodTarget - 1][b];
        const int* bucket_rows{unconfCounts.data() + size_t{b} * bins};
        if (contiguous) {
            extraNum += SumRuns(bucket_rows, runs);
        } else {
            for (const unsigned int row : scattered) extraNum += bucket_rows[row];
        }
        // Transactions that have outlasted the ring are older than any target, so they weigh
        // against all of them.
        extraNum += oldUnconfCounts[b];

        // Too little data to judge: the sums stay and the next bucket down joins the range.
        if (partialNum < threshold) continue;
        // Reset after a failure as well, although the other sums stay. A failing range must gather
        // another full threshold of confirmed transactions before it is judged again.
        partialNum = 0;
        // Transactions still waiting past the target and those that left unmined count against the
        // rate. With 80 confirmed in time out of 90 confirmed, 4 gone and 6 waiting, the share is
        // 80 / 100, which fails a break point of 0.85.
        const double curPct{nConf / (totalNum + failNum + static_cast<double>(extraNum))};
        if (curPct < successBreakPoint) {
            // Just the first failure after a pass is recorded, so the report shows where the rates
            // stopped being good enough rather than the ever wider range that follows.
            if (passing) {
                FillRange(failBucket, buckets, curNearBucket, curFarBucket);
                failBucket.withinTarget = nConf;
                failBucket.totalConfirmed = totalNum;
                failBucket.inMempool = static_cast<double>(extraNum);
                failBucket.leftMempool = failNum;
                passing = false;
            }
            // The failing buckets stay in the sums and join the next range down.
        } else {
            // A pass at lower rates overrules the failure noted above it, so a failure that is
            // still recorded at the end lies below the best range.
            failBucket = EstimatorBucket{};
            foundAnswer = true;
            passing = true;
            passBucket.withinTarget = nConf;
            passBucket.totalConfirmed = totalNum;
            passBucket.inMempool = static_cast<double>(extraNum);
            passBucket.leftMempool = failNum;
            nConf = totalNum = failNum = 0;
            extraNum = 0;
            bestNearBucket = curNearBucket;
            bestFarBucket = curFarBucket;
            newBucketRange = true;
        }
    }

    // The value for no estimate. The callers compare estimates with it directly, and it is lower
    // than any real rate.
    double median{-1};
    double txSum{0};
    const unsigned int minBucket{std::min(bestNearBucket, bestFarBucket)};
    const unsigned int maxBucket{std::max(bestNearBucket, bestFarBucket)};
    for (unsigned int j{minBucket}; j <= maxBucket; ++j) txSum += txCountAvg[j];
    // The best range starts out as the top bucket, which may hold data even if nothing passed, so
    // the sum alone does not prove that there is an answer.
    if (foundAnswer && txSum != 0) {
        // Looks for the bucket that holds the middle transaction. With counts 10, 30 and 20 the
        // half is 30; the first bucket leaves 20, and the second, holding 30, contains the middle.
        // The result is that bucket's mean rate, not its bound. Its count is at least the positive
        // remainder, so the division is sound.
        txSum = txSum / 2;
        for (unsigned int j{minBucket}; j <= maxBucket; ++j) {
            if (txCountAvg[j] < txSum) {
                txSum -= txCountAvg[j];
            } else {
                median = feerateSumAvg[j] / txCountAvg[j];
                break;
            }
        }
        FillRange(passBucket, buckets, minBucket, maxBucket);
    }

    // The walk ended inside a range too small to judge: report it as the failing one.
    if (passing && !newBucketRange) {
        // A set newBucketRange would mean that a pass ended exactly at the lowest bucket and left
        // nothing over. A cleared passing means that the failing range was recorded earlier and
        // must not be overwritten.
        FillRange(failBucket, buckets, curNearBucket, curFarBucket);
        failBucket.withinTarget = nConf;
        failBucket.totalConfirmed = totalNum;
        failBucket.inMempool = static_cast<double>(extraNum);
        failBucket.leftMempool = failNum;
    }

    LogDebug(KXLog::ESTIMATEFEE,
             "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
             confTarget, 100.0 * successBreakPoint, decay, median, passBucket.start, passBucket.end, PassPercent(passBucket),
             passBucket.withinTarget, passBucket.totalConfirmed, static_cast<int64_t>(passBucket.inMempool), passBucket.leftMempool,
             failBucket.start, failBucket.end, PassPercent(failBucket), failBucket.withinTarget, failBucket.totalConfirmed,
             static_cast<int64_t>(failBucket.inMempool), failBucket.leftMempool);

    if (result) {
        result->pass = passBucket;
        result->fail = failBucket;
        result->decay = decay;
        result->scale = scale;
    }
    return median;
}

namespace {
// Stores the bit pattern of each value, so it reads back exactly, with no loss from a decimal
// form.
void WriteDoubles(AutoFile& file, const std::vector<double>& values)
{
    WriteCompactSize(file, values.size());
    for (const double v : values) ser_writedata64(file, EncodeDoubleBits(v));
}

/** Reads a counted list of averages, refusing a wrong count before reading or allocating any. */
std::vector<double> ReadAverages(AutoFile& file, size_t expected, const char* count_error)
{
    if (ReadCompactSize(file, false) != expected) throw std::runtime_error{count_error};
    std::vector<double> values(expected);
    for (double& v : values) {
        v = DecodeDoubleBits(ser_readdata64(file));
        // A NaN or negative count would make every later median NaN.
        if (!(std::isfinite(v) && v >= 0)) throw std::runtime_error{"Corrupt estimates file. Averages must be finite and not negative"};
    }
    return values;
}
} // namespace

// The order here is the order Read expects, and a change to one needs the same change to the
// other. The waiting counts are left out; Flush turns the tracked transactions into failures
// before the file is written.
void TxConfirmStats::Write(AutoFile& fileout) const
{
    ser_writedata64(fileout, EncodeDoubleBits(decay));
    ser_writedata32(fileout, scale);
    WriteDoubles(fileout, feerateSumAvg);
    WriteDoubles(fileout, txCountAvg);
    for (const auto* rows : {&confAvg, &failAvg}) {
        WriteCompactSize(fileout, rows->size());
        for (const auto& row : *rows) WriteDoubles(fileout, row);
    }
}

// Reads and checks everything into local values and replaces the members after the last check. An
// exception therefore leaves this object as it was.
void TxConfirmStats::Read(AutoFile& filein, size_t numBuckets)
{
    constexpr uint64_t MAX_CONFIRMS_LIMIT{1008};
    const double file_decay{DecodeDoubleBits(ser_readdata64(filein))};
    // Written as a negated test so that NaN is refused too. A decay of 1 would make the division
    // by 1 - decay in the median search a division by zero.
    if (!(file_decay > 0 && file_decay < 1)) {
        throw std::runtime_error{"Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"};
    }
    const uint32_t file_scale{ser_readdata32(filein)};
    if (file_scale == 0) throw std::runtime_error{"Corrupt estimates file. Scale must be non-zero"};

    std::vector<double> file_feerate_sum{ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate average bucket count")};
    std::vector<double> file_tx_count{ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in tx count bucket count")};

    // The product in 64 bits: in 32 it wraps, and a huge row count must fail before any row is read.
    const uint64_t periods{ReadCompactSize(filein, false)};
    // The limit applies to blocks, not rows: 42 periods at a scale of 24 make 1008 and are
    // accepted, 43 make 1032 and are refused.
    if (periods == 0 || periods > MAX_CONFIRMS_LIMIT || file_scale * periods > MAX_CONFIRMS_LIMIT) {
        throw std::runtime_error{"Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"};
    }
    std::vector<std::vector<double>> file_conf(periods);
    for (auto& row : file_conf) {
        row = ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate conf average bucket count");
    }
    // Both tables are indexed by the same period in EstimateMedianVal, and DecayAverages asserts
    // that their sizes match.
    if (ReadCompactSize(filein, false) != periods) {
        throw std::runtime_error{"Corrupt estimates file. Mismatch in confirms tracked for failures"};
    }
    std::vector<std::vector<double>> file_fail(periods);
    for (auto& row : file_fail) {
        row = ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in one of failure average bucket counts");
    }

    decay = file_decay;
    scale = file_scale;
    feerateSumAvg = std::move(file_feerate_sum);
    txCountAvg = std::move(file_tx_count);
    confAvg = std::move(file_conf);
    failAvg = std::move(file_fail);
    // Must follow the assignments above, because the new ring length has to fit the loaded scale
    // and period count.
    ResizeCounters(numBuckets);
    LogDebug(KXLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", numBuckets, MaxConfirms());
}

std::string HorizonName(FeeEstimateHorizon horizon)
{
    switch (horizon) {
    case FeeEstimateHorizon::SHORT_HALFLIFE: return "short";
    case FeeEstimateHorizon::MED_HALFLIFE: return "medium";
    case FeeEstimateHorizon::LONG_HALFLIFE: return "long";
    }
    Assert(false);
    return {};
}

fs::path FeeEstimatesPath(const ArgsManager& argsman)
{
    return argsman.GetNetDataDir() / "fee_estimates.dat";
}

namespace {

// The average number of confirmed transactions per block that a range of buckets must hold before
// the search judges it, for each horizon.
constexpr double SHORT_SUFFICIENT{0.5};
constexpr double MED_SUFFICIENT{0.1};
constexpr double LONG_SUFFICIENT{0.1};
// The share that must confirm at half, once and twice the requested target. The demand rises with
// the time allowed: 60% within half of it, 85% within the target and 95% within double.
constexpr double HALF_SUCCESS_PCT{0.6};
constexpr double SUCCESS_PCT{0.85};
constexpr double DOUBLE_SUCCESS_PCT{0.95};
// Checked before the bucket list is allocated, so a damaged count in a file cannot ask for a huge
// amount of memory.
constexpr unsigned int MAX_BUCKET_COUNT{1000};

std::unique_ptr<TxConfirmStats> MakeStats(const std::vector<double>& buckets, const std::map<double, unsigned int>& bucketMap, FeeEstimateHorizon horizon)
{
    const HorizonParams& params{GetHorizonParams(horizon)};
    return std::make_unique<TxConfirmStats>(buckets, bucketMap, params.periods, params.decay, params.scale);
}

// Uses the rounded-down rate: a fee of 1000 over 141 virtual bytes gives 7092. Entry and
// confirmation both come through here, so the same fee and size land in the same bucket both
// times.
double FeePerK(CAmount fee, int64_t vsize)
{
    // The record's size is always below 2^31 (consensus limits the weight).
    return static_cast<double>(CFeeRate(fee, static_cast<int32_t>(vsize)).GetFeePerK());
}

/** The rounded median as a per-1000 rate; the zero rate for no estimate or one that cannot be a rate. */
CFeeRate RateFromMedian(double median)
{
    // Beyond the 64-bit range llround is undefined: such a median is no estimate.
    if (!(median >= 0) || !std::isfinite(median) || median >= 9.2e18) return CFeeRate{0};
    return CFeeRate{static_cast<CAmount>(std::llround(median))};
}

/** Whole hours, truncated, since the file was last modified, by the system clock; none when unknown. */
/** The age of the open file, not of whatever its name shows by now. */
std::optional<int64_t> FileAgeHours(std::FILE* file)
{
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return std::nullopt;
    const auto modified{std::chrono::system_clock::from_time_t(st.st_mtime) + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    return std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now() - modified).count();
}

} // namespace

// The default grid and empty statistics are set up before the file is looked at. Each early return
// below, and a failed Read, thus leaves an estimator that works and simply has no history yet.
CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimates_path, bool read_stale_estimates)
    : estimatesPath{estimates_path}
{
    BuildFeeBuckets(buckets, bucketMap);
    feeStats = MakeStats(buckets, bucketMap, FeeEstimateHorizon::MED_HALFLIFE);
    shortStats = MakeStats(buckets, bucketMap, FeeEstimateHorizon::SHORT_HALFLIFE);
    longStats = MakeStats(buckets, bucketMap, FeeEstimateHorizon::LONG_HALFLIFE);

    const std::string path_text{fs::PathToUtf8String(estimatesPath)};
    // Optional: a FIFO, device or link there is skipped, never waited on or followed.
    const auto opened{OpenForReading(estimatesPath, Readable::RegularFile, FinalLink::Refuse)};
    if (!opened) {
        LogWarning("Fee estimation file %s not read: %s. Continue anyway.", path_text, opened.error().original);
        return;
    }
    // Taken while the raw handle is at hand, before it is passed to AutoFile. A null handle here
    // means that there is no such file, which HasFile reports next.
    const std::optional<int64_t> file_age{*opened ? FileAgeHours(*opened) : std::nullopt};
    AutoFile est_file{*opened};
    if (!est_file.HasFile()) {
        LogInfo("%s is not found. Continue anyway.", path_text);
        return;
    }
    // The age is in whole hours and the test is strict, so a file is turned away once it is a full
    // hour past the limit. An unknown age does not prevent loading.
    if (const std::optional<int64_t> age{file_age}; age && *age > MAX_FILE_AGE_HOURS && !read_stale_estimates) {
        LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving stale estimates.",
                   path_text, static_cast<long long>(*age), static_cast<long long>(MAX_FILE_AGE_HOURS));
        return;
    }
    if (!Read(est_file)) LogWarning("Failed to read fee estimates from %s. Continue anyway.", path_text);
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t)
{
    processTransaction(tx);
}

// The reason for the removal is ignored: whatever arrives here is recorded as having left without
// confirming, which counts as a failure if it waited long enough.
void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t)
{
    RemoveTx(tx->GetHash());
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
{
    processBlock(txs_removed_for_block, nBlockHeight);
}

// To be called with estimatorMutex held, and the reference must not outlive the lock, since Read
// replaces the objects behind these pointers.
const TxConfirmStats& CBlockPolicyEstimator::StatsFor(FeeEstimateHorizon horizon) const
{
    switch (horizon) {
    case FeeEstimateHorizon::SHORT_HALFLIFE: return *shortStats;
    case FeeEstimateHorizon::MED_HALFLIFE: return *feeStats;
    case FeeEstimateHorizon::LONG_HALFLIFE: return *longStats;
    }
    Assert(false);
    return *feeStats;
}

// Takes the lock and leaves the work to RemoveTracked, which expects it to be held already, as it
// is when processBlock and FlushUnconfirmed reach it.
bool CBlockPolicyEstimator::RemoveTx(const Txid& hash)
{
    const std::lock_guard lock{estimatorMutex};
    return RemoveTracked(hash, false);
}

// Returns false for a transaction that is not tracked. processBlockTx relies on this to leave out
// of the statistics those that were filtered at entry.
bool CBlockPolicyEstimator::RemoveTracked(const Txid& hash, bool inBlock)
{
    const auto pos{trackedTxMap.find(hash)};
    if (pos == trackedTxMap.end()) return false;
    const TrackedTxInfo& info{pos->second};
    feeStats->removeTx(info.blockHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    shortStats->removeTx(info.blockHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    longStats->removeTx(info.blockHeight, nBestSeenHeight, info.bucketIndex, inBlock);
    // Last, because info refers into the erased entry. The hash may do so too: FlushUnconfirmed
    // passes the map's own key, so neither may be used after this.
    trackedTxMap.erase(pos);
    return true;
}

// Tracks a transaction only if its own fee rate can explain when it is mined. The skipped ones are
// counted for the log, and when they appear in a block later, RemoveTracked does not find them and
// they are ignored.
void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    const std::lock_guard lock{estimatorMutex};
    const Txid& hash{tx.m_tx->GetHash()};
    // Tested before the map's operator[] creates the entry. Counting a transaction twice would
    // leave one count behind for good, as it is removed once.
    if (trackedTxMap.contains(hash)) {
        LogDebug(KXLog::ESTIMATEFEE, "Blockpolicy error mempool tx %s already being tracked", hash.ToString());
        return;
    }
    // Out of step with the tip, or back from a reorganisation: not counted at all.
    if (tx.txHeight != nBestSeenHeight) return;
    // A transaction with parents in the pool or sent in a package may be mined because of another
    // one's fee, and a node that is behind the tip cannot tell how long the wait really was.
    if (tx.m_mempool_limit_bypassed || tx.m_submitted_in_package || !tx.m_chainstate_is_current || !tx.m_has_no_mempool_parents) {
        untrackedSinceBlock++;
        return;
    }
    trackedSinceBlock++;
    const double feerate{FeePerK(tx.m_fee, tx.m_virtual_transaction_size)};
    TrackedTxInfo& info{trackedTxMap[hash]};
    info.blockHeight = tx.txHeight;
    const unsigned int bucketIndex{feeStats->AddUnconfirmed(tx.txHeight, feerate)};
    info.bucketIndex = bucketIndex;
    const unsigned int bucketIndex2{shortStats->AddUnconfirmed(tx.txHeight, feerate)};
    // All three horizons share one grid, so a single stored index serves them all in
    // RemoveTracked.
    Assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3{longStats->AddUnconfirmed(tx.txHeight, feerate)};
    Assert(bucketIndex == bucketIndex3);
}

// The waiting count is taken back first, with inBlock true so that no failure is recorded, and
// then the confirmation is added to all three horizons. Returns true if the transaction was
// counted.
bool CBlockPolicyEstimator::processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
{
    if (!RemoveTracked(tx.m_tx->GetHash(), true)) return false;
    // A transaction that entered when the tip was 100 and is mined in block 101 took 1 block. The
    // conversion to signed keeps a block at or below the entry height visible as 0 or less.
    const int blocksToConfirm{static_cast<int>(nBlockHeight) - static_cast<int>(tx.txHeight)};
    if (blocksToConfirm <= 0) {
        LogDebug(KXLog::ESTIMATEFEE, "Blockpolicy error Transaction had negative blocksToConfirm");
        return false;
    }
    const double feerate{FeePerK(tx.m_fee, tx.m_virtual_transaction_size)};
    feeStats->RecordConfirmed(blocksToConfirm, feerate);
    shortStats->RecordConfirmed(blocksToConfirm, feerate);
    longStats->RecordConfirmed(blocksToConfirm, feerate);
    return true;
}

// The steps depend on their order: the new height, the ring rotation, the decay, then the
// transactions of the block. Each height is handled at most once, since the best height only moves
// up here.
void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight)
{
    const std::lock_guard lock{estimatorMutex};
    // Side chains and reorganisations do not count.
    if (nBlockHeight <= nBestSeenHeight) return;
    // Before any removal, so the ages below use the new height.
    nBestSeenHeight = nBlockHeight;

    // Before any removal, so that a count that has just reached the age of the ring is already in
    // oldUnconfCounts, where removeTx will look for it.
    for (TxConfirmStats* stats : {feeStats.get(), shortStats.get(), longStats.get()}) stats->RotateBlock(nBlockHeight);
    // Before the new confirmations are added, so that those of this block enter at full weight.
    for (TxConfirmStats* stats : {feeStats.get(), shortStats.get(), longStats.get()}) stats->DecayAverages();

    unsigned int countedTxs{0};
    for (const RemovedMempoolTransactionInfo& tx : txs_removed_for_block) {
        if (processBlockTx(nBlockHeight, tx)) countedTxs++;
    }
    // Recording starts with the first block that contained a counted transaction. Earlier blocks
    // taught nothing and must not lengthen CurrentBlockSpan, which limits the targets that can be
    // answered.
    if (firstRecordedHeight == 0 && countedTxs > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogDebug(KXLog::ESTIMATEFEE, "Blockpolicy first recorded height %u", firstRecordedHeight);
    }
    LogDebug(KXLog::ESTIMATEFEE, "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size %u, max target %u from %s",
             countedTxs, txs_removed_for_block.size(), trackedSinceBlock, trackedSinceBlock + untrackedSinceBlock,
             trackedTxMap.size(), MaxUsableTarget(), HistoricalBlockSpan() > CurrentBlockSpan() ? "historical" : "current");
    trackedSinceBlock = 0;
    untrackedSinceBlock = 0;
}

// Gives up on every tracked transaction and records the wait so far as a failure where it lasted
// at least one period. Without this, a saved file would know of the successes but not of the
// transactions still stuck.
void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto start{std::chrono::steady_clock::now()};
    size_t num_entries;
    {
        const std::lock_guard lock{estimatorMutex};
        num_entries = trackedTxMap.size();
        while (!trackedTxMap.empty()) RemoveTracked(trackedTxMap.begin()->first, false);
    }
    const std::chrono::duration<double> elapsed{std::chrono::steady_clock::now() - start};
    LogDebug(KXLog::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %.3fs", num_entries, elapsed.count());
}

unsigned int CBlockPolicyEstimator::CurrentBlockSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    Assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

// The span covered by the loaded file, or 0 if there is none or it has become too old. Read makes
// sure that historicalBest is not above the best height, so the subtraction below does not wrap.
unsigned int CBlockPolicyEstimator::HistoricalBlockSpan() const
{
    if (historicalFirst == 0) return 0;
    Assert(historicalBest >= historicalFirst);
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

// A target needs a record at least twice as long to be judged: after 300 recorded blocks the
// longest usable target is 150. The larger of the two spans is used, not their sum.
unsigned int CBlockPolicyEstimator::MaxUsableTarget() const
{
    return std::min(longStats->MaxConfirms(), std::max(CurrentBlockSpan(), HistoricalBlockSpan()) / 2);
}

unsigned int CBlockPolicyEstimator::MaxTrackedTarget(FeeEstimateHorizon horizon) const
{
    const std::lock_guard lock{estimatorMutex};
    return StatsFor(horizon).MaxConfirms();
}

// Asks the shortest horizon that covers the target, as it reacts fastest to recent blocks. The
// caller must hold estimatorMutex.
double CBlockPolicyEstimator::EstimateCombined(unsigned int confTarget, double successThreshold, bool checkShorterHorizon, EstimationResult* result) const
{
    // This is reached in normal use: estimateSmartFee asks for twice its target, which can exceed
    // the longest horizon. The answer is then no estimate, and result is left untouched.
    if (confTarget == 0 || confTarget > longStats->MaxConfirms()) return -1;
    double estimate{-1};
    if (confTarget <= shortStats->MaxConfirms()) {
        estimate = shortStats->EstimateMedianVal(confTarget, SHORT_SUFFICIENT, successThreshold, nBestSeenHeight, result);
    } else if (confTarget <= feeStats->MaxConfirms()) {
        estimate = feeStats->EstimateMedianVal(confTarget, MED_SUFFICIENT, successThreshold, nBestSeenHeight, result);
    } else {
        estimate = longStats->EstimateMedianVal(confTarget, LONG_SUFFICIENT, successThreshold, nBestSeenHeight, result);
    }
    if (checkShorterHorizon) {
        // A lower answer from a shorter, more recent horizon at its longest target wins.
        const auto check{[&](const TxConfirmStats& stats, double sufficient) {
            EstimationResult temp;
            // The shorter horizon is asked for its own longest target, which is below confTarget,
            // so a rate good enough there is good enough here as well.
            const double shorter{stats.EstimateMedianVal(stats.MaxConfirms(), sufficient, successThreshold, nBestSeenHeight, &temp)};
            if (shorter > 0 && (estimate == -1 || shorter < estimate)) {
                estimate = shorter;
                if (result != nullptr) *result = temp;
            }
        }};
        // Each check compares with the estimate as the previous one left it, so the lowest valid
        // answer remains.
        if (confTarget > feeStats->MaxConfirms()) check(*feeStats, MED_SUFFICIENT);
        if (confTarget > shortStats->MaxConfirms()) check(*shortStats, SHORT_SUFFICIENT);
    }
    return estimate;
}

// Works the opposite way to the shorter-horizon check: it consults longer horizons and keeps the
// higher answer, so a brief dip in fees does not pull the estimate down. A target within the short
// range asks the medium and the long horizon, one within the medium range the long one alone, and
// a longer one gets -1.
double CBlockPolicyEstimator::EstimateConservative(unsigned int doubleTarget, EstimationResult* result) const
{
    double estimate{-1};
    EstimationResult temp;
    if (doubleTarget <= shortStats->MaxConfirms()) {
        estimate = feeStats->EstimateMedianVal(doubleTarget, MED_SUFFICIENT, DOUBLE_SUCCESS_PCT, nBestSeenHeight, result);
    }
    if (doubleTarget <= feeStats->MaxConfirms()) {
        const double longEstimate{longStats->EstimateMedianVal(doubleTarget, LONG_SUFFICIENT, DOUBLE_SUCCESS_PCT, nBestSeenHeight, &temp)};
        if (longEstimate > estimate) {
            estimate = longEstimate;
            if (result != nullptr) *result = temp;
        }
    }
    return estimate;
}

// Takes the highest of the estimates for half, once and twice the target, so the rate must hold up
// at all three distances. For a target of 6 these are 60% within 3 blocks, 85% within 6 and 95%
// within 12. feeCalc, if given, tells which of them decided; the zero rate means no estimate.
CFeeRate CBlockPolicyEstimator::estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const
{
    const std::lock_guard lock{estimatorMutex};
    if (feeCalc != nullptr) {
        feeCalc->desiredTarget = confTarget;
        feeCalc->returnedTarget = confTarget;
        feeCalc->bestHeight = nBestSeenHeight;
    }
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > longStats->MaxConfirms()) return CFeeRate{0};

    // Target 1 is answered as 2: one block is not a meaningful horizon.
    if (confTarget == 1) confTarget = 2;
    const unsigned int maxUsableEstimate{MaxUsableTarget()};
    // With 40 recorded blocks the longest usable target is 20, so a request for 100 is answered as
    // 20, and returnedTarget says so. With fewer than 4 blocks the target drops to 1 or 0, and
    // there is no answer.
    if (static_cast<unsigned int>(confTarget) > maxUsableEstimate) confTarget = static_cast<int>(maxUsableEstimate);
    if (feeCalc != nullptr) feeCalc->returnedTarget = confTarget;
    if (confTarget <= 1) return CFeeRate{0};

    EstimationResult tempResult;
    // The target is at least 2 here, so half of it is a valid target. This result is reported even
    // when it is -1, as the starting point that the later estimates must exceed.
    double median{EstimateCombined(confTarget / 2, HALF_SUCCESS_PCT, true, &tempResult)};
    if (feeCalc != nullptr) {
        feeCalc->est = tempResult;
        feeCalc->reason = FeeReason::HALF_ESTIMATE;
    }
    const double actualEst{EstimateCombined(confTarget, SUCCESS_PCT, true, &tempResult)};
    if (actualEst > median) {
        median = actualEst;
        if (feeCalc != nullptr) {
            feeCalc->est = tempResult;
            feeCalc->reason = FeeReason::FULL_ESTIMATE;
        }
    }
    // In conservative mode shorter horizons may not lower this estimate. An economical one accepts
    // the drop.
    const double doubleEst{EstimateCombined(2 * confTarget, DOUBLE_SUCCESS_PCT, !conservative, &tempResult)};
    if (doubleEst > median) {
        median = doubleEst;
        if (feeCalc != nullptr) {
            feeCalc->est = tempResult;
            feeCalc->reason = FeeReason::DOUBLE_ESTIMATE;
        }
    }
    // Also used as a last resort when the three estimates above found nothing.
    if (conservative || median == -1) {
        const double consEst{EstimateConservative(2 * confTarget, &tempResult)};
        if (consEst > median) {
            median = consEst;
            if (feeCalc != nullptr) {
                feeCalc->est = tempResult;
                feeCalc->reason = FeeReason::CONSERVATIVE;
            }
        }
    }
    return RateFromMedian(median);
}

// Reports one horizon as it is, with no combination and no limit from the recorded span. On the
// early returns result is not filled in.
CFeeRate CBlockPolicyEstimator::EstimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon, EstimationResult* result) const
{
    const std::lock_guard lock{estimatorMutex};
    const TxConfirmStats* stats{nullptr};
    double sufficient{0};
    switch (horizon) {
    case FeeEstimateHorizon::SHORT_HALFLIFE: stats = shortStats.get(); sufficient = SHORT_SUFFICIENT; break;
    case FeeEstimateHorizon::MED_HALFLIFE: stats = feeStats.get(); sufficient = MED_SUFFICIENT; break;
    case FeeEstimateHorizon::LONG_HALFLIFE: stats = longStats.get(); sufficient = LONG_SUFFICIENT; break;
    }
    Assert(stats);
    // The limit is that of the chosen horizon, and EstimateMedianVal asserts it, so a target out
    // of range must be stopped here.
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > stats->MaxConfirms()) return CFeeRate{0};
    if (successThreshold > 1) return CFeeRate{0};
    return RateFromMedian(stats->EstimateMedianVal(confTarget, sufficient, successThreshold, nBestSeenHeight, result));
}

// The layout is the version, the best height, the block range, the bucket bounds and then the
// medium, short and long statistics. Read depends on exactly this order. A stream error arrives as
// an exception and becomes false, leaving the caller to drop the file.
bool CBlockPolicyEstimator::Write(AutoFile& fileout) const
{
    try {
        const std::lock_guard lock{estimatorMutex};
        fileout << CURRENT_FEES_FILE_VERSION;
        fileout << nBestSeenHeight;
        // This run's range once it covers more than half the loaded one; the loaded range until then.
        if (CurrentBlockSpan() > HistoricalBlockSpan() / 2) {
            fileout << firstRecordedHeight << nBestSeenHeight;
        } else {
            fileout << historicalFirst << historicalBest;
        }
        WriteCompactSize(fileout, buckets.size());
        for (const double bound : buckets) ser_writedata64(fileout, EncodeDoubleBits(bound));
        feeStats->Write(fileout);
        shortStats->Write(fileout);
        longStats->Write(fileout);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)");
        return false;
    }
    return true;
}

// Either everything is taken over or nothing: the members change only after the last value has
// been read and checked. False stands for a damaged or newer file.
bool CBlockPolicyEstimator::Read(AutoFile& filein)
{
    try {
        const std::lock_guard lock{estimatorMutex};
        int32_t nVersionRequired;
        filein >> nVersionRequired;
        if (nVersionRequired > CURRENT_FEES_FILE_VERSION) {
            throw std::runtime_error{tinyformat::FormatToString("File version (%d) too high to be read.", nVersionRequired)};
        }
        unsigned int nFileBestSeenHeight;
        filein >> nFileBestSeenHeight;
        // Data in an older format is passed over without counting as an error, so true here does
        // not mean that anything was loaded.
        if (nVersionRequired < CURRENT_FEES_FILE_VERSION) {
            LogWarning("Incompatible old fee estimation data (non-fatal). Version: %d", nVersionRequired);
            return true;
        }
        unsigned int nFileHistoricalFirst, nFileHistoricalBest;
        filein >> nFileHistoricalFirst >> nFileHistoricalBest;
        // The spans subtract these heights as unsigned numbers, and HistoricalBlockSpan asserts
        // their order, so a reversed range must be refused now.
        if (nFileHistoricalFirst > nFileHistoricalBest || nFileHistoricalBest > nFileBestSeenHeight) {
            throw std::runtime_error{"Corrupt estimates file. Historical block range for estimates is invalid"};
        }
        const uint64_t numBuckets{ReadCompactSize(filein, false)};
        if (numBuckets <= 1 || numBuckets > MAX_BUCKET_COUNT) {
            throw std::runtime_error{"Corrupt estimates file. Must have between 2 and 1000 feerate buckets"};
        }
        std::vector<double> fileBuckets(numBuckets);
        for (double& bound : fileBuckets) bound = DecodeDoubleBits(ser_readdata64(filein));
        // The bucket map needs an order: NaN, a repeated or a decreasing bound would break it.
        for (size_t i{0}; i < fileBuckets.size(); ++i) {
            if (!std::isfinite(fileBuckets[i]) || (i > 0 && !(fileBuckets[i] > fileBuckets[i - 1]))) {
                throw std::runtime_error{"Corrupt estimates file. Bucket bounds must be finite and strictly increasing"};
            }
        }

        // Built with the current grid just to have valid objects; their Read then resizes every
        // table to the bucket count of the file.
        auto fileFeeStats{MakeStats(buckets, bucketMap, FeeEstimateHorizon::MED_HALFLIFE)};
        auto fileShortStats{MakeStats(buckets, bucketMap, FeeEstimateHorizon::SHORT_HALFLIFE)};
        auto fileLongStats{MakeStats(buckets, bucketMap, FeeEstimateHorizon::LONG_HALFLIFE)};
        fileFeeStats->Read(filein, numBuckets);
        fileShortStats->Read(filein, numBuckets);
        fileLongStats->Read(filein, numBuckets);

        // The file's own bounds replace the default grid, because its averages were collected
        // under them and would mean other rates under different bounds.
        buckets = std::move(fileBuckets);
        bucketMap.clear();
        for (unsigned int i{0}; i < buckets.size(); ++i) bucketMap[buckets[i]] = i;
        feeStats = std::move(fileFeeStats);
        shortStats = std::move(fileShortStats);
        longStats = std::move(fileLongStats);
        nBestSeenHeight = nFileBestSeenHeight;
        historicalFirst = nFileHistoricalFirst;
        historicalBest = nFileHistoricalBest;
    } catch (const std::exception& e) {
        LogWarning("Unable to read policy estimator data (non-fatal): %s", e.what());
        return false;
    }
    return true;
}

// Writes to a temporary file and puts it in place after the data has been written, committed and
// closed without error. A failure on the way loses this run's update but not the previous file.
void CBlockPolicyEstimator::FlushFeeEstimates()
{
    const std::string path_text{fs::PathToUtf8String(estimatesPath)};
    // From here the temporary file is ours: every failure removes it and keeps the old file.
    auto temp{CreateTemporaryFile(estimatesPath)};
    AutoFile est_file{temp ? temp->TakeStream() : nullptr};
    if (!est_file.HasFile()) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", path_text);
        return;
    }
    if (!Write(est_file) || !est_file.Commit()) {
        est_file.Close();
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", path_text);
        return;
    }
    // Closing can still report a write error, so the file is not put in place until it has
    // succeeded.
    if (est_file.Close() != 0) {
        // Saved at once, because building the log message may change errno.
        const int err{errno};
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.", path_text, FormatSystemError(err));
        return;
    }
    if (!temp->Place()) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", path_text);
        return;
    }
    LogDebug(KXLog::ESTIMATEFEE, "Flushed fee estimates to %s.", path_text);
}

// The order matters: the failures recorded by the first call must be in the averages before the
// second one writes them. Each call takes the lock by itself, so other work may come in between.
void CBlockPolicyEstimator::Flush()
{
    FlushUnconfirmed();
    FlushFeeEstimates();
}

unsigned int CBlockPolicyEstimator::BestSeenHeight() const
{
    const std::lock_guard lock{estimatorMutex};
    return nBestSeenHeight;
}

// Stays 0 until a block has confirmed a tracked transaction in this run; a loaded file does not
// set it.
unsigned int CBlockPolicyEstimator::FirstRecordedHeight() const
{
    const std::lock_guard lock{estimatorMutex};
    return firstRecordedHeight;
}

size_t CBlockPolicyEstimator::TrackedCount() const
{
    const std::lock_guard lock{estimatorMutex};
    return trackedTxMap.size();
}

size_t CBlockPolicyEstimator::BucketCount() const
{
    const std::lock_guard lock{estimatorMutex};
    return buckets.size();
}
