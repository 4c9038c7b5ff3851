// Linearization of one transaction cluster (at most 64 transactions): its dependency graph, the
// chunking of an order, the randomized spanning-forest search with its budget in cost units, the
// final emission and the cheap refinement. Used by the cluster classes of the transaction graph.
// Everything here is single-threaded: each object belongs to one caller.
#ifndef ZELTAR_CLUSTER_LINEARIZE_H
#define ZELTAR_CLUSTER_LINEARIZE_H

#include <util/bitset.h>
#include <util/feerate.h>
#include <util/random_bits.h>
#include <util/ringdeque.h>

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

class FastRandomContext;

namespace cluster_linearize {

using FeePerWeight = FeePerUnit<WeightTag>;
using SetType = bitset_detail::IntBitSet<uint64_t>;
/** Index of a transaction inside one cluster's dependency graph (0 to 63). */
using Position = uint32_t;

/** A set of transactions with their summed fee rate: a chunk, or the top side of an active dependency. */
struct SetInfo {
    SetType transactions;
    FeePerWeight feerate;
};

/** The transactions of one cluster and their dependencies, as ancestor and descendant sets. */
class DependencyGraph
{
    struct Entry {
        FeePerWeight feerate;
        SetType ancestors;   //!< includes the position itself
        SetType descendants; //!< includes the position itself
    };
    std::vector<Entry> m_entries;
    SetType m_used;

public:
    const SetType& Positions() const noexcept { return m_used; }
    /** Number of records, vacant positions below the highest used one included. */
    Position PositionRange() const noexcept { return static_cast<Position>(m_entries.size()); }
    Position TxCount() const noexcept { return m_used.Count(); }
    const FeePerWeight& FeeRate(Position pos) const noexcept { return m_entries[pos].feerate; }
    FeePerWeight& FeeRate(Position pos) noexcept { return m_entries[pos].feerate; }
    const SetType& Ancestors(Position pos) const noexcept { return m_entries[pos].ancestors; }
    const SetType& Descendants(Position pos) const noexcept { return m_entries[pos].descendants; }
    /** Capacity of the record vector, for the cluster's memory accounting. */
    size_t RecordCapacity() const noexcept { return m_entries.capacity(); }

    /** Takes the lowest vacant position; the caller never adds a 65th transaction. */
    Position AddTransaction(const FeePerWeight& feerate);
    /** Makes child depend on every member of parents (and so on their ancestors). */
    void AddDependencies(SetType parents, Position child);
    /** Vacates the positions; trailing vacant records are dropped. */
    void RemoveTransactions(const SetType& del);
    /** The ancestors of pos that are not ancestors of another of its ancestors. */
    SetType DirectParents(Position pos) const noexcept;
    /** The used positions connected to the lowest member of todo, within todo. */
    SetType FindConnectedComponent(const SetType& todo) const noexcept;
    bool IsConnected(const SetType& subset) const noexcept;
    /** Every position's ancestors and descendants meet in the position alone. */
    bool IsAcyclic() const noexcept;
    /** Total fee rate of a set of positions. */
    FeePerWeight SumFeeRate(const SetType& subset) const noexcept;
    /** Shrinks the record vector to its length. */
    void Compact() { m_entries.shrink_to_fit(); }
};

/** The chunking of a linearization: a stack merged while a new chunk has a strictly higher rate. */
std::vector<SetInfo> ChunkSets(const DependencyGraph& depgraph, std::span<const Position> linearization);
/** The same keeping only the fee rates. */
std::vector<FeePerWeight> ChunkFeerates(const DependencyGraph& depgraph, std::span<const Position> linearization);

/**
 * The linearizer's own generator: xoroshiro128++ seeded by two SplitMix64 outputs of one 64-bit
 * value, so that a seeded run can be reproduced; small draws come from a buffer of output bits.
 */
class LinearizerRng
{
    uint64_t m_s0;
    uint64_t m_s1;
    uint64_t m_bit_buffer{0};
    int m_bit_count{0};

public:
    explicit LinearizerRng(uint64_t seed) noexcept;

    uint64_t Next64() noexcept
    {
        const uint64_t s0{m_s0};
        uint64_t s1{m_s1};
        const uint64_t result{std::rotl(s0 + s1, 17) + s0};
        s1 ^= s0;
        m_s0 = std::rotl(s0, 49) ^ s1 ^ (s1 << 21);
        m_s1 = std::rotl(s1, 28);
        return result;
    }
    /** n (0 to 63) bits from the low end of the buffer, refilled by one output when short. */
    uint64_t Bits(int n) noexcept
    {
        return TakeBufferedBits(m_bit_buffer, m_bit_count, n, [this] { return Next64(); });
    }
    bool Bit() noexcept { return Bits(1) != 0; }
    /** Uniform in [0, range) by rejection over bit-width draws; range 1 consumes nothing. */
    uint32_t Below(uint32_t range) noexcept
    {
        const uint32_t limit{range - 1};
        const int width{static_cast<int>(std::bit_width(limit))};
        while (true) {
            const uint64_t value{Bits(width)};
            if (value <= limit) return static_cast<uint32_t>(value);
        }
    }
    std::pair<uint64_t, uint64_t> State() const noexcept { return {m_s0, m_s1}; }
};

/** The graph's fallback order on positions, negative when a comes first; never owns what it calls. */
class FallbackOrder
{
    const void* m_context;
    std::strong_ordering (*m_compare)(const void*, Position, Position);

public:
    template <typename Compare>
    FallbackOrder(const Compare& compare) noexcept
        : m_context{&compare}, m_compare{[](const void* context, Position a, Position b) -> std::strong_ordering {
              return (*static_cast<const Compare*>(context))(a, b);
          }}
    {
    }
    std::strong_ordering operator()(Position a, Position b) const { return m_compare(m_context, a, b); }
};

/** One task of the equal-rate splitting phase. */
struct SplitTask {
    int32_t flags;  //!< bit 0: the pivot's wanted side (0 top, 1 bottom); bit 1: both sides tried
    Position pivot;
    uint8_t chunk;
};

/**
 * The search state of one linearization: chunks kept as trees of active dependencies, improved by
 * splitting and rejoining. Indices of sets are 8-bit; NONE means none. Every operation adds its
 * cost to the counter; callers compare the counter with their budget between operations.
 */
class ForestLinearizer
{
public:
    static constexpr uint8_t NONE{255};

