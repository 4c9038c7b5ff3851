// Copyright (c) The Zeltar developers
#include <txgraph.h>

#include <cluster_linearize.h>
#include <coins.h>
#include <random.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <set>

namespace {

using namespace cluster_linearize;
using GraphIndex = TxGraph::GraphIndex;
using LinearizationIndex = uint32_t;
constexpr GraphIndex NO_INDEX{GraphIndex(-1)};
constexpr LinearizationIndex NO_LIN_INDEX{LinearizationIndex(-1)};

/** Accounted bytes per entry, per chunk-index node, per singleton and per generic cluster. */
constexpr uint64_t ENTRY_USAGE{80};
constexpr uint64_t CHUNK_NODE_USAGE{64};
constexpr uint64_t SINGLETON_USAGE{72};
constexpr uint64_t GENERIC_USAGE{136};
static_assert(sizeof(FeePerWeight) + 2 * sizeof(SetType) == 32, "a dependency graph record is 32 bytes");

enum class QualityLevel : int {
    OVERSIZED = 0,
    SPLIT_THEN_FIX,
    SPLIT_THEN_RELINEARIZE,
    FIX,
    RELINEARIZE,
    ACCEPTABLE,
    OPTIMAL,
    UNREGISTERED,
};
constexpr int NUM_QUALITIES{7};
constexpr int MAX_LEVELS{2};

class TxGraphImpl;
class Cluster;

/** Where a transaction sits at one level: present, missing (as below) or removed (staging only). */
struct Locator {
    Cluster* cluster{nullptr};
    Position index{0};
    bool IsPresent() const noexcept { return cluster != nullptr; }
    bool IsMissing() const noexcept { return cluster == nullptr && index == 0; }
    bool IsRemoved() const noexcept { return cluster == nullptr && index == Position(-1); }
    void SetPresent(Cluster* c, Position pos) noexcept { cluster = c; index = pos; }
    void SetMissing() noexcept { cluster = nullptr; index = 0; }
    void SetRemoved() noexcept { cluster = nullptr; index = Position(-1); }
};

struct ChunkData {
    mutable GraphIndex m_graph_index; //!< renumbered in place; the order reads entries, not this value
    LinearizationIndex m_chunk_count;
};

struct MainChunkOrder {
    const TxGraphImpl* m_graph;
    bool operator()(const ChunkData& a, const ChunkData& b) const noexcept;
};
using ChunkIndex = std::set<ChunkData, MainChunkOrder>;

class Cluster
{
public:
    QualityLevel m_quality{QualityLevel::UNREGISTERED};
    int32_t m_setindex{-1};
    const uint64_t m_sequence;

    explicit Cluster(uint64_t sequence) noexcept : m_sequence{sequence} {}
    virtual ~Cluster() = default;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    using Visit1 = std::function<void(Position, GraphIndex, const FeePerWeight&)>;
    using Visit2 = std::function<void(Position, GraphIndex, SetType)>;
    using RefSpan = std::span<std::pair<Cluster*, Position>>;

    virtual uint32_t GetMinIntendedTxCount() const noexcept = 0;
    virtual uint32_t GetMaxTxCount() const noexcept = 0;
    virtual uint64_t TotalMemoryUsage() const noexcept = 0;
    virtual uint32_t GetPositionRange() const noexcept = 0;
    virtual uint32_t GetTxCount() const noexcept = 0;
    virtual uint64_t GetTotalTxSize() const noexcept = 0;
    virtual GraphIndex GetClusterEntry(Position pos) const noexcept = 0;
    virtual Position AppendTransaction(GraphIndex idx, const FeePerWeight& feerate) noexcept = 0;
    virtual void AddDependencies(SetType parents, Position child) noexcept = 0;
    virtual void ExtractTransactions(const Visit1& visit1, const Visit2& visit2) noexcept = 0;
    virtual int GetLevel(const TxGraphImpl& graph) const noexcept = 0;
    virtual void UpdateMapping(Position pos, GraphIndex idx) noexcept = 0;
    virtual void Updated(TxGraphImpl& graph, int level, bool rename) noexcept = 0;
    virtual void DropChunkData(TxGraphImpl& graph) noexcept = 0;
    virtual void Compact() noexcept = 0;
    virtual void ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept = 0;
    virtual bool Split(TxGraphImpl& graph, int level) noexcept = 0;
    virtual void Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept = 0;
    virtual void ApplyDependencies(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> deps) noexcept = 0;
    virtual std::pair<uint64_t, bool> Relinearize(TxGraphImpl& graph, int level, uint64_t max_cost) noexcept = 0;
    virtual void AppendChunkFeerates(std::vector<FeePerWeight>& out) const noexcept = 0;
    virtual void GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept = 0;
    virtual void GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept = 0;
    virtual bool GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept = 0;
    virtual FeePerWeight GetIndividualFeerate(Position pos) const noexcept = 0;
    virtual void SetFee(TxGraphImpl& graph, int level, Position pos, int64_t fee) noexcept = 0;
    virtual void SanityCheck(const TxGraphImpl& graph, int level) const = 0;

    bool IsAcceptable() const noexcept { return m_quality == QualityLevel::ACCEPTABLE || m_quality == QualityLevel::OPTIMAL; }
    bool IsOversized() const noexcept { return m_quality == QualityLevel::OVERSIZED; }
    bool NeedsFix() const noexcept { return m_quality == QualityLevel::FIX || m_quality == QualityLevel::SPLIT_THEN_FIX; }
};

class SingletonClusterImpl final : public Cluster
{
public:
    FeePerWeight m_feerate;
    GraphIndex m_graph_index{NO_INDEX};

    using Cluster::Cluster;
    uint32_t GetMinIntendedTxCount() const noexcept override { return 1; }
    uint32_t GetMaxTxCount() const noexcept override { return 1; }
    uint64_t TotalMemoryUsage() const noexcept override { return SINGLETON_USAGE; }
    uint32_t GetPositionRange() const noexcept override { return m_graph_index != NO_INDEX; }
    uint32_t GetTxCount() const noexcept override { return m_graph_index != NO_INDEX; }
    uint64_t GetTotalTxSize() const noexcept override { return m_graph_index != NO_INDEX ? m_feerate.size : 0; }
    GraphIndex GetClusterEntry(Position) const noexcept override { return m_graph_index; }
    Position AppendTransaction(GraphIndex idx, const FeePerWeight& feerate) noexcept override
    {
        Assert(m_graph_index == NO_INDEX);
        m_graph_index = idx;
        m_feerate = feerate;
        return 0;
    }
    void AddDependencies(SetType, Position) noexcept override {}
    void ExtractTransactions(const Visit1& visit1, const Visit2& visit2) noexcept override
    {
        if (m_graph_index == NO_INDEX) return;
        visit1(0, m_graph_index, m_feerate);
        visit2(0, m_graph_index, SetType{});
        m_graph_index = NO_INDEX;
    }
    int GetLevel(const TxGraphImpl& graph) const noexcept override;
    void UpdateMapping(Position, GraphIndex idx) noexcept override { m_graph_index = idx; }
    void Updated(TxGraphImpl& graph, int level, bool rename) noexcept override;
    void DropChunkData(TxGraphImpl& graph) noexcept override;
    void Compact() noexcept override {}
    void ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept override;
    bool Split(TxGraphImpl& graph, int level) noexcept override;
    void Merge(TxGraphImpl&, int, Cluster&) noexcept override {}
    void ApplyDependencies(TxGraphImpl&, int, std::span<std::pair<GraphIndex, GraphIndex>>) noexcept override {}
    std::pair<uint64_t, bool> Relinearize(TxGraphImpl&, int, uint64_t) noexcept override { Assert(false); return {0, false}; }
    void AppendChunkFeerates(std::vector<FeePerWeight>& out) const noexcept override
    {
        if (m_graph_index != NO_INDEX) out.push_back(m_feerate);
    }
    void GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override;
    void GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override
    {
        GetAncestorRefs(graph, args, out);
    }
    bool GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept override;
    FeePerWeight GetIndividualFeerate(Position) const noexcept override { return m_feerate; }
    void SetFee(TxGraphImpl& graph, int level, Position, int64_t fee) noexcept override
    {
        m_feerate.fee = fee;
        Updated(graph, level, false);
    }
    void SanityCheck(const TxGraphImpl& graph, int level) const override;
};

class GenericClusterImpl final : public Cluster
{
public:
    DependencyGraph m_depgraph;
    std::vector<GraphIndex> m_mapping;
    std::vector<Position> m_linearization;

