/*
 * Exercises block subsidy, script flags and the undoing of connected blocks on small regtest
 * chains. The disconnect tests share a fixture that applies two blocks to a coins view laid over
 * the chain state's tip, stores undo data for the second one and then disconnects it. A test
 * changes either the stored undo data or the view between those two steps, and the result code,
 * the log and the remaining coins show how the disconnect took it. The last test calls the
 * restoring step for a single coin directly.
 */
#include <validation.h>

#include <coins.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <vector>

TEST(GetBlockSubsidy, HalvesAndEndsWithoutShiftingPastSixtyFour)
{
    const auto params{CChainParams::RegTest({})};
    const Consensus::Params& consensus{params->consensus};
    const int interval{consensus.subsidyHalvingInterval};
    EXPECT_EQ(GetBlockSubsidy(0, consensus), 50 * COIN);
    EXPECT_EQ(GetBlockSubsidy(interval - 1, consensus), 50 * COIN);
    EXPECT_EQ(GetBlockSubsidy(interval, consensus), 25 * COIN);
    // 50 COIN is 5,000,000,000 units; halved 32 times that is 1.16, cut to 1, and one more halving
    // gives 0.
    EXPECT_EQ(GetBlockSubsidy(32 * interval, consensus), 1);
    EXPECT_EQ(GetBlockSubsidy(33 * interval, consensus), 0);
    // Shifting a 64-bit value by 64 or more bits is undefined in C++, so these two heights need an
    // explicit cut-off instead of a plain shift.
    EXPECT_EQ(GetBlockSubsidy(64 * interval, consensus), 0);
    EXPECT_EQ(GetBlockSubsidy(100 * interval, consensus), 0);
}

TEST(GetBlockScriptFlags, RulesJoinAtTheirHeightsAndExceptionsReplaceTheBase)
{
    TestChain chain{RegTestWithHeights({{Consensus::DEPLOYMENT_KEP66, 2}, {Consensus::DEPLOYMENT_KEP65, 3}, {Consensus::DEPLOYMENT_CSV, 4},
                                        {Consensus::DEPLOYMENT_SEGWIT, 5}})};
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 5)};
    const script_verify_flags base{0x20801};
    const script_verify_flags expected[]{base,
                                         base | SCRIPT_VERIFY_DERSIG,
                                         base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY,
                                         base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY,
                                         base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                             SCRIPT_VERIFY_NULLDUMMY};
    // blocks[0] is the block at height 1, so expected[i] belongs to height i + 1, which is also
    // what a failure prints.
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(GetBlockScriptFlags(*chain.Lookup(blocks[i].GetHash()), chain.chainman()), expected[i]) << i + 1;
    }

    // The parameters are copied into a mutable object because the exception is keyed by the hash
    // of a block that has to exist first.
    auto params{std::make_unique<CChainParams>(*CChainParams::RegTest({}))};
    params->consensus.scriptFlagExceptions[blocks[0].GetHash()] = 0;
    TestChain excepted{std::move(params)};
    const CBlockIndex* first{excepted.IndexHeader(blocks[0])};
    // The four height-based rules already hold at height 1 under the default regtest heights, so
    // the exception removes the base flags and nothing else.
    EXPECT_EQ(GetBlockScriptFlags(*first, excepted.chainman()),
              SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_NULLDUMMY);
}

namespace {
/** Applies the block's transactions to the view as connection does, returning its undo data. */
CBlockUndo ApplyBlock(const CBlock& block, int height, CCoinsViewCache& view)
{
    // Undo data has one entry per transaction except the coinbase, so vtxundo[i] belongs to vtx[i
    // + 1]. The coinbase spends no coins, and its scratch entry is dropped.
    CBlockUndo undo;
    for (const CTransactionRef& tx : block.vtx) {
        CTxUndo scratch;
        UpdateCoins(*tx, view, tx->IsCoinBase() ? scratch : undo.vtxundo.emplace_back(), height);
    }
    // UpdateCoins works on one transaction at a time, so the view is moved to the new block by
    // hand.
    view.SetBestBlockHash(block.GetHash());
    return undo;
}

/** Two blocks: the first pays an anyone-can-spend coinbase, the second spends it and adds an OP_RETURN and an oversized output. */
struct DisconnectFixture {
    TestChain chain;
    CBlock first;
    CBlock second;
    CBlockIndex* second_index{nullptr};
    // Built on the chain's coins tip, so it must stay declared after `chain`.
    CCoinsViewCache view{&chain.chainstate().CoinsTip()};

