// The one "-dbcache" memory budget and its division at start-up among the index databases, the
// block-tree database, the coins database and the coins cache, with the warning for a budget
// large for the machine. The machine's memory comes in through the trailing parameter, which
// defaults to what the system reports, so the rules can be checked for any machine. Stateless.
#ifndef ZELTAR_NODE_CACHES_H
#define ZELTAR_NODE_CACHES_H

#include <common/system.h>
#include <kernel/caches.h>

#include <cstddef>
#include <cstdint>
#include <optional>

class ArgsManager;

namespace node {

inline constexpr size_t MIN_DB_CACHE{4 << 20};
inline constexpr size_t DEFAULT_DB_CACHE{450 << 20};
/** The default on machines with at least HIGH_DEFAULT_DB_CACHE_MEMORY. */
inline constexpr size_t HIGH_DEFAULT_DB_CACHE{size_t{1} << 30};
inline constexpr size_t HIGH_DEFAULT_DB_CACHE_MEMORY{size_t{4} << 30};
/** Each index database never gets more than this. */
inline constexpr size_t MAX_INDEX_CACHE{size_t{1} << 30};

struct CacheSizes {
    size_t tx_index_bytes{0};
    /** For each enabled block filter index. */
    size_t filter_index_bytes{0};
    size_t txospender_index_bytes{0};
    kernel::CacheSizes kernel;
};

/** The budget without "-dbcache", from the machine's memory (unknown memory gets the lower one). */
size_t GetDefaultDBCache(std::optional<size_t> total_memory = GetTotalPhysicalMemory());
/** The budget in bytes: "-dbcache" in MiB, never below MIN_DB_CACHE, saturating instead of wrapping. */
size_t DbCacheBytes(const ArgsManager& args, std::optional<size_t> total_memory = GetTotalPhysicalMemory());
/** Divides the budget; n_indexes is the number of enabled block filter indexes. */
CacheSizes ComputeCacheSizes(const ArgsManager& args, size_t n_indexes, std::optional<size_t> total_memory = GetTotalPhysicalMemory());
/** Warns at start-up when the budget exceeds what the machine's memory suggests; silent when that is unknown. */
void WarnIfDbCacheTooLarge(const ArgsManager& args, std::optional<size_t> total_memory = GetTotalPhysicalMemory());

} // namespace node

#endif // ZELTAR_NODE_CACHES_H
