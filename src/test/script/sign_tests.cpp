/*
 * Tests signing at two levels: a single script through ProduceSignature and whole transactions
 * through SignTransaction. The helpers build fixed keys, providers and output scripts; SignFirst
 * then signs one input and returns the SignatureData, whose complete flag, stacks and missing-item
 * fields the tests inspect. The transaction tests pass a map of coins instead and read back the
 * filled inputs and the error map. A provider must hold its scripts and trees before signing
 * starts, because the output script carries just a hash or a tweaked key by which they are looked
 * up. InlineVerifier takes over the script checks in some runs, and their outcome is compared with
 * a run without it.
 */
#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <key.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signing_bytes.h>
#include <script/solver.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <test/script/signing_test_util.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// Witness and taproot signatures commit to the spent amount, so the creator and the spent output
// have to be given the same value; SignFirst passes this one to both.
constexpr CAmount SIGNED_AMOUNT{80'000};

// Three fixed key pairs, addressed by index. Being fixed, they give the same scripts, key ids and
// byte order on each run, which the expected stacks depend on.
struct Keys {
    CKey key[3]{FixedKey(0x61), FixedKey(0x62), FixedKey(0x63)};
    CPubKey Pub(int i) const { return key[i].GetPubKey(); }
    // Builds a provider that knows just the listed keys. An index left out is absent from both
    // maps, so a key-hash script for it yields neither a public key nor a signature; With({})
    // gives a provider that knows nothing.
    FlatSigningProvider With(std::initializer_list<int> which) const
    {
        FlatSigningProvider provider;
        for (int i : which) {
            provider.keys[Pub(i).GetID()] = key[i];
            provider.pubkeys[Pub(i).GetID()] = Pub(i);
        }
        return provider;
    }
};

/** n inputs, each spending output i of a fixed previous transaction, and n outputs. */
CMutableTransaction Spending(size_t inputs, size_t outputs = 1)
{
    CMutableTransaction tx;
    // The inputs share one previous txid and differ in the output index, so their outpoints are
    // distinct and can serve as keys in a coin map.
    for (uint32_t i = 0; i < inputs; ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{Bytes(32, 0x09)}), i});
    for (size_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1'000, CScript{} << OP_TRUE);
    return tx;
}

/** Signs input 0 of a one-input transaction spending script with the provider. */
SignatureData SignFirst(const SigningProvider& provider, const CScript& script, SignatureData sigdata = {}, CAmount amount = SIGNED_AMOUNT, int hash_type = 1)
{
    // Built once and const, so calls with equal arguments sign the same transaction. The result
    // travels in sigdata and is not written into the input.
    static const CMutableTransaction tx{Spending(1)};
    PrecomputedTransactionData txdata;
    // Taproot hashes cover the outputs being spent, so these are supplied here. The last argument
    // forces the precomputation: the input is still empty and does not show yet which kinds of
    // hash will be needed.
    txdata.Init(tx, {CTxOut{amount, script}}, true);
    const MutableTransactionSignatureCreator creator{tx, 0, amount, &txdata, hash_type};
    // sigdata is both input and output: what the caller put in, such as preimages or an older
    // signature, is available to the signer, and the caller's own object stays untouched because
    // the parameter is a copy.
    ProduceSignature(provider, creator, script, sigdata);
    return sigdata;
}

// Scripts appear as plain byte vectors in witness stacks, data pushes and taproot leaves, so they
// are copied out of CScript for those uses and for comparisons.
Bytes LeafScriptBytes(const CScript& script) { return Bytes(script.begin(), script.end()); }

Bytes XOnlyBytes(const CPubKey& key)
{
    // Drops the leading parity byte of the compressed key, 33 bytes to 32, the form tapscript
    // signature checks expect.
    const XOnlyPubKey xonly{key};
    return Bytes(xonly.begin(), xonly.end());
}

/** Key i's check with its x-only key: the tapscript form of pk(). */
CScript TapPk(const Keys& keys, int i) { return CScript{} << XOnlyBytes(keys.Pub(i)) << OP_CHECKSIG; }

/** multi_a(2, keys 0, 1, 2): the tapscript multisig. */
CScript TapTwoOfThree(const Keys& keys)
{
    // The running count starts with CHECKSIG's 0 or 1 and grows by one per valid signature. With
    // signatures for keys 0 and 1 and an empty item for key 2 it goes 1, 2, 2 and equals the
    // required 2. A third valid signature would make it 3 and fail NUMEQUAL.
    return CScript{} << XOnlyBytes(keys.Pub(0)) << OP_CHECKSIG << XOnlyBytes(keys.Pub(1)) << OP_CHECKSIGADD << XOnlyBytes(keys.Pub(2))
                     << OP_CHECKSIGADD << OP_2 << OP_NUMEQUAL;
}

