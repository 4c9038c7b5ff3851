// The peer manager: the protocol layer above the connection manager. It listens to validation
// events, is the connection manager's network-events interface, and answers the node's queries
// about peers. Owned by the node; every operation may be called from any thread without cs_main
// held and takes the peer layer's own locks (FetchBlock also takes cs_main).
#ifndef ZELTAR_NET_PROCESSING_H
#define ZELTAR_NET_PROCESSING_H

#include <consensus/amount.h>
#include <net.h>
#include <net_node.h>
#include <node/peerman_args.h>
#include <node/txorphanage.h>
#include <primitives/transaction.h>
#include <private_broadcast.h>
#include <protocol.h>
#include <uint256.h>
#include <util/expected.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AddrMan;
class BanMan;
class CBlockIndex;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
namespace node {
class Warnings;
} // namespace node

/** One peer's protocol figures for the peer listings; callers start with the heights at -1. */
struct CNodeStateStats {
    int m_sync_height{-1};
    int m_common_height{-1};
    std::chrono::microseconds m_ping_wait{0};
    /** Oldest request first. */
    std::vector<int> m_heights_in_flight;
    bool m_relays_txs{false};
    int m_inventory_to_send_count{0};
    uint64_t m_last_inv_sequence{0};
    CAmount m_feefilter_received{0};
    uint64_t m_addr_processed{0};
    uint64_t m_addr_rate_limited{0};
    bool m_addr_relay_enabled{false};
    ServiceFlags m_services{NODE_NONE};
    int64_t m_presync_height{-1};
    std::chrono::seconds m_time_offset{0};
};

struct PeerManagerInfo {
    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
};

class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    /** Touches neither the network, the chain nor the scheduler; everything given must outlive it. */
    static std::unique_ptr<PeerManager> make(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                             CTxMemPool& pool, node::Warnings& warnings, PeerManagerOptions opts);
    ~PeerManager() override = default;

    /**
     * Asks that one peer for the block now, dropping every earlier request for it; the refusal text
     * when the peer cannot be asked.
     */
    virtual util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) = 0;
    /** Once, when the scheduler runs. */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    /** False for an unknown peer; the heights may be filled although false is returned. */
    virtual bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const = 0;
    virtual std::vector<node::OrphanListEntry> GetOrphanTransactions() = 0;
    virtual PeerManagerInfo GetInfo() const = 0;
    virtual std::vector<PrivateBroadcast::TxBroadcastInfo> GetPrivateBroadcastInfo() const = 0;
    /** The transactions taken out of the private-broadcast queue: those whose txid or wtxid is id. */
    virtual std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) = 0;
    /** Queues the announcement for every peer that does not know the transaction yet. */
    virtual void RelayTransaction(const Txid& txid, const Wtxid& wtxid) = 0;
    /** Starts sending the transaction through short-lived private connections. */
    virtual void InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
    /** Every peer gets a ping on its next send pass. */
    virtual void SendPings() = 0;
    /** The active tip's height and block time, at start-up; tip updates keep them current afterwards. */
    virtual void SetBestBlock(int height, std::chrono::seconds time) = 0;
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** A test hook. */
    virtual void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) = 0;
    /** The services an outbound peer offering `services` must have. */
    virtual ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const = 0;
};

#endif // ZELTAR_NET_PROCESSING_H
