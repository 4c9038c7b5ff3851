/*
 * Runs small scripts through EvalScript and checks the outcome, the error text and the stack left
 * behind, for legacy, witness v0 and tapscript rules. Most tests go through Eval(), which works on
 * its own copy of the stack and returns what remains, so the state after a failure can be checked
 * too. Scripts are written as hex bytes or built from opcodes, and stacks are listed from bottom
 * to top. Where an opcode consults the signature checker, a FakeChecker supplies the answer and
 * records the question, which also lets a test prove that nothing was asked.
 */
#include <script/interpreter.h>
#include <test/script/fake_checker.h>
#include <test/util/error_text.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The key-path version TAPROOT is left out because EvalScript stops the program on it, as the
// death test near the end shows.
constexpr SigVersion ALL_VERSIONS[] = {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPSCRIPT};

CScript Repeat(opcodetype opcode, size_t count)
{
    CScript script;
    for (size_t i = 0; i < count; ++i) script << opcode;
    return script;
}

// Appends the raw bytes of b, so its opcodes run as part of the result rather than being pushed as
// data. The first argument is a copy, so the caller's script stays unchanged and can be extended
// again.
CScript Concat(CScript a, const CScript& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The last text becomes the top of the stack. An empty text gives an empty element, which the
// engine reads as zero and false.
std::vector<Bytes> HexStack(const std::vector<std::string>& hex)
{
    std::vector<Bytes> stack;
    for (const auto& h : hex) stack.push_back(HexBytes(h));
    return stack;
}

TEST(EvalScriptLimits, ScriptOverTenThousandBytesFailsBeforeAnyOpcodeRunsExceptAsTapscript)
{
    Bytes bytes(10'001, OP_0);
    // OP_RETURN comes first as a tell-tale: its error proves that execution began, while "Script
    // is too big" proves that the size check came before it. The same bytes cut to 10,000 do reach
    // it.
    bytes[0] = OP_RETURN;
    const CScript too_big(bytes.data(), bytes.data() + bytes.size());
    const CScript largest(bytes.data(), bytes.data() + 10'000);

    EXPECT_EQ(Eval(too_big, {}, 0, SigVersion::BASE).error, "Script is too big");
    EXPECT_EQ(Eval(too_big, {}, 0, SigVersion::WITNESS_V0).error, "Script is too big");
    EXPECT_EQ(Eval(too_big, {}, 0, SigVersion::TAPSCRIPT).error, "OP_RETURN was encountered");
    EXPECT_EQ(Eval(largest, {}, 0, SigVersion::BASE).error, "OP_RETURN was encountered");
}

TEST(EvalScriptLimits, PushOverFiveHundredTwentyBytesFailsEvenUnexecuted)
{
    for (const SigVersion version : ALL_VERSIONS) {
        CScript skipped;
        // The false condition skips the push, yet 521 bytes still fail, so the size is checked as
        // the opcode is read and not when it runs.
        skipped << OP_0 << OP_IF << Bytes(521, 0x11) << OP_ENDIF;
        EXPECT_EQ(Eval(skipped, {}, 0, version).error, "Push value size limit exceeded");

        CScript largest;
        largest << Bytes(520, 0x11);
        const EvalOutcome run = Eval(largest, {}, 0, version);
        EXPECT_TRUE(run.ok);
        ASSERT_EQ(run.stack.size(), 1U);
        EXPECT_EQ(run.stack[0].size(), 520U);
    }
}

TEST(EvalScriptLimits, OpcodeLimitCountsOnlyNonPushOpcodesExecutedOrNot)
{
    // OP_IF and OP_ENDIF count; the skipped OP_RESERVED, the pushes and number opcodes do not.
    CScript uncounted;
    // The two conditionals are the counted opcodes here, so with the 199 NOPs added below the
    // total is 201, the highest allowed. One more NOP makes 202.
    uncounted << OP_0 << OP_IF << OP_RESERVED << OP_ENDIF << OP_1NEGATE << Bytes{7, 7};
    // Streaming an int from 1 to 16 writes the matching number opcode, not a data push.
    for (int n = 1; n <= 16; ++n) uncounted << n;
    const CScript at_limit = Concat(uncounted, Repeat(OP_NOP, 199));
    for (const SigVersion version : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
        EXPECT_TRUE(Eval(at_limit, {}, 0, version).ok);
        EXPECT_EQ(Eval(Concat(at_limit, Repeat(OP_NOP, 1)), {}, 0, version).error, "Operation limit exceeded");
    }

    // Skipped opcodes count: IF, 200 NOPs and ENDIF are 202.
    CScript skipped;
    skipped << OP_0 << OP_IF;
    skipped = Concat(Concat(skipped, Repeat(OP_NOP, 200)), Repeat(OP_ENDIF, 1));
    EXPECT_EQ(Eval(skipped).error, "Operation limit exceeded");

    // Tapscript has no opcode count limit, so 5,000 NOPs run.
    EXPECT_TRUE(Eval(Repeat(OP_NOP, 5'000), {}, 0, SigVersion::TAPSCRIPT).ok);
}

TEST(EvalScriptLimits, MainAndAltStackTogetherHoldAtMostOneThousand)
{
    // The thousand pushes fill the main stack, then 400 moves leave 600 there and 400 on the alt
    // stack, still 1,000 together. One more OP_1 makes 1,001 and fails. The 400 moves are above
    // the opcode limit of the other versions, so this part needs tapscript.
    const CScript split = Concat(Repeat(OP_1, 1'000), Repeat(OP_TOALTSTACK, 400));
    const EvalOutcome run = Eval(split, {}, 0, SigVersion::TAPSCRIPT);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.stack.size(), 600U);
    EXPECT_EQ(Eval(Concat(split, Repeat(OP_1, 1)), {}, 0, SigVersion::TAPSCRIPT).error, "Stack size limit exceeded");

    // The limit is checked after the opcode, so a full stack handed in still runs.
    const std::vector<Bytes> full(1'000, Bytes{1});
    // Ten moves leave the total at 1,000, while the single OP_DUP below raises it to 1,001.
    EXPECT_TRUE(Eval(Repeat(OP_TOALTSTACK, 10), full).ok);
    EXPECT_EQ(Eval(Repeat(OP_DUP, 1), full).error, "Stack size limit exceeded");
}

TEST(EvalScriptOpcodes, DisabledAndVerifOpcodesFailInSkippedBranchesReservedOnesOnlyWhenRun)
{
    for (const SigVersion version : ALL_VERSIONS) {
        // The script is OP_0 OP_IF, one opcode, OP_ENDIF, so that opcode is never executed. OP_CAT
        // (7e) fails merely by being present, and so do OP_VERIF (65) and OP_VERNOTIF (66).
        EXPECT_EQ(Eval(HexScript("00 63 7e 68"), {}, 0, version).error, "Attempted to use a disabled opcode");
        EXPECT_EQ(Eval(HexScript("00 63 65 68"), {}, 0, version).error, "Opcode missing or not understood");
        EXPECT_EQ(Eval(HexScript("00 63 66 68"), {}, 0, version).error, "Opcode missing or not understood");
    }
    for (const std::string op : {"50", "62", "89", "ba", "ff"}) {
        // In a skipped branch these opcodes are harmless. Run directly they get three operands, so
        // the failure below cannot come from a short stack.
        EXPECT_TRUE(Eval(HexScript("00 63 " + op + " 68")).ok) << op;
        EXPECT_EQ(Eval(HexScript(op), HexStack({"01", "01", "01"})).error, "Opcode missing or not understood") << op;
    }
}

TEST(EvalScriptOpcodes, CodeSeparatorUnderConstScriptcodeFailsOnlyInLegacyScripts)
{
    // The code separator (ab) sits in a branch that does not run, so the legacy failure under the
    // flag comes from its presence alone.
    const CScript skipped = HexScript("00 63 ab 68");
    EXPECT_EQ(Eval(skipped, {}, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::BASE).error, "Using OP_CODESEPARATOR in non-witness script");
    EXPECT_TRUE(Eval(skipped, {}, 0, SigVersion::BASE).ok);
    EXPECT_TRUE(Eval(skipped, {}, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::WITNESS_V0).ok);
    EXPECT_TRUE(Eval(skipped, {}, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::TAPSCRIPT).ok);
}

TEST(EvalScriptOpcodes, ChecksigaddIsUnknownOutsideTapscript)
{
    // Bottom to top: an empty signature, the number 1 and a 32-byte key. All three operands are
    // there, so a refusal outside tapscript is about the opcode. In tapscript an empty signature
    // leaves the number unchanged without failing, although the checker has no valid pair.
    const auto stack = HexStack({"", "01", "0202020202020202020202020202020202020202020202020202020202020202"});
    EXPECT_EQ(Eval(HexScript("ba"), stack, 0, SigVersion::BASE).error, "Opcode missing or not understood");
    EXPECT_EQ(Eval(HexScript("ba"), stack, 0, SigVersion::WITNESS_V0).error, "Opcode missing or not understood");
    EXPECT_TRUE(Eval(HexScript("ba"), stack, 0, SigVersion::TAPSCRIPT).ok);
}

TEST(EvalScriptOpcodes, MinimalDataRejectsPushThatANumberOpcodeCouldDo)
{
    // Both scripts push one byte holding 5 or 7, which OP_5 or OP_7 would do without data. The
    // second also uses OP_PUSHDATA1 for a length that fits a direct push.
    EXPECT_EQ(Eval(HexScript("01 05"), {}, SCRIPT_VERIFY_MINIMALDATA).error, "Data push larger than necessary");
    EXPECT_EQ(Eval(HexScript("4c 01 07"), {}, SCRIPT_VERIFY_MINIMALDATA).error, "Data push larger than necessary");
    const EvalOutcome lax = Eval(HexScript("01 05"));
    EXPECT_TRUE(lax.ok);
    EXPECT_EQ(lax.stack, HexStack({"05"}));
}

TEST(EvalScriptConditionals, EmptyScriptSucceedsAndLeavesTheStack)
{
    // The top element is empty, hence false, and the run still succeeds: EvalScript reports
    // whether execution completed and does not judge the final stack.
    const EvalOutcome run = Eval(CScript{}, HexStack({"05", ""}));
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.error, "No error");
    EXPECT_EQ(run.stack, HexStack({"05", ""}));
}

TEST(EvalScriptConditionals, BranchesNestAndElseTogglesOnlyTheInnermost)
{
    struct Case {
        const char* script;
        std::vector<std::string> stack;
    };
    // A conditional inside a skipped branch takes no operand but must still be tracked, so that
    // its ELSE and ENDIF are not matched to the outer IF. In the fourth row the outer condition is
    // false, the whole inner block is passed over, and the outer ELSE pushes 4.
    const Case cases[] = {
        {"51 63 00 63 52 67 53 68 67 54 68", {"03"}}, // IF(true) IF(false) 2 ELSE 3 ENDIF ELSE 4 ENDIF
        {"00 63 52 67 53 68", {"03"}},                // IF(false) 2 ELSE 3 ENDIF
        {"00 64 52 67 53 68", {"02"}},                // NOTIF(false)
        {"00 63 51 63 52 67 53 68 67 54 68", {"04"}}, // nested in a false branch: the inner ELSE stays off
        {"51 63 52 67 53 67 55 68", {"02", "05"}},    // a second ELSE toggles back
    };
    for (const auto& c : cases) {
        const EvalOutcome run = Eval(HexScript(c.script));
        EXPECT_TRUE(run.ok) << c.script << ": " << run.error;
        EXPECT_EQ(run.stack, HexStack(c.stack)) << c.script;
    }
}

TEST(EvalScriptConditionals, UnbalancedOrArgumentlessIfFails)
{
    // Covers an ENDIF and an ELSE without IF, an IF left open, one ENDIF too many, and a block
    // left open after its ELSE. An open block has no offending opcode and can be detected only at
    // the end of the script.
    for (const char* script : {"68", "67", "51 63", "51 63 68 68", "00 63 67"}) {
        EXPECT_EQ(Eval(HexScript(script)).error, "Invalid OP_IF construction") << script;
    }
    // A missing condition is reported as a stack error, even though the block itself is balanced.
    EXPECT_EQ(Eval(HexScript("63 68")).error, "Operation not valid with the current stack size");
    EXPECT_EQ(Eval(HexScript("64 68")).error, "Operation not valid with the current stack size");
}

TEST(EvalScriptConditionals, IfArgumentMustBeMinimalInTapscriptAndUnderMinimalIf)
{
    // Pushes 1 when the condition is true and an empty element when it is false, so the final
    // stack tells which branch ran.
    const CScript script = HexScript("63 51 67 00 68");
    // Both values are true but not the single byte 01. Tapscript refuses them without any flag,
    // witness v0 needs MINIMALIF, and legacy scripts accept them even with that flag.
    for (const std::string top : {"02", "0100"}) {
        EXPECT_EQ(Eval(script, HexStack({top}), 0, SigVersion::TAPSCRIPT).error, "OP_IF/NOTIF argument must be minimal in tapscript");
        EXPECT_EQ(Eval(script, HexStack({top}), SCRIPT_VERIFY_MINIMALIF, SigVersion::WITNESS_V0).error, "OP_IF/NOTIF argument must be minimal");
        EXPECT_EQ(Eval(script, HexStack({top}), 0, SigVersion::WITNESS_V0).stack, HexStack({"01"}));
        EXPECT_EQ(Eval(script, HexStack({top}), SCRIPT_VERIFY_MINIMALIF, SigVersion::BASE).stack, HexStack({"01"}));
    }
    // The two minimal forms, 01 for true and empty for false, pass in the three versions with the
    // flag set.
    for (const SigVersion version : ALL_VERSIONS) {
        EXPECT_EQ(Eval(script, HexStack({"01"}), SCRIPT_VERIFY_MINIMALIF, version).stack, HexStack({"01"}));
        EXPECT_EQ(Eval(script, HexStack({""}), SCRIPT_VERIFY_MINIMALIF, version).stack, HexStack({""}));
    }
}

TEST(EvalScriptOpcodes, StackArithmeticAndVerifyOpcodesFollowTheTable)
{
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::string> stack;
        script_verify_flags flags;
        const char* error; // nullptr: succeeds
        // Expected stack from bottom to top, compared after failures as well, so a row also fixes
        // which operands had been consumed when the error arose.
        std::vector<std::string> after;
    };
    const char* const STACK = "Operation not valid with the current stack size";
    const char* const NUMBER = "Script number overflowed or is non-minimally encoded";
    // PICK and ROLL remove their index before checking it: index 2 with two elements left is out
    // of range, and the index is already gone. Results may outgrow operands: 1ADD on 2,147,483,647
    // gives five bytes, the last one keeping the sign positive, and a second 1ADD refuses that
    // value as input. The VERIFY forms leave their false result on the stack when they fail, and
    // OP_WITHIN includes the lower bound but not the upper.
    const Case cases[] = {
        {"pick -1", "79", {"aa", "bb", "81"}, 0, STACK, {"aa", "bb"}},
        {"pick depth", "79", {"aa", "bb", "02"}, 0, STACK, {"aa", "bb"}},
        {"pick 1", "79", {"aa", "bb", "01"}, 0, nullptr, {"aa", "bb", "aa"}},
        {"roll -1", "7a", {"aa", "bb", "81"}, 0, STACK, {"aa", "bb"}},
        {"roll depth", "7a", {"aa", "bb", "02"}, 0, STACK, {"aa", "bb"}},
        {"roll 2", "7a", {"aa", "bb", "cc", "02"}, 0, nullptr, {"bb", "cc", "aa"}},
        {"2rot", "71", {"01", "02", "03", "04", "05", "06"}, 0, nullptr, {"03", "04", "05", "06", "01", "02"}},
        {"2rot short", "71", {"01", "02", "03", "04", "05"}, 0, STACK, {"01", "02", "03", "04", "05"}},
        {"2swap", "72", {"01", "02", "03", "04"}, 0, nullptr, {"03", "04", "01", "02"}},
        {"rot", "7b", {"01", "02", "03"}, 0, nullptr, {"02", "03", "01"}},
        {"tuck", "7d", {"01", "02"}, 0, nullptr, {"02", "01", "02"}},
        {"2over", "70", {"01", "02", "03", "04"}, 0, nullptr, {"01", "02", "03", "04", "01", "02"}},
        {"3dup", "6f", {"01", "02", "03"}, 0, nullptr, {"01", "02", "03", "01", "02", "03"}},
        {"within at lo", "a5", {"02", "02", "05"}, 0, nullptr, {"01"}},
        {"within below hi", "a5", {"04", "02", "05"}, 0, nullptr, {"01"}},
        {"within at hi", "a5", {"05", "02", "05"}, 0, nullptr, {""}},
        {"within below lo", "a5", {"01", "02", "05"}, 0, nullptr, {""}},
        {"fromaltstack empty", "6c", {"01"}, 0, "Operation not valid with the current altstack size", {"01"}},
        {"1add to five bytes", "8b", {"ffffff7f"}, 0, nullptr, {"0000008000"}},
        {"1add on five bytes", "8b 8b", {"ffffff7f"}, 0, NUMBER, {"0000008000"}},
        {"not of negative zero", "91", {"80"}, 0, nullptr, {"01"}},
        {"not of negative zero minimal", "91", {"80"}, SCRIPT_VERIFY_MINIMALDATA, NUMBER, {"80"}},
        {"negative zero is false", "63 51 67 00 68", {"80"}, 0, nullptr, {""}},
        {"sub", "94", {"05", "07"}, 0, nullptr, {"82"}},
        {"max", "a4", {"05", "87"}, 0, nullptr, {"05"}},
        {"depth", "74", {"", ""}, 0, nullptr, {"", "", "02"}},
        {"size", "82", {"aabbcc"}, 0, nullptr, {"aabbcc", "03"}},
        {"verify false", "69", {""}, 0, "Script failed an OP_VERIFY operation", {""}},
        {"equalverify false", "88", {"aa", "bb"}, 0, "Script failed an OP_EQUALVERIFY operation", {""}},
        {"equalverify true", "88", {"aa", "aa"}, 0, nullptr, {}},
        {"numequalverify false", "9d", {"01", "02"}, 0, "Script failed an OP_NUMEQUALVERIFY operation", {""}},
        {"numequalverify numerically", "9d", {"01", "0100"}, 0, nullptr, {}},
        {"return", "6a", {}, 0, "OP_RETURN was encountered", {}},
        {"ripemd160", "a6", {""}, 0, nullptr, {"9c1185a5c5e9fc54612808977ee8f548b2258d31"}},
        {"sha1", "a7", {""}, 0, nullptr, {"da39a3ee5e6b4b0d3255bfef95601890afd80709"}},
        {"sha256", "a8", {""}, 0, nullptr, {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
        {"hash160", "a9", {""}, 0, nullptr, {"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"}},
        {"hash256", "aa", {""}, 0, nullptr, {"5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"}},
        {"five-byte operand", "93", {"0000008000", "01"}, 0, NUMBER, {"0000008000", "01"}},
    };
    for (const auto& c : cases) {
        const EvalOutcome run = Eval(HexScript(c.script), HexStack(c.stack), c.flags);
        if (c.error) {
            EXPECT_FALSE(run.ok) << c.name;
            EXPECT_EQ(run.error, c.error) << c.name;
        } else {
            EXPECT_TRUE(run.ok) << c.name << ": " << run.error;
        }
        // Stands outside the branches above so that the stack of a failing row is checked too.
        EXPECT_EQ(run.stack, HexStack(c.after)) << c.name;
    }
}

TEST(EvalScriptOpcodes, TooFewOperandsFailBeforeAnythingIsDone)
{
    struct Need {
        int opcode;
        size_t elements;
    };
    // Smallest stack each opcode accepts. PICK and ROLL need 2: the index and at least one element
    // for it to select.
    const Need needs[] = {
        {OP_VERIFY, 1}, {OP_TOALTSTACK, 1}, {OP_2DROP, 2}, {OP_2DUP, 2}, {OP_3DUP, 3}, {OP_2OVER, 4}, {OP_2ROT, 6},
        {OP_2SWAP, 4}, {OP_IFDUP, 1}, {OP_DROP, 1}, {OP_DUP, 1}, {OP_NIP, 2}, {OP_OVER, 2}, {OP_PICK, 2}, {OP_ROLL, 2},
        {OP_ROT, 3}, {OP_SWAP, 2}, {OP_TUCK, 2}, {OP_SIZE, 1}, {OP_EQUAL, 2}, {OP_EQUALVERIFY, 2}, {OP_1ADD, 1},
        {OP_1SUB, 1}, {OP_NEGATE, 1}, {OP_ABS, 1}, {OP_NOT, 1}, {OP_0NOTEQUAL, 1}, {OP_ADD, 2}, {OP_SUB, 2},
        {OP_BOOLAND, 2}, {OP_BOOLOR, 2}, {OP_NUMEQUAL, 2}, {OP_NUMEQUALVERIFY, 2}, {OP_NUMNOTEQUAL, 2},
        {OP_LESSTHAN, 2}, {OP_GREATERTHAN, 2}, {OP_LESSTHANOREQUAL, 2}, {OP_GREATERTHANOREQUAL, 2}, {OP_MIN, 2},
        {OP_MAX, 2}, {OP_WITHIN, 3}, {OP_RIPEMD160, 1}, {OP_SHA1, 1}, {OP_SHA256, 1}, {OP_HASH160, 1},
        {OP_HASH256, 1}, {OP_CHECKSIG, 2}, {OP_CHECKSIGVERIFY, 2},
    };
    for (const auto& need : needs) {
        CScript script;
        script << static_cast<opcodetype>(need.opcode);
        // One element fewer than needed, which is an empty stack for the opcodes that need one.
        // The run must leave it untouched.
        const std::vector<Bytes> short_stack(need.elements - 1, Bytes{1});
        const EvalOutcome run = Eval(script, short_stack);
        EXPECT_EQ(run.error, "Operation not valid with the current stack size") << GetOpName(static_cast<opcodetype>(need.opcode));
        EXPECT_EQ(run.stack, short_stack);
        // With just enough operands another error is fine, such as OP_VERIFY on false, but not the
        // stack one. The elements must be empty: PICK reads them as index 0, whereas index 1 with
        // one element left would give the very error ruled out here.
        EXPECT_NE(Eval(script, std::vector<Bytes>(need.elements, Bytes{})).error, "Operation not valid with the current stack size")
            << GetOpName(static_cast<opcodetype>(need.opcode));
    }
    // Tested apart from the table because OP_CHECKSIGADD needs tapscript; it takes three operands
    // and gets two.
    EXPECT_EQ(Eval(HexScript("ba"), HexStack({"", "01"}), 0, SigVersion::TAPSCRIPT).error, "Operation not valid with the current stack size");
}

TEST(EvalScriptLockTime, WithoutTheirFlagsLockTimeOpcodesDoNothing)
{
    FakeChecker checker;
    for (const char* op : {"b1", "b2"}) {
        // The stack is empty, so success shows that the opcodes do not even look for an operand.
        // The flag that discourages reserved NOPs does not apply to these two, unlike the three
        // tried below.
        const EvalOutcome run = Eval(HexScript(op), {}, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, SigVersion::BASE, checker);
        EXPECT_TRUE(run.ok) << op << ": " << run.error;
    }
    EXPECT_TRUE(checker.lock_time_calls.empty());
    EXPECT_TRUE(checker.sequence_calls.empty());
    for (const char* op : {"b0", "b3", "b9"}) {
        EXPECT_EQ(Eval(HexScript(op), {}, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS).error, "NOPx reserved for soft-fork upgrades") << op;
        EXPECT_TRUE(Eval(HexScript(op)).ok) << op;
    }
}

TEST(EvalScriptLockTime, EnabledLockTimeOpcodesCheckTheirOperand)
{
    // The pointers to members select the call log and the answer that belong to an opcode, so one
    // loop body can test both lock-time opcodes.
    struct Op {
        const char* opcode;
        script_verify_flags flag;
        std::vector<int64_t> FakeChecker::*calls;
        bool FakeChecker::*answer;
    };
    const Op ops[] = {
        {"b1", SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, &FakeChecker::lock_time_calls, &FakeChecker::lock_time_answer},
        {"b2", SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, &FakeChecker::sequence_calls, &FakeChecker::sequence_answer},
    };
    for (const auto& op : ops) {
        const CScript script = HexScript(op.opcode);
        EXPECT_EQ(Eval(script, {}, op.flag).error, "Operation not valid with the current stack size");
        EXPECT_EQ(Eval(script, HexStack({"81"}), op.flag).error, "Negative locktime");
        // Six bytes are too long. Lock times may use five, one more than arithmetic operands, as
        // the run with 2,147,483,648 below shows.
        EXPECT_EQ(Eval(script, HexStack({"000000000001"}), op.flag).error, "Script number overflowed or is non-minimally encoded");

        FakeChecker refusing;
        refusing.*op.answer = false;
        EXPECT_EQ(Eval(script, HexStack({"05"}), op.flag, SigVersion::BASE, refusing).error, "Locktime requirement not satisfied");

        FakeChecker checker;
        const EvalOutcome run = Eval(script, HexStack({"05"}), op.flag, SigVersion::BASE, checker);
        EXPECT_TRUE(run.ok);
        // The operand stays in place: these opcodes read the top element without popping it. The
        // checker was asked once, with the decoded value 5.
        EXPECT_EQ(run.stack, HexStack({"05"}));
        EXPECT_EQ(checker.*op.calls, std::vector<int64_t>{5});
    }

    FakeChecker checker;
    EXPECT_TRUE(Eval(HexScript("b1"), HexStack({"0000008000"}), SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, SigVersion::BASE, checker).ok);
    EXPECT_EQ(checker.lock_time_calls, std::vector<int64_t>{2'147'483'648});

    // Bit 31 switches the relative lock off: nothing to ask.
    checker.sequence_answer = false;
    // The checker is now set to refuse, so a question would fail the script. Success together with
    // an empty log shows that it was not consulted.
    EXPECT_TRUE(Eval(HexScript("b2"), HexStack({"0000008000"}), SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, SigVersion::BASE, checker).ok);
    EXPECT_TRUE(checker.sequence_calls.empty());
}

TEST(EvalScriptFailures, CheckerExceptionsBecomeUnknownErrorExceptOutOfMemory)
{
    FakeChecker throwing;
    // The hook runs before FakeChecker records or answers anything, so the exception leaves from
    // inside the checker call.
    throwing.on_call = [] { throw std::runtime_error("checker broke"); };
    const EvalOutcome run = Eval(HexScript("b1"), HexStack({"05"}), SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, SigVersion::BASE, throwing);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "unknown error");

    FakeChecker exhausted;
    exhausted.on_call = [] { throw std::bad_alloc(); };
    std::vector<Bytes> stack{{5}};
    ScriptExecutionData execdata;
    ScriptError_t error{SCRIPT_ERR_OK};
    // Calls EvalScript directly because Eval() would lose its local error code when the exception
    // passes through. The code still reads SCRIPT_ERR_OK afterwards, so a caller must not take it
    // for the result of a run that threw.
    EXPECT_THROW(EvalScript(stack, HexScript("b1"), SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, exhausted, SigVersion::BASE, execdata, &error), std::bad_alloc);
    EXPECT_EQ(error, SCRIPT_ERR_OK);
}

TEST(EvalScriptFailures, PopstackOnEmptyStackThrows)
{
    std::vector<Bytes> stack;
    EXPECT_EQ(ErrorText([&] { popstack(stack); }), "popstack(): stack empty");
}

TEST(EvalScriptFailuresDeathTest, KeyPathVersionStopsTheProgram)
{
    std::vector<Bytes> stack;
    // GoogleTest runs the statement in a child process and searches what it wrote to standard
    // error for this text, here part of the failed assertion.
    EXPECT_DEATH(EvalScript(stack, CScript{}, 0, FakeChecker{}, SigVersion::TAPROOT), "sigversion == SigVersion::BASE");
}

TEST(EvalScriptCodeSeparator, RecordsThePositionOfTheLastExecutedOne)
{
    ScriptExecutionData execdata;
    // Counting from 0, the executed separator is at position 1. The later one at position 4 is in
    // a skipped branch and must not replace it.
    EXPECT_TRUE(Eval(HexScript("61 ab 00 63 ab 68"), {}, 0, SigVersion::TAPSCRIPT, FakeChecker{}, &execdata).ok);
    EXPECT_TRUE(execdata.m_codeseparator_pos_init);
    EXPECT_EQ(execdata.m_codeseparator_pos, 1U);

    // Reuses the record of the first run, which still holds 1. A run without a separator must
    // reset it to 0xFFFFFFFF rather than keep the old position.
    EXPECT_TRUE(Eval(HexScript("61"), {}, 0, SigVersion::TAPSCRIPT, FakeChecker{}, &execdata).ok);
    EXPECT_EQ(execdata.m_codeseparator_pos, 0xFFFFFFFFU);
}

} // namespace
