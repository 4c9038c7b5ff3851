// The connection record CNode, shared by reference count between the socket, message and
// connection threads, and CConnman, which owns the node list under its recursive node-list mutex.
// That mutex is always taken before any per-node mutex, never the other way round.
#ifndef ZELTAR_NET_NODE_H
#define ZELTAR_NET_NODE_H

#include <crypto/siphash.h>
#include <i2p.h>
#include <net.h>
#include <net_local.h>
#include <net_permissions.h>
#include <net_transport.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <sync.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

/** Held by the message-handler thread for its whole life: per-peer processing is single-threaded. */
extern std::mutex g_message_processing_mutex;

class AddrMan;
class BanMan;
class CScheduler;
class CChainParams;
class CNodeUIInterface;
class CThreadInterrupt;
class NetGroupManager;

/** The protocol version spoken before the version handshake settles a common one. */
inline constexpr int INIT_PROTO_VERSION{209};

/** The receive counter for every type outside the protocol's list and for rejected messages. */
inline constexpr const char* OTHER_MESSAGE_TYPE{"*other*"};

/** Randomizer ids of GetDeterministicRandomizer, one per derived value. */
inline constexpr uint64_t HASHER_ID_LOCAL_NONCE{0xd93e69e2bbfa5735ULL};
inline constexpr uint64_t HASHER_ID_NETWORK_KEY{0x0e8a2b136c592a7dULL};
inline constexpr uint64_t HASHER_ID_NET_GROUP{0x6c0edd8036ef4036ULL};

/** Direction filter of CConnman::GetNodeCount: the -whitelist direction enum, one set of values. */
using ConnectionDirection = PeerDirection;

struct CNodeOptions {
    NetPermissionFlags permission_flags{NetPermissionFlags::None};
    std::unique_ptr<i2p::sam::Session> i2p_sam_session{};
    bool prefer_evict{false};
    size_t recv_flood_size{0};
    bool use_v2transport{false};
    /** The proxy the connection was opened through in place of its network's own; kept for a v1 retry. */
    std::optional<Proxy> proxy_override{};
};

/** One node's figures for the RPC and the GUI. */
struct CNodeStats {
    NodeId nodeid{0};
    std::chrono::seconds m_last_send{0};
    std::chrono::seconds m_last_recv{0};
    std::chrono::seconds m_last_tx_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_connected_time{0};
    std::string m_addr_name;
    int m_version{0};
    std::string m_clean_user_agent;
    bool m_inbound{false};
    bool m_compact_hb_to{false};
    bool m_compact_hb_from{false};
    uint64_t m_send_bytes_total{0};
    std::map<std::string, uint64_t> mapSendBytesPerMsgType;
    uint64_t m_recv_bytes_total{0};
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType;
    NetPermissionFlags m_permission_flags{NetPermissionFlags::None};
    std::chrono::microseconds m_last_ping_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    std::string m_addr_local;
    // The address default of the wire format: a time of 100,000,000 seconds, no services.
    CAddress m_addr{CService{}, NODE_NONE, 100'000'000};
    CService m_addr_bind;
    Network m_network{NET_UNROUTABLE};
    uint32_t m_mapped_as{0};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportProtocolType m_transport_type{TransportProtocolType::DETECTING};
    std::string m_session_id;
};

/** One peer connection. Created by the connection manager, shared by reference count. */
class CNode
{
public:
    const std::unique_ptr<Transport> m_transport;
    const NetPermissionFlags m_permission_flags;

    std::mutex m_send_mutex;
    std::mutex m_sock_mutex;
    std::mutex m_recv_mutex;

    std::shared_ptr<Sock> m_sock;
    size_t m_send_memusage{0};
    uint64_t m_send_bytes_total{0};
    std::deque<CSerializedNetMsg> m_send_queue;
    uint64_t m_recv_bytes_total{0};

