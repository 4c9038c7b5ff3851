// Start-up loading of the chain states: the block index and the coins databases become live chain
// states before the node meets peers, and the last blocks are verified against them. Every outcome
// is a status with its message; a database error other than a failed coins-database open escapes
// as an exception for the start-up to catch. Runs on the start-up thread; takes cs_main itself.
#ifndef ZELTAR_NODE_CHAINSTATE_H
#define ZELTAR_NODE_CHAINSTATE_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <tuple>

class ChainstateManager;
class CTxMemPool;
namespace kernel {
struct CacheSizes;
} // namespace kernel

namespace node {

struct ChainstateLoadOptions {
    /** Handed to the first chain state. */
    CTxMemPool* mempool{nullptr};
    bool coins_in_memory{false};
    /** -reindex or -reindex-chainstate: the coins databases start empty. */
    bool wipe_coins_db{false};
    bool prune_mode{false};
    /** -checkblocks or -checklevel was given: a verification that skipped checks fails. */
    bool fail_on_skipped_checks{false};
    /** -checkblocks (default 6). */
    int64_t check_blocks{6};
    /** -checklevel (default 3). */
    int64_t check_level{3};
    /** Runs when a coins database read fails. */
    std::function<void()> coins_read_error_callback{};
};

/** The values are stable: the start-up reports them. */
enum class ChainstateLoadStatus {
    SUCCESS = 0,
    /** Rebuilding the databases can cure it. */
    FAILURE = 1,
    /** A rebuild does not cure it. */
    FATAL = 2,
    /** Another network's databases, or a format no longer read. */
    INCOMPATIBLE_DB = 3,
    /** An explicitly requested verification did not run in full for lack of cache. */
    INSUFFICIENT_DBCACHE = 4,
    /** Shutdown was requested. */
    INTERRUPTED = 5,
};

/** The status and its message (empty for SUCCESS). */
using ChainstateLoadResult = std::tuple<ChainstateLoadStatus, bilingual_str>;

/**
 * Loads the block index and opens every chain state's coins database: a snapshot chain state left
 * by an earlier run is deleted for a reindex, or folded in once the background chain state has
 * proven it. Finishes an interrupted snapshot clean-up before any coins database opens.
 */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes, const ChainstateLoadOptions& options);
/** The second half of LoadChainstate, from the block index on. The caller holds cs_main. */
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options);
/** Checks every loaded chain state's tip time and verifies its last blocks. */
ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // ZELTAR_NODE_CHAINSTATE_H
