// The network's per-transaction block rules as the pool and block assembly apply them.
#include <coins.h>
#include <consensus/tx_verify.h>
#include <ipfscommit.h>
#include <ipfsrules.h>
#include <iso1commit.h>
#include <kernel/chainparams.h>
#include <policy/networkrules.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/commitment_payloads.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A null outpoint on the single input is what makes the transaction a coinbase. Otherwise it
// spends a made-up output, which the empty view used below does not hold.
CTransaction WithOutputScript(const CScript& script, bool coinbase = false)
{
    uint256 spent;
    *spent.begin() = 1;
    CMutableTransaction tx;
    tx.vin.emplace_back(coinbase ? COutPoint{} : COutPoint{Txid::FromUint256(spent), 0});
    tx.vout.emplace_back(0, script);
    return CTransaction{tx};
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(CheckNetworkTransactionRulesTest, Zlt3BeforeAndFromItsHeight)
{
    const auto params{CChainParams::RegTest({})};
    const Consensus::Params& consensus{params->consensus};
    // Height 1000 has to lie before activation, or the well-formed payload would not be premature.
    ASSERT_GT(consensus.IPFSCommitV2Height, 1000);
    struct Case {
        const char* name;
        CScript script;
        bool coinbase;
        bool passes;
        const char* token{""};
    };
    // The payload is parsed before the height counts, so a faulty zlt3 gives the parser's token
    // and a well-formed one is called premature. The passing rows show what the rule leaves alone,
    // such as a tag in the second push. The first literal is split because the \x escape would
    // otherwise swallow the digits after it. That row has to stay first, since cases[0] is used
    // again below.
    const std::vector<Case> cases{
        // A faulty payload gives its own token, as the block rule reports it.
        {"zlt3 with a flag byte", CScript() << OP_RETURN << Bytes("zlt3\x02" "0123456789"), false, false, "ipfs-commit-too-small"},
        {"the tag alone", CScript() << OP_RETURN << Bytes("zlt3"), false, false, "ipfs-commit-too-small"},
        {"a well-formed zlt3", commitment_test::Zlt3(), false, false, "ipfs-commit-v3-premature"},
        {"three bytes of the tag", CScript() << OP_RETURN << Bytes("zlt"), false, true},
        {"in a coinbase", CScript() << OP_RETURN << Bytes("zlt3\x02"), true, true},
        {"second push", CScript() << OP_RETURN << Bytes("ab") << Bytes("zlt3\x02"), false, true},
        {"not OP_RETURN", CScript() << Bytes("zlt3\x02") << OP_DROP, false, true},
        {"zlt1", CScript() << OP_RETURN << Bytes("zlt1\x02"), false, true},
        {"iso1", CScript() << OP_RETURN << Bytes("iso1\x02"), false, true},
    };
    const CCoinsViewCache view{&CoinsViewEmpty::Get()};
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(CheckNetworkTransactionRules(WithOutputScript(c.script, c.coinbase), 1000, consensus, view, reason), c.passes) << c.name;
        EXPECT_EQ(reason, c.token) << c.name;
    }

    // From the height on, the premature rule no longer applies: a well-formed payload passes, a
    // faulty one gives the parser's token.
    Consensus::Params from_height{consensus};
    from_height.IPFSCommitV2Height = 1000;
    // "zlt3", the flags, an 8-byte pad id and a 36-byte encrypted CID.
    const auto zlt3_output{[](unsigned char flags) {
        std::vector<unsigned char> payload{Bytes("zlt3")};
        payload.push_back(flags);
        // The payload is 4 + 1 + 8 + 36 = 49 bytes, so with flags 0 the size is right and the
        // missing encryption flag is the only fault.
        payload.resize(payload.size() + 8 + 36, 0xab);
        return CScript() << OP_RETURN << payload;
    }};
    // An empty token stands for a pass. The well-formed script has to stay first, since the check
    // at height 999 takes it by index.
    const std::vector<std::pair<CScript, std::string>> from_height_cases{
        {zlt3_output(IPFS_FLAG_ENCRYPTED), ""},
        {cases[0].script, "ipfs-commit-too-small"},
        {zlt3_output(0), "ipfs-commit-not-encrypted"},
    };
    for (const auto& [script, token] : from_height_cases) {
        std::string reason;
        // The view holds no coins, yet the well-formed payload passes: under these parameters the
        // missing input is not reported, unlike in the next test, which sets a charge per byte.
        EXPECT_EQ(CheckNetworkTransactionRules(WithOutputScript(script), 1000, from_height, view, reason), token.empty()) << token;
        EXPECT_EQ(reason, token);
    }
    std::string reason;
    // Activation takes in height 1000 itself, so 999 is the last premature height.
    EXPECT_FALSE(CheckNetworkTransactionRules(WithOutputScript(from_height_cases[0].first), 999, from_height, view, reason));
    EXPECT_EQ(reason, "ipfs-commit-v3-premature");
}

} // namespace