    std::atomic<std::chrono::seconds> m_last_send{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_recv{std::chrono::seconds{0}};
    const std::chrono::seconds m_connected_time;
    const CAddress m_addr;
    const CService m_addr_bind;
    const std::string m_addr_name;
    const std::string m_dest;
    const bool m_inbound_onion;
    std::atomic<int> m_version{0};
    std::mutex m_user_agent_mutex;
    std::string m_clean_user_agent;
    const bool m_prefer_evict;
    std::atomic_bool m_handshake_done{false};
    std::atomic_bool m_disconnect_requested{false};
    SemaphoreGrant m_outbound_grant;
    std::atomic<int> nRefCount{0};
    const uint64_t m_keyed_net_group;
    std::atomic_bool m_pause_recv{false};
    std::atomic_bool m_pause_send{false};
    const uint64_t m_network_key;
    const ConnectionType m_conn_type;
    std::atomic_bool m_compact_hb_to{false};
    std::atomic_bool m_compact_hb_from{false};
    std::atomic_bool m_has_wanted_services{false};
    std::atomic_bool m_relays_txs{false};
    std::atomic_bool m_bloom_filter_loaded{false};
    std::atomic<std::chrono::seconds> m_last_block_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_tx_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::microseconds> m_last_ping_time{std::chrono::microseconds{0}};
    std::atomic<std::chrono::microseconds> m_min_ping_time{std::chrono::microseconds::max()};
    /** An outbound onion connection that finished its version handshake. */
    std::atomic_bool m_onion_handshake_seen{false};
    const std::optional<Proxy> m_proxy_override;

    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr_in, uint64_t keyed_net_group_in,
          uint64_t local_nonce_in, const CService& addr_bind_in, const std::string& addr_name_in,
          ConnectionType conn_type_in, bool inbound_onion, uint64_t network_key, CNodeOptions&& node_opts = {});
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;
    ~CNode();

    NodeId GetId() const { return m_id; }
    uint64_t GetLocalNonce() const { return m_local_nonce; }
    int GetRefCount() const;
    CNode* AddRef()
    {
        nRefCount++;
        return this;
    }
    void Release() { nRefCount--; }

    bool HasPermission(NetPermissionFlags permission) const { return ::HasPermission(m_permission_flags, permission); }
    bool IsInboundConn() const { return m_conn_type == ConnectionType::INBOUND; }
    bool IsManualOrFullOutboundConn() const
    {
        return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || m_conn_type == ConnectionType::MANUAL;
    }
    Network ConnectedThroughNetwork() const;

    /** False on a transport failure: the caller drops the peer. */
    bool ReceiveMsgBytes(std::span<const uint8_t> msg_bytes, bool& complete);
    /** Socket-handler thread only. */
    void MarkReceivedMsgsForProcessing();
    /** The oldest waiting message and whether more wait; message-handler thread only. */
    std::optional<std::pair<CNetMessage, bool>> PollMessage();

    CService GetAddrLocal() const;
    /** Only the first valid address sticks: it comes from the peer's version message. */
    void SetAddrLocal(const CService& addrLocalIn);

    void CloseSocketDisconnect();
    /** Two separate stores: a reader may briefly see the new last time beside the old minimum. */
    void PongReceived(std::chrono::microseconds ping_time)
    {
        m_last_ping_time = ping_time;
        m_min_ping_time = std::min(m_min_ping_time.load(), ping_time);
    }
    void CopyStats(CNodeStats& stats);

    std::string LogPeer() const;
    std::string DisconnectMsg() const;

    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int> m_common_version{INIT_PROTO_VERSION};
    const size_t m_recv_flood_size;
    /** Socket-handler thread only. */
    std::list<CNetMessage> m_recv_queue;

    std::map<std::string, uint64_t> mapSendBytesPerMsgType;
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType;

private:
    std::mutex m_process_queue_mutex;
    std::list<CNetMessage> m_process_queue;
    size_t m_process_queue_size{0};

    mutable std::mutex m_addr_local_mutex;
    CService m_addr_local;

    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session;
};

/** The peer manager as the connection manager sees it. */
class NetEventsInterface
{
public:
    virtual void InitializeNode(const CNode& node, ServiceFlags our_services) = 0;
    virtual void FinalizeNode(const CNode& node) = 0;
    virtual bool HasAllDesirableServiceFlags(ServiceFlags services) const = 0;
    virtual bool ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt) = 0;
    virtual bool SendMessages(CNode* pnode) = 0;

protected:
    // Not virtual: owners destroy the peer manager through its own type, so deleting through this
    // interface must not compile.
    ~NetEventsInterface() = default;
};

