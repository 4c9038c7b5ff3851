// Name resolution, the network names, the per-network proxy table, then the outgoing connection:
// direct with its time limit, or the SOCKS5 greeting, authentication and connect request.
#include <netbase.h>

#include <crypto/hex_base.h>
#include <random.h>
#include <util/check.h>
#include <util/reachable_networks.h>
#include <util/strencodings.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <stdexcept>

int g_connect_timeout_ms{DEFAULT_CONNECT_TIMEOUT};
std::chrono::milliseconds g_socks5_recv_timeout{20000};
CThreadInterrupt g_socks5_interrupt;
bool g_allow_name_lookup{true};

std::vector<CNetAddr> ResolveWithGetAddrInfo(const std::string& name, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;
    addrinfo* found{nullptr};
    int rc{getaddrinfo(name.c_str(), nullptr, &hints, &found)};
    // With only loopback configured, AI_ADDRCONFIG rules out every family; ask again without it.
    if (rc != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        hints.ai_flags &= ~AI_ADDRCONFIG;
        rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    }
    if (rc != 0) return {};

    std::vector<CNetAddr> result;
    for (const addrinfo* ai{found}; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in));
            result.emplace_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else if (ai->ai_family == AF_INET6) {
            Assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
            const auto* sin6{reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)};
            result.emplace_back(sin6->sin6_addr, sin6->sin6_scope_id);
        }
    }
    freeaddrinfo(found);
    return result;
}

ResolverFn g_resolver{ResolveWithGetAddrInfo};

namespace {

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

} // namespace

std::vector<CNetAddr> ResolveAddresses(const std::string& name, unsigned int max_results, bool allow_lookup, const ResolverFn& resolver)
{
    if (HasNul(name)) return {};
    {
        CNetAddr special;
        if (special.SetSpecial(name)) return {special};
    }
    std::vector<CNetAddr> result;
    for (const CNetAddr& addr : resolver(name, allow_lookup)) {
        if (max_results != 0 && result.size() >= max_results) break;
        if (addr.IsInternal()) continue;
        result.push_back(addr);
    }
    return result;
}

std::vector<CNetAddr> LookupHost(const std::string& name, unsigned int max_results, bool allow_lookup, const ResolverFn& resolver)
{
    if (name.empty() || HasNul(name)) return {};
    std::string host{name};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ResolveAddresses(host, max_results, allow_lookup, resolver);
}

std::optional<CNetAddr> LookupHost(const std::string& name, bool allow_lookup, const ResolverFn& resolver)
{
    const std::vector<CNetAddr> addresses{LookupHost(name, 1, allow_lookup, resolver)};
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

std::vector<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup, unsigned int max_results, const ResolverFn& resolver)
{
    if (name.empty() || HasNul(name)) return {};
    uint16_t port{default_port};
    std::string host;
    SplitHostAndPort(name, port, host);
    std::vector<CService> result;
    for (const CNetAddr& addr : ResolveAddresses(host, max_results, allow_lookup, resolver)) result.emplace_back(addr, port);
    return result;
}

std::optional<CService> LookupService(const std::string& name, uint16_t default_port, bool allow_lookup, const ResolverFn& resolver)
{
    const std::vector<CService> services{LookupService(name, default_port, allow_lookup, 1, resolver)};
    if (services.empty()) return std::nullopt;
    return services.front();
}

CService LookupNumeric(const std::string& name, uint16_t default_port, const ResolverFn& resolver)
{
    if (HasNul(name)) return CService{};
    return LookupService(name, default_port, /*allow_lookup=*/false, resolver).value_or(CService{});
}

CSubNet LookupSubNet(const std::string& text)
{
    if (HasNul(text)) return CSubNet{};
    const size_t slash{text.rfind('/')};
    const auto found{LookupHost(text.substr(0, slash), /*allow_lookup=*/false)};
    if (!found) return CSubNet{};
    const CNetAddr network{FlipIPv6ToCJDNSIfReachable(CService{*found, 0})};
    if (slash == std::string::npos) return CSubNet{network};

    const std::string suffix{text.substr(slash + 1)};
    // Digits only and range-checked: from_chars alone would take a sign, and a cast would wrap.
    if (!suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint8_t prefix_length{0};
        const char* const end{suffix.data() + suffix.size()};
        const auto [ptr, ec]{std::from_chars(suffix.data(), end, prefix_length)};
        if (ec != std::errc{} || ptr != end) return CSubNet{};
        return CSubNet{network, prefix_length};
    }
    const auto mask{LookupHost(suffix, /*allow_lookup=*/false)};
    if (!mask) return CSubNet{};
    return CSubNet{network, *mask};
}

