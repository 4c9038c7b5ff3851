// The peer manager's implementation, its per-peer records and the manager-wide state tying peers
// together. Internal: only the net_processing*.cpp files and their tests include it.
// Files: net_processing_*msgs.cpp parse a peer's messages and dispatch them; the concept files
// (addrrelay, download, headers, serving, txrelay, ...) act on them. Compact blocks live in four:
// cmpctmsgs (a received "cmpctblock"), blockmsgs ("getblocktxn", "blocktxn"), cmpctblock (the
// transaction exchange and reconstruction) and chainevents (high-bandwidth peers, early relay).
// Lock order: cs_main, m_peer_mutex, a Peer's own mutexes, m_recent_block_mutex, the connection
// manager's node list; a Peer's m_getdata_mutex is the one Peer mutex taken before cs_main.
// m_tx_download_mutex comes after cs_main; the acceptance results run under it and relay, which
// takes m_peer_mutex, so it is never taken while m_peer_mutex or a Peer mutex is held. Inside a
// Peer, m_relay_state_mutex is released before a TxRelay mutex is taken, and TxRelay's
// m_inventory_mutex comes before its m_filter_mutex.
#ifndef ZELTAR_NET_PROCESSING_IMPL_H
#define ZELTAR_NET_PROCESSING_IMPL_H

#include <arith_uint256.h>
#include <blockencodings.h>
#include <blockfilter.h>
#include <chain.h>
#include <common/bloom.h>
#include <headerssync.h>
#include <net_node.h>
#include <net_processing.h>
#include <node/timeoffsets.h>
#include <node/txdownloadman.h>
#include <node/txreconciliation.h>
#include <policy/fees/fee_filter_rounder.h>
#include <primitives/block.h>
#include <private_broadcast.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class BlockFilterIndex;
class BlockValidationState;
class CChainParams;
class TxValidationState;
struct PackageMempoolAcceptResult;
namespace node {
struct PackageToValidate;
} // namespace node