/** A destination the operator asked to stay connected to, exactly as written. */
struct AddedNodeEntry {
    std::string m_text;
    bool m_use_v2;

    friend bool operator==(const AddedNodeEntry&, const AddedNodeEntry&) = default;
};

/** One added node as the RPC reports it: connected through which address, and by whom. */
struct AddedNodeStatus {
    AddedNodeEntry m_entry;
    CService m_resolved;
    bool m_connected{false};
    bool m_is_inbound{false};
};

/** The chain's fixed-seed bytes as addresses; a truncated entry raises the stream's end-of-data error. */
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> data);

/** A connection dropped to be retried with the v1 transport; it keeps the node's outbound slot. */
struct ReconnectionInfo {
    CAddress addr_connect;
    SemaphoreGrant grant;
    std::string destination;
    ConnectionType conn_type;
    bool use_v2transport;
    // A retry must leave through the same proxy: a direct one would reveal our address.
    std::optional<Proxy> proxy_override{};
};

/** A socket inbound peers connect to, with the permissions they get there. */
struct ListenSocket {
    std::shared_ptr<Sock> sock;
    NetPermissionFlags m_permissions;
};

/** Flags of CConnman::BindAndAdvertise. */
inline constexpr int BIND_NONE{0};
inline constexpr int BIND_REPORT_ERROR{1 << 0};
inline constexpr int BIND_DONT_ADVERTISE{1 << 1};

