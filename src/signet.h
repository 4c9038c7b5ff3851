// The signet block solution: the extra signature a signet block carries in its coinbase to show the
// network's challenge signed it. Used when a chain requires solutions (reading stored blocks,
// checking new ones). Stateless; safe from any thread.
#ifndef ZELTAR_SIGNET_H
#define ZELTAR_SIGNET_H

#include <consensus/params.h>
#include <primitives/block.h>

/**
 * Whether the block carries a valid solution of the chain's challenge. Until the solution check is
 * built it fails closed: only the genesis block, which needs no solution, passes.
 */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensusParams);

#endif // ZELTAR_SIGNET_H
