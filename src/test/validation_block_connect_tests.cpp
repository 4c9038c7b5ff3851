#include <validation.h>

#include <coins.h>
#include <consensus/merkle.h>
#include <test/util/connect_fixture.h>
#include <test/script/raw_signer.h>
#include <test/util/allocation_counter.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
    CCoinsViewCache checked{&fixture.view};
    EXPECT_TRUE(fixture.Connect(fixture.chain.MakeBlock(fixture.tip), /*just_check=*/true, &checked).IsValid());
    EXPECT_EQ(rules.calls, (std::vector<std::string>{"ipfs", "iso1"}));

    // A store that fails while the updates are written stops the node; the block is not called invalid.
    rules.commit_failure = "site index write failed";
    const BlockValidationState failed{fixture.Connect(fixture.chain.MakeBlock(fixture.tip))};
    EXPECT_TRUE(failed.IsError());
    ASSERT_FALSE(fixture.chain.notifications().FatalErrors().empty());
    EXPECT_EQ(fixture.chain.notifications().FatalErrors().back(), "System error while connecting block: site index write failed");
}

namespace {
/** A chain with five mature P2WPKH coins of one key (9.99 ZLT each, at height 102) and the fixture's view on its tip. */
struct SignedCoinsFixture : ConnectFixture {
    static constexpr CAmount COIN_VALUE{999 * COIN / 100};
    RawSigner signer;
    std::vector<COutPoint> coins;

    explicit SignedCoinsFixture(const TestChain::AdjustOptions& adjust = {}, const CChainParams::RegTestOptions& regtest = {})
        : ConnectFixture{adjust, regtest}
    {
        const CBlock funding{Advance(1, PayToWitnessKeyHash(signer.PubKey()))[0]};
        Advance(100);
        const CMutableTransaction fan_out{
            TestChain::SpendP2wpkh(signer, {CoinbaseOutput(funding)}, 50 * COIN, std::vector<CTxOut>(5, CTxOut{COIN_VALUE, PayToWitnessKeyHash(signer.PubKey())}))};
        const BlockValidationState state{Connect(chain.MakeBlock(tip, {fan_out}))};
        if (!state.IsValid()) throw std::runtime_error{state.ToString()};
        for (uint32_t i = 0; i < 5; ++i) coins.emplace_back(fan_out.GetHash(), i);
    }

    /** Spends the first `count` coins to one anyone-can-spend output. */
    CMutableTransaction Spend(size_t count) const
    {
        return TestChain::SpendP2wpkh(signer, {coins.begin(), coins.begin() + count}, COIN_VALUE, {CTxOut{COIN_VALUE * CAmount(count) - COIN / 100, TestChain::AnyoneCanSpendScript()}});
    }

    /** The block on the tip with `txs`, its coinbase given one more output. */
    CBlock BlockWithCoinbaseOutput(const std::vector<CMutableTransaction>& txs, const CTxOut& extra)
    {
        CBlock block{chain.MakeBlock(tip, txs)};
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.push_back(extra);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        chain.Grind(block);
        return block;
    }
};

/** The transaction with one bit of its first input's signature flipped (still a well-formed signature). */
CMutableTransaction WithBadSignature(CMutableTransaction tx)
{
    std::vector<unsigned char>& sig{tx.vin[0].scriptWitness.stack[0]};
    sig[3 + sig[3]] ^= 0x01;
    return tx;
}

CScript Checksigs(int count)
{
    CScript script;
    for (int i = 0; i < count; ++i) script << OP_CHECKSIG;
    return script;
}
} // namespace

