// A small miner-registry store for tests: the registry's key layout ('M' records, 'A' authority,
// 'Q' post-quantum key) plus a best block and per-block undo and parent records, over a real LevelDB database.
// Constructed as (path, cache size, memory-only) so DiskStore can hold it. One thread.
#ifndef ZELTAR_TEST_UTIL_MINER_REGISTRY_STORE_H
#define ZELTAR_TEST_UTIL_MINER_REGISTRY_STORE_H

#include <dbwrapper.h>
#include <minerregistryview.h>
#include <span.h>
#include <test/util/miner_registry_db.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// Keeps the registry's state at one block and moves it a block at a time, forward on commit and
// back on disconnect. Both moves first compare the stored best block with the hash they are given,
// then put all their writes into one batch, so the records and the best-block marker change
// together. A commit stores the undo data that a later disconnect of the same block reads and
// applies through the same code path as ordinary changes. Lookups go straight to the database,
// with no cache in the class to keep in step.
class TestMinerRegistryStore : public MinerRegistryStore
{
public:
    TestMinerRegistryStore(const fs::path& path, size_t cache_size, bool in_memory)
        : m_db{DBParams{.path = path, .cache_size = cache_size, .in_memory = in_memory}} {}

    std::optional<CMinerRecord> GetMiner(const std::string& address) const override
    {
        return Get<CMinerRecord>(Key('M', address));
    }
    std::optional<MinerAuthorityEntry> GetAuthorityEntry() const override { return Get<MinerAuthorityEntry>(Key('A', "")); }
    std::optional<MinerPQKeyEntry> GetPQKeyEntry() const override { return Get<MinerPQKeyEntry>(Key('Q', "")); }
    // An empty store reports the zero hash, so its first commit must name zero as the parent.
    uint256 GetBestBlock() const override { return Get<uint256>(Key('B', "")).value_or(uint256{}); }

    bool CommitBlock(const MinerRegistryChanges& changes, const MinerRegistryUndo& undo, const uint256& block_hash,
                     const uint256& parent_hash) override
    {
        // A block that does not extend the current best is refused before anything is written.
        if (GetBestBlock() != parent_hash) return false;
        CDBBatch batch{m_db};
        Put(batch, changes);
        batch.Write(UndoKey(block_hash), undo);
        batch.Write(ParentKey(block_hash), parent_hash);
        batch.Write(Key('B', ""), block_hash);
        m_db.WriteBatch(batch);
        return true;
    }

    bool DisconnectBlock(const uint256& block_hash, const uint256& parent_hash) override
    {
        if (GetBestBlock() != block_hash) return false;
        const auto undo{ReadUndo(block_hash)};
        if (!undo) return false;
        CDBBatch batch{m_db};
        // Undo slots are applied like changes: one with a value rewrites the record, one without
        // erases it.
        Put(batch, *undo);
        batch.Erase(UndoKey(block_hash));
        batch.Erase(ParentKey(block_hash));
        batch.Write(Key('B', ""), parent_hash);
        m_db.WriteBatch(batch);
        return true;
    }

    std::optional<MinerRegistryUndo> ReadUndo(const uint256& block_hash) const override
    {
        return Get<MinerRegistryUndo>(UndoKey(block_hash));
    }

    std::optional<uint256> ReadParent(const uint256& block_hash) const override { return Get<uint256>(ParentKey(block_hash)); }

    void Sync() override
    {
        // The batch is empty; LevelDB's synchronous write flushes its log, which also makes
        // earlier unsynced writes durable.
        CDBBatch batch{m_db};
        m_db.WriteBatch(batch, /*sync=*/true);
    }

    /** The store holds chain state only, so every entry goes. */
    void ResetChainState() override
    {
        CDBBatch batch{m_db};
        {
            const std::unique_ptr<CDBIterator> it{m_db.NewIterator()};
            for (it->SeekToFirst(); it->Valid(); it->Next()) {
                RemainingBytes key;
                // Erases by the raw key bytes, since serializing them as a string would add a
                // length prefix and miss the entry.
                if (it->GetKey(key)) batch.Erase(MakeByteSpan(key.bytes));
            }
        }
        m_db.WriteBatch(batch);
    }

private:
    static std::pair<uint8_t, std::string> Key(char prefix, std::string text) { return {uint8_t(prefix), std::move(text)}; }
    static std::pair<uint8_t, uint256> UndoKey(const uint256& hash) { return {uint8_t('U'), hash}; }
    static std::pair<uint8_t, uint256> ParentKey(const uint256& hash) { return {uint8_t('L'), hash}; }

    template <typename V, typename K>
    std::optional<V> Get(const K& key) const
    {
        V value;
        if (!m_db.Read(key, value)) return std::nullopt;
        return value;
    }

    template <typename T>
    static void PutSlot(CDBBatch& batch, const std::pair<uint8_t, std::string>& key, const MinerRegistrySlot<T>& slot)
    {
        // A slot without a value means deletion, not "unchanged".
        if (slot.value) {
            batch.Write(key, *slot.value);
        } else {
            batch.Erase(key);
        }
    }

    static void Put(CDBBatch& batch, const MinerRegistryChanges& changes)
    {
        for (const auto& [address, slot] : changes.miners) PutSlot(batch, Key('M', address), slot);
        // Two levels of optional: an absent slot leaves the stored entry alone, while a present
        // but empty one deletes it.
        if (changes.authority) PutSlot(batch, Key('A', ""), *changes.authority);
        if (changes.pq_key) PutSlot(batch, Key('Q', ""), *changes.pq_key);
    }

    CDBWrapper m_db;
};

#endif // ZELTAR_TEST_UTIL_MINER_REGISTRY_STORE_H
