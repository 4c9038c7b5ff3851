/*
 * Runs short scripts through the interpreter and checks what the signature opcodes do to the
 * stack, which error they give, which script code they sign and, in tapscript, how they use up the
 * validation budget. A FakeChecker stands in for cryptography: it accepts the (signature, key)
 * pairs a test puts in its valid set and records its calls, so a test can tell a rejected
 * signature from one that never reached the checker. Stacks are written bottom first. Recorded
 * calls and the budget outlive a single run, so some tests clear or refill them midway.
 */
#include <script/interpreter.h>
#include <test/script/fake_checker.h>
#include <test/script/script_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const Bytes KEY33 = [] { Bytes k(33, 0x55); k[0] = 0x02; return k; }();
const Bytes SIG{0x30, 0x01, 0x02, 0x03, 0x04};

std::string Hex(const CScript& script) { return ToHexText(script); }

TEST(EvalChecksig, EmptySignaturePushesFalseWithoutAskingTheChecker)
{
    FakeChecker checker;
    // An empty signature is exempt from the encoding rules and is what NULLFAIL asks of a failed
    // check, so all four flags together still leave a plain false.
    const script_verify_flags flags = SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S;
    for (const SigVersion version : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
        const EvalOutcome run = Eval(HexScript("ac"), {{}, KEY33}, flags, version, checker);
        EXPECT_TRUE(run.ok) << run.error;
        EXPECT_EQ(run.stack, std::vector<Bytes>{Bytes{}});
    }
    EXPECT_TRUE(checker.ecdsa_calls.empty());
}

