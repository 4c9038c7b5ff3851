/*
 * Tests the digests that transaction signatures commit to: legacy and witness version 0 through
 * SignatureHash, taproot and tapscript through SignatureHashSchnorr. Small builders make
 * transactions with known fields, and PrecomputedTransactionData::Init turns them, with the
 * outputs they spend, into shared hashes. A Schnorr digest needs that Init first, plus a
 * ScriptExecutionData whose init flags are set. Fixed cases come first, then random transactions
 * hashed with and without the helpers, and last the coverage tables, which change one field at a
 * time and check whether the digest moves.
 */
#include <crypto/sha256.h>
#include <random.h>
#include <script/sighash.h>
#include <test/script/fake_checker.h>

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// One round of SHA-256 over raw bytes, so that expected values can be spelled out without the
// serializing writers under test.
uint256 Sha256(const std::vector<unsigned char>& data)
{
    uint256 out;
    CSHA256().Write(data.data(), data.size()).Finalize(out.begin());
    return out;
}

// Gives the inputs different outpoints and sequences and the outputs different amounts, so that
// mixing up two positions changes a digest. MakeTx(2, 2) has sequences 0xfffffffe and 0xfffffffd
// and amounts 1000 and 2000. The inputs have no witness; tests that need one call AddWitness
// before Init.
CMutableTransaction MakeTx(size_t inputs, size_t outputs)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) {
        uint256 prev;
        *prev.begin() = static_cast<unsigned char>(i + 1);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)}, CScript{}, 0xfffffffe - i);
    }
    for (size_t i = 0; i < outputs; ++i) {
        tx.vout.emplace_back(1000 * (i + 1), HexScript("51"));
    }
    tx.nLockTime = 77;
    return tx;
}

// The 34-byte taproot output form: version 1 (0x51), a push of 32 (0x20), then 64 hex digits that
// make 32 bytes of 0xaa. The key is only hashed here, not used to verify a signature.
CScript TaprootScript() { return HexScript("5120" + std::string(64, 'a')); }

// The content is a placeholder: what counts is that the stack is not empty, since Init looks at
// which inputs carry a witness to decide what to compute.
void AddWitness(CMutableTransaction& tx, size_t input) { tx.vin[input].scriptWitness.stack = {{0x01}}; }

} // namespace

// Without a witness there is no use for the shared hashes, so both ready flags stay false and the
// fields stay null.
TEST(PrecomputedTransactionData, NoWitnessWithoutForceComputesNothing)
{
    PrecomputedTransactionData data;
    data.Init(MakeTx(2, 2), {});
    EXPECT_FALSE(data.m_segwit_v0_ready);
    EXPECT_FALSE(data.m_taproot_ready);
    EXPECT_TRUE(data.m_prevouts_sha256.IsNull());
    EXPECT_TRUE(data.m_outputs_hash.IsNull());
}

// Force replaces the search for witness inputs, but it cannot supply the spent amounts and scripts
// that a taproot digest covers, so only the version 0 half becomes ready.
TEST(PrecomputedTransactionData, ForceWithoutSpentOutputsGivesVersionZeroOnly)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    PrecomputedTransactionData data;
    data.Init(tx, {}, /*force=*/true);
    EXPECT_TRUE(data.m_segwit_v0_ready);
    EXPECT_FALSE(data.m_taproot_ready);
    EXPECT_EQ(data.m_prevouts_sha256, GetPrevoutsSHA256(tx));
    EXPECT_EQ(data.m_sequences_sha256, GetSequencesSHA256(tx.vin));
    EXPECT_EQ(data.m_outputs_sha256, GetOutputsSHA256(tx));
    // The _sha256 fields hold one round and the _hash fields hold a second round over it, which is
    // the double hash that version 0 uses.
    EXPECT_EQ(data.m_prevouts_hash, Sha256Of32Bytes(data.m_prevouts_sha256));
    EXPECT_EQ(data.m_outputs_hash, Sha256Of32Bytes(data.m_outputs_sha256));
    EXPECT_TRUE(data.m_spent_amounts_sha256.IsNull());
}