/** SIZE 32 EQUALVERIFY SHA256 <hash> EQUAL: sha256() in script. */
CScript Sha256Lock(const Bytes& preimage, Bytes& hash)
{
    // hash is an output parameter: Finalize writes 32 bytes into it, so it needs that size first.
    // Callers use it afterwards as the key under which the preimage is stored.
    hash.resize(32);
    CSHA256().Write(preimage.data(), preimage.size()).Finalize(hash.data());
    // Bytes{32} is a vector of one byte with value 32, the number that OP_SIZE is compared with.
    // Bytes(32) would be 32 zero bytes and break the script.
    return CScript{} << OP_SIZE << Bytes{32} << OP_EQUALVERIFY << OP_SHA256 << hash << OP_EQUAL;
}

/** The provider knows the witness script; the output is its P2WSH. */
CScript WithWitnessScript(FlatSigningProvider& provider, const CScript& witness_script)
{
    // The id is RIPEMD160 over the script's SHA256, and the output contains that SHA256, so the
    // signer can compute the lookup id from the output alone. Callers pass the same provider by
    // reference to SignFirst, so the entry is in place when signing begins.
    provider.scripts[CScriptID{witness_script}] = witness_script;
    return GetScriptForDestination(WitnessV0ScriptHash{witness_script});
}

/** A tree of the given leaves over an internal key nobody holds, so only script paths can sign. */
CScript WithTree(FlatSigningProvider& provider, const std::vector<std::pair<CScript, int>>& leaves)
{
    TaprootBuilder builder;
    const int depth{leaves.size() == 1 ? 0 : 1};
    for (const auto& [script, version] : leaves) builder.AddLeaf(depth, LeafScriptBytes(script), version);
    builder.FinishWithInternalKey(XOnlyPubKey{FixedKey(0x69).GetPubKey()});
    // The tree is filed under the tweaked output key, since that is the key the signer reads from
    // the output script. It can be computed once the internal key has been set.
    provider.taproot_trees[builder.GetOutputKey()] = builder;
    return GetScriptForDestination(builder.GetOutputKey());
}

} // namespace

// Walks through the output kinds that need one key or one script lookup. What cannot be found is
// reported by its hash in the matching missing field, so that a caller knows what to supply.
TEST(ProduceSignature, KeyHashAndScriptHashTemplates)
{
    const Keys keys;
    const CScript p2pkh{GetScriptForDestination(PKHash{keys.Pub(0)})};
    EXPECT_TRUE(SignFirst(keys.With({0}), p2pkh).complete);

    // The provider holds a different key, so the id from the script is reported as missing and
    // neither scriptSig nor witness is filled.
    const SignatureData missing{SignFirst(keys.With({1}), p2pkh)};
    EXPECT_FALSE(missing.complete);
    EXPECT_EQ(missing.missing_pubkeys, std::vector<CKeyID>{keys.Pub(0).GetID()});
    EXPECT_TRUE(missing.scriptSig.empty());
    EXPECT_TRUE(missing.scriptWitness.IsNull());

    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash{keys.Pub(0)})};
    const CScript wrapped{GetScriptForDestination(ScriptHash{p2wpkh})};
    const SignatureData unknown_redeem{SignFirst(keys.With({0}), wrapped)};
    EXPECT_FALSE(unknown_redeem.complete);
    // The output contains only the script's hash. Without the script itself the signer cannot see
    // that it wraps a key hash, so it reports the hash and stops, although the key is known.
    EXPECT_EQ(unknown_redeem.missing_redeem_script, uint160{CScriptID{p2wpkh}});
    EXPECT_TRUE(unknown_redeem.scriptSig.empty());

    FlatSigningProvider with_script{keys.With({0})};
    with_script.scripts[CScriptID{p2wpkh}] = p2wpkh;
    const SignatureData nested{SignFirst(with_script, wrapped)};
    EXPECT_TRUE(nested.complete);
    // In the nested form the scriptSig is a single push of the redeem script, while the signature
    // and the public key go into the witness. Anything more in the scriptSig would make the spend
    // invalid.
    EXPECT_EQ(nested.scriptSig, CScript{} << LeafScriptBytes(p2wpkh));
    ASSERT_EQ(nested.scriptWitness.stack.size(), 2U);
    EXPECT_EQ(nested.scriptWitness.stack[1], PubKeyToBytes(keys.Pub(0)));
    EXPECT_EQ(nested.redeem_script, p2wpkh);

    const CScript p2wsh{GetScriptForDestination(WitnessV0ScriptHash{CScript{} << OP_1})};
    const SignatureData unknown_witness{SignFirst(keys.With({0}), p2wsh)};
    // The output is OP_0, a length byte of 32 and then the hash, so skipping two bytes leaves
    // exactly the hash that is reported.
    EXPECT_EQ(unknown_witness.missing_witness_script, uint256{Bytes(p2wsh.begin() + 2, p2wsh.end())});

    // An anchor output can be spent by anyone, so an empty input is already a complete one, even
    // with a provider that knows nothing.
    const SignatureData anchor{SignFirst(keys.With({}), GetScriptForDestination(PayToAnchor{}))};
    EXPECT_TRUE(anchor.complete);
    EXPECT_TRUE(anchor.scriptSig.empty());
    EXPECT_TRUE(anchor.scriptWitness.IsNull());

    // Witness version 2 has no signing rules here, so holding a key does not help and the result
    // stays incomplete.
    EXPECT_FALSE(SignFirst(keys.With({0}), GetScriptForDestination(WitnessUnknown{2, Bytes(32, 1)})).complete);

    SignatureData already;
    // A set complete flag ends the work before anything is solved or checked: the OP_RETURN
    // scriptSig could never spend this output, yet it comes back unchanged.
    already.complete = true;
    already.scriptSig = CScript{} << OP_RETURN;
    const SignatureData unchanged{SignFirst(keys.With({0}), p2pkh, already)};
    EXPECT_TRUE(unchanged.complete);
    EXPECT_EQ(unchanged.scriptSig, CScript{} << OP_RETURN);
}

