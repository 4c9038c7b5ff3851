// The node-local store of ISO 20022 payment-message records ("iso20022msg"): records by UETR,
// their secondary index entries, the anchors of committed CIDs and per-UETR transaction chains,
// with the listings and the anchoring of a connected block's commitments.
// Used by block connection, start-up and the ISO 20022 RPCs through the process-wide handle.
// Thread-safe: single reads and scans go straight to LevelDB; every read-modify-write holds the
// store's mutex, and every operation (a whole block's anchoring included) writes all its entries
// in one synced batch. Keeps one thing in memory: which records carry each CID.
#ifndef ZELTAR_ISO20022MSG_H
#define ZELTAR_ISO20022MSG_H

#include <dbwrapper.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

/** One submitted payment message; the fields are stored in declaration order. */
class CISO20022Message
{
public:
    /** The transaction that committed ipfs_cid; all zero until anchored. */
    uint256 anchor_txid;
    /** SHA-256 of the XML as the submitter gave it; never computed or checked here. */
    uint256 msg_hash;
    std::string uetr;
    /** 1 pacs.008, 2 pacs.009, 3 camt.053, 4 pain.001. */
    uint8_t msg_type{0};
    std::string sender_lei;
    std::string receiver_lei;
    std::string currency;
    /** In the smallest unit; not validated. */
    int64_t amount{0};
    std::string ipfs_cid;
    /** 0 pending, 1 settled, 2 rejected, 3 returned. */
    uint8_t status{0};
    /** Of the anchoring block; 0 until anchored. */
    int32_t height{0};
    /** Header time of the anchoring block; 0 until anchored. */
    int64_t timestamp{0};
    std::string status_details;

    SERIALIZE_METHODS(CISO20022Message, obj)
    {
        READWRITE(obj.anchor_txid, obj.msg_hash, obj.uetr, obj.msg_type, obj.sender_lei, obj.receiver_lei,
                  obj.currency, obj.amount, obj.ipfs_cid, obj.status, obj.height, obj.timestamp, obj.status_details);
    }

    friend bool operator==(const CISO20022Message&, const CISO20022Message&) = default;
};

/** Where a CID was committed: 76 bytes under its 'P' key. */
class CISO20022Anchor
{
public:
    uint256 txid;
    uint256 block_hash;
    int32_t height{0};
    int64_t time{0};

    SERIALIZE_METHODS(CISO20022Anchor, obj) { READWRITE(obj.txid, obj.block_hash, obj.height, obj.time); }

    friend bool operator==(const CISO20022Anchor&, const CISO20022Anchor&) = default;
};

/** Database cache of the process-wide store. */
static constexpr size_t ISO20022MSG_DB_CACHE_SIZE{1 << 20};
static constexpr size_t ISO20022_MAX_STATUS_DETAILS{256};
static constexpr size_t ISO20022_MAX_IPFS_CID{64};
static constexpr uint8_t ISO20022_MAX_STATUS{3};
/** The iso1 flag of a commitment that updates a message: its transaction joins the message chains. */

/** One transaction's iso1 output in a block being connected, in block order. */
struct ISO20022BlockCommitment {
    uint256 txid;
    /** The parser's reject token; when set the transaction anchors nothing and the fields below are unused. */
    std::string parse_error;
    /** Only logged, never compared with the records' type. */
    uint8_t msg_type{0};
    uint8_t flags{0};
    /** The committed CID in its canonical text form; records match it byte for byte. */
    std::string cid;
};

class CISO20022MsgDB : public CDBWrapper
{
public:
    /** Opens (or creates) the database unobfuscated; LevelDB failures throw dbwrapper_error. */
    CISO20022MsgDB(const fs::path& path, size_t cache_size, bool in_memory);

    /** Validates and stores a new record with its index entries; never overwrites one. */
    bool StoreMessage(const CISO20022Message& msg);
    /** Nothing when absent or undecodable; the UETR is not validated. */
    std::optional<CISO20022Message> GetMessage(const std::string& uetr) const;
    /** Replaces status and details; any status may follow any other. */
    bool UpdateStatus(const std::string& uetr, uint8_t status, const std::string& details);
    /** Erases the record and its index entries; its chain and its CID's anchor stay. */
    bool RemoveMessage(const std::string& uetr);
    std::optional<CISO20022Anchor> GetAnchorForCID(const std::string& cid) const;
    /** True when txid is in the UETR's chain afterwards; a corrupt chain is left alone. */
    bool AppendToChain(const std::string& uetr, const uint256& txid);
    void SetBuiltThrough(int32_t height);
    /** 0 when the marker is absent or shorter than four bytes. */
    int32_t GetBuiltThrough() const;

