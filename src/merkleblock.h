// Partial merkle trees and filtered blocks: proof that chosen transactions are in a block, made of
// the transaction count, one flag bit per visited node and the hashes where the walk stops. Built
// for "merkleblock" answers to peers with a transaction filter and for inclusion-proof RPCs; read
// back from the same bytes. Plain values; building with a filter changes that filter, so the caller
// holds the filter's lock for the whole construction.
#ifndef ZELTAR_MERKLEBLOCK_H
#define ZELTAR_MERKLEBLOCK_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

/** ceil(bits / 8) bytes, bit i in bit (i mod 8), least significant first, of byte (i div 8). */
std::vector<unsigned char> BitsToBytes(const std::vector<bool>& bits);
/** 8 bits per byte in the same order; the inverse of BitsToBytes up to padding. */
std::vector<bool> BytesToBits(const std::vector<unsigned char>& bytes);

class PartialMerkleTree
{
    uint32_t m_tx_count{0};
    /** One per visited node, depth first: set when the node is, or is above, a matched transaction. */
    std::vector<bool> m_flag_bits;
    /** One per node where the walk stops, depth first. */
    std::vector<uint256> m_hashes;
    /** Set by a walk that found the tree inconsistent; cleared only by building or reading. */
    bool m_malformed{true};

    /** Nodes at `height`: transactions at height 0, one root at the top. */
    uint32_t TreeWidth(int height) const { return (m_tx_count + (uint32_t{1} << height) - 1) >> height; }
    int TreeHeight() const;
    uint256 ComputeNodeHash(int height, uint32_t pos, const std::vector<uint256>& vTxid) const;
    void BuildNode(int height, uint32_t pos, const std::vector<uint256>& vTxid, const std::vector<bool>& matches);
    uint256 ExtractNode(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                        std::vector<uint256>& matches, std::vector<uint32_t>& positions);

public:
    /** An empty tree that fails extraction. */
    PartialMerkleTree() = default;
    /** Over a block's txids (at least one) with one match bit per txid. */
    PartialMerkleTree(const std::vector<uint256>& txids, const std::vector<bool>& matches);

    /**
     * The merkle root the tree yields, with the matched txids and their block positions in block
     * order; on any inconsistency the all-zero hash and both lists empty. The caller compares the
     * root with the header's.
     */
    uint256 ExtractMatches(std::vector<uint256>& matches, std::vector<uint32_t>& positions);

    /** The whole block's transaction count, as built or read. */
    uint32_t GetTransactionCount() const { return m_tx_count; }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeMany(s, m_tx_count, m_hashes, BitsToBytes(m_flag_bits));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_malformed = true; // a read that throws leaves no tree to trust
        std::vector<unsigned char> flag_bytes;
        UnserializeMany(s, m_tx_count, m_hashes, flag_bytes);
        m_flag_bits = BytesToBits(flag_bytes);
        m_malformed = false;
    }
};

/** What a filtered block asks of a transaction filter; the peer's filter may learn from each call. */
template <typename Filter>
concept TransactionFilter = requires(Filter& filter, const CTransaction& tx) {
    { filter.MatchAndUpdate(tx) } -> std::convertible_to<bool>;
};

/** A block header and the partial merkle tree of the transactions a filter or an id set selects. */
class MerkleProofBlock
{
public:
    CBlockHeader m_header;
    PartialMerkleTree m_tree;
    /** (position, txid) of the transactions the filter matched, in block order; never sent. */
    std::vector<std::pair<uint32_t, Txid>> m_matched;

    /** For reading from a stream. */
    MerkleProofBlock() = default;

    /**
     * A transaction matches when `txids` (may be null) holds its id; otherwise `filter` (may be
     * null) is asked, and its matches are also listed in m_matched. The set goes first, so the
     * filter never sees a transaction the set already matched.
     */
    template <TransactionFilter Filter>
    MerkleProofBlock(const CBlock& block, Filter* filter, const std::set<Txid>* txids) : m_header{static_cast<const CBlockHeader&>(block)}
    {
        std::vector<bool> matches;
        std::vector<uint256> ids;
        matches.reserve(block.vtx.size());
        ids.reserve(block.vtx.size());
        for (uint32_t i = 0; i < block.vtx.size(); i++) {
            const CTransaction& tx = *block.vtx[i];
            const Txid& id = tx.GetHash();
            if (txids != nullptr && txids->contains(id)) {
                matches.push_back(true);
            } else if (filter != nullptr && filter->MatchAndUpdate(tx)) {
                matches.push_back(true);
                m_matched.emplace_back(i, id);
            } else {
                matches.push_back(false);
            }
            ids.push_back(id.ToUint256());
        }
        m_tree = PartialMerkleTree(ids, matches);
    }

    /** The proof form: no filter, only the id set. */
    MerkleProofBlock(const CBlock& block, std::nullptr_t, const std::set<Txid>* txids)
        : MerkleProofBlock(block, static_cast<NoFilter*>(nullptr), txids) {}

    SERIALIZE_METHODS(MerkleProofBlock, obj) { READWRITE(obj.m_header, obj.m_tree); }

private:
    struct NoFilter {
        bool MatchAndUpdate(const CTransaction&) { return false; }
    };
};

#endif // ZELTAR_MERKLEBLOCK_H
