// Copyright (c) The Zeltar developers
// The graph's second level: opening, committing and aborting staging, the main and staging fee-rate
// diagrams, and trimming an oversized level back within the cluster limits.
#include <txgraph_impl.h>

#include <algorithm>

namespace txgraph_impl {

namespace {
/** Decreasing fee rate; equal rates by increasing size. */
bool DiagramOrder(const FeePerWeight& a, const FeePerWeight& b) noexcept
{
    if (const auto cmp{a <=> b}; cmp != 0) return cmp > 0;
    return a.size < b.size;
}
} // namespace

// The new level starts as a difference from main: it takes over the counts, queued dependencies,
// grouping and oversized verdict, but no clusters. Main's queued removals are not carried over
// either, which is why main's pending work is handled before anything is copied.
void TxGraphImpl::StartStaging() noexcept
{
    Assert(!m_staging_level);
    SplitPending(0);
    ApplyPendingDeps(0);
    auto& staging{m_staging_level.emplace()};
    staging.m_tx_count = m_main_level.m_tx_count;
    staging.m_oversized_tx_count = m_main_level.m_oversized_tx_count;
    staging.m_pending_deps = m_main_level.m_pending_deps;
    staging.m_grouping = m_main_level.m_grouping;
    staging.m_oversized = m_main_level.m_oversized;
}

// Main clusters that staging replaces, each listed once. A transaction removed in staging leads to
// its main cluster through its level 0 locator, which is null when main does not hold it; the
// clusters staging does hold report their own conflicts.
std::vector<Cluster*> TxGraphImpl::CollectStagingConflicts() const noexcept
{
    std::vector<Cluster*> conflicts;
    for (const GraphIndex idx : m_staging_level->m_removed) {
        if (Cluster* main{m_entries[idx].m_locator[0].cluster}) conflicts.push_back(main);
    }
    for (const auto& list : m_staging_level->m_clusters) {
        for (const auto& cluster : list) cluster->GetConflicts(*this, conflicts);
    }
    // Sorting by sequence gives an order that does not depend on addresses. std::unique drops only
    // adjacent duplicates, so this relies on no two clusters sharing a sequence.
    std::sort(conflicts.begin(), conflicts.end(), [](const Cluster* a, const Cluster* b) { return a->m_sequence < b->m_sequence; });
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    return conflicts;
}

void TxGraphImpl::CommitStaging() noexcept
{
    Assert(m_staging_level);
    // Queued removals come first because the conflicts are gathered from m_removed and the staging
    // clusters, both of which applying them can change.
    ApplyPendingRemovals(1);
    for (Cluster* conflict : CollectStagingConflicts()) {
        // The replaced main clusters go before any staging cluster moves down, so a transaction
        // present on both levels is not held by two clusters of main.
        conflict->Clear(*this, 0);
        DeleteCluster(*conflict, 0);
    }
    for (const GraphIndex idx : m_staging_level->m_removed) m_entries[idx].m_locator[1].SetMissing();
    // The inner loop ends only because MoveToMain takes the cluster out of this list.
    for (auto& list : m_staging_level->m_clusters) {
        while (!list.empty()) list.back()->MoveToMain(*this);
    }
    ClusterSet& staging{*m_staging_level};
    m_main_level.m_pending_deps = std::move(staging.m_pending_deps);
    m_main_level.m_pending_removals = std::move(staging.m_pending_removals);
    m_main_level.m_grouping = std::move(staging.m_grouping);
    m_main_level.m_oversized = staging.m_oversized;
    m_main_level.m_tx_count = staging.m_tx_count;
    m_main_level.m_oversized_tx_count = staging.m_oversized_tx_count;
    m_staging_level.reset();
    if (MainHasNothingPending()) CompactEntries();
}

void TxGraphImpl::AbortStaging() noexcept
{
    Assert(m_staging_level);
    for (const GraphIndex idx : m_staging_level->m_removed) m_entries[idx].m_locator[1].SetMissing();
    for (auto& list : m_staging_level->m_clusters) {
        for (auto& cluster : list) cluster->MakeStagingTransactionsMissing(*this);
    }
    m_staging_level.reset();
    // Main may have lost its grouping to Refs destroyed while staging existed.
    ClusterSet& main{m_main_level};
    if (!main.m_pending_removals.empty() && main.m_pending_deps.empty()) {
        if (!main.m_grouping) main.m_oversized.reset();
        return;
    }
    if (main.m_pending_deps.empty()) CompactEntries();
    if (!main.m_grouping) {
        // A transaction over the limit by itself makes the level oversized without any grouping.
        // With removals still queued that transaction may be on its way out, so the verdict is
        // left unset to be worked out again.
        if (main.m_pending_removals.empty() && main.m_oversized_tx_count != 0) {
            main.m_oversized = true;
        } else {
            main.m_oversized.reset();
        }
    }
}

std::pair<std::vector<FeePerWeight>, std::vector<FeePerWeight>> TxGraphImpl::GetMainStagingDiagrams() noexcept
{
    Assert(m_staging_level);
    EnsureAllAcceptable(0);
    EnsureAllAcceptable(1);
    std::vector<FeePerWeight> main_diagram, staging_diagram;
    // Only what differs is compared: main gives the clusters staging replaces, staging its own
    // clusters. A main cluster that staging leaves alone appears in neither diagram.
    for (const Cluster* conflict : CollectStagingConflicts()) conflict->AppendChunkFeerates(main_diagram);
    for (const auto& list : m_staging_level->m_clusters) {
        for (const auto& cluster : list) cluster->AppendChunkFeerates(staging_diagram);
    }
    std::sort(main_diagram.begin(), main_diagram.end(), DiagramOrder);
    std::sort(staging_diagram.begin(), staging_diagram.end(), DiagramOrder);
    return {std::move(main_diagram), std::move(staging_diagram)};
}

namespace {
TrimTxData* FindTrimRoot(TrimTxData* node) noexcept
{
    while (node->m_uf_parent != node) {
        node->m_uf_parent = node->m_uf_parent->m_uf_parent;
        node = node->m_uf_parent;
    }
    return node;
}

/** Heap order: the higher chunk rate on top, then the smaller chunk, then the lower index. */
bool TrimHeapLess(const TrimTxData* a, const TrimTxData* b) noexcept
{
    if (const auto cmp{a->m_chunk_feerate <=> b->m_chunk_feerate}; cmp != 0) return cmp < 0;
    if (a->m_chunk_feerate.size != b->m_chunk_feerate.size) return a->m_chunk_feerate.size > b->m_chunk_feerate.size;
    return a->m_index > b->m_index;
}
} // namespace

// Rebuilds each group that is over a limit from nothing: transactions are taken by chunk rate,
// parents first, and one is kept only if the cluster it would join stays within both limits.
// Returns the Refs of what was left out and queues their removal in the level; the caller erases
// its own entries.
std::vector<TxGraph::Ref*> TxGraphImpl::Trim() noexcept
{
    const int level{GetTopLevel()};
    ClusterSet& clusterset{GetClusterSet(level)};
    // An unset verdict is not equal to false, so it falls through to ComputeGrouping, which
    // settles it for the second test.
    if (clusterset.m_oversized == false) return {};
    ComputeGrouping(level);
    if (clusterset.m_oversized == false) return {};

    std::vector<Ref*> removed;
    std::vector<TrimTxData> records;
    std::vector<std::pair<GraphIndex, GraphIndex>> deps;
    std::vector<std::pair<GraphIndex, GraphIndex>> deps_by_parent;
    std::vector<TrimTxData*> parents_of, children_of, heap, roots;
    const Grouping& grouping{*clusterset.m_grouping};
    for (const GroupInfo& group : grouping.groups) {
        records.clear();
        deps.clear();
        uint64_t total_size{0};
        for (uint32_t i{0}; i < group.cluster_count; ++i) {
            Cluster* cluster{grouping.clusters[group.cluster_offset + i]};
            EnsureAcceptable(*cluster, cluster->GetLevel(*this));
            total_size += cluster->AppendTrimData(records, deps);
        }
        if (records.size() <= m_max_cluster_count && total_size <= m_max_cluster_size) continue;

        // record_of searches by index, and pointers to records are kept from here on, so records
        // must not grow or be reordered after this sort.
        std::sort(records.begin(), records.end(), [](const TrimTxData& a, const TrimTxData& b) { return a.m_index < b.m_index; });
        const auto group_deps{std::span{clusterset.m_pending_deps}.subspan(group.deps_offset, group.deps_count)};
        deps.insert(deps.end(), group_deps.begin(), group_deps.end());
        const auto record_of{[&](GraphIndex idx) {
            const auto it{std::lower_bound(records.begin(), records.end(), idx,
                                           [](const TrimTxData& r, GraphIndex i) { return r.m_index < i; })};
            Assert(it != records.end() && it->m_index == idx);
            return &*it;
        }};
        // Parents of each record, in a list ordered by child; children, in a list ordered by parent.
        deps_by_parent = deps;
        std::sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        std::sort(deps_by_parent.begin(), deps_by_parent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        parents_of.clear();
        children_of.clear();
        for (size_t i{0}; i < deps.size(); ++i) {
            TrimTxData* child{record_of(deps[i].second)};
            // Since deps is sorted by child, a child's parents lie side by side: for children 3,
            // 3, 7 record 3 gets offset 0 and count 2, record 7 offset 2 and count 1. A dependency
            // listed twice is counted twice here and counted down twice below.
            if (child->m_parent_count++ == 0) child->m_parent_offset = static_cast<uint32_t>(i);
            parents_of.push_back(record_of(deps[i].first));
        }
        for (size_t i{0}; i < deps_by_parent.size(); ++i) {
            TrimTxData* parent{record_of(deps_by_parent[i].first)};
            if (parent->m_children_count++ == 0) parent->m_children_offset = static_cast<uint32_t>(i);
            children_of.push_back(record_of(deps_by_parent[i].second));
        }

        heap.clear();
        for (TrimTxData& record : records) {
            record.m_deps_left = record.m_parent_count;
            // A transaction too big on its own never enters the heap and so is dropped with its
            // descendants.
            if (record.m_parent_count == 0 && record.m_tx_size <= m_max_cluster_size) heap.push_back(&record);
        }
        std::make_heap(heap.begin(), heap.end(), TrimHeapLess);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), TrimHeapLess);
            TrimTxData* top{heap.back()};
            heap.pop_back();
            uint64_t count{1}, size{top->m_tx_size};
            roots.clear();
            // A transaction reaches the heap only after all its parents were kept, so each parent
            // already belongs to a set.
            for (uint32_t i{0}; i < top->m_parent_count; ++i) roots.push_back(FindTrimRoot(parents_of[top->m_parent_offset + i]));
            std::sort(roots.begin(), roots.end());
            // Parents already joined share a root; counting it twice would overstate the cluster.
            roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
            for (const TrimTxData* root : roots) {
                count += root->m_uf_count;
                size += root->m_uf_size;
            }
            // With a count limit of 3, a transaction joining sets of 2 and 1 would make 4 and is
            // dropped. Its children's m_deps_left then never reaches zero, so no transaction stays
            // without its parents.
            if (count > m_max_cluster_count || size > m_max_cluster_size) continue;
            // Kept: join its parents' sets, the larger set's root winning.
            TrimTxData* root{top};
            top->m_uf_parent = top;
            top->m_uf_count = 1;
            top->m_uf_size = top->m_tx_size;
            for (TrimTxData* other : roots) {
                if (other->m_uf_count > root->m_uf_count) std::swap(root, other);
                other->m_uf_parent = root;
                root->m_uf_count += other->m_uf_count;
                root->m_uf_size += other->m_uf_size;
            }
            for (uint32_t i{0}; i < top->m_children_count; ++i) {
                TrimTxData* child{children_of[top->m_children_offset + i]};
                if (--child->m_deps_left == 0) {
                    heap.push_back(child);
                    std::push_heap(heap.begin(), heap.end(), TrimHeapLess);
                }
            }
        }
        for (const TrimTxData& record : records) {
            // Only kept transactions were given a set parent, so null marks the dropped ones.
            if (record.m_uf_parent != nullptr) continue;
            removed.push_back(m_entries[record.m_index].m_ref);
            clusterset.m_pending_removals.push_back(record.m_index);
        }
    }
    // The grouping still describes the groups before trimming, while what remains fits by
    // construction, so the verdict is set without computing it again.
    clusterset.m_grouping.reset();
    clusterset.m_oversized = false;
    return removed;
}

} // namespace txgraph_impl
