/*
 * Fixes one byte budget and deals it out in a set order: transaction index, spender index, block
 * filter indexes, block-tree database, coins database. Each share is cut from what the earlier
 * ones left, so the order of the steps decides the sizes, and the coins cache takes the remainder.
 */
#include <node/caches.h>

#include <common/args.h>
#include <node/interface_ui.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>

namespace node {
namespace {
/** Below this much memory (2 GiB) the warning allows only the lower default. */
constexpr size_t SMALL_MEMORY_LIMIT{size_t{1} << 31};
/** "-dbcache" values from here on no longer fit in bytes. */
constexpr int64_t SATURATING_DB_CACHE_MIB{int64_t{1} << 44};

/** Takes this share (budget / 8, capped) out of the budget when the index is on. */
size_t TakeIndexShare(size_t& budget, bool enabled)
{
    if (!enabled) return 0;
    // With 450 MiB left the share is 56.25 MiB, and later shares are cut from the remaining 393.75
    // MiB.
    const size_t share{std::min(budget / 8, MAX_INDEX_CACHE)};
    budget -= share;
    return share;
}
} // namespace

size_t GetDefaultDBCache(std::optional<size_t> total_memory)
{
    if (total_memory && *total_memory >= HIGH_DEFAULT_DB_CACHE_MEMORY) return HIGH_DEFAULT_DB_CACHE;
    return DEFAULT_DB_CACHE;
}

size_t DbCacheBytes(const ArgsManager& args, std::optional<size_t> total_memory)
{
    const std::optional<int64_t> mib{args.GetOptionInt("-dbcache")};
    if (!mib) return GetDefaultDBCache(total_memory);
    // Handled before the cast below, which would turn a negative number into a huge size.
    if (*mib <= 0) return MIN_DB_CACHE;
    if (*mib >= SATURATING_DB_CACHE_MIB) return std::numeric_limits<size_t>::max();
    return std::max(static_cast<size_t>(*mib) << 20, MIN_DB_CACHE);
}

CacheSizes ComputeCacheSizes(const ArgsManager& args, size_t n_indexes, std::optional<size_t> total_memory)
{
    size_t budget{DbCacheBytes(args, total_memory)};
    CacheSizes sizes;
    sizes.tx_index_bytes = TakeIndexShare(budget, args.GetOptionBoolOr("-txindex", false));
    sizes.txospender_index_bytes = TakeIndexShare(budget, args.GetOptionBoolOr("-txospenderindex", false));
    if (n_indexes > 0) {
        // The filter indexes split one share: with 800 MiB left, two indexes get 50 MiB each. What
        // the division rounds off stays in the budget.
        sizes.filter_index_bytes = std::min(budget / 8, MAX_INDEX_CACHE) / n_indexes;
        budget -= n_indexes * sizes.filter_index_bytes;
    }
    sizes.kernel.block_tree_db_bytes = std::min(budget / 8, kernel::MAX_BLOCK_TREE_DB_CACHE);
    budget -= sizes.kernel.block_tree_db_bytes;
    sizes.kernel.coins_db_bytes = std::min(budget / 2, kernel::MAX_COINS_DB_CACHE);
    budget -= sizes.kernel.coins_db_bytes;
    sizes.kernel.coins_bytes = budget;
    return sizes;
}

void WarnIfDbCacheTooLarge(const ArgsManager& args, std::optional<size_t> total_memory)
{
    if (!total_memory) return;
    const size_t memory{*total_memory};
    // From 2 GiB on the cap is about 75% of memory, divided first so that the product cannot
    // overflow. The default budgets stay within it: 450 MiB below 4 GiB of memory, 1 GiB from
    // there on.
    const size_t cap{memory < SMALL_MEMORY_LIMIT ? DEFAULT_DB_CACHE : memory / 100 * 75};
    const size_t budget{DbCacheBytes(args, total_memory)};
    if (budget <= cap) return;
    ReportInitWarning(tinyformat::FormatBilingual("A %zu MiB dbcache may be too large for a system memory of only %zu MiB.",
                                                  budget >> 20, memory >> 20));
}

} // namespace node