TEST(PrecomputedTransactionData, TaprootSpendNeedsSpentOutputs)
{
    CMutableTransaction tx = MakeTx(2, 1);
    AddWitness(tx, 0);
    const std::vector<CTxOut> spent{CTxOut{5, TaprootScript()}, CTxOut{6, HexScript("51")}};

    PrecomputedTransactionData with_spent;
    with_spent.Init(tx, std::vector<CTxOut>{spent});
    EXPECT_TRUE(with_spent.m_taproot_ready);
    // Input 1 spends a plain output but has no witness yet, so it does not ask for the version 0
    // hashes.
    EXPECT_FALSE(with_spent.m_segwit_v0_ready);
    EXPECT_TRUE(with_spent.m_spent_outputs_ready);
    EXPECT_EQ(with_spent.m_spent_amounts_sha256, GetSpentAmountsSHA256(spent));
    EXPECT_EQ(with_spent.m_spent_scripts_sha256, GetSpentScriptsSHA256(spent));

    AddWitness(tx, 1); // a second witness input spending a non-taproot output
    PrecomputedTransactionData both;
    both.Init(tx, std::vector<CTxOut>{spent});
    EXPECT_TRUE(both.m_taproot_ready);
    EXPECT_TRUE(both.m_segwit_v0_ready);

    // With no spent outputs to look at, Init cannot recognise a taproot spend. Both witness inputs
    // then count as version 0 and the taproot half stays off.
    PrecomputedTransactionData without_spent;
    without_spent.Init(tx, {});
    EXPECT_FALSE(without_spent.m_taproot_ready);
    EXPECT_TRUE(without_spent.m_segwit_v0_ready);
}

// No item count goes into these streams: with no inputs and no outputs each one is empty, and the
// field is SHA-256 over zero bytes rather than a null value.
TEST(PrecomputedTransactionData, EmptyTransactionWithForceHashesNothing)
{
    PrecomputedTransactionData data;
    data.Init(CMutableTransaction{}, {}, /*force=*/true);
    EXPECT_EQ(data.m_prevouts_sha256, Sha256({}));
    EXPECT_EQ(data.m_sequences_sha256, Sha256({}));
    EXPECT_EQ(data.m_outputs_sha256, Sha256({}));
    EXPECT_FALSE(data.m_taproot_ready);
}

TEST(PrecomputedTransactionData, StreamHashesOfKnownInputs)
{
    std::vector<CTxIn> inputs(1);
    inputs[0].nSequence = 0xffffffff;
    EXPECT_EQ(GetSequencesSHA256(inputs), Sha256({0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(GetSpentAmountsSHA256({}), Sha256({}));
    // A default CTxOut has the amount -1, which is eight 0xff bytes as a little-endian 64-bit
    // integer.
    EXPECT_EQ(GetSpentAmountsSHA256({CTxOut{}}), Sha256(std::vector<unsigned char>(8, 0xff)));
}

// Init may receive spent outputs only once per object, and a list that is not empty must have one
// entry for each input. The first case stops although the transaction has no witness, so the flag
// it trips over depends on the outputs handed in and not on what was computed.
TEST(PrecomputedTransactionDataDeathTest, MisuseStopsTheProgram)
{
    const CMutableTransaction tx = MakeTx(2, 1);
    const std::vector<CTxOut> spent{CTxOut{5, TaprootScript()}, CTxOut{6, TaprootScript()}};
    EXPECT_DEATH(
        {
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>{spent});
            data.Init(tx, std::vector<CTxOut>{spent});
        },
        "!m_spent_outputs_ready");
    EXPECT_DEATH(
        {
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>{spent[0]});
        },
        "m_spent_outputs.size\\(\\) == txTo.vin.size\\(\\)");
}

// Under SINGLE an input signs the output at its own index. Input 2 of a transaction with outputs 0
// and 1 has none, and the legacy rule then returns the number one instead of a digest or an error.
// This is consensus behaviour, so it has to stay as it is.
TEST(LegacySignatureHash, SingleBeyondOutputsIsOne)
{
    const CMutableTransaction tx = MakeTx(3, 2);
    uint256 one;
    *one.begin() = 1;
    for (int32_t hash_type : {0x03, 0x83}) {
        EXPECT_EQ(SignatureHash(HexScript("51"), tx, 2, hash_type, 0, SigVersion::BASE), one) << hash_type;
    }
    // Input 1 does have an output at its index, so it gets an ordinary digest.
    EXPECT_NE(SignatureHash(HexScript("51"), tx, 1, 0x03, 0, SigVersion::BASE), one);
}

TEST(LegacySignatureHash, ScriptCodeWritten)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    const auto hash = [&](const char* hex) { return SignatureHash(HexScript(hex), tx, 0, 1, 0, SigVersion::BASE); };
    // Legacy hashing leaves out each 0xab (OP_CODESEPARATOR) opcode and counts the length without
    // it, so ab51ab52 hashes as the two bytes 5152.
    EXPECT_EQ(hash("ab51ab52"), hash("5152"));
    EXPECT_NE(hash("ab51ab52"), hash("ab51ab53"));
    // A push running past the end: the length counts the whole script, the bytes stop after "4c 05".
    EXPECT_EQ(hash("4c05aa"), hash("4c05bb"));
    // Here the counted lengths are 2 and 3, which is enough to separate the digests although the
    // same script bytes are written.
    EXPECT_NE(hash("4c05"), hash("4c05aa"));
}

