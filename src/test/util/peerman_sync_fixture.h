// The fixture of the headers, download and send-loop tests: a PeerManagerTest with the node clock
// frozen, header-only entries on demand, and handshaken peers that serve witness blocks, plus the
// counted flags the send loop's own steps would have set. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_SYNC_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_SYNC_FIXTURE_H

#include <net_processing_impl.h>
#include <test/util/block_index_builder.h>
#include <test/util/header_chain.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_fixture.h>
#include <validation.h>

#include <chrono>
#include <mutex>
#include <string>

inline constexpr ServiceFlags WITNESS_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

class PeerManagerSyncTest : public PeerManagerTest
{
protected:
    static constexpr std::chrono::seconds NOW{1'700'000'000};

    Peer& PeerOf(const CNode* node) { return *peerman().GetPeerRef(node->GetId()); }
    size_t Sent() { return m_setup->m_connman->GetTotalBytesSent(); }
    const Consensus::Params& consensus() { return m_setup->m_chain.chain.consensus(); }

    /** Past the handshake, our version sent. */
    CNode* Handshaken(ConnectionType type, const std::string& ip, ServiceFlags services = WITNESS_SERVICES,
                      NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        CNode* node{Connect(type, ip, permissions)};
        node->m_handshake_done = true;
        PeerOf(node).m_version_sent = true;
        PeerOf(node).m_remote_services = services;
        return node;
    }

    /** Header-only entries on the tip; the last. */
    CBlockIndex* HeadersOnTip(int count) { return m_builder.AddHeaders(Tip(), count); }

    void SetBestKnown(const CNode* node, const CBlockIndex* block)
    {
        const std::lock_guard lock{cs_main};
        peerman().State(node->GetId())->m_best_known_block = block;
    }

    /** The syncing state that the send loop's headers-sync start leaves, counted as it counts it. */
    void StartSync(const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        peerman().State(node->GetId())->m_sync_started = true;
        ++peerman().m_sync_started_count;
    }

    void MakePreferred(const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        peerman().State(node->GetId())->m_preferred_download = true;
        ++peerman().m_num_preferred_download_peers;
    }

    MockTimeScope m_time{NOW};
    BlockIndexBuilder m_builder{m_setup->m_chain.chain};
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_SYNC_FIXTURE_H
