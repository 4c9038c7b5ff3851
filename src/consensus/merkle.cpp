#include <consensus/merkle.h>

#include <crypto/sha256.h>

#include <cstring>

// Levels are hashed in place as one run of 64-byte blocks.
static_assert(sizeof(uint256) == 32);

uint256 MerklePairHash(const uint256& left, const uint256& right)
{
    unsigned char pair[64];
    std::memcpy(pair, left.begin(), 32);
    std::memcpy(pair + 32, right.begin(), 32);
    uint256 parent;
    DoubleSha256Blocks64(parent.begin(), pair, 1);
    return parent;
}

uint256 MerkleRootFromLeaves(std::vector<uint256> leaves, bool* mutated)
{
    bool mutation = false;
    while (leaves.size() > 1) {
        // Before the odd copy: duplicating the last node is the rule, not a mutation.
        if (mutated) {
            for (size_t pos = 0; pos + 1 < leaves.size(); pos += 2) {
                if (leaves[pos] == leaves[pos + 1]) mutation = true;
            }
        }
        if (leaves.size() & 1) leaves.push_back(leaves.back());
        unsigned char* level = leaves.front().begin();
        DoubleSha256Blocks64(level, level, leaves.size() / 2);
        leaves.resize(leaves.size() / 2);
    }
    if (mutated) *mutated = mutation;
    if (leaves.empty()) return uint256{};
    return leaves.front();
}

uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    // Even, so the first level's odd copy needs no reallocation.
    leaves.reserve((block.vtx.size() + 1) & ~size_t{1});
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return MerkleRootFromLeaves(std::move(leaves), mutated);
}

uint256 ComputeBlockWitnessMerkleRoot(const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve((block.vtx.size() + 1) & ~size_t{1});
    // The coinbase commits to this root, so it cannot contain its own wtxid.
    leaves.emplace_back();
    for (size_t i = 1; i < block.vtx.size(); i++) leaves.push_back(block.vtx[i]->GetWitnessHash().ToUint256());
    return MerkleRootFromLeaves(std::move(leaves));
}

std::vector<uint256> BuildMerklePath(const std::vector<uint256>& leaves, uint32_t position)
{
    std::vector<uint256> path;
    if (leaves.empty()) return path;
    // One pass with constant memory: inner[k] holds the root of the last finished subtree of 2^k
    // leaves; target_level is the level of the subtree that holds the target leaf (-1: not seen yet).
    uint256 inner[32];
    int target_level = -1;
    // 64 bits so the final sweep cannot wrap at 2^32 leaves.
    uint64_t count = 0;
    for (const uint256& leaf : leaves) {
        uint256 h = leaf;
        bool matching = count == position;
        count++;
        int k = 0;
        for (; !(count & (uint64_t{1} << k)); k++) {
            if (matching) {
                path.push_back(inner[k]);
            } else if (k == target_level) {
                path.push_back(h);
                matching = true;
            }
            h = MerklePairHash(inner[k], h);
        }
        inner[k] = h;
        if (matching) target_level = k;
    }
    // Close the unfinished subtrees from the lowest up, pairing each lone node with itself.
    int k = 0;
    while (!(count & (uint64_t{1} << k))) k++;
    uint256 h = inner[k];
    bool matching = k == target_level;
    while (count != (uint64_t{1} << k)) {
        if (matching) path.push_back(h);
        h = MerklePairHash(h, h);
        count += uint64_t{1} << k;
        k++;
        while (!(count & (uint64_t{1} << k))) {
            if (matching) {
                path.push_back(inner[k]);
            } else if (k == target_level) {
                path.push_back(h);
                matching = true;
            }
            h = MerklePairHash(inner[k], h);
            k++;
        }
    }
    return path;
}

std::vector<uint256> BlockMerklePath(const CBlock& block, uint32_t position)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return BuildMerklePath(leaves, position);
}
