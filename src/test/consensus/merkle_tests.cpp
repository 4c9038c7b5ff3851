/*
 * Checks Merkle roots and sibling paths against values rebuilt with a separate two-input hasher.
 * Hand-made leaves feed small cases whose expected roots are written out pair by pair; larger
 * trees are compared with a plain fold, and paths are hashed back up to the root. The block-level
 * functions are then held to the same results, using transactions whose txid and witness id can
 * differ. Before each check of the mutation flag the variable holds the opposite of the expected
 * value, so a call that leaves it unwritten fails.
 */
#include <consensus/merkle.h>

#include <hash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

uint256 Leaf(unsigned char tag)
{
    std::vector<unsigned char> bytes(32, tag);
    bytes[0] = 0x80; // keep leaves distinct from pair hashes' typical bytes
    return uint256{bytes};
}

// Computed here with the one-message hasher, independently of the batched level hashing.
uint256 Pair(const uint256& left, const uint256& right)
{
    return Hash(std::span<const unsigned char>{left.begin(), 32}, std::span<const unsigned char>{right.begin(), 32});
}

const uint256 a = Leaf(1), b = Leaf(2), c = Leaf(3);

TEST(MerkleRoot, LevelsPairNodesAndFlagEqualPairs)
{
    struct Case {
        const char* name;
        std::vector<uint256> leaves;
        uint256 root;
        bool mutated;
    };
    const Case cases[] = {
        {"none", {}, uint256{}, false},
        {"one", {a}, a, false},
        {"two", {a, b}, Pair(a, b), false},
        {"odd count copies the last", {a, b, c}, Pair(Pair(a, b), Pair(c, c)), false},
        {"explicit copy of the last", {a, b, c, c}, Pair(Pair(a, b), Pair(c, c)), true},
        {"equal halves one level up", {a, b, a, b}, Pair(Pair(a, b), Pair(a, b)), true},
        {"equal pair at the front", {a, a, b}, Pair(Pair(a, a), Pair(b, b)), true},
    };
    for (const Case& t : cases) {
        bool mutated = !t.mutated;
        EXPECT_EQ(MerkleRootFromLeaves(t.leaves, &mutated), t.root) << t.name;
        EXPECT_EQ(mutated, t.mutated) << t.name;
        // The flag pointer may be omitted, and the root must not depend on it.
        EXPECT_EQ(MerkleRootFromLeaves(t.leaves), t.root) << t.name;
    }
}

TEST(MerkleRoot, LargeOddTreesMatchAPairwiseReference)
{
    // Sizes that make odd levels appear at different heights; each compared with a plain fold.
    for (size_t n : {5u, 6u, 7u, 9u, 31u, 33u, 1000u}) {
        std::vector<uint256> leaves;
        // The leaf is the hash of the counter's raw bytes, so its value depends on the width and
        // byte order of size_t. That is harmless because both sides of the comparison use the same
        // leaves.
        for (size_t i = 0; i < n; i++) leaves.push_back(Hash(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(&i), sizeof(i)}));
        std::vector<uint256> level = leaves;
        while (level.size() > 1) {
            std::vector<uint256> next;
            // Clamping the right index pairs an odd last node with itself: at 5 nodes, i = 4 gives
            // min(5, 4) = 4. The 5 nodes become 3, then 2, then 1.
            for (size_t i = 0; i < level.size(); i += 2) next.push_back(Pair(level[i], level[std::min(i + 1, level.size() - 1)]));
            level = next;
        }
        bool mutated = true;
        EXPECT_EQ(MerkleRootFromLeaves(leaves, &mutated), level[0]) << n;
        EXPECT_FALSE(mutated) << n;
    }
}

// The lock time makes the txids differ, while the witness changes the witness id alone. The single
// input has a null outpoint, so each result has the form of a coinbase.
CTransactionRef TxWithLockTime(uint32_t lock_time, bool with_witness)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{});
    tx.vout.emplace_back(1, CScript());
    tx.nLockTime = lock_time;
    if (with_witness) tx.vin[0].scriptWitness.stack = {{0x01}};
    return MakeTransactionRef(std::move(tx));
}

