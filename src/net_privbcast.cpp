// Private-broadcast connections: the count the peer manager still wants, the choice of network and
// proxy, and the "privbcast" thread that opens short-lived Tor or I2P connections within 64 slots.
// The counters are lock-free; the thread is the only one that opens these connections.
#include <net_node.h>

#include <addrman.h>
#include <logging.h>
#include <netbase.h>
#include <random.h>
#include <util/reachable_networks.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <vector>

namespace {
// ThreadPrivateBroadcast opens one connection after another while m_to_open is above 0.
// AddPendingBroadcastConnections raises that count and wakes the thread,
// SubPendingBroadcastConnections lowers it, and the thread takes off one per success. For each
// attempt ChoosePrivateBroadcastNetwork draws a network and, for IPv4 and IPv6, the proxy to go
// through; addrman then supplies an address on it. A failed attempt leaves the count alone, so
// another address is tried in its place.
constexpr std::chrono::seconds NETWORK_INACTIVE_WAIT{5};
constexpr std::chrono::seconds NO_NETWORK_WAIT{5};
constexpr std::chrono::milliseconds RETRY_WAIT{100};
constexpr std::chrono::milliseconds BAD_ADDRESS_WAIT{500};
constexpr int BAD_ADDRESS_TRIES{100};

/** m_to_open lowered by n without wrapping below 0; the new value. */
size_t SaturatingSub(std::atomic<size_t>& value, size_t n)
{
    size_t current{value.load()};
    size_t next;
    do {
        // With 2 pending and n = 5 this gives 0, not a huge unsigned value. If another thread
        // changes the count in between, the exchange fails, reloads current, and next is worked
        // out again.
        next = current > n ? current - n : 0;
    } while (!value.compare_exchange_weak(current, next));
    return next;
}
} // namespace

void CConnman::AddPendingBroadcastConnections(size_t n)
{
    m_private_broadcast.m_to_open.fetch_add(n);
    // The thread blocks in an atomic wait, which needs a notify after the change to wake up.
    m_private_broadcast.m_to_open.notify_all();
}

size_t CConnman::SubPendingBroadcastConnections(size_t n)
{
    // No notify here: lowering the count cannot end a wait for a non-zero value.
    return SaturatingSub(m_private_broadcast.m_to_open, n);
}

std::optional<Network> CConnman::ChoosePrivateBroadcastNetwork(std::optional<Proxy>& proxy) const
{
    // Cleared first, so a choice of onion or I2P does not carry a proxy left from an earlier call.
    proxy.reset();
    std::vector<Network> candidates;
    std::optional<Proxy> tor_proxy;
    if (g_reachable_networks.Contains(NET_ONION)) {
        candidates.push_back(NET_ONION);
        // Only a proxy that has already carried one onion handshake is trusted with clearnet peers.
        if (m_private_broadcast.m_onion_handshake_seen) tor_proxy = GetProxy(NET_ONION);
        if (tor_proxy) {
            if (g_reachable_networks.Contains(NET_IPV4)) candidates.push_back(NET_IPV4);
            if (g_reachable_networks.Contains(NET_IPV6)) candidates.push_back(NET_IPV6);
        }
    }
    if (g_reachable_networks.Contains(NET_I2P)) candidates.push_back(NET_I2P);
    if (candidates.empty()) return std::nullopt;

    // Each candidate is equally likely: with onion, IPv4, IPv6 and I2P all in the list, 1 in 4.
    const Network chosen{candidates[FastRandomContext{}.Below(candidates.size())]};
    // IPv4 and IPv6 are candidates only when tor_proxy is set, so either one comes with a proxy.
    if (chosen == NET_IPV4 || chosen == NET_IPV6) proxy = tor_proxy;
    return chosen;
}

void CConnman::ThreadPrivateBroadcast()
{
    int tries{0};
    while (!m_network_interrupt->Interrupted()) {
        if (!m_network_active) {
            m_network_interrupt->SleepFor(NETWORK_INACTIVE_WAIT);
            continue;
        }

        SemaphoreGrant grant{m_private_broadcast.m_open_slots};
        // The slot is taken before this wait, so an idle thread holds one. The wait can be long,
        // hence the interrupt test right after it.
        m_private_broadcast.m_to_open.wait(0);
        if (m_network_interrupt->Interrupted()) return;

        std::optional<Proxy> proxy;
        const std::optional<Network> network{ChoosePrivateBroadcastNetwork(proxy)};
        if (!network) {
            LogWarning("Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable\n");
            m_network_interrupt->SleepFor(NO_NETWORK_WAIT);
            continue;
        }

        const CAddress addr{m_addrman.Select(/*new_only=*/false, {*network}).first};
        if (!addr.IsValid() || IsLocal(addr)) {
            // Bad draws 1 to 100 in a row retry at once, each with a new network choice; from the
            // 101st on, each is followed by a pause. A connection attempt resets the count.
            if (++tries > BAD_ADDRESS_TRIES) {
                LogDebug(KXLog::PRIVATEBROADCAST, "Connections needed but addrman keeps returning bad addresses, will retry\n");
                m_network_interrupt->SleepFor(BAD_ADDRESS_WAIT);
            }
            continue;
        }

        std::string text{addr.ToStringAddrPort()};
        if (proxy) text += " through the proxy at " + proxy->ToString();

        const bool use_v2{(addr.nServices & NODE_P2P_V2) != 0 && (GetLocalServices() & NODE_P2P_V2) != 0};
        if (OpenNetworkConnection(addr, /*fCountFailure=*/true, std::move(grant), /*pszDest=*/nullptr,
                                  ConnectionType::PRIVATE_BROADCAST, use_v2, proxy)) {
            // Saturating, because the count may have been lowered to 0 while the connection was
            // being opened.
            const size_t remaining{SaturatingSub(m_private_broadcast.m_to_open, 1)};
            LogDebug(KXLog::PRIVATEBROADCAST, "Socket connected to %s; remaining connections to open: %d\n", text, remaining);
        } else {
            // Read afresh after the attempt. At 0 no pause is needed, since the next pass blocks
            // in the wait.
            const size_t wanted{m_private_broadcast.m_to_open.load()};
            if (wanted > 0) {
                LogDebug(KXLog::PRIVATEBROADCAST,
                         "Failed to connect to %s, will retry to a different address; remaining connections to open: %d\n",
                         text, wanted);
                m_network_interrupt->SleepFor(RETRY_WAIT);
            } else {
                LogDebug(KXLog::PRIVATEBROADCAST, "Failed to connect to %s, will not retry, no more connections needed\n", text);
            }
        }
        tries = 0;
    }
}
