// The listening sockets: binding the -bind, -whitebind and onion addresses or the any-addresses
// at start, and advertising the routable ones. Start-up thread only, before the "net" thread runs.
#include <net_node.h>

#include <clientversion.h>
#include <logging.h>
#include <net_local.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <util/sock.h>
#include <util/translation.h>

#include <cerrno>

#include <netinet/in.h>

// Turns the configured addresses into listening sockets, stored in m_listen_sockets with the
// permissions their peers receive. BindAll passes each address to BindAndAdvertise, which has
// BindListenPort open the socket and then may enter the address in the local-address table.
// BindListenPort creates the socket, sets its options, binds and listens in that order, and stores
// it only when binding and listening have worked; on an earlier return the unique_ptr closes it.
// Failure text goes back through the error parameter and reaches the user interface only when the
// caller's flags ask for it.
bool CConnman::BindListenPort(const CService& addr_bind, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    sockaddr* const addr{reinterpret_cast<sockaddr*>(&storage)};
    // The length goes in as the buffer's size and comes back as the size of the address written,
    // which Bind needs below.
    if (!addr_bind.GetSockAddr(addr, &len)) {
        error = UntranslatedText(tinyformat::FormatToString("Bind address family for %s not supported", addr_bind.ToStringAddrPort()));
        LogError("%s\n", error.original);
        return false;
    }

    std::unique_ptr<Sock> sock{CreateSock(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        error = UntranslatedText(tinyformat::FormatToString("Couldn't open socket for incoming connections (socket returned error %s)",
                                                             NetworkErrorString(errno)));
        LogError("%s\n", error.original);
        return false;
    }

    // Failing to set either option is logged but does not stop the bind. The error parameter can
    // therefore hold text although the function returns true, so callers must go by the return
    // value.
    const int one{1};
    // So a port still in TIME_WAIT after a restart can be bound again.
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == SOCKET_ERROR) {
        error = UntranslatedText(tinyformat::FormatToString("Error setting SO_REUSEADDR on socket: %s, continuing anyway", NetworkErrorString(errno)));
        LogInfo("%s\n", error.original);
    }
    // IPv6 sockets take IPv6 only, so "::" and 0.0.0.0 can both be bound on one port.
    if (storage.ss_family == AF_INET6 && sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == SOCKET_ERROR) {
        error = UntranslatedText(tinyformat::FormatToString("Error setting IPV6_V6ONLY on socket: %s, continuing anyway", NetworkErrorString(errno)));
        LogInfo("%s\n", error.original);
    }

    if (sock->Bind(addr, len) == SOCKET_ERROR) {
        // Copied at once, because the calls that build and log the message may overwrite errno.
        const int err{errno};
        if (err == EADDRINUSE) {
            error = tinyformat::FormatBilingual("Unable to bind to %s on this computer. %s is probably already running.",
                                                addr_bind.ToStringAddrPort(), PACKAGE_FULL_NAME);
        } else {
            error = tinyformat::FormatBilingual("Unable to bind to %s on this computer (bind returned error %s)", addr_bind.ToStringAddr(),
                                                NetworkErrorString(err));
        }
        LogError("%s\n", error.original);
        return false;
    }
    LogInfo("Bound to %s\n", addr_bind.ToStringAddrPort());

    if (sock->Listen(SOMAXCONN) == SOCKET_ERROR) {
        error = tinyformat::FormatBilingual("Listening for incoming connections failed (listen returned error %s)", NetworkErrorString(errno));
        LogError("%s\n", error.original);
        return false;
    }

    m_listen_sockets.push_back(ListenSocket{std::move(sock), permissions});
    return true;
}

bool CConnman::BindAndAdvertise(const CService& addr_in, int flags, NetPermissionFlags permissions)
{
    // AddLocal applies the same conversion, so the address is bound and advertised under one
    // network type.
    const CService addr{FlipIPv6ToCJDNSIfReachable(addr_in)};
    bilingual_str error;
    if (!BindListenPort(addr, error, permissions)) {
        // BindListenPort has already logged the failure, so without the flag or a user interface
        // only the message box is lost.
        if ((flags & BIND_REPORT_ERROR) != 0 && m_ui) m_ui->ThreadSafeMessageBox(error, CNodeUIInterface::STYLE_ERROR);
        return false;
    }
    // Trusted-peer listeners and onion binds are not where the public should reach us.
    if (addr.IsRoutable() && g_discover && (flags & BIND_DONT_ADVERTISE) == 0 && !HasPermission(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(addr, SCORE_BIND);
    }
    return true;
}

bool CConnman::BindAll(const Options& options)
{
    // The first failure in these lists ends the work, and sockets bound before it stay in
    // m_listen_sockets. With empty lists and m_bind_any off, the result is true with no socket
    // open.
    for (const CService& addr : options.m_binds) {
        if (!BindAndAdvertise(addr, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const WhitebindPermissions& whitebind : options.m_whitebinds) {
        if (!BindAndAdvertise(whitebind.service, BIND_REPORT_ERROR, whitebind.flags)) return false;
    }
    for (const CService& addr : options.m_onion_binds) {
        if (!BindAndAdvertise(addr, BIND_REPORT_ERROR | BIND_DONT_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (options.m_bind_any) {
        // Both any-addresses use this one port, which GetListenPort takes from the options rather
        // than from a bound socket.
        const uint16_t port{GetListenPort()};
        // The host may lack IPv6: only the IPv4 any-address must bind.
        BindAndAdvertise(CService{in6addr_any, port}, BIND_NONE, NetPermissionFlags::None);
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        if (!BindAndAdvertise(CService{any, port}, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    return true;
}
