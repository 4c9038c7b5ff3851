#include <txdb.h>

#include <logging.h>
#include <logging/timer.h>
#include <random.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>

#include <chrono>
#include <string>
#include <utility>

#include <unistd.h>

namespace {
// Record prefixes. A consistent database has 'B' and no 'H'; one in the middle of a flush has 'H'
// and no 'B'; a new one has neither.
constexpr uint8_t DB_COIN{'C'};
constexpr uint8_t DB_BEST_BLOCK{'B'};
constexpr uint8_t DB_HEAD_BLOCKS{'H'};
/** Records of the older per-transaction format start with this byte; they are never written. */
constexpr uint8_t DB_LEGACY_COINS{'c'};

const std::string INCONSISTENT_STATE_TEXT{
    "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. You will need to "
    "restart zeltard with the -reindex-chainstate or -reindex configuration option."};

/** The key of a coin record: 'C', the transaction id, the output index as a VarInt. */
template <typename OutPointPtr>
struct CoinEntry {
    uint8_t key{DB_COIN};
    OutPointPtr outpoint;

    explicit CoinEntry(OutPointPtr outpoint_in) : outpoint{outpoint_in} {}

    SERIALIZE_METHODS(CoinEntry, obj) { READWRITE(obj.key, obj.outpoint->hash, VARINT(obj.outpoint->n)); }
};

/** Ends the process now, as a power cut would, with probability 1/crash_ratio. */
void MaybeSimulateCrash(int crash_ratio)
{
    // One generator for the process, made on first use; its state is wiped at exit.
    static FastRandomContext rng;
    if (rng.Below(crash_ratio) != 0) return;
    LogError("Simulating a crash. Goodbye.");
    // No destructors, no atexit handlers, no stdio flush: nothing may tidy the database up.
    _exit(0);
}

double InMiB(size_t bytes)
{
    return static_cast<double>(bytes) * (1.0 / 1'048'576);
}

/** A walk over the coin records in key order; ends at the first key that is not one. */
class CCoinsViewDBCursor final : public CCoinsViewCursor
{
public:
    /** Starts at the first coin record, if any; from there the walk follows one rule. */
    CCoinsViewDBCursor(std::unique_ptr<CDBIterator> iterator, const uint256& best_block)
        : CCoinsViewCursor{best_block}, m_iterator{std::move(iterator)}
    {
        m_iterator->Seek(DB_COIN);
        CacheKey();
    }

    bool GetKey(COutPoint& key) const override
    {
        if (m_prefix != DB_COIN) return false;
        key = m_outpoint;
        return true;
    }

    bool GetValue(Coin& coin) const override { return m_iterator->GetValue(coin); }

    bool Valid() const override { return m_prefix == DB_COIN; }

    void Next() override
    {
        // Past the last entry there is nowhere to go (LevelDB forbids moving an iterator that stands on none).
        if (!m_iterator->Valid()) return;
        m_iterator->Next();
        CacheKey();
    }

private:
    const std::unique_ptr<CDBIterator> m_iterator;
    uint8_t m_prefix{0};
    COutPoint m_outpoint;

    /** Reads the key the iterator stands on; no entry or a key that does not decode ends the walk. */
    void CacheKey()
    {
        CoinEntry<COutPoint*> entry{&m_outpoint};
        m_prefix = m_iterator->Valid() && m_iterator->GetKey(entry) ? entry.key : 0;
    }
};
} // namespace

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsDBOptions options)
    : m_db_params{std::move(db_params)}, m_options{options}, m_db{std::make_unique<CDBWrapper>(m_db_params)}
{
}

CDBWrapper& CCoinsViewDB::DB() const
{
    if (!m_db) throw dbwrapper_error{"The coins database is closed: reopening it failed"};
    return *m_db;
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    std::optional<Coin> coin{DB().ReadIfPresent<CoinEntry<const COutPoint*>, Coin>(CoinEntry{&outpoint})};
    // Spent coins are erased, never stored; one read back means the record is damaged.
    if (coin && coin->IsSpent()) {
        LogError("Spent coin stored for %s", outpoint.ToString());
        throw dbwrapper_error{"Spent coin stored in the coins database"};
    }
    return coin;
}

std::optional<Coin> CCoinsViewDB::PeekCoin(const COutPoint& outpoint) const
{
    return GetCoin(outpoint);
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    return DB().Exists(CoinEntry{&outpoint});
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    return DB().ReadIfPresent<uint8_t, uint256>(DB_BEST_BLOCK).value_or(uint256{});
}

