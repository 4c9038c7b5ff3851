/*
 * Exercises a transaction graph through small pools with known fees and sizes, then through a long
 * random run checked against a simple model. Each fixed scenario adds transactions, queues
 * dependencies or removals, and compares the answers with hand-computed ids, rates and byte
 * counts. Dependencies and removals take effect lazily, so the order of queries within a test
 * matters: a query can apply queued changes or linearize a cluster, and so alter what the next
 * memory or work check sees. SanityCheck runs between steps to test the graph's internal
 * consistency at that point.
 */
#include <txgraph.h>

#include <test/util/txgraph_pool.h>

#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {
using namespace txgraph_test;

TEST(TxGraph, OversizedTransactionIsSingletonUntilRemoved)
{
    // The limits are 64 transactions and a total size of 100 per cluster, so the size of 101 alone
    // makes the level oversized, without any dependency.
    Pool pool{MakeGraph(64, 100)};
    Tx& small{pool.Add(10, 50)};
    Tx& big{pool.Add(10, 101)};
    EXPECT_TRUE(pool.graph->IsOversized(TOP));
    EXPECT_TRUE(pool.graph->IsOversized(MAIN));
    EXPECT_EQ(pool.graph->GetTransactionCount(MAIN), 2u);
    // An oversized transaction still answers queries as a singleton of its own.
    EXPECT_EQ(Ids(pool.graph->GetCluster(big, TOP)), std::vector<int>{1});
    pool.graph->SanityCheck();
    pool.graph->RemoveTransaction(big);
    EXPECT_FALSE(pool.graph->IsOversized(TOP));
    EXPECT_FALSE(pool.graph->Exists(big, TOP));
    EXPECT_TRUE(pool.graph->Exists(small, TOP));
    pool.graph->SanityCheck();
}

TEST(TxGraph, DependenciesOverTheLimitStayQueued)
{
    // At most two transactions may share a cluster, so the chain a, b, c is one too many.
    Pool pool{MakeGraph(2)};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(1, 10)};
    Tx& c{pool.Add(1, 10)};
    pool.graph->AddDependency(a, b);
    pool.graph->AddDependency(b, c);
    EXPECT_TRUE(pool.graph->IsOversized(TOP));
    // No queued dependency is applied while the level is oversized, not even a to b, which would
    // fit the limit by itself. That is why c has only itself as ancestor and the three
    // transactions count as three clusters.
    EXPECT_EQ(SortedIds(pool.graph->GetAncestors(c, TOP)), std::vector<int>{2});
    EXPECT_EQ(Ids(pool.graph->GetCluster(b, TOP)), std::vector<int>{1});
    const TxGraph::Ref* all[]{&a, &b, &c};
    EXPECT_EQ(pool.graph->CountDistinctClusters(all, TOP), 3u);
    pool.graph->SanityCheck();
    // Removing the middle transaction brings the level back within the limits.
    pool.graph->RemoveTransaction(b);
    EXPECT_FALSE(pool.graph->IsOversized(TOP));
    // Both queued dependencies involved b and went away with it, so a and c stay apart. The array
    // still holds b, but a removed transaction adds no cluster: 2, not 3.
    EXPECT_EQ(pool.graph->CountDistinctClusters(all, TOP), 2u);
    pool.graph->SanityCheck();
}

TEST(TxGraph, IgnoresDependenciesOnInvalidRefs)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(1, 10)};
    Tx unlinked;
    // Each of these calls must be ignored rather than stop the process: a transaction depending on
    // itself, then an unlinked Ref as child and as parent. If one were kept, a's cluster below
    // would hold more than id 0.
    pool.graph->AddDependency(a, a);
    pool.graph->AddDependency(a, unlinked);
    pool.graph->AddDependency(unlinked, b);
    pool.graph->RemoveTransaction(b);
    pool.graph->AddDependency(a, b); // b no longer visible
    const TxGraph::Ref* all[]{&a, &b};
    EXPECT_EQ(pool.graph->CountDistinctClusters(all, TOP), 1u);
    EXPECT_EQ(Ids(pool.graph->GetCluster(a, TOP)), std::vector<int>{0});
    EXPECT_FALSE(pool.graph->IsOversized(TOP));
    pool.graph->SanityCheck();
}