/** Bytes of heap a rejected transaction may own and still be kept for compact-block reconstruction. */
inline constexpr size_t MAX_EXTRA_TX_USAGE{100'000};
/** A block older than this, by time and by work, is served only to peers that ask on the active chain. */
inline constexpr std::chrono::seconds MAX_BLOCK_SERVING_AGE{2'592'000};
/** Our tip within this many block intervals lets limited peers serve what we still need. */
inline constexpr int64_t NETWORK_LIMITED_TIP_DEPTH{144};
/** Direct fetching of announced blocks is allowed while the tip is younger than this many spacings. */
inline constexpr int64_t DIRECT_FETCH_SPACINGS{20};
inline constexpr std::chrono::seconds UNBROADCAST_REATTEMPT_INTERVAL{600};
inline constexpr std::chrono::milliseconds UNBROADCAST_REATTEMPT_SPREAD{300'000};
/** Peers at or below this version answer no ping, so theirs carry no nonce and never time out. */
inline constexpr int BIP0031_VERSION{60000};
/** The fixed user agent of private-broadcast connections: nothing in it tells which node speaks. */
inline constexpr const char* PRIVATE_BROADCAST_USER_AGENT{"/zudaza:0.0.1/"};
inline constexpr std::chrono::seconds PING_INTERVAL{120};
inline constexpr std::chrono::seconds PING_TIMEOUT{1'200};
inline constexpr std::chrono::seconds STALE_CHECK_INTERVAL{600};
/** The tip is stale after this many block target spacings without a new block. */
inline constexpr int64_t STALE_TIP_SPACINGS{3};
/** An extra outbound peer younger than this is never dropped: it has had no chance to deliver. */
inline constexpr std::chrono::seconds MINIMUM_CONNECT_TIME{30};
inline constexpr std::chrono::milliseconds EXTRA_PEER_CHECK_INTERVAL{45'000};

/** Blocks requested from one peer at a time. */
inline constexpr size_t MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
/** Blocks beyond the last common block that download may reach ahead of the slowest request. */
inline constexpr int BLOCK_DOWNLOAD_WINDOW{1024};
/** A limited peer keeps only this many blocks below its best one (288 less a reorganisation margin). */
inline constexpr int NODE_NETWORK_LIMITED_ALLOWED_DEPTH{285};
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_DEFAULT{2};
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_MAX{64};
/** The least time between two "getheaders" to one peer; strictly more must have passed. */
inline constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
/** Headers-sync deadline: this base plus a millisecond per header we expect to be missing. */
inline constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_BASE{900'000'000};
inline constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER{1'000};
/** A best header younger than this means headers sync is done and its timeout off. */
inline constexpr std::chrono::hours RECENT_BEST_HEADER_AGE{24};
/** Outbound full-relay peers whose chain keeps up are exempt from chain-sync eviction, up to this many. */
inline constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT{4};
/** The anti-DoS work threshold lies this many tip blocks' worth of work below the tip. */
inline constexpr unsigned int ANTI_DOS_WORK_BUFFER_BLOCKS{144};
inline constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{1'200};
inline constexpr std::chrono::seconds HEADERS_RESPONSE_TIMEOUT_FOR_EVICTION{120};
inline constexpr std::chrono::seconds PRIVATE_BROADCAST_MAX_CONNECTION_LIFETIME{180};
inline constexpr std::chrono::seconds ADDR_FETCH_MAX_CONNECTION_LIFETIME{300};
/** Entries of one "getdata". */
inline constexpr size_t MAX_GETDATA_SZ{1'000};
/** Entries of one "inv" or "getdata"; more from a peer is misbehaviour. */
inline constexpr size_t MAX_INV_SZ{50'000};
/** Hashes queued per tip change, and the longest queue still announced by "headers". */
inline constexpr size_t MAX_HEADERS_ANNOUNCED{8};
/** The compact-block version we speak, in every "sendcmpct". */
inline constexpr uint64_t CMPCTBLOCKS_VERSION{2};

// Announcements (net_processing_announce.cpp).
/** Mean time between transaction announcements to one outbound peer. */
inline constexpr std::chrono::seconds OUTBOUND_INVENTORY_BROADCAST_INTERVAL{2};
/** Mean time between announcements to the inbound peers of one network key, which share it. */
inline constexpr std::chrono::seconds INBOUND_INVENTORY_BROADCAST_INTERVAL{5};
/** Transactions announced per peer and trickle: the base, five more per thousand queued, the cap. */
inline constexpr size_t INVENTORY_BROADCAST_TARGET{70};
inline constexpr size_t INVENTORY_BROADCAST_PER_THOUSAND{5};
inline constexpr size_t INVENTORY_BROADCAST_MAX{1'000};
inline constexpr std::chrono::minutes AVG_FEEFILTER_BROADCAST_INTERVAL{10};
/** A pool minimum far from the filter last sent brings the next one forward to within this. */
inline constexpr std::chrono::minutes MAX_FEEFILTER_CHANGE_DELAY{5};

/** Transaction relay with one peer; exists only for peers we may relay transactions to. */
struct TxRelay {
    RecursiveMutex m_filter_mutex;
    bool m_wants_tx_relay{false};
    std::unique_ptr<PeerBloomFilter> m_peer_filter;

    RecursiveMutex m_inventory_mutex;
    /** Txids and wtxids the peer is known to have. */
    RollingBloomFilter m_known_inventory{50'000, 0.000'001};
    /** Always wtxids; the send loop announces each in the form the peer understands. */
    std::set<Wtxid> m_inventory_to_send;
    bool m_mempool_requested{false};
    /** Zero until the version handshake is complete. */
    std::chrono::microseconds m_next_inv_time{0};
    uint64_t m_inv_sequence_mark{1};

    std::atomic<CAmount> m_peer_feefilter{0};
};

/**
 * The protocol state of one connected peer, shared by pointer so message handlers keep using it
 * after FinalizeNode dropped the manager's reference. Fields without a lock or an atomic belong to
 * the message-handler thread.
 */
struct Peer {
    const NodeId m_id;
    const ServiceFlags m_local_services;
    std::atomic<ServiceFlags> m_remote_services{NODE_NONE};
    const bool m_inbound;

    std::mutex m_misbehaviour_mutex;
    bool m_discourage_pending{false};

    std::mutex m_announce_mutex;
    std::vector<uint256> m_blocks_to_inv;
    std::vector<uint256> m_blocks_to_announce;
    uint256 m_getblocks_continuation{};

    bool m_version_sent{false};
    /** 0 while no pong is expected. */
    std::atomic<uint64_t> m_ping_nonce{0};
    std::atomic<std::chrono::microseconds> m_ping_sent_time{std::chrono::microseconds{0}};
    std::atomic<bool> m_ping_requested{false};
    std::atomic<bool> m_uses_wtxid{false};
    CAmount m_feefilter_sent{0};
    std::chrono::microseconds m_next_feefilter_time{0};

    std::vector<CAddress> m_addr_send_queue;
    /** Made with address relay; block-relay-only and feeler connections never get one. */
    std::unique_ptr<RollingBloomFilter> m_addr_known;
    std::atomic<bool> m_addr_relay{false};
    bool m_getaddr_outstanding{false};
    std::mutex m_addr_timer_mutex;
    std::chrono::microseconds m_next_addr_time{0};
    std::chrono::microseconds m_next_self_announce_time{0};
    std::atomic<bool> m_prefers_addrv2{false};
    bool m_getaddr_received{false};
    double m_addr_tokens{1.0};
    NodeClock::time_point m_addr_tokens_time;
    std::atomic<uint64_t> m_addr_rate_limited{0};
    std::atomic<uint64_t> m_addr_processed{0};

    bool m_inv_getheaders_sent{false};
    std::mutex m_getdata_mutex;
    std::deque<CInv> m_pending_getdata;
    NodeClock::time_point m_last_getheaders_time{};
    std::mutex m_low_work_sync_mutex;
    std::unique_ptr<HeadersSyncState> m_low_work_sync;
    std::atomic<bool> m_sendheaders_sent{false};
    std::chrono::microseconds m_headers_sync_deadline{0};
    bool m_wants_headers{false};
    std::atomic<std::chrono::seconds> m_clock_offset{std::chrono::seconds{0}};

    Peer(NodeId id, ServiceFlags local_services, bool inbound)
        : m_id{id}, m_local_services{local_services}, m_inbound{inbound}, m_addr_tokens_time{NodeClock::now()}
    {
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /** Null for a peer we never relay transactions to. */
    TxRelay* GetTxRelay()
    {
        const std::lock_guard lock{m_relay_state_mutex};
        return m_relay_state.get();
    }
    /** A fresh record, replacing any earlier one. */
    TxRelay* SetTxRelay()
    {
        const std::lock_guard lock{m_relay_state_mutex};
        m_relay_state = std::make_unique<TxRelay>();
        return m_relay_state.get();
    }

private:
    std::mutex m_relay_state_mutex;
    std::unique_ptr<TxRelay> m_relay_state;
};

using PeerRef = std::shared_ptr<Peer>;

struct InFlightBlock {
    const CBlockIndex* m_block;
    /** Only while the block is rebuilt from a compact block. */
    std::unique_ptr<PartiallyDownloadedBlock> m_partial_block;
};

/** Block-synchronisation state of one peer; read and written only under cs_main. */
struct CNodeState {
    const CBlockIndex* m_best_known_block{nullptr};
    /** A block the peer announced before it was in our index. */
    uint256 m_pending_announce_hash{};
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    /** 0 while the peer does not stall the download window. */
    std::chrono::microseconds m_stall_started{0};
    /** Oldest request first. */
    std::list<InFlightBlock> m_blocks_in_flight;
    std::chrono::microseconds m_download_started{0};
    bool m_preferred_download{false};
    bool m_wants_hb_compact_blocks{false};
    bool m_provides_cmpct{false};

    /** The check that an outbound peer's chain keeps up with ours. */
    struct ChainSyncTimeoutState {
        /** 0: no deadline. */
        std::chrono::seconds m_deadline{0};
        const CBlockIndex* m_work_header{nullptr};
        bool m_getheaders_sent{false};
        /** Exempt from eviction for a lagging chain. */
        bool m_protected{false};
    };
    ChainSyncTimeoutState m_chain_sync;

    int64_t m_last_block_announcement{0};
};

/** Claimed work; while in the first phase, also the presync height and the last header's time. */
using HeadersPresyncStats = std::pair<arith_uint256, std::optional<std::pair<int64_t, std::chrono::seconds>>>;

/**
 * The one implementation of PeerManager. The order of the virtual operations is kept: the listener
 * operations, then the interface's own, then the network-events ones.
 */
class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman, CTxMemPool& pool,
                    node::Warnings& warnings, PeerManagerOptions opts);
    PeerManagerImpl(const PeerManagerImpl&) = delete;
    PeerManagerImpl& operator=(const PeerManagerImpl&) = delete;

    // Validation listener.
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload) override;
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd) override;
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override;
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block) override;
    ~PeerManagerImpl() override;

    // PeerManager.
    util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) override;
    void StartScheduledTasks(CScheduler& scheduler) override;
    bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const override;
    std::vector<node::OrphanListEntry> GetOrphanTransactions() override;
    PeerManagerInfo GetInfo() const override;
    std::vector<PrivateBroadcast::TxBroadcastInfo> GetPrivateBroadcastInfo() const override;
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) override;
    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override;
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override;
    void SendPings() override;
    void SetBestBlock(int height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId peer_id) override;
    void CheckForStaleTipAndEvictPeers() override;
    void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) override;
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override;

    // Network events.
    void InitializeNode(const CNode& node, ServiceFlags our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override;
    bool ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode* pnode) override;

    /** Null for an unknown peer; the caller holds cs_main. */
    CNodeState* State(NodeId nodeid);
    const CNodeState* State(NodeId nodeid) const;
    /** Empty for an unknown peer; usable after the lock is released. */
    PeerRef GetPeerRef(NodeId id) const;
    /** Takes the peer out of the map; empty for an unknown one. */
    PeerRef RemovePeer(NodeId id);

    /** Whether the peer has `block`, through its best known block or the best header we sent it. */
    static bool PeerKnowsHeader(const CNodeState* state, const CBlockIndex* block);
    /** Promotes a pending announced block once it is in our index with work; the caller holds cs_main. */
    void RefreshBestKnownBlock(NodeId nodeid);
    void UpdateBlockAvailability(NodeId nodeid, const uint256& hash);
    bool DirectFetchAllowed() const;
    /** The caller holds cs_main. */
    bool MayServeBlock(const CBlockIndex* block) const;
    static bool IsLimitedPeer(const Peer& peer);
    bool RejectIncomingTxs(const CNode& peer) const;
    void AddToCompactExtraTransactions(const CTransactionRef& tx);
    bool SetupAddressRelay(Peer& peer);
    /** The caller holds cs_main. */
    bool IsBlockRequestedFromOutbound(const uint256& hash) const;

    /** The payload is exactly the arguments' serialisations in order; none gives an empty one. */
    template <typename... Args>
    void MakeAndPushMessage(CNode& node, std::string msg_type, Args&&... args) const
    {
        CSerializedNetMsg msg;
        msg.m_type = std::move(msg_type);
        ByteVectorWriter{msg.data, 0, std::forward<Args>(args)...};
        m_connman.PushMessage(&node, std::move(msg));
    }

    /** An inventory vector ("getdata", "inv", "notfound"): count, then each entry's type and hash. */
    void PushInventoryMessage(CNode& node, std::string msg_type, const std::vector<CInv>& inventory) const
    {
        MakeAndPushMessage(node, std::move(msg_type), inventory);
    }

    // Received messages. The dispatcher (net_processing_dispatch.cpp) applies the handshake-stage
    // rules and hands each type to its handler; all of them run on the message-handler thread with
    // no lock held on entry, and each takes what it needs.
    /** A received message as its handler sees it: the payload is positioned at its first unread byte. */
    struct ReceivedMessage {
        const std::string& m_type;
        DataStream& m_payload;
        std::chrono::microseconds m_time;
        const std::atomic<bool>& m_interrupt;
    };
    void ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& payload,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interrupt);
    /** True when an orphan of this peer reached a verdict; takes cs_main, then m_tx_download_mutex. */
    bool ProcessOrphanTx(Peer& peer);
    /** The dispatcher's answer to a type it does not handle: one debug line, nothing else. */
    void LogUnknownMessage(const CNode& node, const std::string& msg_type) const;

    // The handshake and feature messages (net_processing_handshake.cpp).
    void HandleVersion(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleVerack(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleSendHeaders(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleSendCmpct(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleWtxidRelay(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleSendAddrV2(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleSendTxRcncl(CNode& node, Peer& peer, const ReceivedMessage& msg);
    // Address messages (net_processing_addrmsgs.cpp); "addr" and "addrv2" differ only in encoding.
    void HandleAddr(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetAddr(CNode& node, Peer& peer, const ReceivedMessage& msg);
    // Inventory and data requests (net_processing_invmsgs.cpp).
    void HandleInv(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetData(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetBlocks(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetHeaders(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleMempool(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleNotFound(CNode& node, Peer& peer, const ReceivedMessage& msg);
    /** Reads an "inv" or "getdata" body; false, after marking the peer, when it has more entries than allowed. */
    bool ReadInventoryWithinLimit(Peer& peer, const ReceivedMessage& msg, std::vector<CInv>& inventory);
    // Headers, blocks and compact blocks (net_processing_blockmsgs.cpp).
    void HandleGetBlockTxn(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleCmpctBlock(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleBlockTxn(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleHeaders(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleBlock(CNode& node, Peer& peer, const ReceivedMessage& msg);
    // Transactions (net_processing_txmsgs.cpp).
    void HandleTx(CNode& node, Peer& peer, const ReceivedMessage& msg);
    /** Validates the pair as one package and routes the verdict; the caller holds cs_main and m_tx_download_mutex. */
    void EvaluatePackage(const node::PackageToValidate& package);
    // Keep-alive (net_processing_pingmsgs.cpp).
    void HandlePing(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandlePong(CNode& node, Peer& peer, const ReceivedMessage& msg);
    // Bloom filters, the fee filter and block-filter requests (net_processing_filtermsgs.cpp).
    void HandleFilterLoad(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleFilterAdd(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleFilterClear(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleFeeFilter(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetCFilters(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetCFHeaders(CNode& node, Peer& peer, const ReceivedMessage& msg);
    void HandleGetCFCheckPt(CNode& node, Peer& peer, const ReceivedMessage& msg);
    /** True, after the log line and the disconnection, when we do not offer the peer the bloom service. */
    bool RefuseUnofferedBloom(CNode& node, const Peer& peer, const std::string& msg_type);

    // Address relay (net_processing_addrrelay.cpp). Message-handler thread: a peer's known-address
    // filter and send queue are touched only there.
    /** Randomizer id of the day's relay destinations, distinct from the connection manager's. */
    static constexpr uint64_t HASHER_ID_ADDRESS_RELAY{0x9f8b4e3d2c1a0758ULL};
    /** An "addr" or "addrv2" payload; the caller must not hold m_peer_mutex, as forwarding takes it. */
    void ProcessAddrs(std::string_view msg_type, CNode& node, Peer& peer, std::vector<CAddress>&& addrs, const std::atomic<bool>& interrupt);
    /** Queues the address for the one or two peers that the address, the day and the peer ids select. */
    void ForwardAddress(NodeId originator, const CAddress& addr, bool reachable);
    /** The peer's address relay is set up. */
    void QueueAddress(Peer& peer, const CAddress& addr);
    /** Send-loop step for a fully connected peer; now is the current time. */
    void SendQueuedAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);
    /** Count, then each address in the given form. */
    void PushAddressMessage(CNode& node, std::string msg_type, const CAddress::SerParams& form, const std::vector<CAddress>& addrs) const
    {
        MakeAndPushMessage(node, std::move(msg_type), form(addrs));
    }

    // Private broadcast (net_processing_privbcast.cpp). The queue has its own lock; the retry runs
    // on the scheduler thread, the queueing, listing and abort on RPC threads.
    /** On a private-broadcast connection's "verack": announce the transaction picked for it, or end it. */
    void PushPrivateBroadcastTx(CNode& node);
    /** Retries the stale transactions that still pass a test acceptance; reschedules itself. */
    void ReattemptPrivateBroadcast(CScheduler& scheduler);

    // Results of mempool acceptance; the caller holds m_tx_download_mutex.
    void ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced_transactions);
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId nodeid, const CTransactionRef& ptx, const TxValidationState& state,
                                                            bool first_time_failure);
    void ApplyPackageResult(const node::PackageToValidate& package_to_validate, const PackageMempoolAcceptResult& package_result);
    void MarkTxKnown(Peer& peer, const uint256& hash);

    std::string FormatNewPeerLog(const CNode& node) const;
    void ReattemptInitialBroadcast(CScheduler& scheduler);
    /** Queues the next ReattemptInitialBroadcast 600 s plus a uniform [0, 300 s) from now. */
    void ScheduleInitialBroadcastReattempt(CScheduler& scheduler);

    /** Whether the ending connection leaves a queued transaction without its private-broadcast attempt. */
    bool NeedsReplacementConnection(const CNode& node) const;
    /** More private-broadcast connections from the connection manager. */
    void RequestPrivateBroadcastConnections(size_t count);

    // The handshake opener (net_processing_version.cpp).
    /** Queues our "version"; private-broadcast connections get an anonymous one. */
    void PushNodeVersion(CNode& pnode, const Peer& peer);

    // Misbehaviour (net_processing_misbehavior.cpp). Marking takes only the peer's
    // m_misbehaviour_mutex, so any thread may mark; the send pass executes the mark.
    void Misbehaving(Peer& peer, const std::string& message);
    /** Marks the sender when the result code makes it responsible; the caller holds cs_main. */
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");
    /** Consumes a pending mark; true when the peer was disconnected. Message-handler thread. */
    bool MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer);

    // Keep-alive, stale tip and extra outbound peers (net_processing_keepalive.cpp).
    /** Message-handler thread, without cs_main. */
    void MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now);
    /** The caller holds cs_main. */
    void EvictExtraOutboundPeers(std::chrono::seconds now);
    /** The caller holds cs_main. */
    bool TipLooksStale();

    // Headers processing (net_processing_headers.cpp); message-handler thread, without cs_main.
    /** May change the headers. */
    void ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block);
    /** The caller holds peer.m_low_work_sync_mutex; the headers become those ready for validation. */
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers);
    /** True when the headers lack the threshold work and were taken away (into a pre-sync or dropped). */
    bool TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex& chain_start_header, std::vector<CBlockHeader>& headers);
    void HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers);
    void UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header, bool received_new_header,
                                           bool may_have_more_headers);
    void HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header);
    void LogBlockHeader(const CBlockIndex& index, const CNode& peer, bool via_compact_block);
    /** True when a "getheaders" went out: at most one per HEADERS_RESPONSE_TIME. */
    bool RequestHeadersIfIdle(CNode& pfrom, const CBlockLocator& locator, Peer& peer);
    arith_uint256 HeadersWorkThreshold();

    // Block download scheduling (net_processing_download.cpp); the caller holds cs_main.
    static bool CanServeBlocks(const Peer& peer);
    static bool CanServeWitnesses(const Peer& peer);
    /**
     * False when the pair is already in flight. With `position`, the request carries a partial block
     * and *position points at its list position (the existing one when false).
     */
    bool MarkBlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<InFlightBlock>::iterator** position = nullptr);
    /** Without a peer, every request for the hash. */
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer);
    void FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks, NodeId& staller);
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block);
    void CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, CNodeState* state, const CBlockIndex* start,
                              unsigned int count, int window_end, const CChain* active_chain, NodeId* staller);
    /** The send loop's download tests; true when the peer was marked for disconnection. */
    bool DisconnectIfStalling(CNode& node, CNodeState& state, std::chrono::microseconds now);
    bool DisconnectIfBlockDownloadTimedOut(CNode& node, const CNodeState& state, std::chrono::microseconds now);
    bool CheckHeadersSyncTimeout(CNode& node, Peer& peer, CNodeState& state, std::chrono::microseconds now);
    /** After a connected block: the stall timeout moves back towards its default. Any thread. */
    void DecayBlockStallTimeout();

    // Chain events (net_processing_chainevents.cpp)
    /** Asks the peer for high-bandwidth compact blocks, displacing the oldest of three; the caller holds cs_main. */
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid);

    // The send loop (net_processing_sendloop.cpp); message-handler thread.
    /** The caller holds cs_main. */
    void ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds);
    /** Private-broadcast and address-fetch connections outliving their purpose; true when the pass ends. */
    bool ShortLivedConnectionEnded(CNode& node, std::chrono::microseconds now);
    void StartHeadersSyncIfDue(CNode& node, Peer& peer, CNodeState& state, bool sync_from_peer, std::chrono::microseconds now);
    /** Block requests of the pass into `getdata`; the caller holds cs_main. */
    void RequestBlocks(CNode& node, Peer& peer, CNodeState& state, bool sync_from_peer, std::chrono::microseconds now,
                       std::vector<CInv>& getdata);
    /** Due transaction requests, sending `getdata` whenever it is full; the caller holds cs_main. */
    void RequestTransactions(CNode& node, const Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata);
    // Announcement steps of the pass (net_processing_announce.cpp): "sendheaders" once, then under
    // cs_main the queued blocks and the trickled transactions, then outside it the fee filter.
    void MaybeSendSendHeaders(CNode& node, Peer& peer);
    void SendBlockAnnouncements(CNode& node, Peer& peer, CNodeState& state);
    void SendInventory(CNode& node, Peer& peer, CNodeState& state, std::chrono::microseconds now);
    void MaybeSendFeefilter(CNode& node, Peer& peer, std::chrono::microseconds now);
    // Announcements (net_processing_announce.cpp); message-handler thread.
    /** "cmpctblock" for `block`, made from the recent block when it is that one; false when it could not be read back. */
    bool PushCompactAnnouncement(CNode& node, const CBlockIndex& block);
    /** Appends the trickle's transactions to `inventory`, sending it whenever full; the caller holds cs_main. */
    void AnnounceTransactions(CNode& node, Peer& peer, TxRelay& tx_relay, std::chrono::microseconds now, std::vector<CInv>& inventory);
    /** The fee filter sent during initial download: the money supply limit on the rounder's grid. */
    CAmount InitialDownloadFeefilter();
    std::optional<CAmount> m_initial_download_feefilter;

    // Serving blocks and transactions (net_processing_serving.cpp); message-handler thread.
    /** The caller holds peer.m_getdata_mutex and not cs_main; transactions in bulk, then at most one block. */
    void ServeGetData(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt);
    /** Null when neither the pool (before our last announcement) nor the most recent block has it. */
    CTransactionRef LookupTxForRequest(TxRelay& tx_relay, const GenTxid& gtxid);
    /** One entry of a block type; without cs_main. */
    void ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv);

    // Compact-block transactions (net_processing_cmpctblock.cpp); message-handler thread, without cs_main.
    /** Throws "differential value overflow" for indexes that do not increase; nothing is sent then. */
    void PushBlockTxnRequest(CNode& node, std::string msg_type, const BlockTransactionsRequest& request) const;
    void SendBlockTransactions(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTransactionsRequest& request);
    void ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& block_transactions);
    void ValidateReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked);

    // Asking a silent sync peer again (net_processing_sendloop.cpp); the caller holds cs_main.
    void RepeatUnansweredInitialGetheaders(CNode& node, Peer& peer, const CNodeState& state);

    // Block-filter serving (net_processing_filters.cpp); message-handler thread, without cs_main.
    /** False, after the check's log line (and disconnection for a bad request), unless the request may be answered. */
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height, const uint256& stop_hash,
                                   uint32_t max_height_diff, const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& payload);

    // Drawn only on the message-handler thread or under m_tx_download_mutex.
    FastRandomContext m_rng;
    FeeFilterRounder m_fee_filter_rounder;
    const CChainParams& m_chainparams;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool& m_mempool;

    mutable std::mutex m_tx_download_mutex;
    node::TxDownloadManager m_txdownload;
    std::unique_ptr<TxReconciliationTracker> m_txreconciliation;

    std::atomic<int> m_best_height{-1};
    std::atomic<std::chrono::seconds> m_best_block_time{std::chrono::seconds{0}};
    /** cs_main. */
    std::chrono::seconds m_stale_tip_check_time{0};
    node::Warnings& m_warnings;
    TimeOffsets m_outbound_time_offsets;
    const PeerManagerOptions m_opts;
    /** cs_main. */
    bool m_initial_sync_finished{false};

    /** Never taken while a mutex inside a Peer is held. */
    mutable std::mutex m_peer_mutex;
    std::map<NodeId, PeerRef> m_peers;
    /** cs_main. */
    std::map<NodeId, CNodeState> m_node_states;
    /** By the inbound connections' network key. */
    std::map<uint64_t, std::chrono::microseconds> m_inbound_inv_times;
    /** cs_main. */
    int m_sync_started_count{0};
    uint256 m_last_inv_block_hash{};
    /** Who gave us a block and whether it may be punished for it; cs_main. */
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources;
    std::atomic<int> m_wtxid_relay_peers{0};
    /** cs_main. */
    int m_outbound_peers_with_protect_from_disconnect{0};
    /** cs_main. */
    int m_num_preferred_download_peers{0};
    std::atomic<std::chrono::seconds> m_block_stall_timeout{std::chrono::seconds{2}};

    std::mutex m_recent_block_mutex;
    std::shared_ptr<const CBlock> m_recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_compact_block;
    uint256 m_recent_block_hash{};
    /** Under both its txids and its wtxids. */
    std::unique_ptr<const std::map<uint256, CTransactionRef>> m_recent_block_txs;

    std::mutex m_presync_mutex;
    std::map<NodeId, HeadersPresyncStats> m_presync_stats;
    NodeId m_presync_best_peer{-1};
    std::atomic<bool> m_presync_signal_pending{false};

    /** cs_main. */
    int m_highest_fast_announce{0};
    /** Every outstanding block request; two peers may be asked for one block. cs_main. */
    std::multimap<uint256, std::pair<NodeId, std::list<InFlightBlock>::iterator>> mapBlocksInFlight;
    std::atomic<std::chrono::seconds> m_last_tip_update{std::chrono::seconds{0}};
    /** At most three; cs_main. */
    std::list<NodeId> m_hb_compact_peers;
    /** cs_main. */
    int m_peers_downloading_from{0};

    /** A ring, oldest overwritten first; grows one entry at a time up to max_extra_txs. */
    std::vector<std::pair<Wtxid, CTransactionRef>> m_extra_txns;
    size_t m_extra_txns_next{0};

    PrivateBroadcast m_private_broadcast;
};

#endif // ZELTAR_NET_PROCESSING_IMPL_H
