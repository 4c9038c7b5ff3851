// Internals of the transaction graph: entries, locators, the per-level cluster sets, the cluster
// classes and TxGraphImpl. Shared by the graph's own source files and its unit tests; everyone else
// uses txgraph.h. Not thread-safe, like the graph: its owner serialises every call.
#ifndef ZELTAR_TXGRAPH_IMPL_H
#define ZELTAR_TXGRAPH_IMPL_H

#include <txgraph.h>

#include <cluster_linearize.h>
#include <random.h>
#include <util/check.h>

#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace txgraph_impl {

using namespace cluster_linearize;
using GraphIndex = TxGraph::GraphIndex;
using LinearizationIndex = uint32_t;
// Stands for no entry at all. A singleton whose m_graph_index equals it holds no transaction, and
// the graph's destructor resets the index of each still linked Ref to it.
constexpr GraphIndex NO_INDEX{GraphIndex(-1)};
constexpr LinearizationIndex NO_LIN_INDEX{LinearizationIndex(-1)};

/** Accounted bytes per entry, per chunk-index node, per singleton and per generic cluster. */
constexpr uint64_t ENTRY_USAGE{80};
constexpr uint64_t CHUNK_NODE_USAGE{64};
constexpr uint64_t SINGLETON_USAGE{72};
constexpr uint64_t GENERIC_USAGE{136};
static_assert(sizeof(FeePerWeight) + 2 * sizeof(SetType) == 32, "a dependency graph record is 32 bytes");

// The values 0 to 6 match the slots of ClusterSet::m_clusters, one vector per quality.
// UNREGISTERED is 7, one past the last slot, so a cluster in that state has no vector to live in,
// and using the value as an index would run off the array.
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
// Has to equal the number of levels before UNREGISTERED. A new level added ahead of it without
// raising this count would leave that level without a vector.
constexpr int NUM_QUALITIES{7};
// Level 0 is main and level 1 is staging. The count sizes the locator array of every entry.
constexpr int MAX_LEVELS{2};

class TxGraphImpl;
class Cluster;

/** Where a transaction sits at one level: present, missing (as below) or removed (staging only). */
struct Locator {
    // A non-null pointer alone decides that the transaction is present. The locator does not own
    // the cluster, so it has to be rewritten before the cluster is destroyed or replaced.
    Cluster* cluster{nullptr};
    // With a cluster set, this is the position inside it. With a null cluster it tells the other
    // two states apart: 0 is missing and Position(-1) is removed. A default-constructed locator is
    // therefore missing.
    Position index{0};
    bool IsPresent() const noexcept { return cluster != nullptr; }
    bool IsMissing() const noexcept { return cluster == nullptr && index == 0; }
    bool IsRemoved() const noexcept { return cluster == nullptr && index == Position(-1); }
    // The cluster must not be null. A null pointer with position 0 would read back as missing, and
    // with position 3 none of the three predicates would hold.
    void SetPresent(Cluster* c, Position pos) noexcept { cluster = c; index = pos; }
    void SetMissing() noexcept { cluster = nullptr; index = 0; }
    void SetRemoved() noexcept { cluster = nullptr; index = Position(-1); }
};

struct ChunkData {
    GraphIndex m_graph_index; //!< the chunk's last transaction; renumbered in place by compaction
    LinearizationIndex m_chunk_count;
    // Copies of the entry's chunk rate and equal-rate prefix size: most comparisons end on them, so
    // searching the index touches only its own memory. Fixed while the element sits in the index.
    FeePerWeight m_feerate;
    int32_t m_prefix_size{0};
};
// A leaf reserves all 64 slots however few it uses. At 32 bytes a slot that is 2048 bytes of
// items, which comes to 64 bytes per element when 32 slots are filled. A larger element would
// break that sum.
static_assert(sizeof(ChunkData) <= 32, "a chunk-index element stays within its accounted 64 bytes");