// A slot is picked by what the hash type leaves out, not by its exact value: the 0x80 bit, and
// whether the low five bits mean NONE, SINGLE or anything else. 0x04 and 0x41 therefore find the
// state stored under 0x01, while 0x02 and 0x81 belong to other slots. A slot also answers only for
// the script code it was stored with.
TEST(LegacySignatureHash, MidstateCacheSharesSlotsByClass)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    const CScript code = HexScript("76a9");
    SighashMidstateCache cache;
    const uint256 first = SignatureHash(code, tx, 0, 0x01, 0, SigVersion::BASE, nullptr, &cache);
    EXPECT_EQ(first, SignatureHash(code, tx, 0, 0x01, 0, SigVersion::BASE));

    HashWriter writer;
    EXPECT_TRUE(cache.Load(0x04, code, writer));
    EXPECT_TRUE(cache.Load(0x41, code, writer));
    EXPECT_FALSE(cache.Load(0x02, code, writer));
    EXPECT_FALSE(cache.Load(0x81, code, writer));
    EXPECT_FALSE(cache.Load(0x01, HexScript("76"), writer));
    // The state stops short of the hash type, which is written last. A digest for 0x41 can thus
    // continue from what 0x01 stored and still differ from the 0x01 digest.
    EXPECT_EQ(SignatureHash(code, tx, 0, 0x41, 0, SigVersion::BASE, nullptr, &cache),
              SignatureHash(code, tx, 0, 0x41, 0, SigVersion::BASE));
}

// The index is a precondition and not an input to be refused: with two inputs, index 2 ends the
// program instead of returning a value.
TEST(LegacySignatureHashDeathTest, InputIndexBeyondInputsStops)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    EXPECT_DEATH(SignatureHash(HexScript("51"), tx, 2, 1, 0, SigVersion::BASE), "nIn < txTo.vin.size\\(\\)");
}

namespace {

// A transaction ready for Schnorr hashing, with three inputs that all spend taproot outputs of
// 5000. It has only two outputs, so input 2 has no output at its index, which the SINGLE cases
// rely on.
struct TaprootFixture {
    CMutableTransaction tx{MakeTx(3, 2)};
    PrecomputedTransactionData data;
    TaprootFixture()
    {
        // The witnesses must be in place before Init runs, because Init skips inputs without one
        // when it looks for taproot spends.
        for (size_t i = 0; i < tx.vin.size(); ++i) AddWitness(tx, i);
        data.Init(tx, std::vector<CTxOut>(tx.vin.size(), CTxOut{5000, TaprootScript()}));
    }
    // States that the annex has been looked for and is absent. SignatureHashSchnorr asserts on
    // m_annex_init, so a default record cannot be hashed.
    static ScriptExecutionData KeyPath()
    {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        return execdata;
    }
    // A script path digest also covers the leaf hash and the position of the last executed
    // OP_CODESEPARATOR, and needs both marked as set. The position 0xffffffff means that none was
    // executed.
    static ScriptExecutionData Tapscript()
    {
        ScriptExecutionData execdata = KeyPath();
        execdata.m_tapleaf_hash_init = true;
        execdata.m_codeseparator_pos_init = true;
        execdata.m_codeseparator_pos = 0xffffffff;
        return execdata;
    }
    // Takes execdata by value, because SignatureHashSchnorr stores the SINGLE output hash in the
    // record. The copy keeps that from reaching the caller's record and the next call. A refused
    // hash comes back as nullopt.
    std::optional<uint256> Hash(ScriptExecutionData execdata, uint8_t hash_type, uint32_t in_pos = 0,
                                SigVersion sigversion = SigVersion::TAPROOT) const
    {
        uint256 out;
        if (!SignatureHashSchnorr(out, execdata, tx, in_pos, hash_type, sigversion, data, MissingDataBehavior::FAIL_CHECK)) {
            return std::nullopt;
        }
        return out;
    }
};

} // namespace