    using Cluster::Cluster;
    uint32_t GetMinIntendedTxCount() const noexcept override { return 2; }
    uint32_t GetMaxTxCount() const noexcept override { return SetType::MAX_SIZE; }
    uint64_t TotalMemoryUsage() const noexcept override
    {
        return GENERIC_USAGE + HeapAllocationUsage(m_mapping.capacity() * sizeof(GraphIndex)) +
               HeapAllocationUsage(m_linearization.capacity() * sizeof(Position)) +
               HeapAllocationUsage(m_depgraph.RecordCapacity() * 32);
    }
    uint32_t GetPositionRange() const noexcept override { return m_depgraph.PositionRange(); }
    uint32_t GetTxCount() const noexcept override { return static_cast<uint32_t>(m_linearization.size()); }
    uint64_t GetTotalTxSize() const noexcept override
    {
        uint64_t total{0};
        for (const Position pos : m_linearization) total += m_depgraph.FeeRate(pos).size;
        return total;
    }
    GraphIndex GetClusterEntry(Position pos) const noexcept override { return m_mapping[pos]; }
    Position AppendTransaction(GraphIndex idx, const FeePerWeight& feerate) noexcept override
    {
        const Position pos{m_depgraph.AddTransaction(feerate)};
        Assert(pos == m_mapping.size());
        m_mapping.push_back(idx);
        m_linearization.push_back(pos);
        return pos;
    }
    void AddDependencies(SetType parents, Position child) noexcept override { m_depgraph.AddDependencies(parents, child); }
    void ExtractTransactions(const Visit1& visit1, const Visit2& visit2) noexcept override
    {
        for (const Position pos : m_linearization) visit1(pos, m_mapping[pos], m_depgraph.FeeRate(pos));
        for (const Position pos : m_linearization) visit2(pos, m_mapping[pos], m_depgraph.DirectParents(pos));
        m_depgraph = DependencyGraph{};
        m_mapping = {};
        m_linearization = {};
    }
    int GetLevel(const TxGraphImpl& graph) const noexcept override;
    void UpdateMapping(Position pos, GraphIndex idx) noexcept override { m_mapping[pos] = idx; }
    void Updated(TxGraphImpl& graph, int level, bool rename) noexcept override;
    void DropChunkData(TxGraphImpl& graph) noexcept override;
    void Compact() noexcept override
    {
        m_depgraph.Compact();
        m_mapping.shrink_to_fit();
        m_linearization.shrink_to_fit();
    }
    void ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept override;
    bool Split(TxGraphImpl& graph, int level) noexcept override;
    void Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept override;
    void ApplyDependencies(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> deps) noexcept override;
    std::pair<uint64_t, bool> Relinearize(TxGraphImpl& graph, int level, uint64_t max_cost) noexcept override;
    void AppendChunkFeerates(std::vector<FeePerWeight>& out) const noexcept override
    {
        for (const auto& rate : ChunkFeerates(m_depgraph, m_linearization)) out.push_back(rate);
    }
    void GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override;
    void GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override;
    bool GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept override;
    FeePerWeight GetIndividualFeerate(Position pos) const noexcept override { return m_depgraph.FeeRate(pos); }
    void SetFee(TxGraphImpl& graph, int level, Position pos, int64_t fee) noexcept override;
    void SanityCheck(const TxGraphImpl& graph, int level) const override;
};

struct GroupInfo {
    uint32_t cluster_offset{0}, cluster_count{0}, deps_offset{0}, deps_count{0};
};
struct Grouping {
    std::vector<GroupInfo> groups;
    std::vector<Cluster*> clusters;
};

struct ClusterSet {
    std::array<std::vector<std::unique_ptr<Cluster>>, NUM_QUALITIES> m_clusters;
    std::vector<GraphIndex> m_pending_removals;
    std::vector<std::pair<GraphIndex, GraphIndex>> m_pending_deps;
    std::optional<Grouping> m_grouping{Grouping{}};
    std::vector<GraphIndex> m_removed;
    uint32_t m_tx_count{0};
    uint32_t m_oversized_tx_count{0};
    std::optional<bool> m_oversized{false};
    uint64_t m_cluster_usage{0};
};

class TxGraphImpl final : public TxGraph
{
public:
    struct Entry {
        Ref* m_ref{nullptr};
        ChunkIndex::iterator m_main_chunkindex_iterator;
        std::array<Locator, MAX_LEVELS> m_locator;
        FeePerWeight m_main_chunk_feerate;
        int32_t m_main_equal_feerate_chunk_prefix_size{0};
        LinearizationIndex m_main_lin_index{0};
        GraphIndex m_main_chunk_rep{NO_INDEX};
    };

    std::unique_ptr<FastRandomContext> m_rng;
    const uint32_t m_max_cluster_count;
    const uint64_t m_max_cluster_size;
    const uint64_t m_acceptable_cost;
    const TxGraphFallbackOrder m_fallback_order;
    ClusterSet m_main_level;
    std::optional<ClusterSet> m_staging_level;
    uint64_t m_next_sequence_counter{0};
    ChunkIndex m_main_chunkindex{MainChunkOrder{this}};
    uint64_t m_active_builders{0};
    std::vector<ChunkIndex::node_type> m_spare_chunk_nodes;
    std::vector<Entry> m_entries;
    std::vector<GraphIndex> m_unlinked;

    TxGraphImpl(uint32_t max_count, uint64_t max_size, uint64_t acceptable_cost, TxGraphFallbackOrder fallback,
                std::unique_ptr<FastRandomContext> rng) noexcept
        : m_rng{rng ? std::move(rng) : std::make_unique<FastRandomContext>()}, m_max_cluster_count{max_count},
          m_max_cluster_size{max_size}, m_acceptable_cost{acceptable_cost}, m_fallback_order{std::move(fallback)}
    {
    }
    ~TxGraphImpl() override
    {
        // No Ref may call back into a dead graph.
        for (Entry& entry : m_entries) {
            if (entry.m_ref) {
                GetRefGraph(*entry.m_ref) = nullptr;
                GetRefIndex(*entry.m_ref) = NO_INDEX;
            }
        }
    }

    // Bookkeeping used by the cluster classes.
    ClusterSet& GetClusterSet(int level) noexcept { return level == 0 ? m_main_level : *m_staging_level; }
    const ClusterSet& GetClusterSet(int level) const noexcept { return level == 0 ? m_main_level : *m_staging_level; }
    int GetTopLevel() const noexcept { return m_staging_level ? 1 : 0; }
    int GetSpecifiedLevel(Level level) const noexcept { return level == Level::TOP ? GetTopLevel() : 0; }
    uint64_t NextSequence() noexcept { return m_next_sequence_counter++; }
    Cluster* InsertCluster(int level, std::unique_ptr<Cluster> cluster, QualityLevel quality) noexcept;
    std::unique_ptr<Cluster> ExtractCluster(int level, Cluster& cluster) noexcept;
    void SetClusterQuality(int level, Cluster& cluster, QualityLevel quality) noexcept;
    void DeleteCluster(Cluster& cluster, int level) noexcept { ExtractCluster(level, cluster).reset(); }
    void DropFromLevel(int level, GraphIndex idx, bool oversized) noexcept;
    void ClearChunkData(Entry& entry) noexcept;
    void CreateChunkData(GraphIndex idx, LinearizationIndex chunk_count) noexcept;
    Ref* RefOf(GraphIndex idx) const noexcept { return m_entries[idx].m_ref; }
    std::strong_ordering CompareFallback(GraphIndex a, GraphIndex b) const noexcept;
    std::strong_ordering CompareMainTransactions(GraphIndex a, GraphIndex b) const noexcept;
    bool MainHasNothingPending() const noexcept
    {
        return m_main_level.m_pending_removals.empty() && m_main_level.m_pending_deps.empty();
    }

    // Lazy application of queued work.
    std::pair<Cluster*, Position> FindCluster(GraphIndex idx, int level) const noexcept;
    void ApplyPendingRemovals(int up_to_level) noexcept;
    void SplitPending(int up_to_level) noexcept;
    void ComputeGrouping(int level) noexcept;
    void ApplyPendingDeps(int level) noexcept;
    void EnsureAcceptable(Cluster& cluster, int level) noexcept;
    void CompactEntries() noexcept;
    std::vector<std::pair<Cluster*, Position>> CollectFound(std::span<const Ref* const> refs, int level) noexcept;