// Checks the stack of a bare multisig that is short of signatures, and the choice made when there
// are more than enough.
TEST(ProduceSignature, BareMultisigPlaceholders)
{
    const Keys keys;
    const CScript two_of_three{GetScriptForMultisig(2, {keys.Pub(0), keys.Pub(1), keys.Pub(2)})};
    const SignatureData one{SignFirst(keys.With({1}), two_of_three)};
    EXPECT_FALSE(one.complete);
    // CHECKMULTISIG removes one extra item, hence the first OP_0. Two signatures are required and
    // one was made, so it is followed by a second OP_0 as filler, which gives three pushes in all.
    EXPECT_EQ(one.scriptSig, CScript{} << OP_0 << one.signatures.at(keys.Pub(1).GetID()).second << OP_0);

    const SignatureData all{SignFirst(keys.With({0, 1, 2}), two_of_three)};
    EXPECT_TRUE(all.complete);
    EXPECT_EQ(all.signatures.size(), 3U);
    // Three signatures are made and kept, but the script input takes the first two in the order of
    // the keys in the script. A third would leave an extra item on the stack.
    EXPECT_EQ(all.scriptSig, CScript{} << OP_0 << all.signatures.at(keys.Pub(0).GetID()).second << all.signatures.at(keys.Pub(1).GetID()).second);

    // Without any signature the stack is shorter than a full one: two pushes for 2-of-3, where a
    // full stack has three, and three pushes for 3-of-3, where it has four. The error text for
    // signing without keys, tested further down, follows from this.
    EXPECT_EQ(SignFirst(keys.With(std::initializer_list<int>{}), two_of_three).scriptSig, (CScript{} << OP_0 << OP_0));
    const CScript three_of_three{GetScriptForMultisig(3, {keys.Pub(0), keys.Pub(1), keys.Pub(2)})};
    EXPECT_EQ(SignFirst(keys.With(std::initializer_list<int>{}), three_of_three).scriptSig, (CScript{} << OP_0 << OP_0 << OP_0));
}

// Spends an output that has an internal key and no script tree. The tree entry is still needed,
// because it leads from the output key in the script to the internal key that the provider can
// sign with.
TEST(ProduceSignature, TaprootKeyPath)
{
    const Keys keys;
    FlatSigningProvider provider{keys.With({0})};
    TaprootBuilder builder;
    builder.FinishWithInternalKey(XOnlyPubKey{keys.Pub(0)});
    provider.taproot_trees[builder.GetOutputKey()] = builder;
    const CScript output{GetScriptForDestination(builder.GetOutputKey())};
    const SignatureData signed_data{SignFirst(provider, output)};
    EXPECT_TRUE(signed_data.complete);
    ASSERT_EQ(signed_data.scriptWitness.stack.size(), 1U);
    EXPECT_EQ(signed_data.scriptWitness.stack[0].size(), 65U); // hash type 1 appended

    // An existing key-path signature is the whole witness, whatever it holds.
    SignatureData held;
    held.taproot_key_path_sig = Bytes(64, 0x07);
    // The provider has neither the key nor the tree, so the stack can come only from the held
    // signature.
    const SignatureData reused{SignFirst(keys.With({}), output, held)};
    EXPECT_EQ(reused.scriptWitness.stack, std::vector<Bytes>{Bytes(64, 0x07)});
    // Filling the stack does not make the input complete. The final script check does, and these
    // 64 bytes fail it.
    EXPECT_FALSE(reused.complete);

    // Nothing signable: the old witness stays, the witness flag is set.
    SignatureData old;
    old.scriptWitness.stack = {Bytes{1, 2}};
    const SignatureData unsigned_data{SignFirst(keys.With({1}), output, old)};
    EXPECT_FALSE(unsigned_data.complete);
    EXPECT_TRUE(unsigned_data.witness);
    EXPECT_EQ(unsigned_data.scriptWitness.stack, (std::vector<Bytes>{Bytes{1, 2}}));
    EXPECT_TRUE(unsigned_data.scriptSig.empty());
}

