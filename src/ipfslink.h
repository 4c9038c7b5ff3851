// The node's local register of IPFS content attached to transactions: per txid one plain link
// (CID text) and one encrypted link (pad id and encrypted CID bytes), in the LevelDB database
// "ipfslinks". Used by the IPFS link RPCs and the pin service. Any thread may call any member at
// once; stores and removals of one record kind are serialised by that kind's mutex.
#ifndef ZELTAR_IPFSLINK_H
#define ZELTAR_IPFSLINK_H

#include <dbwrapper.h>
#include <otp.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct CIPFSLinkRecord {
    /** Memory order, the same bytes as in the key. */
    uint256 txid;
    /** Exactly as the caller passed it; never re-encoded. */
    std::string cid;
    std::string description;
    /** Seconds since the Unix epoch when stored. */
    int64_t timestamp{0};

    SERIALIZE_METHODS(CIPFSLinkRecord, obj) { READWRITE(obj.txid, obj.cid, obj.description, obj.timestamp); }
};

struct CIPFSEncryptedLinkRecord {
    uint256 txid;
    otp::PadID pad_id{};
    /** The CID bytes XOR the pad, 34 to 44 bytes; never decrypted here. */
    std::vector<unsigned char> encrypted_cid;
    std::string description;
    int64_t timestamp{0};

    SERIALIZE_METHODS(CIPFSEncryptedLinkRecord, obj) { READWRITE(obj.txid, obj.pad_id, obj.encrypted_cid, obj.description, obj.timestamp); }
};

/** At most 256 bytes of strict UTF-8 without control characters other than tab. */
bool IsValidLinkDescription(const std::string& description);

class CIPFSLinkDB
{
public:
    /** Opens (or creates) the database without wiping or obfuscation; LevelDB failures throw dbwrapper_error. */
    CIPFSLinkDB(const fs::path& path, size_t cache_size, bool memory_only);

    /** False, writing nothing, for a refused CID text or description or an existing plain record. */
    bool StoreLinkForTx(const uint256& txid, const std::string& cid, const std::string& description);
    /** False, writing nothing, for a ciphertext outside 34..44 bytes, a refused description or an existing record. */
    bool StoreEncryptedLinkForTx(const uint256& txid, const otp::PadID& pad_id, const std::vector<unsigned char>& encrypted_cid, const std::string& description);

    /** Nothing for a missing key or a value that does not decode. */
    std::optional<CIPFSLinkRecord> GetLinkForTx(const uint256& txid) const;
    std::optional<CIPFSEncryptedLinkRecord> GetEncryptedLinkForTx(const uint256& txid) const;

    /** True when a record of that kind existed; its value is neither read nor checked. */
    bool RemoveLinkForTx(const uint256& txid);
    bool RemoveEncryptedLinkForTx(const uint256& txid);

    /** One page of every decodable record of the kind, newest first; a limit of 0 means all. */
    std::vector<CIPFSLinkRecord> ListLinks(uint64_t limit, uint64_t offset) const;
    std::vector<CIPFSEncryptedLinkRecord> ListEncryptedLinks(uint64_t limit, uint64_t offset) const;

    /** One synced empty write, before the store is closed. */
    void Sync() { m_db.Sync(); }
    uint64_t SyncWriteCount() const { return m_db.SyncWriteCount(); }

private:
    // Mutable because LevelDB iterators are created through a non-const call; listing changes nothing.
    mutable CDBWrapper m_db;
    // A store's existence test and its write form one step towards other stores of the same kind.
    std::mutex m_plain_mutex;
    std::mutex m_encrypted_mutex;

    bool RemoveRecord(uint8_t prefix, const uint256& txid, std::mutex& mutex);
};

/** The store opened at start-up; empty until InitIPFSLinkDB ran. */
extern std::unique_ptr<CIPFSLinkDB> g_ipfs_link_db;

/** Opens datadir / "ipfslinks" with a 1 MiB cache and installs it, closing the store it replaces.
 *  Not thread-safe: start-up only. */
void InitIPFSLinkDB(const fs::path& datadir, bool memory_only);

/** Null before InitIPFSLinkDB. */
CIPFSLinkDB* GetIPFSLinkDB();

#endif // ZELTAR_IPFSLINK_H
