// Copyright (c) The Zeltar developers
// The two cluster kinds: a singleton, and a generic cluster of up to 64 transactions with its
// dependency graph, linearization, chunking and the chunk fields it writes into the entries.
#include <txgraph_impl.h>

#include <memusage.h>

#include <algorithm>

namespace txgraph_impl {
// ---- Cluster classes ----

uint64_t GenericClusterImpl::TotalMemoryUsage() const noexcept
{
    // Counts capacity, not size, so the figure can change whenever a vector grows or is released.
    // Code that does either has to subtract the old figure from m_cluster_usage first and add the
    // new one afterwards, as ApplyRemovals does.
    return GENERIC_USAGE + HeapAllocationUsage(m_mapping.capacity() * sizeof(GraphIndex)) +
           HeapAllocationUsage(m_linearization.capacity() * sizeof(Position)) +
           HeapAllocationUsage(m_depgraph.RecordCapacity() * 32);
}

// The cluster does not store its level. It is the level whose locator in the transaction's entry
// points back here; an emptied cluster has none and gives -1.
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
    // Goes through the linearization because position 0 may be a hole after removals, with
    // NO_INDEX in m_mapping.
    const auto& entry{graph.m_entries[m_mapping[m_linearization.front()]]};
    for (int level{0}; level < MAX_LEVELS; ++level) {
        if (entry.m_locator[level].cluster == this) return level;
    }
    Assert(false);
    return -1;
}

// Publishes the cluster's state in its entry. With rename, the chunk index element is left alone
// and the fields are written whatever the quality; otherwise the element is dropped and made again
// only if the cluster is acceptable.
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
        // NO_LIN_INDEX lets the block builder take the ref straight from the entry, without
        // visiting the cluster, and marks the chunk as the cluster's last.
        if (!rename) graph.CreateChunkData(m_graph_index, NO_LIN_INDEX);
    }
}

// Writes the locators at either level, but chunk data only on the main level. If the cluster is
// not acceptable and this is no rename, its old elements are gone while the chunk fields keep
// their previous values, so those must not be read until a later call refreshes them.
void GenericClusterImpl::Updated(TxGraphImpl& graph, int level, bool rename) noexcept
{
    for (const Position pos : m_linearization) {
        auto& entry{graph.m_entries[m_mapping[pos]]};
        // Chunk boundaries may have moved, so every old element goes first; one left on a
        // transaction that no longer ends a chunk would never be replaced below.
        if (level == 0 && !rename) graph.ClearChunkData(entry);
        entry.m_locator[level].SetPresent(this, pos);
    }
    if (level != 0 || !(rename || IsAcceptable())) return;
    const auto chunks{ChunkSets(m_depgraph, m_linearization)};
    FeePerWeight prefix;
    LinearizationIndex lin_idx{0};
    for (size_t chunk_num{0}; chunk_num < chunks.size(); ++chunk_num) {
        const auto& chunk{chunks[chunk_num]};
        // The prefix sums the run of equal-feerate chunks up to this one and restarts when the
        // feerate drops. Chunks of fee/size 500/100, 600/200 and 150/50 get prefix sizes 100, 200
        // and 250.
        if (chunk.feerate < prefix) {
            prefix = chunk.feerate;
        } else {
            prefix += chunk.feerate;
        }
        // The representative is the chunk's transaction that comes last in the caller's fallback
        // order.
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
            // The element hangs on the chunk's last transaction, and readers step back by the
            // count: linearization index 6 with count 3 means the chunk starts at 4.
            graph.CreateChunkData(m_mapping[m_linearization[lin_idx - 1]], last_single ? NO_LIN_INDEX : count);
        }
    }
}

void SingletonClusterImpl::DropChunkData(TxGraphImpl& graph) noexcept
{
    if (m_graph_index != NO_INDEX) graph.ClearChunkData(graph.m_entries[m_graph_index]);
}

// Removes only the chunk index elements. Quality, locators and chunk fields stay, so an acceptable
// cluster can be without elements after this.
void GenericClusterImpl::DropChunkData(TxGraphImpl& graph) noexcept
{
    for (const Position pos : m_linearization) graph.ClearChunkData(graph.m_entries[m_mapping[pos]]);
}

