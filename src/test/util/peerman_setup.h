// A peer manager over real parts, for its tests and benchmarks: a regtest chain state in a
// temporary directory with a memory pool, an address manager, and a connection manager (not
// started) whose node list holds the nodes made here and finalises them through the peer manager,
// so every test ends by checking the manager's invariants; a ban manager on request. Test-only; one
// thread at a time.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_SETUP_H
#define ZELTAR_TEST_UTIL_PEERMAN_SETUP_H

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <net_node.h>
#include <net_processing_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <test/util/mempool_accept.h>
#include <util/asmap.h>
#include <util/chaintype.h>
#include <util/threadinterrupt.h>
#include <validation.h>

#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** The services the node offers its peers in these tests. */
inline constexpr ServiceFlags TEST_LOCAL_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS)};

inline std::unique_ptr<NetGroupManager> TestAsmapGroups()
{
    std::vector<std::byte> loaded{DecodeAsmap(fs::path{ZELTAR_TEST_DATA_DIR} / "asmap_test.map")};
    const std::span<const std::byte> view{loaded};
    return std::make_unique<NetGroupManager>(view, std::move(loaded));
}

class PeerManagerSetup
{
public:
    /** `adjust`, when given, changes the chain-state manager's options (e.g. a minimum chain work). */
    explicit PeerManagerSetup(const PeerManagerOptions& opts = {}, bool with_banman = false, const TestChain::AdjustOptions& adjust = {})
        : m_chain{{}, 3, CChainParams::RegTest({}), adjust}
    {
        SelectChainParams(ChainType::REGTEST);
        m_addrman = std::make_unique<AddrMan>(*m_netgroup, true, 0);
        m_connman = std::make_unique<CConnman>(1, 2, *m_addrman, *m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        if (with_banman) m_banman = std::make_unique<BanMan>(m_chain.chain.datadir() / "banlist", nullptr, 86'400);
        m_peerman = MakePeerManager(opts, m_banman.get());
        m_connman_options.m_automatic_limit = 125;
        m_connman_options.m_msgproc = m_peerman.get();
        m_connman_options.m_send_buffer_limit = 5'000'000;
        m_connman_options.m_use_addrman_outgoing = false;
        m_connman->ApplyOptions(m_connman_options);
    }
    ~PeerManagerSetup()
    {
        // The node list goes first: deleting a node finalises it in the peer manager.
        m_connman.reset();
        m_peerman.reset();
    }
    PeerManagerSetup(const PeerManagerSetup&) = delete;
    PeerManagerSetup& operator=(const PeerManagerSetup&) = delete;

    /** Another manager over the same parts, outside the node list. */
    std::unique_ptr<PeerManagerImpl> MakePeerManager(const PeerManagerOptions& opts, BanMan* banman = nullptr)
    {
        std::unique_ptr<PeerManager> made{PeerManager::make(*m_connman, *m_addrman, banman, m_chain.chain.chainman(), *m_chain.pool, m_warnings, opts)};
        return std::unique_ptr<PeerManagerImpl>{static_cast<PeerManagerImpl*>(made.release())};
    }

    /** Changes the connection manager's options; the peer manager stays its message processor. */
    void ChangeConnmanOptions(const std::function<void(CConnman::Options&)>& change)
    {
        change(m_connman_options);
        m_connman->ApplyOptions(m_connman_options);
    }

    /** A node in the node list on `sock`, not yet known to the peer manager. */
    CNode* AddNode(ConnectionType type, const std::string& ip, std::shared_ptr<Sock> sock,
                   NetPermissionFlags permissions = NetPermissionFlags::None, bool v2 = false)
    {
        return AddNode(type, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK, 0}, std::move(sock), permissions, v2);
    }

    CNode* AddNode(ConnectionType type, const CAddress& addr, std::shared_ptr<Sock> sock, NetPermissionFlags permissions, bool v2 = false,
                   uint64_t local_nonce = 0, bool inbound_onion = false)
    {
        CNodeOptions node_options;
        node_options.permission_flags = permissions;
        node_options.recv_flood_size = 5'000'000;
        node_options.use_v2transport = v2;
        auto* node{new CNode(m_connman->GetNewNodeId(), std::move(sock), addr, 0, local_nonce, CService{}, "", type, inbound_onion, 0,
                             std::move(node_options))};
        node->AddRef();
        m_connman->AddNode(node);
        return node;
    }

    /** Takes the node out of the list and deletes it, finalising it as the connection manager does. */
    void Disconnect(CNode* node)
    {
        m_connman->RemoveNode(node);
        m_connman->DeleteNode(node);
    }

    /** Records a request of `block` from the peer as block download does. */
    void RequestBlock(NodeId nodeid, const CBlockIndex* block)
    {
        std::lock_guard lock{cs_main};
        CNodeState* state{m_peerman->State(nodeid)};
        if (state->m_blocks_in_flight.empty()) ++m_peerman->m_peers_downloading_from;
        state->m_blocks_in_flight.push_back(InFlightBlock{block, nullptr});
        m_peerman->mapBlocksInFlight.emplace(block->GetBlockHash(), std::make_pair(nodeid, std::prev(state->m_blocks_in_flight.end())));
    }

    /** Gives the peer a relay record whose handshake is complete. */
    TxRelay& StartTxRelay(NodeId nodeid)
    {
        TxRelay* relay{m_peerman->GetPeerRef(nodeid)->SetTxRelay()};
        relay->m_next_inv_time = std::chrono::microseconds{1};
        return *relay;
    }

    mempool_test::AcceptChain m_chain;
    std::unique_ptr<NetGroupManager> m_netgroup{TestAsmapGroups()};
    std::unique_ptr<AddrMan> m_addrman;
    node::Warnings m_warnings;
    std::unique_ptr<BanMan> m_banman;
    std::unique_ptr<CConnman> m_connman;
    CConnman::Options m_connman_options;
    std::unique_ptr<PeerManagerImpl> m_peerman;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_SETUP_H
