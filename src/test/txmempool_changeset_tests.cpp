// Change sets, their commit and the pool's removals with the events they send.
#include <txmempool.h>

#include <chain.h>
#include <random.h>
#include <test/util/blocktree.h>
#include <test/util/log_capture.h>
#include <test/util/txmempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace mempool_test;

namespace {

// Sets the cluster count and leaves the other options at their defaults.
kernel::MemPoolOptions ClusterCountLimit(uint32_t count)
{
    kernel::MemPoolOptions opts;
    opts.limits.cluster_count = count;
    return opts;
}

class MempoolChanges : public ::testing::Test
{
protected:
    explicit MempoolChanges(kernel::MemPoolOptions opts = {}, bool with_signals = true) : fixture{opts, with_signals} {}

    // Members initialise in declaration order, so fixture has to stand before pool, which binds a
    // reference to the pool that fixture owns.
    PoolWithSignals fixture;
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;

    // Flushes before it hands out the recorder's own vector, so removals made so far are in it.
    // The reference is not a copy: events delivered later show up in it too.
    const std::vector<RemovalEvent>& Removed()
    {
        fixture.Flush();
        return fixture.recorder.removed;
    }
    // Looks at the events since the fixture was built, not since the last call, so a test that
    // removes for two different reasons fails here. Sorting makes the result independent of
    // removal order; compare it with SortedTxids.
    std::vector<Txid> RemovedTxids(const std::string& reason)
    {
        std::vector<Txid> txids;
        for (const RemovalEvent& event : Removed()) {
            // An ASSERT_ macro returns without a value and so cannot stand in a function that
            // returns a vector.
            EXPECT_EQ(event.reason, reason);
            txids.push_back(event.txid);
        }
        std::sort(txids.begin(), txids.end());
        return txids;
    }
    static std::vector<Txid> SortedTxids(const std::vector<CTransactionRef>& txs)
    {
        std::vector<Txid> txids;
        for (const auto& tx : txs) txids.push_back(tx->GetHash());
        std::sort(txids.begin(), txids.end());
        return txids;
    }
    // Dereferences the lookup result unchecked, so tx must be in the pool. A staged transaction
    // has to be reached through the iterator that Stage returns.
    CTxMemPool::txiter It(const CTransactionRef& tx) { return *pool.GetIter(tx->GetHash()); }
    // Varies just the transaction and its fee. The returned iterator is the handle for
    // StagedAncestors and for queries on the graph's staging level.
    CTxMemPool::txiter Stage(CTxMemPool::ChangeSet& changeset, const CTransactionRef& tx, CAmount fee = 1000)
    {
        return changeset.StageEntry(tx, fee, 0, 1, 0, false, 0, LockPoints{});
    }
};

// With a limit of three, a chain of three still fits and a fourth linked transaction is the first
// one too many.
class MempoolChangesSmallClusters : public MempoolChanges
{
protected:
    MempoolChangesSmallClusters() : MempoolChanges{ClusterCountLimit(3)} {}
};

/** What a destroyed change set must leave as it was. */
struct Snapshot {
    uint64_t size;
    uint64_t total_size;
    CAmount total_fee;
    /** The graph's own usage may change with work done on the main level meanwhile. */
    size_t usage_beside_graph;
    // Counted by the graph itself, beside the pool's own size, so an entry lost from one of the
    // two alone shows up as a difference.
    uint64_t main_count;
    bool operator==(const Snapshot&) const = default;
};

// Takes the lock itself even when the calling test already holds it on the same thread, which
// relies on m_pool_mutex being recursive.
Snapshot Take(CTxMemPool& pool)
{
    std::lock_guard lock{pool.m_pool_mutex};
    pool.m_txgraph->SanityCheck();
    // The values fill Snapshot by position, so their order must follow the order of its fields.
    // The graph's memory is subtracted because it may change without any change to the pool's
    // contents.
    return {pool.size(), pool.GetTotalTxSize(), pool.GetTotalFee(), pool.DynamicMemoryUsage() - pool.m_txgraph->GetMainMemoryUsage(),
            pool.m_txgraph->GetTransactionCount(TxGraph::Level::MAIN)};
}

} // namespace

