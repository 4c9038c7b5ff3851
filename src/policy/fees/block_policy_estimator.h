// The statistics behind fee estimation: the fee-rate bucket grid, the three time horizons and
// TxConfirmStats, which counts with per-block decay how fast tracked transactions of each bucket
// confirm and finds the cheapest range that meets a success rate. Used by the fee estimator; a
// record has no lock of its own and is only touched under the estimator's mutex.
#ifndef ZELTAR_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
#define ZELTAR_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class AutoFile;

enum class FeeEstimateHorizon {
    SHORT_HALFLIFE = 0,
    MED_HALFLIFE = 1,
    LONG_HALFLIFE = 2,
};

/** Parameters of a record that is not loaded from a file. */
struct HorizonParams {
    unsigned int periods;
    unsigned int scale;
    double decay;
    double sufficient_tx_val;
};

inline constexpr std::array<HorizonParams, 3> HORIZON_PARAMS{{
    {12, 1, 0.962, 0.5},
    {24, 2, 0.9952, 0.1},
    {42, 24, 0.99931, 0.1},
}};

constexpr const HorizonParams& GetHorizonParams(FeeEstimateHorizon horizon)
{
    return HORIZON_PARAMS[static_cast<size_t>(horizon)];
}

/** The lowest bucket bound, in zlettins per 1000 virtual bytes. */
inline constexpr double MIN_BUCKET_FEERATE{100.0};
/** Bounds are added while they do not exceed this. */
inline constexpr double MAX_BUCKET_FEERATE{10'000'000.0};
inline constexpr double FEE_SPACING{1.05};
/** The bound of the last bucket, above every real rate. */
inline constexpr double INF_FEERATE{1e99};

/** Fills the bucket bounds (the repeated-multiplication grid plus INF_FEERATE) and their index map. */
void BuildFeeBuckets(std::vector<double>& buckets, std::map<double, unsigned int>& bucketMap);

/** The bucket of feerate: the smallest bound not below it; above every bound, the last bucket. */
unsigned int FindBucketIndex(const std::map<double, unsigned int>& bucketMap, double feerate);

/** One range of buckets as an estimate judged it. */
struct EstimatorBucket {
    double start{-1};
    double end{-1};
    double withinTarget{0};
    double totalConfirmed{0};
    double inMempool{0};
    double leftMempool{0};
};

struct EstimationResult {
    EstimatorBucket pass;
    EstimatorBucket fail;
    double decay{0};
    unsigned int scale{0};
};

/**
 * Decayed confirmation counts of one horizon. The unconfirmed ring is stored bucket-major (one
 * contiguous run of rows per bucket), so the median search scans each bucket's rows in one sweep.
 */
class TxConfirmStats
{
public:
    /** scale must be non-zero. */
    TxConfirmStats(const std::vector<double>& defaultBuckets, const std::map<double, unsigned int>& defaultBucketMap,
                   unsigned int maxPeriods, double decay, unsigned int scale);

    unsigned int MaxConfirms() const { return scale * static_cast<unsigned int>(confAvg.size()); }

    void RotateBlock(unsigned int nBlockHeight);
    unsigned int AddUnconfirmed(unsigned int nBlockHeight, double val);
    void RecordConfirmed(int blocksToConfirm, double val);
    void removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketIndex, bool inBlock);
    void DecayAverages();
    /** New cells are zero; existing cells keep their values. */
    void ResizeCounters(size_t newbuckets);

    /** The average rate of the median bucket of the cheapest passing range, or -1. */
    double EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                             unsigned int nBlockHeight, EstimationResult* result = nullptr) const;

    void Write(AutoFile& fileout) const;
    /** Replaces decay, scale and the averages; throws std::runtime_error on a corrupt record. */
    void Read(AutoFile& filein, size_t numBuckets);

    double Decay() const { return decay; }
    unsigned int Scale() const { return scale; }
    const std::vector<std::vector<double>>& ConfAvg() const { return confAvg; }
    const std::vector<std::vector<double>>& FailAvg() const { return failAvg; }
    const std::vector<double>& TxCountAvg() const { return txCountAvg; }
    const std::vector<double>& FeerateSumAvg() const { return feerateSumAvg; }
    int UnconfCount(unsigned int row, unsigned int bucket) const { return unconfCounts[size_t{bucket} * ring_rows + row]; }
    int OldUnconfCount(unsigned int bucket) const { return oldUnconfCounts[bucket]; }

private:
    const std::vector<double>& buckets;
    const std::map<double, unsigned int>& bucketMap;

    std::vector<double> txCountAvg;
    std::vector<std::vector<double>> confAvg;
    std::vector<std::vector<double>> failAvg;
    std::vector<double> feerateSumAvg;
    double decay;
    unsigned int scale;

    /** Ring of ring_rows rows per bucket: cell (row, bucket) at bucket * ring_rows + row. */
    std::vector<int> unconfCounts;
    unsigned int ring_rows{0};
    std::vector<int> oldUnconfCounts;

    int& UnconfCell(unsigned int row, unsigned int bucket) { return unconfCounts[size_t{bucket} * ring_rows + row]; }
};

#endif // ZELTAR_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