    // Listings walk the records, keep those passing the filter, order them newest anchor first
    // (unanchored last, equal times in no set order), then drop `offset` and keep `limit` (0: all).
    // Undecodable records are skipped.
    std::vector<CISO20022Message> ListMessages(size_t limit, size_t offset);
    std::vector<CISO20022Message> ListMessagesByType(uint8_t msg_type, size_t limit, size_t offset);
    /** An empty LEI keeps the records without a sender. */
    std::vector<CISO20022Message> ListMessagesBySender(const std::string& lei, size_t limit, size_t offset);
    /** An empty LEI keeps the records without a receiver. */
    std::vector<CISO20022Message> ListMessagesByReceiver(const std::string& lei, size_t limit, size_t offset);
    /** Record keys, undecodable values included. */
    size_t CountMessages();
    /** For each chain txid in append order, the first record (key order) it anchors; txids anchoring none are skipped. */
    std::vector<CISO20022Message> GetMessageChain(const std::string& uetr);
    /** The first record in key order anchored by the transaction. */
    std::optional<CISO20022Message> FindMessageByAnchorTxid(const uint256& txid);

    /** True for a block hash that is an ancestor of the block being connected; an empty one answers false. */
    using InChainFn = std::function<bool(const uint256& block_hash)>;
    /**
     * Anchors the CID and relinks every record carrying it; the number relinked. The current anchor
     * is kept (and 0 returned) only when another transaction set it in a block in_chain accepts.
     */
    size_t RecordAnchor(const std::string& cid, const CISO20022Anchor& anchor, const InChainFn& in_chain);
    /** UETRs of the records whose ipfs_cid is exactly the text, in key order; from memory, no read. */
    std::vector<std::string> FindUETRsByCID(const std::string& cid) const;
    /** The same answer from a walk over the stored records. */
    std::vector<std::string> ScanUETRsByCID(const std::string& cid);
    /**
     * Anchors each commitment of a connected block (parse errors only logged) and appends update
     * commitments that linked records to their chains. Holds the lock for the whole block; later
     * commitments read what earlier ones wrote; everything lands in one synced batch, or nothing.
     */
    void UpdateISO20022IndexForBlock(const uint256& block_hash, int32_t height, int64_t time,
                                     const std::vector<ISO20022BlockCommitment>& commitments, const InChainFn& in_chain);

    /** Calls handle on every decodable record in key order until it returns false. */
    void ForEachMessage(const std::function<bool(const CISO20022Message&)>& handle);
    /** The records `keep` accepts, newest anchor first (unanchored last), then offset, then limit (0: all). */
    std::vector<CISO20022Message> ListFiltered(const std::function<bool(const CISO20022Message&)>& keep, size_t limit, size_t offset);

    /** Sees each batch just before it is written; a throw stands for a failed write. Set before use. */
    using BatchObserver = std::function<void(const CDBBatch&)>;
    void SetBatchObserverForTesting(BatchObserver observer) { m_batch_observer = std::move(observer); }
    /** Makes anchoring find a CID's records by walking them, as without the in-memory map (for comparison). */
    void SetCIDLookupByScanForTesting(bool by_scan) { m_cid_lookup_by_scan = by_scan; }

private:
    /** An operation's writes: batched, and readable by its later steps before the batch is written. */
    struct PendingWrites;
    /** Orders UETRs as their record keys sort. */
    struct RecordKeyLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    /** Held across every read-modify-write, so two callers never act on one stale read; also guards m_uetrs_by_cid. */
    mutable std::mutex m_record_mutex;
    BatchObserver m_batch_observer;
    /** CID text to the UETRs of the decodable records carrying it; built at opening, kept by StoreMessage and RemoveMessage. */
    std::unordered_map<std::string, std::set<std::string, RecordKeyLess>> m_uetrs_by_cid;
    bool m_cid_lookup_by_scan{false};

    void WriteIndexes(CDBBatch& batch, const CISO20022Message& msg) const;
    void EraseIndexes(CDBBatch& batch, const CISO20022Message& msg) const;
    std::vector<std::string> FindUETRsByCIDLocked(const std::string& cid);
    /** The map's answer for the CID; the caller holds the mutex. */
    std::vector<std::string> CarriersOf(const std::string& cid) const;
    std::optional<CISO20022Message> ReadMessage(const PendingWrites& pending, const std::string& uetr) const;
    /** The UETRs whose records took the anchor; empty when the current anchor stands. */
    std::vector<std::string> RecordAnchorLocked(PendingWrites& pending, const std::string& cid, const CISO20022Anchor& anchor, const InChainFn& in_chain);
    bool AppendToChainLocked(PendingWrites& pending, const std::string& uetr, const uint256& txid);
    /** Every write of the store: one atomic batch per operation, synced. */
    void CommitBatch(CDBBatch& batch);
};

/** The store opened at start-up; empty until InitISO20022MsgDB ran. */
extern std::unique_ptr<CISO20022MsgDB> g_iso20022msg_db;

/**
 * Opens "iso20022msg" under the network data directory with a 1 MiB cache, installs it, then
 * destroys the previous store. A failure to open throws and leaves the handle as it was.
 */
void InitISO20022MsgDB(const fs::path& net_data_dir, bool in_memory);

/** The installed store, or null; takes no lock (written only during start-up). */
CISO20022MsgDB* GetISO20022MsgDB();

#endif // ZELTAR_ISO20022MSG_H
