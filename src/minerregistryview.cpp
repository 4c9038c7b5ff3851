/*
 * Turns stored registry entries into checked answers and layers pending writes over a read-only
 * base view. An overlay read looks in the pending changes first and falls through to the base for
 * untouched keys. A write saves the key's prior value before replacing the pending one, so changes
 * and undo grow together, while ApplyUndo feeds a saved undo back in as changes.
 */
#include <minerregistryview.h>

std::optional<std::string> MinerRegistryView::GetCurrentAuthority() const
{
    auto entry{GetAuthorityEntry()};
    if (!entry || entry->address.empty()) return std::nullopt;
    return std::move(entry->address);
}

std::optional<std::vector<unsigned char>> MinerRegistryView::GetCurrentPQAuthorityKey() const
{
    auto entry{GetPQKeyEntry()};
    if (!entry || entry->key.size() != MINER_PQ_AUTHORITY_KEY_SIZE) return std::nullopt;
    return std::move(entry->key);
}

bool MinerRegistryView::IsActiveMiner(const std::string& address, int64_t time) const
{
    const auto record{GetMiner(address)};
    return record && record->EffectiveStatus(time) == MinerStatus::APPROVED;
}

std::optional<CMinerRecord> MinerRegistryOverlay::GetMiner(const std::string& address) const
{
    // A slot that is found but empty is a final answer: ApplyUndo leaves one for a key the rewound
    // block created, and falling through would bring back the base's record.
    if (const auto it{m_changes.miners.find(address)}; it != m_changes.miners.end()) return it->second.value;
    return m_base.GetMiner(address);
}

std::optional<MinerAuthorityEntry> MinerRegistryOverlay::GetAuthorityEntry() const
{
    if (m_changes.authority) return m_changes.authority->value;
    return m_base.GetAuthorityEntry();
}

std::optional<MinerPQKeyEntry> MinerRegistryOverlay::GetPQKeyEntry() const
{
    if (m_changes.pq_key) return m_changes.pq_key->value;
    return m_base.GetPQKeyEntry();
}

bool MinerRegistryOverlay::StoreMiner(const CMinerRecord& record)
{
    if (GetMiner(record.address)) return false;
    return UpdateMiner(record);
}

bool MinerRegistryOverlay::UpdateMiner(const CMinerRecord& record)
{
    // Only the first change of a key records its prior value: that is what the block replaced.
    if (!m_undo.miners.contains(record.address)) m_undo.miners[record.address].value = GetMiner(record.address);
    m_changes.miners[record.address].value = record;
    return true;
}

bool MinerRegistryOverlay::SetCurrentAuthority(const std::string& address, int64_t block_time)
{
    // The outer optional says whether the key was touched, the slot inside whether it had a value,
    // so a first rotation still leaves an undo that removes it.
    if (!m_undo.authority) m_undo.authority = MinerRegistrySlot<MinerAuthorityEntry>{GetAuthorityEntry()};
    m_changes.authority = MinerRegistrySlot<MinerAuthorityEntry>{MinerAuthorityEntry{address, block_time}};
    return true;
}

bool MinerRegistryOverlay::SetCurrentPQAuthorityKey(const std::vector<unsigned char>& key, int64_t block_time)
{
    if (key.size() != MINER_PQ_AUTHORITY_KEY_SIZE) return false;
    if (!m_undo.pq_key) m_undo.pq_key = MinerRegistrySlot<MinerPQKeyEntry>{GetPQKeyEntry()};
    m_changes.pq_key = MinerRegistrySlot<MinerPQKeyEntry>{MinerPQKeyEntry{key, block_time}};
    return true;
}

void MinerRegistryOverlay::ApplyUndo(const MinerRegistryUndo& undo, const uint256& parent_hash)
{
    // Rewind newest block first, since later calls overwrite: priors B, then A, leave A.
    for (const auto& [address, prior] : undo.miners) m_changes.miners[address] = prior;
    if (undo.authority) m_changes.authority = undo.authority;
    if (undo.pq_key) m_changes.pq_key = undo.pq_key;
    m_best_block = parent_hash;
}