TEST(TxGraph, MergeKeepsOrderOfLargestClusterThenOthers)
{
    Pool pool{MakeGraph()};
    // Cluster X = {0, 1} (chain), then singleton 2; joining them keeps X's order first.
    Tx& x0{pool.Add(5, 10)};
    Tx& x1{pool.Add(5, 10)};
    Tx& s{pool.Add(1, 10)};
    pool.graph->AddDependency(x0, x1);
    // This query has to come before mid is added. It applies x0 to x1 now, so their cluster gets
    // an older sequence than mid's. Without it all three would still be singletons when the last
    // dependency is applied, and the merged cluster would be new and sort after mid.
    EXPECT_EQ(Ids(pool.graph->GetCluster(x0, TOP)), (std::vector<int>{0, 1}));
    Tx& mid{pool.Add(1, 10)};
    pool.graph->AddDependency(x1, s);
    EXPECT_EQ(Ids(pool.graph->GetCluster(s, TOP)), (std::vector<int>{0, 1, 2}));
    // The merge kept the two-transaction cluster (and its sequence, older than mid's singleton).
    const TxGraph::Ref* refs[]{&mid, &s};
    // mid comes first in the array but has id 3 and the younger cluster, so it is listed last. The
    // result follows cluster sequence, not the order of the arguments.
    EXPECT_EQ(Ids(pool.graph->GetAncestorsUnion(refs, TOP)), (std::vector<int>{0, 1, 2, 3}));
    pool.graph->SanityCheck();
}

// Builds a diamond, a above b and c, both above d, plus an unconnected transaction with a much
// higher fee. Members are initialized in declaration order, so pool must stay first, and the order
// of the others fixes the ids that the tests expect: a to d are 0 to 3 and other is 4.
struct TxGraphDiamond : ::testing::Test {
    Pool pool{MakeGraph()};
    Tx* a{&pool.Add(1, 10)};
    Tx* b{&pool.Add(2, 10)};
    Tx* c{&pool.Add(3, 10)};
    Tx* d{&pool.Add(4, 10)};
    Tx* other{&pool.Add(100, 10)};
    void SetUp() override
    {
        pool.graph->AddDependency(*a, *b);
        pool.graph->AddDependency(*a, *c);
        pool.graph->AddDependency(*b, *d);
        pool.graph->AddDependency(*c, *d);
    }
};

