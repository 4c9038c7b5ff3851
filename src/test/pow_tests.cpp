/*
 * Tests the difficulty rules on block trees built in memory, where only heights, times and compact
 * targets matter. The Params helpers build on MainParams and switch on one rule set after another,
 * so a test picks its network by the helper it calls. NextWorkRequired is driven through a tip and
 * a header time, while ComputeRetarget gets the time of the window's first block directly. The
 * remaining tests cover the bounds on a target change, the decoding of compact targets and the
 * comparison of a hash with its target.
 */
#include <pow.h>

#include <chain.h>
#include <primitives/block.h>
#include <test/util/blocktree.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// The compact form keeps three leading bytes, so decoding it gives 0x7fffff × 2^232, slightly
// below the limit it stands for.
constexpr uint32_t LIMIT_BITS{0x207fffff}; // compact form of 2^255 - 1

uint256 LimitOf255Bits() { return *uint256::FromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"); }

// Base for the other helpers. The window is 1,209,600 / 600 = 2016 blocks, so retargets fall on
// heights divisible by 2016. The flags stay at their defaults, and the tests rely on those being
// off.
Consensus::Params MainParams()
{
    Consensus::Params params;
    params.powLimit = LimitOf255Bits();
    params.powTargetSpacing = 600;
    params.powTargetTimespan = 1'209'600;
    return params;
}

Consensus::Params TestnetParams()
{
    Consensus::Params params = MainParams();
    params.allowMinDifficultyBlocks = true;
    return params;
}

// Keeps the minimum-difficulty exception of TestnetParams; the added flag makes ComputeRetarget
// start from the bits of the window's first block instead of its last.
Consensus::Params Testnet4Params()
{
    Consensus::Params params = TestnetParams();
    params.enforceKep94 = true;
    return params;
}

Consensus::Params RegtestParams()
{
    Consensus::Params params = MainParams();
    params.allowMinDifficultyBlocks = true;
    params.noPowRetargeting = true;
    params.powTargetTimespan = 86'400;
    return params;
}

CBlockHeader HeaderAt(uint32_t time)
{
    CBlockHeader header;
    header.nTime = time;
    return header;
}

/** A record that ends a window, with the given bits and time; enough for ComputeRetarget. */
CBlockIndex LastOfWindow(uint32_t bits, uint32_t time)
{
    // No previous block is linked, so this record serves only parameters without enforceKep94,
    // which would need the window's first block.
    CBlockIndex last;
    last.nHeight = 2015;
    last.nBits = bits;
    last.nTime = time;
    return last;
}

} // namespace

