// The orphan pool: transactions whose parents are missing, kept once per announcing peer, with
// per-peer work sets of orphans to retry once a parent is accepted, and the two limits (a latency
// score and a per-peer weight reserve) that bound what peers can make it hold. Owned by the
// transaction download manager. No lock of its own: every call is made under the owner's lock.
#ifndef ZELTAR_NODE_TXORPHANAGE_H
#define ZELTAR_NODE_TXORPHANAGE_H

#include <crypto/common.h>
#include <net.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <random.h>
#include <util/transaction_hasher.h>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <compare>
#include <functional>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace node {

/** Work that retrying the stored orphans may cause: distinct input scores plus announcements. */
inline constexpr uint32_t DEFAULT_ORPHAN_LATENCY_SCORE_LIMIT{3000};
/** Weight every peer holding orphans adds to the pool's global weight limit. */
inline constexpr int64_t DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER{404000};

/** The wtxids' byte order (that of memcmp), in four word compares: the pool's indexes and sets compare wtxids often. */
struct WtxidByteOrder {
    bool operator()(const Wtxid& a, const Wtxid& b) const
    {
        for (unsigned int offset = 0; offset < Wtxid::size(); offset += 8) {
            const uint64_t word_a{ReadBE64(a.data() + offset)};
            const uint64_t word_b{ReadBE64(b.data() + offset)};
            if (word_a != word_b) return word_a < word_b;
        }
        return false;
    }
};

/** One distinct orphan with every peer that announced it. */
struct OrphanListEntry {
    CTransactionRef tx;
    std::set<NodeId> announcers;
};

/**
 * A peer's share of one of its allowances as an exact fraction (positive denominator). Ordered by
 * value; of two equal values the one with the larger denominator is the lower.
 */
class TrimScore
{
public:
    TrimScore(int64_t numerator, int32_t denominator);

    bool IsAboveOne() const { return m_numerator > m_denominator; }

    friend std::strong_ordering operator<=>(const TrimScore& a, const TrimScore& b);
    friend bool operator==(const TrimScore& a, const TrimScore& b) = default;

private:
    int64_t m_numerator;
    int32_t m_denominator;
};

class TxOrphanage
{
public:
    virtual ~TxOrphanage() = default;

    /** Stores tx as announced by peer; true only when no announcement of its wtxid existed. */
    virtual bool AddTx(const CTransactionRef& tx, NodeId peer) = 0;
    /** Adds peer as a further announcer of a stored orphan; true when an announcement was added. */
    virtual bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) = 0;
    /** The transaction of the lowest-NodeId announcement, or null. */
    virtual CTransactionRef FindTx(const Wtxid& wtxid) const = 0;
    virtual bool ContainsTx(const Wtxid& wtxid) const = 0;
    virtual bool HasAnnouncement(const Wtxid& wtxid, NodeId peer) const = 0;
    /** The peer's oldest work-set entry, taken out of the work set (it stays stored), or null. */
    virtual CTransactionRef TakeFromWorkSet(NodeId peer) = 0;
    /** Erases every announcement of the wtxid, then trims; whether anything was erased. */
    virtual bool EraseTx(const Wtxid& wtxid) = 0;
    virtual void EraseForPeer(NodeId peer) = 0;
    /** Erases the orphans that spend an outpoint a transaction of the block spends. */
    virtual void EraseForBlock(const CBlock& block) = 0;
    /**
     * Puts each stored child of the accepted parent that is in no work set into the work set of
     * one of its announcers, chosen at random; the (child, peer) pairs in the order chosen.
     */
    virtual std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& parent, FastRandomContext& rng) = 0;
    virtual bool WorkSetNonEmpty(NodeId peer) const = 0;
    /** The peer's orphans that spend the parent: work-set entries first, each group newest first. */
    virtual std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const = 0;
    /** Distinct orphans in ascending wtxid byte order. */
    virtual std::vector<OrphanListEntry> GetOrphanTransactions() const = 0;
    /** Weight of the distinct orphans, each counted once. */
    virtual int64_t TotalOrphanUsage() const = 0;
    /** Weight of the peer's announcements, each counted in full. */
    virtual int64_t UsageByPeer(NodeId peer) const = 0;
    /** Recomputes every derived total and stops the program when one disagrees. */
    virtual void SanityCheck() const = 0;
    virtual uint32_t TotalAnnouncements() const = 0;
    virtual uint32_t CountUniqueOrphans() const = 0;
    virtual uint32_t AnnouncementsByPeer(NodeId peer) const = 0;
    virtual uint32_t LatencyScoreByPeer(NodeId peer) const = 0;
    virtual uint32_t GlobalLatencyScoreLimit() const = 0;
    virtual uint32_t CurrentLatencyScore() const = 0;
    virtual int64_t ReservedUsagePerPeer() const = 0;
    /** The latency allowance of each peer holding announcements (at least 1). */
    virtual uint32_t PeerLatencyScoreLimit() const = 0;
    /** The weight reserve times the number of peers holding announcements (at least one). */
    virtual int64_t GlobalUsageLimit() const = 0;
};