std::vector<uint256> CCoinsViewDB::GetHeadBlockHashes() const
{
    return DB().ReadIfPresent<uint8_t, std::vector<uint256>>(DB_HEAD_BLOCKS).value_or(std::vector<uint256>{});
}

uint256 CCoinsViewDB::FlushStartingPoint(const uint256& new_tip) const
{
    const uint256 best_block{GetBestBlock()};
    if (!best_block.IsNull()) return best_block;
    const std::vector<uint256> heads{GetHeadBlockHashes()};
    if (heads.size() != 2) return best_block;
    if (heads[0] != new_tip) {
        LogError("%s\n", INCONSISTENT_STATE_TEXT);
        throw dbwrapper_error{INCONSISTENT_STATE_TEXT};
    }
    // A repeated flush toward the same tip keeps naming the first starting point.
    return heads[1];
}

void CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& block_hash)
{
    Assert(!block_hash.IsNull());
    CDBWrapper& db{DB()};
    CDBBatch batch{db};
    const uint64_t dirty_count{cursor.DirtyCount()};
    const size_t total_count{cursor.TotalCount()};
    const uint256 old_tip{FlushStartingPoint(block_hash)};

    if (dirty_count > LARGE_FLUSH_ENTRIES) {
        LogWarning("Flushing large (%d entries) UTXO set to disk, it may take several minutes", dirty_count);
    }
    KXLog::Timer<std::chrono::milliseconds> timer{
        "BatchWrite", tinyformat::FormatToString("write coins cache to disk (%d out of %d cached coins)", dirty_count, total_count),
        KXLog::BENCH, /*message_on_completion=*/true};

    // From the first batch written until the last, the database says it is in transition.
    batch.Erase(DB_BEST_BLOCK);
    batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{block_hash, old_tip});

    uint64_t visited{0};
    for (CoinsCachePair* it{cursor.Begin()}; it != cursor.End();) {
        if (it->second.IsDirty()) {
            const CoinEntry entry{&it->first};
            if (it->second.coin.IsSpent()) {
                batch.Erase(entry);
            } else {
                batch.Write(entry, it->second.coin);
            }
        }
        ++visited;
        it = cursor.AdvanceAndMaybeErase(*it);
        if (batch.ApproximateSize() > m_options.max_batch_bytes) {
            LogDebug(KXLog::COINDB, "Writing partial batch of %.2f MiB\n", InMiB(batch.ApproximateSize()));
            db.WriteBatch(batch);
            batch.Clear();
            if (m_options.crash_ratio > 0) MaybeSimulateCrash(m_options.crash_ratio);
        }
    }

    batch.Erase(DB_HEAD_BLOCKS);
    batch.Write(DB_BEST_BLOCK, block_hash);
    LogDebug(KXLog::COINDB, "Writing final batch of %.2f MiB\n", InMiB(batch.ApproximateSize()));
    db.WriteBatch(batch, m_sync_final_batch);
    LogDebug(KXLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n",
             static_cast<uint32_t>(dirty_count), static_cast<uint32_t>(visited));
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::NewCursor() const
{
    const uint256 best_block{GetBestBlock()};
    return std::make_unique<CCoinsViewDBCursor>(std::unique_ptr<CDBIterator>{DB().NewIterator()}, best_block);
}

size_t CCoinsViewDB::EstimateDiskSize() const
{
    // Coins written since LevelDB last made a table sit only in its log; on a young or small set that
    // is all of them. The log holds this database's few other records too, a negligible share.
    return DB().EstimateSize(DB_COIN, static_cast<uint8_t>(DB_COIN + 1)) + DB().LogFileBytes();
}

bool CCoinsViewDB::HasLegacyCoinRecords() const
{
    const std::unique_ptr<CDBIterator> iterator{DB().NewIterator()};
    // Any key at or after the first possible legacy record counts, whatever its first byte.
    iterator->Seek(std::make_pair(DB_LEGACY_COINS, uint256{}));
    return iterator->Valid();
}

void CCoinsViewDB::ResizeDBCache(size_t new_cache_size)
{
    // Reopening a database that lives only in memory would lose it.
    if (m_db_params.in_memory) return;
    // LevelDB allows one handle per directory: the old one must be closed before the new one opens.
    m_db.reset();
    m_db_params.cache_size = new_cache_size;
    m_db_params.wipe_existing = false;
    m_db = std::make_unique<CDBWrapper>(m_db_params);
}