TEST_F(TxGraphDiamond, AnswersAncestorsDescendantsAndClusters)
{
    EXPECT_EQ(SortedIds(pool.graph->GetAncestors(*d, TOP)), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(SortedIds(pool.graph->GetDescendants(*a, TOP)), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(SortedIds(pool.graph->GetAncestors(*b, MAIN)), (std::vector<int>{0, 1}));
    EXPECT_EQ(SortedIds(pool.graph->GetDescendants(*c, MAIN)), (std::vector<int>{2, 3}));
    const auto cluster{Ids(pool.graph->GetCluster(*c, TOP))};
    // A fatal assertion, because front and back below would be undefined on an empty vector.
    ASSERT_EQ(cluster.size(), 4u);
    // The parent of all must come first and the child of all last; the order of b and c between
    // them is left open here.
    EXPECT_EQ(cluster.front(), 0);
    EXPECT_EQ(cluster.back(), 3);
    // Unions list each Ref once, clusters in sequence order: four singletons do not fit into one of
    // them, so the diamond is a new cluster, created after `other`.
    const TxGraph::Ref* refs[]{d, b, other, c};
    EXPECT_EQ(Ids(pool.graph->GetAncestorsUnion(refs, TOP)), (std::vector<int>{4, 0, 1, 2, 3}));
    // Here d gives {3}, b gives {1, 3}, c gives {2, 3} and other gives {4}. Id 3 is reached three
    // times but listed once, and a is missing because it descends from none of the four.
    EXPECT_EQ(Ids(pool.graph->GetDescendantsUnion(refs, TOP)), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(pool.graph->CountDistinctClusters(refs, TOP), 2u);
    EXPECT_EQ(pool.graph->CountDistinctClusters({}, TOP), 0u);
    // A Ref that was never added gives empty or zero answers instead of stopping the process, and
    // so does a removed one, as checked with other below.
    Tx unlinked;
    const TxGraph::Ref* none[]{&unlinked};
    EXPECT_EQ(pool.graph->CountDistinctClusters(none, TOP), 0u);
    EXPECT_TRUE(pool.graph->GetAncestors(unlinked, TOP).empty());
    EXPECT_TRUE(pool.graph->GetCluster(unlinked, TOP).empty());
    EXPECT_FALSE(pool.graph->Exists(unlinked, TOP));
    pool.graph->RemoveTransaction(*other);
    const TxGraph::Ref* gone[]{other};
    EXPECT_EQ(pool.graph->CountDistinctClusters(gone, TOP), 0u);
    pool.graph->SanityCheck();
}

TEST_F(TxGraphDiamond, RemovalSplitsTheCluster)
{
    // Applies the four dependencies first, so that the removals split a real cluster of four
    // instead of merely dropping queued dependencies.
    EXPECT_EQ(pool.graph->GetCluster(*a, TOP).size(), 4u);
    pool.graph->RemoveTransaction(*a);
    pool.graph->RemoveTransaction(*d);
    const TxGraph::Ref* refs[]{b, c};
    // b and c were connected only through a and d, so they end up in separate clusters. The total
    // of 3 below also counts other.
    EXPECT_EQ(pool.graph->CountDistinctClusters(refs, TOP), 2u);
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 3u);
    pool.graph->SanityCheck();
}

TEST(TxGraph, MovedRefKeepsItsTransaction)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(1, 10)};
    // The graph must follow the transaction to its new Ref and leave the old one unlinked. moved
    // is declared after pool, so it is destroyed before the graph.
    Tx moved{std::move(a)};
    EXPECT_TRUE(pool.graph->Exists(moved, TOP));
    EXPECT_FALSE(pool.graph->Exists(a, TOP));
    a.~Tx(); // destroying the moved-from Ref changes nothing
    // Puts a live object back in the same storage, because the owner of that storage will destroy
    // it again at the end of the test.
    new (&a) Tx{};
    EXPECT_TRUE(pool.graph->Exists(moved, TOP));
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 1u);
    pool.graph->SanityCheck();
}

TEST(TxGraph, DestroyedRefIsCompactedAway)
{
    Pool pool{MakeGraph()};
    // Held outside the pool so that this Ref can be destroyed on its own. Its id 0 is chosen by
    // hand and is also the id the pool gives to b, which is harmless because ids only label the
    // results.
    auto first{std::make_unique<Tx>(0)};
    pool.graph->AddTransaction(*first, Rate{1, 10});
    Tx& b{pool.Add(5, 10)};
    Tx& c{pool.Add(7, 10)};
    pool.graph->AddDependency(b, c);
    EXPECT_EQ(pool.graph->GetCluster(c, TOP).size(), 2u);
    first.reset(); // queues its removal
    pool.graph->SanityCheck();
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 2u); // applies it; the last entry moves into the hole
    pool.graph->SanityCheck();
    // Ids 0 and 1 are b and c here, not the destroyed Ref. c was added last, so it is the entry
    // that moves, and its Ref and cluster must still find it afterwards.
    EXPECT_EQ(SortedIds(pool.graph->GetAncestors(c, TOP)), (std::vector<int>{0, 1}));
    EXPECT_EQ(pool.graph->CompareMainOrder(b, c), std::strong_ordering::less);
    pool.graph->SanityCheck();
}

