#include <pow.h>

#include <chain.h>
#include <primitives/block.h>
#include <util/check.h>

namespace {
/** Blocks per retarget window, recomputed on each use as the rules define it. */
int64_t RetargetInterval(const Consensus::Params& params) { return params.powTargetTimespan / params.powTargetSpacing; }

arith_uint256 DecodeCompact(uint32_t nbits)
{
    arith_uint256 value;
    value.SetFromCompact(nbits, nullptr, nullptr);
    return value;
}

/**
 * The target `base` scaled by factor / timespan, capped at the limit. The factor is a 32-bit
 * multiplier and the product wraps modulo 2^256 before the division: consensus, keep it so.
 */
arith_uint256 ScaleTarget(arith_uint256 base, uint32_t factor, const Consensus::Params& params)
{
    base *= factor;
    base /= arith_uint256{static_cast<uint64_t>(params.powTargetTimespan)};
    const arith_uint256 limit = UintToArith256(params.powLimit);
    if (base > limit) base = limit;
    return base;
}
} // namespace

uint32_t NextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader& header, const Consensus::Params& params)
{
    Assert(pindexLast != nullptr);
    const uint32_t limit_bits = UintToArith256(params.powLimit).GetCompact();
    const int64_t interval = RetargetInterval(params);

    if ((int64_t{pindexLast->nHeight} + 1) % interval != 0) {
        if (!params.allowMinDifficultyBlocks) return pindexLast->nBits;
        // A block more than twice the spacing after its parent may use the easiest target.
        if (int64_t{header.nTime} > int64_t{pindexLast->nTime} + params.powTargetSpacing * 2) return limit_bits;
        // Otherwise the last target that was not such an exception, or the one the window began with.
        const CBlockIndex* block = pindexLast;
        while (block->pprev != nullptr && block->nHeight % interval != 0 && block->nBits == limit_bits) block = block->pprev;
        return block->nBits;
    }

    const int64_t nHeightFirst = pindexLast->nHeight - (interval - 1);
    Assert(nHeightFirst >= 0);
    const CBlockIndex* pindexFirst = pindexLast->GetAncestor(static_cast<int>(nHeightFirst));
    Assert(pindexFirst);
    return ComputeRetarget(*pindexLast, pindexFirst->nTime, params);
}

uint32_t ComputeRetarget(const CBlockIndex& last, int64_t first_block_time, const Consensus::Params& params)
{
    if (params.noPowRetargeting) return last.nBits;

    // At most a factor of four either way per window.
    int64_t span = int64_t{last.nTime} - first_block_time;
    if (span < params.powTargetTimespan / 4) span = params.powTargetTimespan / 4;
    if (span > params.powTargetTimespan * 4) span = params.powTargetTimespan * 4;

    uint32_t base_bits = last.nBits;
    if (params.enforceKep94) {
        // Starting from the window's first block stops a miner from carrying an easy exception
        // target at the window's end into the next window.
        const CBlockIndex* pindexFirst = last.GetAncestor(static_cast<int>(last.nHeight - RetargetInterval(params) + 1));
        Assert(pindexFirst);
        base_bits = pindexFirst->nBits;
    }
    return ScaleTarget(DecodeCompact(base_bits), static_cast<uint32_t>(span), params).GetCompact();
}

bool IsTargetChangeAllowed(const Consensus::Params& params, int64_t height, uint32_t old_nbits, uint32_t new_nbits)
{
    if (params.allowMinDifficultyBlocks) return true;
    if (height % RetargetInterval(params) != 0) return new_nbits == old_nbits;

    const arith_uint256 observed = DecodeCompact(new_nbits);
    const arith_uint256 old_target = DecodeCompact(old_nbits);
    // Bounds go through the same compact rounding as a retarget result, so an honest result is never refused.
    const arith_uint256 largest = DecodeCompact(ScaleTarget(old_target, static_cast<uint32_t>(params.powTargetTimespan * 4), params).GetCompact());
    if (largest < observed) return false;
    const arith_uint256 smallest = DecodeCompact(ScaleTarget(old_target, static_cast<uint32_t>(params.powTargetTimespan / 4), params).GetCompact());
    if (smallest > observed) return false;
    return true;
}

std::optional<arith_uint256> DeriveTarget(uint32_t nbits, const uint256& pow_limit)
{
    bool negative{false};
    bool overflow{false};
    arith_uint256 target;
    target.SetFromCompact(nbits, &negative, &overflow);
    if (negative || target == 0 || overflow || target > UintToArith256(pow_limit)) return std::nullopt;
    return target;
}

bool CheckProofOfWork(const uint256& hash, uint32_t nbits, const Consensus::Params& params)
{
    const std::optional<arith_uint256> target = DeriveTarget(nbits, params.powLimit);
    if (!target) return false;
    return UintToArith256(hash) <= *target;
}