namespace {

/** The four network block rules on a block of the coinbase and `txs` at `height`, over `view`; the token, "" when it passes. */
std::string BlockRulesToken(const CBlock& block, int height, const Consensus::Params& params, const CCoinsViewCache& view)
{
    // The first rule that fails gives the token, so the order decides which fault is named: form
    // first, then the zlt3 burn, then the iso1 fee. A transaction with both that pays 359 misses
    // 360 and 3400, and is reported as ipfs-commit-pertx-underpaid.
    std::string reason;
    if (!CheckIPFSCommitmentRules(block, height, params, reason)) return reason;
    reason.clear();
    if (!CheckISO1BlockRules(block, height, params, reason)) {
        // The block names the transaction; the pool's reason is the parser's.
        const std::string::size_type cut{reason.find("): ")};
        // For "iso1-invalid (tx=ab): iso1-malformed" this skips the three characters of the
        // separator and leaves "iso1-malformed". A reason without the prefix or the separator
        // comes back whole.
        return reason.starts_with("iso1-invalid (tx=") && cut != std::string::npos ? reason.substr(cut + 3) : reason;
    }
    reason.clear();
    if (!CheckIPFSCommitmentBurns(block, height, params, view, reason)) return reason;
    reason.clear();
    if (!CheckISO1FeeRule(block, height, params, view, reason)) return reason;
    return "";
}

} // namespace