TEST(TxGraph, DestructorUnlinksRemainingRefs)
{
    // Declared outside the inner block so that the Ref outlives the graph. The graph's destructor
    // has to unlink it, or the reset below would reach into freed memory.
    auto a{std::make_unique<Tx>(0)};
    {
        auto graph{MakeGraph()};
        graph->AddTransaction(*a, Rate{1, 10});
    }
    a.reset(); // must not call into the destroyed graph
    SUCCEED();
}

TEST(TxGraph, AccountsMemory)
{
    Pool pool{MakeGraph()};
    EXPECT_EQ(pool.graph->GetMainMemoryUsage(), 0u);
    Tx& a{pool.Add(1, 10)};
    // One entry of 80, one chunk-index element of 64 and a singleton cluster of 72. A singleton
    // needs no linearization, so its chunk element exists right after the add.
    EXPECT_EQ(pool.graph->GetMainMemoryUsage(), 80u + 64u + 72u);
    Tx& b{pool.Add(30, 10)};
    pool.graph->AddDependency(a, b);
    // Two entries and a compacted generic cluster of two: 136 + 32 + 32 + 80; not yet chunked.
    EXPECT_EQ(pool.graph->GetMainMemoryUsage(), 2 * 80u + 280u);
    // The memory check above must run before this query. Reading the usage applies the dependency
    // but does not linearize, while GetCluster does, which adds the 64 bytes of one chunk element:
    // 440 becomes 504.
    EXPECT_EQ(pool.graph->GetCluster(a, TOP).size(), 2u); // made acceptable: one chunk
    EXPECT_EQ(pool.graph->GetMainMemoryUsage(), 2 * 80u + 64u + 280u);
    pool.graph->SanityCheck();
}

TEST(TxGraph, ChunksRaiseLowFeeParents)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(30, 10)};
    pool.graph->AddDependency(a, b);
    // The child pays 30 per 10 and its parent 1 per 10. The better child pulls the parent into its
    // chunk, so both report 31 fee over 20 size.
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(a).SameAs(Rate{31, 20}));
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(b).SameAs(Rate{31, 20}));
    EXPECT_EQ(pool.graph->GetMainMemoryUsage() - 2 * 80u - 280u, 64u); // one chunk-index element
    pool.graph->SanityCheck(); // checks the prefix sizes and the element's count
    Pool equal{MakeGraph()};
    Tx& c{equal.Add(5, 5)};
    Tx& d{equal.Add(5, 5)};
    equal.graph->AddDependency(c, d);
    // A child that pays exactly its parent's rate is not merged into the parent's chunk. The rates
    // stay 5 over 5 each, not 10 over 10, and two chunk elements are counted below.
    EXPECT_TRUE(equal.graph->GetMainChunkFeerate(c).SameAs(Rate{5, 5}));
    EXPECT_EQ(equal.graph->GetMainMemoryUsage() - 2 * 80u - 280u, 2 * 64u); // two chunks of equal rate
    EXPECT_EQ(equal.graph->CompareMainOrder(c, d), std::strong_ordering::less);
    equal.graph->SanityCheck();
}

