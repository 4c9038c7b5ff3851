#include <chain.h>

#include <tinyformat.h>

#include <algorithm>
#include <limits>

namespace {
int ClearLowestSetBit(int n) { return n & (n - 1); }

// Shared by the const and non-const GetAncestor so the two can never drift apart.
template <typename Index>
Index* WalkToAncestor(Index* start, int height)
{
    if (height < 0 || height > start->nHeight) return nullptr;
    Index* pindexWalk = start;
    int height_walk = start->nHeight;
    while (height_walk > height) {
        const int height_skip = SkipHeight(height_walk);
        const int height_skip_prev = SkipHeight(height_walk - 1);
        // Take the skip unless the predecessor's skip lands closer to the goal without passing it.
        if (pindexWalk->pskip != nullptr &&
            (height_skip == height ||
             (height_skip > height && !(height_skip_prev < height_skip - 2 && height_skip_prev >= height)))) {
            pindexWalk = pindexWalk->pskip;
            height_walk = height_skip;
        } else {
            Assert(pindexWalk->pprev);
            pindexWalk = pindexWalk->pprev;
            height_walk--;
        }
    }
    return pindexWalk;
}

template <typename Index>
Index* CommonAncestor(Index* a, Index* b)
{
    if (a->nHeight > b->nHeight) {
        a = a->GetAncestor(b->nHeight);
    } else if (b->nHeight > a->nHeight) {
        b = b->GetAncestor(a->nHeight);
    }
    // Equal heights give equal skip heights, so equal skips mean the split lies just below.
    while (a != b) {
        if (a->pskip == b->pskip) {
            a = a->pprev;
            b = b->pprev;
        } else {
            a = a->pskip;
            b = b->pskip;
        }
    }
    return a;
}
} // namespace

int SkipHeight(int height)
{
    if (height < 2) return 0;
    // Odd heights skip to a different distance than their even neighbour, which keeps any ancestor
    // reachable in logarithmic steps.
    return (height & 1) ? ClearLowestSetBit(ClearLowestSetBit(height - 1)) + 1 : ClearLowestSetBit(height);
}

int64_t CBlockIndex::GetMedianTimePast() const
{
    int64_t times[nMedianTimeSpan];
    int count{0};
    for (const CBlockIndex* block{this}; block != nullptr && count < nMedianTimeSpan; block = block->pprev) {
        times[count++] = block->nTime;
    }
    std::sort(times, times + count);
    return times[count / 2];
}

void CBlockIndex::BuildSkip()
{
    if (pprev) pskip = pprev->GetAncestor(SkipHeight(nHeight));
}

CBlockIndex* CBlockIndex::GetAncestor(int height) { return WalkToAncestor(this, height); }

const CBlockIndex* CBlockIndex::GetAncestor(int height) const { return WalkToAncestor(this, height); }

std::string CBlockIndex::ToString() const
{
    return tinyformat::FormatToString("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                                      static_cast<const void*>(pprev), nHeight, hashMerkleRoot.ToString(), GetBlockHash().ToString());
}

const CBlockIndex* FindCommonAncestor(const CBlockIndex* a, const CBlockIndex* b) { return CommonAncestor(a, b); }

CBlockIndex* FindCommonAncestor(CBlockIndex* a, CBlockIndex* b) { return CommonAncestor(a, b); }

arith_uint256 GetBlockProof(const CBlockIndex& block) { return GetBlockProof(block.nBits); }

arith_uint256 GetBlockProof(uint32_t nbits)
{
    bool negative{false};
    bool overflow{false};
    arith_uint256 target;
    target.SetFromCompact(nbits, &negative, &overflow);
    if (negative || overflow || target == 0) return 0;
    // 2^256 / (target + 1) does not fit 256 bits; (2^256 - target - 1) / (target + 1) + 1 is equal and does.
    return (~target / (target + 1)) + 1;
}

int64_t BlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params)
{
    arith_uint256 r;
    int64_t sign;
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
        sign = 1;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    // Equal work is no time apart, whatever the tip's target.
    if (r == 0) return 0;
    constexpr int64_t clamp = std::numeric_limits<int64_t>::max();
    const arith_uint256 tip_work = GetBlockProof(tip);
    // A tip with an unusable target does no work; answer with the clamp rather than throw on a
    // network or validation thread.
    if (tip_work == 0) return sign * clamp;
    r = r * arith_uint256{static_cast<uint64_t>(params.powTargetSpacing)};
    r = r / tip_work;
    if (r.bits() > 63) return sign * clamp;
    return sign * static_cast<int64_t>(r.Low64());
}

std::vector<uint256> LocatorHashes(const CBlockIndex* block)
{
    std::vector<uint256> have;
    if (block == nullptr) return have;
    have.reserve(32);
    int step = 1;
    while (true) {
        have.push_back(block->GetBlockHash());
        if (block->nHeight == 0) break;
        block = block->GetAncestor(std::max(block->nHeight - step, 0));
        if (have.size() > 10) step *= 2;
    }
    return have;
}

CBlockLocator BuildLocator(const CBlockIndex* block) { return CBlockLocator{LocatorHashes(block)}; }

void CChain::SetTipIndex(CBlockIndex* block)
{
    if (block == nullptr) {
        m_chain.clear();
        return;
    }
    m_chain.resize(block->nHeight + 1);
    // Stop at the first entry that already matches: everything below it matches too.
    for (CBlockIndex* walk = block; walk != nullptr && m_chain[walk->nHeight] != walk; walk = walk->pprev) {
        m_chain[walk->nHeight] = walk;
    }
}

const CBlockIndex* CChain::FindForkPoint(const CBlockIndex* block) const
{
    if (block == nullptr) return nullptr;
    if (block->nHeight > TipHeight()) block = block->GetAncestor(TipHeight());
    while (block != nullptr && !Includes(block)) block = block->pprev;
    return block;
}

CBlockIndex* CChain::FindEarliestAtLeast(int64_t time, int height) const
{
    // Both keys never decrease along the chain, so "before the key" is a valid partition.
    const auto it = std::lower_bound(m_chain.begin(), m_chain.end(), nullptr,
                                     [time, height](const CBlockIndex* entry, std::nullptr_t) {
                                         return int64_t{entry->nMaxTime} < time || entry->nHeight < height;
                                     });
    return it == m_chain.end() ? nullptr : *it;
}
