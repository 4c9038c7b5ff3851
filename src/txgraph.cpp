// Copyright (c) The Zeltar developers
// The graph's levels: entries and locators, queued removals and dependencies applied lazily,
// grouping, compaction, the queries and background work, and the invariant check.
#include <txgraph.h>
#include <txgraph_impl.h>

#include <algorithm>

namespace txgraph_impl {

// The operands of the rate comparison are swapped, so the chunk with the higher feerate comes
// first; at equal rates the smaller prefix does. Nodes compare without touching m_entries until
// both values tie.
bool MainChunkOrder::operator()(const ChunkData& a, const ChunkData& b) const noexcept
{
    // Rules 2 and 3 on the node's own copies; the entries are read only for the rarer ties.
    if (const auto cmp{b.m_feerate <=> a.m_feerate}; cmp != 0) return cmp < 0;
    if (a.m_prefix_size != b.m_prefix_size) return a.m_prefix_size < b.m_prefix_size;
    // Equal indices compare as equal there, so the result is false in both directions for a node
    // against itself, as a strict order requires.
    return m_graph->CompareMainTransactions(a.m_graph_index, b.m_graph_index) < 0;
}

// ---- Graph bookkeeping ----

Cluster* TxGraphImpl::InsertCluster(int level, std::unique_ptr<Cluster> cluster, QualityLevel quality) noexcept
{
    // The list owns the cluster, and m_setindex records its slot so that ExtractCluster can find
    // it without a search. The returned raw pointer stays valid while the list grows or reorders,
    // because the slots hold unique_ptrs. Transaction counts and memory usage are not touched
    // here; the caller accounts for them.
    auto& list{GetClusterSet(level).m_clusters[static_cast<int>(quality)]};
    cluster->m_quality = quality;
    cluster->m_setindex = static_cast<int32_t>(list.size());
    list.push_back(std::move(cluster));
    return list.back().get();
}

// Takes the cluster out in constant time by moving the last one into its slot, so list order is
// not kept. With four clusters and slot 1 taken, the one from slot 3 moves to slot 1 and its
// m_setindex becomes 1. The caller now owns the result.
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

// Moves the cluster between quality lists without changing its address, so locators that point to
// it stay good. Loops that drain a quality list depend on clusters leaving it this way or being
// deleted.
void TxGraphImpl::SetClusterQuality(int level, Cluster& cluster, QualityLevel quality) noexcept
{
    InsertCluster(level, ExtractCluster(level, cluster), quality);
}

// Updates locators and counts when a transaction leaves one level. In staging, a transaction that
// main still has needs a removed mark, since a missing locator would let FindCluster fall through
// to main and find it again.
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
    // Staging also loses a transaction it only inherited from main. If staging had already removed
    // it, its count was lowered then and just the mark goes; otherwise the count drops now.
    // Example: main has 3 transactions and staging removed one, so staging counts 2; when main
    // drops that same one, staging still counts 2.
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

// The graph index is recovered from the entry's address, so the argument must be an element of
// m_entries and never a copy. An entry without a chunk node is left alone.
void TxGraphImpl::ClearChunkData(Entry& entry) noexcept
{
    if (entry.m_main_chunkindex_iterator == nullptr) return;
    m_main_chunkindex.Erase(entry.m_main_chunkindex_iterator, static_cast<GraphIndex>(&entry - m_entries.data()));
    entry.m_main_chunkindex_iterator = nullptr;
}

// The node copies the rate and prefix size out of the entry, so both must be up to date before
// this call; MainChunkOrder sorts by the copies.
void TxGraphImpl::CreateChunkData(GraphIndex idx, LinearizationIndex chunk_count) noexcept
{
    const auto& entry{m_entries[idx]};
    m_main_chunkindex.Insert(ChunkData{idx, chunk_count, entry.m_main_chunk_feerate, entry.m_main_equal_feerate_chunk_prefix_size});
}

std::strong_ordering TxGraphImpl::CompareFallback(GraphIndex a, GraphIndex b) const noexcept
{
    const Ref* ref_a{m_entries[a].m_ref};
    const Ref* ref_b{m_entries[b].m_ref};
    // A transaction whose Ref is gone waits for its removal; order it by index until then.
    if (ref_a && ref_b) return m_fallback_order(*ref_a, *ref_b);
    // A transaction that still has its Ref sorts before one that has lost it.
    if (ref_a || ref_b) return ref_a ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

// Total order of main's transactions: higher chunk feerate, smaller equal-feerate prefix, then
// position within a shared cluster, or the chunk representatives across clusters. Both must be
// present in main with current chunk fields, because the cluster pointers are dereferenced without
// a check.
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
    // Sequences are unique, so two different clusters never end in a tie.
    return ca->m_sequence <=> cb->m_sequence;
}

// Looks a transaction up as seen from the given level. A missing staging locator means staging
// inherits main's state and the search goes on; a removed one ends it. So the cluster returned for
// level 1 may belong to main, and callers that change it must check its level or copy it first.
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
    // Main goes first. A transaction removed from both levels is then already gone from main when
    // staging is handled, so its main cluster need not be copied on its account.
    for (int level{0}; level <= up_to_level; ++level) {
        auto& clusterset{GetClusterSet(level)};
        auto& pending{clusterset.m_pending_removals};
        if (pending.empty()) continue;
        if (level == 1) {
            // Staging never changes a main cluster: copy each one a removal touches first.
            for (const GraphIndex idx : pending) {
                // Once a cluster is copied, further removals in it find the staging copy at level
                // 1, so several removals from one main cluster cause one copy.
                const auto [cluster, pos]{FindCluster(idx, 1)};
                if (cluster && cluster->GetLevel(*this) == 0) PullIntoStaging(cluster);
            }
        }
        // Sorting by cluster sequence puts the removals of one cluster side by side for a single
        // ApplyRemovals call. Indices with no cluster at this level get false as the first key
        // part, sort to the front and are skipped below.
        const auto key{[&](GraphIndex idx) -> std::pair<bool, uint64_t> {
            const Cluster* cluster{m_entries[idx].m_locator[level].cluster};
            return cluster ? std::pair{true, cluster->m_sequence} : std::pair{false, uint64_t{0}};
        }};
        std::sort(pending.begin(), pending.end(), [&](GraphIndex a, GraphIndex b) { return key(a) < key(b); });
        std::span<GraphIndex> todo{pending};
        while (!todo.empty()) {
            Cluster* cluster{m_entries[todo.front()].m_locator[level].cluster};
            if (cluster) {
                // The span is passed by reference, and ApplyRemovals has to take its own indices
                // off the front; the loop would not end otherwise. The locator is read afresh each
                // round, so an index dropped in the meantime is skipped.
                cluster->ApplyRemovals(*this, level, todo);
            } else {
                todo = todo.subspan(1);
            }
        }
        pending.clear();
    }
    // Compaction renumbers entries, while the queues store plain indices, so it has to wait until
    // main's queues are empty. CompactEntries checks staging's queues itself.
    if (MainHasNothingPending()) CompactEntries();
}

