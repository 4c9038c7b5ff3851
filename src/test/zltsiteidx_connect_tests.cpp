/*
 * Checks how connecting and disconnecting blocks affects the on-disk site index. SiteIndexChain
 * prepares a regtest chain with five spendable coins and opens the index, which is global state,
 * for the length of one test. The tests build blocks from Anchor and Block, connect them through
 * the fixture, and then look at single records through GetZltSiteDB or compare complete dumps
 * taken with Raw. The dumps show when nothing at all was written, including the height the index
 * has reached.
 */
#include <zltsiteidx.h>

#include <coins.h>
#include <dbwrapper.h>
#include <hash.h>
#include <sitemetrics.h>
#include <test/script/raw_signer.h>
#include <test/script/script_test_util.h>
#include <test/util/commitment_payloads.h>
#include <test/util/connect_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace commitment_test;

/**
 * A chain whose block 102 gave key A three P2WPKH coins and key B two (9 ZLT each); the site index
 * is then opened on a temporary directory and closed again with the fixture.
 */
struct SiteIndexChain {
    static constexpr CAmount COIN_VALUE{9 * COIN};
    // Declared before the fixture, so it is already collecting while the chain is built.
    LogCapture log;
    RawSigner key_a{0x21};
    RawSigner key_b{0x22};
    ConnectFixture fixture;
    // The destructor closes the index before the members are destroyed, so the directory is still
    // there while the database is open.
    TempDir index_dir;
    // The outputs of the block at height 102: indexes 0 to 2 belong to key A, 3 and 4 to key B.
    std::vector<COutPoint> coins;

    explicit SiteIndexChain(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : fixture{std::move(params), {}}
    {
        // Block 1 pays its coinbase to key A. The 100 blocks after it let that coinbase mature, so
        // it can be spent in block 102.
        const CBlock funding{fixture.Advance(1, PayToWitnessKeyHash(key_a.PubKey()))[0]};
        fixture.Advance(100);
        std::vector<CTxOut> outputs(3, CTxOut{COIN_VALUE, PayToWitnessKeyHash(key_a.PubKey())});
        // Keeps the three outputs for key A and appends two for key B. The five take 45 of the 50
        // coins, and the rest is left as the fee.
        outputs.resize(5, CTxOut{COIN_VALUE, PayToWitnessKeyHash(key_b.PubKey())});
        const CMutableTransaction fan_out{TestChain::SpendP2wpkh(key_a, {CoinbaseOutput(funding)}, 50 * COIN, outputs)};
        Require(fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {fan_out})));
        for (uint32_t i = 0; i < 5; ++i) coins.emplace_back(fan_out.GetHash(), i);
        // Opened after the funding blocks, so the first block a test connects, at height 103, is
        // the first one the index sees.
        OpenZltSiteIndex(index_dir.path());
    }
    ~SiteIndexChain() { CloseZltSiteIndexForTesting(); }

    // A function of its own because ASSERT_TRUE needs a function returning void, which a
    // constructor is not. A failure leaves this helper and is recorded, but does not stop the
    // caller.
    static void Require(const BlockValidationState& state) { ASSERT_TRUE(state.IsValid()) << state.ToString(); }
    // The hash of the public key, the same 20 bytes as in the key's P2WPKH script; the index files
    // its records under it.
    static uint160 OwnerOf(const RawSigner& key) { return Hash160(key.PubKey()); }
    // Has to follow the order in which the constructor lays out the coins.
    const RawSigner& KeyOf(size_t coin) const { return coin < 3 ? key_a : key_b; }

    /** Spends coin n to an anyone-can-spend output and zero-value outputs with the scripts. */
    CMutableTransaction Anchor(size_t n, const std::vector<CScript>& scripts = {}) const
    {
        // Leaves a hundredth of a coin as the fee.
        std::vector<CTxOut> outputs{CTxOut{COIN_VALUE - COIN / 100, TestChain::AnyoneCanSpendScript()}};
        for (const CScript& script : scripts) outputs.emplace_back(0, script);
        return TestChain::SpendP2wpkh(KeyOf(n), {coins[n]}, COIN_VALUE, outputs);
    }

    /** The tip's next block with `txs`, its coinbase paying `value` and carrying the scripts. */
    CBlock Block(const std::vector<CMutableTransaction>& txs, const std::vector<CScript>& coinbase_scripts = {}, CAmount value = 50 * COIN)
    {
        CBlock block{BlockWith(fixture.chain, fixture.tip, coinbase_scripts, txs)};
        // Transactions in a block are immutable, so the coinbase is copied, changed and put back.
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout[0].nValue = value;
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        // Comes last, because changing the coinbase after the grinding would invalidate the work
        // done for the block.
        fixture.chain.Grind(block);
        return block;
    }

    /** Every entry of the index as stored, read while it is closed. */
    std::map<std::string, std::string> Raw()
    {
        // LevelDB lets a database be opened once at a time, so the index is closed for the reading
        // and opened again afterwards. A pointer taken from GetZltSiteDB before this call must not
        // be used after it.
        CloseZltSiteIndexForTesting();
        std::map<std::string, std::string> entries{RawEntries(index_dir.path() / "zltsiteidx")};
        OpenZltSiteIndex(index_dir.path());
        return entries;
    }
};

} // namespace

