// The fixture of the received-message tests: peers put past the handshake as the handshake would
// leave them (versions, relay record, download-manager entry), messages handed to ProcessMessage
// as the message handler does, and the pool's spendable coins. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_MESSAGE_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_MESSAGE_FIXTURE_H

#include <net_processing_impl.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/header_chain.h>
#include <test/util/mempool_accept.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_fixture.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

/** How a test peer came out of its handshake. */
struct PeerSetup {
    ConnectionType type{ConnectionType::OUTBOUND_FULL_RELAY};
    NetPermissionFlags permissions{NetPermissionFlags::None};
    ServiceFlags ours{TEST_LOCAL_SERVICES};
    bool wtxid_relay{false};
    int common_version{PROTOCOL_VERSION};
};

class PeerManagerMessageTest : public PeerManagerTest
{
public:
    static constexpr std::chrono::seconds NOW{1'700'000'000};

protected:

    /** A new manager with these options; the chain is made on the real clock, as block checks compare with it. */
    void Remake(const PeerManagerOptions& opts)
    {
        m_time.Set(std::chrono::seconds{0});
        Reset(opts);
        m_peer_socks.clear();
        m_time.Set(NOW);
    }

    void LeaveInitialDownload()
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chain.chainman().UpdateIBDStatus();
        ASSERT_FALSE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    }

    /** Past the handshake; a relay record and download-manager entry unless the connection type excludes relay. */
    CNode* Ready(const std::string& ip, const PeerSetup& setup = {})
    {
        CNode* node{AddNode(setup.type, ip, setup.permissions)};
        peerman().InitializeNode(*node, setup.ours);
        node->m_version = PROTOCOL_VERSION;
        node->m_common_version = setup.common_version;
        node->m_handshake_done = true;
        Peer& peer{PeerOf(node)};
        peer.m_version_sent = true;
        peer.m_remote_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
        if (setup.wtxid_relay) {
            peer.m_uses_wtxid = true;
            ++peerman().m_wtxid_relay_peers;
        }
        if (setup.type != ConnectionType::BLOCK_RELAY && setup.type != ConnectionType::FEELER) {
            m_setup->StartTxRelay(node->GetId()).m_wants_tx_relay = true;
            node->m_relays_txs = true;
        }
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().m_txdownload.ConnectedPeer(node->GetId(), {.m_preferred = !node->IsInboundConn(),
                                                             .m_relay_permissions = node->HasPermission(NetPermissionFlags::Relay),
                                                             .m_wtxid_relay = setup.wtxid_relay});
        return node;
    }

    Peer& PeerOf(const CNode* node) { return *peerman().GetPeerRef(node->GetId()); }
    TxRelay& RelayOf(const CNode* node) { return *PeerOf(node).GetTxRelay(); }

    /** The message as the message handler hands it over, received at `when` (default: now). */
    void Receive(CNode* node, const std::string& type, DataStream payload, std::optional<std::chrono::microseconds> when = std::nullopt)
    {
        const std::chrono::microseconds received{when.value_or(std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()))};
        peerman().ProcessMessage(PeerOf(node), *node, type, payload, received, m_interrupt);
    }

    template <typename... Args>
    static DataStream Payload(const Args&... args)
    {
        DataStream stream;
        (stream << ... << args);
        return stream;
    }

    static DataStream TxPayload(const CTransactionRef& tx) { return Payload(TX_SER_WITH_WITNESS(*tx)); }

    /** A witness spend of a fresh confirmed coin of 100,000 paying `fee`, so its txid and wtxid differ. */
    CTransactionRef FreshSpend(CAmount fee = 1'000)
    {
        const COutPoint coin{m_setup->m_chain.AddCoin(100'000)};
        return MakeTransactionRef(mempool_test::SpendAnyone({coin}, {100'000 - fee}));
    }

    bool Misbehaved(const CNode* node)
    {
        Peer& peer{PeerOf(node)};
        const std::lock_guard lock{peer.m_misbehaviour_mutex};
        return peer.m_discourage_pending;
    }

    bool Knows(const CNode* node, const uint256& hash)
    {
        TxRelay& relay{RelayOf(node)};
        const std::lock_guard lock{relay.m_inventory_mutex};
        return relay.m_known_inventory.Contains({hash.begin(), uint256::size()});
    }

    std::set<Wtxid> Queued(const CNode* node)
    {
        TxRelay& relay{RelayOf(node)};
        const std::lock_guard lock{relay.m_inventory_mutex};
        return relay.m_inventory_to_send;
    }

    bool InPool(const CTransactionRef& tx) { return m_setup->m_chain.pool->exists(tx->GetWitnessHash()); }
    size_t BytesSent() { return m_setup->m_connman->GetTotalBytesSent(); }

    MockTimeScope m_time{NOW};
    std::atomic<bool> m_interrupt{false};
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_MESSAGE_FIXTURE_H
