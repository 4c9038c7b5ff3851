// The IPFS commitment block rules (through ContextualCheckBlock) and burn rules (through ConnectBlock).
#include <ipfsrules.h>

#include <coins.h>
#include <test/util/commitment_payloads.h>
#include <test/util/connect_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace commitment_test;

namespace {

// coinbase holds output scripts for the coinbase transaction, and txs follow it in the block.
struct BlockCase {
    const char* name;
    std::vector<CScript> coinbase;
    std::vector<CMutableTransaction> txs;
    /** Empty: the block passes. */
    std::string reason;
};

/** Each case as a block at height 1 of a chain with `params`, through ContextualCheckBlock. */
void ExpectBlockRules(std::unique_ptr<const CChainParams> params, const std::vector<BlockCase>& cases)
{
    TestChain chain{std::move(params)};
    const CBlockIndex* parent{chain.Genesis()};
    for (const BlockCase& c : cases) {
        // Every case is built on genesis, so the cases do not depend on each other and the block
        // height is 1 throughout. Activation heights in the tests below are chosen around that
        // number.
        const ContextualOutcome outcome{RunContextual(chain, BlockWith(chain, parent, c.coinbase, c.txs), parent)};
        EXPECT_EQ(outcome.passed, c.reason.empty()) << c.name;
        EXPECT_EQ(outcome.reason, c.reason) << c.name;
        if (!c.reason.empty()) {
            EXPECT_EQ(outcome.result, BlockValidationResult::BLOCK_CONSENSUS) << c.name;
            EXPECT_EQ(outcome.debug, "bad ipfs commitment") << c.name;
        }
    }
}

// Must stay above ANCHOR_TXID, which is computed from it during initialization in order of
// definition.
const CMutableTransaction ANCHOR{TxWithOutputs(0, {CScript() << OP_TRUE})};
const uint256 ANCHOR_TXID{ANCHOR.GetHash().ToUint256()};
// The id of a transaction that no case puts in a block, for commitments whose anchor cannot be
// found.
const uint256 OTHER_TXID{TxWithOutputs(9, {}).GetHash().ToUint256()};

Bytes Zlt1Bytes(size_t size) { return Tagged("zlt1", size); }

} // namespace

TEST(IPFSCommitmentRules, ShippedParameters)
{
    // Without the encrypted flag the payload is faulty in itself, apart from the question whether
    // zlt3 is active yet.
    const CScript zlt3_faulty{Zlt3(/*flags=*/0)};
    // With these parameters a malformed zlt1 is ignored, but a single valid one needs its anchor.
    // Two valid ones pass even though the second names a transaction the block lacks. Malformed
    // zlt2 and zlt3 payloads report their own fault, and only well-formed ones are called
    // premature. The last two cases fix the order in which faults are reported: zlt2 in the
    // coinbase, then zlt3 in the other transactions, then the zlt1 anchor.
    ExpectBlockRules(CChainParams::RegTest({}), {
        {"zlt1 naming the second transaction", {Zlt1(ANCHOR_TXID)}, {ANCHOR}, ""},
        {"zlt1 without its anchor", {Zlt1(ANCHOR_TXID)}, {}, "ipfs-commit-anchor-missing"},
        {"69-byte zlt1 is tolerated", {OpReturn(Zlt1Bytes(69))}, {}, ""},
        {"two valid zlt1 payloads", {Zlt1(ANCHOR_TXID), Zlt1(OTHER_TXID)}, {ANCHOR}, ""},
        {"valid zlt2", {Zlt2(ANCHOR_TXID)}, {ANCHOR}, "ipfs-commit-v2-premature"},
        {"77-byte zlt2", {OpReturn(Tagged("zlt2", 77))}, {}, "ipfs-commit-too-small"},
        {"valid zlt3 outside the coinbase", {}, {TxWithOutputs(1, {Zlt3()})}, "ipfs-commit-v3-premature"},
        {"faulty zlt3 outside the coinbase", {}, {TxWithOutputs(1, {zlt3_faulty})}, "ipfs-commit-not-encrypted"},
        {"zlt3 in the coinbase is not examined", {Zlt3(), zlt3_faulty}, {}, ""},
        {"zlt1 and zlt2 outside the coinbase are not examined", {}, {TxWithOutputs(1, {Zlt2(OTHER_TXID), OpReturn(Zlt1Bytes(69))})}, ""},
        {"premature zlt2 before a zlt3 fault", {Zlt2(ANCHOR_TXID)}, {TxWithOutputs(1, {zlt3_faulty})}, "ipfs-commit-v2-premature"},
        {"zlt3 fault before a missing zlt1 anchor", {Zlt1(OTHER_TXID)}, {TxWithOutputs(1, {zlt3_faulty})}, "ipfs-commit-not-encrypted"},
    });

    const auto params{CChainParams::RegTest({})};
    // Starts with a value so that the check below proves the call overwrites it.
    std::string reason{"stale"};
    EXPECT_FALSE(CheckIPFSCommitmentRules(CBlock{}, 1, params->consensus, reason));
    EXPECT_EQ(reason, "bad-block-empty");
}