TEST(SiteIndexConnect, OnlyABlockThatConnectsReachesTheIndex)
{
    // The metrics are global to the process, so values left by other tests are cleared first.
    metrics::ResetAll();
    SiteIndexChain c;
    const uint160 owner{SiteIndexChain::OwnerOf(c.key_a)};
    // The baseline for the comparison below, taken from the index as it was just opened.
    const std::map<std::string, std::string> empty{c.Raw()};
    const CMutableTransaction site{c.Anchor(0, {OpReturn(Tagged("zltS", 38))})};

    // A block failing after its share was prepared: its records, height and log lines are dropped.
    CCoinsViewCache scratch{&c.fixture.view};
    // The coinbase claims 51 coins, more than the 50 of the subsidy and the fee of 0.01 together.
    // A scratch view takes the coin changes, so the fixture's own view can connect a block at this
    // height later.
    const BlockValidationState overpaid{c.fixture.Connect(c.Block({site}, {Zlt1(TaggedHash(9))}, 51 * COIN), false, &scratch)};
    EXPECT_EQ(overpaid.GetRejectReason(), "bad-cb-amount");

    const CMutableTransaction zlt1_anchor{c.Anchor(3)};
    // The coinbase commitment names the second anchor by its id. That transaction carries no
    // script of its own, and its record is filed under key B, which signed its input.
    const CBlock block{c.Block({site, zlt1_anchor}, {Zlt1(zlt1_anchor.GetHash().ToUint256())})};
    {
        // The validity test works on the chainstate, so the coins still held in the fixture's view
        // have to be written down to it first.
        c.fixture.view.FlushToBase();
        std::lock_guard lock{cs_main};
        const BlockValidationState tested{TestBlockValidity(c.fixture.chain.chainstate(), block, /*check_pow=*/true, /*check_merkle_root=*/true)};
        ASSERT_TRUE(tested.IsValid()) << tested.ToString();
    }
    // With the index closed a connected block is never indexed.
    CloseZltSiteIndexForTesting();
    // Another throwaway view, as the same block is connected for real further down.
    CCoinsViewCache unindexed{&c.fixture.view};
    SiteIndexChain::Require(c.fixture.Connect(block, false, &unindexed));
    OpenZltSiteIndex(c.index_dir.path());
    // One comparison for three cases: the block that failed, the one merely tested and the one
    // connected while the index was closed.
    EXPECT_EQ(c.Raw(), empty);
    EXPECT_EQ(c.log.Count("[ZltSiteIdx] zlt1"), 0U);

    // The same block again, this time with the index open.
    SiteIndexChain::Require(c.fixture.Connect(block));
    ASSERT_TRUE(GetZltSiteDB()->Get(owner));
    EXPECT_EQ(GetZltSiteDB()->Get(owner)->txid, site.GetHash().ToUint256());
    // The setup ended at height 102.
    EXPECT_EQ(GetZltSiteDB()->Get(owner)->height, 103);
    EXPECT_EQ(GetZltSiteDB()->GetBuiltThrough(), 103);
    EXPECT_EQ(metrics::GetLastBlockIndexed(), 103);
    EXPECT_EQ(GetZltSiteDB()->Get(SiteIndexChain::OwnerOf(c.key_b))->txid, zlt1_anchor.GetHash().ToUint256());
    EXPECT_EQ(c.log.Count("[ZltSiteIdx] zlt1"), 0U) << "the dropped block's line never written";

    // An anchor spending an output of the same block has no owner yet: the parent's view lacks the coin.
    const CMutableTransaction parent{TestChain::SpendP2wpkh(c.key_a, {c.coins[1]}, SiteIndexChain::COIN_VALUE,
                                                            {CTxOut{SiteIndexChain::COIN_VALUE - COIN / 100, PayToWitnessKeyHash(c.key_a.PubKey())}})};
    // Spends the first output of the parent in the same block and carries the script itself. Its
    // input belongs to key A, so a record would replace the one from height 103.
    const CMutableTransaction child{TestChain::SpendP2wpkh(c.key_a, {COutPoint{parent.GetHash(), 0}}, SiteIndexChain::COIN_VALUE - COIN / 100,
                                                           {CTxOut{0, OpReturn(Tagged("zltP", 38))}})};
    SiteIndexChain::Require(c.fixture.Connect(c.Block({parent, child}, {}, 50 * COIN)));
    EXPECT_EQ(GetZltSiteDB()->Get(owner)->txid, site.GetHash().ToUint256());
    // The block counts as indexed although it added no record.
    EXPECT_EQ(GetZltSiteDB()->GetBuiltThrough(), 104);
}

