#include <validation.h>

#include <coins.h>
#include <consensus/merkle.h>
#include <test/util/connect_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>


TEST(ConnectBlock, GenesisOnlySetsTheBestBlock)
{
    ConnectFixture fixture;
    EXPECT_EQ(fixture.view.GetBestBlock(), fixture.chain.params().genesis.GetHash());
    EXPECT_FALSE(fixture.view.HaveCoin(CoinbaseOutput(fixture.chain.params().genesis)));
}

TEST(ConnectBlock, CoinbaseMayClaimFeesAndSubsidyButNotOneZlettinMore)
{
    LogCapture log;
    ConnectFixture fixture;
    const std::vector<CBlock> matured{fixture.Advance(101)};
    EXPECT_EQ(log.Count("Enabling script verification at block #1 ("), 1U);
    EXPECT_EQ(log.Count("assumevalid=0 (always verify)."), 1U);
    EXPECT_NE(fixture.tip->nStatus & BLOCK_HAVE_UNDO, 0U);
    EXPECT_EQ(fixture.tip->nStatus & BLOCK_VALID_MASK, BLOCK_VALID_SCRIPTS);

    // A spend paying 1 ZLT fee, and a second one spending its output in the same block.
    const CMutableTransaction first{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(matured[0]), 49 * COIN)};
    const CMutableTransaction second{TestChain::SpendAnyoneCanSpend(COutPoint{first.GetHash(), 0}, 48 * COIN)};
    const CAmount limit{50 * COIN + 2 * COIN};
    CCoinsViewCache scratch{&fixture.view};
    const BlockValidationState overpaid{fixture.Connect(fixture.BlockPaying(limit + 1, {first, second}), /*just_check=*/false, &scratch)};
    EXPECT_EQ(overpaid.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(overpaid.GetRejectReason(), "bad-cb-amount");
    EXPECT_EQ(overpaid.GetDebugMessage(), "coinbase pays too much (actual=" + std::to_string(limit + 1) + " vs limit=" + std::to_string(limit) + ")");

    const CBlock exact{fixture.BlockPaying(limit, {first, second})};
    EXPECT_TRUE(fixture.Connect(exact).IsValid());
    EXPECT_FALSE(fixture.view.HaveCoin(CoinbaseOutput(matured[0])));
    EXPECT_TRUE(fixture.view.HaveCoin(COutPoint{second.GetHash(), 0}));
    EXPECT_EQ(fixture.view.GetBestBlock(), exact.GetHash());

    // Disconnecting it restores the coin set and the best block.
    std::lock_guard lock{cs_main};
    EXPECT_EQ(fixture.chain.chainstate().DisconnectBlock(exact, fixture.tip, fixture.view), DisconnectResult::DISCONNECT_OK);
    EXPECT_TRUE(fixture.view.HaveCoin(CoinbaseOutput(matured[0])));
    EXPECT_FALSE(fixture.view.HaveCoin(COutPoint{first.GetHash(), 0}));
    EXPECT_EQ(fixture.view.GetBestBlock(), matured.back().GetHash());
}

TEST(ConnectBlock, MissingInputsAndJustCheckWritesNothing)
{
    ConnectFixture fixture;
    fixture.Advance(1);
    const CMutableTransaction orphan{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(9)), 0}, COIN)};
    const BlockValidationState missing{fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {orphan}))};
    EXPECT_EQ(missing.GetRejectReason(), "bad-txns-inputs-missingorspent");
    EXPECT_EQ(missing.GetDebugMessage(), "CheckTxInputs: inputs missing/spent in transaction " + CTransaction{orphan}.GetHash().ToString());

    ConnectFixture checked;
    const CBlock block{checked.chain.MakeBlock(checked.tip)};
    const uint256 best_before{checked.view.GetBestBlock()};
    EXPECT_TRUE(checked.Connect(block, /*just_check=*/true).IsValid());
    EXPECT_EQ(checked.view.GetBestBlock(), best_before);
    EXPECT_EQ(checked.chain.Lookup(block.GetHash())->nStatus & BLOCK_HAVE_UNDO, 0U);
}