TEST(IPFSCommitmentRules, ActivatedParameters)
{
    // A faulty zlt1 payload counts from IPFSCommitEnforceHeight while zlt2 is still premature.
    ExpectBlockRules(ChangedRegTest([](CChainParams& p) { p.consensus.IPFSCommitEnforceHeight = 1; }), {
        {"69-byte zlt1", {OpReturn(Zlt1Bytes(69))}, {}, "ipfs-commit-too-small"},
        {"zlt1 with no CID", {Zlt1(ANCHOR_TXID, Bytes(34, 0x01))}, {}, "ipfs-commit-bad-cid"},
        {"valid zlt1", {Zlt1(ANCHOR_TXID)}, {ANCHOR}, ""},
    });
    // The block is at height 1, one below the enforcement height, so the short payload is still
    // tolerated.
    ExpectBlockRules(ChangedRegTest([](CChainParams& p) { p.consensus.IPFSCommitEnforceHeight = 2; }), {
        {"69-byte zlt1 a block early", {OpReturn(Zlt1Bytes(69))}, {}, ""},
    });

    std::vector<CMutableTransaction> many_zlt3;
    // Numbering starts at 1 because ANCHOR was built with 0; the transactions must differ from it
    // and from each other.
    for (uint32_t i{1}; i <= 20; ++i) many_zlt3.push_back(TxWithOutputs(i, {Zlt3()}));
    // Once zlt2 is active, the zlt1 tag alone is enough to count as mixing: 4 bytes are refused,
    // while the 3 bytes of zlt are no tag and pass. Order in the coinbase does not matter. A
    // coinbase with only zlt1 is no longer checked for an anchor. The limit of one zlt3 holds for
    // each transaction and not for the block, so twenty carriers pass, with the anchor placed
    // last.
    ExpectBlockRules(ChangedRegTest([](CChainParams& p) { p.consensus.IPFSCommitV2Height = 1; }), {
        {"zlt2 with a 10-byte zlt1 payload", {Zlt2(ANCHOR_TXID), OpReturn(Zlt1Bytes(10))}, {ANCHOR}, "ipfs-commit-mixed-variants"},
        {"zlt2 with the bare zlt1 tag", {OpReturn(Zlt1Bytes(4)), Zlt2(ANCHOR_TXID)}, {ANCHOR}, "ipfs-commit-mixed-variants"},
        {"zlt2 with a 3-byte payload", {Zlt2(ANCHOR_TXID), OpReturn(Bytes{'z', 'l', 't'})}, {ANCHOR}, ""},
        {"zlt2 without its anchor", {Zlt2(ANCHOR_TXID)}, {}, "ipfs-commit-anchor-missing"},
        {"zlt2 naming a transaction not in the block", {Zlt2(OTHER_TXID)}, {ANCHOR}, "ipfs-commit-anchor-missing"},
        {"77-byte zlt2", {OpReturn(Tagged("zlt2", 77))}, {}, "ipfs-commit-too-small"},
        {"only zlt1, no anchor check", {Zlt1(OTHER_TXID), OpReturn(Zlt1Bytes(69))}, {}, ""},
        {"faulty zlt3", {}, {TxWithOutputs(1, {Zlt3(IPFS_FLAG_ENCRYPTED | 0x10)})}, "ipfs-commit-reserved-flag"},
        {"two zlt3 payloads in one transaction", {}, {TxWithOutputs(1, {Zlt3(), Zlt3()})}, "ipfs-commit-duplicate-pertx"},
        {"many transactions with one zlt3 each", {Zlt2(ANCHOR_TXID)}, [&] { auto txs{many_zlt3}; txs.push_back(ANCHOR); return txs; }(), ""},
    });
}

namespace {

// An output that can never be spent, so its whole value counts as burnt.
CTxOut Burn(CAmount value) { return {value, CScript() << OP_RETURN}; }

} // namespace

