// Fills the memory pool's settings record from the node's options at start-up, with the rules by
// which options are refused. Called twice by start-up (to check, then to build the pool).
// Stateless; touches only the record it is given.
#ifndef ZELTAR_NODE_MEMPOOL_ARGS_H
#define ZELTAR_NODE_MEMPOOL_ARGS_H

#include <kernel/mempool_options.h>
#include <util/result.h>

class ArgsManager;
class CChainParams;

/** Overwrites the fields the options set; on failure the fields read so far stay changed. */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                                     kernel::MemPoolOptions& mempool_opts);

#endif // ZELTAR_NODE_MEMPOOL_ARGS_H
