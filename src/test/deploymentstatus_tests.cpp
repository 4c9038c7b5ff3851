/*
 * Checks DeploymentActiveAfter, which answers for the block that would follow a given entry, on
 * regtest parameters with chosen activation heights. A null entry means that the next block is the
 * first one, at height 0.
 */
#include <deploymentstatus.h>

#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(DeploymentActiveAfter, TheBlockAfterTheEntryMustReachTheHeight)
{
    struct Case {
        int witness_height;
        std::optional<int> prev_height;
        bool active;
    };
    // With height 5, an entry at 4 is enough because the next block is at 5, while an entry at 3
    // gives 4 and is too low.
    const Case cases[]{
        {5, 3, false}, {5, 4, true}, {5, 10, true}, {5, std::nullopt, false}, {0, std::nullopt, true}, {1, 0, true}, {1, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto params{CChainParams::RegTest(RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, c.witness_height}}))};
        CBlockIndex prev;
        if (c.prev_height) prev.nHeight = *c.prev_height;
        const CBlockIndex* entry{c.prev_height ? &prev : nullptr};
        EXPECT_EQ(DeploymentActiveAfter(entry, params->consensus, Consensus::DEPLOYMENT_SEGWIT), c.active)
            << "witness height " << c.witness_height << ", previous height " << (c.prev_height ? *c.prev_height : -1);
    }
}

TEST(DeploymentActiveAfter, EachDeploymentHasItsOwnHeight)
{
    const auto params{CChainParams::RegTest(RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 3}, {Consensus::DEPLOYMENT_TAPROOT, 8}}))};
    CBlockIndex prev;
    // The next block is at 5, which reaches 3 but not 8.
    prev.nHeight = 4;
    EXPECT_TRUE(DeploymentActiveAfter(&prev, params->consensus, Consensus::DEPLOYMENT_SEGWIT));
    EXPECT_FALSE(DeploymentActiveAfter(&prev, params->consensus, Consensus::DEPLOYMENT_TAPROOT));
}

} // namespace
