// The framework every optional index derives from: a sync thread builds the index from genesis (or
// where it stopped), rewinding what left the active chain, then validation events keep it current;
// progress is committed as a block locator under one key, in the batch of the index's own state.
// Start-up, the "initload" thread and shutdown call Init/StartBackgroundSync/Interrupt/Stop; the
// hooks run on one thread at a time (the sync thread until m_synced, then the event queue); the
// summary and the wait run on any thread. Start-up keeps non-owning pointers in the index list.
#ifndef ZELTAR_INDEX_BASE_H
#define ZELTAR_INDEX_BASE_H

#include <chain.h>
#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <interfaces/types.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class CBlock;
class Chainstate;

/** Least time between two progress lines of the sync thread. */
inline constexpr std::chrono::seconds PROGRESS_LOG_INTERVAL{30};
/** Least time between two commits of the sync thread. */
inline constexpr std::chrono::seconds LOCATOR_COMMIT_INTERVAL{30};

/** Where an index stands; without a best block, height 0 and the genesis hash. */
struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash{};
};

/** The block data an index needs beyond the block itself. */
struct BlockDataOptions {
    /** Undo data of each connected block: its start needs undo data on disk as well as blocks. */
    bool undo_on_append{false};
    bool block_on_remove{false};
    bool undo_on_remove{false};
};

/** The next block to index after `previous` (null: none indexed yet); null at the tip. Caller holds cs_main. */
const CBlockIndex* NextBlockToIndex(const CBlockIndex* previous, const CChain& chain);

/** The locator of a block the chain interface knows. */
CBlockLocator LocatorOfBlock(interfaces::Chain& chain, const uint256& block_hash);

class BaseIndex : public CValidationInterface
{
public:
    /** The database of an index: never obfuscated, so values are stored exactly as serialized. */
    class IndexDB : public CDBWrapper
    {
    public:
        IndexDB(const fs::path& path, size_t n_cache_size, bool f_memory = false, bool f_wipe = false, bool f_obfuscate = false,
                DBOpenOptions options = {});

        /** Empty when the record is absent or does not parse. */
        CBlockLocator ReadLocator() const;
        void WriteLocator(CDBBatch& batch, const CBlockLocator& locator);
    };

    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    /** Interrupts and stops the index before its members go. */
    ~BaseIndex() override;

    // Virtual only so start-up tests can list stand-in indexes; the indexes themselves keep these.
    virtual bool Init();
    /** Throws std::logic_error unless Init succeeded. */
    virtual bool StartBackgroundSync();
    virtual void Interrupt();
    /** Unregisters from the validation signals and joins the sync thread. */
    virtual void Stop();
    virtual IndexSummary GetSummary() const;

    /** False before the sync; else true once the index reflects the tip. Callers do not hold cs_main. */
    bool BlockUntilSyncedToCurrentChain() const;
    const std::string& GetName() const { return m_name; }

    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;

    // Hooks. Each true by default; false from Append/Remove/Commit fails that step.
    virtual bool AllowPrune() const = 0;
    virtual bool CustomInit(const std::optional<interfaces::BlockRef>& block);
    virtual bool CustomAppend(const interfaces::BlockInfo& block);
    virtual bool CustomCommit(CDBBatch& batch);
    virtual bool CustomRemove(const interfaces::BlockInfo& block);
    virtual IndexDB& GetDB() const = 0;
    virtual BlockDataOptions CustomOptions();

protected:
    void SetBestBlock(const CBlockIndex* block);

    /** Stops the node with the formatted text as a fatal internal error; the caller then gives up. */
    template <typename... Args>
    void FatalErrorFormatted(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
    {
        AbortWith(tinyformat::FormatToString(fmt, args...));
    }

    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_synced{false};
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;
    std::unique_ptr<interfaces::Chain> m_chain;
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

private:
    void Sync();
    void SyncSteps();
    bool AppendBlock(const CBlockIndex& block, const CBlock* data);
    bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);
    bool Commit();
    /** The sync thread's commit, made only once the block index holds its best block on disk. */
    void CommitSyncProgress();
    void ConnectBlock(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex);
    void FlushState(const kernel::ChainstateRole& role, const CBlockLocator& locator);
    void AbortWith(const std::string& message);
    /** Reports an exception a hook or the database threw; from then on no hook of this index runs. */
    void AbortOnException(const std::exception& e);

    /** Set after a thrown error was reported: the index must not go on past it. */
    std::atomic<bool> m_failed{false};
};

#endif // ZELTAR_INDEX_BASE_H
