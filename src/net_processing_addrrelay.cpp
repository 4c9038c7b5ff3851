// Addresses learnt from peers: rate limiting, storage, forwarding and the queue each peer is sent,
// with the node's own address announced now and then. All on the message-handler thread; only the
// counters (atomics) and the send times (m_addr_timer_mutex) are read from elsewhere.
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <net_local.h>
#include <tinyformat.h>
#include <util/reachable_networks.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <span>

namespace {

using namespace std::chrono_literals;

constexpr size_t MAX_ADDR_TO_SEND{1000};
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{1000.0};
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
constexpr int64_t OLDEST_ADDR_TIME{100'000'000};
constexpr std::chrono::seconds MAX_ADDR_FUTURE{10min};
constexpr std::chrono::seconds STALE_ADDR_REPLACEMENT_AGE{5 * 24h};
constexpr std::chrono::seconds ADDR_RELAY_MAX_AGE{10min};
constexpr size_t MAX_ADDR_TO_RELAY_FROM{10};
constexpr std::chrono::seconds ADDR_RELAY_ROTATION{24h};
constexpr std::chrono::seconds ADDR_TIME_PENALTY{2h};
constexpr std::chrono::microseconds AVG_ADDRESS_BROADCAST_INTERVAL{30s};
constexpr std::chrono::microseconds AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24h};
constexpr size_t ADDR_QUEUE_KEPT_CAPACITY{40};

bool IsAddrCompatible(const Peer& peer, const CAddress& addr) { return peer.m_prefers_addrv2 || addr.IsAddrV1Compatible(); }

/** The networks whose addresses are worth passing on even when this node cannot reach them. */
bool IsRelayableNetwork(Network net)
{
    return net == NET_IPV4 || net == NET_IPV6 || net == NET_ONION || net == NET_I2P || net == NET_CJDNS;
}

} // namespace

