// The caller's previous outputs read into the coin map and key store, and the signing result
// object: "hex", "complete", the per-input error entries and the missing-amount failure.
#include <rpc/rawtransaction_util.h>

#include <core_io.h>
#include <crypto/hex_base.h>
#include <script/signingprovider.h>
#include <script/taproot_builder.h>
#include <test/rpc/rawtransaction_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using RawTransactionPrevouts = RawTransactionTest;
using RawTransactionSigning = RawTransactionTest;
using Coins = std::map<COutPoint, Coin>;

// Prevout() writes the same transaction id with vout 0, so coins.at(OUTPOINT) finds the coin it
// describes. FromHex gives an optional that is dereferenced without a test, so TxidText() must
// yield a full-length hex id.
const COutPoint OUTPOINT{Txid::FromUint256(*uint256::FromHex(TxidText())), 0};

/** One previous-output element at OUTPOINT, with extra members appended. */
std::string Prevout(const std::string& script_hex, const std::string& extra = "")
{
    // The extra text lands right after the closing quote of scriptPubKey, so a non-empty one must
    // begin with its own comma, as in ,"amount":0.
    return R"({"txid":")" + TxidText() + R"(","vout":0,"scriptPubKey":")" + script_hex + R"(")" + extra + "}";
}

std::string Hex(const CScript& script)
{
    return HexEncode(script);
}

/** "amount script-hex height coinbase" */
std::string Describe(const Coin& coin)
{
    // One text holds the whole coin, so a single comparison covers its four values and a failed
    // one prints them together. A coin of 50000000 units paying to script 51 at height 1 reads
    // "50000000 51 1 -".
    return std::to_string(coin.out.nValue) + " " + Hex(coin.out.scriptPubKey) + " " + std::to_string(coin.nHeight) + " " +
           (coin.fCoinBase ? "coinbase" : "-");
}

TEST_F(RawTransactionPrevouts, FaultsOfTheArgument)
{
    // Each pair is the JSON argument and the text Outcome() must give for it: an error code with
    // its message, or "exception:" where the failure carries no code. An empty scriptPubKey counts
    // as present and fails as bad hex, and a null amount is refused rather than treated as left
    // out.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("x")", "exception: JSON value of type string is not of expected type array"},
        {"[5]", R"(-22: expected object with {"txid'","vout","scriptPubKey"})"},
        {"[{}]", "-3: Missing scriptPubKey"},
        // Members are checked in key order: scriptPubKey, txid, vout.
        {R"([{"txid":5,"vout":"0"}])", "-3: Missing scriptPubKey"},
        {R"([{"scriptPubKey":"51","vout":"0"}])", "-3: Missing txid"},
        {R"([{"scriptPubKey":"51","txid":")" + TxidText() + R"("}])", "-3: Missing vout"},
        {R"([{"scriptPubKey":"51","txid":")" + TxidText() + R"(","vout":"0"}])",
         "-3: JSON value of type string for field vout is not of expected type number"},
        {R"([{"scriptPubKey":"51","txid":")" + TxidText() + R"(","vout":-1}])", "-22: vout cannot be negative"},
        {"[" + Prevout("") + "]", "-8: scriptPubKey must be hexadecimal string (not '')"},
        {"[" + Prevout("51", R"(,"amount":null)") + "]", "-3: Amount is not a number or string"},
    };
    for (const auto& [prevtxs, outcome] : cases) {
        Coins coins;
        FlatSigningProvider keystore;
        EXPECT_EQ(Outcome([&] { ParsePrevoutParams(Json(prevtxs), &keystore, coins); }), outcome) << prevtxs;
        // In the last two cases txid, script and vout are all present, so the empty map also shows
        // that the script and the amount are read before a coin is stored.
        EXPECT_TRUE(coins.empty()) << prevtxs;
    }
}

