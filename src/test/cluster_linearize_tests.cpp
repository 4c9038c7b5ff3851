#include <cluster_linearize.h>

#include <random.h>
#include <test/util/allocation_counter.h>
#include <test/util/cluster_shapes.h>
#include <util/feerate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace cluster_linearize;

constexpr uint64_t UNBOUNDED{std::numeric_limits<uint64_t>::max()};

const auto BY_POSITION{[](Position a, Position b) { return a <=> b; }};
const auto BY_REVERSE_POSITION{[](Position a, Position b) { return b <=> a; }};

struct Tx {
    int64_t fee;
    int32_t size;
};

/** A graph of the given transactions (positions in order) with parent → child dependencies. */
DependencyGraph MakeGraph(const std::vector<Tx>& txs, const std::vector<std::pair<Position, Position>>& deps)
{
    DependencyGraph graph;
    for (const Tx& tx : txs) graph.AddTransaction({tx.fee, tx.size});
    for (const auto& [parent, child] : deps) graph.AddDependencies(SetType::Singleton(parent), child);
    return graph;
}

SetType Set(std::initializer_list<Position> positions)
{
    SetType set;
    for (const Position pos : positions) set.Set(pos);
    return set;
}

std::vector<Position> Identity(const DependencyGraph& graph)
{
    std::vector<Position> order;
    for (const Position pos : graph.Positions()) order.push_back(pos);
    return order;
}

bool IsTopological(const DependencyGraph& graph, const std::vector<Position>& order)
{
    SetType done;
    for (const Position pos : order) {
        if (done[pos] || !graph.Positions()[pos]) return false;
        done.Set(pos);
        if (!done.IsSupersetOf(graph.Ancestors(pos))) return false;
    }
    return done == graph.Positions();
}

/** The optimal chunk rates by exhaustive search: repeatedly the best ancestor-closed remaining subset. */
std::vector<FeePerWeight> OptimalDiagram(const DependencyGraph& graph)
{
    std::vector<Position> positions(graph.Positions().begin(), graph.Positions().end());
    SetType remaining{graph.Positions()};
    std::vector<FeePerWeight> diagram;
    while (remaining.Any()) {
        bool found{false};
        SetType best_set;
        FeePerWeight best;
        for (uint32_t mask{1}; mask < (uint32_t{1} << positions.size()); ++mask) {
            SetType subset;
            for (size_t i{0}; i < positions.size(); ++i) {
                if (mask >> i & 1) subset.Set(positions[i]);
            }
            if (!remaining.IsSupersetOf(subset)) continue;
            bool closed{true};
            for (const Position pos : subset) closed = closed && subset.IsSupersetOf(graph.Ancestors(pos) & remaining);
            if (!closed) continue;
            const FeePerWeight rate{graph.SumFeeRate(subset)};
            if (!found || rate > best) {
                found = true;
                best = rate;
                best_set = subset;
            }
        }
        diagram.push_back(best);
        remaining -= best_set;
    }
    return diagram;
}

// ---- DependencyGraph ----

TEST(DependencyGraph, ReusesTheLowestVacantPosition)
{
    DependencyGraph graph;
    EXPECT_EQ(graph.AddTransaction({1, 1}), 0U);
    EXPECT_EQ(graph.AddTransaction({2, 1}), 1U);
    EXPECT_EQ(graph.AddTransaction({3, 1}), 2U);
    graph.RemoveTransactions(Set({1}));
    EXPECT_EQ(graph.PositionRange(), 3U);
    EXPECT_EQ(graph.TxCount(), 2U);
    EXPECT_EQ(graph.AddTransaction({4, 1}), 1U);
    EXPECT_EQ(graph.FeeRate(1).fee, 4);
    EXPECT_EQ(graph.Ancestors(1), Set({1}));
}