    ForestLinearizer(const DependencyGraph& depgraph, uint64_t seed);

    void SeedFromLinearization(std::span<const Position> linearization);
    void RepairTopology();
    void BeginImprove();
    /** False when the improvement queue was exhausted without finding a chunk. */
    bool ImproveStep();
    void BeginSplitEqual();
    /** False when the split queue was empty. */
    bool SplitEqualStep();
    /**
     * Improves, then splits equal rates, comparing the cost with max_cost between steps (a step
     * may overshoot it); true when the search completed and the chunking is optimal.
     */
    bool Search(uint64_t max_cost);
    std::vector<Position> EmitLinearization(const FallbackOrder& fallback) const;
    uint64_t Cost() const noexcept { return m_cost; }

    /** Merges the chunks of p and c by activating p → c; answers the merged chunk (c's index). */
    uint8_t ActivateDependency(Position parent, Position child);
    /** Splits the active p → c out of its chunk; answers (top side, bottom side). */
    std::pair<uint8_t, uint8_t> DeactivateDependency(Position parent, Position child);
    /** Activates a uniformly chosen dependency from chunk a to chunk b; NONE when there is none. */
    uint8_t JoinChunks(uint8_t a, uint8_t b);
    /** Joins with parent-side chunks of a rate not above its own while there are some. */
    uint8_t JoinUpward(uint8_t chunk);
    /** Joins with child-side chunks of a rate not below its own while there are some. */
    uint8_t JoinDownward(uint8_t chunk);
    /** One joining step up (toward parents) or down; the joined chunk or NONE. */
    uint8_t JoinStep(uint8_t chunk, bool upward);

    // Read access for tests and callers that inspect the state.
    uint8_t ChunkOf(Position pos) const noexcept { return m_chunk_of[pos]; }
    const SetInfo& Set(uint8_t index) const noexcept { return m_sets[index]; }
    const SetType& ChunkIndices() const noexcept { return m_chunks; }
    const RingDeque<SplitTask>& SplitQueue() const noexcept { return m_split_queue; }
    RingDeque<SplitTask>& SplitQueue() noexcept { return m_split_queue; }
    size_t ImproveQueueCapacity() const noexcept { return m_improve_queue.Capacity(); }
    LinearizerRng& Rng() noexcept { return m_rng; }

private:
    struct TxNode {
        SetType parents;
        SetType children;
        SetType active_children;
        std::array<uint8_t, SetType::MAX_SIZE> top_of_child; //!< per child position, the top side's set index
    };
    struct ChunkReach {
        SetType parents;  //!< outside parents of the chunk's transactions
        SetType children; //!< outside children
    };

    const DependencyGraph& m_depgraph;
    LinearizerRng m_rng;
    std::vector<TxNode> m_nodes;      //!< by position
    std::array<uint8_t, SetType::MAX_SIZE> m_chunk_of; //!< by position: the set index of its chunk (hot, so kept apart)
    std::vector<SetInfo> m_sets;      //!< by set index, one per transaction
    std::vector<ChunkReach> m_reach;  //!< by set index
    SetType m_chunks;                 //!< set indices in use as chunks
    SetType m_queued;                 //!< chunk indices waiting in the improvement queue
    RingDeque<uint8_t> m_improve_queue;
    RingDeque<SplitTask> m_split_queue;
    uint64_t m_cost{0};

    void QueueAllChunksShuffled();
    void QueueUnlessQueued(uint8_t chunk);
    void PushNewSplitTask(uint8_t chunk);
    ChunkReach ComputeReach(const SetType& transactions) const noexcept;
    /** Adds change to (or removes it from) every top side, among the active dependencies leaving
     *  transactions, that holds member. */
    void AdjustTopSides(const SetType& transactions, Position member, SetInfo change, bool add) noexcept;
};

/** Result of Linearize. */
struct LinearizationResult {
    std::vector<Position> linearization;
    uint64_t cost{0};
    bool complete{false}; //!< the search proved the chunking optimal
};

/**
 * The whole search on one cluster: build, seed from old_linearization (repairing it when it may
 * contradict a dependency), improve and split within max_cost, emit with the fallback order, refine.
 */
LinearizationResult Linearize(const DependencyGraph& depgraph, std::span<const Position> old_linearization,
                              bool may_contradict, uint64_t max_cost, uint64_t seed, const FallbackOrder& fallback);
/** The same with the seed drawn from the graph's generator (one 64-bit draw). */
LinearizationResult Linearize(const DependencyGraph& depgraph, std::span<const Position> old_linearization,
                              bool may_contradict, uint64_t max_cost, FastRandomContext& rng, const FallbackOrder& fallback);

/** Two cheap passes that move higher-rate groups forward without breaking any dependency. */
void RefineLinearization(const DependencyGraph& depgraph, std::span<Position> linearization);

} // namespace cluster_linearize

#endif // ZELTAR_CLUSTER_LINEARIZE_H