void TxGraphImpl::SplitPending(int up_to_level) noexcept
{
    ApplyPendingRemovals(up_to_level);
    for (int level{0}; level <= up_to_level; ++level) {
        auto& clusterset{GetClusterSet(level)};
        for (const QualityLevel quality : {QualityLevel::SPLIT_THEN_FIX, QualityLevel::SPLIT_THEN_RELINEARIZE}) {
            auto& list{clusterset.m_clusters[static_cast<int>(quality)]};
            // Split must take the cluster out of this list, either by giving it another quality or
            // by returning true, upon which it is deleted here. The back is fetched anew each
            // round because the list changes under the loop.
            while (!list.empty()) {
                Cluster* cluster{list.back().get()};
                if (cluster->Split(*this, level)) DeleteCluster(*cluster, level);
            }
        }
    }
}

// Works out which clusters the queued dependencies would join and whether a joined group breaks a
// limit, without merging anything. The result is cached in m_grouping until a change resets it.
// Splitting comes first, so that parts no longer connected are not counted as one cluster.
void TxGraphImpl::ComputeGrouping(int level) noexcept
{
    auto& clusterset{GetClusterSet(level)};
    if (clusterset.m_grouping) return;
    SplitPending(level);

    std::vector<std::pair<Cluster*, uint64_t>> candidates;
    std::vector<std::pair<std::pair<GraphIndex, GraphIndex>, uint64_t>> deps;
    for (int l{0}; l <= level; ++l) {
        for (const auto& cluster : GetClusterSet(l).m_clusters[static_cast<int>(QualityLevel::OVERSIZED)]) {
            // A main cluster that is oversized may have been removed or replaced in staging, so it
            // is looked up again from the requested level. Its entry 0 is enough, as an oversized
            // cluster holds one transaction.
            const auto [found, pos]{FindCluster(cluster->GetClusterEntry(0), level)};
            if (found) candidates.emplace_back(found, found->m_sequence);
        }
    }
    for (const auto& dep : clusterset.m_pending_deps) {
        const auto [parent, ppos]{FindCluster(dep.first, level)};
        const auto [child, cpos]{FindCluster(dep.second, level)};
        // A dependency with either end gone is dropped for good, because m_pending_deps is rebuilt
        // below from the ones kept here.
        if (!parent || !child) continue;
        candidates.emplace_back(parent, parent->m_sequence);
        if (child != parent) candidates.emplace_back(child, child->m_sequence);
        deps.emplace_back(dep, child->m_sequence);
    }
    const auto by_key{[](const auto& a, const auto& b) { return a.second < b.second; }};
    std::sort(candidates.begin(), candidates.end(), by_key);
    // A cluster enters once per dependency that touches it. After sorting by unique sequence the
    // repeats are adjacent, and removing them keeps its count and size from being added twice.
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
    // Example with sequences 2, 5 and 9 and a child in 5 whose parents lie in 2 and 9. The first
    // dependency hangs node 1 under node 0, whose rank becomes 1; the second finds rank 0 at node
    // 2 against 1 and hangs it under node 0 too. All three get key 2 and form one group.
    for (const auto& [dep, child_seq] : deps) {
        const Cluster* parent_cluster{FindCluster(dep.first, level).first};
        // Dependencies are sorted by child cluster, so the child's root is looked up once per run
        // and then kept current through each union below.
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
    // This reads the root's own m_sequence and not its second field, so overwriting keys in place
    // cannot disturb later rounds. The stable sort that follows keeps the members of a group in
    // sequence order.
    for (uint32_t i{0}; i < candidates.size(); ++i) candidates[i].second = candidates[roots[i]].first->m_sequence;
    std::stable_sort(candidates.begin(), candidates.end(), by_key);
    std::stable_sort(deps.begin(), deps.end(), by_key);

    Grouping grouping;
    clusterset.m_pending_deps.clear();
    bool oversized{false};
    size_t dep_pos{0};
    // Both lists now share the group key and its order, so one pass cuts them into groups, each a
    // pair of ranges into grouping.clusters and m_pending_deps.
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
        // The limits are inclusive: a group of exactly m_max_cluster_count transactions is
        // accepted, one more makes the level oversized. A single cluster can trip this by size
        // alone.
        if (count > m_max_cluster_count || size > m_max_cluster_size) oversized = true;
        grouping.groups.push_back(group);
    }
    clusterset.m_grouping = std::move(grouping);
    clusterset.m_oversized = oversized;
    if (MainHasNothingPending()) CompactEntries();
}

