// Copyright (c) The Zeltar developers
// The main level's chunk index: leaves of contiguous elements kept in mining order.
#include <txgraph_impl.h>

#include <algorithm>

namespace txgraph_impl {

// Scans by graph index instead of searching by m_order, so the result does not depend on the sort.
// The element must be in this leaf: a miss means an entry points at the wrong leaf, and asserts.
uint32_t ChunkIndex::SlotOf(const ChunkLeaf& leaf, GraphIndex idx) const noexcept
{
    for (uint32_t slot{0}; slot < leaf.m_count; ++slot) {
        if (leaf.m_items[slot].m_graph_index == idx) return slot;
    }
    Assert(false);
    return 0;
}

// Here absence is a valid answer: a null leaf, or one without idx, gives null. SanityCheck relies
// on this to tell whether a transaction has an element.
const ChunkData* ChunkIndex::Find(const ChunkLeaf* leaf, GraphIndex idx) const noexcept
{
    if (leaf == nullptr) return nullptr;
    for (uint32_t slot{0}; slot < leaf->m_count; ++slot) {
        if (leaf->m_items[slot].m_graph_index == idx) return &leaf->m_items[slot];
    }
    return nullptr;
}

void ChunkIndex::AddLeaf(uint32_t position, std::unique_ptr<ChunkLeaf> leaf) noexcept
{
    // m_firsts[i] mirrors the first element of m_leaves[i], so both vectors change at the same
    // position. An empty leaf gets a placeholder, which Insert overwrites when it fills slot 0.
    m_firsts.insert(m_firsts.begin() + position, leaf->m_count ? leaf->m_items[0] : ChunkData{});
    m_leaves.insert(m_leaves.begin() + position, std::move(leaf));
    // The leaves behind the new one have shifted by one, and Erase and Renumber find a leaf's
    // place through m_position.
    for (uint32_t i{position}; i < m_leaves.size(); ++i) m_leaves[i]->m_position = i;
}

void ChunkIndex::RemoveLeaf(uint32_t position) noexcept
{
    m_firsts.erase(m_firsts.begin() + position);
    // Destroys the leaf, so elements that are to survive must have been moved out before.
    m_leaves.erase(m_leaves.begin() + position);
    for (uint32_t i{position}; i < m_leaves.size(); ++i) m_leaves[i]->m_position = i;
}

void ChunkIndex::MoveItems(ChunkLeaf& from, uint32_t begin, ChunkLeaf& to) noexcept
{
    for (uint32_t slot{begin}; slot < from.m_count; ++slot) {
        const ChunkData& item{from.m_items[slot]};
        to.m_items[to.m_count++] = item;
        // The entry has to follow its element, or a later Erase would look for it in the old leaf.
        m_graph.m_entries[item.m_graph_index].m_main_chunkindex_iterator = &to;
    }
    from.m_count = begin;
}

void ChunkIndex::Insert(const ChunkData& data) noexcept
{
    if (m_leaves.empty()) AddLeaf(0, std::make_unique<ChunkLeaf>());
    // The last leaf whose first element does not come after the new one.
    const auto after{std::upper_bound(m_firsts.begin(), m_firsts.end(), data, m_order)};
    uint32_t position{after == m_firsts.begin() ? 0 : static_cast<uint32_t>(after - m_firsts.begin()) - 1};
    ChunkLeaf* leaf{m_leaves[position].get()};
    if (leaf->m_count == ChunkLeaf::CAPACITY) {
        auto right{std::make_unique<ChunkLeaf>()};
        // The upper half moves before AddLeaf, which copies the right leaf's first element into
        // m_firsts.
        MoveItems(*leaf, ChunkLeaf::CAPACITY / 2, *right);
        AddLeaf(position + 1, std::move(right));
        if (!m_order(data, m_firsts[position + 1])) leaf = m_leaves[++position].get();
    }
    auto* items{leaf->m_items.data()};
    const auto slot{static_cast<uint32_t>(std::upper_bound(items, items + leaf->m_count, data, m_order) - items)};
    std::move_backward(items + slot, items + leaf->m_count, items + leaf->m_count + 1);
    items[slot] = data;
    ++leaf->m_count;
    ++m_size;
    if (slot == 0) m_firsts[position] = data;
    m_graph.m_entries[data.m_graph_index].m_main_chunkindex_iterator = leaf;
}

void ChunkIndex::Erase(ChunkLeaf* leaf, GraphIndex idx) noexcept
{
    const uint32_t slot{SlotOf(*leaf, idx)};
    auto* items{leaf->m_items.data()};
    std::move(items + slot + 1, items + leaf->m_count, items + slot);
    --leaf->m_count;
    --m_size;
    const uint32_t position{leaf->m_position};
    // An emptied leaf has no first element to mirror, so it goes at once. The leaf pointer dangles
    // from here on.
    if (leaf->m_count == 0) {
        RemoveLeaf(position);
        return;
    }
    if (slot == 0) m_firsts[position] = items[0];
    // Keep leaves at least a quarter full by joining a neighbour when both fit in half a leaf.
    if (leaf->m_count >= ChunkLeaf::CAPACITY / 4) return;
    // A leaf one eighth full can take a neighbour up to three eighths full. If neither neighbour
    // fits, the leaf stays small. Appending the right neighbour keeps the order and this leaf's
    // first element.
    if (position + 1 < m_leaves.size() && leaf->m_count + m_leaves[position + 1]->m_count <= ChunkLeaf::CAPACITY / 2) {
        MoveItems(*m_leaves[position + 1], 0, *leaf);
        RemoveLeaf(position + 1);
    } else if (position > 0 && leaf->m_count + m_leaves[position - 1]->m_count <= ChunkLeaf::CAPACITY / 2) {
        MoveItems(*leaf, 0, *m_leaves[position - 1]);
        RemoveLeaf(position);
    }
}

void ChunkIndex::Renumber(ChunkLeaf* leaf, GraphIndex from, GraphIndex to) noexcept
{
    const uint32_t slot{SlotOf(*leaf, from)};
    leaf->m_items[slot].m_graph_index = to;
    // The element keeps its slot, but the copy in m_firsts carries the index too and must match.
    if (slot == 0) m_firsts[leaf->m_position].m_graph_index = to;
}

} // namespace txgraph_impl
