// The site-anchor payload writer read back by the site index's readers, and createsiteanchortx
// handler cases the wire cannot make: a built transaction whose first input is not the owner's,
// a description byte that is not UTF-8, a commit that throws after the call unlocked the wallet,
// and a commit the pool refuses once the anchor is built. The handler runs over the transaction-building fixture with a wallet context around it.
#include <wallet/rpc/siteanchor.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <ipfscid.h>
#include <key.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <univalue.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <zltsiteidx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Round-trips CIDs through SiteAnchorScript and ParseSiteAnchor, checks which scripts yield a key
// hash, then runs createsiteanchortx in process against a funded wallet. The handler tests share
// g_anchor_built_hook, a global callback that receives the built transaction before the ownership
// check and the commit, so a test can swap the transaction or create a conflict at that point.
// Each outcome is then read from the wallet's records, its lock state or the pool.
const std::string CID_V0{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const std::string CID_V1{"bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"};
// The 34 bytes of CID_V0: the multihash prefix 12 20 and a 32-byte digest. CID_V1 carries the same
// bytes behind 01 70, so one constant serves both expected scripts.
const std::string CID_V0_HEX{"12209d6c2be50f706953479ab9df2ce3edca90b68053c00b3004b7f0accbe1e8eedf"};
const std::string ZLTS_HEX{"7a6c7453"};
const std::string ZLTP_HEX{"7a6c7450"};
const std::string FIRST_INPUT{"The first input of the anchor transaction does not belong to the owner address; nothing was broadcast."};

// Wraps the scripts as zero-value outputs, in the order given. The single input has index 0, so
// its outpoint is not the null one that marks a coinbase.
CTransaction WithOutputs(const std::vector<CScript>& scripts)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    for (const CScript& script : scripts) mtx.vout.emplace_back(0, script);
    return CTransaction{mtx};
}

TEST(SiteAnchorPayload, WritesTheShortestPushAndReadsBack)
{
    // 6a is OP_RETURN and the next byte is the push length: 4 tag bytes plus 34 CID bytes make 38
    // (0x26), and 4 plus 36 make 40 (0x28). The private flag changes only the last tag byte, 53 to
    // 50.
    const std::vector<std::tuple<std::string, bool, std::string>> cases{
        {CID_V0, false, "6a26" + ZLTS_HEX + CID_V0_HEX},
        {CID_V1, false, "6a28" + ZLTS_HEX + "0170" + CID_V0_HEX},
        {CID_V0, true, "6a26" + ZLTP_HEX + CID_V0_HEX},
    };
    for (const auto& [text, is_private, script_hex] : cases) {
        const std::optional<ParsedCid> cid{ParseCidText(text)};
        ASSERT_TRUE(cid) << text;
        const CScript script{SiteAnchorScript(cid->bytes, is_private)};
        EXPECT_EQ(HexEncode(script), script_hex) << text;
        // The 2 stands for the opcode and a single length byte. A longer push encoding would fail
        // here even if it carried the same payload.
        EXPECT_EQ(script.size(), 2 + 4 + cid->bytes.size());
        // Behind an ordinary output, as the builder may place it.
        const std::optional<SiteAnchor> read{ParseSiteAnchor(WithOutputs({CScript{} << OP_TRUE, script}))};
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->cid, cid->bytes);
        EXPECT_EQ(read->is_private, is_private);
        // Both CIDs share one digest, so getting the original text back shows that the version
        // prefix survived the trip as well.
        EXPECT_EQ(CidBytesToText(read->cid), text);
    }
}

TEST(SiteAnchorPayload, OnlySingleKeyScriptsHaveAKeyHash)
{
    const uint160 hash{std::vector<unsigned char>(20, 0x5a)};
    EXPECT_EQ(SingleKeyHashOfScript(GetScriptForDestination(PKHash{hash})), hash);
    EXPECT_EQ(SingleKeyHashOfScript(GetScriptForDestination(WitnessV0KeyHash{hash})), hash);
    const std::vector<unsigned char> bytes(32, 0x5a);
    // The first entry holds the same 20 bytes as the accepted scripts, so a match on hash length
    // alone would wrongly let it through; the script's form has to decide.
    const std::vector<CScript> others{GetScriptForDestination(ScriptHash{hash}), GetScriptForDestination(WitnessV0ScriptHash{uint256{bytes}}),
                                      GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{bytes}}), CScript{}, CScript{} << OP_RETURN};
    for (const CScript& script : others) {
        EXPECT_FALSE(SingleKeyHashOfScript(script)) << HexEncode(script);
    }
}

class RpcSiteAnchorTest : public CreateTxWalletTest
{
protected:
    WalletContext context;

