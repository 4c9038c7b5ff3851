#include <txgraph.h>
#include <txgraph_impl.h>

#include <test/util/txgraph_pool.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {
using namespace txgraph_test;
using txgraph_impl::Cluster;
using txgraph_impl::QualityLevel;
using txgraph_impl::TxGraphImpl;

TxGraphImpl& Impl(Pool& pool) { return static_cast<TxGraphImpl&>(*pool.graph); }

/** The main cluster holding tx (the fixture adds transactions in id order, so id = index until compaction). */
Cluster* ClusterOf(Pool& pool, const Tx& tx) { return Impl(pool).FindCluster(static_cast<uint32_t>(tx.id), 0).first; }

size_t ChunkElements(Pool& pool) { return Impl(pool).m_main_chunkindex.size(); }

/** A chain of n transactions applied and linearized at main. */
std::vector<Tx*> AddChain(Pool& pool, int n, int64_t fee_step = 3)
{
    std::vector<Tx*> chain;
    for (int i{0}; i < n; ++i) chain.push_back(&pool.Add((i * fee_step) % 7 + 1, 10));
    for (int i{1}; i < n; ++i) pool.graph->AddDependency(*chain[i - 1], *chain[i]);
    (void)pool.graph->GetCluster(*chain[0], TOP);
    return chain;
}

TEST(TxGraphCluster, FeeChangesFollowTheQualityTable)
{
    Pool pool{MakeGraph()};
    auto chain{AddChain(pool, 2)};
    Tx& single{pool.Add(7, 10)};
    Cluster* generic{ClusterOf(pool, *chain[0])};
    ASSERT_EQ(generic->m_quality, QualityLevel::OPTIMAL);
    const size_t elements{ChunkElements(pool)};

    pool.graph->SetTransactionFee(*chain[1], pool.graph->GetIndividualFeerate(*chain[1]).fee); // the stored fee
    EXPECT_EQ(generic->m_quality, QualityLevel::OPTIMAL);
    EXPECT_EQ(ChunkElements(pool), elements);

    pool.graph->SetTransactionFee(single, 70);
    EXPECT_EQ(ClusterOf(pool, single)->m_quality, QualityLevel::OPTIMAL);
    const auto& entry{Impl(pool).m_entries[single.id]};
    const auto* chunk{Impl(pool).m_main_chunkindex.Find(entry.m_main_chunkindex_iterator, static_cast<uint32_t>(single.id))};
    ASSERT_NE(chunk, nullptr);
    EXPECT_TRUE(chunk->m_feerate.SameAs(Rate{70, 10}));
    EXPECT_EQ(Impl(pool).m_main_chunkindex.begin()->m_graph_index, static_cast<uint32_t>(single.id)); // re-sorted

    pool.graph->SetTransactionFee(*chain[1], 50);
    EXPECT_EQ(generic->m_quality, QualityLevel::RELINEARIZE);
    EXPECT_EQ(ChunkElements(pool), 1u); // only the singleton's element is left
    pool.graph->SanityCheck();
}