TEST(TxGraph, MiningOrderInterleavesEqualRateChunksBySize)
{
    Pool pool{MakeGraph()};
    // Cluster A: a1 (rate 10, size 100) then a2 (rate 10, size 100); cluster B: b1 (rate 10, size 150).
    Tx& a1{pool.Add(1000, 100)};
    Tx& a2{pool.Add(1000, 100)};
    pool.graph->AddDependency(a1, a2);
    Tx& b1{pool.Add(1500, 150)};
    // All three chunks have rate 10, so size decides. Counting the size each cluster has reached
    // by the end of the chunk gives 100 for a1, 150 for b1 and 200 for a2, so b1 falls between the
    // two chunks of the other cluster.
    EXPECT_EQ(pool.graph->CompareMainOrder(a1, b1), std::strong_ordering::less);
    EXPECT_EQ(pool.graph->CompareMainOrder(b1, a2), std::strong_ordering::less);
    EXPECT_EQ(pool.graph->CompareMainOrder(a1, a2), std::strong_ordering::less);
    EXPECT_EQ(pool.graph->CompareMainOrder(a2, a2), std::strong_ordering::equal);
    // Equal singletons: the fallback order (smaller id first) decides.
    Tx& s1{pool.Add(10, 10)};
    Tx& s2{pool.Add(10, 10)};
    EXPECT_EQ(pool.graph->CompareMainOrder(s1, s2), std::strong_ordering::less);
    EXPECT_EQ(pool.graph->CompareMainOrder(s2, s1), std::strong_ordering::greater);
    // A parent before its child in one chunk.
    Tx& p{pool.Add(1, 10)};
    Tx& c{pool.Add(100, 10)};
    pool.graph->AddDependency(p, c);
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(p).SameAs(Rate{101, 20}));
    EXPECT_EQ(pool.graph->CompareMainOrder(p, c), std::strong_ordering::less);
    // The chunk of p and c has rate 101 / 20 = 5.05, below the rate of 10 of a2, so it comes later
    // although c alone pays 10.
    EXPECT_EQ(pool.graph->CompareMainOrder(a2, c), std::strong_ordering::less);
    pool.graph->SanityCheck();
}

TEST(TxGraph, FeeChangesAndQualities)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(30, 10)};
    Tx& s{pool.Add(7, 10)};
    pool.graph->AddDependency(a, b);
    // DoWork returns true when no work is left. From here on a call with budget 0 serves as a
    // probe: it tells whether the last change made any cluster need work again.
    EXPECT_TRUE(pool.graph->DoWork(1'000'000)); // everything optimal
    EXPECT_TRUE(pool.graph->DoWork(0));
    pool.graph->SetTransactionFee(a, 1); // the stored fee: nothing changes
    EXPECT_TRUE(pool.graph->DoWork(0));
    pool.graph->SetTransactionFee(s, 9); // a singleton keeps its quality
    EXPECT_TRUE(pool.graph->DoWork(0));
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(s).SameAs(Rate{9, 10}));
    EXPECT_EQ(pool.graph->GetIndividualFeerate(s).fee, 9);
    pool.graph->SanityCheck();
    // b drops from 30 to 2, which invalidates the linearization of the cluster of a and b and
    // discards its chunk element.
    pool.graph->SetTransactionFee(b, 2); // a generic cluster needs relinearizing
    // Read before any feerate query, since such a query would linearize the cluster and bring the
    // chunk element back.
    const uint64_t without_chunks{pool.graph->GetMainMemoryUsage()};
    EXPECT_EQ(without_chunks, 3 * 80u + 64u + 72u + 280u); // only the singleton's element is left
    pool.graph->SanityCheck();
    EXPECT_FALSE(pool.graph->DoWork(0));
    EXPECT_TRUE(pool.graph->DoWork(1'000'000));
    // b at 2 per 10 still beats a at 1 per 10, so they remain one chunk, now with fee 3 over size
    // 20.
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(b).SameAs(Rate{3, 20}));
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(a).SameAs(Rate{3, 20}));
    pool.graph->SanityCheck();
}

