// Fills the block manager's options from the node's command line at start-up ("-blocksxor",
// "-prune", "-fastprune", "-forcecompactdb"), and the database options that every database of the
// node takes from it. Stateless; touches only the records it is given.
#ifndef ZELTAR_NODE_BLOCKMANAGER_ARGS_H
#define ZELTAR_NODE_BLOCKMANAGER_ARGS_H

#include <node/blockstorage.h>
#include <util/result.h>

#include <cstdint>

class ArgsManager;
struct DBOpenOptions;

namespace node {
/** The smallest automatic prune target (550 MiB). */
static constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES{550 * 1024 * 1024};
/** prune_target_bytes of manual pruning: pruning only on request. */
static constexpr uint64_t MANUAL_PRUNE_MARKER{~uint64_t{0}};

/** A prune target in MiB as whole GB, rounded up; 0 for none. Exact for every value. */
constexpr int64_t PruneMiBToGB(int64_t mib)
{
    if (mib <= 0) return 0;
    // The product outgrows 64 bits from about 8.8 million GiB.
    const unsigned __int128 bytes{static_cast<unsigned __int128>(mib) * 1'048'576U};
    return static_cast<int64_t>((bytes + 999'999'999U) / 1'000'000'000U);
}

/** Overwrites the fields whose options are given; on failure the fields set before it stay changed. */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts);
/** "-forcecompactdb", when given, into compact_on_open. */
void ApplyDatabaseArgs(const ArgsManager& args, DBOpenOptions& options);
} // namespace node

#endif // ZELTAR_NODE_BLOCKMANAGER_ARGS_H
