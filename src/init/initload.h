// The "initload" thread of start-up: block import, the latch out of initial block download, the
// indexes' background sync and the saved memory pool, in the background while the main thread
// starts the network. Started once per start-up after the chain state is loaded and the indexes
// created; the shutdown sequence joins node.load_thread.
#ifndef ZELTAR_INIT_INITLOAD_H
#define ZELTAR_INIT_INITLOAD_H

#include <util/fs.h>

#include <vector>

namespace node {
struct NodeContext;
} // namespace node

/** -stopafterblockimport's default. */
inline constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT{false};

/** Starts the thread into node.load_thread; it imports import_files (-loadblock). */
void StartInitLoadThread(node::NodeContext& node, std::vector<fs::path> import_files);

/**
 * Checks that the blocks every unsynced index still needs are on disk, then starts each index's
 * sync. False after an init error about pruned data, or when an index does not start.
 */
bool StartIndexBackgroundSync(node::NodeContext& node);

#endif // ZELTAR_INIT_INITLOAD_H
