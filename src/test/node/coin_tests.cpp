// Coin lookup across the active chain and the memory pool.
#include <node/coin.h>
#include <node/context.h>
#include <test/util/mempool_accept.h>

#include <gtest/gtest.h>

#include <map>

using namespace mempool_test;

namespace {

/** A node context that borrows the fixture's pool and manager, and gives them back before it goes. */
struct BorrowedContext {
    node::NodeContext node;
    // Only borrows: the fixture still owns both objects and has to outlive this context.
    explicit BorrowedContext(AcceptChain& f)
    {
        node.mempool.reset(f.pool.get());
        node.chainman.reset(&f.chain.chainman());
    }
    // The body runs before the members are destroyed. Without the releases, the node's smart
    // pointers would delete objects that the fixture deletes as well.
    ~BorrowedContext()
    {
        (void)node.mempool.release();
        (void)node.chainman.release();
    }
};

// Checks each field, because a caller's old coin must be replaced completely and not merely marked
// as spent.
void ExpectSpent(const Coin& coin)
{
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_EQ(coin.out.nValue, -1);
    EXPECT_TRUE(coin.out.scriptPubKey.empty());
    EXPECT_EQ(coin.nHeight, 0u);
    EXPECT_FALSE(coin.IsCoinBase());
}

TEST(FindCoinsTest, ChainAndPoolOutputs)
{
    AcceptChain f;
    const COutPoint confirmed{f.AddCoin(50'000)};
    // Each transaction leaves a fee of 10,000: the parent pays 90,000 out of 100,000, and the
    // child 30,000 out of 40,000.
    const CTransactionRef parent{MakeTransactionRef(SpendAnyone({f.AddCoin(100'000)}, {40'000, 50'000}))};
    const CTransactionRef child{MakeTransactionRef(SpendAnyone({COutPoint{parent->GetHash(), 0}}, {30'000}))};
    ASSERT_EQ(f.Accept(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(f.Accept(child).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // Spent in the chain, created by no pool transaction.
    const COutPoint chain_spent{parent->vin[0].prevout};
    {
        std::lock_guard lock{cs_main};
        // Comes after both acceptances, since the parent could not enter the pool without this
        // coin.
        f.CoinsTip().SpendOutput(chain_spent);
    }

    BorrowedContext context{f};
    std::map<COutPoint, Coin> coins;
    node::FindCoins(context.node, coins);
    EXPECT_TRUE(coins.empty());

    const COutPoint spent_by_child{parent->GetHash(), 0};
    const COutPoint unspent_pool{parent->GetHash(), 1};
    // The parent has two outputs, 0 and 1, so index 2 names one that does not exist.
    const COutPoint beyond{parent->GetHash(), 2};
    // Differs from the expected results in value, height and coinbase flag, so a field that the
    // lookup leaves alone is noticed.
    const Coin stale{CTxOut{7, TestChain::AnyoneCanSpendScript()}, 5, true};
    coins = {{confirmed, stale}, {chain_spent, stale}, {spent_by_child, stale}, {unspent_pool, stale}, {beyond, stale}};
    node::FindCoins(context.node, coins);

    EXPECT_EQ(coins.at(confirmed).out.nValue, 50'000);
    EXPECT_EQ(coins.at(confirmed).nHeight, 1u);
    ExpectSpent(coins.at(chain_spent));
    ExpectSpent(coins.at(beyond));
    // An output that another pool transaction already spends is still found, just like the unspent
    // one.
    for (const COutPoint& pool_output : {spent_by_child, unspent_pool}) {
        const Coin& coin{coins.at(pool_output)};
        EXPECT_EQ(coin.out, parent->vout[pool_output.n]);
        // Pool outputs have no block yet, so this marker stands in for a height.
        EXPECT_EQ(coin.nHeight, static_cast<uint32_t>(MEMPOOL_HEIGHT));
        EXPECT_FALSE(coin.IsCoinBase());
    }
}

TEST(FindCoinsDeathTest, ContextWithoutPoolOrManagerStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::map<COutPoint, Coin> coins;
    // With both pointers empty, the pool is the one reported, so it is checked first.
    EXPECT_DEATH(
        {
            const node::NodeContext node;
            node::FindCoins(node, coins);
        },
        "node.mempool");
    // With a pool present, the lookup gets as far as the missing manager.
    EXPECT_DEATH(
        {
            AcceptChain f;
            node::NodeContext node;
            node.mempool.reset(f.pool.get());
            node::FindCoins(node, coins);
        },
        "node.chainman");
}

} // namespace
