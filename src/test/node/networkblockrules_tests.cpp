// The chain-state manager's default network rules object.
#include <node/networkblockrules.h>

#include <coins.h>
#include <test/util/commitment_payloads.h>
#include <test/util/connect_fixture.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

using namespace commitment_test;

// Checks which rules object a chain-state manager carries and what difference it makes. The first
// test runs contextual checks on a block over genesis whose transaction has a Zlt3 output: the
// default object refuses it, while a manager whose option is null lets it pass. The second test
// calls PrepareBlockUpdates directly, expects a null result, then connects the same block through
// the fixture.
TEST(NetworkBlockRulesImpl, IsTheManagersDefaultAndNullOnlyWhenATestAsks)
{
    const std::vector<CMutableTransaction> zlt3_tx{TxWithOutputs(1, {Zlt3()})};

    TestChain defaulted;
    EXPECT_NE(dynamic_cast<const node::NetworkBlockRulesImpl*>(defaulted.chainman().GetNetworkBlockRules()), nullptr);
    const ContextualOutcome refused{RunContextual(defaulted, BlockWith(defaulted, defaulted.Genesis(), {}, zlt3_tx), defaulted.Genesis())};
    EXPECT_FALSE(refused.passed);
    EXPECT_EQ(refused.reason, "ipfs-commit-v3-premature");
    EXPECT_EQ(refused.debug, "bad ipfs commitment");

    // The hook has to assign null itself, since an option left alone gives the default object, as
    // the first chain shows.
    TestChain without{CChainParams::RegTestOptions{}, [](ChainstateManager::Options& options) { options.network_block_rules = nullptr; }};
    EXPECT_TRUE(RunContextual(without, BlockWith(without, without.Genesis(), {}, zlt3_tx), without.Genesis()).passed);
}

TEST(NetworkBlockRulesImpl, NoStoreOpenMeansNothingToUpdate)
{
    ConnectFixture fixture;
    const CBlock block{fixture.chain.MakeBlock(fixture.tip)};
    const CCoinsViewCache view{&fixture.view};
    EXPECT_EQ(node::NetworkBlockRulesImpl{}.PrepareBlockUpdates(block, 1, 0, view, [](const uint256&) { return true; }), nullptr);
    // Block connection commits that as nothing, with the default object in place.
    ASSERT_TRUE(fixture.Connect(block).IsValid());
    EXPECT_EQ(fixture.tip->GetBlockHash(), block.GetHash());
}