    // The base fixture must run first, because the context takes its chain and wallet from it.
    void SetUp() override
    {
        CreateTxWalletTest::SetUp();
        context.chain = fx.chain.get();
        ASSERT_TRUE(RegisterWallet(context, wallet));
    }
    // The hook is global and its lambdas capture test locals by reference, so one left set would
    // be called with dangling references by a later test. Clearing the list drops the context's
    // hold on the wallet.
    void TearDown() override
    {
        g_anchor_built_hook = nullptr;
        std::lock_guard lock{context.wallets_mutex};
        context.wallets.clear();
    }

    // Goes through HandleRequest, so argument checks run as for a real request. The URI selects
    // the wallet by name.
    UniValue Call(const UniValue& params)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/w";
        request.context = &context;
        request.params = params;
        return createsiteanchortx().HandleRequest(request);
    }
    // Malformed JSON throws std::invalid_argument, which CallError does not catch, so a typo in a
    // test cannot pass for an RPC error.
    static UniValue Params(const std::string& json)
    {
        UniValue params;
        if (!params.Read(json)) throw std::invalid_argument{json};
        return params;
    }
    // Catches only UniValue, the type of a JSON-RPC error. Any other exception leaves the helper,
    // and a call that completes is recorded as a failure.
    std::pair<int, std::string> CallError(const UniValue& params)
    {
        try {
            Call(params);
        } catch (const UniValue& error) {
            return {error["code"].GetInt<int>(), error["message"].GetStr()};
        }
        ADD_FAILURE() << "no error thrown";
        return {0, ""};
    }
    std::string AddressOf(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(script, dest));
        return EncodeDestination(dest);
    }
};

TEST_F(RpcSiteAnchorTest, AFirstInputOfAnotherOwnerIsNeitherStoredNorSent)
{
    const CScript owner{Receiving()};
    Fund({COIN}, owner);
    const COutPoint other{Fund({COIN}).front()};
    std::optional<Txid> built;
    // Moves the first input to the other coin after the build. The change alters the txid, so the
    // new hash is the one to look up in the wallet and the pool.
    g_anchor_built_hook = [&](CTransactionRef& tx) {
        CMutableTransaction mtx{*tx};
        mtx.vin[0].prevout = other;
        tx = MakeTransactionRef(std::move(mtx));
        built = tx->GetHash();
    };
    UniValue params{UniValue::VARR};
    params.PushBack(CID_V0);
    params.PushBack(UniValue{});
    params.PushBack(AddressOf(owner));
    EXPECT_EQ(CallError(params), std::pair(int{RPC_WALLET_ERROR}, FIRST_INPUT));
    // Shows that the hook ran, so the refusal came after the build and not from an argument check.
    ASSERT_TRUE(built);
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->GetWalletTx(*built), nullptr);
    }
    EXPECT_FALSE(pool->exists(*built));
}

TEST_F(RpcSiteAnchorTest, TheOtherSingleKeyScriptOfTheOwnerKeyPasses)
{
    const CScript owner{Receiving()};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(owner, dest));
    // Dereferenced without a check: Receiving() has to give a single-key script here.
    const uint160 key_hash{*SingleKeyHashOfScript(owner)};
    // The same key's P2PKH coin, recorded by the wallet.
    const COutPoint legacy{Fund({COIN}, GetScriptForDestination(PKHash{key_hash})).front()};
    const COutPoint foreign{Fund({COIN}).front()};
    // Only the coin paying the owner's key hash passes. A wallet coin under another key and the
    // outpoint from Foreign are both refused.
    for (const auto& [outpoint, passes] : {std::pair{legacy, true}, std::pair{foreign, false}, std::pair{Foreign(0x33), false}}) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(outpoint);
        if (passes) {
            EXPECT_NO_THROW(EnsureFirstInputOwnedBy(*wallet, CTransaction{mtx}, key_hash));
        } else {
            EXPECT_THROW(EnsureFirstInputOwnedBy(*wallet, CTransaction{mtx}, key_hash), UniValue);
        }
    }
    // With no inputs there is no first input to own, and this too must be an error.
    EXPECT_THROW(EnsureFirstInputOwnedBy(*wallet, CTransaction{CMutableTransaction{}}, key_hash), UniValue);
}

TEST_F(RpcSiteAnchorTest, DescriptionBytesAreNotCheckedForUtf8)
{
    const CScript owner{Receiving()};
    Fund({COIN}, owner);
    // The fee-rate refusal comes after the description step: it shows the description passed.
    UniValue params{UniValue::VARR};
    params.PushBack(CID_V0);
    // The parameters are pushed one by one because UniValue's JSON reader refuses invalid UTF-8,
    // so Params could not carry these bytes.
    params.PushBack(std::string{"bad \xff\xfe utf-8 \x7f"});
    params.PushBack(AddressOf(owner));
    params.PushBack(0);
    EXPECT_EQ(CallError(params), std::pair(int{RPC_INVALID_PARAMETER}, std::string{"fee_rate must be positive."}));
}