TEST(MerkleRoot, BlockRootsUseTxidsAndWitnessIds)
{
    CBlock block;
    block.vtx = {TxWithLockTime(0, false)};
    EXPECT_EQ(ComputeBlockMerkleRoot(block), block.vtx[0]->GetHash().ToUint256());
    // The first transaction counts as a zero hash in the witness tree, so a block with just one
    // transaction has a zero root.
    EXPECT_EQ(ComputeBlockWitnessMerkleRoot(block), uint256{});

    block.vtx.push_back(TxWithLockTime(1, true));
    block.vtx.push_back(TxWithLockTime(2, true));
    const auto& t = block.vtx;
    // If the two ids were equal, the checks below could not tell which one a root was built from.
    ASSERT_NE(t[1]->GetHash().ToUint256(), t[1]->GetWitnessHash().ToUint256());
    bool mutated = true;
    EXPECT_EQ(ComputeBlockMerkleRoot(block, &mutated),
              Pair(Pair(t[0]->GetHash().ToUint256(), t[1]->GetHash().ToUint256()), Pair(t[2]->GetHash().ToUint256(), t[2]->GetHash().ToUint256())));
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeBlockWitnessMerkleRoot(block),
              Pair(Pair(uint256{}, t[1]->GetWitnessHash().ToUint256()), Pair(t[2]->GetWitnessHash().ToUint256(), t[2]->GetWitnessHash().ToUint256())));

    // Repeating the last transaction keeps the root but is reported.
    const uint256 root = ComputeBlockMerkleRoot(block);
    block.vtx.push_back(block.vtx.back());
    EXPECT_EQ(ComputeBlockMerkleRoot(block, &mutated), root);
    EXPECT_TRUE(mutated);

    EXPECT_EQ(ComputeBlockWitnessMerkleRoot(CBlock{}), uint256{});
}

// For position 2 of three leaves, the first sibling is the leaf itself, because an odd last node
// is paired with its own copy. An empty path is ambiguous: it comes back for a position past the
// end and also for a lone leaf, which is its own root.
TEST(MerklePath, GivesSiblingsFromTheLeafUp)
{
    EXPECT_EQ(BuildMerklePath({a, b, c}, 2), (std::vector<uint256>{c, Pair(a, b)}));
    EXPECT_EQ(BuildMerklePath({a, b, c}, 0), (std::vector<uint256>{b, Pair(c, c)}));
    EXPECT_EQ(BuildMerklePath({a, b, c}, 1), (std::vector<uint256>{a, Pair(c, c)}));
    EXPECT_TRUE(BuildMerklePath({a, b, c}, 3).empty());
    EXPECT_TRUE(BuildMerklePath({a}, 0).empty());
    EXPECT_TRUE(BuildMerklePath({}, 0).empty());
}

TEST(MerklePath, EveryPathLeadsToTheRoot)
{
    for (uint32_t n = 1; n <= 20; n++) {
        std::vector<uint256> leaves;
        for (uint32_t i = 0; i < n; i++) leaves.push_back(Leaf(static_cast<unsigned char>(i + 1)));
        const uint256 root = MerkleRootFromLeaves(leaves);
        for (uint32_t pos = 0; pos < n; pos++) {
            uint256 h = leaves[pos];
            uint32_t index = pos;
            for (const uint256& sibling : BuildMerklePath(leaves, pos)) {
                // The low bit of index tells whether the node is a right child, and the shift
                // moves to its parent. For 5 leaves and position 4, index runs 4, 2, 1: the node
                // is hashed with its own copy twice, then goes on the right of its sibling.
                h = (index & 1) ? Pair(sibling, h) : Pair(h, sibling);
                index >>= 1;
            }
            EXPECT_EQ(h, root) << n << " leaves, position " << pos;
        }
    }
}

TEST(MerklePath, BlockPathUsesTheTxids)
{
    CBlock block;
    // Transactions 1 and 3 carry a witness, and both tested paths depend on them, so building from
    // witness ids would give different siblings.
    for (uint32_t i = 0; i < 5; i++) block.vtx.push_back(TxWithLockTime(i, i % 2 == 1));
    std::vector<uint256> txids;
    for (const auto& tx : block.vtx) txids.push_back(tx->GetHash().ToUint256());
    EXPECT_EQ(BlockMerklePath(block, 0), BuildMerklePath(txids, 0));
    EXPECT_EQ(BlockMerklePath(block, 4), BuildMerklePath(txids, 4));
}

} // namespace