    // TxGraph.
    void AddTransaction(Ref& ref, const FeePerWeight& feerate) noexcept override;
    void RemoveTransaction(const Ref& ref) noexcept override;
    void AddDependency(const Ref& parent, const Ref& child) noexcept override;
    void SetTransactionFee(const Ref& ref, int64_t fee) noexcept override;
    bool DoWork(uint64_t max_cost) noexcept override;
    void StartStaging() noexcept override { Assert(false); }
    void AbortStaging() noexcept override { Assert(false); }
    void CommitStaging() noexcept override { Assert(false); }
    bool HaveStaging() const noexcept override { return m_staging_level.has_value(); }
    bool IsOversized(Level level) noexcept override;
    bool Exists(const Ref& ref, Level level) noexcept override;
    FeePerWeight GetIndividualFeerate(const Ref& ref) noexcept override;
    FeePerWeight GetMainChunkFeerate(const Ref& ref) noexcept override;
    std::vector<Ref*> GetCluster(const Ref& ref, Level level) noexcept override;
    std::vector<Ref*> GetAncestors(const Ref& ref, Level level) noexcept override;
    std::vector<Ref*> GetDescendants(const Ref& ref, Level level) noexcept override;
    std::vector<Ref*> GetAncestorsUnion(std::span<const Ref* const> refs, Level level) noexcept override
    {
        return GetRelativesUnion(refs, level, true);
    }
    std::vector<Ref*> GetDescendantsUnion(std::span<const Ref* const> refs, Level level) noexcept override
    {
        return GetRelativesUnion(refs, level, false);
    }
    std::vector<Ref*> GetRelativesUnion(std::span<const Ref* const> refs, Level level, bool ancestors) noexcept;
    uint32_t GetTransactionCount(Level level) noexcept override;
    std::strong_ordering CompareMainOrder(const Ref& a, const Ref& b) noexcept override;
    uint32_t CountDistinctClusters(std::span<const Ref* const> refs, Level level) noexcept override;
    std::pair<std::vector<FeePerWeight>, std::vector<FeePerWeight>> GetMainStagingDiagrams() noexcept override { Assert(false); return {}; }
    std::vector<Ref*> Trim() noexcept override { Assert(false); return {}; }
    std::unique_ptr<BlockBuilder> GetBlockBuilder() noexcept override { Assert(false); return {}; }
    std::pair<std::vector<Ref*>, FeePerWeight> GetWorstMainChunk() noexcept override { Assert(false); return {}; }
    uint64_t GetMainMemoryUsage() noexcept override;
    void SanityCheck() const override;

protected:
    void UpdateRef(GraphIndex index, Ref& new_location) noexcept override { m_entries[index].m_ref = &new_location; }
    void UnlinkRef(GraphIndex index) noexcept override;
};

bool MainChunkOrder::operator()(const ChunkData& a, const ChunkData& b) const noexcept
{
    return m_graph->CompareMainTransactions(a.m_graph_index, b.m_graph_index) < 0;
}

// ---- Cluster classes ----

int SingletonClusterImpl::GetLevel(const TxGraphImpl& graph) const noexcept
{
    if (m_graph_index == NO_INDEX) return -1;
    const auto& entry{graph.m_entries[m_graph_index]};
    for (int level{0}; level < MAX_LEVELS; ++level) {
        if (entry.m_locator[level].cluster == this) return level;
    }
    Assert(false);
    return -1;
}

int GenericClusterImpl::GetLevel(const TxGraphImpl& graph) const noexcept
{
    if (m_linearization.empty()) return -1;
    const auto& entry{graph.m_entries[m_mapping[m_linearization.front()]]};
    for (int level{0}; level < MAX_LEVELS; ++level) {
        if (entry.m_locator[level].cluster == this) return level;
    }
    Assert(false);
    return -1;
}

void SingletonClusterImpl::Updated(TxGraphImpl& graph, int level, bool rename) noexcept
{
    if (m_graph_index == NO_INDEX) return;
    auto& entry{graph.m_entries[m_graph_index]};
    if (level == 0 && !rename) graph.ClearChunkData(entry);
    entry.m_locator[level].SetPresent(this, 0);
    if (level == 0 && (rename || IsAcceptable())) {
        entry.m_main_chunk_feerate = m_feerate;
        entry.m_main_lin_index = 0;
        entry.m_main_equal_feerate_chunk_prefix_size = m_feerate.size;
        entry.m_main_chunk_rep = m_graph_index;
        if (!rename) graph.CreateChunkData(m_graph_index, NO_LIN_INDEX);
    }
}

void GenericClusterImpl::Updated(TxGraphImpl& graph, int level, bool rename) noexcept
{
    for (const Position pos : m_linearization) {
        auto& entry{graph.m_entries[m_mapping[pos]]};
        if (level == 0 && !rename) graph.ClearChunkData(entry);
        entry.m_locator[level].SetPresent(this, pos);
    }
    if (level != 0 || !(rename || IsAcceptable())) return;
    const auto chunks{ChunkSets(m_depgraph, m_linearization)};
    FeePerWeight prefix;
    LinearizationIndex lin_idx{0};
    for (size_t chunk_num{0}; chunk_num < chunks.size(); ++chunk_num) {
        const auto& chunk{chunks[chunk_num]};
        if (chunk.feerate < prefix) {
            prefix = chunk.feerate;
        } else {
            prefix += chunk.feerate;
        }
        Position rep{chunk.transactions.First()};
        for (const Position pos : chunk.transactions) {
            if (graph.CompareFallback(m_mapping[pos], m_mapping[rep]) > 0) rep = pos;
        }
        const LinearizationIndex count{chunk.transactions.Count()};
        for (LinearizationIndex i{0}; i < count; ++i, ++lin_idx) {
            auto& entry{graph.m_entries[m_mapping[m_linearization[lin_idx]]]};
            entry.m_main_chunk_feerate = chunk.feerate;
            entry.m_main_lin_index = lin_idx;
            entry.m_main_equal_feerate_chunk_prefix_size = prefix.size;
            entry.m_main_chunk_rep = m_mapping[rep];
        }
        if (!rename) {
            const bool last_single{count == 1 && chunk_num + 1 == chunks.size()};
            graph.CreateChunkData(m_mapping[m_linearization[lin_idx - 1]], last_single ? NO_LIN_INDEX : count);
        }
    }
}

void SingletonClusterImpl::DropChunkData(TxGraphImpl& graph) noexcept
{
    if (m_graph_index != NO_INDEX) graph.ClearChunkData(graph.m_entries[m_graph_index]);
}

void GenericClusterImpl::DropChunkData(TxGraphImpl& graph) noexcept
{
    for (const Position pos : m_linearization) graph.ClearChunkData(graph.m_entries[m_mapping[pos]]);
}

void SingletonClusterImpl::ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept
{
    const bool oversized{IsOversized()};
    bool removed{false};
    while (!to_remove.empty() && to_remove.front() == m_graph_index) {
        if (!removed) graph.DropFromLevel(level, m_graph_index, oversized);
        removed = true;
        to_remove = to_remove.subspan(1);
    }
    m_graph_index = NO_INDEX;
    if (m_quality != QualityLevel::SPLIT_THEN_RELINEARIZE) graph.SetClusterQuality(level, *this, QualityLevel::SPLIT_THEN_RELINEARIZE);
}

void GenericClusterImpl::ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept
{
    auto& clusterset{graph.GetClusterSet(level)};
    clusterset.m_cluster_usage -= TotalMemoryUsage();
    SetType todo;
    while (!to_remove.empty() && graph.m_entries[to_remove.front()].m_locator[level].cluster == this) {
        const GraphIndex idx{to_remove.front()};
        auto& entry{graph.m_entries[idx]};
        const Position pos{entry.m_locator[level].index};
        m_mapping[pos] = NO_INDEX;
        if (level == 0) entry.m_main_lin_index = NO_LIN_INDEX;
        graph.DropFromLevel(level, idx, false);
        todo.Set(pos);
        to_remove = to_remove.subspan(1);
    }
    m_depgraph.RemoveTransactions(todo);
    m_mapping.resize(m_depgraph.PositionRange());
    std::erase_if(m_linearization, [&](Position pos) { return todo[pos]; });
    Compact();
    clusterset.m_cluster_usage += TotalMemoryUsage();
    const QualityLevel next{NeedsFix() ? QualityLevel::SPLIT_THEN_FIX : QualityLevel::SPLIT_THEN_RELINEARIZE};
    if (next != m_quality) graph.SetClusterQuality(level, *this, next);
    Updated(graph, level, false);
}

bool SingletonClusterImpl::Split(TxGraphImpl& graph, int level) noexcept
{
    Assert(m_graph_index == NO_INDEX);
    graph.GetClusterSet(level).m_cluster_usage -= SINGLETON_USAGE;
    return true;
}

bool GenericClusterImpl::Split(TxGraphImpl& graph, int level) noexcept
{
    const QualityLevel part_quality{NeedsFix() ? QualityLevel::FIX : QualityLevel::RELINEARIZE};
    SetType todo{m_depgraph.Positions()};
    std::vector<std::pair<Cluster*, Position>> remap(m_depgraph.PositionRange());
    std::vector<Cluster*> new_clusters;
    bool first{true};
    while (todo.Any()) {
        const SetType component{m_depgraph.FindConnectedComponent(todo)};
        const unsigned count{component.Count()};
        Assert(count >= 1 && count <= SetType::MAX_SIZE);
        if (first && component == todo && count >= 2 && todo == SetType::Fill(count)) {
            if (m_quality != part_quality) graph.SetClusterQuality(level, *this, part_quality);
            Updated(graph, level, false);
            return false;
        }
        first = false;
        std::unique_ptr<Cluster> part;
        if (count == 1) {
            part = std::make_unique<SingletonClusterImpl>(graph.NextSequence());
        } else {
            part = std::make_unique<GenericClusterImpl>(graph.NextSequence());
        }
        Cluster* const added{graph.InsertCluster(level, std::move(part), count == 1 ? QualityLevel::OPTIMAL : part_quality)};
        for (const Position pos : component) remap[pos].first = added;
        new_clusters.push_back(added);
        todo -= component;
    }
    auto& clusterset{graph.GetClusterSet(level)};
    clusterset.m_cluster_usage -= TotalMemoryUsage();
    for (const Position pos : m_linearization) {
        remap[pos].second = remap[pos].first->AppendTransaction(m_mapping[pos], m_depgraph.FeeRate(pos));
    }
    for (const Position pos : m_linearization) {
        SetType parents;
        for (const Position parent : m_depgraph.DirectParents(pos)) parents.Set(remap[parent].second);
        remap[pos].first->AddDependencies(parents, remap[pos].second);
    }
    for (Cluster* cluster : new_clusters) {
        cluster->Updated(graph, level, false);
        cluster->Compact();
        clusterset.m_cluster_usage += cluster->TotalMemoryUsage();
    }
    m_depgraph = DependencyGraph{};
    m_mapping = {};
    m_linearization = {};
    return true;
}

void GenericClusterImpl::Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept
{
    std::vector<Position> remap(other.GetPositionRange());
    other.ExtractTransactions(
        [&](Position pos, GraphIndex idx, const FeePerWeight& feerate) { remap[pos] = AppendTransaction(idx, feerate); },
        [&](Position pos, GraphIndex idx, SetType parents) {
            SetType mapped;
            for (const Position parent : parents) mapped.Set(remap[parent]);
            m_depgraph.AddDependencies(mapped, remap[pos]);
            auto& entry{graph.m_entries[idx]};
            if (level == 0) graph.ClearChunkData(entry);
            entry.m_locator[level].SetPresent(this, remap[pos]);
        });
}

void GenericClusterImpl::ApplyDependencies(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> deps) noexcept
{
    std::sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t begin{0}; begin < deps.size();) {
        const GraphIndex child{deps[begin].second};
        SetType parents;
        size_t end{begin};
        for (; end < deps.size() && deps[end].second == child; ++end) {
            const auto& loc{graph.m_entries[deps[end].first].m_locator[level]};
            Assert(loc.cluster == this);
            parents.Set(loc.index);
        }
        const auto& child_loc{graph.m_entries[child].m_locator[level]};
        Assert(child_loc.cluster == this);
        m_depgraph.AddDependencies(parents, child_loc.index);
        begin = end;
    }
    if (m_quality != QualityLevel::FIX) graph.SetClusterQuality(level, *this, QualityLevel::FIX);
    Updated(graph, level, false);
}