// Merges each group into one cluster and hands it the group's dependencies. On an oversized level
// it returns early and leaves the dependencies queued, so callers must cope with clusters that are
// not yet joined.
void TxGraphImpl::ApplyPendingDeps(int level) noexcept
{
    auto& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == true) return;
    ComputeGrouping(level);
    if (clusterset.m_pending_deps.empty() || *clusterset.m_oversized) return;
    auto& grouping{*clusterset.m_grouping};
    for (const GroupInfo& group : grouping.groups) {
        std::span<Cluster*> clusters{grouping.clusters.data() + group.cluster_offset, group.cluster_count};
        if (level == 1) {
            // The loop variable is a reference, so the staging copy replaces the main cluster in
            // the grouping itself and the merge below works on copies alone.
            for (Cluster*& cluster : clusters) {
                if (cluster->GetLevel(*this) == 0) cluster = PullIntoStaging(cluster);
            }
        }
        if (clusters.size() > 1) {
            uint32_t total{0};
            size_t largest{0};
            for (size_t i{0}; i < clusters.size(); ++i) {
                // The usage of all members is taken out before merging, and the target's final
                // usage is added back after Compact. Growth during the merges therefore needs no
                // tracking of its own.
                clusterset.m_cluster_usage -= clusters[i]->TotalMemoryUsage();
                total += clusters[i]->GetTxCount();
                if (clusters[i]->GetTxCount() > clusters[largest]->GetTxCount()) largest = i;
            }
            // Merging into the largest member moves the fewest transactions.
            std::swap(clusters[0], clusters[largest]);
            Cluster* target{clusters[0]};
            size_t first_merged{1};
            // The largest member may be of a kind too small for the total: two singletons make 2
            // transactions, more than one singleton holds. A fresh cluster then becomes the
            // target, and first_merged is 0 so that the old largest is merged in and deleted as
            // well.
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
        // After the merge both ends of every dependency in the group lie in one cluster, so the
        // first parent is enough to find it.
        if (!deps.empty()) FindCluster(deps.front().first, level).first->ApplyDependencies(*this, level, deps);
    }
    clusterset.m_pending_deps.clear();
    if (MainHasNothingPending()) CompactEntries();
    // The old grouping points to clusters deleted above. An empty but present value replaces it,
    // which tells ComputeGrouping that nothing is to be done until the next change.
    clusterset.m_grouping = Grouping{};
}