TEST(SchnorrSignatureHash, HashTypes)
{
    const TaprootFixture f;
    // Taproot accepts only 0x00 to 0x03 and 0x81 to 0x83. 0x80 alone is refused, unlike in the
    // older schemes, which take any value.
    for (uint8_t bad : {0x04, 0x80, 0x84}) EXPECT_FALSE(f.Hash(f.KeyPath(), bad)) << int{bad};
    const auto h0 = f.Hash(f.KeyPath(), 0x00);
    const auto h1 = f.Hash(f.KeyPath(), 0x01);
    ASSERT_TRUE(h0 && h1);
    // 0x00 and 0x01 cover the same fields, but the type byte itself is hashed, so a signature for
    // one does not fit the other.
    EXPECT_NE(*h0, *h1);
    for (uint8_t good : {0x02, 0x03, 0x81, 0x82, 0x83}) EXPECT_TRUE(f.Hash(f.KeyPath(), good)) << int{good};
    // SINGLE without an output at the index is a failure here, where the legacy scheme returns
    // one. The next line shows that the input itself is fine under another type.
    EXPECT_FALSE(f.Hash(f.KeyPath(), 0x03, 2));
    EXPECT_TRUE(f.Hash(f.KeyPath(), 0x01, 2));
}

// The data was never given to Init. FAIL_CHECK reports that as false; with ABORT the same gap ends
// the program, as the death test below shows.
TEST(SchnorrSignatureHash, MissingDataFailsCheck)
{
    const CMutableTransaction tx = MakeTx(1, 1);
    const PrecomputedTransactionData empty;
    ScriptExecutionData execdata = TaprootFixture::KeyPath();
    uint256 out;
    EXPECT_FALSE(SignatureHashSchnorr(out, execdata, tx, 0, 0, SigVersion::TAPROOT, empty, MissingDataBehavior::FAIL_CHECK));
}

TEST(SchnorrSignatureHash, AnnexLeafAndSeparatorAreCommitted)
{
    const TaprootFixture f;
    ScriptExecutionData annex_a = f.KeyPath();
    annex_a.m_annex_present = true;
    annex_a.m_annex_hash = Sha256({0x50, 0x01});
    // The two records differ only in m_annex_hash, so a difference between their digests comes
    // from the content of the annex and not from its mere presence.
    ScriptExecutionData annex_b = annex_a;
    annex_b.m_annex_hash = Sha256({0x50, 0x02});
    const auto plain = f.Hash(f.KeyPath(), 0);
    const auto with_a = f.Hash(annex_a, 0);
    const auto with_b = f.Hash(annex_b, 0);
    EXPECT_NE(plain, with_a);
    EXPECT_NE(with_a, with_b);

    ScriptExecutionData leaf = f.Tapscript();
    // Same input and hash type as the key path digest above; the tapscript version adds its own
    // fields, which keeps a signature for one path from serving the other.
    const auto base = f.Hash(leaf, 0, 0, SigVersion::TAPSCRIPT);
    EXPECT_NE(base, plain);
    ScriptExecutionData other_leaf = leaf;
    *other_leaf.m_tapleaf_hash.begin() = 1;
    EXPECT_NE(f.Hash(other_leaf, 0, 0, SigVersion::TAPSCRIPT), base);
    ScriptExecutionData separator = leaf;
    separator.m_codeseparator_pos = 3;
    EXPECT_NE(f.Hash(separator, 0, 0, SigVersion::TAPSCRIPT), base);
}