// One input without a coin must not stop the others from being signed. Inputs 0 and 2 have coins,
// input 1 has none.
TEST(SignTransaction, ReportsEveryInputAndSignsTheRest)
{
    const Keys keys;
    const FlatSigningProvider provider{keys.With({0, 1})};
    CMutableTransaction tx{Spending(3, 3)};
    std::map<COutPoint, Coin> coins;
    coins.emplace(tx.vin[0].prevout, Coin{CTxOut{SIGNED_AMOUNT, GetScriptForDestination(PKHash{keys.Pub(0)})}, 1, false});
    coins.emplace(tx.vin[2].prevout, Coin{CTxOut{SIGNED_AMOUNT, GetScriptForDestination(WitnessV0KeyHash{keys.Pub(1)})}, 1, false});
    // The entry for input 1 has to be replaced by the new error, while index 7 lies beyond the
    // three inputs and must be left alone.
    std::map<int, bilingual_str> errors{{1, UntranslatedText("old")}, {7, UntranslatedText("beyond")}};

    const TranslateFn saved{g_translation_hook};
    // The hook marks translated text, so the test can tell the original from the translation. It
    // is global state shared with other tests and is restored right after the call.
    g_translation_hook = [](const char* text) { return std::string{"T:"} + text; };
    EXPECT_FALSE(SignTransaction(tx, &provider, coins, 1, errors));
    g_translation_hook = saved;
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors.at(1).original, "Input not found or already spent");
    EXPECT_EQ(errors.at(1).translated, "T:Input not found or already spent");
    EXPECT_EQ(errors.at(7).original, "beyond");
    EXPECT_TRUE(tx.vin[1].scriptSig.empty());
    EXPECT_FALSE(tx.vin[0].scriptSig.empty());
    EXPECT_FALSE(tx.vin[2].scriptWitness.IsNull());

    CMutableTransaction none;
    std::map<int, bilingual_str> no_errors;
    // With no inputs nothing can fail, so the result is true even with an empty coin map.
    EXPECT_TRUE(SignTransaction(none, &provider, {}, 1, no_errors));
}

// Pins the texts of failures that need explaining to a user, since callers may show them as they
// are.
TEST(SignTransaction, ErrorTextsForAmountsAndShortMultisig)
{
    const Keys keys;
    const FlatSigningProvider provider{keys.With({0})};
    CMutableTransaction tx{Spending(3, 3)};
    std::map<COutPoint, Coin> coins;
    // A coin value of MAX_MONEY is treated as an unknown amount. That matters for the witness
    // input 0, whose signature commits to the amount, and not for input 1, a legacy input with the
    // same value.
    coins.emplace(tx.vin[0].prevout, Coin{CTxOut{MAX_MONEY, GetScriptForDestination(WitnessV0KeyHash{keys.Pub(0)})}, 1, false});
    coins.emplace(tx.vin[1].prevout, Coin{CTxOut{MAX_MONEY, GetScriptForDestination(PKHash{keys.Pub(0)})}, 1, false});
    coins.emplace(tx.vin[2].prevout, Coin{CTxOut{SIGNED_AMOUNT, GetScriptForMultisig(2, {keys.Pub(0), keys.Pub(1), keys.Pub(2)})}, 1, false});
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransaction(tx, &provider, coins, 1, errors));
    EXPECT_EQ(errors.at(0).original, "Missing amount");
    EXPECT_FALSE(errors.contains(1));
    // Key 0 signs, keys 1 and 2 are unknown, so one of two signatures is present. The script fails
    // with a non-empty signature on the stack, which is told apart from having none.
    EXPECT_EQ(errors.at(2), UntranslatedText("CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"));

    const FlatSigningProvider nobody;
    CMutableTransaction fresh{Spending(3, 3)};
    std::map<int, bilingual_str> short_errors;
    EXPECT_FALSE(SignTransaction(fresh, &nobody, coins, 1, short_errors));
    // With no keys the 2-of-3 input has two pushes instead of three, so CHECKMULTISIG runs out of
    // stack items and a different text results.
    EXPECT_EQ(short_errors.at(2), UntranslatedText("Unable to sign input, invalid stack size (possibly missing key)"));
}

/** Checks what it is handed at once, as the node's workers would, and remembers the batches. */
class InlineVerifier : public SignedInputVerifier
{
public:
    std::vector<std::vector<unsigned int>> batches;
    // Covers the batches of all Add calls together: once one input fails it stays false.
    bool all_verified{true};
    /** Claims a failure whatever the checks say: the signer must then find the failing inputs itself. */
    bool claim_failure{false};