void SingletonClusterImpl::ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept
{
    const bool oversized{IsOversized()};
    bool removed{false};
    // The same index may be queued more than once. All copies are consumed, but the transaction is
    // dropped from the level just once.
    while (!to_remove.empty() && to_remove.front() == m_graph_index) {
        if (!removed) graph.DropFromLevel(level, m_graph_index, oversized);
        removed = true;
        to_remove = to_remove.subspan(1);
    }
    m_graph_index = NO_INDEX;
    // The empty cluster keeps its usage charge and waits in the split queue, where Split gives the
    // charge back and reports it as finished.
    if (m_quality != QualityLevel::SPLIT_THEN_RELINEARIZE) graph.SetClusterQuality(level, *this, QualityLevel::SPLIT_THEN_RELINEARIZE);
}

void GenericClusterImpl::ApplyRemovals(TxGraphImpl& graph, int level, std::span<GraphIndex>& to_remove) noexcept
{
    auto& clusterset{graph.GetClusterSet(level)};
    clusterset.m_cluster_usage -= TotalMemoryUsage();
    SetType todo;
    // Takes entries from the front only while they belong to this cluster, so the caller must pass
    // removals grouped by cluster. What is left in the span is for the next one.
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
    // Only trailing positions disappear. Of positions 0 to 4, removing 3 and 4 shrinks the mapping
    // to three, while removing 1 leaves a hole until Split rebuilds the cluster.
    m_mapping.resize(m_depgraph.PositionRange());
    std::erase_if(m_linearization, [&](Position pos) { return todo[pos]; });
    Compact();
    clusterset.m_cluster_usage += TotalMemoryUsage();
    // Removals may disconnect the cluster, so it has to be split in either case; the quality also
    // remembers whether the linearization still needs fixing.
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

// Breaks the cluster into its connected components. With positions 0, 2 and 3 left and only 2 and
// 3 linked, 0 becomes a singleton, and 2 and 3 become positions 0 and 1 of a new generic cluster.
// Returns true when this cluster has been emptied, false when it stays in use.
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
        // The cluster survives only if it is one component without holes and has at least two
        // transactions. A connected set {0, 2, 3} is rebuilt, so that its positions become
        // contiguous.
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
        // Appending in the old linearization order keeps each part's relative order, so a part is
        // topological if the whole was. That is why part_quality can be derived from this cluster.
        remap[pos].second = remap[pos].first->AppendTransaction(m_mapping[pos], m_depgraph.FeeRate(pos));
    }
    for (const Position pos : m_linearization) {
        SetType parents;
        // Parents lie in the same component as their child, so their new positions belong to the
        // same part. This needs its own pass, as a linearization that needs fixing may list a
        // child before its parent.
        for (const Position parent : m_depgraph.DirectParents(pos)) parents.Set(remap[parent].second);
        remap[pos].first->AddDependencies(parents, remap[pos].second);
    }
    for (Cluster* cluster : new_clusters) {
        cluster->Updated(graph, level, false);
        cluster->Compact();
        // Measured after Compact, which can change the capacities that are counted.
        clusterset.m_cluster_usage += cluster->TotalMemoryUsage();
    }
    // The usage was subtracted above while the vectors still had their capacity; from here the
    // cluster counts as empty and GetLevel gives -1.
    m_depgraph = DependencyGraph{};
    m_mapping = {};
    m_linearization = {};
    return true;
}

void GenericClusterImpl::Merge(TxGraphImpl& graph, int level, Cluster& other) noexcept
{
    // Maps positions in other to positions here. If its transactions 0 and 2 land at 3 and 4, a
    // parent set {0} becomes {3}. A parent's slot must be filled before a child's dependencies are
    // translated.
    std::vector<Position> remap(other.GetPositionRange());
    other.ExtractTransactions(
        [&](Position pos, GraphIndex idx, const FeePerWeight& feerate) { remap[pos] = AppendTransaction(idx, feerate); },
        [&](Position pos, GraphIndex idx, SetType parents) {
            SetType mapped;
            for (const Position parent : parents) mapped.Set(remap[parent]);
            m_depgraph.AddDependencies(mapped, remap[pos]);
            auto& entry{graph.m_entries[idx]};
            // The old element describes a chunk of the other cluster. Chunk fields are not
            // refreshed here; that takes a later Updated call.
            if (level == 0) graph.ClearChunkData(entry);
            entry.m_locator[level].SetPresent(this, remap[pos]);
        });
}

