// Fills the chain-state manager's options and the coins database's options from the node's command
// line at start-up ("-checkblockindex", "-minimumchainwork", "-assumevalid", "-maxtipage", "-par",
// "-maxsigcachesize", "-forcecompactdb", "-dbbatchsize", "-dbcrashratio"). Stateless; touches only
// the records it is given.
#ifndef ZELTAR_NODE_CHAINSTATEMANAGER_ARGS_H
#define ZELTAR_NODE_CHAINSTATEMANAGER_ARGS_H

#include <common/system.h>
#include <util/result.h>
#include <validation.h>

class ArgsManager;
struct CoinsDBOptions;

namespace node {
/**
 * Overwrites the fields whose options are given; "-par" is always applied (default 0). Errors are
 * untranslated. processor_count is what "-par" of 0 or less counts from.
 */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, ChainstateManager::Options& opts,
                                                     int processor_count = GetProcessorCount());
/** "-dbbatchsize" and "-dbcrashratio", each only when given. */
void ApplyCoinsDBArgs(const ArgsManager& args, CoinsDBOptions& options);
} // namespace node

#endif // ZELTAR_NODE_CHAINSTATEMANAGER_ARGS_H