TEST_F(RawTransactionPrevouts, KnownCoinsAreComparedThenReplaced)
{
    // Amount, height and coinbase flag all differ from what a replacement writes (height 1, not
    // coinbase), so a kept coin can't be mistaken for a replaced one.
    const Coin known{CTxOut{7, CScript{} << OP_1}, 500, /*coinbase=*/true};
    for (const char* nothing : {"null", "[]"}) {
        Coins coins{{OUTPOINT, known}};
        FlatSigningProvider keystore;
        ParsePrevoutParams(Json(nothing), &keystore, coins);
        EXPECT_EQ(Describe(coins.at(OUTPOINT)), Describe(known)) << nothing;
        EXPECT_TRUE(keystore.scripts.empty());
    }

    // The steps below share this map and build on each other, so their order matters: first a
    // refused change, then two replacements.
    Coins coins{{OUTPOINT, known}};
    // 5293 is OP_2 OP_ADD. The message shows the script of the known coin first and the one given
    // by the caller second.
    EXPECT_EQ(Outcome([&] { ParsePrevoutParams(Json("[" + Prevout("5293") + "]"), nullptr, coins); }),
              "-22: Previous output scriptPubKey mismatch:\n1\nvs:\n2 OP_ADD");
    EXPECT_EQ(Describe(coins.at(OUTPOINT)), Describe(known));

    // The same script: the coin is replaced, with the given amount or the missing-amount marker.
    ParsePrevoutParams(Json("[" + Prevout("51", R"(,"amount":"0.5")") + "]"), nullptr, coins);
    // 0.5 times 100,000,000 is 50000000. Height 500 and the coinbase mark of the known coin are
    // gone, as the replacement takes neither over.
    EXPECT_EQ(Describe(coins.at(OUTPOINT)), "50000000 51 1 -");
    ParsePrevoutParams(Json("[" + Prevout("51") + "]"), nullptr, coins);
    // The marker is 21,000,000 times 100,000,000. The 0.5 stored by the step before is not carried
    // over when the amount is left out.
    EXPECT_EQ(Describe(coins.at(OUTPOINT)), "2100000000000000 51 1 -");

    // A spent entry is replaced without comparison.
    Coins spent{{OUTPOINT, Coin{}}};
    // A default Coin counts as spent. Its empty script differs from 5293, yet no mismatch is
    // raised. The explicit amount 0 stays 0 and is not confused with a missing one.
    ParsePrevoutParams(Json("[" + Prevout("5293", R"(,"amount":0)") + "]"), nullptr, spent);
    EXPECT_EQ(Describe(spent.at(OUTPOINT)), "0 5293 1 -");

    // Elements before a failing one keep their coins.
    Coins partial;
    // The empty scriptPubKey makes this element fail, and its different transaction id and vout
    // would show up as a second map entry if it were stored.
    const std::string second{R"({"txid":")" + TxidText('b') + R"(","vout":1,"scriptPubKey":""})"};
    EXPECT_NE(Outcome([&] { ParsePrevoutParams(Json("[" + Prevout("51") + "," + second + "]"), nullptr, partial); }), "ok");
    EXPECT_EQ(partial.size(), 1U);
    EXPECT_TRUE(partial.contains(OUTPOINT));
}