/** The length of one upload-target cycle. */
inline constexpr std::chrono::seconds UPLOAD_TIMEFRAME{86'400};

class CConnman
{
public:
    struct Options {
        ServiceFlags m_local_services{NODE_NONE};
        int m_automatic_limit{0};
        CNodeUIInterface* m_ui{nullptr};
        NetEventsInterface* m_msgproc{nullptr};
        BanMan* m_banman{nullptr};
        unsigned int m_send_buffer_limit{0};
        unsigned int m_receive_flood_limit{0};
        uint64_t m_upload_target{0};
        std::chrono::seconds m_peer_timeout{60};
        std::vector<std::string> m_seed_nodes;
        std::vector<WhitelistPermissions> m_inbound_whitelist;
        std::vector<WhitelistPermissions> m_outbound_whitelist;
        std::vector<WhitebindPermissions> m_whitebinds;
        std::vector<CService> m_binds;
        std::vector<CService> m_onion_binds;
        bool m_bind_any{false};
        bool m_use_addrman_outgoing{true};
        std::vector<std::string> m_connect_only;
        std::vector<std::string> m_added_node_texts;
        bool m_accept_i2p{false};
        bool m_whitelist_forcerelay{false};
        bool m_whitelist_relay{true};
        bool m_capture_enabled{false};
    };

    static constexpr int MAX_OUTBOUND_FULL_RELAY_CONNECTIONS{8};
    static constexpr int MAX_BLOCK_RELAY_ONLY_CONNECTIONS{2};
    static constexpr int MAX_FEELER_CONNECTIONS{1};

    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active, std::shared_ptr<CThreadInterrupt> interrupt_net);
    virtual ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    void ApplyOptions(const Options& options);

    /** False when the node must not start. */
    bool Start(CScheduler& scheduler, const Options& options);
    /** Safe more than once and before Start. */
    void InterruptThreads();
    void JoinThreads();
    void StopNodes();
    void DumpAddresses();
    void NudgeMessageHandler();

    bool GetNetworkActive() const { return m_network_active; }
    void SetNetworkActive(bool active);
    bool GetUseAddrmanOutgoing() const { return m_use_addrman_outgoing; }

    ServiceFlags GetLocalServices() const { return static_cast<ServiceFlags>(m_local_services.load()); }
    virtual void AddLocalServices(ServiceFlags services) { m_local_services.fetch_or(services); }
    virtual void RemoveLocalServices(ServiceFlags services) { m_local_services.fetch_and(~static_cast<uint64_t>(services)); }

    NodeId GetNewNodeId() { return m_last_node_id.fetch_add(1); }
    SipHasher GetDeterministicRandomizer(uint64_t id) const;

    /** Appends a node already referenced and initialised by its creator. */
    void AddNode(CNode* pnode);
    /** Takes a node out of the list without deleting it; true when it was there. */
    bool RemoveNode(CNode* pnode);
    void DeleteNode(CNode* pnode);

    size_t GetNodeCount(ConnectionDirection flags) const;
    int CountFullOutboundPeers() const;
    int CountExtraFullOutboundPeers() const;
    int CountExtraBlockRelayPeers() const;
    std::vector<CAddress> ListBlockRelayOnlyPeers() const;
    bool AlreadyConnectedToAddressPort(const CService& addr_port) const;
    bool AlreadyConnectedToAddress(const CNetAddr& addr) const;
    bool AlreadyConnectedToHost(const std::string& host) const;
    bool CheckIncomingNonce(uint64_t nonce) const;

    static bool NodeFullyConnected(const CNode* pnode);
    bool ForNode(NodeId id, const std::function<bool(CNode* pnode)>& func);
    void ForEachNode(const std::function<void(CNode* pnode)>& func);

    bool DisconnectNode(NodeId id);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const CNetAddr& addr);
    bool DisconnectNode(const std::string& node);

    void GetNodeStats(std::vector<CNodeStats>& vstats) const;
    uint32_t GetMappedAS(const CNetAddr& addr) const;
    void NotifyNumConnectionsChanged();

    int GetMaxOutboundFullRelay() const { return m_max_full_relay; }
    int GetMaxOutboundBlockRelay() const { return m_max_block_relay; }
    int GetAutomaticOutboundLimit() const { return m_automatic_outbound_limit; }
    int GetMaxInbound() const { return m_max_inbound; }

    /** Queues a message; sends at once from the calling thread when nothing else waits. */
    void PushMessage(CNode* pnode, CSerializedNetMsg&& msg);
    /** Whether the node must be dropped for silence or a missing handshake. */
    bool InactivityCheck(const CNode& node, std::chrono::microseconds now) const;
    /** Whether the node's start-up grace period is over. */
    bool InactivityChecksDue(const CNode& node, std::chrono::microseconds now) const;

    void CountBytesReceived(uint64_t bytes) { m_total_bytes_recv.fetch_add(bytes, std::memory_order_relaxed); }
    void CountBytesSent(uint64_t bytes);
    uint64_t GetTotalBytesRecv() const { return m_total_bytes_recv.load(std::memory_order_relaxed); }
    uint64_t GetTotalBytesSent() const;
    uint64_t GetUploadTarget() const;
    std::chrono::seconds GetUploadTimeframe() const { return UPLOAD_TIMEFRAME; }
    std::chrono::seconds GetUploadTimeLeftInCycle() const;
    uint64_t GetUploadBytesLeftInCycle() const;
    /** With the historical-block limit, true already while the rest is needed to relay new blocks. */
    bool OutboundTargetReached(bool historical_block_serving_limit) const;

    /** A copy of the whole local-address table, for display. */
    static LocalAddressMap CopyLocalAddresses();

    // Whom to connect to: the outbound strategy, seeding, address answers, added nodes and
    // private-broadcast connections.
    static constexpr int MAX_PRIVATE_BROADCAST_SLOTS{64};
    /** Never switched off again. */
    void StartExtraBlockRelayPeers();
    void SetTryNewOutboundPeer(bool flag);
    bool GetTryNewOutboundPeer() const { return m_try_another_outbound; }
    /** The caller holds the node-list mutex. */
    bool MultipleOutboundOnNetwork(Network net) const;
    /** The address manager's sample without banned or discouraged addresses, whatever filtered says. */
    std::vector<CAddress> GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered = true) const;
    /** One answer per network key for 21 to 27 hours. Message-handler thread only. */
    std::vector<CAddress> GetAddressesCached(const CNode& requestor, size_t max_addresses, size_t max_pct);
    /** False when the text, or the same numeric address and port, is already listed. */
    bool AddAddedNode(const AddedNodeEntry& entry);
    /** Removes the first entry with exactly this text. */
    bool DropAddedNode(const std::string& text);
    std::vector<AddedNodeStatus> ListAddedNodes(bool include_connected) const;
    void AddPendingBroadcastConnections(size_t n);
    /** Saturates at 0; the new count. */
    size_t SubPendingBroadcastConnections(size_t n);
    /** The network of the next private-broadcast peer; proxy is set when Tor must carry IPv4 or IPv6. */
    std::optional<Network> ChoosePrivateBroadcastNetwork(std::optional<Proxy>& proxy) const;