std::pair<uint64_t, bool> GenericClusterImpl::Relinearize(TxGraphImpl& graph, int level, uint64_t max_cost) noexcept
{
    if (m_quality == QualityLevel::OPTIMAL) return {0, false};
    const auto fallback{[&](Position a, Position b) { return graph.CompareFallback(m_mapping[a], m_mapping[b]); }};
    auto result{Linearize(m_depgraph, m_linearization, NeedsFix(), max_cost, *graph.m_rng, FallbackOrder{fallback})};
    Assert(result.linearization.size() == m_linearization.size());
    std::copy(result.linearization.begin(), result.linearization.end(), m_linearization.begin());
    QualityLevel next{m_quality};
    if (result.complete) {
        next = QualityLevel::OPTIMAL;
    } else if (max_cost >= graph.m_acceptable_cost) {
        next = QualityLevel::ACCEPTABLE;
    } else if (NeedsFix()) {
        next = QualityLevel::RELINEARIZE;
    }
    if (next != m_quality) graph.SetClusterQuality(level, *this, next);
    Updated(graph, level, false);
    return {result.cost, result.complete};
}

void SingletonClusterImpl::GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept
{
    bool any{false};
    while (!args.empty() && args.front().first == this) {
        any = true;
        args = args.subspan(1);
    }
    if (any) out.push_back(graph.RefOf(m_graph_index));
}

void GenericClusterImpl::GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept
{
    SetType found;
    while (!args.empty() && args.front().first == this) {
        found |= m_depgraph.Ancestors(args.front().second);
        args = args.subspan(1);
    }
    for (const Position pos : found) out.push_back(graph.RefOf(m_mapping[pos]));
}

void GenericClusterImpl::GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept
{
    SetType found;
    while (!args.empty() && args.front().first == this) {
        found |= m_depgraph.Descendants(args.front().second);
        args = args.subspan(1);
    }
    for (const Position pos : found) out.push_back(graph.RefOf(m_mapping[pos]));
}

bool SingletonClusterImpl::GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex) noexcept
{
    if (!out.empty()) out[0] = graph.RefOf(m_graph_index);
    return true;
}

bool GenericClusterImpl::GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept
{
    for (size_t i{0}; i < out.size(); ++i) out[i] = graph.RefOf(m_mapping[m_linearization[start + i]]);
    return start + out.size() == m_linearization.size();
}

void GenericClusterImpl::SetFee(TxGraphImpl& graph, int level, Position pos, int64_t fee) noexcept
{
    if (m_depgraph.FeeRate(pos).fee == fee) return;
    m_depgraph.FeeRate(pos).fee = fee;
    if (IsAcceptable()) graph.SetClusterQuality(level, *this, QualityLevel::RELINEARIZE);
    Updated(graph, level, false);
}

void SingletonClusterImpl::SanityCheck(const TxGraphImpl& graph, int level) const
{
    if (m_graph_index == NO_INDEX) return;
    const auto& entry{graph.m_entries[m_graph_index]};
    Assert(entry.m_locator[level].cluster == this);
    Assert(entry.m_locator[level].index == 0);
    if (level == 0 && IsAcceptable()) {
        Assert(entry.m_main_lin_index == 0);
        Assert(entry.m_main_chunk_feerate.SameAs(m_feerate));
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == m_feerate.size);
        if (graph.m_main_level.m_pending_removals.empty()) {
            Assert(entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end());
            Assert(entry.m_main_chunkindex_iterator->m_chunk_count == NO_LIN_INDEX);
        }
    }
}

