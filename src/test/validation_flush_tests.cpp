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

} // namespace