TEST_F(RawTransactionPrevouts, RedeemAndWitnessScriptsWithAKeyStore)
{
    // The outputs below commit to this one script in three ways: by script hash (p2sh), by witness
    // script hash (p2wsh), and by the script hash of the witness program (nested). The other_ pair
    // commits to OP_3 instead, so no script given in the cases matches it.
    const CScript script{CScript{} << OP_2 << OP_EQUAL};
    const CScript program{GetScriptForDestination(WitnessV0ScriptHash{script})};
    const std::string p2sh{Hex(GetScriptForDestination(ScriptHash{script}))};
    const std::string nested{Hex(GetScriptForDestination(ScriptHash{program}))};
    const std::string p2wsh{Hex(program)};
    const std::string other_p2sh{Hex(GetScriptForDestination(ScriptHash{CScript{} << OP_3}))};
    const std::string other_p2wsh{Hex(GetScriptForDestination(WitnessV0ScriptHash{CScript{} << OP_3}))};
    // Both texts carry the same script and differ only in the member name, which lets the cases
    // show where that name matters. They start with a comma because Prevout() appends them as they
    // are.
    const std::string ws{R"(,"witnessScript":")" + Hex(script) + R"(")"};
    const std::string rs{R"(,"redeemScript":")" + Hex(script) + R"(")"};
    const std::string no_match{"-8: redeemScript/witnessScript does not match scriptPubKey"};
    struct Case {
        std::string script_pubkey;
        std::string members;
        // False passes a null key store, and then the script members are not examined at all: even
        // "zz" gives "ok".
        bool with_keystore;
        std::string outcome;
        // Whether the key store must hold both the script and its witness program afterwards,
        // which is also true for some failing cases.
        bool scripts_stored;
    };
    // With a key store, a script-hash output needs one of the two members, and null counts as
    // missing. Output 51 is no script hash, so its malformed members are ignored. A witness script
    // is accepted under the name redeemScript for p2wsh, and a plain redeem script under
    // witnessScript for p2sh. When both are given for the nested output, redeemScript must be the
    // witness program of witnessScript: p2wsh passes and 51 fails.
    const std::vector<Case> cases{
        {p2sh, "", true, "-8: Missing redeemScript/witnessScript", false},
        {p2sh, R"(,"redeemScript":null)", true, "-8: Missing redeemScript/witnessScript", false},
        {p2sh, "", false, "ok", false},
        {p2sh, R"(,"redeemScript":"zz")", false, "ok", false},
        {"51", R"(,"redeemScript":"zz","witnessScript":5)", true, "ok", false},
        {p2wsh, rs, true, "ok", true},
        {p2sh, rs, true, "ok", true},
        {p2sh, ws, true, "ok", true},
        {nested, ws, true, "ok", true},
        {nested, R"(,"redeemScript":")" + p2wsh + R"(")" + ws, true, "ok", true},
        {nested, R"(,"redeemScript":"51")" + ws, true, "-8: redeemScript does not correspond to witnessScript", true},
        {other_p2sh, ws, true, no_match, true},
        {other_p2wsh, rs, true, no_match, true},
        {p2sh, R"(,"redeemScript":5)", true, "-3: JSON value of type number for field redeemScript is not of expected type string", false},
        {p2sh, R"(,"witnessScript":"zz")", true, "-8: witnessScript must be hexadecimal string (not 'zz')", false},
    };
    for (const Case& c : cases) {
        Coins coins;
        FlatSigningProvider keystore;
        const std::string prevtxs{"[" + Prevout(c.script_pubkey, c.members) + "]"};
        EXPECT_EQ(Outcome([&] { ParsePrevoutParams(Json(prevtxs), c.with_keystore ? &keystore : nullptr, coins); }), c.outcome) << prevtxs;
        // The coin is stored before the script checks, and the scripts before their tests.
        EXPECT_TRUE(coins.contains(OUTPOINT)) << prevtxs;
        // Here the failure came before a script was stored, or no script was needed, so nothing
        // may be left in the key store.
        if (!c.scripts_stored) {
            EXPECT_TRUE(keystore.scripts.empty()) << prevtxs;
            continue;
        }
        // The exact map matters: the witness program is added beside the script whichever member
        // supplied it, since a nested output is resolved through that program. In the case with
        // redeemScript 51, the refused script itself must not appear.
        EXPECT_EQ(keystore.scripts, (std::map<CScriptID, CScript>{{CScriptID{script}, script}, {CScriptID{program}, program}})) << prevtxs;
    }
}

/** One key, spendable as a witness key hash and on the taproot key path. */
struct SigningSetup {
    CKey key{FixedKey(0x61)};
    FlatSigningProvider provider;
    CScript taproot_output;

    SigningSetup()
    {
        // Both maps are keyed by the key id: the private key is there to sign with, and the public
        // key to be found from a hash in an output script.
        provider.keys[key.GetPubKey().GetID()] = key;
        provider.pubkeys[key.GetPubKey().GetID()] = key.GetPubKey();
        // No script leaves are added before finishing, so the key path is the only way to spend.
        // The output key is derived from the internal key, so it may be read only after
        // FinishWithInternalKey. The builder is filed under that output key, which is what the
        // output script shows to a signer.
        TaprootBuilder builder;
        builder.FinishWithInternalKey(XOnlyPubKey{key.GetPubKey()});
        provider.taproot_trees[builder.GetOutputKey()] = builder;
        taproot_output = GetScriptForDestination(builder.GetOutputKey());
    }
    CScript WitnessKeyOutput() const { return GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }
};

