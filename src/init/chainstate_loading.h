// Builds the node's memory pool and chain-state manager at start-up and loads and verifies the chain
// state from disk. Called by the main initialisation on its own thread, a second time with reindex
// on after a failure that the user chose to rebuild; each call first throws away what the previous
// one left in the node context.
#ifndef ZELTAR_INIT_CHAINSTATE_LOADING_H
#define ZELTAR_INIT_CHAINSTATE_LOADING_H

#include <node/chainstate.h>

class ArgsManager;
namespace kernel {
struct CacheSizes;
} // namespace kernel
namespace node {
struct NodeContext;
} // namespace node

/**
 * The load options the command line decides: the verification depth and level (full verification
 * required when either is given) and the coins read-error message. The pool, wipe and prune fields
 * are left to the caller.
 */
node::ChainstateLoadOptions ChainstateLoadOptionsFromArgs(const ArgsManager& args);

/**
 * Replaces node.mempool and node.chainman and loads the chain state. Needs node.args,
 * node.shutdown_signal, node.validation_signals and node.notifications. Only a fully verified load
 * marks the notifications' chain state ready.
 */
node::ChainstateLoadResult InitAndLoadChainstate(node::NodeContext& node, bool do_reindex, bool do_reindex_chainstate,
                                                 const kernel::CacheSizes& cache_sizes, const ArgsManager& args);

#endif // ZELTAR_INIT_CHAINSTATE_LOADING_H
