// The block-index consistency check: its one-in-N gate, the whole-tree walk over realistic index
// states (side branches, blocks waiting for a parent, a reindex, a snapshot), and broken states that
// must stop the program. Death tests check only that the program stops, not what it prints.
// gmock first: it declares a function named like the project's Assert macro.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chain.h>
#include <test/util/block_index_builder.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

int ChecksDrawn(const ChainstateManager& chainman, int calls)
{
    int drawn{0};
    for (int i = 0; i < calls; ++i) drawn += chainman.ShouldCheckBlockIndex() ? 1 : 0;
    return drawn;
}

TEST(ShouldCheckBlockIndex, DrawsOneCallInTheConfiguredInterval)
{
    struct Case {
        int32_t interval;
        int least;
        int most;
    };
    // 4,000 draws at 1/4: mean 1,000, standard deviation about 27; the bounds are 7 deviations out.
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 4'000, 4'000}, {4, 800, 1'200}}) {
        TestChain chain{CChainParams::RegTestOptions{}, [&](ChainstateManager::Options& options) { options.check_block_index = c.interval; }};
        const int drawn{ChecksDrawn(chain.chainman(), 4'000)};
        EXPECT_GE(drawn, c.least) << "interval " << c.interval;
        EXPECT_LE(drawn, c.most) << "interval " << c.interval;
    }
}

TEST(ShouldCheckBlockIndex, NegativeIntervalNeverChecksAndUnsetStops)
{
    for (const int32_t interval : {-1, -4, INT32_MIN}) {
        for (int i = 0; i < 100; ++i) EXPECT_FALSE(ShouldRunConsistencyCheck(interval)) << interval;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ShouldRunConsistencyCheck(std::nullopt), "");
}

/**
 * Regtest (interval 1): genesis and blocks 1-7 received and active, 8-10 headers only (10 is the best
 * header), and a side branch 4'-5' from block 3, headers only and failed. The side branch leaves
 * the walk with a failed and a missing-data block on its path; leaking either into blocks 4-10
 * would break their invariants.
 */
class CheckBlockIndexTest : public ::testing::Test
{
protected:
    TestChain m_chain;
    BlockIndexBuilder m_build{m_chain};
    std::vector<CBlockIndex*> m_best;
    std::vector<CBlockIndex*> m_side;

    void SetUp() override
    {
        m_best.push_back(m_chain.Genesis());
        for (int height = 1; height <= 10; ++height) {
            m_best.push_back(m_build.AddHeader(m_best.back()));
            if (height <= 7) m_build.Receive(*m_best.back());
        }
        m_build.Connect(*m_best[7]);
        m_side.push_back(m_build.AddHeader(m_best[3]));
        m_side.push_back(m_build.AddHeader(m_side[0]));
        std::lock_guard lock{cs_main};
        for (CBlockIndex* block : m_side) block->nStatus |= BLOCK_FAILED_VALID;
    }

    ChainstateManager& chainman() { return m_chain.chainman(); }
    Chainstate& chainstate() { return m_chain.chainstate(); }

    /** Block 9's data arrived before block 8's: received, no chain count, waiting under block 8 unless forgotten. */
    void StoreBlockNineEarly(bool forget_waiting)
    {
        m_build.Receive(*m_best[9]);
        std::lock_guard lock{cs_main};
        if (forget_waiting) chainman().m_blockman.m_unlinked_blocks.clear();
    }
};

TEST_F(CheckBlockIndexTest, ConsistentStatesPass)
{
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"best-header chain of ten with a failed two-block side branch", [] {}},
        {"a child stored before its parent, recorded as waiting", [&] { StoreBlockNineEarly(/*forget_waiting=*/false); }},
        {"a stale received side block behind the tip", [&] {
             CBlockIndex* stale{m_build.AddHeader(m_best[5])};
             m_build.Receive(*stale);
         }},
    };
    // Each state adds to the one before; a broken invariant would stop the program here.
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        change();
        chainman().CheckBlockIndex();
    }
}