void GenericClusterImpl::ApplyDependencies(TxGraphImpl& graph, int level, std::span<std::pair<GraphIndex, GraphIndex>> deps) noexcept
{
    // The pairs are (parent, child). Sorting by child gives each child one AddDependencies call
    // with all its new parents: (7,9), (4,5), (8,9) becomes 5 with {4}, then 9 with {7, 8}. The
    // caller's span is reordered.
    std::sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t begin{0}; begin < deps.size();) {
        const GraphIndex child{deps[begin].second};
        SetType parents;
        size_t end{begin};
        for (; end < deps.size() && deps[end].second == child; ++end) {
            const auto& loc{graph.m_entries[deps[end].first].m_locator[level]};
            // Both ends must already be in this cluster, so clusters joined by a dependency have
            // to be merged before this call.
            Assert(loc.cluster == this);
            parents.Set(loc.index);
        }
        const auto& child_loc{graph.m_entries[child].m_locator[level]};
        Assert(child_loc.cluster == this);
        m_depgraph.AddDependencies(parents, child_loc.index);
        begin = end;
    }
    // A new parent may stand after its child in the linearization, so the order can no longer be
    // taken as topological.
    if (m_quality != QualityLevel::FIX) graph.SetClusterQuality(level, *this, QualityLevel::FIX);
    Updated(graph, level, false);
}

std::pair<uint64_t, bool> GenericClusterImpl::Relinearize(TxGraphImpl& graph, int level, uint64_t max_cost) noexcept
{
    // Nothing to do and no cost. The second value says whether this call reached the optimum, so
    // it is false here.
    if (m_quality == QualityLevel::OPTIMAL) return {0, false};
    const auto fallback{[&](Position a, Position b) { return graph.CompareFallback(m_mapping[a], m_mapping[b]); }};
    auto result{Linearize(m_depgraph, m_linearization, NeedsFix(), max_cost, *graph.m_rng, FallbackOrder{fallback})};
    Assert(result.linearization.size() == m_linearization.size());
    // Copies into the existing vector, which keeps its capacity and so leaves the memory
    // accounting unchanged.
    std::copy(result.linearization.begin(), result.linearization.end(), m_linearization.begin());
    QualityLevel next{m_quality};
    if (result.complete) {
        next = QualityLevel::OPTIMAL;
    } else if (max_cost >= graph.m_acceptable_cost) {
        // Without a complete result, a budget of at least m_acceptable_cost still earns
        // ACCEPTABLE. With a smaller one, a cluster that needed fixing moves up to RELINEARIZE and
        // any other keeps its quality.
        next = QualityLevel::ACCEPTABLE;
    } else if (NeedsFix()) {
        next = QualityLevel::RELINEARIZE;
    }
    // The quality has to be set before Updated, which reads it to decide whether to write chunk
    // data.
    if (next != m_quality) graph.SetClusterQuality(level, *this, next);
    Updated(graph, level, false);
    return {result.cost, result.complete};
}

void SingletonClusterImpl::GetAncestorRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out) noexcept
{
    bool any{false};
    // Consumes all leading arguments for this cluster, duplicates included, yet reports the
    // transaction once. The arguments must be grouped by cluster.
    while (!args.empty() && args.front().first == this) {
        any = true;
        args = args.subspan(1);
    }
    if (any) out.push_back(graph.RefOf(m_graph_index));
}

void GenericClusterImpl::AppendRelativeRefs(const TxGraphImpl& graph, RefSpan& args, std::vector<TxGraph::Ref*>& out, bool ancestors) const noexcept
{
    SetType found;
    while (!args.empty() && args.front().first == this) {
        // Collecting into one set removes overlaps: two children of the same parent report that
        // parent once. The output follows the set's order, not the linearization.
        found |= ancestors ? m_depgraph.Ancestors(args.front().second) : m_depgraph.Descendants(args.front().second);
        args = args.subspan(1);
    }
    for (const Position pos : found) out.push_back(graph.RefOf(m_mapping[pos]));
}

// The one transaction is also the last, so any range reaches the cluster's end, which is what the
// true tells the block builder.
bool SingletonClusterImpl::GetClusterRefs(const TxGraphImpl& graph, std::span<TxGraph::Ref*> out, LinearizationIndex) noexcept
{
    if (!out.empty()) out[0] = graph.RefOf(m_graph_index);
    return true;
}

