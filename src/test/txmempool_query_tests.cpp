// Lookups, graph queries, memory accounting, fee deltas and the unbroadcast set of the pool.
#include <txmempool.h>

#include <test/util/log_capture.h>
#include <random.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

using namespace mempool_test;

namespace {

// The largest value the type holds, so adding anything positive to it would overflow unless the
// sum saturates.
constexpr CAmount MAX_DELTA{std::numeric_limits<CAmount>::max()};

// Gives each test a fresh pool, together with helpers that read the same facts by a second route:
// the fee held by the graph, and totals worked out anew from the entries.
class MempoolQueries : public ::testing::Test
{
protected:
    PoolWithSignals fixture;
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;

    // Keeps the order of the entries, so comparing the result also checks the order in which the
    // pool returned them.
    std::vector<Txid> Txids(const CTxMemPool::Entries& entries) const
    {
        std::vector<Txid> txids;
        for (const CTxMemPoolEntry* entry : entries) txids.push_back(entry->GetTx().GetHash());
        return txids;
    }
    // The graph stores a fee of its own beside the entry's. Reading it shows whether a fee change
    // reached both places.
    CAmount GraphFee(const CTxMemPoolEntry& entry) { return pool.m_txgraph->GetIndividualFeerate(entry).fee; }
    // Compares the totals the pool keeps as it goes with totals recomputed from its content. The
    // number of deltas is passed in because a delta may belong to a transaction the pool does not
    // hold, so it cannot be counted from the entries.
    void ExpectAccounting()
    {
        const AccountingCheck check{Recompute(pool, pool.ListPriorityDeltas().size())};
        EXPECT_EQ(pool.DynamicMemoryUsage(), check.expected_usage);
        EXPECT_EQ(pool.GetTotalTxSize(), check.size_sum);
        EXPECT_EQ(pool.GetTotalFee(), check.fee_sum);
        EXPECT_EQ(pool.GetInnerUsage(), check.inner_sum);
    }
};

} // namespace

TEST_F(MempoolQueries, FindEntriesAndParentsAndChildren)
{
    // Three outputs, of which 0 and 2 get spent and 1 stays free for the negative lookup below.
    const auto parent{maker.Root(3)};
    const auto other{maker.Root()};
    // Spends two outputs of parent and one of other.
    const auto child{maker.Spend({COutPoint{parent->GetHash(), 2}, COutPoint{other->GetHash(), 0}, COutPoint{parent->GetHash(), 0}})};
    AddAll(pool, {parent, other, child});
    std::lock_guard lock{pool.m_pool_mutex};
    const Txid absent{maker.Root()->GetHash()};

    // All or nothing: a single absent id empties the whole result.
    EXPECT_TRUE(pool.FindEntriesAll({parent->GetHash(), absent, child->GetHash()}).empty());
    // Entries come back in the order asked, here with the child ahead of its parent.
    const auto all{pool.FindEntriesAll({child->GetHash(), parent->GetHash()})};
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->GetTx().GetHash(), child->GetHash());
    // Unlike FindEntriesAll, this skips the absent id and returns the rest.
    const auto set{pool.FindEntrySet({parent->GetHash(), absent, child->GetHash()})};
    EXPECT_EQ(set.size(), 2u);

    std::vector<Txid> parents{parent->GetHash(), other->GetHash()};
    std::sort(parents.begin(), parents.end());
    // Parents come in txid order, and a parent appears once even though the child spends two of
    // its outputs.
    EXPECT_EQ(Txids(pool.PoolParents(*pool.GetEntry(child->GetHash()))), parents);
    EXPECT_EQ(Txids(pool.PoolChildren(*pool.GetEntry(parent->GetHash()))), std::vector<Txid>{child->GetHash()});
    EXPECT_TRUE(pool.PoolChildren(*pool.GetEntry(child->GetHash())).empty());

    EXPECT_TRUE(pool.HasDescendantsInPool(parent->GetHash()));
    EXPECT_FALSE(pool.HasDescendantsInPool(child->GetHash()));
    EXPECT_FALSE(pool.HasDescendantsInPool(absent));
    EXPECT_TRUE(pool.IsSpent(COutPoint{parent->GetHash(), 2}));
    EXPECT_FALSE(pool.IsSpent(COutPoint{parent->GetHash(), 1}));
    // Compares addresses: the pool hands out the very transaction object that was added.
    EXPECT_EQ(pool.GetSpendingTx(COutPoint{other->GetHash(), 0}), child.get());
    // The entry counts as its own ancestor: the child, parent and other make 3.
    EXPECT_EQ(pool.AncestorCount(*pool.GetEntry(child->GetHash())), 3u);
    EXPECT_FALSE(pool.SpendsNoPoolOutputs(*child));
    EXPECT_TRUE(pool.SpendsNoPoolOutputs(*parent));

    // Starts from values that match no expected result, so an output left unwritten would show up.
    size_t ancestors{9}, cluster{9}, vsize{9};
    CAmount fees{9};
    pool.AncestryCounts(child->GetHash(), ancestors, cluster, &vsize, &fees);
    EXPECT_EQ(ancestors, 3u);
    EXPECT_EQ(cluster, 3u);
    // Three entries at the helper's default fee of 1,000 each.
    EXPECT_EQ(fees, 3000);
    // An absent id sets the outputs to zero and does not leave the results of the previous call in
    // place.
    pool.AncestryCounts(absent, ancestors, cluster, &vsize, &fees);
    EXPECT_EQ(ancestors + cluster + vsize, 0u);
    EXPECT_EQ(fees, 0);
}

