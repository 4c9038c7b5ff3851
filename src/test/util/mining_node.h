// A regtest node context for tests of block production: options, shutdown signal, kernel
// notifications, a memory pool and a chain-state manager loaded over a temporary directory, with
// the tip wake-up helpers the mining waits need. Test-only; the context is used as start-up leaves it.
#ifndef ZELTAR_TEST_UTIL_MINING_NODE_H
#define ZELTAR_TEST_UTIL_MINING_NODE_H

#include <common/args.h>
#include <interfaces/mining.h>
#include <interfaces/types.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <test/util/file_helpers.h>
#include <test/util/txmempool.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

inline constexpr kernel::CacheSizes MINING_NODE_CACHES{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_bytes = 4 << 20};

/** Wakes every tip waiter under the tip mutex, after `change` ran under it. */
template <typename Change>
void ChangeAndWake(node::KernelNotifications& notifications, Change change)
{
    std::lock_guard lock{notifications.m_tip_mutex};
    change();
    notifications.m_tip_changed.notify_all();
}

/** Kernel notifications in the context, made as start-up makes them. */
inline node::KernelNotifications& AddNotifications(node::NodeContext& node)
{
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_code, *node.warnings);
    return *node.notifications;
}

/**
 * A node context as start-up leaves it: options, shutdown signal, kernel notifications, a memory
 * pool and a regtest chain-state manager loaded over a temporary directory with genesis as its tip.
 * With `load` false the manager has a chain state without a tip, as before the chain state loads.
 */
class MiningNode
{
public:
    /** `signals`, when given, must outlive the node; without them the manager announces nothing. */
    explicit MiningNode(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}), bool load = true,
                        ValidationSignals* signals = nullptr)
        : m_params{std::move(params)}
    {
        node.args = &args;
        node.shutdown_signal = &shutdown;
        ChainstateManager::Options options{.chainparams = *m_params, .datadir = m_dir.path(), .notifications = notifications};
        options.signals = signals;
        fs::create_directories(m_dir.path() / "blocks");
        node::BlockManager::Options blockman_options{
            .chain_params = *m_params,
            .blocks_dir = m_dir.path() / "blocks",
            .notifications = notifications,
            .block_tree_params = DBParams{.path = m_dir.path() / "blocks" / "index", .cache_size = 1 << 20, .in_memory = true},
        };
        node.chainman = std::make_unique<ChainstateManager>(shutdown, std::move(options), std::move(blockman_options));
        bilingual_str pool_error;
        kernel::MemPoolOptions pool_options;
        node.mempool = std::make_unique<CTxMemPool>(pool_options, pool_error);
        if (!load) {
            std::lock_guard lock{cs_main};
            node.chainman->InitializeChainstate(node.mempool.get());
            return;
        }
        const auto [status, message]{node::LoadChainstate(*node.chainman, MINING_NODE_CACHES, {.mempool = node.mempool.get(), .coins_in_memory = true})};
        if (status != node::ChainstateLoadStatus::SUCCESS) throw std::runtime_error{"chain state not loaded: " + message.original};
        BlockValidationState state;
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) throw std::runtime_error{"genesis not activated: " + state.ToString()};
        // As start-up leaves it: the tip reported and the chain state marked loaded.
        // The tip is read first: the node takes cs_main before the tip mutex, never the other way round.
        const uint256 tip{Tip().hash};
        ChangeAndWake(notifications, [&] {
            notifications.m_last_tip = tip;
            notifications.m_chainstate_ready = true;
        });
    }
    ~MiningNode()
    {
        node.mining_interface.reset();
        {
            std::lock_guard lock{cs_main};
            node.chainman->ResetChainstates();
        }
        // Both refer to members declared before the context.
        node.chainman.reset();
        node.mempool.reset();
    }

    ChainstateManager& chainman() { return *node.chainman; }
    interfaces::BlockRef Tip()
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{chainman().ActiveTip()};
        return {tip->GetBlockHash(), tip->nHeight};
    }
    /** What the node's interrupt does at shutdown: the signal, then every tip waiter woken. */
    void Shutdown()
    {
        shutdown.Trigger();
        ChangeAndWake(notifications, [] {});
    }

    /** A transaction in the pool paying `fee`; its inputs are made up, so templates skip the validity test. */
    CTransactionRef AddToPool(CAmount fee)
    {
        const CTransactionRef tx{maker.Root()};
        mempool_test::Add(*node.mempool, tx, mempool_test::AddArgs{.fee = fee});
        return tx;
    }

    ArgsManager args;
    util::SignalInterrupt shutdown;

private:
    std::unique_ptr<const CChainParams> m_params;
    TempDir m_dir;

public:
    node::NodeContext node;
    node::KernelNotifications& notifications{AddNotifications(node)};
    mempool_test::TxMaker maker;
};

#endif // ZELTAR_TEST_UTIL_MINING_NODE_H