    // The indices in inputs refer both to the transaction's inputs and to the spent outputs in
    // txdata, which run in parallel. Checking is finished on return, so nothing needs to be kept
    // alive afterwards.
    void Add(std::shared_ptr<const CTransaction> tx, const std::vector<unsigned int>& inputs, PrecomputedTransactionData& txdata) override
    {
        batches.push_back(inputs);
        for (const unsigned int i : inputs) {
            const CTxIn& txin{tx->vin[i]};
            const CTxOut& spent{txdata.m_spent_outputs[i]};
            // The &= evaluates the check even after an earlier failure, so each input in the batch
            // is really run through the interpreter.
            all_verified &= VerifyScript(txin.scriptSig, spent.scriptPubKey, &txin.scriptWitness, StandardScriptVerifyFlags,
                                         GenericTransactionSignatureChecker<CTransaction>{tx.get(), i, spent.nValue, txdata, MissingDataBehavior::FAIL_CHECK});
        }
    }
    // One verdict for everything handed over. It does not say which input failed, so the signer
    // has to work that out for its error map.
    bool Complete() override { return all_verified && !claim_failure; }
};

// Signs the same transaction with and without a verifier and demands the same result, bytes and
// errors, whether the verifier reports its real verdict or claims a failure.
TEST(SignTransaction, CheckedElsewhereTheOutcomeIsTheSame)
{
    const Keys keys;
    // Key 2's entry holds key 1: its signatures are made but never verify.
    FlatSigningProvider provider{keys.With({0, 1})};
    provider.keys[keys.Pub(2).GetID()] = keys.key[1];
    provider.pubkeys[keys.Pub(2).GetID()] = keys.Pub(2);
    // Five kinds of input: 0, 1 and 3 can be signed properly, 2 gets a signature made with the
    // wrong key, and 4 pays to a key the provider does not have.
    const std::vector<CScript> scripts{
        GetScriptForDestination(PKHash{keys.Pub(0)}),
        GetScriptForDestination(WitnessV0KeyHash{keys.Pub(1)}),
        GetScriptForDestination(WitnessV0KeyHash{keys.Pub(2)}),
        GetScriptForMultisig(2, {keys.Pub(0), keys.Pub(1), keys.Pub(2)}),
        GetScriptForDestination(PKHash{FixedKey(0x70).GetPubKey()}),
    };
    // Enough inputs for several batches.
    constexpr size_t INPUTS{300};
    CMutableTransaction unsigned_tx{Spending(INPUTS, 2)};
    std::map<COutPoint, Coin> coins;
    // The kinds repeat in steps of five: inputs 2, 7, 12 and so on carry the signature that fails,
    // inputs 4, 9, 14 and so on cannot be signed.
    for (size_t i = 0; i < INPUTS; ++i) {
        coins.emplace(unsigned_tx.vin[i].prevout, Coin{CTxOut{SIGNED_AMOUNT, scripts[i % scripts.size()]}, 1, false});
    }
    // Without one of the coins taproot hashes cannot be made, and the checks stay in place.
    std::map<COutPoint, Coin> one_missing{coins};
    // Input 299 is of kind 4, since 299 % 5 is 4, so it fails with or without its coin. Its error
    // text and the way the checks are run change, not the set of failing inputs.
    one_missing.erase(unsigned_tx.vin[INPUTS - 1].prevout);

    for (const auto* spent : {&coins, &one_missing}) {
        CMutableTransaction in_place{unsigned_tx};
        std::map<int, bilingual_str> in_place_errors;
        // The reference run: without a verifier the signer checks the inputs itself. Both later
        // runs are measured against its transaction and errors.
        const bool in_place_complete{SignTransaction(in_place, &provider, *spent, 1, in_place_errors)};
        ASSERT_FALSE(in_place_complete);
        ASSERT_TRUE(in_place_errors.contains(2) && in_place_errors.contains(4));

        for (const bool claim_failure : {false, true}) {
            SCOPED_TRACE(claim_failure);
            InlineVerifier verifier;
            verifier.claim_failure = claim_failure;
            CMutableTransaction checked{unsigned_tx};
            // Input 1 can be signed, and the reference map started empty, so the maps are equal
            // only if this old entry is gone.
            std::map<int, bilingual_str> errors{{1, UntranslatedText("old")}};
            EXPECT_EQ(SignTransaction(checked, &provider, *spent, 1, errors, &verifier), in_place_complete);
            // The witness hash covers scriptSigs and witnesses, so equal hashes mean that the
            // signed inputs agree byte for byte.
            EXPECT_EQ(CTransaction{checked}.GetWitnessHash(), CTransaction{in_place}.GetWitnessHash());
            EXPECT_EQ(errors, in_place_errors);
            // Only inputs that were solved were handed over, each once; the key-less ones stayed here.
            std::vector<unsigned int> handed;
            for (const auto& batch : verifier.batches) handed.insert(handed.end(), batch.begin(), batch.end());
            if (spent == &one_missing) {
                EXPECT_TRUE(handed.empty());
                continue;
            }
            // Work has to arrive in several portions, not in one at the end. The set comparison
            // below would come out smaller if an index had been handed over twice.
            EXPECT_GT(verifier.batches.size(), 1U);
            EXPECT_EQ(std::set<unsigned int>(handed.begin(), handed.end()).size(), handed.size());
            // Input 4 never got a signature and there is nothing to check, while input 2 looks
            // solved, so its wrong signature has to be found by the check.
            EXPECT_FALSE(std::ranges::count(handed, 4U));
            EXPECT_TRUE(std::ranges::count(handed, 2U));
        }
    }

    // A complete transaction passes the verifier's verdict through.
    const FlatSigningProvider sound{keys.With({0, 1})};
    std::map<COutPoint, Coin> sound_coins;
    CMutableTransaction two{Spending(2, 1)};
    for (uint32_t i = 0; i < 2; ++i) sound_coins.emplace(two.vin[i].prevout, Coin{CTxOut{SIGNED_AMOUNT, scripts[i]}, 1, false});
    for (const bool claim_failure : {false, true}) {
        InlineVerifier verifier;
        verifier.claim_failure = claim_failure;
        CMutableTransaction tx{two};
        std::map<int, bilingual_str> errors;
        // The result is true for either verdict: when a failure is claimed but no input turns out
        // to fail, no error is recorded and the transaction counts as signed.
        EXPECT_TRUE(SignTransaction(tx, &sound, sound_coins, 1, errors, &verifier));
        EXPECT_TRUE(errors.empty());
    }
}