// Holds the graph as well as comparing the copied fields, because a comparison that the copies
// leave tied has to go on to data kept in the graph.
struct MainChunkOrder {
    const TxGraphImpl* m_graph;
    bool operator()(const ChunkData& a, const ChunkData& b) const noexcept;
};

/** A run of consecutive elements of the chunk index, in order. */
struct ChunkLeaf {
    static constexpr uint32_t CAPACITY{64};
    uint32_t m_count{0};
    // Has to match the leaf's index in ChunkIndex::m_leaves. An entry's handle names just the
    // leaf, and this number turns it into something an iterator can use. Adding or removing a leaf
    // shifts the number of those behind it.
    uint32_t m_position{0}; //!< its place among the leaves
    // Slots from m_count up hold no element, so readers must stop at m_count and not at CAPACITY.
    std::array<ChunkData, CAPACITY> m_items;
};

/**
 * The main level's chunks in mining order: an ordered sequence of leaves of up to 64 contiguous
 * elements, with a copy of each leaf's first element for the search. Walking it is sequential in
 * memory and a search touches one leaf. An entry's handle is the leaf holding its element; the
 * index rewrites the handles of the elements it moves to another leaf.
 */
class ChunkIndex
{
public:
    // Addresses an element by leaf number and slot, not by pointer. After an insertion or removal
    // the same pair can name another element or none, so an iterator is not to be kept across
    // changes. Stepping relies on there being no empty leaf.
    class const_iterator
    {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = ChunkData;
        using difference_type = std::ptrdiff_t;
        using pointer = const ChunkData*;
        using reference = const ChunkData&;

        const_iterator() noexcept = default;
        const_iterator(const ChunkIndex* index, uint32_t leaf, uint32_t slot) noexcept : m_index{index}, m_leaf{leaf}, m_slot{slot} {}
        reference operator*() const noexcept { return m_index->m_leaves[m_leaf]->m_items[m_slot]; }
        pointer operator->() const noexcept { return &**this; }
        const_iterator& operator++() noexcept
        {
            // Leaving the last used slot moves to the start of the next leaf. With one leaf of 3
            // elements, stepping from leaf 0, slot 2 gives leaf 1, slot 0, which is exactly what
            // end() returns for one leaf.
            if (++m_slot == m_index->m_leaves[m_leaf]->m_count) {
                ++m_leaf;
                m_slot = 0;
            }
            return *this;
        }
        const_iterator operator++(int) noexcept { auto old{*this}; ++*this; return old; }
        const_iterator& operator--() noexcept
        {
            // Borrows from the leaf before. From end() of an index with one leaf of 3 elements,
            // this sets leaf 0 and slot 3, and the decrement below makes it slot 2. At begin() the
            // unsigned leaf number would wrap, so callers must not step back from there.
            if (m_slot == 0) {
                --m_leaf;
                m_slot = m_index->m_leaves[m_leaf]->m_count;
            }
            --m_slot;
            return *this;
        }
        const_iterator operator--(int) noexcept { auto old{*this}; --*this; return old; }
        // The index itself is not compared, so comparing iterators of two indexes tells nothing. A
        // default-constructed iterator equals begin(), as both are leaf 0, slot 0, and so cannot
        // serve as an end marker for a filled index.
        bool operator==(const const_iterator& other) const noexcept { return m_leaf == other.m_leaf && m_slot == other.m_slot; }

    private:
        const ChunkIndex* m_index{nullptr};
        uint32_t m_leaf{0};
        uint32_t m_slot{0};
    };