TEST_F(MempoolQueries, ExistsByTxidAndWtxid)
{
    const auto plain{maker.Root()};
    const auto witness{maker.Root(2, true)};
    AddAll(pool, {plain, witness});
    // The lookups below mean something only if the two ids differ, so the test stops here if they
    // do not.
    ASSERT_NE(witness->GetHash().ToUint256(), witness->GetWitnessHash().ToUint256());

    EXPECT_TRUE(pool.exists(plain->GetWitnessHash()));
    // Without a witness both ids have the same bytes, so the wtxid read as a txid still finds the
    // transaction.
    EXPECT_TRUE(pool.exists(Txid::FromUint256(plain->GetWitnessHash().ToUint256())));
    EXPECT_TRUE(pool.exists(witness->GetWitnessHash()));
    // With a witness the type of the id decides which lookup is made: the bytes of a wtxid are not
    // found when passed as a txid.
    EXPECT_FALSE(pool.exists(Txid::FromUint256(witness->GetWitnessHash().ToUint256())));
    EXPECT_EQ(pool.get(plain->GetHash()), plain);
    EXPECT_EQ(pool.get(Txid::FromUint256(witness->GetWitnessHash().ToUint256())), nullptr);
    EXPECT_EQ(pool.size(), 2u);
}

TEST_F(MempoolQueries, MiningScoreAndClusterQueries)
{
    const auto chain{Chain(maker, 2)};
    const auto lone{maker.Root()};
    const auto absent{maker.Root()};
    AddAll(pool, {chain[0], chain[1], lone});

    // A strict order: nothing comes before itself, not even an absent transaction.
    EXPECT_FALSE(pool.CompareMiningScoreWithTopology(absent->GetWitnessHash(), absent->GetWitnessHash()));
    // An absent transaction sorts ahead of one in the pool, and the swapped call on the next line
    // has to disagree.
    EXPECT_TRUE(pool.CompareMiningScoreWithTopology(absent->GetWitnessHash(), lone->GetWitnessHash()));
    EXPECT_FALSE(pool.CompareMiningScoreWithTopology(lone->GetWitnessHash(), absent->GetWitnessHash()));
    // A parent is mined before its child.
    EXPECT_TRUE(pool.CompareMiningScoreWithTopology(chain[0]->GetWitnessHash(), chain[1]->GetWitnessHash()));
    EXPECT_FALSE(pool.CompareMiningScoreWithTopology(chain[1]->GetWitnessHash(), chain[0]->GetWitnessHash()));

    std::lock_guard lock{pool.m_pool_mutex};
    EXPECT_EQ(Txids(pool.ClusterOf(lone->GetHash())), std::vector<Txid>{lone->GetHash()});
    EXPECT_TRUE(pool.ClusterOf(absent->GetHash()).empty());
    // Asking for the child returns the whole cluster in mining order, so the parent comes first.
    EXPECT_EQ(Txids(pool.ClusterOf(chain[1]->GetHash())), (std::vector<Txid>{chain[0]->GetHash(), chain[1]->GetHash()}));
    EXPECT_EQ(EntryTransactions(pool.ClusterOf(chain[1]->GetHash())), chain);

    const auto it0{*pool.GetIter(chain[0]->GetHash())};
    const auto it1{*pool.GetIter(chain[1]->GetHash())};
    const auto it_lone{*pool.GetIter(lone->GetHash())};
    // Counts clusters and not entries: both ends of the chain share one, while the lone
    // transaction adds a second.
    EXPECT_EQ(pool.CountDistinctConflictClusters({it0, it1}), 1u);
    EXPECT_EQ(pool.CountDistinctConflictClusters({it0, it_lone}), 2u);

    CTxMemPool::setEntries descendants;
    // The starting entry is part of its own descendants here, whereas CalculateAncestors leaves it
    // out.
    pool.CollectDescendants(it0, descendants);
    EXPECT_EQ(descendants, (CTxMemPool::setEntries{it0, it1}));
    EXPECT_EQ(pool.CalculateAncestors(*it1), CTxMemPool::setEntries{it0});
    const EntryTotals totals{pool.DescendantTotals(*it0)};
    // The totals include the entry itself, so the fees are 2 × 1,000.
    EXPECT_EQ(totals.count, 2u);
    EXPECT_EQ(totals.fees, 2000);
    EXPECT_EQ(totals.vsize, it0->GetTxSize() + it1->GetTxSize());
    EXPECT_EQ(pool.GetIter(lone->GetWitnessHash()), it_lone);
    EXPECT_EQ(pool.GetIter(absent->GetHash()), std::nullopt);
}