TEST(TxGraphCluster, RelinearizeSetsQualityByOutcome)
{
    struct Case {
        uint64_t acceptable_cost;
        uint64_t budget;
        bool optimal_first; // relinearize an OPTIMAL cluster: nothing happens
        QualityLevel expected;
    };
    const Case cases[]{
        {75'000, 0, false, QualityLevel::RELINEARIZE},  // FIX, no budget: valid order, not good enough
        {0, 0, false, QualityLevel::ACCEPTABLE},        // ... unless the acceptable cost is 0
        {1'000'000'000, 10'000'000, false, QualityLevel::OPTIMAL}, // completed below the acceptable cost
        {75'000, 0, true, QualityLevel::OPTIMAL},
    };
    for (const Case& test : cases) {
        Pool pool{MakeGraph(64, 1'000'000, test.acceptable_cost)};
        std::vector<Tx*> txs;
        for (int i{0}; i < 12; ++i) txs.push_back(&pool.Add((i * 5) % 11 + 1, 10 + i));
        for (int i{1}; i < 12; ++i) pool.graph->AddDependency(*txs[(i - 1) / 2], *txs[i]);
        (void)pool.graph->GetAncestors(*txs[0], TOP); // applied: FIX
        Cluster* cluster{ClusterOf(pool, *txs[0])};
        ASSERT_EQ(cluster->m_quality, QualityLevel::FIX);
        if (test.optimal_first) {
            while (!pool.graph->DoWork(10'000'000)) {}
            ASSERT_EQ(cluster->m_quality, QualityLevel::OPTIMAL);
            const auto before{pool.graph->GetCluster(*txs[0], TOP)};
            const auto result{cluster->Relinearize(Impl(pool), 0, test.budget)};
            EXPECT_EQ(result, (std::pair<uint64_t, bool>{0, false}));
            EXPECT_EQ(pool.graph->GetCluster(*txs[0], TOP), before);
        } else {
            const auto [cost, complete]{cluster->Relinearize(Impl(pool), 0, test.budget)};
            EXPECT_EQ(complete, test.expected == QualityLevel::OPTIMAL);
        }
        EXPECT_EQ(cluster->m_quality, test.expected);
        pool.graph->SanityCheck();
    }
}

TEST(TxGraphCluster, DependenciesMakeTheClusterFix)
{
    Pool pool{MakeGraph()};
    auto chain{AddChain(pool, 3)};
    Tx& extra{pool.Add(1, 10)};
    pool.graph->AddDependency(*chain[0], *chain[2]); // already implied, still a change of the graph
    pool.graph->AddDependency(*chain[2], extra);
    const TxGraph::Ref* refs[]{chain[0]};
    EXPECT_EQ(pool.graph->GetDescendantsUnion(refs, TOP).size(), 4u);
    EXPECT_EQ(ClusterOf(pool, *chain[0])->m_quality, QualityLevel::FIX);
}

TEST(TxGraphCluster, SplitKeepsOrRebuildsTheCluster)
{
    struct Case {
        int removed;            // position in a chain of four
        bool keeps_sequence;    // the rest is one component without holes
        size_t clusters_after;  // clusters holding the other three
    };
    const Case cases[]{
        {3, true, 1},  // the last position: no hole
        {0, false, 1}, // a hole below the range: a new cluster
        {1, false, 1}, // a hole; the implied dependency 0 -> 2 keeps the rest connected
    };
    for (const Case& test : cases) {
        Pool pool{MakeGraph()};
        auto chain{AddChain(pool, 4)};
        Cluster* before{ClusterOf(pool, *chain[0])};
        const uint64_t sequence{before->m_sequence};
        pool.graph->RemoveTransaction(*chain[test.removed]);
        (void)pool.graph->GetMainMemoryUsage(); // applies the removal and splits
        std::set<Cluster*> clusters;
        for (int i{0}; i < 4; ++i) {
            if (i != test.removed) clusters.insert(ClusterOf(pool, *chain[i]));
        }
        EXPECT_EQ(clusters.size(), test.clusters_after) << test.removed;
        const bool kept{clusters.size() == 1 && (*clusters.begin())->m_sequence == sequence};
        EXPECT_EQ(kept, test.keeps_sequence) << test.removed;
        pool.graph->SanityCheck();
    }
}

TEST(TxGraphCluster, RemovingEverythingDestroysTheCluster)
{
    Pool pool{MakeGraph()};
    auto chain{AddChain(pool, 3)};
    auto& impl{Impl(pool)};
    Cluster* cluster{ClusterOf(pool, *chain[0])};
    std::vector<uint32_t> all{0, 1, 2};
    std::span<uint32_t> todo{all};
    cluster->ApplyRemovals(impl, 0, todo);
    EXPECT_TRUE(todo.empty());
    EXPECT_EQ(cluster->GetTxCount(), 0u);
    EXPECT_EQ(cluster->m_quality, QualityLevel::SPLIT_THEN_RELINEARIZE);
    EXPECT_TRUE(cluster->Split(impl, 0));
    impl.DeleteCluster(*cluster, 0);
    EXPECT_EQ(impl.m_main_level.m_tx_count, 0u);
    EXPECT_EQ(impl.m_main_level.m_cluster_usage, 0u);
    pool.graph->SanityCheck();
}

TEST(TxGraphCluster, CopyMoveAndClearKeepLocatorsAndUsage)
{
    Pool pool{MakeGraph()};
    auto chain{AddChain(pool, 3)};
    auto& impl{Impl(pool)};
    pool.graph->StartStaging();
    Cluster* main{ClusterOf(pool, *chain[0])};
    Cluster* copy{main->CopyToStaging(impl)};
    EXPECT_NE(copy->m_sequence, main->m_sequence);
    EXPECT_EQ(copy->m_quality, main->m_quality);
    EXPECT_EQ(impl.m_staging_level->m_cluster_usage, copy->TotalMemoryUsage());
    std::vector<Cluster*> conflicts;
    copy->GetConflicts(impl, conflicts);
    EXPECT_EQ(conflicts, std::vector<Cluster*>(3, main));
    EXPECT_EQ(impl.CollectStagingConflicts(), std::vector<Cluster*>{main});
    pool.graph->SanityCheck();

    // Committing by hand: clear the main original, then move the copy down.
    main->Clear(impl, 0);
    impl.DeleteCluster(*main, 0);
    EXPECT_EQ(impl.m_main_level.m_tx_count, 0u);
    EXPECT_EQ(ChunkElements(pool), 0u);
    copy->MoveToMain(impl);
    EXPECT_EQ(impl.m_staging_level->m_cluster_usage, 0u);
    EXPECT_EQ(ClusterOf(pool, *chain[2]), copy);
    EXPECT_TRUE(impl.m_entries[0].m_locator[1].IsMissing());
    impl.m_main_level.m_tx_count = 3; // what the commit's takeover of staging's counts does
    pool.graph->AbortStaging();
    EXPECT_EQ(pool.graph->GetCluster(*chain[1], MAIN).size(), 3u);
    EXPECT_EQ(ChunkElements(pool), 1u);
    pool.graph->SanityCheck();
}

TEST(TxGraphCluster, TrimDataPresentsTheLinearizationAsAChain)
{
    Pool pool{MakeGraph()};
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(30, 20)};
    Tx& c{pool.Add(1, 40)};
    pool.graph->AddDependency(a, b);
    pool.graph->AddDependency(a, c);
    EXPECT_EQ(Ids(pool.graph->GetCluster(a, TOP)), (std::vector<int>{a.id, b.id, c.id}));
    std::vector<txgraph_impl::TrimTxData> records;
    std::vector<std::pair<uint32_t, uint32_t>> deps;
    EXPECT_EQ(ClusterOf(pool, a)->AppendTrimData(records, deps), 70u);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].m_chunk_feerate.SameAs(Rate{31, 30}));
    EXPECT_TRUE(records[1].m_chunk_feerate.SameAs(Rate{31, 30}));
    EXPECT_TRUE(records[2].m_chunk_feerate.SameAs(Rate{1, 40}));
    EXPECT_EQ(records[2].m_tx_size, 40u);
    EXPECT_EQ(deps, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 2}}));
    records.clear();
    deps.clear();
    Tx& single{pool.Add(4, 5)};
    EXPECT_EQ(ClusterOf(pool, single)->AppendTrimData(records, deps), 5u);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(deps.empty());
}

