// The pad store: the one-time pads that decrypt encrypted IPFS commitments and links, one record
// per txid with a pad-id index, all in memory and rewritten as a whole to "ipfs_pads.dat" (owner
// only) after every change. Used by the IPFS RPCs and the pin service. Thread-safe: one mutex
// guards the maps and every file write; reads return copies.
#ifndef ZELTAR_IPFSPADSTORE_H
#define ZELTAR_IPFSPADSTORE_H

#include <ipfsstorefile.h>
#include <otp.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct IPFSPadRecord {
    otp::PadID pad_id{};
    std::vector<unsigned char> pad;
    uint256 txid;
    std::vector<unsigned char> encrypted_cid;
    std::string description;
    int64_t timestamp{0};

    SERIALIZE_METHODS(IPFSPadRecord, obj) { READWRITE(obj.pad_id, obj.pad, obj.txid, obj.encrypted_cid, obj.description, obj.timestamp); }
    friend bool operator==(const IPFSPadRecord&, const IPFSPadRecord&) = default;
};

class CIPFSPadStore
{
public:
    /** Loads datadir / "ipfs_pads.dat"; a missing or unreadable file gives an empty store, and an
     *  unreadable one is never written (see UnreadableFileError). A readable or missing file's
     *  stale temporary files are removed. */
    explicit CIPFSPadStore(const fs::path& datadir);

    /** Set when the file failed its checks: the start-up error naming it. */
    std::optional<bilingual_str> UnreadableFileError() const;

    enum class PutResult {
        Stored,
        /** A record for the txid is held already; nothing changed. */
        AlreadyHeld,
        /** The file could not be written; memory is unchanged. */
        NotWritten,
    };
    /** With NotWritten, write_error (when given) is set to why the file could not be written. */
    PutResult Put(const IPFSPadRecord& record, std::string* write_error = nullptr);
    std::optional<IPFSPadRecord> Get(const uint256& txid) const;
    /** The record the pad-id index names: the one put last, after a load the one whose txid sorts last. */
    std::optional<IPFSPadRecord> GetByPadID(const otp::PadID& pad_id) const;
    /** False for an absent txid (nothing written), or when the file cannot be written (memory then unchanged). */
    bool Erase(const uint256& txid);
    std::vector<IPFSPadRecord> List() const;
    bool Save();
    bool Load();

private:
    mutable std::mutex m_mutex;
    IPFSStoreFile m_file;
    std::map<uint256, IPFSPadRecord> m_records;
    std::map<otp::PadID, uint256> m_by_pad_id;

    util::Result<void> SaveUnlocked();
    void RebuildPadIndex();
    /** The txid of the held record with this pad id that sorts last, if any. */
    std::optional<uint256> LastTxidWithPadID(const otp::PadID& pad_id) const;
};

/** The store opened at start-up; empty until OpenIPFSPadStore ran. */
extern std::unique_ptr<CIPFSPadStore> g_ipfs_pad_store;

/** Opens the store of datadir and installs it, destroying the one it replaces. Start-up only. A file
 *  that failed its checks installs nothing (the holder is left empty) and gives the error naming it. */
util::Result<void> OpenIPFSPadStore(const fs::path& datadir);
/** Null before OpenIPFSPadStore. */
CIPFSPadStore* GetIPFSPadStore();

#endif // ZELTAR_IPFSPADSTORE_H