TEST_F(CheckBlockIndexTest, BrokenStatesStopTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"descendant of a failed block without the failed bit", [&] { m_side[1]->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID); }},
        {"failed best header", [&] { m_best[10]->nStatus |= BLOCK_FAILED_VALID; }},
        {"data without a transaction count", [&] { m_best[9]->nStatus |= BLOCK_HAVE_DATA; }},
        {"chain count that does not add up", [&] { m_best[5]->m_chain_tx_count += 1; }},
        {"eligible tip missing from the candidates", [&] { chainstate().setBlockIndexCandidates.clear(); }},
        {"stale block left among the candidates", [&] { chainstate().setBlockIndexCandidates.insert(m_best[2]); }},
        {"child stored before its parent but not waiting", [&] { StoreBlockNineEarly(/*forget_waiting=*/true); }},
        {"missing skip pointer", [&] { m_best[6]->pskip = nullptr; }},
        {"entry without a parent off the best-header chain", [&] { m_side[1]->pprev = nullptr; }},
    };
    for (const auto& [name, breakage] : cases) {
        EXPECT_DEATH(
            {
                breakage();
                chainman().CheckBlockIndex();
            },
            "")
            << name;
    }
}

TEST_F(CheckBlockIndexTest, RunsAfterHeaderAcceptanceOnlyWhenEnabled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The header goes through ProcessNewBlockHeaders, which runs the check after accepting it.
    EXPECT_DEATH(
        {
            m_side[1]->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);
            m_chain.IndexHeader(m_chain.MakeBlock(m_best[10]));
        },
        "");

    TestChain unchecked{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.check_block_index = 0; }};
    BlockIndexBuilder build{unchecked};
    CBlockIndex* failed{build.AddHeader(unchecked.Genesis())};
    CBlockIndex* child{build.AddHeader(failed)};
    failed->nStatus |= BLOCK_FAILED_VALID;
    unchecked.IndexHeader(unchecked.MakeBlock(child));
    unchecked.chainman().CheckBlockIndex();
}

TEST(CheckBlockIndex, ReindexWithOnlyGenesisAndNoChainPasses)
{
    TestChain chain;
    {
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(nullptr);
    }
    chain.chainman().CheckBlockIndex();

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            BlockIndexBuilder{chain}.AddHeader(chain.Genesis());
            chain.chainman().CheckBlockIndex();
        },
        "");
}

/**
 * A snapshot at block 5 of a ten-header chain: genesis received, 1-4 headers only, the base with the
 * snapshot's chain count but no data, 6-8 received on top of it and the snapshot chain's tip at 8.
 * The historical chain state sits at genesis with the base as its target.
 */
TEST(CheckBlockIndex, SnapshotBaseWithoutAncestorsDataPasses)
{
    TestChain chain;
    BlockIndexBuilder build{chain};
    CBlockIndex* genesis{chain.Genesis()};
    CBlockIndex* base{build.AddHeaders(genesis, 5)};
    CBlockIndex* tip{nullptr};
    {
        std::lock_guard lock{cs_main};
        ChainstateManager& chainman{chain.chainman()};
        base->m_chain_tx_count = 1'000;
        Chainstate& historical{chainman.CurrentChainstate()};
        historical.SetTargetBlock(base);
        chainman.m_chainstates.push_back(std::make_unique<Chainstate>(nullptr, chainman.m_blockman, chainman, base->GetBlockHash()));
        Chainstate& snapshot{*chainman.m_chainstates.back()};
        snapshot.m_assumeutxo = Assumeutxo::UNVALIDATED;
        snapshot.m_chain.SetTipIndex(base);
        snapshot.setBlockIndexCandidates.insert(base);
        ASSERT_EQ(&chainman.CurrentChainstate(), &snapshot);
    }
    tip = build.AddReceived(base, 3);
    build.Connect(*tip);
    build.AddHeaders(tip, 2);
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(tip->m_chain_tx_count, 1'003u);
        EXPECT_EQ(chain.chainman().m_best_header->nHeight, 10);
    }
    chain.chainman().CheckBlockIndex();
}

} // namespace