// Spends at most m_acceptable_cost, and nothing on clusters of other qualities. The level passed
// must be the one that owns the cluster, not the level a query asked for.
void TxGraphImpl::EnsureAcceptable(Cluster& cluster, int level) noexcept
{
    if (cluster.m_quality == QualityLevel::FIX || cluster.m_quality == QualityLevel::RELINEARIZE) {
        cluster.Relinearize(*this, level, m_acceptable_cost);
    }
}

void TxGraphImpl::EnsureAllAcceptable(int level) noexcept
{
    ApplyPendingDeps(level);
    auto& clusterset{GetClusterSet(level)};
    if (clusterset.m_oversized == true) return;
    // Each Relinearize call has to move its cluster to another quality list, since the loop keeps
    // taking the back until the list is empty.
    for (const QualityLevel quality : {QualityLevel::FIX, QualityLevel::RELINEARIZE}) {
        auto& list{clusterset.m_clusters[static_cast<int>(quality)]};
        while (!list.empty()) list.back()->Relinearize(*this, level, m_acceptable_cost);
    }
}

Cluster* TxGraphImpl::PullIntoStaging(Cluster* cluster) noexcept
{
    // Improving the main cluster before copying means the work is done once and both levels have
    // the better order.
    EnsureAcceptable(*cluster, 0);
    return cluster->CopyToStaging(*this);
}