TEST(MempoolChangesDeathTest, SecondChangeSetStops)
{
    // The threadsafe style runs the test binary anew for the dying statement instead of going on
    // from a bare fork, which matters when threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first change set is still alive when the second is opened, which is what trips the
    // assertion. The last argument is a regular expression matched against the error output of the
    // dying process.
    EXPECT_DEATH(
        {
            PoolWithSignals fixture;
            const auto first{fixture.pool->OpenChangeSet()};
            const auto second{fixture.pool->OpenChangeSet()};
        },
        "!m_change_set_open");
}

TEST_F(MempoolChangesSmallClusters, FitsClusterLimitsLinksPoolAndStagedParentsFirst)
{
    const auto chain{Chain(maker, 3)};
    Add(pool, chain[0]);
    std::lock_guard lock{pool.m_pool_mutex};
    {
        const auto changeset{pool.OpenChangeSet()};
        const auto child{Stage(*changeset, chain[1])};
        const auto grandchild{Stage(*changeset, chain[2])};
        // Staging alone does not link anything yet: the grandchild counts just itself.
        // FitsClusterLimits adds the links, after which the same query gives three: the
        // grandchild, the staged child and chain[0] from the pool.
        EXPECT_EQ(pool.m_txgraph->GetAncestors(*grandchild, TxGraph::Level::TOP).size(), 1u);
        EXPECT_TRUE(changeset->FitsClusterLimits());
        EXPECT_EQ(pool.m_txgraph->GetAncestors(*grandchild, TxGraph::Level::TOP).size(), 3u);
        // Unlike the graph's GetAncestors, StagedAncestors leaves out the entry asked about, so
        // the child has one ancestor and not two.
        EXPECT_EQ(changeset->StagedAncestors(child), CTxMemPool::setEntries{It(chain[0])});
        EXPECT_EQ(changeset->StagedTransactions(), (std::vector<CTransactionRef>{chain[1], chain[2]}));

        // A fourth transaction makes the cluster too big.
        Stage(*changeset, maker.Spend({COutPoint{chain[2]->GetHash(), 0}}));
        // One pool transaction and three staged ones make four against the limit of three. The
        // diagrams are refused for the same cause, with an error in place of a result.
        EXPECT_FALSE(changeset->FitsClusterLimits());
        const auto diagrams{changeset->ReplacementDiagrams()};
        ASSERT_FALSE(diagrams);
        EXPECT_EQ(util::ErrorString(diagrams).original, "cluster size limit exceeded");
        EXPECT_EQ(util::ErrorString(diagrams).translated, "cluster size limit exceeded");
    }
    // The scope above has closed the change set and dropped what it staged, so both transactions
    // are added from the start here.
    Add(pool, chain[1]);
    Add(pool, chain[2]);
    const Snapshot full{Take(pool)};
    EXPECT_FALSE(pool.CheckClusterLimitsFor(maker.Spend({COutPoint{chain[2]->GetHash(), 0}})));
    EXPECT_TRUE(pool.CheckClusterLimitsFor(maker.Root()));
    // The check is a question, not a change: after a yes as well as a no, counts, fees and memory
    // are as before and no staging level stays behind.
    EXPECT_EQ(Take(pool), full);
    EXPECT_FALSE(pool.m_txgraph->HaveStaging());
}

