// The coins database: the unspent outputs of one chain state in its "chainstate" LevelDB database,
// the bottom layer under the coins cache. A flush marks the database as in transition until its
// last batch lands, so a crash in the middle is recognised at the next start. Owned by its chain
// state; it takes no lock, so the owner serialises every call (cursors included).
#ifndef ZELTAR_TXDB_H
#define ZELTAR_TXDB_H

#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

/** Flushes write their batch as soon as it grows beyond this many bytes. */
static constexpr size_t DEFAULT_DB_BATCH_SIZE{32 << 20};
/** Above this many dirty entries a flush warns that it will take a while. */
static constexpr uint64_t LARGE_FLUSH_ENTRIES{10'000'000};

struct CoinsDBOptions {
    size_t max_batch_bytes{DEFAULT_DB_BATCH_SIZE};
    /** When positive, each partial batch ends the process with probability 1/crash_ratio (a test aid). */
    int crash_ratio{0};
};

class CCoinsViewDB : public CCoinsView
{
public:
    /** Opens the database; the parameters are kept for ResizeDBCache. */
    CCoinsViewDB(DBParams db_params, CoinsDBOptions options);

    CCoinsViewDB(const CCoinsViewDB&) = delete;
    CCoinsViewDB& operator=(const CCoinsViewDB&) = delete;

    // Every operation throws dbwrapper_error on a LevelDB failure, on a record that is present but
    // does not decode, and after a failed ResizeDBCache.

    /** None when the record is absent. */
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    std::optional<Coin> PeekCoin(const COutPoint& outpoint) const override;
    /** Existence only: the value is never decoded. */
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** Null when the record is absent: a new database, or one in the middle of a flush. */
    uint256 GetBestBlock() const override;
    /** [tip being flushed to, tip flushed from] while a flush is unfinished; empty otherwise. */
    std::vector<uint256> GetHeadBlockHashes() const override;
    /**
     * Writes the cursor's entries in batches of at most max_batch_bytes plus one entry, then makes
     * block_hash the best block. Refuses (dbwrapper_error, nothing written, cursor not moved) a
     * database left in the middle of a flush toward another tip.
     */
    void BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash) override;
    /**
     * A walk over every coin in key order, seeing the database as it was when made and carrying
     * the best block of that moment. Destroy it before ResizeDBCache or the view.
     */
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;
    /** The coin records' size on disk: LevelDB's table estimate plus its write-ahead logs. */
    size_t EstimateDiskSize() const override;

    /** Whether the database holds records of the older per-transaction format. */
    bool HasLegacyCoinRecords() const;
    /**
     * Reopens the database with a new cache budget (an in-memory one is left alone). When the
     * reopen fails the error propagates and the view stays closed: every later call throws.
     */
    void ResizeDBCache(size_t new_cache_size);
    /**
     * With sync on, the last batch of each flush reaches stable storage before BatchWrite returns,
     * for a caller that deletes block files right after. Off by default.
     */
    void SetSyncFinalBatch(bool sync) { m_sync_final_batch = sync; }
    bool SyncFinalBatch() const { return m_sync_final_batch; }

protected:
    /** The open database; throws dbwrapper_error when a reopen failed. */
    CDBWrapper& DB() const;

private:
    DBParams m_db_params;
    CoinsDBOptions m_options;
    /** Null only after a failed reopen. */
    std::unique_ptr<CDBWrapper> m_db;
    bool m_sync_final_batch{false};

    /** Where the flush toward new_tip starts from; throws when the database is mid-flush toward another tip. */
    uint256 FlushStartingPoint(const uint256& new_tip) const;
};

#endif // ZELTAR_TXDB_H
