// Lookups of the blockchain RPC group that other parts of the node share. Callers hold cs_main
// where a function says so; nothing here keeps state between calls.
#ifndef ZELTAR_RPC_BLOCKCHAIN_H
#define ZELTAR_RPC_BLOCKCHAIN_H

#include <optional>

class CChain;
namespace node {
class BlockManager;
} // namespace node

/**
 * The height of the highest block of `chain` above genesis that lacks block or undo data, or none
 * when blocks 1 to the tip are all complete. Genesis never counts: it has no undo data. Caller
 * holds cs_main.
 */
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain);

#endif // ZELTAR_RPC_BLOCKCHAIN_H