TEST(SchnorrSignatureHash, SingleOutputHashIsComputedOnce)
{
    const TaprootFixture f;
    ScriptExecutionData execdata = f.KeyPath();
    uint256 first;
    // Called directly and not through the fixture's Hash, whose copy of the record would swallow
    // the m_output_hash checked below.
    ASSERT_TRUE(SignatureHashSchnorr(first, execdata, f.tx, 1, 0x03, SigVersion::TAPROOT, f.data, MissingDataBehavior::FAIL_CHECK));
    ASSERT_TRUE(execdata.m_output_hash);
    HashWriter single;
    WriteTxOut(single, f.tx.vout[1]);
    EXPECT_EQ(*execdata.m_output_hash, single.GetSHA256());
    // A later hash of the same record reuses the stored value, whatever it holds.
    uint256 replaced;
    *replaced.begin() = 1;
    execdata.m_output_hash = replaced;
    uint256 second;
    ASSERT_TRUE(SignatureHashSchnorr(second, execdata, f.tx, 1, 0x03, SigVersion::TAPROOT, f.data, MissingDataBehavior::FAIL_CHECK));
    // Had the output been hashed again, second would equal first. Since the stored value wins, a
    // record must not move on to another input: under SINGLE it would bring the wrong output's
    // hash along.
    EXPECT_NE(first, second);
}

// Three preconditions in turn: precomputed data must exist under ABORT, the annex flag must be set
// for either path, and the leaf hash flag must be set for tapscript. KeyPath sets only the annex
// flag, so it trips the last check once TAPSCRIPT is asked for.
TEST(SchnorrSignatureHashDeathTest, MisuseStopsTheProgram)
{
    const TaprootFixture f;
    uint256 out;
    const PrecomputedTransactionData empty;
    EXPECT_DEATH(
        {
            ScriptExecutionData execdata = f.KeyPath();
            SignatureHashSchnorr(out, execdata, f.tx, 0, 0, SigVersion::TAPROOT, empty, MissingDataBehavior::ABORT);
        },
        "Missing data");
    EXPECT_DEATH(
        {
            ScriptExecutionData execdata;
            SignatureHashSchnorr(out, execdata, f.tx, 0, 0, SigVersion::TAPROOT, f.data, MissingDataBehavior::FAIL_CHECK);
        },
        "execdata.m_annex_init");
    EXPECT_DEATH(
        {
            ScriptExecutionData execdata = f.KeyPath();
            SignatureHashSchnorr(out, execdata, f.tx, 0, 0, SigVersion::TAPSCRIPT, f.data, MissingDataBehavior::FAIL_CHECK);
        },
        "execdata.m_tapleaf_hash_init");
}

// The global hashers already hold their tag prefix. Writing goes to a copy, so the shared object
// stays at that point for the next user; if a had changed it, b would give another result. The
// last line compares the ready-made hasher with one built from the tag on the spot.
TEST(TaggedHashers, CopiesOfThePrimedHasherAgree)
{
    HashWriter a{TAPLEAF_HASHER};
    HashWriter b{TAPLEAF_HASHER};
    a << uint8_t{0xc0};
    b << uint8_t{0xc0};
    EXPECT_EQ(a.GetSHA256(), b.GetSHA256());
    EXPECT_EQ(HashWriter{TAPSIGHASH_HASHER}.GetSHA256(), MakeTaggedHasher("TapSighash").GetSHA256());
}

namespace {

// Makes one to four inputs, since a hash needs one to sign, and zero to three outputs, so that a
// signing input without an output at its index turns up as well. The draws come from one
// generator, so adding or moving a draw changes the later transactions too.
CMutableTransaction RandomTx(FastRandomContext& rng)
{
    CMutableTransaction tx;
    tx.version = static_cast<uint32_t>(rng.Next64());
    tx.nLockTime = static_cast<uint32_t>(rng.Next64());
    const size_t inputs = 1 + rng.Below(4);
    const size_t outputs = rng.Below(4);
    for (size_t i = 0; i < inputs; ++i) {
        uint256 prev;
        rng.FillBytes(std::span<unsigned char>{prev.begin(), 32});
        CScript script_sig;
        script_sig << std::vector<unsigned char>(rng.Below(10), 0x42);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(rng.Below(5))}, script_sig,
                            static_cast<uint32_t>(rng.Next64()));
        if (rng.Below(2) != 0) tx.vin.back().scriptWitness.stack = {{0x01}};
    }
    for (size_t i = 0; i < outputs; ++i) {
        CScript script;
        script << std::vector<unsigned char>(rng.Below(40), 0x33);
        tx.vout.emplace_back(static_cast<CAmount>(rng.Below(1'000'000)), script);
    }
    return tx;
}

} // namespace

