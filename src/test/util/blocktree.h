// A block tree for tests: records with stable addresses, distinct hashes and the fields block
// storage would fill (height, skip pointer, chain work, nMaxTime). One test owns one tree.
#ifndef ZELTAR_TEST_UTIL_BLOCKTREE_H
#define ZELTAR_TEST_UTIL_BLOCKTREE_H

#include <chain.h>
#include <uint256.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

class TestBlockTree
{
    // Reserved up front and never grown, so record and hash addresses stay put.
    std::vector<CBlockIndex> m_blocks;
    std::vector<uint256> m_hashes;
    // Block work costs a 256-bit division; chains mostly repeat one target.
    uint32_t m_last_bits{0};
    arith_uint256 m_last_proof{0};

public:
    explicit TestBlockTree(size_t capacity = 20'000)
    {
        m_blocks.reserve(capacity);
        m_hashes.reserve(capacity);
    }

    /** A new record on top of `prev` (null for a genesis block). */
    CBlockIndex* Add(CBlockIndex* prev, uint32_t time, uint32_t bits)
    {
        if (m_blocks.size() == m_blocks.capacity()) throw std::length_error("test block tree is full");
        uint256& hash = m_hashes.emplace_back();
        const uint64_t serial = m_hashes.size();
        for (int i = 0; i < 8; i++) hash.begin()[i] = static_cast<unsigned char>(serial >> (8 * i));
        CBlockIndex& block = m_blocks.emplace_back();
        block.phashBlock = &hash;
        block.pprev = prev;
        block.nHeight = prev ? prev->nHeight + 1 : 0;
        block.nTime = time;
        block.nBits = bits;
        block.nMaxTime = prev ? std::max(prev->nMaxTime, time) : time;
        if (bits != m_last_bits) {
            m_last_bits = bits;
            m_last_proof = GetBlockProof(block);
        }
        block.nChainWork = (prev ? prev->nChainWork : arith_uint256{}) + m_last_proof;
        block.BuildSkip();
        return &block;
    }

    /** `count` records on top of `tip`, `spacing` seconds apart, all with `bits`; returns the new tip. */
    CBlockIndex* Extend(CBlockIndex* tip, int count, uint32_t spacing = 600, uint32_t bits = 0x207fffff)
    {
        for (int i = 0; i < count; i++) tip = Add(tip, tip ? tip->nTime + spacing : 1'700'000'000, bits);
        return tip;
    }
};

#endif // ZELTAR_TEST_UTIL_BLOCKTREE_H
