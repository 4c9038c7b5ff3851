// Fee estimation: the fee-rate bucket grid, the three time horizons, TxConfirmStats (per-block
// decayed counts of how fast tracked transactions of each bucket confirm, and the cheapest range
// that meets a success rate) and CBlockPolicyEstimator, the validation listener that feeds them and
// keeps them in "fee_estimates.dat". A record has no lock of its own and is only touched under the
// estimator's mutex; every public estimator operation may be called from any thread.
#ifndef ZELTAR_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
#define ZELTAR_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H

#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/fees.h>
#include <util/fs.h>
#include <util/hasher.h>
#include <validationinterface.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class AutoFile;
class ArgsManager;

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

/** "short", "medium" or "long"; any other value stops the program. */
std::string HorizonName(FeeEstimateHorizon horizon);

/** The network data directory's "fee_estimates.dat". */
fs::path FeeEstimatesPath(const ArgsManager& argsman);

struct FeeCalculation {
    EstimationResult est;
    FeeReason reason{FeeReason::NONE};
    int desiredTarget{0};
    int returnedTarget{0};
    unsigned int bestHeight{0};
};

class CBlockPolicyEstimator : public CValidationInterface
{
public:
    /** Oldest loaded data still counted: three weeks of blocks behind the best height. */
    static constexpr unsigned int OLDEST_ESTIMATE_HISTORY{6 * 1008};
    /** The file version written, and the lowest one read. */
    static constexpr int CURRENT_FEES_FILE_VERSION{309900};
    /** A file older than this many whole hours is not used unless stale files are accepted. */
    static constexpr int64_t MAX_FILE_AGE_HOURS{60};

    /** Reads the file at estimates_path when there is one; problems only leave an empty estimator. */
    CBlockPolicyEstimator(const fs::path& estimates_path, bool read_stale_estimates);
    ~CBlockPolicyEstimator() override;

    /** The rate confirming within confTarget blocks, or the zero rate when there is no estimate. */
    virtual CFeeRate estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const;
    /** The longest target the horizon's record answers. */
    virtual unsigned int MaxTrackedTarget(FeeEstimateHorizon horizon) const;

    /** One horizon's median search at the threshold; the zero rate for a target it does not track. */
    virtual CFeeRate EstimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                                    EstimationResult* result = nullptr) const;

    void processTransaction(const NewMempoolTransactionInfo& tx);
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight);
    /** Drops the transaction from tracking as unconfirmed; false when it was not tracked. */
    bool RemoveTx(const Txid& hash);

    /** Drops every tracked transaction as unconfirmed. */
    void FlushUnconfirmed();
    /** Writes the file durably (temporary file, commit, rename); failures are logged only. */
    void FlushFeeEstimates();
    /** FlushUnconfirmed, then FlushFeeEstimates: the shutdown step. */
    void Flush();

    bool Write(AutoFile& fileout) const;
    /** Replaces the statistics with the file's; on any failure the estimator stays as it was. */
    bool Read(AutoFile& filein);

    // Read-only views for tests and measurements.
    unsigned int BestSeenHeight() const;
    unsigned int FirstRecordedHeight() const;
    size_t TrackedCount() const;
    size_t BucketCount() const;
    /** Runs f on the record of the horizon, under the lock. */
    template <typename F>
    auto WithStats(FeeEstimateHorizon horizon, F&& f) const
    {
        const std::lock_guard lock{estimatorMutex};
        return f(StatsFor(horizon));
    }

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight) override;

private:
    struct TrackedTxInfo {
        unsigned int blockHeight{0};
        unsigned int bucketIndex{0};
    };

    const fs::path estimatesPath;
    mutable std::mutex estimatorMutex;
    unsigned int nBestSeenHeight{0};
    unsigned int firstRecordedHeight{0};
    unsigned int historicalFirst{0};
    unsigned int historicalBest{0};
    struct TxidHasher {
        SaltedUint256Hasher hasher;
        size_t operator()(const Txid& txid) const { return hasher(txid.ToUint256()); }
    };
    // Hashed, not ordered: a block looks up each of its transactions here, and the order of
    // removal never changes a count (each failure adds exactly 1).
    std::unordered_map<Txid, TrackedTxInfo, TxidHasher> trackedTxMap;
    // The records refer to buckets and bucketMap, which therefore never move.
    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;
    std::unique_ptr<TxConfirmStats> feeStats;
    std::unique_ptr<TxConfirmStats> shortStats;
    std::unique_ptr<TxConfirmStats> longStats;
    unsigned int trackedSinceBlock{0};
    unsigned int untrackedSinceBlock{0};

    // All below expect estimatorMutex held.
    const TxConfirmStats& StatsFor(FeeEstimateHorizon horizon) const;
    bool RemoveTracked(const Txid& hash, bool inBlock);
    bool processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx);
    unsigned int CurrentBlockSpan() const;
    unsigned int HistoricalBlockSpan() const;
    unsigned int MaxUsableTarget() const;
    double EstimateCombined(unsigned int confTarget, double successThreshold, bool checkShorterHorizon, EstimationResult* result) const;
    double EstimateConservative(unsigned int doubleTarget, EstimationResult* result) const;
};

#endif // ZELTAR_POLICY_FEES_BLOCK_POLICY_ESTIMATOR_H
