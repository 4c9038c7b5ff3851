/*
 * Checks partial Merkle trees, which prove that chosen transactions belong to a block, and the
 * MerkleProofBlock that sends such a tree after a block header. The helpers make recognisable ids,
 * turn trees into bytes and back, and extract root, matches and positions in one call. Trees come
 * either from the constructor, with ids and match flags, or through ReadTree, which can produce
 * inconsistent ones. A null root is the sign of failure throughout, so ids and expected roots must
 * not be null. The last tests build proofs from a five-transaction block, with a recording filter,
 * a set of txids, or both.
 */
#include <merkleblock.h>

#include <consensus/merkle.h>
#include <hash.h>
#include <streams.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

// Writes n into the first four bytes, lowest first, so different numbers give different ids: 300
// (0x012c) becomes 2c 01 00 00. The marker in the last byte keeps IdOf(0) from being the null
// hash, which would look like a failed extraction.
uint256 IdOf(uint32_t n)
{
    uint256 id;
    for (int i = 0; i < 4; i++) id.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    id.begin()[31] = 0x5a;
    return id;
}

// The parent of two nodes; the order matters. A node without a right sibling is paired with
// itself, as in Pair(c, c) for three leaves.
uint256 Pair(const uint256& left, const uint256& right) { return Hash(left, right); }

std::vector<uint256> Ids(uint32_t count)
{
    std::vector<uint256> ids;
    for (uint32_t i = 0; i < count; i++) ids.push_back(IdOf(i));
    return ids;
}

std::vector<unsigned char> Wire(const PartialMerkleTree& tree)
{
    DataStream stream;
    stream << tree;
    // Pointers do not convert to unsigned char, so the braces select the iterator-range
    // constructor, and the bytes are copied before the stream is destroyed.
    return {UCharCast(stream.data()), UCharCast(stream.data()) + stream.size()};
}

/** A tree as a peer might send it: any count, hashes and flag bytes. */
PartialMerkleTree ReadTree(uint32_t tx_count, const std::vector<uint256>& hashes, const std::vector<unsigned char>& flag_bytes)
{
    DataStream stream;
    // The same field order as the tree's own wire form, written without the constructor, so that
    // nothing makes the parts agree with each other.
    stream << tx_count << hashes << flag_bytes;
    PartialMerkleTree tree;
    stream >> tree;
    EXPECT_TRUE(stream.empty());
    return tree;
}

struct Extracted {
    uint256 root;
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
};

// Takes the tree by value: a failed extraction marks the tree, and the copy keeps that mark away
// from the caller's object, which may be const.
Extracted Extract(PartialMerkleTree tree)
{
    // Stale entries in both lists must not survive, on success or failure.
    Extracted out{uint256{}, {IdOf(999)}, {999}};
    out.root = tree.ExtractMatches(out.ids, out.positions);
    return out;
}

} // namespace

TEST(BitsToBytes, PacksLeastSignificantBitFirst)
{
    EXPECT_TRUE(BitsToBytes({}).empty());
    // The first flag is bit 0: 1 + 4 + 8 = 13, or 0x0d. In the next line the ninth flag opens a
    // second byte.
    EXPECT_EQ(BitsToBytes({true, false, true, true}), HexBytes("0d"));
    EXPECT_EQ(BitsToBytes({false, false, false, false, false, false, false, false, true}), HexBytes("00 01"));
    // Bytes always unpack to eight flags each, so the padding comes back as false: four flags went
    // in as 0d above, and eight come out.
    EXPECT_EQ(BytesToBits(HexBytes("0d 80")),
              (std::vector<bool>{true, false, true, true, false, false, false, false,
                                 false, false, false, false, false, false, false, true}));
    EXPECT_TRUE(BytesToBits({}).empty());
}

TEST(PartialMerkleTree, OneTransactionIsItsOwnRoot)
{
    const uint256 id = IdOf(7);
    const PartialMerkleTree matched({id}, {true});
    // The transaction count in four bytes, lowest first; then one hash, preceded by the number of
    // hashes; then one flag byte, preceded by the number of flag bytes.
    EXPECT_EQ(ToHexText(Wire(matched)), "01000000" "01" + ToHexText(id) + "01" "01");
    const Extracted got = Extract(matched);
    EXPECT_EQ(got.root, id);
    EXPECT_EQ(got.ids, std::vector<uint256>{id});
    EXPECT_EQ(got.positions, std::vector<uint32_t>{0});

    // With no match the single hash is still sent, because the root has to be computable; only the
    // flag bit is zero.
    const Extracted unmatched = Extract(PartialMerkleTree({id}, {false}));
    EXPECT_EQ(unmatched.root, id);
    EXPECT_TRUE(unmatched.ids.empty());
    EXPECT_TRUE(unmatched.positions.empty());
}