private:
    void ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes);
    void ThreadDNSAddressSeed();
    void RunAddedConnections();
    void ThreadPrivateBroadcast();
    std::unordered_set<Network> ReachableNetworksWithoutAddresses() const;
    bool PickUncoveredNetwork(std::optional<Network>& network) const;
    bool IsAddedNodeAddress(const CAddress& addr) const;
    /** Adds the chain's fixed seeds of these networks only. */
    void AddFixedSeeds(const std::unordered_set<Network>& networks);
    /** One iteration's candidate search of the automatic mode (up to 100 tries), or nothing. */
    std::optional<CAddress> SelectOutboundCandidate(bool anchor, bool feeler, const std::optional<Network>& preferred_net,
                                                    const std::set<std::vector<unsigned char>>& groups, ConnectionType conn_type);

private:
    friend struct ConnmanTestAccess;
    friend struct ConnmanSocketTestAccess;

    bool BindListenPort(const CService& addr_bind, bilingual_str& error, NetPermissionFlags permissions);
    bool BindAndAdvertise(const CService& addr, int flags, NetPermissionFlags permissions);
    bool BindAll(const Options& options);
    void AcceptConnection(const ListenSocket& listen_socket);

    // Opening outbound connections (net_connect.cpp) and admitting inbound ones (net_accept.cpp).
public:
    /**
     * True when a node was created and entered the list; only then the grant moves into it.
     * Virtual so that tests of its callers can record the calls.
     */
    virtual bool OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, SemaphoreGrant&& grant,
                                       const char* dest, ConnectionType conn_type, bool use_v2transport,
                                       const std::optional<Proxy>& proxy_override = std::nullopt);
    /** False when the type is refused, at its limit or no outbound slot is free; else true, even if the connect fails. */
    bool AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport);
    void AddAddrFetch(const std::string& dest);
    /** Opens at most one address-fetch connection. */
    void ProcessAddrFetch();
    /** Drains the v1-retry queue. */
    void PerformReconnections();
    /** The port for a destination text that names none. */
    uint16_t GetDefaultPort(const std::string& host) const;
    uint64_t KeyedNetGroupOf(const CNetAddr& address) const;
    /** ORs in the flags of the entries matching addr, then expands the implicit marker. */
    void ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                                   const std::vector<WhitelistPermissions>& ranges) const;

private:
    /** A node holding one reference, not yet in the list; null on refusal or failure. Blocks while connecting. */
    CNode* ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                       bool use_v2transport, const std::optional<Proxy>& proxy_override);
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                      const CService& addr_bind, const CService& addr);
    /** True when an inbound node was marked for disconnection to make room. */
    bool AttemptToEvictConnection();
    /** False when the node is no longer listed. */
    bool MarkNodeForEviction(NodeId id);
    void RunI2PAccept();

public:
    static constexpr std::chrono::seconds I2P_ACCEPT_FIRST_WAIT{1};
    static constexpr std::chrono::seconds I2P_ACCEPT_MAX_WAIT{300};
    /** The wait after the next I2P listen or accept failure. */
    static std::chrono::seconds NextI2PAcceptWait(std::chrono::seconds wait);

