// The registry database in tests: an in-memory instance constructed like the on-disk stores
// (so DiskStore and the typed store tests can hold it) and a byte-for-byte listing of any
// database through its own iterator. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_MINER_REGISTRY_DB_H
#define ZELTAR_TEST_UTIL_MINER_REGISTRY_DB_H

#include <dbwrapper.h>
#include <hash.h>
#include <minerregistry.h>
#include <minerregistryview.h>
#include <span.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

/** The registry database held in memory, constructed like the on-disk stores. */
class InMemoryMinerRegistryDB : public CMinerRegistryDB
{
public:
    InMemoryMinerRegistryDB(const fs::path& path, size_t cache_size, bool) : CMinerRegistryDB{path, cache_size, true} {}
};

/** Whatever bytes are left, taken whole: an entry's key or value as stored. */
struct RemainingBytes {
    std::string bytes;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        bytes.resize(s.size());
        s.read(MakeWritableByteSpan(bytes));
    }
};

/** Every entry, read through the database's own iterator (an in-memory one has no directory to open). */
inline std::map<std::string, std::string> EntriesOf(CDBWrapper& db)
{
    std::map<std::string, std::string> entries;
    const std::unique_ptr<CDBIterator> it{db.NewIterator()};
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        RemainingBytes key, value;
        EXPECT_TRUE(it->GetKey(key) && it->GetValue(value));
        entries.emplace(std::move(key.bytes), std::move(value.bytes));
    }
    return entries;
}

/** Commits a made-up block on the store's best block, with the chain-state changes `change` makes. */
inline void CommitRegistryBlock(CMinerRegistryDB& db, const std::function<void(MinerRegistryOverlay&)>& change)
{
    MinerRegistryOverlay overlay{db};
    change(overlay);
    const uint256 parent{db.GetBestBlock()};
    ASSERT_TRUE(db.CommitBlock(overlay.Changes(), overlay.Undo(), Hash(parent), parent));
}

#endif // ZELTAR_TEST_UTIL_MINER_REGISTRY_DB_H
