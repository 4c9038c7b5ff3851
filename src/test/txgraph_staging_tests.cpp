#include <txgraph.h>
#include <txgraph_impl.h>

#include <test/util/txgraph_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace {
using namespace txgraph_test;
using txgraph_impl::BlockBuilderImpl;
using txgraph_impl::QualityLevel;
using txgraph_impl::TxGraphImpl;

TxGraphImpl& StagingImpl(Pool& pool) { return static_cast<TxGraphImpl&>(*pool.graph); }

/** Reads a Ref's link the way the graph does. */
struct RefPeek : TxGraph {
    using TxGraph::GetRefGraph;
};

/** Main's clusters (sequence, quality) and its chunk index (entry, count), for before/after comparisons. */
std::pair<std::set<std::pair<uint64_t, int>>, std::vector<std::pair<uint32_t, uint32_t>>> MainSnapshot(const TxGraphImpl& graph)
{
    std::set<std::pair<uint64_t, int>> clusters;
    for (const auto& list : graph.m_main_level.m_clusters) {
        for (const auto& cluster : list) clusters.emplace(cluster->m_sequence, static_cast<int>(cluster->m_quality));
    }
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    for (const auto& chunk : graph.m_main_chunkindex) chunks.emplace_back(chunk.m_graph_index, chunk.m_chunk_count);
    return {clusters, chunks};
}

TEST(TxGraphStaging, StagedAdditionsAndRemovalsStayOutOfMain)
{
    Pool pool{MakeGraph()};
    Tx& kept{pool.Add(5, 10)};
    Tx& removed{pool.Add(6, 10)};
    EXPECT_FALSE(pool.graph->HaveStaging());

    pool.graph->StartStaging();
    EXPECT_TRUE(pool.graph->HaveStaging());
    Tx& staged{pool.Add(7, 10)};
    EXPECT_TRUE(pool.graph->Exists(staged, TOP));
    EXPECT_FALSE(pool.graph->Exists(staged, MAIN));
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 3u);
    pool.graph->SanityCheck();
    pool.graph->AbortStaging();
    EXPECT_FALSE(pool.graph->HaveStaging());
    EXPECT_FALSE(pool.graph->Exists(staged, TOP));
    EXPECT_FALSE(pool.graph->Exists(staged, MAIN));
    EXPECT_EQ(RefPeek::GetRefGraph(staged), pool.graph.get()); // still linked
    EXPECT_EQ(pool.graph->GetTransactionCount(MAIN), 2u);
    pool.graph->SanityCheck();

    pool.graph->StartStaging();
    pool.graph->RemoveTransaction(removed);
    EXPECT_TRUE(pool.graph->Exists(removed, MAIN));
    EXPECT_FALSE(pool.graph->Exists(removed, TOP));
    EXPECT_EQ(pool.graph->GetTransactionCount(MAIN), 2u);
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 1u);
    pool.graph->SanityCheck();
    pool.graph->CommitStaging();
    EXPECT_FALSE(pool.graph->HaveStaging());
    EXPECT_FALSE(pool.graph->Exists(removed, MAIN));
    EXPECT_TRUE(pool.graph->Exists(kept, MAIN));
    EXPECT_EQ(pool.graph->GetTransactionCount(MAIN), 1u);
    pool.graph->SanityCheck();
}

TEST(TxGraphStaging, FeeChangesReachBothLevels)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(2, 10)};
    Tx& c{pool.Add(3, 10)};
    pool.graph->AddDependency(a, b);
    pool.graph->StartStaging();
    pool.graph->AddDependency(b, c); // staging copies the main cluster {a, b}
    EXPECT_EQ(pool.graph->GetCluster(a, TOP).size(), 3u);
    pool.graph->SetTransactionFee(a, 40);
    EXPECT_EQ(pool.graph->GetIndividualFeerate(a).fee, 40);
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(a).SameAs(Rate{40, 10}));
    const auto [main_diagram, staging_diagram]{pool.graph->GetMainStagingDiagrams()};
    ASSERT_EQ(main_diagram.size(), 3u); // both main clusters conflict: {a}, {c}, {b}
    EXPECT_TRUE(main_diagram[0].SameAs(Rate{40, 10}));
    EXPECT_TRUE(main_diagram[1].SameAs(Rate{3, 10}));
    ASSERT_EQ(staging_diagram.size(), 2u);
    EXPECT_TRUE(staging_diagram[0].SameAs(Rate{40, 10}));
    EXPECT_TRUE(staging_diagram[1].SameAs(Rate{5, 20}));
    pool.graph->CommitStaging();
    EXPECT_TRUE(pool.graph->GetMainChunkFeerate(c).SameAs(Rate{5, 20}));
    pool.graph->SanityCheck();
}

