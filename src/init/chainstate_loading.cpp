#include <init/chainstate_loading.h>

#include <chainparams.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <index/base.h>
#include <kernel/caches.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <minerregistry.h>
#include <net_node.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/mempool_args.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace {

/** Each of the two script caches gets half of the default 32 MiB budget unless -maxsigcachesize says otherwise. */
constexpr size_t DEFAULT_HALF_SIG_CACHE_BYTES{size_t{16} << 20};

double ToMiB(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

void MarkChainstateReady(node::KernelNotifications& notifications, bool ready)
{
    std::lock_guard lock{notifications.m_tip_mutex};
    notifications.m_chainstate_ready = ready;
    if (!ready) notifications.m_last_tip.reset();
    notifications.m_tip_changed.notify_all();
}

/** Runs one loading step; an exception becomes a failure the user may cure by rebuilding. */
node::ChainstateLoadResult RunLoadingStep(const std::function<node::ChainstateLoadResult()>& step)
{
    try {
        return step();
    } catch (const std::exception& e) {
        LogError("%s\n", e.what());
        return {node::ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error loading databases")};
    }
}

} // namespace

node::ChainstateLoadOptions ChainstateLoadOptionsFromArgs(const ArgsManager& args)
{
    return node::ChainstateLoadOptions{
        .coins_in_memory = false,
        .fail_on_skipped_checks = args.IsOptionSet("-checkblocks") || args.IsOptionSet("-checklevel"),
        .check_blocks = args.GetOptionIntOr<int64_t>("-checkblocks", 6),
        .check_level = args.GetOptionIntOr<int64_t>("-checklevel", 3),
        .coins_read_error_callback =
            [] {
                g_node_ui_interface.ThreadSafeMessageBox(tinyformat::FormatBilingual("Error reading from database, shutting down."),
                                                         CNodeUIInterface::STYLE_ERROR);
            },
    };
}

node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args)
{
    node::KernelNotifications& notifications{*Assert(node.notifications)};
    ValidationSignals& signals{*Assert(node.validation_signals)};
    const CChainParams& chainparams{GetChainParams()};

    MarkChainstateReady(notifications, false);
    // Events queued by an earlier attempt may still reach the old manager, and its chain states
    // point at the old pool: drain first, then take them down in that order.
    signals.SyncWithValidationInterfaceQueue();
    node.chainman.reset();
    node.mempool.reset();

    kernel::MemPoolOptions mempool_opts{
        .check_ratio = chainparams.defaultConsistencyChecks ? 1 : 0,
        .signals = &signals,
    };
    Assert(ApplyArgsManOptions(args, chainparams, mempool_opts));
    bilingual_str mempool_error;
    node.mempool = std::make_unique<CTxMemPool>(mempool_opts, mempool_error);
    if (!mempool_error.original.empty()) return {node::ChainstateLoadStatus::FATAL, mempool_error};
    LogInfo("* Using %.1f MiB for in-memory UTXO set (plus up to %.1f MiB of unused mempool space)", ToMiB(cache_sizes.coins_bytes),
            ToMiB(static_cast<size_t>(mempool_opts.max_size_bytes)));

    ChainstateManager::Options chainman_opts{
        .chainparams = chainparams,
        .datadir = args.GetNetDataDir(),
        .notifications = notifications,
        .signals = &signals,
        .script_execution_cache_bytes = DEFAULT_HALF_SIG_CACHE_BYTES,
        .signature_cache_bytes = DEFAULT_HALF_SIG_CACHE_BYTES,
        .miner_registry = GetMinerRegistryDB(),
    };
    Assert(node::ApplyArgsManOptions(args, chainman_opts));

    node::BlockManager::Options blockman_opts{
        .chain_params = chainparams,
        .blocks_dir = args.GetBlocksDir(),
        .notifications = notifications,
        .block_tree_params = DBParams{
            .path = args.GetNetDataDir() / "blocks" / "index",
            .cache_size = cache_sizes.block_tree_db_bytes,
            .wipe_existing = do_reindex,
        },
    };
    Assert(node::ApplyArgsManOptions(args, blockman_opts));

    try {
        node.chainman = std::make_unique<ChainstateManager>(*Assert(node.shutdown_signal), chainman_opts, blockman_opts);
    } catch (const dbwrapper_error& e) {
        LogError("%s", e.what());
        return {node::ChainstateLoadStatus::FAILURE, tinyformat::FormatBilingual("Error opening block database")};
    } catch (const std::exception& e) {
        return {node::ChainstateLoadStatus::FATAL, UntranslatedText(tinyformat::FormatToString("Failed to initialize ChainstateManager: %s", e.what()))};
    }
    ChainstateManager& chainman{*node.chainman};
    if (chainman.m_interrupt) return {node::ChainstateLoadStatus::INTERRUPTED, {}};

    // Runs long after start-up, when the connection manager exists; the indexes move onto the
    // validated chain once the queue has delivered the old chain's events.
    chainman.m_snapshot_download_completed = [&node] {
        if (!node.chainman->m_blockman.IsPruneMode()) {
            LogInfo("[snapshot] re-enabling NODE_NETWORK services");
            if (node.connman) node.connman->AddLocalServices(NODE_NETWORK);
        }
        LogInfo("[snapshot] restarting indexes");
        Assert(node.validation_signals)->SyncWithValidationInterfaceQueue();
        for (BaseIndex* index : node.index_list) {
            index->Interrupt();
            index->Stop();
            if (!(index->Init() && index->StartBackgroundSync())) {
                LogWarning("[snapshot] Failed to restart index %s on snapshot chain", index->GetName());
            }
        }
    };

    node::ChainstateLoadOptions options{ChainstateLoadOptionsFromArgs(args)};
    options.mempool = node.mempool.get();
    options.wipe_coins_db = do_reindex || do_reindex_chainstate;
    options.prune_mode = chainman.m_blockman.IsPruneMode();

    g_node_ui_interface.InitMessage(tinyformat::FormatBilingual("Loading block index…").translated);
    auto [status, error]{RunLoadingStep([&] { return node::LoadChainstate(chainman, cache_sizes, options); })};
    if (status != node::ChainstateLoadStatus::SUCCESS) return {status, error};

    g_node_ui_interface.InitMessage(tinyformat::FormatBilingual("Verifying blocks…").translated);
    if (chainman.m_blockman.m_have_pruned && options.check_blocks > MIN_BLOCKS_TO_KEEP) {
        LogWarning("pruned datadir may not have more than %d blocks; only checking available blocks\n", MIN_BLOCKS_TO_KEEP);
    }
    std::tie(status, error) = RunLoadingStep([&] { return node::CheckLoadedChainstate(chainman, options); });
    if (status == node::ChainstateLoadStatus::SUCCESS) {
        LogInfo("Block index and chainstate loaded");
        MarkChainstateReady(notifications, true);
    }
    return {status, error};
}
