// When a chain state writes its coins, and how the coins cache's pressure is judged.
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

constexpr int64_t MiB{1024 * 1024};

TEST(CoinsCacheSizeStateTest, Thresholds)
{
    struct Case {
        int64_t usage, budget, mempool_max, mempool_usage;
        CoinsCacheSizeState expected;
    };
    const Case cases[]{
        {1000, 1000, 0, 0, CoinsCacheSizeState::LARGE},
        {1001, 1000, 0, 0, CoinsCacheSizeState::CRITICAL},
        {900, 1000, 0, 0, CoinsCacheSizeState::OK},
        {901, 1000, 0, 0, CoinsCacheSizeState::LARGE},
        // 200 MiB: the 10 MiB margin is the larger.
        {190 * MiB, 200 * MiB, 0, 0, CoinsCacheSizeState::OK},
        {190 * MiB + 1, 200 * MiB, 0, 0, CoinsCacheSizeState::LARGE},
        // 50 MiB: 90 % is the larger.
        {45 * MiB, 50 * MiB, 0, 0, CoinsCacheSizeState::OK},
        {45 * MiB + 1, 50 * MiB, 0, 0, CoinsCacheSizeState::LARGE},
        // The pool's unused allowance is lent; a pool above its maximum lends nothing.
        {150 * MiB, 100 * MiB, 100 * MiB, 20 * MiB, CoinsCacheSizeState::OK},
        {100 * MiB + 1, 100 * MiB, 100 * MiB, 120 * MiB, CoinsCacheSizeState::CRITICAL},
        {100 * MiB, 100 * MiB, 100 * MiB, 100 * MiB, CoinsCacheSizeState::LARGE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoinsCacheSizeStateFor(c.usage, c.budget, c.mempool_max, c.mempool_usage), c.expected)
            << c.usage << " of " << c.budget << " + (" << c.mempool_max << " - " << c.mempool_usage << ")";
    }
}

TEST(CoinsCacheSizeStateTest, CriticalIsLoggedWithBothNumbers)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    EXPECT_EQ(CoinsCacheSizeStateFor(1001, 1000, 0, 0), CoinsCacheSizeState::CRITICAL);
    EXPECT_EQ(log.Count("Cache size (1001) exceeds total space (1000)"), 1u);
}

/** A chain state whose coins cache holds one dirty coin at the genesis block. */
class FlushStateTest : public ::testing::Test
{
protected:
    FlushStateTest()
    {
        std::lock_guard lock{cs_main};
        AddDirtyCoin(1);
    }

    void AddDirtyCoin(unsigned char tag)
    {
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        tip.InsertCoin(COutPoint{Txid::FromUint256(TaggedHash(tag)), 0}, Coin{CTxOut{COIN, TestChain::AnyoneCanSpendScript()}, 1, false}, false);
        tip.SetBestBlockHash(chain.params().genesis.GetHash());
    }
    bool Written() { return chain.chainstate().CoinsDB().GetBestBlock() == chain.params().genesis.GetHash(); }
    unsigned CacheEntries() { return chain.chainstate().CoinsTip().CachedEntryCount(); }
    bool Flush(FlushStateMode mode)
    {
        BlockValidationState state;
        const bool ok{chain.chainstate().FlushStateToDisk(state, mode)};
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        return ok;
    }
    /** Sets the coins budget so the cache is exactly at (LARGE) or one byte above (CRITICAL) its space. */
    void SetPressure(CoinsCacheSizeState pressure)
    {
        Chainstate& cs{chain.chainstate()};
        const size_t usage{cs.CoinsTip().DynamicMemoryUsage()};
        cs.m_coinstip_cache_bytes = pressure == CoinsCacheSizeState::CRITICAL ? usage - 1 : usage;
        ASSERT_EQ(cs.GetCoinsCacheSizeState(), pressure);
    }

    MockTimeScope time{std::chrono::seconds{1'700'000'000}};
    TestChain chain;
};

TEST_F(FlushStateTest, FirstCallOnlySetsTheNextWriteTime)
{
    for (const FlushStateMode mode : {FlushStateMode::NONE, FlushStateMode::IF_NEEDED, FlushStateMode::PERIODIC}) {
        TestChain fresh;
        Chainstate& cs{fresh.chainstate()};
        ASSERT_EQ(cs.m_next_write_time, NodeClock::time_point::max());
        BlockValidationState state;
        EXPECT_TRUE(cs.FlushStateToDisk(state, mode)) << FlushStateModeName(mode);
        const auto ahead{cs.m_next_write_time - NodeClock::now()};
        EXPECT_GE(ahead, std::chrono::minutes{50}) << FlushStateModeName(mode);
        EXPECT_LT(ahead, std::chrono::minutes{70}) << FlushStateModeName(mode);
        // A later call that writes nothing leaves it alone.
        const auto first{cs.m_next_write_time};
        EXPECT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::NONE));
        EXPECT_EQ(cs.m_next_write_time, first);
    }
}

TEST_F(FlushStateTest, NoneWithoutPruningWritesNothing)
{
    EXPECT_TRUE(Flush(FlushStateMode::NONE));
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
}