TEST(ConnectBlock, MutatedBlockIsAFatalErrorNotAnInvalidBlock)
{
    ConnectFixture fixture;
    CBlock block{fixture.chain.MakeBlock(fixture.tip)};
    CBlockIndex* entry{fixture.chain.IndexHeader(block)};
    block.vtx.push_back(block.vtx[0]);
    BlockValidationState state;
    std::lock_guard lock{cs_main};
    EXPECT_FALSE(fixture.chain.chainstate().ConnectBlock(block, state, entry, fixture.view));
    EXPECT_TRUE(state.IsError());
    ASSERT_EQ(fixture.chain.notifications().FatalErrors().size(), 1U);
    EXPECT_EQ(fixture.chain.notifications().FatalErrors()[0], "Corrupt block found indicating potential hardware failure.");
}

namespace {
/**
 * Passes the check-time rules, refuses the chosen fee rule (the IPFS one also when an input's coin is
 * not in the view) and records the calls and the commits of its prepared updates.
 */
class FakeNetworkRules : public NetworkBlockRules
{
public:
    bool refuse_ipfs{false};
    bool refuse_iso1{false};
    /** Non-empty: Commit throws it. */
    std::string commit_failure;
    mutable std::vector<std::string> calls;

    bool CheckIPFSCommitmentRules(const CBlock&, int, const Consensus::Params&, std::string&) const override { return true; }
    bool CheckISO1BlockRules(const CBlock&, int, const Consensus::Params&, std::string&) const override { return true; }
    bool CheckIPFSCommitmentBurns(const CBlock& block, int, const CChainParams&, const CCoinsViewCache& view, std::string& reason) const override
    {
        calls.push_back("ipfs");
        bool inputs_found{true};
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            for (const CTxIn& in : block.vtx[i]->vin) inputs_found &= view.HaveCoin(in.prevout);
        }
        if (refuse_ipfs || !inputs_found) reason = "ipfs-commit-anchor-input-missing";
        return reason.empty();
    }
    bool CheckISO1FeeRule(const CBlock&, int, const CChainParams&, const CCoinsViewCache&, std::string& reason) const override
    {
        calls.push_back("iso1");
        if (refuse_iso1) reason = "iso1-anchor-input-not-found";
        return !refuse_iso1;
    }
    std::unique_ptr<PreparedBlockUpdates> PrepareBlockUpdates(const CBlock& block, int height, int64_t, const CCoinsViewCache&,
                                                              const AncestorTest& is_ancestor) const override
    {
        calls.push_back("prepare");
        EXPECT_TRUE(is_ancestor(block.hashPrevBlock));
        EXPECT_FALSE(is_ancestor(block.GetHash())) << "the block itself is not its ancestor";
        EXPECT_FALSE(is_ancestor(TaggedHash(3)));
        return std::make_unique<Updates>(*this, height);
    }

    std::vector<int> committed_heights;

private:
    struct Updates : PreparedBlockUpdates {
        const FakeNetworkRules& rules;
        int height;
        Updates(const FakeNetworkRules& r, int h) : rules{r}, height{h} {}
        void Commit() override
        {
            if (!rules.commit_failure.empty()) throw std::runtime_error{rules.commit_failure};
            const_cast<FakeNetworkRules&>(rules).committed_heights.push_back(height);
        }
    };
};
} // namespace