TEST(TxGraphStaging, DiagramsCompareConflictsWithStagedClusters)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(10, 10)};
    Tx& b{pool.Add(20, 20)};
    Tx& c{pool.Add(30, 10)};
    pool.graph->StartStaging();
    pool.graph->AddDependency(a, b);
    const TxGraph::Ref* both[]{&a, &b};
    EXPECT_EQ(pool.graph->CountDistinctClusters(both, MAIN), 2u);
    EXPECT_EQ(pool.graph->CountDistinctClusters(both, TOP), 1u);
    auto [main_diagram, staging_diagram]{pool.graph->GetMainStagingDiagrams()};
    // Main's two clusters at equal rates, the smaller first; c is no conflict.
    ASSERT_EQ(main_diagram.size(), 2u);
    EXPECT_TRUE(main_diagram[0].SameAs(Rate{10, 10}));
    EXPECT_TRUE(main_diagram[1].SameAs(Rate{20, 20}));
    ASSERT_EQ(staging_diagram.size(), 2u); // equal rates are never merged into one chunk
    EXPECT_TRUE(staging_diagram[0].SameAs(Rate{10, 10}));
    EXPECT_TRUE(staging_diagram[1].SameAs(Rate{20, 20}));
    pool.graph->AbortStaging();
    pool.graph->SanityCheck();

    // A replacement paying more for the same size improves the diagram; dropping c alone worsens it.
    pool.graph->StartStaging();
    pool.graph->RemoveTransaction(c);
    Tx& replacement{pool.Add(35, 10)};
    std::tie(main_diagram, staging_diagram) = pool.graph->GetMainStagingDiagrams();
    ASSERT_EQ(main_diagram.size(), 1u);
    EXPECT_TRUE(main_diagram[0].SameAs(Rate{30, 10}));
    EXPECT_EQ(CompareChunkDiagrams(staging_diagram, main_diagram), std::partial_ordering::greater);
    pool.graph->AbortStaging();
    EXPECT_FALSE(pool.graph->Exists(replacement, TOP));

    pool.graph->StartStaging();
    pool.graph->RemoveTransaction(c);
    std::tie(main_diagram, staging_diagram) = pool.graph->GetMainStagingDiagrams();
    EXPECT_TRUE(staging_diagram.empty());
    EXPECT_EQ(CompareChunkDiagrams(staging_diagram, main_diagram), std::partial_ordering::less);
    pool.graph->CommitStaging();
    pool.graph->SanityCheck();
}

TEST(TxGraphStaging, CommitOfNothingLeavesMainIdentical)
{
    Pool pool{MakeGraph()};
    std::vector<Tx*> txs;
    for (int i{0}; i < 6; ++i) txs.push_back(&pool.Add(i * 7 % 5 + 1, 10));
    pool.graph->AddDependency(*txs[0], *txs[1]);
    pool.graph->AddDependency(*txs[1], *txs[2]);
    pool.graph->AddDependency(*txs[3], *txs[4]);
    EXPECT_EQ(pool.graph->GetCluster(*txs[0], TOP).size(), 3u);
    const auto before{MainSnapshot(StagingImpl(pool))};
    pool.graph->StartStaging();
    EXPECT_EQ(pool.graph->GetAncestors(*txs[2], TOP).size(), 3u); // queries copy nothing
    EXPECT_TRUE(StagingImpl(pool).CollectStagingConflicts().empty());
    pool.graph->CommitStaging();
    EXPECT_EQ(MainSnapshot(StagingImpl(pool)), before);
    pool.graph->SanityCheck();
}

