// The "opencon" thread: whom the node connects to on its own. Automatic mode keeps 8 full-relay and
// 2 block-relay-only peers (anchors first), adds feelers and extra peers on randomised schedules,
// and bootstraps from seed nodes and fixed seeds; -connect mode dials only the given destinations.
// The loop holds no lock while it sleeps or waits for a slot.
#include <net_node.h>

#include <addrman.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <util/reachable_networks.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace {
using namespace std::chrono_literals;

// Each pass of the automatic loop in ThreadOpenConnections sleeps, takes an outbound slot, counts
// the current peers, decides which kind of connection is due, and asks SelectOutboundCandidate for
// an address to dial. The small helpers answer questions these steps raise: which reachable
// networks have no addresses, which one has no peer, whether an address is already a manual one.
// The slot grant lives for one pass, so a pass without a dial gives it back, while a dial hands it
// on. StartExtraBlockRelayPeers and SetTryNewOutboundPeer set flags that the loop reads to go
// beyond its usual quotas.
constexpr std::chrono::seconds FEELER_INTERVAL{120};
constexpr std::chrono::seconds EXTRA_BLOCK_RELAY_INTERVAL{300};
constexpr std::chrono::seconds EXTRA_NETWORK_PEER_INTERVAL{300};
constexpr std::chrono::milliseconds LOOP_SLEEP{500};
constexpr std::chrono::seconds SEED_NODE_TIMER{10};
constexpr int SEED_NODE_THRESHOLD{2};
constexpr std::chrono::seconds FIXED_SEED_DELAY{60};
constexpr int SELECTION_TRIES{100};
constexpr std::chrono::seconds RECENT_TRY{600};
// Compared with the draw count, which starts at 1: draws 1 to 29 skip an address tried within
// RECENT_TRY, draws 30 to 100 accept it.
constexpr int RECENT_TRY_TRIES{30};
// By the same count, draws 1 to 49 pass over IPv4 and IPv6 addresses on a bad port; draw 50 is the
// first that may take one.
constexpr int BAD_PORT_TRIES{50};
constexpr size_t ADDED_NODE_CHECK_BOUND{24};
constexpr int CONNECT_PAUSE_STEPS_MAX{10};