TEST(PartialMerkleTree, ThreeTransactionsWithTheLastMatched)
{
    const uint256 a = IdOf(1), b = IdOf(2), c = IdOf(3);
    const PartialMerkleTree tree({a, b, c}, {false, false, true});
    // Flag bits 1, 0, 1, 1: root, left pair (stop), right pair, c.
    EXPECT_EQ(ToHexText(Wire(tree)), "03000000" "02" + ToHexText(Pair(a, b)) + ToHexText(c) + "01" "0d");
    const Extracted got = Extract(tree);
    // The third leaf has no sibling, so it is hashed with itself on the way up.
    EXPECT_EQ(got.root, Pair(Pair(a, b), Pair(c, c)));
    EXPECT_EQ(got.root, MerkleRootFromLeaves({a, b, c}));
    EXPECT_EQ(got.ids, std::vector<uint256>{c});
    EXPECT_EQ(got.positions, std::vector<uint32_t>{2});

    // Bits past the last used one inside the last needed byte are not looked at.
    const Extracted padded = Extract(ReadTree(3, {Pair(a, b), c}, {0xfd}));
    EXPECT_EQ(padded.root, got.root);
    EXPECT_EQ(padded.ids, got.ids);
}

TEST(PartialMerkleTree, RoundTripsRootAndMatchesForManyShapes)
{
    // Powers of two, their neighbours and other odd sizes cover full levels as well as levels
    // whose last node is paired with itself. 16,666 is the largest count that extraction accepts.
    for (uint32_t count : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 31u, 64u, 100u, 1000u, 16'666u}) {
        const std::vector<uint256> ids = Ids(count);
        const uint256 root = MerkleRootFromLeaves(ids);
        for (uint32_t pattern = 0; pattern < 6; pattern++) {
            std::vector<bool> matches(count);
            std::vector<uint256> want_ids;
            std::vector<uint32_t> want_positions;
            // The sparse pattern first hits at 11, since 11 * 7919 = 87109 = 898 * 97 + 3, and
            // then at every 97th position. For counts up to 9 it therefore matches nothing, like
            // the first pattern.
            for (uint32_t i = 0; i < count; i++) {
                // None, all, first, last, every third, a sparse spread.
                const bool match = pattern == 1 || (pattern == 2 && i == 0) || (pattern == 3 && i == count - 1) ||
                                   (pattern == 4 && i % 3 == 0) || (pattern == 5 && (i * 7919) % 97 == 3);
                matches[i] = match;
                if (match) {
                    want_ids.push_back(ids[i]);
                    want_positions.push_back(i);
                }
            }
            const PartialMerkleTree built(ids, matches);
            DataStream stream;
            stream << built;
            PartialMerkleTree read;
            stream >> read;
            // The tree as built and the one that went through its byte form must give the same
            // answer.
            for (const PartialMerkleTree& tree : {built, read}) {
                const Extracted got = Extract(tree);
                ASSERT_EQ(got.root, root) << count << " pattern " << pattern;
                ASSERT_EQ(got.ids, want_ids) << count << " pattern " << pattern;
                ASSERT_EQ(got.positions, want_positions) << count << " pattern " << pattern;
            }
        }
    }
}

