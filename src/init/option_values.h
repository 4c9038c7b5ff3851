// Start-up refusal of option values the node could not live with later: numbers beyond what the
// machine can give or a component can hold (worker threads, preallocated caches, timeouts, the
// mock clock, memory budgets whose sums must stay in range), path options whose names are not
// UTF-8, and an RPC port that one of the node's own listeners takes. Called once on the start-up
// thread, before anything reads those options; the bounds are the ones the options' help texts state.
#ifndef ZELTAR_INIT_OPTION_VALUES_H
#define ZELTAR_INIT_OPTION_VALUES_H

#include <util/result.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

class ArgsManager;

namespace init {
/** Most RPC worker threads: far beyond any useful number, well within what a system can start. */
inline constexpr int64_t MAX_RPC_THREADS{1024};
/** Most MiB for the two script caches together, which are allocated whole at start-up. */
inline constexpr int64_t MAX_SIG_CACHE_MIB{4096};
/**
 * Most MiB of -dbcache and MB of -maxmempool: far beyond any machine. The coins cache may use
 * what the pool leaves of its allowance, so the two are added in bytes and the sum scaled by tenths.
 */
inline constexpr int64_t MAX_DB_CACHE_MIB{100'000'000'000};
inline constexpr int64_t MAX_MEMPOOL_MB{100'000'000'000};
static_assert((MAX_DB_CACHE_MIB << 20) + MAX_MEMPOOL_MB * 1'000'000 <= std::numeric_limits<int64_t>::max() / 10);
/** Most kvB of -limitclustersize: the pool must have room for 40 such clusters within MAX_MEMPOOL_MB. */
inline constexpr int64_t MAX_CLUSTER_SIZE_KVB{MAX_MEMPOOL_MB * 1'000 / 40};

/** MAX_SIG_CACHE_MIB, or half the machine's memory when that is less. */
int64_t SigCacheLimitMib(std::optional<size_t> total_memory);

/**
 * The first option whose value is refused, as "-<name> must be ..." naming the option and, for a
 * path that is not UTF-8, its bytes escaped; success when every value can be used.
 */
util::Result<void> CheckOptionValues(const ArgsManager& args, std::optional<size_t> total_memory);

/**
 * Refuses an RPC address whose port a listener of the node itself binds when no -bind chooses the
 * node's addresses: every address at the peer port (-port, unless -whitebind lists addresses) and
 * 127.0.0.1 at the onion service's (-port + 1). The RPC server binds first, so the listener's own
 * bind failure would name the wrong option. The refusal names the -rpcport or -rpcbind value that
 * chose the port. Port texts are valid here.
 */
util::Result<void> CheckOwnPorts(const ArgsManager& args, uint16_t default_port, uint16_t default_rpc_port);
} // namespace init

#endif // ZELTAR_INIT_OPTION_VALUES_H
