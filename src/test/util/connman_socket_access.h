// Test access to the connection manager's socket-thread steps and listening state, so one pass
// can be driven by hand. Test-only; call from one thread while the "net" thread is not running.
#ifndef ZELTAR_TEST_UTIL_CONNMAN_SOCKET_ACCESS_H
#define ZELTAR_TEST_UTIL_CONNMAN_SOCKET_ACCESS_H

#include <net_node.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

// Forwards static calls straight into a CConnman, keeping no state of its own, so whatever a test
// changes lives in the manager it passes. For one pass by hand, CollectWaitEvents builds the
// per-socket events for a node list and SocketHandlerConnected takes such a list and events.
// Functions that touch the reconnect, address-fetch or session-pool queues lock the matching
// mutex, while those that return bare references lock nothing and leave that to the caller. The
// slot accessors for outbound and added connections need their semaphores made first.
struct ConnmanSocketTestAccess {
    static void DisconnectNodes(CConnman& connman) { connman.DisconnectNodes(); }
    static void ServiceSockets(CConnman& connman) { connman.ServiceSockets(); }
    static Sock::EventsPerSock CollectWaitEvents(CConnman& connman, const std::vector<CNode*>& nodes)
    {
        return connman.CollectWaitEvents(nodes);
    }
    static void SocketHandlerConnected(CConnman& connman, const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
    {
        connman.SocketHandlerConnected(nodes, events);
    }
    // Returned by reference, so a test can set the counts as well as read them.
    static std::array<unsigned int, NET_MAX>& NetworkCounts(CConnman& connman) { return connman.m_network_conn_counts; }
    // Read without a lock, so the size is only meaningful while no other thread changes the list.
    static size_t DisconnectedPoolSize(CConnman& connman) { return connman.m_nodes_disconnected.size(); }
    static std::list<ReconnectionInfo> TakeReconnections(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_reconnect_mutex};
        // A member is not moved implicitly on return; without std::move the list would be copied
        // and the queue left full. The result is built before the lock is released, so with two
        // entries queued, the first call returns both and a second call returns none.
        return std::move(connman.m_reconnect_queue);
    }
    // Reads the flag without clearing it, so repeated calls keep returning true until the manager
    // itself resets it.
    static bool HandlerWoken(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_msgproc_mutex};
        return connman.m_wake_message_handler;
    }
    static bool BindListenPort(CConnman& connman, const CService& addr, bilingual_str& error, NetPermissionFlags permissions)
    {
        return connman.BindListenPort(addr, error, permissions);
    }
    static bool BindAndAdvertise(CConnman& connman, const CService& addr, int flags, NetPermissionFlags permissions)
    {
        return connman.BindAndAdvertise(addr, flags, permissions);
    }
    static bool BindAll(CConnman& connman, const CConnman::Options& options) { return connman.BindAll(options); }
    // This is the live vector, not a copy: a later bind that adds a socket may reallocate it and
    // invalidate a ListenSocket reference taken from it, such as one kept for AcceptConnection.
    static const std::vector<ListenSocket>& ListenSockets(CConnman& connman) { return connman.m_listen_sockets; }
    // joinable() stays true after the thread's body has returned, until someone joins it, so this
    // means "started and not yet joined", not "still running".
    static bool SocketThreadStarted(CConnman& connman) { return connman.threadSocketHandler.joinable(); }

    static CNode* ConnectNode(CConnman& connman, const CAddress& addr, const char* dest, bool count_failure, ConnectionType type,
                              bool use_v2, const std::optional<Proxy>& proxy_override = std::nullopt)
    {
        return connman.ConnectNode(addr, dest, count_failure, type, use_v2, proxy_override);
    }
    static void CreateNodeFromAcceptedSocket(CConnman& connman, std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                             const CService& addr_bind, const CService& addr)
    {
        // A named rvalue reference is itself an lvalue, so the socket has to be moved again to be
        // handed on.
        connman.CreateNodeFromAcceptedSocket(std::move(sock), permissions, addr_bind, addr);
    }
    static bool AttemptToEvictConnection(CConnman& connman) { return connman.AttemptToEvictConnection(); }
    static bool MarkNodeForEviction(CConnman& connman, NodeId id) { return connman.MarkNodeForEviction(id); }
    /** The outbound slots Start would make, with n of them. */
    static void MakeOutboundSlots(CConnman& connman, int n) { connman.m_outbound_slots = std::make_unique<CSemaphore>(n); }
    // Dereferences the owning pointer, so MakeOutboundSlots or MakeSlots must come first unless
    // the manager has made the slots. Making them again destroys the old semaphore, and references
    // taken earlier then dangle.
    static CSemaphore& OutboundSlots(CConnman& connman) { return *connman.m_outbound_slots; }
    // Returns a copy made under the lock; unlike TakeReconnections, it leaves the queue as it was.
    static std::deque<std::string> AddrFetchQueue(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_addr_fetch_mutex};
        return connman.m_addr_fetch_queue;
    }
    static void QueueReconnection(CConnman& connman, ReconnectionInfo&& info)
    {
        const std::lock_guard lock{connman.m_reconnect_mutex};
        connman.m_reconnect_queue.push_back(std::move(info));
    }
    static size_t ReconnectionCount(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_reconnect_mutex};
        return connman.m_reconnect_queue.size();
    }
    // Gives out the owning pointer itself, so a test can install, replace or reset the session.
    static std::unique_ptr<i2p::sam::Session>& I2PListenSession(CConnman& connman) { return connman.m_i2p_listen_session; }
    static size_t I2PSessionPoolSize(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_i2p_session_pool_mutex};
        return connman.m_i2p_session_pool.size();
    }
    static void PoolI2PSession(CConnman& connman, std::unique_ptr<i2p::sam::Session> session)
    {
        const std::lock_guard lock{connman.m_i2p_session_pool_mutex};
        connman.m_i2p_session_pool.push(std::move(session));
    }
    static CNode* FirstNode(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_nodes_mutex};
        // front() on an empty vector is undefined, hence the null result. The lock ends on return
        // and no reference is taken on the node, so the pointer is good only while nothing deletes
        // it.
        return connman.m_nodes.empty() ? nullptr : connman.m_nodes.front();
    }
    static void AcceptConnection(CConnman& connman, const ListenSocket& listen_socket) { connman.AcceptConnection(listen_socket); }
    /** Every node of the list, marked ones included. */
    static void ForAllNodes(CConnman& connman, const std::function<void(CNode*)>& func)
    {
        // Held across all the calls to func. The mutex is recursive, so func may lock it again on
        // this thread, but it must not add or remove nodes, as that would invalidate the loop's
        // iterators.
        const std::lock_guard lock{connman.m_nodes_mutex};
        for (CNode* node : connman.m_nodes) func(node);
    }
    static bool I2PAcceptThreadStarted(CConnman& connman) { return connman.threadI2PAcceptIncoming.joinable(); }
    /**
     * Only the "net" thread, for a second manager in one process: the message handlers of all
     * managers share one process-wide mutex, so only one of them can run.
     */
    static void StartSocketThread(CConnman& connman)
    {
        // Reset before the thread exists: done afterwards, it could wipe out an interrupt meant
        // for the new thread.
        connman.m_network_interrupt->Reset();
        // Assigning over a joinable std::thread ends the process, so an earlier socket thread must
        // be joined first. The lambda captures the manager by reference, so the manager must
        // outlive the thread.
        connman.threadSocketHandler = std::thread{&util::TraceThread, "net", [&connman] { connman.RunSocketHandler(); }};
    }

    // The connection threads' bodies and state, run and set by hand.
    /** The two slot semaphores as Start makes them. */
    static void MakeSlots(CConnman& connman)
    {
        // The smaller limit wins: with an outbound limit of 11 and an overall automatic limit of
        // 8, the semaphore is made with 8.
        connman.m_outbound_slots = std::make_unique<CSemaphore>(std::min(connman.m_automatic_outbound_limit, connman.m_automatic_limit));
        connman.m_added_slots = std::make_unique<CSemaphore>(connman.m_max_added);
    }
    // Only MakeSlots here creates this semaphore; MakeOutboundSlots does not.
    static CSemaphore& AddedSlots(CConnman& connman) { return *connman.m_added_slots; }
    static CSemaphore& BroadcastSlots(CConnman& connman) { return connman.m_private_broadcast.m_open_slots; }
    static std::atomic<size_t>& BroadcastToOpen(CConnman& connman) { return connman.m_private_broadcast.m_to_open; }
    static std::atomic_bool& OnionHandshakeSeen(CConnman& connman) { return connman.m_private_broadcast.m_onion_handshake_seen; }
    static std::vector<CAddress>& Anchors(CConnman& connman) { return connman.m_anchor_addrs; }
    // Recursive, so a test may hold it and still call FirstNode or ForAllNodes on the same thread.
    static RecursiveMutex& NodesMutex(CConnman& connman) { return connman.m_nodes_mutex; }
    /** The caller holds NodesMutex. */
    static std::vector<CNode*>& Nodes(CConnman& connman) { return connman.m_nodes; }
    static void ThreadOpenConnections(CConnman& connman, std::vector<std::string> connect, std::vector<std::string> seeds)
    {
        // Runs the body on the calling thread and returns only when that body does, so whatever
        // ends it must be set up beforehand or come from another thread.
        connman.ThreadOpenConnections(std::move(connect), std::move(seeds));
    }
    static void ThreadDNSAddressSeed(CConnman& connman) { connman.ThreadDNSAddressSeed(); }
    static void RunAddedConnections(CConnman& connman) { connman.RunAddedConnections(); }
    static void ThreadPrivateBroadcast(CConnman& connman) { connman.ThreadPrivateBroadcast(); }
    static std::unordered_set<Network> ReachableNetworksWithoutAddresses(CConnman& connman)
    {
        return connman.ReachableNetworksWithoutAddresses();
    }
    static bool PickUncoveredNetwork(CConnman& connman, std::optional<Network>& net) { return connman.PickUncoveredNetwork(net); }
    static bool IsAddedNodeAddress(CConnman& connman, const CAddress& addr) { return connman.IsAddedNodeAddress(addr); }
    static std::optional<CAddress> SelectOutboundCandidate(CConnman& connman, bool anchor, bool feeler, const std::optional<Network>& net,
                                                           const std::set<std::vector<unsigned char>>& groups, ConnectionType type)
    {
        return connman.SelectOutboundCandidate(anchor, feeler, net, groups, type);
    }
    // Returns the thread member itself, so the caller can assign, check or join it.
    static std::thread& Thread(CConnman& connman, const std::string& name)
    {
        if (name == "dnsseed") return connman.threadDNSAddressSeed;
        if (name == "addcon") return connman.threadOpenAddedConnections;
        if (name == "opencon") return connman.threadOpenConnections;
        if (name == "privbcast") return connman.threadPrivateBroadcast;
        // A name not matched above, "net" included, gets the socket thread.
        return connman.threadSocketHandler;
    }
};

#endif // ZELTAR_TEST_UTIL_CONNMAN_SOCKET_ACCESS_H