TEST(PartialMerkleTree, RefusesInconsistentTreesAndLeavesNoMatches)
{
    // Equal siblings are refused because pairing a last node with itself makes different lists
    // share a root: a, b, c and a, b, c, c give the same one. Only by refusing them does a proof
    // fix the positions and the number of transactions.
    const uint256 a = IdOf(1), b = IdOf(2), c = IdOf(3), d = IdOf(4);
    struct Case {
        const char* what;
        uint32_t count;
        std::vector<uint256> hashes;
        std::vector<unsigned char> flags;
    };
    // Flags are read lowest bit first, from the root down and left before right. With two
    // transactions, one hash and 0x07, the root bit says descend, the left leaf takes a, and the
    // right leaf finds no hash. With 16 transactions and 0xff, the walk spends four bits reaching
    // the lowest pair, two on its leaves, one on the next pair and one on that pair's left leaf;
    // the ninth bit is missing while a hash is still left.
    const Case cases[]{
        {"no transactions", 0, {a}, {0x00}},
        {"16,667 transactions", 16'667, {a}, {0x00}},
        {"more hashes than transactions", 1, {a, b}, {0x01}},
        {"fewer flag bits than hashes", 16, {a, b, c, d, a, b, c, d, a}, {0xff}},
        {"a flag byte more than the walk needs", 3, {Pair(a, b), c}, {0x0d, 0x00}},
        {"a hash left over", 4, {a, b}, {0x00}},
        {"the walk runs out of hashes", 2, {a}, {0x07}},
        {"the walk runs out of flag bits", 16, {a, b, c, d}, {0xff}},
        // Matches are collected before the equal siblings are seen.
        {"two identical sibling hashes", 2, {a, a}, {0x07}},
        {"identical siblings higher up", 4, {Pair(a, b), Pair(a, b)}, {0x01}},
    };
    for (const Case& test : cases) {
        const Extracted got = Extract(ReadTree(test.count, test.hashes, test.flags));
        EXPECT_TRUE(got.root.IsNull()) << test.what;
        EXPECT_TRUE(got.ids.empty()) << test.what;
        EXPECT_TRUE(got.positions.empty()) << test.what;
    }
    // A default-constructed tree has no transactions and counts as a failure, not as an empty
    // proof.
    const Extracted empty = Extract(PartialMerkleTree{});
    EXPECT_TRUE(empty.root.IsNull());
    EXPECT_TRUE(empty.ids.empty());
    EXPECT_TRUE(empty.positions.empty());

    // The largest accepted count: one unmatched root.
    EXPECT_EQ(Extract(ReadTree(16'666, {a}, {0x00})).root, a);
}

TEST(PartialMerkleTree, FailedTreeStaysFailedUntilReadAgain)
{
    const uint256 a = IdOf(1);
    PartialMerkleTree tree = ReadTree(2, {a, a}, {0x07});
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    EXPECT_TRUE(tree.ExtractMatches(ids, positions).IsNull());
    // Asked again, the same object must not turn the earlier failure into a result.
    EXPECT_TRUE(tree.ExtractMatches(ids, positions).IsNull());

    DataStream stream;
    stream << PartialMerkleTree({a, IdOf(2)}, {true, false});
    // Reading into the failed object replaces its contents and clears the failure as well.
    stream >> tree;
    EXPECT_EQ(tree.ExtractMatches(ids, positions), Pair(a, IdOf(2)));
    // Only this extraction's match: the lists are emptied by the call, not appended to.
    EXPECT_EQ(ids, std::vector<uint256>{a});
}

TEST(PartialMerkleTree, ReadingATruncatedTreeFails)
{
    const std::vector<unsigned char> wire = Wire(PartialMerkleTree({IdOf(1), IdOf(2), IdOf(3)}, {false, false, true}));
    // The last byte is the flag byte, so the stream announces one flag byte and then ends: 70 of
    // the 71 bytes are there.
    DataStream stream{std::span{wire}.first(wire.size() - 1)};
    PartialMerkleTree tree;
    EXPECT_THROW(stream >> tree, std::ios_base::failure);
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    // The exception leaves the tree partly read at most, and it must not yield a root.
    EXPECT_TRUE(tree.ExtractMatches(ids, positions).IsNull());
}

namespace {

/** Accepts the transactions whose txids it holds and records every one it is asked about. */
struct RecordingFilter {
    std::set<Txid> accept;
    std::vector<Txid> asked;

    bool MatchAndUpdate(const CTransaction& tx)
    {
        // Recorded before the answer is given, so refused transactions are listed too, in the
        // order they were asked about.
        asked.push_back(tx.GetHash());
        return accept.contains(tx.GetHash());
    }
};

CBlock BlockOfFive()
{
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = IdOf(77);
    block.nTime = 1'700'000'000;
    block.nBits = 0x207fffff;
    block.nNonce = 42;
    for (uint32_t i = 0; i < 5; i++) {
        CMutableTransaction tx;
        tx.vin.resize(1);
        tx.vout.resize(1);
        // The value and the lock time differ from one transaction to the next, which gives five
        // distinct txids; the tests pick transactions by txid.
        tx.vout[0].nValue = 1000 + i;
        tx.nLockTime = i;
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    // Only once the transactions are in place, since extraction is compared with this root, and
    // the header's hash covers it.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

Txid TxidAt(const CBlock& block, size_t i) { return block.vtx[i]->GetHash(); }

} // namespace

TEST(MerkleProofBlock, ConsultsTheSetBeforeTheFilter)
{
    const CBlock block = BlockOfFive();
    const std::set<Txid> ids{TxidAt(block, 1)};
    // The filter would accept transaction 1 too, but the set already holds it. So the filter is
    // not asked about it, and m_matched lists transaction 3 alone, while the tree proves both.
    RecordingFilter filter{{TxidAt(block, 1), TxidAt(block, 3)}, {}};

    MerkleProofBlock proof(block, &filter, &ids);

    EXPECT_EQ(filter.asked, (std::vector<Txid>{TxidAt(block, 0), TxidAt(block, 2), TxidAt(block, 3), TxidAt(block, 4)}));
    ASSERT_EQ(proof.m_matched.size(), 1u);
    EXPECT_EQ(proof.m_matched[0].first, 3u);
    EXPECT_EQ(proof.m_matched[0].second, TxidAt(block, 3));
    std::vector<uint256> matched;
    std::vector<uint32_t> positions;
    EXPECT_EQ(proof.m_tree.ExtractMatches(matched, positions), block.hashMerkleRoot);
    EXPECT_EQ(matched, (std::vector<uint256>{TxidAt(block, 1).ToUint256(), TxidAt(block, 3).ToUint256()}));
    EXPECT_EQ(positions, (std::vector<uint32_t>{1, 3}));
}

TEST(MerkleProofBlock, ListsFilterMatchesInBlockOrder)
{
    const CBlock block = BlockOfFive();
    RecordingFilter filter{{TxidAt(block, 4), TxidAt(block, 0), TxidAt(block, 2)}, {}};
    MerkleProofBlock proof(block, &filter, nullptr);
    EXPECT_EQ(filter.asked.size(), 5u);
    ASSERT_EQ(proof.m_matched.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        // The accepted positions are 0, 2 and 4, hence 2 * i; the order comes from the block and
        // not from the filter's set.
        EXPECT_EQ(proof.m_matched[i].first, 2 * i);
        EXPECT_EQ(proof.m_matched[i].second, TxidAt(block, 2 * i));
    }
}

TEST(MerkleProofBlock, IsTheHeaderThenTheTreeAndReadsBack)
{
    const CBlock block = BlockOfFive();
    // Five leaves make levels of 5, 3, 2 and 1 nodes. Matching 2 and 4 takes nine flag bits (1, 1,
    // 0, 1, 1, 0, 1, 1, 1) and four hashes: the pair of 0 and 1, then leaves 2, 3 and 4. The flags
    // thus need a second byte.
    const std::set<Txid> ids{TxidAt(block, 2), TxidAt(block, 4)};
    const MerkleProofBlock proof(block, nullptr, &ids);
    // m_matched reports what the filter found; matches from the set appear in the tree only.
    EXPECT_TRUE(proof.m_matched.empty());

    DataStream header_bytes;
    // The cast selects the header's serialisation, so the transactions are left out: 4 + 32 + 32 +
    // 4 + 4 + 4 = 80 bytes.
    header_bytes << static_cast<const CBlockHeader&>(block);
    ASSERT_EQ(header_bytes.size(), 80u);
    DataStream expected = header_bytes;
    expected << proof.m_tree;
    DataStream wire;
    wire << proof;
    EXPECT_EQ(wire.str(), expected.str());

    MerkleProofBlock read;
    wire >> read;
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(read.m_header.GetHash(), block.GetHash());
    std::vector<uint256> matched;
    std::vector<uint32_t> positions;
    // This comparison is what ties the matches to the block: the root computed from the tree has
    // to equal the one in the header that came with it.
    EXPECT_EQ(read.m_tree.ExtractMatches(matched, positions), read.m_header.hashMerkleRoot);
    EXPECT_EQ(matched, (std::vector<uint256>{TxidAt(block, 2).ToUint256(), TxidAt(block, 4).ToUint256()}));
    EXPECT_EQ(positions, (std::vector<uint32_t>{2, 4}));
}
