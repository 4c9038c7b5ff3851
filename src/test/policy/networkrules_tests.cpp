// The network's per-transaction block rules as the pool and block assembly apply them.
#include <coins.h>
#include <ipfscommit.h>
#include <kernel/chainparams.h>
#include <policy/networkrules.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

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
    ASSERT_GT(consensus.IPFSCommitV2Height, 1000);
    struct Case {
        const char* name;
        CScript script;
        bool coinbase;
        bool passes;
    };
    const std::vector<Case> cases{
        {"zlt3 with a flag byte", CScript() << OP_RETURN << Bytes("zlt3\x02" "0123456789"), false, false},
        {"the tag alone", CScript() << OP_RETURN << Bytes("zlt3"), false, false},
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
        EXPECT_EQ(reason, c.passes ? "" : "ipfs-commit-v3-premature") << c.name;
    }

    // From the height on, the premature rule no longer applies: a well-formed payload passes, a
    // faulty one gives the parser's token.
    Consensus::Params from_height{consensus};
    from_height.IPFSCommitV2Height = 1000;
    // "zlt3", the flags, an 8-byte pad id and a 36-byte encrypted CID.
    const auto zlt3_output{[](unsigned char flags) {
        std::vector<unsigned char> payload{Bytes("zlt3")};
        payload.push_back(flags);
        payload.resize(payload.size() + 8 + 36, 0xab);
        return CScript() << OP_RETURN << payload;
    }};
    const std::vector<std::pair<CScript, std::string>> from_height_cases{
        {zlt3_output(IPFS_FLAG_ENCRYPTED), ""},
        {cases[0].script, "ipfs-commit-too-small"},
        {zlt3_output(0), "ipfs-commit-not-encrypted"},
    };
    for (const auto& [script, token] : from_height_cases) {
        std::string reason;
        EXPECT_EQ(CheckNetworkTransactionRules(WithOutputScript(script), 1000, from_height, view, reason), token.empty()) << token;
        EXPECT_EQ(reason, token);
    }
    std::string reason;
    EXPECT_FALSE(CheckNetworkTransactionRules(WithOutputScript(from_height_cases[0].first), 999, from_height, view, reason));
    EXPECT_EQ(reason, "ipfs-commit-v3-premature");
}

} // namespace
