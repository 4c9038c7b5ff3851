/*
 * Tests the creators that make signatures and the checkers that wrap or replace signature checks.
 * For the transaction creator, OneInputSpend holds a transaction, the output it spends and the
 * precomputed hash data; a test signs, puts the signature into the input and lets the script
 * interpreter judge it. The dummy creator and checker are tested for fixed shapes and for answers
 * that need no key. The extracting and deferring checkers run on top of a FakeChecker, whose set
 * of accepted pairs decides the outcome and whose recorded calls show what reached it.
 */
#include <addresstype.h>
#include <consensus/amount.h>
#include <key.h>
#include <script/deferring_checker.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signing_bytes.h>
#include <script/signingprovider.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <test/script/fake_checker.h>
#include <test/script/signing_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

/** One input spending `spent`, one output; precomputed data with the spent output. */
struct OneInputSpend {
    CMutableTransaction tx;
    CTxOut spent;
    PrecomputedTransactionData txdata;

    // Input and output are added before Init, since the precomputed hashes cover them. The
    // scriptSig and the witness may be filled in later, because these hashes do not include them.
    explicit OneInputSpend(const CScript& script, CAmount amount = 50'000)
    {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)}), 0});
        tx.vout.emplace_back(40'000, CScript{} << OP_TRUE);
        spent = CTxOut{amount, script};
        txdata.Init(tx, {spent}, /*force=*/true);
    }

    // Judges whatever the input holds at the moment, so the scriptSig or witness has to be filled
    // first. It uses the same amount and hash data as the signer, and a failure prints the name of
    // the script error.
    bool Verifies() const
    {
        const GenericTransactionSignatureChecker<CMutableTransaction> checker{&tx, 0, spent.nValue, txdata, MissingDataBehavior::FAIL_CHECK};
        ScriptError_t error;
        const bool ok{VerifyScript(tx.vin[0].scriptSig, spent.scriptPubKey, &tx.vin[0].scriptWitness, StandardScriptVerifyFlags, checker, &error)};
        EXPECT_TRUE(ok) << ScriptErrorString(error);
        return ok;
    }
};

// Passing a pointer to this root asks for a signature with the tweaked key of an output without a
// tree. Passing a null pointer asks for the untweaked key, so the two are not interchangeable.
const uint256 ZERO_ROOT{};

// Fills the private key map alone: the creators are called directly with a key or key id, so no
// scripts, trees or separate public keys are needed.
FlatSigningProvider ProviderWith(const CKey& key)
{
    FlatSigningProvider provider;
    provider.keys[key.GetPubKey().GetID()] = key;
    return provider;
}

// A version 0 key-hash input is signed as if its script were the matching pay-to-key-hash script,
// not the short witness program in the output.
CScript P2PKHScriptCode(const CPubKey& pubkey) { return GetScriptForDestination(PKHash{pubkey}); }

} // namespace