TEST(ConnectBlock, SigopCostAndSequenceLocksAcrossTheBlock)
{
    SignedCoinsFixture fixture;
    // 19,999 legacy sigops in the coinbase cost 79,996; each P2WPKH input costs 1 more.
    CCoinsViewCache at_limit{&fixture.view};
    EXPECT_TRUE(fixture.Connect(fixture.BlockWithCoinbaseOutput({fixture.Spend(4)}, CTxOut{0, Checksigs(19'999)}), false, &at_limit).IsValid());
    CCoinsViewCache over{&fixture.view};
    const BlockValidationState too_many{fixture.Connect(fixture.BlockWithCoinbaseOutput({fixture.Spend(5)}, CTxOut{0, Checksigs(19'999)}), false, &over)};
    EXPECT_EQ(too_many.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(too_many.GetRejectReason(), "bad-blk-sigops");
    EXPECT_EQ(too_many.GetDebugMessage(), "too many sigops");

    // A relative lock of 100 blocks on a coin one block deep.
    CMutableTransaction locked{fixture.Spend(1)};
    locked.version = 2;
    locked.vin[0].nSequence = 100;
    CCoinsViewCache nonfinal_view{&fixture.view};
    const BlockValidationState nonfinal{fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {locked}), false, &nonfinal_view)};
    EXPECT_EQ(nonfinal.GetRejectReason(), "bad-txns-nonfinal");
    EXPECT_EQ(nonfinal.GetDebugMessage(), "contains a non-KEP68-final transaction " + CTransaction{locked}.GetHash().ToString());
}

TEST(ConnectBlock, WorkerScriptFailureUnlessAnEarlierFailureWins)
{
    SignedCoinsFixture fixture{[](ChainstateManager::Options& options) { options.script_check_threads = 3; }};
    const CMutableTransaction bad{WithBadSignature(fixture.Spend(1))};
    const CTransaction bad_tx{bad};
    CCoinsViewCache scripts_view{&fixture.view};
    const BlockValidationState failed{fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {bad}), false, &scripts_view)};
    EXPECT_EQ(failed.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(failed.GetRejectReason(), "block-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)");
    EXPECT_EQ(failed.GetDebugMessage(), "input 0 of " + bad_tx.GetHash().ToString() + " (wtxid " + bad_tx.GetWitnessHash().ToString() + "), spending " +
                                            bad.vin[0].prevout.hash.ToString() + ":0");

    CCoinsViewCache overpaid_view{&fixture.view};
    const BlockValidationState overpaid{fixture.Connect(fixture.BlockPaying(60 * COIN, {bad}), false, &overpaid_view)};
    EXPECT_EQ(overpaid.GetRejectReason(), "bad-cb-amount");
}

TEST(ConnectBlock, ScriptFailureAmongManyBatchesIsTheFirstInInputOrder)
{
    constexpr uint32_t SPENDS{150};
    constexpr CAmount VALUE{COIN / 16};
    struct Case {
        int workers;
        std::vector<uint32_t> bad;
    };
    // Of several failures the first in input order is certain only where one thread runs every check;
    // with workers any may be found first, so there a lone failure deep in the block must be named.
    for (const Case& c : {Case{0, {70, 120}}, Case{1, {70}}, Case{3, {70}}, Case{7, {70}}}) {
        SCOPED_TRACE(c.workers);
        SignedCoinsFixture fixture{[&](ChainstateManager::Options& options) { options.script_check_threads = c.workers; }};
        const CScript script{PayToWitnessKeyHash(fixture.signer.PubKey())};
        const CMutableTransaction fan_out{
            TestChain::SpendP2wpkh(fixture.signer, {fixture.coins[0]}, SignedCoinsFixture::COIN_VALUE, std::vector<CTxOut>(SPENDS, CTxOut{VALUE, script}))};
        ASSERT_TRUE(fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {fan_out})).IsValid());
        std::vector<CMutableTransaction> spends;
        for (uint32_t i = 0; i < SPENDS; ++i) {
            const CMutableTransaction spend{
                TestChain::SpendP2wpkh(fixture.signer, {COutPoint{fan_out.GetHash(), i}}, VALUE, {CTxOut{VALUE - 1'000, TestChain::AnyoneCanSpendScript()}})};
            spends.push_back(std::find(c.bad.begin(), c.bad.end(), i) == c.bad.end() ? spend : WithBadSignature(spend));
        }
        const CTransaction first_bad{spends[c.bad[0]]};
        CCoinsViewCache view{&fixture.view};
        const BlockValidationState failed{fixture.Connect(fixture.chain.MakeBlock(fixture.tip, spends), false, &view)};
        EXPECT_EQ(failed.GetRejectReason(), "block-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)");
        EXPECT_EQ(failed.GetDebugMessage(), "input 0 of " + first_bad.GetHash().ToString() + " (wtxid " + first_bad.GetWitnessHash().ToString() +
                                                "), spending " + fan_out.GetHash().ToString() + ":" + std::to_string(c.bad[0]));

        // Handed over in groups, the checks still lose to a failure found while the block is walked, as on the queue.
        CCoinsViewCache overpaid_view{&fixture.view};
        const BlockValidationState overpaid{fixture.Connect(fixture.BlockPaying(60 * COIN, spends), false, &overpaid_view)};
        EXPECT_EQ(overpaid.GetRejectReason(), c.workers == 0 ? failed.GetRejectReason() : "bad-cb-amount");
    }
}

TEST(ConnectBlock, LoneScriptCheckStaysWithTheCallingThread)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    SignedCoinsFixture fixture{[](ChainstateManager::Options& options) { options.script_check_threads = 3; }};
    const CBlock block{fixture.chain.MakeBlock(fixture.tip, {fixture.Spend(1)})};
    CBlockIndex* entry{fixture.chain.IndexHeader(block)};
    fixture.chain.StoreBlock(block, *entry);
    std::lock_guard lock{cs_main};
    CCoinsViewCache view{&fixture.view};
    BlockValidationState state;
    // A worker running the check would allocate (the script's stack) and fail.
    FailNextOtherThreadAllocation();
    EXPECT_TRUE(fixture.chain.chainstate().ConnectBlock(block, state, entry, view)) << state.ToString();
    EXPECT_TRUE(CancelOtherThreadAllocationFailure());
}

TEST(ConnectBlock, ScriptsCachedByACheckAreNotVerifiedAgain)
{
    SignedCoinsFixture fixture;
    const CBlock block{fixture.chain.MakeBlock(fixture.tip, {fixture.Spend(1)})};
    // The same coin under another key's script: verifying the spend again would fail.
    const RawSigner other{0x22};
    const auto forged_view{[&](CCoinsViewCache& view) {
        view.SpendOutput(fixture.coins[0]);
        view.InsertCoin(fixture.coins[0], Coin{CTxOut{SignedCoinsFixture::COIN_VALUE, PayToWitnessKeyHash(other.PubKey())}, 102, false}, false);
    }};
    CCoinsViewCache before_cache{&fixture.view};
    forged_view(before_cache);
    EXPECT_EQ(fixture.Connect(block, false, &before_cache).GetRejectReason().rfind("block-script-verify-flag-failed", 0), 0U);

    CCoinsViewCache checked{&fixture.view};
    EXPECT_TRUE(fixture.Connect(block, /*just_check=*/true, &checked).IsValid());
    const script_verify_flags flags{GetBlockScriptFlags(*fixture.chain.Lookup(block.GetHash()), fixture.chain.chainman())};
    EXPECT_TRUE(fixture.chain.chainman().m_validation_cache.m_script_execution_cache.contains(
        fixture.chain.chainman().m_validation_cache.ScriptExecutionCacheEntry(*block.vtx[1], flags), false));
    CCoinsViewCache cached{&fixture.view};
    forged_view(cached);
    const BlockValidationState hit{fixture.Connect(block, false, &cached)};
    EXPECT_TRUE(hit.IsValid()) << hit.ToString();
}

TEST(ConnectBlock, OutOfMemoryIsAFatalErrorNeverAnInvalidBlock)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    SignedCoinsFixture fixture;
    const CBlock block{fixture.chain.MakeBlock(fixture.tip, {fixture.Spend(2)})};
    CBlockIndex* entry{fixture.chain.IndexHeader(block)};
    fixture.chain.StoreBlock(block, *entry);
    // Fail each allocation of the call in turn until the call makes none that fails. The view holds
    // just the spent coins: the database below the fixture's view is not built to survive this.
    size_t fatal{0};
    std::lock_guard lock{cs_main};
    for (uint64_t n = 1;; ++n) {
        CCoinsViewCache view{&CoinsViewEmpty::Get()};
        view.SetBestBlockHash(fixture.tip->GetBlockHash());
        for (const CTxIn& in : block.vtx[1]->vin) view.InsertCoin(in.prevout, Coin{fixture.view.AccessCoin(in.prevout)}, false);
        BlockValidationState state;
        FailThreadAllocationAt(ThreadAllocationCount() + n);
        const bool connected{fixture.chain.chainstate().ConnectBlock(block, state, entry, view)};
        FailThreadAllocationAt(0);
        if (connected) break;
        ASSERT_TRUE(state.IsError()) << "allocation " << n << " turned into " << state.ToString();
        ++fatal;
    }
    EXPECT_GT(fatal, 10U);
    const std::vector<std::string> errors{fixture.chain.notifications().FatalErrors()};
    EXPECT_NE(std::find(errors.begin(), errors.end(), "System error while connecting block: std::bad_alloc"), errors.end());
}

TEST(ConnectBlock, OutOfMemoryOnAScriptWorkerIsAFatalError)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    SignedCoinsFixture fixture{[](ChainstateManager::Options& options) { options.script_check_threads = 3; }};
    const CBlock block{fixture.chain.MakeBlock(fixture.tip, {fixture.Spend(5)})};
    CBlockIndex* entry{fixture.chain.IndexHeader(block)};
    fixture.chain.StoreBlock(block, *entry);
    Chainstate& chainstate{fixture.chain.chainstate()};
    std::lock_guard lock{cs_main};
    // The caller may run every check itself before a worker wakes; then the block connects: try again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        CCoinsViewCache view{&fixture.view};
        BlockValidationState state;
        FailNextOtherThreadAllocation();
        const bool connected{chainstate.ConnectBlock(block, state, entry, view)};
        if (CancelOtherThreadAllocationFailure()) {
            ASSERT_TRUE(connected) << state.ToString();
            continue;
        }
        EXPECT_FALSE(connected);
        EXPECT_TRUE(state.IsError()) << "not an invalid block: " << state.ToString();
        const std::vector<std::string> errors{fixture.chain.notifications().FatalErrors()};
        EXPECT_EQ(errors, std::vector<std::string>{"System error while connecting block: std::bad_alloc"});
        return;
    }
    FAIL() << "no worker took a check";
}

TEST(ConnectBlock, DuplicateTransactionRuleAppliesOffTheKnownChain)
{
    struct Case {
        const char* what;
        int kep34_height;
        bool known_hash;
        bool applies;
    };
    const Case cases[]{
        {"no ancestor at the height", 1000, false, true},
        {"another block at the height", 0, false, true},
        {"the known block at the height", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNetworkRules rules;
        ConnectFixture fixture{ChangedRegTest([&c](CChainParams& params) {
                                   params.consensus.kep34Height = c.kep34_height;
                                   params.consensus.kep34Hash = c.known_hash ? params.genesis.GetHash() : TaggedHash(1);
                               }),
                               [&rules](ChainstateManager::Options& options) { options.network_block_rules = &rules; }};
        const CBlock earlier{fixture.Advance(2).back()};
        rules.calls.clear();
        // A block whose coinbase is the earlier, still unspent one.
        CBlock repeat{fixture.chain.MakeBlock(fixture.tip)};
        repeat.vtx[0] = earlier.vtx[0];
        fixture.chain.Grind(repeat);
        CCoinsViewCache view{&fixture.view};
        const BlockValidationState state{fixture.Connect(repeat, false, &view)};
        EXPECT_EQ(rules.calls, (std::vector<std::string>{"ipfs", "iso1", "prepare"}));
        if (c.applies) {
            EXPECT_EQ(state.GetRejectReason(), "bad-txns-KEP30");
            EXPECT_EQ(state.GetDebugMessage(), "tried to overwrite transaction");
            EXPECT_EQ(view.AccessCoin(CoinbaseOutput(earlier)).nHeight, 2U) << "the transaction loop did not run";
        } else {
            EXPECT_TRUE(state.IsValid()) << state.ToString();
            EXPECT_EQ(view.AccessCoin(CoinbaseOutput(earlier)).nHeight, 3U) << "a coinbase may overwrite";
        }
    }
}

TEST(ConnectBlock, DuplicateTransactionRuleReturnsAtItsRescanHeightOnTheKnownChain)
{
    // The block sits far above the short test chain on a three-entry index: the block, a parent standing
    // in for the fixture's tip, and the known block at kep34Height, one skip below the parent.
    struct Case {
        const char* what;
        int height;
        bool applies;
    };
    const Case cases[]{
        {"just below the rescan height", 1'983'701, false},
        {"at the rescan height", 1'983'702, true},
    };
    const uint256 known{TaggedHash(3)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int known_height{SkipHeight(c.height - 1)};
        ConnectFixture fixture{ChangedRegTest([&](CChainParams& params) {
                                   params.consensus.kep34Height = known_height;
                                   params.consensus.kep34Hash = known;
                                   // So that the repeated coinbase stays within the subsidy that far up.
                                   params.consensus.subsidyHalvingInterval = 10'000'000;
                               }),
                               TestChain::AdjustOptions{}};
        const CBlock earlier{fixture.Advance(2).back()};
        CBlock repeat{fixture.chain.MakeBlock(fixture.tip)};
        repeat.vtx[0] = earlier.vtx[0];
        fixture.chain.Grind(repeat);
        const uint256 repeat_hash{repeat.GetHash()};

        CBlockIndex known_entry;
        known_entry.nHeight = known_height;
        known_entry.phashBlock = &known;
        CBlockIndex parent;
        parent.nHeight = c.height - 1;
        parent.phashBlock = fixture.tip->phashBlock;
        parent.pskip = &known_entry;
        CBlockIndex entry;
        entry.nHeight = c.height;
        entry.pprev = &parent;
        entry.phashBlock = &repeat_hash;
        ASSERT_EQ(parent.GetAncestor(known_height), &known_entry);

        CCoinsViewCache view{&fixture.view};
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        const bool connected{fixture.chain.chainstate().ConnectBlock(repeat, state, &entry, view, /*fJustCheck=*/true)};
        if (c.applies) {
            EXPECT_FALSE(connected);
            EXPECT_EQ(state.GetRejectReason(), "bad-txns-KEP30");
            EXPECT_EQ(state.GetDebugMessage(), "tried to overwrite transaction");
            EXPECT_EQ(view.AccessCoin(CoinbaseOutput(earlier)).nHeight, 2U);
        } else {
            EXPECT_TRUE(connected) << state.ToString();
            EXPECT_EQ(view.AccessCoin(CoinbaseOutput(earlier)).nHeight, static_cast<uint32_t>(c.height)) << "a coinbase may overwrite";
        }
    }
}

TEST(ConnectBlock, ScriptCheckDecisionGivesEachReasonAndLogsOnlyChanges)
{
    // Main branch M1..M4 and a longer side branch S2..S5 off M1, mined once per block spacing.
    struct Blocks {
        std::vector<CBlock> main, side;
    };
    const auto params_with_spacing{[](int64_t spacing) {
        return ChangedRegTest([spacing](CChainParams& params) {
            params.consensus.powTargetSpacing = spacing;
            params.consensus.powTargetTimespan = spacing * 144;
        });
    }};
    const auto mine{[&](int64_t spacing) {
        TestChain miner{params_with_spacing(spacing)};
        Blocks blocks;
        blocks.main = miner.Extend(miner.Genesis(), 4);
        blocks.side = miner.Extend(miner.Lookup(blocks.main[0].GetHash()), 4);
        return blocks;
    }};
    struct Case {
        const char* what;
        int64_t spacing;
        std::function<uint256(const Blocks&)> assumed_valid;
        bool low_work;
        std::function<std::vector<CBlock>(const Blocks&)> headers;
        std::vector<std::string> reasons; // for M1, M2, ...; empty text: scripts skipped
    };
    const auto main_only{[](const Blocks& b) { return b.main; }};
    const Case cases[]{
        {"unknown hash", 600, [](const Blocks&) { return TaggedHash(5); }, false, main_only, {"assumevalid hash not in headers"}},
        {"below and above it", 600, [](const Blocks& b) { return b.main[0].GetHash(); }, false, main_only,
         {"block too recent relative to best header", "block height above assumevalid height"}},
        {"side branch hash", 600, [](const Blocks& b) { return b.side[1].GetHash(); }, false,
         [](const Blocks& b) {
             std::vector<CBlock> headers{b.main};
             headers.insert(headers.end(), b.side.begin(), b.side.begin() + 2);
             return headers;
         },
         {"block too recent relative to best header", "block not in assumevalid chain"}},
        {"best header on the side", 600, [](const Blocks& b) { return b.main[3].GetHash(); }, false,
         [](const Blocks& b) {
             std::vector<CBlock> headers{b.main};
             headers.insert(headers.end(), b.side.begin(), b.side.end());
             return headers;
         },
         {"block too recent relative to best header", "block not in best header chain"}},
        {"little work", 600, [](const Blocks& b) { return b.main[3].GetHash(); }, true, main_only, {"best header chainwork below minimumchainwork"}},
        {"two weeks exactly", 604'800, [](const Blocks& b) { return b.main[2].GetHash(); }, false,
         [](const Blocks& b) { return std::vector<CBlock>(b.main.begin(), b.main.begin() + 3); }, {"block too recent relative to best header"}},
        {"a second more", 1'209'601, [](const Blocks& b) { return b.main[1].GetHash(); }, false,
         [](const Blocks& b) { return std::vector<CBlock>(b.main.begin(), b.main.begin() + 2); }, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Blocks blocks{mine(c.spacing)};
        LogCapture log;
        ConnectFixture fixture{params_with_spacing(c.spacing), [&](ChainstateManager::Options& options) {
                                   options.assumed_valid_block = c.assumed_valid(blocks);
                                   if (c.low_work) options.minimum_chain_work = arith_uint256{1} << 200;
                               }};
        for (const CBlock& header : c.headers(blocks)) fixture.chain.IndexHeader(header);
        for (size_t i = 0; i < c.reasons.size(); ++i) {
            ASSERT_TRUE(fixture.Connect(blocks.main[i]).IsValid());
            const std::string at{"block #" + std::to_string(i + 1) + " (" + blocks.main[i].GetHash().ToString() + ")"};
            EXPECT_EQ(log.Count(c.reasons[i].empty() ? "Disabling script verification at " + at + "." :
                                                       "Enabling script verification at " + at + ": " + c.reasons[i] + "."),
                      1U);
        }
        EXPECT_EQ(log.Count("script verification at block #"), c.reasons.size()) << "one line per change";
    }
}

TEST(ConnectBlock, SkippedScriptsLetAFailingSpendConnect)
{
    const auto params{[] {
        return ChangedRegTest([](CChainParams& p) {
            p.consensus.powTargetSpacing = 1'209'601;
            p.consensus.powTargetTimespan = 1'209'601 * 144;
        });
    }};
    TestChain miner{params()};
    std::vector<CBlock> blocks{miner.Extend(miner.Genesis(), 102)};
    // The witness script does not match the program the output committed to.
    CMutableTransaction bad{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(blocks[0]), 49 * COIN)};
    bad.vin[0].scriptWitness.stack[0] = {OP_FALSE};
    blocks.push_back(miner.MakeBlock(miner.Lookup(blocks.back().GetHash()), {bad}));
    blocks.push_back(miner.MakeBlock(miner.IndexHeader(blocks.back())));

    LogCapture log;
    ConnectFixture fixture{params(), [&](ChainstateManager::Options& options) { options.assumed_valid_block = blocks.back().GetHash(); }};
    for (const CBlock& block : blocks) fixture.chain.IndexHeader(block);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) ASSERT_TRUE(fixture.Connect(blocks[i]).IsValid()) << i;
    EXPECT_FALSE(fixture.view.HaveCoin(CoinbaseOutput(blocks[0])));
    EXPECT_EQ(log.Count("Disabling script verification at block #1 ("), 1U);
    EXPECT_EQ(log.Count("script verification at block #"), 1U);
}

TEST(ConnectBlock, ScriptCheckLinesOnlyForAValidatedChainStateWithoutTarget)
{
    struct Case {
        const char* what;
        Assumeutxo kind;
        bool target;
        bool logs;
    };
    const Case cases[]{
        {"validated, no target", Assumeutxo::VALIDATED, false, true},
        {"historical: validated with a target block", Assumeutxo::VALIDATED, true, false},
        {"snapshot not yet validated", Assumeutxo::UNVALIDATED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ConnectFixture fixture;
        const CBlock block{fixture.chain.MakeBlock(fixture.tip)};
        CBlockIndex* entry{fixture.chain.IndexHeader(block)};
        fixture.chain.StoreBlock(block, *entry);
        // Held before the kind changes: a chain state with a target is never the manager's active one.
        Chainstate& chainstate{fixture.chain.chainstate()};
        chainstate.m_assumeutxo = c.kind;
        if (c.target) chainstate.m_target_blockhash = TaggedHash(7);
        {
            std::lock_guard lock{cs_main};
            BlockValidationState state;
            EXPECT_TRUE(chainstate.ConnectBlock(block, state, entry, fixture.view)) << state.ToString();
        }
        EXPECT_EQ(log.Count("Enabling script verification at block #1 ("), c.logs ? 1U : 0U);
        EXPECT_EQ(log.Count("script verification at block #"), c.logs ? 1U : 0U);
    }
}
