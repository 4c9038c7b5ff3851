#include <chain.h>

#include <test/util/blocktree.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <vector>

namespace {

std::vector<int> HeightsOf(const std::vector<uint256>& hashes, const std::vector<CBlockIndex*>& by_height)
{
    std::vector<int> heights;
    for (const uint256& hash : hashes) {
        int found = -1;
        for (const CBlockIndex* block : by_height) {
            if (block->GetBlockHash() == hash) found = block->nHeight;
        }
        heights.push_back(found);
    }
    return heights;
}

std::vector<CBlockIndex*> ChainOf(CBlockIndex* tip)
{
    std::vector<CBlockIndex*> blocks(tip->nHeight + 1);
    for (CBlockIndex* walk = tip; walk; walk = walk->pprev) blocks[walk->nHeight] = walk;
    return blocks;
}

Consensus::Params SpacingParams()
{
    Consensus::Params params;
    params.powTargetSpacing = 600;
    params.powTargetTimespan = 1'209'600;
    return params;
}

} // namespace

TEST(SkipHeight, FollowsItsPatternAndSendsPowersOfTwoToGenesis)
{
    const int expected[20]{0, 0, 0, 1, 0, 1, 4, 1, 0, 1, 8, 1, 8, 1, 12, 9, 0, 1, 16, 1};
    for (int height = 0; height < 20; height++) EXPECT_EQ(SkipHeight(height), expected[height]) << height;
    for (int shift = 1; shift < 31; shift++) EXPECT_EQ(SkipHeight(1 << shift), 0) << shift;
}

TEST(GetAncestor, AnswersEveryHeightAsTheLinearWalkDoes)
{
    TestBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 3000);
    const std::vector<CBlockIndex*> chain = ChainOf(tip);

    for (const CBlockIndex* block : chain) {
        if (block->nHeight > 0) {
            EXPECT_EQ(block->pskip, chain[SkipHeight(block->nHeight)]);
        }
    }
    // Every (start, goal) pair from a spread of starting heights, through both forms.
    for (int start = 0; start < 3000; start += 37) {
        const CBlockIndex* from = chain[start];
        for (int goal = 0; goal <= start; goal++) {
            ASSERT_EQ(chain[start]->GetAncestor(goal), chain[goal]) << start << " -> " << goal;
            ASSERT_EQ(from->GetAncestor(goal), chain[goal]) << start << " -> " << goal;
        }
    }
    EXPECT_EQ(tip->GetAncestor(tip->nHeight), tip);
    EXPECT_EQ(tip->GetAncestor(0), chain[0]);
    EXPECT_EQ(tip->GetAncestor(-1), nullptr);
    EXPECT_EQ(tip->GetAncestor(tip->nHeight + 1), nullptr);
    EXPECT_EQ(chain[0]->GetAncestor(0), chain[0]);
}

TEST(GetAncestor, WalksPredecessorsWhenSkipsAreMissing)
{
    TestBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 50);
    const std::vector<CBlockIndex*> chain = ChainOf(tip);
    for (CBlockIndex* block : chain) block->pskip = nullptr;
    EXPECT_EQ(tip->GetAncestor(7), chain[7]);
}

TEST(FindCommonAncestor, FindsTheAncestorOrTheSplit)
{
    TestBlockTree tree;
    CBlockIndex* fork = tree.Extend(nullptr, 101);
    ASSERT_EQ(fork->nHeight, 100);
    CBlockIndex* long_tip = tree.Extend(fork, 333);
    CBlockIndex* short_tip = tree.Extend(fork, 58, 599);
    CBlockIndex* ancestor = long_tip->GetAncestor(40);

    EXPECT_EQ(FindCommonAncestor(long_tip, ancestor), ancestor);
    EXPECT_EQ(FindCommonAncestor(ancestor, long_tip), ancestor);
    EXPECT_EQ(FindCommonAncestor(long_tip, long_tip), long_tip);
    EXPECT_EQ(FindCommonAncestor(long_tip, short_tip), fork);
    EXPECT_EQ(FindCommonAncestor(short_tip, long_tip), fork);
    const CBlockIndex* const_tip = short_tip;
    EXPECT_EQ(FindCommonAncestor(const_tip, static_cast<const CBlockIndex*>(long_tip->GetAncestor(101))), fork);
}

