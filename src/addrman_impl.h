// The address manager's inside: the entry record with its placement hashes, the two tables and the
// bookkeeping behind AddrMan. Only the address record, the source, the last success and the attempt
// count of an entry are stored in the address file; the rest is rebuilt on load.
// AddrInfo is a plain value; AddrManImpl guards all its state with m_mutex (a leaf lock).
#ifndef ZELTAR_ADDRMAN_IMPL_H
#define ZELTAR_ADDRMAN_IMPL_H

#include <addrman.h>
#include <netaddress.h>
#include <protocol.h>
#include <random.h>
#include <serialize.h>
#include <uint256.h>
#include <util/hasher.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class NetGroupManager;

inline constexpr int TRIED_TABLE_BUCKETS{256};
inline constexpr int NEW_TABLE_BUCKETS{1024};
inline constexpr int SLOTS_PER_BUCKET{64};
/** Tried buckets that the addresses of one network group can reach. */
inline constexpr int TRIED_SPREAD_PER_GROUP{8};
/** New buckets that the announcements of one source group can reach. */
inline constexpr int NEW_SPREAD_PER_SOURCE_GROUP{64};
/** New-table slots that one entry may occupy at once. */
inline constexpr int MAX_NEW_REFERENCES{8};
/** Seconds: an address not seen for longer is low quality. */
inline constexpr int64_t STALE_HORIZON{30 * 24 * 60 * 60};
/** Counted failures after which a never-successful address is low quality. */
inline constexpr int32_t MAX_RETRIES_WITHOUT_SUCCESS{3};
/** Counted failures after which an address without success in FAILURE_WINDOW is low quality. */
inline constexpr int32_t MAX_RECENT_FAILURES{10};
inline constexpr int64_t FAILURE_WINDOW{7 * 24 * 60 * 60};
/** Size limit of the pending-collision set. */
inline constexpr size_t MAX_TRIED_COLLISIONS{10};
/** Seconds: an old tried entry that succeeded within this window keeps its slot. */
inline constexpr int64_t TRIED_PROTECTION_WINDOW{4 * 60 * 60};
/** Seconds: after this long without the test settling, the new entry wins the collision. */
inline constexpr int64_t COLLISION_TEST_WINDOW{40 * 60};

/** The format byte of the address payload; the reader's rules change at each step. */
enum class AddrFileFormat : uint8_t {
    FORMAT_V0 = 0, // bucket count stored as is, legacy addresses
    FORMAT_V1 = 1, // bucket count stored XOR 2^30
    FORMAT_V2 = 2, // asmap checksum after the bucket lists
    FORMAT_V3 = 3, // addrv2 addresses
    FORMAT_V4 = 4, // read like V3; the one written
};

/** One address-manager entry. Times are seconds since the Unix epoch; 0 = never. */
class AddrInfo : public CAddress
{
public:
    /** Last connection attempt (memory only). */
    int64_t timeLastAttempt{0};
    /** Last attempt that was counted as a failure (memory only). */
    int64_t timeLastCounted{0};
    /** The peer address from which the entry was first learned. */
    CNetAddr srcAddr;
    /** Last successful connection. */
    int64_t timeLastSuccess{0};
    /** Failures counted since the last success. */
    int32_t nAttemptCount{0};
    /** New-table slots that hold this entry. */
    int32_t nRefCount{0};
    /** The entry occupies one tried-table slot. */
    bool fInTried{false};
    /** Index of the entry's id in the random-order vector (memory only). */
    int32_t nRandomIndex{-1};

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& source) : CAddress{addr}, srcAddr{source} {}

    int ComputeTriedBucket(const uint256& key, const NetGroupManager& netgroup) const;
    /** The new bucket for announcements from source. */
    int ComputeNewBucket(const uint256& key, const CNetAddr& source, const NetGroupManager& netgroup) const;
    /** The new bucket for the entry's own source. */
    int ComputeNewBucket(const uint256& key, const NetGroupManager& netgroup) const { return ComputeNewBucket(key, srcAddr, netgroup); }
    int ComputeBucketPosition(const uint256& key, bool is_new, int bucket) const;

    /** Whether the entry may be dropped for a better one. */
    bool IsLowQuality(int64_t now) const;
    /** The relative chance of being chosen for a connection. */
    double GetSelectionChance(int64_t now) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CAddress::Serialize(s);
        const CNetAddr::SerParams source_params{s.template GetParams<CAddress::SerParams>().enc};
        SerParamsStream source_stream{s, source_params};
        srcAddr.Serialize(source_stream);
        ser_writedata64(s, static_cast<uint64_t>(timeLastSuccess));
        ser_writedata32(s, static_cast<uint32_t>(nAttemptCount));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CAddress::Unserialize(s);
        const CNetAddr::SerParams source_params{s.template GetParams<CAddress::SerParams>().enc};
        SerParamsStream source_stream{s, source_params};
        srcAddr.Unserialize(source_stream);
        timeLastSuccess = static_cast<int64_t>(ser_readdata64(s));
        nAttemptCount = static_cast<int32_t>(ser_readdata32(s));
    }
};