    explicit ChunkIndex(TxGraphImpl& graph) noexcept : m_graph{graph}, m_order{&graph} {}
    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    // With no leaves this is leaf 0, slot 0, the same as end(), so a walk over an empty index
    // stops at once.
    const_iterator begin() const noexcept { return {this, 0, 0}; }
    const_iterator end() const noexcept { return {this, static_cast<uint32_t>(m_leaves.size()), 0}; }
    /** Inserts the element and points its entry's handle at its leaf. */
    void Insert(const ChunkData& data) noexcept;
    /** Removes the element of entry idx from its leaf. */
    void Erase(ChunkLeaf* leaf, GraphIndex idx) noexcept;
    /** The element of entry idx in its leaf, or null. */
    const ChunkData* Find(const ChunkLeaf* leaf, GraphIndex idx) const noexcept;
    /** Compaction moved entry from to index to: the order is unchanged. */
    void Renumber(ChunkLeaf* leaf, GraphIndex from, GraphIndex to) noexcept;

private:
    TxGraphImpl& m_graph;
    MainChunkOrder m_order;
    // The leaves are held by pointer so that their addresses stay the same when this vector grows
    // or shifts. Entries keep raw pointers to them as handles.
    std::vector<std::unique_ptr<ChunkLeaf>> m_leaves;
    // Any change to slot 0 of a leaf has to be repeated here. That includes renumbering, which
    // changes the m_graph_index of an element without moving it. A stale copy would send searches
    // to the wrong leaf.
    std::vector<ChunkData> m_firsts; //!< m_firsts[i] == m_leaves[i]->m_items[0]
    size_t m_size{0};

    uint32_t SlotOf(const ChunkLeaf& leaf, GraphIndex idx) const noexcept;
    void AddLeaf(uint32_t position, std::unique_ptr<ChunkLeaf> leaf) noexcept;
    void RemoveLeaf(uint32_t position) noexcept;
    void MoveItems(ChunkLeaf& from, uint32_t begin, ChunkLeaf& to) noexcept;
};

/** One transaction of a group being trimmed. */
struct TrimTxData {
    FeePerWeight m_chunk_feerate; //!< its chunk's rate in its cluster's current linearization
    GraphIndex m_index{NO_INDEX};
    uint32_t m_tx_size{0};
    uint32_t m_deps_left{0};      //!< parents not kept yet
    uint32_t m_parent_count{0};
    // With an offset of 5 and a parent count of 2, the parents are items 5 and 6 of that list. The
    // children fields describe a range in the same way, but in the list sorted by parent, so the
    // two offsets are not interchangeable.
    uint32_t m_parent_offset{0};  //!< into the child-ordered dependency list
    uint32_t m_children_count{0};
    uint32_t m_children_offset{0}; //!< into the parent-ordered dependency list
    // Union-find node over kept transactions.
    TrimTxData* m_uf_parent{nullptr};
    uint32_t m_uf_count{0};
    uint64_t m_uf_size{0};
};

// Base of the two cluster kinds. The graph works through this interface and addresses a
// transaction by its position in the cluster. Clusters are owned by the ClusterSet of their level,
// while locators and groupings refer to them by raw pointer.
class Cluster
{
public:
    // Names the vector that holds the cluster at its level, so it has to change together with the
    // cluster's move between vectors and not on its own.
    QualityLevel m_quality{QualityLevel::UNREGISTERED};
    // Slot within the vector for m_quality, or -1 while the cluster is in none. Quality and slot
    // together lead to the owning pointer without a search, so a cluster moved within its vector
    // needs its slot updated.
    int32_t m_setindex{-1};
    const uint64_t m_sequence;

