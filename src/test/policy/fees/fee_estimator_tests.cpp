/*
 * Runs CBlockPolicyEstimator as a whole, from tracked transactions to fee answers, the fee file
 * and the validation signals. History plays a chain block by block, so a test only states which
 * rates arrive and how long they take to confirm. FileWith builds fee files with chosen headers
 * and bounds, and Serialized turns an estimator into bytes, so two states can be compared with one
 * string comparison. An estimator accepts transactions only at the height of the last block it
 * processed, which is why the tests process a block or load a file before adding any.
 */
#include <policy/fees/block_policy_estimator.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/double_bits.h>
#include <validationinterface.h>

#include <gtest/gtest.h>
#include <functional>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The serial goes into the spent output's index, so different serials give different hashes. The
// estimator tells transactions apart by hash, and reusing a serial therefore means the same
// transaction.
CTransactionRef MakeTx(uint32_t serial)
{
    CMutableTransaction tx;
    tx.vin.emplace_back();
    tx.vin[0].prevout.n = serial;
    tx.vout.emplace_back();
    return MakeTransactionRef(std::move(tx));
}

/** A pool entry at `height` paying fee_per_k per 1000 virtual bytes; every flag at its tracking value. */
NewMempoolTransactionInfo Entry(const CTransactionRef& tx, unsigned int height, CAmount fee_per_k = 10'000)
{
    // With a size of 1000 the fee in satoshis equals the rate per 1000 virtual bytes, so fee_per_k
    // is passed as the fee unchanged.
    return NewMempoolTransactionInfo{tx, fee_per_k, 1000, height, false, false, true, true};
}

// The entry height and the rate should match those given to Entry, because the blocks to
// confirmation are counted from this height.
RemovedMempoolTransactionInfo Removed(const CTransactionRef& tx, unsigned int entry_height, CAmount fee_per_k = 10'000)
{
    return RemovedMempoolTransactionInfo{tx, fee_per_k, 1000, entry_height};
}

/** The estimator's file bytes as Write gives them. */
std::string Serialized(const CBlockPolicyEstimator& est)
{
    TempDir dir;
    const fs::path path{dir.path() / "out.dat"};
    {
        // The file lives in an inner scope so that it is closed, and its buffer written out,
        // before the bytes are read back.
        AutoFile file{fsbridge::fopen(path, "wb")};
        EXPECT_TRUE(est.Write(file));
    }
    return ReadRaw(path);
}

uint32_t GetLE32(const std::string& bytes, size_t offset)
{
    uint32_t value{0};
    // Builds the value from the lowest byte up, so it does not depend on the host's byte order.
    // The cast to unsigned char keeps bytes from 0x80 on from being sign-extended over the higher
    // bits.
    for (int i = 0; i < 4; i++) value |= uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    return value;
}

/** A fee file with the given header and bounds, and records built on those bounds. */
std::string FileWith(int32_t version, uint32_t best, uint32_t first, uint32_t last, const std::vector<double>& bounds,
                     double confirmed_rate = 0, int confirmed_count = 0)
{
    TempDir dir;
    const fs::path path{dir.path() / "in.dat"};
    {
        std::map<double, unsigned int> map;
        for (unsigned int i = 0; i < bounds.size(); i++) map[bounds[i]] = i;
        AutoFile file{fsbridge::fopen(path, "wb")};
        // Four values of 4 bytes each, at offsets 0, 4, 8 and 12, followed by the bound count at
        // offset 16. The write test checks the same offsets.
        file << version << best << first << last;
        WriteCompactSize(file, bounds.size());
        for (const double bound : bounds) ser_writedata64(file, EncodeDoubleBits(bound));
        // The file holds the medium record first, then the short and the long one. Each record
        // carries its own decay and scale but no name, so the order alone tells which is which.
        for (const FeeEstimateHorizon horizon : {FeeEstimateHorizon::MED_HALFLIFE, FeeEstimateHorizon::SHORT_HALFLIFE, FeeEstimateHorizon::LONG_HALFLIFE}) {
            const HorizonParams& p{GetHorizonParams(horizon)};
            TxConfirmStats stats{bounds, map, p.periods, p.decay, p.scale};
            // Each confirmation takes one block, so it counts as a success in every row of the
            // record.
            for (int i = 0; i < confirmed_count; i++) stats.RecordConfirmed(1, confirmed_rate);
            stats.Write(file);
        }
    }
    return ReadRaw(path);
}

std::vector<double> BuiltInBounds()
{
    std::vector<double> buckets;
    std::map<double, unsigned int> map;
    BuildFeeBuckets(buckets, map);
    return buckets;
}

// Moves the access and modification times into the past, so the age check can be tested without
// waiting. It returns void because ASSERT_EQ needs that; a failure leaves this helper but not the
// calling test.
void SetAgeSeconds(const fs::path& path, int64_t seconds)
{
    const struct timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/**
 * Drives an estimator block by block: each block first adds the planned transactions at the best
 * height, then the next block confirms what is due and the pool drops what is due to leave.
 */
class History
{
public:
    // One group of equal transactions that arrives anew in each block of a Run.
    struct Kind {
        CAmount fee_per_k;
        int count;
        /** Blocks until confirmation; 0: never, removed unconfirmed after 30 blocks. */
        int confirm_after;
    };

    // Processes an empty block first, since the estimator would ignore transactions at any height
    // other than its best one. The estimator is held by reference and must outlive the History.
    explicit History(CBlockPolicyEstimator& est, unsigned int start_height = 100) : m_est{est}, m_height{start_height}
    {
        m_est.processBlock({}, m_height);
    }

    // With confirm_after 1 a transaction added at height 100 is in block 101. Plans outlast the
    // call: what is still due when Run ends is carried out by later Runs or Steps at its own
    // height.
    void Run(int blocks, const std::vector<Kind>& kinds)
    {
        for (int b = 0; b < blocks; b++) {
            for (const Kind& kind : kinds) {
                for (int i = 0; i < kind.count; i++) {
                    const CTransactionRef tx{MakeTx(m_serial++)};
                    m_est.processTransaction(Entry(tx, m_height, kind.fee_per_k));
                    if (kind.confirm_after > 0) {
                        m_confirm[m_height + kind.confirm_after].push_back(Removed(tx, m_height, kind.fee_per_k));
                    } else {
                        m_drop[m_height + 30].push_back(tx);
                    }
                }
            }
            Step();
        }
    }

    /** One block with no new transactions. */
    void Step()
    {
        ++m_height;
        // The block goes in before the removals, so a dropped transaction has waited its full 30
        // blocks at the new best height. Heights with nothing planned yield an empty list from the
        // map.
        m_est.processBlock(m_confirm[m_height], m_height);
        m_confirm.erase(m_height);
        for (const CTransactionRef& tx : m_drop[m_height]) m_est.RemoveTx(tx->GetHash());
        m_drop.erase(m_height);
    }

    unsigned int height() const { return m_height; }

private:
    CBlockPolicyEstimator& m_est;
    unsigned int m_height;
    // Never starts over, so no two transactions of one History share a hash.
    uint32_t m_serial{1};
    std::map<unsigned int, std::vector<RemovedMempoolTransactionInfo>> m_confirm;
    std::map<unsigned int, std::vector<CTransactionRef>> m_drop;
};

class FeeEstimatorTest : public ::testing::Test
{
protected:
    // Declared before path, which is initialised from it. Each test gets its own directory and so
    // starts without a fee file.
    TempDir dir;
    fs::path path{dir.path() / "fee_estimates.dat"};
    std::string path_text{fs::PathToUtf8String(path)};
};

TEST_F(FeeEstimatorTest, TracksOnlyEligibleTransactionsAtTheBestHeight)
{
    LogCapture log;
    const LogCategoryOn on{KXLog::ESTIMATEFEE};
    CBlockPolicyEstimator est{path, false};
    est.processBlock({}, 100);

    const CTransactionRef tracked{MakeTx(1)};
    est.processTransaction(Entry(tracked, 100, 10'000));
    EXPECT_EQ(est.TrackedCount(), 1u);
    std::vector<double> buckets;
    std::map<double, unsigned int> map;
    BuildFeeBuckets(buckets, map);
    const unsigned int bucket{FindBucketIndex(map, 10'000)};
    for (const FeeEstimateHorizon horizon : {FeeEstimateHorizon::SHORT_HALFLIFE, FeeEstimateHorizon::MED_HALFLIFE, FeeEstimateHorizon::LONG_HALFLIFE}) {
        // Each record is asked for its own row of height 100: 100 % 12 and 100 % 48 are both 4,
        // and 100 % 1008 is 100.
        const int count{est.WithStats(horizon, [&](const TxConfirmStats& s) { return s.UnconfCount(100 % s.MaxConfirms(), bucket); })};
        EXPECT_EQ(count, 1) << HorizonName(horizon);
    }

    est.processTransaction(Entry(tracked, 100));
    EXPECT_EQ(log.Count("Blockpolicy error mempool tx " + tracked->GetHash().ToString() + " already being tracked"), 1u);

    est.processTransaction(Entry(MakeTx(2), 99)); // not at the best height: neither tracked nor counted
    // Flips one flag at a time away from its tracking value, so each one is shown to be enough to
    // keep a transaction out.
    for (int flag = 0; flag < 4; flag++) {
        NewMempoolTransactionInfo info{Entry(MakeTx(10 + flag), 100)};
        if (flag == 0) info.m_mempool_limit_bypassed = true;
        if (flag == 1) info.m_submitted_in_package = true;
        if (flag == 2) info.m_chainstate_is_current = false;
        if (flag == 3) info.m_has_no_mempool_parents = false;
        est.processTransaction(info);
    }
    EXPECT_EQ(est.TrackedCount(), 1u);
    est.processBlock({}, 101);
    // The five are the tracked transaction and the four turned away by a flag. The duplicate and
    // the one at height 99 do not appear in either number.
    EXPECT_EQ(log.Count("since last block 1 of 5 tracked"), 1u);
}

TEST_F(FeeEstimatorTest, ProcessBlockRecordsConfirmationsOnceAndIgnoresOldHeights)
{
    LogCapture log;
    const LogCategoryOn on{KXLog::ESTIMATEFEE};
    CBlockPolicyEstimator est{path, false};
    est.processBlock({}, 100);
    const CTransactionRef tracked{MakeTx(1)};
    est.processTransaction(Entry(tracked, 100));

    // At or below the best height nothing changes, not even the decay.
    const std::string before{Serialized(est)};
    const size_t lines_before{log.lines().size()};
    // The block even contains the tracked transaction, but its height is not above the best one.
    // If it were processed, the averages would decay and the confirmation would be recorded twice
    // after the next block.
    est.processBlock({Removed(tracked, 100)}, 100);
    est.processBlock({}, 50);
    EXPECT_EQ(Serialized(est), before);
    EXPECT_EQ(log.lines().size(), lines_before);
    EXPECT_EQ(est.TrackedCount(), 1u);

    // Only the first of the three was tracked, hence 1 of 3. The first recorded height becomes
    // 101, the first block with a counted confirmation, and not 100, the first block seen.
    est.processBlock({Removed(tracked, 100), Removed(MakeTx(2), 100), Removed(MakeTx(3), 100)}, 101);
    EXPECT_EQ(log.Count("Blockpolicy first recorded height 101"), 1u);
    EXPECT_EQ(log.Count("Blockpolicy estimates updated by 1 of 3 block txs, since last block 1 of 1 tracked, mempool map size 0, max target 0 from current"), 1u);
    EXPECT_EQ(est.FirstRecordedHeight(), 101u);
    // Finds the bucket from the data: just one transaction has been recorded, so the only bucket
    // with a count is its own.
    const unsigned int bucket{est.WithStats(FeeEstimateHorizon::SHORT_HALFLIFE, [](const TxConfirmStats& s) {
        for (unsigned int b = 0; b < s.TxCountAvg().size(); b++) {
            if (s.TxCountAvg()[b] > 0) return b;
        }
        return 0u;
    })};
    // Confirmed in the first block after entry: counted from period 1 on.
    EXPECT_EQ(est.WithStats(FeeEstimateHorizon::SHORT_HALFLIFE, [&](const TxConfirmStats& s) { return s.ConfAvg()[0][bucket]; }), 1.0);

    // A record claiming the block's own height as entry: dropped, logged, not counted.
    const CTransactionRef same_height{MakeTx(4)};
    est.processTransaction(Entry(same_height, 101));
    // Entry height and block height are both 102, which gives zero blocks to confirmation. The
    // transaction still leaves the tracking map, so it cannot linger there as waiting.
    est.processBlock({Removed(same_height, 102)}, 102);
    EXPECT_EQ(log.Count("Blockpolicy error Transaction had negative blocksToConfirm"), 1u);
    EXPECT_EQ(log.Count("Blockpolicy estimates updated by 0 of 1 block txs, since last block 1 of 1 tracked, mempool map size 0"), 1u);
    EXPECT_EQ(est.TrackedCount(), 0u);
    EXPECT_EQ(log.Count("Blockpolicy first recorded height"), 1u);
}

// The transaction waits 30 blocks and is then replaced. On the short horizon all 12 periods have
// failed; on the medium one 30 / 2 = 15 have; on the long one a single period is complete.
TEST_F(FeeEstimatorTest, RemovalCountsFailuresForThePeriodsOutlasted)
{
    LogCapture log;
    const LogCategoryOn on{KXLog::ESTIMATEFEE};
    CBlockPolicyEstimator est{path, false};
    est.processBlock({}, 100);
    const CTransactionRef waiting{MakeTx(1)};
    est.processTransaction(Entry(waiting, 100));
    for (unsigned int h = 101; h <= 130; h++) est.processBlock({}, h);

    // The event is delivered through the base interface, as the validation signals deliver it.
    CValidationInterface& listener{est};
    listener.TransactionRemovedFromMempool(waiting, MemPoolRemovalReason::REPLACED, 7);
    EXPECT_EQ(est.TrackedCount(), 0u);
    // Lists the periods, counted from 1, that have a failure in at least one bucket. It leaves out
    // the amounts, which would depend on the decay.
    const auto failed_periods{[&](FeeEstimateHorizon horizon) {
        return est.WithStats(horizon, [](const TxConfirmStats& s) {
            std::vector<int> periods;
            for (size_t p = 0; p < s.FailAvg().size(); p++) {
                for (const double cell : s.FailAvg()[p]) {
                    if (cell > 0) {
                        periods.push_back(static_cast<int>(p) + 1);
                        break;
                    }
                }
            }
            return periods;
        });
    }};
    EXPECT_EQ(failed_periods(FeeEstimateHorizon::SHORT_HALFLIFE), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(failed_periods(FeeEstimateHorizon::MED_HALFLIFE), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(failed_periods(FeeEstimateHorizon::LONG_HALFLIFE), (std::vector<int>{1}));
    // The listener has already removed it, and a second removal reports that there was nothing to
    // remove.
    EXPECT_FALSE(est.RemoveTx(waiting->GetHash()));

    est.processTransaction(Entry(MakeTx(2), 130));
    est.processTransaction(Entry(MakeTx(3), 130));
    est.FlushUnconfirmed();
    EXPECT_EQ(est.TrackedCount(), 0u);
    EXPECT_EQ(log.Count("Recorded 2 unconfirmed txs from mempool in "), 1u);
}

// Estimates reach half as far as the span of recorded blocks: (103 - 101) / 2 = 1 and later (111 -
// 101) / 2 = 5. The target of 20 is lowered to that, and a usable target of 1 gives no fee at all.
TEST_F(FeeEstimatorTest, UsableTargetFollowsTheRecordedSpan)
{
    CBlockPolicyEstimator est{path, false};
    History history{est};
    history.Run(3, {{10'000, 5, 1}});
    FeeCalculation calc;
    // First recorded at 101, best 103: usable target 1.
    EXPECT_EQ(est.estimateSmartFee(20, &calc, false), CFeeRate{0});
    EXPECT_EQ(calc.desiredTarget, 20);
    EXPECT_EQ(calc.returnedTarget, 1);

    history.Run(8, {{10'000, 5, 1}});
    ASSERT_EQ(history.height() - est.FirstRecordedHeight(), 10u);
    EXPECT_NE(est.estimateSmartFee(20, &calc, false), CFeeRate{0});
    EXPECT_EQ(calc.desiredTarget, 20);
    EXPECT_EQ(calc.returnedTarget, 5);
}

// A loaded range is worth half its length, (2000 - 1000) / 2 = 500 blocks, as long as the best
// height is at most 6048 blocks past its end. At 8048 it still counts; one block later it is
// dropped, and with no confirmations recorded in this run the usable target falls to 0.
TEST_F(FeeEstimatorTest, LoadedRangeCountsUpToThreeWeeksBehind)
{
    LogCapture log;
    const LogCategoryOn on{KXLog::ESTIMATEFEE};
    // Loaded range 1000 ... 2000, best 2000: usable target 500 from the loaded data alone.
    ASSERT_TRUE(WriteRaw(path, FileWith(309900, 2000, 1000, 2000, BuiltInBounds())));
    CBlockPolicyEstimator est{path, false};
    ASSERT_EQ(est.BestSeenHeight(), 2000u);
    est.processBlock({}, 2001);
    EXPECT_EQ(log.Count("max target 500 from historical"), 1u);
    for (unsigned int h = 2002; h <= 2000 + 6048; h++) est.processBlock({}, h);
    FeeCalculation calc;
    est.estimateSmartFee(1000, &calc, false);
    EXPECT_EQ(calc.returnedTarget, 500);
    est.processBlock({}, 2000 + 6049);
    est.estimateSmartFee(1000, &calc, false);
    EXPECT_EQ(calc.returnedTarget, 0);
    // The count of one shows that no block before 8049 had lost the loaded range.
    EXPECT_EQ(log.Count("max target 0 from current"), 1u);
}

TEST_F(FeeEstimatorTest, SmartFeeRefusesOutOfRangeTargets)
{
    CBlockPolicyEstimator est{path, false};
    History history{est};
    history.Run(40, {{10'000, 5, 1}});
    // 1009 is one more than the longest horizon follows. The refused target is reported back
    // unchanged, and the best height is filled in even then.
    for (const int target : {0, -5, 1009}) {
        FeeCalculation calc;
        EXPECT_EQ(est.estimateSmartFee(target, &calc, false), CFeeRate{0}) << target;
        EXPECT_EQ(calc.desiredTarget, target);
        EXPECT_EQ(calc.returnedTarget, target);
        EXPECT_EQ(calc.bestHeight, history.height());
    }
    FeeCalculation calc;
    // A target of 1 is raised to 2 and then answered, whereas 0 is refused. The average stays at
    // 10000 because the feerate sum and the count decay alike.
    EXPECT_EQ(est.estimateSmartFee(1, &calc, false), CFeeRate{10'000});
    EXPECT_EQ(calc.returnedTarget, 2);
}

TEST_F(FeeEstimatorTest, SmartFeeReportsWhichEstimateWon)
{
    constexpr CAmount low{2'000}, high{50'000};
    struct Case {
        const char* name;
        std::vector<History::Kind> kinds;
        bool conservative;
        CAmount expected;
        FeeReason reason;
    };
    const Case cases[] = {
        // Everything confirms at once: the half-target estimate stands, later ones only tie.
        {"half", {{low, 10, 1}, {high, 10, 1}}, false, low, FeeReason::HALF_ESTIMATE},
        // 70 % of the cheap ones confirm at once, the rest after 5 blocks: enough at 60 % within 2
        // blocks, not at 85 % within 4.
        {"full", {{low, 7, 1}, {low, 3, 5}, {high, 10, 1}}, false, high, FeeReason::FULL_ESTIMATE},
        // 90 % at once, the rest after 10 blocks: enough at 85 % within 4, not at 95 % within 8.
        {"double", {{low, 9, 1}, {low, 1, 10}, {high, 10, 1}}, false, high, FeeReason::DOUBLE_ESTIMATE},
    };
    for (const Case& c : cases) {
        TempDir case_dir;
        CBlockPolicyEstimator est{case_dir.path() / "fee_estimates.dat", false};
        History history{est};
        history.Run(200, c.kinds);
        FeeCalculation calc;
        // For target 4 the answer is the highest of three estimates: 60 % within 2 blocks, 85 %
        // within 4 and 95 % within 8. A later estimate takes over the reason only if its rate is
        // higher, so in the second case the last one, which also ends at the high rate, leaves the
        // reason alone.
        EXPECT_EQ(est.estimateSmartFee(4, &calc, c.conservative), CFeeRate{c.expected}) << c.name;
        EXPECT_EQ(calc.reason, c.reason) << c.name;
    }

    // Old failures of the cheap rate: the short horizon has forgotten them, the long one has not.
    CBlockPolicyEstimator est{path, false};
    History history{est};
    // During these blocks the low rate never confirms, and its last transactions are dropped 30
    // blocks into the next Run. The short record then decays them about 270 times, and 0.962 to
    // that power is roughly 0.00003.
    history.Run(200, {{low, 10, 0}, {high, 10, 1}});
    history.Run(300, {{low, 10, 1}, {high, 10, 1}});
    FeeCalculation calc;
    EXPECT_EQ(est.estimateSmartFee(4, &calc, false), CFeeRate{low});
    // Same data and target as the line before; only the conservative flag differs, and it brings
    // in the records that fade more slowly.
    EXPECT_EQ(est.estimateSmartFee(4, &calc, true), CFeeRate{high});
    EXPECT_EQ(calc.reason, FeeReason::CONSERVATIVE);
}

TEST_F(FeeEstimatorTest, RawFeeAndHorizons)
{
    CBlockPolicyEstimator est{path, false};
    History history{est};
    history.Run(40, {{10'000, 5, 1}});
    EstimationResult untouched;
    // An arbitrary marker. It must survive the three refused calls, whose share is above 1 or
    // whose target is outside 1 to 12.
    untouched.decay = 12.5;
    EXPECT_EQ(est.EstimateRawFee(2, 1.01, FeeEstimateHorizon::SHORT_HALFLIFE, &untouched), CFeeRate{0});
    EXPECT_EQ(est.EstimateRawFee(0, 0.5, FeeEstimateHorizon::SHORT_HALFLIFE, &untouched), CFeeRate{0});
    EXPECT_EQ(est.EstimateRawFee(13, 0.5, FeeEstimateHorizon::SHORT_HALFLIFE, &untouched), CFeeRate{0});
    EXPECT_EQ(untouched.decay, 12.5);
    EstimationResult result;
    // A share of exactly 1 is allowed, and it can be met here because each transaction confirmed
    // in the next block.
    EXPECT_EQ(est.EstimateRawFee(2, 1.0, FeeEstimateHorizon::SHORT_HALFLIFE, &result), CFeeRate{10'000});
    EXPECT_EQ(result.decay, 0.962);

    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::SHORT_HALFLIFE), 12u);
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::MED_HALFLIFE), 48u);
    EXPECT_EQ(est.MaxTrackedTarget(FeeEstimateHorizon::LONG_HALFLIFE), 1008u);
    EXPECT_EQ(HorizonName(FeeEstimateHorizon::SHORT_HALFLIFE), "short");
    EXPECT_EQ(HorizonName(FeeEstimateHorizon::MED_HALFLIFE), "medium");
    EXPECT_EQ(HorizonName(FeeEstimateHorizon::LONG_HALFLIFE), "long");
}

TEST(FeeEstimatorDeathTest, UnknownHorizonStops)
{
    // The value 3 is one past the three horizons. Both functions must stop on it and not return a
    // name or a record that does not exist.
    EXPECT_DEATH(HorizonName(static_cast<FeeEstimateHorizon>(3)), "Assertion `false' failed");
    TempDir dir;
    const CBlockPolicyEstimator est{dir.path() / "fee_estimates.dat", false};
    EXPECT_DEATH(est.EstimateRawFee(2, 0.5, static_cast<FeeEstimateHorizon>(3)), "Assertion `stats' failed");
}

TEST_F(FeeEstimatorTest, ConstructorSkipsMissingAndStaleFiles)
{
    {
        LogCapture log;
        const CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(log.Count(path_text + " is not found. Continue anyway."), 1u);
    }
    // The best height 777 serves as a mark: an estimator that reports it has used the file, and
    // one that reports 0 has not.
    const std::string file{FileWith(309900, 777, 0, 0, BuiltInBounds())};
    ASSERT_TRUE(WriteRaw(path, file));
    struct Case {
        int64_t age_seconds;
        bool read_stale;
        bool used;
    };
    // The age counts in whole hours and must exceed 60. At 61 hours the file is refused unless
    // stale files are allowed; 60 hours and 30 minutes count as 60 and pass.
    for (const Case& c : {Case{61 * 3600, false, false}, Case{61 * 3600, true, true}, Case{60 * 3600 + 1800, false, true}}) {
        SetAgeSeconds(path, c.age_seconds);
        LogCapture log;
        const CBlockPolicyEstimator est{path, c.read_stale};
        EXPECT_EQ(est.BestSeenHeight(), c.used ? 777u : 0u) << c.age_seconds;
        EXPECT_EQ(log.Count("Fee estimation file " + path_text + " too old (age=61 > 60 hours) and will not be used to avoid serving stale estimates."),
                  c.used ? 0u : 1u);
    }
}

TEST(FeeEstimatesPath, IsTheNetworkDataDirectorysFile)
{
    TempDir datadir;
    ArgsManager args;
    // An option has to be registered before parsing, as the parser rejects names it does not know.
    args.AddArg("-datadir", "", ANY_VALUE, CAT_OPTIONS);
    const std::string option{"-datadir=" + fs::PathToUtf8String(datadir.path())};
    const char* argv[] = {"prog", option.c_str()};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(2, argv, error)) << error;
    SelectBaseChainParams(ChainType::REGTEST);
    EXPECT_EQ(FeeEstimatesPath(args), datadir.path() / "regtest" / "fee_estimates.dat");
    // The chosen chain is global to the process, so it is set back for the tests that run
    // afterwards.
    SelectBaseChainParams(ChainType::MAIN);
}

TEST_F(FeeEstimatorTest, ReadRefusesCorruptFilesWhole)
{
    const std::vector<double> bounds{BuiltInBounds()};
    // This file is valid up to the cut, and its medium and short records are complete. The failure
    // therefore comes late, after much has already been read.
    std::string truncated{FileWith(309900, 500, 100, 400, bounds, 5'000, 3)};
    truncated.resize(truncated.size() - 100); // inside the long record
    std::vector<double> one_bound{100.0};
    // One bound over the limit of 1000. The values rise strictly, so nothing but their number can
    // be the reason for the refusal.
    std::vector<double> many_bounds(1001);
    for (size_t i = 0; i < many_bounds.size(); i++) many_bounds[i] = 100.0 + static_cast<double>(i);
    struct Case {
        const char* name;
        std::string file;
        std::string text;
    };
    const std::string range_text{"Corrupt estimates file. Historical block range for estimates is invalid"};
    const std::string order_text{"Corrupt estimates file. Bucket bounds must be finite and strictly increasing"};
    // Each file starts from the valid header 309900, 500, 100, 400 and departs from it, or from
    // valid bounds, in one place. For the cut file the expected text is empty because the end of
    // the file is reported in the stream's own words; just the prefix is compared.
    const Case cases[] = {
        {"version too high", FileWith(309901, 500, 100, 400, bounds), "File version (309901) too high to be read."},
        {"first above last", FileWith(309900, 500, 401, 400, bounds), range_text},
        {"last above best", FileWith(309900, 500, 100, 501, bounds), range_text},
        {"one bound", FileWith(309900, 500, 100, 400, one_bound), "Corrupt estimates file. Must have between 2 and 1000 feerate buckets"},
        {"1001 bounds", FileWith(309900, 500, 100, 400, many_bounds), "Corrupt estimates file. Must have between 2 and 1000 feerate buckets"},
        {"NaN bound", FileWith(309900, 500, 100, 400, {100, std::nan(""), 300}), order_text},
        {"repeated bound", FileWith(309900, 500, 100, 400, {100, 200, 200}), order_text},
        {"decreasing bounds", FileWith(309900, 500, 100, 400, {100, 300, 200}), order_text},
        {"cut in the long record", truncated, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteRaw(path, c.file));
        LogCapture log;
        const CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(log.Count("Unable to read policy estimator data (non-fatal): " + c.text), 1u) << c.name;
        EXPECT_EQ(log.Count("Failed to read fee estimates from " + path_text + ". Continue anyway."), 1u) << c.name;
        // A refused file must leave the estimator as it was built, with no best height and its own
        // 237 buckets.
        EXPECT_EQ(est.BestSeenHeight(), 0u) << c.name;
        EXPECT_EQ(est.BucketCount(), 237u) << c.name;
    }

    // On a live estimator a failed read changes nothing at all.
    CBlockPolicyEstimator est{dir.path() / "other.dat", false};
    History history{est};
    history.Run(20, {{10'000, 5, 1}});
    const std::string before{Serialized(est)};
    ASSERT_TRUE(WriteRaw(path, truncated));
    AutoFile file{fsbridge::fopen(path, "rb")};
    // By the time the long record fails, the header and two records have been parsed. Read has to
    // hold them apart until the whole file is accepted, or the estimator would be left with a
    // mixture.
    EXPECT_FALSE(est.Read(file));
    EXPECT_EQ(Serialized(est), before);
}

TEST_F(FeeEstimatorTest, ReadAcceptsOldVersionsEmptyRangesAndKeepsTheFirstRecordedHeight)
{
    {
        // One below the current version. Such a file is skipped with a notice of its own and is
        // not treated as a failed read, so the general failure line must be absent.
        ASSERT_TRUE(WriteRaw(path, FileWith(309899, 500, 100, 400, BuiltInBounds())));
        LogCapture log;
        const CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(log.Count("Incompatible old fee estimation data (non-fatal). Version: 309899"), 1u);
        EXPECT_EQ(log.Count("Failed to read"), 0u);
        EXPECT_EQ(est.BestSeenHeight(), 0u);
    }
    {
        // A range of 0 to 0 means that nothing was recorded, and it passes the range check. The
        // best height is taken over, but half of an empty span allows no target.
        ASSERT_TRUE(WriteRaw(path, FileWith(309900, 500, 0, 0, BuiltInBounds())));
        CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(est.BestSeenHeight(), 500u);
        FeeCalculation calc;
        est.estimateSmartFee(10, &calc, false);
        EXPECT_EQ(calc.returnedTarget, 0); // historical span 0
    }
    CBlockPolicyEstimator est{dir.path() / "other.dat", false};
    History history{est, 2000};
    history.Run(5, {{10'000, 5, 1}});
    ASSERT_EQ(est.FirstRecordedHeight(), 2001u);
    ASSERT_TRUE(WriteRaw(path, FileWith(309900, 500, 100, 400, BuiltInBounds())));
    AutoFile file{fsbridge::fopen(path, "rb")};
    // Reading replaces the best height, here even with a lower one, while the first recorded
    // height belongs to this run and stays at 2001.
    EXPECT_TRUE(est.Read(file));
    EXPECT_EQ(est.BestSeenHeight(), 500u);
    EXPECT_EQ(est.FirstRecordedHeight(), 2001u);
}

TEST_F(FeeEstimatorTest, WriteKeepsTheLayoutAndRoundTrips)
{
    CBlockPolicyEstimator est{dir.path() / "other.dat", false};
    History history{est};
    // The second kind needs 3 blocks, so the rows of the records differ from each other and rows
    // swapped in the file would be noticed.
    history.Run(30, {{10'000, 5, 1}, {3'000, 5, 3}});
    const std::string written{Serialized(est)};
    EXPECT_EQ(GetLE32(written, 0), 309900u);
    EXPECT_EQ(GetLE32(written, 4), history.height());
    EXPECT_EQ(GetLE32(written, 8), est.FirstRecordedHeight());
    EXPECT_EQ(GetLE32(written, 12), history.height());
    EXPECT_EQ(static_cast<unsigned char>(written[16]), 237u); // CompactSize of the bound count

    ASSERT_TRUE(WriteRaw(path, written));
    const CBlockPolicyEstimator loaded{path, false};
    // Loading and writing without a block in between must give the same bytes, header included.
    EXPECT_EQ(Serialized(loaded), written);

    // Right after loading, the loaded range is written again; once this run's span exceeds half
    // of it, this run's range is.
    ASSERT_TRUE(WriteRaw(path, FileWith(309900, 100, 80, 100, BuiltInBounds())));
    CBlockPolicyEstimator reloaded{path, false};
    // Block 100 equals the loaded best height and is ignored, but transactions can enter at 100
    // straight away because the file set that height.
    History more{reloaded, 100};
    more.Run(11, {{10'000, 5, 1}}); // first recorded 101, best 111: span 10, not above 20 / 2
    EXPECT_EQ(GetLE32(Serialized(reloaded), 8), 80u);
    // Best height 112 makes this run's span 11, now more than half of the loaded 20, so the header
    // changes from 80 to 101.
    more.Run(1, {{10'000, 5, 1}});
    const std::string now{Serialized(reloaded)};
    EXPECT_EQ(GetLE32(now, 8), 101u);
    EXPECT_EQ(GetLE32(now, 12), 112u);
}

TEST_F(FeeEstimatorTest, FlushReplacesTheFileDurablyOrKeepsTheOldOne)
{
    LogCapture log;
    const LogCategoryOn on{KXLog::ESTIMATEFEE};
    CBlockPolicyEstimator est{path, false};
    History history{est};
    history.Run(5, {{10'000, 5, 1}});
    est.FlushFeeEstimates();
    EXPECT_EQ(log.Count("Flushed fee estimates to " + path_text + "."), 1u);
    EXPECT_EQ(ReadRaw(path), Serialized(est));
    EXPECT_TRUE(TemporariesIn(dir.path()).empty());

    // A full disk keeps the old file and leaves no temporary.
    const std::string old_file{ReadRaw(path)};
    // Changes the estimates after the first flush, so a file replaced in spite of the error would
    // differ from old_file.
    history.Run(5, {{10'000, 5, 1}});
    {
        // A limit of 0 bytes makes every write to a file fail, much as a full disk would. The
        // inner scope ends it before the files are inspected.
        FileSizeLimit full_disk{0};
        est.FlushFeeEstimates();
    }
    EXPECT_EQ(log.Count("Failed to write fee estimates to " + path_text + ". Continue anyway."), 1u);
    EXPECT_EQ(ReadRaw(path), old_file);
    EXPECT_TRUE(TemporariesIn(dir.path()).empty());
}

// Only a regular file may be read or replaced at the fee file's path. Opening a FIFO for reading
// would wait for a writer and could hang the start, and writing through a link would overwrite
// whatever it points to.
TEST_F(FeeEstimatorTest, ALinkFifoOrDirectoryAtTheFileIsSkippedAndKept)
{
    ASSERT_TRUE(WriteRaw(dir.path() / "target", "precious"));
    const struct {
        const char* what;
        // Puts the object of the case at path, which must be free at that moment; the end of the
        // loop body clears it again.
        std::function<void()> plant;
        const char* reason;
    } cases[]{
        {"link", [&] { fs::create_symlink(dir.path() / "target", path); }, "it is a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
        {"directory", [&] { fs::create_directory(path); }, "it is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // symlink_status looks at the link itself and does not follow it, so a link turned into a
        // regular file would show as a changed type.
        const auto type{fs::symlink_status(path).type()};
        LogCapture log;
        // Read at start: skipped with a line, never waited on.
        CBlockPolicyEstimator est{path, false};
        EXPECT_EQ(log.Count("Fee estimation file " + path_text + " not read: " + c.reason + ". Continue anyway."), 1u);
        // Written at the stop: refused, what is there left alone.
        est.FlushFeeEstimates();
        EXPECT_EQ(log.Count("Failed to write fee estimates to " + path_text + ". Continue anyway."), 1u);
        EXPECT_EQ(fs::symlink_status(path).type(), type);
        EXPECT_TRUE(TemporariesIn(dir.path()).empty());
        fs::remove(path);
    }
    // Neither reading, flushing nor removing the link has touched the file behind it.
    EXPECT_EQ(ReadRaw(dir.path() / "target"), "precious");
}

TEST_F(FeeEstimatorTest, LoadedBoundsWithoutSentinelAndHugeMediansAreSafe)
{
    // The records confirm three transactions at 1e300 per kvB: above every bound, in the last bucket.
    ASSERT_TRUE(WriteRaw(path, FileWith(309900, 1000, 10, 1000, {100, 200, 300}, 1e300, 3)));
    CBlockPolicyEstimator est{path, false};
    ASSERT_EQ(est.BucketCount(), 3u);
    // The median would be 1e300, far beyond what an amount can hold, and converting it would be
    // undefined. The estimator answers with the zero rate, meaning no estimate.
    EXPECT_EQ(est.EstimateRawFee(1, 0.5, FeeEstimateHorizon::SHORT_HALFLIFE), CFeeRate{0});
    FeeCalculation calc;
    EXPECT_EQ(est.estimateSmartFee(2, &calc, false), CFeeRate{0});
    // The loaded range allows targets up to (1000 - 10) / 2 = 495, so 2 is kept and the zero rate
    // above does not come from a lowered target.
    EXPECT_EQ(calc.returnedTarget, 2);

    // A rate of 1000000 is above the last bound of 300 and goes into bucket 2. It is tracked
    // because the file set the best height to 1000, and 1000 % 12 = 4 is its short row.
    est.processTransaction(Entry(MakeTx(1), 1000, 1'000'000));
    EXPECT_EQ(est.WithStats(FeeEstimateHorizon::SHORT_HALFLIFE, [](const TxConfirmStats& s) { return s.UnconfCount(1000 % 12, 2); }), 1);
}

// Two estimators get the same events, one through the signal queue on the scheduler's thread and
// one by direct calls. Their serialized states must match, although other threads keep asking the
// first one for estimates.
TEST_F(FeeEstimatorTest, ListensThroughTheValidationSignals)
{
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    CBlockPolicyEstimator listened{path, false};
    CBlockPolicyEstimator direct{dir.path() / "direct.dat", false};
    // Registered as a plain pointer, so it has to be unregistered before the estimator goes out of
    // scope.
    signals.RegisterValidationInterface(&listened);

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            // The readers ask for estimates until told to stop, one of them in conservative mode.
            // Asking must neither disturb the updates nor change the state.
            while (!done) {
                FeeCalculation calc;
                listened.estimateSmartFee(6, &calc, t == 0);
            }
        });
    }
    uint32_t serial{1};
    // At height 100 neither estimator has seen a block, so both ignore those transactions. From
    // 101 on the entry height equals the best height and tracking begins.
    for (unsigned int height = 100; height < 160; height++) {
        std::vector<RemovedMempoolTransactionInfo> confirmed;
        for (int i = 0; i < 5; i++) {
            const CTransactionRef tx{MakeTx(serial++)};
            const NewMempoolTransactionInfo info{Entry(tx, height, 1'000 * (i + 1))};
            signals.TransactionAddedToMempool(info, serial);
            direct.processTransaction(info);
            // Of the five, the first three confirm in the next block, the fourth stays in the pool
            // and the fifth expires before that block.
            if (i < 3) confirmed.push_back(Removed(tx, height, 1'000 * (i + 1)));
            if (i == 4) {
                signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::EXPIRY, serial);
                direct.RemoveTx(tx->GetHash());
            }
        }
        signals.MempoolTransactionsRemovedForBlock(confirmed, height + 1);
        direct.processBlock(confirmed, height + 1);
        // The other events reach the base's empty handlers.
        signals.BlockChecked(std::make_shared<const CBlock>(), BlockValidationState{});
        signals.ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
    }
    // Waits until the queued events have been delivered. Without it the comparison could run while
    // the first estimator is still behind.
    signals.SyncWithValidationInterfaceQueue();
    done = true;
    // The readers use the estimator and the flag by reference, so they must end before either is
    // destroyed.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(Serialized(listened), Serialized(direct));
    signals.UnregisterValidationInterface(&listened);
    // The service thread has to be joined here, since destroying a std::thread that is still
    // joinable ends the program.
    scheduler.stopAndJoin();
}

} // namespace