    DisconnectFixture()
    {
        first = chain.MakeBlock(chain.Genesis());
        CBlockIndex* first_index{chain.IndexHeader(first)};
        // The spend becomes vtx[1] of the second block, after its coinbase. Output 0 is the one
        // spendable coin; outputs 1 and 2 cannot be spent.
        CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(COutPoint{first.vtx[0]->GetHash(), 0}, 40 * COIN)};
        spend.vout.emplace_back(0, CScript() << OP_RETURN);
        CScript oversized;
        // One byte over the 10,000-byte script limit, which makes the output unspendable.
        oversized.assign(10'001, OP_NOP);
        spend.vout.emplace_back(1, oversized);
        second = chain.MakeBlock(first_index, {spend});
        second_index = chain.IndexHeader(second);
        view.SetBestBlockHash(chain.Genesis()->GetBlockHash());
        // The second block stays unapplied here, so that a test can connect it with undo data of
        // its choice.
        ApplyBlock(first, 1, view);
    }

    /** Connects the second block and stores `undo` (its own undo data when null) as its undo record. */
    void ConnectSecond(const CBlockUndo* undo = nullptr)
    {
        // The block is applied to the view even when other undo data gets stored; the view is then
        // right and just the record on disk is wrong.
        const CBlockUndo own{ApplyBlock(second, 2, view)};
        chain.StoreBlock(second, *second_index);
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(chain.chainman().m_blockman.WriteBlockUndo(undo ? *undo : own, state, *second_index)) << state.ToString();
    }

    DisconnectResult Disconnect()
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().DisconnectBlock(second, second_index, view);
    }

    COutPoint SpentCoin() const { return {first.vtx[0]->GetHash(), 0}; }
    COutPoint CreatedCoin() const { return {second.vtx[1]->GetHash(), 0}; }
};
} // namespace

TEST(DisconnectBlock, RestoresTheSpentCoinsAndSkipsUnspendableOutputs)
{
    DisconnectFixture fixture;
    fixture.ConnectSecond();
    EXPECT_FALSE(fixture.view.HaveCoin(fixture.SpentCoin()));
    EXPECT_EQ(fixture.Disconnect(), DisconnectResult::DISCONNECT_OK);
    EXPECT_TRUE(fixture.view.HaveCoin(fixture.SpentCoin()));
    EXPECT_EQ(fixture.view.AccessCoin(fixture.SpentCoin()).nHeight, 1U);
    EXPECT_TRUE(fixture.view.AccessCoin(fixture.SpentCoin()).IsCoinBase());
    EXPECT_FALSE(fixture.view.HaveCoin(fixture.CreatedCoin()));
    EXPECT_EQ(fixture.view.GetBestBlock(), fixture.first.GetHash());
}