void GenericClusterImpl::SetFee(TxGraphImpl& graph, int level, Position pos, int64_t fee) noexcept
{
    if (m_depgraph.FeeRate(pos).fee == fee) return;
    m_depgraph.FeeRate(pos).fee = fee;
    // A fee cannot break the topological order, only make it less profitable, so RELINEARIZE is
    // enough. Lower qualities already call for work and are kept.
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
        // Elements may be missing while main-level removals are pending, since DropChunkData takes
        // them away without lowering the quality.
        if (graph.m_main_level.m_pending_removals.empty()) {
            const ChunkData* chunk{graph.m_main_chunkindex.Find(entry.m_main_chunkindex_iterator, m_graph_index)};
            Assert(chunk != nullptr);
            Assert(chunk->m_chunk_count == NO_LIN_INDEX);
        }
    }
}

void GenericClusterImpl::SanityCheck(const TxGraphImpl& graph, int level) const
{
    Assert(m_depgraph.PositionRange() == m_mapping.size());
    // Together with the final check that every position was visited, the equal counts prove that
    // the linearization lists each transaction exactly once.
    Assert(m_depgraph.TxCount() == m_linearization.size());
    if (m_quality != QualityLevel::SPLIT_THEN_FIX && m_quality != QualityLevel::SPLIT_THEN_RELINEARIZE) {
        // Holes are allowed only while a split is due.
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
        // Each transaction's ancestors must come before it. Its own position is taken out because
        // the ancestor set includes it.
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
            // Chunk feerates may never rise along the linearization. The prefix has the feerate of
            // the chunks before, so comparing with it is enough.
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
            const ChunkData* chunk_data{graph.m_main_chunkindex.Find(entry.m_main_chunkindex_iterator, m_mapping[lin_pos])};
            // Only the last transaction of a chunk may own an element.
            Assert((chunk_data != nullptr) == is_chunk_end);
            if (is_chunk_end) {
                const bool last_single{chunk_pos == 1 && chunk_num + 1 == linchunking.size()};
                Assert(chunk_data->m_chunk_count == (last_single ? NO_LIN_INDEX : chunk_pos));
            }
        }
        if (is_chunk_end) {
            ++chunk_num;
            chunk_pos = 0;
        }
    }
    Assert(done == m_depgraph.Positions());
}

// ---- Staging and trimming support ----

Cluster* SingletonClusterImpl::CopyToStaging(TxGraphImpl& graph) const noexcept
{
    // The copy gets its own sequence number. The main cluster and its level 0 locators stay as
    // they are, so the transaction is then held at both levels.
    auto copy{std::make_unique<SingletonClusterImpl>(graph.NextSequence())};
    copy->m_feerate = m_feerate;
    copy->m_graph_index = m_graph_index;
    Cluster* added{graph.InsertCluster(1, std::move(copy), m_quality)};
    if (m_graph_index != NO_INDEX) graph.m_entries[m_graph_index].m_locator[1].SetPresent(added, 0);
    graph.GetClusterSet(1).m_cluster_usage += added->TotalMemoryUsage();
    return added;
}

