// The iso1 payload, its block rule (through ContextualCheckBlock) and its fee rule (through ConnectBlock).
#include <iso1commit.h>

#include <coins.h>
#include <test/util/commitment_payloads.h>
#include <test/util/connect_fixture.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace commitment_test;

TEST(ISO1Payload, BuildAndParseBack)
{
    const Bytes script{BuildISO1CommitScript(1, 0x02, Cid34())};
    // OP_RETURN, one push-length byte and a 40-byte payload make 42. The payload is four tag
    // bytes, the type, the flags and a 34-byte CID.
    ASSERT_EQ(script.size(), 42U);
    EXPECT_EQ(ToHexText(Bytes(script.begin(), script.begin() + 8)), "6a2869736f310102");
    EXPECT_EQ(Bytes(script.begin() + 8, script.end()), Cid34());
    // The parser takes the payload alone, so the OP_RETURN and the length byte are skipped.
    const std::optional<ISO1Commitment> parsed{ParseISO1Payload(Bytes(script.begin() + 2, script.end()))};
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->message_type, 1);
    EXPECT_EQ(parsed->flags, 0x02);
    EXPECT_EQ(parsed->cid, Cid34());
    // Past 75 bytes the push needs OP_PUSHDATA1.
    const Bytes long_script{BuildISO1CommitScript(4, 0, Bytes(70, 0))};
    // 6 + 70 = 76 bytes, one more than a direct push can hold. The first 4c is the opcode, the
    // second is the length 76.
    EXPECT_EQ(ToHexText(Bytes(long_script.begin(), long_script.begin() + 3)), "6a4c4c");
}

namespace {

/** A transaction with each of the outputs, its reason from ParseISO1Commitment. */
std::string ParseReason(const std::vector<CScript>& outputs)
{
    std::string reason;
    // The return value is dropped, so an empty reason stands both for a valid payload and for a
    // transaction without one. The cases below use it for both.
    ParseISO1Commitment(CTransaction{TxWithOutputs(1, outputs)}, reason);
    return reason;
}

Bytes Payload(size_t size, unsigned char type, unsigned char flags)
{
    Bytes payload{'i', 's', 'o', '1', type, flags};
    const Bytes cid{Cid34()};
    payload.insert(payload.end(), cid.begin(), cid.end());
    // Cuts or zero-pads to the wanted size. Header and CID take 40 bytes, so 39 loses the last CID
    // byte and 51 gains eleven zeros.
    payload.resize(size, 0x00);
    return payload;
}

} // namespace