    explicit Cluster(uint64_t sequence) noexcept : m_sequence{sequence} {}
    virtual ~Cluster() = default;
    // Copying is barred because locators identify a cluster by address, and a plain copy would
    // also claim the same slot in the set. CopyToStaging() is the interface for making a second
    // one.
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
    // Runs visit1 for the transactions before any visit2 call and leaves the cluster empty. The
    // parent sets given to visit2 use this cluster's positions, so a receiver can first record
    // where each transaction went and then translate the parents.
    virtual void ExtractTransactions(const Visit1& visit1, const Visit2& visit2) noexcept = 0;
    virtual int GetLevel(const TxGraphImpl& graph) const noexcept = 0;
    virtual void UpdateMapping(Position pos, GraphIndex idx) noexcept = 0;
    virtual void Updated(TxGraphImpl& graph, int level, bool rename) noexcept = 0;
    virtual void DropChunkData(TxGraphImpl& graph) noexcept = 0;
    virtual Cluster* CopyToStaging(TxGraphImpl& graph) const noexcept = 0;
    virtual void GetConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept = 0;
    virtual void MakeStagingTransactionsMissing(TxGraphImpl& graph) noexcept = 0;
    virtual void Clear(TxGraphImpl& graph, int level) noexcept = 0;
    /** Same for both kinds: staging locators go missing, the cluster and its usage move to main. */
    virtual void MoveToMain(TxGraphImpl& graph) noexcept;
    virtual void Compact() noexcept = 0;
    // The span is taken by reference, which lets the callee shorten the caller's view. Callers
    // should pass a span they can afford to see consumed, not their sole record of the range.
    virtual void ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept = 0;
    virtual bool Split(TxGraphImpl& graph, int level) noexcept = 0;
    virtual void Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept = 0;
    virtual void ApplyDependencies(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> deps) noexcept = 0;
    virtual std::pair<uint64_t, bool> Relinearize(TxGraphImpl& graph, int level, uint64_t max_cost) noexcept = 0;
    virtual void AppendChunkFeerates(std::vector<FeePerWeight>& out) const noexcept = 0;
    // Appends to vectors shared by several clusters. Growth can move the records, so the
    // union-find pointers between them can be set only once the last record has been appended.
    virtual uint64_t AppendTrimData(std::vector<TrimTxData>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept = 0;
    virtual void GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept = 0;
    virtual void GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept = 0;
    virtual bool GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept = 0;
    virtual FeePerWeight GetIndividualFeerate(Position pos) const noexcept = 0;
    virtual void SetFee(TxGraphImpl& graph, int level, Position pos, int64_t fee) noexcept = 0;
    virtual void SanityCheck(const TxGraphImpl& graph, int level) const = 0;

    // These tests list levels by name and do not depend on the numeric order.
    // SPLIT_THEN_RELINEARIZE and RELINEARIZE satisfy none of the three: such a cluster is not
    // acceptable yet, but not oversized or in need of a fix either.
    bool IsAcceptable() const noexcept { return m_quality == QualityLevel::ACCEPTABLE || m_quality == QualityLevel::OPTIMAL; }
    bool IsOversized() const noexcept { return m_quality == QualityLevel::OVERSIZED; }
    bool NeedsFix() const noexcept { return m_quality == QualityLevel::FIX || m_quality == QualityLevel::SPLIT_THEN_FIX; }
};

// Holds one transaction inline, without a dependency graph, mapping or linearization. Its position
// is 0, which is why most methods here ignore the position they are given.
class SingletonClusterImpl final : public Cluster
{
public:
    // Keeps its old value after ExtractTransactions(), which clears just the index. Code that may
    // meet an empty cluster has to test m_graph_index first, as GetTotalTxSize() does.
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
        // There is room for one transaction. Anything that may need a second has to start from the
        // generic kind.
        Assert(m_graph_index == NO_INDEX);
        m_graph_index = idx;
        m_feerate = feerate;
        return 0;
    }
    // A lone transaction has no parents inside its cluster. ExtractTransactions() below likewise
    // reports an empty parent set.
    void AddDependencies(SetType, Position) noexcept override {}
    void ExtractTransactions(const Visit1& visit1, const Visit2& visit2) noexcept override
    {
        if (m_graph_index == NO_INDEX) return;
        visit1(0, m_graph_index, m_feerate);
        visit2(0, m_graph_index, SetType{});
        // Cleared last, since both visitors are still given the index. From here on the cluster
        // counts as empty.
        m_graph_index = NO_INDEX;
    }
    int GetLevel(const TxGraphImpl& graph) const noexcept override;
    void UpdateMapping(Position, GraphIndex idx) noexcept override { m_graph_index = idx; }
    void Updated(TxGraphImpl& graph, int level, bool rename) noexcept override;
    void DropChunkData(TxGraphImpl& graph) noexcept override;
    Cluster* CopyToStaging(TxGraphImpl& graph) const noexcept override;
    void GetConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept override;
    void MakeStagingTransactionsMissing(TxGraphImpl& graph) noexcept override;
    void Clear(TxGraphImpl& graph, int level) noexcept override;
    void Compact() noexcept override {}
    void ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept override;
    bool Split(TxGraphImpl& graph, int level) noexcept override;
    // Takes nothing over from the other cluster, so transactions have to be merged into a generic
    // cluster instead.
    void Merge(TxGraphImpl&, int, Cluster&) noexcept override {}
    void ApplyDependencies(TxGraphImpl&, int, std::span<std::pair<GraphIndex, GraphIndex>>) noexcept override {}
    // One transaction has a single possible order, so there is nothing to improve and a call here
    // is a caller's mistake.
    std::pair<uint64_t, bool> Relinearize(TxGraphImpl&, int, uint64_t) noexcept override { Assert(false); return {0, false}; }
    void AppendChunkFeerates(std::vector<FeePerWeight>& out) const noexcept override
    {
        // The transaction is its own chunk, so its individual rate is also the chunk rate. An
        // empty cluster adds nothing.
        if (m_graph_index != NO_INDEX) out.push_back(m_feerate);
    }
    uint64_t AppendTrimData(std::vector<TrimTxData>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept override;
    void GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override;
    void GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override
    {
        // Alone in its cluster, a transaction has the same ancestors and descendants: itself.
        GetAncestorRefs(graph, args, out);
    }
    bool GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept override;
    FeePerWeight GetIndividualFeerate(Position) const noexcept override { return m_feerate; }
    void SetFee(TxGraphImpl& graph, int level, Position, int64_t fee) noexcept override
    {
        // The fee is stored before Updated() runs, so that call sees the new rate. The size stays
        // as it was, so the cluster's total size does not change.
        m_feerate.fee = fee;
        Updated(graph, level, false);
    }
    void SanityCheck(const TxGraphImpl& graph, int level) const override;
};

// Three structures share one numbering by position: the graph holds rates and parents, m_mapping
// gives the entry at a position, and m_linearization lists positions in their current order.
// Changing the numbering in one means changing it in all three.
class GenericClusterImpl final : public Cluster
{
public:
    DependencyGraph m_depgraph;
    // Indexed by position, not by place in the linearization. With m_linearization {2, 0, 1}, the
    // first transaction in order is m_mapping[2].
    std::vector<GraphIndex> m_mapping;
    // Holds each transaction's position once. Its length is the transaction count, and the loops
    // below go through it to reach the positions in use.
    std::vector<Position> m_linearization;

