#include <cluster_linearize.h>

#include <random.h>
#include <util/feerate.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

// Counts heap allocations of this thread so that tests can show which steps allocate.
namespace {
thread_local uint64_t g_allocations{0};
} // namespace

void* operator new(size_t size)
{
    ++g_allocations;
    if (void* block{std::malloc(size == 0 ? 1 : size)}) return block;
    throw std::bad_alloc{};
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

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
} // namespace