class TxOrphanageTestAccess;

class TxOrphanageImpl final : public TxOrphanage
{
public:
    /** Stops the program unless the latency limit is positive and the reserve in [1, 2^31). */
    TxOrphanageImpl(uint32_t max_global_latency_score, int64_t reserved_peer_usage);

    bool AddTx(const CTransactionRef& tx, NodeId peer) override;
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer) override;
    CTransactionRef FindTx(const Wtxid& wtxid) const override;
    bool ContainsTx(const Wtxid& wtxid) const override;
    bool HasAnnouncement(const Wtxid& wtxid, NodeId peer) const override;
    CTransactionRef TakeFromWorkSet(NodeId peer) override;
    bool EraseTx(const Wtxid& wtxid) override;
    void EraseForPeer(NodeId peer) override;
    void EraseForBlock(const CBlock& block) override;
    std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransaction& parent, FastRandomContext& rng) override;
    bool WorkSetNonEmpty(NodeId peer) const override;
    std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const override;
    std::vector<OrphanListEntry> GetOrphanTransactions() const override;
    int64_t TotalOrphanUsage() const override { return m_unique_orphan_usage; }
    int64_t UsageByPeer(NodeId peer) const override;
    void SanityCheck() const override;
    uint32_t TotalAnnouncements() const override { return static_cast<uint32_t>(m_orphans.size()); }
    uint32_t CountUniqueOrphans() const override { return m_unique_orphans; }
    uint32_t AnnouncementsByPeer(NodeId peer) const override;
    uint32_t LatencyScoreByPeer(NodeId peer) const override;
    uint32_t GlobalLatencyScoreLimit() const override { return m_global_latency_score_limit; }
    uint32_t CurrentLatencyScore() const override;
    int64_t ReservedUsagePerPeer() const override { return m_peer_usage_reserve; }
    uint32_t PeerLatencyScoreLimit() const override;
    int64_t GlobalUsageLimit() const override;