// The helpers may only save work: the precomputed data, the midstate cache and the choice of
// CTransaction or CMutableTransaction must not change a digest. The plain call without helpers is
// the reference.
TEST(SignatureHashConsistency, SameWithAndWithoutHelpers)
{
    FastRandomContext rng{/*deterministic=*/true};
    // A key hash script followed by 0xab and 0x51. The separator is dropped by the legacy scheme
    // but kept by version 0, so both treatments are exercised.
    const CScript code = HexScript("76a914" + std::string(40, '1') + "88acab51");
    for (int round = 0; round < 200; ++round) {
        const CMutableTransaction mtx = RandomTx(rng);
        const CTransaction tx{mtx};
        std::vector<CTxOut> spent;
        for (size_t i = 0; i < mtx.vin.size(); ++i) spent.emplace_back(1000 + i, i % 2 == 0 ? TaprootScript() : HexScript("0014" + std::string(40, '2')));
        PrecomputedTransactionData data;
        // Force makes both halves ready even in rounds where no input got a witness; otherwise the
        // Schnorr calls below would lack their data.
        data.Init(tx, std::vector<CTxOut>{spent}, /*force=*/true);
        PrecomputedTransactionData mdata;
        mdata.Init(mtx, std::vector<CTxOut>{spent}, /*force=*/true);
        const uint32_t n_in = static_cast<uint32_t>(rng.Below(mtx.vin.size()));
        for (SigVersion version : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
            // Shared by the hash types but not by the versions: the two write different bytes, so
            // a state stored by one would be wrong for the other.
            SighashMidstateCache midstate;
            // Besides the standard types this includes values such as 4, 0x41 and 0xff, which the
            // older schemes accept. Their low five bits are neither 2 nor 3, so they cover the
            // outputs as ALL does.
            for (int32_t hash_type : {0, 1, 2, 3, 4, 0x41, 0x80, 0x81, 0x82, 0x83, 0xff}) {
                const uint256 plain = SignatureHash(code, mtx, n_in, hash_type, 1000, version);
                EXPECT_EQ(SignatureHash(code, tx, n_in, hash_type, 1000, version), plain);
                EXPECT_EQ(SignatureHash(code, tx, n_in, hash_type, 1000, version, &data), plain);
                EXPECT_EQ(SignatureHash(code, mtx, n_in, hash_type, 1000, version, &mdata, &midstate), plain);
                // The call above can store a midstate, and this identical one can then start from
                // it; both have to match the plain digest.
                EXPECT_EQ(SignatureHash(code, mtx, n_in, hash_type, 1000, version, &mdata, &midstate), plain);
            }
        }
        for (uint8_t hash_type : {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83}) {
            ScriptExecutionData e1;
            e1.m_annex_init = true;
            // Copied before any hashing, so each record computes its own output hash and neither
            // borrows the other's.
            ScriptExecutionData e2 = e1;
            uint256 h1;
            uint256 h2;
            const bool ok1 = SignatureHashSchnorr(h1, e1, tx, n_in, hash_type, SigVersion::TAPROOT, data, MissingDataBehavior::FAIL_CHECK);
            const bool ok2 = SignatureHashSchnorr(h2, e2, mtx, n_in, hash_type, SigVersion::TAPROOT, mdata, MissingDataBehavior::FAIL_CHECK);
            // Refusals must agree too: SINGLE fails on both sides when n_in has no output at its
            // index.
            EXPECT_EQ(ok1, ok2);
            if (ok1) {
                EXPECT_EQ(h1, h2);
            }
        }
    }
}