CMutableTransaction Spending(size_t inputs)
{
    CMutableTransaction tx;
    // Input i spends output i of the same transaction, so Spending(4) has vout 0 to 3 and input 0
    // spends OUTPOINT. The sequence is set explicitly because the error entries below print it.
    for (uint32_t i = 0; i < inputs; ++i) tx.vin.emplace_back(COutPoint{OUTPOINT.hash, i}, CScript{}, 4294967293);
    tx.vout.emplace_back(90'000, CScript{} << OP_TRUE);
    return tx;
}

TEST_F(RawTransactionSigning, SignedWitnessInputGivesHexAndComplete)
{
    const SigningSetup setup;
    CMutableTransaction tx{Spending(1)};
    // The amount is part of what a witness signature commits to, so the coin must carry a real one
    // for signing to work.
    const Coins coins{{tx.vin[0].prevout, Coin{CTxOut{100'000, setup.WitnessKeyOutput()}, 1, false}}};
    UniValue result{UniValue::VOBJ};
    SignTransactionToJSON(tx, &setup.provider, coins, UniValue{}, result);
    // The two stack elements are the signature and the public key. Signing writes them into tx
    // itself, so the hex compared below is that of the signed transaction.
    ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 2U);
    // The exact key list also shows that no "errors" member is added when nothing failed.
    EXPECT_EQ(result.GetKeys(), (std::vector<std::string>{"hex", "complete"}));
    EXPECT_EQ(result["hex"].GetStr(), EncodeHexTransaction(CTransaction{tx}));
    EXPECT_TRUE(result["complete"].IsTrue());
}

TEST_F(RawTransactionSigning, SighashParameterSetsTheSignatureType)
{
    const SigningSetup setup;
    // Key-path signatures show the type itself: the default type 0 adds no byte.
    struct Case {
        CScript output;
        UniValue sighash;
        // Zero switches the size check off here, and zero in last_byte does the same for the type
        // check.
        size_t signature_size;
        unsigned char last_byte;
    };
    // A key-path signature is 64 bytes, plus one type byte if the type isn't the default: 65 bytes
    // ending in 0x81, which is ALL (0x01) with ANYONECANPAY (0x80). The ECDSA signature of the
    // witness key output carries its type byte in either case, so the default shows there as 0x01.
    const std::vector<Case> cases{
        {setup.taproot_output, UniValue{}, 64, 0},
        {setup.taproot_output, UniValue{"ALL|ANYONECANPAY"}, 65, 0x81},
        {setup.WitnessKeyOutput(), UniValue{"ALL|ANYONECANPAY"}, 0, 0x81},
        {setup.WitnessKeyOutput(), UniValue{}, 0, 0x01},
    };
    for (const Case& c : cases) {
        // Signing changes the transaction, so each case needs a fresh one, or the witness of the
        // case before would still be in it.
        CMutableTransaction tx{Spending(1)};
        const Coins coins{{tx.vin[0].prevout, Coin{CTxOut{100'000, c.output}, 1, false}}};
        UniValue result{UniValue::VOBJ};
        SignTransactionToJSON(tx, &setup.provider, coins, c.sighash, result);
        EXPECT_TRUE(result["complete"].IsTrue()) << c.sighash.Write();
        // This must stop the test, because the first stack element is read on the next line.
        ASSERT_FALSE(tx.vin[0].scriptWitness.stack.empty());
        const std::vector<unsigned char>& signature{tx.vin[0].scriptWitness.stack[0]};
        // ECDSA signatures vary in length; only the key-path ones are checked for it.
        if (c.signature_size != 0) {
            EXPECT_EQ(signature.size(), c.signature_size) << c.sighash.Write();
        }
        if (c.last_byte != 0) {
            EXPECT_EQ(signature.back(), c.last_byte) << c.sighash.Write();
        }
    }
}

TEST_F(RawTransactionSigning, MissingCoinEntryMembersInOrder)
{
    const SigningSetup setup;
    CMutableTransaction tx{Spending(1)};
    UniValue result{UniValue::VOBJ};
    SignTransactionToJSON(tx, &setup.provider, Coins{}, UniValue{}, result);
    // A missing coin is reported in the result and not thrown, and the hex is still written.
    // Comparing the whole text fixes the order of the members as well as their values.
    EXPECT_EQ(result.Write(), R"({"hex":")" + EncodeHexTransaction(CTransaction{tx}) + R"(","complete":false,"errors":[{"txid":")" +
                                  TxidText() + R"(","vout":0,"witness":[],"scriptSig":"","sequence":4294967293,"error":"Input not found or already spent"}]})");
}

TEST_F(RawTransactionSigning, ErrorsInInputOrderBeforeEarlierOnes)
{
    CMutableTransaction tx{Spending(4)};
    // Input 3 gets a script, a witness and a sequence unlike those of input 0, so an entry that
    // mixed up the two inputs would show. The empty witness element must come out as "" and not be
    // dropped.
    tx.vin[3].scriptSig = CScript{} << OP_1;
    tx.vin[3].scriptWitness.stack = {{0x01, 0x02}, {}};
    tx.vin[3].nSequence = 0;
    const std::string hex{EncodeHexTransaction(CTransaction{tx})};
    const std::string entry0{R"({"txid":")" + TxidText() + R"(","vout":0,"witness":[],"scriptSig":"","sequence":4294967293,"error":"first"})"};
    const std::string entry3{R"({"txid":")" + TxidText() + R"(","vout":3,"witness":["0102",""],"scriptSig":"51","sequence":0,"error":"second"})"};
    // The map sorts by input index, so the entry for 0 comes first although 3 is listed first
    // here. Coins may stay empty, since these messages need no coin lookup.
    const std::map<int, bilingual_str> errors{{3, UntranslatedText("second")}, {0, UntranslatedText("first")}};

    // "errors" already exists, so it keeps its place at the front while "hex" and "complete" are
    // added after it.
    UniValue result{Json(R"({"errors":["old"]})")};
    SigningResultToJSON(tx, false, Coins{}, errors, result);
    EXPECT_EQ(result.Write(), R"({"errors":[)" + entry0 + "," + entry3 + R"(,"old"],"hex":")" + hex + R"(","complete":false})");

    // Without new errors an existing array stays as it was.
    UniValue untouched{Json(R"({"errors":["old"],"hex":"x"})")};
    SigningResultToJSON(tx, true, Coins{}, {}, untouched);
    EXPECT_EQ(untouched.Write(), R"({"errors":["old"],"hex":")" + hex + R"(","complete":true})");
}

TEST_F(RawTransactionSigning, MissingAmountFailsBeforeAnythingIsWritten)
{
    // The previous output is given without an amount, so the signer cannot sign its witness input.
    const SigningSetup setup;
    // Input 0 has no coin at all and input 1 has one without an amount. The missing amount makes
    // the whole call throw, so the error entry that input 0 would get is not written either.
    CMutableTransaction tx{Spending(2)};
    Coins coins;
    const std::string described{R"([{"txid":")" + TxidText() + R"(","vout":1,"scriptPubKey":")" + Hex(setup.WitnessKeyOutput()) + R"("}])"};
    ParsePrevoutParams(Json(described), nullptr, coins);
    UniValue result{Json(R"({"keep":1})")};
    EXPECT_EQ(Outcome([&] { SignTransactionToJSON(tx, &setup.provider, coins, UniValue{}, result); }),
              "-3: Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=" + Hex(setup.WitnessKeyOutput()).substr(0, 30) + ")");
    EXPECT_EQ(result.Write(), R"({"keep":1})");
}

TEST_F(RawTransactionSigning, IndexesAndOutpointsAreCheckedAccess)
{
    const CMutableTransaction tx{Spending(1)};
    // The transaction has one input, so only index 0 exists. The third map uses that valid index,
    // and there the message text makes the code look up the coin, which fails in the empty map.
    const std::vector<std::map<int, bilingual_str>> faults{
        {{1, UntranslatedText("beyond")}},
        {{-1, UntranslatedText("negative")}},
        {{0, UntranslatedText("Missing amount")}}, // no coin for the outpoint
    };
    for (const auto& errors : faults) {
        UniValue result{UniValue::VOBJ};
        EXPECT_THROW(SigningResultToJSON(tx, false, Coins{}, errors, result), std::out_of_range) << errors.begin()->second.original;
        // An untouched result shows that the error entries are worked out before the first member
        // is written.
        EXPECT_TRUE(result.Empty());
    }
}

} // namespace
