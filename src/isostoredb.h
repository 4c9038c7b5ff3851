// The common ground of the node-local ISO stores (schema store, identifier registry): an
// unobfuscated LevelDB database whose every change is one synced batch, written under the store's
// write mutex by the owning class. Thread-safety: as CDBWrapper; writers hold m_write_mutex.
#ifndef ZELTAR_ISOSTOREDB_H
#define ZELTAR_ISOSTOREDB_H

#include <dbwrapper.h>
#include <util/fs.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

class CISOStoreDB : public CDBWrapper
{
public:
    /** Sees each batch just before it is written; a throw stands for a failed write. Set before use. */
    using BatchObserver = std::function<void(const CDBBatch&)>;
    void SetBatchObserverForTesting(BatchObserver observer) { m_batch_observer = std::move(observer); }

protected:
    /** Opens (or creates) the database without obfuscation or wiping; LevelDB failures throw dbwrapper_error. */
    CISOStoreDB(const fs::path& path, size_t cache_size, bool in_memory)
        : CDBWrapper{DBParams{.path = path, .cache_size = cache_size, .in_memory = in_memory, .wipe_existing = false, .obfuscate = false}}
    {
    }

    /** Held across each check of what is stored and the write that depends on it. */
    std::mutex m_write_mutex;

    /** Every write of the store: one atomic batch per operation, synced. */
    void CommitBatch(CDBBatch& batch)
    {
        if (m_batch_observer) m_batch_observer(batch);
        WriteBatch(batch, /*sync=*/true);
    }

private:
    BatchObserver m_batch_observer;
};

/** Puts a newly opened store into its process-wide handle, then destroys the one it replaces. */
template <typename Store>
void InstallStore(std::unique_ptr<Store>& handle, std::unique_ptr<Store> store)
{
    std::unique_ptr<Store> previous{std::exchange(handle, std::move(store))};
    previous.reset();
}

#endif // ZELTAR_ISOSTOREDB_H
