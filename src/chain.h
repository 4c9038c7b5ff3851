// The in-memory block tree and the active chain: one CBlockIndex per known header, linked to its
// predecessor and to a skip ancestor so lookups far down the tree take logarithmic steps; CChain,
// the active chain indexed by height; and the locator that summarises a chain for a peer.
// Used by block storage, validation, proof of work and peer sync. Nothing here locks: callers hold
// cs_main. The chain and the records only point at each other; the block-tree map owns the records.
#ifndef ZELTAR_CHAIN_H
#define ZELTAR_CHAIN_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/** Bits of CBlockIndex::nStatus. The low three bits hold the validity level reached so far. */
enum BlockStatus : uint32_t {
    BLOCK_VALID_TREE = 2,
    BLOCK_VALID_TRANSACTIONS = 3,
    BLOCK_VALID_CHAIN = 4,
    BLOCK_VALID_SCRIPTS = 5,
    BLOCK_VALID_MASK = 7,
    /** The full block is in a block file at (nFile, nDataPos). */
    BLOCK_HAVE_DATA = 8,
    /** Its undo record is in an undo file at (nFile, nUndoPos). */
    BLOCK_HAVE_UNDO = 16,
    BLOCK_FAILED_VALID = 32,
    /** The older marker for a descendant of a failed block; loading turns it into BLOCK_FAILED_VALID. */
    BLOCK_FAILED_CHILD = 64,
    /** Validated with witness data. */
    BLOCK_OPT_WITNESS = 128,
};

/** The sequence id of entries loaded or newly added: the highest one whose chain transaction count may be unknown. */
static constexpr int32_t SEQ_ID_INIT_FROM_DISK{1};

/** The height the skip pointer of a record at `height` points to; always below `height` (0 for 0 and 1). */
int SkipHeight(int height);

class CBlockIndex
{
public:
    /** The block's hash, owned by the block-tree map's key; set before the hash is read. */
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    /** Ancestor at SkipHeight(nHeight); null until BuildSkip. */
    CBlockIndex* pskip{nullptr};
    int nHeight{0};
    /** Total work of the chain up to and including this block. */
    arith_uint256 nChainWork{};
    uint256 hashMerkleRoot{};
    uint32_t nTime{0};
    uint32_t nBits{0};
    /** Largest nTime of this block and its ancestors: never decreases along a chain, so it can be searched. */
    uint32_t nMaxTime{0};
    int32_t nVersion{0};
    uint32_t nNonce{0};
    /** Block and undo file number; meaningful with BLOCK_HAVE_DATA or BLOCK_HAVE_UNDO. */
    int nFile{0};
    /** Offset of the block bytes (after the record header) in its block file. */
    unsigned int nDataPos{0};
    /** Offset of the undo payload in its undo file. */
    unsigned int nUndoPos{0};
    /** BlockStatus bits. */
    uint32_t nStatus{0};
    /** Transactions in this block; 0 until its data was seen. */
    unsigned int nTx{0};
    /** Transactions in the chain up to and including this block; 0 while unknown. */
    uint64_t m_chain_tx_count{0};
    /** Orders blocks of equal work by arrival; set by validation. */
    int32_t nSequenceId{0};

    /** The 80-byte header this entry was made from; the previous hash is null without pprev. */
    CBlockHeader GetBlockHeader() const
    {
        CBlockHeader header;
        header.nVersion = nVersion;
        if (pprev != nullptr) header.hashPrevBlock = pprev->GetBlockHash();
        header.hashMerkleRoot = hashMerkleRoot;
        header.nTime = nTime;
        header.nBits = nBits;
        header.nNonce = nNonce;
        return header;
    }

    uint256 GetBlockHash() const
    {
        Assert(phashBlock != nullptr);
        return *phashBlock;
    }

    /** Blocks whose times the median time past is taken over: this one and up to ten predecessors. */
    static constexpr int nMedianTimeSpan{11};

    /** The median of the times of this block and up to ten predecessors (the upper one of an even count). */
    int64_t GetMedianTimePast() const;

    /** Needs pprev and nHeight set, and the predecessor's own skip pointers built. */
    void BuildSkip();

    /** This chain's block at `height`, or null outside 0 ... nHeight. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    std::string ToString() const;
};

/** The last block both chains share; both records must be in one block tree. */
const CBlockIndex* FindCommonAncestor(const CBlockIndex* a, const CBlockIndex* b);
CBlockIndex* FindCommonAncestor(CBlockIndex* a, CBlockIndex* b);

/** Expected hashes to mine one block at its nBits: floor(2^256 / (target + 1)); 0 for an unusable target. */
arith_uint256 GetBlockProof(const CBlockIndex& block);
/** The same for a header's compact target. */
arith_uint256 GetBlockProof(uint32_t nbits);

/**
 * Seconds of mining at the tip's difficulty that the work between `from` and `to` represents:
 * positive when `to` has more work, clamped to +-(2^63 - 1).
 */
int64_t BlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params);

/** Block hashes newest first: the tip, its ten predecessors, then doubling gaps, ending at genesis. */
struct CBlockLocator {
    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave(std::move(have)) {}
};

/** The locator's hashes for the chain ending at `block`; empty for null. */
std::vector<uint256> LocatorHashes(const CBlockIndex* block);
CBlockLocator BuildLocator(const CBlockIndex* block);

/** The active chain: entry h is its block at height h. */
class CChain
{
    std::vector<CBlockIndex*> m_chain;

public:
    /** -1 when empty. */
    int TipHeight() const { return static_cast<int>(m_chain.size()) - 1; }

    /** Null when empty. */
    CBlockIndex* Tip() const { return m_chain.empty() ? nullptr : m_chain.back(); }

    /** Null outside 0 ... TipHeight(). */
    CBlockIndex* operator[](int height) const
    {
        if (height < 0 || height >= static_cast<int>(m_chain.size())) return nullptr;
        return m_chain[height];
    }

    bool Includes(const CBlockIndex* block) const
    {
        return block != nullptr && (*this)[block->nHeight] == block;
    }

    /** The block after `block` on this chain; null at the tip or when `block` is not on it. */
    CBlockIndex* Next(const CBlockIndex* block) const
    {
        return Includes(block) ? (*this)[block->nHeight + 1] : nullptr;
    }

    /** Makes the chain end at `block` (empty for null); writes only the entries that change. */
    void SetTipIndex(CBlockIndex* block);

    /** The last block of this chain that is `block` or one of its ancestors; null for null or an empty chain. */
    const CBlockIndex* FindForkPoint(const CBlockIndex* block) const;

    /** The first block with nMaxTime >= time and nHeight >= height, or null. */
    CBlockIndex* FindEarliestAtLeast(int64_t time, int height) const;
};

#endif // ZELTAR_CHAIN_H
