// The pending-pin tracker: encrypted IPFS commitments whose pad this node does not hold yet, and
// public (zlt1) commitments whose pin the daemon did not take, keyed by (pad id, source txid),
// bounded, and rewritten as a whole to "ipfs_pintracker.dat" after every change. Used by the pin
// service (registration, retries) and the pad import and listing RPCs.
// Thread-safe: one mutex guards the map and every file write; reads return copies.
#ifndef ZELTAR_IPFSPINTRACKER_H
#define ZELTAR_IPFSPINTRACKER_H

#include <ipfsstorefile.h>
#include <otp.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

inline constexpr size_t DEFAULT_IPFS_PIN_TRACKER_MAX{10000};

/** source_kind values. A zlt1 entry's pad id is all zero and its encrypted_cid holds the CID bytes
 *  in the clear: the pin is retried by the catch-up, never drained by a pad import. */
inline constexpr uint8_t PENDING_PIN_ZLT2{0};
inline constexpr uint8_t PENDING_PIN_ZLT3{1};
inline constexpr uint8_t PENDING_PIN_ZLT1{2};

/** "zlt1", "zlt2" or "zlt3" (every other value). */
const char* PendingPinSourceName(uint8_t source_kind);

struct CIPFSPendingPin {
    otp::PadID pad_id{};
    /** Exactly as the commitment carries it. */
    std::vector<unsigned char> encrypted_cid;
    /** PENDING_PIN_ZLT2: a zlt2 coinbase anchor; PENDING_PIN_ZLT1: a zlt1 coinbase anchor; any other value: a zlt3 transaction. */
    uint8_t source_kind{0};
    uint256 source_txid;
    int32_t first_seen_height{0};
    int64_t first_seen_at{0};

    SERIALIZE_METHODS(CIPFSPendingPin, obj) { READWRITE(obj.pad_id, obj.encrypted_cid, obj.source_kind, obj.source_txid, obj.first_seen_height, obj.first_seen_at); }
    friend bool operator==(const CIPFSPendingPin&, const CIPFSPendingPin&) = default;
};

class CIPFSPinTracker
{
public:
    /** Loads datadir / "ipfs_pintracker.dat"; a missing or unreadable file gives an empty tracker,
     *  and an unreadable one is never written (see UnreadableFileError). A readable or missing
     *  file's stale temporary files are removed. */
    CIPFSPinTracker(const fs::path& datadir, size_t max_entries);

    /** Set when the file failed its checks: the start-up error naming it. */
    std::optional<bilingual_str> UnreadableFileError() const;

    /** False for a key already held (silently), at the limit (logged) or when the file cannot be written. */
    bool RegisterPending(const CIPFSPendingPin& pin);
    /** Every encrypted entry of the pad id in key order; they stay removed even when the file cannot be written. */
    std::vector<CIPFSPendingPin> DrainByPadID(const otp::PadID& pad_id);
    /** Removes the entry of the pin's key; false when absent or the file cannot be written (then kept). */
    bool Remove(const CIPFSPendingPin& pin);
    std::vector<CIPFSPendingPin> ListPending() const;
    size_t Size() const;
    size_t MaxEntries() const { return m_max_entries; }
    bool Save();
    bool Load();

private:
    using Key = std::pair<otp::PadID, uint256>;

    mutable std::mutex m_mutex;
    IPFSStoreFile m_file;
    std::map<Key, CIPFSPendingPin> m_pending;
    const size_t m_max_entries;

    bool SaveUnlocked();
};

/** The tracker opened at start-up; empty until OpenIPFSPinTracker ran. */
extern std::unique_ptr<CIPFSPinTracker> g_ipfs_pin_tracker;

/** Opens the tracker of datadir and installs it, destroying the one it replaces. Start-up only. A file
 *  that failed its checks installs nothing (the holder is left empty) and gives the error naming it. */
util::Result<void> OpenIPFSPinTracker(const fs::path& datadir, size_t max_entries);
/** Null before OpenIPFSPinTracker. */
CIPFSPinTracker* GetIPFSPinTracker();

#endif // ZELTAR_IPFSPINTRACKER_H