// In single mode an input commits to the output with its own index. There are two inputs and one
// output, so input 1 has no counterpart and must stay empty.
TEST(SignTransaction, SingleModeLeavesInputsBeyondTheOutputsUnsigned)
{
    const Keys keys;
    const FlatSigningProvider provider{keys.With({0})};
    // 0x83 is mode 3 with the anyone-can-pay bit 0x80 added. The check for the missing output has
    // to ignore that bit.
    for (const int hash_type : {3, 0x83}) {
        CMutableTransaction tx{Spending(2, 1)};
        std::map<COutPoint, Coin> coins;
        for (const CTxIn& in : tx.vin) coins.emplace(in.prevout, Coin{CTxOut{SIGNED_AMOUNT, GetScriptForDestination(PKHash{keys.Pub(0)})}, 1, false});
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(SignTransaction(tx, &provider, coins, hash_type, errors));
        EXPECT_FALSE(errors.contains(0));
        EXPECT_TRUE(errors.contains(1));
        EXPECT_TRUE(tx.vin[1].scriptSig.empty());
        // Once complete, a second pass needs nothing and erases the entry.
        CMutableTransaction signed_tx{tx};
        std::map<int, bilingual_str> again{{0, UntranslatedText("stale")}};
        // The return value is ignored because input 1 still cannot be signed; the point is the
        // stale entry for input 0.
        SignTransaction(signed_tx, &provider, coins, hash_type, again);
        EXPECT_FALSE(again.contains(0));
    }
}

// A taproot signature commits to the outputs spent by all inputs, so the missing coin of input 2
// also blocks input 0. A version 0 witness commits to its own amount only, so input 1 can still be
// signed.
TEST(SignTransaction, OneMissingCoinStopsTaprootButNotOlderKinds)
{
    const Keys keys;
    FlatSigningProvider provider{keys.With({0})};
    TaprootBuilder builder;
    builder.FinishWithInternalKey(XOnlyPubKey{keys.Pub(0)});
    provider.taproot_trees[builder.GetOutputKey()] = builder;
    CMutableTransaction tx{Spending(3, 3)};
    std::map<COutPoint, Coin> coins;
    coins.emplace(tx.vin[0].prevout, Coin{CTxOut{SIGNED_AMOUNT, GetScriptForDestination(builder.GetOutputKey())}, 1, false});
    coins.emplace(tx.vin[1].prevout, Coin{CTxOut{SIGNED_AMOUNT, GetScriptForDestination(WitnessV0KeyHash{keys.Pub(0)})}, 1, false});
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransaction(tx, &provider, coins, 1, errors));
    EXPECT_TRUE(errors.contains(0));
    EXPECT_FALSE(errors.contains(1));
    EXPECT_TRUE(errors.contains(2));
}