TEST(IPFSCommitmentBurns, Zlt1AnchorBurnsPerByteOfTheCid)
{
    // Both settings are in force from height 0, hence for the connected blocks. The cases need
    // 34,000 because the CID has 34 bytes at 1000 each.
    ConnectedCommitmentChain f{[](CChainParams& p) {
        p.consensus.IPFSCommitEnforceHeight = 0;
        p.consensus.IPFSCommitBurnPerByte = 1000;
    }};
    CScript long_script;
    // One byte over the script size limit of 10,000, which makes the output unspendable without an
    // OP_RETURN. Its value of 1 lifts 33,999 to exactly 34,000.
    long_script.assign(10001, OP_TRUE);
    struct Case {
        const char* name;
        std::vector<CTxOut> outputs;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"exactly 34,000 in two OP_RETURN outputs", {Burn(30000), Burn(4000)}, ""},
        {"33,999", {Burn(33999)}, "ipfs-commit-anchor-underpaid"},
        {"spendable value does not count", {Burn(33999), CTxOut{1, CScript() << OP_TRUE}}, "ipfs-commit-anchor-underpaid"},
        {"a 10,001-byte script counts as burnt", {Burn(33999), CTxOut{1, long_script}}, ""},
    };
    for (size_t i{0}; i < cases.size(); ++i) {
        // The anchor keeps 49 of the 50 coins of its input, so nearly a whole coin goes to fees.
        // The underpaid cases fail all the same, which shows that this rule counts burnt outputs
        // and not the fee.
        const CMutableTransaction anchor{f.Spend(i, 49 * COIN, cases[i].outputs)};
        EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt1(anchor.GetHash().ToUint256())}, {anchor}), cases[i].reason) << cases[i].name;
    }
    // The anchor must be in the block; the coinbase never is one.
    const CMutableTransaction absent{f.Spend(0, 49 * COIN, {Burn(34000)})};
    EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt1(absent.GetHash().ToUint256())}, {}), "ipfs-commit-anchor-missing");
}

TEST(IPFSCommitmentBurns, Zlt2AnchorAndZlt3TransactionsPayAFeePerByte)
{
    ConnectedCommitmentChain f{[](CChainParams& p) {
        p.consensus.IPFSCommitV2Height = 0;
        p.consensus.IPFSCommitV2BurnPerByte = 10;
    }};
    // Carries no value and so does not change the fee, which is the input minus all outputs.
    const CTxOut zlt3{0, Zlt3()};
    // 36-byte encrypted CID: 360 zlettins.
    EXPECT_EQ(f.Connect("bad ipfs commitment", {}, {f.Spend(0, 50 * COIN - 360, {zlt3})}), "");
    // One below the 360 that 36 bytes cost at 10 each. Coin 0 is still found although the passing
    // block before also spent it, so the calls do not build on each other.
    EXPECT_EQ(f.Connect("bad ipfs commitment", {}, {f.Spend(0, 50 * COIN - 359, {zlt3})}), "ipfs-commit-pertx-underpaid");

    const CMutableTransaction parent{f.Spend(1, 50 * COIN - 1000)};
    // The child pays 1000, well above 360, so the amount is not the cause. Its input is created by
    // the parent in the same block, and the rule does not find such a coin when it works out the
    // fee.
    CMutableTransaction child{TestChain::SpendAnyoneCanSpend(COutPoint{parent.GetHash(), 0}, 50 * COIN - 2000)};
    child.vout.push_back(zlt3);
    EXPECT_EQ(f.Connect("bad ipfs commitment", {}, {parent, child}), "ipfs-commit-pertx-input-missing");

    // Has no zlt3 output, so only the anchor rule can refuse it. Here the anchor pays through its
    // fee, unlike a zlt1 anchor, which has to burn.
    const CMutableTransaction underpaying_anchor{f.Spend(2, 50 * COIN - 359)};
    EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt2(underpaying_anchor.GetHash().ToUint256())}, {underpaying_anchor}), "ipfs-commit-anchor-underpaid");
    const CMutableTransaction paying_anchor{f.Spend(2, 50 * COIN - 360)};
    EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt2(paying_anchor.GetHash().ToUint256())}, {paying_anchor}), "");
    CMutableTransaction unknown_coin{paying_anchor};
    // Points at an output that does not exist. The hash is taken after this change, so the
    // commitment names the altered transaction and the anchor itself is found.
    unknown_coin.vin[0].prevout.n = 7;
    EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt2(unknown_coin.GetHash().ToUint256())}, {unknown_coin}), "ipfs-commit-anchor-input-missing");

    // One transaction as zlt2 anchor and zlt3 carrier: each rule weighs the whole fee on its own.
    const CMutableTransaction both{f.Spend(3, 50 * COIN - 360, {zlt3})};
    EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt2(both.GetHash().ToUint256())}, {both}), "");
    const CMutableTransaction both_short{f.Spend(3, 50 * COIN - 359, {zlt3})};
    // At 359 both rules are broken, and the anchor rule is the one reported.
    EXPECT_EQ(f.Connect("bad ipfs commitment", {Zlt2(both_short.GetHash().ToUint256())}, {both_short}), "ipfs-commit-anchor-underpaid");
}
