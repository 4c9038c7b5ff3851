// Merkle roots over a block's transactions: the txid root with its mutation flag, the witness root,
// and the path from one leaf to the root. Pure functions; any thread.
#ifndef ZELTAR_CONSENSUS_MERKLE_H
#define ZELTAR_CONSENSUS_MERKLE_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

/**
 * The root over the leaves (the zero hash for none, the leaf itself for one). An odd level pairs its
 * last node with itself. *mutated, when asked for, tells whether some level held two equal nodes in
 * one pair: another transaction list with the same root exists, so the block may have been altered.
 */
/** The parent of two merkle nodes: double SHA-256 of left followed by right. */
uint256 MerklePairHash(const uint256& left, const uint256& right);

uint256 MerkleRootFromLeaves(std::vector<uint256> leaves, bool* mutated = nullptr);

/** The root over the txids of block.vtx, in order. */
uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/** The root over the wtxids, the coinbase's replaced by zero; zero for blocks of at most one transaction. */
uint256 ComputeBlockWitnessMerkleRoot(const CBlock& block);

/**
 * The siblings on the way from leaf `position` to the root, lowest level first; a node paired with
 * itself contributes its own hash. Empty for a position past the end and for a one-leaf tree.
 */
std::vector<uint256> BuildMerklePath(const std::vector<uint256>& leaves, uint32_t position);

/** BuildMerklePath over the txids of block.vtx. */
std::vector<uint256> BlockMerklePath(const CBlock& block, uint32_t position);

#endif // ZELTAR_CONSENSUS_MERKLE_H
