// The chain a wallet scan reads, shared by the scan tests and the scan benchmark: a regtest test
// chain (no halving, so the test miner's coinbases stay valid) lent to a node context with node
// options over a temporary data directory, its event queue served on a scheduler thread, the
// node's real chain interface over it, and a basic block filter index built on demand. The test
// or benchmark thread drives it.
#ifndef ZELTAR_TEST_WALLET_RESCAN_CHAIN_H
#define ZELTAR_TEST_WALLET_RESCAN_CHAIN_H

#include <chainparamsbase.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <init/node_options.h>
#include <interfaces/chain.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/test_chain.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

class RescanChain
{
public:
    /** `change` adjusts the parameters further; with prune the block files are pruned by hand only, in 64 KiB files. */
    explicit RescanChain(const std::function<void(CChainParams&)>& change = {}, bool prune = false)
        : chain{ChangedRegTest([&](CChainParams& params) {
                    params.consensus.subsidyHalvingInterval = 1'000'000;
                    if (change) change(params);
                }),
                // The full index check after every header makes long test chains quadratic.
                [](ChainstateManager::Options& options) { options.check_block_index = 0; },
                [prune](node::BlockManager::Options& options) {
                    if (!prune) return;
                    options.prune_target_bytes = node::MANUAL_PRUNE_MARKER;
                    options.fast_prune = true;
                }}
    {
        if (!chain.ConnectGenesisToTip()) throw std::runtime_error{"genesis not connected"};
        SelectBaseChainParams(ChainType::REGTEST);
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(data_dir.path())};
        const char* argv[]{"zeltard", "-regtest", datadir.c_str()};
        std::string error;
        RegisterNodeOptions(args, /*can_listen_ipc=*/false, /*total_memory=*/size_t{4} << 30);
        if (!args.ParseCommandLine(3, argv, error)) throw std::runtime_error{error};
        args.SelectNetworkSection("regtest");
        lent.node.args = &args;
        lent.Chainman(chain.chainman()).Signals(signals);
        lent.node.warnings = std::make_unique<node::Warnings>();
        lent.node.shutdown_signal = &chain.interrupt();
        chain_interface = interfaces::MakeChain(lent.node);
        scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }};
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    }
    ~RescanChain()
    {
        DestroyAllBlockFilterIndexes();
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
    }
    RescanChain(const RescanChain&) = delete;
    RescanChain& operator=(const RescanChain&) = delete;

    const CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain.Tip();
    }
    CBlockIndex* At(int height)
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain[height];
    }

    /** Builds the basic filter index up to the current tip and stops it: later blocks get no filter. */
    void IndexChain()
    {
        if (!InitBlockFilterIndex([this] { return interfaces::MakeChain(lent.node); }, BlockFilterType::BASIC, size_t{1} << 20, /*f_memory=*/true)) {
            throw std::runtime_error{"filter index not made"};
        }
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        if (!index.Init() || !index.StartBackgroundSync()) throw std::runtime_error{"filter index not started"};
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{120}};
        while (!index.BlockUntilSyncedToCurrentChain()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error{"filter index did not catch up"};
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        index.Stop();
    }

    TestChain chain;
    ArgsManager args;
    TempDir data_dir;
    LentNodeContext lent;
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    std::unique_ptr<interfaces::Chain> chain_interface;
};

#endif // ZELTAR_TEST_WALLET_RESCAN_CHAIN_H