// Scripts that match no standard template are decoded as miniscript, which looks for a
// satisfaction from the known keys and preimages. When it finds none that is acceptable, the
// witness holds just the script.
TEST(ProduceSignature, WitnessScriptsNoTemplateSolvesGoThroughMiniscript)
{
    const Keys keys;
    FlatSigningProvider provider{keys.With({0, 1})};
    const CScript two_keys{CScript{} << PubKeyToBytes(keys.Pub(0)) << OP_CHECKSIGVERIFY << PubKeyToBytes(keys.Pub(1)) << OP_CHECKSIG};
    const SignatureData both{SignFirst(provider, WithWitnessScript(provider, two_keys))};
    EXPECT_TRUE(both.complete);
    ASSERT_EQ(both.scriptWitness.stack.size(), 3U);
    // The first check in the script is key 0's and takes the top of the stack, so its signature
    // comes last before the script. The stack is signature 1, signature 0, script.
    EXPECT_EQ(both.scriptWitness.stack[1], both.signatures.at(keys.Pub(0).GetID()).second);

    // A preimage alone needs no signature: anyone could spend it, so it is not signed.
    const Bytes preimage(32, 0x11);
    Bytes hash;
    const CScript lock{Sha256Lock(preimage, hash)};
    SignatureData with_preimage;
    with_preimage.sha256_preimages[hash] = preimage;
    const SignatureData lock_only{SignFirst(provider, WithWitnessScript(provider, lock), with_preimage)};
    EXPECT_FALSE(lock_only.complete);
    EXPECT_EQ(lock_only.scriptWitness.stack, std::vector<Bytes>{LeafScriptBytes(lock)});

    // pk(A) and either of two preimages: with both known a third party could swap them.
    const Bytes other_preimage(32, 0x22);
    Bytes other_hash;
    CScript either{CScript{} << PubKeyToBytes(keys.Pub(0)) << OP_CHECKSIGVERIFY << OP_IF};
    const CScript first_lock{Sha256Lock(preimage, hash)};
    // The lock is inserted as raw opcodes. Appending its bytes with << would push them as one data
    // item instead.
    either.insert(either.end(), first_lock.begin(), first_lock.end());
    either << OP_ELSE;
    const CScript second_lock{Sha256Lock(other_preimage, other_hash)};
    either.insert(either.end(), second_lock.begin(), second_lock.end());
    either << OP_ENDIF;
    const CScript either_output{WithWitnessScript(provider, either)};
    // With one preimage known only the first branch can be satisfied, so there is nothing to swap
    // and the signature is enough.
    EXPECT_TRUE(SignFirst(provider, either_output, with_preimage).complete);
    SignatureData both_preimages{with_preimage};
    both_preimages.sha256_preimages[other_hash] = other_preimage;
    const SignatureData malleable{SignFirst(provider, either_output, both_preimages)};
    EXPECT_FALSE(malleable.complete);
    EXPECT_EQ(malleable.scriptWitness.stack, std::vector<Bytes>{LeafScriptBytes(either)});

    // pk_h over a key nobody knows: the decode stops and names the key.
    const CKeyID unknown{keys.Pub(2).GetID()};
    const CScript key_hash{CScript{} << OP_DUP << OP_HASH160 << Bytes(unknown.begin(), unknown.end()) << OP_EQUALVERIFY << OP_CHECKSIGVERIFY
                                     << PubKeyToBytes(keys.Pub(1)) << OP_CHECKSIG};
    const SignatureData missing{SignFirst(provider, WithWitnessScript(provider, key_hash))};
    EXPECT_FALSE(missing.complete);
    // The script contains just the hash of key 2. Without the public key the expression cannot be
    // decoded, so the id is reported even though key 1 is available.
    EXPECT_EQ(missing.missing_pubkeys, std::vector<CKeyID>{unknown});
}

TEST(ProduceSignature, WitnessScriptsAboveTheMiniscriptLimitAreNotDecoded)
{
    const Keys keys;
    // pk(A), then v:1 padding, then pk(B): 3,600 bytes decode, 3,601 (one v:n:1 more byte) do not.
    const auto padded = [&keys](size_t pairs, bool odd) {
        CScript script{CScript{} << PubKeyToBytes(keys.Pub(0)) << OP_CHECKSIGVERIFY};
        for (size_t i = 0; i < pairs; ++i) script << OP_1 << OP_VERIFY;
        if (odd) script << OP_1 << OP_0NOTEQUAL << OP_VERIFY;
        return script << PubKeyToBytes(keys.Pub(1)) << OP_CHECKSIG;
    };
    // A key check is 35 bytes: push byte, 33-byte key and opcode. So 35 + 2 * 1765 + 35 = 3600,
    // and 35 + 2 * 1764 + 3 + 35 = 3601.
    const CScript at_limit{padded(1765, false)};
    const CScript above{padded(1764, true)};
    ASSERT_EQ(at_limit.size(), 3600U);
    ASSERT_EQ(above.size(), 3601U);
    FlatSigningProvider provider{keys.With({0, 1})};
    // Counts signatures instead of asking for completeness: 1,765 OP_VERIFY exceed the 201
    // operations a version 0 script may run, so this input cannot pass, but its signatures show
    // that it was decoded.
    EXPECT_EQ(SignFirst(provider, WithWitnessScript(provider, at_limit)).signatures.size(), 2U);
    const SignatureData skipped{SignFirst(provider, WithWitnessScript(provider, above))};
    EXPECT_TRUE(skipped.signatures.empty());
    EXPECT_EQ(skipped.scriptWitness.stack, std::vector<Bytes>{LeafScriptBytes(above)});
}