constexpr std::array<Network, 5> PEER_NETWORKS{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}
} // namespace

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(KXLog::NET, "enabling extra block-relay-only peers\n");
    m_extra_block_relay_enabled = true;
}

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    // The loop reads this flag but does not reset it, so extra full-relay dials go on, once both
    // ordinary quotas are filled, until a caller passes false.
    m_try_another_outbound = flag;
    LogDebug(KXLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

bool CConnman::MultipleOutboundOnNetwork(Network net) const
{
    return m_network_conn_counts[net] > 1;
}

// Judged per network: a node with many IPv4 addresses but none for a reachable onion network still
// gets NET_ONION back, and fixed seeds are then added for that network alone.
std::unordered_set<Network> CConnman::ReachableNetworksWithoutAddresses() const
{
    std::unordered_set<Network> networks;
    for (const Network net : PEER_NETWORKS) {
        if (g_reachable_networks.Contains(net) && m_addrman.Count(net) == 0) networks.insert(net);
    }
    return networks;
}

// Looks for a reachable network with no connection but at least one known address; without the
// address test the dial that follows would have nothing to select. On false, network is left as it
// was.
bool CConnman::PickUncoveredNetwork(std::optional<Network>& network) const
{
    std::array<Network, 5> order{PEER_NETWORKS};
    // Shuffled so that, with several uncovered networks, the first match is a random one and not
    // whichever stands first in PEER_NETWORKS.
    std::shuffle(order.begin(), order.end(), FastRandomContext{});
    const std::lock_guard lock{m_nodes_mutex};
    for (const Network net : order) {
        if (g_reachable_networks.Contains(net) && m_network_conn_counts[net] == 0 && m_addrman.Count(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

// An entry may be written with or without a port, so both forms are compared as text. An entry
// given as a host name matches neither.
bool CConnman::IsAddedNodeAddress(const CAddress& addr) const
{
    const std::string text{addr.ToStringAddr()};
    const std::string text_port{addr.ToStringAddrPort()};
    const std::lock_guard lock{m_added_nodes_mutex};
    // A long list is not scanned for every candidate; missing an overlap there only costs a duplicate.
    if (m_added_nodes.size() >= ADDED_NODE_CHECK_BOUND) return false;
    return std::any_of(m_added_nodes.begin(), m_added_nodes.end(),
                       [&](const AddedNodeEntry& entry) { return entry.m_text == text || entry.m_text == text_port; });
}

void CConnman::AddFixedSeeds(const std::unordered_set<Network>& networks)
{
    std::vector<CAddress> seeds{ConvertSeeds(m_chain_params.fixedSeeds)};
    // A network that already has addresses of its own gets no fixed seeds mixed in.
    std::erase_if(seeds, [&](const CAddress& addr) { return !networks.contains(addr.GetNetwork()); });
    CNetAddr source;
    // All seeds are credited to one internal name, so addrman sees them as coming from a single
    // source.
    source.SetInternal("fixedseeds");
    m_addrman.Add(seeds, source);
    LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
}

// Draws addresses until one passes every filter. Some filters loosen as the draw count rises, so a
// node that knows few addresses can still end up with one. groups holds the network groups of
// current peers; skipping them spreads lasting connections over different groups, while feelers
// are not held to it. The result is nullopt when the node is stopping, a draw comes back invalid
// or local, or the draws run out.
std::optional<CAddress> CConnman::SelectOutboundCandidate(bool anchor, bool feeler, const std::optional<Network>& preferred_net,
                                                          const std::set<std::vector<unsigned char>>& groups, ConnectionType conn_type)
{
    const auto current{NodeClock::now()};
    const std::unordered_set<Network> reachable{g_reachable_networks.All()};
    const std::unordered_set<Network> preferred{preferred_net ? std::unordered_set<Network>{*preferred_net} : reachable};
    int tries{0};
    while (!m_network_interrupt->Interrupted()) {
        // Anchors are not counted as draws, since each turn shortens the list and so the run must
        // end. If all are rejected, the same call goes on to addrman.
        if (anchor && !m_anchor_addrs.empty()) {
            const CAddress addr{m_anchor_addrs.back()};
            // Removed before it is checked, so a rejected anchor is not met again on the next
            // turn.
            m_anchor_addrs.pop_back();
            if (!addr.IsValid() || IsLocal(addr) || !reachable.contains(addr.GetNetwork()) ||
                !m_msgproc->HasAllDesirableServiceFlags(static_cast<ServiceFlags>(addr.nServices)) ||
                groups.contains(m_netgroupman.GetGroup(addr))) {
                continue;
            }
            LogDebug(KXLog::NET, "Trying to make an anchor connection to %s\n", addr.ToStringAddrPort());
            return addr;
        }

        // The 101st draw gives up; the caller then releases its slot and starts a new pass with
        // fresh peer counts.
        if (++tries > SELECTION_TRIES) return std::nullopt;

        CAddress addr;
        int64_t last_try;
        if (feeler) {
            // A collision is a new address wanting a place that another holds in addrman's tried
            // table, and testing the holder decides who keeps it. With no collision waiting, the
            // feeler tests an address from the new table instead.
            std::tie(addr, last_try) = m_addrman.SelectCollisionToTest();
            if (!addr.IsValid()) {
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
            } else if (AlreadyConnectedToAddress(addr)) {
                // The occupant is evidently alive: settle the collision in its favour.
                m_addrman.Good(addr, std::chrono::floor<std::chrono::seconds>(current.time_since_epoch()).count());
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
            }
        } else {
            std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/false, preferred);
            if (groups.contains(m_netgroupman.GetGroup(addr))) continue;
        }

        // An invalid or local result ends the search instead of costing one more draw; the caller
        // tries again on a later pass, after its usual sleep.
        if (!addr.IsValid() || IsLocal(addr)) return std::nullopt;
        if (!reachable.contains(addr.GetNetwork())) continue;
        // Recently tried addresses get another chance only when little else is on offer.
        if (current - NodeClock::time_point{std::chrono::seconds{last_try}} < RECENT_TRY && tries < RECENT_TRY_TRIES) continue;
        if (feeler) {
            // A feeler settles for a peer that serves blocks, full or limited; the other types
            // must satisfy the message processor's own test.
            if ((addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED)) == 0) continue;
        } else if (!m_msgproc->HasAllDesirableServiceFlags(static_cast<ServiceFlags>(addr.nServices))) {
            continue;
        }
        if (tries < BAD_PORT_TRIES && (addr.IsIPv4() || addr.IsIPv6()) && IsBadPort(addr.GetPort())) continue;
        // An address the operator added by hand is left to its manual connection, so that it does
        // not use up an automatic slot as well.
        if (IsAddedNodeAddress(addr)) {
            LogDebug(KXLog::NET, "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                     preferred_net ? "network-specific " : "", ConnectionTypeName(conn_type), GetNetworkName(addr.GetNetwork()),
                     g_log_ip_addresses ? ": " + addr.ToStringAddrPort() : std::string{});
            continue;
        }
        return addr;
    }
    return std::nullopt;
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::vector<std::string> seed_nodes)
{
    // With a non-empty list the automatic part below is not reached: this loop ends only by
    // returning on an interrupt.
    if (!connect.empty()) {
        const bool use_v2{(GetLocalServices() & NODE_P2P_V2) != 0};
        for (int64_t pass{0};; ++pass) {
            for (const std::string& dest : connect) {
                // The empty grant means these dials take no outbound slot, and the address is
                // blank because the destination travels as text.
                OpenNetworkConnection(CAddress{}, /*fCountFailure=*/false, SemaphoreGrant{}, dest.c_str(), ConnectionType::MANUAL, use_v2);
                // The first pass dials back to back; later ones space the dials up to 5 s apart.
                for (int64_t i{0}; i < std::min<int64_t>(pass, CONNECT_PAUSE_STEPS_MAX); ++i) {
                    // Pass 3, for example, sleeps 3 times 500 ms = 1.5 s after each destination. A
                    // false return means an interrupt and ends the thread.
                    if (!m_network_interrupt->SleepFor(LOOP_SLEEP)) return;
                }
            }
            if (!m_network_interrupt->SleepFor(LOOP_SLEEP)) return;
            PerformReconnections();
        }
    }

    FastRandomContext rng;
    const auto start{NowMicros()};
    // The intervals are averages: exponential gaps keep the next special connection from being
    // predicted from the last one.
    auto next_feeler{start + rng.ExponentialDuration(FEELER_INTERVAL)};
    auto next_extra_block_relay{start + rng.ExponentialDuration(EXTRA_BLOCK_RELAY_INTERVAL)};
    auto next_extra_network_peer{start + rng.ExponentialDuration(EXTRA_NETWORK_PEER_INTERVAL)};
    const bool dnsseed{globalArgs.GetOptionBoolOr("-dnsseed", true)};
    bool add_fixed_seeds{globalArgs.GetOptionBoolOr("-fixedseeds", true)};
    const bool no_seed_option{globalArgs.GetOptionList("-seednode").empty()};
    auto seed_node_timer{NowMicros()};
    // An empty addrman has nothing to select, so a seed node is queued on the very first pass
    // instead of after the timer.
    bool add_addr_fetch{m_addrman.Count() == 0 && !seed_nodes.empty()};
    if (!add_fixed_seeds) LogInfo("Fixed seeds are disabled\n");

    while (!m_network_interrupt->Interrupted()) {
        if (add_addr_fetch) {
            // back() is valid because both places that set add_addr_fetch also require a non-empty
            // list. The list is used up from its end, each entry once.
            const std::string seed{seed_nodes.back()};
            seed_nodes.pop_back();
            AddAddrFetch(seed);
            if (m_addrman.Count() != 0) {
                LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                        SEED_NODE_TIMER.count(), seed);
            } else {
                LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            }
        }

        ProcessAddrFetch();
        if (!m_network_interrupt->SleepFor(LOOP_SLEEP)) return;
        PerformReconnections();

        // The peers are counted after this wait, not before it, because the counts could be out of
        // date by the time a slot is free.
        SemaphoreGrant grant{*m_outbound_slots};
        if (m_network_interrupt->Interrupted()) return;

        if (add_fixed_seeds) {
            const std::unordered_set<Network> empty_networks{ReachableNetworksWithoutAddresses()};
            if (!empty_networks.empty()) {
                bool add{false};
                // The delay gives DNS seeds, seed nodes and added nodes time to fill addrman
                // first.
                if (std::chrono::floor<std::chrono::seconds>(NowMicros()) > start + FIXED_SEED_DELAY) {
                    LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
                    add = true;
                } else if (!dnsseed && no_seed_option) {
                    // DNS seeding and seed nodes are both ruled out here; without added nodes
                    // either, there is no other source to wait for.
                    const std::lock_guard lock{m_added_nodes_mutex};
                    if (m_added_nodes.empty()) {
                        LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided\n");
                        add = true;
                    }
                }
                if (add) {
                    AddFixedSeeds(empty_networks);
                    // Done once per run of the thread, even if a network still has no addresses
                    // afterwards.
                    add_fixed_seeds = false;
                }
            }
        }

        int full{0};
        int block{0};
        int privacy_peers{0};
        std::set<std::vector<unsigned char>> groups;
        {
            const std::lock_guard lock{m_nodes_mutex};
            for (const CNode* pnode : m_nodes) {
                if (pnode->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) ++full;
                if (pnode->m_conn_type == ConnectionType::BLOCK_RELAY) ++block;
                if (pnode->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY && pnode->m_conn_type != ConnectionType::MANUAL &&
                    pnode->m_conn_type != ConnectionType::BLOCK_RELAY) {
                    // Connections of other kinds neither block a group nor count towards the
                    // diversity test for failures below.
                    continue;
                }
                const Network net{pnode->m_addr.GetNetwork()};
                if (net == NET_ONION || net == NET_I2P || net == NET_CJDNS) {
                    // Addresses on these networks say nothing about where a host sits, so the
                    // peers are counted and not sorted into groups.
                    ++privacy_peers;
                } else {
                    groups.insert(m_netgroupman.GetGroup(pnode->m_addr));
                }
            }
        }

        add_addr_fetch = false;
        // Only sets up the next pass, which queues the seed at its top. Restarting the timer keeps
        // these seeds more than 10 s apart.
        if (full < SEED_NODE_THRESHOLD && !seed_nodes.empty() && NowMicros() > seed_node_timer + SEED_NODE_TIMER) {
            add_addr_fetch = true;
            seed_node_timer = NowMicros();
        }

        const auto now{NowMicros()};
        ConnectionType conn_type;
        bool anchor{false};
        bool feeler{false};
        std::optional<Network> preferred_net;
        // The order of the branches is their priority. Ordinary quotas come before every extra, so
        // a timer that runs out while a quota is open simply stays due. A timed branch re-arms its
        // timer before a candidate is found, so a failed search waits for the next turn.
        if (!m_anchor_addrs.empty() && block < m_max_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY;
            anchor = true;
        } else if (full < m_max_full_relay) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (block < m_max_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY;
        } else if (m_try_another_outbound) {
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        } else if (now > next_extra_block_relay && m_extra_block_relay_enabled) {
            conn_type = ConnectionType::BLOCK_RELAY;
            next_extra_block_relay = now + rng.ExponentialDuration(EXTRA_BLOCK_RELAY_INTERVAL);
        } else if (now > next_feeler) {
            conn_type = ConnectionType::FEELER;
            feeler = true;
            next_feeler = now + rng.ExponentialDuration(FEELER_INTERVAL);
        } else if (now > next_extra_network_peer && m_max_full_relay == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS &&
                   full == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS && PickUncoveredNetwork(preferred_net)) {
            // PickUncoveredNetwork stands last in the condition, so it runs only when the timer is
            // due and the full-relay quota is exactly filled. If it finds nothing, the timer stays
            // due.
            conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
            next_extra_network_peer = now + rng.ExponentialDuration(EXTRA_NETWORK_PEER_INTERVAL);
        } else {
            continue;
        }

        // Collisions that are already decided are settled first, so a feeler is not spent on one
        // of them.
        m_addrman.ResolveCollisions();
        const std::optional<CAddress> candidate{SelectOutboundCandidate(anchor, feeler, preferred_net, groups, conn_type)};
        if (!candidate) continue;

        if (feeler) {
            // A random pause of under a second keeps the feelers of many nodes from falling into
            // step.
            if (!m_network_interrupt->SleepFor(std::chrono::nanoseconds{rng.Below<int64_t>(1'000'000'000)})) return;
            LogDebug(KXLog::NET, "Making feeler connection to %s\n", candidate->ToStringAddrPort());
        }
        if (preferred_net) {
            LogDebug(KXLog::NET, "Making network specific connection to %s on %s.\n", candidate->ToStringAddrPort(),
                     GetNetworkName(*preferred_net));
        }
        // Failures count only once the node has diverse peers, so an offline start does not mark good addresses bad.
        const bool count_failures{static_cast<int>(groups.size()) + privacy_peers >= std::min(m_automatic_limit - 1, 2)};
        const bool use_v2{(candidate->nServices & NODE_P2P_V2) != 0 && (GetLocalServices() & NODE_P2P_V2) != 0};
        // Moving the grant keeps the slot from being released when this pass ends.
        OpenNetworkConnection(*candidate, count_failures, std::move(grant), /*pszDest=*/nullptr, conn_type, use_v2);
    }
}
