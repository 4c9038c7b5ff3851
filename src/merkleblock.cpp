#include <merkleblock.h>

#include <consensus/merkle.h>
#include <util/check.h>

#include <algorithm>

namespace {
/** Larger counts cannot fit a block, so such a proof is refused before any walk. */
constexpr uint32_t MAX_PROOF_TX_COUNT{16'666};
} // namespace

std::vector<unsigned char> BitsToBytes(const std::vector<bool>& bits)
{
    std::vector<unsigned char> bytes((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); i++) {
        bytes[i / 8] |= static_cast<unsigned char>(bits[i] << (i % 8));
    }
    return bytes;
}

std::vector<bool> BytesToBits(const std::vector<unsigned char>& bytes)
{
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); i++) {
        bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    }
    return bits;
}

PartialMerkleTree::PartialMerkleTree(const std::vector<uint256>& txids, const std::vector<bool>& matches)
    : m_tx_count{static_cast<uint32_t>(txids.size())}, m_malformed{false}
{
    // A short match list would be read past its end.
    Assert(matches.size() == txids.size());
    BuildNode(TreeHeight(), 0, txids, matches);
}

int PartialMerkleTree::TreeHeight() const
{
    int height = 0;
    while (TreeWidth(height) > 1) height++;
    return height;
}

uint256 PartialMerkleTree::ComputeNodeHash(int height, uint32_t pos, const std::vector<uint256>& vTxid) const
{
    Assert(vTxid.size() != 0);
    if (height == 0) return vTxid[pos];
    const uint256 left = ComputeNodeHash(height - 1, pos * 2, vTxid);
    // A level of odd width pairs its last node with itself, as the block's merkle root does.
    const uint256 right = pos * 2 + 1 < TreeWidth(height - 1) ? ComputeNodeHash(height - 1, pos * 2 + 1, vTxid) : left;
    return MerklePairHash(left, right);
}

void PartialMerkleTree::BuildNode(int height, uint32_t pos, const std::vector<uint256>& vTxid, const std::vector<bool>& matches)
{
    const uint64_t begin = uint64_t{pos} << height;
    const uint64_t end = std::min<uint64_t>(uint64_t{pos + 1} << height, m_tx_count);
    bool parent_of_match = false;
    for (uint64_t p = begin; p < end && !parent_of_match; p++) parent_of_match = matches[p];
    m_flag_bits.push_back(parent_of_match);
    if (height == 0 || !parent_of_match) {
        m_hashes.push_back(ComputeNodeHash(height, pos, vTxid));
        return;
    }
    BuildNode(height - 1, pos * 2, vTxid, matches);
    if (pos * 2 + 1 < TreeWidth(height - 1)) BuildNode(height - 1, pos * 2 + 1, vTxid, matches);
}

uint256 PartialMerkleTree::ExtractNode(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                                       std::vector<uint256>& matches, std::vector<uint32_t>& positions)
{
    // On running out the walk carries on with zero hashes; ExtractMatches turns the flag into failure.
    if (bits_used >= m_flag_bits.size()) {
        m_malformed = true;
        return uint256{};
    }
    const bool parent_of_match = m_flag_bits[bits_used++];
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= m_hashes.size()) {
            m_malformed = true;
            return uint256{};
        }
        const uint256& hash = m_hashes[hashes_used++];
        if (height == 0 && parent_of_match) {
            matches.push_back(hash);
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left = ExtractNode(height - 1, pos * 2, bits_used, hashes_used, matches, positions);
    uint256 right = left;
    if (pos * 2 + 1 < TreeWidth(height - 1)) {
        right = ExtractNode(height - 1, pos * 2 + 1, bits_used, hashes_used, matches, positions);
        // Equal siblings would let a different transaction list prove the same root.
        if (right == left) m_malformed = true;
    }
    return MerklePairHash(left, right);
}

uint256 PartialMerkleTree::ExtractMatches(std::vector<uint256>& matches, std::vector<uint32_t>& positions)
{
    // Callers may act on whatever the lists hold, so a failure must never leave half a walk in them.
    const auto fail = [&]() {
        matches.clear();
        positions.clear();
        return uint256{};
    };
    matches.clear();
    positions.clear();

    if (m_tx_count == 0) return fail();
    if (m_tx_count > MAX_PROOF_TX_COUNT) return fail();
    if (m_hashes.size() > m_tx_count) return fail();
    if (m_flag_bits.size() < m_hashes.size()) return fail();

    size_t bits_used = 0;
    size_t hashes_used = 0;
    const uint256 root = ExtractNode(TreeHeight(), 0, bits_used, hashes_used, matches, positions);
    if (m_malformed) return fail();
    // Every flag byte must have been needed; bits past the last used one in the last byte are not looked at.
    if ((bits_used + 7) / 8 != (m_flag_bits.size() + 7) / 8) return fail();
    if (hashes_used != m_hashes.size()) return fail();
    return root;
}