private:
    void RunSocketHandler();
    void DisconnectNodes();
    void ServiceSockets();
    Sock::EventsPerSock CollectWaitEvents(const std::vector<CNode*>& nodes);
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events);
    void ServiceListenSockets(const Sock::EventsPerSock& events);
    /** Bytes written and whether data is left; the caller holds the node's m_send_mutex. */
    std::pair<size_t, bool> SocketSendData(CNode& node) const;

    /** The caller holds m_traffic_mutex. */
    std::chrono::seconds TimeLeftInCycle() const;

    std::chrono::seconds m_peer_timeout{60};
    std::vector<WhitelistPermissions> m_inbound_whitelist;
    std::vector<WhitelistPermissions> m_outbound_whitelist;
    unsigned int m_send_buffer_limit{0};
    unsigned int m_receive_flood_limit{0};
    std::atomic<bool> m_network_active{true};
    AddrMan& m_addrman;
    const NetGroupManager& m_netgroupman;

    std::vector<CNode*> m_nodes;
    std::list<CNode*> m_nodes_disconnected;
    mutable RecursiveMutex m_nodes_mutex;
    std::atomic<NodeId> m_last_node_id{0};
    int m_last_notified_count{0};
    std::array<unsigned int, NET_MAX> m_network_conn_counts{};

    std::atomic<uint64_t> m_local_services{NODE_NONE};
    std::unique_ptr<CSemaphore> m_outbound_slots;
    std::unique_ptr<CSemaphore> m_added_slots;

    int m_automatic_limit{0};
    int m_max_full_relay{0};
    int m_max_block_relay{0};
    int m_max_added{MAX_ADDNODE_CONNECTIONS};
    int m_feeler_limit{MAX_FEELER_CONNECTIONS};
    int m_automatic_outbound_limit{0};
    int m_max_inbound{0};

    bool m_use_addrman_outgoing{true};
    CNodeUIInterface* m_ui{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_banman{nullptr};

    const uint64_t m_seed_key0;
    const uint64_t m_seed_key1;
    const CChainParams& m_chain_params;
    std::shared_ptr<CThreadInterrupt> m_network_interrupt;

    bool m_addresses_loaded{false};
    std::vector<CAddress> m_anchor_addrs;

    std::mutex m_msgproc_mutex;
    std::condition_variable m_msgproc_cond;
    bool m_wake_message_handler{false};
    std::atomic<bool> m_stop_message_handler{false};

    std::thread threadDNSAddressSeed;
    std::thread threadSocketHandler;
    std::thread threadOpenAddedConnections;
    std::thread threadOpenConnections;
    std::thread threadMessageHandler;
    std::thread threadI2PAcceptIncoming;
    std::thread threadPrivateBroadcast;

    void RunMessageHandler();
    void RunASMapHealthCheck();

    std::vector<CService> m_onion_binds;
    bool m_whitelist_forcerelay{false};
    bool m_whitelist_relay{true};
    bool m_capture_enabled{false};

    std::vector<ListenSocket> m_listen_sockets;

    // A leaf lock over the send totals, the upload cycle and its target.
    mutable std::mutex m_traffic_mutex;
    std::atomic<uint64_t> m_total_bytes_recv{0};
    uint64_t m_total_bytes_sent{0};
    uint64_t m_sent_in_cycle{0};
    std::chrono::seconds m_cycle_start{0};
    uint64_t m_upload_target{0};

    std::mutex m_reconnect_mutex;
    std::list<ReconnectionInfo> m_reconnect_queue;

    // Outbound opening and I2P state. The two mutexes are leaf locks.
    std::mutex m_addr_fetch_mutex;
    std::deque<std::string> m_addr_fetch_queue;
    std::mutex m_i2p_session_pool_mutex;
    /** Transient sessions whose last connect failed, kept for reuse. */
    std::queue<std::unique_ptr<i2p::sam::Session>> m_i2p_session_pool;
    /** Our long-lived destination, when inbound I2P is accepted. */
    std::unique_ptr<i2p::sam::Session> m_i2p_listen_session;

    // A leaf lock: nothing else is taken while it is held.
    mutable std::mutex m_added_nodes_mutex;
    std::vector<AddedNodeEntry> m_added_nodes;

    struct CachedAddrResponse {
        std::vector<CAddress> m_addresses;
        std::chrono::microseconds m_expiration_time{0};
    };
    // Message-handler thread only, hence no lock of its own.
    std::map<uint64_t, CachedAddrResponse> m_addr_response_caches;

    struct PrivateBroadcastState {
        /** Set once an outbound onion peer got our verack: Tor is then trusted for IPv4 and IPv6 too. */
        std::atomic_bool m_onion_handshake_seen{false};
        CSemaphore m_open_slots{MAX_PRIVATE_BROADCAST_SLOTS};
        std::atomic<size_t> m_to_open{0};
    };
    PrivateBroadcastState m_private_broadcast;

    // Set by the peer manager's stale-tip task, read by "opencon" without a lock.
    std::atomic<bool> m_try_another_outbound{false};
    std::atomic<bool> m_extra_block_relay_enabled{false};
};

#endif // ZELTAR_NET_NODE_H