    using Cluster::Cluster;
    uint32_t GetMinIntendedTxCount() const noexcept override { return 2; }
    // Sets of positions, such as a transaction's parents, are SetType values, so a cluster cannot
    // outgrow what one set can hold.
    uint32_t GetMaxTxCount() const noexcept override { return SetType::MAX_SIZE; }
    uint64_t TotalMemoryUsage() const noexcept override;
    // An upper bound for positions, taken from the graph, where GetTxCount() is taken from the
    // linearization. Arrays indexed by position have to be sized by this one.
    uint32_t GetPositionRange() const noexcept override { return m_depgraph.PositionRange(); }
    uint32_t GetTxCount() const noexcept override { return static_cast<uint32_t>(m_linearization.size()); }
    uint64_t GetTotalTxSize() const noexcept override
    {
        // Added up afresh on each call, so the cost grows with the cluster. Sizes 250 and 400 give
        // 650, and an empty cluster gives 0.
        uint64_t total{0};
        for (const Position pos : m_linearization) total += m_depgraph.FeeRate(pos).size;
        return total;
    }
    GraphIndex GetClusterEntry(Position pos) const noexcept override { return m_mapping[pos]; }
    Position AppendTransaction(GraphIndex idx, const FeePerWeight& feerate) noexcept override
    {
        const Position pos{m_depgraph.AddTransaction(feerate)};
        // The push below stores the entry at index m_mapping.size(), so the graph must have chosen
        // that same position. With 3 mapped positions the new one has to be 3; if the graph
        // answered 1, the transaction would be mapped to the wrong entry.
        Assert(pos == m_mapping.size());
        m_mapping.push_back(idx);
        // Joins at the end of the order whatever its rate. Better ordering is left to later work.
        m_linearization.push_back(pos);
        return pos;
    }
    // Changes the graph but not the linearization. Append two transactions and the order is {0,
    // 1}; then make 1 a parent of 0, and the order still puts the child first. The order has to be
    // repaired before anything relies on parents preceding children.
    void AddDependencies(SetType parents, Position child) noexcept override { m_depgraph.AddDependencies(parents, child); }
    void ExtractTransactions(const Visit1& visit1, const Visit2& visit2) noexcept override
    {
        // Two passes, so that the visitor knows all transactions before it gets any parent set. In
        // the order {2, 0} the calls are visit1 for 2 and 0, then visit2 for 2 and 0. The members
        // are reset afterwards because both passes read them.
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
    Cluster* CopyToStaging(TxGraphImpl& graph) const noexcept override;
    void GetConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept override;
    void MakeStagingTransactionsMissing(TxGraphImpl& graph) noexcept override;
    void Clear(TxGraphImpl& graph, int level) noexcept override;
    // Gives back spare capacity. The mapping and the linearization keep their contents and order,
    // so locators pointing at this cluster need no update on their account.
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
    uint64_t AppendTrimData(std::vector<TrimTxData>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept override;
    void GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override
    {
        AppendRelativeRefs(graph, args, out, true);
    }
    void GetDescendantRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept override
    {
        AppendRelativeRefs(graph, args, out, false);
    }
    void AppendRelativeRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out, bool ancestors) const noexcept;
    bool GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex start) noexcept override;
    FeePerWeight GetIndividualFeerate(Position pos) const noexcept override { return m_depgraph.FeeRate(pos); }
    void SetFee(TxGraphImpl& graph, int level, Position pos, int64_t fee) noexcept override;
    void SanityCheck(const TxGraphImpl& graph, int level) const override;
};

// Each offset and count pair describes one contiguous range. A cluster offset of 4 with a count of
// 3 covers Grouping::clusters[4] to [6]. The dependency range has no list of its own in Grouping.
struct GroupInfo {
    uint32_t cluster_offset{0}, cluster_count{0}, deps_offset{0}, deps_count{0};
};
struct Grouping {
    std::vector<GroupInfo> groups;
    std::vector<Cluster*> clusters;
};

// The state of one level: its clusters, the changes queued against them, and totals derived from
// them. Main has one for as long as the graph lives, staging has one just while it is open.
struct ClusterSet {
    // These vectors own the clusters. A cluster destroyed here leaves dangling any locator or
    // grouping that still points to it.
    std::array<std::vector<std::unique_ptr<Cluster>>, NUM_QUALITIES> m_clusters;
    std::vector<GraphIndex> m_pending_removals;
    std::vector<std::pair<GraphIndex, GraphIndex>> m_pending_deps;
    // Starts out as a known, empty grouping, which is right while no dependency is queued. No
    // value means it has to be computed, which is different from a value with zero groups.
    std::optional<Grouping> m_grouping{Grouping{}};
    std::vector<GraphIndex> m_removed;
    uint32_t m_tx_count{0};
    uint32_t m_oversized_tx_count{0};
    // Has three states: known false, known true and not known. Testing the optional itself asks
    // whether the answer is known, not whether the level is oversized.
    std::optional<bool> m_oversized{false};
    // Running total of accounted bytes, so it has to follow each cluster that joins, leaves or
    // changes its usage. Two singletons account for 144.
    uint64_t m_cluster_usage{0};
};

// Keeps a main level and, while staging is open, a second level on top of it. Changes can be
// queued and applied later, so most queries are not const: answering may first require pending
// work to be done. The m_main fields of an entry describe level 0 alone.
class TxGraphImpl final : public TxGraph
{
public:
    struct Entry {
        // Back pointer to the caller's object, null once there is none. It has to follow the Ref
        // whenever that moves, which is the job of UpdateRef().
        Ref* m_ref{nullptr};
        ChunkLeaf* m_main_chunkindex_iterator{nullptr}; //!< the chunk-index leaf holding its element, if any
        // Slot 0 is main and slot 1 is staging. Missing in staging means the transaction is as it
        // is in main, while removed hides the main one.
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
    // Whether staging exists is exactly whether this holds a value, so no separate flag has to be
    // kept in step.
    std::optional<ClusterSet> m_staging_level;
    uint64_t m_next_sequence_counter{0};
    // Gets a graph that is still being constructed. Its constructor stores the address and reads
    // nothing, which matters because m_entries, declared further down, does not exist yet.
    ChunkIndex m_main_chunkindex{*this};
    // A count and not a flag, so several builders can be alive together. Main must stay unchanged
    // until it is back to 0.
    uint64_t m_active_builders{0};
    // Indexed by GraphIndex. Growth can move the entries, so hold an index and not a reference
    // across anything that may add one.
    std::vector<Entry> m_entries;
    std::vector<GraphIndex> m_unlinked;