TEST(SiteIndexConnect, FailedIndexWriteIsAFatalErrorOfTheConnection)
{
    SiteIndexChain c;
    const std::map<std::string, std::string> before{c.Raw()};
    // Installed after the dump above, since that closes and reopens the database. It throws as
    // soon as a batch is about to be handled, standing in for a failing disk.
    GetZltSiteDB()->SetBatchObserverForTesting([](const CDBBatch&) { throw dbwrapper_error{"injected index write failure"}; });
    BlockValidationState state;
    EXPECT_NO_THROW(state = c.fixture.Connect(c.Block({c.Anchor(0, {OpReturn(Tagged("zltS", 38))})})));
    // An error, not an invalid block: the failure says nothing about the block itself.
    EXPECT_TRUE(state.IsError());
    // Guards the access to the last message below.
    ASSERT_FALSE(c.fixture.chain.notifications().FatalErrors().empty());
    EXPECT_NE(c.fixture.chain.notifications().FatalErrors().back().find("injected index write failure"), std::string::npos);
    // The failed batch left nothing behind, neither a record nor a new height.
    EXPECT_EQ(c.Raw(), before);
}

TEST(SiteIndexConnect, EncryptedCommitmentsUnderActivatedRules)
{
    // Activation at height 0 puts the blocks of this chain under the newer commitment rules.
    SiteIndexChain c{ChangedRegTest([](CChainParams& p) { p.consensus.IPFSCommitV2Height = 0; })};
    const CMutableTransaction zlt2_anchor{c.Anchor(0)};
    // Carries its commitment in an output of its own, while the first anchor is named by the
    // coinbase. The two ways end in different variants.
    const CMutableTransaction zlt3_carrier{c.Anchor(3, {Zlt3()})};
    SiteIndexChain::Require(c.fixture.Connect(c.Block({zlt2_anchor, zlt3_carrier}, {Zlt2(zlt2_anchor.GetHash().ToUint256())})));
    const auto a{GetZltSiteDB()->Get(SiteIndexChain::OwnerOf(c.key_a))};
    const auto b{GetZltSiteDB()->Get(SiteIndexChain::OwnerOf(c.key_b))};
    // Both lookups are dereferenced below, so the test stops here if either record is missing.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->variant, ZLT_SITE_COINBASE_ENCRYPTED);
    EXPECT_EQ(a->txid, zlt2_anchor.GetHash().ToUint256());
    EXPECT_EQ(a->pad_id, PAD_ID);
    EXPECT_EQ(b->variant, ZLT_SITE_TX_ENCRYPTED);
    EXPECT_EQ(b->txid, zlt3_carrier.GetHash().ToUint256());
    EXPECT_EQ(b->cid, Encrypted36());
}

// Records are not undone with their block, and a later block replaces one only if its height
// allows it.
TEST(SiteIndexConnect, DisconnectionAndReorganisationLeaveRecordsInPlace)
{
    SiteIndexChain c;
    const uint160 owner{SiteIndexChain::OwnerOf(c.key_a)};
    // An empty block at 103 puts the anchor at 104, so that the new branch can offer one at a
    // lower height.
    const CBlock plain{c.Block({})};
    SiteIndexChain::Require(c.fixture.Connect(plain));
    const CMutableTransaction stale{c.Anchor(0, {OpReturn(Tagged("zltS", 38))})};
    const CBlock anchored{c.Block({stale})};
    SiteIndexChain::Require(c.fixture.Connect(anchored));
    const std::map<std::string, std::string> indexed{c.Raw()};

    // Blocks are taken off from the tip downwards. The dumps are equal after each step, so the
    // recorded height stays at 104 as well.
    ASSERT_EQ(c.fixture.DisconnectTip(anchored), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(c.Raw(), indexed);
    ASSERT_EQ(c.fixture.DisconnectTip(plain), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(c.Raw(), indexed);

    // The new branch's anchor at height 103 does not replace the stale one from height 104.
    const CMutableTransaction fresh{c.Anchor(1, {OpReturn(Tagged("zltP", 38))})};
    SiteIndexChain::Require(c.fixture.Connect(c.Block({fresh})));
    // The new anchor has the same owner but height 103, lower than the stored 104, so the stale
    // record is kept.
    EXPECT_EQ(GetZltSiteDB()->Get(owner)->txid, stale.GetHash().ToUint256());
    EXPECT_EQ(GetZltSiteDB()->Get(owner)->height, 104);
    // The height reached follows the last connected block, even downwards: it goes from 104 to 103
    // while the record keeps 104.
    EXPECT_EQ(GetZltSiteDB()->GetBuiltThrough(), 103);

    // The rebuild stub says so and changes nothing.
    const std::map<std::string, std::string> after_reorg{c.Raw()};
    GetZltSiteDB()->RebuildFromChain(c.fixture.chain.chainstate());
    EXPECT_EQ(c.log.Count("[ZltSiteIdx] RebuildFromChain is a stub"), 1U);
    EXPECT_EQ(c.Raw(), after_reorg);
}