void PeerManagerImpl::ProcessAddrs(std::string_view msg_type, CNode& node, Peer& peer, std::vector<CAddress>&& addrs,
                                   const std::atomic<bool>& interrupt)
{
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY) {
        LogDebug(KXLog::NET, "ignoring %s message from %s peer=%d\n", msg_type, ConnectionTypeName(node.m_conn_type), node.GetId());
        return;
    }
    SetupAddressRelay(peer);
    if (addrs.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, tinyformat::FormatToString("%s message size = %u", msg_type, addrs.size()));
        return;
    }

    const NodeClock::time_point now{NodeClock::now()};
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const double elapsed_seconds{std::max(0.0, std::chrono::duration<double>(now - peer.m_addr_tokens_time).count())};
        peer.m_addr_tokens = std::min(peer.m_addr_tokens + elapsed_seconds * MAX_ADDR_RATE_PER_SECOND, MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_tokens_time = now;
    const bool rate_limited{!node.HasPermission(NetPermissionFlags::Addr)};

    std::shuffle(addrs.begin(), addrs.end(), m_rng);
    const int64_t now_seconds{std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
    std::vector<CAddress> to_store;
    uint64_t num_processed{0};
    uint64_t num_rate_limited{0};
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        if (peer.m_addr_tokens < 1.0) {
            if (rate_limited) {
                ++num_rate_limited;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }
        if (!(addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        if (addr.nTime <= OLDEST_ADDR_TIME || addr.nTime > now_seconds + MAX_ADDR_FUTURE.count()) {
            addr.nTime = now_seconds - STALE_ADDR_REPLACEMENT_AGE.count();
        }
        peer.m_addr_known->Insert(addr.GetKey());
        if (m_banman && (m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr))) continue;
        ++num_processed;
        const bool reachable{g_reachable_networks.Contains(addr.GetNetwork())};
        if (addr.nTime > now_seconds - ADDR_RELAY_MAX_AGE.count() && !peer.m_getaddr_outstanding && addrs.size() <= MAX_ADDR_TO_RELAY_FROM &&
            addr.IsRoutable()) {
            ForwardAddress(peer.m_id, addr, reachable);
        }
        if (reachable) to_store.push_back(addr);
    }
    peer.m_addr_processed += num_processed;
    peer.m_addr_rate_limited += num_rate_limited;
    LogDebug(KXLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n", addrs.size(), num_processed,
             num_rate_limited, peer.m_id);

    m_addrman.Add(to_store, node.m_addr, ADDR_TIME_PENALTY);
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_outstanding = false;
    if (node.m_conn_type == ConnectionType::ADDR_FETCH && addrs.size() > 1) {
        LogDebug(KXLog::NET, "addrfetch connection completed, %s\n", node.DisconnectMsg());
        node.m_disconnect_requested = true;
    }
}

void PeerManagerImpl::ForwardAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    if (!reachable && !IsRelayableNetwork(addr.GetNetwork())) return;

    const uint64_t addr_hash{SipHasher{0, 0}
                                 .WriteUint64(static_cast<uint64_t>(addr.m_net))
                                 .WriteUint64(addr.GetPort())
                                 .Write(std::span<const unsigned char>{addr.m_addr.data(), addr.m_addr.size()})
                                 .Finalize()};
    // The offset by the address's own hash spreads the rotation of different addresses over the day.
    const uint64_t bucket{(static_cast<uint64_t>(GetTimeSeconds()) + addr_hash) / static_cast<uint64_t>(ADDR_RELAY_ROTATION.count())};
    SipHasher base{m_connman.GetDeterministicRandomizer(HASHER_ID_ADDRESS_RELAY)};
    base.WriteUint64(addr_hash).WriteUint64(bucket);
    // An unreachable address goes to 1.5 peers on average: we cannot tell whether it is any good.
    const size_t destinations{reachable || (base.Finalize() & 1) ? size_t{2} : size_t{1}};

    std::array<std::pair<uint64_t, Peer*>, 2> best{};
    const std::lock_guard lock{m_peer_mutex};
    for (const auto& [id, peer] : m_peers) {
        if (!peer->m_addr_relay || id == originator || !IsAddrCompatible(*peer, addr)) continue;
        const uint64_t key{SipHasher{base}.WriteUint64(static_cast<uint64_t>(id)).Finalize()};
        if (key > best[0].first) {
            if (destinations == 2) best[1] = best[0];
            best[0] = {key, peer.get()};
        } else if (destinations == 2 && key > best[1].first) {
            best[1] = {key, peer.get()};
        }
    }
    for (size_t i{0}; i < destinations && best[i].first != 0; ++i) QueueAddress(*best[i].second, addr);
}

void PeerManagerImpl::QueueAddress(Peer& peer, const CAddress& addr)
{
    assert(peer.m_addr_known);
    if (!addr.IsValid() || peer.m_addr_known->Contains(addr.GetKey()) || !IsAddrCompatible(peer, addr)) return;
    if (peer.m_addr_send_queue.size() < MAX_ADDR_TO_SEND) {
        peer.m_addr_send_queue.push_back(addr);
    } else {
        peer.m_addr_send_queue[m_rng.Below(peer.m_addr_send_queue.size())] = addr;
    }
}

void PeerManagerImpl::SendQueuedAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay) return;
    const std::lock_guard lock{peer.m_addr_timer_mutex};
    const auto push{[&](const std::vector<CAddress>& addrs) {
        PushAddressMessage(node, peer.m_prefers_addrv2 ? "addrv2" : "addr", peer.m_prefers_addrv2 ? CAddress::V2_NETWORK : CAddress::V1_NETWORK,
                           addrs);
    }};

    if (g_listen && !m_chainman.IsInitialBlockDownload() && peer.m_next_self_announce_time < now) {
        const bool first{peer.m_next_self_announce_time == std::chrono::microseconds{0}};
        // The peer may have forgotten us since: announce even what the filter says it knows.
        if (!first) peer.m_addr_known->Reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            const CAddress self{*local, peer.m_local_services, std::chrono::duration_cast<std::chrono::seconds>(now).count()};
            if (!first) {
                QueueAddress(peer, self);
            } else if (IsAddrCompatible(peer, self)) {
                // Alone, so that a peer with few tokens cannot drop it among other addresses.
                push({self});
            }
        }
        peer.m_next_self_announce_time = now + m_rng.ExponentialDuration(AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL);
    }

    if (now <= peer.m_next_addr_time) return;
    peer.m_next_addr_time = now + m_rng.ExponentialDuration(AVG_ADDRESS_BROADCAST_INTERVAL);

    std::vector<CAddress>& queue{peer.m_addr_send_queue};
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    std::erase_if(queue, [&](const CAddress& addr) {
        const std::vector<unsigned char> key{addr.GetKey()};
        if (peer.m_addr_known->Contains(key)) return true;
        peer.m_addr_known->Insert(key);
        return false;
    });
    if (queue.empty()) return;
    push(queue);
    queue.clear();
    if (queue.capacity() > ADDR_QUEUE_KEPT_CAPACITY) queue.shrink_to_fit();
}