TEST_F(MempoolChangesSmallClusters, ClusterCheckLeavesOutWhatAReplacementEvicts)
{
    // A full cluster of three: each replacement below would make four beside what it evicts.
    const auto chain{Chain(maker, 3)};
    for (const auto& tx : chain) Add(pool, tx);
    const Snapshot full{Take(pool)};
    const COutPoint root_input{chain[0]->vin[0].prevout};
    // This is an output of chain[0], so a transaction that spends it conflicts with chain[1] and
    // also drives out chain[2], which descends from it.
    const COutPoint middle_input{chain[1]->vin[0].prevout};
    const COutPoint last_input{chain[2]->vin[0].prevout};
    const COutPoint unrelated_input{maker.FreshOutpoint()};
    struct Case {
        const char* name;
        std::vector<COutPoint> inputs;
        bool fits;
    };
    // The count is what stays of the three plus the newcomer. Replacing the last gives 2 + 1 = 3,
    // the middle 1 + 1 = 2, the root 0 + 1 = 1. The two children conflict with nothing, so they
    // give 3 + 1 = 4 and fail.
    const std::vector<Case> cases{
        {"the last replaced", {last_input}, true},
        {"the middle replaced, with the last", {middle_input}, true},
        {"the root replaced, with the whole cluster", {root_input}, true},
        {"the last replaced and an unrelated coin", {last_input, unrelated_input}, true},
        // Spending the last one's output and replacing nothing still makes four.
        {"a child of the last", {COutPoint{chain[2]->GetHash(), 1}}, false},
        {"a child of the middle beside it", {COutPoint{chain[1]->GetHash(), 1}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool.CheckClusterLimitsFor(maker.Spend(c.inputs)), c.fits) << c.name;
        EXPECT_EQ(Take(pool), full) << c.name;
        EXPECT_FALSE(pool.m_txgraph->HaveStaging()) << c.name;
    }
}

TEST_F(MempoolChanges, ReplacementDiagramsCompareMainAndStaging)
{
    const auto old_tx{maker.Root()};
    Add(pool, old_tx, AddArgs{.fee = 500});
    std::lock_guard lock{pool.m_pool_mutex};
    const auto changeset{pool.OpenChangeSet()};
    changeset->MarkForRemoval(It(old_tx));
    Stage(*changeset, maker.Spend({old_tx->vin[0].prevout}), 4000);
    const auto diagrams{changeset->ReplacementDiagrams()};
    ASSERT_TRUE(diagrams);
    // The first diagram is the main level, the second the staging level. Fees add up along a
    // diagram, so the last point holds the total: 500 with the old transaction, 4000 with its
    // replacement.
    EXPECT_EQ(diagrams->first.back().fee, 500);
    EXPECT_EQ(diagrams->second.back().fee, 4000);
}

TEST_F(MempoolChanges, DestroyedChangeSetLeavesPoolAsBefore)
{
    const auto chain{Chain(maker, 2)};
    AddAll(pool, chain);
    pool.PrioritiseTransaction(chain[0]->GetHash(), 100);
    const Snapshot before{Take(pool)};
    const auto fresh{maker.Root()};
    {
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        changeset->MarkForRemoval(It(chain[1]));
        Stage(*changeset, fresh);
        Stage(*changeset, maker.Spend({COutPoint{chain[1]->GetHash(), 1}}));
        // This call makes the change set link its staged entries, so its destruction has to undo
        // worked-on staging and not just an untouched list.
        EXPECT_TRUE(changeset->FitsClusterLimits());
        // TOP means the staging level while a change set is open, and chain[1] is already gone
        // there. On MAIN it never left, as the check after the scope shows.
        EXPECT_FALSE(pool.m_txgraph->Exists(*It(chain[1]), TxGraph::Level::TOP));
    }
    EXPECT_EQ(Take(pool), before);
    EXPECT_FALSE(pool.exists(fresh->GetHash()));
    EXPECT_FALSE(pool.m_txgraph->HaveStaging());
    EXPECT_TRUE(pool.m_txgraph->Exists(*It(chain[1]), TxGraph::Level::MAIN));
    EXPECT_EQ(pool.AncestorCount(*It(chain[1])), 2u);
    // Marking an entry for removal sends no event; a change set that is dropped without Commit
    // must stay silent.
    EXPECT_TRUE(Removed().empty());
    // The pool takes a new change set.
    Add(pool, fresh);
    EXPECT_TRUE(pool.exists(fresh->GetHash()));
}

TEST_F(MempoolChanges, SecondStagedAncestorsComesFromTheCache)
{
    const auto parent{maker.Root()};
    Add(pool, parent);
    // A unique_lock, because this thread has to let go of the mutex before the holder thread can
    // take it.
    std::unique_lock lock{pool.m_pool_mutex};
    const auto changeset{pool.OpenChangeSet()};
    const auto child{Stage(*changeset, maker.Spend({COutPoint{parent->GetHash(), 0}}))};
    // The first call runs under the lock and fills the cache that the second call is answered
    // from.
    const auto first{changeset->StagedAncestors(child)};
    lock.unlock();

    // Another thread holds the pool lock: only an answer from the cache can return.
    std::promise<void> locked, release;
    // Takes the mutex, reports that it has it, and keeps it until release is set.
    std::thread holder{[&] {
        std::lock_guard held{pool.m_pool_mutex};
        locked.set_value();
        release.get_future().wait();
    }};
    // Without this wait the second call could run before the holder has the mutex, and the test
    // would prove nothing.
    locked.get_future().wait();
    // Runs on a thread of its own, so a call that blocks on the mutex leaves this thread free to
    // time out and release the holder.
    auto second{std::async(std::launch::async, [&] { return changeset->StagedAncestors(child); })};
    const bool answered{second.wait_for(std::chrono::seconds{60}) == std::future_status::ready};
    // Comes before any check, so that the holder ends and second.get() can return even when the
    // answer did not come in time.
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(second.get(), first);
    EXPECT_EQ(first.size(), 1u);
}

TEST_F(MempoolChanges, CommitRemovesReplacedInTxidOrderBeforeLinking)
{
    const auto a{maker.Root()};
    const auto b{maker.Root()};
    AddAll(pool, {a, b});
    // Txids differ from run to run or with the maker's inputs, so the two are sorted here. Marking
    // the greater one first below makes the marking order the opposite of the expected event
    // order.
    const auto& greater{a->GetHash() < b->GetHash() ? b : a};
    const auto& smaller{a->GetHash() < b->GetHash() ? a : b};
    // Spends the inputs of both: the replaced entries' outpoints must not take its spent outpoints with them.
    const auto replacement{maker.Spend({a->vin[0].prevout, b->vin[0].prevout})};
    const uint64_t sequence_before{pool.CurrentSequence()};
    // Kept to show that Commit moves the staged entry into the pool without copying it: its
    // address must still be valid and the same afterwards.
    const CTxMemPoolEntry* staged_address;
    {
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        changeset->MarkForRemoval(It(greater));
        changeset->MarkForRemoval(It(smaller));
        staged_address = &*Stage(*changeset, replacement, 5000);
        changeset->Commit();
        EXPECT_EQ(changeset->StagedCount(), 0u);
        EXPECT_TRUE(changeset->Removals().empty());
    }
    const auto& events{Removed()};
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].txid, smaller->GetHash());
    EXPECT_EQ(events[1].txid, greater->GetHash());
    EXPECT_EQ(events[0].reason, "replaced");
    EXPECT_EQ(events[1].reason, "replaced");
    // Each removal takes one sequence number, beginning with the value that was current before the
    // commit.
    EXPECT_EQ(events[0].sequence, sequence_before);
    EXPECT_EQ(events[1].sequence, sequence_before + 1);

    std::lock_guard lock{pool.m_pool_mutex};
    EXPECT_EQ(pool.GetEntry(replacement->GetHash()), staged_address);
    EXPECT_TRUE(pool.m_txgraph->Exists(*staged_address, TxGraph::Level::MAIN));
    // Were the replacement linked first, erasing a and b afterwards would also erase the records
    // of the outpoints it shares with them.
    EXPECT_EQ(pool.GetSpendingTx(a->vin[0].prevout), replacement.get());
    EXPECT_EQ(pool.GetSpendingTx(b->vin[0].prevout), replacement.get());
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.GetTotalFee(), 5000);
}