/** Entries of one network in each table. */
struct NetworkCounts {
    size_t new_count{0};
    size_t tried_count{0};
};

/** Salted SipHash of network, address bytes and port, for the lookup by service. */
class CServiceHash
{
public:
    CServiceHash();
    size_t operator()(const CService& service) const;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroup, bool deterministic, int32_t check_ratio);
    ~AddrManImpl();
    AddrManImpl(const AddrManImpl&) = delete;
    AddrManImpl& operator=(const AddrManImpl&) = delete;

    bool Add(const std::vector<CAddress>& addresses, const CNetAddr& source, std::chrono::seconds time_penalty);
    bool Good(const CService& service, int64_t time);
    void MarkAttempt(const CService& service, bool count_failure, int64_t time);
    void MarkConnected(const CService& service, int64_t time);
    void UpdateServices(const CService& service, uint64_t services);
    void ResolveCollisions();
    std::pair<CAddress, int64_t> SelectCollisionToTest();
    std::pair<CAddress, int64_t> Select(bool new_only, const std::unordered_set<Network>& networks);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered);
    std::vector<std::pair<AddrInfo, EntryLocation>> ListEntries(bool from_tried);
    std::optional<EntryLocation> LocateEntry(const CService& service);
    size_t Count(std::optional<Network> network, std::optional<bool> in_new);

    template <typename Stream>
    void Serialize(Stream& s) const;
    template <typename Stream>
    void Unserialize(Stream& s);

    /** 0 when every invariant holds, else the negative code of the first that fails. Needs m_mutex. */
    int CheckAddrman() const;

private:
    friend class AddrManTestAccess;

    AddrInfo* FindEntry(const CService& service, nid_type* id = nullptr);
    AddrInfo* CreateEntry(const CAddress& addr, const CNetAddr& source, nid_type* id);
    void DeleteEntry(nid_type id);
    void SwapRandomSlots(size_t i, size_t j);
    nid_type EntryAt(bool tried, int bucket, int position) const;
    void ClearNew(int bucket, int position);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, int64_t penalty);
    void MakeTried(AddrInfo& info, nid_type id);
    /** Runs the consistency check on 1 in m_check_ratio calls; a failure stops the program. */
    void Check() const;

    bool Add_(const std::vector<CAddress>& addresses, const CNetAddr& source, int64_t penalty);
    bool Good_(const CService& service, bool test_before_evict, int64_t time);
    void MarkAttempt_(const CService& service, bool count_failure, int64_t time);
    void MarkConnected_(const CService& service, int64_t time);
    void UpdateServices_(const CService& service, uint64_t services);
    void ResolveCollisions_();
    std::pair<CAddress, int64_t> SelectCollisionToTest_();
    std::pair<CAddress, int64_t> Select_(bool new_only, const std::unordered_set<Network>& networks);
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered);
    std::vector<std::pair<AddrInfo, EntryLocation>> ListEntries_(bool from_tried) const;
    std::optional<EntryLocation> LocateEntry_(const CService& service);
    size_t Count_(std::optional<Network> network, std::optional<bool> in_new) const;

    /** The AS text of a log line: " mapped to AS%i", or empty when unmapped. */
    std::string MappedAsText(const CNetAddr& addr) const;

    mutable std::mutex m_mutex;
    /** All random decisions; mutable because the check hook of const queries draws from it. */
    mutable FastRandomContext m_rng;
    /** Secret key of every bucket hash. */
    uint256 m_bucket_key;
    nid_type nNextId{0};
    std::unordered_map<nid_type, AddrInfo> mapInfo;
    std::unordered_map<CService, nid_type, CServiceHash> mapIdByService;
    /** Every id once; random sampling permutes it in place. */
    std::vector<nid_type> vRandom;
    int32_t nTried{0};
    nid_type vvTried[TRIED_TABLE_BUCKETS][SLOTS_PER_BUCKET];
    /** Entries that are not tried, whether or not they hold a slot at this instant. */
    int32_t nNew{0};
    nid_type vvNew[NEW_TABLE_BUCKETS][SLOTS_PER_BUCKET];
    /** Starts at 1 s, so that before any success the first failed attempt of an entry is counted. */
    int64_t timeLastGood{1};
    /** New entries whose move to tried waits for a test of the tried slot's occupant. */
    std::set<nid_type> m_collisions;
    const int32_t m_check_ratio;
    const NetGroupManager& m_netgroup;
    std::unordered_map<Network, NetworkCounts> m_counts_by_network;
};

#endif // ZELTAR_ADDRMAN_IMPL_H