TEST(DependencyGraph, RemovingTrailingPositionsDropsRecordsAndNarrowsSets)
{
    DependencyGraph graph{MakeGraph({{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {{0, 1}, {1, 2}, {2, 3}})};
    EXPECT_EQ(graph.Descendants(0), Set({0, 1, 2, 3}));
    graph.RemoveTransactions(Set({2, 3}));
    EXPECT_EQ(graph.PositionRange(), 2U);
    EXPECT_EQ(graph.Positions(), Set({0, 1}));
    EXPECT_EQ(graph.Descendants(0), Set({0, 1}));
    EXPECT_EQ(graph.Ancestors(1), Set({0, 1}));
    // A vacant position below a used one keeps its record.
    graph.RemoveTransactions(Set({0}));
    EXPECT_EQ(graph.PositionRange(), 2U);
    EXPECT_EQ(graph.Ancestors(1), Set({1}));
    EXPECT_TRUE(graph.IsAcyclic());
}

TEST(DependencyGraph, KeepsAncestorsAndDirectParents)
{
    // A → B, then B → C.
    DependencyGraph graph{MakeGraph({{1, 1}, {1, 1}, {1, 1}}, {{0, 1}, {1, 2}})};
    EXPECT_EQ(graph.Ancestors(2), Set({0, 1, 2}));
    EXPECT_EQ(graph.Descendants(0), Set({0, 1, 2}));
    EXPECT_EQ(graph.DirectParents(2), Set({1}));
    // A → C is implied: DirectParents still names only B, and nothing changes.
    const DependencyGraph before{graph};
    graph.AddDependencies(Set({0}), 2);
    EXPECT_EQ(graph.DirectParents(2), Set({1}));
    for (const Position pos : {0U, 1U, 2U}) {
        EXPECT_EQ(graph.Ancestors(pos), before.Ancestors(pos));
        EXPECT_EQ(graph.Descendants(pos), before.Descendants(pos));
    }
    // Dependencies added in the other order give the same sets.
    DependencyGraph reversed{MakeGraph({{1, 1}, {1, 1}, {1, 1}}, {{1, 2}, {0, 1}})};
    EXPECT_EQ(reversed.Ancestors(2), Set({0, 1, 2}));
    EXPECT_EQ(reversed.Descendants(0), Set({0, 1, 2}));
    EXPECT_TRUE(graph.IsConnected(Set({0, 1, 2})));
    EXPECT_FALSE(MakeGraph({{1, 1}, {1, 1}}, {}).IsConnected(Set({0, 1})));
}

// ---- Chunking ----

TEST(ChunkSets, MergesOnlyOnStrictlyHigherRate)
{
    const struct {
        std::vector<Tx> txs;
        std::vector<std::pair<Position, Position>> deps;
        std::vector<FeePerWeight> chunks;
    } cases[]{
        {{{1, 1}, {3, 1}, {2, 1}}, {}, {{4, 2}, {2, 1}}},
        {{{2, 1}, {2, 1}}, {}, {{2, 1}, {2, 1}}},
        {{{1, 10}, {30, 10}}, {{0, 1}}, {{31, 20}}},
        {{{5, 1}, {1, 1}, {2, 1}, {9, 1}}, {}, {{5, 1}, {12, 3}}},
    };
    for (const auto& c : cases) {
        const DependencyGraph graph{MakeGraph(c.txs, c.deps)};
        const std::vector<Position> order{Identity(graph)};
        const std::vector<FeePerWeight> rates{ChunkFeerates(graph, order)};
        const std::vector<SetInfo> sets{ChunkSets(graph, order)};
        ASSERT_EQ(rates.size(), c.chunks.size());
        ASSERT_EQ(sets.size(), c.chunks.size());
        SetType seen;
        for (size_t i{0}; i < rates.size(); ++i) {
            EXPECT_TRUE(rates[i].SameAs(c.chunks[i]));
            EXPECT_TRUE(sets[i].feerate.SameAs(c.chunks[i]));
            EXPECT_FALSE(sets[i].transactions.Overlaps(seen));
            seen |= sets[i].transactions;
        }
        EXPECT_EQ(seen, graph.Positions());
    }
}

// ---- Generator ----

TEST(LinearizerRng, ReproducesTheSeededStream)
{
    LinearizerRng zero{0};
    EXPECT_EQ(zero.State(), std::make_pair(uint64_t{0xe220a8397b1dcdaf}, uint64_t{0x6e789e6aa1b965f4}));
    EXPECT_EQ(zero.Next64(), 0x6f68e1e7e2646ee1U);
    EXPECT_EQ(zero.Next64(), 0xbf971b7f454094adU);
    EXPECT_EQ(zero.Next64(), 0x48f2de556f30de38U);

    LinearizerRng one{1};
    EXPECT_EQ(one.State(), std::make_pair(uint64_t{0x910a2dec89025cc1}, uint64_t{0xbeeb8da1658eec67}));
    EXPECT_EQ(one.Next64(), 0x08260b0f1b52fcacU);
}

TEST(LinearizerRng, SmallDrawsComeFromTheBitBuffer)
{
    LinearizerRng bits{0};
    EXPECT_TRUE(bits.Bit());
    EXPECT_FALSE(bits.Bit());
    EXPECT_FALSE(bits.Bit());
    EXPECT_EQ(bits.Next64(), 0xbf971b7f454094adU);

    LinearizerRng ranged{0};
    std::vector<uint32_t> draws;
    for (int i{0}; i < 6; ++i) draws.push_back(ranged.Below(5));
    EXPECT_EQ(draws, (std::vector<uint32_t>{1, 4, 3, 0, 1, 3}));

    // A draw in [0, 1) consumes nothing: the buffered bits are unchanged.
    LinearizerRng skip{0};
    EXPECT_EQ(skip.Below(1), 0U);
    EXPECT_TRUE(skip.Bit());
    EXPECT_FALSE(skip.Bit());
}

// ---- Forest operations ----

/** Every set record's transactions and fee rate, for comparing whole states. */
std::vector<std::pair<SetType, FeePerWeight>> Snapshot(const ForestLinearizer& forest, size_t count)
{
    std::vector<std::pair<SetType, FeePerWeight>> records;
    for (size_t i{0}; i < count; ++i) {
        records.emplace_back(forest.Set(static_cast<uint8_t>(i)).transactions, forest.Set(static_cast<uint8_t>(i)).feerate);
    }
    return records;
}

bool SameRecords(const std::vector<std::pair<SetType, FeePerWeight>>& a, const std::vector<std::pair<SetType, FeePerWeight>>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i{0}; i < a.size(); ++i) {
        if (a[i].first != b[i].first || !a[i].second.SameAs(b[i].second)) return false;
    }
    return true;
}

TEST(ForestLinearizer, DeactivatingRestoresWhatActivatingJoined)
{
    // A → B and C → D are active inside their chunks; B → D then joins the two chunks.
    const DependencyGraph graph{MakeGraph({{1, 1}, {2, 3}, {4, 5}, {8, 7}}, {{0, 1}, {2, 3}, {1, 3}})};
    ForestLinearizer forest{graph, 7};
    forest.ActivateDependency(0, 1);
    forest.ActivateDependency(2, 3);
    const auto before{Snapshot(forest, 4)};
    const uint8_t parent_chunk{forest.ChunkOf(1)};
    const uint8_t child_chunk{forest.ChunkOf(3)};

    const uint64_t cost{forest.Cost()};
    EXPECT_EQ(forest.ActivateDependency(1, 3), child_chunk);
    EXPECT_EQ(forest.Cost() - cost, 10U * 4 - 9);
    EXPECT_EQ(forest.Set(child_chunk).transactions, Set({0, 1, 2, 3}));
    EXPECT_TRUE(forest.Set(child_chunk).feerate.SameAs({15, 16}));
    EXPECT_FALSE(forest.ChunkIndices()[parent_chunk]);

    const uint64_t cost_joined{forest.Cost()};
    const auto [top, bottom]{forest.DeactivateDependency(1, 3)};
    EXPECT_EQ(forest.Cost() - cost_joined, 11U * 4 - 3);
    EXPECT_EQ(top, parent_chunk);
    EXPECT_EQ(bottom, child_chunk);
    EXPECT_TRUE(SameRecords(Snapshot(forest, 4), before));
    for (const Position pos : {0U, 1U}) EXPECT_EQ(forest.ChunkOf(pos), parent_chunk);
    for (const Position pos : {2U, 3U}) EXPECT_EQ(forest.ChunkOf(pos), child_chunk);
}

TEST(ForestLinearizer, JoinChunksCostsAndAnswersNoneWithoutDependency)
{
    // P → Q inside chunk A; only Q has a child (R) in chunk B; S is unrelated.
    const DependencyGraph graph{MakeGraph({{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {{0, 1}, {1, 2}})};
    ForestLinearizer forest{graph, 3};
    const uint8_t a{forest.ActivateDependency(0, 1)};
    const uint8_t b{forest.ChunkOf(2)};
    const uint8_t unrelated{forest.ChunkOf(3)};

    uint64_t cost{forest.Cost()};
    EXPECT_EQ(forest.JoinChunks(a, unrelated), ForestLinearizer::NONE);
    EXPECT_EQ(forest.Cost() - cost, 2U * 2);

    // One dependency: no draw; j = 2 transactions visited up to Q.
    cost = forest.Cost();
    EXPECT_EQ(forest.JoinChunks(a, b), b);
    EXPECT_EQ(forest.Cost() - cost, 2U * 2 + 3 * 2 + 5 + (10 * 3 - 9));
    EXPECT_EQ(forest.Set(b).transactions, Set({0, 1, 2}));
}

TEST(ForestLinearizer, RepairJoinsOnlyChunksThatContradictTheirOrder)
{
    for (uint64_t seed{0}; seed < 16; ++seed) {
        // Parents of higher rate than their children: already in order.
        const DependencyGraph ordered{MakeGraph({{9, 1}, {5, 1}, {1, 1}}, {{0, 1}, {1, 2}})};
        ForestLinearizer kept{ordered, seed};
        const uint64_t start{kept.Cost()};
        kept.RepairTopology();
        EXPECT_EQ(kept.ChunkIndices().Count(), 3U);
        // Three chunks queued, three popped, and each pop looks at most at one neighbour.
        EXPECT_GE(kept.Cost() - start, 20U * 3 + 28 * 3);
        EXPECT_LE(kept.Cost() - start, 20U * 3 + 28 * 3 + 8 * 3);

        // A child of higher rate than its parent chunk is joined with it.
        const DependencyGraph inverted{MakeGraph({{1, 1}, {5, 1}, {0, 1}}, {{0, 1}})};
        ForestLinearizer joined{inverted, seed};
        joined.RepairTopology();
        EXPECT_EQ(joined.ChunkIndices().Count(), 2U);
        EXPECT_EQ(joined.Set(joined.ChunkOf(1)).transactions, Set({0, 1}));
    }
}

TEST(ForestLinearizer, JoinCandidatesCostEightEach)
{
    // C has two parent chunks of higher rate: both are looked at, neither is joined.
    const DependencyGraph graph{MakeGraph({{9, 1}, {8, 1}, {1, 1}}, {{0, 2}, {1, 2}})};
    ForestLinearizer forest{graph, 0};
    const uint64_t cost{forest.Cost()};
    EXPECT_EQ(forest.JoinUpward(forest.ChunkOf(2)), forest.ChunkOf(2));
    EXPECT_EQ(forest.Cost() - cost, 2U * 8);
    EXPECT_EQ(forest.ChunkIndices().Count(), 3U);
}

TEST(ForestLinearizer, SplitEqualStepDropsMinimalChunks)
{
    // {A, B} with A → B and A of lower rate: the top side {A} is below the chunk's rate.
    const DependencyGraph graph{MakeGraph({{1, 1}, {5, 1}}, {{0, 1}})};
    ForestLinearizer forest{graph, 0};
    const uint8_t chunk{forest.ActivateDependency(0, 1)};
    for (const int32_t flags : {0, 1}) {
        forest.SplitQueue().EmplaceBack(flags, Position{0}, chunk);
        const uint64_t cost{forest.Cost()};
        EXPECT_TRUE(forest.SplitEqualStep());
        EXPECT_TRUE(forest.SplitQueue().Empty());
        EXPECT_EQ(forest.Cost() - cost, 11U * 3);
        EXPECT_EQ(forest.ChunkIndices().Count(), 1U);
    }
    EXPECT_FALSE(forest.SplitEqualStep());
}

TEST(ForestLinearizer, SplitEqualStepSplitsOnTheWantedSideOrRetriesOnce)
{
    // Halves {A, B} and {C, D}, each of rate 2, joined by B → C; inside each half the top side
    // has a lower rate, so B → C is the only equal-rate split.
    const DependencyGraph graph{MakeGraph({{1, 1}, {3, 1}, {1, 1}, {3, 1}}, {{0, 1}, {2, 3}, {1, 2}})};
    const auto joined_forest{[&] {
        ForestLinearizer forest{graph, 11};
        forest.ActivateDependency(0, 1);
        forest.ActivateDependency(2, 3);
        forest.ActivateDependency(1, 2);
        return forest;
    }};
    const struct {
        int32_t flags;
        Position pivot;
        bool splits;
        bool requeued;
    } cases[]{
        {0, 0, true, false},  // pivot in the top half, top wanted
        {1, 3, true, false},  // pivot in the bottom half, bottom wanted
        {0, 3, false, true},  // pivot in the bottom half, top wanted: retry the other way
        {1, 0, false, true},
        {2, 3, false, false}, // both ways tried already: dropped
        {3, 0, false, false},
    };
    for (const auto& c : cases) {
        ForestLinearizer forest{joined_forest()};
        const uint8_t chunk{forest.ChunkOf(0)};
        forest.SplitQueue().EmplaceBack(c.flags, c.pivot, chunk);
        const uint64_t cost{forest.Cost()};
        EXPECT_TRUE(forest.SplitEqualStep());
        if (c.splits) {
            EXPECT_EQ(forest.ChunkIndices().Count(), 2U);
            EXPECT_EQ(forest.Set(forest.ChunkOf(0)).transactions, Set({0, 1}));
            EXPECT_EQ(forest.Set(forest.ChunkOf(3)).transactions, Set({2, 3}));
            ASSERT_EQ(forest.SplitQueue().Size(), 2U);
            // The half holding the pivot keeps the task's flags; the other gets a fresh task.
            const SplitTask& first{forest.SplitQueue()[0]};
            const SplitTask& second{forest.SplitQueue()[1]};
            const SplitTask& kept{first.pivot == c.pivot && first.flags == c.flags ? first : second};
            EXPECT_EQ(kept.chunk, forest.ChunkOf(c.pivot));
            EXPECT_EQ(forest.Cost() - cost, 11U * 5 + (11 * 4 - 3) + 24);
        } else {
            EXPECT_EQ(forest.ChunkIndices().Count(), 1U);
            EXPECT_EQ(forest.Cost() - cost, 11U * 5);
            if (c.requeued) {
                ASSERT_EQ(forest.SplitQueue().Size(), 1U);
                EXPECT_EQ(forest.SplitQueue().Front().flags, c.flags ^ 3);
                EXPECT_EQ(forest.SplitQueue().Front().pivot, c.pivot);
                EXPECT_EQ(forest.SplitQueue().Front().chunk, chunk);
                // The retry splits.
                EXPECT_TRUE(forest.SplitEqualStep());
                EXPECT_EQ(forest.ChunkIndices().Count(), 2U);
            } else {
                EXPECT_TRUE(forest.SplitQueue().Empty());
            }
        }
    }
}


// ---- Driver, emission and refinement ----

TEST(Linearize, EqualRateParentAndChildEndAsTwoChunks)
{
    const DependencyGraph graph{MakeGraph({{5, 5}, {5, 5}}, {{0, 1}})};
    for (uint64_t seed{0}; seed < 8; ++seed) {
        const std::vector<Position> old{0, 1};
        ForestLinearizer forest{graph, seed};
        forest.SeedFromLinearization(old);
        EXPECT_EQ(forest.ChunkIndices().Count(), 1U); // the parent's rate is not above the child's
        forest.BeginImprove();
        while (forest.ImproveStep()) {}
        EXPECT_EQ(forest.ChunkIndices().Count(), 1U);
        forest.BeginSplitEqual();
        while (forest.SplitEqualStep()) {}
        EXPECT_EQ(forest.ChunkIndices().Count(), 2U);

        const LinearizationResult result{Linearize(graph, old, false, 1'000'000, seed, BY_POSITION)};
        EXPECT_EQ(result.linearization, old);
        EXPECT_TRUE(result.complete);
    }
}

TEST(Linearize, ZeroBudgetStillRepairsTheOrder)
{
    // The old order puts children before parents, as after new dependencies were applied.
    const DependencyGraph graph{MakeGraph({{1, 1}, {5, 1}, {3, 1}, {4, 1}}, {{0, 1}, {1, 2}, {0, 3}})};
    const std::vector<Position> contradicting{2, 3, 1, 0};
    for (uint64_t seed{0}; seed < 32; ++seed) {
        const LinearizationResult result{Linearize(graph, contradicting, true, 0, seed, BY_POSITION)};
        EXPECT_TRUE(IsTopological(graph, result.linearization));
        EXPECT_FALSE(result.complete);
    }
}

TEST(Linearize, TiesFollowTheFallbackOrder)
{
    // Independent chunks of equal rate and size: by the fallback order of their representatives.
    const DependencyGraph twins{MakeGraph({{3, 1}, {3, 1}}, {})};
    EXPECT_EQ(Linearize(twins, Identity(twins), false, UNBOUNDED, 1, BY_POSITION).linearization, (std::vector<Position>{0, 1}));
    EXPECT_EQ(Linearize(twins, Identity(twins), false, UNBOUNDED, 1, BY_REVERSE_POSITION).linearization, (std::vector<Position>{1, 0}));

    // Two children of equal rate and size inside the chunk of their low-rate parent.
    const DependencyGraph family{MakeGraph({{1, 1}, {5, 1}, {5, 1}}, {{0, 1}, {0, 2}})};
    EXPECT_EQ(Linearize(family, Identity(family), false, UNBOUNDED, 2, BY_POSITION).linearization, (std::vector<Position>{0, 1, 2}));
    EXPECT_EQ(Linearize(family, Identity(family), false, UNBOUNDED, 2, BY_REVERSE_POSITION).linearization, (std::vector<Position>{0, 2, 1}));

    // At equal rate the smaller goes first, whatever the fallback order says: chunks, then
    // transactions inside a chunk.
    const DependencyGraph sizes{MakeGraph({{4, 2}, {2, 1}}, {})};
    EXPECT_EQ(Linearize(sizes, Identity(sizes), false, UNBOUNDED, 3, BY_POSITION).linearization, (std::vector<Position>{1, 0}));
    const DependencyGraph inside{MakeGraph({{0, 1}, {4, 2}, {2, 1}}, {{0, 1}, {0, 2}})};
    EXPECT_EQ(Linearize(inside, Identity(inside), false, UNBOUNDED, 4, BY_POSITION).linearization, (std::vector<Position>{0, 2, 1}));
}

TEST(RefineLinearization, MovesIndependentHigherRatesForward)
{
    const struct {
        std::vector<Tx> txs;
        std::vector<std::pair<Position, Position>> deps;
        std::vector<Position> order;
        std::vector<Position> refined;
    } cases[]{
        {{{1, 1}, {5, 1}}, {}, {0, 1}, {1, 0}},                      // independent: moved in front
        {{{1, 1}, {5, 1}}, {{0, 1}}, {0, 1}, {0, 1}},                // the child never passes its parent
        {{{9, 1}, {5, 1}, {1, 1}}, {}, {0, 1, 2}, {0, 1, 2}},        // sorted by falling rate: unchanged
        {{{1, 1}, {2, 1}, {9, 1}, {3, 1}}, {{1, 2}}, {0, 1, 2, 3}, {1, 2, 3, 0}},
        {{{2, 1}, {2, 1}}, {}, {1, 0}, {1, 0}},                      // equal rates stay
    };
    for (const auto& c : cases) {
        const DependencyGraph graph{MakeGraph(c.txs, c.deps)};
        std::vector<Position> order{c.order};
        RefineLinearization(graph, order);
        EXPECT_EQ(order, c.refined);
    }
}

// ---- Cost model ----

TEST(ForestLinearizer, BuildingAndPhasesCostAsModelled)
{
    // n = 5 with d = 5 direct-parent links (A → C is implied by A → B → C and not counted).
    const DependencyGraph graph{MakeGraph({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
                                          {{0, 1}, {1, 2}, {0, 2}, {0, 3}, {3, 4}, {2, 4}})};
    ForestLinearizer forest{graph, 5};
    EXPECT_EQ(forest.Cost(), 39U * 5 + 4 * (5 + 12 * 5));

    uint64_t cost{forest.Cost()};
    forest.BeginImprove();
    EXPECT_EQ(forest.Cost() - cost, 13U * 5);
    cost = forest.Cost();
    // Five singletons: each step pops one chunk (1 + 4) and looks at it (8 × 1 + 9).
    for (int i{0}; i < 5; ++i) EXPECT_TRUE(forest.ImproveStep());
    EXPECT_EQ(forest.Cost() - cost, 5U * (1 + 4 + 8 + 9));
    cost = forest.Cost();
    EXPECT_FALSE(forest.ImproveStep());
    EXPECT_EQ(forest.Cost() - cost, 4U);

    cost = forest.Cost();
    forest.BeginSplitEqual();
    EXPECT_EQ(forest.Cost() - cost, 18U * 5);
}

TEST(Linearize, BudgetIsComparedBetweenStepsAndCostIsReported)
{
    // A reverse-fee chain, so that seeding joins everything and the improvement has work to do.
    std::vector<Tx> txs;
    std::vector<std::pair<Position, Position>> deps;
    for (Position i{0}; i < 12; ++i) {
        txs.push_back({int64_t{i} + 1, 1});
        if (i > 0) deps.emplace_back(i - 1, i);
    }
    const DependencyGraph graph{MakeGraph(txs, deps)};
    const std::vector<Position> order{Identity(graph)};
    const uint64_t build_cost{ForestLinearizer{graph, 0}.Cost()};
    for (const uint64_t budget : {uint64_t{0}, build_cost, build_cost + 1, build_cost + 500, build_cost + 2000, UNBOUNDED}) {
        const LinearizationResult result{Linearize(graph, order, false, budget, 9, BY_POSITION)};

        // The same run step by step: the reported cost is the counter before emission.
        ForestLinearizer forest{graph, 9};
        forest.SeedFromLinearization(order);
        const bool complete{forest.Search(budget)};
        std::vector<Position> emitted{forest.EmitLinearization(BY_POSITION)};
        RefineLinearization(graph, emitted);
        EXPECT_EQ(result.cost, forest.Cost());
        EXPECT_EQ(result.complete, complete);
        EXPECT_EQ(result.linearization, emitted);
        EXPECT_TRUE(IsTopological(graph, result.linearization));
        if (!result.complete && budget > build_cost) {
            EXPECT_GE(result.cost, budget); // stopped by the budget
        }
        if (budget == UNBOUNDED) {
            EXPECT_TRUE(result.complete);
        }
    }
    // A step may overshoot: one unit above building still runs a whole step.
    EXPECT_GT(Linearize(graph, order, false, build_cost + 1, 9, BY_POSITION).cost, build_cost + 1);
}

// ---- Optimality and shapes ----

TEST(Linearize, FindsTheOptimalDiagramOnSmallClusters)
{
    FastRandomContext rng{true};
    int completed{0};
    for (int round{0}; round < 10'000; ++round) {
        const Position count{1 + rng.Below<Position>(8)};
        std::vector<Tx> txs;
        for (Position i{0}; i < count; ++i) {
            // Zero, negative and repeated fees; a few sizes so that equal rates are common.
            txs.push_back({static_cast<int64_t>(rng.Below<uint32_t>(13)) - 4, static_cast<int32_t>(1 + rng.Below<uint32_t>(3))});
        }
        std::vector<std::pair<Position, Position>> deps;
        const uint32_t density{rng.Below<uint32_t>(4)};
        for (Position child{1}; child < count; ++child) {
            for (Position parent{0}; parent < child; ++parent) {
                if (rng.Below<uint32_t>(4) < density) deps.emplace_back(parent, child);
            }
        }
        DependencyGraph graph{MakeGraph(txs, deps)};
        // Sometimes a hole, as after a removal.
        if (count > 2 && rng.Below<uint32_t>(4) == 0) graph.RemoveTransactions(SetType::Singleton(rng.Below<Position>(count - 1)));

        std::vector<Position> old{Identity(graph)};
        const bool scrambled{rng.Below<uint32_t>(2) == 0};
        if (scrambled) std::shuffle(old.begin(), old.end(), rng);
        const uint64_t budget{rng.Below<uint32_t>(3) == 0 ? rng.Below<uint64_t>(3000) : UNBOUNDED};
        const LinearizationResult result{Linearize(graph, old, scrambled, budget, rng.Next64(), BY_POSITION)};
        ASSERT_TRUE(IsTopological(graph, result.linearization)) << "round " << round;
        if (!result.complete) {
            EXPECT_NE(budget, UNBOUNDED);
            continue;
        }
        ++completed;
        const std::vector<FeePerWeight> found{ChunkFeerates(graph, result.linearization)};
        const std::vector<FeePerWeight> optimal{OptimalDiagram(graph)};
        ASSERT_EQ(CompareChunkDiagrams(found, optimal), std::partial_ordering::equivalent) << "round " << round;
    }
    EXPECT_GE(completed, 6'000);
}

TEST(Linearize, ShapesOfSixtyFourStayTopologicalAndAllocateOnlyForQueues)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    for (const ClusterShape shape : ALL_CLUSTER_SHAPES) {
        const DependencyGraph graph{MakeClusterShape(shape, 64)};
        ASSERT_EQ(graph.TxCount(), 64U);
        std::vector<Position> old{Identity(graph)};
        for (const uint64_t budget : {uint64_t{0}, uint64_t{75'000}, UNBOUNDED}) {
            const uint64_t allocations{ThreadAllocationCount()};
            const LinearizationResult result{Linearize(graph, old, false, budget, 42, BY_POSITION)};
            EXPECT_GT(ThreadAllocationCount(), allocations); // the counter sees the state's arrays
            EXPECT_TRUE(IsTopological(graph, result.linearization)) << ClusterShapeName(shape);
            if (budget == UNBOUNDED) {
                EXPECT_TRUE(result.complete) << ClusterShapeName(shape);
                EXPECT_EQ(ChunkSets(graph, result.linearization).size() <= 64, true);
            }
        }

        // Step by step: every allocation inside a step is a queue growing.
        ForestLinearizer forest{graph, 43};
        forest.SeedFromLinearization(old);
        const auto allocations_match_growth{[&](auto step) {
            const size_t improve_capacity{forest.ImproveQueueCapacity()};
            const size_t split_capacity{forest.SplitQueue().Capacity()};
            const uint64_t before{ThreadAllocationCount()};
            const bool more{step()};
            const uint64_t growths{(forest.ImproveQueueCapacity() != improve_capacity ? 1U : 0U) +
                                   (forest.SplitQueue().Capacity() != split_capacity ? 1U : 0U)};
            EXPECT_EQ(ThreadAllocationCount() - before, growths) << ClusterShapeName(shape);
            return more;
        }};
        forest.BeginImprove();
        while (allocations_match_growth([&] { return forest.ImproveStep(); })) {}
        forest.BeginSplitEqual();
        while (allocations_match_growth([&] { return forest.SplitEqualStep(); })) {}
        // Set indices are 8-bit and there is exactly one record per transaction.
        for (const Position pos : graph.Positions()) EXPECT_LT(forest.ChunkOf(pos), 64U);
        EXPECT_TRUE(IsTopological(graph, forest.EmitLinearization(BY_POSITION)));
    }
}


TEST(ForestLinearizer, BestChoiceDrawsForEqualCandidatesAndLaterWinsTies)
{
    // C (rate 5) has two parent chunks of equal lower rate: the first is strictly better than C
    // and takes its draw; the second is equal and wins when its draw is at least the first's.
    const DependencyGraph graph{MakeGraph({{1, 1}, {1, 1}, {5, 1}}, {{0, 2}, {1, 2}})};
    bool saw_first{false}, saw_second{false};
    for (uint64_t seed{0}; seed < 32; ++seed) {
        LinearizerRng predicted{seed};
        const uint64_t first_draw{predicted.Next64()};
        const uint64_t second_draw{predicted.Next64()};
        ForestLinearizer forest{graph, seed};
        const uint64_t cost{forest.Cost()};
        const uint8_t joined{forest.JoinStep(forest.ChunkOf(2), true)};
        const bool second_wins{second_draw >= first_draw};
        EXPECT_EQ(forest.Set(joined).transactions, second_wins ? Set({1, 2}) : Set({0, 2}));
        // Two candidates examined, then one join of a single dependency (no draw).
        EXPECT_EQ(forest.Cost() - cost, 2U * 8 + (2 + 3 + 5) + (10 * 2 - 9));
        // The generator has moved exactly past the two draws.
        EXPECT_EQ(forest.Rng().Next64(), predicted.Next64());
        (second_wins ? saw_second : saw_first) = true;
    }
    EXPECT_TRUE(saw_first);
    EXPECT_TRUE(saw_second);
}


TEST(ForestLinearizer, UniformChoiceKeepsTheLargestOddDrawLaterWinningTies)
{
    // P with children X and Y, all of one rate: both dependencies have an equal top side holding P.
    const DependencyGraph graph{MakeGraph({{1, 1}, {1, 1}, {1, 1}}, {{0, 1}, {0, 2}})};
    bool saw_x{false}, saw_y{false};
    for (uint64_t seed{0}; seed < 32; ++seed) {
        ForestLinearizer forest{graph, seed};
        forest.ActivateDependency(0, 1);
        const uint8_t chunk{forest.ActivateDependency(0, 2)};
        forest.SplitQueue().EmplaceBack(0, Position{0}, chunk);
        LinearizerRng predicted{seed};
        const uint64_t draw_x{predicted.Next64() | 1};
        const uint64_t draw_y{predicted.Next64() | 1};
        EXPECT_TRUE(forest.SplitEqualStep());
        const Position split_off{draw_y >= draw_x ? Position{2} : Position{1}};
        EXPECT_EQ(forest.Set(forest.ChunkOf(split_off)).transactions, SetType::Singleton(split_off));
        (split_off == 2 ? saw_y : saw_x) = true;
    }
    EXPECT_TRUE(saw_x);
    EXPECT_TRUE(saw_y);
}


TEST(Linearize, LargerRandomClustersCompleteWithConsistentChunks)
{
    FastRandomContext rng{true};
    for (int round{0}; round < 300; ++round) {
        const Position count{9 + rng.Below<Position>(56)};
        DependencyGraph graph;
        for (Position i{0}; i < count; ++i) {
            graph.AddTransaction({static_cast<int64_t>(rng.Below<uint32_t>(40)) - 5, static_cast<int32_t>(1 + rng.Below<uint32_t>(4))});
        }
        const uint32_t density{1 + rng.Below<uint32_t>(8)};
        for (Position child{1}; child < count; ++child) {
            SetType parents;
            for (Position parent{0}; parent < child; ++parent) {
                if (rng.Below<uint32_t>(count) < density) parents.Set(parent);
            }
            graph.AddDependencies(parents, child);
        }
        std::vector<Position> old{Identity(graph)};
        std::shuffle(old.begin(), old.end(), rng);
        ForestLinearizer forest{graph, rng.Next64()};
        forest.SeedFromLinearization(old);
        forest.RepairTopology();
        ASSERT_TRUE(forest.Search(UNBOUNDED)) << "round " << round;
        // The chunks partition the cluster and each record's rate is the sum over its members.
        SetType seen;
        for (const uint8_t chunk : forest.ChunkIndices()) {
            const SetInfo& info{forest.Set(chunk)};
            EXPECT_FALSE(info.transactions.Overlaps(seen));
            seen |= info.transactions;
            EXPECT_TRUE(info.feerate.SameAs(graph.SumFeeRate(info.transactions)));
            for (const Position pos : info.transactions) EXPECT_EQ(forest.ChunkOf(pos), chunk);
        }
        EXPECT_EQ(seen, graph.Positions());
        std::vector<Position> emitted{forest.EmitLinearization(BY_POSITION)};
        ASSERT_TRUE(IsTopological(graph, emitted)) << "round " << round;
        // Optimal already: refining changes no chunk rate.
        const std::vector<FeePerWeight> before{ChunkFeerates(graph, emitted)};
        RefineLinearization(graph, emitted);
        EXPECT_EQ(CompareChunkDiagrams(ChunkFeerates(graph, emitted), before), std::partial_ordering::equivalent);
    }
}

} // namespace
