// The reorganisation queue: reverse append per block, eviction from the front, usage formula.
#include <kernel/disconnected_transactions.h>

#include <coins.h>
#include <kernel/mempool_entry.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <list>
#include <vector>

using namespace mempool_test;

namespace {

std::vector<Txid> Ids(const auto& txs)
{
    std::vector<Txid> ids;
    for (const CTransactionRef& tx : txs) ids.push_back(tx->GetHash());
    return ids;
}

/**
 * What the queue's usage holds beyond its transactions and nodes: the map's bucket array, whose
 * length is the standard library's choice. It must be a heap allocation's size.
 */
size_t BucketPart(const DisconnectedBlockTransactions& queue, const std::list<CTransactionRef>& queued)
{
    size_t inner{0};
    for (const CTransactionRef& tx : queued) inner += TransactionMemoryUsage(*tx);
    const size_t rest{queue.MemoryUsage() - inner - (48 + 64) * queued.size()};
    EXPECT_EQ(rest % 16, 0u);
    EXPECT_GE(rest, HeapAllocationUsage(8));
    return rest;
}

class DisconnectedTransactions : public ::testing::Test
{
protected:
    TxMaker maker;
    std::vector<CTransactionRef> Block(size_t n)
    {
        std::vector<CTransactionRef> txs;
        for (size_t i{0}; i < n; ++i) txs.push_back(maker.Root());
        return txs;
    }
};

TEST_F(DisconnectedTransactions, BlocksQueueInReverseAndReadBackInChainOrder)
{
    DisconnectedBlockTransactions queue{20'000'000};
    const auto upper{Block(2)}; // block h + 1 = [a, b]
    const auto lower{Block(2)}; // block h = [c, d]
    EXPECT_TRUE(queue.AddFromBlock(upper).empty());
    EXPECT_TRUE(queue.AddFromBlock(lower).empty());
    queue.DropBlockTransactions(Block(3)); // none queued: nothing changes
    const std::list<CTransactionRef> queued{upper[1], upper[0], lower[1], lower[0]};
    const size_t buckets{BucketPart(queue, queued)};
    auto all{queue.TakeAll()};
    EXPECT_EQ(Ids(all), Ids(queued));
    const std::vector<CTransactionRef> back_to_front{all.rbegin(), all.rend()};
    EXPECT_EQ(Ids(back_to_front), (std::vector{lower[0]->GetHash(), lower[1]->GetHash(), upper[0]->GetHash(), upper[1]->GetHash()}));
    EXPECT_GT(buckets, 0u);
    EXPECT_EQ(queue.MemoryUsage(), 0u); // the map's bucket array went as well
    EXPECT_TRUE(queue.TakeAll().empty());
}

TEST_F(DisconnectedTransactions, UsageFollowsTheFormulaAfterEveryStep)
{
    DisconnectedBlockTransactions queue{20'000'000};
    EXPECT_EQ(queue.MemoryUsage(), 0u);
    const auto first{Block(5)};
    queue.AddFromBlock(first);
    std::list<CTransactionRef> model{first.rbegin(), first.rend()};
    const size_t buckets{BucketPart(queue, model)};
    queue.DropBlockTransactions({first[1], first[3]});
    model.remove(first[1]);
    model.remove(first[3]);
    EXPECT_EQ(BucketPart(queue, model), buckets);
    const auto second{Block(40)};
    queue.AddFromBlock(second);
    model.insert(model.end(), second.rbegin(), second.rend());
    EXPECT_GT(BucketPart(queue, model), buckets); // the reserve grew the array
    queue.Clear();
    EXPECT_EQ(queue.MemoryUsage(), 0u);
}

TEST_F(DisconnectedTransactions, EvictsFromTheFrontInEvictionOrder)
{
    const auto one{Block(1)};
    const size_t per_tx{TransactionMemoryUsage(*one[0]) + 112};
    // Room for about three transactions besides the bucket array.
    DisconnectedBlockTransactions queue{3 * per_tx + 300};
    EXPECT_TRUE(queue.AddFromBlock(one).empty());
    const auto next{Block(4)}; // queued as next[3], next[2], next[1], next[0]
    const auto evicted{queue.AddFromBlock(next)};
    ASSERT_FALSE(evicted.empty());
    const std::vector<CTransactionRef> expected_order{one[0], next[3], next[2], next[1], next[0]};
    EXPECT_EQ(Ids(evicted), Ids(std::vector(expected_order.begin(), expected_order.begin() + evicted.size())));
    EXPECT_LE(queue.MemoryUsage(), 3 * per_tx + 300);
    // An empty block evicts nothing while the queue is within its bound.
    EXPECT_TRUE(queue.AddFromBlock({}).empty());
    queue.Clear();

    // A bound below one transaction: the whole block leaves, lower-placed (earlier) transactions last.
    DisconnectedBlockTransactions tiny{0};
    const auto pair{Block(2)};
    EXPECT_EQ(Ids(tiny.AddFromBlock(pair)), (std::vector{pair[1]->GetHash(), pair[0]->GetHash()}));
    EXPECT_TRUE(tiny.AddFromBlock({}).empty()); // empty queue: nothing to evict
}

TEST_F(DisconnectedTransactions, EmptyBlockEvictsOnlyWhenAlreadyOver)
{
    const auto txs{Block(3)};
    DisconnectedBlockTransactions probe{20'000'000};
    probe.AddFromBlock(txs);
    probe.AddFromBlock({}); // its reserve may grow the bucket array
    const size_t full{probe.MemoryUsage()};
    probe.Clear();
    // Just fits: nothing leaves, with or without a further empty block.
    DisconnectedBlockTransactions queue{full};
    EXPECT_TRUE(queue.AddFromBlock(txs).empty());
    EXPECT_TRUE(queue.AddFromBlock({}).empty());
    queue.Clear();
}

TEST(DisconnectedTransactionsDeathTest, DuplicateOrDestroyedNonEmptyStops)
{
    TxMaker maker;
    const auto tx{maker.Root()};
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions queue{20'000'000};
            queue.AddFromBlock({tx, tx});
        },
        "inserted");
    EXPECT_DEATH({ DisconnectedBlockTransactions queue{20'000'000}; queue.AddFromBlock({tx}); }, "queuedTx.empty\\(\\)");
}

} // namespace
