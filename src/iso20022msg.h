// The node-local store of ISO 20022 payment-message records ("iso20022msg"): records by UETR,
// their secondary index entries, the anchors of committed CIDs and per-UETR transaction chains.
// Used by block connection, start-up and the ISO 20022 RPCs through the process-wide handle.
// Thread-safe: single reads go straight to LevelDB; every read-modify-write holds the store's
// mutex, and every operation writes all its entries in one synced batch.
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
#include <string>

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

    /** Sees each batch just before it is written; a throw stands for a failed write. Set before use. */
    using BatchObserver = std::function<void(const CDBBatch&)>;
    void SetBatchObserverForTesting(BatchObserver observer) { m_batch_observer = std::move(observer); }

private:
    /** Held across every read-modify-write, so two callers never act on one stale read. */
    std::mutex m_record_mutex;
    BatchObserver m_batch_observer;

    void WriteIndexes(CDBBatch& batch, const CISO20022Message& msg) const;
    void EraseIndexes(CDBBatch& batch, const CISO20022Message& msg) const;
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