TEST_F(FlushStateTest, PeriodicWritesWhenTheTimeIsReachedAndKeepsTheCache)
{
    LogCapture log;
    LogCategoryOn coindb{KXLog::COINDB};
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_FALSE(Written());
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_FALSE(Written());

    const auto due{chain.chainstate().m_next_write_time};
    time.Set(std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()) + std::chrono::seconds{1});
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
    EXPECT_EQ(log.Count("Writing chainstate to disk: flush mode=PERIODIC, prune=0, large=0, critical=0, periodic=1"), 1u);
    EXPECT_GE(chain.chainstate().m_next_write_time - NodeClock::now(), std::chrono::minutes{50});
}

TEST_F(FlushStateTest, IfNeededActsOnlyOnCritical)
{
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC)); // sets the write time
    SetPressure(CoinsCacheSizeState::LARGE);
    EXPECT_TRUE(Flush(FlushStateMode::IF_NEEDED));
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);

    SetPressure(CoinsCacheSizeState::CRITICAL);
    EXPECT_TRUE(Flush(FlushStateMode::IF_NEEDED));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 0u);
}

TEST_F(FlushStateTest, PeriodicWithLargeCacheEmptiesIt)
{
    EXPECT_TRUE(Flush(FlushStateMode::NONE));
    SetPressure(CoinsCacheSizeState::LARGE);
    EXPECT_TRUE(Flush(FlushStateMode::PERIODIC));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 0u);
}

TEST_F(FlushStateTest, ForcedModesWriteAndDifferInTheCache)
{
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_SYNC));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 1u);

    {
        std::lock_guard lock{cs_main};
        AddDirtyCoin(2);
    }
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_FLUSH));
    EXPECT_EQ(CacheEntries(), 0u);
    const COutPoint second{Txid::FromUint256(TaggedHash(2)), 0};
    EXPECT_TRUE(chain.chainstate().CoinsDB().GetCoin(second).has_value());
}

TEST_F(FlushStateTest, ZeroBestBlockWritesNoCoins)
{
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().CoinsTip().SetBestBlockHash(uint256{});
    }
    EXPECT_TRUE(Flush(FlushStateMode::FORCE_FLUSH));
    EXPECT_TRUE(chain.chainstate().CoinsDB().GetBestBlock().IsNull());
    EXPECT_EQ(CacheEntries(), 1u);
}

TEST_F(FlushStateTest, ResizeCoinsCaches)
{
    Chainstate& cs{chain.chainstate()};
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(Flush(FlushStateMode::NONE)); // sets the write time
    LogCapture log;
    const size_t tip{cs.m_coinstip_cache_bytes}, db{cs.m_coinsdb_cache_bytes};
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db));
    EXPECT_EQ(log.Count("resized"), 0u);
    EXPECT_FALSE(Written());

    // Growing flushes only if needed: nothing is due here.
    EXPECT_TRUE(cs.ResizeCoinsCaches(2 * tip, 3 << 20));
    EXPECT_FALSE(Written());
    EXPECT_EQ(CacheEntries(), 1u);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("] resized coinsdb cache to 3.0 MiB"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("] resized coinstip cache to 2.0 MiB"), std::string::npos) << log.lines()[1];
    EXPECT_EQ(cs.m_coinsdb_cache_bytes, size_t{3} << 20);

    // Shrinking empties the cache.
    EXPECT_TRUE(cs.ResizeCoinsCaches(tip, db));
    EXPECT_TRUE(Written());
    EXPECT_EQ(CacheEntries(), 0u);
}

TEST_F(FlushStateTest, LoneChainstateGetsTheWholeBudget)
{
    ChainstateManager& chainman{chain.chainman()};
    std::lock_guard lock{cs_main};
    chainman.m_total_coinstip_cache = 5 << 20;
    chainman.m_total_coinsdb_cache = 7 << 20;
    chainman.MaybeRebalanceCaches();
    EXPECT_EQ(chain.chainstate().m_coinstip_cache_bytes, size_t{5} << 20);
    EXPECT_EQ(chain.chainstate().m_coinsdb_cache_bytes, size_t{7} << 20);
}

TEST(PruneRangeTest, KeepsTheLast288Blocks)
{
    TestChain chain;
    Chainstate& cs{chain.chainstate()};
    std::lock_guard lock{cs_main};
    EXPECT_EQ(cs.GetPruneRange(100), (std::pair<int, int>{0, 0})); // only genesis
    CBlockIndex* tip{chain.Genesis()};
    std::vector<CBlockIndex*> entries{tip};
    for (int height = 1; height <= 300; ++height) {
        BlockValidationState state;
        ASSERT_TRUE(chain.chainman().AcceptBlockHeader(chain.MakeBlock(tip), state, &tip, /*min_pow_checked=*/true)) << state.ToString();
        entries.push_back(tip);
    }
    cs.m_chain.SetTipIndex(entries[200]);
    EXPECT_EQ(cs.GetPruneRange(100), (std::pair<int, int>{0, 0}));
    cs.m_chain.SetTipIndex(entries[300]);
    EXPECT_EQ(cs.GetPruneRange(100), (std::pair<int, int>{0, 12}));
    EXPECT_EQ(cs.GetPruneRange(5), (std::pair<int, int>{0, 5}));
}

} // namespace