TEST(DisconnectBlock, UndoDataThatDoesNotFitFails)
{
    for (const int extra : {+1, -1}) {
        LogCapture log;
        DisconnectFixture fixture;
        CBlockUndo undo;
        // The second block has one transaction besides the coinbase, so one entry fits; this gives
        // 2 or 0.
        undo.vtxundo.resize(static_cast<size_t>(1 + extra));
        // With one coin, entry 0 matches the single input of the spend, which leaves the number of
        // entries as the mismatch.
        if (extra > 0) undo.vtxundo[0].vprevout.emplace_back(CTxOut{1, CScript()}, 1, false);
        fixture.ConnectSecond(&undo);
        EXPECT_EQ(fixture.Disconnect(), DisconnectResult::DISCONNECT_FAILED);
        EXPECT_EQ(log.Count("DisconnectBlock(): block and undo data inconsistent"), 1U);
        // The created coin and the best block are untouched, so the mismatch is found before the
        // view is changed.
        EXPECT_TRUE(fixture.view.HaveCoin(fixture.CreatedCoin()));
        EXPECT_EQ(fixture.view.GetBestBlock(), fixture.second.GetHash());
    }

    LogCapture log;
    DisconnectFixture wrong_size;
    CBlockUndo two_coins;
    two_coins.vtxundo.resize(1);
    // The number of entries is right this time, but the entry has two coins for a transaction with
    // one input.
    two_coins.vtxundo[0].vprevout.resize(2, Coin{CTxOut{1, CScript()}, 1, false});
    wrong_size.ConnectSecond(&two_coins);
    EXPECT_EQ(wrong_size.Disconnect(), DisconnectResult::DISCONNECT_FAILED);
    EXPECT_EQ(log.Count("DisconnectBlock(): transaction and undo data inconsistent"), 1U);

    DisconnectFixture unreadable;
    // Applied without storing undo data, so there is no record to read.
    ApplyBlock(unreadable.second, 2, unreadable.view);
    EXPECT_EQ(unreadable.Disconnect(), DisconnectResult::DISCONNECT_FAILED);
    EXPECT_EQ(log.Count("DisconnectBlock(): failure reading undo data"), 1U);
}

TEST(DisconnectBlock, MissingOutputOrPresentInputIsUnclean)
{
    DisconnectFixture missing;
    missing.ConnectSecond();
    // Removes the output that the disconnect expects to delete. The result is unclean, yet the
    // work goes on and the spent coin comes back.
    ASSERT_TRUE(missing.view.SpendOutput(missing.CreatedCoin()));
    EXPECT_EQ(missing.Disconnect(), DisconnectResult::DISCONNECT_UNCLEAN);
    EXPECT_TRUE(missing.view.HaveCoin(missing.SpentCoin()));

    DisconnectFixture present;
    present.ConnectSecond();
    // Puts a coin worth 7 where the spent one is about to return; the coin from the undo data
    // replaces it.
    present.view.InsertCoin(present.SpentCoin(), Coin{CTxOut{7, CScript()}, 1, true}, false);
    EXPECT_EQ(present.Disconnect(), DisconnectResult::DISCONNECT_UNCLEAN);
    EXPECT_EQ(present.view.AccessCoin(present.SpentCoin()).out.nValue, 50 * COIN);
}

TEST(ApplyTxInUndo, CoinWithoutHeightBorrowsItFromAnUnspentSibling)
{
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    const Txid txid{Txid::FromUint256(TaggedHash(5))};
    const CScript script{CScript() << OP_TRUE};
    // Height 0 stands for a coin whose height was not recorded. Without another output of the same
    // transaction in the view there is nowhere to take it from, and no coin is added.
    EXPECT_EQ(ApplyTxInUndo(Coin{CTxOut{1, script}, 0, false}, view, COutPoint{txid, 0}), DisconnectResult::DISCONNECT_FAILED);
    EXPECT_FALSE(view.HaveCoin(COutPoint{txid, 0}));

    // Output 1 of the same transaction supplies both height 7 and the coinbase mark, although the
    // restored coin was passed in with `false`.
    view.InsertCoin(COutPoint{txid, 1}, Coin{CTxOut{2, script}, 7, true}, false);
    EXPECT_EQ(ApplyTxInUndo(Coin{CTxOut{1, script}, 0, false}, view, COutPoint{txid, 0}), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(view.AccessCoin(COutPoint{txid, 0}).nHeight, 7U);
    EXPECT_TRUE(view.AccessCoin(COutPoint{txid, 0}).IsCoinBase());
}
