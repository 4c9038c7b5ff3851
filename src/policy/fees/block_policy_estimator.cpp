#include <policy/fees/block_policy_estimator.h>

#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>
#include <util/double_bits.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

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
    Assert(bucketMap.size() == buckets.size());
}

unsigned int FindBucketIndex(const std::map<double, unsigned int>& bucketMap, double feerate)
{
    Assert(!bucketMap.empty());
    const auto it{bucketMap.lower_bound(feerate)};
    // Bounds loaded from a file may end below some rate: such a rate belongs to the last bucket.
    if (it == bucketMap.end()) return std::prev(it)->second;
    return it->second;
}

TxConfirmStats::TxConfirmStats(const std::vector<double>& defaultBuckets, const std::map<double, unsigned int>& defaultBucketMap,
                               unsigned int maxPeriods, double _decay, unsigned int _scale)
    : buckets{defaultBuckets}, bucketMap{defaultBucketMap}, decay{_decay}, scale{_scale}
{
    Assert(_scale != 0 && "_scale must be non-zero");
    confAvg.assign(maxPeriods, std::vector<double>(buckets.size()));
    failAvg.assign(maxPeriods, std::vector<double>(buckets.size()));
    txCountAvg.assign(buckets.size(), 0.0);
    feerateSumAvg.assign(buckets.size(), 0.0);
    ResizeCounters(buckets.size());
}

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
    ring_rows = new_rows;
    oldUnconfCounts.resize(newbuckets, 0);
}

void TxConfirmStats::RotateBlock(unsigned int nBlockHeight)
{
    const unsigned int row{nBlockHeight % ring_rows};
    for (unsigned int b{0}; b < oldUnconfCounts.size(); ++b) {
        int& cell{UnconfCell(row, b)};
        oldUnconfCounts[b] += cell;
        cell = 0;
    }
}

unsigned int TxConfirmStats::AddUnconfirmed(unsigned int nBlockHeight, double val)
{
    const unsigned int bucketindex{FindBucketIndex(bucketMap, val)};
    ++UnconfCell(nBlockHeight % ring_rows, bucketindex);
    return bucketindex;
}

void TxConfirmStats::RecordConfirmed(int blocksToConfirm, double val)
{
    if (blocksToConfirm < 1) return;
    const int64_t periodsToConfirm{(int64_t{blocksToConfirm} + scale - 1) / scale};
    const unsigned int bucketindex{FindBucketIndex(bucketMap, val)};
    for (size_t i{static_cast<size_t>(periodsToConfirm)}; i <= confAvg.size(); ++i) {
        confAvg[i - 1][bucketindex]++;
    }
    txCountAvg[bucketindex]++;
    feerateSumAvg[bucketindex] += val;
}

void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketindex, bool inBlock)
{
    int blocksAgo{0};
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
    if (!inBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        const unsigned int periodsAgo{static_cast<unsigned int>(blocksAgo) / scale};
        for (size_t i{0}; i < periodsAgo && i < failAvg.size(); ++i) {
            failAvg[i][bucketindex]++;
        }
    }
}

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
    unsigned int first_begin{0}, first_end{0}, second_begin{0}, second_end{0};
};

int64_t SumRuns(const int* bucket_rows, const RingRuns& runs)
{
    int64_t sum{0};
    for (unsigned int r{runs.first_begin}; r < runs.first_end; ++r) sum += bucket_rows[r];
    for (unsigned int r{runs.second_begin}; r < runs.second_end; ++r) sum += bucket_rows[r];
    return sum;
}

void FillRange(EstimatorBucket& range, const std::vector<double>& buckets, unsigned int near, unsigned int far)
{
    const unsigned int lo{std::min(near, far)};
    const unsigned int hi{std::max(near, far)};
    range.start = lo > 0 ? buckets[lo - 1] : 0;
    range.end = buckets[hi];
}

double PassPercent(const EstimatorBucket& range)
{
    const double total{range.totalConfirmed + range.inMempool + range.leftMempool};
    return total != 0 ? 100 * range.withinTarget / total : 0;
}
} // namespace

double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int nBlockHeight, EstimationResult* result) const
{
    Assert(confTarget >= 1 && static_cast<unsigned int>(confTarget) <= MaxConfirms());
    double nConf{0}, totalNum{0}, failNum{0}, partialNum{0};
    int64_t extraNum{0};
    const unsigned int periodTarget{(static_cast<unsigned int>(confTarget) + scale - 1) / scale};
    const unsigned int maxbucketindex{static_cast<unsigned int>(buckets.size() - 1)};
    const unsigned int bins{ring_rows};
    const double threshold{sufficientTxVal / (1 - decay)};

    // Rows (H - c) mod bins for c from the target to MaxConfirms - 1, H - c taken in 32 bits. Unless
    // that wraps, the rows form one circular run, split at most once at the end of the ring.
    const unsigned int maxConfirms{MaxConfirms()};
    const bool contiguous{nBlockHeight >= maxConfirms - 1};
    RingRuns runs;
    std::vector<unsigned int> scattered;
    if (contiguous && static_cast<unsigned int>(confTarget) < maxConfirms) {
        const unsigned int count{maxConfirms - static_cast<unsigned int>(confTarget)};
        const unsigned int begin{(nBlockHeight - (maxConfirms - 1)) % bins};
        runs.first_begin = begin;
        runs.first_end = std::min(bins, begin + count);
        runs.second_begin = 0;
        runs.second_end = count - (runs.first_end - begin);
    } else if (!contiguous) {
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
        extraNum += oldUnconfCounts[b];

        if (partialNum < threshold) continue;
        partialNum = 0;
        const double curPct{nConf / (totalNum + failNum + static_cast<double>(extraNum))};
        if (curPct < successBreakPoint) {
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

    double median{-1};
    double txSum{0};
    const unsigned int minBucket{std::min(bestNearBucket, bestFarBucket)};
    const unsigned int maxBucket{std::max(bestNearBucket, bestFarBucket)};
    for (unsigned int j{minBucket}; j <= maxBucket; ++j) txSum += txCountAvg[j];
    if (foundAnswer && txSum != 0) {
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

void TxConfirmStats::Read(AutoFile& filein, size_t numBuckets)
{
    constexpr uint64_t MAX_CONFIRMS_LIMIT{1008};
    const double file_decay{DecodeDoubleBits(ser_readdata64(filein))};
    if (!(file_decay > 0 && file_decay < 1)) {
        throw std::runtime_error{"Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)"};
    }
    const uint32_t file_scale{ser_readdata32(filein)};
    if (file_scale == 0) throw std::runtime_error{"Corrupt estimates file. Scale must be non-zero"};

    std::vector<double> file_feerate_sum{ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate average bucket count")};
    std::vector<double> file_tx_count{ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in tx count bucket count")};

    // The product in 64 bits: in 32 it wraps, and a huge row count must fail before any row is read.
    const uint64_t periods{ReadCompactSize(filein, false)};
    if (periods == 0 || periods > MAX_CONFIRMS_LIMIT || file_scale * periods > MAX_CONFIRMS_LIMIT) {
        throw std::runtime_error{"Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms"};
    }
    std::vector<std::vector<double>> file_conf(periods);
    for (auto& row : file_conf) {
        row = ReadAverages(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate conf average bucket count");
    }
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
    ResizeCounters(numBuckets);
    LogDebug(KXLog::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n", numBuckets, MaxConfirms());
}
