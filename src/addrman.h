// The address manager: the node's memory of peer addresses, in a new table (heard of) and a tried
// table (once connected), placed by keyed hashes so that one source or network group reaches only a
// small part of each. Used by the outbound connection logic, address relay, DNS seeding and RPCs.
// Thread-safe: every public operation takes the one internal mutex and is atomic for other threads.
#ifndef ZELTAR_ADDRMAN_H
#define ZELTAR_ADDRMAN_H

#include <netaddress.h>
#include <protocol.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrInfo;
class AddrManImpl;
class NetGroupManager;

/** Entry id; -1 marks an empty table slot. Ids are never reused while the manager lives. */
using nid_type = int64_t;

/** Where an entry sits: the table, its reference count (1 for tried), a bucket and a position. */
struct EntryLocation {
    bool in_tried{false};
    int ref_count{0};
    int bucket{0};
    int position{0};

    friend bool operator==(const EntryLocation&, const EntryLocation&) = default;
};

/** A payload that declares itself too new to read; the file layer backs such a file up and starts afresh. */
class InvalidAddrManVersionError : public std::ios_base::failure
{
    std::runtime_error m_text; // what() gives the bare text, as StreamError does

public:
    explicit InvalidAddrManVersionError(const std::string& text) : std::ios_base::failure(text, std::io_errc::stream), m_text(text) {}
    const char* what() const noexcept override { return m_text.what(); }
};

class AddrMan
{
public:
    /** check_ratio: run the consistency check on 1 in this many operations; 0 = never. */
    AddrMan(const NetGroupManager& netgroup, bool deterministic, int32_t check_ratio);
    ~AddrMan();
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** True when at least one address took a new-table slot. time_penalty lowers the stored times. */
    bool Add(const std::vector<CAddress>& addresses, const CNetAddr& source, std::chrono::seconds time_penalty = std::chrono::seconds{0});
    /** A successful outbound connection; moves the entry to tried (test-before-evict). */
    bool Good(const CService& service, int64_t time);
    void MarkAttempt(const CService& service, bool count_failure, int64_t time);
    void MarkConnected(const CService& service, int64_t time);
    void UpdateServices(const CService& service, uint64_t services);

    /** Settles the collisions that Good parked. */
    void ResolveCollisions();
    /** The tried entry that a pending collision would evict, with its last attempt time. */
    std::pair<CAddress, int64_t> SelectCollisionToTest();
    /** An address for the next outbound connection and its last attempt time; networks empty = any. */
    std::pair<CAddress, int64_t> Select(bool new_only = false, const std::unordered_set<Network>& networks = {});
    /** A random sample for address replies; 0 for max_addresses or max_pct means no limit. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered = true);
    std::vector<std::pair<AddrInfo, EntryLocation>> ListEntries(bool from_tried);
    std::optional<EntryLocation> LocateEntry(const CService& service);
    /** in_new: true counts new entries, false tried ones, none both. */
    size_t Count(std::optional<Network> network = std::nullopt, std::optional<bool> in_new = std::nullopt);

    /**
     * The whole state as stored in the address file. Unserialize needs a freshly made manager and
     * raises std::ios_base::failure (InvalidAddrManVersionError for a too-new payload); a failed
     * read leaves the manager partly filled, to be discarded. Instantiated for the file and
     * in-memory streams, plain and hashing.
     */
    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);

private:
    friend class AddrManTestAccess;
    const std::unique_ptr<AddrManImpl> m_impl;
};

#endif // ZELTAR_ADDRMAN_H
