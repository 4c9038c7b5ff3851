// The pool's bounds: rolling minimum fee, trimming to the memory limit, expiry and the self-test.
#include <txmempool.h>

#include <coins.h>
#include <policy/virtual_size.h>
#include <random.h>
#include <test/util/log_capture.h>
#include <test/util/txmempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <vector>

using namespace mempool_test;

namespace {

// Any fixed non-zero start will do, because the tests below state their times as offsets from it.
constexpr int64_t T0{1'700'000'000};

// Pins the mock clock at T0 for each test and hands back zero when the test ends, so a time set
// here does not leak into tests that run later in the same process.
class MempoolLimits : public ::testing::Test
{
protected:
    explicit MempoolLimits(kernel::MemPoolOptions opts = {}) : fixture{opts} { SetTime(T0); }
    ~MempoolLimits() override { SetMockTime(std::chrono::seconds{0}); }

    PoolWithSignals fixture;
    // Bound to the object that fixture owns, so it must stay declared after fixture: members are
    // initialised in declaration order.
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;

    static void SetTime(int64_t t) { SetMockTime(std::chrono::seconds{t}); }
    // Signed, so that limits such as Usage() - 1 and 4 * Usage() + 4 are worked out without mixing
    // signed and unsigned values.
    int64_t Usage() const { return static_cast<int64_t>(pool.DynamicMemoryUsage()); }
    /** Virtual size of a transaction as the pool counts it (no sigops). */
    static int64_t VSize(const CTransactionRef& tx) { return (TransactionWeight(*tx) + 3) / 4; }
    /** A singleton paying exactly rate_per_k for its virtual size, with a large output to make that exact. */
    CTransactionRef AddAtRate(CAmount rate_per_k)
    {
        CMutableTransaction mtx{*maker.Root(1)};
        // One byte per opcode puts the virtual size above 1,000, which keeps the rounding of the
        // fee below one unit per 1,000 vB.
        for (int i{0}; i < 1000; ++i) mtx.vout[0].scriptPubKey << OP_TRUE;
        const auto tx{MakeTransactionRef(mtx)};
        // Rounds up. At a rate of 4 and 1,100 vB the fee is (4,400 + 999) / 1,000 = 5, which is
        // 4.5 per 1,000 vB and still 4 in whole units.
        const CAmount fee{(rate_per_k * VSize(tx) + 999) / 1000};
        Add(pool, tx, AddArgs{.fee = fee});
        return tx;
    }
    // Sets the limit one byte below the current usage, so something has to go, and checks that a
    // single entry went. The new minimum is the evicted rate plus the incremental rate: 1,000 +
    // 100 = 1,100 with the default options. An ASSERT failure in here leaves this helper, not the
    // calling test.
    void EvictOne(CAmount expected_bump)
    {
        std::lock_guard lock{pool.m_pool_mutex};
        const size_t before{pool.mapTx.size()};
        pool.TrimToSize(Usage() - 1);
        ASSERT_EQ(pool.mapTx.size(), before - 1);
        EXPECT_EQ(pool.GetMinFee(1), CFeeRate{expected_bump});
    }
    // Connects an empty block. The clock is set first because the pool takes the time of the block
    // as the start of the decay.
    void Block(int64_t t)
    {
        SetTime(t);
        std::lock_guard lock{pool.m_pool_mutex};
        pool.removeForBlock({}, 1);
    }
};

} // namespace

TEST_F(MempoolLimits, RollingFeeFrozenUntilABlockThenDecays)
{
    AddAtRate(50'000);
    AddAtRate(1'000);
    EvictOne(1'100);
    // No block for ten days: unchanged.
    SetTime(T0 + 10 * 24 * 3600);
    // A limit equal to the usage means a full pool, where the decay is slowest; here there is none
    // at all before a block arrives.
    EXPECT_EQ(pool.GetMinFee(Usage()), CFeeRate{1'100});

    const int64_t block_time{T0 + 11 * 24 * 3600};
    Block(block_time);
    // Exactly 10 s later: no decay and the clock stays.
    SetTime(block_time + 10);
    EXPECT_EQ(pool.GetMinFee(Usage()), CFeeRate{1'100});
    // Because the clock did not move, the next reading decays over the full 43,200 s since the
    // block and not over 43,190 s.
    EXPECT_EQ(pool.GetRollingFeeTime(), block_time);
    // Half-life 43,200 s at a usage of at least half the limit.
    SetTime(block_time + 43'200);
    // The usage is exactly half of this limit, which does not yet count as below half, so one
    // plain half-life passes: 1,100 / 2 = 550.
    EXPECT_EQ(pool.GetMinFee(2 * Usage()), CFeeRate{550});
    EXPECT_EQ(pool.GetRollingFeeTime(), block_time + 43'200);
}

TEST_F(MempoolLimits, RollingFeeDecaysFasterWhenThePoolIsSmall)
{
    AddAtRate(50'000);
    AddAtRate(1'000);
    EvictOne(1'100);
    Block(T0 + 100);
    // Below a quarter: 1,100 / 16 = 68.75, under the incremental rate.
    SetTime(T0 + 100 + 43'200);
    // A quarter of this limit is Usage() + 1, just above the usage. The half-life shrinks to
    // 43,200 / 4 = 10,800 s, so four halvings fit in the time passed. The result is lifted to the
    // incremental rate of 100.
    EXPECT_EQ(pool.GetMinFee(4 * Usage() + 4), CFeeRate{100});
    // 43,200 s more below a quarter: 4.3, below half the incremental rate, so it is dropped.
    SetTime(T0 + 100 + 2 * 43'200);
    EXPECT_EQ(pool.GetMinFee(4 * Usage() + 4), CFeeRate{0});
    SetTime(T0 + 100 + 3 * 43'200);
    // Once dropped, the fee stays at zero, even when the limit is as tight as the usage.
    EXPECT_EQ(pool.GetMinFee(Usage()), CFeeRate{0});
}

// Lowers the incremental rate to 1, since the default of 100 would act as a floor and hide how
// very small fees are rounded.
class MempoolLimitsLowIncrement : public MempoolLimits
{
protected:
    // Static because it runs before the base class, and with it the pool, has been constructed.
    static kernel::MemPoolOptions Options()
    {
        kernel::MemPoolOptions opts;
        opts.incremental_relay_feerate = CFeeRate{1};
        return opts;
    }
    MempoolLimitsLowIncrement() : MempoolLimits{Options()} {}
};

TEST_F(MempoolLimitsLowIncrement, HalvesRoundAwayFromZero)
{
    AddAtRate(50'000);
    // Evicting a rate of 4 with an increment of 1 gives 5, an odd number whose half is not whole.
    AddAtRate(4);
    EvictOne(5);
    Block(T0 + 1);
    SetTime(T0 + 1 + 43'200);
    // 2.5 rounds to 3.
    EXPECT_EQ(pool.GetMinFee(Usage()), CFeeRate{3});
}

TEST_F(MempoolLimits, TrimEvictsWholeWorstChunks)
{
    LogCapture capture;
    // The "Removed" lines belong to this category. With it off, the check below for zero such
    // lines would prove nothing.
    LogCategoryOn mempool_log{KXLog::MEMPOOL};
    const auto rich{maker.Root()};
    Add(pool, rich, AddArgs{.fee = 100'000});
    const auto low_child{maker.Spend({COutPoint{rich->GetHash(), 0}})};
    Add(pool, low_child, AddArgs{.fee = 1});
    // A parent paying nothing and a child paying for both at 1,000 per 1,000 vB: one chunk.
    const auto parent{maker.Root()};
    const auto child{maker.Spend({COutPoint{parent->GetHash(), 1}})};
    // The joint virtual size, rounded up, at one unit per vB. Weights of 400 and 500 would give
    // (900 + 3) / 4 = 225.
    const CAmount chunk_fee{(TransactionWeight(*parent) + TransactionWeight(*child) + 3) / 4};
    Add(pool, parent, AddArgs{.fee = 0});
    Add(pool, child, AddArgs{.fee = chunk_fee});

    std::lock_guard lock{pool.m_pool_mutex};
    std::vector<COutPoint> outpoints;
    // A limit equal to the usage is already met, so nothing is evicted.
    pool.TrimToSize(Usage(), &outpoints);
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_TRUE(outpoints.empty());
    EXPECT_EQ(capture.Count("Removed "), 0u);

    // The low child goes first; its input's transaction stays and is not listed.
    pool.TrimToSize(Usage() - 1, &outpoints);
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_TRUE(outpoints.empty());

    // One byte too many, yet two entries leave: the child pays for its parent, so both form the
    // worst chunk and go together.
    pool.TrimToSize(Usage() - 1, &outpoints);
    EXPECT_EQ(pool.size(), 1u);
    // Lists the spent outpoints whose funding transaction is not in the pool afterwards. The
    // parent left along with its child, and the parent's own input was never funded from the pool.
    EXPECT_EQ(outpoints, (std::vector<COutPoint>{COutPoint{parent->GetHash(), 1}, parent->vin[0].prevout}));
    EXPECT_EQ(capture.Count("[mempool] Removed 2 txn, rolling minimum fee bumped to 0.00001100 ZLT/kvB"), 1u);
    // The comma operator makes Flush() run before the recorded events are read.
    for (const RemovalEvent& event : (fixture.Flush(), fixture.recorder.removed)) EXPECT_EQ(event.reason, "sizelimit");
    EXPECT_EQ(fixture.recorder.removed.size(), 3u);

    // Down to a limit of 0: the pool empties.
    pool.TrimToSize(0);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(MempoolLimits, DropExpiredTakesDescendantsAndKeepsTheCutoff)
{
    const auto at_cutoff{maker.Root()};
    const auto old{maker.Root()};
    const auto young_child{maker.Spend({COutPoint{old->GetHash(), 0}})};
    const auto grandchild{maker.Spend({COutPoint{young_child->GetHash(), 0}})};
    Add(pool, at_cutoff, AddArgs{.time = 1'000});
    Add(pool, old, AddArgs{.time = 999});
    Add(pool, young_child, AddArgs{.time = 5'000});
    Add(pool, grandchild, AddArgs{.time = 6'000});
    std::lock_guard lock{pool.m_pool_mutex};
    // The cutoff itself is kept: time 1,000 stays and 999 goes. The two descendants are newer than
    // the cutoff but leave as well, since they depend on outputs of the expired entry.
    EXPECT_EQ(pool.DropExpired(1'000), 3);
    EXPECT_TRUE(pool.exists(at_cutoff->GetHash()));
    EXPECT_EQ(pool.size(), 1u);
    fixture.Flush();
    for (const RemovalEvent& event : fixture.recorder.removed) EXPECT_EQ(event.reason, "expiry");
    ASSERT_EQ(fixture.recorder.removed.size(), 3u);
    EXPECT_TRUE(std::ranges::is_sorted(fixture.recorder.removed, {}, &RemovalEvent::txid)); // erased in txid order
    EXPECT_EQ(pool.DropExpired(1'000), 0);
}

namespace {

/** A tip view holding a rich coin for every made-up outpoint handed out. */
class CheckedPool
{
public:
    CCoinsViewCache tip{&CoinsViewEmpty::Get()};
    TxMaker maker;

    COutPoint Funded()
    {
        const COutPoint outpoint{maker.FreshOutpoint()};
        // The value has to match the 1,000,000 that value_of assumes below for outpoints it does
        // not know.
        tip.InsertCoin(outpoint, Coin{CTxOut{1'000'000, CScript{} << OP_TRUE}, 1, false}, false);
        return outpoint;
    }
};

kernel::MemPoolOptions CheckRatio(int32_t ratio)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = ratio;
    return opts;
}

} // namespace

TEST(MempoolCheck, RunsByRatioAndLogsItsCounts)
{
    LogCapture capture;
    LogCategoryOn mempool_log{KXLog::MEMPOOL};
    // Zero has to come first: the capture spans both passes, so the five lines logged at ratio 1
    // would otherwise be counted for ratio 0 too.
    for (const int32_t ratio : {0, 1}) {
        PoolWithSignals fixture{CheckRatio(ratio)};
        CheckedPool coins;
        const auto a{coins.maker.Spend({coins.Funded()})};
        const auto b{coins.maker.Spend({coins.Funded()})};
        // Four inputs in total: one each for a and b, and two for the transaction that joins them.
        AddAll(*fixture.pool, {a, b, coins.maker.Spend({COutPoint{a->GetHash(), 0}, COutPoint{b->GetHash(), 1}})});
        for (int i{0}; i < 5; ++i) fixture.pool->check(coins.tip, 100);
        EXPECT_EQ(capture.Count("[mempool] Checking mempool with 3 transactions and 4 inputs"), ratio == 0 ? 0u : 5u);
    }
}

TEST(MempoolCheck, PassesOnRandomPools)
{
    // Deterministic seed, so that a failing round can be repeated.
    FastRandomContext rng{true};
    for (int round{0}; round < 20; ++round) {
        PoolWithSignals fixture{CheckRatio(1)};
        CTxMemPool& pool{*fixture.pool};
        CheckedPool coins;
        std::vector<CTransactionRef> txs;
        // Each output pays half the smallest output spent, so every input check holds.
        std::map<Txid, CAmount> output_value;
        const auto value_of{[&](const COutPoint& prevout) {
            const auto it{output_value.find(prevout.hash)};
            return it == output_value.end() ? CAmount{1'000'000} : it->second;
        }};
        // Needs at least one input, or the value would stay at the maximum. Inputs worth 1,000,000
        // and 500,000 give two outputs of 250,000 each. Long chains may halve down to 0, which
        // still does not exceed what is spent.
        const auto spend{[&](const std::vector<COutPoint>& inputs) {
            CAmount value{std::numeric_limits<CAmount>::max()};
            for (const COutPoint& prevout : inputs) value = std::min(value, value_of(prevout) / 2);
            auto tx{coins.maker.Spend(inputs, 2, false, value)};
            output_value[tx->GetHash()] = value;
            return tx;
        }};
        for (int i{0}; i < 30; ++i) {
            std::vector<COutPoint> inputs;
            const int shape{static_cast<int>(rng.Below(4))};
            if (shape == 0 || txs.empty()) {
                inputs.push_back(coins.Funded());
            } else {
                // Chains and diamonds: spend one or two outputs of earlier transactions still unspent.
                for (int k{0}; k < (shape == 3 ? 2 : 1); ++k) {
                    const auto& parent{txs[rng.Below(txs.size())]};
                    const COutPoint prevout{parent->GetHash(), static_cast<uint32_t>(rng.Below(2))};
                    std::lock_guard lock{pool.m_pool_mutex};
                    // The pool cannot know about inputs picked for a transaction that has not been
                    // added yet, so a second pick of the same outpoint must be caught in the local
                    // list.
                    if (!pool.IsSpent(prevout) && std::find(inputs.begin(), inputs.end(), prevout) == inputs.end() &&
                        pool.exists(parent->GetHash())) {
                        inputs.push_back(prevout);
                    }
                }
                // Both picks may have been rejected, and a transaction without inputs must not
                // reach spend.
                if (inputs.empty()) inputs.push_back(coins.Funded());
            }
            txs.push_back(spend(inputs));
            Add(pool, txs.back(), AddArgs{.fee = 100 + static_cast<CAmount>(rng.Below(10'000))});
            // The delta runs from -2,500 to 2,499, so a modified fee may turn negative: a fee of
            // 100 can end at -2,400.
            if (rng.Below(5) == 0) pool.PrioritiseTransaction(txs.back()->GetHash(), static_cast<CAmount>(rng.Below(5'000)) - 2'500);
        }
        // A replacement of a childless entry.
        {
            std::lock_guard lock{pool.m_pool_mutex};
            for (const auto& tx : txs) {
                // Without descendants, marking this one entry is enough; children would lose the
                // outputs they spend.
                if (!pool.exists(tx->GetHash()) || pool.HasDescendantsInPool(tx->GetHash())) continue;
                const auto changeset{pool.OpenChangeSet()};
                changeset->MarkForRemoval(*pool.GetIter(tx->GetHash()));
                // Spending the first input again is what makes this a conflict. The fee tops the
                // highest modified fee possible above, 10,099 + 2,499 = 12,598.
                changeset->StageEntry(spend({tx->vin[0].prevout}), 50'000, 0, 1, 0, false, 0, LockPoints{});
                ASSERT_TRUE(changeset->FitsClusterLimits());
                changeset->Commit();
                break;
            }
        }
        pool.check(coins.tip, 100);
    }
}

TEST(MempoolCheckDeathTest, StopsOnAnInputTheTipLacks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Root() spends a made-up outpoint that, unlike those from Funded(), was not put into the tip
    // view. The statement runs in a child process, whose error output has to contain the text
    // given last.
    EXPECT_DEATH(
        {
            PoolWithSignals fixture{CheckRatio(1)};
            CheckedPool coins;
            Add(*fixture.pool, coins.maker.Root());
            fixture.pool->check(coins.tip, 100);
        },
        "HaveCoin");
}