// Frees the entries of transactions whose Refs are gone, filling each hole with the last entry. It
// returns without doing so while staging stores indices in a queue or in m_removed, since those
// would then name the wrong transactions; callers make the same check for main.
void TxGraphImpl::CompactEntries() noexcept
{
    if (m_staging_level && (!m_staging_level->m_pending_removals.empty() || !m_staging_level->m_pending_deps.empty() ||
                            !m_staging_level->m_removed.empty())) {
        return;
    }
    // Descending order ensures that the last entry is either the one to delete or one still in
    // use. With 10 entries and 3, 7 and 9 unlinked: 9 is popped, entry 8 moves to 7, then from 7
    // to 3, and 7 entries remain. Starting with 3 would move the dead entry 9 into it.
    std::sort(m_unlinked.begin(), m_unlinked.end(), std::greater<>{});
    std::vector<Cluster*> affected;
    for (const GraphIndex idx : m_unlinked) {
        const GraphIndex last{static_cast<GraphIndex>(m_entries.size() - 1)};
        if (idx != last) {
            Entry& entry{m_entries[idx]};
            entry = std::move(m_entries[last]);
            // Whatever stores the moved index has to follow: the Ref, the chunk node and the
            // mapping in the cluster of each level.
            if (entry.m_ref) GetRefIndex(*entry.m_ref) = idx;
            if (entry.m_main_chunkindex_iterator) m_main_chunkindex.Renumber(entry.m_main_chunkindex_iterator, last, idx);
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
    // Main entries also name a chunk representative by index, so the affected clusters rewrite
    // their entries. This waits until all moves are done, as an entry can move more than once.
    for (Cluster* cluster : affected) cluster->Updated(*this, 0, true);
    m_unlinked.clear();
}

// Called when a Ref dies or is overwritten. The transaction is queued for removal at both levels,
// since without a Ref nobody can name it any more, and its entry is freed later by CompactEntries.
void TxGraphImpl::UnlinkRef(GraphIndex idx) noexcept
{
    Entry& entry{m_entries[idx]};
    // The chunk nodes must go while the Ref is still set: CompareFallback orders by Refs, so
    // clearing one first would change the order of nodes already in the index.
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
    // Staging needs its own removal when it holds the transaction or inherits it from main. If
    // staging already removed it, dropping it from main clears the mark.
    if (m_staging_level &&
        (entry.m_locator[1].IsPresent() || (entry.m_locator[1].IsMissing() && entry.m_locator[0].IsPresent()))) {
        m_staging_level->m_pending_removals.push_back(idx);
        m_staging_level->m_grouping.reset();
        queued_top = true;
        at_any_level = true;
    }
    // A removal can bring an oversized level back within limits, so a cached true is forgotten. A
    // cached false stands, because removals do not make groups grow.
    if (queued_top && GetClusterSet(top).m_oversized == true) GetClusterSet(top).m_oversized.reset();
    m_unlinked.push_back(idx);
    // A transaction present at no level queues nothing, so no removal pass is due that would free
    // its entry; it is compacted now if the queues allow.
    if (!at_any_level && MainHasNothingPending()) CompactEntries();
}

// ---- Interface ----

void TxGraphImpl::AddTransaction(Ref& ref, const FeePerWeight& feerate) noexcept
{
    // A Ref stands for one transaction at most; linking it twice would orphan the first entry.
    Assert(GetRefGraph(ref) == nullptr);
    const auto idx{static_cast<GraphIndex>(m_entries.size())};
    Entry& entry{m_entries.emplace_back()};
    entry.m_ref = &ref;
    GetRefGraph(ref) = this;
    GetRefIndex(ref) = idx;
    const int level{GetTopLevel()};
    auto& clusterset{GetClusterSet(level)};
    // The sign is checked before the cast, as a negative size would turn into a huge unsigned one.
    const bool oversized{feerate.size > 0 && static_cast<uint64_t>(feerate.size) > m_max_cluster_size};
    auto singleton{std::make_unique<SingletonClusterImpl>(NextSequence())};
    singleton->AppendTransaction(idx, feerate);
    Cluster* cluster{InsertCluster(level, std::move(singleton), oversized ? QualityLevel::OVERSIZED : QualityLevel::OPTIMAL)};
    cluster->Updated(*this, level, false);
    clusterset.m_cluster_usage += cluster->TotalMemoryUsage();
    ++clusterset.m_tx_count;
    // A transaction too large by itself settles the question at once. A normal one starts alone
    // with no dependencies, so the cached grouping and verdict remain valid.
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
    // The removal is only queued; the Ref keeps its entry. Queueing the same transaction twice
    // before it is applied is possible here.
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
    // The mirror image of RemoveTransaction: a new dependency can join groups but not shrink them,
    // so a cached false is forgotten while a cached true still holds.
    if (clusterset.m_oversized == false) clusterset.m_oversized.reset();
}

void TxGraphImpl::SetTransactionFee(const Ref& ref, int64_t fee) noexcept
{
    if (GetRefGraph(ref) == nullptr) return;
    const Entry& entry{m_entries[GetRefIndex(ref)]};
    for (int level{0}; level < MAX_LEVELS; ++level) {
        const Locator loc{entry.m_locator[level]};
        // Each level with its own cluster gets the new fee, so a staging copy does not drift from
        // main. Where staging merely inherits, it sees the change through main's cluster.
        if (loc.IsPresent()) loc.cluster->SetFee(*this, level, loc.index, fee);
    }
}

// Spends up to max_cost on improving clusters, the worst quality first across all levels, and
// staging before main within each quality. Main is skipped while block builders are active, as
// reordering it would disturb their walk, so a true result does not cover main in that case.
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
                // Until a cluster is acceptable its share is capped, so that one hard cluster does
                // not use up everything. With max_cost 1000, 700 spent and an acceptable cost of
                // 500, the budget is 300.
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
    // One transaction that is too large by itself decides the answer, which saves the splitting
    // and grouping. The count is exact because removals were applied just before.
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
    // Dependencies cannot change whether a transaction exists, so applying removals is enough.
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
        // Applying staging's removals can end in compaction, which moves entries and rewrites the
        // Ref's index, so both are fetched again.
        const Entry& again{m_entries[GetRefIndex(ref)]};
        if (again.m_locator[1].IsPresent()) return again.m_locator[1].cluster->GetIndividualFeerate(again.m_locator[1].index);
    }
    return {};
}

FeePerWeight TxGraphImpl::GetMainChunkFeerate(const Ref& ref) noexcept
{
    if (GetRefGraph(ref) == nullptr) return {};
    ApplyPendingDeps(0);
    // The index is read after the pending work for the same reason: compaction may have renumbered
    // it.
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
    // A staging query can return a cluster that still belongs to main, so the cluster's own level
    // is passed rather than the requested one.
    EnsureAcceptable(*cluster, cluster->GetLevel(*this));
    std::vector<Ref*> out(cluster->GetTxCount());
    cluster->GetClusterRefs(*this, out, 0);
    return out;
}