TEST_F(RpcSiteAnchorTest, AThrowingCommitStillRelocks)
{
    const CScript owner{Receiving()};
    // Two coins: the record of the failed commit stays in memory and spends one of them.
    Fund({COIN, COIN}, owner);
    ASSERT_TRUE(wallet->EncryptWallet(SecureString{"pass"}));
    ASSERT_TRUE(wallet->IsEncryptedAndLocked());
    // Set only now, since funding and encrypting the wallet write to its database too.
    WalletFixture::SetWritesFail(*wallet, true);
    const UniValue params{Params(R"([")" + CID_V0 + R"(", null, ")" + AddressOf(owner) + R"(", null, "pass"])")};
    // The failed commit throws std::runtime_error and not a JSON-RPC error, so CallError cannot be
    // used.
    try {
        Call(params);
        ADD_FAILURE() << "the commit did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "CommitTransaction: Wallet db error, transaction commit failed");
    } catch (const UniValue& error) {
        ADD_FAILURE() << error.Write();
    }
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    WalletFixture::SetWritesFail(*wallet, false);
    // The same call with writes working commits (to the wallet: this fixture relays nothing), and relocks too.
    UniValue result;
    try {
        result = Call(params);
    } catch (const UniValue& error) {
        FAIL() << error.Write();
    }
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_NE(wallet->GetWalletTx(Txid::FromUint256(*uint256::FromHex(result["txid"].GetStr()))), nullptr);
    }
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
}

TEST_F(RpcSiteAnchorTest, ACommitThePoolRefusesForAConflictIsAbandonedAndRefusedOthersAreKept)
{
    // Without broadcasting, the commit would not offer the transaction to the pool and no refusal
    // could occur.
    wallet->fBroadcastTransactions = true;
    enum class Answer { REFUSED, KEPT };
    struct Case {
        std::string name;
        std::function<void(CTransactionRef&)> before_commit;
        Answer answer;
    };
    const std::vector<Case> cases{
        {"another pooled transaction spends the first input",
         [this](CTransactionRef& tx) { SpendInPool(tx->vin[0].prevout); }, Answer::REFUSED},
        {"the active chain holds the first input spent",
         [this](CTransactionRef& tx) { SpendInChain(tx->vin[0].prevout); }, Answer::REFUSED},
        // A witness lost on the way: refused for its script, which is no conflict.
        {"the pool refuses it for another reason",
         [](CTransactionRef& tx) {
             // The txid does not cover the witness, so the hash stays the same while the signature
             // is gone.
             CMutableTransaction mtx{*tx};
             mtx.vin[0].scriptWitness.SetNull();
             tx = MakeTransactionRef(std::move(mtx));
         },
         Answer::KEPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CScript owner{Receiving()};
        // Each case funds its own coin, and the hook asserts that the build spent exactly that
        // one.
        const COutPoint coin{Fund({COIN}, owner).front()};
        CTransactionRef built;
        std::string reason;
        g_anchor_built_hook = [&](CTransactionRef& tx) {
            ASSERT_EQ(tx->vin.size(), 1u);
            ASSERT_EQ(tx->vin[0].prevout, coin);
            c.before_commit(tx);
            built = tx;
            // Asked after the case's change, so the verdict reflects the state the commit will
            // meet. A refused call must report this same text.
            reason = TestAccept(tx).m_validation_state.ToString();
        };
        const UniValue params{Params(R"([")" + CID_V0 + R"(", null, ")" + AddressOf(owner) + R"("])")};
        if (c.answer == Answer::REFUSED) {
            const std::pair<int, std::string> error{CallError(params)};
            EXPECT_EQ(error, std::pair(int{RPC_VERIFY_REJECTED}, reason));
        } else {
            UniValue result;
            try {
                result = Call(params);
            } catch (const UniValue& error) {
                FAIL() << error.Write();
            }
            EXPECT_EQ(result["txid"].GetStr(), built->GetHash().ToString());
            // Kept to be offered again, yet not taken by the pool.
            EXPECT_FALSE(result["broadcast_status"].GetBool());
        }
        ASSERT_TRUE(built);
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(pool->exists(built->GetHash()));
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx* record{wallet->GetWalletTx(built->GetHash())};
        // The record exists even for a refused anchor: it is marked abandoned, not erased.
        ASSERT_NE(record, nullptr);
        // A refused anchor is never made, so its coin counts again; a kept one is offered again later.
        EXPECT_EQ(record->isAbandoned(), c.answer == Answer::REFUSED);
        EXPECT_EQ(wallet->IsOutpointSpent(coin), c.answer == Answer::KEPT);
    }
}

} // namespace
} // namespace wallet
