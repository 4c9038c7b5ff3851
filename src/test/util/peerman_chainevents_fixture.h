// A peer manager that listens to a real chain-state manager, as the node wires it: blocks go
// through ProcessNewBlock or best-chain activation, the queued events run on the scheduler thread,
// and the synchronous ones on the validating test thread. Peers of any connection type sit on
// loopback; what the node sent them is read back exactly as far as it was sent. Test-only; the
// test drives everything from one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_CHAINEVENTS_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_CHAINEVENTS_FIXTURE_H

#include <addrman.h>
#include <chainparams.h>
#include <net_node.h>
#include <net_processing_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <test/util/mempool_accept.h>
#include <test/util/header_chain.h>
#include <test/util/peerman_setup.h>
#include <test/util/tcp_pair.h>
#include <test/util/test_chain.h>
#include <util/threadinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class PeerManagerChainEvents
{
public:
    explicit PeerManagerChainEvents(const CChainParams::RegTestOptions& regtest = {}, const TestChain::AdjustOptions& adjust = {},
                                    const PeerManagerOptions& opts = {})
        : m_accept{{}, /*height=*/0, CChainParams::RegTest(regtest), [this, &adjust](ChainstateManager::Options& options) {
                       // The chain's signals exist already: they are made before the chain.
                       options.signals = &m_accept.signals;
                       options.check_block_index = 0;
                       if (adjust) adjust(options);
                   }}
    {
        {
            // As start-up leaves it: the genesis block, the tip, is in the coins and among the candidates.
            const std::lock_guard lock{cs_main};
            m_accept.chainstate().PopulateBlockIndexCandidates();
        }
        m_accept.scheduler.serviceThread = std::thread{[this] { m_accept.scheduler.runTasks(); }};

        SelectChainParams(ChainType::REGTEST);
        m_addrman = std::make_unique<AddrMan>(*m_netgroup, true, 0);
        m_connman = std::make_unique<CConnman>(1, 2, *m_addrman, *m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        std::unique_ptr<PeerManager> made{PeerManager::make(*m_connman, *m_addrman, nullptr, chainman(), *m_accept.pool, m_warnings, opts)};
        m_peerman.reset(static_cast<PeerManagerImpl*>(made.release()));
        CConnman::Options options;
        options.m_msgproc = m_peerman.get();
        options.m_use_addrman_outgoing = false;
        m_connman->ApplyOptions(options);
        m_accept.signals.RegisterValidationInterface(m_peerman.get());
    }
    ~PeerManagerChainEvents()
    {
        m_accept.signals.UnregisterValidationInterface(m_peerman.get());
        m_accept.signals.SyncWithValidationInterfaceQueue();
        // The node list goes before the peer manager: deleting a node finalises it there.
        m_connman.reset();
        m_peerman.reset();
        m_accept.scheduler.stopAndJoin();
    }
    PeerManagerChainEvents(const PeerManagerChainEvents&) = delete;
    PeerManagerChainEvents& operator=(const PeerManagerChainEvents&) = delete;

    /** A peer on loopback past the handshake, speaking `common_version` with us. */
    CNode* Connect(ConnectionType type, const std::string& ip, int common_version = PROTOCOL_VERSION)
    {
        auto [ours, theirs]{LoopbackTcpPair()};
        auto* node{new CNode(m_connman->GetNewNodeId(), std::shared_ptr<Sock>{std::move(ours)}, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK, 0},
                             0, 0, CService{}, "", type, false, 0, CNodeOptions{})};
        node->AddRef();
        m_connman->AddNode(node);
        m_peerman->InitializeNode(*node, TEST_LOCAL_SERVICES);
        node->m_common_version = common_version;
        node->m_handshake_done = true;
        m_far_ends[node->GetId()] = {std::move(theirs), 0};
        return node;
    }

    void Disconnect(CNode* node)
    {
        m_connman->RemoveNode(node);
        m_connman->DeleteNode(node);
    }

    /** The messages the node sent this peer since the last call, read exactly as far as it sent. */
    std::vector<V1Message> Sent(CNode* node)
    {
        uint64_t total;
        {
            const std::lock_guard lock{node->m_send_mutex};
            total = node->m_send_bytes_total;
        }
        FarEnd& far_end{m_far_ends.at(node->GetId())};
        std::vector<V1Message> messages;
        while (far_end.read < total) {
            std::optional<V1Message> message{ReadMessage(*far_end.sock)};
            if (!message) break;
            far_end.read += 24 + message->payload.size();
            messages.push_back(std::move(*message));
        }
        return messages;
    }

    /** The block through ProcessNewBlock, as a peer's "block" arrives, and the queued events run; false when refused. */
    bool Submit(const std::shared_ptr<const CBlock>& block)
    {
        const bool accepted{chain().chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)};
        m_accept.signals.SyncWithValidationInterfaceQueue();
        return accepted;
    }

    std::shared_ptr<const CBlock> MakeBlock(const CBlockIndex* parent = nullptr)
    {
        return std::make_shared<const CBlock>(chain().MakeBlock(parent != nullptr ? parent : Tip()));
    }

    /** Mines and submits `count` blocks on the tip; false when one was not connected. */
    bool Mine(int count)
    {
        for (int i{0}; i < count; ++i) {
            const std::shared_ptr<const CBlock> block{MakeBlock()};
            if (!Submit(block) || Tip()->GetBlockHash() != block->GetHash()) return false;
        }
        return true;
    }

    /** `count` blocks on `parent` received without activation; their entries, oldest first. */
    std::vector<CBlockIndex*> ReceiveFork(const CBlockIndex* parent, int count)
    {
        std::vector<CBlockIndex*> entries;
        for (int i{0}; i < count; ++i) {
            entries.push_back(chain().Receive(chain().MakeBlock(parent)));
            parent = entries.back();
        }
        return entries;
    }

    bool Activate()
    {
        BlockValidationState state;
        const bool activated{chain().chainstate().ActivateBestChain(state)};
        m_accept.signals.SyncWithValidationInterfaceQueue();
        return activated;
    }

    CBlockIndex* Tip()
    {
        const std::lock_guard lock{cs_main};
        return chain().chainstate().m_chain.Tip();
    }

    PeerManagerImpl& peerman() { return *m_peerman; }
    CConnman& connman() { return *m_connman; }
    TestChain& chain() { return m_accept.chain; }
    ChainstateManager& chainman() { return m_accept.chain.chainman(); }

private:
    struct FarEnd {
        std::unique_ptr<Sock> sock;
        uint64_t read;
    };

    mempool_test::AcceptChain m_accept;
    std::unique_ptr<NetGroupManager> m_netgroup{TestAsmapGroups()};
    std::unique_ptr<AddrMan> m_addrman;
    node::Warnings m_warnings;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::map<NodeId, FarEnd> m_far_ends;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_CHAINEVENTS_FIXTURE_H