TEST(ConnectBlock, NetworkFeeRulesRefuseBeforeAnyTransaction)
{
    LogCapture log;
    FakeNetworkRules rules;
    ConnectFixture fixture{[&rules](ChainstateManager::Options& options) { options.network_block_rules = &rules; }};
    rules.refuse_ipfs = rules.refuse_iso1 = true;
    const CBlock block{fixture.chain.MakeBlock(fixture.tip)};
    const BlockValidationState ipfs{fixture.Connect(block)};
    EXPECT_EQ(ipfs.GetRejectReason(), "ipfs-commit-anchor-input-missing");
    EXPECT_EQ(ipfs.GetDebugMessage(), "bad ipfs commitment");
    EXPECT_EQ(log.Count("ConnectBlock(): ipfs-commit-anchor-input-missing"), 1U);
    EXPECT_FALSE(fixture.view.HaveCoin(CoinbaseOutput(block)));

    rules.refuse_ipfs = false;
    const BlockValidationState iso1{fixture.Connect(block)};
    EXPECT_EQ(iso1.GetRejectReason(), "iso1-anchor-input-not-found");
    EXPECT_EQ(iso1.GetDebugMessage(), "bad iso20022 commitment");
    rules.refuse_iso1 = false;
    EXPECT_TRUE(fixture.Connect(block).IsValid());
}

TEST(ConnectBlock, FeeRulesSeeTheParentsCoinsAndUpdatesCommitOnlyWithTheBlock)
{
    LogCapture log;
    FakeNetworkRules rules;
    ConnectFixture fixture{[&rules](ChainstateManager::Options& options) {
                               options.network_block_rules = &rules;
                               options.script_check_threads = 2;
                           },
                           {}, /*with_registry=*/true};
    const std::vector<CBlock> matured{fixture.Advance(101)};
    ASSERT_EQ(rules.committed_heights.size(), 101U);
    rules.calls.clear();
    const std::map<std::string, std::string> registry_before{fixture.registry->Raw()};

    // The rules run before any transaction: an input created in the same block is not in their view.
    const CMutableTransaction first{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(matured[0]), 49 * COIN)};
    const CMutableTransaction second{TestChain::SpendAnyoneCanSpend(COutPoint{first.GetHash(), 0}, 48 * COIN)};
    const BlockValidationState anchor{fixture.Connect(fixture.BlockPaying(52 * COIN, {first, second}))};
    EXPECT_EQ(anchor.GetRejectReason(), "ipfs-commit-anchor-input-missing");
    EXPECT_EQ(log.Count("ConnectBlock(): ipfs-commit-anchor-input-missing"), 1U);
    EXPECT_EQ(rules.calls, std::vector<std::string>{"ipfs"});

    // A block that fails a later rule leaves every store as it was.
    rules.calls.clear();
    CCoinsViewCache scratch{&fixture.view};
    const BlockValidationState overpaid{fixture.Connect(fixture.BlockPaying(51 * COIN + 1, {first}), false, &scratch)};
    EXPECT_EQ(overpaid.GetRejectReason(), "bad-cb-amount");
    EXPECT_EQ(rules.calls, (std::vector<std::string>{"ipfs", "iso1", "prepare"}));
    EXPECT_EQ(rules.committed_heights.size(), 101U);
    EXPECT_EQ(fixture.registry->Raw(), registry_before);

    const CBlock exact{fixture.BlockPaying(51 * COIN, {first})};
    ASSERT_TRUE(fixture.Connect(exact).IsValid());
    EXPECT_EQ(rules.committed_heights.back(), 102);
    EXPECT_EQ(fixture.registry->GetBestBlock(), exact.GetHash());

    // With fJustCheck nothing is prepared.
    rules.calls.clear();
    EXPECT_TRUE(fixture.Connect(fixture.chain.MakeBlock(fixture.tip), /*just_check=*/true).IsValid());
    EXPECT_EQ(rules.calls, (std::vector<std::string>{"ipfs", "iso1"}));

    // A store that fails while the updates are written stops the node; the block is not called invalid.
    rules.commit_failure = "site index write failed";
    const BlockValidationState failed{fixture.Connect(fixture.chain.MakeBlock(fixture.tip))};
    EXPECT_TRUE(failed.IsError());
    ASSERT_FALSE(fixture.chain.notifications().FatalErrors().empty());
    EXPECT_EQ(fixture.chain.notifications().FatalErrors().back(), "System error while connecting block: site index write failed");
}