    // A null rng is replaced by a newly made generator, so m_rng is not null afterwards. The
    // limits, cost and fallback order are const and stay fixed for the graph's life.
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
            // Entries without a Ref are passed over. For the rest, GetRefGraph() and GetRefIndex()
            // give references into the Ref, so these assignments detach the caller's object
            // itself, which may outlive the graph.
            if (entry.m_ref) {
                GetRefGraph(*entry.m_ref) = nullptr;
                GetRefIndex(*entry.m_ref) = NO_INDEX;
            }
        }
    }

    // Bookkeeping used by the cluster classes.
    ClusterSet& GetClusterSet(int level) noexcept { return level == 0 ? m_main_level : *m_staging_level; }
    // Level 1 reads the optional without a check, so it may be asked for only while staging
    // exists.
    const ClusterSet& GetClusterSet(int level) const noexcept { return level == 0 ? m_main_level : *m_staging_level; }
    int GetTopLevel() const noexcept { return m_staging_level ? 1 : 0; }
    // TOP means staging if it is open and main otherwise. Any other value gives main, even while
    // staging is open.
    int GetSpecifiedLevel(Level level) const noexcept { return level == Level::TOP ? GetTopLevel() : 0; }
    // Both levels draw from this one counter, so a staging cluster and a main cluster do not get
    // the same number. The first call gives 0, the next 1.
    uint64_t NextSequence() noexcept { return m_next_sequence_counter++; }
    // Takes ownership and answers a plain pointer for the caller to go on using. ExtractCluster()
    // is the reverse: it hands ownership back out of the level.
    Cluster* InsertCluster(int level, std::unique_ptr<Cluster> cluster, QualityLevel quality) noexcept;
    std::unique_ptr<Cluster> ExtractCluster(int level, Cluster& cluster) noexcept;
    void SetClusterQuality(int level, Cluster& cluster, QualityLevel quality) noexcept;
    // Destroys the object behind the reference, so the caller must not touch the cluster after
    // this.
    void DeleteCluster(Cluster& cluster, int level) noexcept { ExtractCluster(level, cluster).reset(); }
    void DropFromLevel(int level, GraphIndex idx, bool oversized) noexcept;
    void ClearChunkData(Entry& entry) noexcept;
    void CreateChunkData(GraphIndex idx, LinearizationIndex chunk_count) noexcept;
    Ref* RefOf(GraphIndex idx) const noexcept { return m_entries[idx].m_ref; }
    std::strong_ordering CompareFallback(GraphIndex a, GraphIndex b) const noexcept;
    std::strong_ordering CompareMainTransactions(GraphIndex a, GraphIndex b) const noexcept;
    // Looks at the two queues and nothing else. A true answer does not say that main's clusters
    // are split, within limits or acceptable.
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
    void EnsureAllAcceptable(int level) noexcept;
    /** At staging, a cluster found at main is made acceptable and copied up first; answers the staging cluster. */
    Cluster* PullIntoStaging(Cluster* cluster) noexcept;
    std::vector<Cluster*> CollectStagingConflicts() const noexcept;
    void CompactEntries() noexcept;
    std::vector<std::pair<Cluster*, Position>> CollectFound(std::span<const Ref* const> refs, int level) noexcept;

