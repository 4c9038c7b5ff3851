// The local-address table and its votes, the choice of the address advertised to one peer, the
// addresses found on the machine's interfaces and the port the node listens on.
#include <net_local.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/netif.h>
#include <logging.h>
#include <net_node.h>
#include <net_permissions.h>
#include <netbase.h>
#include <random.h>
#include <util/reachable_networks.h>
#include <util/translation.h>

#include <netinet/in.h>

std::mutex g_local_addresses_mutex;
LocalAddressMap g_local_addresses;
std::atomic<bool> g_listen{true};
std::atomic<bool> g_discover{true};

bool AddLocal(const CService& addr_in, int score)
{
    const CService addr{FlipIPv6ToCJDNSIfReachable(addr_in)};
    if (!addr.IsRoutable()) return false;
    if (!g_discover && score < SCORE_MANUAL) return false;
    if (!g_reachable_networks.Contains(addr.GetNetwork())) return false;

    LogInfo("AddLocal(%s,%i)\n", addr.ToStringAddrPort(), score);

    const std::lock_guard lock{g_local_addresses_mutex};
    const auto [it, inserted]{g_local_addresses.try_emplace(addr)};
    LocalAddressInfo& info{it->second};
    // A repeated source climbs one step at a time; a weaker source never lowers or re-ports an entry.
    if (inserted || score >= info.score) {
        info.score = score + (inserted ? 0 : 1);
        info.port = addr.GetPort();
    }
    return true;
}

bool AddLocal(const CNetAddr& addr, int score)
{
    return AddLocal(CService{addr, GetListenPort()}, score);
}

void RemoveLocal(const CService& addr)
{
    const std::lock_guard lock{g_local_addresses_mutex};
    LogInfo("RemoveLocal(%s)\n", addr.ToStringAddrPort());
    g_local_addresses.erase(addr);
}

bool VoteForLocal(const CService& addr)
{
    const std::lock_guard lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(addr)};
    if (it == g_local_addresses.end()) return false;
    ++it->second.score;
    return true;
}

bool IsLocal(const CService& addr)
{
    const std::lock_guard lock{g_local_addresses_mutex};
    return g_local_addresses.contains(addr);
}

LocalAddressMap CConnman::CopyLocalAddresses()
{
    const std::lock_guard lock{g_local_addresses_mutex};
    return g_local_addresses;
}

namespace {
bool IsPrivacyNetwork(Network net) { return net == NET_ONION || net == NET_I2P; }

std::optional<CService> BestLocalForPeer(const CNode& peer)
{
    if (!g_listen) return std::nullopt;
    const Network peer_net{peer.ConnectedThroughNetwork()};
    std::optional<CService> best;
    int best_reachability{-1};
    int best_score{-1};
    const std::lock_guard lock{g_local_addresses_mutex};
    for (const auto& [addr, info] : g_local_addresses) {
        // Our onion or I2P identity is never tied to a clear-net one, in either direction.
        if (addr.GetNetwork() != peer_net && (IsPrivacyNetwork(addr.GetNetwork()) || IsPrivacyNetwork(peer_net))) continue;
        const int reachability{addr.GetReachabilityFrom(peer.m_addr)};
        if (reachability > best_reachability || (reachability == best_reachability && info.score > best_score)) {
            best = CService{addr, info.port};
            best_reachability = reachability;
            best_score = info.score;
        }
    }
    return best;
}

/** Never routable, so it is only ever advertised when the peer's view replaces it. */
CService LocalAddressForPeer(const CNode& peer)
{
    if (std::optional<CService> best{BestLocalForPeer(peer)}) return *best;
    return CService{in6addr_any, GetListenPort()};
}

bool PeerViewUsable(const CNode& peer, const CService& addr_local)
{
    return g_discover && peer.m_addr.IsRoutable() && addr_local.IsRoutable() &&
           g_reachable_networks.Contains(addr_local.GetNetwork());
}

int LocalScore(const CNetAddr& addr)
{
    const std::lock_guard lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(addr)};
    return it == g_local_addresses.end() ? SCORE_NONE : it->second.score;
}
} // namespace

std::optional<CService> GetLocalAddrForPeer(CNode& node)
{
    // A node that does not listen has no address worth advertising, the peer's view included.
    if (!g_listen) return std::nullopt;
    CService addr{LocalAddressForPeer(node)};
    FastRandomContext rng;
    const CService addr_local{node.GetAddrLocal()};
    if (PeerViewUsable(node, addr_local)) {
        // Trying the peer's view now and then finds our address when the table's entry is stale.
        const bool replace{!addr.IsRoutable() || rng.Bits(LocalScore(addr) >= 5 ? 3 : 1) == 0};
        if (replace) {
            if (node.IsInboundConn()) {
                addr = addr_local;
            } else {
                addr.SetIP(addr_local);
            }
        }
    }
    if (!addr.IsRoutable()) return std::nullopt;
    LogDebug(KXLog::NET, "Advertising address %s to peer=%d\n", addr.ToStringAddrPort(), node.GetId());
    return addr;
}

void AddInterfaceAddresses(const std::vector<CNetAddr>& addresses)
{
    if (!g_discover) return;
    for (const CNetAddr& addr : addresses) {
        if (AddLocal(addr, SCORE_INTERFACE)) LogInfo("%s: %s\n", "Discover", addr.ToStringAddr());
    }
}

void Discover() { AddInterfaceAddresses(GetLocalAddresses()); }

uint16_t GetListenPort()
{
    for (const std::string& bind : globalArgs.GetOptionList("-bind")) {
        const std::optional<CService> service{LookupService(bind, /*default_port=*/0, /*allow_lookup=*/false)};
        if (service && service->GetPort() != 0) return service->GetPort();
    }
    for (const std::string& whitebind : globalArgs.GetOptionList("-whitebind")) {
        WhitebindPermissions parsed;
        bilingual_str error;
        // A noban-only listener serves trusted peers; its port is not the one to advertise.
        if (ParseWhitebindPermissions(whitebind, parsed, error) && !HasPermission(parsed.flags, NetPermissionFlags::NoBan)) {
            return parsed.service.GetPort();
        }
    }
    return static_cast<uint16_t>(globalArgs.GetOptionIntOr<int64_t>("-port", GetChainParams().defaultPort));
}