TEST(TxGraphCluster, OversizedSingletonIsCountedWithoutGrouping)
{
    Pool pool{MakeGraph(64, 100)};
    auto& main{Impl(pool).m_main_level};
    pool.Add(1, 10);
    Tx& big{pool.Add(1, 101)};
    EXPECT_EQ(main.m_oversized_tx_count, 1u);
    EXPECT_EQ(main.m_oversized, std::optional<bool>{true});
    EXPECT_FALSE(main.m_grouping.has_value());
    EXPECT_TRUE(pool.graph->IsOversized(TOP));
    EXPECT_FALSE(main.m_grouping.has_value()); // answered without grouping
    EXPECT_EQ(ClusterOf(pool, big)->m_quality, QualityLevel::OVERSIZED);
    pool.graph->RemoveTransaction(big);
    EXPECT_EQ(main.m_oversized, std::nullopt);
    EXPECT_FALSE(pool.graph->IsOversized(TOP));
    EXPECT_EQ(main.m_oversized_tx_count, 0u);
    pool.graph->SanityCheck();
}

TEST(TxGraphCluster, ChunkFieldsAndIndexElements)
{
    struct Case {
        Rate parent, child;
        std::vector<std::pair<Rate, int32_t>> fields; // per transaction: chunk rate, equal-rate prefix size
        std::vector<uint32_t> counts;                 // chunk-index elements in mining order
    };
    const Case cases[]{
        {{1, 10}, {30, 10}, {{{31, 20}, 20}, {{31, 20}, 20}}, {2}},
        {{5, 5}, {5, 5}, {{{5, 5}, 5}, {{5, 5}, 10}}, {1, uint32_t(-1)}},
    };
    for (const Case& test : cases) {
        Pool pool{MakeGraph()};
        Tx& parent{pool.Add(test.parent.fee, test.parent.size)};
        Tx& child{pool.Add(test.child.fee, test.child.size)};
        pool.graph->AddDependency(parent, child);
        (void)pool.graph->GetCluster(parent, TOP);
        auto& impl{Impl(pool)};
        for (int i{0}; i < 2; ++i) {
            const auto& entry{impl.m_entries[i]};
            EXPECT_TRUE(entry.m_main_chunk_feerate.SameAs(test.fields[i].first));
            EXPECT_EQ(entry.m_main_equal_feerate_chunk_prefix_size, test.fields[i].second);
        }
        std::vector<uint32_t> counts;
        for (const auto& chunk : impl.m_main_chunkindex) counts.push_back(chunk.m_chunk_count);
        EXPECT_EQ(counts, test.counts);
        EXPECT_EQ(std::prev(impl.m_main_chunkindex.end())->m_graph_index, static_cast<uint32_t>(child.id));
        pool.graph->SanityCheck();
    }
}