    // TxGraph.
    void AddTransaction(Ref& ref, const FeePerWeight& feerate) noexcept override;
    void RemoveTransaction(const Ref& ref) noexcept override;
    void AddDependency(const Ref& parent, const Ref& child) noexcept override;
    void SetTransactionFee(const Ref& ref, int64_t fee) noexcept override;
    bool DoWork(uint64_t max_cost) noexcept override;
    void StartStaging() noexcept override;
    void AbortStaging() noexcept override;
    void CommitStaging() noexcept override;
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
    std::pair<std::vector<FeePerWeight>, std::vector<FeePerWeight>> GetMainStagingDiagrams() noexcept override;
    std::vector<Ref*> Trim() noexcept override;
    std::unique_ptr<BlockBuilder> GetBlockBuilder() noexcept override;
    std::pair<std::vector<Ref*>, FeePerWeight> GetWorstMainChunk() noexcept override;
    uint64_t GetMainMemoryUsage() noexcept override;
    void SanityCheck() const override;

protected:
    // Changes the back pointer alone; the entry keeps its index and its place in the graph. The
    // index has to be in range, as it is not checked.
    void UpdateRef(GraphIndex index, Ref& new_location) noexcept override { m_entries[index].m_ref = &new_location; }
    void UnlinkRef(GraphIndex index) noexcept override;
};
/** Walks the main chunk index in mining order; the main level must not change while it lives. */
class BlockBuilderImpl final : public TxGraph::BlockBuilder
{
public:
    TxGraphImpl& m_graph;
    std::unordered_set<uint64_t> m_excluded_clusters;
    // Being a leaf number and slot, it would silently point at another chunk if the index changed,
    // hence the rule that main stays as it is.
    ChunkIndex::const_iterator m_cur_iter;
    Cluster* m_cur_cluster{nullptr};
    bool m_chunk_ends_cluster{false};