CService FlipIPv6ToCJDNSIfReachable(const CService& service)
{
    CService result{service};
    if (result.IsIPv6() && result.m_addr[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS)) result.m_net = NET_CJDNS;
    return result;
}

namespace {

struct NetworkName {
    std::string_view name;
    Network net;
};

/** In network order: the help texts list them this way. */
constexpr std::array<NetworkName, 5> NETWORK_NAMES{{
    {"ipv4", NET_IPV4},
    {"ipv6", NET_IPV6},
    {"onion", NET_ONION},
    {"i2p", NET_I2P},
    {"cjdns", NET_CJDNS},
}};

} // namespace

std::string GetNetworkName(Network net)
{
    Assert(net >= 0 && net < NET_MAX);
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    return {};
}

std::vector<std::string> GetNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (const NetworkName& entry : NETWORK_NAMES) names.emplace_back(entry.name);
    if (append_unroutable) names.push_back(GetNetworkName(NET_UNROUTABLE));
    return names;
}

Network ParseNetwork(std::string_view name)
{
    const std::string lower{AsciiToLower(name)};
    for (const NetworkName& entry : NETWORK_NAMES) {
        if (entry.name == lower) return entry.net;
    }
    return NET_UNROUTABLE;
}

bool IsBadPort(uint16_t port)
{
    static constexpr std::array<uint16_t, 85> BAD_PORTS{
        1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103,
        104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513,
        514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719,
        1720, 1723, 2049, 3306, 3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667,
        6668, 6669, 6697, 10080, 27017};
    static_assert(std::is_sorted(BAD_PORTS.begin(), BAD_PORTS.end()));
    return std::binary_search(BAD_PORTS.begin(), BAD_PORTS.end(), port);
}

bool IsUnixSocketPath(const std::string& /*name*/) { return false; }

bool Proxy::IsValid() const
{
    if (m_is_unix_socket) return IsUnixSocketPath(m_unix_socket_path);
    return proxy.IsValid();
}

std::string Proxy::ToString() const
{
    if (m_is_unix_socket) return m_unix_socket_path;
    return proxy.ToStringAddrPort();
}

namespace {

std::mutex g_proxy_mutex;
std::array<Proxy, NET_MAX> g_proxy_table;
Proxy g_name_proxy;

/** A copy of a usable record only. */
std::optional<Proxy> UsableCopy(const Proxy& record)
{
    if (record.m_is_unix_socket || !record.proxy.IsValid()) return std::nullopt;
    return record;
}

} // namespace

bool SetProxy(Network net, const Proxy& proxy)
{
    Assert(net >= 0 && net < NET_MAX);
    if (!proxy.IsValid()) return false;
    std::lock_guard lock{g_proxy_mutex};
    g_proxy_table[net] = proxy;
    return true;
}

std::optional<Proxy> GetProxy(Network net)
{
    Assert(net >= 0 && net < NET_MAX);
    std::lock_guard lock{g_proxy_mutex};
    return UsableCopy(g_proxy_table[net]);
}

bool SetNameProxy(const Proxy& proxy)
{
    if (!proxy.IsValid()) return false;
    std::lock_guard lock{g_proxy_mutex};
    g_name_proxy = proxy;
    return true;
}

std::optional<Proxy> GetNameProxy()
{
    std::lock_guard lock{g_proxy_mutex};
    return UsableCopy(g_name_proxy);
}

bool HaveNameProxy()
{
    std::lock_guard lock{g_proxy_mutex};
    return g_name_proxy.IsValid();
}

bool IsProxy(const CNetAddr& addr)
{
    std::lock_guard lock{g_proxy_mutex};
    return std::any_of(g_proxy_table.begin(), g_proxy_table.end(), [&](const Proxy& p) { return static_cast<const CNetAddr&>(p.proxy) == addr; });
}