TEST(LocatorHashes, ListsTenByOneThenDoublingGapsToGenesis)
{
    TestBlockTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 101);
    const std::vector<CBlockIndex*> chain = ChainOf(tip);

    EXPECT_EQ(HeightsOf(LocatorHashes(tip), chain),
              (std::vector<int>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));
    EXPECT_EQ(HeightsOf(LocatorHashes(chain[11]), chain), (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(LocatorHashes(chain[0]), std::vector<uint256>{chain[0]->GetBlockHash()});
    EXPECT_TRUE(LocatorHashes(nullptr).empty());
    EXPECT_EQ(BuildLocator(tip).vHave, LocatorHashes(tip));
    EXPECT_TRUE(BuildLocator(nullptr).vHave.empty());
}

TEST(LocatorHashes, HasThirtyOneEntriesAtHeightOneMillion)
{
    TestBlockTree tree{1'000'001};
    CBlockIndex* tip = tree.Extend(nullptr, 1'000'001);
    const std::vector<uint256> hashes = LocatorHashes(tip);
    ASSERT_EQ(hashes.size(), 31u);
    EXPECT_EQ(hashes.front(), tip->GetBlockHash());
    EXPECT_EQ(hashes.back(), tip->GetAncestor(0)->GetBlockHash());
}

TEST(CBlockIndexText, ShowsPredecessorHeightMerkleRootAndHash)
{
    TestBlockTree tree;
    CBlockIndex* genesis = tree.Extend(nullptr, 1);
    CBlockIndex* block = tree.Extend(genesis, 1);
    block->hashMerkleRoot = *uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ab");
    char pointer[64];
    std::snprintf(pointer, sizeof(pointer), "%p", static_cast<const void*>(genesis));
    EXPECT_EQ(block->ToString(), std::string{"CBlockIndex(pprev="} + pointer +
                                     ", nHeight=1, merkle=00000000000000000000000000000000000000000000000000000000000000ab"
                                     ", hashBlock=" + block->GetBlockHash().ToString() + ")");
}

TEST(CBlockIndexDeathTest, StopsOnMissingHashOrBrokenTree)
{
    CBlockIndex no_hash;
    EXPECT_DEATH((void)no_hash.GetBlockHash(), "Assertion `phashBlock != nullptr' failed");
    EXPECT_DEATH((void)LocatorHashes(&no_hash), "Assertion `phashBlock != nullptr' failed");

    CBlockIndex orphan;
    orphan.nHeight = 5;
    EXPECT_DEATH((void)orphan.GetAncestor(2), "Assertion `pindexWalk->pprev' failed");
}

TEST(GetBlockProof, IsTheExpectedHashCountOrZeroForUnusableTargets)
{
    struct Case {
        uint32_t bits;
        arith_uint256 work;
    };
    const Case cases[]{
        {0x207fffff, 2},
        // 2^256 / (0xffff * 2^208 + 1), by long division.
        {0x1d00ffff, arith_uint256{0x100010001}},
        // Target 1: half of all hashes pass.
        {0x01010000, arith_uint256{1} << 255},
        {0x00000000, 0},
        {0x1d000000, 0}, // zero mantissa
        {0x1d80ffff, 0}, // negative
        {0x04923456, 0}, // negative
        {0x23000001, 0}, // overflows 256 bits
        {0x01003456, 0}, // decodes to zero
    };
    for (const Case& c : cases) {
        CBlockIndex block;
        block.nBits = c.bits;
        EXPECT_EQ(GetBlockProof(block), c.work) << std::hex << c.bits;
    }
}

TEST(BlockProofEquivalentTime, IsSignedByMoreWorkAndClamped)
{
    const Consensus::Params params = SpacingParams();
    constexpr int64_t clamp = std::numeric_limits<int64_t>::max();
    TestBlockTree tree;
    CBlockIndex* low = tree.Extend(nullptr, 11); // work 2 per block at 0x207fffff
    CBlockIndex* high = tree.Extend(low, 10);

    EXPECT_EQ(BlockProofEquivalentTime(*high, *high, *high, params), 0);
    EXPECT_EQ(BlockProofEquivalentTime(*high, *low, *high, params), 6000); // 10 blocks of 600 s
    EXPECT_EQ(BlockProofEquivalentTime(*low, *high, *high, params), -6000);

    CBlockIndex heavy;
    heavy.nChainWork = arith_uint256{1} << 200;
    EXPECT_EQ(BlockProofEquivalentTime(heavy, *low, *high, params), clamp);
    EXPECT_EQ(BlockProofEquivalentTime(*low, heavy, *high, params), -clamp);
    // A large difference whose result still fits 63 bits is not clamped.
    CBlockIndex edge;
    edge.nChainWork = low->nChainWork + arith_uint256{uint64_t{clamp} / 300};
    EXPECT_EQ(BlockProofEquivalentTime(edge, *low, *high, params), int64_t(uint64_t{clamp} / 300 * 300));

    // A tip without a usable target does no work: the clamp, not an exception.
    CBlockIndex broken_tip;
    broken_tip.nBits = 0;
    EXPECT_EQ(BlockProofEquivalentTime(*high, *low, broken_tip, params), clamp);
    EXPECT_EQ(BlockProofEquivalentTime(*low, *high, broken_tip, params), -clamp);
    // Equal work is no time apart even then.
    EXPECT_EQ(BlockProofEquivalentTime(*high, *high, broken_tip, params), 0);
    EXPECT_EQ(BlockProofEquivalentTime(heavy, heavy, broken_tip, params), 0);
}

TEST(CChain, SetTipIndexFollowsReorganisations)
{
    TestBlockTree tree;
    CBlockIndex* fork = tree.Extend(nullptr, 101);
    CBlockIndex* main_tip = tree.Extend(fork, 100);
    CBlockIndex* side_tip = tree.Extend(fork, 50, 601);

    CChain chain;
    EXPECT_EQ(chain.TipHeight(), -1);
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain[0], nullptr);
    EXPECT_FALSE(chain.Includes(fork));

    chain.SetTipIndex(main_tip);
    EXPECT_EQ(chain.TipHeight(), 200);
    EXPECT_EQ(chain.Tip(), main_tip);
    EXPECT_EQ(chain[201], nullptr);
    EXPECT_EQ(chain[-1], nullptr);
    const std::vector<CBlockIndex*> main_blocks = ChainOf(main_tip);
    for (int h = 0; h <= 200; h++) ASSERT_EQ(chain[h], main_blocks[h]) << h;

    chain.SetTipIndex(side_tip);
    EXPECT_EQ(chain.TipHeight(), 150);
    const std::vector<CBlockIndex*> side_blocks = ChainOf(side_tip);
    for (int h = 0; h <= 150; h++) ASSERT_EQ(chain[h], side_blocks[h]) << h;
    EXPECT_EQ(chain[100], fork);
    EXPECT_TRUE(chain.Includes(side_tip->GetAncestor(120)));
    EXPECT_FALSE(chain.Includes(main_tip->GetAncestor(120)));
    EXPECT_FALSE(chain.Includes(main_tip));
    EXPECT_FALSE(chain.Includes(nullptr));

    chain.SetTipIndex(side_tip->GetAncestor(60));
    EXPECT_EQ(chain.TipHeight(), 60);
    EXPECT_EQ(chain.Tip(), main_blocks[60]);
    EXPECT_EQ(chain[61], nullptr);
    EXPECT_FALSE(chain.Includes(fork));

    chain.SetTipIndex(main_tip);
    for (int h = 0; h <= 200; h++) ASSERT_EQ(chain[h], main_blocks[h]) << h;

    chain.SetTipIndex(nullptr);
    EXPECT_EQ(chain.TipHeight(), -1);
}