void GenericClusterImpl::SanityCheck(const TxGraphImpl& graph, int level) const
{
    Assert(m_depgraph.PositionRange() == m_mapping.size());
    Assert(m_depgraph.TxCount() == m_linearization.size());
    if (m_quality != QualityLevel::SPLIT_THEN_FIX && m_quality != QualityLevel::SPLIT_THEN_RELINEARIZE) {
        Assert(m_depgraph.Positions() == SetType::Fill(m_depgraph.TxCount()));
    }
    Assert(m_depgraph.IsAcyclic());
    const bool chunked{level == 0 && IsAcceptable()};
    std::vector<SetInfo> linchunking;
    if (chunked) linchunking = ChunkSets(m_depgraph, m_linearization);
    FeePerWeight equal_feerate_prefix;
    size_t chunk_num{0};
    LinearizationIndex chunk_pos{0};
    SetType done;
    for (LinearizationIndex linindex{0}; linindex < m_linearization.size(); ++linindex) {
        const Position lin_pos{m_linearization[linindex]};
        Assert(lin_pos < m_mapping.size());
        if (!NeedsFix()) Assert(done.IsSupersetOf(m_depgraph.Ancestors(lin_pos) - SetType::Singleton(lin_pos)));
        done.Set(lin_pos);
        const auto& entry{graph.m_entries[m_mapping[lin_pos]]};
        Assert(entry.m_locator[level].cluster == this);
        Assert(entry.m_locator[level].index == lin_pos);
        if (!chunked) continue;
        Assert(entry.m_main_lin_index == linindex);
        Assert(chunk_num < linchunking.size());
        const auto& chunk{linchunking[chunk_num]};
        if (chunk_pos == 0) {
            Assert(!(chunk.feerate > equal_feerate_prefix));
            if (chunk.feerate < equal_feerate_prefix) {
                equal_feerate_prefix = chunk.feerate;
            } else {
                equal_feerate_prefix += chunk.feerate;
            }
            Assert(m_depgraph.IsConnected(chunk.transactions));
        }
        ++chunk_pos;
        Assert(entry.m_main_chunk_feerate.SameAs(chunk.feerate));
        Assert(entry.m_main_equal_feerate_chunk_prefix_size == equal_feerate_prefix.size);
        const bool is_chunk_end{chunk_pos == chunk.transactions.Count()};
        if (graph.m_main_level.m_pending_removals.empty()) {
            Assert((entry.m_main_chunkindex_iterator != graph.m_main_chunkindex.end()) == is_chunk_end);
            if (is_chunk_end) {
                const bool last_single{chunk_pos == 1 && chunk_num + 1 == linchunking.size()};
                Assert(entry.m_main_chunkindex_iterator->m_chunk_count == (last_single ? NO_LIN_INDEX : chunk_pos));
            }
        }
        if (is_chunk_end) {
            ++chunk_num;
            chunk_pos = 0;
        }
    }
    Assert(done == m_depgraph.Positions());
}

// ---- Graph bookkeeping ----

Cluster* TxGraphImpl::InsertCluster(int level, std::unique_ptr<Cluster> cluster, QualityLevel quality) noexcept
{
    auto& list{GetClusterSet(level).m_clusters[static_cast<int>(quality)]};
    cluster->m_quality = quality;
    cluster->m_setindex = static_cast<int32_t>(list.size());
    list.push_back(std::move(cluster));
    return list.back().get();
}

std::unique_ptr<Cluster> TxGraphImpl::ExtractCluster(int level, Cluster& cluster) noexcept
{
    auto& list{GetClusterSet(level).m_clusters[static_cast<int>(cluster.m_quality)]};
    const auto setindex{static_cast<size_t>(cluster.m_setindex)};
    Assert(setindex < list.size() && list[setindex].get() == &cluster);
    std::unique_ptr<Cluster> taken{std::move(list[setindex])};
    if (setindex + 1 != list.size()) {
        list[setindex] = std::move(list.back());
        list[setindex]->m_setindex = static_cast<int32_t>(setindex);
    }
    list.pop_back();
    taken->m_quality = QualityLevel::UNREGISTERED;
    taken->m_setindex = -1;
    return taken;
}

void TxGraphImpl::SetClusterQuality(int level, Cluster& cluster, QualityLevel quality) noexcept
{
    InsertCluster(level, ExtractCluster(level, cluster), quality);
}

void TxGraphImpl::DropFromLevel(int level, GraphIndex idx, bool oversized) noexcept
{
    auto& entry{m_entries[idx]};
    auto& clusterset{GetClusterSet(level)};
    if (level == 1) {
        if (entry.m_locator[0].IsPresent()) {
            entry.m_locator[1].SetRemoved();
            clusterset.m_removed.push_back(idx);
        } else {
            entry.m_locator[1].SetMissing();
        }
        --clusterset.m_tx_count;
        if (oversized) --clusterset.m_oversized_tx_count;
        return;
    }
    entry.m_locator[0].SetMissing();
    --clusterset.m_tx_count;
    if (oversized) --clusterset.m_oversized_tx_count;
    if (m_staging_level && !entry.m_locator[1].IsPresent()) {
        if (entry.m_locator[1].IsRemoved()) {
            entry.m_locator[1].SetMissing();
            std::erase(m_staging_level->m_removed, idx);
        } else {
            --m_staging_level->m_tx_count;
            if (oversized) --m_staging_level->m_oversized_tx_count;
        }
    }
    ClearChunkData(entry);
}

void TxGraphImpl::ClearChunkData(Entry& entry) noexcept
{
    if (entry.m_main_chunkindex_iterator == m_main_chunkindex.end()) return;
    m_spare_chunk_nodes.push_back(m_main_chunkindex.extract(entry.m_main_chunkindex_iterator));
    entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
}

void TxGraphImpl::CreateChunkData(GraphIndex idx, LinearizationIndex chunk_count) noexcept
{
    auto& entry{m_entries[idx]};
    if (m_spare_chunk_nodes.empty()) {
        entry.m_main_chunkindex_iterator = m_main_chunkindex.insert(ChunkData{idx, chunk_count}).first;
    } else {
        auto node{std::move(m_spare_chunk_nodes.back())};
        m_spare_chunk_nodes.pop_back();
        node.value() = ChunkData{idx, chunk_count};
        entry.m_main_chunkindex_iterator = m_main_chunkindex.insert(std::move(node)).position;
    }
}