private:
    friend class TxOrphanageTestAccess;

    struct OrphanAnnouncement {
        CTransactionRef m_tx;
        NodeId m_announcer;
        /** Unique and fixed: the order in which announcements were stored. */
        uint64_t m_sequence;
        /** Changed only through the container's modify, as it is part of the peer index's key. */
        bool m_in_workset{false};
        /** TransactionWeight of m_tx, measured once when stored. */
        int32_t m_weight;

        const Wtxid& GetWtxid() const { return m_tx->GetWitnessHash(); }
        /** Inputs / 10: counted once per distinct orphan. */
        uint32_t GetInputScore() const { return static_cast<uint32_t>(m_tx->vin.size() / 10); }
        /** Counted once per announcement. */
        uint32_t GetLatencyScore() const { return 1 + GetInputScore(); }
    };

    struct PeerOrphanStats {
        int64_t m_usage{0};
        uint32_t m_announcements{0};
        uint32_t m_latency_score{0};

        friend bool operator==(const PeerOrphanStats&, const PeerOrphanStats&) = default;
    };

    struct ByWtxid {};
    struct ByPeer {};
    struct AnnouncementWtxid {
        using result_type = Wtxid;
        const Wtxid& operator()(const OrphanAnnouncement& announcement) const { return announcement.GetWtxid(); }
    };
    using AnnouncementSet = boost::multi_index_container<
        OrphanAnnouncement,
        boost::multi_index::indexed_by<
            // All announcements of one transaction adjacent, in ascending NodeId.
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByWtxid>,
                boost::multi_index::composite_key<
                    OrphanAnnouncement,
                    AnnouncementWtxid,
                    boost::multi_index::member<OrphanAnnouncement, NodeId, &OrphanAnnouncement::m_announcer>>,
                boost::multi_index::composite_key_compare<WtxidByteOrder, std::less<NodeId>>>,
            // A peer's announcements adjacent: outside the work set, then inside, each oldest first.
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByPeer>,
                boost::multi_index::composite_key<
                    OrphanAnnouncement,
                    boost::multi_index::member<OrphanAnnouncement, NodeId, &OrphanAnnouncement::m_announcer>,
                    boost::multi_index::member<OrphanAnnouncement, bool, &OrphanAnnouncement::m_in_workset>,
                    boost::multi_index::member<OrphanAnnouncement, uint64_t, &OrphanAnnouncement::m_sequence>>>>>;
    using WtxidSet = std::set<Wtxid, WtxidByteOrder>;
    using WtxidIter = AnnouncementSet::index<ByWtxid>::type::iterator;
    using PeerIter = AnnouncementSet::index<ByPeer>::type::iterator;

    /** What storing one announcement did, before any trimming. */
    struct StoreResult {
        bool added{false};
        bool new_orphan{false};
    };

    /** AddTx without its trimming step. */
    StoreResult StoreAnnouncement(const CTransactionRef& tx, NodeId peer);
    void AddToPeerStats(const OrphanAnnouncement& announcement);
    bool NeedsTrim() const;
    void LimitOrphans();
    TrimScore PeerTrimScore(const PeerOrphanStats& stats, uint32_t max_peer_latency_score, int64_t max_peer_memory) const;
    bool IsOnlyAnnouncement(WtxidIter it) const;
    void EraseAnnouncement(WtxidIter it);
    void EraseAnnouncement(PeerIter it) { EraseAnnouncement(m_orphans.project<ByWtxid>(it)); }
    bool EraseTxInternal(const Wtxid& wtxid);
    uint32_t PeersWithAnnouncements() const { return static_cast<uint32_t>(m_peer_orphanage_info.size()); }

    uint64_t m_next_sequence{0};
    AnnouncementSet m_orphans;
    const uint32_t m_global_latency_score_limit;
    const int64_t m_peer_usage_reserve;
    uint32_t m_unique_orphans{0};
    int64_t m_unique_orphan_usage{0};
    uint32_t m_unique_rounded_input_scores{0};
    /** Keys are chosen by peers, hence the salted hasher. */
    std::unordered_map<COutPoint, WtxidSet, SaltedOutpointHasher> m_outpoint_to_orphan_wtxids;
    /** Orphans with an announcement in some work set (at most one each). */
    WtxidSet m_reconsiderable_wtxids;
    std::unordered_map<NodeId, PeerOrphanStats> m_peer_orphanage_info;
};

/** A new, empty pool with the default limits. */
std::unique_ptr<TxOrphanage> CreateTxOrphanage();
/** A new, empty pool with the given limits; a latency limit of 0 or a reserve outside [1, 2^31) stops the program. */
std::unique_ptr<TxOrphanage> CreateTxOrphanage(uint32_t max_global_latency_score, int64_t reserved_peer_usage);

} // namespace node

#endif // ZELTAR_NODE_TXORPHANAGE_H
