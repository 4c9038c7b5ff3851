// The site index: per owner (the key hash an anchoring transaction's input 0 spends from), the
// newest IPFS anchor seen in connected blocks, in the LevelDB database "zltsiteidx". Block
// connection writes it (one batch per block, after the block's undo data); the site RPCs, the
// metrics RPC and the pin service read it through GetZltSiteDB from any thread, without a lock.
// The index only grows: disconnection leaves it unchanged and nothing rebuilds it.
#ifndef ZELTAR_ZLTSITEIDX_H
#define ZELTAR_ZLTSITEIDX_H

#include <addresstype.h>
#include <dbwrapper.h>
#include <otp.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/source_location.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CCoinsViewCache;
class Chainstate;
class CTransaction;
class PreparedBlockUpdates;

/** What a record's CID is and where its txid comes from. */
enum ZltSiteVariant : uint8_t {
    /** A zlt1 coinbase commitment (txid of the named anchor) or a zltS site anchor (its carrier). */
    ZLT_SITE_PUBLIC = 1,
    /** A zlt2 coinbase commitment: pad-encrypted CID, txid of the named anchor. */
    ZLT_SITE_COINBASE_ENCRYPTED = 2,
    /** A zlt3 commitment: pad-encrypted CID, txid of its carrier. */
    ZLT_SITE_TX_ENCRYPTED = 3,
    /** A zltP private site anchor. */
    ZLT_SITE_PRIVATE = 4,
};

struct CZltSiteRecord {
    uint160 owner;
    /** Stored byte order, the reverse of the hex text. */
    uint256 txid;
    int32_t height{0};
    /** The time field of the carrying block's header. */
    int64_t timestamp{0};
    /** Plain CID bytes for variants 1 and 4, pad-encrypted for 2 and 3. */
    std::vector<unsigned char> cid;
    uint8_t variant{0};
    /** Zero unless the CID is encrypted. */
    otp::PadID pad_id{};

    SERIALIZE_METHODS(CZltSiteRecord, obj) { READWRITE(obj.owner, obj.txid, obj.height, obj.timestamp, obj.cid, obj.variant, obj.pad_id); }

    friend bool operator==(const CZltSiteRecord&, const CZltSiteRecord&) = default;
};

/** A zltS or zltP output: OP_RETURN and one push of 38 to 48 bytes. */
struct SiteAnchor {
    /** 34 to 44 bytes, not checked to be a CID. */
    std::vector<unsigned char> cid;
    bool is_private{false};
};

/** A block's share of the index, read before its coins are applied; nothing is written until committed. */
struct ZltSiteBlockUpdate {
    /** Candidates in step order, then the height written as "META:built_through". */
    std::vector<CZltSiteRecord> candidates;
    int height{0};

    /** A log line, formatted when found, written only when the block commits. */
    struct PendingLogLine {
        SourceLocation source_loc;
        std::string message;
    };
    std::vector<PendingLogLine> log_lines;
};

class CZltSiteDB
{
public:
    /** Opens (or creates) the database without wiping or obfuscation; LevelDB failures throw dbwrapper_error. */
    CZltSiteDB(const fs::path& path, size_t cache_size, bool memory_only);

    /** Nothing when absent or unreadable. */
    std::optional<CZltSiteRecord> Get(const uint160& owner) const;
    /** Newest wins: a higher height, or the same height with a greater txid (memcmp of stored bytes); true when written. */
    bool PutIfNewer(const uint160& owner, const CZltSiteRecord& record);
    /** True when the record existed and was deleted. */
    bool Erase(const uint160& owner);
    /**
     * Calls the callback for each readable record in ascending owner order, skipping unreadable
     * values and ending at the first key outside the records; false only when the callback stopped it.
     */
    bool ForEach(const std::function<bool(const uint160& owner, const CZltSiteRecord& record)>& callback) const;

    /** The height of the last indexed block; 0 when never written or unreadable. */
    int GetBuiltThrough() const;
    void SetBuiltThrough(int height);

    /** The candidates that win against the stored records, and the height, in one batch; then the log lines and the gauge. */
    void CommitBlock(const ZltSiteBlockUpdate& update);

    /** Stub kept for callers that expect it: the index is never rebuilt from stored blocks. */
    void RebuildFromChain(const Chainstate& chainstate);

    /** One synced empty write, before the store is closed. */
    void Sync() { m_db.Sync(); }
    uint64_t SyncWriteCount() const { return m_db.SyncWriteCount(); }

    /** Sees each batch just before it is written; a throw stands for a failed write. */
    using BatchObserver = std::function<void(const CDBBatch&)>;
    void SetBatchObserverForTesting(BatchObserver observer) { m_batch_observer = std::move(observer); }

private:
    // Mutable because LevelDB iterators are created through a non-const call; a walk changes nothing.
    mutable CDBWrapper m_db;
    BatchObserver m_batch_observer;

    void WriteBatch(CDBBatch& batch);
};

/** The owner of a transaction: the 20 bytes of the P2PKH or P2WPKH coin that input 0 spends. */
std::optional<uint160> GetSiteOwner(const CTransaction& tx, const CCoinsViewCache& view);
/** The key hash of a P2PKH or P2WPKH destination, the only owners the index keeps; nothing for any other. */
std::optional<uint160> SingleKeyHash(const CTxDestination& destination);

/** The first zltP or zltS output of the transaction. */
std::optional<SiteAnchor> ParseSiteAnchor(const CTransaction& tx);

/** The block's candidates (zlt1, zlt2, zlt3, then site anchors), read on the view before its coins are applied. */
ZltSiteBlockUpdate CollectZltSiteIndexUpdate(const CBlock& block, int height, int64_t block_time, const CCoinsViewCache& view);

/** The block-connection share of the open index; null when the index is not open. */
std::unique_ptr<PreparedBlockUpdates> PrepareZltSiteIndexUpdate(const CBlock& block, int height, int64_t block_time, const CCoinsViewCache& view);

/** Collects and commits at once. */
void UpdateZltSiteIndexForBlock(const CBlock& block, int height, int64_t block_time, const CCoinsViewCache& view, CZltSiteDB& db);

/** The index opened at start-up; empty until OpenZltSiteIndex ran. Tests reset it to close the index. */
extern std::unique_ptr<CZltSiteDB> g_zlt_site_db;

/** Opens datadir / "zltsiteidx" with a 1 MiB cache and installs it, closing the index it replaces. Start-up only. */
void OpenZltSiteIndex(const fs::path& datadir);

/** Null before OpenZltSiteIndex. */
CZltSiteDB* GetZltSiteDB();

/** Empties the holder, closing the index; for tests that must not leave it pointing at a removed directory. */
void CloseZltSiteIndexForTesting();

#endif // ZELTAR_ZLTSITEIDX_H