// Signs with a compressed and an uncompressed form of a key and has the interpreter confirm what
// was signed.
TEST(MutableTransactionSignatureCreator, EcdsaSignaturesVerifyForLegacyAndWitnessInputs)
{
    for (const bool compressed : {true, false}) {
        const CKey key{FixedKey(0x31, compressed)};
        const CPubKey pubkey{key.GetPubKey()};
        const FlatSigningProvider provider{ProviderWith(key)};
        // Legacy signs with either key form.
        OneInputSpend legacy{GetScriptForDestination(PKHash{pubkey})};
        const MutableTransactionSignatureCreator base_creator{legacy.tx, 0, legacy.spent.nValue, &legacy.txdata, 1};
        std::vector<unsigned char> sig;
        ASSERT_TRUE(base_creator.CreateSig(provider, sig, pubkey.GetID(), legacy.spent.scriptPubKey, SigVersion::BASE));
        // The script takes the public key from the top of the stack first, so the signature is
        // pushed before it. The witness stack below keeps the same order.
        legacy.tx.vin[0].scriptSig = CScript{} << sig << PubKeyToBytes(pubkey);
        EXPECT_TRUE(legacy.Verifies());

        // Version 0 witnesses take compressed keys only.
        OneInputSpend witness{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
        const MutableTransactionSignatureCreator v0_creator{witness.tx, 0, witness.spent.nValue, &witness.txdata, 1};
        std::vector<unsigned char> wsig;
        // The call succeeds exactly when the key is compressed; for the uncompressed one it has to
        // return false, and there is no witness to verify.
        EXPECT_EQ(v0_creator.CreateSig(provider, wsig, pubkey.GetID(), P2PKHScriptCode(pubkey), SigVersion::WITNESS_V0), compressed);
        if (compressed) {
            witness.tx.vin[0].scriptWitness.stack = {wsig, PubKeyToBytes(pubkey)};
            EXPECT_TRUE(witness.Verifies());
        }
    }
}

// The hash for version 0 witnesses includes the amount, so a value that cannot occur is refused
// before signing. The older hash does not contain it and signs regardless.
TEST(MutableTransactionSignatureCreator, WitnessAmountMustBeInMoneyRange)
{
    const CKey key{FixedKey(0x32)};
    const FlatSigningProvider provider{ProviderWith(key)};
    const CScript code{P2PKHScriptCode(key.GetPubKey())};
    OneInputSpend spend{GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
    // Both ends of the range are valid amounts: 0 and MAX_MONEY sign, one step outside on either
    // side does not.
    const std::vector<std::pair<CAmount, bool>> cases{{-1, false}, {MAX_MONEY + 1, false}, {0, true}, {MAX_MONEY, true}};
    for (const auto& [amount, signs] : cases) {
        std::vector<unsigned char> sig;
        // This creator has no precomputed data. The older kinds of signature can be made without
        // it, unlike Schnorr signatures.
        const MutableTransactionSignatureCreator creator{spend.tx, 0, amount, 1};
        EXPECT_EQ(creator.CreateSig(provider, sig, key.GetPubKey().GetID(), code, SigVersion::WITNESS_V0), signs) << amount;
        // The range is a witness rule only.
        EXPECT_TRUE(creator.CreateSig(provider, sig, key.GetPubKey().GetID(), code, SigVersion::BASE)) << amount;
    }
    std::vector<unsigned char> sig;
    const MutableTransactionSignatureCreator creator{spend.tx, 0, 1, 1};
    EXPECT_FALSE(creator.CreateSig(provider, sig, FixedKey(0x33).GetPubKey().GetID(), code, SigVersion::BASE)) << "no key, no signature";
}

// Compares how the two signature kinds encode the hash type, for the default 0 and for an explicit
// 0x83. The spend has an output at index 0, so a single-output mode can be signed for input 0.
TEST(MutableTransactionSignatureCreator, HashTypeByteAndDefaultHashType)
{
    const CKey key{FixedKey(0x34)};
    const XOnlyPubKey xonly{key.GetPubKey()};
    const FlatSigningProvider provider{ProviderWith(key)};
    TaprootBuilder key_only;
    key_only.FinishWithInternalKey(xonly);
    OneInputSpend spend{GetScriptForDestination(key_only.GetOutputKey())};
    const CScript code{P2PKHScriptCode(key.GetPubKey())};
    for (const int hash_type : {0, 0x83}) {
        const MutableTransactionSignatureCreator creator{spend.tx, 0, spend.spent.nValue, &spend.txdata, hash_type};
        std::vector<unsigned char> ecdsa;
        ASSERT_TRUE(creator.CreateSig(provider, ecdsa, key.GetPubKey().GetID(), code, SigVersion::WITNESS_V0));
        // ECDSA signatures always end in a hash type byte and have no default form, so 0 is
        // written as 0x01.
        EXPECT_EQ(ecdsa.back(), hash_type == 0 ? 0x01 : 0x83);
        std::vector<unsigned char> schnorr;
        ASSERT_TRUE(creator.CreateSchnorrSig(provider, schnorr, xonly, nullptr, &ZERO_ROOT, SigVersion::TAPROOT));
        // A Schnorr signature with hash type 0 is the bare 64 bytes; any other type adds one byte,
        // so 0x83 gives 65.
        ASSERT_EQ(schnorr.size(), hash_type == 0 ? 64U : 65U);
        if (hash_type) {
            EXPECT_EQ(schnorr.back(), 0x83);
        }
    }
}

// Covers both ways to spend a taproot output, then the cases where a script-path signature must be
// refused.
TEST(MutableTransactionSignatureCreator, SchnorrKeyAndScriptPathSignaturesVerify)
{
    const CKey key{FixedKey(0x35)};
    const XOnlyPubKey xonly{key.GetPubKey()};
    const FlatSigningProvider provider{ProviderWith(key)};

    // Key path with no tree: deterministic, exactly CKey::SignSchnorr with zero aux over the taproot hash.
    TaprootBuilder key_only;
    key_only.FinishWithInternalKey(xonly);
    OneInputSpend key_spend{GetScriptForDestination(key_only.GetOutputKey())};
    const MutableTransactionSignatureCreator key_creator{key_spend.tx, 0, key_spend.spent.nValue, &key_spend.txdata, 0};
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key_creator.CreateSchnorrSig(provider, sig, xonly, nullptr, nullptr, SigVersion::TAPROOT));
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 hash;
    ASSERT_TRUE(SignatureHashSchnorr(hash, execdata, key_spend.tx, 0, 0, SigVersion::TAPROOT, key_spend.txdata, MissingDataBehavior::FAIL_CHECK));
    std::vector<unsigned char> direct(64);
    ASSERT_TRUE(key.SignSchnorr(hash, direct, nullptr, uint256{}));
    EXPECT_EQ(sig, direct);
    // A key-only output holds the key tweaked with its own hash alone: the signer asks for that with a zero root.
    std::vector<unsigned char> tweaked;
    ASSERT_TRUE(key_creator.CreateSchnorrSig(provider, tweaked, xonly, nullptr, &ZERO_ROOT, SigVersion::TAPROOT));
    // The same hash is used as above: the tweak changes the signing key, not the message, so this
    // signature verifies under the output key.
    EXPECT_TRUE(XOnlyPubKey{key_only.GetOutputKey()}.VerifySchnorr(hash, tweaked));

    // Script path: a leaf "<key> CHECKSIG".
    const CScript leaf{CScript{} << std::span<const unsigned char>{xonly.begin(), 32} << OP_CHECKSIG};
    TaprootBuilder tree;
    tree.AddLeaf(0, std::vector<unsigned char>(leaf.begin(), leaf.end()), TAPROOT_LEAF_TAPSCRIPT);
    // The internal key belongs to none of the provider's keys, so the leaf is the one way to spend
    // this output.
    tree.FinishWithInternalKey(XOnlyPubKey{FixedKey(0x36).GetPubKey()});
    OneInputSpend leaf_spend{GetScriptForDestination(tree.GetOutputKey())};
    const uint256 leaf_hash{TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, std::vector<unsigned char>(leaf.begin(), leaf.end()))};
    const MutableTransactionSignatureCreator leaf_creator{leaf_spend.tx, 0, leaf_spend.spent.nValue, &leaf_spend.txdata, 1};
    std::vector<unsigned char> leaf_sig;
    // A leaf key signs untweaked, hence the null root. The leaf hash is part of the signed message
    // and ties the signature to this script.
    ASSERT_TRUE(leaf_creator.CreateSchnorrSig(provider, leaf_sig, xonly, &leaf_hash, nullptr, SigVersion::TAPSCRIPT));
    const TaprootSpendInfo info{tree.MakeSpendInfo()};
    // The tree has one leaf with one control block, so the first entries are the right ones.
    // control is a reference into info, which has to outlive its use.
    const auto& control{*info.scripts.begin()->second.begin()};
    // The order is fixed: inputs for the leaf, then the leaf script, then the control block that
    // proves the leaf belongs to the output.
    leaf_spend.tx.vin[0].scriptWitness.stack = {leaf_sig, std::vector<unsigned char>(leaf.begin(), leaf.end()), control};
    EXPECT_TRUE(leaf_spend.Verifies());

    std::vector<unsigned char> none;
    EXPECT_FALSE(leaf_creator.CreateSchnorrSig(provider, none, xonly, nullptr, nullptr, SigVersion::TAPSCRIPT)) << "no leaf hash";
    // Without precomputed data the spent outputs are unknown, and no Schnorr hash can be formed.
    const MutableTransactionSignatureCreator no_data{leaf_spend.tx, 0, leaf_spend.spent.nValue, 1};
    EXPECT_FALSE(no_data.CreateSchnorrSig(provider, none, xonly, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) << "no precomputed data";
    // This key is not in the provider. Everything else is the same as in the call that succeeded,
    // so the key is the only reason for the refusal.
    EXPECT_FALSE(leaf_creator.CreateSchnorrSig(provider, none, XOnlyPubKey{FixedKey(0x37).GetPubKey()}, &leaf_hash, nullptr, SigVersion::TAPSCRIPT));
}

// Asking for the wrong signature version is a programming error and ends the process instead of
// returning false: CreateSig does not accept taproot, and CreateSchnorrSig does not accept the
// base version.
TEST(MutableTransactionSignatureCreatorDeathTest, WrongSignatureVersionStopsTheProgram)
{
    // In this style the child process starts the test program anew instead of continuing from a
    // fork, which is more dependable when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CKey key{FixedKey(0x38)};
    const FlatSigningProvider provider{ProviderWith(key)};
    OneInputSpend spend{CScript{} << OP_TRUE};
    const MutableTransactionSignatureCreator creator{spend.tx, 0, 1, &spend.txdata, 1};
    std::vector<unsigned char> sig;
    // The empty pattern matches any error output, so the test demands that the process dies but
    // not a particular message.
    EXPECT_DEATH(creator.CreateSig(provider, sig, key.GetPubKey().GetID(), CScript{}, SigVersion::TAPROOT), "");
    EXPECT_DEATH(creator.CreateSchnorrSig(provider, sig, XOnlyPubKey{key.GetPubKey()}, nullptr, nullptr, SigVersion::BASE), "");
}

// The dummy creator produces signatures of a realistic size for callers that need only the shape.
// The empty provider and default key ids show that it looks nothing up.
TEST(DummySignatureCreator, MakesFixedShapesWithoutKeys)
{
    std::vector<unsigned char> sig;
    const SignatureData sigdata;
    ASSERT_TRUE(SMALL_DUMMY_SIGNATURE_CREATOR.CreateSig(EMPTY_SIGNING_PROVIDER, sig, CKeyID{}, CScript{}, SigVersion::BASE));
    // Built by hand: the length byte 0x44 is 68, two numbers of 32 bytes with a two-byte header
    // each. With the outer header and the hash type byte that makes 71 bytes.
    std::vector<unsigned char> small{0x30, 0x44, 0x02, 0x20, 0x01};
    small.insert(small.end(), 31, 0x00);
    small.insert(small.end(), {0x02, 0x20, 0x01});
    small.insert(small.end(), 31, 0x00);
    small.push_back(0x01);
    EXPECT_EQ(ToHexText(sig), ToHexText(small));

    // A 33-byte first number raises the length byte to 0x45, or 69, and the total to 72. The
    // buffer is reused, so the size also shows that the old content is replaced, not extended.
    const DummySignatureCreator high_r{33, 32};
    ASSERT_TRUE(high_r.CreateSig(EMPTY_SIGNING_PROVIDER, sig, CKeyID{}, CScript{}, SigVersion::WITNESS_V0));
    std::vector<unsigned char> large{0x30, 0x45, 0x02, 0x21, 0x01};
    large.insert(large.end(), 32, 0x00);
    large.insert(large.end(), {0x02, 0x20, 0x01});
    large.insert(large.end(), 31, 0x00);
    large.push_back(0x01);
    EXPECT_EQ(ToHexText(sig), ToHexText(large));
    EXPECT_EQ(sig.size(), 72U);

    const BaseSignatureCreator& dummy{SMALL_DUMMY_SIGNATURE_CREATOR};
    EXPECT_TRUE(dummy.CreateSchnorrSig(EMPTY_SIGNING_PROVIDER, sig, XOnlyPubKey{}, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_EQ(sig, std::vector<unsigned char>(64, 0));
    EXPECT_EQ(dummy.CreateMuSig2Nonce(EMPTY_SIGNING_PROVIDER, CPubKey{}, CPubKey{}, CPubKey{}, nullptr, nullptr, SigVersion::TAPROOT, sigdata),
              std::vector<uint8_t>(66, 0));
    uint256 partial;
    ASSERT_TRUE(dummy.CreateMuSig2PartialSig(EMPTY_SIGNING_PROVIDER, partial, CPubKey{}, CPubKey{}, CPubKey{}, nullptr, {}, SigVersion::TAPROOT, sigdata));
    std::vector<unsigned char> one(32, 0);
    one[0] = 0x01;
    EXPECT_EQ(std::vector<unsigned char>(partial.begin(), partial.end()), one);
    // Starts with other content to show that the output is overwritten with 64 zero bytes and not
    // appended to.
    std::vector<uint8_t> aggregate{1, 2, 3};
    ASSERT_TRUE(dummy.CreateMuSig2AggregateSig({}, aggregate, CPubKey{}, CPubKey{}, nullptr, {}, SigVersion::TAPROOT, sigdata));
    EXPECT_EQ(aggregate, std::vector<uint8_t>(64, 0));
    // Compares addresses: the creator hands out the shared checker object, so its signatures are
    // judged by the checker that accepts them.
    EXPECT_EQ(&dummy.Checker(), &DUMMY_SIGNATURE_CHECKER);
}

// Only whether the signature is empty matters. Keys may be empty or malformed, and lock checks
// accept whatever number they are given.
TEST(DummySignatureChecker, RefusesOnlyEmptySignatures)
{
    const BaseSignatureChecker& checker{DUMMY_SIGNATURE_CHECKER};
    ScriptExecutionData execdata;
    EXPECT_FALSE(checker.CheckECDSASignature({}, {0x02}, CScript{}, SigVersion::BASE));
    EXPECT_TRUE(checker.CheckECDSASignature({0x00}, {}, CScript{}, SigVersion::BASE));
    EXPECT_FALSE(checker.CheckSchnorrSignature({}, std::vector<unsigned char>(32, 1), SigVersion::TAPSCRIPT, execdata));
    EXPECT_TRUE(checker.CheckSchnorrSignature(std::vector<unsigned char>(64, 0), {}, SigVersion::TAPSCRIPT, execdata));
    // 500,000,000 is where lock times change from block heights to timestamps; zero, a negative
    // number and the largest 32-bit value cover the other edges.
    for (const int64_t n : {int64_t{0}, int64_t{-1}, int64_t{500'000'000}, int64_t{0xFFFFFFFF}}) {
        EXPECT_TRUE(checker.CheckLockTime(CScriptNum{n}));
        EXPECT_TRUE(checker.CheckSequence(CScriptNum{n}));
    }
}

// The extractor asks the inner checker first and stores a signature only if that accepts it, so a
// script run leaves the valid signatures behind in sigdata.
TEST(SignatureExtractorChecker, RecordsAcceptedSignaturesFirstPerKey)
{
    const CPubKey pubkey{FixedKey(0x39).GetPubKey()};
    const std::vector<unsigned char> key_bytes{PubKeyToBytes(pubkey)};
    const std::vector<unsigned char> good{0x30, 0x01}, later{0x30, 0x02}, bad{0x30, 0x03};
    FakeChecker inner;
    // Two signatures are accepted for the same key, so the test can see which one is kept. The
    // third, bad, is missing from the set and must be refused.
    inner.valid = {{good, key_bytes}, {later, key_bytes}};
    SignatureData sigdata;
    // Writes into the sigdata given here through a reference, so both sigdata and inner have to
    // live as long as the extractor.
    const SignatureExtractorChecker extractor{sigdata, inner};
    EXPECT_FALSE(extractor.CheckECDSASignature(bad, key_bytes, CScript{}, SigVersion::BASE));
    EXPECT_TRUE(sigdata.signatures.empty());
    EXPECT_TRUE(extractor.CheckECDSASignature(good, key_bytes, CScript{}, SigVersion::BASE));
    EXPECT_TRUE(extractor.CheckECDSASignature(later, key_bytes, CScript{}, SigVersion::BASE));
    ASSERT_EQ(sigdata.signatures.size(), 1U);
    EXPECT_EQ(sigdata.signatures.at(pubkey.GetID()).first, pubkey);
    // Entries are keyed by key id and the first one stays: the later signature was accepted too,
    // but did not replace it.
    EXPECT_EQ(sigdata.signatures.at(pubkey.GetID()).second, good);

    // Schnorr signatures are forwarded, never recorded.
    inner.valid.insert({std::vector<unsigned char>(64, 7), std::vector<unsigned char>(32, 8)});
    ScriptExecutionData execdata;
    EXPECT_TRUE(extractor.CheckSchnorrSignature(std::vector<unsigned char>(64, 7), std::vector<unsigned char>(32, 8), SigVersion::TAPSCRIPT, execdata));
    EXPECT_EQ(sigdata.signatures.size(), 1U);
}

// The wrapper must add nothing of its own: results, arguments and error codes have to pass through
// as they are.
TEST(DeferringSignatureChecker, ForwardsEveryCheckUnchanged)
{
    FakeChecker inner;
    const std::vector<unsigned char> sig{0x30, 0x44}, key{0x02, 0x03};
    inner.valid = {{sig, key}};
    const DeferringSignatureChecker deferring{inner};
    const CScript code{CScript{} << OP_CHECKSIG};
    EXPECT_TRUE(deferring.CheckECDSASignature(sig, key, code, SigVersion::WITNESS_V0));
    // Signature and key are swapped, a pair the inner checker does not accept. A wrapper that
    // mixed up the two arguments would give the opposite answers here and above.
    EXPECT_FALSE(deferring.CheckECDSASignature(key, sig, code, SigVersion::BASE));
    ASSERT_EQ(inner.ecdsa_calls.size(), 2U);
    EXPECT_EQ(inner.ecdsa_calls[0].script_code, code);
    EXPECT_EQ(inner.ecdsa_calls[0].sigversion, SigVersion::WITNESS_V0);

    ScriptExecutionData execdata;
    // The code the inner checker reports on failure has to arrive in the caller's error variable
    // through the pointer that is passed along.
    inner.schnorr_error = SCRIPT_ERR_SCHNORR_SIG;
    ScriptError_t error{SCRIPT_ERR_OK};
    EXPECT_FALSE(deferring.CheckSchnorrSignature(key, sig, SigVersion::TAPSCRIPT, execdata, &error));
    EXPECT_EQ(error, SCRIPT_ERR_SCHNORR_SIG);
    EXPECT_TRUE(deferring.CheckSchnorrSignature(sig, key, SigVersion::TAPSCRIPT, execdata, &error));

    // The two answers differ, as do the numbers 17 and 18 below, so a wrapper that sent one check
    // to the other's method would be noticed.
    inner.lock_time_answer = false;
    inner.sequence_answer = true;
    EXPECT_FALSE(deferring.CheckLockTime(CScriptNum{17}));
    EXPECT_TRUE(deferring.CheckSequence(CScriptNum{18}));
    EXPECT_EQ(inner.lock_time_calls, std::vector<int64_t>{17});
    EXPECT_EQ(inner.sequence_calls, std::vector<int64_t>{18});
}