// Runs each row through the block rules and the pool's rule and expects the same verdict and
// token. A mismatch would let the pool hold a transaction that no block can carry, or refuse one
// that a block may carry.
TEST(CheckNetworkTransactionRulesTest, AgreesWithTheBlockRules)
{
    using namespace commitment_test;
    // Height 106 is the block after the fixture's tip. Parameter sets: as shipped, activation one
    // block later, activation at the block with both fees on.
    constexpr int HEIGHT{106};
    const auto activation{[](int v2_height) {
        // v2_height is captured by value because the inner function runs after the outer one has
        // returned.
        return [v2_height](CChainParams& p) {
            p.consensus.IPFSCommitV2Height = v2_height;
            p.consensus.IPFSCommitV2BurnPerByte = 10;
            p.consensus.ISO1FeePerByte = 100;
        };
    }};
    ConnectedCommitmentChain f{activation(HEIGHT)};
    ASSERT_EQ(f.fixture.tip->nHeight + 1, HEIGHT);
    const Consensus::Params& active{f.fixture.chain.params().consensus};
    Consensus::Params shipped{CChainParams::RegTest({})->consensus};
    // Both charges stay set and only the height moves, to 107, so at 106 a zlt3 is still
    // premature.
    Consensus::Params next_block{active};
    next_block.IPFSCommitV2Height = HEIGHT + 1;

    const CTxOut zlt3{0, Zlt3()};
    const CTxOut iso1{0, Iso1()};
    const CAmount coin{50 * COIN};
    const CMutableTransaction parent{f.Spend(1, coin - 1000)};
    const auto child{[&](std::vector<CTxOut> outputs) {
        // The parent's output holds coin - 1000, so the child pays 4000. That covers 360 for a
        // zlt3 or 3400 for an iso1, which leaves the unconfirmed input as the only cause of
        // failure.
        CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(COutPoint{parent.GetHash(), 0}, coin - 5000)};
        tx.vout.insert(tx.vout.end(), outputs.begin(), outputs.end());
        return tx;
    }};
    struct Row {
        const char* name;
        CMutableTransaction tx;
        /** The expected tokens as shipped and at the activation height. */
        std::string shipped;
        std::string active;
        bool spends_pool_parent{false};
    };
    // Fees sit on the edge of each charge: 360 is 36 bytes at 10, 3400 is 34 bytes at 100, and one
    // less fails. The charges are not added up, so 3400 covers a zlt3 and an iso1 together. A
    // second iso1 gives the duplicate token even when it is malformed. As shipped, a malformed
    // iso1 passes, while a faulty or repeated zlt3 gives its own token instead of the premature
    // one.
    const std::vector<Row> rows{
        {"plain spend", f.Spend(0, coin - 1000), "", ""},
        {"zlt3, fee 360", f.Spend(0, coin - 360, {zlt3}), "ipfs-commit-v3-premature", ""},
        {"zlt3, fee 359", f.Spend(0, coin - 359, {zlt3}), "ipfs-commit-v3-premature", "ipfs-commit-pertx-underpaid"},
        {"zlt3 not encrypted", f.Spend(0, coin - 360, {{0, Zlt3(0)}}), "ipfs-commit-not-encrypted", "ipfs-commit-not-encrypted"},
        {"zlt3 too small", f.Spend(0, coin - 360, {{0, OpReturn(Tagged("zlt3", 10))}}), "ipfs-commit-too-small", "ipfs-commit-too-small"},
        {"two zlt3", f.Spend(0, coin - 720, {zlt3, zlt3}), "ipfs-commit-duplicate-pertx", "ipfs-commit-duplicate-pertx"},
        {"iso1, fee 3400", f.Spend(0, coin - 3400, {iso1}), "", ""},
        {"iso1, fee 3399", f.Spend(0, coin - 3399, {iso1}), "", "iso1-fee-too-low (actual=3399, required=3400)"},
        {"iso1 type 5", f.Spend(0, coin - 3400, {{0, Iso1(5)}}), "", "iso1-malformed"},
        {"iso1 valid then malformed", f.Spend(0, coin - 3400, {iso1, {0, Iso1(0)}}), "", "iso1-dup-in-tx"},
        {"two valid iso1", f.Spend(0, coin - 6800, {iso1, iso1}), "", "iso1-dup-in-tx"},
        {"encrypted iso1 field, fee 4000", f.Spend(0, coin - 4000, {{0, Iso1(1, 0x01, std::vector<unsigned char>(40, 0x33))}}), "", ""},
        {"zlt3 and iso1, fee 3400", f.Spend(0, coin - 3400, {zlt3, iso1}), "ipfs-commit-v3-premature", ""},
        {"zlt3 and iso1, fee 359", f.Spend(0, coin - 359, {zlt3, iso1}), "ipfs-commit-v3-premature", "ipfs-commit-pertx-underpaid"},
        {"zlt3 and malformed iso1", f.Spend(0, coin - 3400, {zlt3, {0, Iso1(0)}}), "ipfs-commit-v3-premature", "iso1-malformed"},
        {"zlt3 spending a pool output", child({zlt3}), "ipfs-commit-v3-premature", "ipfs-commit-pertx-input-missing", true},
        {"iso1 spending a pool output", child({iso1}), "", "iso1-anchor-input-not-found", true},
        {"plain spend of a pool output", child({}), "", "", true},
        {"zlt1 and zlt2 outside the coinbase", f.Spend(0, coin - 1000, {{0, Zlt1(uint256{})}, {0, Zlt2(uint256{})}}), "", ""},
        {"faulty zlt1 and zlt2 outside the coinbase", f.Spend(0, coin - 1000, {{0, OpReturn(Tagged("zlt1", 69))}, {0, OpReturn(Tagged("zlt2", 77))}}), "", ""},
    };

    // The pool's view: the parent's output at MEMPOOL_HEIGHT; the block holds the parent before the child instead.
    CCoinsViewCache pool_view{&f.fixture.view};
    // Rows that spend this coin still expect a missing-input token for a commitment, because the
    // block rules read the view from before the block, which lacks the parent's output.
    AddTransactionCoins(pool_view, CTransaction{parent}, MEMPOOL_HEIGHT);
    // The sets are held by pointer, so the comparison with &shipped below tests identity.
    // next_block has no column of expected tokens and is checked for agreement only.
    const std::vector<std::pair<const Consensus::Params*, bool>> param_sets{{&shipped, false}, {&next_block, false}, {&active, true}};
    for (const auto& [params, at_activation] : param_sets) {
        for (const Row& row : rows) {
            std::vector<CMutableTransaction> txs{row.tx};
            // A block lists a transaction after the ones it spends from, so the parent goes in
            // front.
            if (row.spends_pool_parent) txs.insert(txs.begin(), parent);
            const CBlock block{BlockWith(f.fixture.chain, f.fixture.tip, {}, txs)};
            const std::string block_token{BlockRulesToken(block, HEIGHT, *params, f.fixture.view)};
            std::string reason;
            const bool passes{CheckNetworkTransactionRules(CTransaction{row.tx}, HEIGHT, *params, pool_view, reason)};
            EXPECT_EQ(passes, block_token.empty()) << row.name << " V2 height " << params->IPFSCommitV2Height;
            EXPECT_EQ(reason, block_token) << row.name << " V2 height " << params->IPFSCommitV2Height;
            if (params == &shipped) {
                EXPECT_EQ(block_token, row.shipped) << row.name;
            }
            if (at_activation) {
                EXPECT_EQ(block_token, row.active) << row.name;
            }
        }
    }

    // A coinbase passes whatever it carries.
    std::string reason;
    // Outside a coinbase these payloads give ipfs-commit-not-encrypted and iso1-malformed. The
    // temporary block lives until the full expression ends, so vtx[0] stays valid during the call.
    EXPECT_TRUE(CheckNetworkTransactionRules(*BlockWith(f.fixture.chain, f.fixture.tip, {Zlt3(0), Iso1(0)}).vtx[0], HEIGHT, active, pool_view, reason));
    EXPECT_EQ(reason, "");
}