TEST(TxGraphStaging, DestroyedRefWaitsForStagingToEnd)
{
    for (const bool commit : {false, true}) {
        Pool pool{MakeGraph()};
        Tx& a{pool.Add(1, 10)};
        Tx& b{pool.Add(2, 10)};
        auto doomed{std::make_unique<Tx>(99)};
        pool.graph->AddTransaction(*doomed, Rate{3, 10});
        auto& impl{StagingImpl(pool)};
        pool.graph->StartStaging();
        pool.graph->AddDependency(a, b);
        doomed.reset();
        EXPECT_EQ(impl.m_main_level.m_pending_removals, std::vector<uint32_t>{2});
        EXPECT_EQ(impl.m_staging_level->m_pending_removals, std::vector<uint32_t>{2});
        EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 2u); // removals applied at both levels
        EXPECT_EQ(pool.graph->GetTransactionCount(MAIN), 2u);
        EXPECT_EQ(impl.m_entries.size(), 3u); // staging's dependency is still pending
        pool.graph->SanityCheck();
        if (commit) {
            pool.graph->CommitStaging();
            EXPECT_EQ(impl.m_entries.size(), 3u); // main took the pending dependency over
        } else {
            pool.graph->AbortStaging();
        }
        EXPECT_EQ(pool.graph->CountDistinctClusters(std::vector<const TxGraph::Ref*>{&a, &b}, MAIN), commit ? 1u : 2u);
        EXPECT_EQ(impl.m_entries.size(), 2u);
        EXPECT_TRUE(impl.m_unlinked.empty());
        pool.graph->SanityCheck();
    }
}

TEST(TxGraphStaging, CommitTakesOverPendingWorkAndAbortKeepsStagedEntries)
{
    Pool pool{MakeGraph(2)};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(2, 10)};
    Tx& c{pool.Add(3, 10)};
    auto& impl{StagingImpl(pool)};

    pool.graph->StartStaging();
    auto staged{std::make_unique<Tx>(50)};
    pool.graph->AddTransaction(*staged, Rate{1, 1});
    pool.graph->AbortStaging();
    EXPECT_EQ(impl.m_entries.size(), 4u);
    pool.graph->SanityCheck();
    staged.reset();
    EXPECT_EQ(impl.m_entries.size(), 3u);
    pool.graph->SanityCheck();

    pool.graph->StartStaging();
    pool.graph->AddDependency(a, b);
    pool.graph->AddDependency(b, c);
    EXPECT_TRUE(pool.graph->IsOversized(TOP));
    EXPECT_FALSE(pool.graph->IsOversized(MAIN));
    pool.graph->CommitStaging();
    EXPECT_EQ(impl.m_main_level.m_pending_deps.size(), 2u);
    EXPECT_TRUE(impl.m_main_level.m_grouping.has_value());
    EXPECT_EQ(impl.m_main_level.m_oversized, std::optional<bool>{true});
    EXPECT_EQ(pool.graph->CountDistinctClusters(std::vector<const TxGraph::Ref*>{&a, &b, &c}, MAIN), 3u);
    pool.graph->SanityCheck();
}