Cluster* GenericClusterImpl::CopyToStaging(TxGraphImpl& graph) const noexcept
{
    auto copy{std::make_unique<GenericClusterImpl>(graph.NextSequence())};
    copy->m_depgraph = m_depgraph;
    copy->m_mapping = m_mapping;
    copy->m_linearization = m_linearization;
    // The quality is carried over, as the copied linearization is just as good as the original
    // one.
    Cluster* added{graph.InsertCluster(1, std::move(copy), m_quality)};
    for (const Position pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[1].SetPresent(added, pos);
    // Asks the copy for its usage, because copied vectors need not have the capacity of their
    // source.
    graph.GetClusterSet(1).m_cluster_usage += added->TotalMemoryUsage();
    return added;
}

void SingletonClusterImpl::GetConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept
{
    if (m_graph_index == NO_INDEX) return;
    if (Cluster* main{graph.m_entries[m_graph_index].m_locator[0].cluster}) out.push_back(main);
}

void GenericClusterImpl::GetConflicts(const TxGraphImpl& graph, std::vector<Cluster*>& out) const noexcept
{
    for (const Position pos : m_linearization) {
        // The same main cluster is added once for each transaction shared with it, so the caller
        // has to deal with duplicates.
        if (Cluster* main{graph.m_entries[m_mapping[pos]].m_locator[0].cluster}) out.push_back(main);
    }
}

void SingletonClusterImpl::MakeStagingTransactionsMissing(TxGraphImpl& graph) noexcept
{
    if (m_graph_index != NO_INDEX) graph.m_entries[m_graph_index].m_locator[1].SetMissing();
}

void GenericClusterImpl::MakeStagingTransactionsMissing(TxGraphImpl& graph) noexcept
{
    // Resets the level 1 locators so that none still points at this cluster when it leaves
    // staging. The cluster's own contents are untouched.
    for (const Position pos : m_linearization) graph.m_entries[m_mapping[pos]].m_locator[1].SetMissing();
}

void SingletonClusterImpl::Clear(TxGraphImpl& graph, int level) noexcept
{
    graph.GetClusterSet(level).m_cluster_usage -= TotalMemoryUsage();
    // The oversized state is passed along, as it belongs to the cluster and not to the entry.
    if (m_graph_index != NO_INDEX) graph.DropFromLevel(level, m_graph_index, IsOversized());
    m_graph_index = NO_INDEX;
}

void GenericClusterImpl::Clear(TxGraphImpl& graph, int level) noexcept
{
    // Has to come before the members are reset, because the figure is computed from their
    // capacities.
    graph.GetClusterSet(level).m_cluster_usage -= TotalMemoryUsage();
    for (const Position pos : m_linearization) graph.DropFromLevel(level, m_mapping[pos], false);
    m_depgraph = DependencyGraph{};
    m_mapping = {};
    m_linearization = {};
}

// Turns a staging cluster into a main one without copying it. Main clusters that hold the same
// transactions, those GetConflicts finds, must be cleared first: Updated overwrites the level 0
// locators and would leave them with entries that point elsewhere.
void Cluster::MoveToMain(TxGraphImpl& graph) noexcept
{
    MakeStagingTransactionsMissing(graph);
    const uint64_t usage{TotalMemoryUsage()};
    graph.GetClusterSet(1).m_cluster_usage -= usage;
    graph.m_main_level.m_cluster_usage += usage;
    // Read before the cluster is extracted, so that it enters the main level with the quality it
    // had in staging.
    const QualityLevel quality{m_quality};
    graph.InsertCluster(0, graph.ExtractCluster(1, *this), quality);
    // Only now do the entries point here at level 0; an acceptable cluster also gets its chunk
    // index elements.
    Updated(graph, 0, false);
}

uint64_t SingletonClusterImpl::AppendTrimData(std::vector<TrimTxData>& records, std::vector<std::pair<GraphIndex, GraphIndex>>&) const noexcept
{
    if (m_graph_index == NO_INDEX) return 0;
    TrimTxData& record{records.emplace_back()};
    record.m_chunk_feerate = m_feerate;
    record.m_index = m_graph_index;
    record.m_tx_size = static_cast<uint32_t>(m_feerate.size);
    return record.m_tx_size;
}

// Adds one record for each transaction in linearization order, with the feerate of its chunk, and
// returns the summed size: transactions of 100, 250 and 50 give 400.
uint64_t GenericClusterImpl::AppendTrimData(std::vector<TrimTxData>& records, std::vector<std::pair<GraphIndex, GraphIndex>>& deps) const noexcept
{
    uint64_t total{0};
    LinearizationIndex lin_idx{0};
    for (const auto& chunk : ChunkSets(m_depgraph, m_linearization)) {
        for (unsigned i{0}; i < chunk.transactions.Count(); ++i, ++lin_idx) {
            const Position pos{m_linearization[lin_idx]};
            TrimTxData& record{records.emplace_back()};
            record.m_chunk_feerate = chunk.feerate;
            record.m_index = m_mapping[pos];
            record.m_tx_size = static_cast<uint32_t>(m_depgraph.FeeRate(pos).size);
            total += record.m_tx_size;
            // The linearization is passed on as a chain instead of the real dependencies: A, B, C
            // gives (A,B) and (B,C). Each transaction thus depends on all before it, and any
            // selection that respects the pairs is a prefix of the linearization.
            if (lin_idx > 0) deps.emplace_back(m_mapping[m_linearization[lin_idx - 1]], m_mapping[pos]);
        }
    }
    return total;
}

} // namespace txgraph_impl
