/*
 * Orders a cluster of dependent transactions so that high fee rates come early and parents precede
 * their children. DependencyGraph holds ancestor and descendant sets; ForestLinearizer starts with
 * each transaction as its own chunk and joins chunks by activating dependencies, which form a tree
 * within each chunk. Linearize seeds this state from an old order, repairs it on request, improves
 * it within a cost budget, then emits and refines an order. Chunks and active dependencies share
 * the slots of m_sets, so joining and splitting must keep the bookkeeping in step.
 */
#include <cluster_linearize.h>

#include <random.h>
#include <util/check.h>

#include <algorithm>
#include <type_traits>

namespace cluster_linearize {

// ---- DependencyGraph ----

Position DependencyGraph::AddTransaction(const FeePerWeight& feerate)
{
    // Takes the lowest free position, so a hole left by RemoveTransactions is filled before the
    // table grows: with 0 and 2 in use, the next transaction gets 1. A full graph fails the
    // assertion below.
    const SetType vacant{SetType::Fill(SetType::MAX_SIZE) - m_used};
    Assert(vacant.Any());
    const Position pos{vacant.First()};
    if (pos == m_entries.size()) {
        if (m_entries.size() == m_entries.capacity()) m_entries.reserve(std::max<size_t>(1, 2 * m_entries.size()));
        m_entries.emplace_back();
    }
    // A transaction is its own ancestor and descendant; the other methods rely on that.
    m_entries[pos] = {feerate, SetType::Singleton(pos), SetType::Singleton(pos)};
    m_used.Set(pos);
    return pos;
}

// Keeps both relations transitively closed. With 0 before 1 and 2 before 3, making 1 a parent of 2
// gives new_ancestors {0, 1} and child_descendants {2, 3}; 0 and 1 then gain {2, 3} as
// descendants, and 2 and 3 gain {0, 1} as ancestors. Parents that are already ancestors add
// nothing.
void DependencyGraph::AddDependencies(SetType parents, Position child)
{
    const SetType new_parents{parents - m_entries[child].ancestors};
    if (new_parents.None()) return;
    SetType new_ancestors;
    for (const Position parent : new_parents) new_ancestors |= m_entries[parent].ancestors;
    new_ancestors -= m_entries[child].ancestors;
    const SetType child_descendants{m_entries[child].descendants};
    for (const Position ancestor : new_ancestors) m_entries[ancestor].descendants |= child_descendants;
    for (const Position descendant : child_descendants) m_entries[descendant].ancestors |= new_ancestors;
}

// The remaining positions stay valid: entries are cut only from the end, and removed ones in the
// middle stay as holes. Relations are masked, not recomputed, so in a chain 0, 1, 2, removing 1
// leaves 0 an ancestor of 2.
void DependencyGraph::RemoveTransactions(const SetType& del)
{
    m_used -= del;
    while (!m_entries.empty() && !m_used[m_entries.size() - 1]) m_entries.pop_back();
    for (Entry& entry : m_entries) {
        entry.ancestors &= m_used;
        entry.descendants &= m_used;
    }
}

// In a chain 0, 1, 2, asking about 2 gives the ancestors {0, 1}; 1 contributes {0} to indirect,
// and {1} remains. A link added directly from 0 to 2 is left out too, since the chain implies it.
SetType DependencyGraph::DirectParents(Position pos) const noexcept
{
    // An ancestor is a direct parent unless it is a strict ancestor of another ancestor; the
    // union below has no order dependence, so the loop runs without a carried dependency.
    SetType ancestors{m_entries[pos].ancestors};
    // Without this, the entry of pos itself would mark all its other ancestors as indirect.
    ancestors.Reset(pos);
    SetType indirect;
    for (const Position ancestor : ancestors) indirect |= m_entries[ancestor].ancestors - SetType::Singleton(ancestor);
    return ancestors - indirect;
}

SetType DependencyGraph::FindConnectedComponent(const SetType& todo) const noexcept
{
    if (todo.None()) return {};
    SetType component{SetType::Singleton(todo.First())};
    SetType frontier{component};
    while (frontier.Any()) {
        SetType reached;
        for (const Position pos : frontier) reached |= m_entries[pos].ancestors | m_entries[pos].descendants;
        reached &= todo;
        frontier = reached - component;
        component |= reached;
    }
    return component;
}

bool DependencyGraph::IsConnected(const SetType& subset) const noexcept
{
    // An empty subset counts as connected, as both sides are then empty.
    return FindConnectedComponent(subset) == subset;
}

bool DependencyGraph::IsAcyclic() const noexcept
{
    for (const Position pos : m_used) {
        if ((m_entries[pos].ancestors & m_entries[pos].descendants) != SetType::Singleton(pos)) return false;
    }
    return true;
}

FeePerWeight DependencyGraph::SumFeeRate(const SetType& subset) const noexcept
{
    FeePerWeight sum;
    for (const Position pos : subset) sum += m_entries[pos].feerate;
    return sum;
}

// ---- Chunking ----

namespace {

/** Pushes a one-transaction chunk and merges the chunks below while it has a strictly higher rate. */
template <typename Chunk, typename Feerate>
void PushAndMerge(std::vector<Chunk>& chunks, Chunk chunk, Feerate feerate_of)
{
    // Rates on the stack never rise from bottom to top. Pushing the fee/size pairs 1/1, 5/1 and
    // 4/1, the second absorbs the first to give 6/2, then 4/1 beats that rate of 3 and one chunk
    // of 10/3 remains. Equal rates stay separate.
    while (!chunks.empty() && feerate_of(chunk) > feerate_of(chunks.back())) {
        if constexpr (std::is_same_v<Chunk, SetInfo>) {
            chunk.transactions |= chunks.back().transactions;
            chunk.feerate += chunks.back().feerate;
        } else {
            chunk += chunks.back();
        }
        chunks.pop_back();
    }
    chunks.push_back(chunk);
}

} // namespace

std::vector<SetInfo> ChunkSets(const DependencyGraph& depgraph, std::span<const Position> linearization)
{
    std::vector<SetInfo> chunks;
    chunks.reserve(linearization.size());
    for (const Position pos : linearization) {
        PushAndMerge(chunks, SetInfo{SetType::Singleton(pos), depgraph.FeeRate(pos)},
                     [](const SetInfo& chunk) -> const FeePerWeight& { return chunk.feerate; });
    }
    return chunks;
}

// Merges exactly as ChunkSets does, so entry i is the rate of that function's chunk i.
std::vector<FeePerWeight> ChunkFeerates(const DependencyGraph& depgraph, std::span<const Position> linearization)
{
    std::vector<FeePerWeight> chunks;
    chunks.reserve(linearization.size());
    for (const Position pos : linearization) {
        PushAndMerge(chunks, depgraph.FeeRate(pos), [](const FeePerWeight& chunk) -> const FeePerWeight& { return chunk; });
    }
    return chunks;
}

// ---- LinearizerRng ----

namespace {

uint64_t SplitMix64(uint64_t& state) noexcept
{
    uint64_t z{state += 0x9e3779b97f4a7c15};
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

} // namespace

LinearizerRng::LinearizerRng(uint64_t seed) noexcept
{
    // SplitMix64 advances the by-value seed, so the second call starts from another state. Its
    // mixing is one-to-one, so the two halves can't both be zero.
    m_s0 = SplitMix64(seed);
    m_s1 = SplitMix64(seed);
}

// ---- ForestLinearizer ----

ForestLinearizer::ForestLinearizer(const DependencyGraph& depgraph, uint64_t seed)
    : m_depgraph{depgraph}, m_rng{seed}
{
    const Position count{depgraph.TxCount()};
    // m_nodes is indexed by position and so covers holes, while m_sets and m_reach have one slot
    // per transaction. That is enough for the whole run: an activation turns a chunk's slot into a
    // dependency's top side, and a deactivation turns it back.
    m_nodes.resize(depgraph.PositionRange());
    m_sets.resize(count);
    m_reach.resize(count);
    uint64_t links{0};
    uint8_t index{0};
    for (const Position pos : depgraph.Positions()) {
        TxNode& node{m_nodes[pos]};
        node.parents = depgraph.DirectParents(pos);
        links += node.parents.Count();
        for (const Position parent : node.parents) m_nodes[parent].children.Set(pos);
        m_chunk_of[pos] = index;
        m_sets[index] = {SetType::Singleton(pos), depgraph.FeeRate(pos)};
        ++index;
    }
    // Needs its own loop, as the children sets are complete only once each position has registered
    // with its parents.
    for (const Position pos : depgraph.Positions()) {
        m_reach[m_chunk_of[pos]] = {m_nodes[pos].parents, m_nodes[pos].children};
    }
    m_chunks = SetType::Fill(count);
    m_cost += 39 * uint64_t{count} + 4 * (links + 12 * uint64_t{count});
}

ForestLinearizer::ChunkReach ForestLinearizer::ComputeReach(const SetType& transactions) const noexcept
{
    ChunkReach reach;
    for (const Position pos : transactions) {
        reach.parents |= m_nodes[pos].parents;
        reach.children |= m_nodes[pos].children;
    }
    reach.parents -= transactions;
    reach.children -= transactions;
    return reach;
}

// The top side of an active dependency is the part of the chunk that stays with the parent if that
// dependency is cut. A top side that holds member gains or loses the whole of change, because the
// tree attaches change through member.
void ForestLinearizer::AdjustTopSides(const SetType& transactions, Position member, SetInfo change, bool add) noexcept
{
    for (const Position pos : transactions) {
        const TxNode& node{m_nodes[pos]};
        for (const Position active : node.active_children) {
            SetInfo& side{m_sets[node.top_of_child[active]]};
            if (!side.transactions[member]) continue;
            if (add) {
                side.transactions |= change.transactions;
                side.feerate += change.feerate;
            } else {
                side.transactions -= change.transactions;
                side.feerate -= change.feerate;
            }
        }
    }
}

// The child's index becomes the merged chunk. The parent's index stops naming a chunk, and its
// unchanged set becomes the new dependency's top side: joining {0} at index 0 with {1} at index 1
// leaves {0, 1} at 1 and {0} at 0. The two chunks must differ, or the active dependencies would no
// longer form a tree.
uint8_t ForestLinearizer::ActivateDependency(Position parent, Position child)
{
    const uint8_t parent_chunk{m_chunk_of[parent]};
    const uint8_t child_chunk{m_chunk_of[child]};
    const SetInfo top{m_sets[parent_chunk]};
    const SetInfo bottom{m_sets[child_chunk]};
    // Top sides that hold the parent now reach the child's whole chunk, and those on the child's
    // side that hold the child reach the parent's whole chunk.
    for (const Position pos : top.transactions) m_chunk_of[pos] = child_chunk;
    AdjustTopSides(top.transactions, parent, bottom, true);
    AdjustTopSides(bottom.transactions, child, top, true);
    SetInfo& merged{m_sets[child_chunk]};
    merged.transactions |= top.transactions;
    merged.feerate += top.feerate;
    ChunkReach& reach{m_reach[child_chunk]};
    reach.parents = (reach.parents | m_reach[parent_chunk].parents) - merged.transactions;
    reach.children = (reach.children | m_reach[parent_chunk].children) - merged.transactions;
    // Recorded after the adjustments above, which would otherwise widen the new dependency's own
    // top side.
    m_nodes[parent].top_of_child[child] = parent_chunk;
    m_nodes[parent].active_children.Set(child);
    m_chunks.Reset(parent_chunk);
    m_cost += 10 * uint64_t{merged.transactions.Count()} - 9;
    return child_chunk;
}

// Reverses an activation: the slot of the top side becomes a chunk again, and the chunk at
// bottom_index shrinks to the rest.
std::pair<uint8_t, uint8_t> ForestLinearizer::DeactivateDependency(Position parent, Position child)
{
    const uint8_t top_index{m_nodes[parent].top_of_child[child]};
    const uint8_t bottom_index{m_chunk_of[child]};
    SetInfo& bottom{m_sets[bottom_index]};
    const SetInfo& top{m_sets[top_index]};
    m_cost += 11 * uint64_t{bottom.transactions.Count()} - 3;
    // Cleared before AdjustTopSides walks the active children, which would otherwise subtract the
    // bottom side from this dependency's own top side.
    m_nodes[parent].active_children.Reset(child);
    m_chunks.Set(top_index);
    bottom.transactions -= top.transactions;
    bottom.feerate -= top.feerate;
    for (const Position pos : top.transactions) m_chunk_of[pos] = top_index;
    AdjustTopSides(top.transactions, parent, bottom, false);
    AdjustTopSides(bottom.transactions, child, top, false);
    // Both are computed afresh, since a union does not tell which side a neighbour came from.
    m_reach[top_index] = ComputeReach(top.transactions);
    m_reach[bottom_index] = ComputeReach(bottom.transactions);
    return {top_index, bottom_index};
}

// Activates one of the dependencies that have their parent in a and their child in b, each with
// the same chance. The order of the arguments matters, and NONE means that no such dependency
// exists.
uint8_t ForestLinearizer::JoinChunks(uint8_t a, uint8_t b)
{
    const SetType& upper{m_sets[a].transactions};
    const SetType& lower{m_sets[b].transactions};
    m_cost += 2 * uint64_t{upper.Count()};
    // Count the dependencies from whichever side is smaller, noting which members of a have a
    // child in b: the walk below then skips the others.
    uint32_t count{0};
    SetType parents_in_upper;
    if (lower.Count() <= upper.Count()) {
        for (const Position pos : lower) {
            const SetType parents{m_nodes[pos].parents & upper};
            count += parents.Count();
            parents_in_upper |= parents;
        }
    } else {
        for (const Position pos : upper) {
            const uint32_t children{(m_nodes[pos].children & lower).Count()};
            count += children;
            if (children > 0) parents_in_upper.Set(pos);
        }
    }
    if (count == 0) return NONE;
    // Selects by running number. If the first parent has 2 children in b and the second has 1, k =
    // 2 passes over the first, becomes 0 and takes the second parent's child.
    uint32_t k{m_rng.Below(count)};
    for (const Position pos : parents_in_upper) {
        const SetType children{m_nodes[pos].children & lower};
        const uint32_t here{children.Count()};
        if (k < here) {
            // j: the members of a visited in ascending order up to and including pos.
            const uint64_t visited{(upper & SetType::Fill(pos + 1)).Count()};
            m_cost += 3 * visited + 5;
            return ActivateDependency(pos, children.Nth(k));
        }
        k -= here;
    }
    Assert(false);
    return NONE;
}

// Joins the chunk with the neighbour that is most out of order: upward the lowest rate at or below
// its own, downward the highest at or above it. For a chunk of rate 5 with parent chunks of 7, 3
// and 4, upward picks 3. NONE means that no neighbour on that side qualifies.
uint8_t ForestLinearizer::JoinStep(uint8_t chunk, bool upward)
{
    SetType uncovered{upward ? m_reach[chunk].parents : m_reach[chunk].children};
    FeePerWeight best{m_sets[chunk].feerate};
    uint64_t best_draw{0};
    uint8_t choice{NONE};
    while (uncovered.Any()) {
        const uint8_t candidate{m_chunk_of[uncovered.First()]};
        const SetInfo& info{m_sets[candidate]};
        // Removes all the candidate's members, so a chunk reached through several links is weighed
        // once.
        uncovered -= info.transactions;
        m_cost += 8;
        // Upward a lower rate is better, downward a higher one; equal rates are a fair draw.
        const auto order{upward ? best <=> info.feerate : info.feerate <=> best};
        if (order < 0) continue;
        const uint64_t draw{m_rng.Next64()};
        if (order > 0 || draw >= best_draw) {
            choice = candidate;
            best = info.feerate;
            best_draw = draw;
        }
    }
    if (choice == NONE) return NONE;
    return upward ? JoinChunks(choice, chunk) : JoinChunks(chunk, choice);
}

// On return each parent chunk has a strictly higher rate. A join can bring in new parents and can
// lower the rate, hence the repetition.
uint8_t ForestLinearizer::JoinUpward(uint8_t chunk)
{
    while (true) {
        const uint8_t joined{JoinStep(chunk, true)};
        if (joined == NONE) return chunk;
        chunk = joined;
    }
}

uint8_t ForestLinearizer::JoinDownward(uint8_t chunk)
{
    while (true) {
        const uint8_t joined{JoinStep(chunk, false)};
        if (joined == NONE) return chunk;
        chunk = joined;
    }
}

// If parents precede children in the given order, a transaction is still alone at its turn, and
// the chunks handled before it stay in order. Otherwise a parent chunk can be left with too low a
// rate, which RepairTopology mends.
void ForestLinearizer::SeedFromLinearization(std::span<const Position> linearization)
{
    for (const Position pos : linearization) JoinUpward(m_chunk_of[pos]);
}

void ForestLinearizer::QueueAllChunksShuffled()
{
    // Expects an empty queue, as m_queued is overwritten and the shuffle spans the whole queue.
    // Each new entry swaps with a random place up to and including its own.
    m_queued = m_chunks;
    for (const uint8_t chunk : m_chunks) {
        m_improve_queue.PushBack(chunk);
        const size_t last{m_improve_queue.Size() - 1};
        std::swap(m_improve_queue[m_rng.Below(static_cast<uint32_t>(last + 1))], m_improve_queue[last]);
    }
}

void ForestLinearizer::QueueUnlessQueued(uint8_t chunk)
{
    if (m_queued[chunk]) return;
    m_queued.Set(chunk);
    m_improve_queue.PushBack(chunk);
}

// A dependency out of order shows from either end, so one randomly chosen direction is enough for
// chunks not yet joined here; a joined chunk has new neighbours and a new rate and is tested both
// ways. Each join leaves one chunk fewer, so the loop ends.
void ForestLinearizer::RepairTopology()
{
    const bool downward_only{m_rng.Bit()};
    m_cost += 20 * uint64_t{m_chunks.Count()};
    QueueAllChunksShuffled();
    SetType joined; // chunks produced by a join in this repair: both directions are tried
    while (!m_improve_queue.Empty()) {
        const uint8_t chunk{m_improve_queue.Front()};
        m_improve_queue.PopFront();
        m_queued.Reset(chunk);
        m_cost += 28;
        // An earlier join may have turned this index into a dependency's top side.
        if (!m_chunks[chunk]) continue;
        const bool up_first{m_rng.Bit()};
        const bool both{joined[chunk]};
        for (const bool upward : {up_first, !up_first}) {
            if (!both && upward == downward_only) continue;
            const uint8_t result{JoinStep(chunk, upward)};
            if (result == NONE) continue;
            joined.Set(result);
            QueueUnlessQueued(result);
            break;
        }
    }
}

void ForestLinearizer::BeginImprove()
{
    m_cost += 13 * uint64_t{m_chunks.Count()};
    QueueAllChunksShuffled();
}

// Returns false only when the queue holds no live chunk. A chunk without a top side above its own
// rate is left as it is and not queued again.
bool ForestLinearizer::ImproveStep()
{
    uint8_t chunk{NONE};
    uint64_t popped{0};
    while (!m_improve_queue.Empty()) {
        const uint8_t front{m_improve_queue.Front()};
        m_improve_queue.PopFront();
        m_queued.Reset(front);
        ++popped;
        if (m_chunks[front]) {
            chunk = front;
            break;
        }
    }
    m_cost += popped + 4;
    if (chunk == NONE) return false;

    const SetInfo& info{m_sets[chunk]};
    Position best_parent{0}, best_child{0};
    uint64_t best_draw{0};
    bool found{false};
    for (const Position pos : info.transactions) {
        const TxNode& node{m_nodes[pos]};
        for (const Position active : node.active_children) {
            // A top side with a higher rate than its chunk gains by going first. With a parent of
            // fee 6 and a child of fee 2, both of size 1, the chunk has rate 4 and the top side 6,
            // so the cut gives chunks of 6 and 2.
            if (!(m_sets[node.top_of_child[active]].feerate > info.feerate)) continue;
            const uint64_t draw{m_rng.Next64()};
            if (draw >= best_draw) {
                best_parent = pos;
                best_child = active;
                best_draw = draw;
                found = true;
            }
        }
    }
    m_cost += 8 * uint64_t{info.transactions.Count()} + 9;
    if (!found) return true;

    const auto [top, bottom]{DeactivateDependency(best_parent, best_child)};
    if (m_reach[top].parents.Overlaps(m_sets[bottom].transactions)) {
        // The top side still depends on the bottom side: rejoin through another dependency.
        QueueUnlessQueued(JoinChunks(bottom, top));
    } else {
        // The cut raised the rate of top and lowered that of bottom, so the parents of the one and
        // the children of the other may now be out of order.
        QueueUnlessQueued(JoinUpward(top));
        // Joining upward may have taken the bottom side in; go on from the chunk that holds it.
        QueueUnlessQueued(JoinDownward(m_chunk_of[best_child]));
    }
    return true;
}

// Bit 0 of the flags tells where the pivot is wanted, 1 for the bottom side. Bit 1 starts clear
// and later marks that the other direction was already tried.
void ForestLinearizer::PushNewSplitTask(uint8_t chunk)
{
    const SetType& transactions{m_sets[chunk].transactions};
    const Position pivot{transactions.Nth(m_rng.Below(transactions.Count()))};
    const int32_t direction{m_rng.Bit() ? 1 : 0};
    m_split_queue.EmplaceBack(direction, pivot, chunk);
}

void ForestLinearizer::BeginSplitEqual()
{
    m_split_queue.Clear();
    // Each queued task names a different chunk, so one slot per transaction is enough.
    if (m_split_queue.Capacity() < m_sets.size()) m_split_queue.SetCapacity(m_sets.size());
    for (const uint8_t chunk : m_chunks) {
        PushNewSplitTask(chunk);
        const size_t last{m_split_queue.Size() - 1};
        std::swap(m_split_queue[m_rng.Below(static_cast<uint32_t>(last + 1))], m_split_queue[last]);
        m_cost += 18;
    }
}

// Cuts chunks into parts of equal rate, which ImproveStep leaves together. It relies on a finished
// improvement, after which no top side has a higher rate than its chunk.
bool ForestLinearizer::SplitEqualStep()
{
    if (m_split_queue.Empty()) return false;
    const SplitTask task{m_split_queue.Front()};
    m_split_queue.PopFront();
    const SetInfo& info{m_sets[task.chunk]};
    const bool pivot_below{(task.flags & 1) != 0};

    Position best_parent{0}, best_child{0};
    uint64_t best_draw{0};
    bool found{false};
    bool equal_side{false};
    for (const Position pos : info.transactions) {
        const TxNode& node{m_nodes[pos]};
        for (const Position active : node.active_children) {
            const SetInfo& side{m_sets[node.top_of_child[active]]};
            if (side.feerate < info.feerate) continue;
            equal_side = true;
            // Keeps the sides that place the pivot as the task wants: outside the top side when
            // pivot_below is set, inside it otherwise.
            if (side.transactions[task.pivot] == pivot_below) continue;
            // Odd draws, so that every candidate beats the empty start.
            const uint64_t draw{m_rng.Next64() | 1};
            if (draw >= best_draw) {
                best_parent = pos;
                best_child = active;
                best_draw = draw;
                found = true;
            }
        }
    }
    m_cost += 11 * (uint64_t{info.transactions.Count()} + 1);

    if (found) {
        const auto [top, bottom]{DeactivateDependency(best_parent, best_child)};
        if (m_reach[top].parents.Overlaps(m_sets[bottom].transactions)) {
            m_split_queue.EmplaceBack(task.flags, task.pivot, JoinChunks(bottom, top));
            m_cost += 7;
        } else {
            // The part with the pivot goes on with the old task; the other part needs a pivot of
            // its own.
            if (pivot_below) {
                PushNewSplitTask(top);
                m_split_queue.EmplaceBack(task.flags, task.pivot, bottom);
            } else {
                m_split_queue.EmplaceBack(task.flags, task.pivot, top);
                PushNewSplitTask(bottom);
            }
            if (m_rng.Bit()) {
                const size_t last{m_split_queue.Size() - 1};
                std::swap(m_split_queue[last - 1], m_split_queue[last]);
            }
            m_cost += 24;
        }
    } else if (equal_side && (task.flags & 2) == 0) {
        // Flips the direction and sets bit 1: 0 becomes 3, and 1 becomes 2. The set bit prevents
        // another flip, so a chunk that offers no cut either way leaves the queue.
        m_split_queue.EmplaceBack(task.flags ^ 3, task.pivot, task.chunk);
    }
    return true;
}

namespace {

/** A fixed-capacity max-heap of up to 64 small items, so emission never allocates for it. */
template <typename Item, typename Less>
class SmallHeap
{
    std::array<Item, SetType::MAX_SIZE> m_items{};
    size_t m_size{0};
    Less m_less;

public:
    explicit SmallHeap(Less less) : m_less{less} {}
    bool Empty() const { return m_size == 0; }
    void Push(Item item)
    {
        // The caller must stay within the array. Emission does, as it pushes each chunk and each
        // transaction at most once.
        m_items[m_size++] = item;
        std::push_heap(m_items.begin(), m_items.begin() + m_size, m_less);
    }
    Item Pop()
    {
        std::pop_heap(m_items.begin(), m_items.begin() + m_size, m_less);
        return m_items[--m_size];
    }
};

} // namespace

// Takes the best chunk that waits for no outside parent and writes it whole before the next one,
// choosing the best ready transaction each time. The two sets of counters keep parents ahead of
// children even between chunks of equal rate.
std::vector<Position> ForestLinearizer::EmitLinearization(const FallbackOrder& fallback) const
{
    std::array<uint8_t, SetType::MAX_SIZE> waiting_parents{};   // by position
    std::array<uint16_t, SetType::MAX_SIZE> waiting_outside{};  // by chunk index; up to 64 × 63 links
    std::array<Position, SetType::MAX_SIZE> representative{};   // by chunk index
    for (const Position pos : m_depgraph.Positions()) {
        const TxNode& node{m_nodes[pos]};
        waiting_parents[pos] = static_cast<uint8_t>(node.parents.Count());
        // Counts links, not chunks: two parents in the same other chunk count twice and are taken
        // off one by one below.
        waiting_outside[m_chunk_of[pos]] += static_cast<uint16_t>((node.parents - m_sets[m_chunk_of[pos]].transactions).Count());
    }
    for (const uint8_t chunk : m_chunks) {
        const SetType& transactions{m_sets[chunk].transactions};
        Position rep{transactions.First()};
        for (const Position pos : transactions) {
            // Ends at the member that is last in the fallback order, so a tie between chunks is
            // settled by their latest transactions.
            if (fallback(pos, rep) > 0) rep = pos;
        }
        representative[chunk] = rep;
    }

    // Lower priority first: lower rate, then larger size, then later in the fallback order, then
    // the lower position.
    const auto chunk_less{[&](uint8_t a, uint8_t b) {
        if (const auto cmp{CompareRateThenSmaller(m_sets[a].feerate, m_sets[b].feerate)}; cmp != 0) return cmp < 0;
        if (const auto cmp{fallback(representative[a], representative[b])}; cmp != 0) return cmp > 0;
        return representative[a] < representative[b];
    }};
    const auto tx_less{[&](Position a, Position b) {
        if (const auto cmp{CompareRateThenSmaller(m_depgraph.FeeRate(a), m_depgraph.FeeRate(b))}; cmp != 0) return cmp < 0;
        if (const auto cmp{fallback(a, b)}; cmp != 0) return cmp > 0;
        return a < b;
    }};
    SmallHeap<uint8_t, decltype(chunk_less)> ready_chunks{chunk_less};
    SmallHeap<Position, decltype(tx_less)> ready_txs{tx_less};
    for (const uint8_t chunk : m_chunks) {
        if (waiting_outside[chunk] == 0) ready_chunks.Push(chunk);
    }

    std::vector<Position> output;
    output.reserve(m_depgraph.TxCount());
    while (!ready_chunks.Empty()) {
        const uint8_t chunk{ready_chunks.Pop()};
        for (const Position pos : m_sets[chunk].transactions) {
            if (waiting_parents[pos] == 0) ready_txs.Push(pos);
        }
        while (!ready_txs.Empty()) {
            const Position pos{ready_txs.Pop()};
            output.push_back(pos);
            for (const Position child : m_nodes[pos].children) {
                // Lowered for children in other chunks too, so their counts are right when those
                // chunks are popped.
                --waiting_parents[child];
                const uint8_t child_chunk{m_chunk_of[child]};
                if (child_chunk == chunk) {
                    if (waiting_parents[child] == 0) ready_txs.Push(child);
                } else if (--waiting_outside[child_chunk] == 0) {
                    ready_chunks.Push(child_chunk);
                }
            }
        }
    }
    return output;
}

// ---- Driver and refinement ----

bool ForestLinearizer::Search(uint64_t max_cost)
{
    // The cost already includes construction, seeding and repair. The budget is checked between
    // steps, so the last step can overrun it, and stopping there leaves whole chunks that can
    // still be emitted.
    if (m_cost >= max_cost) return false;
    BeginImprove();
    while (ImproveStep()) {
        if (m_cost >= max_cost) return false;
    }
    if (m_cost >= max_cost) return false;
    BeginSplitEqual();
    while (SplitEqualStep()) {
        if (m_cost >= max_cost) return false;
    }
    return true;
}

LinearizationResult Linearize(const DependencyGraph& depgraph, std::span<const Position> old_linearization,
                              bool may_contradict, uint64_t max_cost, uint64_t seed, const FallbackOrder& fallback)
{
    ForestLinearizer forest{depgraph, seed};
    forest.SeedFromLinearization(old_linearization);
    if (may_contradict) forest.RepairTopology();
    // False means that the budget ran out; an order is emitted and refined all the same.
    const bool complete{forest.Search(max_cost)};
    LinearizationResult result{forest.EmitLinearization(fallback), forest.Cost(), complete};
    RefineLinearization(depgraph, result.linearization);
    return result;
}

LinearizationResult Linearize(const DependencyGraph& depgraph, std::span<const Position> old_linearization,
                              bool may_contradict, uint64_t max_cost, FastRandomContext& rng, const FallbackOrder& fallback)
{
    // Takes a single value from rng, and the run's random choices follow from it.
    return Linearize(depgraph, old_linearization, may_contradict, max_cost, rng.Next64(), fallback);
}

namespace {

/**
 * One refinement pass over order (in place): groups of consecutive transactions in a list threaded
 * through arrays indexed 1..n (0 = none); a new group moves in front of a strictly lower-rate
 * predecessor it does not depend on, or merges with it when it does.
 */
void RefinePass(const DependencyGraph& depgraph, std::span<Position> order, bool backward)
{
    constexpr size_t SLOTS{SetType::MAX_SIZE + 1};
    std::array<FeePerWeight, SLOTS> rate;
    std::array<SetType, SLOTS> deps;
    std::array<SetType, SLOTS> members;
    std::array<uint8_t, SLOTS> prev_group{};
    std::array<uint8_t, SLOTS> first_tx{};
    std::array<uint8_t, SLOTS> last_tx{};
    std::array<uint8_t, SLOTS> prev_tx{};
    std::array<Position, SLOTS> position{};
    const size_t n{order.size()};
    uint8_t last_group{0};

    for (size_t step{1}; step <= n; ++step) {
        const Position pos{order[backward ? n - step : step - 1]};
        uint8_t group{static_cast<uint8_t>(step)};
        position[group] = pos;
        const FeePerWeight& own{depgraph.FeeRate(pos)};
        // Seen from the end, a low rate should come first and descendants take the place of
        // ancestors. Negating the fee lets the same comparison serve both directions, while the
        // size stays as it is.
        rate[group] = backward ? FeePerWeight{-own.fee, own.size} : own;
        deps[group] = backward ? depgraph.Descendants(pos) : depgraph.Ancestors(pos);
        members[group] = SetType::Singleton(pos);
        first_tx[group] = last_tx[group] = group;
        prev_tx[group] = 0;
        prev_group[group] = last_group;
        last_group = group;
        uint8_t successor{0};
        while (true) {
            const uint8_t previous{prev_group[group]};
            if (previous == 0 || !(rate[group] > rate[previous])) break;
            const bool depends{deps[group].Overlaps(members[previous])};
            if (depends) {
                members[previous] |= members[group];
                deps[previous] |= deps[group];
                rate[previous] += rate[group];
                // Links the first transaction of group behind the last one of previous, so the
                // merged chain keeps both inner orders.
                prev_tx[first_tx[group]] = last_tx[previous];
                last_tx[previous] = last_tx[group];
            } else {
                // Swaps two neighbours. For independent transactions of rates 1 and 3, group 2
                // gets predecessor 0, group 1 gets predecessor 2, and last_group becomes 1 below,
                // so the final walk writes group 1 last and group 2 first.
                prev_group[group] = prev_group[previous];
                prev_group[previous] = group;
            }
            // What followed group now follows previous: merged with it, or moved behind it.
            if (successor != 0) {
                prev_group[successor] = previous;
            } else {
                last_group = previous;
            }
            // After a merge the combined group meets its new predecessor; after a move the same
            // group goes on, with previous now behind it.
            if (depends) {
                group = previous;
            } else {
                successor = previous;
            }
        }
    }
    // Walk the list from its end and fill the pass's order from the back.
    size_t out{n};
    // order can be overwritten only now, after the first loop has copied each position out. In a
    // backward pass the target is mirrored, so the last place of the pass is index 0.
    for (uint8_t group{last_group}; group != 0; group = prev_group[group]) {
        for (uint8_t tx{last_tx[group]}; tx != 0; tx = prev_tx[tx]) {
            --out;
            order[backward ? n - 1 - out : out] = position[tx];
        }
    }
}

} // namespace

void RefineLinearization(const DependencyGraph& depgraph, std::span<Position> linearization)
{
    // Each pass keeps parents before children if its input does, as a group moves only past groups
    // it does not depend on.
    RefinePass(depgraph, linearization, true);
    RefinePass(depgraph, linearization, false);
}

} // namespace cluster_linearize