TEST(ISO1Payload, LayoutAndTransactionFaults)
{
    // With the 6-byte header this makes 46 bytes, inside the accepted range of 40 to 50. The flags
    // therefore decide the outcome: with 0x02 the field must be a CID, with 0x01 it need not be.
    const Bytes no_cid(40, 0x33);
    struct Case {
        const char* name;
        std::vector<CScript> outputs;
        std::string reason;
    };
    // Outputs are judged in order and the first fault decides. A second tagged output is a
    // duplicate even when it is malformed itself, while a malformed first output is reported
    // before the second one counts.
    const std::vector<Case> cases{
        {"valid, 40 bytes", {OpReturn(Payload(40, 1, 0x02))}, ""},
        {"39 bytes", {OpReturn(Payload(39, 1, 0x02))}, "iso1-malformed"},
        {"51 bytes", {OpReturn(Payload(51, 1, 0x01))}, "iso1-malformed"},
        {"50 bytes, encrypted", {OpReturn(Payload(50, 4, 0x01))}, ""},
        {"type 0", {OpReturn(Payload(40, 0, 0x02))}, "iso1-malformed"},
        {"type 5", {OpReturn(Payload(40, 5, 0x02))}, "iso1-malformed"},
        {"flags 0x10", {OpReturn(Payload(40, 1, 0x10))}, "iso1-malformed"},
        {"encrypted field that is no CID", {Iso1(1, 0x01, no_cid)}, ""},
        {"final field that is no CID", {Iso1(1, 0x02, no_cid)}, "iso1-malformed"},
        {"valid then malformed", {Iso1(), Iso1(0)}, "iso1-dup-in-tx"},
        {"malformed then valid", {Iso1(0), Iso1()}, "iso1-malformed"},
        {"three tag bytes", {OpReturn(Bytes{'i', 's', 'o'})}, ""},
        {"tag in a second push", {CScript() << OP_RETURN << Bytes{1} << Payload(40, 1, 0x02)}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseReason(c.outputs), c.reason) << c.name;
}

namespace {

// Every case is built on genesis, so each block stands at height 1 whatever its place in the list.
// An empty reason means that the block must pass.
void ExpectIso1Blocks(std::unique_ptr<const CChainParams> params, const std::vector<std::pair<std::vector<CMutableTransaction>, std::string>>& cases,
                      const std::vector<CScript>& coinbase = {})
{
    TestChain chain{std::move(params)};
    const CBlockIndex* parent{chain.Genesis()};
    for (const auto& [txs, reason] : cases) {
        const ContextualOutcome outcome{RunContextual(chain, BlockWith(chain, parent, coinbase, txs), parent)};
        EXPECT_EQ(outcome.reason, reason);
        EXPECT_EQ(outcome.passed, reason.empty()) << reason;
        if (!reason.empty()) {
            EXPECT_EQ(outcome.debug, "bad iso20022 commitment");
        }
    }
}

std::string Invalid(const CMutableTransaction& tx, const std::string& reason) { return "iso1-invalid (tx=" + tx.GetHash().ToString() + "): " + reason; }

} // namespace

TEST(ISO1BlockRules, OnePayloadPerBlockFromTheActivationHeight)
{
    const CMutableTransaction first{TxWithOutputs(1, {Iso1()})};
    const CMutableTransaction second{TxWithOutputs(2, {Iso1(2)})};
    const CMutableTransaction malformed{TxWithOutputs(3, {Iso1(5)})};
    const CMutableTransaction dup{TxWithOutputs(4, {Iso1(), OpReturn(Payload(39, 1, 0))})};
    // As shipped nothing is refused.
    ExpectIso1Blocks(CChainParams::RegTest({}), {{{first, second}, ""}, {{malformed}, ""}});

    // A factory rather than one object, because each chain takes ownership of the parameters it is
    // given.
    const auto activated{[] { return ChangedRegTest([](CChainParams& p) { p.consensus.IPFSCommitV2Height = 1; }); }};
    // Height 1 is the activation height itself, so the boundary is included. A malformed payload
    // is reported ahead of the per-block count: {first, malformed} fails for the fault of its
    // second transaction, not for holding two payloads.
    ExpectIso1Blocks(activated(), {
                                      {{first}, ""},
                                      {{malformed}, Invalid(malformed, "iso1-malformed")},
                                      {{dup}, Invalid(dup, "iso1-dup-in-tx")},
                                      {{first, second}, "iso1-multiple-per-block"},
                                      {{first, malformed}, Invalid(malformed, "iso1-malformed")},
                                  });
    // The coinbase is examined like any transaction.
    ExpectIso1Blocks(activated(), {{{first}, "iso1-multiple-per-block"}, {{}, ""}}, {Iso1()});
    TestChain chain{activated()};
    // The block is kept in a variable because the expected message names its coinbase txid.
    const CBlock block{BlockWith(chain, chain.Genesis(), {Iso1(0)})};
    EXPECT_EQ(RunContextual(chain, block, chain.Genesis()).reason, "iso1-invalid (tx=" + block.vtx[0]->GetHash().ToString() + "): iso1-malformed");
}

TEST(ISO1FeeRule, TheIso1TransactionPaysPerByteOfItsCid)
{
    // Activation at height 0 puts the rule in force for every block connected here. At 100 per
    // byte, the 34-byte CID requires a fee of 3400.
    ConnectedCommitmentChain f{[](CChainParams& p) {
        p.consensus.IPFSCommitV2Height = 0;
        p.consensus.ISO1FeePerByte = 100;
    }};
    const std::string debug{"bad iso20022 commitment"};
    // The commitment output has value zero, so adding it leaves the fee at 50 COIN less the first
    // output.
    const CTxOut iso1{0, Iso1()};
    EXPECT_EQ(f.Connect(debug, {}, {f.Spend(0, 50 * COIN - 3400, {iso1})}), "");
    EXPECT_EQ(f.Connect(debug, {}, {f.Spend(0, 50 * COIN - 3399, {iso1})}), "iso1-fee-too-low (actual=3399, required=3400)");
    // Only the first iso1 transaction is weighed.
    EXPECT_EQ(f.Connect(debug, {}, {f.Spend(0, 50 * COIN - 3400, {iso1}), f.Spend(1, 50 * COIN, {iso1})}), "");
    // A coinbase spends no earlier output, so there is no input value from which to work out a
    // fee.
    EXPECT_EQ(f.Connect(debug, {Iso1()}, {}), "iso1-anchor-input-not-found");

    // The child pays 1 COIN, far more than 3400, and is still refused: its input is created by the
    // parent in the same block, where the fee rule's lookup does not find it.
    const CMutableTransaction parent{f.Spend(1, 49 * COIN)};
    CMutableTransaction child{TestChain::SpendAnyoneCanSpend(COutPoint{parent.GetHash(), 0}, 48 * COIN)};
    child.vout.push_back(iso1);
    EXPECT_EQ(f.Connect(debug, {}, {parent, child}), "iso1-anchor-input-not-found");
}