TEST_F(MempoolChanges, CommitLogsWhenTheWorkBudgetRunsOut)
{
    LogCapture capture;
    LogCategoryOn mempool_log{KXLog::MEMPOOL};
    // Bipartite clusters (every child spends an output of every parent) with random fees need
    // more than one budget to become optimal.
    FastRandomContext rng{true};
    std::vector<CTransactionRef> txs;
    // Each cluster has 32 parents with 32 outputs each and 32 children. Child number n spends
    // output n of every parent, so no outpoint is spent twice and a cluster has 32 × 32 = 1024
    // dependencies.
    for (int cluster{0}; cluster < 10; ++cluster) {
        std::vector<CTransactionRef> parents;
        for (uint32_t i{0}; i < 32; ++i) parents.push_back(maker.Root(32));
        txs.insert(txs.end(), parents.begin(), parents.end());
        for (uint32_t child{0}; child < 32; ++child) {
            std::vector<COutPoint> inputs;
            for (const auto& parent : parents) inputs.emplace_back(parent->GetHash(), child);
            txs.push_back(maker.Spend(inputs, 1));
        }
    }
    {
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        for (const auto& tx : txs) Stage(*changeset, tx, 100 + static_cast<CAmount>(rng.Below(100'000)));
        changeset->Commit();
    }
    // The message belongs to the commit as a whole, so it comes once and not once for each of the
    // ten clusters.
    EXPECT_EQ(capture.Count("[mempool] Mempool in non-optimal ordering after addition(s)."), 1u);
}

TEST_F(MempoolChanges, EraseEntryKeepsIndexesAndDeltas)
{
    LogCapture capture;
    LogCategoryOn mempool_log{KXLog::MEMPOOL};
    std::vector<CTransactionRef> txs;
    for (int i{0}; i < 10; ++i) txs.push_back(maker.Root());
    AddAll(pool, txs);
    pool.RecordUnbroadcast(txs[0]->GetHash());
    pool.PrioritiseTransaction(txs[1]->GetHash(), 50);
    // A vector that doubles goes through 1, 2, 4 and 8 to 16 slots for ten entries. The capacities
    // expected below start from that number, so the test stops here if growth differs.
    ASSERT_EQ(pool.RandomOrderCapacity(), 16u);
    std::lock_guard lock{pool.m_pool_mutex};
    const uint64_t updated{pool.TransactionsUpdatedCount()};

    pool.EraseEntry(It(txs[0]), MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(capture.Count("Removed " + txs[0]->GetHash().ToString() + " from set of unbroadcast txns before confirmation that txn was sent out"), 1u);
    pool.EraseEntry(It(txs[1]), MemPoolRemovalReason::EXPIRY);
    // Still one line in total: txs[1] was not in the unbroadcast set, so its removal logs nothing
    // of the kind.
    EXPECT_EQ(capture.Count("from set of unbroadcast txns"), 1u);
    EXPECT_EQ(pool.TransactionsUpdatedCount(), updated + 2);
    ASSERT_EQ(pool.ListPriorityDeltas().size(), 1u);
    // The delta given by PrioritiseTransaction outlives an entry that expires; it is just listed
    // as no longer in the pool.
    EXPECT_FALSE(pool.ListPriorityDeltas()[0].in_pool);

    // 8 left in 16 slots; the seventh removal makes 2 × 7 < 16 and the vector shrinks to fit.
    pool.EraseEntry(It(txs[2]), MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(pool.RandomOrderCapacity(), 7u);
    // Six more removals take seven entries to one. With 7 slots, 6, 5 and 4 entries are kept as
    // they are; at three, 2 × 3 < 7 shrinks to 3 slots. Two entries stay within them, and at one,
    // 2 × 1 < 3 shrinks to 1.
    for (int i{3}; i < 9; ++i) pool.EraseEntry(It(txs[i]), MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(pool.RandomOrderCapacity(), 1u);
    pool.EraseEntry(It(txs[9]), MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.SpentOutpointCount(), 0u);
    EXPECT_EQ(pool.GetTotalTxSize(), 0u);
    EXPECT_EQ(pool.GetInnerUsage(), 0u);
    EXPECT_EQ(pool.m_txgraph->GetTransactionCount(TxGraph::Level::MAIN), 0u);
    EXPECT_EQ(Removed().size(), 10u);
}

TEST_F(MempoolChanges, RemoveForBlockOnEmptyPoolStillNotifies)
{
    // The rolling fee time is taken from the clock, so the clock is fixed to compare it exactly.
    // Mock time is global, hence the reset to zero at the end, which brings back the real clock.
    SetMockTime(std::chrono::seconds{1'700'000'000});
    std::lock_guard lock{pool.m_pool_mutex};
    EXPECT_FALSE(pool.GetBlockSinceBump());
    pool.removeForBlock({maker.Root()}, 7);
    fixture.Flush();
    ASSERT_EQ(fixture.recorder.blocks.size(), 1u);
    EXPECT_TRUE(fixture.recorder.blocks[0].first.empty());
    EXPECT_EQ(fixture.recorder.blocks[0].second, 7u);
    EXPECT_TRUE(pool.GetBlockSinceBump());
    EXPECT_EQ(pool.GetRollingFeeTime(), 1'700'000'000);
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(MempoolChanges, RemoveForBlockListsConfirmedAndRemovesConflicts)
{
    const auto confirmed{maker.Root()};
    const auto chain{Chain(maker, 3)};
    // Height 5 differs from the block's height 9, so the check on txHeight below can tell the
    // entry's height from the block's.
    Add(pool, confirmed, AddArgs{.fee = 1234, .height = 5});
    AddAll(pool, chain);
    // The block's second transaction double-spends chain[0]'s input.
    const auto block_tx{maker.Spend({chain[0]->vin[0].prevout})};
    // One delta is for a block transaction that was never in the pool, the other for an entry that
    // the block drives out. Both must be gone after removeForBlock.
    pool.PrioritiseTransaction(block_tx->GetHash(), 10);
    pool.PrioritiseTransaction(chain[0]->GetHash(), 10);
    const int64_t vsize{pool.GetEntry(confirmed->GetHash())->GetTxSize()};

    std::lock_guard lock{pool.m_pool_mutex};
    pool.removeForBlock({confirmed, block_tx}, 9);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(pool.ListPriorityDeltas().empty());
    // The confirmed transaction must not appear here: it is reported through the block event
    // instead. This call also flushes, so recorder.blocks can be read next.
    EXPECT_EQ(RemovedTxids("conflict"), SortedTxids(chain));
    ASSERT_EQ(fixture.recorder.blocks.size(), 1u);
    const auto& [list, height]{fixture.recorder.blocks[0]};
    EXPECT_EQ(height, 9u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_tx, confirmed);
    EXPECT_EQ(list[0].m_fee, 1234);
    EXPECT_EQ(list[0].m_virtual_transaction_size, vsize);
    EXPECT_EQ(list[0].txHeight, 5u);
}

TEST_F(MempoolChanges, EraseRecursiveOfAnAbsentTransactionRemovesItsSpenders)
{
    const auto absent{maker.Root(3)};
    // Spends two outputs of the absent transaction and so can be found twice, but must be removed
    // and reported once.
    const auto child_a{maker.Spend({COutPoint{absent->GetHash(), 0}, COutPoint{absent->GetHash(), 2}})};
    const auto child_b{maker.Spend({COutPoint{absent->GetHash(), 1}})};
    const auto grandchild{maker.Spend({COutPoint{child_a->GetHash(), 0}})};
    const auto unrelated{maker.Root()};
    AddAll(pool, {child_a, child_b, grandchild, unrelated});
    std::lock_guard lock{pool.m_pool_mutex};
    pool.EraseRecursive(*absent, MemPoolRemovalReason::REORG);
    EXPECT_EQ(RemovedTxids("reorg"), SortedTxids({child_a, child_b, grandchild}));
    EXPECT_EQ(pool.size(), 1u);

    // A present one goes with its descendants.
    const auto chain{Chain(maker, 2)};
    AddAll(pool, chain);
    pool.EraseRecursive(*chain[0], MemPoolRemovalReason::REORG);
    EXPECT_EQ(pool.size(), 1u);
}

TEST_F(MempoolChanges, RemoveForReorgRemovesHitsWithDescendants)
{
    TestBlockTree tree;
    CBlockIndex* tip{tree.Extend(tree.Add(nullptr, 0, 0x207fffff), 3)};
    CChain chain;
    chain.SetTipIndex(tip);
    const auto txs{Chain(maker, 3)};
    const auto other{maker.Root()};
    AddAll(pool, txs);
    // The lock points refer to the block at height 2, which is on the chain ending at height 3, so
    // they are still valid and this entry can stay.
    Add(pool, other, AddArgs{.lock_points = LockPoints{.height = 2, .time = 0, .maxInputBlock = tip->pprev}});
    std::lock_guard lock{pool.m_pool_mutex};
    // The filter hits txs[1] alone; txs[2] goes because it descends from it. txs[0] and the
    // unrelated transaction make up the two that stay.
    pool.removeForReorg(chain, [&](CTxMemPool::txiter it) { return it->GetTx().GetHash() == txs[1]->GetHash(); });
    EXPECT_EQ(RemovedTxids("reorg"), SortedTxids({txs[1], txs[2]}));
    EXPECT_EQ(pool.size(), 2u);
}

TEST(MempoolChangesDeathTest, RemoveForReorgStopsOnStaleLockPoints)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The entry's lock points name a block on a side branch from genesis that the chain does not
    // contain. The filter selects nothing, so the check must also cover entries that stay.
    // Parentheses in the pattern are escaped to match literally.
    EXPECT_DEATH(
        {
            TestBlockTree tree;
            CBlockIndex* genesis{tree.Add(nullptr, 0, 0x207fffff)};
            CBlockIndex* side{tree.Extend(genesis, 2)};
            CChain chain;
            chain.SetTipIndex(tree.Extend(genesis, 3));
            PoolWithSignals fixture;
            TxMaker maker;
            Add(*fixture.pool, maker.Root(), AddArgs{.lock_points = LockPoints{.height = 2, .time = 0, .maxInputBlock = side}});
            std::lock_guard lock{fixture.pool->m_pool_mutex};
            fixture.pool->removeForReorg(chain, [](CTxMemPool::txiter) { return false; });
        },
        "TestLockPointValidity\\(chain, it->GetLockPoints\\(\\)\\)");
}

TEST_F(MempoolChanges, RelinkLinksReaddedParentsToTheirSpenders)
{
    const auto parent{maker.Root()};
    const auto child{maker.Spend({COutPoint{parent->GetHash(), 0}})};
    Add(pool, child);
    Add(pool, parent);
    std::lock_guard lock{pool.m_pool_mutex};
    // The child came first, and adding the parent later does not link the two by itself, so the
    // child counts just itself until RelinkReaddedTransactions runs.
    EXPECT_EQ(pool.AncestorCount(*It(child)), 1u);
    // The second txid is not in the pool and must be passed over without effect.
    pool.RelinkReaddedTransactions({parent->GetHash(), maker.Root()->GetHash()});
    EXPECT_EQ(pool.AncestorCount(*It(child)), 2u);
    EXPECT_TRUE(Removed().empty());
}

TEST_F(MempoolChangesSmallClusters, RelinkTrimsAnOversizedCluster)
{
    const auto parent{maker.Root()};
    const auto child_a{maker.Spend({COutPoint{parent->GetHash(), 0}})};
    const auto child_b{maker.Spend({COutPoint{parent->GetHash(), 1}})};
    const auto grandchild{maker.Spend({COutPoint{child_a->GetHash(), 0}})};
    AddAll(pool, {child_a, child_b, grandchild});
    Add(pool, parent);
    std::lock_guard lock{pool.m_pool_mutex};
    // Before this call the largest cluster is child_a with its grandchild. Linking the parent to
    // both spenders joins all four, one above the limit of three, so something has to go.
    pool.RelinkReaddedTransactions({parent->GetHash()});
    EXPECT_FALSE(pool.m_txgraph->IsOversized(TxGraph::Level::MAIN));
    EXPECT_LE(pool.size(), 3u);
    // Which transactions are trimmed is left open; the count of events must match however many
    // went.
    EXPECT_EQ(Removed().size(), 4u - pool.size());
    for (const RemovalEvent& event : Removed()) EXPECT_EQ(event.reason, "sizelimit");
    ASSERT_TRUE(pool.exists(parent->GetHash()));
    for (const auto& spender : {child_a, child_b}) {
        if (pool.exists(spender->GetHash())) {
            // A surviving spender must have been linked as well, and counts itself and the parent.
            EXPECT_EQ(pool.AncestorCount(*It(spender)), 2u);
        }
    }
}

class MempoolWithoutSignals : public MempoolChanges
{
protected:
    MempoolWithoutSignals() : MempoolChanges{{}, false} {}
};

// Repeats the operations that send replacement, conflict and block events in the tests above, on a
// pool built without signals. The pool itself must still change.
TEST_F(MempoolWithoutSignals, SendsNothing)
{
    const auto chain{Chain(maker, 2)};
    const auto replaced{maker.Root()};
    AddAll(pool, {chain[0], chain[1], replaced});
    std::lock_guard lock{pool.m_pool_mutex};
    {
        const auto changeset{pool.OpenChangeSet()};
        changeset->MarkForRemoval(It(replaced));
        Stage(*changeset, maker.Spend({replaced->vin[0].prevout}));
        changeset->Commit();
    }
    // Confirms chain[0] and double-spends the input of chain[1], so both leave and the committed
    // replacement is the one entry left.
    pool.removeForBlock({chain[0], maker.Spend({chain[1]->vin[0].prevout})}, 3);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(Removed().empty());
    EXPECT_TRUE(fixture.recorder.blocks.empty());
}
