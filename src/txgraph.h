// The pool's model of its transactions: clusters of dependent transactions per level, their
// linearizations and the main level's mining order. Used by the memory pool, which owns the one
// graph and embeds a TxGraph::Ref in each entry. Not thread-safe: the owner serialises every call,
// including the destruction of Refs (which calls back into the graph).
#ifndef ZELTAR_TXGRAPH_H
#define ZELTAR_TXGRAPH_H

#include <util/feerate.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class FastRandomContext;

class TxGraph
{
public:
    using GraphIndex = uint32_t;
    enum class Level : int { TOP = 0, MAIN = 1 };

    /** A caller-owned handle of one transaction in the graph. */
    class Ref
    {
        friend class TxGraph;
        TxGraph* m_graph{nullptr};
        GraphIndex m_index{GraphIndex(-1)};

    public:
        Ref() noexcept = default;
        virtual ~Ref();
        Ref(Ref&& other) noexcept;
        Ref& operator=(Ref&& other) noexcept;
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
    };

    class BlockBuilder
    {
    public:
        virtual ~BlockBuilder() = default;
        virtual std::optional<std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>>> GetCurrentChunk() noexcept = 0;
        virtual void Include() noexcept = 0;
        virtual void Skip() noexcept = 0;
    };

    virtual ~TxGraph() = default;
    virtual void AddTransaction(Ref& ref, const FeePerUnit<WeightTag>& feerate) noexcept = 0;
    /**
     * Queues the removal at the top level. The caller removes a transaction together with all its
     * descendants (or all its ancestors): the transactions that stay keep their ancestor and
     * descendant sets, so removing only a middle one would keep its parent an ancestor of its child.
     */
    virtual void RemoveTransaction(const Ref& ref) noexcept = 0;
    virtual void AddDependency(const Ref& parent, const Ref& child) noexcept = 0;
    virtual void SetTransactionFee(const Ref& ref, int64_t fee) noexcept = 0;
    virtual bool DoWork(uint64_t max_cost) noexcept = 0;
    virtual void StartStaging() noexcept = 0;
    virtual void AbortStaging() noexcept = 0;
    virtual void CommitStaging() noexcept = 0;
    virtual bool HaveStaging() const noexcept = 0;
    virtual bool IsOversized(Level level) noexcept = 0;
    virtual bool Exists(const Ref& ref, Level level) noexcept = 0;
    virtual FeePerUnit<WeightTag> GetIndividualFeerate(const Ref& ref) noexcept = 0;
    virtual FeePerUnit<WeightTag> GetMainChunkFeerate(const Ref& ref) noexcept = 0;
    virtual std::vector<Ref*> GetCluster(const Ref& ref, Level level) noexcept = 0;
    virtual std::vector<Ref*> GetAncestors(const Ref& ref, Level level) noexcept = 0;
    virtual std::vector<Ref*> GetDescendants(const Ref& ref, Level level) noexcept = 0;
    virtual std::vector<Ref*> GetAncestorsUnion(std::span<const Ref* const> refs, Level level) noexcept = 0;
    virtual std::vector<Ref*> GetDescendantsUnion(std::span<const Ref* const> refs, Level level) noexcept = 0;
    virtual uint32_t GetTransactionCount(Level level) noexcept = 0;
    virtual std::strong_ordering CompareMainOrder(const Ref& a, const Ref& b) noexcept = 0;
    virtual uint32_t CountDistinctClusters(std::span<const Ref* const> refs, Level level) noexcept = 0;
    virtual std::pair<std::vector<FeePerUnit<WeightTag>>, std::vector<FeePerUnit<WeightTag>>> GetMainStagingDiagrams() noexcept = 0;
    virtual std::vector<Ref*> Trim() noexcept = 0;
    virtual std::unique_ptr<BlockBuilder> GetBlockBuilder() noexcept = 0;
    virtual std::pair<std::vector<Ref*>, FeePerUnit<WeightTag>> GetWorstMainChunk() noexcept = 0;
    virtual uint64_t GetMainMemoryUsage() noexcept = 0;
    virtual void SanityCheck() const = 0;

protected:
    virtual void UpdateRef(GraphIndex index, Ref& new_location) noexcept = 0;
    virtual void UnlinkRef(GraphIndex index) noexcept = 0;
    static TxGraph*& GetRefGraph(Ref& ref) noexcept { return ref.m_graph; }
    static TxGraph* GetRefGraph(const Ref& ref) noexcept { return ref.m_graph; }
    static GraphIndex& GetRefIndex(Ref& ref) noexcept { return ref.m_index; }
    static GraphIndex GetRefIndex(const Ref& ref) noexcept { return ref.m_index; }
};

/** The caller's total order on Refs, the last tie-break of the mining order. */
using TxGraphFallbackOrder = std::function<std::strong_ordering(const TxGraph::Ref&, const TxGraph::Ref&)>;

/** Creates the graph; rng, when given, replaces the non-deterministically seeded generator (tests). */
std::unique_ptr<TxGraph> MakeTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_cost,
                                     TxGraphFallbackOrder fallback_order,
                                     std::unique_ptr<FastRandomContext> rng = nullptr) noexcept;

#endif // ZELTAR_TXGRAPH_H