TEST(TxGraphStaging, AbortReestablishesMainOversizeKnowledge)
{
    struct Case {
        bool oversized_tx;       // main holds an OVERSIZED singleton
        bool destroy_main_ref;   // a main Ref dies while staging exists (drops main's grouping)
        bool apply_at_main;      // a main query then applies that removal
        std::optional<bool> expected;
    };
    const Case cases[]{
        {false, false, false, false}, // grouping kept: knowledge kept
        {true, false, false, true},
        {false, true, false, std::nullopt}, // removal pending at main: unknown
        {true, true, false, std::nullopt},
        {true, true, true, true}, // nothing pending, oversized transactions: known true
        {false, true, true, std::nullopt},
    };
    for (const Case& test : cases) {
        Pool pool{MakeGraph(64, 100)};
        Tx& a{pool.Add(1, 10)};
        if (test.oversized_tx) pool.Add(1, 1'000);
        auto doomed{std::make_unique<Tx>(9)};
        pool.graph->AddTransaction(*doomed, Rate{1, 10});
        auto& impl{StagingImpl(pool)};
        pool.graph->StartStaging();
        if (test.destroy_main_ref) doomed.reset();
        if (test.apply_at_main) {
            EXPECT_TRUE(pool.graph->Exists(a, MAIN));
        }
        pool.graph->SanityCheck(); // main's oversize stays known while staging exists
        pool.graph->AbortStaging();
        EXPECT_EQ(impl.m_main_level.m_oversized, test.expected)
            << test.oversized_tx << test.destroy_main_ref << test.apply_at_main;
        EXPECT_EQ(pool.graph->IsOversized(MAIN), test.oversized_tx);
        pool.graph->SanityCheck();
    }
}

TEST(TxGraphTrim, RemovesOversizedSingletonWithDescendants)
{
    Pool pool{MakeGraph(64, 100)};
    Tx& parent{pool.Add(5, 10)};
    Tx& big{pool.Add(1'000, 200)};
    Tx& child{pool.Add(5, 10)};
    Tx& grandchild{pool.Add(5, 10)};
    Tx& other{pool.Add(5, 10)};
    pool.graph->AddDependency(parent, big);
    pool.graph->AddDependency(big, child);
    pool.graph->AddDependency(child, grandchild);
    EXPECT_TRUE(pool.graph->IsOversized(TOP));
    EXPECT_EQ(SortedIds(pool.graph->Trim()), (std::vector<int>{big.id, child.id, grandchild.id}));
    auto& impl{StagingImpl(pool)};
    EXPECT_EQ(impl.m_main_level.m_oversized, std::optional<bool>{false});
    EXPECT_FALSE(impl.m_main_level.m_grouping.has_value());
    EXPECT_FALSE(pool.graph->IsOversized(TOP));
    EXPECT_TRUE(pool.graph->Exists(parent, TOP));
    EXPECT_TRUE(pool.graph->Exists(other, TOP));
    EXPECT_FALSE(pool.graph->Exists(big, TOP));
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 2u);
    pool.graph->SanityCheck();
    // Within the limits again: nothing to trim, nothing changes.
    const auto before{MainSnapshot(impl)};
    EXPECT_TRUE(pool.graph->Trim().empty());
    EXPECT_EQ(MainSnapshot(impl), before);
}

TEST(TxGraphTrim, KeepsAncestorsFirstWhateverTheirRates)
{
    const std::vector<std::array<int64_t, 3>> fees{{1, 2, 3}, {3, 2, 1}, {1, 100, 1}, {100, 1, 100}};
    for (const auto& fee : fees) {
        Pool pool{MakeGraph(2)};
        Tx& a{pool.Add(fee[0], 10)};
        Tx& b{pool.Add(fee[1], 10)};
        Tx& c{pool.Add(fee[2], 10)};
        pool.graph->AddDependency(a, b);
        pool.graph->AddDependency(b, c);
        EXPECT_EQ(Ids(pool.graph->Trim()), std::vector<int>{c.id});
        EXPECT_EQ(SortedIds(pool.graph->GetCluster(a, TOP)), (std::vector<int>{a.id, b.id}));
        pool.graph->SanityCheck();
    }
}

TEST(TxGraphTrim, PrefersTheSmallerChunkOnEqualRates)
{
    for (const bool small_first : {true, false}) {
        Pool pool{MakeGraph(2)};
        Tx& parent{pool.Add(100, 10)};
        Tx& first{pool.Add(small_first ? 10 : 20, small_first ? 10 : 20)};
        Tx& second{pool.Add(small_first ? 20 : 10, small_first ? 20 : 10)};
        pool.graph->AddDependency(parent, first);
        pool.graph->AddDependency(parent, second);
        EXPECT_EQ(Ids(pool.graph->Trim()), std::vector<int>{small_first ? second.id : first.id});
        pool.graph->SanityCheck();
    }
}

TEST(TxGraphTrim, ReturnsGroupsInOrderEachByIndex)
{
    Pool pool{MakeGraph(2)};
    // Group one: chain x0 -> x1 -> x2 loses x2. Group two: p with children q, r (equal rates) loses r.
    Tx& x0{pool.Add(1, 10)};
    Tx& q{pool.Add(5, 10)};
    Tx& x1{pool.Add(1, 10)};
    Tx& r{pool.Add(5, 10)};
    Tx& x2{pool.Add(1, 10)};
    Tx& p{pool.Add(5, 10)};
    Tx& extra{pool.Add(1, 1)};
    pool.graph->AddDependency(x0, x1);
    pool.graph->AddDependency(x1, x2);
    pool.graph->AddDependency(p, q);
    pool.graph->AddDependency(p, r);
    pool.graph->AddDependency(x2, extra);
    // Groups come by their root cluster's sequence: x0's group first; in it, by index x2 before extra.
    EXPECT_EQ(Ids(pool.graph->Trim()), (std::vector<int>{x2.id, extra.id, r.id}));
    EXPECT_EQ(pool.graph->GetTransactionCount(TOP), 4u);
    pool.graph->SanityCheck();
}

TEST(TxGraphTrim, WorksAtStagingOnly)
{
    Pool pool{MakeGraph(2)};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(1, 10)};
    pool.graph->AddDependency(a, b);
    pool.graph->StartStaging();
    Tx& c{pool.Add(1, 10)};
    pool.graph->AddDependency(b, c);
    EXPECT_EQ(Ids(pool.graph->Trim()), std::vector<int>{c.id});
    EXPECT_FALSE(pool.graph->IsOversized(TOP));
    EXPECT_EQ(pool.graph->GetCluster(a, MAIN).size(), 2u);
    pool.graph->SanityCheck();
    pool.graph->CommitStaging();
    EXPECT_EQ(pool.graph->GetTransactionCount(MAIN), 2u);
    pool.graph->SanityCheck();
}

struct Chunk {
    std::vector<int> ids;
    int64_t fee;
    int32_t size;
    bool operator==(const Chunk&) const = default;
};

std::optional<Chunk> Current(TxGraph::BlockBuilder& builder)
{
    auto chunk{builder.GetCurrentChunk()};
    if (!chunk) return std::nullopt;
    return Chunk{Ids(chunk->first), chunk->second.fee, chunk->second.size};
}

TEST(TxGraphBuilder, WalksChunksInMiningOrderWithExclusion)
{
    Pool pool{MakeGraph()};
    Tx& a1{pool.Add(20, 1)};
    Tx& a2{pool.Add(5, 1)};
    Tx& b1{pool.Add(10, 1)};
    pool.graph->AddDependency(a1, a2);
    {
        auto builder{pool.graph->GetBlockBuilder()};
        EXPECT_EQ(Current(*builder), (Chunk{{a1.id}, 20, 1}));
        EXPECT_EQ(Current(*builder), (Chunk{{a1.id}, 20, 1}));
        builder->Include();
        EXPECT_EQ(Current(*builder), (Chunk{{b1.id}, 10, 1}));
        builder->Include();
        EXPECT_EQ(Current(*builder), (Chunk{{a2.id}, 5, 1}));
        builder->Include();
        EXPECT_EQ(Current(*builder), std::nullopt);
        builder->Include(); // at the end: nothing happens
        builder->Skip();
        EXPECT_EQ(Current(*builder), std::nullopt);
    }
    {
        auto builder{pool.graph->GetBlockBuilder()};
        auto& impl{static_cast<BlockBuilderImpl&>(*builder)};
        ASSERT_TRUE(Current(*builder));
        builder->Skip(); // a1 leaves a2 behind: its cluster is excluded
        EXPECT_EQ(impl.m_excluded_clusters.size(), 1u);
        EXPECT_EQ(Current(*builder), (Chunk{{b1.id}, 10, 1}));
        builder->Skip(); // b1 ends its cluster: nothing to exclude
        EXPECT_EQ(impl.m_excluded_clusters.size(), 1u);
        EXPECT_EQ(Current(*builder), std::nullopt);
    }
    // A chunk of two that ends its cluster, parents first.
    Tx& p{pool.Add(1, 1)};
    Tx& c{pool.Add(100, 1)};
    pool.graph->AddDependency(p, c);
    {
        auto builder{pool.graph->GetBlockBuilder()};
        auto& impl{static_cast<BlockBuilderImpl&>(*builder)};
        EXPECT_EQ(Current(*builder), (Chunk{{p.id, c.id}, 101, 2}));
        builder->Skip();
        EXPECT_TRUE(impl.m_excluded_clusters.empty());
        EXPECT_EQ(Current(*builder), (Chunk{{a1.id}, 20, 1}));
    }
}

TEST(TxGraphBuilder, LiveBuilderKeepsMainUntouched)
{
    Pool pool{MakeGraph(64, 1'000'000, 1)};
    auto& impl{StagingImpl(pool)};
    {
        auto builder{pool.graph->GetBlockBuilder()};
        EXPECT_EQ(Current(*builder), std::nullopt);
        EXPECT_EQ(impl.m_active_builders, 1u);
        auto second{pool.graph->GetBlockBuilder()};
        EXPECT_EQ(impl.m_active_builders, 2u);
    }
    EXPECT_EQ(impl.m_active_builders, 0u);

    std::vector<Tx*> chain;
    for (int i{0}; i < 10; ++i) chain.push_back(&pool.Add((i * 5) % 7 + 1, 10));
    for (int i{1}; i < 10; ++i) pool.graph->AddDependency(*chain[i - 1], *chain[i]);
    EXPECT_EQ(pool.graph->GetCluster(*chain[0], TOP).size(), 10u);
    Tx& staged_parent{pool.Add(1, 1)};
    auto* cluster{impl.m_entries[0].m_locator[0].cluster};
    ASSERT_EQ(cluster->m_quality, QualityLevel::ACCEPTABLE);
    {
        auto builder{pool.graph->GetBlockBuilder()};
        const auto before{MainSnapshot(impl)};
        EXPECT_TRUE(pool.graph->DoWork(10'000'000));
        EXPECT_EQ(cluster->m_quality, QualityLevel::ACCEPTABLE);
        EXPECT_EQ(MainSnapshot(impl), before);
        // Staging is still worked on.
        pool.graph->StartStaging();
        pool.graph->AddDependency(staged_parent, *chain[0]);
        EXPECT_FALSE(pool.graph->DoWork(10'000'000)); // the merged copy is fixed within the acceptable cost
        EXPECT_TRUE(pool.graph->DoWork(10'000'000));
        EXPECT_EQ(MainSnapshot(impl), before);
        pool.graph->AbortStaging();
    }
    EXPECT_TRUE(pool.graph->DoWork(10'000'000));
    EXPECT_EQ(cluster->m_quality, QualityLevel::OPTIMAL);
    pool.graph->SanityCheck();
}

TEST(TxGraphBuilder, WorstChunkListsChildrenFirst)
{
    Pool pool{MakeGraph()};
    auto [empty_refs, empty_rate]{pool.graph->GetWorstMainChunk()};
    EXPECT_TRUE(empty_refs.empty());
    EXPECT_TRUE(empty_rate.SameAs(Rate{0, 0}));

    Tx& p{pool.Add(1, 1)};
    Tx& c{pool.Add(10, 1)};
    pool.graph->AddDependency(p, c);
    auto [refs, rate]{pool.graph->GetWorstMainChunk()};
    EXPECT_EQ(Ids(refs), (std::vector<int>{c.id, p.id}));
    EXPECT_TRUE(rate.SameAs(Rate{11, 2}));

    Tx& low{pool.Add(1, 5)};
    Tx& tail{pool.Add(1, 50)};
    pool.graph->AddDependency(low, tail); // chunks {low} 1/5 then {tail} 1/50
    std::tie(refs, rate) = pool.graph->GetWorstMainChunk();
    EXPECT_EQ(Ids(refs), std::vector<int>{tail.id});
    EXPECT_TRUE(rate.SameAs(Rate{1, 50}));
    pool.graph->SanityCheck();
}

/** Every graph operation, staging included, against a naive model per level. */
TEST(TxGraphStaging, RandomOperationsAgreeWithModelPerLevel)
{
    constexpr int STEPS{100'000};
    constexpr uint32_t MAX_COUNT{8};
    constexpr uint64_t MAX_SIZE{2000};
    auto graph{MakeGraph(MAX_COUNT, MAX_SIZE, 2000, 9)};
    FastRandomContext rng{true};
    std::vector<std::unique_ptr<Tx>> refs;
    Model main_model;
    std::optional<Model> staging_model;
    int next_id{0};
    int commits{0}, aborts{0}, trims{0}, walks{0}, compared{0};
    const auto top{[&]() -> Model& { return staging_model ? *staging_model : main_model; }};
    const auto random_ref{[&]() -> Tx& { return *refs[rng.Below(refs.size())]; }};
    // Brings the top level within the limits (as a pool would) so the models can apply their dependencies.
    const auto trim_and_apply{[&] {
        if (graph->IsOversized(TOP)) {
            ++trims;
            for (const TxGraph::Ref* ref : graph->Trim()) top().Remove(static_cast<const Tx*>(ref)->id);
            EXPECT_FALSE(graph->IsOversized(TOP));
        }
        top().Apply();
    }};
    for (int step{0}; step < STEPS; ++step) {
        const auto op{rng.Below(200)};
        if (op < 40 || refs.empty()) {
            const int32_t size{rng.Below(200) == 0 ? int32_t(MAX_SIZE + 1) : int32_t(1 + rng.Below(400))};
            auto& tx{refs.emplace_back(std::make_unique<Tx>(next_id))};
            graph->AddTransaction(*tx, Rate{static_cast<int64_t>(rng.Below(1000)), size});
            top().ancestors[next_id] = {next_id};
            ++next_id;
        } else if (op < 60 + (refs.size() > 40 ? 30 : 0)) {
            Tx& tx{random_ref()};
            graph->RemoveTransaction(tx);
            top().Remove(tx.id);
        } else if (op < 90) {
            Tx& a{random_ref()};
            Tx& b{random_ref()};
            Tx& parent{a.id < b.id ? a : b};
            Tx& child{a.id < b.id ? b : a};
            graph->AddDependency(parent, child);
            if (parent.id != child.id && top().ancestors.contains(parent.id) && top().ancestors.contains(child.id)) {
                top().pending.emplace_back(parent.id, child.id);
            }
        } else if (op < 98) {
            graph->SetTransactionFee(random_ref(), static_cast<int64_t>(rng.Below(1000)));
        } else if (op < 104 && refs.size() <= 50) {
            auto& slot{refs[rng.Below(refs.size())]};
            slot = std::make_unique<Tx>(std::move(*slot));
        } else if (op < 112 || refs.size() > 50) {
            const size_t pos{rng.Below(refs.size())};
            main_model.Remove(refs[pos]->id);
            if (staging_model) staging_model->Remove(refs[pos]->id);
            refs.erase(refs.begin() + pos);
        } else if (op < 122) {
            if (!staging_model) {
                trim_and_apply();
                graph->StartStaging();
                staging_model = main_model;
            } else if (rng.Below(2) == 0) {
                graph->CommitStaging();
                main_model = std::move(*staging_model);
                staging_model.reset();
                ++commits;
            } else {
                graph->AbortStaging();
                staging_model.reset();
                ++aborts;
            }
            EXPECT_EQ(graph->HaveStaging(), staging_model.has_value());
        } else if (op < 170) {
            trim_and_apply();
            Tx& tx{random_ref()};
            const Level level{staging_model && rng.Below(3) == 0 ? MAIN : TOP};
            const Model& model{level == MAIN ? main_model : top()};
            const bool exists{model.ancestors.contains(tx.id)};
            EXPECT_EQ(graph->Exists(tx, level), exists);
            EXPECT_EQ(graph->GetTransactionCount(level), model.ancestors.size());
            const auto ancestors{SortedIds(graph->GetAncestors(tx, level))};
            const auto descendants{SortedIds(graph->GetDescendants(tx, level))};
            const auto cluster{SortedIds(graph->GetCluster(tx, level))};
            if (!exists) {
                EXPECT_TRUE(ancestors.empty() && descendants.empty() && cluster.empty());
            } else if (model.pending.empty()) {
                const auto& anc{model.ancestors.at(tx.id)};
                EXPECT_EQ(ancestors, std::vector<int>(anc.begin(), anc.end()));
                EXPECT_EQ(descendants, model.Descendants(tx.id));
                EXPECT_EQ(cluster, model.Component(tx.id));
                EXPECT_LE(cluster.size(), MAX_COUNT);
                ++compared;
            }
            if (staging_model && rng.Below(4) == 0) {
                const auto [main_diagram, staging_diagram]{graph->GetMainStagingDiagrams()};
                for (const auto* diagram : {&main_diagram, &staging_diagram}) {
                    for (size_t i{1}; i < diagram->size(); ++i) {
                        const auto& prev{(*diagram)[i - 1]};
                        const auto& cur{(*diagram)[i]};
                        EXPECT_TRUE(prev > cur || (!(cur > prev) && prev.size <= cur.size));
                    }
                }
            }
        } else if (op < 180 && !graph->IsOversized(MAIN)) {
            // Walk a builder to the end: nothing twice, never a transaction before its ancestors,
            // and without skips every main transaction once.
            if (!staging_model) main_model.Apply();
            ++walks;
            const bool skips{rng.Below(2) == 0};
            std::set<int> taken;
            auto builder{graph->GetBlockBuilder()};
            while (auto chunk{builder->GetCurrentChunk()}) {
                if (skips && rng.Below(3) == 0) {
                    builder->Skip();
                    continue;
                }
                for (const TxGraph::Ref* ref : chunk->first) {
                    const int id{static_cast<const Tx*>(ref)->id};
                    for (const int ancestor : main_model.ancestors.at(id)) {
                        EXPECT_TRUE(ancestor == id || taken.contains(ancestor));
                    }
                    EXPECT_TRUE(taken.insert(id).second);
                }
                builder->Include();
            }
            if (!skips) {
                EXPECT_EQ(taken.size(), main_model.ancestors.size());
            }
            const auto [worst, rate]{graph->GetWorstMainChunk()};
            for (const TxGraph::Ref* ref : worst) {
                EXPECT_TRUE(main_model.ancestors.contains(static_cast<const Tx*>(ref)->id));
            }
        } else {
            graph->DoWork(rng.Below(3) == 0 ? 0 : rng.Below(20'000));
        }
        graph->SanityCheck();
        if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
    }
    EXPECT_GT(commits, 100);
    EXPECT_GT(aborts, 100);
    EXPECT_GT(trims, 50);
    EXPECT_GT(walks, 100);
    EXPECT_GT(compared, STEPS / 20);
    refs.clear();
    if (staging_model) graph->AbortStaging();
    graph->SanityCheck();
    EXPECT_EQ(graph->GetTransactionCount(TOP), 0u);
    EXPECT_EQ(graph->GetMainMemoryUsage(), 0u);
}

TEST(TxGraphStagingDeathTest, LifeCycleViolationsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Pool pool{MakeGraph()};
            pool.graph->StartStaging();
            pool.graph->StartStaging();
        },
        "");
    EXPECT_DEATH(MakeGraph()->CommitStaging(), "");
    EXPECT_DEATH(MakeGraph()->AbortStaging(), "");
    EXPECT_DEATH((void)MakeGraph()->GetMainStagingDiagrams(), "");
}

} // namespace