    explicit BlockBuilderImpl(TxGraphImpl& graph) noexcept;
    ~BlockBuilderImpl() override;
    std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerWeight>> GetCurrentChunk() noexcept override;
    // Accepting a chunk just moves on and does not itself exclude the cluster, so its later chunks
    // can still be offered.
    void Include() noexcept override { Advance(); }
    void Skip() noexcept override;

private:
    void Advance() noexcept;
    // Larger than CLUSTER_DISTANCE because a cluster's address has to be read from an entry first.
    // An entry requested 6 chunks ahead has had 3 steps to arrive by the time it is 3 ahead and
    // its cluster is requested.
    static constexpr int ENTRY_DISTANCE{6};
    static constexpr int CLUSTER_DISTANCE{3};
    void PrefetchAhead(bool clusters) noexcept;
    // Stops at the end when fewer chunks remain than the distance. It must not be stepped beyond
    // that, since the increment reads the current leaf and there is none at the end.
    ChunkIndex::const_iterator m_entry_ahead;   //!< ENTRY_DISTANCE chunks ahead, or the end
    ChunkIndex::const_iterator m_cluster_ahead; //!< CLUSTER_DISTANCE chunks ahead, or the end
};

} // namespace txgraph_impl

#endif // ZELTAR_TXGRAPH_IMPL_H
