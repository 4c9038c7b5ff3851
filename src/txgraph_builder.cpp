// Copyright (c) The Zeltar developers
// Reading the main level's chunks in mining order: the block builder walks the chunk index from
// the front with cluster exclusion; the worst chunk is its last element.
#include <txgraph_impl.h>

#include <algorithm>

namespace txgraph_impl {

BlockBuilderImpl::BlockBuilderImpl(TxGraphImpl& graph) noexcept
    : m_graph{graph}, m_cur_iter{graph.m_main_chunkindex.begin()}, m_entry_ahead{m_cur_iter}, m_cluster_ahead{m_cur_iter}
{
    m_excluded_clusters.max_load_factor(1.0);
    if (m_cur_iter != m_graph.m_main_chunkindex.end()) {
        m_cur_cluster = m_graph.m_entries[m_cur_iter->m_graph_index].m_locator[0].cluster;
    }
    for (int i{0}; i < ENTRY_DISTANCE; ++i) PrefetchAhead(i < CLUSTER_DISTANCE);
    ++m_graph.m_active_builders;
}

void BlockBuilderImpl::PrefetchAhead(bool clusters) noexcept
{
    // The walk is bound by memory latency: load the entries a few chunks ahead, and the clusters
    // of nearer ones once their entries have arrived.
    const auto end{m_graph.m_main_chunkindex.end()};
    if (m_entry_ahead != end && ++m_entry_ahead != end) __builtin_prefetch(&m_graph.m_entries[m_entry_ahead->m_graph_index]);
    if (clusters && m_cluster_ahead != end && ++m_cluster_ahead != end) {
        __builtin_prefetch(m_graph.m_entries[m_cluster_ahead->m_graph_index].m_locator[0].cluster);
    }
}

BlockBuilderImpl::~BlockBuilderImpl()
{
    --m_graph.m_active_builders;
}

std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerWeight>> BlockBuilderImpl::GetCurrentChunk() noexcept
{
    if (m_cur_iter == m_graph.m_main_chunkindex.end()) return std::nullopt;
    const GraphIndex idx{m_cur_iter->m_graph_index};
    const LinearizationIndex count{m_cur_iter->m_chunk_count};
    const auto& entry{m_graph.m_entries[idx]};
    std::vector<TxGraph::Ref*> refs;
    if (count == NO_LIN_INDEX) {
        refs.push_back(entry.m_ref);
        m_chunk_ends_cluster = true;
    } else {
        refs.resize(count);
        m_chunk_ends_cluster = m_cur_cluster->GetClusterRefs(m_graph, refs, entry.m_main_lin_index - count + 1);
    }
    return std::pair{std::move(refs), m_cur_iter->m_feerate};
}

void BlockBuilderImpl::Skip() noexcept
{
    // A skipped chunk that ends its cluster leaves nothing behind to exclude.
    if (m_cur_cluster != nullptr && !m_chunk_ends_cluster) m_excluded_clusters.insert(m_cur_cluster->m_sequence);
    Advance();
}

void BlockBuilderImpl::Advance() noexcept
{
    const auto end{m_graph.m_main_chunkindex.end()};
    while (m_cur_iter != end) {
        ++m_cur_iter;
        m_cur_cluster = nullptr;
        if (m_cur_iter == end) return;
        m_chunk_ends_cluster = false;
        m_cur_cluster = m_graph.m_entries[m_cur_iter->m_graph_index].m_locator[0].cluster;
        PrefetchAhead(true);
        if (m_excluded_clusters.empty() || !m_excluded_clusters.contains(m_cur_cluster->m_sequence)) return;
    }
}

std::unique_ptr<TxGraph::BlockBuilder> TxGraphImpl::GetBlockBuilder() noexcept
{
    EnsureAllAcceptable(0);
    return std::make_unique<BlockBuilderImpl>(*this);
}

std::pair<std::vector<TxGraph::Ref*>, FeePerWeight> TxGraphImpl::GetWorstMainChunk() noexcept
{
    EnsureAllAcceptable(0);
    if (m_main_chunkindex.empty()) return {};
    const ChunkData& last{*std::prev(m_main_chunkindex.end())};
    const Entry& entry{m_entries[last.m_graph_index]};
    std::vector<Ref*> refs;
    if (last.m_chunk_count == 1 || last.m_chunk_count == NO_LIN_INDEX) {
        refs.push_back(entry.m_ref);
    } else {
        refs.resize(last.m_chunk_count);
        entry.m_locator[0].cluster->GetClusterRefs(*this, refs, entry.m_main_lin_index - last.m_chunk_count + 1);
        // Children before their parents, for eviction.
        std::reverse(refs.begin(), refs.end());
    }
    return {std::move(refs), entry.m_main_chunk_feerate};
}

} // namespace txgraph_impl