TEST(SignatureHashCoverage, VersionZeroSingleBeyondOutputsHashesZero)
{
    // The version 0 hash of SINGLE beyond the outputs is a normal digest (zero outputs hash), not the value one.
    CMutableTransaction tx = MakeTx(3, 1);
    uint256 one;
    *one.begin() = 1;
    const uint256 hash = SignatureHash(HexScript("51"), tx, 2, 3, 10, SigVersion::WITNESS_V0);
    EXPECT_NE(hash, one);
    // The amount was 1000. With SINGLE at input 2 and only one output, the outputs hash is zero,
    // so the digest cannot move.
    tx.vout[0].nValue = 1; // the output is not covered
    EXPECT_EQ(SignatureHash(HexScript("51"), tx, 2, 3, 10, SigVersion::WITNESS_V0), hash);
}

namespace {

enum class Scheme { LEGACY, WITNESS_V0, TAPROOT };

/** The hash input 1 of tx signs, spending spent; nullopt when the hash fails. */
std::optional<uint256> CoverageHash(Scheme scheme, const CMutableTransaction& tx, const std::vector<CTxOut>& spent, uint8_t hash_type)
{
    // The script code is the same whatever the spent script says, which is why a change to that
    // script does not show up in the legacy and version 0 tables.
    const CScript code = HexScript("51");
    if (scheme == Scheme::LEGACY) return SignatureHash(code, tx, 1, hash_type, spent[1].nValue, SigVersion::BASE);
    if (scheme == Scheme::WITNESS_V0) return SignatureHash(code, tx, 1, hash_type, spent[1].nValue, SigVersion::WITNESS_V0);
    // Built anew from the arguments on each call. Data kept from the unchanged transaction would
    // hide the mutation, because the digest would be made from old hashes.
    PrecomputedTransactionData data;
    data.Init(tx, std::vector<CTxOut>{spent});
    ScriptExecutionData execdata;
    execdata.m_annex_init = true;
    uint256 out;
    if (!SignatureHashSchnorr(out, execdata, tx, 1, hash_type, SigVersion::TAPROOT, data, MissingDataBehavior::FAIL_CHECK)) return std::nullopt;
    return out;
}

// One named change to a transaction or to the outputs it spends. The lambdas below capture
// nothing, which is what lets them convert to a plain function pointer.
struct Mutation {
    const char* name;
    void (*apply)(CMutableTransaction& tx, std::vector<CTxOut>& spent);
};

// Input 1 of three signs; outputs 0, 1 and 2 lie below, at and above its index.
const Mutation MUTATIONS[] = {
    {"other outpoint", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vin[0].prevout.n ^= 1; }},
    {"other sequence", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vin[2].nSequence ^= 1; }},
    {"own outpoint", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vin[1].prevout.n ^= 1; }},
    {"own sequence", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vin[1].nSequence ^= 1; }},
    {"output below", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vout[0].nValue += 1; }},
    {"output above", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vout[2].scriptPubKey = HexScript("52"); }},
    {"output at index", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.vout[1].nValue += 1; }},
    {"lock time", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.nLockTime ^= 1; }},
    {"version", [](CMutableTransaction& tx, std::vector<CTxOut>&) { tx.version ^= 1; }},
    {"own spent amount", [](CMutableTransaction&, std::vector<CTxOut>& spent) { spent[1].nValue += 1; }},
    {"own spent script", [](CMutableTransaction&, std::vector<CTxOut>& spent) { spent[1].scriptPubKey = HexScript("5120" + std::string(64, 'b')); }},
    {"other spent amount", [](CMutableTransaction&, std::vector<CTxOut>& spent) { spent[0].nValue += 1; }},
    {"other spent script", [](CMutableTransaction&, std::vector<CTxOut>& spent) { spent[2].scriptPubKey = HexScript("5120" + std::string(64, 'b')); }},
};

