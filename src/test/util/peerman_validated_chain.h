// A peer manager over a regtest chain grown through block validation (block and undo files written),
// optionally with the basic block filter index run over it: for the serving tests and benchmarks
// whose answers need a chain that really activates or a real index. The event queue and the index's
// sync run on threads of their own; everything else is driven from one thread. Usable without
// GoogleTest.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_VALIDATED_CHAIN_H
#define ZELTAR_TEST_UTIL_PEERMAN_VALIDATED_CHAIN_H

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <net_node.h>
#include <net_processing_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/peerman_setup.h>
#include <test/util/test_chain.h>
#include <txmempool.h>
#include <util/threadinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

inline constexpr ServiceFlags FILTER_SERVICES{static_cast<ServiceFlags>(TEST_LOCAL_SERVICES | NODE_COMPACT_FILTERS)};

class PeerManagerValidatedChain
{
public:
    PeerManagerValidatedChain()
        // The test miner pays the first subsidy in every block: no halving within these chains.
        : m_chain{ChangedRegTest([](CChainParams& params) { params.consensus.subsidyHalvingInterval = 1'000'000; }),
                  [this](ChainstateManager::Options& options) {
                      options.signals = &m_signals;
                      options.check_block_index = 0;
                  }}
    {
        SelectChainParams(ChainType::REGTEST);
        kernel::MemPoolOptions pool_options;
        pool_options.signals = &m_signals;
        m_pool = std::make_unique<CTxMemPool>(pool_options, m_pool_error);
        {
            const std::lock_guard lock{cs_main};
            ChainstateManager& chainman{m_chain.chainman()};
            chainman.m_total_coinstip_cache = 1 << 20;
            chainman.m_total_coinsdb_cache = 1 << 20;
            chainman.ResetChainstates();
            Chainstate& chainstate{chainman.InitializeChainstate(m_pool.get())};
            chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(1 << 20);
            chainstate.m_chain.SetTipIndex(m_chain.Genesis());
        }
        m_chain.PrepareActivation();
        m_scheduler.serviceThread = std::thread{[this] { m_scheduler.runTasks(); }};

        // The index's directory lies under -datadir's network directory.
        m_args.ForceSetOption("-datadir", fs::PathToUtf8String(m_data_dir.path()));
        m_lent.node.args = &m_args;
        m_lent.Chainman(m_chain.chainman()).Signals(m_signals);
        m_lent.node.warnings = std::make_unique<node::Warnings>();
        m_lent.node.shutdown_request = [] { return true; };

        m_addrman = std::make_unique<AddrMan>(*m_netgroup, true, 0);
        m_connman = std::make_unique<CConnman>(1, 2, *m_addrman, *m_netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        std::unique_ptr<PeerManager> made{PeerManager::make(*m_connman, *m_addrman, nullptr, m_chain.chainman(), *m_pool, m_warnings, {})};
        m_peerman.reset(static_cast<PeerManagerImpl*>(made.release()));
        CConnman::Options options;
        options.m_msgproc = m_peerman.get();
        options.m_send_buffer_limit = 5'000'000;
        options.m_use_addrman_outgoing = false;
        m_connman->ApplyOptions(options);
    }
    ~PeerManagerValidatedChain()
    {
        DestroyAllBlockFilterIndexes();
        // The node list goes before the peer manager: deleting a node finalises it there.
        m_connman.reset();
        m_peerman.reset();
        m_scheduler.stopAndJoin();
        m_signals.UnregisterAllListeners();
    }
    PeerManagerValidatedChain(const PeerManagerValidatedChain&) = delete;
    PeerManagerValidatedChain& operator=(const PeerManagerValidatedChain&) = delete;

    /** Mines `count` empty blocks on the tip and receives them, unconnected; the last. */
    CBlockIndex* Receive(int count)
    {
        CBlockIndex* parent{Tip()};
        for (int i{0}; i < count; ++i) parent = m_chain.Receive(m_chain.MakeBlock(parent));
        return parent;
    }

    /** Mines `count` empty blocks on the tip and connects them; false when activation failed. */
    bool Mine(int count)
    {
        const CBlockIndex* parent{Receive(count)};
        BlockValidationState state;
        const bool activated{m_chain.chainstate().ActivateBestChain(state)};
        m_signals.SyncWithValidationInterfaceQueue();
        return activated && Tip() == parent;
    }

    /** Starts the registry's basic index and waits until it has caught up with the tip; then stops it following the chain. */
    bool IndexAndStop()
    {
        if (!InitBlockFilterIndex([this] { return interfaces::MakeChain(m_lent.node); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true)) {
            return false;
        }
        BlockFilterIndex& index{Index()};
        if (!index.Init() || !index.StartBackgroundSync()) return false;
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{2}};
        while (!index.BlockUntilSyncedToCurrentChain()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        index.Stop();
        return true;
    }

    BlockFilterIndex& Index() { return *GetBlockFilterIndex(BlockFilterType::BASIC); }

    CBlockIndex* Tip()
    {
        const std::lock_guard lock{cs_main};
        return m_chain.chainstate().m_chain.Tip();
    }
    CBlockIndex* At(int height)
    {
        const std::lock_guard lock{cs_main};
        return m_chain.chainstate().m_chain[height];
    }

    /** A peer on `sock` past the handshake, to which we offer `ours`. */
    CNode* AddPeer(std::shared_ptr<Sock> sock, const std::string& ip, ServiceFlags ours = FILTER_SERVICES)
    {
        auto* node{new CNode(m_connman->GetNewNodeId(), std::move(sock), CAddress{LookupNumeric(ip, 8333), NODE_NETWORK, 0}, 0, 0, CService{},
                             "", ConnectionType::INBOUND, false, 0, CNodeOptions{})};
        node->AddRef();
        m_connman->AddNode(node);
        m_peerman->InitializeNode(*node, ours);
        node->m_handshake_done = true;
        return node;
    }

    Peer& PeerOf(const CNode& node) { return *m_peerman->GetPeerRef(node.GetId()); }

    PeerManagerImpl& peerman() { return *m_peerman; }
    CConnman& connman() { return *m_connman; }
    TestChain& chain() { return m_chain; }

private:
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    bilingual_str m_pool_error;
    std::unique_ptr<CTxMemPool> m_pool;
    TestChain m_chain;
    TempDir m_data_dir;
    ArgsManager m_args;
    LentNodeContext m_lent;
    std::unique_ptr<NetGroupManager> m_netgroup{TestAsmapGroups()};
    std::unique_ptr<AddrMan> m_addrman;
    node::Warnings m_warnings;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManagerImpl> m_peerman;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_VALIDATED_CHAIN_H
