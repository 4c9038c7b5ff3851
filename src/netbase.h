// Name resolution, network names, the per-network proxy settings, and every outgoing TCP
// connection of the node: direct with a time limit, or through a SOCKS5 proxy (RFC 1928 and
// RFC 1929) with optional stream isolation. Lookups and connects may run on any thread; the proxy
// settings are guarded by one mutex that is never held while connecting.
#ifndef ZELTAR_NETBASE_H
#define ZELTAR_NETBASE_H

#include <logging.h>
#include <netaddress.h>
#include <util/sock.h>
#include <util/string.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** Marks a local socket path in address options; such paths are not supported on this platform. */
inline constexpr std::string_view UNIX_SOCKET_ADDRESS_PREFIX{"unix:"};

inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Milliseconds a direct connect may take; set at start-up, then only read. */
extern int g_connect_timeout_ms;
/** The deadline of each send and receive step of a SOCKS5 handshake. */
extern std::chrono::milliseconds g_socks5_recv_timeout;
/** Set at shutdown to cut SOCKS5 sends and receives short; nothing in the node clears it. */
extern CThreadInterrupt g_socks5_interrupt;
/** Whether host names, not only numeric addresses, may be resolved (the -dns option). */
extern bool g_allow_name_lookup;

/** Host name and whether name lookups are allowed; the addresses in the resolver's order. */
using ResolverFn = std::function<std::vector<CNetAddr>(const std::string&, bool)>;
/** The system resolver (getaddrinfo); never uses DNS when lookups are not allowed. */
std::vector<CNetAddr> ResolveWithGetAddrInfo(const std::string& name, bool allow_lookup);
/** The resolver every lookup uses unless the caller passes another one. */
extern ResolverFn g_resolver;

/** One proxy setting; a default record is invalid. */
struct Proxy {
    CService proxy;
    std::string m_unix_socket_path;
    bool m_is_unix_socket{false};
    /** Fresh SOCKS5 credentials on every connection, so Tor keeps the streams apart. */
    bool m_randomize_credentials{false};

    bool IsValid() const;
    /** The socket path of a path record, otherwise address and port. */
    std::string ToString() const;
    /** A direct connection to the proxy itself; null for an invalid record or a failed connect. */
    std::unique_ptr<Sock> Connect() const;
};

struct ProxyCredentials {
    std::string username;
    std::string password;
};

/** Up to max_results addresses (0: no limit); internal addresses are skipped, not counted. */
std::vector<CNetAddr> ResolveAddresses(const std::string& name, unsigned int max_results, bool allow_lookup, const ResolverFn& resolver = g_resolver);
/** A bracketed IPv6 address may be given; an empty text or one with a NUL gives nothing. */
std::vector<CNetAddr> LookupHost(const std::string& name, unsigned int max_results, bool allow_lookup, const ResolverFn& resolver = g_resolver);
std::optional<CNetAddr> LookupHost(const std::string& name, bool allow_lookup, const ResolverFn& resolver = g_resolver);
/** "host", "host:port", "[v6]" or "[v6]:port"; default_port applies when no port is given. */
std::vector<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup, unsigned int max_results, const ResolverFn& resolver = g_resolver);
std::optional<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup, const ResolverFn& resolver = g_resolver);
/** Numeric only; a default (invalid) CService when the text is no address. */
CService LookupNumeric(const std::string& name, uint16_t default_port = 0, const ResolverFn& resolver = g_resolver);
/**
 * "addr", "addr/prefix-length" or "addr/netmask", numeric only; invalid when a part does not
 * parse. The prefix length is plain decimal digits only.
 */
CSubNet LookupSubNet(const std::string& text);
/** A copy whose IPv6 address in fc00::/8 is a CJDNS address when that network is reachable. */
CService FlipIPv6ToCJDNSIfReachable(const CService& service);

/** The option name of a network; NET_MAX or beyond stops the program. */
std::string GetNetworkName(Network net);
/** The peer networks in network order, then "not_publicly_routable" when asked; never "internal". */
std::vector<std::string> GetNetworkNames(bool append_unroutable = false);
/** "ipv4", "ipv6", "onion", "i2p" or "cjdns" in any case; anything else is NET_UNROUTABLE. */
Network ParseNetwork(std::string_view name);
/** Ports of well-known services that automatic outbound connections avoid. */
bool IsBadPort(uint16_t port);
/** Always false: there is no local socket path support on this platform. */
bool IsUnixSocketPath(const std::string& name);

/** False, with the table unchanged, for an invalid record. */
bool SetProxy(Network net, const Proxy& proxy);
std::optional<Proxy> GetProxy(Network net);
bool SetNameProxy(const Proxy& proxy);
std::optional<Proxy> GetNameProxy();
bool HaveNameProxy();
/** Whether the address (the port is ignored) is that of any per-network proxy. */
bool IsProxy(const CNetAddr& addr);

enum class IntrRecvError {
    OK,
    Timeout,
    Disconnected,
    NetworkError,
    Interrupted,
};

/** Fills the whole buffer before the steady-clock deadline, or fails. */
IntrRecvError InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock);
/** The SOCKS5 handshake on an open connection to the proxy; auth may be null. */
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);

/** A connected, non-blocking socket, or null; manual connections log failures at info level. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);
/**
 * A socket on which the proxy has connected onwards, or null. proxy_connection_failed is set to
 * true only when the proxy itself is unreachable or unusable; it is never cleared here.
 */
std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port, bool& proxy_connection_failed);
/** The local address and port of the socket, or an invalid CService. */
CService GetBindAddress(const Sock& sock);

/** A user's connection failure is worth an info line; an automatic one only a net debug line. */
template <typename... Args>
void LogConnectFailure(bool manual_connection, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    std::string message;
    try {
        message = tinyformat::FormatToString(fmt, args...);
    } catch (const tinyformat::format_error& e) {
        message = FormatErrorLogMessage(e, fmt.fmt);
    }
    if (manual_connection) {
        LogInfo("%s\n", message);
    } else {
        LogDebug(KXLog::NET, "%s\n", message);
    }
}

#endif // ZELTAR_NETBASE_H
