// Start-up refusal of option values the node could not live with later: numbers beyond what the
// machine can give or a component can hold (worker threads, preallocated caches, timeouts, the
// mock clock) and path options whose names are not UTF-8. Called once on the start-up thread,
// before anything reads those options; the bounds are the ones the options' help texts state.
#ifndef ZELTAR_INIT_OPTION_VALUES_H
#define ZELTAR_INIT_OPTION_VALUES_H

#include <util/result.h>

#include <cstddef>
#include <cstdint>
#include <optional>

class ArgsManager;

namespace init {
/** Most RPC worker threads: far beyond any useful number, well within what a system can start. */
inline constexpr int64_t MAX_RPC_THREADS{1024};
/** Most MiB for the two script caches together, which are allocated whole at start-up. */
inline constexpr int64_t MAX_SIG_CACHE_MIB{4096};

/** MAX_SIG_CACHE_MIB, or half the machine's memory when that is less. */
int64_t SigCacheLimitMib(std::optional<size_t> total_memory);

/**
 * The first option whose value is refused, as "-<name> must be ..." naming the option and, for a
 * path that is not UTF-8, its bytes escaped; success when every value can be used.
 */
util::Result<void> CheckOptionValues(const ArgsManager& args, std::optional<size_t> total_memory);
} // namespace init

#endif // ZELTAR_INIT_OPTION_VALUES_H