std::strong_ordering TxGraphImpl::CompareFallback(GraphIndex a, GraphIndex b) const noexcept
{
    const Ref* ref_a{m_entries[a].m_ref};
    const Ref* ref_b{m_entries[b].m_ref};
    // A transaction whose Ref is gone waits for its removal; order it by index until then.
    if (ref_a && ref_b) return m_fallback_order(*ref_a, *ref_b);
    if (ref_a || ref_b) return ref_a ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering TxGraphImpl::CompareMainTransactions(GraphIndex a, GraphIndex b) const noexcept
{
    if (a == b) return std::strong_ordering::equal;
    const Entry& ea{m_entries[a]};
    const Entry& eb{m_entries[b]};
    if (const auto cmp{eb.m_main_chunk_feerate <=> ea.m_main_chunk_feerate}; cmp != 0) {
        return cmp < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (ea.m_main_equal_feerate_chunk_prefix_size != eb.m_main_equal_feerate_chunk_prefix_size) {
        return ea.m_main_equal_feerate_chunk_prefix_size <=> eb.m_main_equal_feerate_chunk_prefix_size;
    }
    const Cluster* ca{ea.m_locator[0].cluster};
    const Cluster* cb{eb.m_locator[0].cluster};
    if (ca == cb) return ea.m_main_lin_index <=> eb.m_main_lin_index;
    if (const auto cmp{CompareFallback(ea.m_main_chunk_rep, eb.m_main_chunk_rep)}; cmp != 0) return cmp;
    return ca->m_sequence <=> cb->m_sequence;
}

std::pair<Cluster*, Position> TxGraphImpl::FindCluster(GraphIndex idx, int level) const noexcept
{
    for (int l{level}; l >= 0; --l) {
        const Locator& loc{m_entries[idx].m_locator[l]};
        if (loc.IsPresent()) return {loc.cluster, loc.index};
        if (loc.IsRemoved()) break;
    }
    return {nullptr, 0};
}

// ---- Lazy application ----

void TxGraphImpl::ApplyPendingRemovals(int up_to_level) noexcept
{
    for (int level{0}; level <= up_to_level; ++level) {
        auto& clusterset{GetClusterSet(level)};
        auto& pending{clusterset.m_pending_removals};
        if (pending.empty()) continue;
        Assert(level == 0); // staging changes come with the staging life cycle
        const auto key{[&](GraphIndex idx) -> std::pair<bool, uint64_t> {
            const Cluster* cluster{m_entries[idx].m_locator[level].cluster};
            return cluster ? std::pair{true, cluster->m_sequence} : std::pair{false, uint64_t{0}};
        }};
        std::sort(pending.begin(), pending.end(), [&](GraphIndex a, GraphIndex b) { return key(a) < key(b); });
        std::span<GraphIndex> todo{pending};
        while (!todo.empty()) {
            Cluster* cluster{m_entries[todo.front()].m_locator[level].cluster};
            if (cluster) {
                cluster->ApplyRemovals(*this, level, todo);
            } else {
                todo = todo.subspan(1);
            }
        }
        pending.clear();
    }
    if (MainHasNothingPending()) CompactEntries();
}

void TxGraphImpl::SplitPending(int up_to_level) noexcept
{
    ApplyPendingRemovals(up_to_level);
    for (int level{0}; level <= up_to_level; ++level) {
        auto& clusterset{GetClusterSet(level)};
        for (const QualityLevel quality : {QualityLevel::SPLIT_THEN_FIX, QualityLevel::SPLIT_THEN_RELINEARIZE}) {
            auto& list{clusterset.m_clusters[static_cast<int>(quality)]};
            while (!list.empty()) {
                Cluster* cluster{list.back().get()};
                if (cluster->Split(*this, level)) DeleteCluster(*cluster, level);
            }
        }
    }
}

void TxGraphImpl::ComputeGrouping(int level) noexcept
{
    auto& clusterset{GetClusterSet(level)};
    if (clusterset.m_grouping) return;
    SplitPending(level);

    std::vector<std::pair<Cluster*, uint64_t>> candidates;
    std::vector<std::pair<std::pair<GraphIndex, GraphIndex>, uint64_t>> deps;
    for (int l{0}; l <= level; ++l) {
        for (const auto& cluster : GetClusterSet(l).m_clusters[static_cast<int>(QualityLevel::OVERSIZED)]) {
            const auto [found, pos]{FindCluster(cluster->GetClusterEntry(0), level)};
            if (found) candidates.emplace_back(found, found->m_sequence);
        }
    }
    for (const auto& dep : clusterset.m_pending_deps) {
        const auto [parent, ppos]{FindCluster(dep.first, level)};
        const auto [child, cpos]{FindCluster(dep.second, level)};
        if (!parent || !child) continue;
        candidates.emplace_back(parent, parent->m_sequence);
        if (child != parent) candidates.emplace_back(child, child->m_sequence);
        deps.emplace_back(dep, child->m_sequence);
    }
    const auto by_key{[](const auto& a, const auto& b) { return a.second < b.second; }};
    std::sort(candidates.begin(), candidates.end(), by_key);
    candidates.erase(std::unique(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                     candidates.end());
    std::stable_sort(deps.begin(), deps.end(), by_key);

    // Union-find over the candidate clusters: path halving, union by rank, the parent side wins ties.
    struct Node {
        uint32_t parent;
        uint32_t rank{0};
    };
    std::vector<Node> nodes(candidates.size());
    for (uint32_t i{0}; i < nodes.size(); ++i) nodes[i].parent = i;
    const auto locate{[&](uint64_t sequence) {
        const auto it{std::lower_bound(candidates.begin(), candidates.end(), sequence,
                                       [](const auto& c, uint64_t seq) { return c.second < seq; })};
        return static_cast<uint32_t>(it - candidates.begin());
    }};
    const auto find{[&](uint32_t n) {
        while (nodes[n].parent != n) {
            nodes[n].parent = nodes[nodes[n].parent].parent;
            n = nodes[n].parent;
        }
        return n;
    }};
    uint64_t last_child_seq{uint64_t(-1)};
    uint32_t child_root{0};
    for (const auto& [dep, child_seq] : deps) {
        const Cluster* parent_cluster{FindCluster(dep.first, level).first};
        if (child_seq != last_child_seq) child_root = find(locate(child_seq));
        last_child_seq = child_seq;
        if (parent_cluster->m_sequence == child_seq) continue;
        const uint32_t parent_root{find(locate(parent_cluster->m_sequence))};
        if (parent_root == child_root) continue;
        if (nodes[parent_root].rank >= nodes[child_root].rank) {
            if (nodes[parent_root].rank == nodes[child_root].rank) ++nodes[parent_root].rank;
            nodes[child_root].parent = parent_root;
            child_root = parent_root;
        } else {
            nodes[parent_root].parent = child_root;
        }
    }
    std::vector<uint32_t> roots(candidates.size());
    for (uint32_t i{0}; i < candidates.size(); ++i) roots[i] = find(i);
    // Dependencies are keyed first: locating a cluster needs the candidates' own sequences.
    for (auto& [dep, key] : deps) key = candidates[roots[locate(key)]].first->m_sequence;
    for (uint32_t i{0}; i < candidates.size(); ++i) candidates[i].second = candidates[roots[i]].first->m_sequence;
    std::stable_sort(candidates.begin(), candidates.end(), by_key);
    std::stable_sort(deps.begin(), deps.end(), by_key);

    Grouping grouping;
    clusterset.m_pending_deps.clear();
    bool oversized{false};
    size_t dep_pos{0};
    for (size_t begin{0}; begin < candidates.size();) {
        GroupInfo group;
        group.cluster_offset = static_cast<uint32_t>(grouping.clusters.size());
        group.deps_offset = static_cast<uint32_t>(clusterset.m_pending_deps.size());
        const uint64_t key{candidates[begin].second};
        uint64_t count{0}, size{0};
        for (; begin < candidates.size() && candidates[begin].second == key; ++begin) {
            grouping.clusters.push_back(candidates[begin].first);
            count += candidates[begin].first->GetTxCount();
            size += candidates[begin].first->GetTotalTxSize();
        }
        for (; dep_pos < deps.size() && deps[dep_pos].second == key; ++dep_pos) clusterset.m_pending_deps.push_back(deps[dep_pos].first);
        group.cluster_count = static_cast<uint32_t>(grouping.clusters.size()) - group.cluster_offset;
        group.deps_count = static_cast<uint32_t>(clusterset.m_pending_deps.size()) - group.deps_offset;
        if (count > m_max_cluster_count || size > m_max_cluster_size) oversized = true;
        grouping.groups.push_back(group);
    }
    clusterset.m_grouping = std::move(grouping);
    clusterset.m_oversized = oversized;
    if (MainHasNothingPending()) CompactEntries();
}

void TxGraphImpl::ApplyPendingDeps(int level) noexcept
{
    auto& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == true) return;
    ComputeGrouping(level);
    if (clusterset.m_pending_deps.empty() || *clusterset.m_oversized) return;
    Assert(level == 0); // staging changes come with the staging life cycle
    auto& grouping{*clusterset.m_grouping};
    for (const GroupInfo& group : grouping.groups) {
        std::span<Cluster*> clusters{grouping.clusters.data() + group.cluster_offset, group.cluster_count};
        if (clusters.size() > 1) {
            uint32_t total{0};
            size_t largest{0};
            for (size_t i{0}; i < clusters.size(); ++i) {
                clusterset.m_cluster_usage -= clusters[i]->TotalMemoryUsage();
                total += clusters[i]->GetTxCount();
                if (clusters[i]->GetTxCount() > clusters[largest]->GetTxCount()) largest = i;
            }
            std::swap(clusters[0], clusters[largest]);
            Cluster* target{clusters[0]};
            size_t first_merged{1};
            if (target->GetMaxTxCount() < total) {
                Assert(total <= SetType::MAX_SIZE);
                std::unique_ptr<Cluster> fresh;
                if (total == 1) {
                    fresh = std::make_unique<SingletonClusterImpl>(NextSequence());
                } else {
                    fresh = std::make_unique<GenericClusterImpl>(NextSequence());
                }
                target = InsertCluster(level, std::move(fresh), QualityLevel::OPTIMAL);
                first_merged = 0;
            }
            for (size_t i{first_merged}; i < clusters.size(); ++i) {
                target->Merge(*this, level, *clusters[i]);
                DeleteCluster(*clusters[i], level);
            }
            target->Compact();
            clusterset.m_cluster_usage += target->TotalMemoryUsage();
        }
        std::span<std::pair<GraphIndex, GraphIndex>> deps{clusterset.m_pending_deps.data() + group.deps_offset, group.deps_count};
        if (!deps.empty()) FindCluster(deps.front().first, level).first->ApplyDependencies(*this, level, deps);
    }
    clusterset.m_pending_deps.clear();
    if (MainHasNothingPending()) CompactEntries();
    clusterset.m_grouping = Grouping{};
}

void TxGraphImpl::EnsureAcceptable(Cluster& cluster, int level) noexcept
{
    if (cluster.m_quality == QualityLevel::FIX || cluster.m_quality == QualityLevel::RELINEARIZE) {
        cluster.Relinearize(*this, level, m_acceptable_cost);
    }
}

void TxGraphImpl::CompactEntries() noexcept
{
    if (m_staging_level && (!m_staging_level->m_pending_removals.empty() || !m_staging_level->m_pending_deps.empty() ||
                            !m_staging_level->m_removed.empty())) {
        return;
    }
    m_spare_chunk_nodes.clear();
    std::sort(m_unlinked.begin(), m_unlinked.end(), std::greater<>{});
    std::vector<Cluster*> affected;
    for (const GraphIndex idx : m_unlinked) {
        const GraphIndex last{static_cast<GraphIndex>(m_entries.size() - 1)};
        if (idx != last) {
            Entry& entry{m_entries[idx]};
            entry = std::move(m_entries[last]);
            if (entry.m_ref) GetRefIndex(*entry.m_ref) = idx;
            if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) entry.m_main_chunkindex_iterator->m_graph_index = idx;
            for (int level{0}; level < MAX_LEVELS; ++level) {
                const Locator& loc{entry.m_locator[level]};
                if (!loc.IsPresent()) continue;
                loc.cluster->UpdateMapping(loc.index, idx);
                if (level == 0) affected.push_back(loc.cluster);
            }
        }
        m_entries.pop_back();
    }
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    for (Cluster* cluster : affected) cluster->Updated(*this, 0, true);
    m_unlinked.clear();
}

void TxGraphImpl::UnlinkRef(GraphIndex idx) noexcept
{
    Entry& entry{m_entries[idx]};
    if (Cluster* main{entry.m_locator[0].cluster}) main->DropChunkData(*this);
    entry.m_ref = nullptr;
    const int top{GetTopLevel()};
    bool queued_top{false};
    bool at_any_level{false};
    if (entry.m_locator[0].IsPresent()) {
        m_main_level.m_pending_removals.push_back(idx);
        m_main_level.m_grouping.reset();
        queued_top = top == 0;
        at_any_level = true;
    }
    if (m_staging_level &&
        (entry.m_locator[1].IsPresent() || (entry.m_locator[1].IsMissing() && entry.m_locator[0].IsPresent()))) {
        m_staging_level->m_pending_removals.push_back(idx);
        m_staging_level->m_grouping.reset();
        queued_top = true;
        at_any_level = true;
    }
    if (queued_top && GetClusterSet(top).m_oversized == true) GetClusterSet(top).m_oversized.reset();
    m_unlinked.push_back(idx);
    if (!at_any_level && MainHasNothingPending()) CompactEntries();
}

// ---- Interface ----

void TxGraphImpl::AddTransaction(Ref& ref, const FeePerWeight& feerate) noexcept
{
    Assert(GetRefGraph(ref) == nullptr);
    const auto idx{static_cast<GraphIndex>(m_entries.size())};
    Entry& entry{m_entries.emplace_back()};
    entry.m_main_chunkindex_iterator = m_main_chunkindex.end();
    entry.m_ref = &ref;
    GetRefGraph(ref) = this;
    GetRefIndex(ref) = idx;
    const int level{GetTopLevel()};
    auto& clusterset{GetClusterSet(level)};
    const bool oversized{feerate.size > 0 && static_cast<uint64_t>(feerate.size) > m_max_cluster_size};
    auto singleton{std::make_unique<SingletonClusterImpl>(NextSequence())};
    singleton->AppendTransaction(idx, feerate);
    Cluster* cluster{InsertCluster(level, std::move(singleton), oversized ? QualityLevel::OVERSIZED : QualityLevel::OPTIMAL)};
    cluster->Updated(*this, level, false);
    clusterset.m_cluster_usage += cluster->TotalMemoryUsage();
    ++clusterset.m_tx_count;
    if (oversized) {
        ++clusterset.m_oversized_tx_count;
        clusterset.m_oversized = true;
        clusterset.m_grouping.reset();
    }
}

void TxGraphImpl::RemoveTransaction(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return;
    const GraphIndex idx{GetRefIndex(ref)};
    const int level{GetTopLevel()};
    if (!FindCluster(idx, level).first) return;
    auto& clusterset{GetClusterSet(level)};
    clusterset.m_pending_removals.push_back(idx);
    clusterset.m_grouping.reset();
    if (clusterset.m_oversized == true) clusterset.m_oversized.reset();
}

void TxGraphImpl::AddDependency(const Ref& parent, const Ref& child) noexcept
{
    if (GetRefGraph(parent) == nullptr || GetRefGraph(child) == nullptr) return;
    const GraphIndex pidx{GetRefIndex(parent)};
    const GraphIndex cidx{GetRefIndex(child)};
    if (pidx == cidx) return;
    const int level{GetTopLevel()};
    if (!FindCluster(pidx, level).first || !FindCluster(cidx, level).first) return;
    auto& clusterset{GetClusterSet(level)};
    clusterset.m_pending_deps.emplace_back(pidx, cidx);
    clusterset.m_grouping.reset();
    if (clusterset.m_oversized == false) clusterset.m_oversized.reset();
}

void TxGraphImpl::SetTransactionFee(const Ref& ref, int64_t fee) noexcept
{
    if (GetRefGraph(ref) == nullptr) return;
    const Entry& entry{m_entries[GetRefIndex(ref)]};
    for (int level{0}; level < MAX_LEVELS; ++level) {
        const Locator loc{entry.m_locator[level]};
        if (loc.IsPresent()) loc.cluster->SetFee(*this, level, loc.index, fee);
    }
}

bool TxGraphImpl::DoWork(uint64_t max_cost) noexcept
{
    uint64_t spent{0};
    for (const QualityLevel quality : {QualityLevel::FIX, QualityLevel::RELINEARIZE, QualityLevel::ACCEPTABLE}) {
        for (int level{GetTopLevel()}; level >= 0; --level) {
            if (level == 0 && m_active_builders != 0) continue;
            ApplyPendingDeps(level);
            auto& clusterset{GetClusterSet(level)};
            if (clusterset.m_oversized == true) continue;
            auto& list{clusterset.m_clusters[static_cast<int>(quality)]};
            while (!list.empty()) {
                if (spent >= max_cost) return false;
                const auto pick{m_rng->Below(list.size())};
                uint64_t budget{max_cost - spent};
                if (quality != QualityLevel::ACCEPTABLE) budget = std::min(budget, m_acceptable_cost);
                const auto [cost, optimal]{list[pick]->Relinearize(*this, level, budget)};
                spent += cost;
                if (!optimal) return false;
            }
        }
    }
    return true;
}

bool TxGraphImpl::IsOversized(Level level) noexcept
{
    const int l{GetSpecifiedLevel(level)};
    auto& clusterset{GetClusterSet(l)};
    if (clusterset.m_oversized.has_value()) return *clusterset.m_oversized;
    ApplyPendingRemovals(l);
    if (clusterset.m_oversized_tx_count != 0) {
        clusterset.m_oversized = true;
        return true;
    }
    ComputeGrouping(l);
    return *clusterset.m_oversized;
}

bool TxGraphImpl::Exists(const Ref& ref, Level level) noexcept
{
    if (GetRefGraph(ref) == nullptr) return false;
    const int l{GetSpecifiedLevel(level)};
    ApplyPendingRemovals(l);
    return FindCluster(GetRefIndex(ref), l).first != nullptr;
}

FeePerWeight TxGraphImpl::GetIndividualFeerate(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    ApplyPendingRemovals(0);
    const Entry& entry{m_entries[GetRefIndex(ref)]};
    if (entry.m_locator[0].IsPresent()) return entry.m_locator[0].cluster->GetIndividualFeerate(entry.m_locator[0].index);
    if (m_staging_level) {
        ApplyPendingRemovals(1);
        const Entry& again{m_entries[GetRefIndex(ref)]};
        if (again.m_locator[1].IsPresent()) return again.m_locator[1].cluster->GetIndividualFeerate(again.m_locator[1].index);
    }
    return {};
}

FeePerWeight TxGraphImpl::GetMainChunkFeerate(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    ApplyPendingDeps(0);
    const GraphIndex idx{GetRefIndex(ref)};
    Cluster* cluster{FindCluster(idx, 0).first};
    if (!cluster) return {};
    EnsureAcceptable(*cluster, 0);
    return m_entries[idx].m_main_chunk_feerate;
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetCluster(const Ref& ref, Level level) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    const int l{GetSpecifiedLevel(level)};
    ApplyPendingDeps(l);
    const auto [cluster, pos]{FindCluster(GetRefIndex(ref), l)};
    if (!cluster) return {};
    EnsureAcceptable(*cluster, cluster->GetLevel(*this));
    std::vector<Ref*> out(cluster->GetTxCount());
    cluster->GetClusterRefs(*this, out, 0);
    return out;
}

std::vector<std::pair<Cluster*, Position>> TxGraphImpl::CollectFound(std::span<const Ref* const> refs, int level) noexcept
{
    std::vector<std::pair<Cluster*, Position>> found;
    for (const Ref* ref : refs) {
        if (ref == nullptr || GetRefGraph(*ref) == nullptr) continue;
        const auto located{FindCluster(GetRefIndex(*ref), level)};
        if (located.first) found.push_back(located);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first->m_sequence < b.first->m_sequence; });
    return found;
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetAncestors(const Ref& ref, Level level) noexcept
{
    const Ref* refs[]{&ref};
    return GetAncestorsUnion(refs, level);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetDescendants(const Ref& ref, Level level) noexcept
{
    const Ref* refs[]{&ref};
    return GetDescendantsUnion(refs, level);
}

std::vector<TxGraph::Ref*> TxGraphImpl::GetRelativesUnion(std::span<const Ref* const> refs, Level level, bool ancestors) noexcept
{
    const int l{GetSpecifiedLevel(level)};
    ApplyPendingDeps(l);
    auto found{CollectFound(refs, l)};
    std::vector<Ref*> out;
    Cluster::RefSpan todo{found};
    while (!todo.empty()) {
        if (ancestors) {
            todo.front().first->GetAncestorRefs(*this, todo, out);
        } else {
            todo.front().first->GetDescendantRefs(*this, todo, out);
        }
    }
    return out;
}

uint32_t TxGraphImpl::GetTransactionCount(Level level) noexcept
{
    const int l{GetSpecifiedLevel(level)};
    ApplyPendingRemovals(l);
    return GetClusterSet(l).m_tx_count;
}

std::strong_ordering TxGraphImpl::CompareMainOrder(const Ref& a, const Ref& b) noexcept
{
    Assert(GetRefGraph(a) == this && GetRefGraph(b) == this);
    ApplyPendingDeps(0);
    Cluster* cluster_a{FindCluster(GetRefIndex(a), 0).first};
    Cluster* cluster_b{FindCluster(GetRefIndex(b), 0).first};
    Assert(cluster_a != nullptr && cluster_b != nullptr);
    EnsureAcceptable(*cluster_a, 0);
    EnsureAcceptable(*cluster_b, 0);
    return CompareMainTransactions(GetRefIndex(a), GetRefIndex(b));
}

uint32_t TxGraphImpl::CountDistinctClusters(std::span<const Ref* const> refs, Level level) noexcept
{
    const int l{GetSpecifiedLevel(level)};
    ApplyPendingDeps(l);
    const auto found{CollectFound(refs, l)};
    uint32_t count{0};
    for (size_t i{0}; i < found.size(); ++i) {
        if (i == 0 || found[i].first != found[i - 1].first) ++count;
    }
    return count;
}

uint64_t TxGraphImpl::GetMainMemoryUsage() noexcept
{
    SplitPending(0);
    ApplyPendingDeps(0);
    return uint64_t{m_main_level.m_tx_count} * ENTRY_USAGE + m_main_chunkindex.size() * CHUNK_NODE_USAGE +
           m_main_level.m_cluster_usage;
}

void TxGraphImpl::SanityCheck() const
{
    // Entries and Refs.
    std::vector<bool> unlinked(m_entries.size());
    for (const GraphIndex idx : m_unlinked) {
        Assert(idx < m_entries.size() && !unlinked[idx]);
        unlinked[idx] = true;
    }
    size_t chunk_data{0};
    for (GraphIndex idx{0}; idx < m_entries.size(); ++idx) {
        const Entry& entry{m_entries[idx]};
        if (entry.m_ref) {
            Assert(GetRefGraph(*entry.m_ref) == this && GetRefIndex(*entry.m_ref) == idx);
            Assert(!unlinked[idx]);
        } else {
            Assert(unlinked[idx]);
        }
        for (int level{0}; level < MAX_LEVELS; ++level) {
            const Locator& loc{entry.m_locator[level]};
            Assert(loc.IsPresent() || loc.IsMissing() || loc.IsRemoved());
            if (loc.IsPresent()) Assert(loc.cluster->GetClusterEntry(loc.index) == idx);
        }
        if (entry.m_main_chunkindex_iterator != m_main_chunkindex.end()) {
            ++chunk_data;
            Assert(entry.m_main_chunkindex_iterator->m_graph_index == idx);
        }
    }
    // Invariant 7: the chunk index holds exactly the entries with chunk data, rates never increase.
    Assert(chunk_data == m_main_chunkindex.size());
    const ChunkData* previous{nullptr};
    for (const ChunkData& chunk : m_main_chunkindex) {
        if (previous) Assert(!(m_entries[chunk.m_graph_index].m_main_chunk_feerate > m_entries[previous->m_graph_index].m_main_chunk_feerate));
        previous = &chunk;
    }
    // Clusters.
    std::vector<uint64_t> sequences;
    for (int level{0}; level <= GetTopLevel(); ++level) {
        const ClusterSet& clusterset{GetClusterSet(level)};
        uint64_t usage{0};
        for (int quality{0}; quality < NUM_QUALITIES; ++quality) {
            const auto& list{clusterset.m_clusters[quality]};
            for (size_t i{0}; i < list.size(); ++i) {
                const Cluster& cluster{*list[i]};
                Assert(static_cast<int>(cluster.m_quality) == quality);
                Assert(cluster.m_setindex == static_cast<int32_t>(i));
                Assert(cluster.m_sequence < m_next_sequence_counter);
                sequences.push_back(cluster.m_sequence);
                usage += cluster.TotalMemoryUsage();
                if (cluster.GetTxCount() != 0) Assert(cluster.GetLevel(*this) == level);
                Assert(cluster.GetTxCount() <= cluster.GetMaxTxCount());
                if (cluster.m_quality == QualityLevel::OVERSIZED) {
                    Assert(cluster.GetTxCount() == 1);
                } else {
                    Assert(cluster.GetTxCount() <= m_max_cluster_count);
                    Assert(cluster.GetTotalTxSize() <= m_max_cluster_size);
                }
                if (cluster.m_quality != QualityLevel::SPLIT_THEN_FIX && cluster.m_quality != QualityLevel::SPLIT_THEN_RELINEARIZE) {
                    Assert(cluster.GetTxCount() >= cluster.GetMinIntendedTxCount());
                }
                cluster.SanityCheck(*this, level);
            }
        }
        Assert(usage == clusterset.m_cluster_usage);
        for (const GraphIndex idx : clusterset.m_pending_removals) Assert(idx < m_entries.size());
        for (const auto& [parent, child] : clusterset.m_pending_deps) {
            Assert(parent < m_entries.size() && child < m_entries.size() && parent != child);
        }
    }
    std::sort(sequences.begin(), sequences.end());
    Assert(std::adjacent_find(sequences.begin(), sequences.end()) == sequences.end());
    if (m_staging_level) Assert(m_main_level.m_oversized.has_value());
    if (MainHasNothingPending() && (!m_staging_level || (m_staging_level->m_pending_removals.empty() &&
                                                         m_staging_level->m_pending_deps.empty() &&
                                                         m_staging_level->m_removed.empty()))) {
        Assert(m_unlinked.empty());
    }
}

} // namespace

TxGraph::Ref::~Ref()
{
    if (m_graph) m_graph->UnlinkRef(m_index);
}

TxGraph::Ref::Ref(Ref&& other) noexcept
{
    *this = std::move(other);
}

TxGraph::Ref& TxGraph::Ref::operator=(Ref&& other) noexcept
{
    if (this == &other) return *this;
    if (m_graph) m_graph->UnlinkRef(m_index);
    m_graph = std::exchange(other.m_graph, nullptr);
    m_index = std::exchange(other.m_index, GraphIndex(-1));
    if (m_graph) m_graph->UpdateRef(m_index, *this);
    return *this;
}

std::unique_ptr<TxGraph> MakeTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_cost,
                                     TxGraphFallbackOrder fallback_order, std::unique_ptr<FastRandomContext> rng) noexcept
{
    return std::make_unique<TxGraphImpl>(max_cluster_count, max_cluster_size, acceptable_cost, std::move(fallback_order),
                                         std::move(rng));
}
