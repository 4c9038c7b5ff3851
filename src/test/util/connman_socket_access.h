// Test access to the connection manager's socket-thread steps and listening state, so one pass
// can be driven by hand. Test-only; call from one thread while the "net" thread is not running.
#ifndef ZELTAR_TEST_UTIL_CONNMAN_SOCKET_ACCESS_H
#define ZELTAR_TEST_UTIL_CONNMAN_SOCKET_ACCESS_H

#include <net_node.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <array>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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
    static std::array<unsigned int, NET_MAX>& NetworkCounts(CConnman& connman) { return connman.m_network_conn_counts; }
    static size_t DisconnectedPoolSize(CConnman& connman) { return connman.m_nodes_disconnected.size(); }
    static std::list<ReconnectionInfo> TakeReconnections(CConnman& connman)
    {
        const std::lock_guard lock{connman.m_reconnect_mutex};
        return std::move(connman.m_reconnect_queue);
    }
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
    static const std::vector<ListenSocket>& ListenSockets(CConnman& connman) { return connman.m_listen_sockets; }
    static bool SocketThreadStarted(CConnman& connman) { return connman.threadSocketHandler.joinable(); }
    /**
     * Only the "net" thread, for a second manager in one process: the message handlers of all
     * managers share one process-wide mutex, so only one of them can run.
     */
    static void StartSocketThread(CConnman& connman)
    {
        connman.m_network_interrupt->Reset();
        connman.threadSocketHandler = std::thread{&util::TraceThread, "net", [&connman] { connman.RunSocketHandler(); }};
    }
};

#endif // ZELTAR_TEST_UTIL_CONNMAN_SOCKET_ACCESS_H