namespace {

bool ConnectToSocket(const Sock& sock, const sockaddr* sockaddr, socklen_t len, const std::string& dest_str, bool manual_connection)
{
    if (sock.Connect(sockaddr, len) == 0) return true;
    const int err{errno};
    // EINTR leaves a non-blocking connect running too; EINVAL is a real error here.
    if (err == EINPROGRESS || err == EINTR) {
        Sock::Event occurred{0};
        if (!sock.Wait(std::chrono::milliseconds{g_connect_timeout_ms}, Sock::RECV | Sock::SEND, &occurred)) {
            LogInfo("wait for connect to %s failed: %s\n", dest_str, NetworkErrorString(errno));
            return false;
        }
        if (occurred == 0) {
            LogDebug(KXLog::NET, "connection attempt to %s timed out\n", dest_str);
            return false;
        }
        int pending{0};
        socklen_t pending_len{sizeof(pending)};
        if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &pending, &pending_len) == SOCKET_ERROR) {
            LogInfo("getsockopt() for %s failed: %s\n", dest_str, NetworkErrorString(errno));
            return false;
        }
        if (pending != 0) {
            LogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_str, NetworkErrorString(pending));
            return false;
        }
        return true;
    }
    if (err == EISCONN) return true;
    LogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_str, NetworkErrorString(err));
    return false;
}

} // namespace

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    std::unique_ptr<Sock> sock{CreateSock(dest.GetSAFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        LogError("Cannot create a socket for connecting to %s\n", dest.ToStringAddrPort());
        return nullptr;
    }
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!dest.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", dest.ToStringAddrPort());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&storage), len, dest.ToStringAddrPort(), manual_connection)) return nullptr;
    return sock;
}

std::unique_ptr<Sock> Proxy::Connect() const
{
    if (!IsValid()) return nullptr;
    return ConnectDirectly(proxy, /*manual_connection=*/true);
}

CService GetBindAddress(const Sock& sock)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    CService result;
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) == SOCKET_ERROR) {
        LogWarning("getsockname failed\n");
        return result;
    }
    result.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len);
    return result;
}

IntrRecvError InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock)
{
    if (len == 0) return IntrRecvError::OK;
    using Clock = std::chrono::steady_clock;
    // The steady clock: mock time must not shorten a proxy's deadline.
    const auto end{Clock::now() + timeout};
    auto now{Clock::now()};
    while (len > 0) {
        if (now >= end) return IntrRecvError::Timeout;
        const ssize_t ret{sock.Recv(data, len, 0)};
        if (ret > 0) {
            data += ret;
            len -= static_cast<size_t>(ret);
            if (g_socks5_interrupt) return IntrRecvError::Interrupted;
        } else if (ret == 0) {
            return IntrRecvError::Disconnected;
        } else {
            const int err{errno};
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return IntrRecvError::NetworkError;
            const auto wait{std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), MAX_WAIT_FOR_IO)};
            if (!sock.Wait(wait, Sock::RECV)) return IntrRecvError::NetworkError;
            if (g_socks5_interrupt) return IntrRecvError::Interrupted;
        }
        now = Clock::now();
    }
    return IntrRecvError::OK;
}

namespace {

std::string Socks5ReplyText(uint8_t code)
{
    switch (code) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    default: return tinyformat::FormatToString("unknown (0x%02x)", int{code});
    }
}

constexpr uint8_t SOCKS_VERSION{0x05};
constexpr uint8_t METHOD_NOAUTH{0x00};
constexpr uint8_t METHOD_USER_PASSWORD{0x02};
constexpr uint8_t USER_PASSWORD_VERSION{0x01};
constexpr uint8_t CMD_CONNECT{0x01};
constexpr uint8_t ATYP_IPV4{0x01};
constexpr uint8_t ATYP_DOMAINNAME{0x03};
constexpr uint8_t ATYP_IPV6{0x04};

} // namespace

bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    try {
        LogDebug(KXLog::NET, "SOCKS5 connecting %s\n", dest);
        if (dest.size() > 255) {
            LogError("Hostname too long\n");
            return false;
        }
        std::vector<uint8_t> greeting{SOCKS_VERSION};
        if (auth) {
            greeting.insert(greeting.end(), {2, METHOD_NOAUTH, METHOD_USER_PASSWORD});
        } else {
            greeting.insert(greeting.end(), {1, METHOD_NOAUTH});
        }
        sock.SendComplete(greeting, g_socks5_recv_timeout, g_socks5_interrupt);
        uint8_t choice[2];
        if (InterruptibleRecv(choice, sizeof(choice), g_socks5_recv_timeout, sock) != IntrRecvError::OK) {
            LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest, port);
            return false;
        }
        if (choice[0] != SOCKS_VERSION) {
            LogError("Proxy failed to initialize\n");
            return false;
        }
        if (choice[1] == METHOD_USER_PASSWORD && auth) {
            if (auth->username.size() > 255 || auth->password.size() > 255) {
                LogError("Proxy username or password too long\n");
                return false;
            }
            std::vector<uint8_t> request{USER_PASSWORD_VERSION, static_cast<uint8_t>(auth->username.size())};
            request.insert(request.end(), auth->username.begin(), auth->username.end());
            request.push_back(static_cast<uint8_t>(auth->password.size()));
            request.insert(request.end(), auth->password.begin(), auth->password.end());
            sock.SendComplete(request, g_socks5_recv_timeout, g_socks5_interrupt);
            LogDebug(KXLog::PROXY, "SOCKS5 sending proxy authentication %s:%s\n", auth->username, auth->password);
            uint8_t answer[2];
            if (InterruptibleRecv(answer, sizeof(answer), g_socks5_recv_timeout, sock) != IntrRecvError::OK) {
                LogError("Error reading proxy authentication response\n");
                return false;
            }
            if (answer[0] != USER_PASSWORD_VERSION || answer[1] != 0x00) {
                LogError("Proxy authentication unsuccessful\n");
                return false;
            }
        } else if (choice[1] != METHOD_NOAUTH) {
            LogError("Proxy requested wrong authentication method %02x\n", int{choice[1]});
            return false;
        }

        std::vector<uint8_t> request{SOCKS_VERSION, CMD_CONNECT, 0x00, ATYP_DOMAINNAME, static_cast<uint8_t>(dest.size())};
        request.insert(request.end(), dest.begin(), dest.end());
        request.push_back(static_cast<uint8_t>(port >> 8));
        request.push_back(static_cast<uint8_t>(port & 0xFF));
        sock.SendComplete(request, g_socks5_recv_timeout, g_socks5_interrupt);

        uint8_t head[4];
        const IntrRecvError recv_head{InterruptibleRecv(head, sizeof(head), g_socks5_recv_timeout, sock)};
        // A destination that is slow behind a working proxy is no proxy fault: no line.
        if (recv_head == IntrRecvError::Timeout) return false;
        if (recv_head != IntrRecvError::OK) {
            LogError("Error while reading proxy response\n");
            return false;
        }
        if (head[0] != SOCKS_VERSION) {
            LogError("Proxy failed to accept request\n");
            return false;
        }
        if (head[1] != 0x00) {
            LogDebug(KXLog::NET, "Socks5() connect to %s:%d failed: %s\n", dest, port, Socks5ReplyText(head[1]));
            return false;
        }
        if (head[2] != 0x00) {
            LogError("Error: malformed proxy response\n");
            return false;
        }
        uint8_t bound[256];
        IntrRecvError recv_bound{IntrRecvError::OK};
        switch (head[3]) {
        case ATYP_IPV4: recv_bound = InterruptibleRecv(bound, 4, g_socks5_recv_timeout, sock); break;
        case ATYP_IPV6: recv_bound = InterruptibleRecv(bound, 16, g_socks5_recv_timeout, sock); break;
        case ATYP_DOMAINNAME: {
            if (InterruptibleRecv(bound, 1, g_socks5_recv_timeout, sock) != IntrRecvError::OK) {
                LogError("Error reading from proxy\n");
                return false;
            }
            recv_bound = InterruptibleRecv(bound, bound[0], g_socks5_recv_timeout, sock);
            break;
        }
        default:
            LogError("Error: malformed proxy response\n");
            return false;
        }
        if (recv_bound != IntrRecvError::OK) {
            LogError("Error reading from proxy\n");
            return false;
        }
        if (InterruptibleRecv(bound, 2, g_socks5_recv_timeout, sock) != IntrRecvError::OK) {
            LogError("Error reading from proxy\n");
            return false;
        }
        LogDebug(KXLog::NET, "SOCKS5 connected %s\n", dest);
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}

std::unique_ptr<Sock> ConnectThroughProxy(const Proxy& proxy, const std::string& dest, uint16_t port, bool& proxy_connection_failed)
{
    std::unique_ptr<Sock> sock;
    if (!proxy.m_is_unix_socket && proxy.proxy.IsValid()) sock = ConnectDirectly(proxy.proxy, /*manual_connection=*/true);
    if (!sock) {
        proxy_connection_failed = true;
        return nullptr;
    }
    if (proxy.m_randomize_credentials) {
        // One prefix per process and a counter: Tor puts every distinct user name on its own circuit.
        static const std::string prefix{[] {
            std::array<unsigned char, 8> bytes;
            FillRandomBytes(bytes);
            return HexEncode(bytes) + "-";
        }()};
        static std::atomic<uint64_t> counter{0};
        ProxyCredentials random_auth;
        // One atomic step: a separate read and increment would let two threads share a name.
        random_auth.username = random_auth.password = tinyformat::FormatToString("%s%i", prefix, counter.fetch_add(1));
        if (!Socks5(dest, port, &random_auth, *sock)) return nullptr;
    } else if (!Socks5(dest, port, nullptr, *sock)) {
        return nullptr;
    }
    return sock;
}