/** For each mutation in order, one letter per hash type: Y when the hash covers the change. */
void ExpectCoverage(Scheme scheme, const std::vector<uint8_t>& hash_types, const std::vector<std::string>& table)
{
    // Rows are matched to mutations by position alone, so a mutation that is added or moved needs
    // the same change in all three tables. This check catches a wrong count but not a wrong order.
    ASSERT_EQ(table.size(), std::size(MUTATIONS));
    CMutableTransaction tx = MakeTx(3, 3);
    // Needed for the taproot scheme, where Init looks for witnesses. The other two digests do not
    // cover the witness, so it does no harm there.
    for (size_t i = 0; i < tx.vin.size(); ++i) AddWitness(tx, i);
    const std::vector<CTxOut> spent{CTxOut{5000, TaprootScript()}, CTxOut{6000, TaprootScript()}, CTxOut{7000, TaprootScript()}};
    for (size_t m = 0; m < std::size(MUTATIONS); ++m) {
        ASSERT_EQ(table[m].size(), hash_types.size()) << MUTATIONS[m].name;
        for (size_t h = 0; h < hash_types.size(); ++h) {
            // Fresh copies for each cell keep the changes from piling up, so a moved digest can be
            // put down to one field.
            CMutableTransaction changed_tx = tx;
            std::vector<CTxOut> changed_spent = spent;
            MUTATIONS[m].apply(changed_tx, changed_spent);
            const auto before = CoverageHash(scheme, tx, spent, hash_types[h]);
            const auto after = CoverageHash(scheme, changed_tx, changed_spent, hash_types[h]);
            ASSERT_TRUE(before && after);
            // For "output below" the legacy row is YNNYNN: adding 1 to output 0 must change the
            // digest under 0x01 and leave it equal under 0x02. Both directions are checked, so
            // covering too much fails as well as covering too little.
            EXPECT_EQ(*before != *after, table[m][h] == 'Y') << MUTATIONS[m].name << ", hash type " << int{hash_types[h]};
        }
    }
}

} // namespace

TEST(SignatureHashCoverage, Legacy)
{
    // Columns: hash types in the order given; rows: the mutations in order.
    ExpectCoverage(Scheme::LEGACY, {0x01, 0x02, 0x03, 0x81, 0x82, 0x83}, {
        "YYYNNN", // other outpoint
        "YNNNNN", // other sequence (zero under NONE and SINGLE)
        "YYYYYY", // own outpoint
        "YYYYYY", // own sequence
        "YNNYNN", // output below (a null output under SINGLE)
        "YNNYNN", // output above
        "YNYYNY", // output at index
        "YYYYYY", // lock time
        "YYYYYY", // version
        "NNNNNN", // own spent amount
        "NNNNNN", // own spent script
        "NNNNNN", // other spent amount
        "NNNNNN", // other spent script
    });
}

// Differs from the legacy table in one row: the amount spent by the signing input is now covered
// under all six types.
TEST(SignatureHashCoverage, WitnessV0)
{
    ExpectCoverage(Scheme::WITNESS_V0, {0x01, 0x02, 0x03, 0x81, 0x82, 0x83}, {
        "YYYNNN", // other outpoint
        "YNNNNN", // other sequence
        "YYYYYY", // own outpoint
        "YYYYYY", // own sequence
        "YNNYNN", // output below
        "YNNYNN", // output above
        "YNYYNY", // output at index
        "YYYYYY", // lock time
        "YYYYYY", // version
        "YYYYYY", // own spent amount
        "NNNNNN", // own spent script (the script code is given)
        "NNNNNN", // other spent amount
        "NNNNNN", // other spent script
    });
}

// The first two columns are equal because 0x00 covers what 0x01 does. Unlike version 0, this
// scheme covers the amounts and scripts of all spent outputs; with the 0x80 bit only those of the
// signing input remain.
TEST(SignatureHashCoverage, Taproot)
{
    ExpectCoverage(Scheme::TAPROOT, {0x00, 0x01, 0x02, 0x03, 0x81, 0x82, 0x83}, {
        "YYYYNNN", // other outpoint
        "YYYYNNN", // other sequence (covered under NONE and SINGLE too)
        "YYYYYYY", // own outpoint
        "YYYYYYY", // own sequence
        "YYNNYNN", // output below
        "YYNNYNN", // output above
        "YYNYYNY", // output at index
        "YYYYYYY", // lock time
        "YYYYYYY", // version
        "YYYYYYY", // own spent amount
        "YYYYYYY", // own spent script
        "YYYYNNN", // other spent amount
        "YYYYNNN", // other spent script
    });
}