// Null Refs, Refs without a graph and transactions absent at this level are skipped silently;
// repeats are kept. Sorting by sequence makes entries of one cluster adjacent, which both callers
// rely on. Pending work must be applied first, or the pointers could go stale.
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
    // Both clusters are improved before comparing, because a relinearization changes the chunk
    // fields the comparison reads.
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
        // Counts the starts of runs: clusters with sequences 4, 4 and 7 give 2.
        if (i == 0 || found[i].first != found[i - 1].first) ++count;
    }
    return count;
}

uint64_t TxGraphImpl::GetMainMemoryUsage() noexcept
{
    // ApplyPendingDeps returns at once on a level known to be oversized, so removals and splits
    // are applied separately here to keep them reflected in the figure.
    SplitPending(0);
    ApplyPendingDeps(0);
    return uint64_t{m_main_level.m_tx_count} * ENTRY_USAGE + m_main_chunkindex.size() * CHUNK_NODE_USAGE +
           m_main_level.m_cluster_usage;
}

// Changes nothing and applies no pending work, so its checks must hold between any two calls, also
// with queues that are not empty.
void TxGraphImpl::SanityCheck() const
{
    // Entries and Refs.
    std::vector<bool> unlinked(m_entries.size());
    for (const GraphIndex idx : m_unlinked) {
        Assert(idx < m_entries.size() && !unlinked[idx]);
        unlinked[idx] = true;
    }
    size_t chunk_data{0};
    std::vector<GraphIndex> removed_at_staging;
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
        // A removed mark hides a transaction of the level below, and main has none below it.
        Assert(!entry.m_locator[0].IsRemoved());
        if (!m_staging_level) Assert(entry.m_locator[1].IsMissing());
        if (entry.m_locator[1].IsRemoved()) {
            Assert(entry.m_locator[0].IsPresent());
            removed_at_staging.push_back(idx);
        }
        if (entry.m_main_chunkindex_iterator) {
            ++chunk_data;
            const ChunkData* chunk{m_main_chunkindex.Find(entry.m_main_chunkindex_iterator, idx)};
            Assert(chunk != nullptr);
            Assert(chunk->m_feerate.SameAs(entry.m_main_chunk_feerate));
            Assert(chunk->m_prefix_size == entry.m_main_equal_feerate_chunk_prefix_size);
        }
    }
    if (m_staging_level) {
        std::vector<GraphIndex> listed{m_staging_level->m_removed};
        std::sort(listed.begin(), listed.end());
        Assert(listed == removed_at_staging);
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
                // Clusters waiting for a split may have shrunk below the minimum for their kind;
                // Split is what sorts that out.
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
    // Sequences must differ across both levels together, because grouping mixes main and staging
    // clusters and looks them up by sequence.
    Assert(std::adjacent_find(sequences.begin(), sequences.end()) == sequences.end());
    if (m_staging_level) Assert(m_main_level.m_oversized.has_value());
    // With no queue or removed mark holding an index, nothing stands in the way of compaction, so
    // every unlinked entry must have been freed.
    if (MainHasNothingPending() && (!m_staging_level || (m_staging_level->m_pending_removals.empty() &&
                                                         m_staging_level->m_pending_deps.empty() &&
                                                         m_staging_level->m_removed.empty()))) {
        Assert(m_unlinked.empty());
    }
}

} // namespace txgraph_impl

using txgraph_impl::TxGraphImpl;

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
    // The transaction this Ref held is given up first. That can compact the entries and renumber
    // the one other refers to, so other.m_index must be read after this call.
    if (m_graph) m_graph->UnlinkRef(m_index);
    m_graph = std::exchange(other.m_graph, nullptr);
    m_index = std::exchange(other.m_index, GraphIndex(-1));
    // The entry still points to the old object; without this update the graph would use a pointer
    // to the moved-from Ref.
    if (m_graph) m_graph->UpdateRef(m_index, *this);
    return *this;
}

std::unique_ptr<TxGraph> MakeTxGraph(uint32_t max_cluster_count, uint64_t max_cluster_size, uint64_t acceptable_cost,
                                     TxGraphFallbackOrder fallback_order, std::unique_ptr<FastRandomContext> rng) noexcept
{
    return std::make_unique<TxGraphImpl>(max_cluster_count, max_cluster_size, acceptable_cost, std::move(fallback_order),
                                         std::move(rng));
}
