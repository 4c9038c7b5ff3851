// Block headers and blocks: the 80-byte header whose double SHA-256 names a block and is its
// proof-of-work value, and the block with its transactions. Plain values; a block shared between
// threads is read-only apart from the three check flags that validation sets.
#ifndef ZELTAR_PRIMITIVES_BLOCK_H
#define ZELTAR_PRIMITIVES_BLOCK_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

class CBlockHeader
{
public:
    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    /** The target in compact form. */
    uint32_t nBits{0};
    uint32_t nNonce{0};

    SERIALIZE_METHODS(CBlockHeader, obj) { READWRITE(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce); }

    /** Double SHA-256 of the 80-byte header. */
    uint256 GetHash() const;
};

class CBlock : public CBlockHeader
{
public:
    /** The first is the coinbase. */
    std::vector<CTransactionRef> vtx;

    // Checks that already passed on this object, so validation does not repeat them. Memory only.
    mutable bool fChecked{false};
    mutable bool m_checked_witness_commitment{false};
    mutable bool m_checked_merkle_root{false};

    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader(header) {}

    /** Transactions go in the form the stream's TxSerParams selects. */
    SERIALIZE_METHODS(CBlock, obj) { READWRITE(AsBase<CBlockHeader>(obj), obj.vtx); }

    std::string ToString() const;
};

#endif // ZELTAR_PRIMITIVES_BLOCK_H