TEST(EvalChecksig, RejectedSignatureIsFalseOrAFailure)
{
    FakeChecker checker;
    checker.valid.insert({SIG, KEY33});
    const Bytes other{0x30, 0x09};

    EXPECT_EQ(Eval(HexScript("ac"), {SIG, KEY33}, 0, SigVersion::BASE, checker).stack, std::vector<Bytes>{Bytes{1}});
    EXPECT_EQ(Eval(HexScript("ac"), {other, KEY33}, 0, SigVersion::BASE, checker).stack, std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(Eval(HexScript("ac"), {other, KEY33}, SCRIPT_VERIFY_NULLFAIL, SigVersion::BASE, checker).error,
              "Signature must be zero for failed CHECK(MULTI)SIG operation");
    EXPECT_EQ(Eval(HexScript("ad"), {other, KEY33}, 0, SigVersion::BASE, checker).error, "Script failed an OP_CHECKSIGVERIFY operation");
    const EvalOutcome verified = Eval(HexScript("ad"), {SIG, KEY33}, 0, SigVersion::BASE, checker);
    EXPECT_TRUE(verified.ok);
    EXPECT_TRUE(verified.stack.empty());
    EXPECT_EQ(Eval(HexScript("ac"), {KEY33}).error, "Operation not valid with the current stack size");
    // Encoding rules come before the checker.
    EXPECT_EQ(Eval(HexScript("ac"), {SIG, KEY33}, SCRIPT_VERIFY_DERSIG, SigVersion::BASE, checker).error, "Non-canonical DER signature");
}

TEST(EvalChecksig, ScriptCodeStartsAfterTheLastExecutedCodeSeparator)
{
    FakeChecker checker;
    // Byte 0 is an executed separator, so the script code starts at byte 1. The 00 keeps the IF
    // branch from running, so the separator inside it does not move that start and stays in the
    // recorded code. The checker accepts no pair here, but false is no error without NULLFAIL.
    ASSERT_TRUE(Eval(HexScript("ab 00 63 ab 68 ac"), {SIG, KEY33}, 0, SigVersion::BASE, checker).ok);
    ASSERT_TRUE(Eval(HexScript("61 ab ac"), {SIG, KEY33}, 0, SigVersion::WITNESS_V0, checker).ok);
    ASSERT_EQ(checker.ecdsa_calls.size(), 2U);
    EXPECT_EQ(Hex(checker.ecdsa_calls[0].script_code), "0063ab68ac");
    EXPECT_EQ(checker.ecdsa_calls[0].sigversion, SigVersion::BASE);
    EXPECT_EQ(Hex(checker.ecdsa_calls[1].script_code), "ac");
    EXPECT_EQ(checker.ecdsa_calls[1].sigversion, SigVersion::WITNESS_V0);
}

TEST(EvalChecksig, LegacyScriptCodeLosesTheSignaturePush)
{
    CScript script;
    // The script is 05 3001020304 75 ac. For BASE the whole push, length byte included, is removed
    // before the checker sees it; witness v0 hands over the script unchanged.
    script << SIG << OP_DROP << OP_CHECKSIG;
    FakeChecker checker;
    ASSERT_TRUE(Eval(script, {SIG, KEY33}, 0, SigVersion::BASE, checker).ok);
    ASSERT_TRUE(Eval(script, {SIG, KEY33}, 0, SigVersion::WITNESS_V0, checker).ok);
    ASSERT_EQ(checker.ecdsa_calls.size(), 2U);
    EXPECT_EQ(Hex(checker.ecdsa_calls[0].script_code), "75ac");
    EXPECT_EQ(checker.ecdsa_calls[1].script_code, script);

    EXPECT_EQ(Eval(script, {SIG, KEY33}, SCRIPT_VERIFY_CONST_SCRIPTCODE).error, "Signature is found in scriptCode");
    EXPECT_TRUE(Eval(script, {SIG, KEY33}, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::WITNESS_V0).ok);
    // An empty signature's pattern is the "0" opcode.
    EXPECT_EQ(Eval(HexScript("00 75 ac"), {{}, KEY33}, SCRIPT_VERIFY_CONST_SCRIPTCODE).error, "Signature is found in scriptCode");
}

TEST(FindAndDelete, RemovesWholePushesAtOpcodeBoundariesOnly)
{
    struct Case {
        const char* name;
        const char* script;
        const char* pattern;
        const char* result;
        int removed;
    };
    // Matches count only where an opcode starts. In 00 51 00 00 52 01 00 the last 00 is data of a
    // one-byte push, so three of four zeros go. In the malformed case 4c 05 promises five bytes
    // but four are left: parsing stops and the tail is kept, although it ends in the pattern. In
    // the last case 02aabb begins at the length byte behind 4c, which is no opcode boundary.
    const Case cases[] = {
        {"empty pattern", "00 51", "", "0051", 0},
        {"back to back", "02aabb 02aabb 51 02aabb", "02aabb", "51", 3},
        {"inside another push", "03 02aabb 51", "02aabb", "0302aabb51", 0},
        {"data of a push", "51 02 aabb", "aabb", "5102aabb", 0},
        {"every 0 opcode", "00 51 00 00 52 01 00", "00", "51520100", 3},
        {"malformed push keeps the rest", "02aabb 4c 05 01 02aabb", "02aabb", "4c050102aabb", 1},
        {"nothing removed", "4c 02 aabb 4d", "02aabb", "4c02aabb4d", 0},
    };
    for (const auto& c : cases) {
        CScript script = HexScript(c.script);
        EXPECT_EQ(FindAndDelete(script, HexScript(c.pattern)), c.removed) << c.name;
        EXPECT_EQ(Hex(script), c.result) << c.name;
    }
    CScript empty_sig;
    empty_sig << Bytes{};
    EXPECT_EQ(Hex(empty_sig), "00");
}

// Shares a two-of-three multisig where key1 and key3 have a matching signature and key2 has none.
// key1 starts with 0x01, which is no valid key header, so tests here must avoid flags that check
// key encoding.
class EvalCheckMultisig : public ::testing::Test
{
protected:
    const Bytes key1 = Bytes(33, 1);
    const Bytes key2 = Bytes(33, 2);
    const Bytes key3 = Bytes(33, 3);
    const Bytes sig1{0x30, 0x11};
    const Bytes sig3{0x30, 0x33};
    FakeChecker checker;

    void SetUp() override
    {
        checker.valid.insert({sig1, key1});
        checker.valid.insert({sig3, key3});
    }

    // The stack holds the dummy and then the signatures; the default script pushes both counts and
    // the keys on top of them.
    EvalOutcome Run(std::vector<Bytes> stack, script_verify_flags flags = 0, const CScript& script = TwoOfThree())
    {
        return Eval(script, std::move(stack), flags, SigVersion::BASE, checker);
    }
};

TEST_F(EvalCheckMultisig, SignaturesMustComeInTheOrderOfTheirKeys)
{
    // Matching starts from the last key and the last signature: sig3 meets key3, then sig1 fails
    // on key2 and matches key1, which makes three calls.
    EXPECT_EQ(Run({{}, sig1, sig3}).stack, std::vector<Bytes>{Bytes{1}});
    ASSERT_EQ(checker.ecdsa_calls.size(), 3U);
    EXPECT_EQ(checker.ecdsa_calls[0].pubkey, key3);
    EXPECT_EQ(checker.ecdsa_calls[1].pubkey, key2);
    EXPECT_EQ(checker.ecdsa_calls[2].pubkey, key1);

    checker.ecdsa_calls.clear();
    // sig1 is now on top and fails on key3 and key2. One key is then left for two signatures, so
    // key1 is not tried.
    EXPECT_EQ(Run({{}, sig3, sig1}).stack, std::vector<Bytes>{Bytes{}});
    // Stops once the keys left cannot cover the signatures left.
    EXPECT_EQ(checker.ecdsa_calls.size(), 2U);

    CScript verify = TwoOfThree();
    verify.back() = OP_CHECKMULTISIGVERIFY;
    EXPECT_TRUE(Run({{}, sig1, sig3}, 0, verify).stack.empty());
    EXPECT_EQ(Run({{}, sig3, sig1}, 0, verify).error, "Script failed an OP_CHECKMULTISIGVERIFY operation");
}

TEST_F(EvalCheckMultisig, CountsAreChecked)
{
    const char* const PUBKEYS = "Pubkey count negative or limit exceeded";
    // 01 15 pushes 21, one above the limit of 20 keys, and 4f pushes -1. The count is tested
    // before the keys are looked for, or the error would be about stack size.
    EXPECT_EQ(Run({}, 0, HexScript("00 00 01 15 ae")).error, PUBKEYS);
    EXPECT_EQ(Run({}, 0, HexScript("00 00 4f ae")).error, PUBKEYS);
    CScript too_many_sigs;
    too_many_sigs << OP_0 << OP_2 << key1 << OP_1 << OP_CHECKMULTISIG;
    EXPECT_EQ(Run({}, 0, too_many_sigs).error, "Signature count negative or greater than pubkey count");
    EXPECT_EQ(Run({}, 0, HexScript("ae")).error, "Operation not valid with the current stack size");
}

TEST_F(EvalCheckMultisig, KeyCountAddsToTheOpcodeLimit)
{
    // Dummy, m = 0, twenty keys, n = 20: one counted opcode plus twenty.
    CScript multisig;
    multisig << OP_0 << OP_0;
    for (int i = 0; i < 20; ++i) multisig << OP_1;
    multisig << 20 << OP_CHECKMULTISIG;
    // 180 + 1 + 20 is 201, the most a script may use, and one more NOP makes 202. Pushes are not
    // counted, and the keys can be any data because no signature is compared with them.
    for (const int nops : {180, 181}) {
        CScript script;
        for (int i = 0; i < nops; ++i) script << OP_NOP;
        script.insert(script.end(), multisig.begin(), multisig.end());
        const EvalOutcome run = Run({}, 0, script);
        EXPECT_EQ(run.ok, nops == 180) << nops;
        if (nops == 181) {
            EXPECT_EQ(run.error, "Operation limit exceeded");
        }
    }
}

TEST_F(EvalCheckMultisig, DummyElementIsRequiredAndEmptyUnderNullDummy)
{
    EXPECT_EQ(Run({sig1, sig3}).error, "Operation not valid with the current stack size");
    // One zero byte is false as a script value but not empty, and the flag asks for empty.
    EXPECT_EQ(Run({{0x00}, sig1, sig3}, SCRIPT_VERIFY_NULLDUMMY).error, "Dummy CHECKMULTISIG argument must be zero");
    EXPECT_EQ(Run({{0x00}, sig1, sig3}).stack, std::vector<Bytes>{Bytes{1}});
    EXPECT_EQ(Run({{}, sig1, sig3}, SCRIPT_VERIFY_NULLDUMMY).stack, std::vector<Bytes>{Bytes{1}});
}

TEST_F(EvalCheckMultisig, NoSignaturesNeedNoChecks)
{
    CScript zero_of_one;
    zero_of_one << OP_0 << key1 << OP_1 << OP_CHECKMULTISIG;
    EXPECT_EQ(Run({{}}, 0, zero_of_one).stack, std::vector<Bytes>{Bytes{1}});
    EXPECT_EQ(Run({}, 0, HexScript("00 00 00 ae")).stack, std::vector<Bytes>{Bytes{1}});
    // The dummy is needed even with no keys and no signatures, so two elements are one short.
    EXPECT_EQ(Run({}, 0, HexScript("00 00 ae")).error, "Operation not valid with the current stack size");
    EXPECT_TRUE(checker.ecdsa_calls.empty());
}

TEST_F(EvalCheckMultisig, NullFailChecksOnlyTheSignatures)
{
    const script_verify_flags flags = SCRIPT_VERIFY_NULLFAIL;
    // The keys are non-empty in this run and it still passes, so the flag does not look at them.
    // One non-empty signature in a failed check is enough for the error.
    EXPECT_EQ(Run({{}, {}, {}}, flags).stack, std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(Run({{}, sig3, sig1}, flags).error, "Signature must be zero for failed CHECK(MULTI)SIG operation");
    EXPECT_EQ(Run({{}, sig1, {}}, flags).error, "Signature must be zero for failed CHECK(MULTI)SIG operation");
    EXPECT_EQ(Run({{}, sig1, sig3}, flags).stack, std::vector<Bytes>{Bytes{1}});
}

TEST_F(EvalCheckMultisig, LegacyScriptCodeLosesEverySignature)
{
    CScript script;
    script << sig1 << OP_DROP << sig3 << OP_DROP;
    const CScript multisig = TwoOfThree();
    script.insert(script.end(), multisig.begin(), multisig.end());
    ASSERT_TRUE(Run({{}, sig1, sig3}, 0, script).ok);
    // The first call checks sig3, yet the push of sig1 is gone too: removal covers all signatures
    // before matching starts.
    EXPECT_EQ(Hex(checker.ecdsa_calls.front().script_code), "7575" + Hex(multisig));
    EXPECT_EQ(Run({{}, sig1, sig3}, SCRIPT_VERIFY_CONST_SCRIPTCODE, script).error, "Signature is found in scriptCode");
}

TEST(EvalCheckMultisigTapscript, IsUnavailableEvenOnAnEmptyStack)
{
    // The stack is empty, so getting this error rather than the stack size one shows that the
    // version is tested first.
    EXPECT_EQ(Eval(HexScript("ae"), {}, 0, SigVersion::TAPSCRIPT).error, "OP_CHECKMULTISIG(VERIFY) is not available in tapscript");
    EXPECT_EQ(Eval(HexScript("af"), {}, 0, SigVersion::TAPSCRIPT).error, "OP_CHECKMULTISIG(VERIFY) is not available in tapscript");
}

class EvalTapscriptSignature : public ::testing::Test
{
protected:
    const Bytes key32 = Bytes(32, 0x77);
    const Bytes sig64 = Bytes(64, 0x01);
    FakeChecker checker;
    ScriptExecutionData execdata;

    void SetUp() override
    {
        checker.valid.insert({sig64, key32});
        Budget(1'000);
    }

    // The two fields go together: without the init mark a signature check stops on an assertion.
    // The interpreter charges execdata in place, so each Run starts with what the last one left.
    void Budget(int64_t units)
    {
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = units;
    }

    EvalOutcome Run(const char* script, std::vector<Bytes> stack, script_verify_flags flags = 0)
    {
        return Eval(HexScript(script), std::move(stack), flags, SigVersion::TAPSCRIPT, checker, &execdata);
    }
};

TEST_F(EvalTapscriptSignature, BudgetIsChargedBeforeTheKeyIsLookedAt)
{
    // A non-empty signature costs 50 units. The first check takes 99 down to 49 and reaches the
    // checker; the second goes to -1 and fails there, before its empty key can raise an error of
    // its own.
    Budget(99);
    const EvalOutcome run = Run("ac 69 ac", {sig64, {}, sig64, key32});
    EXPECT_EQ(run.error, "Too much signature validation relative to witness weight");
    EXPECT_EQ(execdata.m_validation_weight_left, -1);
    EXPECT_EQ(checker.schnorr_calls.size(), 1U);

    Budget(99);
    EXPECT_TRUE(Run("ac", {sig64, key32}).ok);
    EXPECT_EQ(execdata.m_validation_weight_left, 49);
}

TEST_F(EvalTapscriptSignature, KeyKinds)
{
    for (const Bytes& sig : {Bytes{}, sig64}) EXPECT_EQ(Run("ac", {sig, {}}).error, "Empty public key in tapscript");

    const Bytes key33(33, 0x02);
    // In tapscript 33 bytes is an unknown key type: a non-empty signature passes unchecked unless
    // the discourage flag is set.
    const EvalOutcome upgradable = Run("ac", {sig64, key33});
    EXPECT_EQ(upgradable.stack, std::vector<Bytes>{Bytes{1}});
    EXPECT_TRUE(checker.schnorr_calls.empty());
    EXPECT_EQ(Run("ac", {sig64, key33}, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE).error, "Public key version reserved for soft-fork upgrades");

    // The runs above were charged for sig64, so the budget is refilled to show that an empty
    // signature costs nothing and skips the checker.
    Budget(1'000);
    EXPECT_EQ(Run("ac", {{}, key32}).stack, std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(execdata.m_validation_weight_left, 1'000);
    EXPECT_TRUE(checker.schnorr_calls.empty());
}

TEST_F(EvalTapscriptSignature, CheckerFailurePassesItsCodeThrough)
{
    checker.schnorr_error = SCRIPT_ERR_SCHNORR_SIG;
    EXPECT_EQ(Run("ac", {Bytes(64, 0x02), key32}).error, "Invalid Schnorr signature");
    // A checker that names no fault leaves the engine's own.
    checker.schnorr_error.reset();
    EXPECT_EQ(Run("ac", {Bytes(64, 0x02), key32}).error, "unknown error");
}

TEST_F(EvalTapscriptSignature, ChecksigaddAddsOneForAValidSignature)
{
    EXPECT_EQ(Run("ba", {{}, {0x02}, key32}).stack, std::vector<Bytes>{Bytes{0x02}});
    EXPECT_EQ(Run("ba", {sig64, {0x02}, key32}).stack, std::vector<Bytes>{Bytes{0x03}});

    Budget(1'000);
    // 00 00 00 80 00 is 2^31 in five bytes, over the four-byte limit for operands. The number is
    // read before the charge and before the empty key is refused, so the budget stays whole.
    EXPECT_EQ(Run("ba", {sig64, HexBytes("0000008000"), {}}).error, "Script number overflowed or is non-minimally encoded");
    EXPECT_EQ(execdata.m_validation_weight_left, 1'000);
    EXPECT_EQ(Run("ba", {sig64, key32}).error, "Operation not valid with the current stack size");
}

TEST(EvalTapscriptSignatureDeathTest, UninitialisedBudgetStopsTheProgram)
{
    std::vector<Bytes> stack{Bytes(64, 0x01), Bytes(32, 0x77)};
    ScriptExecutionData execdata;
    // EXPECT_DEATH runs the call in a child process and matches the text against its error output,
    // so the abort does not end the test program.
    EXPECT_DEATH(EvalScript(stack, HexScript("ac"), 0, FakeChecker{}, SigVersion::TAPSCRIPT, execdata), "execdata.m_validation_weight_left_init");
}

} // namespace