TEST_F(MempoolQueries, SortedIteratorsFollowTheGraphsMainOrder)
{
    {
        std::lock_guard lock{pool.m_pool_mutex};
        EXPECT_TRUE(pool.GetSortedIterators().empty());
    }
    FastRandomContext rng{true};
    for (int i{0}; i < 20; ++i) {
        // Chain lengths cycle through 1 to 4, so 20 rounds give 50 entries.
        const auto chain{Chain(maker, 1 + i % 4)};
        AddAll(pool, chain, AddArgs{.fee = 100 + static_cast<CAmount>(rng.Below(5'000))});
        // Raising the last transaction of a chain lets it pay for its ancestors, so the main order
        // cannot be read off the single feerates.
        pool.PrioritiseTransaction(chain.back()->GetHash(), static_cast<CAmount>(rng.Below(3'000)));
    }
    std::lock_guard lock{pool.m_pool_mutex};
    std::vector<CTxMemPool::txiter> expected;
    for (auto it{pool.mapTx.begin()}; it != pool.mapTx.end(); ++it) expected.push_back(it);
    // Sorts independently with the graph's own comparison. That order leaves no ties between
    // different entries, so there is exactly one right result.
    std::sort(expected.begin(), expected.end(), [&](auto a, auto b) { return pool.m_txgraph->CompareMainOrder(*a, *b) < 0; });
    EXPECT_EQ(pool.GetSortedIterators(), expected);
    const auto all{pool.AllEntries()};
    ASSERT_EQ(all.size(), expected.size());
    EXPECT_EQ(all.front(), &*expected.front());
}

TEST_F(MempoolQueries, TimeIndexKeepsInsertionOrderForEqualTimes)
{
    const auto first{maker.Root()};
    const auto second{maker.Root()};
    const auto earlier{maker.Root()};
    Add(pool, first, AddArgs{.time = 50});
    Add(pool, second, AddArgs{.time = 50});
    Add(pool, earlier, AddArgs{.time = 10});
    std::lock_guard lock{pool.m_pool_mutex};
    std::vector<CTransactionRef> by_time;
    for (const CTxMemPoolEntry& entry : pool.mapTx.get<entry_time>()) by_time.push_back(entry.GetSharedTx());
    // The entry added last has the earliest time and moves to the front, while the two with time
    // 50 stay in the order they were added.
    EXPECT_EQ(by_time, (std::vector<CTransactionRef>{earlier, first, second}));
}

TEST_F(MempoolQueries, BuilderChunkWithoutBuilderOrChunk)
{
    AddAll(pool, {maker.Root()});
    std::lock_guard lock{pool.m_pool_mutex};
    // The null pointer is a marker: if it is still in front later, the call appends to the list
    // and does not clear it.
    CTxMemPool::Entries entries{nullptr};
    // With no builder set, the rate is zero and the list stays as it was.
    auto rate{pool.BuilderChunk(entries)};
    EXPECT_EQ(rate.fee, 0);
    EXPECT_EQ(rate.size, 0);
    EXPECT_EQ(entries.size(), 1u);

    pool.m_builder = pool.m_txgraph->GetBlockBuilder();
    rate = pool.BuilderChunk(entries);
    EXPECT_EQ(rate.fee, 1000);
    ASSERT_EQ(entries.size(), 2u);
    // The chunk is the one transaction, now behind the marker, and its size is measured in weight,
    // not in virtual bytes.
    EXPECT_EQ(rate.size, entries[1]->GetAdjustedWeight());
    // Accepts the current chunk. It was the only one, so the next call finds none and adds
    // nothing.
    pool.m_builder->Include();
    rate = pool.BuilderChunk(entries);
    EXPECT_EQ(rate.fee, 0);
    EXPECT_EQ(rate.size, 0);
    EXPECT_EQ(entries.size(), 2u);
    // Drops the builder while the lock is held, which returns the pool to the state
    // MiningOrderDiagram() insists on.
    pool.m_builder.reset();
}

TEST_F(MempoolQueries, CollectClustersCapsAt500Entries)
{
    std::vector<Txid> heads;
    // Ten clusters of 50.
    for (int c{0}; c < 10; ++c) {
        // Fifty stays below the limit of 64 transactions per cluster, so ten clusters are needed
        // to reach 500.
        const auto chain{Chain(maker, 50)};
        AddAll(pool, chain);
        // An id from the middle of the chain, so the cluster has to be found in both directions.
        heads.push_back(chain[25]->GetHash());
    }
    const auto lone{maker.Root()};
    AddAll(pool, {lone});
    std::lock_guard lock{pool.m_pool_mutex};
    std::vector<Txid> asked{heads};
    asked.push_back(heads[0]); // a cluster seen before adds nothing
    asked.push_back(maker.Root()->GetHash()); // absent
    const auto collected{pool.CollectClusters(asked)};
    // 10 × 50 = 500 is still allowed; neither the repeated id nor the absent one counts towards
    // it.
    ASSERT_EQ(collected.size(), 500u);
    EXPECT_EQ(collected.front()->GetTx().GetHash(), pool.ClusterOf(heads[0]).front()->GetTx().GetHash());
    asked.push_back(lone->GetHash());
    // One entry more makes 501, and the result is then empty instead of being cut to 500.
    EXPECT_TRUE(pool.CollectClusters(asked).empty());
}

TEST_F(MempoolQueries, AccountingFollowsEveryChange)
{
    ExpectAccounting();
    {
        std::lock_guard lock{pool.m_pool_mutex};
        // The diagram of an empty pool still has its starting point at zero fee and zero size.
        EXPECT_EQ(pool.MiningOrderDiagram(), std::vector<FeePerUnit<WeightTag>>{FeePerUnit<WeightTag>{}});
    }
    std::vector<CTransactionRef> txs;
    // Varies the number of outputs and the witness, so that sizes differ and a total that mixes up
    // two entries is noticed.
    for (int i{0}; i < 6; ++i) txs.push_back(maker.Root(1 + i % 3, i % 2 == 0));
    const auto chain{Chain(maker, 4)};
    AddAll(pool, txs);
    AddAll(pool, chain, AddArgs{.fee = 5000, .sigops = 200});
    ExpectAccounting();

    pool.PrioritiseTransaction(txs[1]->GetHash(), 777);
    // A delta without an entry: it adds to the deltas that the memory check takes into account but
    // changes no fee or size total.
    pool.PrioritiseTransaction(maker.Root()->GetHash(), 5);
    ExpectAccounting();
    {
        // Replace txs[2] by a transaction spending the same input.
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        // Both transactions spend the same input, so the old one is marked for removal in the same
        // changeset that stages the new one.
        changeset->MarkForRemoval(*pool.GetIter(txs[2]->GetHash()));
        changeset->StageEntry(maker.Spend({txs[2]->vin[0].prevout}, 1), 9000, 0, 1, 0, false, 0, {});
        changeset->Commit();
    }
    ExpectAccounting();
    {
        std::lock_guard lock{pool.m_pool_mutex};
        // txs[2] has already been replaced and has no iterator, so index 2 stands for txs[5]. None
        // of the five erased entries has children, which lets them go one by one. The chain and
        // the replacement remain.
        for (int i{0}; i < 5; ++i) pool.EraseEntry(*pool.GetIter(txs[i == 2 ? 5 : i]->GetHash()), MemPoolRemovalReason::EXPIRY);
    }
    ExpectAccounting();

    std::lock_guard lock{pool.m_pool_mutex};
    const auto diagram{pool.MiningOrderDiagram()};
    CAmount fees{0};
    int64_t weight{0};
    // The diagram counts modified fees and adjusted weights, so the sums must use these and not
    // the plain fee and size.
    for (const CTxMemPoolEntry* entry : pool.AllEntries()) {
        fees += entry->GetModifiedFee();
        weight += entry->GetAdjustedWeight();
    }
    // The points are running totals: the first is zero and the last covers the whole pool.
    EXPECT_EQ(diagram.front(), FeePerUnit<WeightTag>{});
    EXPECT_EQ(diagram.back().fee, fees);
    EXPECT_EQ(diagram.back().size, weight);
    // Making the diagram leaves no builder behind that would block the next one.
    EXPECT_FALSE(pool.m_builder);
}

TEST(MempoolQueriesDeathTest, DiagramWhileBuildingStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A builder is still active when the diagram is asked for. This happens in a child process, so
    // its end leaves the test program running.
    EXPECT_DEATH(
        {
            PoolWithSignals fixture;
            std::lock_guard lock{fixture.pool->m_pool_mutex};
            fixture.pool->m_builder = fixture.pool->m_txgraph->GetBlockBuilder();
            fixture.pool->MiningOrderDiagram();
        },
        "!m_builder");
}

TEST_F(MempoolQueries, PrioritiseSaturatesAndClampsTheModifiedFee)
{
    LogCapture capture;
    const auto tx{maker.Root()};
    // The reference stays usable throughout, as the fee is changed within the entry and not by
    // replacing it.
    const CTxMemPoolEntry& entry{Add(pool, tx)};
    const std::string txid{tx->GetHash().ToString()};

    pool.PrioritiseTransaction(tx->GetHash(), MAX_DELTA);
    ASSERT_EQ(pool.ListPriorityDeltas().size(), 1u);
    // The delta is stored in full, and only the modified fee is capped. A plain 1,000 + MAX_DELTA
    // would overflow.
    EXPECT_EQ(pool.ListPriorityDeltas()[0].delta, MAX_DELTA);
    EXPECT_EQ(pool.ListPriorityDeltas()[0].fee_with_delta, MAX_MONEY);
    EXPECT_EQ(entry.GetModifiedFee(), MAX_MONEY);
    EXPECT_EQ(GraphFee(entry), MAX_MONEY);
    EXPECT_EQ(capture.Count("PrioritiseTransaction: " + txid + " (in mempool) fee += 92233720368.54775807, new delta=92233720368.54775807"), 1u);
    // This delta is the modified fee minus the base fee of 1,000, so it reflects the cap and not
    // the stored number.
    EXPECT_EQ(pool.InfoForAll()[0].fee_delta, MAX_MONEY - 1000);

    // Cancels exactly because the stored delta was not cut down to MAX_MONEY. A sum of zero
    // removes the record, and the fee returns to its base of 1,000.
    pool.PrioritiseTransaction(tx->GetHash(), -MAX_DELTA);
    EXPECT_TRUE(pool.ListPriorityDeltas().empty());
    EXPECT_EQ(capture.Count("PrioritiseTransaction: " + txid + " (in mempool) delta cleared"), 1u);
    EXPECT_EQ(entry.GetModifiedFee(), 1000);
    EXPECT_EQ(GraphFee(entry), 1000);

    pool.PrioritiseTransaction(tx->GetHash(), MAX_DELTA);
    pool.PrioritiseTransaction(tx->GetHash(), 5);
    // Adding 5 at the top of the range stays there and does not wrap round to a negative delta.
    EXPECT_EQ(pool.ListPriorityDeltas()[0].delta, MAX_DELTA);
    EXPECT_EQ(entry.GetModifiedFee(), MAX_MONEY);
}

TEST_F(MempoolQueries, TwoSaturatedEntriesOfOneClusterKeepGraphSumsInRange)
{
    const auto chain{Chain(maker, 2)};
    AddAll(pool, chain);
    for (const auto& tx : chain) pool.PrioritiseTransaction(tx->GetHash(), MAX_DELTA);
    std::lock_guard lock{pool.m_pool_mutex};
    const auto diagram{pool.MiningOrderDiagram()};
    // Each entry is capped at MAX_MONEY, so the sum of two still fits. Two uncapped deltas would
    // overflow in the graph's totals.
    EXPECT_EQ(diagram.back().fee, 2 * MAX_MONEY);
}

TEST_F(MempoolQueries, DeltasOfAbsentTransactions)
{
    LogCapture capture;
    const auto later{maker.Root()};
    const auto other{maker.Root()};
    const std::string txid{later->GetHash().ToString()};
    pool.PrioritiseTransaction(later->GetHash(), 300);
    // The amount is printed without trailing zeros: 300 units at eight decimals are 0.00000300.
    EXPECT_EQ(capture.Count("PrioritiseTransaction: " + txid + " (not in mempool) fee += 0.000003, new delta=0.000003"), 1u);
    pool.PrioritiseTransaction(other->GetHash(), -20);
    // Deltas that add up to zero are forgotten for an absent transaction too.
    pool.PrioritiseTransaction(other->GetHash(), 20);
    EXPECT_EQ(capture.Count("PrioritiseTransaction: " + other->GetHash().ToString() + " (not in mempool) delta cleared"), 1u);
    // Set again so that the list below holds one delta with an entry and one without.
    pool.PrioritiseTransaction(other->GetHash(), 20);

    // Applied when staged.
    const CTxMemPoolEntry& entry{Add(pool, later)};
    // The waiting delta takes effect on entry: 1,000 + 300, in both the entry and the graph.
    EXPECT_EQ(entry.GetModifiedFee(), 1300);
    EXPECT_EQ(GraphFee(entry), 1300);

    const auto deltas{pool.ListPriorityDeltas()};
    ASSERT_EQ(deltas.size(), 2u);
    // The list is ordered by txid, not by the order in which the deltas were set.
    EXPECT_LT(deltas[0].txid, deltas[1].txid);
    for (const PriorityDeltaInfo& info : deltas) {
        const bool is_later{info.txid == later->GetHash()};
        EXPECT_EQ(info.in_pool, is_later);
        EXPECT_EQ(info.delta, is_later ? 300 : 20);
        // Without an entry there is no base fee to add to, so the field stays empty.
        EXPECT_EQ(info.fee_with_delta, is_later ? std::optional<CAmount>{1300} : std::nullopt);
    }
}

TEST_F(MempoolQueries, UnbroadcastSet)
{
    LogCapture capture;
    LogCategoryOn mempool_log{KXLog::MEMPOOL};
    const auto tx{maker.Root()};
    Add(pool, tx);
    // An id that is not in the pool is ignored, so the set holds pool transactions only.
    pool.RecordUnbroadcast(maker.Root()->GetHash());
    EXPECT_TRUE(pool.UnbroadcastTxids().empty());
    pool.RecordUnbroadcast(tx->GetHash());
    // Recording the same id twice keeps one record, and the single removal below clears it.
    pool.RecordUnbroadcast(tx->GetHash());
    EXPECT_EQ(pool.UnbroadcastTxids(), std::set<Txid>{tx->GetHash()});
    EXPECT_TRUE(pool.IsUnbroadcastTx(tx->GetHash()));
    EXPECT_FALSE(pool.IsUnbroadcastTx(maker.Root()->GetHash()));

    pool.RemoveUnbroadcastTx(maker.Root()->GetHash());
    // Removing an id that was not recorded does nothing and logs nothing.
    EXPECT_EQ(capture.Count("from set of unbroadcast txns"), 0u);
    pool.RemoveUnbroadcastTx(tx->GetHash());
    EXPECT_EQ(capture.Count("Removed " + tx->GetHash().ToString() + " from set of unbroadcast txns\n"), 1u);
    EXPECT_TRUE(pool.UnbroadcastTxids().empty());
    EXPECT_FALSE(pool.IsUnbroadcastTx(tx->GetHash()));
}
