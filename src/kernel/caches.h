// The cache budgets of the chain state's storage, in bytes: what the node's start-up hands to the
// block manager and to chain-state loading after dividing the "-dbcache" budget. Plain values.
#ifndef ZELTAR_KERNEL_CACHES_H
#define ZELTAR_KERNEL_CACHES_H

#include <cstddef>

namespace kernel {

/** The block-tree database never gets more than this. */
inline constexpr size_t MAX_BLOCK_TREE_DB_CACHE{2 << 20};
/** The coins database never gets more than this; the coins cache gets the rest. */
inline constexpr size_t MAX_COINS_DB_CACHE{8 << 20};

struct CacheSizes {
    size_t block_tree_db_bytes{0};
    /** Shared by all chain states. */
    size_t coins_db_bytes{0};
    /** The in-memory coins caches, shared by all chain states. */
    size_t coins_bytes{0};
};

} // namespace kernel

#endif // ZELTAR_KERNEL_CACHES_H