/** Many singletons: the index splits and joins its leaves; its order stays the mining order. */
TEST(TxGraphCluster, ChunkIndexKeepsMiningOrderThroughSplitsAndJoins)
{
    Pool pool{MakeGraph()};
    std::vector<std::unique_ptr<Tx>> txs;
    FastRandomContext rng{true};
    int next_id{0};
    const auto add{[&](int n) {
        for (int i{0}; i < n; ++i) {
            auto& tx{txs.emplace_back(std::make_unique<Tx>(next_id++))};
            pool.graph->AddTransaction(*tx, Rate{static_cast<int64_t>(rng.Below(50)), static_cast<int32_t>(1 + rng.Below(5))});
        }
    }};
    const auto check_order{[&] {
        std::vector<std::pair<Rate, int>> expected;
        for (const auto& tx : txs) {
            if (pool.graph->Exists(*tx, MAIN)) expected.emplace_back(pool.graph->GetIndividualFeerate(*tx), tx->id);
        }
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            if (a.first > b.first || b.first > a.first) return a.first > b.first;
            if (a.first.size != b.first.size) return a.first.size < b.first.size;
            return a.second < b.second;
        });
        std::vector<int> walked;
        auto builder{pool.graph->GetBlockBuilder()};
        while (auto chunk{builder->GetCurrentChunk()}) {
            walked.push_back(static_cast<Tx*>(chunk->first[0])->id);
            builder->Include();
        }
        std::vector<int> ids;
        for (const auto& [rate, id] : expected) ids.push_back(id);
        EXPECT_EQ(walked, ids);
    }};
    add(2'000);
    pool.graph->SanityCheck();
    check_order();
    for (int round{0}; round < 6; ++round) {
        // Drop most transactions, half by removal and half by destroying their Refs (which renumbers entries).
        for (size_t i{0}; i < txs.size();) {
            if (rng.Below(10) < 8) {
                if (rng.Below(2) == 0) {
                    pool.graph->RemoveTransaction(*txs[i]);
                    ++i;
                } else {
                    txs.erase(txs.begin() + i);
                }
            } else {
                ++i;
            }
        }
        EXPECT_GT(pool.graph->GetTransactionCount(MAIN), 0u);
        pool.graph->SanityCheck();
        check_order();
        add(1'000);
        pool.graph->SanityCheck();
        check_order();
    }
    EXPECT_EQ(pool.graph->GetMainMemoryUsage() % 216, 0u);
}

/** Puts clusters into given quality lists, dropping chunk elements where the quality has none. */
void ForceQuality(TxGraphImpl& graph, Cluster& cluster, QualityLevel quality)
{
    cluster.DropChunkData(graph);
    graph.SetClusterQuality(0, cluster, quality);
    cluster.Updated(graph, 0, false);
}

TEST(TxGraphWork, WorksFixThenRelinearizeThenAcceptable)
{
    Pool pool{MakeGraph(64, 1'000'000, 1)}; // any budget is acceptable: each call works one cluster
    auto& impl{Impl(pool)};
    Cluster* acceptable{ClusterOf(pool, *AddChain(pool, 2)[0])};
    Cluster* relinearize{ClusterOf(pool, *AddChain(pool, 2)[0])};
    Cluster* fix{ClusterOf(pool, *AddChain(pool, 2)[0])};
    ForceQuality(impl, *acceptable, QualityLevel::ACCEPTABLE);
    ForceQuality(impl, *relinearize, QualityLevel::RELINEARIZE);
    ForceQuality(impl, *fix, QualityLevel::FIX);
    pool.graph->SanityCheck();
    EXPECT_FALSE(pool.graph->DoWork(0));
    EXPECT_EQ(fix->m_quality, QualityLevel::FIX);

    EXPECT_FALSE(pool.graph->DoWork(1));
    EXPECT_NE(fix->m_quality, QualityLevel::FIX);
    EXPECT_EQ(relinearize->m_quality, QualityLevel::RELINEARIZE);
    EXPECT_EQ(acceptable->m_quality, QualityLevel::ACCEPTABLE);
    EXPECT_FALSE(pool.graph->DoWork(1));
    EXPECT_NE(relinearize->m_quality, QualityLevel::RELINEARIZE);
    EXPECT_EQ(acceptable->m_quality, QualityLevel::ACCEPTABLE);
    int calls{0};
    while (!pool.graph->DoWork(10'000'000)) ASSERT_LT(++calls, 10);
    for (const Cluster* cluster : {fix, relinearize, acceptable}) EXPECT_EQ(cluster->m_quality, QualityLevel::OPTIMAL);
    pool.Add(1, 2'000'000); // OVERSIZED
    EXPECT_TRUE(pool.graph->DoWork(0));
    pool.graph->SanityCheck();
}

TEST(TxGraphWork, WorksStagingBeforeMain)
{
    Pool pool{MakeGraph(64, 1'000'000, 1)};
    auto& impl{Impl(pool)};
    Cluster* main_fix{ClusterOf(pool, *AddChain(pool, 2)[0])};
    ForceQuality(impl, *main_fix, QualityLevel::FIX);
    pool.graph->StartStaging();
    Tx& a{pool.Add(1, 10)};
    Tx& b{pool.Add(2, 10)};
    pool.graph->AddDependency(a, b);
    EXPECT_FALSE(pool.graph->DoWork(1)); // applies staging's dependency and works the new cluster
    EXPECT_EQ(main_fix->m_quality, QualityLevel::FIX);
    EXPECT_NE(impl.FindCluster(static_cast<uint32_t>(a.id), 1).first->m_quality, QualityLevel::FIX);
    int calls{0};
    while (!pool.graph->DoWork(10'000'000)) ASSERT_LT(++calls, 10);
    EXPECT_EQ(main_fix->m_quality, QualityLevel::OPTIMAL);
    pool.graph->SanityCheck();
}

TEST(TxGraphWork, PicksAmongEqualsByTheGeneratorsDraws)
{
    constexpr uint64_t SEED{42};
    Pool pool{MakeGraph(64, 1'000'000, 1)};
    auto& impl{Impl(pool)};
    std::vector<Tx*> heads;
    for (int i{0}; i < 6; ++i) heads.push_back(AddChain(pool, 2 + i % 3)[0]);
    for (Tx* head : heads) pool.graph->SetTransactionFee(*head, 100 + head->id); // all RELINEARIZE
    auto& list{impl.m_main_level.m_clusters[static_cast<int>(QualityLevel::RELINEARIZE)]};
    ASSERT_EQ(list.size(), heads.size());
    std::array<unsigned char, 32> key{};
    key[0] = static_cast<unsigned char>(SEED);
    impl.m_rng = std::make_unique<FastRandomContext>(uint256{key});
    FastRandomContext replica{uint256{key}};
    // Every draw below is DoWork's pick, then the search's seed.
    while (!list.empty()) {
        const Cluster* expected{list[replica.Below(list.size())].get()};
        (void)replica.Next64();
        const size_t before{list.size()};
        EXPECT_FALSE(pool.graph->DoWork(1));
        ASSERT_EQ(list.size(), before - 1);
        EXPECT_NE(expected->m_quality, QualityLevel::RELINEARIZE);
    }
    pool.graph->SanityCheck();
}

/** Each query applies only its share of the queued work. */
TEST(TxGraphWork, QueriesApplyOnlyWhatTheyNeed)
{
    struct Query {
        std::string name;
        std::function<void(Pool&, Tx& fixed, Tx& relin)> run;
        bool removals;   // the pending removal is applied
        bool deps;       // the pending dependency is applied
        size_t unworked; // FIX and RELINEARIZE clusters left at main (2 before, +1 once the dependency is applied)
    };
    const std::vector<Query> queries{
        {"AddTransaction", [](Pool& p, Tx&, Tx&) { p.Add(1, 1); }, false, false, 2},
        {"SetTransactionFee", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; g.SetTransactionFee(f, 99); }, false, false, 2},
        {"HaveStaging", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.HaveStaging(); }, false, false, 2},
        {"Exists", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; (void)g.Exists(f, TOP); }, true, false, 2},
        {"GetTransactionCount", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.GetTransactionCount(MAIN); }, true, false, 2},
        {"GetIndividualFeerate", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; (void)g.GetIndividualFeerate(f); }, true, false, 2},
        {"IsOversized", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.IsOversized(TOP); }, true, false, 2},
        {"Trim", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.Trim(); }, true, false, 2},
        {"GetAncestors", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; (void)g.GetAncestors(f, TOP); }, true, true, 3},
        {"GetDescendantsUnion", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; const TxGraph::Ref* r[]{&f}; (void)g.GetDescendantsUnion(r, TOP); }, true, true, 3},
        {"CountDistinctClusters", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; const TxGraph::Ref* r[]{&f}; (void)g.CountDistinctClusters(r, TOP); }, true, true, 3},
        {"GetMainMemoryUsage", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.GetMainMemoryUsage(); }, true, true, 3},
        {"StartStaging", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; g.StartStaging(); }, true, true, 3},
        {"GetCluster", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; (void)g.GetCluster(f, TOP); }, true, true, 2},
        {"GetMainChunkFeerate", [](Pool& p, Tx& f, Tx&) { auto& g{*p.graph}; (void)g.GetMainChunkFeerate(f); }, true, true, 2},
        {"CompareMainOrder", [](Pool& p, Tx& f, Tx& r) { auto& g{*p.graph}; (void)g.CompareMainOrder(f, r); }, true, true, 1},
        {"GetBlockBuilder", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.GetBlockBuilder(); }, true, true, 0},
        {"GetWorstMainChunk", [](Pool& p, Tx&, Tx&) { auto& g{*p.graph}; (void)g.GetWorstMainChunk(); }, true, true, 0},
    };
    for (const Query& query : queries) {
        Pool pool{MakeGraph()};
        auto& impl{Impl(pool)};
        auto fixed{AddChain(pool, 3)};
        ForceQuality(impl, *ClusterOf(pool, *fixed[0]), QualityLevel::FIX);
        auto relin{AddChain(pool, 3)};
        ForceQuality(impl, *ClusterOf(pool, *relin[0]), QualityLevel::RELINEARIZE);
        Tx& removed{pool.Add(1, 1)};
        Tx& parent{pool.Add(1, 1)};
        Tx& child{pool.Add(1, 1)};
        pool.graph->RemoveTransaction(removed);
        pool.graph->AddDependency(parent, child);
        query.run(pool, *fixed[0], *relin[0]);
        EXPECT_EQ(impl.m_main_level.m_pending_removals.empty(), query.removals) << query.name;
        EXPECT_EQ(impl.m_main_level.m_pending_deps.empty(), query.deps) << query.name;
        const auto& lists{impl.m_main_level.m_clusters};
        EXPECT_EQ(lists[static_cast<int>(QualityLevel::FIX)].size() + lists[static_cast<int>(QualityLevel::RELINEARIZE)].size(),
                  query.unworked)
            << query.name;
        pool.graph->SanityCheck();
    }
}

} // namespace