TEST(CChain, FindForkPointGivesTheLastSharedBlock)
{
    TestBlockTree tree;
    CBlockIndex* fork = tree.Extend(nullptr, 101);
    CBlockIndex* main_tip = tree.Extend(fork, 100);
    CBlockIndex* side_tip = tree.Extend(fork, 150, 601);

    CChain chain;
    EXPECT_EQ(chain.FindForkPoint(main_tip), nullptr);
    chain.SetTipIndex(main_tip->GetAncestor(180));
    EXPECT_EQ(chain.FindForkPoint(nullptr), nullptr);
    EXPECT_EQ(chain.FindForkPoint(main_tip->GetAncestor(150)), main_tip->GetAncestor(150));
    EXPECT_EQ(chain.FindForkPoint(main_tip), main_tip->GetAncestor(180));
    EXPECT_EQ(chain.FindForkPoint(side_tip), fork); // side tip is higher than the chain
    EXPECT_EQ(chain.FindForkPoint(side_tip->GetAncestor(130)), fork);
}

TEST(CChain, FindEarliestAtLeastSearchesByMaxTimeAndHeight)
{
    TestBlockTree tree;
    CBlockIndex* genesis = tree.Add(nullptr, 1000, 0x207fffff);
    CBlockIndex* b1 = tree.Add(genesis, 2000, 0x207fffff);
    CBlockIndex* b2 = tree.Add(b1, 1500, 0x207fffff); // earlier than its parent: nMaxTime stays 2000
    CBlockIndex* b3 = tree.Add(b2, 1600, 0x207fffff);
    CBlockIndex* b4 = tree.Add(b3, 3000, 0x207fffff);
    CChain chain;
    chain.SetTipIndex(b4);

    EXPECT_EQ(chain.FindEarliestAtLeast(0, 0), genesis);
    EXPECT_EQ(chain.FindEarliestAtLeast(-5, 0), genesis);
    EXPECT_EQ(chain.FindEarliestAtLeast(1001, 0), b1);
    // Searching for time 1550 from height 2 finds b2 even though its own time is lower.
    EXPECT_EQ(chain.FindEarliestAtLeast(1550, 2), b2);
    EXPECT_EQ(chain.FindEarliestAtLeast(1550, 3), b3);
    EXPECT_EQ(chain.FindEarliestAtLeast(2001, 0), b4);
    EXPECT_EQ(chain.FindEarliestAtLeast(0, 4), b4);
    EXPECT_EQ(chain.FindEarliestAtLeast(3001, 0), nullptr);
    EXPECT_EQ(chain.FindEarliestAtLeast(0, 5), nullptr);
    EXPECT_EQ(CChain{}.FindEarliestAtLeast(0, 0), nullptr);
}

TEST(GetMedianTimePast, TakesTheMedianOfUpToElevenBlocks)
{
    TestBlockTree tree;
    // Times out of order, so a median taken without sorting shows.
    const uint32_t times[] = {50, 10, 40, 20, 30, 90, 80, 70, 60, 100, 110, 200};
    CBlockIndex* tip{nullptr};
    std::vector<CBlockIndex*> chain;
    for (uint32_t time : times) chain.push_back(tip = tree.Add(tip, time, 0x207fffff));

    EXPECT_EQ(chain[0]->GetMedianTimePast(), 50);
    EXPECT_EQ(chain[1]->GetMedianTimePast(), 50); // {10, 50}: the upper of an even count
    EXPECT_EQ(chain[2]->GetMedianTimePast(), 40); // {10, 40, 50}
    EXPECT_EQ(chain[10]->GetMedianTimePast(), 60); // all eleven
    // Twelve blocks: the first (50) drops out of the window and 200 comes in.
    EXPECT_EQ(chain[11]->GetMedianTimePast(), 70);
}
