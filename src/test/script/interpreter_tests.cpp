/*
 * Checks the starting state of ScriptExecutionData and the counting of signature operations in
 * witness spends. The fixture builds one output script per program kind and a shared witness; the
 * tests count through CountInputWitnessSigOps, bare or wrapped in pay-to-script-hash, or directly
 * through WitnessProgramSigOps. Counting executes no script and compares no hash, so the programs
 * can be filler bytes.
 */
#include <script/interpreter.h>
#include <test/script/script_test_util.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the bytes as the script itself; using << with a vector would add them as one push instead.
CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

TEST(ScriptExecutionData, StartsWithNothingInitialised)
{
    const ScriptExecutionData data;
    EXPECT_FALSE(data.m_tapleaf_hash_init);
    EXPECT_FALSE(data.m_codeseparator_pos_init);
    EXPECT_FALSE(data.m_annex_init);
    EXPECT_FALSE(data.m_annex_present);
    EXPECT_FALSE(data.m_validation_weight_left_init);
    EXPECT_FALSE(data.m_output_hash.has_value());
    EXPECT_TRUE(data.m_tapleaf_hash.IsNull());
    EXPECT_TRUE(data.m_annex_hash.IsNull());
    EXPECT_EQ(data.m_codeseparator_pos, 0U);
    EXPECT_EQ(data.m_validation_weight_left, 0);
}

class WitnessSigOps : public ::testing::Test
{
protected:
    const script_verify_flags flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    const CScript witness_script = TwoOfThree();
    CScriptWitness witness;
    CScript p2wpkh = ScriptOf(Bytes(22, 0x01));
    CScript p2wsh = ScriptOf(Bytes(34, 0x02));
    CScript p2tr = ScriptOf(Bytes(34, 0x03));

    void SetUp() override
    {
        p2wpkh[0] = OP_0;
        p2wpkh[1] = 20;
        p2wsh[0] = OP_0;
        p2wsh[1] = 32;
        p2tr[0] = OP_1;
        p2tr[1] = 32;
        // The last element is the script that a p2wsh spend counts. Its CHECKMULTISIG follows a 3,
        // which gives 3 and not the flat 20 used when the key count is unknown. The signature is
        // filler.
        witness.stack = {Bytes{}, Bytes(72, 0x30), Bytes(witness_script.begin(), witness_script.end())};
    }

    /** The pay-to-script-hash wrapping: OP_HASH160 <20 bytes> OP_EQUAL, spent by a push of the program. */
    static std::pair<CScript, CScript> Wrapped(const CScript& program)
    {
        CScript script_sig;
        // The program must be one push, because the last element pushed by scriptSig is taken as
        // the redeem script.
        script_sig << Bytes(program.begin(), program.end());
        CScript script_pubkey = ScriptOf(Bytes(23, 0x05));
        script_pubkey[0] = OP_HASH160;
        script_pubkey[1] = 20;
        script_pubkey[22] = OP_EQUAL;
        return {script_sig, script_pubkey};
    }
};

TEST_F(WitnessSigOps, CountsByProgramKind)
{
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), p2wpkh, &witness, flags), 1U);
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), p2wsh, &witness, flags), 3U);
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), p2tr, &witness, flags), 0U);
    // A null witness is treated like an empty one and offers no script to count.
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), p2wsh, nullptr, flags), 0U);
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), witness_script, &witness, flags), 0U);

    const auto [script_sig, script_pubkey] = Wrapped(p2wsh);
    EXPECT_EQ(CountInputWitnessSigOps(script_sig, script_pubkey, &witness, flags), 3U);
    const auto [key_sig, key_pubkey] = Wrapped(p2wpkh);
    EXPECT_EQ(CountInputWitnessSigOps(key_sig, key_pubkey, &witness, flags), 1U);

    // A wrapped spend whose scriptSig is not push-only has no program to count.
    CScript not_push_only = script_sig;
    not_push_only.insert(not_push_only.begin(), OP_NOP);
    EXPECT_EQ(CountInputWitnessSigOps(not_push_only, script_pubkey, &witness, flags), 0U);
}

TEST_F(WitnessSigOps, NothingWithoutTheWitnessFlag)
{
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), p2wpkh, &witness, SCRIPT_VERIFY_P2SH), 0U);
    EXPECT_EQ(CountInputWitnessSigOps(CScript(), p2wsh, &witness, 0), 0U);
}

TEST_F(WitnessSigOps, ProgramCountsOnlyVersionZero)
{
    const Bytes program20(20, 0x01), program32(32, 0x02);
    EXPECT_EQ(WitnessProgramSigOps(0, program20, witness), 1U);
    EXPECT_EQ(WitnessProgramSigOps(0, program32, witness), 3U);
    EXPECT_EQ(WitnessProgramSigOps(0, program32, CScriptWitness{}), 0U);
    // Version 0 defines programs of 20 and 32 bytes, so a length of 21 counts nothing.
    EXPECT_EQ(WitnessProgramSigOps(0, Bytes(21, 0x01), witness), 0U);
    EXPECT_EQ(WitnessProgramSigOps(1, program20, witness), 0U);
    EXPECT_EQ(WitnessProgramSigOps(1, program32, witness), 0U);
}

using WitnessSigOpsDeathTest = WitnessSigOps;

TEST_F(WitnessSigOpsDeathTest, WitnessFlagWithoutP2SHStops)
{
    // The expected text is a regular expression, so its parentheses are escaped. A suite name
    // ending in DeathTest makes GoogleTest run it before the ordinary suites.
    EXPECT_DEATH(CountInputWitnessSigOps(CScript(), p2wpkh, &witness, SCRIPT_VERIFY_WITNESS), "\\(flags & SCRIPT_VERIFY_P2SH\\) != 0");
}

} // namespace