TEST(TxGraph, ZeroBudgetLeavesFixedClustersUnfinished)
{
    // Runs the same chain with an acceptable cost of 0, which a budget of 1 can reach, and of
    // 75,000, which it cannot.
    for (const uint64_t acceptable : {uint64_t{0}, uint64_t{75'000}}) {
        Pool pool{MakeGraph(64, 1'000'000, acceptable)};
        std::vector<Tx*> chain;
        // The fees are 1, 4, 7, 10, 13 and 16 at equal sizes. Every child pays more than its
        // parent, so the whole chain forms a single chunk, which is why one element of 64 is
        // expected below.
        for (int i{0}; i < 6; ++i) chain.push_back(&pool.Add(i * 3 + 1, 10));
        for (int i{1}; i < 6; ++i) pool.graph->AddDependency(*chain[i - 1], *chain[i]);
        // Applies the dependencies but has no budget to linearize. The queries up to the next
        // DoWork are ones that leave the cluster in that state; GetCluster would not.
        EXPECT_FALSE(pool.graph->DoWork(0));
        EXPECT_EQ(pool.graph->GetAncestors(*chain[5], TOP).size(), 6u); // applied, not linearized
        // Six entries, no chunk elements while FIX; the cluster: 136 + 48 + 48 + (6 × 32 + 31) rounded to 16.
        const uint64_t unchunked{6 * 80u + 136u + 48u + 48u + 208u};
        EXPECT_EQ(pool.graph->GetMainMemoryUsage(), unchunked);
        EXPECT_FALSE(pool.graph->DoWork(0));
        // One unit of work cannot finish the search: the fixed cluster becomes ACCEPTABLE (chunked) when
        // that is the acceptable cost, else RELINEARIZE (not chunked).
        EXPECT_FALSE(pool.graph->DoWork(1));
        EXPECT_EQ(pool.graph->GetMainMemoryUsage(), unchunked + (acceptable == 0 ? 64u : 0u));
        pool.graph->SanityCheck();
        // Bounds the loop, so that a cluster that never becomes optimal fails the test instead of
        // hanging it. DoWork may return false twice here, but not a third time.
        int calls{0};
        while (!pool.graph->DoWork(10'000'000)) ASSERT_LT(++calls, 3);
        EXPECT_TRUE(pool.graph->DoWork(0));
        pool.graph->SanityCheck();
    }
}

TEST(TxGraph, BackgroundWorkFinishesAcceptableClustersAndSkipsOversized)
{
    Pool pool{MakeGraph(64, 1'000, 1)};
    std::vector<Tx*> chain;
    // The fees run 1, 6, 4, 2, 7, 5, 3, 1. The total size is 80, far below the limit of 1,000, so
    // the chain itself is not oversized.
    for (int i{0}; i < 8; ++i) chain.push_back(&pool.Add((i * 5) % 7 + 1, 10));
    for (int i{1}; i < 8; ++i) pool.graph->AddDependency(*chain[i - 1], *chain[i]);
    EXPECT_EQ(pool.graph->GetCluster(*chain[0], TOP).size(), 8u); // acceptable within a cost of 1
    // Acceptable is not yet optimal, so work is still reported as left after the query. The large
    // budget then finishes it.
    EXPECT_FALSE(pool.graph->DoWork(0));
    EXPECT_TRUE(pool.graph->DoWork(10'000'000));
    EXPECT_TRUE(pool.graph->DoWork(0));
    pool.Add(1, 2'000); // an oversized singleton is never worked on
    EXPECT_TRUE(pool.graph->DoWork(0));
    pool.graph->SanityCheck();
}

TEST(TxGraphDeathTest, ContractViolationsStop)
{
    // This style runs the test binary again for each death check instead of only forking, which
    // keeps the checks reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Adding a Ref that is already linked must stop the process. Commas inside these blocks have
    // to stand within parentheses, because braces do not keep the macro from splitting its
    // arguments there.
    EXPECT_DEATH(
        {
            Pool pool{MakeGraph()};
            Tx& a{pool.Add(1, 10)};
            pool.graph->AddTransaction(a, Rate{1, 10});
        },
        "");
    // Unlike the queries that answer empty for an unlinked Ref, the order comparison requires both
    // to be present.
    EXPECT_DEATH(
        {
            Pool pool{MakeGraph()};
            Tx& a{pool.Add(1, 10)};
            Tx other;
            (void)pool.graph->CompareMainOrder(a, other);
        },
        "");
    // One parent with 64 children makes 65 transactions, fewer than the 100 asked for as the
    // limit. The check passes wherever in the block the process stops, be it at creation, at a
    // dependency or at the query.
    EXPECT_DEATH(
        {
            Pool pool{MakeGraph(100)};
            std::vector<Tx*> txs;
            for (int i{0}; i < 65; ++i) txs.push_back(&pool.Add(1, 1));
            for (int i{1}; i < 65; ++i) pool.graph->AddDependency(*txs[0], *txs[i]);
            (void)pool.graph->GetCluster(*txs[0], TOP);
        },
        "");
}

} // namespace

namespace {
using namespace txgraph_test;

TEST(TxGraph, RandomOperationsAgreeWithNaiveModel)
{
    constexpr int OPERATIONS{100'000};
    constexpr uint32_t MAX_COUNT{16};
    constexpr uint64_t MAX_SIZE{4000};
    // Small limits make oversized levels common. Sixteen transactions of size 400 would total
    // 6,400, so the size limit of 4,000 can be broken as well as the count. The graph is declared
    // before refs, so the Refs are destroyed first, also when the test ends early.
    auto graph{MakeGraph(MAX_COUNT, MAX_SIZE, 2000, 7)};
    // The generator is deterministic, so a failing step number can be reproduced. Adding or
    // reordering a draw changes the whole sequence after it.
    FastRandomContext rng{true};
    std::vector<std::unique_ptr<Tx>> refs; // every Ref still alive, removed from the graph or not
    Model model;
    int next_id{0};
    int compared{0}; // queries checked in full against the model
    size_t largest_cluster{0};
    const auto random_ref{[&]() -> Tx& { return *refs[rng.Below(refs.size())]; }};
    // Called right before an operation that applies pending dependencies when the level allows.
    const auto before_apply{[&] {
        if (!graph->IsOversized(TOP)) model.Apply();
    }};
    for (int step{0}; step < OPERATIONS; ++step) {
        // One draw out of 100 picks the operation by ranges. The range limits shift with the
        // number of Refs: above 40 more draws remove transactions, and above 60 every draw from 47
        // up destroys a Ref, which keeps the set small.
        const auto op{rng.Below(100)};
        if (op < 20 || refs.empty()) {
            // About one transaction in a thousand has size 4,001 and is oversized by itself. The
            // others cannot exceed the limit alone.
            const int32_t size{rng.Below(1000) == 0 ? int32_t(MAX_SIZE + 1) : int32_t(1 + rng.Below(400))};
            auto& tx{refs.emplace_back(std::make_unique<Tx>(next_id))};
            graph->AddTransaction(*tx, Rate{static_cast<int64_t>(rng.Below(1000)), size});
            model.ancestors[next_id] = {next_id};
            model.sizes[next_id] = size;
            ++next_id;
        } else if (op < 30 + (refs.size() > 40 ? 15 : 0)) {
            Tx& tx{random_ref()};
            // The Ref stays in refs after the removal, so later steps also use Refs that the graph
            // no longer knows.
            graph->RemoveTransaction(tx);
            model.Remove(tx.id);
        } else if (op < 42) {
            Tx& a{random_ref()};
            Tx& b{random_ref()};
            // The smaller id always becomes the parent, so the dependencies can never form a
            // cycle.
            Tx& parent{a.id < b.id ? a : b};
            Tx& child{a.id < b.id ? b : a};
            graph->AddDependency(parent, child);
            // Mirrors the calls the graph ignores: a transaction depending on itself, and either
            // end no longer present. Recording those would leave the model with links the graph
            // never had.
            if (parent.id != child.id && model.ancestors.contains(parent.id) && model.ancestors.contains(child.id)) {
                model.pending.emplace_back(parent.id, child.id);
            }
        } else if (op < 47) {
            // Drawn in this order on every compiler (argument evaluation order is not fixed).
            const auto fee{static_cast<int64_t>(rng.Below(1000))};
            graph->SetTransactionFee(random_ref(), fee);
        } else if (op < 51 && refs.size() <= 60) {
            auto& slot{refs[rng.Below(refs.size())]};
            // The new object takes over the transaction before the assignment destroys the old
            // one, so the model needs no update.
            slot = std::make_unique<Tx>(std::move(*slot)); // the old object dies inert
        } else if (op < 55 || refs.size() > 60) {
            const size_t pos{rng.Below(refs.size())};
            // Destroying a Ref removes its transaction, so the model must drop it as well. The id
            // is read before the erase frees the object.
            model.Remove(refs[pos]->id);
            refs.erase(refs.begin() + pos);
        } else if (op < 95) {
            Tx& tx{random_ref()};
            const bool exists{model.ancestors.contains(tx.id)};
            EXPECT_EQ(graph->Exists(tx, TOP), exists);
            EXPECT_EQ(graph->GetTransactionCount(TOP), model.ancestors.size());
            before_apply();
            // Still false if the level is oversized with dependencies waiting. The relations are
            // then not compared, since only the fully applied state is modelled.
            const bool applied{model.pending.empty()};
            const auto ancestors{SortedIds(graph->GetAncestors(tx, TOP))};
            const auto descendants{SortedIds(graph->GetDescendants(tx, TOP))};
            const auto cluster{SortedIds(graph->GetCluster(tx, TOP))};
            if (!exists) {
                EXPECT_TRUE(ancestors.empty() && descendants.empty() && cluster.empty());
            } else if (applied) {
                const auto& anc{model.ancestors[tx.id]};
                EXPECT_EQ(ancestors, std::vector<int>(anc.begin(), anc.end()));
                EXPECT_EQ(descendants, model.Descendants(tx.id));
                EXPECT_EQ(cluster, model.Component(tx.id));
                EXPECT_LE(cluster.size(), MAX_COUNT);
                ++compared;
                largest_cluster = std::max(largest_cluster, cluster.size());
            }
            if (exists && applied && rng.Below(4) == 0) {
                Tx& other{random_ref()};
                // The comparison stops the process for a transaction that is not present, so both
                // sides are checked first. other may be tx itself, which must compare equal both
                // ways.
                if (model.ancestors.contains(other.id)) {
                    const auto order{graph->CompareMainOrder(tx, other)};
                    // Comparing 0 with an ordering reverses it, so this checks that swapping the
                    // arguments swaps the answer.
                    EXPECT_EQ(order, 0 <=> graph->CompareMainOrder(other, tx));
                    // Each ancestor set contains the transaction itself, hence the extra test on
                    // the ids. A true ancestor must come strictly earlier.
                    if (model.ancestors[other.id].contains(tx.id) && other.id != tx.id) {
                        EXPECT_EQ(order, std::strong_ordering::less);
                    }
                }
            }
        } else {
            before_apply();
            graph->DoWork(rng.Below(3) == 0 ? 0 : rng.Below(20'000));
        }
        // Checked after every operation and followed by an immediate stop on failure, so the
        // reported step is the one that broke something.
        graph->SanityCheck();
        if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
    }
    // Guards against a run that passes without testing much: over 10,000 full comparisons are
    // required, and some compared cluster must have reached five transactions.
    EXPECT_GT(compared, OPERATIONS / 10);
    EXPECT_GE(largest_cluster, 5u);
    // Destroying every Ref queues the removal of all that remains. Afterwards both the count and
    // the accounted memory must return to exactly zero, which would expose any drift in the
    // accounting over the run.
    refs.clear();
    graph->SanityCheck();
    EXPECT_EQ(graph->GetTransactionCount(TOP), 0u);
    EXPECT_EQ(graph->GetMainMemoryUsage(), 0u);
}

} // namespace
