// Copyright (c) The Zeltar developers
// Reading the main level's chunks in mining order: the block builder walks the chunk index from
// the front with cluster exclusion; the worst chunk is its last element.
#include <txgraph_impl.h>

#include <algorithm>

namespace txgraph_impl {

namespace {
/** Asks for every cache line of [begin, begin + bytes) (bytes > 0). */
void PrefetchBytes(const void* begin, size_t bytes) noexcept
{
    const char* const first{static_cast<const char*>(begin)};
    for (size_t offset{0}; offset < bytes; offset += 64) __builtin_prefetch(first + offset);
    __builtin_prefetch(first + bytes - 1);
}
} // namespace

BlockBuilderImpl::BlockBuilderImpl(TxGraphImpl& graph) noexcept
    : m_graph{graph}, m_cur_iter{graph.m_main_chunkindex.begin()}, m_ahead{m_cur_iter}
{
    m_excluded_clusters.max_load_factor(1.0);
    if (m_cur_iter != m_graph.m_main_chunkindex.end()) {
        m_cur_cluster = m_graph.m_entries[m_cur_iter->m_graph_index].m_locator[0].cluster;
    }
    // Each step of Advance then looks at the element LOOKAHEAD - 1 past the new current one.
    for (size_t step{0}; step < LOOKAHEAD; ++step) LoadAhead();
    ++m_graph.m_active_builders;
}

void BlockBuilderImpl::LoadAhead() noexcept
{
    const size_t step{m_lookahead_steps++};
    const ChunkData* newest{nullptr};
    if (m_ahead != m_graph.m_main_chunkindex.end()) newest = &*m_ahead++;
    m_upcoming[step % LOOKAHEAD] = newest;
    const auto& entries{m_graph.m_entries};
    const auto at{[&](size_t stage) -> const ChunkData* {
        return step >= stage * LOOKAHEAD_GAP ? m_upcoming[(step - stage * LOOKAHEAD_GAP) % LOOKAHEAD] : nullptr;
    }};
    // Only a cluster of several transactions gives its elements a count; a one-transaction element
    // is answered from its entry and reads its cluster only for the exclusion check.
    if (const ChunkData* chunk{newest}) {
        const auto& entry{entries[chunk->m_graph_index]};
        __builtin_prefetch(&entry.m_ref);
        __builtin_prefetch(&entry.m_locator[0].cluster);
        if (chunk->m_chunk_count != NO_LIN_INDEX) __builtin_prefetch(&entry.m_main_lin_index);
    }
    if (const ChunkData* chunk{at(1)}; chunk != nullptr && (chunk->m_chunk_count != NO_LIN_INDEX || !m_excluded_clusters.empty())) {
        const Cluster* const cluster{entries[chunk->m_graph_index].m_locator[0].cluster};
        if (!m_excluded_clusters.empty()) __builtin_prefetch(&cluster->m_sequence);
        if (chunk->m_chunk_count != NO_LIN_INDEX) {
            const auto& generic{static_cast<const GenericClusterImpl&>(*cluster)};
            __builtin_prefetch(&generic.m_mapping);
            __builtin_prefetch(reinterpret_cast<const char*>(&generic.m_linearization) + sizeof(generic.m_linearization) - 1);
        }
    }
    for (size_t stage{2}; stage < LOOKAHEAD_STAGES; ++stage) {
        const ChunkData* chunk{at(stage)};
        if (chunk == nullptr || chunk->m_chunk_count == NO_LIN_INDEX) continue;
        const auto& entry{entries[chunk->m_graph_index]};
        const auto& generic{static_cast<const GenericClusterImpl&>(*entry.m_locator[0].cluster)};
        const auto& linearization{generic.m_linearization};
        const auto& mapping{generic.m_mapping};
        const LinearizationIndex count{chunk->m_chunk_count};
        const LinearizationIndex start{entry.m_main_lin_index + 1 - count};
        // Reads only, and bounded, so a look-ahead can never fault whatever it finds.
        if (start >= linearization.size() || count > linearization.size() - start) continue;
        if (stage == 2) {
            PrefetchBytes(linearization.data() + start, count * sizeof(Position));
            if (!mapping.empty()) PrefetchBytes(mapping.data(), mapping.size() * sizeof(GraphIndex));
            continue;
        }
        for (LinearizationIndex i{start}; i < start + count; ++i) {
            const Position pos{linearization[i]};
            if (pos < mapping.size() && mapping[pos] < entries.size()) __builtin_prefetch(&entries[mapping[pos]].m_ref);
        }
    }
}

BlockBuilderImpl::~BlockBuilderImpl()
{
    --m_graph.m_active_builders;
}

std::optional<std::pair<std::vector<TxGraph::Ref*>, FeePerWeight>> BlockBuilderImpl::GetCurrentChunk() noexcept
{
    if (m_cur_iter == m_graph.m_main_chunkindex.end()) return std::nullopt;
    const ChunkData& chunk{*m_cur_iter};
    const auto& entry{m_graph.m_entries[chunk.m_graph_index]};
    if (chunk.m_chunk_count == NO_LIN_INDEX) {
        m_chunk_ends_cluster = true;
        return std::pair{std::vector<TxGraph::Ref*>{entry.m_ref}, chunk.m_feerate};
    }
    std::vector<TxGraph::Ref*> refs(chunk.m_chunk_count);
    // Only a cluster of several transactions gives its elements a count.
    m_chunk_ends_cluster = static_cast<GenericClusterImpl*>(m_cur_cluster)->GetClusterRefs(m_graph, refs, entry.m_main_lin_index - chunk.m_chunk_count + 1);
    return std::pair{std::move(refs), chunk.m_feerate};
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
        LoadAhead();
        m_chunk_ends_cluster = false;
        m_cur_cluster = m_graph.m_entries[m_cur_iter->m_graph_index].m_locator[0].cluster;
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