// Runs a single-key leaf and a multisig leaf through script-path signing with keys 0 and 1, which
// is enough for both.
TEST(ProduceSignature, TapscriptLeavesSignThroughTheirSatisfier)
{
    const Keys keys;
    for (const CScript& leaf : {TapPk(keys, 0), TapTwoOfThree(keys)}) {
        FlatSigningProvider provider{keys.With({0, 1})};
        const SignatureData signed_leaf{SignFirst(provider, WithTree(provider, {{leaf, TAPROOT_LEAF_TAPSCRIPT}}))};
        EXPECT_TRUE(signed_leaf.complete);
        ASSERT_GE(signed_leaf.scriptWitness.stack.size(), 3U);
        // The control block is the last item and the leaf script the one before it. At least one
        // item for the script itself precedes them, hence the minimum size of three.
        EXPECT_EQ(signed_leaf.scriptWitness.stack.end()[-2], LeafScriptBytes(leaf));
    }

    // Not a tapscript leaf version: never signed.
    FlatSigningProvider other_version{keys.With({0})};
    EXPECT_FALSE(SignFirst(other_version, WithTree(other_version, {{TapPk(keys, 0), 0xc2}})).complete);
}

// When several leaves can be satisfied the cheaper witness is taken. The provider holds all three
// keys, so both leaves are possible in either tree.
TEST(ProduceSignature, SmallerTaprootLeafStackWinsTiesGoToTheEarlierLeaf)
{
    const Keys keys;
    FlatSigningProvider provider{keys.With({0, 1, 2})};
    const CScript single{TapPk(keys, 2)};
    const CScript multi{TapTwoOfThree(keys)};
    // The multisig leaf is listed first, so a win for the single-key leaf must come from its size
    // and not from its position.
    const SignatureData smaller{SignFirst(provider, WithTree(provider, {{multi, TAPROOT_LEAF_TAPSCRIPT}, {single, TAPROOT_LEAF_TAPSCRIPT}}))};
    EXPECT_TRUE(smaller.complete);
    EXPECT_EQ(smaller.scriptWitness.stack.size(), 3U);
    EXPECT_EQ(smaller.scriptWitness.stack[1], LeafScriptBytes(single));
    // The losing leaf's signatures stay for a later choice.
    const uint256 multi_leaf{TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, LeafScriptBytes(multi))};
    EXPECT_TRUE(smaller.taproot_script_sigs.contains({XOnlyPubKey{keys.Pub(1)}, multi_leaf}));

    const CScript first{TapPk(keys, 0)};
    const CScript second{TapPk(keys, 1)};
    // Earlier means smaller in byte order, not first in the list. Both stacks have equal size: a
    // 65-byte signature, a 34-byte leaf and a 65-byte control block.
    const Bytes earlier{std::min(LeafScriptBytes(first), LeafScriptBytes(second))};
    const SignatureData tie{SignFirst(provider, WithTree(provider, {{second, TAPROOT_LEAF_TAPSCRIPT}, {first, TAPROOT_LEAF_TAPSCRIPT}}))};
    EXPECT_TRUE(tie.complete);
    EXPECT_EQ(tie.scriptWitness.stack[1], earlier);
}

// Taproot rules apply to a version 1 program only when it is the output script itself. Wrapped in
// a script hash, the result goes into the scriptSig like that of any older script, and no witness
// is set.
TEST(ProduceSignature, TaprootInsideScriptHashIsNotTaproot)
{
    const Keys keys;
    FlatSigningProvider provider{keys.With({0})};
    TaprootBuilder builder;
    builder.FinishWithInternalKey(XOnlyPubKey{keys.Pub(0)});
    provider.taproot_trees[builder.GetOutputKey()] = builder;
    const CScript program{GetScriptForDestination(builder.GetOutputKey())};
    provider.scripts[CScriptID{program}] = program;
    const SignatureData wrapped{SignFirst(provider, GetScriptForDestination(ScriptHash{program}))};
    EXPECT_FALSE(wrapped.complete);
    EXPECT_FALSE(wrapped.witness);
    EXPECT_TRUE(wrapped.scriptWitness.IsNull());
    EXPECT_EQ(wrapped.scriptSig, CScript{} << wrapped.taproot_key_path_sig << LeafScriptBytes(program));

    // Key path with the default hash type: a bare 64-byte signature.
    const SignatureData plain{SignFirst(provider, program, {}, SIGNED_AMOUNT, 0)};
    EXPECT_TRUE(plain.complete);
    EXPECT_EQ(plain.scriptWitness.stack, std::vector<Bytes>{Bytes(plain.taproot_key_path_sig)});
    EXPECT_EQ(plain.taproot_key_path_sig.size(), 64U);
}