TEST(NextWorkRequired, RetargetsAtTheWindowBoundaryFromBlockZerosTime)
{
    const Consensus::Params params = MainParams();
    TestBlockTree tree;
    // Blocks 1 ... 2015 are 600 s apart; block 0 lies exactly one timespan before block 2015.
    CBlockIndex* genesis = tree.Add(nullptr, 1'700'000'000, 0x1d00ffff);
    // Block 1 lands 1200 s after block 0, because 1,209,600 - 2014 × 600 = 1200. That extra gap
    // makes a window timed from block 0 differ from one timed from block 1.
    CBlockIndex* block1 = tree.Add(genesis, 1'700'000'000 + 1'209'600 - 2014 * 600, 0x1d00ffff);
    CBlockIndex* last = tree.Extend(block1, 2014, 600, 0x1d00ffff);
    ASSERT_EQ(last->nHeight, 2015);
    ASSERT_EQ(last->nTime - genesis->nTime, 1'209'600u);

    EXPECT_EQ(NextWorkRequired(last, HeaderAt(last->nTime + 600), params), 0x1d00ffffu);
    // Timing from block 1 instead would have shortened the window and raised the difficulty.
    EXPECT_NE(ComputeRetarget(*last, block1->nTime, params), 0x1d00ffffu);

    // Between boundaries the last target stays, whatever the header's time.
    CBlockIndex* before = last->pprev;
    // Bits unlike those of any other block here show that the result is read from block 2014
    // itself. The block after it has height 2015, which is no boundary.
    before->nBits = 0x1c123456;
    EXPECT_EQ(NextWorkRequired(before, HeaderAt(before->nTime + 100'000), params), 0x1c123456u);
    CBlockIndex* after = tree.Add(last, last->nTime + 600, 0x1d03fffc);
    EXPECT_EQ(NextWorkRequired(after, HeaderAt(after->nTime + 100'000), params), 0x1d03fffcu);
}

TEST(ComputeRetarget, ClampsTheWindowToAQuarterAndFourTimesTheTimespan)
{
    const Consensus::Params params = MainParams();
    struct Case {
        uint32_t bits;
        int64_t span;
        uint32_t expected;
    };
    // The span is clamped to between 302,400 and 4,838,400 s, so 10 timespans give the same result
    // as 4. In the wrapping rows, 0x7fffff × 1,209,600 keeps only its low 24 bits above 2^232,
    // which is 2^24 - 1,209,600 = 15,567,616. Divided by 1,209,600 that is about 12.87, or
    // 0x1e0cdebb in compact form.
    const Case cases[]{
        {0x1d00ffff, 1'209'600, 0x1d00ffff},
        {0x1d00ffff, 4 * 1'209'600, 0x1d03fffc},
        {0x1d00ffff, 10 * 1'209'600, 0x1d03fffc},
        {0x1d00ffff, 1'209'600 / 4, 0x1c3fffc0},
        {0x1d00ffff, 120'960, 0x1c3fffc0},
        {0x1d00ffff, -5'000, 0x1c3fffc0}, // last block earlier than the first
        {0x1d00ffff, 2 * 1'209'600, 0x1d01fffe},
        // The product of target and span wraps modulo 2^256 before the division (kept exactly).
        {0x207fffff, 1'209'600, 0x1e0cdebb},
        {0x207fffff, 1'209'600 / 4, 0x1e0d9ebb},
        {0x207fffff, 1, 0x1e0d9ebb},
        {0x207fffff, 4 * 1'209'600, 0x1e09debb},
        {0x207fffff, 100 * 1'209'600, 0x1e09debb},
        {0x1e0cdebb, 1'209'600, 0x1e0cdebb},
        {0x1e0cdebb, 4 * 1'209'600, 0x1e09deb8},
    };
    for (const Case& c : cases) {
        const CBlockIndex last = LastOfWindow(c.bits, 1'800'000'000);
        // Subtracting the span gives the first block's time. A span of -5000 puts the first block
        // after the last one, and the negative difference must be clamped up to a quarter, not
        // read as a huge unsigned number.
        EXPECT_EQ(ComputeRetarget(last, 1'800'000'000 - c.span, params), c.expected)
            << std::hex << c.bits << std::dec << " span " << c.span;
    }

    // A result above the limit is the limit.
    Consensus::Params low_limit = params;
    // This limit is exactly the target of 0x1d00ffff. Four timespans would give 0x1d03fffc, which
    // is capped, while the quarter window lands below the limit and is left alone.
    low_limit.powLimit = ArithToUint256(arith_uint256{0xffff} << 208);
    EXPECT_EQ(ComputeRetarget(LastOfWindow(0x1d00ffff, 1'800'000'000), 1'800'000'000 - 4 * 1'209'600, low_limit), 0x1d00ffffu);
    EXPECT_EQ(ComputeRetarget(LastOfWindow(0x1d00ffff, 1'800'000'000), 1'800'000'000 - 1'209'600 / 4, low_limit), 0x1c3fffc0u);
}

TEST(ComputeRetarget, StartsFromTheWindowsFirstBlockUnderKep94)
{
    TestBlockTree tree;
    // The inner call makes blocks 0 to 2015 and the outer one adds block 2016. The three different
    // bits values tell apart the previous window, the window's first block and its last.
    CBlockIndex* first = tree.Extend(tree.Extend(nullptr, 2016, 600, 0x1c00ffff), 1, 600, 0x1d00ffff);
    CBlockIndex* last = tree.Extend(first, 2015, 600, 0x1c7fffff);
    ASSERT_EQ(first->nHeight, 2016);
    ASSERT_EQ(last->nHeight, 4031);

    EXPECT_EQ(ComputeRetarget(*last, last->nTime - 1'209'600, MainParams()), 0x1c7fffffu);
    const Consensus::Params params = Testnet4Params();
    EXPECT_EQ(ComputeRetarget(*last, last->nTime - 1'209'600, params), 0x1d00ffffu);
    EXPECT_EQ(ComputeRetarget(*last, last->nTime - 4 * 1'209'600, params), 0x1d03fffcu);
    // Block 2016 to block 4031 is 2015 × 600 = 1,209,000 s, so this also ties NextWorkRequired to
    // the time of the window's first block.
    EXPECT_EQ(NextWorkRequired(last, HeaderAt(last->nTime + 600), params), ComputeRetarget(*last, first->nTime, params));
}

TEST(NextWorkRequiredDeathTest, StopsWithoutALastBlock)
{
    // The pattern is the failed expression as glibc's assert prints it, so renaming the parameter
    // or building with NDEBUG breaks this test.
    EXPECT_DEATH((void)NextWorkRequired(nullptr, HeaderAt(0), MainParams()), "Assertion `pindexLast != nullptr' failed");
}

TEST(NextWorkRequired, GivesTheLimitOnlyAfterMoreThanTwiceTheSpacing)
{
    const Consensus::Params params = TestnetParams();
    TestBlockTree tree;
    CBlockIndex* last = tree.Extend(nullptr, 10, 600, 0x1d00ffff);

    EXPECT_EQ(NextWorkRequired(last, HeaderAt(last->nTime + 1200), params), 0x1d00ffffu);
    // The exception needs a gap strictly greater than 2 × 600 = 1200 s. The tip has height 9, so
    // no boundary interferes.
    EXPECT_EQ(NextWorkRequired(last, HeaderAt(last->nTime + 1201), params), LIMIT_BITS);
    // Main has no such exception.
    EXPECT_EQ(NextWorkRequired(last, HeaderAt(last->nTime + 1'000'000), MainParams()), 0x1d00ffffu);
}

TEST(NextWorkRequired, WalksBackOverExceptionsToTheWindowStartOrGenesis)
{
    const Consensus::Params params = TestnetParams();
    TestBlockTree tree;
    // Heights run from 0 to 2014. Block 2015 gets bits of its own, so a walk that passed the
    // window start at 2016 would return 0x1c0fffff and be noticed.
    CBlockIndex* block2014 = tree.Extend(nullptr, 2015, 600, 0x1d00ffff);
    CBlockIndex* block2015 = tree.Add(block2014, block2014->nTime + 600, 0x1c0fffff);
    // The window opens at 2016 with the limit itself; exceptions follow.
    CBlockIndex* block2016 = tree.Add(block2015, block2015->nTime + 600, LIMIT_BITS);
    CBlockIndex* block2019 = tree.Extend(block2016, 3, 600, LIMIT_BITS);
    CBlockIndex* real = tree.Add(block2019, block2019->nTime + 600, 0x1c2fffff);
    CBlockIndex* exception = tree.Extend(real, 2, 600, LIMIT_BITS);

    // Stops at 2016 although its bits are the limit: 2015's bits belong to another window.
    EXPECT_EQ(NextWorkRequired(block2019, HeaderAt(block2019->nTime + 60), params), LIMIT_BITS);
    // A header 60 s later does not qualify for the exception, so the search goes back from 2022
    // over 2021 to block 2020, the first whose bits are not the limit.
    EXPECT_EQ(NextWorkRequired(exception, HeaderAt(exception->nTime + 60), params), 0x1c2fffffu);
    EXPECT_EQ(NextWorkRequired(block2015->pprev, HeaderAt(block2015->nTime), params), 0x1d00ffffu);

    TestBlockTree easy;
    CBlockIndex* easy_tip = easy.Extend(nullptr, 5, 600, LIMIT_BITS);
    // Every block has the limit's bits, so the search runs to genesis, which has no previous
    // block, and returns its bits.
    EXPECT_EQ(NextWorkRequired(easy_tip, HeaderAt(easy_tip->nTime + 60), params), LIMIT_BITS);
}

TEST(NextWorkRequired, KeepsTheTargetAtBoundariesWithoutRetargeting)
{
    const Consensus::Params params = RegtestParams(); // window of 144 blocks
    TestBlockTree tree;
    CBlockIndex* last = tree.Extend(nullptr, 144, 600, 0x1e00ffff);
    ASSERT_EQ(last->nHeight, 143);

    // The next height is 144, a boundary. There the late header does not earn the limit, unlike at
    // height 145 below.
    EXPECT_EQ(NextWorkRequired(last, HeaderAt(last->nTime + 1201), params), 0x1e00ffffu);
    // A span of one second would be clamped and cut the target to a quarter if retargeting were
    // on.
    EXPECT_EQ(ComputeRetarget(*last, last->nTime - 1, params), 0x1e00ffffu);
    // Between boundaries the minimum-difficulty rules still apply.
    CBlockIndex* next = tree.Add(last, last->nTime + 600, 0x1e00ffff);
    EXPECT_EQ(NextWorkRequired(next, HeaderAt(next->nTime + 1201), params), LIMIT_BITS);
    EXPECT_EQ(NextWorkRequired(next, HeaderAt(next->nTime + 1200), params), 0x1e00ffffu);
}

TEST(IsTargetChangeAllowed, BoundsAChangeAtBoundariesAndForbidsOneBetween)
{
    const Consensus::Params main = MainParams();
    struct Case {
        int64_t height;
        uint32_t old_bits;
        uint32_t new_bits;
        bool allowed;
    };
    // The height is that of the block carrying new_bits. One unit past either bound fails:
    // 0x1d03fffd is just too easy, 0x1c3fffbf just too hard. From LIMIT_BITS the bounds are
    // 0x1e09debb above and 0x1e0d9ebb below, so no value can satisfy both, not even an unchanged
    // one.
    const Case cases[]{
        {2016, 0x1d00ffff, 0x1d00ffff, true},
        {2016, 0x1d00ffff, 0x1d03fffc, true},  // exactly four times easier
        {2016, 0x1d00ffff, 0x1d03fffd, false},
        {2016, 0x1d00ffff, 0x1c3fffc0, true},  // exactly four times harder
        {2016, 0x1d00ffff, 0x1c3fffbf, false},
        {4032, 0x1d00ffff, 0x1c7fffff, true},
        // From the limit's compact form the wrapped upper bound lies below the lower one.
        {2016, LIMIT_BITS, LIMIT_BITS, false},
        {2016, LIMIT_BITS, 0x1e0cdebb, false},
        {2016, LIMIT_BITS, 0x1e0d9ebb, false},
        {2016, LIMIT_BITS, 0x1e09debb, false},
        {2016, LIMIT_BITS, 0x1e0b0000, false},
        {2016, LIMIT_BITS, 0x1d00ffff, false},
        // Between boundaries only the identical compact value passes.
        {2017, 0x1d00ffff, 0x1d00ffff, true},
        {2017, 0x1d00ffff, 0x1d00fffe, false},
        {2017, 0x1d00ff00, 0x1e0000ff, false}, // the same target written differently
        {1, LIMIT_BITS, LIMIT_BITS, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsTargetChangeAllowed(main, c.height, c.old_bits, c.new_bits), c.allowed)
            << c.height << " " << std::hex << c.old_bits << " -> " << c.new_bits;
        // With allowMinDifficultyBlocks set every change in the table is accepted, since a block
        // may jump to the limit and back.
        EXPECT_TRUE(IsTargetChangeAllowed(TestnetParams(), c.height, c.old_bits, c.new_bits));
    }
}

TEST(DeriveTarget, RefusesNegativeZeroOverflowingAndTooEasyTargets)
{
    const uint256 limit = LimitOf255Bits();
    EXPECT_EQ(DeriveTarget(0x1d80ffff, limit), std::nullopt); // sign bit, non-zero mantissa
    EXPECT_EQ(DeriveTarget(0x1d000000, limit), std::nullopt); // zero mantissa
    EXPECT_EQ(DeriveTarget(0x00000000, limit), std::nullopt);
    // With exponent 1 the mantissa 0x003456 is shifted right by 16 bits, which leaves 0.
    EXPECT_EQ(DeriveTarget(0x01003456, limit), std::nullopt); // every kept byte zero
    // The shift is 8 × (0x23 - 3) = 256 bits, so even a mantissa of 1 does not fit.
    EXPECT_EQ(DeriveTarget(0x23000001, limit), std::nullopt); // past 2^256
    // 0x8000 shifted left by 8 × (0x21 - 3) = 240 bits is 2^255.
    EXPECT_EQ(DeriveTarget(0x21008000, limit), std::nullopt); // 2^255, one above 2^255 - 1
    EXPECT_EQ(DeriveTarget(LIMIT_BITS, limit), arith_uint256{0x7fffff} << 232);
    EXPECT_EQ(DeriveTarget(0x1d00ffff, limit), arith_uint256{0xffff} << 208);

    // Exactly at the limit passes; one above it does not.
    const arith_uint256 target = arith_uint256{0xffff} << 208;
    EXPECT_EQ(DeriveTarget(0x1d00ffff, ArithToUint256(target)), target);
    EXPECT_EQ(DeriveTarget(0x1d00ffff, ArithToUint256(target - 1)), std::nullopt);
}

TEST(CheckProofOfWork, PassesAHashUpToTheTarget)
{
    const Consensus::Params params = MainParams();
    const arith_uint256 target = arith_uint256{0xffff} << 208;
    // Equality passes: the hash may be as large as the target.
    EXPECT_TRUE(CheckProofOfWork(ArithToUint256(target), 0x1d00ffff, params));
    EXPECT_FALSE(CheckProofOfWork(ArithToUint256(target + 1), 0x1d00ffff, params));
    EXPECT_TRUE(CheckProofOfWork(uint256{}, 0x1d00ffff, params));
    // A hash with only its lowest stored byte set is the number 1; byte order matters.
    uint256 one;
    one.begin()[0] = 1;
    // Exponent 3 means no shift, so the target is 1 and equals the hash. Read in the other byte
    // order the hash would be 2^248 and fail.
    EXPECT_TRUE(CheckProofOfWork(one, 0x03000001, params));
    uint256 high;
    // The last stored byte is the most significant, so this hash is 2^248, far above 0xffff ×
    // 2^208.
    high.begin()[31] = 1;
    EXPECT_FALSE(CheckProofOfWork(high, 0x1d00ffff, params));
    // No valid target: even the zero hash fails.
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0x1d80ffff, params));
    EXPECT_FALSE(CheckProofOfWork(uint256{}, 0x21008000, params));
}
