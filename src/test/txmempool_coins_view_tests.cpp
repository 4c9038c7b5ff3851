// The coins view over the pool: temporary coins, then pool outputs, then the base view.
#include <txmempool.h>

#include <coins.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <map>

using namespace mempool_test;

namespace {

/** A base view that answers from a map and counts how often it was asked. */
class CountingBase : public CCoinsViewBacked
{
public:
    CountingBase() : CCoinsViewBacked{&CoinsViewEmpty::Get()} {}
    std::map<COutPoint, Coin> coins;
    mutable int asked{0};
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override
    {
        ++asked;
        const auto it{coins.find(outpoint)};
        return it == coins.end() ? std::nullopt : std::optional{it->second};
    }
};

class MempoolCoinsView : public ::testing::Test
{
protected:
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;
    CountingBase base;
    CCoinsViewMemPool view{&base, pool};
};

TEST_F(MempoolCoinsView, PoolOutputsBecomeServedCoins)
{
    const COutPoint funding{maker.FreshOutpoint()};
    base.coins[funding] = Coin{CTxOut{5000, CScript{} << OP_TRUE}, 100, true};
    const auto tx{maker.Spend({funding}, 2, false, 1234)};
    Add(pool, tx, AddArgs{});

    const COutPoint out1{tx->GetHash(), 1};
    for (int round{0}; round < 2; ++round) { // asked again: the same coin
        const auto coin{view.GetCoin(out1)};
        ASSERT_TRUE(coin);
        EXPECT_EQ(coin->nHeight, 2147483647u);
        EXPECT_FALSE(coin->IsCoinBase());
        EXPECT_EQ(coin->out, tx->vout[1]);
    }
    EXPECT_EQ(view.ServedOutpoints().size(), 1u);
    EXPECT_TRUE(view.ServedOutpoints().contains(out1));
    EXPECT_EQ(base.asked, 0);

    // Beyond the outputs: no coin, and the base is not asked.
    EXPECT_FALSE(view.GetCoin(COutPoint{tx->GetHash(), 2}));
    EXPECT_EQ(base.asked, 0);
    EXPECT_FALSE(view.ServedOutpoints().contains(COutPoint{tx->GetHash(), 2}));

    // The base coin a pool transaction spends is still shown.
    const auto spent{view.GetCoin(funding)};
    ASSERT_TRUE(spent);
    EXPECT_EQ(spent->nHeight, 100u);
    EXPECT_TRUE(spent->IsCoinBase());
    EXPECT_EQ(base.asked, 1);
    EXPECT_FALSE(view.GetCoin(maker.FreshOutpoint()));
    EXPECT_EQ(base.asked, 2);
}

TEST_F(MempoolCoinsView, TemporaryCoinsHidePoolAndBase)
{
    const auto in_pool{maker.Root(2)};
    Add(pool, in_pool, AddArgs{});
    // The base also has an output of the package transaction: the temporary coin wins.
    const auto package_tx{maker.Root(3)};
    base.coins[COutPoint{package_tx->GetHash(), 0}] = Coin{CTxOut{1, CScript{}}, 7, false};
    view.AddTemporaryCoins(package_tx);
    view.AddTemporaryCoins(package_tx); // twice: still one coin per output
    EXPECT_EQ(view.ServedOutpoints().size(), 3u);
    for (uint32_t n{0}; n < 3; ++n) {
        const auto coin{view.GetCoin(COutPoint{package_tx->GetHash(), n})};
        ASSERT_TRUE(coin);
        EXPECT_EQ(coin->out, package_tx->vout[n]);
        EXPECT_EQ(coin->nHeight, 2147483647u);
        EXPECT_FALSE(coin->IsCoinBase());
    }
    EXPECT_EQ(base.asked, 0);

    // Temporary coins for a pool transaction's outputs answer without the pool, even once it has left.
    view.AddTemporaryCoins(in_pool);
    EXPECT_EQ(view.ServedOutpoints().size(), 5u);
    {
        std::lock_guard lock{pool.m_pool_mutex};
        pool.removeForBlock({in_pool}, 1);
    }
    EXPECT_TRUE(view.GetCoin(COutPoint{in_pool->GetHash(), 0})); // from the temporary set, pool empty now

    view.ClearTemporaryCoins();
    EXPECT_TRUE(view.ServedOutpoints().empty());
    EXPECT_FALSE(view.GetCoin(COutPoint{in_pool->GetHash(), 0}));
    const auto from_base{view.GetCoin(COutPoint{package_tx->GetHash(), 0})};
    ASSERT_TRUE(from_base);
    EXPECT_EQ(from_base->nHeight, 7u);
}

TEST(MempoolCoinsViewDeathTest, NullBaseStops)
{
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    EXPECT_DEATH(CCoinsViewMemPool(nullptr, *fixture.pool), "in_view");
}

} // namespace
